#pragma once
// The conflict checks of one game folder: problems between the things mods
// put there (add-on packs and dlclist.xml, the install ledger, plugins, ASI
// files, ELS configurations). Each problem is one Finding row; the checks
// only read. Nothing is cached: every call reads the disk afresh, and names
// are held in ordered sets and maps keyed by lower-case bytes, so the same
// folder gives the same findings in the same order on every run.
//
// Game-relative names are found without regard to letter case (the case
// resolver); folder listings come in the platform's order. A failure while
// listing a folder ends the check that met it: the pack listing throws it as
// std::filesystem::filesystem_error, the other checks return it as a status;
// the runner turns both into the run's failure.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fileops.h"
#include "game/finding.h"
#include "install/dlclist.h"
#include "install/vehicle_manager.h"  // AddonPack

// Names shown in a finding's detail: at most `limit`, joined by ", ", then
// ", … (+N)" for the N names not shown. No names give the empty text.
std::wstring formatNameList(const std::vector<std::string>& names, std::size_t limit);
// The decimal digits of a number as wide text.
std::wstring toWideDecimal(std::uint64_t value);
// A string such as u"InternalName" of a file's version resource, for its
// first language and code page; empty when there is none or the file cannot
// be read.
std::string readVersionString(const std::filesystem::path& file, std::u16string_view key);

// A finding with a stable id, and the Check view's repair when given.
Finding makeFindingWithId(std::int32_t severity, const std::wstring& area, std::wstring title, std::wstring detail,
                          std::string id, std::int32_t repairKind = 0, std::string repairArg = {});

// The result of a whole run.
struct ConflictCheckRun {
    // The findings in the order the checks made them; empty after a failure.
    std::vector<Finding> findings;
    // The failure of a step (it ended the run), or success.
    fileops::Status error;
    // The stop flag ended the run before its last step.
    bool stopped = false;
};

class ConflictChecker {
public:
    using Progress = std::function<void(const std::string&)>;

    explicit ConflictChecker(std::filesystem::path gameDir);
    // The same, listing folders and reading the ledger through `ops` (which must outlive it).
    ConflictChecker(fileops::FileOps& ops, std::filesystem::path gameDir);

    std::filesystem::path gameDir;

    // Runs every check in a fixed order, telling `progress` (required) before
    // each step what it checks, and returns after a step when `stop` is set
    // (a running step is never interrupted; after the last step the flag does
    // nothing). A failure of a step ends the run: the findings made so far are
    // dropped and the failure is returned. No progress callable is a failure
    // at the first step.
    ConflictCheckRun runConflictChecks(const Progress& progress, const std::atomic<bool>& stop) const;

    // The game's 38 own pack names, plus the folders of update/x64/dlcpacks
    // whose dlc.rpf opens as an encrypted archive; all lower-cased.
    std::set<std::string> baseGamePackNames() const;
    // The effective add-on pack list (base-game packs left out, the mods copy
    // of a pack in both dlcpacks folders in place of the other), with a note
    // naming the packs found in both.
    std::vector<AddonPack> checkPackLocations(const std::set<std::string>& baseGamePacks,
                                              std::vector<Finding>& findings) const;
    // The effective add-on pack list alone.
    std::vector<AddonPack> listAddonPacks() const;

    // Model names that several enabled packs define, pack folders without
    // dlc.rpf, encrypted packs.
    void checkVehicles(const std::vector<AddonPack>& packs, std::vector<Finding>& findings) const;
    // The effective dlclist.xml against the packs on disk: lines of missing
    // packs, repeated lines, packs not enabled, an unreadable list.
    void checkDlcList(const std::vector<AddonPack>& packs, const std::set<std::string>& baseGamePacks,
                      std::vector<Finding>& findings) const;
    // The same two with the effective dlclist.xml read once for both: `list`
    // is null when it cannot be read.
    void checkVehicles(const std::vector<AddonPack>& packs, const DlcList* list, std::vector<Finding>& findings) const;
    void checkDlcList(const std::vector<AddonPack>& packs, const std::set<std::string>& baseGamePacks,
                      const DlcList* list, std::vector<Finding>& findings) const;

    // The install ledger against the disk: a damaged ledger, installations that
    // replaced files of other registered installations, files gone or of
    // another size. Recorded paths that fail the path rules are not looked at
    // and count as missing.
    fileops::Status checkInstallLedger(std::vector<Finding>& findings) const;

    // The file names (sorted by bytes) of the police-mod plugins that lie
    // directly in plugins/ instead of plugins/Corvane/.
    std::vector<std::string> findCorvaneDll() const;
    // Misplaced police-mod plugins (with the fix that moves them), plugins
    // present several times in plugins/Corvane, plugins or scripts
    // (same InternalName), and .NET references missing or too old.
    fileops::Status checkPlugins(std::vector<Finding>& findings) const;
    // Several ASI loaders side by side, and .asi files present several times.
    fileops::Status checkAsi(std::vector<Finding>& findings) const;

    // ELS configurations: a missing configuration folder, files that are not
    // valid XML, and models that neither the base game nor any pack of
    // `packs` (enabled or not) defines.
    fileops::Status checkEls(const std::vector<AddonPack>& packs, std::vector<Finding>& findings) const;
    // The same once the known model names are gathered: a missing
    // configuration folder, configurations that are not valid XML, and
    // configurations for models in neither the base game nor `packModels`
    // (lower-case model names of the add-on packs).
    fileops::Status checkElsWithModels(const std::set<std::string>& packModels, std::vector<Finding>& findings) const;

    fileops::FileOps& ops() const { return *ops_; }

private:
    fileops::FileOps* ops_;
};
