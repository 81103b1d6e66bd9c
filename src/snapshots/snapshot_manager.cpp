/*
 * Holds the base of the snapshot store: the process-wide progress record, helpers for paths, names
 * and folder removal, and the SnapshotManager methods that list snapshots and read their state. An
 * operation calls beginOperation, the owner sets phases and raises the atomic counters, and
 * endOperation closes it, while currentProgress merges record and counters for a reader. A
 * snapshot's state comes from small files in its folder: snapshot.info for kind, time and
 * installation, snapshot.manifest and snapshot.incomplete for completeness. Methods that open,
 * check or remove entries work through folder handles where a link must not lead them elsewhere.
 */
#include "snapshots/snapshot_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/fileops.h"
#include "foundation/folder_mutex.h"
#include "foundation/message.h"
#include "foundation/moves.h"
#include "foundation/procguard.h"
#include "foundation/sha256.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fileid.h"
#include "platform/folder_entries.h"
#include "platform/folder_walk.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "snapshots/snapshot_internal.h"

// ---------------------------------------------------------------------------
// The process-wide progress record.

namespace snapshot_detail {
namespace {

// `lock` guards `record` and `running`. The two counters are atomic so that copy threads can raise
// them without taking the lock; currentProgress copies them into the record it returns.
struct ProgressState {
    std::mutex lock;
    SnapshotProgress record;
    std::int32_t running = 0;
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> bytes{0};
};

ProgressState& progressState() {
    // A function-local static is built at first use, and the language makes that safe when several
    // threads arrive together.
    static ProgressState state;
    return state;
}

}  // namespace

bool beginOperation(const std::string& name, std::int32_t kind) {
    ProgressState& state = progressState();
    std::lock_guard<std::mutex> guard(state.lock);
    // Only the operation that finds the count at 0 becomes owner. One that starts while another
    // runs raises the count to 2, gets false and leaves the record as it is, so it must not set
    // phases or counters.
    const bool owner = state.running++ == 0;
    if (owner) {
        state.record = SnapshotProgress{};
        state.record.running = true;
        state.record.name = name;
        state.record.kind = kind;
        state.files = 0;
        state.bytes = 0;
    }
    return owner;
}

// `owner` must be the value beginOperation returned, and each begin needs exactly one end, or the
// count never returns to 0 and no later operation can own the record.
void endOperation(bool owner) {
    ProgressState& state = progressState();
    std::lock_guard<std::mutex> guard(state.lock);
    --state.running;
    if (owner) {
        state.record = SnapshotProgress{};
        state.files = 0;
        state.bytes = 0;
    }
}

void setProgressPhase(std::int32_t phase, std::uint64_t filesTotal, std::uint64_t bytesTotal) {
    ProgressState& state = progressState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.record.phase = phase;
    state.record.filesTotal = filesTotal;
    state.record.bytesTotal = bytesTotal;
}

void setProgressPhase(std::int32_t phase) {
    ProgressState& state = progressState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.record.phase = phase;
}

std::atomic<std::uint64_t>& progressFiles() { return progressState().files; }
std::atomic<std::uint64_t>& progressBytes() { return progressState().bytes; }

// ---------------------------------------------------------------------------

std::string filterReason(const std::string& reason) {
    std::string out;
    for (char c : reason) {
        // The ranges are spelled out so that the locale plays no part. Line breaks are dropped
        // too, so a reason cannot add a line of its own to snapshot.info: "before update\n"
        // becomes "beforeupdate".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            out.push_back(c);
    }
    return out;
}

bool writeSnapshotInfo(const std::filesystem::path& folder, std::int32_t kind, const std::string& reason,
                       const std::string& installation) {
    // Each value goes on its own "key=value" line, which readKind, creationTime and
    // readInstallationId look for. Any kind other than 1 is written as manual.
    std::string text = kind == 1 ? "kind=safety\n" : "kind=manual\n";
    const std::string filtered = filterReason(reason);
    if (!filtered.empty()) text += "reason=" + filtered + "\n";
    // The folder's birth time is not kept by every file system; the list's
    // order of age falls back on this line.
    text += "created=" + std::to_string(fileTimeOfNs(platform::nowNs())) + "\n";
    if (!installation.empty()) text += "installation=" + installation + "\n";
    platform::DurableWriteOptions options;
    options.sideName = "snapshot.info.new";
    // The write returns an error code, so the negation makes true mean success.
    return !platform::writeFileDurably(folder / "snapshot.info", text, options);
}

bool isPlainSnapshotName(const std::string& name) {
    // The empty test comes first because name[0] is read next. Refusing a leading "." also keeps
    // out "." and "..", which would name the snapshot folder itself or its parent.
    return !name.empty() && name[0] != '.' && name[0] != '_' && name.find_first_of("/\\:") == std::string::npos;
}

bool isFolder(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st) == 0 && st.isFolder();
}

