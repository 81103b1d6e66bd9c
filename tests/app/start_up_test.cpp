// What a new user meets at the first start, under a window manager: a game
// folder name that is not UTF-8, the look under a pinned GTK theme, the side
// menu at the smallest window size and the keyboard walk through the window.
#include <cmath>
#include <functional>
#include <set>

#include <wx/menu.h>
#include <wx/textctrl.h>

#include "app_fixture.h"
#include "platform/launcher.h"
#include "platform/registry.h"
#include "selftest/layout_checks.h"
#include "selftest/test_report.h"
#include "support/test_registry.h"
#include "ui/native.h"
#include "ui/side_menu.h"
#include "views/check_panel.h"

namespace apptest {
namespace {

class GuiStartUp : public AppTest {};

TEST_F(GuiStartUp, GameFolderNameInLatin1KeepsItsBytes) {
    const std::string latin1 = "Gr\xe9" "ce Spi\xebl";  // "Gréce Spiël" in Latin-1: not UTF-8
    const fs::path game = dir / latin1;
    dir.write(latin1 + "/GTA5.exe", "exe");
    dir.write(latin1 + "/update/update.rpf", "rpf");
    std::vector<std::string> raw = {"vintrel", "--game-dir", game.string(), "--test-installations", "none"};
    std::vector<char*> argv;
    for (std::string& a : raw) argv.push_back(a.data());
    argv.push_back(nullptr);
    // As main() keeps them; the start-up takes them instead of the toolkit's
    // conversion, which has lost the folder's name.
    app::keepProgramArguments(platform::programArguments(static_cast<int>(raw.size()), argv.data()));
    const app::CommandLine own = app::programArguments({"vintrel", "--game-dir", "--test-installations", "none"});
    app::keepProgramArguments({});
    EXPECT_EQ(own, raw);

    guitest::DialogScript dialogs;
    frame = new MainFrame(own);
    frame->Show();
    guitest::pump(150);
    EXPECT_EQ(frame->appSettings().gameDir.string(), game.string());
    EXPECT_EQ(frame->installation().gameState, 2);
    const wxString shown = frame->gameFolderField()->GetValue();
    EXPECT_TRUE(shown.EndsWith(wxString::FromUTF8("Gr\xef\xbf\xbd" "ce Spi\xef\xbf\xbdl"))) << shown.utf8_string();
    EXPECT_TRUE(dialogs.seen.empty());
}

double luminance(const wxImage& image, const wxPoint& at) {
    if (at.x < 0 || at.y < 0 || at.x >= image.GetWidth() || at.y >= image.GetHeight()) return -1;
    return (0.2126 * image.GetRed(at.x, at.y) + 0.7152 * image.GetGreen(at.x, at.y) +
            0.0722 * image.GetBlue(at.x, at.y)) / 255.0;
}

// Painted parts (the header, the side menu) and native parts (the menu bar,
// the folder field, a button) are all dark or all light, whatever GTK_THEME
// pins; "--theme dark" gives way to a theme pinned light, and the other way.
// Windows has no GTK_THEME: there the look is always the one asked for.
TEST_F(GuiStartUp, PaintedAndNativePartsShareOneLook) {
    struct Case {
        const char* gtkTheme;  // null: unset
        const char* theme;
        bool dark;         // with GTK
        bool windowsDark;  // on Windows
    };
    const Case cases[] = {
        {"Adwaita", "dark", false, true},
        {"Adwaita:dark", "dark", true, true},
        {nullptr, "dark", true, true},
        {nullptr, "light", false, false},
        {"Adwaita:dark", "light", true, false},
    };
#ifdef _WIN32
    constexpr bool kWindows = true;
#else
    constexpr bool kWindows = false;
#endif
    const fs::path game = legacyFolder();
    for (const Case& c : cases) {
        const std::string label = std::string(c.gtkTheme ? c.gtkTheme : "unset") + "_" + c.theme;
        SCOPED_TRACE(label);
        {
            testsupport::ScopedEnv theme;
            if (c.gtkTheme)
                theme.set("GTK_THEME", c.gtkTheme);
            else
                theme.unset("GTK_THEME");
            open({"--game-dir", game.string(), "--test-installations", "none"}, c.theme);
            frame->SetClientSize(frame->FromDIP(wxSize(1120, 720)));
            guitest::pump(300);
            const bool dark = kWindows ? c.windowsDark : c.dark;
            EXPECT_EQ(ui::theme::mode() == ui::theme::kDark, dark);
            const wxImage picture = ui::native::windowPicture(frame);
            ASSERT_TRUE(picture.IsOk());
            EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / ("theme_" + label + ".png")));
            const wxPoint origin = guitest::screenRectOf(frame).GetPosition();
            const auto inside = [&](wxWindow* w, int dx, int dy) {
                return w->GetScreenPosition() - origin + wxPoint(dx, dy);
            };
            wxWindow* header = frame->headerPanel();
            wxWindow* change = frame->checkButton();
            const struct {
                const char* part;
                wxPoint at;
            } parts[] = {
                {"header", inside(header, header->GetSize().x - 4, 3)},
                {"side menu", inside(frame->sideMenu(), 4, frame->sideMenu()->GetSize().y - 4)},
                {"menu bar", wxPoint(picture.GetWidth() - 6, 4)},
                {"folder field", inside(frame->gameFolderField(), frame->gameFolderField()->GetSize().x - 6,
                                        frame->gameFolderField()->GetSize().y / 2)},
                {"check button", inside(change, 4, change->GetSize().y / 2)},
            };
            for (const auto& part : parts) {
                const double l = luminance(picture, part.at);
                ASSERT_GE(l, 0) << part.part << " lies outside the picture";
                EXPECT_EQ(l < 0.5, dark) << part.part << " has luminance " << l;
            }
            guitest::destroyFrame(frame);
        }
        ui::theme::apply("light");
    }
}

