/*
 * Turns scanned key settings and their conflict groups into the texts, row indices, tones and
 * button states an editor window shows; the only thing kept between calls here is a constant table
 * of key names. clashesOf comes first: it spreads the groups over vectors that run parallel to the
 * settings, and visibleSettings, rowCells and detailsText read those by the same index. Settings
 * and clashes must therefore come from the same scan and be replaced together. Rows, search,
 * details and the modifier prefix all go through keyText, which in turn names each key with
 * keyDisplayName.
 */
#include "views/hotkey_texts.h"

#include <algorithm>
#include <map>

#include "foundation/message.h"
#include "repair/hotkey_names.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace hotkeyview {

namespace {

using ui::utf8;

// Changes only the bytes A to Z, so the bytes of multi-byte UTF-8 characters stay intact and the
// result does not depend on the locale.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool equalNoCase(const std::string& a, const std::string& b) { return lowerAscii(a) == lowerAscii(b); }

// The keys must be written in lower case, because keyDisplayName lowers the raw name before it
// looks here. The values are untranslated English texts that go through tr() at each lookup, so
// the table itself holds no translated text.
const std::map<std::string, const char*>& displayTable() {
    static const std::map<std::string, const char*> table = {
        {"none", "None"},
        {"lcontrolkey", "Left Ctrl"},
        {"rcontrolkey", "Right Ctrl"},
        {"controlkey", "Ctrl"},
        {"control", "Ctrl"},
        {"lshiftkey", "Left Shift"},
        {"rshiftkey", "Right Shift"},
        {"shiftkey", "Shift"},
        {"shift", "Shift"},
        {"lmenu", "Left Alt"},
        {"rmenu", "Right Alt"},
        {"menu", "Alt"},
        {"alt", "Alt"},
        {"lwin", "Left Windows"},
        {"rwin", "Right Windows"},
        {"apps", "Menu key"},
        {"back", "Backspace"},
        {"return", "Enter"},
        {"enter", "Enter"},
        {"escape", "Esc"},
        {"space", "Space"},
        {"tab", "Tab"},
        {"pageup", "Page Up"},
        {"prior", "Page Up"},
        {"pagedown", "Page Down"},
        {"next", "Page Down"},
        {"left", "Left arrow"},
        {"right", "Right arrow"},
        {"up", "Up arrow"},
        {"down", "Down arrow"},
        {"capslock", "Caps Lock"},
        {"capital", "Caps Lock"},
        {"numlock", "Num Lock"},
        {"scroll", "Scroll Lock"},
        {"printscreen", "Print Screen"},
        {"add", "Numpad +"},
        {"subtract", "Numpad -"},
        {"multiply", "Numpad *"},
        {"divide", "Numpad /"},
        {"decimal", "Numpad decimal point"},
        {"lbutton", "Left mouse button"},
        {"rbutton", "Right mouse button"},
        {"mbutton", "Middle mouse button"},
        {"xbutton1", "Mouse button 4"},
        {"xbutton2", "Mouse button 5"},
    };
    return table;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The two patterns with a digit are tried before the table: "D5" has two characters, a d and a
// digit, and gives "5", while "F5" fails the first test and "D" the length. A name found nowhere
// is returned from `raw`, not from the lowered copy, so it keeps its own spelling.
wxString keyDisplayName(const std::string& raw) {
    const std::string name = lowerAscii(raw);
    if (name.size() == 2 && name[0] == 'd' && isDigit(name[1])) return wxString(name[1]);
    if (name.size() == 7 && name.rfind("numpad", 0) == 0 && isDigit(name[6]))
        return wxString::Format(tr("Numpad %c"), name[6]);
    const auto row = displayTable().find(name);
    if (row != displayTable().end()) return tr(row->second);
    return utf8(raw);
}

// The raw name also tells apart keys that share a display name: "PageUp" and "Prior" both read
// "Page Up".
wxString keyChoiceItem(const std::string& raw) {
    const wxString display = keyDisplayName(raw);
    if (display == utf8(raw)) return display;
    return display + "  (" + utf8(raw) + ")";
}

int kindOf(const hotkeys::KeySetting& setting) {
    // Other flags are masked out. The callers compare the result with the plain numbers 1, 2 and
    // 3, so the modifier flag has to stay bit 1 and the controller flag bit 2.
    return setting.flags & (hotkeys::kModifierFlag | hotkeys::kControllerFlag);
}

// Scans all settings for the modifiers of this one and puts each match in front of the text so
// far, so a later match stands further left: key F5 with the modifiers LControlKey and then
// LShiftKey gives "Left Shift + Left Ctrl + F5". `index` is not checked and must be in range.
wxString keyText(const std::vector<hotkeys::KeySetting>& settings, std::size_t index, bool display) {
    const hotkeys::KeySetting& s = settings[index];
    auto name = [display](const std::string& raw) { return display ? keyDisplayName(raw) : utf8(raw); };
    wxString text = name(s.keyDisplay);
    // Modifiers and controller entries show their own key alone; only a plain key gets modifiers
    // in front.
    if (kindOf(s) != 0) return text;
    for (const hotkeys::KeySetting& m : settings) {
        if (kindOf(m) != 1 || m.file != s.file || m.section != s.section) continue;
        // A modifier set to "none" or without a name adds nothing, otherwise the text would read
        // "None + F5".
        if (!equalNoCase(m.baseName, s.baseName) || m.key == "none" || m.keyDisplay.empty()) continue;
        text = name(m.keyDisplay) + " + " + text;
    }
    return text;
}

// Example: a certain group {0, 3} and a possible group {0, 5} give setting 0 level 2, setting 3
// level 2 and setting 5 level 1; setting 0 then lists both others, and the counts are one certain
// and one possible. The counts are of groups, not of settings.
Clashes clashesOf(const std::vector<hotkeys::KeySetting>& settings, const std::vector<hotkeys::Conflict>& conflicts) {
    Clashes c;
    c.level.assign(settings.size(), 0);
    c.alsoUsedBy.assign(settings.size(), wxString());
    for (const hotkeys::Conflict& group : conflicts) {
        const int level = group.possibleOnly ? 1 : 2;
        if (level == 2)
            ++c.certain;
        else
            ++c.possible;
        for (std::size_t member : group.settings) {
            // An index outside the settings is skipped here and in the inner loop, so it cannot
            // reach past the vectors sized above.
            if (member >= settings.size()) continue;
            // The higher level wins whatever the order of the groups, so a possible clash never
            // hides a certain one.
            c.level[member] = std::max(c.level[member], level);
            for (std::size_t other : group.settings) {
                if (other == member || other >= settings.size()) continue;
                wxString& text = c.alsoUsedBy[member];
                if (!text.empty()) text += ", ";
                text += utf8(settings[other].toolName) + ": " + utf8(settings[other].name);
            }
        }
    }
    return c;
}

namespace {
wxString defaultKeysNote() {
    return tr("The game's own default keys are not read, so a key can be taken in the game without showing here.");
}
}  // namespace

wxString summaryText(std::size_t settings, std::size_t certain, std::size_t possible, std::size_t unreadable) {
    wxString text;
    if (settings == 0) {
        text = tr("No key settings were found in the files this program can read.");
    } else {
        text = wxString::Format(tr("%zu key settings. Certain conflicts: %zu. Possible conflicts: %zu."), settings,
                                certain, possible);
    }
    if (unreadable) text += " " + wxString::Format(tr("%zu file(s) could not be read."), unreadable);
    // The line break is added in every case, which keeps the summary at two lines, the same as
    // while reading.
    text += "\n" + defaultKeysNote();
    return text;
}

wxString readingSummaryText() { return tr("Reading the key settings...") + "\n" + defaultKeysNote(); }

wxString readFailedSummaryText(const std::string& error) {
    // FromUTF8 gives an empty string for bytes that are not valid UTF-8; such an error ends in the
    // general text below, like one made only of line breaks.
    wxString reason = wxString::FromUTF8(error);
    // Line breaks become spaces so that the reason stays on one line and the whole text keeps its
    // two.
    reason.Replace("\r", " ");
    reason.Replace("\n", " ");
    reason.Trim();
    if (reason.empty()) reason = tr("An unknown error occurred.");
    return wxString::Format(tr("The key settings could not be read: %s"), reason) + "\n" +
           tr("Check that the game folder is there and can be read, then press Read again.");
}

// Unreadable files outrank certain conflicts. Possible conflicts are not passed in and leave the
// tone at Info.
int summaryTone(std::size_t certain, std::size_t unreadable) {
    if (unreadable) return ui::Error;
    return certain ? ui::Warning : ui::Info;
}

wxString freeKeysText(const std::vector<hotkeys::KeySetting>& settings) {
    // The choice of at most 12 keys is made first and only then sorted, so the sorting affects
    // their order and not which ones are offered.
    const std::vector<std::string> free = hotkeys::sortKeyNames(hotkeys::keyChoices(settings, 12));
    if (free.empty()) return wxString();
    wxString list;
    for (const std::string& key : free) {
        if (!list.empty()) list += ", ";
        list += keyDisplayName(key);
    }
    return tr("Not used by any of the settings above: ") + list;
}

// Returns indices into `settings`, not copies, so a position in the result has to be mapped back
// through it to reach the setting.
std::vector<std::size_t> visibleSettings(const std::vector<hotkeys::KeySetting>& settings, const Clashes& clashes,
                                         int filter, const wxString& search) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const hotkeys::KeySetting& s = settings[i];
        // A setting without an entry in `clashes` counts as free of clashes, so an empty Clashes
        // works here; rowCells and detailsText have no such check.
        const int level = i < clashes.level.size() ? clashes.level[i] : 0;
        if (filter == kUsedMoreThanOnce && level == 0) continue;
        if (filter == kCertainOnly && level != 2) continue;
        if (filter == kEditableOnly && !s.editable) continue;
        if (!search.empty()) {
            const wxString also = i < clashes.alsoUsedBy.size() ? clashes.alsoUsedBy[i] : wxString();
            // The fields are joined into one text, so a search also matches the names of clashing
            // settings and can run across two neighbouring fields. Only this side is lowered; a
            // search text with capitals would find nothing.
            const wxString text = (utf8(s.toolName) + " " + utf8(s.name) + " " + keyText(settings, i, true) + " " +
                                   utf8(s.file) + " " + also)
                                      .Lower();
            if (!text.Contains(search)) continue;
        }
        rows.push_back(i);
    }
    return rows;
}

