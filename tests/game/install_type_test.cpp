/*
 * Checks the lookups between an InstallType, its key and its label, first row by row through a
 * table, then with enum values and keys that the table doesn't hold.
 */
#include "game/install_type.h"

#include <gtest/gtest.h>

namespace {

TEST(InstallTypeTest, KeysLabelsAndValuesOutsideTheTable) {
    const struct {
        InstallType type;
        const char* key;
        const wchar_t* label;
    } rows[] = {
        {InstallType::unknown, "unknown", L"Unknown"},
        {InstallType::addonVehicle, "addon_vehicle", L"Addon vehicle"},
        {InstallType::replaceVehicle, "replace_vehicle", L"Replacement vehicle"},
        {InstallType::skin, "skin", L"Skin"},
        {InstallType::corvanePlugin, "corvane_plugin", L"Corvane plugin"},
        {InstallType::ragePlugin, "rage_plugin", L"RAGE plugin"},
        {InstallType::asi, "asi", L"ASI"},
        {InstallType::script, "script", L"Script"},
        {InstallType::elsConfig, "els_config", L"ELS config"},
        {InstallType::other, "other", L"Other"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(installTypeKey(row.type), row.key);
        EXPECT_EQ(installTypeLabel(row.type), row.label);
        // The way back from key to type. For the unknown row this can't tell a match from the
        // fallback, as unrecognised keys give unknown too.
        EXPECT_EQ(installTypeFromKey(row.key), row.type);
    }
    // A cast can yield a value no enumerator names, too large or negative; the lookups must answer
    // with the unknown texts.
    EXPECT_EQ(installTypeKey(static_cast<InstallType>(42)), "unknown");
    EXPECT_EQ(installTypeKey(static_cast<InstallType>(-1)), "unknown");
    EXPECT_EQ(installTypeLabel(static_cast<InstallType>(42)), L"Unknown");
    EXPECT_EQ(installTypeFromKey("ASI"), InstallType::unknown);  // keys are exact
    EXPECT_EQ(installTypeFromKey(""), InstallType::unknown);
}

}  // namespace
