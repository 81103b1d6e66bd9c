#include "foundation/settings_store.h"

#include <gtest/gtest.h>
#include <wx/config.h>

#include "support/scoped_env.h"
#include "support/tempdir.h"

using testsupport::TempDir;

TEST(SettingsStore, CommandLineOptionsMatchExactlyAndTakeTheNextArgument) {
    std::vector<std::string> args{"vintrel", "--config-file=x", "--CONFIG-FILE", "a", "--config-file", "b.ini",
                                  "--game-dir"};
    std::string value;
    ASSERT_TRUE(settings::commandLineValue(args, "--config-file", value));
    EXPECT_EQ(value, "b.ini");
    EXPECT_FALSE(settings::commandLineValue(args, "--game-dir", value));  // last, no value
    EXPECT_TRUE(settings::commandLineHas(args, "--game-dir"));
    EXPECT_FALSE(settings::commandLineHas(args, "--scheduled-snapshot"));
}

TEST(SettingsStore, ConfigFileOrTheSettingsFolder) {
    TempDir dir;
    testsupport::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("LOCALAPPDATA", (dir / "local").string());
    settings::chooseSettingsStore({"vintrel", "--config-file", (dir / "my" / "one.ini").string()});
    wxConfigBase::Get(false)->Write("/GameDir", "/games/gta");
    ASSERT_TRUE(wxConfigBase::Get(false)->Flush());
    EXPECT_TRUE(std::filesystem::exists(dir / "my" / "one.ini"));

    settings::chooseSettingsStore({"vintrel"});
    EXPECT_EQ(wxConfigBase::Get(false)->Read("/GameDir", ""), "");
    wxConfigBase::Get(false)->Write("/GameDir", "/other");
    ASSERT_TRUE(wxConfigBase::Get(false)->Flush());
#ifdef _WIN32
    // Windows keeps the settings in the user's local application data.
    EXPECT_TRUE(std::filesystem::exists(dir / "local" / "vintrel" / "vintrel.ini"));
#else
    EXPECT_TRUE(std::filesystem::exists(dir / "config" / "vintrel" / "vintrel.ini"));
#endif
    delete wxConfigBase::Set(nullptr);
}
