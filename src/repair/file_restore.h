#pragma once
// Restoring single files of the game folder from a snapshot: one file, or up
// to 2,000 chosen files at once, each as a guarded change in two steps. The
// preview reads the game folder and the snapshot, decides for each file
// whether it is created or replaced, refuses what cannot or need not be
// restored, and sums its decisions up in a digest; the run builds the same
// preview again and hands the file changes to repair::execute only when the
// new digest equals the one the user confirmed.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/fileops.h"
#include "repair/executor.h"
#include "repair/preview.h"
#include "repair/run_result.h"

namespace repair {

struct FileRestorePlan {
    bool ok = false;
    std::string snapshot;
    std::string path;
    std::string installation;
    PreviewStep step;
    std::string digest;
    std::string message;
};

struct FilesRestorePlan {
    bool ok = false;
    std::string snapshot;
    std::string installation;
    std::vector<std::string> paths;
    std::vector<PreviewStep> steps;
    std::vector<std::string> unchanged;
    std::string digest;
    std::string message;
};

// Most distinct paths one several-file preview takes.
inline constexpr std::size_t kMaxRestoreFiles = 2000;

// A path the program may restore: a safe relative path, none of the game's
// own files, and none of the snapshot's own files.
bool isRestorableFile(const std::string& path);

FileRestorePlan planFileRestore(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                const std::string& snapshotName, const std::string& path, const RunOptions& options);
FilesRestorePlan planFilesRestore(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                  const std::string& snapshotName, const std::vector<std::string>& paths,
                                  const RunOptions& options);

FileRestorePlan buildFileRestore(fileops::FileOps& fileOps, const std::filesystem::path& gameDir,
                                 const std::filesystem::path& snapshotDir, const std::string& snapshotName,
                                 const std::string& path, FileChange& change);
FilesRestorePlan buildFilesRestore(fileops::FileOps& fileOps, const std::filesystem::path& gameDir,
                                   const std::filesystem::path& snapshotDir, const std::string& snapshotName,
                                   const std::vector<std::string>& paths, std::vector<FileChange>& changes);

RunResult restoreFile(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                      const std::filesystem::path& workRoot, const std::string& snapshotName, const std::string& path,
                      const std::string& confirmedDigest, const RunOptions& options);
RunResult restoreFiles(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                       const std::filesystem::path& workRoot, const std::string& snapshotName,
                       const std::vector<std::string>& paths, const std::string& confirmedDigest,
                       const RunOptions& options);

}  // namespace repair
