#pragma once
// One named mutex per game folder, so that the program's long operations on a
// folder (snapshots, restores, installations) never overlap, across all of the
// user's windows. It is only ever tried, never waited for: an operation that
// finds it taken refuses at once. The name comes from the folder's full path,
// so every way of writing the same folder gives the same mutex.
//
// The mutex belongs to the thread that took it: that thread may take it again
// (each take is balanced by its own FolderLock), other threads and processes
// are refused. Where both this mutex and the lock file are needed, the mutex is
// taken first.
#include "platform/namedmutex.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

// The owner of one take of a folder's mutex; destroying it releases that take.
struct FolderLock {
    std::unique_ptr<platform::NamedMutex> mutex;
    ~FolderLock();
};

// Takes the mutex of `gameFolder` without waiting; empty when it is held by
// another thread or process or cannot be made. When it is not taken, `why`
// says why: folderBusyMessage() when another thread or process holds it, else
// what is wrong with the program's lock folder (never "busy" for a failure).
// Every caller that refuses for want of the mutex tells the user `why`.
std::unique_ptr<FolderLock> tryLockGameFolder(const std::filesystem::path& gameFolder, std::string& why);

// The text for a named mutex that could not be made: what stands in the way
// in the lock folder (a link, something that is not a folder, another user's
// folder, one that others may change), else the error itself.
std::string lockFolderFailureMessage(const std::error_code& ec);
// The same for the lock folder `folder`.
std::string lockFolderFailureMessage(const std::error_code& ec, const std::filesystem::path& folder);

// "Local\VINTREL_folder_" followed by the folder's hash as 16 lower-case hex
// digits.
std::string folderLockName(const std::filesystem::path& gameFolder);

// The folder's path as it is hashed: full and lexically normal, links
// resolved where it exists, no trailing separator (the root keeps its own),
// "\" as separator, upper case.
std::string preparedFolderText(const std::filesystem::path& gameFolder);

// The name for an already prepared text (FNV-1a over its UTF-16 units with the
// program's own starting value).
std::string folderLockNameOfPrepared(std::string_view prepared);
std::uint64_t folderHash(std::string_view prepared);

// The sign that a snapshot is being taken, which other windows and runs can
// see without disturbing the taker: a named mutex of the snapshot's own
// folder ("Local\VINTREL_snapshot_" and the folder's hash), held from before
// the folder is made until the snapshot is finished or given up. Only a sign:
// the game folder's mutex is what keeps operations apart.
std::string snapshotTakingName(const std::filesystem::path& snapshotFolder);
// Claims the sign of `snapshotFolder` for a change to that snapshot: taking
// it, deleting it, putting an imported one in its place, rewriting its record.
// Whoever holds the sign is the only one changing that folder: a taker holds
// it from before it looks whether the name is free until its last write, and
// every other writer claims it before it looks at the folder and keeps it to
// its own last write. So a check made under the claim ("nobody is taking it")
// stays true until the claim is let go.
//
// Empty when it is not claimed; `busy` then says that another thread or
// process holds it (a taker, or another writer), and `why` is the user's text:
// snapshotBeingTakenMessage() when busy, else what is wrong with the lock
// folder. A reader that only asks (snapshotBeingTaken) holds the sign for a
// moment on some systems; the claim tries again for a short while before it
// calls the sign busy.
std::unique_ptr<FolderLock> claimSnapshot(const std::filesystem::path& snapshotFolder, bool& busy,
                                          std::string& why);
// The same claim for a caller that only passes the text on.
std::unique_ptr<FolderLock> claimSnapshot(const std::filesystem::path& snapshotFolder, std::string& why);
// Another thread or process holds the sign of `snapshotFolder`: the
// snapshot is being taken right now. Asked without taking it.
bool snapshotBeingTaken(const std::filesystem::path& snapshotFolder);

// Releases the take `lock` holds (what its destructor does).
void releaseFolderLock(FolderLock& lock);

// "Another snapshot, restore or installation is running for this game folder.
// Try again when it has finished.", translated.
std::string folderBusyMessage();

// "The snapshot <name> is being taken by another Vintrel window or a scheduled
// snapshot. Wait until it has finished, then try again.", translated.
std::string snapshotBeingTakenMessage(const std::string& name);
