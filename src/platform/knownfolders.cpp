/*
 * Turns each folder into a registry key and value name, reads that value under localMachine, and
 * gives a path only for non-empty text.
 */
#include "platform/knownfolders.h"

#include "platform/registry.h"

namespace platform {

std::optional<std::filesystem::path> knownFolder(KnownFolder folder) {
    const char* key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    const char* name = "ProgramFilesDir";
    switch (folder) {
        case KnownFolder::commonAppData:
            key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
            name = "Common AppData";
            break;
        // The defaults above already fit; the x86 case shares their key and changes only the value
        // name.
        case KnownFolder::programFiles: break;
        case KnownFolder::programFilesX86: name = "ProgramFilesDir (x86)"; break;
    }
    RegistryValue value;
    if (readRegistryValue(RegistryRoot::localMachine, key, name, value)) return std::nullopt;
    if ((value.type != RegistryType::sz && value.type != RegistryType::expandSz) || value.text.empty())
        return std::nullopt;
    // An expandSz text gets no variable expansion here.
    return std::filesystem::path(value.text);
}

}  // namespace platform
