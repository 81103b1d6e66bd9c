/*
 * Works out the old and new path for switching a plugin on or off or moving it to the backup
 * folder, then has that move carried out as one two-step transaction. setPluginEnabled and
 * removePlugin set the result's flags and choose the names, and movePlugin does the rest for both.
 * It tests the paths, the folders and the state of both files in turn, and the first failure ends
 * the run with a reason and a message. Only then does it build the steps and their digest and call
 * execute, which reports through the same RunResult.
 */
#include "repair/plugin_change.h"

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/pathrules.h"
#include "repair/approval.h"
#include "repair/plan_check.h"
#include "repair/preview.h"
#include "repair/snapshot_road.h"
#include "txn/path_policy.h"

namespace fs = std::filesystem;

namespace repair {
namespace {

constexpr std::size_t kEndingSize = 9;  // ".disabled"

// Leaves the flags alone that the public functions set beforehand, so a refused result still tells
// which kind of change was asked for.
void refuse(RunResult& result, std::int32_t reason, const std::string& message) {
    result.outcome = NotMade;
    result.reason = reason;
    result.message = message;
}

}  // namespace

bool hasDisabledEnding(const std::string& path) {
    // The size test must come first: with a shorter path the subtraction would wrap and substr
    // would throw.
    return path.size() >= kEndingSize && platform::equalsFolded(path.substr(path.size() - kEndingSize), ".disabled");
}

RunResult setPluginEnabled(const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
                           const std::string& pluginPath, bool enable, const RunOptions& options) {
    RunResult result;
    result.isPluginChange = true;
    std::string to;
    if (enable) {
        // A path that consists of the ending alone is refused too, because nothing would be left
        // as the new name.
        if (pluginPath.size() <= kEndingSize || !hasDisabledEnding(pluginPath)) {
            refuse(result, RequestRefused, trUtf8("This plugin is not disabled."));
            return result;
        }
        // "scripts/x.dll.disabled" becomes "scripts/x.dll".
        to = pluginPath.substr(0, pluginPath.size() - kEndingSize);
    } else {
        if (hasDisabledEnding(pluginPath)) {
            refuse(result, RequestRefused, trUtf8("This plugin is already disabled."));
            return result;
        }
        to = pluginPath + ".disabled";
    }
    // The name without the ending in both directions, as movePlugin requires for its plugin test.
    const std::string name = enable ? to : pluginPath;
    const std::string label = (enable ? "Enable plugin " : "Disable plugin ") + name;
    movePlugin(result, gameDir, snapshotDir, workRoot, pluginPath, to, name, label, options);
    return result;
}

RunResult removePlugin(const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
                       const std::string& pluginPath, const RunOptions& options) {
    RunResult result;
    result.isPluginChange = true;
    result.isPluginRemoval = true;
    // A disabled plugin can be removed as well. Its name loses the ending for the plugin test and
    // the label, while the file name in the backup folder keeps it.
    const std::string name = pluginPath.size() > kEndingSize && hasDisabledEnding(pluginPath)
                                 ? pluginPath.substr(0, pluginPath.size() - kEndingSize)
                                 : pluginPath;
    const std::size_t slash = pluginPath.rfind('/');
    const std::string fileName = slash == std::string::npos ? pluginPath : pluginPath.substr(slash + 1);
    std::string to;
    // Tries up to 100 names and stops at the first free one. For "plugins/x.asi" the first is
    // "_backup/", the time stamp and "_x.asi"; the next ones put "_1", "_2" and so on after the
    // stamp.
    for (int attempt = 0; attempt < 100 && to.empty(); ++attempt) {
        std::string candidate = "_backup/" + timeStamp();
        if (attempt > 0) candidate += "_" + std::to_string(attempt);
        candidate += "_" + fileName;
        // This only picks a name; movePlugin inspects the target again and refuses if it has been
        // taken by then.
        if (isAbsentInGame(gameDir, candidate)) to = candidate;
    }
    if (to.empty()) {
        refuse(result, PreviewChanged, trUtf8("No free name for the copy in the backup folder."));
        return result;
    }
    movePlugin(result, gameDir, snapshotDir, workRoot, pluginPath, to, name, "Remove plugin " + name, options);
    return result;
}

void movePlugin(RunResult& result, const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
                const std::string& from, const std::string& to, const std::string& pluginName,
                const std::string& label, const RunOptions& options) {
    // The plugin test uses pluginName because `from` or `to` may carry the ending or lie in the
    // backup folder. These tests need only the path texts and come before the first look at the
    // disk.
    if (!isSafeRelativePath(from) || !isSafeRelativePath(to) || isGameOwnFile(pluginName) || isGameOwnFile(to) ||
        !isPluginFile(pluginName)) {
        refuse(result, RequestRefused, trUtf8("This file cannot be changed by the program: ") + from);
        return;
    }
    if (!isLegacyGameExe(gameDir)) {
        refuse(result, PreviewChanged, trUtf8("The folder is not a GTA V Legacy installation."));
        return;
    }
    fs::path where;
    if (fix::linkOnTheWay(gameDir, where) || fix::checkPathTypes(gameDir, from, where) ||
        fix::checkPathTypes(gameDir, to, where)) {
        refuse(result, PreviewChanged,
               trUtf8("The game folder or the plugin's folder is reached through a link. Nothing was changed."));
        return;
    }
    // Tested both ways: neither folder may contain the other, and equal paths are refused too.
    if (snapshotDir.empty() || isSameOrInside(snapshotDir, gameDir) || isSameOrInside(gameDir, snapshotDir)) {
        refuse(result, PreviewChanged, trUtf8("The snapshot folder must not be inside the game folder."));
        return;
    }
    std::string installation;
    if (!installationId(gameDir, installation)) {
        refuse(result, PreviewChanged, trUtf8("The game folder could not be read."));
        return;
    }
    // An exception from the file layer while the files are read refuses the
    // change: nothing has been changed yet.
    GameFile current, target;
    try {
        CallFileOps files(options.fileOps);
        current = inspectGameFile(files.get(), gameDir, from);
        // The target is looked at only when the source can be used. Otherwise `target` keeps its
        // defaults, so the missing and notChangeable tests of `current` must stay ahead of the
        // target test.
        if (current.state != GameFile::missing && current.state != GameFile::notChangeable)
            target = inspectGameFile(files.get(), gameDir, to);
    } catch (...) {
        refuse(result, PreviewChanged, caughtText(std::current_exception()));
        return;
    }
    if (current.state == GameFile::missing) {
        refuse(result, PreviewChanged, trUtf8("The plugin file no longer exists: ") + from);
        return;
    }
    if (current.state == GameFile::notChangeable) {
        refuse(result, PreviewChanged, trUtf8("The plugin file cannot be changed: ") + from);
        return;
    }
    // Anything but a missing target refuses the move, including one that exists but cannot be
    // read, so no file is overwritten.
    if (target.state != GameFile::missing) {
        refuse(result, PreviewChanged, trUtf8("A file with that name already exists: ") + to);
        return;
    }
    if (current.state != GameFile::file) {
        refuse(result, PreviewChanged, trUtf8("The file could not be read, or another program is writing to it: ") + from);
        return;
    }

    // The remove comes first and the create second. Both carry the same hash and size, one as the
    // state before and the other as the state after, which makes the pair a pure move.
    std::vector<FileChange> changes(2);
    changes[0].kind = 2;
    changes[0].path = current.path;
    changes[0].beforeSha256 = current.sha256;
    changes[0].beforeSize = current.size;
    changes[1].kind = 1;
    changes[1].path = target.path;
    changes[1].afterSha256 = current.sha256;
    changes[1].afterSize = current.size;
    // The create step takes its bytes from the very file that the first step removes.
    changes[1].source = gameDir / current.path;

    // The digest covers the installation and each step with path, hashes and sizes, in the order
    // of `changes`. Another order or a single changed size gives another text.
    std::string text = "vintrel-plugin-toggle\t1\n" + installation + "\n";
    for (const FileChange& c : changes)
        text += stepLine(c.kind, c.path, c.beforeSha256, c.beforeSize, c.afterSha256, c.afterSize);
    const std::string digest = textDigest(text);
    if (digest.empty()) {
        refuse(result, PreviewChanged, trUtf8("The game folder could not be read."));
        return;
    }
    // The callback compares the transaction's plan with `changes`, which it holds by reference, so
    // the vector must not be altered or go away while execute runs.
    execute(result, gameDir, snapshotDir, workRoot, "plugin_toggle", label, "plugin_toggle", "before_plugin_toggle_",
            changes, [&changes](const txengine::Plan& plan) { return matchesApprovedSteps(changes, plan); },
            Confirmation{installation, digest}, true, options, {});
}

}  // namespace repair
