#pragma once
// Setting the download mark of a file as a downloader leaves it, byte for
// byte, for tests of how the mark is read: on Linux the extended attributes
// "user.xdg.origin.url" and "user.xdg.referrer.url" (each only when its value
// is not empty), on Windows the "Zone.Identifier" stream of the Internet zone
// with the two values written as they are, line breaks included.
#include <filesystem>
#include <string>

namespace testsupport {

// False when the file system keeps no such mark (or refused it).
bool setDownloadMarkAsWritten(const std::filesystem::path& file, const std::string& origin,
                              const std::string& referrer);

}  // namespace testsupport