// The order of the cells has to match the columns of the list. `index` must be valid for the
// settings and for both vectors of `clashes`.
std::vector<wxString> rowCells(const std::vector<hotkeys::KeySetting>& settings, const Clashes& clashes,
                               std::size_t index) {
    const hotkeys::KeySetting& s = settings[index];
    wxString name = utf8(s.name);
    switch (kindOf(s)) {
        case 1: name += " (" + tr("modifier") + ")"; break;
        case 2: name += " (" + tr("controller button") + ")"; break;
        case 3: name += " (" + tr("controller modifier") + ")"; break;
        default: break;
    }
    const int level = clashes.level[index];
    return {utf8(s.toolName),
            name,
            keyText(settings, index, true),
            level == 2 ? tr("Certain") : level == 1 ? tr("Possible") : wxString(),
            clashes.alsoUsedBy[index],
            s.editable ? tr("Yes") : tr("No, read only")};
}

wxString detailsText(const std::vector<hotkeys::KeySetting>& settings, const Clashes& clashes, std::size_t index,
                     const wxString& file) {
    const hotkeys::KeySetting& s = settings[index];
    wxString text = utf8(s.toolName) + ":  " + utf8(s.name);
    text += "\n" + tr("Key combination: ") + keyText(settings, index, true);
    text += "   " + wxString::Format(tr("(in the file: %s)"), utf8(s.rawValue));
    const wxString raw = keyText(settings, index, false);
    // The raw combination is added only when it says more than the value in the file: for the
    // value "F5" with the modifier LControlKey, " - LControlKey + F5" follows, and without a
    // modifier nothing does.
    if (raw != utf8(s.rawValue)) text += " - " + raw;
    text += "\n" + tr("File: ") + file;
    if (!s.section.empty()) text += "  [" + utf8(s.section) + "]";
    if (clashes.level[index] == 2)
        text += "\n" +
                tr("Certain conflict - more than one of these listen all the time, so one press triggers them: ") +
                clashes.alsoUsedBy[index];
    else if (clashes.level[index] == 1)
        text += "\n" +
                tr("Possible conflict, not a confirmed one - the same key is also set for (they clash only if both "
                   "listen at the same time): ") +
                clashes.alsoUsedBy[index];
    if (!s.editable) text += "\n" + tr("Read only - cannot be changed here: ") + utf8(s.note);
    return text;
}

