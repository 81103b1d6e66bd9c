#pragma once
// Clashes between scanned key settings, and keys that none of them uses.
//
// Two settings clash when they use the same key combination (the modifier's
// canonical key, "+", the key's canonical key). A clash is certain when at
// least two of its settings listen all the time, else only possible. GTA V's
// own controls are never reported among themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "repair/hotkey_scan.h"

namespace hotkeys {

struct Conflict {
    std::int32_t possibleOnly = 1;
    std::string label;
    std::vector<std::size_t> settings;  // indexes into the scan's settings, in scan order
};

std::vector<Conflict> findConflicts(const ScanResult& scanResult);

// The canonical key of the setting's modifier ("none" without one, "?" when
// its key is empty); its display name goes to `modifierDisplay`.
std::string findModifier(const std::vector<KeySetting>& settings, const KeySetting& setting,
                         std::string& modifierDisplay);

// Up to `count` key names that no scanned key or modifier setting uses.
std::vector<std::string> keyChoices(const std::vector<KeySetting>& settings, std::size_t count);

}  // namespace hotkeys
