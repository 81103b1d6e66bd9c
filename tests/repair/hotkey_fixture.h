#pragma once
// A game folder in a Steam library with every kind of key-settings file, and
// a Proton prefix whose Documents folder holds GTA V's profiles.
#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace hotkeytest {

// Whether the game's Documents folder is the one of its Proton prefix (on
// Linux); on Windows it is the user's own Documents known folder, whatever
// the game folder.
#ifdef _WIN32
inline constexpr bool kPrefixDocuments = false;
#else
inline constexpr bool kPrefixDocuments = true;
#endif

struct KeyFixture {
    testsupport::TempDir dir;
    std::filesystem::path game;
    std::filesystem::path documents;

    KeyFixture() {
        setPaths();
        std::filesystem::create_directories(game);
        std::filesystem::create_directories(documents);
        write("GTA5.exe", "MZ");
    }
    // The fixture a test made in `root`, as its child process sees it:
    // nothing is written, and the folder stays.
    explicit KeyFixture(const std::filesystem::path& root) : dir(root, testsupport::TempDir::Borrowed{}) { setPaths(); }

    void setPaths() {
        game = dir / "lib/steamapps/common/Grand Theft Auto V";
        documents = dir / "lib/steamapps/compatdata/271590/pfx/drive_c/users/steamuser/Documents";
    }

    std::filesystem::path write(const std::string& rel, const std::string& text) const {
        return dir.write(game.lexically_relative(dir.path()) / rel, text);
    }

    std::filesystem::path profile(const std::string& name, const std::string& text) const {
        return dir.write(documents.lexically_relative(dir.path()) / "Rockstar Games/GTA V/Profiles" / name /
                             "control/user.xml",
                         text);
    }

    static std::string control(const std::string& input, const std::string& source, const std::string& item) {
        return "<Input>" + input + "</Input>\n<Source>" + source + "</Source>\n<Parameters>\n<Item>" + item +
               "</Item>\n</Parameters>\n";
    }

    // Every source of the scan.
    void writeAll() const {
        write("Corvane/Keys.ini",
              "\xEF\xBB\xBF[Keys]\r\nMenu = F6\r\nMenuModifierKey = LControlKey\r\nMenuKey = F4 ; open\r\n"
              "[Audio]\r\nVolume = F6\r\nOtherKey = NotAKey\r\n");
        write("ScriptHookVDotNet.ini", "[Console]\nConsoleKeyBinding=F4\nReloadKeyBinding=Insert\n");
        write("RagePluginHook.ini", "[Core]\nConsoleKey=F4\n");
        write("plugins/alpha.ini", "[Gamepad]\nJump=A\n");
        write("plugins/Zeta.ini", "[Keys]\nToggle=F4\nToggleModifierKey=LControlKey\n");
        write("plugins/readme.txt", "Key=F4\n");
        write("plugins/Corvane/Other.ini", "[Settings]\nControllerButton = A\nOpenMenu_Key = F5\n");
        write("ELS.ini", "[CONTROL]\nSiren=114\nTakedown=117\nHorn=F3\nLights=1000\n[OTHER]\nX=115\n");
        write("trainerv.ini", "[Keybindings]\nMenuKey=115\n");
        write("menyooStuff/menyooconfig.ini", "[settings]\nopen_key=115\nfreecambutton=112\nvolume=50\n");
        profile("B1", control("INPUT_SPRINT", "IOMS_KEYBOARD", "KEY_LSHIFT") +
                          control("INPUT_PHONE", "IOMS_KEYBOARD", "KEY_F6"));
        profile("A2", control("INPUT_SPRINT", "IOMS_KEYBOARD", "KEY_LSHIFT") +
                          control("INPUT_JUMP", "IOMS_PAD_DIGITALBUTTON", "KEY_SPACE"));
        profile("C3", "<Controls>no keyboard here</Controls>");
    }
};

}  // namespace hotkeytest
