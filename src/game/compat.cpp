/*
 * Checks a GTA V folder and the runtimes of the system it runs on, and reports the result as a
 * list of findings. runAll detects the game first, then loads the compatibility table for its
 * build and hands both to the checks, which append to one shared vector in the order they run.
 * When no game is found the mod checks are skipped, but the runtimes are still checked. The small
 * builders at the top give each finding its id, help page and repair, while the checks choose
 * severity and text from files present, file versions and registry values.
 */
#include "game/compat.h"


#include <cstdio>
#include <optional>
#include <stdexcept>

#include "foundation/helpers.h"
#include "game/gamedir.h"
#include "foundation/message.h"
#include "game/game_prefix.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "platform/wine_prefixes.h"
#include "platform/wine_registry.h"

namespace compat {

const char* const kScriptHookVPage = "https://www.dev-c.com/gtav/scripthookv/";
const char* const kCorvanePage = "https://www.lcpdfr.com/downloads/gta5mods/";
const char* const kScriptHookVDotNetPage = "https://github.com/scripthookvdotnet/scripthookvdotnet/releases";
const char* const kOpenIvPage = "https://openiv.com/";
const char* const kDotNetPage = "https://dotnet.microsoft.com/download/dotnet-framework/net48";
const char* const kVcRedistPage = "https://aka.ms/vs/17/release/vc_redist.x64.exe";

namespace {

std::wstring tr(const char* id) { return translateWide(id); }
// Versions and paths arrive as UTF-8 narrow strings while findings carry wide text, so they pass
// through here before being joined to a message.
std::wstring w(const std::string& utf8) { return wideFromUtf8(utf8); }

using gamedir::entryIn;

// An empty path is turned away before the system is asked. Links are followed, so a link to a file
// counts as a file and a link whose target is gone counts as absent. A failed stat also reads as
// absent, whatever its cause.
bool statFollow(const std::filesystem::path& path, platform::FileStatus& st) {
    return !path.empty() && platform::statPath(path, st, platform::Follow::yes) == 0;
}

bool isRegularIn(const std::filesystem::path& folder, const std::string& rel) {
    platform::FileStatus st;
    return statFollow(entryIn(folder, rel), st) && st.isFile();
}

bool isDirectoryIn(const std::filesystem::path& folder, const std::string& rel) {
    platform::FileStatus st;
    return statFollow(entryIn(folder, rel), st) && st.isFolder();
}

// The help page is optional and a null one becomes empty text. The repair fields are touched only
// when a kind is given, so a finding without a repair keeps the values makeFinding left in it;
// pass kind and argument together.
Finding line(std::int32_t severity, const std::wstring& area, const char* id, std::wstring title, std::wstring detail,
             const char* help = nullptr, std::int32_t repairKind = kRepairNone, const char* repairArg = nullptr) {
    Finding f = makeFinding(severity, area, std::move(title), std::move(detail), help ? help : "");
    f.id = id;
    if (repairKind != kRepairNone) {
        f.repairKind = repairKind;
        f.repairArg = repairArg;
    }
    return f;
}

// The lines of ScriptHookV and the ASI loader all carry its page and repair.
Finding shvLine(std::int32_t severity, const char* id, std::wstring title, std::wstring detail) {
    return line(severity, L"Script Hook", id, std::move(title), std::move(detail), kScriptHookVPage, kRepairPackage,
                "scripthookv");
}

// The findings on RAGE Plugin Hook use this too, because that program comes with the Corvane
// download: repairing either one means fetching the "corvane" package.
Finding corvaneLine(std::int32_t severity, const char* id, std::wstring title, std::wstring detail) {
    return line(severity, L"Corvane", id, std::move(title), std::move(detail), kCorvanePage, kRepairPackage, "corvane");
}

// Adds one line in either case, ok or error. The caller decides whether the loader matters at all
// for this folder.
void asiLoaderLine(const std::filesystem::path& folder, std::vector<Finding>& findings) {
    if (isRegularIn(folder, "dinput8.dll"))
        appendFinding(findings, line(kSeverityOk, L"Script Hook", "asi_loader.ok", L"ASI-loader (dinput8.dll)", L""));
    else
        appendFinding(findings, shvLine(kSeverityError, "asi_loader.missing", tr("ASI loader is missing"),
                                        tr("dinput8.dll is missing - without it neither ScriptHookV nor .asi files "
                                           "are loaded.")));
}

std::wstring versionOrUnknown(const std::string& version) {
    return L"Version " + (version.empty() ? w(trUtf8("unknown")) : w(version));
}

// The machine registry the game's runtimes are recorded in: the system's own
// on Windows, that of the game's Wine or Proton prefix elsewhere.
class MachineRegistry {
public:
    // Without a prefix the optional stays empty, and that alone makes dword read the system's own
    // registry.
    MachineRegistry() = default;
    explicit MachineRegistry(const std::filesystem::path& prefix) : prefix_(platform::PrefixRegistry(prefix)) {}

