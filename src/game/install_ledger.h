#pragma once
// The install ledger of one game folder: the record of every installation the
// program made there ("installs.json" in the working folder ".vintrel"), with
// the crash-safe recording of a running installation (pending journals and
// backups of replaced files), verification, uninstall with the hand-over of
// files to later installations, and the recovery of interrupted installations
// and uninstalls at the next start.
//
// Working folder layout:
//   installs.json, installs.json.tmp, installs.json.bak   the ledger
//   installs.json.changes     the changes saved since installs.json was
//   (.tmp, installs.json.bak.changes)  written whole: records appended one a
//                             save, each naming the installations set and
//                             removed (see the comment at InstallLedger::save)
//   backup/<id>/<path>        what installation <id> replaced at <path>
//   pending/<id>.json         journal of installation <id> while it is written
//   pending/<id>.records/<n>  records added to that journal, one per file
//                             written alone and one per batch of files
//                             (numbered from 1, each with its own checksum;
//                             a torn last record counts as not written)
//   uninstalling/<id>.json    marker of an uninstall of <id> in progress
//
// Every file-system change goes through the fileops::FileOps the ledger was
// given. Paths read from the ledger's files are never trusted: an id is used
// in a path only when it passes isValidLedgerId, a game-folder path only
// through resolveTarget (which refuses links on the way), and a backup path
// only when it lies in the backup folder of its own installation.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/fileops.h"
#include "foundation/helpers.h"  // isoLocalTime
#include "game/install_type.h"

struct FolderLock;

// The "/"-separated, lexically normal UTF-8 form of a relative path ("\" is a
// separator too), under which the ledger stores and compares paths.
std::string genericRelativePath(const std::filesystem::path& path);
std::string genericRelativePath(std::string_view path);
inline std::string genericRelativePath(const std::string& path) { return genericRelativePath(std::string_view(path)); }
inline std::string genericRelativePath(const char* path) { return genericRelativePath(std::string_view(path)); }

// A path from UTF-8 text.
std::filesystem::path pathFromUtf8(std::string_view text);

// The form of every id the ledger makes: the local time as "%Y%m%d_%H%M%S",
// "_" and four lower-case hex digits (20 characters).
bool isValidLedgerId(std::string_view id);

// Replaces a small text file safely: path + ".tmp" written and flushed, then
// moved over the path, and the folder flushed. No read-back, no ".bak".
// With `flushFolder` false the folder is not flushed after the move (for a
// write whose rename may be lost without harm).
bool writeFileAtomic(fileops::FileOps& ops, const std::filesystem::path& path, std::string_view text,
                     bool flushFolder = true);

// Creates the folder and its missing parents, and flushes each new folder's
// entry into its parent, so that a power loss cannot lose a folder whose
// files were flushed.
fileops::Status createFoldersDurably(fileops::FileOps& ops, const std::filesystem::path& folder);

class InstallLedger {
public:
    // One file written by an installation.
    struct FileEntry {
        std::string path;  // relative to the game folder, "/"-separated, exact text
        std::string md5;   // older records only
        std::uint64_t size = 0;  // 2^64 - 1 when it could not be read
        std::string replacedMd5;
        std::string sha256;
        std::string replacedSha256;  // empty when the file did not exist before
        std::string backup;          // "backup/<id>/<path>" relative to the working folder; empty: none
        std::string prevOwner;       // id of the installation that owned the file before
    };

    struct Installation {
        std::string id;
        std::string name;
        InstallType type = InstallType::unknown;
        std::string version;
        std::string source;
        std::string installedAt;  // "%Y-%m-%dT%H:%M:%S"; empty while being written
        std::string hash;         // "sha256"; empty in MD5 records; "?" when not stored as text
        std::vector<FileEntry> files;
        std::vector<std::string> dlcEntries;
    };

    // One checked file of verify.
    struct FileCheck {
        std::string path;
        // 0 recorded content, 1 recorded content but disabled, 2 other content,
        // 3 missing, 4 owned by a later installation, 5 not checked.
        std::int32_t state = 5;
        std::string owner;  // state 4: the later installation's name
    };

    struct UninstallResult {
        bool ok = false;  // "installs.json" was saved
        std::vector<std::string> removed;
        std::vector<std::string> restored;
        std::vector<std::string> left;
        bool busy = false;  // the folder's mutex was not taken; nothing was changed
        // Why nothing was changed, for the user: why the mutex was not taken
        // (another run, or what is wrong with the lock folder), or the
        // unfinished installation that changed this installation's files.
        std::string refusal;
        // The installation's dlclist.xml lines that no remaining installation
        // keeps (no other records files of their packs): the caller removes
        // them from the list. The others went to the installations that keep
        // their packs.
        std::vector<std::string> dlcLinesToRemove;
    };

