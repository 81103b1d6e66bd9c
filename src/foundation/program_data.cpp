/*
 * Finds the data files that belong to a program from the program's own path, and reports which of
 * them are absent. programDataFolderFor picks the folder; the other functions build on such a
 * folder, taking it as an argument or asking for the running program's. Nothing is cached, so each
 * call looks at the disk again.
 */
#include "foundation/program_data.h"

#include <system_error>

#include "foundation/helpers.h"
#include "foundation/message.h"

namespace fs = std::filesystem;

namespace {

// The error code keeps is_directory from throwing; a path that cannot be examined counts as no
// folder.
bool isFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

fs::path programDataFolderFor(const fs::path& program) {
    if (program.empty()) return {};
    const fs::path folder = program.parent_path();
    // "/usr/bin/vintrel" finds "/usr/share/vintrel" with the first candidate,
    // "/usr/libexec/vintrel/vintrel-gui" with the second.
    for (const fs::path& installed : {folder.parent_path() / "share" / "vintrel",
                                      folder.parent_path().parent_path() / "share" / "vintrel"})
        if (isFolder(installed)) return installed.lexically_normal();
    // Returned without a check of its contents; missingProgramData does that.
    return folder;
}

fs::path programDataFolder() { return programDataFolderFor(programPath()); }

fs::path programDataFilesFolder() {
    const fs::path folder = programDataFolder();
    // Appending to an empty path would give "data" relative to the working directory.
    return folder.empty() ? fs::path() : folder / "data";
}

std::vector<std::string> missingProgramData(const fs::path& dataFolder) {
    std::vector<std::string> missing;
    const fs::path compat = dataFolder / "data" / "compat.json";
    // An empty folder counts as missing at once, since the relative path might happen to exist in
    // the working directory.
    if (dataFolder.empty() || !isRegularFile(compat))
        missing.push_back(trUtf8("compat.json (looked for: ") + compat.string() +
                          trUtf8("): the checks cannot compare the versions of ScriptHookV, RAGE Plugin Hook and "
                                 "Corvane with the game's build."));
    const fs::path lang = dataFolder / "lang";
    if (dataFolder.empty() || !isFolder(lang))
        missing.push_back(trUtf8("the translation catalogues (looked for: ") + lang.string() +
                          trUtf8("): the program speaks English only."));
    return missing;
}

std::string missingProgramDataText(const fs::path& dataFolder) {
    const std::vector<std::string> missing = missingProgramData(dataFolder);
    if (missing.empty()) return {};
    std::string text = trUtf8("Some of Vintrel's data files were not found:");
    for (const std::string& line : missing) text += "\n  - " + line;
    text += "\n\n" + trUtf8("Install Vintrel again (its package, or cmake --install), or start it from its build "
                            "folder. A copied program needs the folders lang and data beside it.");
    return text;
}

std::vector<fs::path> programIconFiles(const fs::path& dataFolder) {
    std::vector<fs::path> installed, built;
    if (dataFolder.empty()) return {};
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const std::string n = std::to_string(size);
        const fs::path themed = dataFolder.parent_path() / "icons" / "hicolor" / (n + "x" + n) / "apps" / "vintrel.png";
        if (isRegularFile(themed)) installed.push_back(themed);
        const fs::path own = dataFolder / "icons" / ("vintrel-" + n + ".png");
        if (isRegularFile(own)) built.push_back(own);
    }
    // The two sets are never mixed: a single installed size is enough to leave out all the icons
    // of the build folder.
    return installed.empty() ? built : installed;
}
