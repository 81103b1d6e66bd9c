#pragma once
// The known log files of the mod tools (in the game folder) and of the
// Rockstar Games Launcher (in the launcher's log folder): which files count,
// the preview offered for clearing, and the clearing itself, which checks
// every file again and moves it into the Recycle Bin (the Trash), never
// deleting anything. Only the top level of each folder is looked at.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace logclean {

enum class Location { GameFolder = 0, LauncherFolder = 1 };

struct KnownLog {
    std::string fileName;
    std::string owner;
    Location location;
    bool numberedCopies;
    // Same name without regard to case, or for numbered copies stem "." two
    // digits and the rest ("launcher.03.log").
    bool matches(const std::string& candidate) const;
};

const std::vector<KnownLog>& knownLogs();
std::optional<KnownLog> knownLog(Location location, const std::string& fileName);

struct Entry {
    std::string fileName;  // as found on disk
    std::string owner;
    Location location = Location::GameFolder;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::int64_t lastWrite = 0;  // modification time, nanoseconds since the epoch
    bool preselected = false;
};

struct Preview {
    std::vector<Entry> entries;
    std::uint64_t totalBytes = 0;
    std::string error;
};

struct ClearResult {
    std::vector<std::string> moved;
    std::uint64_t movedBytes = 0;
    std::vector<std::pair<std::string, std::string>> left;  // name, reason
    std::string error;
};

struct FileInfo {
    bool exists = false;
    bool ordinary = false;  // neither a folder nor a link
    std::uint64_t size = 0;
    std::int64_t lastWrite = 0;
};

// "Rockstar Games/Launcher" in the user's Documents folder (for this game
// folder's Proton prefix when it has one), when that is a folder; else empty.
std::filesystem::path launcherLogFolder(const std::filesystem::path& gameFolder = {});

bool listKnownLogs(const std::filesystem::path& folder, Location location, Preview& preview);
FileInfo fileInfo(const std::filesystem::path& path);
Preview preview(const std::filesystem::path& gameFolder, const std::filesystem::path& launcherFolder);

using BlockingCheck = std::function<std::string(const std::filesystem::path& gameFolder)>;
using Mover = std::function<bool(const std::filesystem::path& path, std::string& reason)>;

ClearResult clear(const std::filesystem::path& gameFolder, const std::filesystem::path& launcherFolder,
                  const std::vector<Entry>& chosen, const BlockingCheck& blockingCheck = {},
                  const Mover& mover = {});

}  // namespace logclean
