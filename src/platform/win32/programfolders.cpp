// The Program Files folders as the environment names them (the folder of
// 64-bit programs, of 32-bit programs, and the 64-bit one as 32-bit
// programs see it).
#include "platform/win32/win32.h"

#include "platform/programfolders.h"

namespace platform {

std::vector<std::filesystem::path> systemProgramFolders() {
    std::vector<std::filesystem::path> out;
    for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432"}) {
        const std::wstring value = win32::widen(win32::environmentText(name));
        if (!value.empty() && value.size() < 260) out.emplace_back(value);
    }
    return out;
}

}  // namespace platform
