#pragma once
// Settling, at start-up, the plugin installations that a guarded change left
// pending: each pending journal names the transaction that carried its files;
// the installation is listed when that transaction was committed, discarded
// (with its saved copies) when it was rolled back, and left for a later start
// while its fate is open. A journal whose transaction never got a journal of
// its own is listed when every file of the record is in place with its
// SHA-256 and size (the installation needed no transaction, or the files
// arrived anyway), and discarded otherwise.
#include <cstdint>
#include <filesystem>
#include <string>

namespace repair {

struct PendingInstallsResult {
    std::uint64_t committed = 0;
    std::uint64_t discarded = 0;
    std::uint64_t unresolved = 0;
    // Why nothing was settled when the folder could not be held: another run
    // holds it, or what is wrong with the lock folder.
    std::string refusal;
};

PendingInstallsResult recordPendingInstalls(const std::filesystem::path& gameDir);

}  // namespace repair
