#pragma once
// The key-settings scan: every key binding the program can find for one game
// folder, in the settings files of the framework, of the script hooks, of
// plugins, ELS, Simple Trainer and Menyoo, and, read only, GTA V's own
// keyboard bindings from the player's profiles. It only reads; links are
// never followed, and names inside the game folder are matched without
// regard to case (two names that differ only in case make a source
// unreadable).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace hotkeys {

enum class Source : std::int32_t {
    Game = 0,
    Corvane = 1,
    RagePluginHook = 2,
    ScriptHookVDotNet = 3,
    Other = 4,
};

enum class ValueFormat : std::int32_t {
    KeyNames = 0,
    KeyCodes = 1,
    GameControls = 2,
};

// Bits of KeySetting::flags.
constexpr std::int32_t kModifierFlag = 1;
constexpr std::int32_t kControllerFlag = 2;

struct KeySetting {
    Source source = Source::Other;
    ValueFormat format = ValueFormat::KeyNames;
    std::string toolName;
    std::string file;          // relative to the game folder with "/"; full path for GTA V's controls
    bool inGameFolder = true;
    std::string section;
    std::string name;
    std::string rawValue;
    std::string key;           // canonical key
    std::string keyDisplay;
    std::int32_t flags = 0;
    std::string baseName;
    std::size_t line = 0;      // 0-based
    bool alwaysActive = false;
    bool editable = false;
    std::string note;
};

struct ScanResult {
    std::vector<KeySetting> settings;
    std::vector<std::string> unreadable;
    bool gameControlsRead = false;
};

struct SourceSpec {
    Source source = Source::Other;
    ValueFormat format = ValueFormat::KeyNames;
    std::string toolName;
    bool editable = false;
    std::string note;
    std::string sectionFilter;          // lower case
    std::string nameMarker;             // lower case
    std::set<std::string> extraKeys;    // lower case
    std::set<std::string> alwaysActive; // lower case; "*" for all
};

// Every key binding of the game folder; GTA V's own controls from
// `gameSettingsFolder` when it is not empty.
ScanResult scan(const std::filesystem::path& gameFolder, const std::filesystem::path& gameSettingsFolder);

// "Rockstar Games/GTA V" in the Documents folder that the game in
// `gameFolder` writes to (its Proton prefix, else the user's own); empty when
// that is no folder or is a link.
std::filesystem::path gameSettingsFolder(const std::filesystem::path& gameFolder);

void scanIni(const std::filesystem::path& gameFolder, const std::filesystem::path& file, const SourceSpec& spec,
             ScanResult& result);
void scanIniFolder(const std::filesystem::path& gameFolder, const std::filesystem::path& folder,
                   ScanResult& result);
bool scanGameControls(const std::filesystem::path& file, ScanResult& result);

// The regular file in `folder` whose lower-cased name is `lowerName`; empty
// when there is none, when `folder` is no folder or a link, or when two
// entries have that name (`ambiguous` is then set when given).
std::filesystem::path findFileNoCase(const std::filesystem::path& folder, const std::string& lowerName,
                                     bool* ambiguous = nullptr);

// Sets `flags` and `baseName` from the name and section; true for a controller setting.
bool isControllerSetting(KeySetting& setting);

bool isKeySection(const std::string& section);
bool isControllerSection(const std::string& section);

// Paths ordered by their names' UTF-16 code units (capitals before small letters).
bool pathLess(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace hotkeys
