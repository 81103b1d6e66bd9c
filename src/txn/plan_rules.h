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

#include "foundation/status.h"
#include "txn/tx_records.h"

namespace txjournal {

// Judges relative paths against one game folder; a parent folder on disk is
// judged once per checker.
class PathChecker {
public:
    explicit PathChecker(const std::filesystem::path& gameFolder) : gameFolder_(gameFolder) {}

    // The form of the path (1 to 1024 bytes, no leading or trailing "/", no
    // empty, "." or ".." element, no forbidden byte), then staysInside.
    bool checkRelativePath(const std::string& relative);
    // The parent folder, and the path itself when it is a link, stay inside
    // the game folder when links are followed.
    bool staysInside(const std::string& relative);

private:
    std::optional<std::filesystem::path> join(const std::string& relative);

    const std::filesystem::path& gameFolder_;
    std::map<std::string, bool> parents_;  // lower-case parent path -> stays inside
    std::filesystem::path canonicalRoot_;  // the game folder resolved, once per checker
    bool rootResolved_ = false;
};

// Success, or txjournal error 2 with the plan's state file path (of the id
// "invalid" when the plan's id is not valid).
fileops::Status checkPlanRules(const std::filesystem::path& gameFolder, const txengine::Plan& plan);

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
