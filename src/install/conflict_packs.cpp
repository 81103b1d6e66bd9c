// The add-on pack and dlclist.xml parts of the conflict checks.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "install/conflict_checker.h"
#include "install/dlclist.h"
#include "install/vehicle_manager.h"
#include "platform/fs.h"

namespace {

// Each list of pack names below goes through formatNameList with this same limit, so the findings
// stay alike in length.
constexpr std::size_t kNameLimit = 6;

}  // namespace

// Reads dlclist.xml from the game folder and hands the result to the overload below. A failed read
// is passed as a null pointer and not as an empty list, because the two mean different things
// there: null lets readable packs count as enabled, while an empty list enables none.
void ConflictChecker::checkVehicles(const std::vector<AddonPack>& packs, std::vector<Finding>& findings) const {
    DlcList list;
    checkVehicles(packs, VehicleManager::readDlcList(gameDir, list) ? &list : nullptr, findings);
}

// Sorts the packs into groups and then reports per group. It works from its arguments alone, so
// the caller decides which list applies. Findings are appended and what the vector already holds
// is left in place.
void ConflictChecker::checkVehicles(const std::vector<AddonPack>& packs, const DlcList* list,
                                    std::vector<Finding>& findings) const {
    const std::wstring area = translateWide("Vehicles");

    // The packs the effective dlclist.xml names; when it cannot be read, every
    // pack with a readable dlc.rpf counts as enabled.
    const bool listReadable = list != nullptr;
    std::set<std::string> listed;
    if (listReadable) {
        // Both sides of the later lookup are lower-cased, here and at pack.name, so a line
        // "dlcpacks:/MyCar/" enables a folder called "mycar". Repeated lines collapse in the set.
        for (const DlcList::Entry& e : list->entries) listed.insert(toLower(DlcList::packNameOf(e.line)));
    }

    std::vector<std::string> withoutRpf, encrypted;
    std::map<std::string, std::vector<std::string>> packsByModel;
    for (const AddonPack& pack : packs) {
        // The branch order puts a pack in at most one group: a missing dlc.rpf is tested before
        // encryption, and encryption before the list. A readable pack that the list does not name
        // falls through without a finding here, since a pack that is not enabled cannot clash with
        // another.
        if (!pack.hasDlcRpf) {
            withoutRpf.push_back(pack.name);
        } else if (pack.dlcRpfEncrypted) {
            encrypted.push_back(pack.name);
        } else if (!listReadable || listed.count(toLower(pack.name))) {
            // Model names already met in this pack. Without this set, a pack that names a model
            // twice would look like two packs. With "Police" and "POLICE" in pack A and "police"
            // in pack B, the model "police" gets the names A and B, not A, A and B.
            std::set<std::string> own;
            for (const AddonVehicle& v : pack.vehicles) {
                const std::string model = toLower(v.modelName);
                if (own.insert(model).second) packsByModel[model].push_back(pack.name);
            }
        }
    }

    bool duplicates = false;
    for (const auto& [model, names] : packsByModel) {
        // A single name means one pack owns the model. The map is ordered, so the findings come
        // out sorted by lower-cased model name.
        if (names.size() < 2) continue;
        duplicates = true;
        appendFinding(findings,
                      makeFinding(kSeverityError, area,
                                  translateWide("Model name '") + wideFromUtf8(model) +
                                      translateWide("' exists in several addon packs"),
                                  translateWide("Packs: ") + formatNameList(names, kNameLimit) +
                                      translateWide(". Only one of them is loaded - often with the wrong "
                                                    "handling/textures or a crash. Remove or disable all but one.")));
    }
    // These two groups were filled without asking the list, so packs that are not enabled appear
    // in them too.
    if (!withoutRpf.empty()) {
        appendFinding(findings, makeFinding(kSeverityWarning, area, translateWide("Addon folders without dlc.rpf"),
                                            formatNameList(withoutRpf, kNameLimit) +
                                                translateWide(". The game may hang while loading if they are listed "
                                                              "in dlclist.xml.")));
    }
    if (!encrypted.empty()) {
        appendFinding(findings,
                      makeFinding(kSeverityNote, area, translateWide("Encrypted dlc.rpf files could not be checked"),
                                  formatNameList(encrypted, kNameLimit)));
    }
    // The warnings about absent or encrypted dlc.rpf files do not hold this finding back; a
    // duplicate model does. With no packs there is nothing to confirm, and no finding is added.
    if (!duplicates && !packs.empty()) {
        appendFinding(findings, makeFinding(kSeverityOk, area,
                                            translateWide("No duplicate model names (") + toWideDecimal(packs.size()) +
                                                translateWide(" addon packs)"),
                                            std::wstring()));
    }
}