    // A number: 0 read, 1 not there (or another type), 2 the registry could
    // not be read (`problem` says why).
    int dword(const char* key, const char* name, std::uint32_t& value, std::string& problem) const {
        platform::RegistryValue v;
        std::error_code ec;
        if (prefix_)
            ec = prefix_->read(platform::RegistryRoot::localMachine, key, name, v, &problem);
        else
            ec = platform::readRegistryValue(platform::RegistryRoot::localMachine, key, name, v);
        // "Not found" is a real answer and gives 1, so the caller may report a runtime as missing.
        // Any other error gives 2, which must not be reported as missing, because nothing is known
        // then.
        if (ec) {
            if (platform::toWinError(ec) == platform::kErrFileNotFound) return 1;
            // A reason already in `problem`, from the prefix reader or from an earlier call with
            // the same string, is not replaced here. Otherwise the text names where the value was
            // looked for: the prefix's system.reg or the key under HKEY_LOCAL_MACHINE.
            if (problem.empty())
                problem = (prefix_ ? (prefix_->prefix() / "system.reg").string() + ": " : std::string("HKEY_LOCAL_MACHINE\\") + key + ": ") +
                          ec.message();
            return 2;
        }
        // A value of another type counts as absent, and `value` keeps what the caller put in it.
        if (v.type != platform::RegistryType::dword) return 1;
        value = v.number;
        return 0;
    }

private:
    std::optional<platform::PrefixRegistry> prefix_;
};

}  // namespace

// Looks at the direct entries of one folder, not below them. Only the file's extension is lowered
// before comparing, so `extension` must be passed in lower case with its dot: ".dll" matches
// "Plugin.DLL", but ".DLL" would match nothing. A missing folder gives false, while a listing that
// breaks off halfway throws.
bool hasFileWithExtension(const std::filesystem::path& folder, const std::filesystem::path& subfolder,
                          const std::string& extension) {
    // "." stands for the folder itself and is not looked up as an entry. Other subfolders go to
    // entryIn with forward slashes on each platform.
    const std::filesystem::path where =
        subfolder == "." ? folder : entryIn(folder, subfolder.generic_string());
    platform::FileStatus st;
    if (!statFollow(where, st) || !st.isFolder()) return false;
    std::error_code ec;
    std::filesystem::directory_iterator it(where, ec), end;
    if (ec) return false;  // a folder that cannot be listed counts as empty
    // On an error increment sets `ec` and turns the iterator into the end iterator, so the loop
    // stops just as it does after the last entry. Only the test of `ec` after the loop tells the
    // two apart.
    for (; it != end; it.increment(ec)) {
        const std::filesystem::path entry = it->path();
        platform::FileStatus est;
        if (statFollow(entry, est) && est.isFile() && toLower(entry.extension().string()) == extension)
            return true;
    }
    // Returning false here would claim that no such file exists although part of the folder was
    // not seen. A match found before the error has already returned true.
    if (ec) throw std::runtime_error("Could not list the folder " + where.string() + ": " + ec.message());
    return false;
}

// Tells whether the folder holds .asi files other than the two that have checks of their own.
// Listing errors are handled as in hasFileWithExtension: false if the folder cannot be opened, an
// exception if the listing breaks off.
bool hasAsiPlugins(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        const std::string name = toLower(it->path().filename().string());
        // The length test comes first so that size() - 4 cannot wrap around, and it also drops a
        // file named just ".asi". For "trainer.asi", 11 characters long, the comparison starts at
        // position 7.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".asi") != 0) continue;
        // These names are compared in lower case because `name` was lowered above. checkOpenIv and
        // checkScriptHookVDotNet report on them, and ScriptHookVDotNet.asi already leads to the
        // stronger error in checkScriptHookV.
        if (name == "openiv.asi" || name == "scripthookvdotnet.asi") continue;
        platform::FileStatus st;
        if (statFollow(it->path(), st) && st.isFile()) return true;
    }
    if (ec) throw std::runtime_error("Could not list the folder " + folder.string() + ": " + ec.message());
    return false;
}

