#pragma once
// Enabling, disabling and removing a plugin as guarded changes. A plugin is
// switched off by the ending ".disabled" on its file name, switched on by
// taking it off again, and removed by moving it into "_backup" at the top of
// the game folder, where it stays. Each is one rename inside the game folder,
// made as a remove of the old name and a create of the new one in one
// transaction through repair::execute.
#include <filesystem>
#include <string>

#include "repair/executor.h"
#include "repair/run_result.h"

namespace repair {

RunResult setPluginEnabled(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                           const std::filesystem::path& workRoot, const std::string& pluginPath, bool enable,
                           const RunOptions& options);

RunResult removePlugin(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                       const std::filesystem::path& workRoot, const std::string& pluginPath,
                       const RunOptions& options);

// The worker of the two above: `from` and `to` are the current and the new
// relative path, `pluginName` the plugin's path without ".disabled", `label`
// the transaction's name.
void movePlugin(RunResult& result, const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                const std::filesystem::path& workRoot, const std::string& from, const std::string& to,
                const std::string& pluginName, const std::string& label, const RunOptions& options);

// Whether a relative path ends in ".disabled", without regard to ASCII case.
bool hasDisabledEnding(const std::string& path);

}  // namespace repair
