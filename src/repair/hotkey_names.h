#pragma once
// The vocabulary of key names shared by the key-settings code.
//
// Settings files write keys by .NET Keys name ("F4", "LControlKey"), by
// Windows virtual-key code ("115") or, in GTA V's control file, by the game's
// own names ("KEY_F4"). Every stored form is turned into a canonical key
// (lower-cased, with synonyms folded) under which two bindings are compared,
// and a display name. Case folding is ASCII only.
#include <string>
#include <vector>

namespace hotkeys {

// The 141 key names a setting may be given, in the order they are offered.
const std::vector<std::string>& keyNames();

// The lower-cased text is one of the key names (no trimming, no aliases).
bool isKnownKeyName(const std::string& text);

// The lower-cased text, with the 12 synonyms folded ("return" -> "enter").
std::string canonicalKeyName(const std::string& text);

// A stored value turned into its canonical key (returned) and display name.
// Names that no key has become "game:" followed by the lower-cased value.
std::string parseKeyValue(const std::string& value, std::string& displayName);

// A decimal virtual-key code of one to three digits turned into a key name;
// empty when the text is no code of a known key.
std::string keyNameFromCode(const std::string& text);

// n for a function-key name "F"n (two or three characters), else 0.
int functionKeyNumber(const std::string& name);

// Function keys first in ascending number, every other name in its order.
std::vector<std::string> sortKeyNames(std::vector<std::string> names);

}  // namespace hotkeys
