#pragma once
// The mark a downloaded file carries, in place of Windows' Mark of the Web
// (the Zone.Identifier stream with HostUrl and ReferrerUrl): the freedesktop
// extended attributes "user.xdg.origin.url" and "user.xdg.referrer.url".
// A file system without user attributes keeps no mark; that is no failure.
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kOriginUrlAttribute = "user.xdg.origin.url";
inline constexpr const char* kReferrerUrlAttribute = "user.xdg.referrer.url";

struct DownloadMark {
    bool present = false;     // the file names where it came from
    std::string hostUrl;      // the address the file was downloaded from
    std::string referrerUrl;  // the page that led to it; "" when none
};

// Marks an open file as downloaded from `hostUrl` (and `referrerUrl` when it
// is not empty). True when the mark was written; false when the file system
// keeps no user attributes or refused them.
bool writeDownloadMark(int fd, std::string_view hostUrl, std::string_view referrerUrl);

// Reads the mark of a file (a link is not followed: its own attributes are read).
DownloadMark readDownloadMark(const std::filesystem::path& path);
// The same for an open file, so that what was read and judged is what the
// mark is read from.
DownloadMark readDownloadMark(int fd);

}  // namespace platform
