/*
 * Runs the conflict checks over one game folder in a fixed order and supplies the text and finding
 * helpers they share. The steps hand data on through local variables: the pack scan fills the
 * base-game names and the pack list, the vehicle step reads dlclist.xml, and later steps work from
 * those results. A step moved ahead of the one that fills its input would run on empty data.
 * Findings gather in one vector in step order, and each step's outcome is reduced to a status that
 * decides whether the run goes on.
 */
#include "install/conflict_checker.h"

#include <utility>

#include "foundation/file_probe.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "install/addon_packs.h"
#include "platform/pe_image.h"

std::wstring formatNameList(const std::vector<std::string>& names, std::size_t limit) {
    std::wstring out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Reached only when there are more names than the limit, so exactly `limit` names get no
        // suffix. Six names with a limit of 4 give four names, then ", … (+2)".
        if (i == limit) {
            out += L", \u2026 (+";
            out += toWideDecimal(names.size() - limit);
            out += L")";
            break;
        }
        if (i != 0) out += L", ";
        out += wideFromUtf8(names[i]);
    }
    return out;
}

std::wstring toWideDecimal(std::uint64_t value) {
    std::wstring digits;
    // The body runs once even for 0, which gives "0" and not an empty text. Digits come lowest
    // first, so each goes in front: 407 grows as "7", "07", "407".
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

Finding makeFindingWithId(std::int32_t severity, const std::wstring& area, std::wstring title, std::wstring detail,
                          std::string id, std::int32_t repairKind, std::string repairArg) {
    Finding f = makeFinding(severity, area, std::move(title), std::move(detail));
    f.id = std::move(id);
    f.repairKind = repairKind;
    f.repairArg = std::move(repairArg);
    return f;
}

std::string readVersionString(const std::filesystem::path& file, std::u16string_view key) {
    return platform::peVersionStringOfFile(file, key);
}

// Both constructors only borrow the FileOps; the checker does not own it.
ConflictChecker::ConflictChecker(std::filesystem::path dir) : gameDir(std::move(dir)), ops_(&readOnlyFileOps()) {}
ConflictChecker::ConflictChecker(fileops::FileOps& ops, std::filesystem::path dir)
    : gameDir(std::move(dir)), ops_(&ops) {}

// The qualifier is needed: the bare name would find this member and call itself.
std::set<std::string> ConflictChecker::baseGamePackNames() const { return installer::baseGamePackNames(gameDir); }

std::vector<AddonPack> ConflictChecker::checkPackLocations(const std::set<std::string>& baseGamePacks,
                                                           std::vector<Finding>& findings) const {
    std::vector<std::string> foundTwice;
    std::vector<AddonPack> packs = installer::effectiveAddonPacks(gameDir, baseGamePacks, &foundTwice);
    if (!foundTwice.empty()) {
        appendFinding(findings,
                      makeFinding(kSeverityNote, translateWide("Vehicles"),
                                  translateWide("Addon packs exist in both the game folder and the mods folder"),
                                  translateWide("the mods version is used: ") + formatNameList(foundTwice, 6)));
    }
    return packs;
}

std::vector<AddonPack> ConflictChecker::listAddonPacks() const {
    // Takes the note about packs found twice, which a caller wanting only the list does not get.
    std::vector<Finding> dropped;
    return checkPackLocations(baseGamePackNames(), dropped);
}

ConflictCheckRun ConflictChecker::runConflictChecks(const Progress& progress, const std::atomic<bool>& stop) const {
    ConflictCheckRun run;
    std::vector<Finding>& findings = run.findings;
    std::set<std::string> baseNames;
    std::vector<AddonPack> packs;
    // The effective dlclist.xml, read by the vehicle check for both it and the list's check.
    DlcList list;
    // When false, both checks get a null pointer, which tells an unreadable list from an empty
    // one.
    bool listReadable = false;

    struct Step {
        const char* text;
        std::function<fileops::Status()> work;
    };
    const Step steps[] = {
        {"Scanning addon packs...",
         [&] {
             baseNames = baseGamePackNames();
             packs = checkPackLocations(baseNames, findings);
             return fileops::Status::ok();
         }},
        {"Checking vehicles...",
         [&] {
             listReadable = VehicleManager::readDlcList(gameDir, list);
             checkVehicles(packs, listReadable ? &list : nullptr, findings);
             return fileops::Status::ok();
         }},
        {"Checking dlclist.xml...",
         [&] {
             checkDlcList(packs, baseNames, listReadable ? &list : nullptr, findings);
             return fileops::Status::ok();
         }},
        {"Checking the install ledger...", [&] { return checkInstallLedger(findings); }},
        {"Checking plugins...", [&] { return checkPlugins(findings); }},
        {"Checking ASI files...", [&] { return checkAsi(findings); }},
        {"Checking ELS...", [&] { return checkEls(packs, findings); }},
    };
    const std::size_t count = sizeof steps / sizeof steps[0];
    for (std::size_t i = 0; i < count; ++i) {
        fileops::Status status;
        if (!progress) {
            status = fileops::Status(fileops::Op::none, fileops::makeErrorCode(fileops::Errc::badRequest));
        } else {
            progress(trUtf8(steps[i].text));
            try {
                // The pack scan returns no status, so a folder it cannot list arrives as an
                // exception. Only filesystem_error is converted here; other exceptions leave the
                // run.
                status = steps[i].work();
            } catch (const std::filesystem::filesystem_error& e) {
                status = fileops::Status(fileops::Op::listFolder, e.code(), e.path1(), e.path2());
            }
        }
        // Tested before the stop flag, so a failed step is reported as an error even when a stop
        // was requested.
        if (!status) {
            findings.clear();
            run.error = status;
            return run;
        }
        // With seven steps, the last has i = 6 and 7 < 7 is false, so a finished run is never
        // marked as stopped. A stopped run keeps its findings so far.
        if (i + 1 < count && stop.load()) {
            run.stopped = true;
            return run;
        }
    }
    return run;
}