// Reports on the game itself and on whether the compatibility table can be used for its build. The
// other checks fall back to weaker rules without the table, so its absence is a note and not an
// error.
void checkGame(const Request& request, const GameInfo& game, std::vector<Finding>& findings) {
    const std::wstring area = tr("Game");
    if (!game.found) {
        appendFinding(findings, line(kSeverityError, area, "game.missing", tr("GTA V not found"),
                                     tr("Neither GTA5.exe nor GTA5_Enhanced.exe exists in ") +
                                         w(request.gameFolder.string())));
        return;
    }
    // The return ends this check only. runAll looks at `found` alone, so the mod checks still run
    // for an Enhanced folder.
    if (game.enhanced) {
        appendFinding(findings, line(kSeverityError, area, "game.enhanced", tr("GTA V Enhanced detected"),
                                     tr("This version of Vintrel only supports GTA V Legacy. Install the Legacy "
                                        "version through your launcher.")));
        return;
    }
    appendFinding(findings, line(kSeverityOk, area, "game.ok", L"GTA V Legacy", versionOrUnknown(game.version)));
    if (isRegularIn(request.gameFolder, "GTA5_BE.exe"))
        appendFinding(findings,
                      line(kSeverityNote, area, "game.battleye", tr("BattlEye is installed"),
                           tr("Mods only work when the game is started without BattlEye (story mode). Start through "
                              "RAGEPluginHook.exe, or with -nobattleye if you start the game directly.")));
    // With no known build there is nothing to look up, so neither note about the table is given.
    if (game.build == 0) return;
    platform::FileStatus st;
    // A table that is not there and a table without this build both end as "not found" when
    // loaded, so the file is tested first to give each case its own note. The load in the next
    // branch serves only this question; runAll loads the table again for the other checks.
    if (request.compatJson.empty() || platform::statPath(request.compatJson, st, platform::Follow::yes) != 0) {
        appendFinding(findings, line(kSeverityNote, area, "compat.missing", tr("Compatibility table missing"),
                                     tr("compat.json does not exist next to the program. The version requirements "
                                        "for ScriptHookV/RPH/Corvane are therefore only checked approximately.")));
    } else if (!loadCompatTable(request.compatJson, game.build).found) {
        appendFinding(findings, line(kSeverityNote, area, "compat.build_unknown",
                                     tr("The game build is not in the compatibility table"),
                                     tr("Build ") + std::to_wstring(game.build) +
                                         tr(" is missing from compat.json. Update the table for exact version "
                                            "requirements.")));
    }
}