    // One journal in "pending".
    struct PendingRecord {
        std::string id;
        std::filesystem::path journalPath;
        bool valid = false;
        bool inLedger = false;
        Installation record;
        FileEntry inFlight;
        std::string inFlightSha256;
        std::string journal;  // transaction id of a guarded plugin installation
    };

    struct UndoResult {
        bool done = false;
        bool busy = false;  // the folder's mutex was not taken; nothing was done
        // Why the mutex was not taken: another run, or what is wrong with the
        // lock folder.
        std::string refusal;
        std::vector<std::string> undone;
        std::vector<std::string> left;
    };

    struct InterruptedUninstall {
        std::string id;
        std::string name;
        bool known = false;
    };

    class PendingInstall;

    // A ledger for the game folder that works through `ops` (which must outlive it).
    InstallLedger(fileops::FileOps& ops, std::filesystem::path gameDir);
    // The same through the program's own file layer.
    explicit InstallLedger(std::filesystem::path gameDir);

    std::filesystem::path gameDir;
    std::vector<Installation> installs;

    fileops::FileOps& ops() const { return *ops_; }

    std::filesystem::path workDir() const;
    std::filesystem::path ledgerPath() const;
    // Empty when the id does not pass isValidLedgerId.
    std::filesystem::path pendingPath(std::string_view id) const;
    std::filesystem::path uninstallingPath(std::string_view id) const;
    // The records added to a journal; empty when the id does not pass isValidLedgerId.
    std::filesystem::path pendingRecordsFolder(std::string_view id) const;
    std::filesystem::path backupFolder(std::string_view id) const;

    // Replaces `installs` with "installs.json" and the changes saved after it;
    // true also when there is none. False (and `installs` empty) when it
    // exists but cannot be read, or a change record before the last one is
    // damaged (a torn last record, as a crash while it was appended leaves
    // it, counts as not written). Loaded for a change, the ledger remembers
    // what its files hold (each installation's id and a hash of it), so that
    // the next save can append only what changed; loaded only to be read, it
    // does not (a save after that writes the ledger whole).
    enum class LoadFor { change, reading };
    bool load(LoadFor purpose = LoadFor::change);
    // Saves `installs` safely. When this ledger was loaded or saved before and
    // neither file changed since, the installations added, changed and
    // removed since then are appended to "installs.json.changes" as one
    // record (written and flushed; the file made through a flushed side file
    // and its folder flushed when it is new). Otherwise, and when the changes
    // file would pass changesBound (a third of the size of "installs.json",
    // at least kChangesFloor bytes), "installs.json" is written whole as before (side
    // file, read-back, flush, ".bak" holding the ledger as it was, move) and
    // the changes file removed (one that cannot be read is kept as
    // "installs.json.bak.changes" beside the ".bak" of its "installs.json").
    // The changes file names the "installs.json" it extends (its size and
    // checksum): one that names another is left over from a crash after a
    // whole write, or from a write by another program (or "installs.json" was
    // put back from elsewhere), and counts as empty.
    //
    // The changes file is a list of records, each a line "<length> <checksum
    // of the body> <checksum of the line before it>", the body and a line end.
    // The first record's body names "installs.json" ({"base": checksum,
    // "baseSize": bytes, "kind": "vintrel-ledger-changes", "version": 1});
    // each later one is {"installs": [installation, ...], "remove": [id, ...],
    // "seq": n}, n counting from 1: the ids removed, then each installation
    // set in the place of the one of its id, or added at the end.
    bool save();
    // The most the changes file may hold beside an "installs.json" of
    // `baseSize` bytes: a third of it, at least kChangesFloor bytes. (A read
    // then reads at most a third more than the ledger written whole; a whole
    // write comes every so many saves, its cost spread over them.)
    static constexpr std::uint64_t kChangesFloor = 64 * 1024;
    static constexpr std::uint64_t changesBound(std::uint64_t baseSize) {
        return baseSize / 3 > kChangesFloor ? baseSize / 3 : kChangesFloor;
    }
    std::filesystem::path changesPath() const;

    const Installation* find(std::string_view id) const;
    // The installation that owns the path now: the last one listing it.
    // Answered from an index of every listed path, made at the first call
    // and made again when `installs` was resized or moved, or the entry found
    // no longer names the path. After a path was added by hand to the files
    // of an installation already in the list, call forgetOwners().
    const Installation* ownerOf(std::string_view relPath) const;
    void forgetOwners() const { ownerIndex_.reset(); }

