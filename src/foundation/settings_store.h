#pragma once
// The program's settings store and per-user data folder.
//
// The settings are one process-wide key-value store of the toolkit
// (wxConfigBase::Get). The start-up chooses it before anything reads it: the
// file named by "--config-file" when that option is given, otherwise the file
// "vintrel.ini" in the per-user settings folder. Both are wxFileConfig files;
// nothing here needs a window.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/newest_wins.h"

namespace settings {

// The value of `option` on the command line: the argument after the first
// argument that equals it exactly, or nothing when it is missing or last.
bool commandLineValue(const std::vector<std::string>& args, const std::string& option, std::string& value);

// True when `option` stands on the command line (matched exactly).
bool commandLineHas(const std::vector<std::string>& args, const std::string& option);

// The default store's file: "vintrel.ini" in the per-user settings folder.
std::filesystem::path defaultSettingsFilePath();

// Makes the store of the file `file` (created at the first flush) the
// process-wide one, replacing and deleting any earlier one.
void useSettingsFile(const std::filesystem::path& file);

// Chooses the store from the command line ("--config-file" or the default).
void chooseSettingsStore(const std::vector<std::string>& args);

// The per-user local data folder of the program (not created here).
std::filesystem::path userDataFolder();

// Writes the settings file. The store's text is taken on the thread that
// owns the store (in memory, cheap) and handed over here; the write itself is
// the platform's durable write (side file, flush, rename), which may wait on
// the disk and so runs where the write runner sends it. The newest text put
// wins: a write under way finishes, the texts put meanwhile collapse into the
// last one, and the file never holds a mix of two texts.
class StoreWriter {
public:
    // Takes `text` as the newest text of `file` (any thread).
    void put(const std::filesystem::path& file, std::string text) { newest_.put(file, std::move(text)); }
    // Writes the newest text unless it is written already, after any write
    // under way (any thread; writes never overlap). The result of writing the
    // newest text, also when another call wrote it.
    std::error_code writeNewest();
    // A text was put that is not written yet.
    bool pending() const { return newest_.pending(); }

private:
    NewestWins<std::error_code> newest_;
};

// The writer of the process's settings file. Shared: a worker still writing
// keeps it alive.
std::shared_ptr<StoreWriter> storeWriter();

// Sees to it that storeWriter()->writeNewest() runs after a save (the main
// window's worker). Without one, a save writes on its own thread. The number
// hands the runner back to clearStoreWriteRunner.
int setStoreWriteRunner(std::function<void()> runner);
// Drops the runner `id` when it is still the one in use.
void clearStoreWriteRunner(int id);

// Saves the store: takes its text and hands it to the writer, then to the
// runner or, without one, writes it at once. False when there is no store or
// the text could not be taken, or when a write at once failed. A store that
// useSettingsFile did not make is flushed by its own means.
bool saveStore();

// Writes a text still waiting, on the calling thread, after a write under way
// (when the window closes, so that nothing saved is lost).
std::error_code finishStoreWrites();

}  // namespace settings
