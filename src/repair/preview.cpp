/*
 * Looks at files below the game folder and builds the texts that previews are digested from. A
 * relative path is first resolved without following links, then each existing name on it is
 * counted in its folder, so that names differing only in case are refused before anything is read.
 * The inspection, absence and hashing functions share that resolver, and a caller checking a list
 * of paths can hand them one name cache. Uncertainty ends in refusal: a folder that can't be
 * listed counts as a path that can't be changed.
 */
#include "repair/preview.h"

#include "foundation/sha256.h"
#include "platform/fd.h"
#include "platform/folder_entries.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"

namespace fs = std::filesystem;

namespace repair {
namespace {

// Resolves `relative` below the game folder, links refused on the way and at
// the end, and proves that no name on the way has a twin in case. `holder`
// receives the folder that holds the last name when all names but the last
// exist.
platform::Resolution resolveInGame(const fs::path& gameDir, const std::string& relative, platform::UniqueFd* holder,
                                   bool& twins, FolderNames* names) {
    twins = false;
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = true;
    int err = 0;
    platform::UniqueFd root = platform::openPath(gameDir, platform::Open::read | platform::Open::folder, err);
    if (!root) {
        platform::Resolution failed;
        failed.error = platform::lastPathError();
        return failed;
    }
    platform::UniqueFd last;
    platform::Resolution res = platform::resolveAt(root.get(), gameDir, relative, options, &last);
    if (!res.ok()) return res;
    // An exact name hides a twin that differs only in case; look for one in
    // every folder on the way. Which of the two a change would reach on the
    // system the game runs on cannot be told.
    FolderNames once;
    // Without a caller's cache the listings last for this one call, so every folder on the way is
    // read afresh.
    FolderNames& folders = names ? *names : once;
    platform::UniqueFd folder = platform::duplicateFd(root.get(), err);
    std::string key;
    for (std::size_t i = 0; i < res.existing && folder; ++i) {
        // Exactly one match passes. Two means twins, such as "Mods" beside "mods"; 0 means the
        // name has vanished since it was resolved, and -1 that the folder couldn't be listed. All
        // of these set `twins`.
        if (folders.matches(folder.get(), key, res.names[i]) != 1) {
            twins = true;
            return res;
        }
        // The last existing name may be a plain file, so it is counted in its parent but not
        // opened as a folder.
        if (i + 1 == res.existing) break;
        folder = platform::openAt(folder.get(), res.names[i],
                                  platform::Open::read | platform::Open::folder | platform::Open::noFollow, err);
        if (!key.empty()) key += '/';
        key += res.names[i];
    }
    // The loop also stops when a folder can't be opened; the names below it were then never
    // counted, so the path is refused.
    if (!folder) {
        twins = true;
        return res;
    }
    if (holder) *holder = std::move(last);
    return res;
}

}  // namespace

int FolderNames::matches(int folderFd, const std::string& key, const std::string& name) {
    // A failed read is remembered as well: later calls with the same key return -1 without trying
    // again. The key alone selects the listing, so it must belong to `folderFd`.
    auto [it, fresh] = folders_.try_emplace(key);
    Listing& listing = it->second;
    if (fresh) {
        int err = 0;
        const platform::UniqueFd scan =
            platform::openAt(folderFd, ".", platform::Open::read | platform::Open::folder, err);
        if (scan) {
            err = platform::forEachFolderEntry(scan.get(), [&](std::string_view entry, platform::FileType) {
                ++listing.counts[platform::asciiLower(entry)];
            });
            listing.read = err == 0;
        }
        // A listing that broke off half way could hide a twin, so its partial counts are dropped.
        if (!listing.read) listing.counts.clear();
    }
    if (!listing.read) return -1;
    const auto found = listing.counts.find(platform::asciiLower(name));
    return found == listing.counts.end() ? 0 : found->second;
}

// Any value other than 1 and 2, not just 0, reads as "replace".
const char* changeKindName(std::int32_t kind) {
    switch (kind) {
        case 1: return "create";
        case 2: return "remove";
        default: return "replace";
    }
}

// Empty hashes keep their place between the tabs. Creating "a.ini" with 12 bytes gives "create",
// "a.ini", an empty field, "0", the new hash and "12".
std::string stepLine(std::int32_t kind, const std::string& path, const std::string& beforeSha256,
                     std::uint64_t beforeSize, const std::string& afterSha256, std::uint64_t afterSize) {
    std::string line = changeKindName(kind);
    line += '\t';
    line += path;
    line += '\t';
    line += beforeSha256;
    line += '\t';
    line += std::to_string(beforeSize);
    line += '\t';
    line += afterSha256;
    line += '\t';
    line += std::to_string(afterSize);
    line += '\n';
    return line;
}

std::string textDigest(const std::string& text) { return sha256BufferHex(text); }

std::string pathText(const fs::path& path) { return platform::toDisplayUtf8(path.string()); }

GameFile inspectGameFile(fileops::FileOps& ops, const fs::path& gameDir, const std::string& relative,
                         FolderNames* names) {
    GameFile out;
    out.path = relative;
    bool twins = false;
    const platform::Resolution res = resolveInGame(gameDir, relative, nullptr, twins, names);
    // The state is still `notChangeable` here and `path` is the spelling that was asked for; the
    // file layer hasn't been consulted.
    if (!res.ok() || twins) return out;
    out.path = res.relative();
    const fs::path full = gameDir / res.relative();
    fileops::FileIdentity id;
    out.status = ops.identity(full, id);
    if (!out.status) {
        // Just the two not-found codes prove absence. Any other error leaves `notChangeable`, with
        // the cause in `status`.
        const int value = out.status.code.value();
        if (out.status.code.category() == platform::windowsCategory() &&
            (value == platform::kErrFileNotFound || value == platform::kErrPathNotFound))
            out.state = GameFile::missing;
        return out;
    }
    if (!res.exists() || id.isFolder || id.isReparsePoint) return out;
    Sha256Digest digest{};
    std::uint64_t size = 0;
    out.status = ops.hashFile(full, nullptr, digest, &size);
    if (!out.status) {
        out.state = GameFile::unreadable;
        return out;
    }
    out.sha256 = sha256ToHex(digest);
    out.size = size;
    out.state = GameFile::file;
    return out;
}

bool isAbsentInGame(const fs::path& gameDir, const std::string& relative, FolderNames* names) {
    bool twins = false;
    const platform::Resolution res = resolveInGame(gameDir, relative, nullptr, twins, names);
    // A failed resolution or twins give false, so false doesn't prove that something exists.
    return res.ok() && !twins && !res.exists();
}

bool hashGameFile(const fs::path& gameDir, const std::string& relative, std::string& sha256, std::uint64_t& size,
                  FolderNames* names) {
    // Cleared first, so `sha256` is empty whenever the function returns false.
    sha256.clear();
    size = 0;
    bool twins = false;
    platform::UniqueFd holder;
    const platform::Resolution res = resolveInGame(gameDir, relative, &holder, twins, names);
    if (!res.ok() || twins || !res.exists() || res.isFolder || !holder || res.names.empty()) return false;
    int err = 0;
    // Opened relative to the folder the resolver held on to, so the path isn't walked a second
    // time from the top.
    const platform::UniqueFd fd =
        platform::openAt(holder.get(), res.names.back(), platform::Open::read | platform::Open::noFollow, err);
    if (!fd) return false;
    Sha256Digest digest{};
    std::error_code error;
    if (!sha256Fd(fd.get(), digest, error, &size)) return false;
    sha256 = sha256ToHex(digest);
    return true;
}

}  // namespace repair