    // A new id that no installation, journal, ledger backup, transaction
    // backup or staging folder of this game folder uses.
    std::string newId() const;
    // Whether an id is used here: by an installation, a journal or marker, a
    // ledger or transaction backup, a transaction's staging folder or journal
    // (or when that cannot be told).
    bool idTaken(std::string_view id) const;
    Installation newInstallation(const std::string& name, InstallType type, const std::string& version,
                                 const std::string& source) const;

    // The full path of a game-folder path, or none: refused are empty, rooted
    // and drive paths, "." and "..", paths into the working folder, and paths
    // with a symbolic link on the way (the last component included).
    std::optional<std::filesystem::path> resolveTarget(std::string_view rel) const;
    // Removes folders that became empty, from `folder` up to (not including)
    // the game folder. `removed`: the file just deleted from `folder`, whose
    // name may stay for a moment (as may each removed folder's own name in
    // its parent) and then does not keep the folder.
    void pruneEmptyFolders(const std::filesystem::path& folder, const std::string& removed = {}) const;

    // Recording (a mod installation).
    std::unique_ptr<PendingInstall> beginInstall(const std::string& name, InstallType type, const std::string& version,
                                                 const std::string& source);
    // Journals of an installation: without "inFlight" when `entry` is null.
    static bool writeInFlight(InstallLedger& ledger, const Installation& record, const FileEntry* entry,
                              const std::string& sourceSha256);
    // The journal of a guarded plugin installation, naming its transaction.
    static bool writeJournal(InstallLedger& ledger, const Installation& record, const std::string& transactionId);
    // Adds a finished record (reloading the ledger) and removes its journal; idempotent.
    bool commitRecord(const Installation& record);
    // Removes what a pending installation left in the working folder.
    void discardPending(std::string_view id);

    // Verifying and uninstalling.
    std::vector<FileCheck> verify(const Installation& inst) const;
    UninstallResult uninstall(std::string_view id);

    // Recovery.
    std::vector<PendingRecord> loadPending() const;
    UndoResult undoPending(std::string_view id);
    void undoPendingFile(const FileEntry& entry, const std::vector<std::string>& hashes, const std::string& replaced,
                         const std::string& backupRel, const std::string& ownerId, UndoResult& result);
    std::vector<InterruptedUninstall> listInterruptedUninstalls() const;
    void removeUninstallMarker(std::string_view id);
    // Removes the side files of journal, marker and ledger writes that a crash
    // interrupted before they were moved into place (nothing in the game folder
    // changed on their account), under the folder's mutex; false when busy.
    bool removeStaleSideFiles();

    // The JSON texts of the ledger's files, as written.
    static std::string serializeFileEntry(const FileEntry& entry, int indent);
    static std::string serializeInstallation(const Installation& inst, int indent);
    static std::string serializeLedger(const std::vector<Installation>& installs);
    static std::string serializeJournal(const Installation& record, const FileEntry* inFlight,
                                        const std::string& inFlightSha256, const std::string& transactionId);

    // Internal helpers shared by the ledger's parts.
    // Copies `source` over `target` through a side file; flushed. `digest`
    // (when given) receives the SHA-256 of what was copied; with `expectSha256`
    // the copy is refused (5) unless it has that content.
    // With `flushFolder` false the target's folder is left for the caller to flush.
    fileops::Status copyDurably(const std::filesystem::path& source, const std::filesystem::path& target,
                                const std::string& expectSha256 = {}, std::uint64_t* size = nullptr,
                                bool flushFolder = true, const fileops::PieceProgress& progress = {}) const;
    // SHA-256 (hex) of a file; empty when it cannot be read.
    std::string sha256Of(const std::filesystem::path& path, const fileops::PieceProgress& progress = {}) const;
    // Removes a folder with everything in it, never following a link; true
    // when it is gone (or was never there).
    bool removeTree(const std::filesystem::path& folder) const;
    // The backup file of an entry of installation `ownerId`, or none when the
    // text does not name a file in that installation's backup folder.
    std::optional<std::filesystem::path> backupPathOf(std::string_view backupRel, std::string_view ownerId) const;
    // Removes backup/<id> unless a transaction of that id has a journal.
    void removeBackupFolder(std::string_view id) const;
    // Removes the file and then its folder when it became empty.
    void removeFileAndEmptyFolder(const std::filesystem::path& file) const;
    // Removes a journal in "pending" with its records (the last record first,
    // so that what a crash leaves is a shorter journal), and "pending" when it
    // became empty. False when the journal could not be removed.
    bool removePendingJournal(std::string_view id) const;

private:
    // Makes `bak` hold what `ledger` holds now (before a save replaces it).
    void keepAsBak(const std::filesystem::path& ledger, const std::filesystem::path& bak) const;
    // What "installs.json" and its changes file hold, as read or written last.
    struct Disk;
    // Reads both files into `disk` and their installations into `list`;
    // false when they cannot be read. The checksum of "installs.json" is
    // taken only when `forChange` or when there are changes to check it with.
    bool readDisk(Disk& disk, std::vector<Installation>& list, bool forChange = true) const;
    // Appends the changes since the last load or save; none when "installs.json"
    // must be written whole instead.
    std::optional<bool> appendChanges();
    bool saveWhole();