// Same split as for the vehicles: this overload does the reading, the next one the comparing, and
// null stands for a list that could not be read.
void ConflictChecker::checkDlcList(const std::vector<AddonPack>& packs, const std::set<std::string>& baseGamePacks,
                                   std::vector<Finding>& findings) const {
    DlcList list;
    checkDlcList(packs, baseGamePacks, VehicleManager::readDlcList(gameDir, list) ? &list : nullptr, findings);
}

// Compares list and disk in both directions: lines without a pack, then packs without a line.
// Names are looked up lower-cased, so baseGamePacks has to hold lower-case names or its entries
// will not be recognised.
void ConflictChecker::checkDlcList(const std::vector<AddonPack>& packs, const std::set<std::string>& baseGamePacks,
                                   const DlcList* list, std::vector<Finding>& findings) const {
    const std::wstring area = L"dlclist";
    if (!list) {
        // Without addon packs nobody needs the list, so failing to read it is not worth a finding.
        if (packs.empty()) return;
        platform::FileStatus st;
        // The list is unreadable in both cases; whether update.rpf can be found decides which
        // explanation the user gets. A result of 0 means the file is there.
        if (platform::statPath(gamePath(gameDir, "mods/update/update.rpf"), st) == 0) {
            appendFinding(findings, makeFinding(kSeverityNote, area, translateWide("dlclist.xml could not be read"),
                                                translateWide("mods/update/update.rpf is still Rockstar-encrypted. "
                                                              "Once it has been edited in OpenIV the check can read "
                                                              "it.")));
        } else {
            appendFinding(findings,
                          makeFinding(kSeverityError, area, translateWide("mods/update/update.rpf is missing"),
                                      translateWide("There are addon packs but no update.rpf in the mods folder. "
                                                    "Without it dlclist.xml cannot be changed and the addon vehicles "
                                                    "are not loaded.")));
        }
        // Everything after this point dereferences the list.
        return;
    }

    std::set<std::string> onDisk;
    for (const AddonPack& pack : packs) onDisk.insert(toLower(pack.name));
    std::set<std::string> seen;
    // Traced for the lines a, b, A with only pack a on disk: a is new and present, b is new and
    // goes to missing, A lower-cases to a and goes to duplicates.
    std::vector<std::string> missing, duplicates, notEnabled;
    for (const DlcList::Entry& e : list->entries) {
        const std::string name = toLower(DlcList::packNameOf(e.line));
        // Skipped before the insert into seen, so base game lines count neither as missing or
        // duplicate nor in the number of custom packs reported at the end.
        if (baseGamePacks.count(name)) continue;
        // The disk is checked at the first sight of a name, so an absent pack listed twice appears
        // once in missing and once in duplicates. A name listed three times appears twice in
        // duplicates.
        if (seen.insert(name).second) {
            if (!onDisk.count(name)) missing.push_back(name);
        } else {
            duplicates.push_back(name);
        }
    }
    for (const AddonPack& pack : packs) {
        // Keeps the folder's own spelling, while missing and duplicates hold the lower-cased
        // names.
        if (!seen.count(toLower(pack.name))) notEnabled.push_back(pack.name);
    }

    if (!missing.empty()) {
        appendFinding(findings,
                      makeFinding(kSeverityError, area, translateWide("dlclist.xml points to packs that are missing"),
                                  formatNameList(missing, kNameLimit) +
                                      translateWide(". The game may get stuck on the loading screen - remove the "
                                                    "lines.")));
    }
    if (!duplicates.empty()) {
        appendFinding(findings, makeFinding(kSeverityWarning, area, translateWide("Duplicate lines in dlclist.xml"),
                                            formatNameList(duplicates, kNameLimit)));
    }
    if (!notEnabled.empty()) {
        appendFinding(findings, makeFinding(kSeverityNote, area, translateWide("Addon packs that are not enabled"),
                                            formatNameList(notEnabled, kNameLimit) +
                                                translateWide(" exist on disk but not in dlclist.xml.")));
    }
    // Packs that are merely not enabled do not stop the OK finding, so it can stand next to the
    // note above. The number is that of distinct names outside the base game: the lines a and b
    // plus one base game line give 2.
    if (missing.empty() && duplicates.empty()) {
        appendFinding(findings, makeFinding(kSeverityOk, area,
                                            translateWide("dlclist.xml OK (") + toWideDecimal(seen.size()) +
                                                translateWide(" custom packs)"),
                                            std::wstring()));
    }
}
