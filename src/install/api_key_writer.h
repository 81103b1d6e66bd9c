#pragma once
// Writes the plugin service's API key into its ini file ("vintrel_config.ini",
// PluginManager::saveConfig: protected for the user, owner-only) away from the
// thread that asks for it. The newest key put wins: a write under way
// finishes, the keys put meanwhile collapse into the last one, and each write
// replaces the whole file (the plugin ids in it are read again just before and
// kept). The key is a secret: nothing here logs it or puts it in a text.
#include <filesystem>
#include <string>
#include <utility>

#include "foundation/newest_wins.h"

class ApiKeyWriter {
public:
    // Takes `key` as the newest key for the ini file `file` (empty: the
    // program's own, PluginManager::configPath()). Any thread.
    void put(const std::filesystem::path& file, std::string key) { newest_.put(file, std::move(key)); }
    // Writes the newest key unless it is written already, after any write
    // under way (any thread; writes never overlap). Whether the newest key is
    // in the file, also when another call wrote it.
    bool writeNewest();
    // A key was put that is not written yet.
    bool pending() const { return newest_.pending(); }

private:
    NewestWins<bool> newest_{true};
};
