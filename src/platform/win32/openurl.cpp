// Opening web addresses and folders on Windows: the shell's "open" verb
// (ShellExecuteExW) with the address or folder as the one file argument, no
// command line anywhere, so nothing in the address is ever interpreted.
#include "platform/win32/win32.h"

#include <shellapi.h>


#include "platform/openurl.h"
#include "platform/openurl_system.h"

namespace platform {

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

bool openWebAddressWithSystem(const std::string& url, int patienceMs) {
    return shellOpen(win32::widen(url), patienceMs);
}

bool openFile(const std::filesystem::path& file) {
    if (file.empty()) return false;
    const DWORD attrs = ::GetFileAttributesW(win32::systemPath(file).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::absolute(file, ec);
    return !ec && shellOpen(target.wstring(), 0);
}

bool openFolderWithSystem(const std::filesystem::path& folder, int patienceMs) {
    const DWORD attrs = ::GetFileAttributesW(win32::systemPath(folder).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
    return shellOpen(std::filesystem::absolute(folder).wstring(), 0);
}

}  // namespace platform