bool existsNoFollow(const std::filesystem::path& path) { return platform::pathExists(path); }

bool isRegularTarget(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st) == 0 && st.isFile();
}

std::uint64_t fileTimeOfNs(std::int64_t ns) {
    // Division rounds toward zero, so a time before 1970 can leave a negative remainder. It is
    // moved into 0..999999999 by borrowing a second: -1 ns becomes second -1 and 999999999 ns.
    std::int64_t seconds = ns / 1000000000, nanoseconds = ns % 1000000000;
    if (nanoseconds < 0) {
        nanoseconds += 1000000000;
        --seconds;
    }
    return fileops::fileTimeOf(seconds, nanoseconds);
}

namespace {

std::string canonicalWithSlash(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    // When the canonical form cannot be had, the path is only tidied as text, so links in it stay
    // unresolved.
    if (ec) abs = std::filesystem::absolute(p, ec).lexically_normal();
    // The system's own separator ends the text (a backslash on Windows), so that a
    // folder's text is the start of the texts of the paths inside it.
    constexpr char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    std::string text = platform::utf8OfPath(abs.make_preferred());
    if (text.empty() || (text.back() != '/' && text.back() != separator)) text.push_back(separator);
    // Only ASCII letters are folded; names that differ in the case of other letters stay
    // different.
    return platform::asciiLower(text);
}

}  // namespace

bool folderWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const std::string x = canonicalWithSlash(inner);
    const std::string y = canonicalWithSlash(outer);
    // The closing separator keeps siblings apart: "/games/ab/" does not begin with "/games/a/",
    // while "/games/a/b/" does. Equal folders match as well, and an `inner` text shorter than
    // `outer` compares unequal.
    return x.compare(0, y.size(), y) == 0;
}

bool foldersOverlap(const std::filesystem::path& a, const std::filesystem::path& b) {
    return folderWithin(a, b) || folderWithin(b, a);
}

namespace {

// Declared ahead because removeContents and removeAt call each other, once per folder level.
std::error_code removeAt(int dirFd, const char* name);

std::error_code removeContents(int folderFd, const char* keepLast = nullptr) {
    // Every name first: removing while listing could skip entries.
    std::vector<std::string> names;
    const int err = platform::forEachFolderEntry(
        folderFd, [&](std::string_view name, platform::FileType) { names.emplace_back(name); });
    if (err != 0) return platform::errorFromErrno(err);
    std::error_code first;
    // A failure does not end the loop: the other entries are still removed, and the first error is
    // the one returned.
    for (const std::string& name : names) {
        if (keepLast && name == keepLast) continue;
        if (auto ec = removeAt(folderFd, name.c_str()); ec && !first) first = ec;
    }
    // The kept entry goes only when everything else went.
    if (!first && keepLast) first = removeAt(folderFd, keepLast);
    return first;
}

std::error_code removeAt(int dirFd, const char* name) {
    platform::FileStatus st;
    // The status is taken without following links, so a link to a folder is removed as a link and
    // its target stays. An entry that is already gone counts as removed.
    if (const int err = platform::statAt(dirFd, name, st, platform::Follow::no)) {
        if (err == ENOENT) return {};
        return platform::errorFromErrno(err);
    }
    if (st.isFolder()) {
        int err = 0;
        // Opened without following links, so that a folder replaced by a link after the status was
        // taken is not emptied through that link.
        const platform::UniqueFd sub =
            platform::openAt(dirFd, name, platform::Open::read | platform::Open::folder | platform::Open::noFollow, err);
        if (!sub) return platform::errorFromErrno(err);
        // The folder itself can go only once it is empty, so an error inside it ends here.
        if (auto ec = removeContents(sub.get())) return ec;
        err = platform::removeFolderAt(dirFd, name);
        if (err != 0 && err != ENOENT) return platform::errorFromErrno(err);
        return {};
    }
    const int err = platform::removeFileAt(dirFd, name);
    if (err != 0 && err != ENOENT) return platform::errorFromErrno(err);
    return {};
}

}  // namespace

