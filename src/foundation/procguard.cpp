/*
 * Decides whether running programs forbid a change of the game folder, and turns the verdict into
 * a status or a text for the user. A guard holds two spellings of the folder, absolute and
 * link-resolved. readUserList, when wanted, has to run before findBlocking, which takes the names
 * and the damage flag from the guard. findBlocking gets the processes from the caller's lister or
 * the guard's own, then tests each by name, by image path, or by the program names found in the
 * folder. A damaged list or a failed listing gets its own status, so it can't pass for a free
 * folder.
 */
#include "foundation/procguard.h"

#include "foundation/fileops.h"
#include "foundation/message.h"
#include "platform/fd.h"
#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/processes.h"
#include "platform/winerror.h"


#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace procguard {
namespace {

// The text with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD: process names on this system are bytes, but they are
// shown to the user.
std::string validUtf8(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        // Stays 0 for bytes that cannot begin a sequence: continuation bytes, 0xC0 and 0xC1
        // (overlong forms only) and everything above 0xF4.
        std::size_t len = 0;
        if (b0 < 0x80) len = 1;
        else if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3;
        else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4;
        // The length is tested before any further byte is read, so a sequence cut off by the end
        // of the text fails here and text[i + 1] below stays in range.
        bool ok = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok && len >= 3) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            if (b0 == 0xE0 && b1 < 0xA0) ok = false;                 // overlong
            if (b0 == 0xED && b1 >= 0xA0) ok = false;                // surrogate
            if (b0 == 0xF0 && b1 < 0x90) ok = false;                 // overlong
            if (b0 == 0xF4 && b1 >= 0x90) ok = false;                // beyond U+10FFFF
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is given up, so a valid character right behind a broken one survives:
            // E2 41 becomes U+FFFD and "A", while a final E2 82 becomes two U+FFFD.
            ++i;
        }
    }
    return out;
}

// Folds the names for lookup; a name looked up in the result must be folded with asciiLower too.
// Names differing only in letter case become one.
std::set<std::string> lowerSet(const std::vector<std::string>& names) {
    std::set<std::string> out;
    for (const auto& name : names) out.insert(platform::asciiLower(name));
    return out;
}

}  // namespace

ProcessLister::~ProcessLister() = default;

// Copies the platform's entries into ProcessInfo. The cache belongs to the lister, so keeping one
// lister across calls is what saves repeated reading.
bool WindowsProcessLister::list(std::vector<ProcessInfo>& out, std::error_code& error) {
    out.clear();
    error = platform::winError(platform::kErrSuccess);
    std::vector<platform::ProcessEntry> entries;
    std::error_code ec;
    if (!platform::listProcesses(entries, ec, "/proc", &cache_)) {
        // A failure that brings no code gets the general one, so that `error` is never success
        // when false is returned.
        error = ec ? ec : platform::winError(platform::kErrGenFailure);
        return false;
    }
    out.reserve(entries.size());
    for (auto& entry : entries) {
        ProcessInfo info;
        info.pid = entry.pid;
        // The name is cleaned here, before any comparison or text uses it; the path keeps its
        // bytes, because it is compared with folders.
        info.name = validUtf8(entry.name);
        info.pathKnown = entry.pathKnown;
        info.path = std::move(entry.path);
        out.push_back(std::move(info));
    }
    return true;
}

// The numbers must match the values of Errc, since makeErrorCode passes them through unchanged.
Category::Category()
    : TableCategory("procguard",
                    {
                        {1, "the game or a program that uses its files is running", true},
                        {2, "could not check which programs are running", true},
                        {3, "the list of blocking programs could not be read", true},
                    }) {}

// Error codes compare their categories by address, so all codes must share this one object. It is
// built at the first call, which the language makes thread-safe.
const std::error_category& category() {
    static const Category instance;
    return instance;
}

std::error_code makeErrorCode(int value) { return {value, category()}; }

std::filesystem::path userListPath(const std::filesystem::path& gameFolder) {
    return gameFolder / ".vintrel" / "blocking_processes.json";
}

const std::vector<std::string>& builtInBlockers() {
    static const std::vector<std::string> names{"GTA5.exe", "GTA5_Enhanced.exe", "RAGEPluginHook.exe",
                                                "OpenIV.exe"};
    return names;
}

