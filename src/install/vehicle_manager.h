#pragma once
// The add-on vehicle packs of one game folder and its effective dlclist.xml.
//
// VehicleManager lists the pack folders of the effective dlcpacks folder as
// AddonPack records with the vehicles read out of each pack, marks a pack
// enabled when the effective dlclist.xml holds its line, enables and disables
// packs through the dlclist editor, removes a pack by taking its line out and
// then moving its folder into <game>/.vintrel/removed_addons (never deleted),
// and reports the dlclist lines that point nowhere or repeat and the spawn
// names that several enabled packs share.
//
// Packs come from mods and are treated as hostile input. Reading one pack is
// bounded by the caps below; a pack that goes past a cap simply yields fewer
// vehicles. Nothing is decrypted: an encrypted dlc.rpf is only flagged.
//
// The owner (the Vehicles view) runs one operation at a time; the manager
// holds no lock of its own between calls.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "install/dlclist.h"
#include "platform/fs.h"

namespace fileops {
class FileOps;
}
namespace procguard {
class ProcessLister;
}
namespace xml {
class Element;
}
namespace vehicle_data {
class FolderNames;
}

// Caps on what one pack may make the program read.
// Largest vehicles.meta read, loose or inside dlc.rpf; judged from the file's
// size (or the archive entry's recorded sizes) before anything is read.
inline constexpr std::uint64_t kMaxVehiclesMetaBytes = 16u * 1024u * 1024u;
// vehicles.meta entries of one dlc.rpf that are read at most.
inline constexpr std::size_t kMaxVehiclesMetaEntries = 64;
// All vehicles.meta bytes read out of one dlc.rpf together.
inline constexpr std::uint64_t kMaxVehiclesMetaBytesPerPack = 64u * 1024u * 1024u;
// Nested archives of one dlc.rpf opened for model names.
inline constexpr std::size_t kMaxNestedArchives = 256;
// Vehicles kept per pack.
inline constexpr std::size_t kMaxVehiclesPerPack = 4096;

// One vehicle of a pack.
struct AddonVehicle {
    std::string modelName;   // spawn name; from vehicles.meta, or a model file's name in lower case
    std::string gameName;    // empty for a name taken from a model file
    std::string handlingId;  // empty for a name taken from a model file
};

// One add-on pack folder.
struct AddonPack {
    std::string name;               // the folder's name
    std::filesystem::path folder;   // the folder
    bool enabled = true;            // the effective dlclist.xml holds "dlcpacks:/" + name + "/" exactly
    bool isPack = false;            // the folder holds dlc.rpf or content.xml
    std::vector<AddonVehicle> vehicles;
    bool hasContentXml = false;     // loose, or a file entry of dlc.rpf
    bool hasVehiclesMeta = false;   // a loose one was found, or an entry of dlc.rpf was read
    bool hasHandlingMeta = false;   // loose, or in dlc.rpf
    bool hasDlcRpf = false;
    bool dlcRpfEncrypted = false;
    bool inModsFolder = false;      // set only by the effective pack list for packs under mods
};

// A spawn name that several enabled packs define.
struct SpawnNameConflict {
    std::string name;                // as first met
    std::vector<std::string> packs;  // each once, byte order
};

// The last "/"-separated segment of an archive path, ASCII letters lowered.
std::string lowerFileName(std::string_view path);

class VehicleManager {
public:
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& text)>;

    VehicleManager();
    explicit VehicleManager(std::filesystem::path gameDir);

    std::filesystem::path gameDir;
    std::filesystem::path modsDir;  // <game>/mods
    std::vector<AddonPack> packs;   // of the last scan, in listing order
    DlcList dlcList;
    std::string lastError;          // why the last change failed

    // The file layer of removals (null: the system's) and the process list
    // that the guard reads (null: the system's). Test seams.
    fileops::FileOps* fileOps = nullptr;
    procguard::ProcessLister* processLister = nullptr;

    // Sets gameDir and modsDir; neither scans nor loads.
    void setGameDir(const std::filesystem::path& gameDir);

    // Rebuilds packs from the effective dlcpacks folder, in the platform's
    // sorted listing order. Reports "Scanning: " + name per folder and
    // "Scan complete: N addon packs found" at the end. File-system errors other
    // than "not found" are thrown as std::filesystem::filesystem_error.
    void scan(const Progress& progress, const std::atomic<bool>& cancel);

    // The record of any folder: its name, dlc.rpf and content.xml, vehicles and flags.
    // With `parentFd` (the folder's parent, held open by the caller) the
    // folder is opened relative to it by its last name.
    static AddonPack inspectPack(std::filesystem::path folder, int parentFd = platform::currentFolder);
    // Fills pack.vehicles and the data flags from pack.folder.
    static void readVehicles(AddonPack& pack);
    // One Item element of vehicles.meta.
    static AddonVehicle parseVehicleItem(const xml::Element& item);

    // enabled of every pack from dlcList as loaded.
    void markEnabled();

    // Adds or removes the packs' dlclist.xml lines, holding the game folder
    // (its mutex, its lock file, no blocking program) for the whole change.
    // False with lastError set when refused or failed.
    bool setPacksEnabled(const std::vector<std::string>& names, bool enable);
    bool setPackEnabled(const std::string& name, bool enable);
    // Takes the pack's line out, then moves its folder into
    // <game>/.vintrel/removed_addons. True when the folder was moved away.
    bool removePack(const std::string& name, const Progress& progress, const std::atomic<bool>& cancel);

    // Lines of the effective dlclist.xml that repeat an earlier pack (names
    // compared in lower case); the game's own packs are not counted.
    std::vector<std::string> findDuplicateLines() const;
    // Pack lines whose folder is in neither dlcpacks folder.
    std::vector<std::string> findMissingPackLines() const;
    // Model names that several enabled packs define.
    static std::vector<SpawnNameConflict> spawnNameConflicts(const std::vector<AddonPack>& packs);

    // Reads the game folder's effective dlclist.xml, first match wins:
    // mods/update/update.rpf/common/data/dlclist.xml and
    // mods/common/data/dlclist.xml as loose files (one that exists but does
    // not parse ends the search), then common/data/dlclist.xml inside
    // mods/update/update.rpf and inside update/update.rpf (encrypted archives
    // and archives without it are passed over).
    static bool readDlcList(const std::filesystem::path& gameDir, DlcList& list);

    // The loose dlclist.xml to use: the first that exists of
    // <mods>/update/update.rpf/common/data/dlclist.xml,
    // <mods>/common/data/dlclist.xml and
    // <game>/update/update.rpf/common/data/dlclist.xml, else the first.
    std::filesystem::path looseDlcListPath() const;
    // Fills dlcList from the loose list when there is one, else the effective list.
    bool loadDlcList();
    // <mods>/update/x64/dlcpacks when it exists, else <game>/update/x64/dlcpacks.
    std::filesystem::path dlcpacksDir() const;

private:
    // The three paths looseDlcListPath() looks at, in its order.
    std::array<std::filesystem::path, 3> looseDlcListCandidates() const;
    static void parseVehiclesFromRpf(AddonPack& pack);
    static void readPackData(AddonPack& pack, const vehicle_data::FolderNames& names);
    static void readPackArchive(AddonPack& pack, const vehicle_data::FolderNames& names);
    bool changeLines(const std::vector<std::string>& names, bool enable);
    bool movePackAway(const AddonPack& pack, std::filesystem::path& destination, std::string& error);
};