std::error_code removeTree(const std::filesystem::path& folder, const char* keepLast) {
    // Removal works from a handle on the parent folder; a bare name has no parent part, so the
    // current folder stands in for it.
    const std::filesystem::path parent = folder.parent_path().empty() ? "." : folder.parent_path();
    int err = 0;
    const platform::UniqueFd dir = platform::openPath(parent, platform::Open::read | platform::Open::folder, err);
    if (!dir) return platform::errorFromErrno(err);
    const std::string name = folder.filename().string();
    // Without `keepLast`, a folder that is already gone is a success; with it, the open below
    // reports the missing folder as an error.
    if (!keepLast) return removeAt(dir.get(), name.c_str());
    const platform::UniqueFd sub =
        platform::openAt(dir.get(), name, platform::Open::read | platform::Open::folder | platform::Open::noFollow, err);
    if (!sub) return platform::errorFromErrno(err);
    // If any other entry could not be removed, the kept one is still there and so is the folder.
    if (auto ec = removeContents(sub.get(), keepLast)) return ec;
    if ((err = platform::removeFolderAt(dir.get(), name)) != 0) return platform::errorFromErrno(err);
    return {};
}

std::string textNoSnapshot(const std::string& name) { return trUtf8("Snapshot does not exist: ") + name; }
std::string textDamagedList(const std::string& name) {
    return trUtf8("The snapshot's list of files is damaged or incomplete, so the snapshot cannot be used: ") + name;
}
std::string textGameMissing(const std::filesystem::path& gameDir) {
    return trUtf8("The game folder does not exist: ") + gameDir.string();
}

}  // namespace snapshot_detail

using namespace snapshot_detail;

// ---------------------------------------------------------------------------
// Shared helpers.

std::int64_t fileTimeToUnix(std::uint64_t fileTime) {
    constexpr std::int64_t kEpoch = 116444736000000000LL;
    const auto signedTime = static_cast<std::int64_t>(fileTime);
    // File times count in steps of 100 ns, so 10000000 of them make a second. kEpoch itself gives
    // 0 and kEpoch + 25000000 gives 2; the fraction is cut off toward zero, also for earlier
    // times.
    return (signedTime - kEpoch) / 10000000LL;
}

bool fileAttributes(const std::filesystem::path& path, std::uint64_t& size, std::int64_t& seconds,
                    std::error_code& error, std::uint64_t* fileTime) {
    // Size, seconds and error are reset first, so a failed call leaves no old values behind.
    // `fileTime` is written only on success.
    size = 0;
    seconds = 0;
    error.clear();
    platform::FileStatus st;
    if (const int err = platform::statPath(path, st)) {
        error = platform::errorFromErrno(err);
        return false;
    }
    // A folder is reported as an error, because its size and time would otherwise pass for those
    // of a file.
    if (st.isFolder()) {
        error = std::make_error_code(std::errc::is_a_directory);
        return false;
    }
    size = st.size;
    const std::uint64_t ft = fileTimeOfNs(st.modifiedNs);
    seconds = fileTimeToUnix(ft);
    if (fileTime) *fileTime = ft;
    return true;
}

std::string sha256Hex(const std::filesystem::path& path, std::error_code& error) {
    Sha256Digest digest{};
    // An empty result always means failure, with the reason in `error`; a digest never turns into
    // empty text.
    if (!sha256File(path, digest, error)) return {};
    error.clear();
    return sha256ToHex(digest);
}