    struct OwnerIndex;
    fileops::FileOps* ops_;
    mutable std::shared_ptr<OwnerIndex> ownerIndex_;
    std::shared_ptr<Disk> disk_;  // none: not known (never loaded, or changed by a failed save)
};

// A running installation: holds the folder's mutex, journals every file
// before it changes, keeps a backup of every replaced file, and on commit
// records the installation; destroyed without a commit, it puts everything
// back.
class InstallLedger::PendingInstall {
public:
    PendingInstall(InstallLedger& ledger, Installation record, std::unique_ptr<FolderLock> lock);
    ~PendingInstall();
    PendingInstall(const PendingInstall&) = delete;
    PendingInstall& operator=(const PendingInstall&) = delete;

    InstallLedger& ledger;
    Installation record;
    bool finished = false;
    std::vector<std::string> rollbackFailures;

    // Writes one file: EBUSY without the mutex, EINVAL for a refused path, EIO
    // when a file cannot be read or the journal written, else the failing
    // operation's error.
    // With `moveSource` the source is a file of the caller's own that it no
    // longer needs (an archive rebuilt in a work folder): on the target's
    // volume it is moved into place, after the same content check as a copy,
    // instead of being copied.
    // `progress` (may be empty) is told the bytes done of the file's work:
    // reading it to check its content, then copying it (twice its size).
    // `ahead` (may be null): the replaced file hashed ahead (hashAhead);
    // taken in place of a hash of the target when the target is still that
    // file, of the same size and time. The backup is read back and checked
    // against that hash as always before the target is replaced.
    // `sourceSha256` (empty: none): the source's hash as its writer made it
    // while writing it, taken in place of a hash of the source; the move or
    // copy into place reads the source back and checks it against that hash
    // as always.
    using FileProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    struct HashedAhead {
        std::string sha256;  // empty: none (no file, unreadable, changed while read)
        fileops::FileIdentity identity;
        fileops::FileInfo stamp;
    };
    bool installFile(const std::filesystem::path& source, std::string_view rel, std::error_code& ec,
                     bool moveSource = false, const FileProgress& progress = {},
                     const HashedAhead* ahead = nullptr, const std::string& sourceSha256 = {});
    // Hashes the file at `rel` (relative to the game folder) as it is now,
    // for an installFile over it later: a caller that makes the new content
    // first (an archive rebuilt) hashes the old one meanwhile, on another
    // thread. Reads only; calls nothing else of this object. Stops early
    // (empty hash) once `cancel` is set.
    HashedAhead hashAhead(std::string_view rel, const std::atomic<bool>* cancel) const;
    // Writes files as installFile does, each one durable before the journal
    // has it written, but flushed a batch at a time: the journal records of a
    // batch are flushed together, then its files, written beside their
    // targets, and the backups of the files they replace are flushed together
    // and moved into place. A file written before in this installation goes
    // alone through installFile. `written` receives how
    // many of `files` (source, target relative to the game folder) were
    // written, in order; on a failure the error is installFile's.
    bool installFiles(const std::vector<std::pair<std::filesystem::path, std::string>>& files, std::error_code& ec,
                      std::size_t& written);
    // Adds a dlclist.xml line to the record and journals it; called before the
    // line is written, so that an interrupted run's undo can take it out again.
    // False (line not added) without the mutex or when the journal cannot be written.
    bool journalDlcEntry(const std::string& line);
    // The id, or "" when not recorded (everything was then rolled back).
    std::string commit();
    void rollback();
    bool holdsFolderLock() const { return folderLock_ != nullptr; }
    // Why the folder's mutex is not held (empty while it is).
    std::string lockProblem;

private:
    // Adds one record to the journal (writing the journal itself first): the
    // file written last, when not yet recorded, and the file about to be
    // written or a dlclist.xml line. Flushed before it returns.
    bool addRecord(const FileEntry* inFlight, const std::string& sourceSha256, const std::string* dlcLine);
    // Writes the journal that names the installation, once, before its first record.
    bool writeJournalOnce();
    // One batch of installFiles: files none written before in this
    // installation; those that replace one have `backup` set.
    struct BatchItem {
        std::filesystem::path source, target, side, backup;
        FileEntry entry;
        std::string sha256;
        bool linkedBackup = false;
        fileops::FileInfo linkedStamp;  // the linked backup as hashed
    };
    bool writeBatch(std::vector<BatchItem>& batch, std::error_code& ec, std::size_t& written);
    const std::string* previousOwner(const std::string& rel);
    // Moves `source` over `target` when both lie on one volume and the source
    // still has the content `sha256`, flushed first. `attempted` is false when
    // nothing was moved and a copy may follow.
    // `beforeRename` (may be empty): waited for just before the rename, which
    // it may refuse (MoveCheck::beforeRename).
    fileops::Status moveIntoPlace(const std::filesystem::path& source, const std::filesystem::path& target,
                                  const std::string& sha256, std::uint64_t& size, bool& attempted,
                                  const std::function<std::error_code()>& beforeRename = {});
    // Makes `backup` a second name (a hard link) of `target`, proven to hold
    // `sha256` and, with `flush`, flushed with its folder (else the caller
    // flushes both before `target` is replaced); `hashed` receives the backup's
    // size and time as hashed. `linked` is false when no link could be made
    // (another volume, a file system without such links) or `target` has a
    // name besides its own (its bytes are shared with that name): nothing
    // changed and a copy may follow. On a failure after the link, the link is removed.
    // With `checkLater` it stops once linked, with `hashed` taken: the caller
    // proves the content with checkLinkedBackup before `target` is replaced.
    fileops::Status linkBackup(const std::filesystem::path& target, const std::filesystem::path& backup,
                               const std::string& sha256, fileops::FileInfo& hashed, bool& linked,
                               bool flush = true, bool checkLater = false);
    // The rest of linkBackup: the linked backup holds `sha256`, flushed with
    // its folder when `flush`; on a failure the link is removed.
    fileops::Status checkLinkedBackup(const std::filesystem::path& target, const std::filesystem::path& backup,
                                      const std::string& sha256, const fileops::FileInfo& hashed, bool flush);

