/*
 * Writes the download mark straight to the file, with one build branch for Windows and one for the
 * rest, and reports failure through the returned bool.
 */
#include "support/download_marks.h"

#ifdef _WIN32
#include <fstream>
#else
#include <sys/xattr.h>
#endif

namespace testsupport {

#ifdef _WIN32

bool setDownloadMarkAsWritten(const std::filesystem::path& file, const std::string& origin,
                              const std::string& referrer) {
    std::string text = "[ZoneTransfer]\r\nZoneId=3\r\n";
    if (!referrer.empty()) text += "ReferrerUrl=" + referrer + "\r\n";
    if (!origin.empty()) text += "HostUrl=" + origin + "\r\n";
    // The colon suffix names an alternate data stream of the same file on NTFS; truncating
    // replaces an earlier mark. Closing before the result is read lets a failed final write show
    // in it.
    std::ofstream out(std::filesystem::path(file.native() + L":Zone.Identifier"), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

#else

bool setDownloadMarkAsWritten(const std::filesystem::path& file, const std::string& origin,
                              const std::string& referrer) {
    if (!origin.empty() && ::setxattr(file.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0) != 0)
        return false;
    if (!referrer.empty() &&
        ::setxattr(file.c_str(), "user.xdg.referrer.url", referrer.data(), referrer.size(), 0) != 0)
        return false;
    return true;
}

#endif

}  // namespace testsupport