TEST_F(GuiStartUp, SideMenuShowsEveryRowWholeAtTheSmallestSize) {
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string(), "--test-installations", "none"});
    frame->SetSize(frame->GetMinSize());
    guitest::pump(300);
    ASSERT_TRUE(guitest::pumpUntil([&] { return frame->GetSize() == frame->GetMinSize(); }));
    ui::SideMenu* menu = frame->sideMenu();
    const wxWindow* rows = ui::native::listRowWindow(menu);
    const int visible = rows->GetClientSize().y;
    EXPECT_GE(visible, menu->GetItemCount() * menu->rowHeight())
        << "rows of " << menu->rowHeight() << " px in " << visible << " px";
    wxRect last;
    ASSERT_TRUE(menu->GetItemRect(menu->GetItemCount() - 1, last));
    EXPECT_EQ(last.height, menu->rowHeight()) << "a row is not as high as the menu asked";
    EXPECT_LE(last.GetBottom() - rows->GetPosition().y, visible - 1);
}

// The Tab walk through the whole window stops only on visible controls, in
// reading order: header, side menu, page.
TEST_F(GuiStartUp, TabWalksTheWindowInReadingOrder) {
    const fs::path game = legacyFolder();
    for (const char* size : {"default", "minimum"}) {
        SCOPED_TRACE(size);
        open({"--game-dir", game.string(), "--test-installations", "none"});
        if (std::string(size) == "minimum") frame->SetSize(frame->GetMinSize());
        guitest::pump(300);
        selftest::TestReport& r = selftest::report();
        r.pending.clear();
        r.passed = r.failed = 0;
        selftest::checkTabOrder(frame, "main window");
        selftest::checkKeyboardWalk(frame, "main window", "");
        for (const wxString& line : r.pending) EXPECT_FALSE(line.Contains("FAIL")) << line.utf8_string();
        EXPECT_EQ(r.failed, 0);
        EXPECT_GE(r.passed, 2);
        r.pending.clear();
        guitest::destroyFrame(frame);
    }
}

}  // namespace
}  // namespace apptest

