#pragma once
// Between the portable part of opening web addresses (openurl.cpp) and each
// system's: not for callers above this folder.
#include <filesystem>
#include <string>

namespace platform {

// Hands a checked web address to the system's browser. True when started and,
// with `patienceMs` above 0, not ended with a failure within that time.
bool openWebAddressWithSystem(const std::string& url, int patienceMs);

// Shows a folder in the system's file manager (openFolder without a test's
// opener in place).
bool openFolderWithSystem(const std::filesystem::path& folder, int patienceMs);

}  // namespace platform
