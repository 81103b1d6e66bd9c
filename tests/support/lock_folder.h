#pragma once
// Running an operation against a lock folder that is wrong in a chosen way,
// without touching the account's real one (other tests and programs of the
// same account use it meanwhile): a forked child gets a mount namespace of its
// own, in which a scratch folder is mounted over the folder that holds the
// account's lock folder; there the lock folder is laid out wrong, the
// operation runs, and its text comes back to the parent.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

enum class LockFolderFault {
    openToOthers,  // a folder of mode 0777
    aFile,         // a regular file where the folder belongs
    aLink,         // a link to a folder elsewhere
    anotherOwner,  // a folder of user and group 65534 (nobody); needs root
};

const char* lockFolderFaultName(LockFolderFault fault);

// The start of the text that names the fault.
std::string lockFolderFaultText(LockFolderFault fault);

// Runs `body` in a forked child whose lock folder has `fault`; the text the
// body returns. nullopt when this system cannot give the child a lock folder
// of its own (no mount namespace, or the fault needs root; on Windows, where
// the program's locks are named mutexes and there is no lock folder): the
// test skips.
// A child that fails otherwise gives "<child failed: ...>".
std::optional<std::string> textWithLockFolderFault(LockFolderFault fault, const std::function<std::string()>& body);

}  // namespace testsupport