    std::unique_ptr<FolderLock> folderLock_;
    // Folders of written targets whose entries are flushed once, before the commit.
    std::vector<std::filesystem::path> foldersToFlush_;
    std::unordered_set<std::string> folderSet_;
    // Where each path of record.files is.
    std::unordered_map<std::string, std::size_t> fileIndex_;
    // The owner of each path in the ledger, made at the first replaced file.
    std::optional<std::unordered_map<std::string, std::string>> owners_;
    bool journalWritten_ = false;
    std::size_t records_ = 0;
    // The file written last, recorded with the next record.
    std::optional<FileEntry> unrecorded_;
};

// Pieces the ledger's parts share; not for other callers.
namespace ledger_detail {
bool readFileEntry(const nlohmann::json& j, InstallLedger::FileEntry& e);
bool readInstallation(const nlohmann::json& j, InstallLedger::Installation& inst);
std::string journalText(const InstallLedger::Installation& record, const std::vector<std::string>& fileTexts,
                        const InstallLedger::FileEntry* inFlight, const std::string& inFlightSha256,
                        const std::string& transactionId);
// One record of a journal: the SHA-256 (hex) of the JSON text on the first
// line, the JSON text after it: {"batch": [file, ...], "dlc": line, "done":
// file, "inFlight": {"file": file, "sha256": hash}}, each member optional.
// "batch" names files written together, each with the SHA-256 of the content
// it gets (and, for one that replaces a file, the replaced content's SHA-256
// and its backup): from this record on, each may hold that content.
std::string recordText(const InstallLedger::FileEntry* done, const InstallLedger::FileEntry* inFlight,
                       const std::string& inFlightSha256, const std::string* dlcLine,
                       const std::vector<InstallLedger::FileEntry>* batch = nullptr);
// The file name of record `n` (from 1), and the number of a record's file name.
std::string recordName(std::size_t n);
bool recordNumber(std::string_view name, std::size_t& n);
}  // namespace ledger_detail
