// The plugin and ASI parts of the conflict checks.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/file_probe.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "game/dotnet_refs.h"
#include "install/conflict_checker.h"
#include "install/dlclist.h"  // gamePath
#include "install/folder_listing.h"
#include "repair/corvane_plugins.h"

namespace {

constexpr std::size_t kNameLimit = 6;

// The loaders that load .asi files, looked for directly in the game folder.
const char* const kAsiLoaders[] = {"dinput8.dll",  "version.dll",   "winmm.dll", "dsound.dll",
                                   "xinput1_3.dll", "xinput1_4.dll", "d3d9.dll"};

// Files grouped by their lower-cased InternalName, each group in listing
// order; files without one are in no group.
std::map<std::string, std::vector<std::string>> groupByInternalName(const std::vector<std::filesystem::path>& files) {
    // An ordered map, so the findings built from it come out sorted by InternalName, whatever
    // order the files were listed in.
    std::map<std::string, std::vector<std::string>> groups;
    for (const std::filesystem::path& file : files) {
        // Lower-casing makes "MyPlugin" and "myplugin" one group. The InternalName is compared
        // because a renamed copy still carries it, which a comparison of file names would miss.
        const std::string internal = toLower(readVersionString(file, u"InternalName"));
        if (!internal.empty()) groups[internal].push_back(file.filename().string());
    }
    return groups;
}

// One finding for each group of the folder's .dll files with the same InternalName.
void checkDuplicatePlugins(std::vector<Finding>& findings, const std::wstring& area,
                           const std::vector<std::filesystem::path>& files, const std::wstring& label) {
    for (const auto& [internal, names] : groupByInternalName(files)) {
        // A group of one is the normal case: a plugin that exists once in the folder.
        if (names.size() < 2) continue;
        appendFinding(findings, makeFinding(kSeverityWarning, area,
                                            translateWide("The same plugin exists several times in ") + label,
                                            formatNameList(names, kNameLimit) + L" (InternalName: " +
                                                wideFromUtf8(internal) +
                                                translateWide("). Keep only the latest version.")));
    }
}

}  // namespace

// The leading :: selects the free function. Without it the name would find this member, which
// takes no argument, and the call would not compile.
std::vector<std::string> ConflictChecker::findCorvaneDll() const { return ::findCorvaneDll(gameDir); }

// Runs three checks in a row and appends what each finds. When a folder cannot be listed, its
// status is returned at once: findings added so far stay in the vector, and the remaining folders
// and the reference check are not run.
fileops::Status ConflictChecker::checkPlugins(std::vector<Finding>& findings) const {
    const std::wstring area = L"Plugins";

    // Police-mod plugins in the wrong folder, with the fix that moves them.
    if (const std::vector<std::string> misplaced = findCorvaneDll(); !misplaced.empty()) {
        appendFinding(findings, makeFindingWithId(kSeverityError, area,
                                                  translateWide("Corvane plugins are in the wrong folder"),
                                                  formatNameList(misplaced, kNameLimit) +
                                                      translateWide(" are in plugins/ but belong in plugins/Corvane/."),
                                                  "plugins.misplaced", kRepairInPlace, "plugins.move"));
    }

    // The same plugin twice in one folder.
    const std::pair<const char*, const wchar_t*> folders[] = {
        {"plugins/Corvane", L"plugins/Corvane"}, {"plugins", L"plugins"}, {"scripts", L"scripts"}};
    // Each folder is grouped by itself, so a copy in plugins and another in scripts never meet in
    // one group and are not reported as duplicates.
    for (const auto& [rel, label] : folders) {
        std::vector<std::filesystem::path> files;
        if (fileops::Status st = listFilesWithExtension(*ops_, gamePath(gameDir, rel), ".dll", files); !st) return st;
        checkDuplicatePlugins(findings, area, files, label);
    }

    // .NET references that are missing or older than referenced.
    std::vector<std::string> missing, older;
    // Each problem becomes one line of text, "plugin -> reference wanted". For kind 1 a file was
    // found but with another version, so the line also gets "(file found)" and goes to the older
    // list. Every other kind is treated as missing.
    for (const ReferenceProblem& p : collectPluginReferences(gameDir)) {
        std::string line = p.plugin + " -> " + p.reference + " " + formatAssemblyVersion(p.wanted);
        if (p.kind == 1) {
            line += " (" + p.foundFile + " " + formatAssemblyVersion(p.found) + ")";
            older.push_back(std::move(line));
        } else {
            missing.push_back(std::move(line));
        }
    }
    // All problems of one kind share one finding, so a plugin with five missing references does
    // not produce five entries. The ids differ so that the two kinds can be told apart without
    // reading the translated text.
    if (!missing.empty()) {
        appendFinding(findings,
                      makeFindingWithId(kSeverityWarning, area, translateWide("Plugins may be missing a file they need"),
                                        formatNameList(missing, kNameLimit) +
                                            translateWide(". Install the missing file (often a shared library such as "
                                                          "RAGENativeUI.dll, directly in the game folder) or remove "
                                                          "the plugin."),
                                        "plugins.dependency-missing"));
    }
    if (!older.empty()) {
        appendFinding(findings,
                      makeFindingWithId(kSeverityWarning, area, translateWide("Plugins need a newer version of a file"),
                                        formatNameList(older, kNameLimit) +
                                            translateWide(". The installed version may be too old. Update it."),
                                        "plugins.dependency-older"));
    }
    return fileops::Status::ok();
}

