#pragma once
// The kind of an installation and of a classified file, shared by the install
// ledger, the classifier and the views.
#include <cstdint>
#include <string>
#include <string_view>

// The kind of an installation and of a classified file. The numbers are
// stored nowhere; "installs.json" stores the key.
enum class InstallType : std::int32_t {
    unknown = 0,
    addonVehicle = 1,
    replaceVehicle = 2,
    skin = 3,
    corvanePlugin = 4,
    ragePlugin = 5,
    asi = 6,
    script = 7,
    elsConfig = 8,
    other = 9,
};

// "unknown", "addon_vehicle", ...; "unknown" for a value outside the table.
std::string installTypeKey(InstallType type);
// The type of a stored key; unknown (0) for a key not in the table.
InstallType installTypeFromKey(std::string_view key);
// The translated label ("Addon vehicle", ...); the untranslated "Unknown" for
// a value outside the table.
std::wstring installTypeLabel(InstallType type);

