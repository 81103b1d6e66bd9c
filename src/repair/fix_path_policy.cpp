/*
 * Guards what a repair plan depends on: the game folder as a whole and each single target below
 * it. Each check stops at its first refusal, so one call adds at most one blocker. For a target,
 * the tests that take only the relative path come before those that look below the game folder.
 */
#include "repair/fix_path_policy.h"

#include "foundation/message.h"
#include "foundation/helpers.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "txn/path_policy.h"

namespace fix {

namespace {

std::string utf8Of(const std::filesystem::path& path) { return platform::toDisplayUtf8(path.string()); }

}  // namespace

bool checkGameFolder(Plan& plan, const std::filesystem::path& gameFolder) {
    if (!isLegacyGameExe(gameFolder)) {
        plan.addBlocker(trUtf8("The folder is not a GTA V Legacy installation."));
        return false;
    }
    std::filesystem::path link;
    if (linkOnTheWay(gameFolder, link)) {
        plan.addBlocker(trUtf8("The game folder is reached through a link to another place: ") + utf8Of(link));
        return false;
    }
    return true;
}

bool checkTarget(Plan& plan, const std::filesystem::path& gameFolder, const std::string& relative) {
    if (!isSafeRelativePath(relative)) {
        plan.addBlocker(trUtf8("The path is not one this program writes to: ") + platform::toDisplayUtf8(relative));
        return false;
    }
    if (isGameOwnFile(relative)) {
        plan.addBlocker(trUtf8("This is one of the game's own files, which a repair never touches: ") + relative);
        return false;
    }
    std::filesystem::path link;
    // True means that a link was found, and `link` then names it for the message.
    if (checkPathTypes(gameFolder, relative, link)) {
        plan.addBlocker(trUtf8("A folder on the way to the file is a link to another place: ") + utf8Of(link));
        return false;
    }
    const std::filesystem::path target = gameFolder / relative;
    // isRegularFile is also false for a missing path, so existence is asked first; without that,
    // no new file could ever be added.
    if (platform::pathExists(target) && !isRegularFile(target)) {
        plan.addBlocker(trUtf8("A folder is in the place of a file: ") + relative);
        return false;
    }
    return true;
}

}  // namespace fix
