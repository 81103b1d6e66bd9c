// The user's Documents folder on Windows: the known folder FOLDERID_Documents,
// where the game and its launcher write, whatever the game folder.
#include "platform/win32/win32.h"

#include <knownfolders.h>

#include "platform/documents.h"

namespace platform {

std::filesystem::path documentsFolder(const std::filesystem::path&) { return xdgDocumentsFolder(); }

std::filesystem::path xdgDocumentsFolder() {
    std::filesystem::path p = win32::knownFolderPath(FOLDERID_Documents);
    if (p.empty()) p = win32::knownFolderPath(FOLDERID_Profile) / "Documents";
    return p;
}

}  // namespace platform