bool isPlainExeName(std::string_view name) {
    // Five bytes is one character plus ".exe". The test also keeps the subtraction for the ending
    // below from wrapping around.
    if (name.size() < 5 || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == ' ' || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    if (platform::asciiLower(name.substr(name.size() - 4)) != ".exe") return false;
    return name.front() != ' ' && name.front() != '.';
}

// Works on components, so "/games/gta2/a.exe" is not below "/games/gta". Neither "." nor ".." is
// resolved here: both paths should be in normal form already. The folder itself doesn't count as
// below itself.
bool isUnderFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    auto p = path.begin();
    auto skipEmpty = [&](std::filesystem::path::const_iterator& it) {
        while (it != path.end() && it->empty()) ++it;
    };
    for (const auto& part : folder) {
        // A trailing separator yields an empty last component, which must not be compared with a
        // real name.
        if (part.empty()) continue;
        skipEmpty(p);
        if (p == path.end()) return false;
        if (platform::asciiLower(p->string()) != platform::asciiLower(part.string())) return false;
        ++p;
    }
    // The folder matched completely; something must still follow, and a mere trailing separator is
    // not enough.
    skipEmpty(p);
    return p != path.end();
}

// Whether a path's text is absolute and its own lexical normal form: no
// empty (a trailing separator aside), "." or ".." component.
bool plainAbsolute(std::string_view text) {
    if (text.empty() || text[0] != '/') return false;
    std::size_t start = 1;
    // A trailing separator puts `start` at the end of the text, so "/a/" passes, while "/a//b"
    // meets an empty part and fails.
    while (start < text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The lower-case text of a folder for the quick comparison below, without a
// trailing separator; "" for an empty folder, which holds nothing. None when
// only isUnderFolder can tell (a relative folder, the root, or one not in
// normal form).
std::optional<std::string> folderKey(const std::filesystem::path& folder) {
    std::string text = platform::utf8OfPath(folder);
    if (text.empty()) return std::string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    // "/" is refused because its key would end in the separator that plainUnder expects after the
    // key.
    if (text.size() < 2 || !plainAbsolute(text)) return std::nullopt;
    return platform::asciiLower(text);
}

// isUnderFolder for a plain absolute image and a folder's key: the image's
// text starts with the folder's (letter case aside) and names something
// inside it.
bool plainUnder(std::string_view image, const std::string& key) {
    // With the key "/games/gta" (10 bytes), byte 10 must be "/": "/games/gta2/a.exe" fails on "2",
    // and "/games/gta/" is too short at 11 bytes. An empty key matches nothing, which covers a
    // canonical folder that could not be formed.
    if (key.empty() || image.size() <= key.size() + 1 || image[key.size()] != '/') return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = image[i];
        // Only the image is folded; the key must already be lower case, as folderKey returns it.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != key[i]) return false;
    }
    return true;
}

std::set<std::string> gameFolderExes(const Guard& guard) {
    std::set<std::string> names;
    // The folder's entries read straight through its descriptor; an entry's
    // type comes from the listing, and a link (or an entry of unknown type)
    // is a folder when what it leads to is one. A folder that cannot be read
    // gives the names read so far.
    int openErr = 0;
    const platform::UniqueFd folder = platform::openPath(guard.folder, platform::Open::read | platform::Open::folder, openErr);
    if (!folder) return names;
    platform::forEachFolderEntry(folder.get(), [&](std::string_view name, platform::FileType type) {
        if (!platform::isWindowsProgramName(name) || type == platform::FileType::folder) return;
        if (type == platform::FileType::link || type == platform::FileType::unknown) {
            platform::FileStatus st;
            // A link whose target cannot be examined keeps its name in the set: it is dropped only
            // when it surely leads to a folder.
            if (platform::statAt(folder.get(), std::string(name), st, platform::Follow::yes) == 0 && st.isFolder())
                return;
        }
        names.insert(platform::asciiLower(name));
    });
    return names;
}

// No error is thrown for a folder that cannot be resolved. The absolute form falls back to the
// path as given, and the canonical one to an empty path, which then matches no process.
Guard::Guard(std::filesystem::path gameFolder, ProcessLister* lister_)
    : lister(lister_), system_(std::make_shared<WindowsProcessLister>()) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(gameFolder, ec);
    if (ec) full = gameFolder;
    folder = full.lexically_normal();
    ec.clear();
    // An image path may show the folder with its links resolved, so findBlocking compares with
    // both forms. The weak variant also accepts a folder whose last parts do not exist.
    canonicalFolder = std::filesystem::weakly_canonical(folder, ec);
    if (ec) canonicalFolder.clear();
}

