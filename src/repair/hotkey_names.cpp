/*
 * Translates between the ways a key can be written: display names, alternative names, spellings
 * stored by the game and numeric key codes. Comparisons run on a canonical form, which is lower
 * case with alternative names folded into one, while a separate display name keeps the readable
 * spelling. One list of names feeds both the check for known names and the recovery of their
 * proper case. The tables are built on first use and stay unchanged afterwards.
 */
#include "repair/hotkey_names.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "platform/pathrules.h"

namespace hotkeys {
namespace {

std::string lower(std::string_view text) { return platform::asciiLower(text); }

// Lower-case copies of keyNames(), so a lookup has to pass its text through lower() first.
const std::set<std::string>& knownNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        for (const auto& name : keyNames()) out.insert(lower(name));
        return out;
    }();
    return names;
}

// Both sides are lower case, and a name is looked up just once. A right-hand name must therefore
// not appear on the left as well, or two spellings of one key would stay different.
const std::map<std::string, std::string>& aliases() {
    static const std::map<std::string, std::string> table = {
        {"return", "enter"},        {"prior", "pageup"},        {"next", "pagedown"},
        {"capital", "capslock"},    {"oem1", "oemsemicolon"},   {"oem2", "oemquestion"},
        {"oem3", "oemtilde"},       {"oem4", "oemopenbrackets"}, {"oem5", "oempipe"},
        {"oem6", "oemclosebrackets"}, {"oem7", "oemquotes"},    {"oem102", "oembackslash"},
    };
    return table;
}

// The game's and a few other stored spellings, looked up before the key names.
const std::map<std::string, std::string>& valueTable() {
    // The left side is lower case without the "key_" prefix, the right side is the spelling to
    // show. An entry here decides the display: "prior" is shown as PageUp, although Prior is a
    // known name too.
    static const std::map<std::string, std::string> table = {
        {"lshift", "LShiftKey"},  {"rshift", "RShiftKey"},     {"lcontrol", "LControlKey"},
        {"rcontrol", "RControlKey"}, {"lmenu", "LMenu"},       {"rmenu", "RMenu"},
        {"return", "Enter"},      {"escape", "Escape"},        {"space", "Space"},
        {"tab", "Tab"},           {"back", "Back"},            {"capital", "CapsLock"},
        {"insert", "Insert"},     {"delete", "Delete"},        {"home", "Home"},
        {"end", "End"},           {"prior", "PageUp"},         {"next", "PageDown"},
        {"pageup", "PageUp"},     {"pagedown", "PageDown"},    {"up", "Up"},
        {"down", "Down"},         {"left", "Left"},            {"right", "Right"},
        {"add", "Add"},           {"subtract", "Subtract"},    {"multiply", "Multiply"},
        {"divide", "Divide"},     {"decimal", "Decimal"},
    };
    return table;
}

const std::map<int, std::string>& codeTable() {
    // Windows virtual-key codes that lie outside the runs of digits, letters, number pad and
    // function keys, which keyNameFromCode works out by arithmetic.
    static const std::map<int, std::string> table = {
        {1, "LButton"},       {2, "RButton"},          {4, "MButton"},         {5, "XButton1"},
        {6, "XButton2"},      {8, "Back"},             {9, "Tab"},             {13, "Enter"},
        {16, "ShiftKey"},     {17, "ControlKey"},      {18, "Menu"},           {19, "Pause"},
        {20, "CapsLock"},     {27, "Escape"},          {32, "Space"},          {33, "PageUp"},
        {34, "PageDown"},     {35, "End"},             {36, "Home"},           {37, "Left"},
        {38, "Up"},           {39, "Right"},           {40, "Down"},           {44, "PrintScreen"},
        {45, "Insert"},       {46, "Delete"},          {91, "LWin"},           {92, "RWin"},
        {93, "Apps"},         {106, "Multiply"},       {107, "Add"},           {109, "Subtract"},
        {110, "Decimal"},     {111, "Divide"},         {144, "NumLock"},       {145, "Scroll"},
        {160, "LShiftKey"},   {161, "RShiftKey"},      {162, "LControlKey"},   {163, "RControlKey"},
        {164, "LMenu"},       {165, "RMenu"},          {186, "OemSemicolon"},  {187, "Oemplus"},
        {188, "Oemcomma"},    {189, "OemMinus"},       {190, "OemPeriod"},     {191, "OemQuestion"},
        {192, "Oemtilde"},    {219, "OemOpenBrackets"}, {220, "OemPipe"},      {221, "OemCloseBrackets"},
        {222, "OemQuotes"},   {226, "OemBackslash"},
    };
    return table;
}

