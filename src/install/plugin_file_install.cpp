/*
 * Installs a plugin file, or the fitting files of an archive, as one change of the repair
 * executor. installPluginFile unpacks an archive into a held work folder, lists it with
 * listFilesSorted, lets chooseInstallFiles pick from the list and passes the picks on as source
 * and target pairs. Cancelling is possible until that change starts. pluginInstallEnd then turns
 * the result into the text for the user, and runPluginInstall joins both steps.
 */
#include "install/plugin_file_install.h"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/unpack.h"
#include "install/folder_listing.h"
#include "platform/heldfolder.h"
#include "platform/userdirs.h"
#include "repair/plugin_install.h"
#include "repair/run_result.h"

namespace installer {

namespace fs = std::filesystem;
using Progress = std::function<void(std::uint64_t, std::uint64_t, const std::string&)>;

void splitName(const std::string& fileName, std::string& stem, std::string& extension) {
    std::string name = fileName;
    // Cuts at the first colon, so "a.ini:x" is treated as "a.ini".
    if (const std::size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    extension.clear();
    stem = name;
    if (name == "." || name == "..") return;
    const std::size_t dot = name.rfind('.');
    // ".ini" keeps its whole name as the stem and gets no extension, while "a.b.dll" splits at the
    // last dot into "a.b" and ".dll".
    if (dot == std::string::npos || dot == 0) return;
    extension = name.substr(dot);
    stem = name.substr(0, dot);
}

// Works in two passes, because a settings file may be listed before the plugin it belongs to.
// mainExtension must be lower case with its dot, as it is compared with a lower-case extension.
InstallChoice chooseInstallFiles(const std::vector<fs::path>& files, const std::string& mainExtension) {
    InstallChoice choice;
    std::set<std::string> stems;
    for (const fs::path& file : files) {
        std::string stem, ext;
        splitName(file.filename().string(), stem, ext);
        if (toLower(ext) == mainExtension) stems.insert(toLower(stem));
    }
    std::set<std::string> taken;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        std::string stem, ext;
        splitName(name, stem, ext);
        const std::string lowerExt = toLower(ext);
        const bool main = lowerExt == mainExtension;
        // A settings file is taken only if a main file shares its stem, ignoring case. With ".dll"
        // as the main extension, "Foo.dll" and "foo.ini" are taken and "readme.xml" is counted as
        // skipped.
        const bool companion =
            (lowerExt == ".ini" || lowerExt == ".xml" || lowerExt == ".json") && stems.count(toLower(stem)) != 0;
        if (!main && !companion) {
            ++choice.skipped;
            continue;
        }
        // The chosen files all land in one folder without their subfolders, so "a/X.dll" and
        // "b/x.dll" would overwrite each other. The whole choice is dropped instead of picking
        // one.
        if (!taken.insert(toLower(name)).second) {
            choice.selected.clear();
            choice.error = trUtf8("The archive has more than one file named ") + name +
                           trUtf8(". Install it from the Install view, which shows the choices.");
            return choice;
        }
        choice.selected.push_back(file);
    }
    if (choice.selected.empty())
        choice.error = trUtf8("The archive contains no plugin file of the chosen kind, so nothing was installed.");
    return choice;
}

std::vector<fs::path> listFilesSorted(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const std::string& name : installer::listFolderNames(folder)) {
        const fs::path path = folder / name;
        // Looks at the entry itself and not at what a link points to, so a link is neither a
        // directory nor a regular file here and cannot lead the walk out of the folder.
        const fs::file_status status = fs::symlink_status(path);  // throws on failure
        if (fs::is_directory(status)) {
            const std::vector<fs::path> inner = listFilesSorted(path);
            files.insert(files.end(), inner.begin(), inner.end());
        } else if (fs::is_regular_file(status)) {
            files.push_back(path);
        }
    }
    return files;
}

fs::path pluginWorkFolder(const char* kind) {
    fs::path root;
    if (platform::workRoot(root)) root = platform::workRootPath();
    return root / kind;
}

