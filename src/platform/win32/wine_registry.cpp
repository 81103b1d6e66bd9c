// Wine prefixes' registries have no Windows form: on Windows the game, its
// launchers and their installers write to the system's own registry
// (platform/registry.h), and no folder is a Wine prefix. Reading a prefix's
// registry file is not supported here (50); every prefix read finds nothing (2).
#include "platform/wine_registry.h"

#include "platform/winerror.h"

namespace platform {

std::error_code WineRegistryFile::load(const std::filesystem::path&) {
    problem_ = "Wine registry files are not read on Windows";
    return winError(kErrNotSupported);
}

std::error_code WineRegistryFile::parse(std::string) {
    problem_ = "Wine registry files are not read on Windows";
    return winError(kErrNotSupported);
}

std::error_code WineRegistryFile::index() { return winError(kErrNotSupported); }

std::error_code WineRegistryFile::read(std::string_view, std::string_view, RegistryValue&) const {
    return winError(kErrFileNotFound);
}

PrefixRegistry::PrefixRegistry(std::filesystem::path prefix) : prefix_(std::move(prefix)) {}

std::error_code PrefixRegistry::read(RegistryRoot, std::string_view, std::string_view, RegistryValue&,
                                     std::string* problem) const {
    if (problem) problem->clear();
    return winError(kErrFileNotFound);
}

std::string PrefixRegistry::readString(RegistryRoot, std::string_view, std::string_view) const { return {}; }

bool isWinePrefix(const std::filesystem::path&) { return false; }

std::filesystem::path prefixHolding(const std::filesystem::path&) { return {}; }

std::filesystem::path hostPathInPrefix(const std::filesystem::path&, std::string_view) { return {}; }

}  // namespace platform
