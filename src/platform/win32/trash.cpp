// The Recycle Bin on Windows, through the shell's own file operation
// (SHFileOperationW with FOF_ALLOWUNDO), without any window or question. A
// volume without a Recycle Bin (SHQueryRecycleBinW fails for it) is "no
// trash": the file is left where it is, never deleted for good, which the
// shell's operation would do there.
#include "platform/win32/win32.h"

#include <shellapi.h>

#include <mutex>

#include "platform/fs.h"
#include "platform/trash.h"
#include "platform/trash_steps.h"
#include "platform/winerror.h"

namespace platform {

using namespace win32;

namespace {

bool volumeRoot(const std::filesystem::path& path, std::wstring& root) {
    const std::wstring full = systemPath(std::filesystem::absolute(path));
    std::wstring buffer(std::max<std::size_t>(full.size() + 2, MAX_PATH + 1), L'\0');
    if (!::GetVolumePathNameW(full.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()))) return false;
    buffer.resize(std::wcslen(buffer.c_str()));
    root = buffer;
    return true;
}

bool hasRecycleBin(const std::wstring& root) {
    SHQUERYRBINFO info{};
    info.cbSize = sizeof info;
    return SUCCEEDED(::SHQueryRecycleBinW(root.c_str(), &info));
}

}  // namespace

TrashResult moveToTrash(const std::filesystem::path& path) {
    TrashResult result;
    FileStatus st;
    if (const int err = statPath(path, st, Follow::no)) {
        result.outcome = TrashOutcome::failed;
        result.error = errorFromErrno(err);
        return result;
    }
    std::wstring root;
    if (!volumeRoot(path, root) || !hasRecycleBin(root)) {
        result.outcome = TrashOutcome::noTrash;
        result.error = winError(kErrNotSupported);
        return result;
    }
    // The shell takes a list of paths, each ended by a zero, the list by another.
    std::wstring from = std::filesystem::absolute(path).wstring();
    for (wchar_t& c : from)
        if (c == L'/') c = L'\\';
    from.push_back(L'\0');
    from.push_back(L'\0');
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI | FOF_NO_UI;
    const int rc = ::SHFileOperationW(&op);
    if (rc != 0 || op.fAnyOperationsAborted) {
        result.outcome = TrashOutcome::failed;
        result.error = winError(rc ? (rc == ERROR_ACCESS_DENIED || rc == ERROR_SHARING_VIOLATION ? rc : kErrGenFailure)
                                   : kErrCancelled);
        return result;
    }
    if (pathExists(path)) {
        result.outcome = TrashOutcome::failed;
        result.error = winError(kErrAccessDenied);
        return result;
    }
    trash_detail::reachStep(trash_detail::Step::renamed);
    result.outcome = TrashOutcome::moved;
    result.trashedFile = std::filesystem::path(root) / L"$Recycle.Bin";
    return result;
}

std::error_code trashFolderFor(const std::filesystem::path& folder, std::filesystem::path& trash) {
    std::wstring root;
    if (!volumeRoot(folder, root)) return lastWinError();
    if (!hasRecycleBin(root)) return winError(kErrNotSupported);
    trash = std::filesystem::path(root) / L"$Recycle.Bin";
    return {};
}

}  // namespace platform