// Signs, blanks and the empty text are refused, so the callers can hand a short result to
// std::stoi.
bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Holds alternative names next to the main ones, such as Return and Enter, so both are accepted as
// input. canonicalKeyName() is what makes them equal.
const std::vector<std::string>& keyNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out{"None"};
        for (char c = 'A'; c <= 'Z'; ++c) out.emplace_back(1, c);
        for (int d = 0; d <= 9; ++d) out.push_back("D" + std::to_string(d));
        for (int f = 1; f <= 24; ++f) out.push_back("F" + std::to_string(f));
        for (int d = 0; d <= 9; ++d) out.push_back("NumPad" + std::to_string(d));
        for (const char* name :
             {"Add", "Subtract", "Multiply", "Divide", "Decimal", "Back", "Tab", "Enter", "Return", "Escape",
              "Space", "PageUp", "PageDown", "Prior", "Next", "End", "Home", "Left", "Up", "Right", "Down",
              "Insert", "Delete", "ShiftKey", "ControlKey", "Menu", "LShiftKey", "RShiftKey", "LControlKey",
              "RControlKey", "LMenu", "RMenu", "Shift", "Control", "Alt", "CapsLock", "Capital", "NumLock",
              "Scroll", "Pause", "PrintScreen", "Apps", "LWin", "RWin", "Oemtilde", "OemMinus", "Oemplus",
              "OemOpenBrackets", "OemCloseBrackets", "OemPipe", "OemSemicolon", "OemQuotes", "Oemcomma",
              "OemPeriod", "OemQuestion", "OemBackslash", "Oem1", "Oem2", "Oem3", "Oem4", "Oem5", "Oem6",
              "Oem7", "Oem8", "Oem102", "LButton", "RButton", "MButton", "XButton1", "XButton2"})
            out.emplace_back(name);
        return out;
    }();
    return names;
}

bool isKnownKeyName(const std::string& text) { return knownNames().count(lower(text)) != 0; }

// Does not check that the name is known: "Next" becomes "pagedown", and an unknown word merely
// comes back in lower case.
std::string canonicalKeyName(const std::string& text) {
    std::string key = lower(text);
    const auto it = aliases().find(key);
    return it == aliases().end() ? key : it->second;
}

// Returns the canonical key and sets the display name in every case. The stored spellings come
// first, then single digits, then the known names: "KEY_LSHIFT" is shown as LShiftKey and returns
// "lshiftkey".
std::string parseKeyValue(const std::string& value, std::string& displayName) {
    std::string v = lower(value);
    if (v.rfind("key_", 0) == 0) v.erase(0, 4);
    const auto row = valueTable().find(v);
    if (row != valueTable().end()) {
        displayName = row->second;
        return canonicalKeyName(row->second);
    }
    // A bare digit means the key in the number row, whose name has a D in front: "5" becomes D5
    // and returns "d5".
    if (v.size() == 1 && v[0] >= '0' && v[0] <= '9') {
        displayName = std::string("D") + v;
        return canonicalKeyName(displayName);
    }
    if (knownNames().count(v) != 0) {
        // The set holds only lower-case names, so the list is searched for the proper spelling:
        // "f5" is shown as F5.
        for (const auto& name : keyNames()) {
            if (lower(name) == v) {
                displayName = name;
                return canonicalKeyName(name);
            }
        }
    }
    // An unknown value is shown exactly as written, while its key loses the "key_" prefix.
    // "KEY_FOO" returns "game:foo"; the colon keeps it apart from the known key names, none of
    // which contains one.
    displayName = value;
    return "game:" + v;
}

std::string keyNameFromCode(const std::string& text) {
    // At most three digits are taken, so the number cannot exceed 999 and the conversion cannot
    // overflow. Other text yields an empty name.
    if (text.empty() || text.size() > 3 || !allDigits(text)) return {};
    const int n = std::stoi(text);
    if (n == 0) return "None";
    // The runs are turned into names by offset: 53 gives D5, 98 gives NumPad2 and 116 gives F5.
    // Letter codes equal their ASCII capitals, so 65 is A.
    if (n >= 48 && n <= 57) return "D" + std::to_string(n - 48);
    if (n >= 65 && n <= 90) return std::string(1, static_cast<char>(n));
    if (n >= 96 && n <= 105) return "NumPad" + std::to_string(n - 96);
    if (n >= 112 && n <= 135) return "F" + std::to_string(n - 111);
    const auto it = codeTable().find(n);
    // A code without an entry gives an empty string, unlike code 0, which gives "None".
    return it == codeTable().end() ? std::string() : it->second;
}

// Zero means that the name is no function key, so "F" and "Home" give 0 and "F12" gives 12. The
// number has no upper bound besides its two digits.
int functionKeyNumber(const std::string& name) {
    if (name.size() < 2 || name.size() > 3) return 0;
    if (name[0] != 'F' && name[0] != 'f') return 0;
    const std::string digits = name.substr(1);
    if (!allDigits(digits)) return 0;
    return std::stoi(digits);
}

// Function keys come first in numeric order and the rest follow: A, F10, F2, Home becomes F2, F10,
// A, Home.
std::vector<std::string> sortKeyNames(std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int fa = functionKeyNumber(a);
        const int fb = functionKeyNumber(b);
        // Two names that are no function keys compare as equal, so only the stable sort keeps them
        // in the order they came in.
        return fa != 0 && (fb == 0 || fa < fb);
    });
    return names;
}

}  // namespace hotkeys
