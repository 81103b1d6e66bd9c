#pragma once
// Windows Installer packages: the values of their Property table. Linux reads
// them with libmsi, Windows with msi.dll.
#include <string>
#include <vector>

namespace platform {

// The values of the properties `names` of the package open as `fd`, in the
// same order; a missing property, or one of 1024 bytes or more, is "". False
// (and no values) when the file cannot be opened as a package.
bool readMsiProperties(int fd, const std::vector<std::string>& names, std::vector<std::string>& values);

}  // namespace platform