namespace apptest {
namespace {

// A new player's first start with the game in a launcher's Wine or Proton
// prefix: the start-up search finds the game, and the runtime checks read
// that prefix's registry (.NET 4.8 and the Visual C++ runtime installed there
// as winetricks leaves them: the runtime in the 32-bit view). On Windows the
// launcher's places are the system's own (its registry, ProgramData), and
// the runtime checks read the system's registry.
class GuiFirstStartInALauncherHome : public AppTest {
protected:
    void TearDown() override {
        AppTest::TearDown();
        gamedir::setCandidateOverride({});
    }
    void prefixWithRuntimes(const std::string& rel) const {
        dir.write(rel + "/system.reg",
                  "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n"
                  "[Software\\\\Microsoft\\\\NET Framework Setup\\\\NDP\\\\v4\\\\Full] 1702648830\n"
                  "#time=1da2d6a8c0f1b2e\n\"Install\"=dword:00000001\n\"Release\"=dword:00080eb1\n"
                  "\"Version\"=\"4.8.04084\"\n\n"
                  "[Software\\\\Wow6432Node\\\\Microsoft\\\\VisualStudio\\\\14.0\\\\VC\\\\Runtimes\\\\x64] 1702648901\n"
                  "#time=1da2d6a8c0f1b2f\n\"Installed\"=dword:00000001\n\"Version\"=\"v14.38.33135.00\"\n");
        dir.write(rel + "/user.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n");
        fs::create_directories(dir / rel / "drive_c/users/steamuser/Documents");
    }
    fs::path gameIn(const std::string& rel) const {
        dir.write(rel + "/GTA5.exe", "exe");
        dir.write(rel + "/PlayGTAV.exe", "exe");
        dir.write(rel + "/update/update.rpf", "rpf");
        return dir / rel;
    }
    // Windows: one value of the test's own registry (a ScopedRegistry lives).
    static void setValue(platform::RegistryRoot root, const std::string& key, const std::string& name,
                         const std::string& text, std::uint32_t number = 0) {
        platform::RegistryValue v;
        v.type = text.empty() ? platform::RegistryType::dword : platform::RegistryType::sz;
        v.text = text;
        v.number = number;
        ASSERT_FALSE(platform::writeRegistryValue(root, key, name, v)) << key << "\\" << name;
    }
    // Windows: .NET 4.8 and the Visual C++ runtime installed (the runtime's
    // key in the 32-bit view, as its installer leaves it).
    static void systemWithRuntimes() {
        using platform::RegistryRoot;
        setValue(RegistryRoot::localMachine, "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release",
                 "", 0x80eb1);
        setValue(RegistryRoot::localMachine,
                 "SOFTWARE\\WOW6432Node\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Installed", "", 1);
    }
};

TEST_F(GuiFirstStartInALauncherHome, FindsTheGameAndChecksItsPrefix) {
    struct Home {
        const char* name;
        std::function<fs::path(const fs::path&)> make;  // the game folder
        const char* label;
    };
#ifdef _WIN32
    // The launchers' places on Windows: Steam's folder from its registry
    // value, with the game in a second library its library list names;
    // the Epic launcher's manifests in the system's ProgramData folder.
    const Home homes[] = {
        {"Steam",
         [this](const fs::path& root) {
             const fs::path steam = root / "Program Files (x86)/Steam", library = root / "SteamLibrary";
             setValue(platform::RegistryRoot::currentUser, "SOFTWARE\\Valve\\Steam", "SteamPath",
                      steam.generic_string());
             std::string escaped;
             for (char c : fs::path(library).make_preferred().string()) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
             dir.write(fs::relative(steam / "steamapps/libraryfolders.vdf", dir.path()),
                       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + escaped +
                           "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"271590\"\t\t\"105000000000\"\n\t\t}\n\t}\n}\n");
             systemWithRuntimes();
             return gameIn(fs::relative(library / "steamapps/common/Grand Theft Auto V", dir.path()).string());
         },
         "Steam"},
        {"Epic Games Launcher",
         [this](const fs::path& root) {
             const fs::path programData = root / "ProgramData";
             setValue(platform::RegistryRoot::localMachine,
                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common AppData",
                      programData.string());
             const fs::path game = gameIn(fs::relative(root / "Epic Games/GTAV", dir.path()).string());
             std::string json;
             for (char c : fs::path(game).make_preferred().string()) json += c == '\\' ? std::string("\\\\") : std::string(1, c);
             dir.write(fs::relative(programData / "Epic/EpicGamesLauncher/Data/Manifests/9d2d0eb6.item", dir.path()),
                       "{\n\t\"DisplayName\": \"Grand Theft Auto V\",\n\t\"InstallLocation\": \"" + json + "\"\n}");
             systemWithRuntimes();
             return game;
         },
         "Epic"},
    };
#else
    const Home homes[] = {
        {"Flatpak Steam",
         [this](const fs::path& root) {
             const std::string steam = "home/.var/app/com.valvesoftware.Steam/.local/share/Steam";
             dir.write(fs::relative(root, dir.path()) / steam / "steamapps/libraryfolders.vdf",
                         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + (root / "home/.local/share/Steam").string() +
                             "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"271590\"\t\t\"105000000000\"\n\t\t}\n\t}\n}\n");
             const std::string rel = fs::relative(root, dir.path()).string() + "/" + steam;
             prefixWithRuntimes(rel + "/steamapps/compatdata/271590/pfx");
             return gameIn(rel + "/steamapps/common/Grand Theft Auto V");
         },
         "Steam"},
        {"Heroic, the Epic edition",
         [this](const fs::path& root) {
             const std::string rel = fs::relative(root, dir.path()).string();
             const fs::path prefix = root / "home/Games/Heroic/Prefixes/default/Grand Theft Auto V";
             prefixWithRuntimes(rel + "/home/Games/Heroic/Prefixes/default/Grand Theft Auto V");
             const std::string app = "9d2d0eb64d5c44529cece33fe2a46482";
             dir.write(rel + "/config/heroic/GamesConfig/" + app + ".json",
                         "{\"" + app + "\": {\"winePrefix\": \"" + prefix.string() +
                             "\", \"wineVersion\": {\"bin\": \"/usr/bin/wine\", \"name\": \"Wine Default\", \"type\": \"wine\"}}}");
             dir.write(rel + "/config/heroic/legendaryConfig/legendary/installed.json",
                         "{\"" + app + "\": {\"app_name\": \"" + app + "\", \"install_path\": \"" +
                             (root / "home/Games/Heroic/GTAV").string() + "\", \"title\": \"Grand Theft Auto V\"}}");
             return gameIn(rel + "/home/Games/Heroic/GTAV");
         },
         "Epic"},
    };
#endif
    for (const Home& home : homes) {
        SCOPED_TRACE(home.name);
        const fs::path root = dir / (std::string("home-") + home.label);
        // The registry of Windows as the launchers left it (Linux: nothing).
        const testsupport::ScopedRegistry registry;
        ASSERT_TRUE(registry.ready());
        testsupport::ScopedEnv env;
        env.userFoldersIn(root);
        env.unset("WINEPREFIX");
        settings::useSettingsFile(root / "settings.ini");
        const fs::path game = home.make(root);
        gamedir::clearCandidateOverride();
        guitest::DialogScript dialogs;
        open({});
        ASSERT_TRUE(guitest::pumpUntil([&] { return frame->installation().gameState == 2; }, 60000));
        EXPECT_EQ(frame->appSettings().gameDir, fs::canonical(game));
        EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0).utf8_string(),
                  std::string("Found GTA V Legacy (") + home.label + "): " + fs::canonical(game).string());
        EXPECT_TRUE(dialogs.seen.empty());

        auto* check = static_cast<CheckPanel*>(frame->view(kCheckView));
        frame->showView(kCheckView);
        ASSERT_TRUE(guitest::pumpUntil([&] { return check->runsStarted() > 0 && !check->isChecking(); }, 60000));
        std::set<std::string> ids;
        for (const auto& result : check->results()) ids.insert(result.finding.id);
        EXPECT_TRUE(ids.count("dotnet.ok")) << ::testing::PrintToString(ids);
        EXPECT_TRUE(ids.count("vcredist.ok")) << ::testing::PrintToString(ids);
        EXPECT_FALSE(fs::exists(root / "home/.wine"));
        // The window may not have drawn itself yet when the check ends: a blank picture is taken again.
        const fs::path picture = guitest::shotsFolder() / (std::string("first_start_") + home.label + ".png");
        EXPECT_TRUE(guitest::pumpUntil([&] { return guitest::savePicture(frame, picture); }, 10000));
        guitest::destroyFrame(frame);
        delete wxConfigBase::Set(nullptr);
    }
}

}  // namespace
}  // namespace apptest
