// Removing, enabling and disabling a plugin: each one guarded change of the
// executor, with a targeted safety snapshot of the touched file.
#include "foundation/message.h"
#include "install/plugin_manager.h"
#include "repair/plugin_change.h"
#include "repair/run_result.h"

namespace fs = std::filesystem;

namespace {

// The plugin's path relative to the game folder with "/", from the texts
// alone; empty when it lies outside.
std::string relativeInGame(const fs::path& gameDir, const fs::path& path) {
    // For a game folder "C:/GTA", the path "C:/GTA/plugins/a.dll" gives "plugins/a.dll", while
    // "C:/Other/a.dll" gives "../Other/a.dll" and is turned down below.
    std::string rel = path.lexically_relative(gameDir).generic_string();
    for (char& c : rel)
        if (c == '\\') c = '/';
    // An empty result means no relative path exists, as between two drives, and "." is the game
    // folder itself, which must not be passed on as a plugin.
    if (rel.empty() || rel.rfind("..", 0) == 0 || rel == ".") return {};
    return rel;
}

// A targeted safety snapshot of the touched file, kept for the owner's days.
repair::RunOptions changeOptions(const PluginManager& manager) {
    repair::RunOptions options;
    options.snapshotMode = 1;
    options.snapshotDays = manager.repairSnapshotDays;
    options.now = 0;
    options.processLister = manager.processLister;
    options.fileOps = manager.fileOps;
    return options;
}

}  // namespace

// The list entry goes only after the executor reports the removal as verified, so the list does
// not run ahead of the disk.
bool PluginManager::removePlugin(const fs::path& pluginPath, const fs::path& snapshotDir, const fs::path& workDir,
                                 const Progress& progress, const std::atomic<bool>& cancel) {
    auto report = [&](std::uint64_t done, std::uint64_t total, const std::string& text) {
        // The callback may be empty, and calling an empty std::function throws.
        if (progress) progress(done, total, text);
    };
    PluginInfo* plugin = findByPath(pluginPath);
    if (!plugin) {
        report(0, 0, trUtf8("Plugin not found."));
        return false;
    }
    // The only look at cancel. Once the change has started it runs to its end.
    if (cancel.load()) return false;
    // Copied because the entry is erased before the last message uses the name.
    const std::string name = plugin->name;
    report(0, 1, trUtf8("Removing: ") + name);
    const std::string rel = relativeInGame(gameDir, plugin->path);
    if (rel.empty()) {
        report(0, 1, trUtf8("Plugin not found."));
        return false;
    }
    const repair::RunResult result = repair::removePlugin(gameDir, snapshotDir, workDir, rel, changeOptions(*this));
    if (result.outcome != repair::Verified) {
        report(0, 1, repair::describeResult(result));
        // Unless nothing was done, the disk may no longer match the list, so it is read again.
        // `plugin` points into that list and must not be used after this.
        if (result.outcome != repair::NotMade) rescanQuietly();
        return false;
    }
    // The pointer's distance from the start of the vector is the entry's index, which holds only
    // while the list has not changed since findByPath.
    plugins.erase(plugins.begin() + (plugin - plugins.data()));
    report(1, 1, trUtf8("Removed: ") + name);
    return true;
}

bool PluginManager::setEnabled(const fs::path& pluginPath, bool enable, const fs::path& snapshotDir,
                               const fs::path& workDir, std::string& message) {
    message.clear();
    PluginInfo* plugin = findByPath(pluginPath);
    if (!plugin) {
        message = trUtf8("Plugin not found.");
        return false;
    }
    // Already in the wanted state counts as success: no change is run, and message stays empty.
    if (plugin->enabled == enable) return true;
    const std::string rel = relativeInGame(gameDir, plugin->path);
    if (rel.empty()) {
        message = trUtf8("Plugin not found.");
        return false;
    }
    const repair::RunResult result =
        repair::setPluginEnabled(gameDir, snapshotDir, workDir, rel, enable, changeOptions(*this));
    if (result.outcome != repair::Verified) {
        message = repair::describeResult(result);
        if (result.outcome != repair::NotMade) rescanQuietly();
        return false;
    }
    // Mirrors the rename in the list without a rescan. Disabling "a.dll" gives "a.dll.disabled" in
    // the same folder and enabling restores "a.dll"; fileName itself stays without the suffix.
    plugin->path = plugin->path.parent_path() / (enable ? plugin->fileName : plugin->fileName + ".disabled");
    plugin->enabled = enable;
    return true;
}
