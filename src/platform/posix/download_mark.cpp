/*
 * Keeps a file's download origin and referrer in two extended attributes. Writing needs an open
 * descriptor; reading takes a path or a descriptor, and both overloads pass readMark a callable
 * over the matching system call.
 */
#include "platform/download_mark.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

// `get` is lgetxattr or fgetxattr bound to its file.
template <typename Get>
bool readAttribute(const Get& get, const char* name, std::string& value) {
    value.clear();
    for (int attempt = 0; attempt < 4; ++attempt) {
        // A null buffer of size 0 asks only for the length. The value may shrink before the second
        // call, so the string is then cut to what was really read.
        const ssize_t size = get(name, nullptr, 0);
        if (size < 0) return false;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = get(name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile
    }
    return false;
}

template <typename Get>
DownloadMark readMark(const Get& get) {
    DownloadMark mark;
    // The origin alone decides `present`. A failed read can leave zero bytes in the string, hence
    // the clearing.
    mark.present = readAttribute(get, kOriginUrlAttribute, mark.hostUrl);
    if (!mark.present) mark.hostUrl.clear();
    if (!readAttribute(get, kReferrerUrlAttribute, mark.referrerUrl)) mark.referrerUrl.clear();
    return mark;
}

}  // namespace

bool writeDownloadMark(int fd, std::string_view hostUrl, std::string_view referrerUrl) {
    if (::fsetxattr(fd, kOriginUrlAttribute, hostUrl.data(), hostUrl.size(), 0) != 0) return false;
    if (!referrerUrl.empty() &&
        ::fsetxattr(fd, kReferrerUrlAttribute, referrerUrl.data(), referrerUrl.size(), 0) != 0) {
        return false;
    }
    return true;
}

// lgetxattr reads a link's own attributes, not its target's.
DownloadMark readDownloadMark(const std::filesystem::path& path) {
    return readMark([&](const char* name, void* buffer, std::size_t size) {
        return ::lgetxattr(path.c_str(), name, buffer, size);
    });
}

DownloadMark readDownloadMark(int fd) {
    return readMark([fd](const char* name, void* buffer, std::size_t size) { return ::fgetxattr(fd, name, buffer, size); });
}

}  // namespace platform