// Starts from a clean state, so a second call replaces the names and the flag of the first. The
// flag outlives the call and makes findBlocking refuse.
UserList Guard::readUserList(const std::filesystem::path& listPath) {
    userNames.clear();
    listDamaged = false;
    UserList report;

    // Shared exit for every failure: no names are left behind in the guard or the report, so a
    // half-read list is never used.
    auto unusable = [&](std::string why) {
        report.usable = false;
        report.error = std::move(why);
        report.names.clear();
        userNames.clear();
        listDamaged = true;
        return report;
    };

    fileops::WindowsFileOps files;
    fileops::FileInfo info;
    if (const auto st = files.stat(listPath, info); !st) return unusable(fileops::describe(st));
    // A missing list is normal and leaves the guard undamaged with no names; only a failed stat
    // above counts as damage.
    if (!info.exists) return report;
    report.exists = true;
    if (info.isFolder) return unusable("a folder is in the place of the list");

    fileops::Bytes bytes;
    if (const auto st = files.readFile(listPath, kUserListLimit, bytes); !st) return unusable(fileops::describe(st));

    nlohmann::json doc;
    try {
        // Syntax errors come back as a discarded value instead of an exception; the catch covers
        // whatever else may be thrown, such as a lack of memory.
        doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    } catch (...) {
        return unusable("could not be parsed");
    }
    if (doc.is_discarded()) return unusable("not valid JSON");
    if (!doc.is_object()) return unusable("not a JSON object");
    const auto add = doc.find("add");
    // A missing "add" is allowed and adds nothing; an "add" of another type spoils the whole list,
    // whereas a single bad entry below costs only a warning.
    if (add != doc.end() && !add->is_array()) return unusable("\"add\" is not a list");

    for (const auto& member : doc.items()) {
        if (member.key() != "add" && member.key() != "version")
            report.warnings.push_back("key \"" + member.key() + "\": ignored, the list can only add programs");
    }
    // Seeded with the built-in names, so a user's "gta5.EXE" counts as a repetition and takes no
    // place in the list.
    std::set<std::string> taken = lowerSet(builtInBlockers());
    if (add != doc.end()) {
        for (const auto& element : *add) {
            if (!element.is_string()) {
                report.warnings.push_back("entry is not text");
                continue;
            }
            const std::string name = element.get<std::string>();
            if (!isPlainExeName(name)) {
                report.warnings.push_back("\"" + name + "\": not a plain .exe file name");
                continue;
            }
            // The name is noted before the limit is tested, so a repeated name beyond the limit is
            // warned about once.
            if (!taken.insert(platform::asciiLower(name)).second) continue;  // repeated: skipped silently
            if (report.names.size() < kUserListMaxNames)
                report.names.push_back(name);
            else
                report.warnings.push_back("\"" + name + "\": too many entries");
        }
    }
    userNames = report.names;
    return report;
}

