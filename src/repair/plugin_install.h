#pragma once
// Installing a small set of plugin files, and the settings files that belong
// to them, as one guarded change recorded as one installation in the install
// ledger: the files are written by repair::execute through the transaction
// engine; the ledger receives the record, a proven copy of every file that is
// replaced, and a pending journal that ties the record to the transaction
// until the record is listed. An installation cut short is settled at the
// next start (pending_installs.h).
#include <filesystem>
#include <string>
#include <vector>

#include "game/install_type.h"
#include "repair/executor.h"
#include "repair/run_result.h"

namespace repair {

struct InstallInfo {
    std::string name;
    InstallType type = InstallType::unknown;
    std::string version;
    std::string source;
};

struct InstallItem {
    std::string target;             // relative to the game folder, "/"
    std::filesystem::path source;   // outside the game folder
};

// Plugin files, and ".ini", ".xml" or ".json" files whose stem is that of a
// plugin file among `targets`.
bool isInstallableFile(const InstallItem& item, const std::vector<std::string>& targets);

RunResult installPlugin(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                        const std::filesystem::path& workRoot, const InstallInfo& info,
                        const std::vector<InstallItem>& items, const RunOptions& options);

}  // namespace repair
