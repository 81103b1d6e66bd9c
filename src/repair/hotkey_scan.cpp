/*
 * Collects key bindings from the INI files of several mods and from the game's own user.xml into
 * one ScanResult, which the helpers share by reference. scan() fixes the order of the sources and
 * describes each mod with a SourceSpec; scanGameFile() and gameSubFolder() find the real path, and
 * scanIni() reads the lines by that spec. The game's XML goes through scanGameControls() instead.
 * A source that cannot be read or told apart is named in `unreadable` and the scan moves on.
 */
#include "repair/hotkey_scan.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "foundation/message.h"
#include "platform/documents.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "repair/case_twins.h"
#include "repair/hotkey_ini.h"
#include "repair/hotkey_names.h"

namespace fs = std::filesystem;

namespace hotkeys {
namespace {

std::string lower(std::string_view text) { return platform::asciiLower(text); }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

enum class EntryKind { none, folder, file, link, other };

// A path whose status cannot be had counts as none, like a missing one. The status is taken
// without following, so a link to a folder is a link here and listFolder() does not enter it.
EntryKind kindOf(const fs::path& path) {
    platform::FileStatus st;
    if (platform::statPath(path, st, platform::Follow::no) != 0) return EntryKind::none;
    if (st.isLink()) return EntryKind::link;
    if (st.isFolder()) return EntryKind::folder;
    if (st.isFile()) return EntryKind::file;
    return EntryKind::other;
}

std::u16string utf16(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        if (!platform::decodeUtf8At(text, i, cp)) cp = 0xFFFD;
        if (cp >= 0x10000) {
            // A code point above U+FFFF needs two units. U+1F600 less 0x10000 is 0xF600; its upper
            // ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Entries of a folder that is no link, as (path, kind); nothing when it is
// no folder.
std::vector<std::pair<fs::path, EntryKind>> listFolder(const fs::path& folder) {
    std::vector<std::pair<fs::path, EntryKind>> out;
    if (kindOf(folder) != EntryKind::folder) return out;
    std::error_code ec;
    // An error while stepping ends the loop and keeps the entries gathered so far. The order is
    // whatever the file system yields, so callers that need a fixed one sort with pathLess().
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.emplace_back(it->path(), kindOf(it->path()));
    return out;
}

// The relative path of a game-folder name as the scan reports it.
std::string relativeText(const fs::path& gameFolder, const fs::path& file) {
    std::error_code ec;
    // Both paths are made canonical, since a link resolved in just one of them would make the
    // relative path climb out with "..". Where that fails, the path is tidied as text.
    fs::path root = fs::weakly_canonical(gameFolder, ec);
    if (ec) root = gameFolder.lexically_normal();
    fs::path full = fs::weakly_canonical(file, ec);
    if (ec) full = file.lexically_normal();
    std::string text = full.lexically_relative(root).generic_string();
    if (text.empty() || text == ".") text = file.filename().string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// A file below the game folder named without regard to case. Twins that
// differ only in case, or a folder on the way that cannot be told apart, make
// the source unreadable; a link anywhere on the way gives nothing.
void scanGameFile(const fs::path& gameFolder, const std::string& relative, const SourceSpec& spec,
                  ScanResult& result) {
    // Beside its twin even the exactly named file is not offered: both are named.
    if (const std::vector<std::string> twins = repair::caseTwins(gameFolder, relative); !twins.empty()) {
        result.unreadable.insert(result.unreadable.end(), twins.begin(), twins.end());
        return;
    }
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = true;
    const platform::Resolution res = platform::resolvePath(gameFolder, relative, options);
    if (res.ambiguous) {
        result.unreadable.push_back(res.names.empty() ? relative : res.relative());
        return;
    }
    // A mod that is not installed ends here without a report, unlike an ambiguous name.
    if (!res.ok() || !res.exists() || res.isFolder) return;
    const EntryKind kind = kindOf(res.path);
    if (kind == EntryKind::link || kind == EntryKind::none || kind == EntryKind::folder) return;
    scanIni(gameFolder, res.path, spec, result);
}

// A folder below the game folder named without regard to case; empty when it
// is missing, a link, on a link, or ambiguous (added to `unreadable`).
fs::path gameSubFolder(const fs::path& gameFolder, const std::string& relative, ScanResult& result) {
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = true;
    const platform::Resolution res = platform::resolvePath(gameFolder, relative, options);
    if (res.ambiguous) {
        result.unreadable.push_back(res.relative());
        return {};
    }
    if (!res.ok() || !res.exists() || !res.isFolder) return {};
    return res.path;
}

const std::string& noteUnverified() {
    static const std::string id = "The format of this file has not been verified, so it is shown but not changed here.";
    return id;
}
const std::string& noteNumbers() {
    static const std::string id = "This file stores keys as numbers. It is shown but not changed here.";
    return id;
}

// The closing mark must end at or before `limit`, so a tag left open in one block cannot borrow
// the end of the next. In "<Item>KEY_F4</Item>" the text starts at 6, the close is found at 12 and
// "KEY_F4" is returned. A missing tag and an empty element both give empty text.
std::string between(const std::string& text, std::size_t from, std::size_t limit, std::string_view open,
                    std::string_view close) {
    const std::size_t a = text.find(open, from);
    if (a == std::string::npos || a >= limit) return {};
    const std::size_t start = a + open.size();
    const std::size_t b = text.find(close, start);
    if (b == std::string::npos || b + close.size() > limit) return {};
    return text.substr(start, b - start);
}

}  // namespace

// This differs from UTF-8 byte order above U+FFFF: U+1F600 begins with the unit 0xD83D and sorts
// before U+FF21, though its UTF-8 bytes sort after.
bool pathLess(const fs::path& a, const fs::path& b) { return utf16(a.string()) < utf16(b.string()); }

// The whole name has to match, case aside: "Keys" is a key section, "Keys2" is not.
bool isKeySection(const std::string& section) {
    const std::string s = lower(section);
    return s == "keys" || s == "keyboard" || s == "keyboardconfig" || s == "hotkeys" || s == "keybindings" ||
           s == "keybinds";
}

bool isControllerSection(const std::string& section) {
    const std::string s = lower(section);
    return s == "buttons" || contains(s, "controller") || contains(s, "gamepad");
}

// Name and section must be set before the call; `flags` and `baseName` are overwritten. The flags
// add up, so "MenuControllerModifierKey" gets 1 + 2 = 3.
bool isControllerSetting(KeySetting& setting) {
    const std::string lname = lower(setting.name);
    const bool controller = contains(lname, "controller") || contains(lname, "button") ||
                            contains(lname, "gamepad") || isControllerSection(setting.section);
    const bool modifier = contains(lname, "modifier");
    setting.flags = (modifier ? kModifierFlag : 0) + (controller ? kControllerFlag : 0);
    // Longer endings stand before the shorter ones they end in, because the first match wins. With
    // "key" in front, "Menu_ModifierKey" would be cut to "Menu_Modifier"; as it is, both it and
    // "Menu_Key" come down to "Menu".
    static const char* const endings[] = {
        "_controllermodifierkey", "controllermodifierkey", "_controllermodifier", "controllermodifier",
        "_controllerkey", "controllerkey", "_modifierbutton", "modifierbutton", "_controllerbutton",
        "controllerbutton", "_button", "button", "_modifierkey", "modifierkey", "_modifier", "modifier",
        "_keybinding", "keybinding", "_hotkey", "hotkey", "_key", "key"};
    setting.baseName = setting.name;
    for (const char* ending : endings) {
        const std::string_view e(ending);
        // The name must be longer than the ending, so a setting called just "Key" keeps its name
        // instead of getting an empty base. ASCII lowering keeps the length, so the cut also fits
        // the original name.
        if (lname.size() > e.size() && lname.compare(lname.size() - e.size(), e.size(), e) == 0) {
            setting.baseName = setting.name.substr(0, setting.name.size() - e.size());
            break;
        }
    }
    return controller;
}

fs::path findFileNoCase(const fs::path& folder, const std::string& lowerName, bool* ambiguous) {
    if (ambiguous) *ambiguous = false;
    fs::path found;
    int matches = 0;
    for (const auto& [path, kind] : listFolder(folder)) {
        if (lower(path.filename().string()) != lowerName) continue;
        ++matches;
        // Folders and links count as matches but are not returned: one beside the file makes the
        // name ambiguous, and one alone gives an empty path without setting `ambiguous`.
        if (found.empty() && (kind == EntryKind::file || kind == EntryKind::other)) found = path;
    }
    if (matches > 1) {
        if (ambiguous) *ambiguous = true;
        return {};
    }
    return found;
}

fs::path gameSettingsFolder(const fs::path& gameFolder) {
    const fs::path documents = platform::documentsFolder(gameFolder);
    if (documents.empty()) return {};
    const fs::path folder = documents / "Rockstar Games" / "GTA V";
    return kindOf(folder) == EntryKind::folder ? folder : fs::path();
}

// Adds one setting for each entry that passes the filters of `spec`. A file that is a link, cannot
// be read or does not look like text is listed as unreadable and yields no settings.
void scanIni(const fs::path& gameFolder, const fs::path& file, const SourceSpec& spec, ScanResult& result) {
    const std::string relative = relativeText(gameFolder, file);
    std::string text;
    if (isLink(file) || !readFile(file, text) || !looksLikeText(text)) {
        result.unreadable.push_back(relative);
        return;
    }
    const std::string_view all(text);
    std::string section;
    const auto lines = splitLines(all);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = all.substr(lines[i].first, lines[i].second - lines[i].first);
        std::string header;
        if (parseSectionHeader(line, header)) {
            // The section holds until the next header; entries above the first one have an empty
            // section.
            section = header;
            continue;
        }
        const IniLine ini = parseIniLine(line);
        if (!ini.ok) continue;
        KeySetting setting;
        setting.source = spec.source;
        setting.format = spec.format;
        setting.toolName = spec.toolName;
        setting.file = relative;
        setting.section = section;
        setting.name = ini.key;
        setting.rawValue = ini.value;
        setting.line = i;
        const std::string lname = lower(setting.name);
        if (spec.format == ValueFormat::KeyCodes) {
            // An empty filter lets everything through. `extraKeys` admits single names that lack
            // the marker, but does not get them past the section filter.
            if (!spec.sectionFilter.empty() && lower(section) != spec.sectionFilter) continue;
            if (!spec.nameMarker.empty() && !contains(lname, spec.nameMarker) && spec.extraKeys.count(lname) == 0)
                continue;
            // "115" gives "F4", which is shown, and "f4", which is compared. A value that is no
            // known code is dropped without a report.
            const std::string name = keyNameFromCode(ini.value);
            if (name.empty()) continue;
            setting.key = canonicalKeyName(name);
            setting.keyDisplay = name;
        } else {
            if (!isKnownKeyName(ini.value)) continue;
            // A value that reads like a key is not enough, as "Home" may be an ordinary word. The
            // entry's name or its section must also speak of keys, modifiers or buttons.
            const bool counts = contains(lname, "key") || contains(lname, "modifier") || isKeySection(section) ||
                                isControllerSection(section) || contains(lname, "button");
            if (!counts) continue;
            setting.key = canonicalKeyName(ini.value);
            setting.keyDisplay = ini.value;
        }
        isControllerSetting(setting);
        // This must follow isControllerSetting(), whose flags it overrides: Menyoo's
        // "freecambutton" contains "button" and would otherwise pass for a controller setting. The
        // shortened `baseName` stays.
        if (spec.extraKeys.count(lname) != 0) setting.flags = 0;
        // Needs the final flags, so it comes after the reset. A modifier or controller entry is
        // not marked even when its name is listed.
        setting.alwaysActive =
            setting.flags == 0 && (spec.alwaysActive.count("*") != 0 || spec.alwaysActive.count(lname) != 0);
        // Key codes stay read-only even if the spec allows editing. The note goes with read-only
        // settings alone.
        setting.editable = spec.editable && spec.format == ValueFormat::KeyNames;
        if (!setting.editable) setting.note = spec.note;
        result.settings.push_back(std::move(setting));
    }
}

// Reads the .ini files directly in `folder` and does not enter subfolders, which is why scan()
// makes a second call for plugins/corvane. The file name without its extension serves as the tool
// name.
void scanIniFolder(const fs::path& gameFolder, const fs::path& folder, ScanResult& result) {
    const auto entries = listFolder(folder);
    std::map<std::string, int> folded;
    // Entries of all kinds are counted, so a folder "Menu.ini" beside a file "menu.ini" makes the
    // file unreadable too.
    for (const auto& entry : entries) ++folded[lower(entry.first.filename().string())];
    std::vector<fs::path> files;
    for (const auto& [path, kind] : entries) {
        if (kind != EntryKind::file) continue;
        if (lower(path.extension().string()) != ".ini") continue;
        files.push_back(path);
    }
    std::sort(files.begin(), files.end(), pathLess);
    for (const auto& file : files) {
        if (folded[lower(file.filename().string())] > 1) {
            // Two names that differ only in case: which one a change would
            // reach cannot be told, so neither is offered.
            result.unreadable.push_back(relativeText(gameFolder, file));
            continue;
        }
        SourceSpec spec;
        spec.toolName = file.stem().string();
        spec.editable = true;
        scanIni(gameFolder, file, spec, result);
    }
}

// Cuts the text into blocks from one "<Input>" to the next and takes at most one keyboard binding
// from each. False means that the file could not be read or gave no binding; scan() then lists it
// as unreadable.
bool scanGameControls(const fs::path& file, ScanResult& result) {
    std::string text;
    if (isLink(file) || !readFile(file, text) || !looksLikeText(text) || text.size() < 7) return false;
    static const std::string_view kInput = "<Input>";
    std::size_t at = text.find(kInput);
    if (at == std::string::npos) return false;
    bool added = false;
    const std::string fileText = file.string();
    while (at != std::string::npos) {
        const std::size_t next = text.find(kInput, at + kInput.size());
        const std::size_t limit = next == std::string::npos ? text.size() : next;
        const std::string name = between(text, at, limit, "<Input>", "</Input>");
        const std::string source = between(text, at, limit, "<Source>", "</Source>");
        // The search runs to the end of the text, so a block without parameters may find those of
        // a later one. The comparison with `limit` rejects that hit.
        const std::size_t params = text.find("<Parameters>", at);
        const bool hasParams = params != std::string::npos && params < limit;
        std::string parameter;
        if (hasParams) parameter = between(text, params, limit, "<Item>", "</Item>");
        // Other devices and empty bindings are left out. A '<' in the value means that the match
        // ran over further markup, and 40 characters or more are not taken for a key name.
        if (!name.empty() && source == "IOMS_KEYBOARD" && hasParams && !parameter.empty() &&
            parameter.find('<') == std::string::npos && parameter.size() < 40) {
            KeySetting setting;
            setting.source = Source::Game;
            setting.format = ValueFormat::GameControls;
            setting.toolName = "GTA V";
            setting.file = fileText;
            setting.inGameFolder = false;
            setting.name = name;
            setting.baseName = name;
            setting.rawValue = parameter;
            setting.key = parseKeyValue(parameter, setting.keyDisplay);
            setting.note = trUtf8("GTA V's own key settings are changed in the game's settings menu, not here.");
            result.settings.push_back(std::move(setting));
            added = true;
        }
        at = next;
    }
    return added;
}

// The sources add to the same result, so the order of the calls is the order of the settings. An
// empty `settingsFolder` skips the game's own controls.
ScanResult scan(const fs::path& gameFolder, const fs::path& settingsFolder) {
    ScanResult result;
    const std::string n1 = trUtf8(noteUnverified());
    const std::string n2 = trUtf8(noteNumbers());

    SourceSpec corvane;
    corvane.source = Source::Corvane;
    corvane.toolName = "Corvane";
    corvane.editable = true;
    scanGameFile(gameFolder, "corvane/keys.ini", corvane, result);

    SourceSpec shvdn;
    shvdn.source = Source::ScriptHookVDotNet;
    shvdn.toolName = "Script Hook V .NET";
    shvdn.editable = true;
    shvdn.alwaysActive = {"reloadkeybinding", "consolekeybinding"};
    scanGameFile(gameFolder, "scripthookvdotnet.ini", shvdn, result);

    SourceSpec rph;
    rph.source = Source::RagePluginHook;
    rph.toolName = "RAGE Plugin Hook";
    rph.note = n1;
    rph.alwaysActive = {"consolekey"};
    scanGameFile(gameFolder, "ragepluginhook.ini", rph, result);

    const fs::path plugins = gameSubFolder(gameFolder, "plugins", result);
    if (!plugins.empty()) scanIniFolder(gameFolder, plugins, result);
    const fs::path pluginsCorvane = gameSubFolder(gameFolder, "plugins/corvane", result);
    if (!pluginsCorvane.empty()) scanIniFolder(gameFolder, pluginsCorvane, result);

    SourceSpec els;
    els.format = ValueFormat::KeyCodes;
    els.toolName = "ELS";
    els.note = n2;
    els.sectionFilter = "control";
    scanGameFile(gameFolder, "els.ini", els, result);

    SourceSpec trainer;
    trainer.format = ValueFormat::KeyCodes;
    trainer.toolName = "Simple Trainer";
    trainer.note = n2;
    trainer.sectionFilter = "keybindings";
    trainer.alwaysActive = {"menukey"};
    scanGameFile(gameFolder, "trainerv.ini", trainer, result);

    SourceSpec menyoo;
    menyoo.format = ValueFormat::KeyCodes;
    menyoo.toolName = "Menyoo";
    menyoo.note = n2;
    // There is no section filter here, so the name decides. "open_key" contains the marker;
    // "freecambutton" does not and has to be listed in `extraKeys`.
    menyoo.nameMarker = "key";
    menyoo.extraKeys = {"freecambutton"};
    menyoo.alwaysActive = {"open_key"};
    scanGameFile(gameFolder, "menyooStuff/menyooconfig.ini", menyoo, result);

    if (!settingsFolder.empty()) {
        const fs::path profiles = settingsFolder / "Profiles";
        std::vector<fs::path> folders;
        for (const auto& [path, kind] : listFolder(profiles))
            if (kind == EntryKind::folder) folders.push_back(path);
        std::sort(folders.begin(), folders.end(), pathLess);
        for (const auto& profile : folders) {
            bool twins = false;
            fs::path control;
            for (const auto& [path, kind] : listFolder(profile))
                if (kind == EntryKind::folder && lower(path.filename().string()) == "control") control = path;
            // A profile without a control folder or without user.xml is passed over silently; a
            // user.xml that yields no binding is reported.
            if (control.empty()) continue;
            const fs::path file = findFileNoCase(control, "user.xml", &twins);
            if (twins) {
                result.unreadable.push_back((control / "user.xml").string());
                continue;
            }
            if (file.empty()) continue;
            // One readable profile is enough to set `gameControlsRead`, and a later failure does
            // not clear it.
            if (scanGameControls(file, result))
                result.gameControlsRead = true;
            else
                result.unreadable.push_back(file.string());
        }
    }
    return result;
}

}  // namespace hotkeys