// With ScriptHookV.dll present, the line depends on its version or, if that cannot be read, on
// file times. With the DLL absent, the severity depends on what in the folder needs it.
void checkScriptHookV(const std::filesystem::path& folder, const GameInfo& game, const CompatTable& table,
                      std::vector<Finding>& findings) {
    const std::filesystem::path dll = entryIn(folder, "ScriptHookV.dll");
    platform::FileStatus dllStat;
    if (statFollow(dll, dllStat) && dllStat.isFile()) {
        const std::string installed = getFileVersion(dll);
        // The table's minimum goes first. Without one the game's own version takes its place,
        // which is only a rough guide and therefore leads to a warning at most.
        const bool fromTable = table.found && !table.scripthookvMin.empty();
        const std::string required = fromTable ? table.scripthookvMin : game.version;
        // Both versions must be known to call the DLL old. If the table asks for 1.0.3000.0 and
        // 1.0.2900.0 is installed, the result is an error when the table marks the requirement as
        // documented and a warning otherwise. The same gap against the game's version is a
        // warning.
        if (!installed.empty() && !required.empty() && compareVersions(installed, required) < 0) {
            if (fromTable && table.scriptHookVDocumented)
                appendFinding(findings, shvLine(kSeverityError, "scripthookv.too_old", tr("ScriptHookV is too old"),
                                                tr("Installed: ") + w(installed) + tr(", required: ") + w(required) +
                                                    tr(". The game crashes or mods are not loaded.")));
            else if (fromTable)
                appendFinding(findings,
                              shvLine(kSeverityWarning, "scripthookv.maybe_old", tr("ScriptHookV may be too old"),
                                      tr("Installed: ") + w(installed) + tr(". The compatibility table lists ") +
                                          w(required) +
                                          tr(" for this game build. An older ScriptHookV may not work with it.")));
            else
                appendFinding(findings,
                              shvLine(kSeverityWarning, "scripthookv.maybe_old", tr("ScriptHookV may be too old"),
                                      tr("Installed: ") + w(installed) + tr(". The game is version ") +
                                          w(game.version) +
                                          tr(". A ScriptHookV older than the game may not work with it.")));
        } else if (!installed.empty()) {
            // This is also reached when no required version is known, so "ok" here means installed
            // with a readable version and not shown to be too old.
            appendFinding(findings, line(kSeverityOk, L"Script Hook", "scripthookv.ok", L"ScriptHookV",
                                         L"Version " + w(installed)));
        } else {
            // The version could not be read, so modification times stand in for it: a DLL last
            // changed before the game's exe may predate the current build.
            platform::FileStatus exeStat;
            const bool exeTime = statFollow(game.exe, exeStat);
            const auto before = [](const platform::FileStatus& a, const platform::FileStatus& b) {
                return a.modifiedNs < b.modifiedNs;
            };
            // Only a strictly older DLL gives the warning. With times 100 for the DLL and 200 for
            // the exe it is given; with 200 and 200, or with no time for the exe, the line is ok
            // with an unknown version.
            if (!exeTime || !before(dllStat, exeStat))
                appendFinding(findings, line(kSeverityOk, L"Script Hook", "scripthookv.ok",
                                             tr("ScriptHookV installed"), tr("Version unknown")));
            else
                appendFinding(findings,
                              shvLine(kSeverityWarning, "scripthookv.maybe_old", tr("ScriptHookV may be too old"),
                                      tr("ScriptHookV.dll is older than the game's exe file, and its version cannot "
                                         "be read. Check that it supports build ") +
                                          std::to_wstring(game.build) + L"."));
        }
        // ScriptHookV.dll is itself loaded through dinput8.dll, so the loader is reported whenever
        // the DLL is there, whatever its version.
        asiLoaderLine(folder, findings);
        return;
    }
    // From here on the DLL is absent. Script files or ScriptHookVDotNet.asi cannot work without
    // it, which is an error; other .asi plugins may or may not need it, which is a warning; with
    // neither it is a note. The error and the warning share one id, so the id alone does not tell
    // the severity.
    const bool needed = isRegularIn(folder, "ScriptHookVDotNet.asi") || hasFileWithExtension(folder, "scripts", ".dll");
    if (needed)
        appendFinding(findings, shvLine(kSeverityError, "scripthookv.missing", tr("ScriptHookV is missing"),
                                        tr("ScriptHookVDotNet and the scripts in scripts/ need ScriptHookV.dll, and "
                                           "are not loaded without it.")));
    else if (hasAsiPlugins(folder))
        appendFinding(findings, shvLine(kSeverityWarning, "scripthookv.missing", tr("ScriptHookV is missing"),
                                        tr("There are .asi plugins in the game folder. Most .asi plugins need "
                                           "ScriptHookV.dll. Corvane itself does not.")));
    else
        appendFinding(findings,
                      shvLine(kSeverityNote, "scripthookv.not_installed", tr("ScriptHookV is not installed"),
                              tr("Corvane itself does not need ScriptHookV. It is needed for .asi plugins, "
                                 "ScriptHookVDotNet and the plugins that say so.")));
    // Here any .asi file counts, OpenIV.asi included, since each needs the loader. If there is
    // none, the loader is mentioned only when it is installed, so a folder without .asi files gets
    // no error about it.
    if (hasFileWithExtension(folder, ".", ".asi"))
        asiLoaderLine(folder, findings);
    else if (isRegularIn(folder, "dinput8.dll"))
        asiLoaderLine(folder, findings);
}

