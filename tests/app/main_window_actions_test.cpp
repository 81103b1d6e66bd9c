// The main window's File and Help actions under Xvfb: switching between
// installations, the box that game actions show without a game folder, and
// the About box.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <wx/choicdlg.h>
#include <wx/textctrl.h>

#include "app_fixture.h"
#include "platform/openurl.h"
#include "support/crash.h"
#include "support/special_files.h"
#include "support/tempdir.h"

namespace apptest {
namespace {

// Corvane's loader on Windows, where it starts as it is: a copy of this test
// program running this body. It notes its start with a line in the file
// args[0], runs for args[1] milliseconds and then notes its end in
// args[0] + ".ended".
const testsupport::ChildBody kLoader("main-window-loader", [](const testsupport::ChildArgs& args) {
    std::ofstream(fs::path(args.at(0)), std::ios::binary | std::ios::app) << "x\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args.at(1))));
    std::ofstream(fs::path(args.at(0) + ".ended"));
    return 0;
});

// Stand-ins for the programs the window starts, each taking its time: the
// file manager's opener, which fails after `openerMs`, and Corvane's loader,
// which runs for `loaderMs`. Each notes its start with a line in `opened` or
// `started`. On Linux they are scripts first on PATH (xdg-open, and wine for
// the prefix the game folder lies in). On Windows the shell's opener is stood
// in for, and the loader is a copy of this test program (kLoader) in the game
// folder; its end is waited for when the stand-ins go, as a running program
// file cannot be removed there.
class SlowChildren {
public:
    SlowChildren(testsupport::TempDir& dir, testsupport::ScopedEnv& env, const fs::path& game, const fs::path& opened,
                 const fs::path& started, int openerMs, int loaderMs)
        : started_(started) {
#ifdef _WIN32
        (void)dir;
        platform::setFolderOpener([opened, openerMs](const fs::path&) {
            std::ofstream(opened, std::ios::binary | std::ios::app) << "x\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(openerMs));
            return false;
        });
        fs::remove(game / "RAGEPluginHook.exe");  // MinGW-w64's copy_file cannot replace a file
        fs::copy_file(testsupport::thisExecutable(), game / "RAGEPluginHook.exe");
        // The loader inherits this environment: it runs the body instead of tests.
        env.set("VINTREL_TEST_CHILD", kLoader.name());
        env.set("VINTREL_TEST_CHILD_ARGS",
                "[\"" + started.generic_string() + "\", \"" + std::to_string(loaderMs) + "\"]");
        env.set("GTEST_TOTAL_SHARDS", "1");
        env.set("GTEST_SHARD_INDEX", "0");
#else
        (void)game;
        auto seconds = [](int ms) { return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100); };
        for (const auto& [name, body] :
             {std::pair<std::string, std::string>{"bin/xdg-open", "echo x >> '" + opened.string() + "'\nsleep " +
                                                                      seconds(openerMs) + "\nexit 3\n"},
              {"bin/wine", "echo x >> '" + started.string() + "'\nsleep " + seconds(loaderMs) + "\n"}}) {
            dir.write(name, "#!/bin/sh\n" + body);
            fs::permissions(dir / name, fs::perms::owner_all);
        }
        env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
#endif
    }
    ~SlowChildren() {
#ifdef _WIN32
        platform::setFolderOpener({});
        if (!fs::exists(started_)) return;
        fs::path ended = started_;
        ended += ".ended";
        for (int i = 0; i < 1000 && !fs::exists(ended); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the loader's image is let go
#endif
    }
    SlowChildren(const SlowChildren&) = delete;
    SlowChildren& operator=(const SlowChildren&) = delete;

private:
    fs::path started_;
};

class GuiMainWindowActions : public AppTest {
protected:
    void menu(int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        frame->GetEventHandler()->ProcessEvent(event);
        // A game action reads the game folder's kind on a worker first.
        EXPECT_TRUE(guitest::pumpUntil([&] { return !frame->isCheckingGameFolder(); }, 10000));
    }
};

TEST_F(GuiMainWindowActions, SwitchInstallationOffersKnownAndFoundFolders) {
    const fs::path first = legacyFolder("first"), second = legacyFolder("second"), found = legacyFolder("found");
    wxConfigBase::Get()->Write("/GameDir", wxString::FromUTF8(first.string()));
    wxConfigBase::Get()->Write("/GameDirs", wxString::FromUTF8(first.string() + "|" + second.string()));
    guitest::DialogScript dialogs(wxID_NO);
    open({"--test-installations", found.string()});
    ASSERT_EQ(frame->installation().gameDir, first);

    // The current folder chosen again: nothing changes.
    dialogs.push(wxID_OK);
    menu(kIdSwitchInstallation);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].title, "Switch installation");
    EXPECT_EQ(dialogs.seen[0].choices,
              (std::vector<std::string>{first.string(), second.string(), found.string()}));
    EXPECT_EQ(frame->installation().gameDir, first);

