#pragma once
// Finding GTA V installations on the machine, and the list of remembered game
// folders that the settings keep under "GameDirs".
//
// Sources, in this order: the Rockstar Games launcher's registry entry, the
// game's uninstall entry, the Steam libraries, the Epic Games Launcher's
// manifests, and common folders on every fixed drive.
//
// On this platform the launchers run in Wine or Proton prefixes
// (platform/wine_prefixes.h): the registry sources read the registry of every
// prefix found (and the stand-in of platform/registry.h), with each Windows
// path taken through the prefix's drives; the Steam libraries are those of
// the Linux clients (native and Flatpak, libraryfolders.vdf in both of its
// forms) and of a Steam for Windows inside a prefix; the Epic manifests are
// also those of each prefix's ProgramData, and Heroic's install folders count
// as Epic's; the common folders add each prefix's
// "C:\Program Files\Rockstar Games\Grand Theft Auto V" (Rockstar) and
// "C:\Program Files\Epic Games\GTAV" (Epic) and the folders of Lutris's games.
// The "fixed drives" are the mount points of the local fixed file systems.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"

// One installation found.
struct GameCandidate {
    std::filesystem::path folder;
    std::string label;          // "Rockstar", "Steam", "Epic", "Manual" or "Test"
    bool isGameFolder = true;   // passed gamedir::isGameFolder
    std::int32_t folderKind = 0;
};

namespace gamedir {

// The candidates of every source, repeats dropped, or the override list.
std::vector<GameCandidate> findInstallations();

// Replaces the whole search by a fixed list, for the rest of the process.
void setCandidateOverride(const std::vector<std::filesystem::path>& list);
// Gives the search back to the real places.
void clearCandidateOverride();

// Appends one source's candidates: each folder takes its final path (links
// resolved) when it can be opened, gets its kind, and is dropped when the
// result holds an equal path already.
void addCandidate(std::vector<GameCandidate>& result, const std::vector<GameCandidate>& batch);

std::vector<GameCandidate> fromRockstarRegistry();
std::vector<GameCandidate> fromUninstallKey();
std::vector<GameCandidate> fromSteam();
std::vector<GameCandidate> fromEpicManifests();
std::vector<GameCandidate> fromCommonFolders();
// The common folders of the given drives (fromCommonFolders with fixedDrives()).
std::vector<GameCandidate> fromCommonFoldersOn(const std::vector<std::string>& drives);

// The places the search looks in, short, for telling the user ("~" for the home).
std::vector<std::string> searchedPlaces();

// The Steam folders to read: the registry's, then the Linux client's.
std::vector<std::filesystem::path> steamFolders();
// The candidates of one Steam folder's libraries.
std::vector<GameCandidate> fromSteamFolder(const std::filesystem::path& steamFolder);

// The mount points of the local fixed file systems, sorted; the root is the
// empty text, so that a drive text followed by "/Games/GTAV" is a path.
std::vector<std::string> fixedDrives();

// One string value of the registry; "" on any failure, for another type, or
// for a value of more than 260 bytes with its terminating zero.
std::string readRegistryString(platform::RegistryRoot hive, const std::string& subKey, const std::string& valueName);

// The text that compares two folders without regard to case, separators or a
// trailing separator.
std::string folderKey(const std::filesystem::path& folder);
bool sameFolder(const std::filesystem::path& first, const std::filesystem::path& second);

// The folder first, then the other non-empty entries with another key, at most 10.
std::vector<std::filesystem::path> rememberFolder(const std::filesystem::path& folder,
                                                  const std::vector<std::filesystem::path>& list);
// Distinct Legacy folders of both lists, in order.
std::vector<std::filesystem::path> mergeGameFolders(const std::vector<std::filesystem::path>& first,
                                                    const std::vector<std::filesystem::path>& second);
// The stored text of the list ("|" between entries) and back.
std::string joinList(const std::vector<std::filesystem::path>& list);
std::vector<std::filesystem::path> splitList(const std::string& text);

}  // namespace gamedir
