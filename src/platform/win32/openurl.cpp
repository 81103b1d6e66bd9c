// Opening web addresses and folders on Windows: the shell's "open" verb
// (ShellExecuteExW) with the address or folder as the one file argument, no
// command line anywhere, so nothing in the address is ever interpreted.
#include "platform/win32/win32.h"

#include <shellapi.h>

#include <functional>
#include <mutex>

#include "platform/openurl.h"

namespace platform {

namespace {

std::mutex& openerMutex() {
    static std::mutex m;
    return m;
}

std::function<bool(const std::string&)>& opener() {
    static std::function<bool(const std::string&)> f;
    return f;
}

bool startsWithNoCase(const std::string& text, const char* prefix, std::size_t& length) {
    std::size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    length = i;
    return true;
}

}  // namespace

bool isWebAddress(const std::string& url) {
    std::size_t start = 0;
    if (!startsWithNoCase(url, "http://", start) && !startsWithNoCase(url, "https://", start)) return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    // The host runs up to the first "/", "?" or "#"; it may carry a port but
    // must name something.
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t at = host.rfind('@');
    const std::string name = host.substr(at == std::string::npos ? 0 : at + 1);
    return !name.empty() && name[0] != ':' && name[0] != '.';
}

void setUrlOpener(std::function<bool(const std::string&)> f) {
    std::lock_guard<std::mutex> lock(openerMutex());
    opener() = std::move(f);
}

namespace {

bool shellOpen(const std::wstring& target, int patienceMs) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return false;
    if (info.hProcess) {
        // A handler that ends at once with a failure did not open it.
        bool ok = true;
        if (patienceMs > 0 && ::WaitForSingleObject(info.hProcess, static_cast<DWORD>(patienceMs)) == WAIT_OBJECT_0) {
            DWORD code = 0;
            ok = ::GetExitCodeProcess(info.hProcess, &code) && code == 0;
        }
        ::CloseHandle(info.hProcess);
        return ok;
    }
    return true;
}

}  // namespace

bool openUrl(const std::string& url) {
    if (!isWebAddress(url)) return false;
    {
        std::lock_guard<std::mutex> lock(openerMutex());
        if (opener()) return opener()(url);
    }
    return shellOpen(win32::widen(url), 0);
}

bool openFolder(const std::filesystem::path& folder, int patienceMs) {
    if (folder.empty()) return false;
    const DWORD attrs = ::GetFileAttributesW(win32::systemPath(folder).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
    return shellOpen(std::filesystem::absolute(folder).wstring(), 0);
}

}  // namespace platform
