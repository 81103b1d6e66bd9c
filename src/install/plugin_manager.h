#pragma once
// The plugins of one game folder: Corvane plugins, RAGE Plugin Hook plugins,
// ASI plugins and ScriptHookVDotNet scripts, listed with version, MD5, size and
// state; removed, enabled and disabled as guarded changes; and the program's
// ini file "vintrel_config.ini" with the community site's API key and each
// plugin's file id there.
//
// The ini file is written durably (side file, flush, rename, folder flush) in
// text form with CRLF line ends. The API key is never written in the clear:
// it is stored protected for the current user as "Key=" + kProtectedKeyMarker
// + the protected bytes in hex. A key that cannot be protected is not written
// at all (the file keeps its old contents); a protected value that cannot be
// opened (a file copied from another user or machine) gives no key. A value
// without the marker is a key typed in by hand and is protected by the next save.
//
// The owner (the Plugins view) uses one manager from one thread at a time.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fileops {
class FileOps;
}
namespace procguard {
class ProcessLister;
}

// Starts a protected "Key=" value.
inline constexpr const char* kProtectedKeyMarker = "protected:";

// One plugin file.
struct PluginInfo {
    std::string name;           // file name without extension (and without ".disabled")
    std::string fileName;       // file name with extension, without ".disabled"
    std::string version;        // of the version resource; empty when none
    std::string latestVersion;  // filled by the update check
    std::filesystem::path path; // as on disk (with ".disabled" when disabled)
    std::int32_t category = 0;  // 0 Corvane, 1 RAGE Plugin Hook, 2 ASI, 3 ScriptHookVDotNet
    std::string md5;            // 32 lower-case hex digits; empty when unreadable
    std::int64_t size = -1;     // bytes; -1 when unreadable
    bool updateAvailable = false;
    std::int32_t fileId = 0;    // community-site file id; 0 when none
    bool enabled = true;
};

class PluginManager {
public:
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& text)>;

    PluginManager();

    std::filesystem::path gameDir;
    std::vector<PluginInfo> plugins;
    std::string apiKey;
    std::map<std::string, std::int32_t> pluginIds;
    std::int32_t repairSnapshotDays = 30;

    // Where the ini file is read and written; empty: configPath(). Test seam.
    std::filesystem::path configFile;
    // Handed to the guarded changes (null: the system's). Test seams.
    procguard::ProcessLister* processLister = nullptr;
    fileops::FileOps* fileOps = nullptr;

    // Rebuilds plugins: plugins/Corvane/*.dll, plugins/*.dll, the game
    // folder's *.asi and scripts/*.dll, each folder in listing order; a file
    // ending in ".disabled" counts under the extension before it. Reports
    // "Scanning plugins...", name + " (" + version + ")" per plugin and
    // "Scan complete: N plugins found". File-system errors other than "not
    // found" are thrown as std::filesystem::filesystem_error.
    void scan(const Progress& progress, const std::atomic<bool>& cancel);

    // Removes the plugin whose file is `pluginPath` (a path of plugins) as a
    // guarded change. Plugins are told apart by their path: two plugins of
    // one name in different folders are two records.
    bool removePlugin(const std::filesystem::path& pluginPath, const std::filesystem::path& snapshotDir,
                      const std::filesystem::path& workDir, const Progress& progress,
                      const std::atomic<bool>& cancel);
    // Enables or disables that plugin as a guarded change; `message` is
    // emptied first and receives the reason of a failure.
    bool setEnabled(const std::filesystem::path& pluginPath, bool enable, const std::filesystem::path& snapshotDir,
                    const std::filesystem::path& workDir, std::string& message);

    // Reads the ini file: values read are added or overwrite, nothing held
    // is cleared. A missing or unreadable file changes nothing.
    void loadConfig();
    // Writes the ini file from memory; false when nothing was written.
    bool saveConfig();
    // apiKey = key, then saveConfig.
    bool setApiKey(const std::string& key);

    // Asks the community site's download API for the current version of every
    // plugin with a file id; sets latestVersion and updateAvailable in place.
    // Reports "Checking: " + name per plugin and "Done. N update(s) available.".
    void checkForUpdates(const Progress& progress, const std::atomic<bool>& cancel);
    // An https address on the community site or one of its subdomains.
    static bool isSiteHttpsUrl(const std::string& url);
    // Replaces the plugin named `name` with the community site's current file:
    // asks the API for its link, downloads and unpacks the package into a
    // private work folder, and installs the files of the plugin's kind as one
    // guarded change (targeted safety snapshot, install-ledger record).
    // Every failure is reported once through progress; after a failed change
    // that may have touched files the list is scanned again.
    bool downloadAndInstall(const std::string& name, const std::filesystem::path& snapshotDir,
                            const std::filesystem::path& workDir, const Progress& progress,
                            const std::atomic<bool>& cancel);

    // Where the ini file lies: in the per-user data folder when the program
    // runs from below one of the system's program folders (/usr or /opt,
    // Program Files), otherwise beside the executable.
    static std::filesystem::path configPath();
    // The same for a given executable and data folder.
    static std::filesystem::path configPathFor(const std::filesystem::path& program,
                                               const std::filesystem::path& dataFolder);

    // The ini text for a key (already protected, or empty) and ids.
    static std::string configText(const std::string& protectedKey, const std::map<std::string, std::int32_t>& ids);

private:
    std::filesystem::path iniPath() const;
    // Scans again without progress or cancel, after a change that may have touched files.
    void rescanQuietly();
    PluginInfo* findByPath(const std::filesystem::path& pluginPath);
};