// `progress` is called without a test and must not be empty, unlike onExtracted. Each early return
// leaves ok false with a message, and `extraction` cleans up as it goes out of scope.
PluginFileInstalled installPluginFile(const PluginFileInstall& input, const Progress& progress,
                                      const std::atomic<bool>& cancel,
                                      const std::function<void(const fs::path&)>& onExtracted) {
    PluginFileInstalled out;
    const auto stop = [&out] {
        out.cancelled = true;
        out.message = trUtf8("Cancelled.");
        return out;
    };
    // The extraction folder: a fresh private name in the user's own work
    // folder, held while in use and removed with everything in it on every
    // way out, exceptions included.
    platform::HeldFolder extraction;
    std::vector<fs::path> selected;
    std::size_t skipped = 0;
    if (isArchiveFileName(input.file)) {
        progress(0, 1, trUtf8("Extracting archive..."));
        // A true result means failure here.
        if (extraction.makeInWorkRoot("vintrel_install_")) {
            out.message = trUtf8("Could not extract the archive: ") + trUtf8("The work folder could not be made.");
            return out;
        }
        std::string error;
        if (!extractArchive(input.file, extraction.path(), error)) {
            out.message = trUtf8("Could not extract the archive: ") + error;
            return out;
        }
        if (onExtracted) onExtracted(extraction.path());
        // Unpacking can take long, so cancel is looked at right after it, before the files are
        // listed.
        if (cancel.load()) return stop();
        std::vector<fs::path> files;
        try {
            files = listFilesSorted(extraction.path());
        } catch (const fs::filesystem_error&) {
            out.message = trUtf8("The unpacked files could not all be read, so nothing was installed.");
            return out;
        }
        InstallChoice choice = chooseInstallFiles(files, input.mainExtension);
        if (!choice.error.empty()) {
            out.message = choice.error;
            return out;
        }
        selected = std::move(choice.selected);
        skipped = choice.skipped;
    } else {
        // A single file is installed as chosen, without a test of its extension, and nothing
        // counts as skipped.
        selected.push_back(input.file);
    }
    std::vector<repair::InstallItem> items;
    for (const fs::path& file : selected) {
        // Only the file name is kept: "sub/A.dll" with the folder "plugins" goes to
        // "plugins/A.dll", and with an empty folder to "A.dll".
        std::string target = input.folder.empty() ? file.filename().string()
                                                  : input.folder + "/" + file.filename().string();
        std::replace(target.begin(), target.end(), '\\', '/');
        items.push_back({target, file});
    }
    // The last look at cancel; from here on the change runs to its end, which keeps "cancelled"
    // meaning that nothing was written.
    if (cancel.load()) return stop();
    progress(0, 1, trUtf8("Installing..."));
    repair::InstallInfo info;
    info.name = input.file.stem().string();
    info.type = input.type;
    repair::RunOptions options;
    options.snapshotMode = 1;
    options.snapshotDays = input.days;
    options.now = 0;
    const repair::RunResult result = repair::installPlugin(input.gameDir, input.snapshotDir,
                                                           pluginWorkFolder("plugin_install"), info, items, options);
    // Must come after installPlugin, because the items' sources lie in this folder.
    extraction.remove();
    out.files = items.size();
    out.skipped = skipped;
    if (result.outcome != repair::Verified) {
        out.message = repair::describeResult(result);
        return out;
    }
    out.ok = true;
    // A verified change without an install id is still a success, but its own account replaces the
    // usual closing text.
    if (result.installId.empty()) out.message = repair::describeResult(result);
    return out;
}

namespace {

// Puts each count where the translation has its "%zu", in order; the
// translated text is never used as a format string.
std::string withCounts(std::string text, std::initializer_list<std::size_t> counts) {
    // The search goes on behind the value just put in, so each count takes the next place: "%zu of
    // %zu" with 3 and 5 becomes "3 of 5".
    std::size_t from = 0;
    for (const std::size_t count : counts) {
        const std::string value = std::to_string(count);
        const std::size_t at = text.find("%zu", from);
        // A translation that lacks a place gets the count added at its end, so no number is lost.
        if (at == std::string::npos) {
            text += ' ' + value;
            from = text.size();
            continue;
        }
        text.replace(at, 3, value);
        from = at + value.size();
    }
    return text;
}

}  // namespace

PluginInstallEnd pluginInstallEnd(const PluginFileInstalled& installed) {
    PluginInstallEnd end;
    end.ok = installed.ok;
    end.cancelled = installed.cancelled;
    // A message takes precedence even on success. The counts are shown only when there is none,
    // and the skipped files only when there were some.
    if (!installed.ok || !installed.message.empty())
        end.text = installed.message;
    else if (installed.skipped != 0)
        end.text = withCounts(trUtf8("Installation complete (%zu files). %zu other file(s) in the archive were not "
                                     "installed."),
                              {installed.files, installed.skipped});
    else
        end.text = withCounts(trUtf8("Installation complete (%zu files)."), {installed.files});
    return end;
}

PluginInstallEnd runPluginInstall(const PluginFileInstall& input, const Progress& progress,
                                  const std::atomic<bool>& cancel,
                                  const std::function<void(const fs::path&)>& onExtracted) {
    return pluginInstallEnd(installPluginFile(input, progress, cancel, onExtracted));
}

}  // namespace installer
