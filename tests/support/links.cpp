/*
 * Makes a symbolic link of the kind its target needs and reports whether the system made it.
 */
#include "support/links.h"

#include <system_error>

#include "platform/fs.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace testsupport {

bool makeLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    // A relative target counts from the link's own folder, not the working directory; an absolute
    // one replaces the prefix. A missing target gives a file link.
    const bool folder = std::filesystem::is_directory(link.parent_path() / target, ec);
#ifdef _WIN32
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    std::wstring written = target.native();
    // Windows stores the target text as given and doesn't resolve forward slashes in it.
    for (wchar_t& c : written)
        if (c == L'/') c = L'\\';
    if (!::CreateSymbolicLinkW(link.c_str(), written.c_str(), flags)) return false;
    // A system that answers yes but makes nothing (Wine) made no link.
    platform::FileStatus st;
    return platform::statPath(link, st, platform::Follow::no) == 0 && st.isLink();
#else
    if (folder)
        std::filesystem::create_directory_symlink(target, link, ec);
    else
        std::filesystem::create_symlink(target, link, ec);
    return !ec;
#endif
}

}  // namespace testsupport
