/*
 * Maps an install type to its stored key and its display label, and a key back to its type, all
 * through one table indexed by the enum's number.
 */
#include "game/install_type.h"

#include "foundation/message.h"

namespace {

struct TypeRow {
    const char* key;
    const char* label;
};

// Row order must follow the numbers in InstallType: asi is 6, so it is the seventh row. Swapping
// two rows would make stored keys read back as the wrong type.
constexpr TypeRow kTypes[] = {
    {"unknown", "Unknown"},        {"addon_vehicle", "Addon vehicle"}, {"replace_vehicle", "Replacement vehicle"},
    {"skin", "Skin"},              {"corvane_plugin", "Corvane plugin"}, {"rage_plugin", "RAGE plugin"},
    {"asi", "ASI"},                {"script", "Script"},              {"els_config", "ELS config"},
    {"other", "Other"},
};

const TypeRow* rowOf(InstallType type) {
    const auto value = static_cast<std::int32_t>(type);
    if (value < 0 || value >= static_cast<std::int32_t>(std::size(kTypes))) return nullptr;
    return &kTypes[value];
}

}  // namespace

std::string installTypeKey(InstallType type) {
    const TypeRow* row = rowOf(type);
    return row ? row->key : "unknown";
}

InstallType installTypeFromKey(std::string_view key) {
    // The match is exact and case-sensitive; the row index becomes the enum value.
    for (std::size_t i = 0; i < std::size(kTypes); ++i)
        if (key == kTypes[i].key) return static_cast<InstallType>(i);
    return InstallType::unknown;
}

std::wstring installTypeLabel(InstallType type) {
    const TypeRow* row = rowOf(type);
    return row ? translateWide(row->label) : std::wstring(L"Unknown");
}