// Looks first for several loaders, then for copies of the same .asi. As in checkPlugins, a failed
// listing returns its status and leaves the loader finding in the vector.
fileops::Status ConflictChecker::checkAsi(std::vector<Finding>& findings) const {
    const std::wstring area = L"ASI";

    std::vector<std::string> loaders;
    for (const char* candidate : kAsiLoaders) {
        const std::filesystem::path file = gamePath(gameDir, candidate);
        // Candidates that are not in the game folder as a regular file drop out here, before any
        // version data is read.
        if (!installer::isRegularFollowed(file)) continue;
        // The string_view makes this a comparison of the characters; comparing the two char
        // pointers would not be reliable. dinput8.dll counts as a loader by its name alone.
        if (std::string_view(candidate) == "dinput8.dll") {
            loaders.emplace_back(candidate);
            continue;
        }
        // The other names belong to common Windows libraries, so such a file can be there for
        // another purpose. It counts as a loader when its description or product name contains
        // "asi". The space between the two strings keeps a match from forming across them, as "as"
        // followed by "i" would.
        const std::string text =
            toLower(readVersionString(file, u"FileDescription") + " " + readVersionString(file, u"ProductName"));
        if (text.find("asi") != std::string::npos) loaders.emplace_back(candidate);
    }
    // One loader is the expected state; the trouble starts when two of them each load the .asi
    // files.
    if (loaders.size() >= 2) {
        appendFinding(findings, makeFinding(kSeverityWarning, area, translateWide("Several ASI loaders"),
                                            formatNameList(loaders, kNameLimit) +
                                                translateWide(". Each .asi may be loaded several times - keep only "
                                                              "dinput8.dll.")));
    }

    std::vector<std::filesystem::path> files;
    if (fileops::Status st = listFilesWithExtension(*ops_, gameDir, ".asi", files); !st) return st;
    // Same grouping as for the plugins, but over the game folder itself and with its own wording,
    // hence not through checkDuplicatePlugins.
    for (const auto& [internal, names] : groupByInternalName(files)) {
        if (names.size() < 2) continue;
        appendFinding(findings,
                      makeFinding(kSeverityWarning, area, translateWide("The same ASI exists several times"),
                                  formatNameList(names, kNameLimit) + L" (InternalName: " + wideFromUtf8(internal) +
                                      L")."));
    }
    return fileops::Status::ok();
}