// Gathers every blocking process instead of stopping at the first, so the user can close them all
// in one go. Each process gets the first reason that applies.
Result Guard::findBlocking() const {
    Result result;
    result.error = platform::winError(platform::kErrSuccess);
    // Tested before the listing: with a damaged list, unknown names might be missing from the
    // search.
    if (listDamaged) {
        result.status = kListUnreadable;
        return result;
    }

    std::vector<ProcessInfo> processes;
    std::error_code listError;
    bool listed;
    if (lister) {
        listed = lister->list(processes, listError);
    } else {
        // The guard is const here, yet its lister may update its cache, because system_ only
        // points to it. Copies of a guard share that cache.
        listed = system_->list(processes, listError);
    }
    // At least this process must be running, so an empty list is treated as a failed one.
    if (!listed || processes.empty()) {
        result.status = kCannotList;
        result.error = (listError.value() != 0) ? listError : platform::winError(platform::kErrGenFailure);
        return result;
    }

    const std::set<std::string> builtIn = lowerSet(builtInBlockers());
    const std::set<std::string> user = lowerSet(userNames);
    const auto self = platform::currentProcessId();
    std::optional<std::set<std::string>> folderExes;  // read at the first process without a path
    // Most images are plain absolute paths, compared as text with the folders;
    // the others are normalized and compared component by component.
    const std::optional<std::string> folderText = folderKey(folder), canonicalText = folderKey(canonicalFolder);
    // Both folders need a key, or a match with the one lacking it would be missed by the text
    // comparison.
    const bool quick = folderText && canonicalText;

    for (const auto& process : processes) {
        // This program may itself lie in the game folder and would otherwise block its own work.
        if (process.pid == self) continue;
        const std::string lower = platform::asciiLower(process.name);
        std::int32_t reason;
        // Names come before paths: a listed program blocks wherever it was started from.
        if (builtIn.count(lower)) {
            reason = kBuiltInName;
        } else if (user.count(lower)) {
            reason = kUserListName;
        } else if (process.pathKnown) {
            const std::string imageText = quick ? platform::utf8OfPath(process.path) : std::string();
            if (quick && plainAbsolute(imageText)) {
                // A known path outside both folders clears the process, even if a program of the
                // same name lies in the game folder.
                if (!plainUnder(imageText, *folderText) && !plainUnder(imageText, *canonicalText)) continue;
            } else {
                // Normalizing first matters, since isUnderFolder would take "/games/gta/../x.exe"
                // for something inside "/games/gta".
                const auto image = process.path.lexically_normal();
                if (!isUnderFolder(image, folder) && !isUnderFolder(image, canonicalFolder)) continue;
            }
            reason = kStartedFromFolder;
        } else {
            // The folder is read at most once per check, and not at all when no process needs it.
            if (!folderExes) folderExes = gameFolderExes(*this);
            if (!folderExes->count(lower)) continue;
            reason = kMaybeStartedFromFolder;
        }
        BlockingProcess blocking;
        blocking.pid = process.pid;
        blocking.name = process.name;
        if (process.pathKnown) blocking.path = process.path;
        blocking.reason = reason;
        result.blocking.push_back(std::move(blocking));
    }
    if (!result.blocking.empty()) result.status = kBlocked;
    return result;
}

fileops::Status toStatus(const Result& result) {
    switch (result.status) {
        case kNothingBlocks: return fileops::Status::ok();
        case kBlocked:
            // Only the first program fits into a status; describe lists them all.
            return fileops::Status(fileops::Op::none, makeErrorCode(Errc::programsRunning),
                                   result.blocking.empty() ? std::filesystem::path()
                                                           : std::filesystem::path(result.blocking.front().name));
        case kCannotList: return fileops::Status(fileops::Op::none, makeErrorCode(Errc::cannotCheck));
        default: return fileops::Status(fileops::Op::none, makeErrorCode(Errc::listUnreadable));
    }
}

// Names and process numbers go on a line each. The reason is added only for the two folder cases,
// where the name alone would not explain the block.
std::string describe(const Result& result) {
    switch (result.status) {
        case kNothingBlocks: return {};
        case kBlocked: {
            std::string text = trUtf8("Close these programs before changing the game folder:");
            for (const auto& process : result.blocking) {
                text += "\n  " + process.name + " (" + trUtf8("process") + " " + std::to_string(process.pid) + ")";
                if (process.reason == kStartedFromFolder)
                    text += " - " + trUtf8("started from the game folder");
                else if (process.reason == kMaybeStartedFromFolder)
                    text += " - " + trUtf8("may have been started from the game folder");
            }
            return text;
        }
        case kCannotList: {
            std::string text =
                trUtf8("Could not check which programs are running, so the game folder was not changed.");
            if (result.error.value() != 0) text += " (" + result.error.message() + ")";
            return text;
        }
        default:
            return trUtf8(
                "The list of blocking programs is damaged, so the game folder was not changed. Repair or "
                "remove the file and try again.");
    }
}

}  // namespace procguard

// The guard is new and the user's list is not read, so only the built-in names and the folder
// tests can block here.
std::string blockingProcessesMessage(const std::filesystem::path& gameFolder, procguard::ProcessLister* lister) {
    const procguard::Guard guard(gameFolder, lister);
    const procguard::Result result = guard.findBlocking();
    return result.status == procguard::kNothingBlocks ? std::string() : procguard::describe(result);
}

bool refuseWhileGameRuns(const std::filesystem::path& gameFolder,
                         const std::function<void(const std::string& text, const std::string& caption)>& show,
                         procguard::ProcessLister* lister) {
    const std::string text = blockingProcessesMessage(gameFolder, lister);
    if (text.empty()) return false;
    // Without a function to show the text the change is still refused, only silently.
    if (show) show(text, trUtf8("Close the game first"));
    return true;
}
