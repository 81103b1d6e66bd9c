/*
 * Checks whether a scanned key setting may be changed and builds the file's new text in memory.
 * The request passes the setting's own flags, the key name, the list of permitted files and a
 * guarded read, and is turned down at the first that fails. The file is then read afresh and the
 * scanned line compared with it, so a stale scan cannot lead to an edit at the wrong place. Only
 * the bytes between the value's two offsets are swapped.
 */
#include "repair/hotkey_change.h"

#include <string_view>

#include "foundation/message.h"
#include "platform/pathrules.h"
#include "repair/hotkey_ini.h"
#include "repair/hotkey_names.h"

namespace fs = std::filesystem;

namespace hotkeys {
namespace {

// Whether some element of the resolved path has a twin that differs only in
// case: which of the two a change would reach cannot be told.
bool hasCaseTwin(const fs::path& gameFolder, const std::vector<std::string>& names) {
    // Walks down one element at a time and lists each folder. Exactly one entry may match without
    // regard to case; a folder that cannot be listed, or an element with no match, is answered
    // like a twin, so the caller refuses it.
    fs::path folder = gameFolder;
    for (const auto& name : names) {
        const std::string folded = platform::asciiLower(name);
        int matches = 0;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (platform::asciiLower(it->path().filename().string()) == folded) ++matches;
        if (ec || matches != 1) return true;
        folder /= name;
    }
    return false;
}

}  // namespace

bool isKeySettingsFile(const std::string& file) {
    const std::string p = platform::asciiLower(file);
    const std::string_view ext = ".ini";
    // Absolute paths, drive or stream colons, backslashes and any ".." are refused first, so the
    // comparisons below see only plain relative paths with forward slashes.
    if (p.empty() || p[0] == '/' || p.find("..") != std::string::npos || p.find(':') != std::string::npos ||
        p.find('\\') != std::string::npos)
        return false;
    if (p.size() < ext.size() || p.compare(p.size() - ext.size(), ext.size(), ext) != 0) return false;
    if (p == "corvane/keys.ini" || p == "scripthookvdotnet.ini") return true;
    for (const std::string_view prefix : {std::string_view("plugins/corvane/"), std::string_view("plugins/")}) {
        if (p.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = p.substr(prefix.size());
        // Only files directly in the folder count. "plugins/corvane/a.ini" passes with the first
        // prefix, "plugins/other/a.ini" with neither.
        if (rest.find('/') != std::string::npos) continue;
        // A bare ".ini" without a name in front is refused.
        if (rest.size() > ext.size()) return true;
    }
    return false;
}

bool readSettingsFile(const fs::path& gameFolder, const std::string& file, std::string& text, fs::path* full) {
    // The game folder itself must be no link either.
    if (gameFolder.empty() || isLink(gameFolder)) return false;
    // Nothing new may be created by this lookup: the file has to exist already.
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = false;
    const platform::Resolution res = platform::resolvePath(gameFolder, file, options);
    if (!res.ok() || !res.exists() || res.isFolder) return false;
    if (hasCaseTwin(gameFolder, res.names)) return false;
    if (isLink(res.path) || isLink(res.path.parent_path())) return false;
    if (!readFile(res.path, text) || !looksLikeText(text)) return false;
    if (full) *full = res.path;
    return true;
}

PreparedChange prepareChange(const fs::path& gameFolder, const KeySetting& setting, const std::string& newKey) {
    PreparedChange out;
    out.file = setting.file;
    if (!setting.editable || setting.format != ValueFormat::KeyNames || !setting.inGameFolder) {
        out.error = setting.note.empty() ? trUtf8("This setting cannot be changed here.") : setting.note;
        return out;
    }
    if (!isKnownKeyName(newKey)) {
        out.error = trUtf8("That is not a key name this program knows.");
        return out;
    }
    if (!isKeySettingsFile(setting.file)) {
        out.error = trUtf8("That file is not one of the key settings files.");
        return out;
    }
    std::string text;
    if (!readSettingsFile(gameFolder, setting.file, text)) {
        out.error = trUtf8("The settings file could not be read.");
        return out;
    }
    const std::string_view all(text);
    const auto lines = splitLines(all);
    IniLine ini;
    // The line number comes from an earlier scan and the file may be shorter now. In that case
    // `ini` stays not ok and the check below refuses the change.
    if (setting.line < lines.size()) {
        const auto& range = lines[setting.line];
        ini = parseIniLine(all.substr(range.first, range.second - range.first));
    }
    if (!ini.ok || ini.key != setting.name || ini.value != setting.rawValue) {
        out.error = trUtf8("The settings file has changed since it was read. Read the keys again.");
        return out;
    }
    // The parser's offsets count from the start of the line, so the line's own start is added. In
    // "Menu = F5 ; x" the value spans 7 to 9; putting in F10 gives "Menu = F10 ; x", with blanks
    // and comment kept.
    const std::size_t start = lines[setting.line].first;
    out.newText.reserve(text.size() + newKey.size());
    out.newText.append(text, 0, start + ini.valueStart);
    out.newText.append(newKey);
    out.newText.append(text, start + ini.valueEnd, std::string::npos);
    out.unchanged = newKey == ini.value;
    // `all` is a view into `text`, so the move comes last, after the new text has been put
    // together.
    out.oldText = std::move(text);
    out.ok = true;
    return out;
}

}  // namespace hotkeys