wxString pendingNote(int state) {
    if (state == 2)
        return tr("An earlier change of the game folder could not be undone with certainty. No new change can be made "
                  "until it has been dealt with.");
    if (state == 1)
        return tr("An earlier change of the game folder was interrupted. No new change can be made until it has been "
                  "restored.");
    return wxString();
}

// Every state other than 2 gives Warning, also 0, for which pendingNote has no text.
int pendingTone(int state) { return state == 2 ? ui::Error : ui::Warning; }

// Change needs state 0 and restore any other state, so the two are never enabled together, and
// `busy` turns all four off.
Buttons buttonStates(bool busy, int pendingState, const hotkeys::KeySetting* setting, const std::string& newKey) {
    Buttons b;
    // The null test has to stand before the uses of `setting`. The new key is compared with the
    // value exactly as written in the file, so a different spelling of the same key counts as a
    // change.
    b.change = !busy && pendingState == 0 && setting && setting->editable && !newKey.empty() &&
               newKey != setting->rawValue;
    b.restore = pendingState != 0 && !busy;
    b.readAgain = !busy;
    b.close = !busy;
    return b;
}

wxString changeQuestion(const std::vector<hotkeys::KeySetting>& settings, std::size_t index,
                        const std::string& newKey, const wxString& file) {
    const hotkeys::KeySetting& s = settings[index];
    wxString text = wxString::Format(tr("Change %s from %s to %s?"), utf8(s.name), keyDisplayName(s.rawValue),
                                     keyDisplayName(newKey));
    text += "\n" + wxString::Format(tr("(in the file: %s)"), utf8(s.rawValue)) + " -> " + utf8(newKey);
    text += "\n\n" + tr("File: ") + file;
    text += "\n" + tr("Only this value is changed. A safety snapshot of the game folder is taken first; the first one "
                      "can take a long time and needs as much space as the game.");
    // Settings are compared by their `key`, so the chosen name is brought to its canonical form
    // first; another spelling of the same key could otherwise miss them.
    const std::string canonical = hotkeys::canonicalKeyName(newKey);
    wxString others;
    for (const hotkeys::KeySetting& o : settings) {
        // Only plain keys are compared, without their modifiers: for a change to F5, a setting
        // used as Left Ctrl + F5 is named too. The note only informs and does not stop the change.
        if (kindOf(o) != 0 || o.key != canonical) continue;
        if (o.file == s.file && o.name == s.name) continue;
        if (!others.empty()) others += ", ";
        others += utf8(o.toolName) + ": " + utf8(o.name);
    }
    if (!others.empty()) text += "\n\n" + tr("Note: that key is already set for: ") + others;
    return text;
}

}  // namespace hotkeyview
