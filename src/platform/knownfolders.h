#pragma once
// The system's known folders that the program asks for: the machine-wide
// application-data folder, Program Files and Program Files (x86).
//
// This platform has none of them. They are read where Windows keeps them in
// its registry, from the registry stand-in (registry.h):
// the value "Common AppData" of the key
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders,
// and the values "ProgramFilesDir" and "ProgramFilesDir (x86)" of the key
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion (a Wine
// prefix's folders can be entered there). A folder that is not set there is not given.
#include <filesystem>
#include <optional>

namespace platform {

enum class KnownFolder { commonAppData, programFiles, programFilesX86 };

// The folder, or none when the system does not give it.
std::optional<std::filesystem::path> knownFolder(KnownFolder folder);

}  // namespace platform
