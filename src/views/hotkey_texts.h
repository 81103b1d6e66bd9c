#pragma once
// The key-settings editor's own logic without a window: the readable names of
// keys, the key combination of a setting, clashes as levels with the other
// settings of each, the summary, free keys, filtering and search, the rows'
// cells, the details of a setting, the buttons and the question before a
// change.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>

#include "repair/hotkey_conflicts.h"
#include "repair/hotkey_scan.h"
#include "ui/text.h"

namespace hotkeyview {

using ui::tr;

// The readable name of a raw key name ("LControlKey" -> "Left Ctrl",
// "D5" -> "5", "NumPad3" -> "Numpad 3"); any other name unchanged.
wxString keyDisplayName(const std::string& raw);
// The item of the "New key" choice: the display name, and "  (raw)" after it
// when the two differ.
wxString keyChoiceItem(const std::string& raw);

// 0 key, 1 modifier, 2 controller button, 3 controller modifier.
int kindOf(const hotkeys::KeySetting& setting);

// The key combination of settings[index]: its key, with the modifiers of the
// same file, section and group in front (raw names or display names).
wxString keyText(const std::vector<hotkeys::KeySetting>& settings, std::size_t index, bool display);

struct Clashes {
    std::vector<int> level;             // per setting: 0 none, 1 possible, 2 certain
    std::vector<wxString> alsoUsedBy;   // per setting: "owner: name, ..."
    std::size_t certain = 0;            // groups
    std::size_t possible = 0;
};
Clashes clashesOf(const std::vector<hotkeys::KeySetting>& settings, const std::vector<hotkeys::Conflict>& conflicts);

// The summary line and its tone (ui::Tone).
wxString summaryText(std::size_t settings, std::size_t certain, std::size_t possible, std::size_t unreadable);
int summaryTone(std::size_t certain, std::size_t unreadable);
// The summary line while the key settings are read, and when they could not
// be read (with the reason and what to do). Both have as many lines as the
// summary, so that the rows below do not move when it comes.
wxString readingSummaryText();
wxString readFailedSummaryText(const std::string& error);

// "Not used by any of the settings above: F5, F6, ..." for up to 12 free
// keys; empty when there are none.
wxString freeKeysText(const std::vector<hotkeys::KeySetting>& settings);

enum Filter : int { kAllSettings = 0, kUsedMoreThanOnce = 1, kCertainOnly = 2, kEditableOnly = 3 };
// The indices of the settings that pass the filter and contain the search
// text (already lower case; empty: all), in scan order.
std::vector<std::size_t> visibleSettings(const std::vector<hotkeys::KeySetting>& settings, const Clashes& clashes,
                                         int filter, const wxString& search);

// The six cells of a row: belongs to, setting, key, conflict, also used by,
// can be changed.
std::vector<wxString> rowCells(const std::vector<hotkeys::KeySetting>& settings, const Clashes& clashes,
                               std::size_t index);

// The details of a setting; `file` is how its file is shown.
wxString detailsText(const std::vector<hotkeys::KeySetting>& settings, const Clashes& clashes, std::size_t index,
                     const wxString& file);

// The note of an unfinished earlier change (state 1 or 2) and its tone.
wxString pendingNote(int state);
int pendingTone(int state);

struct Buttons {
    bool change = false, restore = false, readAgain = true, close = true;
};
// `setting` is null without a selected row; `newKey` empty without a choice.
Buttons buttonStates(bool busy, int pendingState, const hotkeys::KeySetting* setting, const std::string& newKey);

// The question before a change of settings[index] to `newKey`; `file` is how
// the file is shown.
wxString changeQuestion(const std::vector<hotkeys::KeySetting>& settings, std::size_t index,
                        const std::string& newKey, const wxString& file);

}  // namespace hotkeyview
