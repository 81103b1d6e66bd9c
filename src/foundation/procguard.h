#pragma once
// The guard against running game and tool programs: the game folder is changed
// only while the game and the programs that use its files are closed.
//
// A process blocks for one of four reasons: its name is a built-in one, its
// name is on the user's list ".vintrel/blocking_processes.json", its image lies
// inside the game folder, or its image cannot be seen and its name is that of
// an ".exe" lying directly in the game folder. A process list that cannot be
// read, or is empty, never counts as a free folder, and a user's list that
// cannot be used refuses every check until it is repaired or removed.
//
// Names are compared without regard to letter case (ASCII folding). Names and
// texts are UTF-8.
#include "foundation/status.h"
#include "platform/processes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace procguard {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::string name;            // the executable's file name as listed
    bool pathKnown = false;
    std::filesystem::path path;  // full image path; empty when unknown
};

// Where the running processes come from; tests pass their own.
class ProcessLister {
public:
    virtual ~ProcessLister();
    // True and the complete list, or false with `error` set.
    virtual bool list(std::vector<ProcessInfo>& out, std::error_code& error) = 0;
};

// The operating system's process list (platform::listProcesses). What
// identifies each process's image is read once per process and lister.
class WindowsProcessLister : public ProcessLister {
public:
    bool list(std::vector<ProcessInfo>& out, std::error_code& error) override;

private:
    platform::ProcessCache cache_;
};

enum Reason : std::int32_t {
    kBuiltInName = 0,
    kUserListName = 1,
    kStartedFromFolder = 2,     // image inside the game folder
    kMaybeStartedFromFolder = 3,  // image unknown, name of an ".exe" directly in the folder
};

struct BlockingProcess {
    std::uint32_t pid = 0;
    std::string name;            // as listed, in the letter case listed
    std::filesystem::path path;  // empty when unknown
    std::int32_t reason = kBuiltInName;
};

enum StatusCode : std::int32_t {
    kNothingBlocks = 0,
    kBlocked = 1,
    kCannotList = 2,
    kListUnreadable = 3,
};

struct Result {
    std::int32_t status = kNothingBlocks;
    std::vector<BlockingProcess> blocking;  // in list order; non-empty exactly for kBlocked
    std::error_code error;                  // the failed listing's error; 0 otherwise
};

// What reading the user's list found.
struct UserList {
    bool exists = false;
    bool usable = true;
    std::vector<std::string> names;     // the program names taken
    std::vector<std::string> warnings;  // one per ignored key or entry
    std::string error;                  // why the file is unusable
};

class Guard {
public:
    // `lister` is not owned; none means the operating system's list, listed
    // afresh at each check (what identifies a process's image is read once
    // per process and guard).
    explicit Guard(std::filesystem::path gameFolder, ProcessLister* lister = nullptr);

    // Reads the user's list (once per guard); sets userNames and listDamaged.
    UserList readUserList(const std::filesystem::path& listPath);

    // Which running processes block a change. Does not change the guard.
    Result findBlocking() const;

    std::filesystem::path folder;           // absolute and lexically normal
    std::filesystem::path canonicalFolder;  // links resolved; empty when it cannot be formed
    ProcessLister* lister = nullptr;
    std::vector<std::string> userNames;     // as written in the user's list
    bool listDamaged = false;

private:
    std::shared_ptr<WindowsProcessLister> system_;
};

// The "procguard" error category.
enum class Errc : int {
    programsRunning = 1,
    cannotCheck = 2,
    listUnreadable = 3,
};

class Category final : public fileops::TableCategory {
public:
    Category();
};

const std::error_category& category();
std::error_code makeErrorCode(int value);
inline std::error_code makeErrorCode(Errc value) { return makeErrorCode(static_cast<int>(value)); }

// The largest user's list that is read.
constexpr std::uintmax_t kUserListLimit = 1048576;
// At most this many names are taken from the user's list.
constexpr std::size_t kUserListMaxNames = 256;

std::filesystem::path userListPath(const std::filesystem::path& gameFolder);

// "GTA5.exe", "GTA5_Enhanced.exe", "RAGEPluginHook.exe", "OpenIV.exe".
const std::vector<std::string>& builtInBlockers();

// Lower-case names of the ".exe" files lying directly in the guard's folder.
std::set<std::string> gameFolderExes(const Guard& guard);

// 5 to 64 bytes of ASCII letters, digits, " ", "-", ".", "_", ending in ".exe"
// (any case), not starting with " " or ".".
bool isPlainExeName(std::string_view name);

// True when `path` lies below `folder` (component by component, ignoring case).
bool isUnderFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The result as a status: ok, or a "procguard" code with operation code 0 (for
// a block, the first blocking program's name as path).
fileops::Status toStatus(const Result& result);

// The user's text for a result; empty when nothing blocks.
std::string describe(const Result& result);

}  // namespace procguard

// The text of a check of `gameFolder` without the user's list; empty when
// nothing blocks. `lister` as for procguard::Guard.
std::string blockingProcessesMessage(const std::filesystem::path& gameFolder,
                                     procguard::ProcessLister* lister = nullptr);

// The engine half of refusing a button's change while the game runs: when
// something blocks, `show` is called with the text and the caption "Close the
// game first" (translated) and true is returned; otherwise false. The window
// side passes a function that shows a modal warning box with an OK button.
bool refuseWhileGameRuns(const std::filesystem::path& gameFolder,
                         const std::function<void(const std::string& text, const std::string& caption)>& show,
                         procguard::ProcessLister* lister = nullptr);