// Gives one line for RAGE Plugin Hook and one for Corvane, independently of each other, so a
// folder lacking both shows both errors.
void checkCorvane(const std::filesystem::path& folder, const GameInfo& game, const CompatTable& table,
                  std::vector<Finding>& findings) {
    (void)game;
    const std::filesystem::path rph = entryIn(folder, "RAGEPluginHook.exe");
    if (isRegularIn(folder, "RAGEPluginHook.exe")) {
        const std::string installed = getFileVersion(rph);
        // Being too old needs a table entry and a readable version. If either is missing the line
        // is ok, with "unknown" in place of an unreadable version.
        if (table.found && !table.rphMin.empty() && !installed.empty() && compareVersions(installed, table.rphMin) < 0)
            appendFinding(findings, corvaneLine(kSeverityError, "rph.too_old", tr("RAGE Plugin Hook is too old"),
                                                tr("Installed: ") + w(installed) + tr(", required: ") + w(table.rphMin)));
        else
            appendFinding(findings,
                          line(kSeverityOk, L"Corvane", "rph.ok", L"RAGE Plugin Hook", versionOrUnknown(installed)));
    } else {
        appendFinding(findings, corvaneLine(kSeverityError, "rph.missing", tr("RAGE Plugin Hook is missing"),
                                            tr("RAGEPluginHook.exe is needed to start Corvane. It is included in the "
                                               "Corvane download.")));
    }
    if (isRegularIn(folder, "plugins/Corvane.dll")) {
        const std::string installed = getFileVersion(entryIn(folder, "plugins/Corvane.dll"));
        int n[4] = {0, 0, 0, 0};
        // The return value counts the numbers read, and parts that are not there stay 0. An empty
        // version gives EOF, which is negative and so fails the test for three numbers below.
        const int read = std::sscanf(installed.c_str(), "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]);
        // The error is kept for versions in full form compared with a documented minimum.
        // "0.4.9110.1" yields four numbers with 9110 in third place and qualifies; "0.4.9" has 9
        // there and does not. A version that fails any of these conditions can still get the
        // warning of the next branch.
        if (table.found && !installed.empty() && !table.corvaneMin.empty() && read >= 3 && n[2] >= 1000 &&
            compareVersions(installed, table.corvaneMin) < 0 && table.corvaneDocumented)
            appendFinding(findings, corvaneLine(kSeverityError, "corvane.too_old", tr("Corvane is too old"),
                                                tr("Installed: ") + w(installed) + tr(", required: ") +
                                                    w(table.corvaneMin)));
        else if (table.found && isOlderThan(installed, table.corvaneMin))
            appendFinding(findings,
                          corvaneLine(kSeverityWarning, "corvane.maybe_old", tr("Corvane may be too old"),
                                      tr("Installed: ") + w(installed) + tr(". The version history of Corvane lists ") +
                                          w(table.corvaneMin) +
                                          tr(" for this game build. An older Corvane may not work with it.")));
        else
            appendFinding(findings, line(kSeverityOk, L"Corvane", "corvane.ok", L"Corvane", versionOrUnknown(installed)));
    } else {
        // Both texts belong to the same finding. Plugins in plugins/Corvane show that an
        // installation was begun or damaged, so the text mentions them.
        appendFinding(findings, corvaneLine(kSeverityError, "corvane.missing", tr("Corvane is missing"),
                                            hasFileWithExtension(folder, "plugins/Corvane", ".dll")
                                                ? tr("There are plugins in plugins/Corvane but Corvane.dll is missing.")
                                                : tr("plugins/Corvane.dll was not found.")));
    }
}

// Works from the .asi file, which loads the rest. Without it and without .dll files in scripts/
// nothing is reported, because nothing in the folder asks for ScriptHookVDotNet.
void checkScriptHookVDotNet(const std::filesystem::path& folder, std::vector<Finding>& findings) {
    const bool scripts = hasFileWithExtension(folder, "scripts", ".dll");
    const bool asi = isRegularIn(folder, "ScriptHookVDotNet.asi");
    const bool v2 = isRegularIn(folder, "ScriptHookVDotNet2.dll");
    const bool v3 = isRegularIn(folder, "ScriptHookVDotNet3.dll");
    if (!asi) {
        if (scripts)
            appendFinding(findings, line(kSeverityError, L"Script Hook", "shvdn.missing",
                                         tr("ScriptHookVDotNet is missing"),
                                         tr("There are .dll files in scripts/ but ScriptHookVDotNet.asi is missing - "
                                            "they are not loaded."),
                                         kScriptHookVDotNetPage));
        return;
    }
    // One of the two runtime DLLs is enough. The .asi file with neither of them is an incomplete
    // installation.
    if (!v2 && !v3) {
        appendFinding(findings, line(kSeverityError, L"Script Hook", "shvdn.incomplete",
                                     tr("ScriptHookVDotNet incomplete"),
                                     tr("ScriptHookVDotNet.asi exists but neither ScriptHookVDotNet2.dll nor "
                                        "ScriptHookVDotNet3.dll does."),
                                     kScriptHookVDotNetPage));
        return;
    }
    // Lists the runtimes found, with a version for v3 only. Both present with a readable version
    // gives for example "v2 v3 (3.6.0)".
    std::wstring detail;
    if (v2) detail += L"v2 ";
    if (v3) {
        detail += L"v3";
        const std::string version = getFileVersion(entryIn(folder, "ScriptHookVDotNet3.dll"));
        if (!version.empty()) detail += L" (" + w(version) + L")";
    }
    appendFinding(findings, line(kSeverityOk, L"Script Hook", "shvdn.ok", L"ScriptHookVDotNet", detail));
}

// The mods folder and OpenIV.asi are useful only together. A folder without the plugin is an
// error, since its contents are not loaded; the plugin without a folder is a note; with neither
// there is no line, as OpenIV is optional.
void checkOpenIv(const std::filesystem::path& folder, std::vector<Finding>& findings) {
    const bool mods = isDirectoryIn(folder, "mods");
    const bool asi = isRegularIn(folder, "OpenIV.asi");
    if (mods && asi)
        appendFinding(findings, line(kSeverityOk, L"OpenIV", "openiv.ok", tr("OpenIV.asi + mods folder"), L""));
    else if (mods)
        appendFinding(findings, line(kSeverityError, L"OpenIV", "openiv.missing", tr("OpenIV.asi is missing"),
                                     tr("The mods folder exists but OpenIV.asi is missing - the contents of mods/ are "
                                        "not loaded. Install through OpenIV: Tools > ASI Manager."),
                                     kOpenIvPage));
    else if (asi)
        appendFinding(findings, line(kSeverityNote, L"OpenIV", "mods.missing", tr("The mods folder is missing"),
                                     tr("OpenIV.asi is installed but there is no mods folder.")));
}

void checkRuntimes(const std::filesystem::path& folder, std::vector<Finding>& findings) {
    // The runtimes are those of the system the game runs on: Windows itself,
    // or elsewhere the Wine or Proton prefix the game runs in.
    std::wstring unchecked;
    std::uint32_t release = 0;
    // Both start at 2, "could not be read", in the codes of MachineRegistry::dword. If no registry
    // is available they stay so, and the findings say "could not be checked" instead of "missing".
    int dotnet = 2, vcredist = 2;
    std::optional<MachineRegistry> registry;
    const bool native = platform::windowsProgramsRunNatively();
    if (native) {
        registry.emplace();
    } else {
        const gamedir::GamePrefix game = gamedir::prefixOfGame(folder);
        // Outside Windows, only a prefix that was found gives a registry to read. Otherwise
        // `registry` stays empty and the text for both notes is set here.
        if (game.found)
            registry.emplace(game.prefix.folder);
        else
            unchecked = tr("The game's Wine or Proton prefix was not found: ") + w(game.missing) + L".";
    }
    if (registry) {
        // All the reads below share this string, so one text explains whichever of them failed.
        std::string problem;
        dotnet = registry->dword("SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", release,
                                 problem);
        std::uint32_t installed = 0;
        vcredist = registry->dword("SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Installed",
                                   installed, problem);
        // The key can exist with Installed set to something other than 1. That counts as not
        // installed and so leads on to the second key.
        if (vcredist == 0 && installed != 1) vcredist = 1;
        // The second place is tried only after a clear "not there". A failed read stays 2, because
        // a miss in the other key could not prove that the runtime is missing.
        if (vcredist == 1) {
            vcredist = registry->dword(
                "SOFTWARE\\WOW6432Node\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Installed",
                installed, problem);
            if (vcredist == 0 && installed != 1) vcredist = 1;
        }
        if (dotnet == 2 || vcredist == 2)
            unchecked = (native ? tr("The registry could not be read: ")
                                                               : tr("The registry of the game's prefix could not be read: ")) +
                        w(problem) + L".";
    }
    // The failed read must be tested first: `release` is still 0 then and would otherwise pass for
    // an old version. With a value read, 461808 is below 528040 and gives the error, while 528040
    // itself is accepted.
    if (dotnet == 2)
        appendFinding(findings, line(kSeverityNote, L"System", "dotnet.unchecked",
                                     tr(".NET Framework 4.8 could not be checked"), unchecked, kDotNetPage));
    else if (dotnet == 1 || release < 528040)
        appendFinding(findings, line(kSeverityError, L"System", "dotnet.missing", tr(".NET Framework 4.8 is missing"),
                                     tr("RAGE Plugin Hook and Corvane require .NET Framework 4.8."), kDotNetPage));
    else
        appendFinding(findings, line(kSeverityOk, L"System", "dotnet.ok", L".NET Framework 4.8", L""));
    // Code 1 is what remains for the last branch: neither key reported the runtime as installed,
    // and no read failed on the way.
    if (vcredist == 2)
        appendFinding(findings, line(kSeverityNote, L"System", "vcredist.unchecked",
                                     tr("Visual C++ Redistributable (x64) could not be checked"), unchecked,
                                     kVcRedistPage));
    else if (vcredist == 0)
        appendFinding(findings, line(kSeverityOk, L"System", "vcredist.ok", L"Visual C++ Redistributable (x64)", L""));
    else
        appendFinding(findings, line(kSeverityError, L"System", "vcredist.missing",
                                     tr("Visual C++ Redistributable (x64) is missing"),
                                     tr("Needed by ScriptHookV and many plugins."), kVcRedistPage));
}

// The game must be detected first, because its build selects the table entry and its version and
// exe are used by checkScriptHookV. The findings keep the order of the calls. The folder listings
// can throw and nothing here catches that, so the caller then gets the exception and no partial
// list.
std::vector<Finding> runAll(const Request& request) {
    std::vector<Finding> findings;
    const GameInfo game = detectGame(request.gameFolder);
    checkGame(request, game, findings);
    if (game.found) {
        const CompatTable table = loadCompatTable(request.compatJson, game.build);
        checkScriptHookV(request.gameFolder, game, table, findings);
        checkCorvane(request.gameFolder, game, table, findings);
        checkScriptHookVDotNet(request.gameFolder, findings);
        checkOpenIv(request.gameFolder, findings);
    }
    // Stays outside the test for the game, since the runtimes can be looked up without it.
    checkRuntimes(request.gameFolder, findings);
    return findings;
}

}  // namespace compat
