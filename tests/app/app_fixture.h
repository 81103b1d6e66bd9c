#pragma once
// A main window for one test: its own settings file, per-user folders and a
// GTA V Legacy folder (or other kinds) in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <wx/config.h>

#include "app/command_line.h"
#include "app/main_frame.h"
#include "foundation/settings_store.h"
#include "game/game_search.h"
#include "gui_support/gui_test.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "ui/theme.h"

namespace apptest {

namespace fs = std::filesystem;

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", (dir / "config").string());
        env.set("XDG_CACHE_HOME", (dir / "cache").string());
        // The program's data (the scheduled runs' log, the AI store): on
        // Windows the local application data, which holds the work folders too.
        env.dataFolderIn(dir / "data");
        settings::useSettingsFile(dir / "settings.ini");
        gamedir::setCandidateOverride({});
    }
    void TearDown() override {
        guitest::destroyFrame(frame);
        delete wxConfigBase::Set(nullptr);
    }

    // A GTA V Legacy folder (or Enhanced) under the temp folder.
    fs::path legacyFolder(const std::string& name = "game") const {
        dir.write(name + "/GTA5.exe", "exe");
        dir.write(name + "/update/update.rpf", "rpf");
        return dir / name;
    }
    fs::path enhancedFolder(const std::string& name = "enhanced") const {
        dir.write(name + "/GTA5_Enhanced.exe", "exe");
        dir.write(name + "/GTA5.exe", "exe");
        dir.write(name + "/update/update.rpf", "rpf");
        return dir / name;
    }

    MainFrame* open(std::vector<std::string> args, const std::string& theme = "light") {
        ui::theme::apply(theme);
        args.insert(args.begin(), "vintrel");
        if (auto list = app::testInstallations(args)) gamedir::setCandidateOverride(*list);
        frame = new MainFrame(args);
        frame->Show();
        guitest::pump(150);
        return frame;
    }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    MainFrame* frame = nullptr;
};

}  // namespace apptest