    dialogs.push([](wxDialog* d) {
        auto* choice = dynamic_cast<wxSingleChoiceDialog*>(d);
        if (!choice) return wxID_CANCEL;
        choice->SetSelection(2);
        return wxID_OK;
    });
    menu(kIdSwitchInstallation);
    EXPECT_EQ(frame->installation().gameDir, found);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0).utf8_string(),
              "Switched to the installation in " + found.string() + ".");
    wxString stored;
    wxConfigBase::Get()->Read("/GameDirs", &stored);
    EXPECT_EQ(stored.utf8_string(), found.string() + "|" + first.string() + "|" + second.string());
}

TEST_F(GuiMainWindowActions, SwitchWithoutAnyInstallationSaysSo) {
    guitest::DialogScript dialogs(wxID_OK);
    open({"--game-dir", (dir / "nowhere").string(), "--test-installations", "none"});
    menu(kIdSwitchInstallation);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].message, "No GTA V Legacy installation was found. Choose the game folder in Settings.");
}

TEST_F(GuiMainWindowActions, GameActionsWithoutAGameFolderShowTheBox) {
    guitest::DialogScript dialogs(wxID_OK);
    open({"--game-dir", (dir / "nowhere").string()});
    for (int id : {kIdStartCorvane, kIdOpenGameFolder, kIdHotkeyEditor, kIdClearLogs}) menu(id);
    ASSERT_EQ(dialogs.seen.size(), 4u);
    for (const guitest::SeenDialog& d : dialogs.seen) {
        EXPECT_EQ(d.title, "No game folder");
        EXPECT_EQ(d.message, "Choose your GTA V Legacy folder in Settings to get started.");
    }
}

TEST_F(GuiMainWindowActions, StartCorvaneWithoutItsLoaderSaysWhy) {
    guitest::DialogScript dialogs(wxID_OK);
    open({"--game-dir", legacyFolder().string()});
    menu(kIdStartCorvane);
    ASSERT_TRUE(guitest::pumpUntil([&] { return !dialogs.seen.empty(); }, 5000));
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].title, "Corvane was not started");
    EXPECT_NE(dialogs.seen[0].message.find("RAGEPluginHook.exe"), std::string::npos);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Corvane was not started.");
}

