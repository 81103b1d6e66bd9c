// The mark of a downloaded file on Windows: the Mark of the Web, the
// "Zone.Identifier" stream of the file with ZoneId 3 (the Internet zone),
// HostUrl and ReferrerUrl, as browsers write it. A file system without
// alternate streams (FAT, exFAT, some network shares) keeps no mark; that is
// no failure.
#include "platform/win32/win32.h"

#include <string>

#include "platform/download_mark.h"
#include "platform/fd.h"

namespace platform {

using namespace win32;

namespace {

bool pathOfFd(int fd, std::wstring& out) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = ::GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    out.assign(n, L'\0');
    n = ::GetFinalPathNameByHandleW(h, out.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    out.resize(n);
    return true;
}

// A value for one line: no line breaks may reach the stream.
std::string oneLine(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    return out;
}

DownloadMark readStream(const std::wstring& filePath) {
    DownloadMark mark;
    const std::wstring stream = filePath + L":Zone.Identifier";
    Handle h(::CreateFileW(stream.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return mark;
    std::string text(65536, '\0');
    DWORD got = 0;
    if (!::ReadFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) return mark;
    text.resize(got);
    // The first line of each name counts, as Windows' own reading of the
    // stream takes it: a line added after it never changes the mark.
    bool host = false, referrer = false;
    for (const std::string& line : splitTextLines(text)) {
        if (!host && line.rfind("HostUrl=", 0) == 0) {
            mark.hostUrl = line.substr(8);
            host = true;
        } else if (!referrer && line.rfind("ReferrerUrl=", 0) == 0) {
            mark.referrerUrl = line.substr(12);
            referrer = true;
        }
    }
    mark.present = !mark.hostUrl.empty();
    return mark;
}

}  // namespace

bool writeDownloadMark(int fd, std::string_view hostUrl, std::string_view referrerUrl) {
    std::wstring path;
    if (!pathOfFd(fd, path)) return false;
    std::string text = "[ZoneTransfer]\r\nZoneId=3\r\n";
    if (!referrerUrl.empty()) text += "ReferrerUrl=" + oneLine(referrerUrl) + "\r\n";
    text += "HostUrl=" + oneLine(hostUrl) + "\r\n";
    Handle h(::CreateFileW((path + L":Zone.Identifier").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return false;
    DWORD written = 0;
    return ::WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

DownloadMark readDownloadMark(const std::filesystem::path& path) {
    return readStream(systemPath(std::filesystem::absolute(path)));
}

DownloadMark readDownloadMark(int fd) {
    std::wstring path;
    if (!pathOfFd(fd, path)) return {};
    return readStream(path);
}

}  // namespace platform
