#pragma once
// The plans of the Check view's repairs: the file actions a repair would carry
// out inside the game folder, the reasons why it cannot be carried out, notes
// for the user and, for repairs from a downloaded package, what is known of
// the package. A plan changes nothing by itself; the Check view shows its
// preview, and only after the user agrees is it run as a guarded change.
//
// A move is two actions: an `Add` whose source is the file at its old place in
// the game folder, followed by a `Remove` of the old place; the transaction
// engine copies the file to its new place and removes the old one in one
// transaction.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/finding.h"

namespace fix {

enum ActionKind : std::int32_t { Add = 0, Replace = 1, Remove = 2, Leave = 3 };

struct Action {
    std::int32_t kind = Add;
    std::string target;             // relative to the game folder, "/" between components
    std::filesystem::path source;   // the new content (Add, Replace); empty otherwise
    std::uint64_t size = 0;         // of the source
    std::string installedVersion;   // of the file now at the target (Replace only)
    std::string newVersion;         // of the source
    std::string remark;
};

// Keeps a plan's work folder from being removed by another planning while the
// plan lives (an flock held on the folder); released with the last copy of
// the plan.
struct WorkFolderHold;

struct Plan {
    std::string repairId;
    std::string findingId;
    std::vector<Action> actions;
    bool hasPackage = false;
    std::filesystem::path packagePath;
    std::string packageSha256;
    std::int32_t downloadMark = 0;  // 0 no usable mark, 1 an expected host, 2 another host
    std::string markedHost;
    std::string expectedHost;
    std::string expectedHost2;
    std::string looksLike;
    std::vector<std::string> blockers;  // UTF-8, in the order they were found
    std::vector<std::string> notes;
    std::vector<std::string> extraLines;
    bool needsConsent = false;
    std::filesystem::path workFolder;
    std::shared_ptr<WorkFolderHold> workFolderHold;

    void addBlocker(std::string text) { blockers.push_back(std::move(text)); }
    // No blocker, and at least one action other than Leave.
    bool hasWork() const;
    // An Add, or a Replace when a regular file (no link) is at the target.
    void addFile(const std::filesystem::path& gameFolder, const std::string& target,
                 const std::filesystem::path& source, std::uint64_t size);
    void addLeave(const std::string& target, const std::string& remark);
};

// One row of the table of repairs.
struct RepairRow {
    std::string id;
    std::string expectedHost;   // empty: a repair from the game folder alone
    std::string expectedHost2;  // may be empty
};

// The row whose id equals `id` byte for byte.
std::optional<RepairRow> findRepair(const std::string& id);
bool isKnownProblem(const Finding& finding);
std::string expectedHost(const std::string& repairId);
bool hasExpectedHost(const std::string& repairId);

// The preview of the plan, every line ending in "\n".
std::string describePlan(const Plan& plan);

// The plan that moves police-mod plugins lying directly in "plugins" into
// "plugins/Corvane".
Plan planMovePlugins(const std::filesystem::path& gameFolder, const Finding& finding);

// True when the path itself (a link at its end not followed) is a regular
// file; false for a folder, a link, a missing path or unreadable status.
bool isRegularFile(const std::filesystem::path& path);

// The file version text of a regular file; empty otherwise or without one.
std::string fileVersionText(const std::filesystem::path& path);

namespace testing {
// Makes `host` the expected host of the repair (empty: the program's own
// value again). For tests that fetch a package from a local server.
void setExpectedHost(const std::string& repairId, const std::string& host);
}  // namespace testing

}  // namespace fix