// The file manager's opener and Corvane's start are waited for on workers:
// the window answers at once, and what came of them shows afterwards.
TEST_F(GuiMainWindowActions, OpeningTheFolderAndStartingCorvaneLeaveTheWindowFree) {
    env.userFoldersIn(dir.path());
    dir.write("home/.wine/system.reg", "WINE REGISTRY Version 2\n");
    const fs::path game = legacyFolder("home/.wine/drive_c/Games/GTAV");
    dir.write("home/.wine/drive_c/Games/GTAV/RAGEPluginHook.exe", "MZ");
    const SlowChildren children(dir, env, game, dir / "opened.log", dir / "started.log", 1000, 2000);
    guitest::DialogScript dialogs(wxID_OK);
    // The path shows in a read-only field, to select and copy.
    wxString pathField;
    bool pathEditable = true;
    dialogs.push([&](wxDialog* dialog) {
        std::function<void(wxWindow*)> find = [&](wxWindow* window) {
            for (wxWindow* child : window->GetChildren()) {
                if (auto* field = dynamic_cast<wxTextCtrl*>(child)) {
                    pathField = field->GetValue();
                    pathEditable = field->IsEditable();
                }
                find(child);
            }
        };
        find(dialog);
        return static_cast<int>(wxID_OK);
    });
    open({"--game-dir", game.string()});
    auto timed = [&](int id) {
        const auto start = std::chrono::steady_clock::now();
        wxCommandEvent event(wxEVT_MENU, id);
        frame->GetEventHandler()->ProcessEvent(event);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(guitest::pumpUntil([&] { return !frame->isCheckingGameFolder(); }, 10000));
        return took;
    };

    EXPECT_LT(timed(kIdOpenGameFolder), 300);
    EXPECT_TRUE(dialogs.seen.empty());
    ASSERT_TRUE(guitest::pumpUntil([&] { return !dialogs.seen.empty(); }, 5000));
    EXPECT_EQ(dialogs.seen[0].title, "Open game folder");
    EXPECT_EQ(dialogs.seen[0].message,
              "No file manager could be started to show the folder. The folder is:\n" + game.string());
    EXPECT_EQ(pathField.utf8_string(), game.string());
    EXPECT_FALSE(pathEditable);

    EXPECT_LT(timed(kIdStartCorvane), 300);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Starting RAGEPluginHook.exe...");
    ASSERT_TRUE(guitest::pumpUntil(
        [&] { return frame->GetStatusBar()->GetStatusText(0) == "RAGEPluginHook.exe was started."; }, 5000));
    EXPECT_EQ(dialogs.seen.size(), 1u);
}

// While the file manager's opener or Corvane's start is waited for, a second
// click starts nothing more; closing the window meanwhile does not wait for
// the child, and the answer of a closed window is never shown.
TEST_F(GuiMainWindowActions, ASecondClickStartsNothingMoreAndClosingDoesNotWait) {
    env.userFoldersIn(dir.path());
    const fs::path opened = dir / "opened.log", started = dir / "started.log";
    dir.write("home/.wine/system.reg", "WINE REGISTRY Version 2\n");
    const fs::path game = legacyFolder("home/.wine/drive_c/Games/GTAV");
    dir.write("home/.wine/drive_c/Games/GTAV/RAGEPluginHook.exe", "MZ");
    // Each child notes its start. The opener fails after a second (the
    // window would say so); Corvane's loader keeps running.
    const SlowChildren children(dir, env, game, opened, started, 1000, 5000);
    auto lines = [](const fs::path& log) {
        const std::string text = fs::exists(log) ? testsupport::readAll(log) : std::string();
        return std::count(text.begin(), text.end(), '\n');
    };
    struct Case {
        const char* name;
        int command;
        fs::path log;
    };
    for (const Case& c : {Case{"open game folder", kIdOpenGameFolder, opened}, Case{"start Corvane", kIdStartCorvane, started}}) {
        SCOPED_TRACE(c.name);
        guitest::DialogScript dialogs(wxID_OK);
        open({"--game-dir", game.string()});
        menu(c.command);
        menu(c.command);
        ASSERT_TRUE(guitest::pumpUntil([&] { return lines(c.log) > 0; }, 5000));
        guitest::pump(300);
        EXPECT_EQ(lines(c.log), 1) << "a second child was started while the first was waited for";
        const long long took = guitest::closeAndWait(frame, 10000);
        ASSERT_GE(took, 0) << "the window did not close";
        EXPECT_LT(took, 500) << "closing waited for the child";
        guitest::pump(2000);  // longer than the program waits for either child
        EXPECT_TRUE(dialogs.seen.empty());
    }
}

TEST_F(GuiMainWindowActions, AboutNamesTheDataFolders) {
    guitest::DialogScript dialogs(wxID_OK);
    open({"--game-dir", legacyFolder().string(), "--snapshot-dir", (dir / "snaps").string()});
    menu(wxID_ABOUT);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].title, "About Vintrel");
    EXPECT_EQ(dialogs.seen[0].message.rfind("Vintrel 1.4.1\n\n", 0), 0u);
    EXPECT_NE(dialogs.seen[0].message.find("  snapshots: " + (dir / "snaps").string()), std::string::npos);
}

}  // namespace
}  // namespace apptest
