#pragma once
// The write plan of an OpenIV package: what applying a loaded package to one
// game folder writes, prepared entirely in a work folder outside it.
//
// Loose files of the package are planned as copies from the package's
// "content" folder; edited text files as work copies "text_<n>.txt"; every
// archive the package changes as a complete rebuilt copy "archive_<n>.rpf",
// read back and compared with the package's changes before the plan is
// accepted. Archives of the game are never changed in place: every target in
// "update", "x64" or a top-level ".rpf" goes to the game folder's "mods"
// folder, and a game archive without a copy there is copied there with the
// changes. Nothing in the game folder is written, moved or locked here; the
// guarded install carries the plan out later as one transaction.
//
// Paths inside the game folder and the package are found without regard to
// letter case, and a symbolic link on the way to any of them is refused.
// Archive chains are opened once per archive group and kept while the group is
// planned and read back. Runs on the caller's thread; the cancel flag is only
// read. A failed apply leaves the plan empty and removes every work file it
// made.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rpf/oiv_package.h"
#include "rpf/rpf_reader.h"
#include "rpf/rpf_writer.h"

namespace oiv {

// Largest text file (loose or inside an archive) that a text instruction edits;
// a larger one counts as not there ("the file to edit is not in ...").
inline constexpr std::uint64_t kMaxTextEditBytes = 64ull * 1024 * 1024;
// Free space kept in reserve on the work folder's volume for each rebuild.
inline constexpr std::uint64_t kRebuildMarginBytes = 268435456;

// One archive that the package changes.
struct ArchiveRebuild {
    std::string archive;  // as the package wrote it (normalised)
    std::string target;   // after the mapping into "mods/"
    // The archive copied with the changes: the existing target, or the game's
    // own archive at `archive`; empty for a new archive.
    std::filesystem::path source;
    bool newTarget = false;   // the target does not exist yet
    bool createdNew = false;  // made from nothing (the package asked for it)
    std::filesystem::path workFile;  // "archive_<n>.rpf" in the work folder
    std::string sha256;
    std::uint64_t size = 0;
    // One line per change: "Add ", "Replace ", "Delete " or "Edit the text of ".
    std::vector<std::string> changes;
};

// One loose file to write into the game folder.
struct LooseFile {
    std::string target;            // after the mapping into "mods/"
    std::filesystem::path source;  // the package's file, or the edited work copy
    bool replaces = false;         // the target exists (always for an edited file)
};

struct WritePlan {
    std::vector<ArchiveRebuild> rebuilds;  // in the order the package first names each archive
    std::vector<LooseFile> files;          // in instruction order
    std::vector<std::string> deletes;      // targets to remove, in instruction order
    std::vector<std::string> notes;        // what was skipped or needed no change
    std::vector<std::string> warnings;     // "<archive>: <writer's warning>"
    std::uint64_t rebuiltBytes = 0;
};

// Plans `package` for the game folder `gameDir`. Package files are resolved
// against `packageFolder` (the unpacked package's "content"); work files go to
// `workFolder` (made when the first one is written). `plan` is emptied first
// and filled on success; on failure `error` holds the translated fragment
// (lower case, no full stop) and the plan is empty. `cancel` may be null.
bool applyPackage(const Package& package, const std::filesystem::path& packageFolder,
                  const std::filesystem::path& gameDir, const std::filesystem::path& workFolder, WritePlan& plan,
                  std::string& error, const std::atomic<bool>* cancel = nullptr);

// "mods/" + path when its first segment is an archive name, "update" or "x64"
// (any case) and it is not already under "mods/"; otherwise the path.
std::string mapToModsFolder(std::string_view path);

// The segment ends in ".rpf" (any case).
bool isArchiveName(std::string_view segment);

// Results of openArchiveForPlan.
inline constexpr int kChainOpen = 0;
inline constexpr int kChainMissing = 1;    // chain[index] is not in its parent
inline constexpr int kChainEncrypted = 2;
inline constexpr int kChainUnreadable = 3;

// Opens the archive file and the nested archives `chain` (paths inside the one
// before), outermost first, into `readers`; `index` tells how far the chain got.
int openArchiveForPlan(const std::filesystem::path& archiveFile, const std::vector<std::string>& chain,
                       std::vector<RpfReader>& readers, std::size_t& index);

// Reads a rebuilt archive back: its tables must be sound and every change must
// be there as asked (removed entries gone, files with the expected bytes).
bool verifyRebuiltArchive(const std::filesystem::path& workFile, const std::vector<rpf::FileChange>& changes,
                          std::string& error);

// The whole file as bytes; false when it cannot be opened or read.
bool readFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes);

// The first entry of `list` equal to `path` without regard to ASCII case; null when none.
const std::string* findPathNoCase(const std::vector<std::string>& list, std::string_view path);

namespace detail {
// applyPackage writing its work files through `layer` (null: the real file system).
bool applyPackageWith(const Package& package, const std::filesystem::path& packageFolder,
                      const std::filesystem::path& gameDir, const std::filesystem::path& workFolder,
                      WritePlan& plan, std::string& error, const std::atomic<bool>* cancel, rpf::FileLayer* layer);
}  // namespace detail

}  // namespace oiv
