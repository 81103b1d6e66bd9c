#pragma once
// The install of one plugin file or of the plugin files in an archive, from
// start to end on the caller's thread: unpack an archive into a private work
// folder, choose its plugin files of the chosen kind with their settings
// files, and install them as one guarded change with a safety snapshot. The
// Plugins view runs it on its worker and shows its end in the words given
// here.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "game/install_type.h"

namespace installer {

// The extension (".ini", lower case) and stem of a file name after any ":"
// is cut off; names "." and "..", and a name whose only "." is its first
// character, have no extension.
void splitName(const std::string& fileName, std::string& stem, std::string& extension);

struct InstallChoice {
    std::vector<std::filesystem::path> selected;
    std::size_t skipped = 0;
    std::string error;  // set when nothing may be installed
};
// The files of the unpacked archive to install, in the order given: the
// plugin files of the main extension and their settings files.
InstallChoice chooseInstallFiles(const std::vector<std::filesystem::path>& files, const std::string& mainExtension);

// Every regular file below `folder` in the platform's sorted order; links are
// neither followed nor listed. Throws std::filesystem::filesystem_error when
// a folder cannot be read.
std::vector<std::filesystem::path> listFilesSorted(const std::filesystem::path& folder);

// The private work folder of one kind of plugin change.
std::filesystem::path pluginWorkFolder(const char* kind);

// What the install needs.
struct PluginFileInstall {
    std::filesystem::path file;  // a plugin file, or an archive of them
    std::string folder;          // relative to the game folder; "" the game folder itself
    InstallType type = InstallType::unknown;
    std::string mainExtension;
    std::filesystem::path gameDir;
    std::filesystem::path snapshotDir;
    std::int32_t days = 30;
};
struct PluginFileInstalled {
    bool ok = false;
    // Not ok: what went wrong, in words. Ok: the change's own account when
    // it recorded no installation, else empty.
    std::string message;
    std::size_t files = 0;    // installed
    std::size_t skipped = 0;  // other files of the archive, not installed
    bool cancelled = false;   // stopped before anything was written
};
using PluginInstallProgress = std::function<void(std::uint64_t, std::uint64_t, const std::string&)>;
// `cancel` is looked at after the archive is unpacked and before anything
// is written: set, the install stops with nothing changed. `onExtracted` is
// called with the extraction folder while it exists (may be empty). The
// extraction folder goes on every way out, exceptions included.
PluginFileInstalled installPluginFile(const PluginFileInstall& input, const PluginInstallProgress& progress,
                                      const std::atomic<bool>& cancel,
                                      const std::function<void(const std::filesystem::path&)>& onExtracted = {});

// The end of an install from a file as the user reads it.
struct PluginInstallEnd {
    bool ok = false;
    bool cancelled = false;  // stopped before anything was written
    std::string text;
};
PluginInstallEnd pluginInstallEnd(const PluginFileInstalled& installed);
// The whole install of a chosen file, ended in words (the Plugins view's
// Install from file runs it on its worker).
PluginInstallEnd runPluginInstall(const PluginFileInstall& input, const PluginInstallProgress& progress,
                                  const std::atomic<bool>& cancel,
                                  const std::function<void(const std::filesystem::path&)>& onExtracted = {});

}  // namespace installer
