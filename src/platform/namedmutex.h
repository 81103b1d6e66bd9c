#pragma once
// Named mutexes of the current user, only ever tried, never waited for.
//
// A mutex is a flock-held file named after the mutex in the account's lock
// folder (lockFolder(): private to the user, the same in every session), plus an in-process table
// {name -> owning thread, count}. The owning thread may take a mutex again
// (each take is balanced by destroying its own NamedMutex); other threads of
// the process and other processes are refused at once. A process that dies
// frees its mutexes, like an abandoned Windows mutex that the next caller
// takes.
//
// The file name is the mutex name with every byte outside [A-Za-z0-9._-]
// written as %XX, followed by ".lock"; so "Local\VINTREL_folder_..." becomes
// "Local%5CVINTREL_folder_....lock".
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class NamedMutex {
public:
    enum class Outcome {
        acquired,  // the caller now owns the mutex (again, for its owning thread)
        busy,      // owned by another thread or process
        failed,    // the mutex file could not be made or opened; see the error
    };

    // Tries to take the mutex `name` in lockFolder().
    static std::unique_ptr<NamedMutex> tryAcquire(std::string_view name, Outcome& outcome,
                                                  std::error_code& ec);
    // The same with the mutex files kept in `folder` (which must exist).
    static std::unique_ptr<NamedMutex> tryAcquireIn(const std::filesystem::path& folder,
                                                    std::string_view name, Outcome& outcome,
                                                    std::error_code& ec);

    // Whether a thread or process holds the mutex `name` now, asked without
    // taking it, so the holder is never disturbed: on Windows the object
    // exists only while held; here a shared lock is tried on its file and let
    // go at once, which the holder's exclusive lock refuses. A mutex that was
    // never made is not held.
    static bool isHeld(std::string_view name);
    // The same for the mutex files kept in `folder`.
    static bool isHeldIn(const std::filesystem::path& folder, std::string_view name);

    // The file name that stands for a mutex name.
    static std::string fileNameFor(std::string_view name);

    // Releases one take; the last one frees the mutex.
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    const std::string& key() const { return key_; }

private:
    explicit NamedMutex(std::string key) : key_(std::move(key)) {}
    std::string key_;  // the mutex file's full path, the key of the in-process table
};

}  // namespace platform
