#pragma once
// The safety rules of a plan: relative paths that stay inside the game folder,
// new files and backups only in the transaction's own staging and backup
// folders, every file named once, checksums where they belong, steps numbered
// without gaps, a folder list that is exactly what the created files need,
// and folder identities that make sense. A plan that breaks any rule is
// refused as a whole with one error that does not say which rule failed.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/status.h"
#include "txn/tx_records.h"

namespace txjournal {

// What the game folder showed of relative paths, each looked at once on
// disk: for the plans of every journal judged in one read of a folder's
// status, which takes the folder as it stood at that read.
class GameFolderLooks {
public:
    explicit GameFolderLooks(const std::filesystem::path& gameFolder) : gameFolder_(gameFolder) {}
    GameFolderLooks(const GameFolderLooks&) = delete;
    GameFolderLooks& operator=(const GameFolderLooks&) = delete;

    // safeJoinCanonical of the path onto the game folder resolved accepts it.
    // `missing` (when given) is set when the answer came from a part of the
    // path found missing, itself or a leading one: nothing lies below it.
    bool joins(const std::string& relative, bool* missing = nullptr);
    // The game folder joined with the path is a link (its last element not
    // followed).
    bool isLink(const std::string& relative);

private:
    // Whether the path's form is one that joins check, and a leading part of
    // it was found missing (with only folders before): then it is new as a
    // whole, joins onto the folder as it stands and is no link.
    bool belowMissing(const std::string& relative);
    // The names of a folder whose children were found missing more than once
    // (the many transaction folders that a status read finds gone): a later
    // child that it does not hold is missing without a look on disk.
    struct Listing {
        int misses = 0;
        bool listed = false;
        bool usable = false;  // listed, and every name plain ASCII
        std::unordered_set<std::string> folded;  // the names in lower case
    };
    // Whether the path's first `at` components (the given names, all folders
    // and no link when they were resolved, joined in prefix_) hold no entry
    // named as component `at`, by the folder's listing; false when that is
    // not known.
    bool missingByListing(std::size_t at);
    // Notes that the folder of the first `at` components, found on disk as
    // `onDisk`, lacks component `at`; lists it at its second such miss.
    void notedMissing(std::size_t at, const std::filesystem::path& onDisk);

    const std::filesystem::path& gameFolder_;
    std::filesystem::path canonicalRoot_;  // the game folder resolved, once
    bool rootResolved_ = false;
    std::unordered_map<std::string, bool> joins_, links_;
    std::unordered_set<std::string> missing_;  // leading parts found missing, as the resolver names them
    std::unordered_map<std::string, Listing> listings_;  // by the folder's leading parts, as given
    std::vector<std::string> parts_;           // scratch
    std::string prefix_;                       // scratch
    std::string folded_;                       // scratch
};

// Judges relative paths against one game folder; a parent folder on disk is
// judged once per checker, and each path once per looks shared.
class PathChecker {
public:
    explicit PathChecker(const std::filesystem::path& gameFolder) : looks_(own_.emplace(gameFolder)) {}
    // Takes what `looks` (of the same game folder) found, and adds to it.
    explicit PathChecker(GameFolderLooks& looks) : looks_(looks) {}

    // The form of the path (1 to 1024 bytes, no leading or trailing "/", no
    // empty, "." or ".." element, no forbidden byte), then staysInside.
    bool checkRelativePath(const std::string& relative);
    // The parent folder, and the path itself when it is a link, stay inside
    // the game folder when links are followed.
    bool staysInside(const std::string& relative);

private:
    std::optional<GameFolderLooks> own_;  // when no looks are shared
    GameFolderLooks& looks_;
    struct Parent {
        std::string given;     // the parent as first given
        bool joins = false;    // stays inside
        bool missing = false;  // and was found missing, itself or a leading part
    };
    std::map<std::string, Parent> parents_;  // by the lower-case parent path
};

// Success, or txjournal error 2 with the plan's state file path (of the id
// "invalid" when the plan's id is not valid). With `looks` (of the same game
// folder), paths it has seen are not looked at again.
fileops::Status checkPlanRules(const std::filesystem::path& gameFolder, const txengine::Plan& plan,
                               GameFolderLooks* looks = nullptr);

// Whether every path of a plan that passed checkPlanRules still passes its
// checks against the game folder as it stands now (staysInside: where links
// lead), the only part of the rules that rests on more than the plan itself.
bool planPathsStillPass(GameFolderLooks& looks, const txengine::Plan& plan);

// The rules of one step of the plan with the given id.
fileops::Status checkPlanStep(PathChecker& checker, const txengine::Step& step, const std::string& id,
                              const std::filesystem::path& errorPath);
// The rules of the folder list; `files` holds the plan's lower-case file paths.
bool checkPlanFolders(PathChecker& checker, const txengine::Plan& plan, const std::set<std::string>& files);

// The path, lower-cased, begins with ".vintrel/".
bool isInWorkingFolder(const std::string& relative);
// The path, lower-cased, lies inside ".vintrel/<area>/<id>/" ("staging" or "backup").
bool isInTransactionFolder(const std::string& relative, const std::string& area, const std::string& id);
// 64 hex digits of either case.
bool isSha256Text(const std::string& text);
// Every element non-empty, not ending in "." or a space, and not a device name.
bool hasSafeComponents(const std::string& relative);
// The part before the last "/"; "" without one.
std::string parentOf(const std::string& relative);

}  // namespace txjournal
