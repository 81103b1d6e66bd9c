#pragma once
// The registry, as a stand-in kept in files.
//
// On this platform the registry that the game, its launchers and the runtime
// installers write to is that of the Wine or Proton prefix they run in; the
// program reads it there (platform/wine_registry.h, for each prefix that
// platform/wine_prefixes.h finds). This stand-in is an extra registry of the
// user's own: values entered by hand (or by tests) that the search for
// installations and the known folders read besides the prefixes'. Its values
// are paths of this system, not of a prefix.
//
// It is kept as one JSON file per root key in the folder "registry" of the
// settings folder:
//
//   <settings>/registry/HKEY_LOCAL_MACHINE.json
//   <settings>/registry/HKEY_CURRENT_USER.json
//
// each of the form
//
//   {"version": 1, "keys": {"SOFTWARE\\Valve\\Steam": {"SteamPath": {"type": "REG_SZ", "data": "..."}}}}
//
// Key paths use "\" and, like value names, are matched without regard to ASCII
// letter case; "WOW6432Node" is part of a key's path as it is on Windows (the
// 32-bit view). Types: "REG_SZ" and "REG_EXPAND_SZ" hold a string,
// "REG_DWORD" a number from 0 to 4294967295, "REG_MULTI_SZ" an array of
// strings; any other type reads as `other`. A file that is missing reads as an
// empty root key; one that cannot be read or parsed makes every read of that
// root fail with 13 (invalid data), never as "not there" with other data.
// Nothing but the user writes these files; the program only reads them, and
// tests write them with writeRegistryValue.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

enum class RegistryRoot { localMachine, currentUser };

enum class RegistryType { sz, expandSz, dword, multiSz, other };

struct RegistryValue {
    RegistryType type = RegistryType::sz;
    std::string text;                // sz, expandSz (not expanded)
    std::uint32_t number = 0;        // dword
    std::vector<std::string> texts;  // multiSz
};

// The folder of the stand-in: "registry" in the settings folder.
std::filesystem::path registryFolderPath();

// Reads one value. A missing key or value fails with 2 (file not found).
std::error_code readRegistryValue(RegistryRoot root, std::string_view subKey, std::string_view valueName,
                                  RegistryValue& out);

// Sets one value (creating the key and the file), written durably.
std::error_code writeRegistryValue(RegistryRoot root, std::string_view subKey, std::string_view valueName,
                                   const RegistryValue& value);

}  // namespace platform