// Paths that differ only in the case of ASCII letters get the same key; separators are left as
// they are.
std::string pathKey(std::string_view path) { return platform::asciiLower(path); }

// Takes the path from the opened handle and not from the given text. `out` is empty when the open
// fails, so callers must go by the return value.
bool resolveFinalPath(const std::filesystem::path& path, bool folder, std::filesystem::path& out) {
    out.clear();
    const platform::Open how =
        platform::Open::pathOnly | platform::Open::noFollow | (folder ? platform::Open::folder : platform::Open::read);
    int err = 0;
    const platform::UniqueFd fd = platform::openPath(path, how, err);
    if (!fd) return false;
    return !fileops::finalPathOf(fd.get(), out);
}

bool isProgramFile(std::string_view path) {
    // Compared in lower case, so the spelling of the folder does not matter. The path must be
    // relative and use "/".
    const std::string lower = platform::asciiLower(path);
    constexpr std::string_view prefix = ".vintrel/";
    if (lower.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string_view rest = std::string_view(lower).substr(prefix.size());
    // `rest` points into `lower`, which has to outlive it. The two folder tests include the slash:
    // "journal/1" matches, but "journal" alone does not.
    return rest == "lock" || rest == "transactions.json" || rest == "transactions.json.new" ||
           rest == "journal.cache" || rest == "journal.cache.new" || rest.substr(0, 8) == "journal/" ||
           rest.substr(0, 8) == "staging/";
}

bool isCopySideFile(std::string_view name) {
    constexpr std::string_view suffix = ".vintrel_tmp";
    // The name must be longer than the suffix, so a file called just the suffix is not a side
    // file.
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool isManifestName(std::string_view name) {
    // Exact names, letter case included, without a folder part. Callers have to make sure
    // themselves that the file lies at the snapshot's top level.
    return name == "snapshot.manifest" || name == "snapshot.incomplete" || name == "snapshot.info";
}

bool writeIncompleteMarker(const std::filesystem::path& snapshotFolder, const std::vector<std::string>& problems) {
    // isComplete looks only at whether this file exists; its text is for people, with one line per
    // problem.
    std::string text = "This snapshot is incomplete and must not be used to restore the game folder.\n";
    for (const std::string& line : problems) text += line + "\n";
    platform::DurableWriteOptions options;
    options.sideName = "snapshot.incomplete.new";
    return !platform::writeFileDurably(snapshotFolder / "snapshot.incomplete", text, options);
}

namespace {

// Lines of a small text file, one CR before each LF removed. False when it cannot be opened.
bool readLines(const std::filesystem::path& file, std::vector<std::string>& lines) {
    int err = 0;
    return platform::readTextLines(file, lines, 1u << 20, err);
}

}  // namespace

// The first "installation=" line decides. A missing file, a missing line and a line with nothing
// after the "=" all give empty text, which callers treat as unknown.
std::string readInstallationId(const std::filesystem::path& infoFile) {
    std::vector<std::string> lines;
    if (!readLines(infoFile, lines)) return {};
    for (const std::string& line : lines)
        if (line.size() >= 13 && line.compare(0, 13, "installation=") == 0) return line.substr(13);
    return {};
}

// Opens the path one part at a time from the snapshot folder, so that a link at any level is
// noticed, then checks that the file's final path lies below the folder's. `out` stays empty
// whenever the result is false.
bool isInsideFolder(const std::filesystem::path& snapshotFolder, std::string_view manifestPath,
                    std::filesystem::path& out) {
    out.clear();
    if (!isSafeManifestPath(manifestPath)) return false;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // "a/b/c.txt" becomes "a", "b" and "c.txt"; the last part is the one with no slash after it.
    for (;;) {
        const std::size_t slash = manifestPath.find('/', start);
        parts.emplace_back(manifestPath.substr(start, slash == std::string_view::npos ? manifestPath.npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    int err = 0;
    const platform::UniqueFd folderFd =
        platform::openPath(snapshotFolder, platform::Open::pathOnly | platform::Open::folder, err);
    if (!folderFd) return false;
    // The walk replaces `current` at each step, so it starts on a duplicate; the original handle
    // is needed again below for the folder's final path.
    platform::UniqueFd current = platform::duplicateFd(folderFd.get(), err);
    if (!current) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        // Each part is opened relative to the handle before it, so parts already checked are not
        // looked up by name again.
        platform::UniqueFd next =
            platform::openAt(current.get(), parts[i], platform::Open::pathOnly | platform::Open::noFollow, err);
        if (!next) return false;
        platform::FileStatus st;
        // A link is refused even if it leads back into the snapshot. All parts but the last must
        // be folders, and the last must not be one.
        if (platform::statFd(next.get(), st) != 0 || st.isLink()) return false;
        if (!last && !st.isFolder()) return false;
        if (last && st.isFolder()) return false;
        current = std::move(next);
    }
    std::filesystem::path folderFinal, fileFinal;
    if (fileops::finalPathOf(folderFd.get(), folderFinal) || fileops::finalPathOf(current.get(), fileFinal))
        return false;
    // Final paths carry the system's own separator (a backslash on Windows).
    constexpr char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    std::string prefix = platform::utf8OfPath(folderFinal);
    if (prefix.empty() || (prefix.back() != '/' && prefix.back() != separator)) prefix.push_back(separator);
    const std::string full = platform::utf8OfPath(fileFinal);
    // The file's path must be longer than the prefix and begin with it. As the prefix ends in a
    // separator, a sibling such as "snap2" does not pass for "snap".
    if (full.size() <= prefix.size() || !platform::equalsFolded(full.substr(0, prefix.size()), prefix)) return false;
    // Built on the folder as the caller wrote it, not on its final path.
    std::filesystem::path joined = snapshotFolder;
    for (const std::string& part : parts) joined /= platform::pathFromUtf8(part);
    out = joined;
    return true;
}

std::string errorText(const std::error_code& error) {
    if (error.value() == 0) return trUtf8("unknown error");
    return error.message();
}

std::string relativeDisplayPath(const std::filesystem::path& gameDir, const std::filesystem::path& path) {
    // Works on the text alone, without touching the disk. Paths with no relative form, such as
    // those on different drives, give empty text and are shown as ".".
    std::string rel = path.lexically_relative(gameDir).generic_string();
    if (rel.empty() || rel == ".") return ".";
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return rel;
}

std::string snapshotNameRefusal(const std::string& name) {
    // Tested before the other rules so that the message can name the cause. Empty text as the
    // result means the name is accepted.
    if (name.find_first_of("/\\:*?\"<>|") != std::string::npos)
        return trUtf8("Invalid snapshot name: contains forbidden characters");
    // The empty test must stay ahead of front() and back(), which need at least one character.
    // Windows drops a dot or space at the end of a name, so such a name would end up as a
    // different folder.
    if (name.empty() || name == "." || name == ".." || name.front() == '.' || name.front() == '_' ||
        name.back() == '.' || name.back() == ' ')
        return trUtf8("Invalid snapshot name");
    return {};
}

// 1 for a rotating disk, 0 for one that is not, -1 when it cannot be told.
int volumeHasSeekPenalty(const std::filesystem::path& path) {
    bool rotating = false;
    if (platform::isRotatingDisk(path, rotating)) return -1;
    return rotating ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The store object.

SnapshotManager::SnapshotManager(std::filesystem::path game, std::filesystem::path snapshots, fileops::FileOps* ops)
    : gameDir(std::move(game)), snapshotDir(std::move(snapshots)), ops_(ops) {
    // A failed creation is not reported here; list() later treats the missing folder as holding no
    // snapshots.
    if (!snapshotDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(snapshotDir, ec);
    }
}

fileops::FileOps& SnapshotManager::ops() const {
    // Without file operations of its own, a store uses one default object shared by all such
    // stores and built at first use.
    if (ops_) return *ops_;
    static fileops::WindowsFileOps shared;
    return shared;
}

SnapshotProgress SnapshotManager::currentProgress() {
    auto& state = snapshot_detail::progressState();
    std::lock_guard<std::mutex> guard(state.lock);
    SnapshotProgress copy = state.record;
    // The live counts are copied in only while an operation owns the record; otherwise the reader
    // gets the cleared one.
    if (copy.running) {
        copy.filesDone = state.files.load();
        copy.bytesDone = state.bytes.load();
    }
    return copy;
}

std::string SnapshotManager::gameFolderIdentity() const {
    platform::FileId id;
    if (platform::identityOfPath(gameDir, id, platform::Follow::yes)) return {};
    // Something that is not a folder, or an id that is all zero, gives empty text, which callers
    // read as unknown.
    if (!id.isFolder || (id.volumeSerial == 0 && id.fileIndex == 0)) return {};
    // Two 64-bit numbers take at most 16 hex digits each, so with the dash and the end mark 34
    // characters are enough. Serial 0x1a2b and index 0x3c give "1a2b-3c".
    char text[48];
    std::snprintf(text, sizeof text, "%llx-%llx", static_cast<unsigned long long>(id.volumeSerial),
                  static_cast<unsigned long long>(id.fileIndex));
    return text;
}

// Throws with a description unless the guard finds that nothing blocks, so it has to be called
// before an operation changes anything. The user's list is read first so that the search can use
// it.
void SnapshotManager::refuseWhileBlocked() const {
    procguard::Guard guard(gameDir);
    guard.readUserList(procguard::userListPath(gameDir));
    const procguard::Result result = guard.findBlocking();
    if (result.status != procguard::kNothingBlocks) refuse(procguard::describe(result));
}

unsigned SnapshotManager::copyThreadCount(const std::filesystem::path& game, const std::filesystem::path& other) {
    const unsigned hardware = std::thread::hardware_concurrency();
    // One hardware thread is left free: 4 give 3 and 16 give 15, which the clamp cuts to 8.
    // hardware_concurrency may return 0 for unknown, which gives 1.
    unsigned n = hardware > 1 ? hardware - 1 : 1;
    n = std::clamp(n, 1u, 8u);
    // One rotating disk on either side is enough to limit the copy to 2 threads; an unknown disk
    // (-1) does not.
    if (volumeHasSeekPenalty(game) == 1 || volumeHasSeekPenalty(other) == 1) n = std::min(n, 2u);
    return n;
}

// ---------------------------------------------------------------------------
// Listing.

std::vector<std::string> SnapshotManager::list() const {
    std::vector<std::string> names;
    // A missing folder holds no snapshots; one that cannot be listed is an error.
    if (snapshotDir.empty() || !isFolder(snapshotDir)) return names;
    // Always throws, so the code after a call to it can rely on an open handle and a whole
    // listing.
    const auto fail = [&](int err) {
        throw std::filesystem::filesystem_error(trUtf8("The snapshot folder could not be listed"), snapshotDir,
                                                std::error_code(err, std::generic_category()));
    };
    int err = 0;
    const platform::UniqueFd fd = platform::openPath(snapshotDir, platform::Open::read | platform::Open::folder, err);
    if (!fd) fail(err);
    err = platform::forEachFolderEntryWhile(fd.get(), [&](std::string_view entry, platform::FileType) {
        // Names beginning with "." or "_" belong to the store and not to snapshots, the same rule
        // as in isPlainSnapshotName.
        if (entry.empty() || entry[0] == '.' || entry[0] == '_') return true;
        platform::FileStatus st;
        // Links are followed here, so a link to a folder is listed; an entry that cannot be read
        // is passed over without an error.
        if (platform::statAt(fd.get(), entry.data(), st, platform::Follow::yes) != 0 || !st.isFolder()) return true;
        const std::string name(entry);
        // A folder that holds the game folder (or is it) is never a snapshot:
        // deleting it would delete the game.
        if (!gameDir.empty() && foldersOverlap(snapshotDir / name, gameDir)) return true;
        names.push_back(name);
        return true;
    });
    if (err != 0) fail(err);
    // The file system lists in no fixed order, so sorting by bytes gives callers a stable one.
    std::sort(names.begin(), names.end());
    return names;
}

std::int32_t SnapshotManager::readKind(const std::string& name) const {
    std::vector<std::string> lines;
    if (!readLines(snapshotDir / name / "snapshot.info", lines)) return 2;
    // The first line that names a known kind decides. A missing file or other text gives 2,
    // unmarked.
    for (const std::string& line : lines) {
        if (line == "kind=safety") return 1;
        if (line == "kind=manual") return 0;
    }
    return 2;
}

std::size_t SnapshotManager::count() const {
    std::size_t n = 0;
    for (const std::string& name : list())
        if (readKind(name) != 1) ++n;
    return n;
}

bool SnapshotManager::isComplete(const std::string& name) const {
    const std::filesystem::path folder = snapshotDir / name;
    if (!isFolder(folder)) return false;
    platform::FileStatus st;
    if (platform::statPath(folder / "snapshot.manifest", st) != 0) return false;
    // The marker outweighs a manifest that is whole, so a snapshot marked incomplete stays so
    // until the marker is gone. The manifest is read last, after the cheaper tests.
    if (platform::pathExists(folder / "snapshot.incomplete")) return false;
    return isManifestWhole(folder / "snapshot.manifest");
}

// Same answers as in readSnapshotRows: 0 this installation, 1 another, 2 when either id is
// missing.
std::int32_t SnapshotManager::isOtherInstallation(const std::string& name) const {
    const std::string recorded = readInstallationId(snapshotDir / name / "snapshot.info");
    if (recorded.empty()) return 2;
    const std::string current = gameFolderIdentity();
    if (current.empty()) return 2;
    return recorded == current ? 0 : 1;
}

bool SnapshotManager::bindToInstallation(const std::string& name, std::string& error) const {
    error.clear();
    if (!isPlainSnapshotName(name) || !isFolder(snapshotDir / name)) {
        error = textNoSnapshot(name);
        return false;
    }
    const std::string identity = gameFolderIdentity();
    if (identity.empty()) {
        error = trUtf8("The game folder's identity could not be read.");
        return false;
    }
    const std::filesystem::path folder = snapshotDir / name;
    // Never rewritten while another window or run takes a snapshot of this name.
    const std::unique_ptr<FolderLock> claim = claimSnapshot(folder, error);
    if (!claim) return false;
    std::vector<std::string> lines;
    // A file that cannot be read gives no lines, so the new one then holds just the installation
    // line and readKind reports it as unmarked.
    readLines(folder / "snapshot.info", lines);
    std::string text;
    for (const std::string& line : lines) {
        // Old installation lines are dropped so that exactly one remains, as readInstallationId
        // takes the first. The other lines keep their order; empty ones go.
        if (line.empty() || line.compare(0, 13, "installation=") == 0) continue;
        text += line + "\n";
    }
    text += "installation=" + identity + "\n";
    platform::DurableWriteOptions options;
    options.sideName = "snapshot.info.new";
    if (platform::writeFileDurably(folder / "snapshot.info", text, options)) {
        error = trUtf8("snapshot.info could not be written.");
        return false;
    }
    return true;
}

std::uint64_t SnapshotManager::creationTime(const std::string& name) const {
    const std::filesystem::path folder = snapshotDir / name;
    // The folder's own birth time wins; the "created=" line is used only where the file system
    // gives none.
    if (std::int64_t created = 0; platform::creationTimeOf(folder, created)) return fileTimeOfNs(created);
    std::vector<std::string> lines;
    if (!readLines(folder / "snapshot.info", lines)) return 0;
    for (const std::string& line : lines) {
        if (line.compare(0, 8, "created=") != 0) continue;
        const std::string digits = line.substr(8);
        // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text cannot
        // fit. The digit test also keeps out signs and spaces, which strtoull would accept.
        if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        errno = 0;
        const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
        // Twenty digits can still be too large: 99999999999999999999 sets errno and gives 0,
        // unknown. errno is cleared before the call because success leaves it untouched.
        return errno == 0 ? value : 0;
    }
    return 0;
}
