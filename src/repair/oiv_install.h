#pragma once
// Installing an OpenIV package (or a mod's single "gameconfig.xml" turned
// into the same kind of write plan) as one guarded change. The package's
// planner has already written every rebuilt archive and edited text into a
// work folder; the preview checks every target, hashes both sides, drops what
// is already in place and makes the file changes and their digest; the
// installation builds the same preview again and hands the changes to
// repair::execute only when the digest is the one the user confirmed.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/fileops.h"
#include "repair/executor.h"
#include "repair/preview.h"
#include "repair/run_result.h"
#include "rpf/oiv_apply.h"

namespace repair {

struct OivInstallPlan {
    bool ok = false;
    std::string packageName;
    std::string installation;
    std::vector<PreviewStep> steps;
    std::string digest;
    std::string message;
};

OivInstallPlan buildOivInstall(fileops::FileOps& fileOps, const std::filesystem::path& gameDir,
                               const std::filesystem::path& snapshotDir, const std::string& packageName,
                               const oiv::WritePlan& writePlan, std::vector<FileChange>& changes);

OivInstallPlan planOivInstall(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                              const std::string& packageName, const oiv::WritePlan& writePlan,
                              const RunOptions& options);

RunResult installOiv(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                     const std::filesystem::path& workRoot, const std::string& packageName,
                     const oiv::WritePlan& writePlan, const std::string& confirmedDigest, const RunOptions& options);

}  // namespace repair
