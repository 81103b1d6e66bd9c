/*
 * Keeps approved repair plans on disk, one sealed file per plan id, until they are carried out or
 * discarded. Saving turns the plan into JSON, seals it, writes it under a side name and moves it
 * to its final name. Reading goes the other way: it opens the file, limits its size, unseals it
 * and tests each field before the caller gets a plan. Listing goes by file names and types alone,
 * so a listed id may still fail to read. All operations share the ".pending" name built by
 * pendingName.
 */
#include "repair/approval_store.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/crypto.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/jsontext.h"
#include "repair/executor.h"
#include "repair/plan_check.h"
#include "repair/plan_contract.h"
#include "snapshots/safetysnap.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace repair {
namespace {

constexpr const char* kExtension = ".pending";
constexpr const char* kNotSaved = "The approved repair could not be saved.";
constexpr const char* kUnreadable = "The saved repair could not be read, or it has been changed. Approve the repair again.";
constexpr std::size_t kMaxActions = 10;
// The saved object, "actions" and an action.
constexpr std::size_t kFileDepth = 3;

std::string pendingName(const std::string& planId) { return planId + kExtension; }

// Makes the folder and any missing parent, each private to the user.
void makeFolders(const fs::path& folder) {
    // For "/a/b" this makes "/a" and then "/a/b". Results are ignored because most parents already
    // exist; a folder that could not be made shows up when the caller opens it.
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        (void)platform::makeFolder(partial, 0700);
    }
}

// The raw bytes of an open file, at most `limit` of them.
bool readAtMost(int fd, std::size_t limit, std::string& out) {
    out.assign(limit, '\0');
    int err = 0;
    const std::size_t got = platform::readFull(fd, out.data(), limit, &err);
    if (err != 0) return false;
    out.resize(got);
    return true;
}

bool readRequiredString(const Json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool readRequiredInt(const Json& object, const char* key, std::int64_t& out) {
    const auto it = object.find(key);
    return it != object.end() && contract::getInt64(*it, out);
}

// Builds the plan in a local object and assigns `out` only after the last test, so a failure
// halfway leaves the caller's object untouched.
bool readBody(std::string_view text, const std::string& planId, ApprovedPlan& out) {
    // Nesting is limited before parsing, so deeply nested text never reaches the parser.
    if (!platform::jsonDepthWithin(text, kFileDepth)) return false;
    bool repeated = false;
    Json doc;
    try {
        // The guard reports a repeated key through `repeated`; without it the parser would quietly
        // keep one of the values. The last two arguments make bad syntax throw and comments count
        // as bad syntax.
        doc = Json::parse(text.begin(), text.end(), contract::DuplicateKeyGuard(repeated), true, false);
    } catch (...) {
        return false;
    }
    if (repeated || !doc.is_object()) return false;

    std::int64_t format = 0;
    std::string id;
    if (!readRequiredInt(doc, "format", format) || format != 1) return false;
    // The id inside the sealed text must equal the one asked for, so a file renamed to another
    // plan's name is refused.
    if (!readRequiredString(doc, "planId", id) || id != planId) return false;

    ApprovedPlan approved;
    approved.plan.planId = planId;
    approved.approval.planId = planId;
    Approval& a = approved.approval;
    if (!readRequiredString(doc, "installation", a.installation) || !readRequiredString(doc, "digest", a.digest))
        return false;
    if (!readRequiredInt(doc, "approvedAt", a.approvedAt) || !readRequiredInt(doc, "createdAt", a.createdAt) ||
        !readRequiredInt(doc, "expiresAt", a.expiresAt))
        return false;
    // Repeats the time test made when saving, on the times stored in the file; the current time is
    // not consulted here.
    if (!contract::isApprovable(a.createdAt, a.expiresAt, a.approvedAt)) return false;

    const auto actions = doc.find("actions");
    if (actions == doc.end() || !actions->is_array() || actions->empty() || actions->size() > kMaxActions)
        return false;
    for (const Json& element : *actions) {
        if (!element.is_object()) return false;
        Action action;
        std::string type;
        if (!readRequiredString(element, "type", type) || !parseActionKind(type, action.kind)) return false;
        if (!readRequiredString(element, "target", action.target) ||
            !readRequiredString(element, "section", action.section) ||
            !readRequiredString(element, "name", action.name) || !readRequiredString(element, "value", action.value))
            return false;
        approved.plan.actions.push_back(std::move(action));
    }
    if (a.installation.empty() || !safetysnap::isSha256Hex(a.digest)) return false;
    out = std::move(approved);
    return true;
}

}  // namespace

fs::path pendingPath(const fs::path& folder, const std::string& planId) { return folder / pendingName(planId); }

std::string approvalFileText(const ApprovedPlan& approved) {
    Json actions = Json::array();
    for (const Action& a : approved.plan.actions) {
        actions.push_back(Json{{"name", a.name},
                               {"section", a.section},
                               {"target", a.target},
                               {"type", actionKindName(a.kind)},
                               {"value", a.value}});
    }
    const Approval& a = approved.approval;
    // The plan id is written once, from the plan; saveApproval has already refused an approval
    // that carries a different one.
    const Json doc{{"actions", std::move(actions)}, {"approvedAt", a.approvedAt}, {"createdAt", a.createdAt},
                   {"digest", a.digest},           {"expiresAt", a.expiresAt},   {"format", 1},
                   {"installation", a.installation}, {"planId", approved.plan.planId}};
    try {
        // The strict handler throws on text that is not UTF-8 instead of replacing bytes, so a
        // plan is never stored with altered values; the empty result makes the save fail.
        return doc.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (...) {
        return {};
    }
}

bool parseApprovalFileText(std::string_view text, const std::string& planId, ApprovedPlan& approved) {
    approved = ApprovedPlan{};
    return readBody(text, planId, approved);
}

bool saveApproval(const fs::path& folder, const ApprovedPlan& approved, std::string& error) {
    return saveApproval(folder, approved, error, {});
}

bool saveApproval(const fs::path& folder, const ApprovedPlan& approved, std::string& error,
                  const std::function<void(SaveStep)>& observe) {
    error.clear();
    const Plan& plan = approved.plan;
    const Approval& a = approved.approval;
    // These limits mirror what readBody demands, so a plan it would reject for its action count,
    // digest or empty installation is not written in the first place.
    if (!isValidPlanId(plan.planId) || a.planId != plan.planId || a.installation.empty() ||
        !safetysnap::isSha256Hex(a.digest) || plan.actions.empty() || plan.actions.size() > kMaxActions ||
        a.approvedAt <= 0) {
        error = trUtf8(kNotSaved);
        return false;
    }
    if (!contract::isApprovable(a.createdAt, a.expiresAt, a.approvedAt)) {
        error = trUtf8("The approval of this repair is no longer valid. Approve the repair again.");
        return false;
    }
    const std::string text = approvalFileText(approved);
    std::string sealed;
    if (text.empty() || !protectForUser(text, sealed)) {
        error = trUtf8(kNotSaved);
        return false;
    }

    makeFolders(folder);
    int err = 0;
    platform::UniqueFd dir = platform::openPath(folder, platform::Open::read | platform::Open::folder, err);
    if (observe) observe(SaveStep::folderReady);
    const std::string name = pendingName(plan.planId);
    platform::FileStatus st;
    // Only ENOENT lets the save go on; an existing entry of any type, even a dangling link, blocks
    // it, since links are not followed.
    if (!dir || platform::statAt(dir.get(), name, st, platform::Follow::no) != ENOENT) {
        error = trUtf8(dir ? "This repair is already saved." : kNotSaved);
        return false;
    }

    // The side name ends in ".tmp", so a leftover from an interrupted save is not listed as a
    // pending approval.
    const std::string side = plan.planId + "." + makeTimestamp() + ".tmp";
    bool created = false;
    // `created` tells whether this call made the side file, so the cleanup below does not delete
    // one that was there before.
    bool ok = writeFreshFile(folder / side, {}, &sealed, created);
    if (ok && observe) observe(SaveStep::sideWritten);
    // The earlier test can be overtaken by another save of the same plan; refusing to replace
    // makes the move itself decide, and the loser removes its side file.
    if (ok) ok = !platform::renameAt(dir.get(), side, dir.get(), name, platform::Replace::no);
    if (ok) {
        if (observe) observe(SaveStep::moved);
        // Flushing the folder makes the new name durable, and success is reported only after that.
        if (platform::fsyncFd(dir.get())) {
            // The move may not last; report the save as failed and take it back.
            (void)platform::removeFileAt(dir.get(), name);
            (void)platform::fsyncFd(dir.get());
            ok = false;
        }
    } else if (created) {
        (void)platform::removeFileAt(dir.get(), side);
    }
    if (!ok) error = trUtf8(kNotSaved);
    return ok;
}

bool readApproval(const fs::path& folder, const std::string& planId, ApprovedPlan& approved, std::string& error) {
    approved = ApprovedPlan{};
    // The error is set first and cleared only at the very end, so each early return already
    // carries the user's text.
    error = trUtf8(kUnreadable);
    if (!isValidPlanId(planId)) return false;

    // One open that follows no link and does not wait on a FIFO; what was
    // opened is judged by its own fstat, so nothing can be swapped in between.
    int err = 0;
    platform::UniqueFd fd = platform::openPath(
        pendingPath(folder, planId), platform::Open::read | platform::Open::noFollow | platform::Open::nonBlocking, err);
    if (!fd) return false;
    platform::FileStatus st;
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile()) return false;
    if (st.size < 1 || st.size > kMaxApprovalFileBytes) return false;

    std::string blob;
    // Asks for one byte more than allowed, 65,537, so a file that grew after its size was read is
    // caught by the next test instead of being cut short.
    if (!readAtMost(fd.get(), kMaxApprovalFileBytes + 1, blob)) return false;
    if (blob.empty() || blob.size() > kMaxApprovalFileBytes) return false;

    std::string plain;
    if (!unprotectForUser(blob, plain)) return false;
    if (!parseApprovalFileText(plain, planId, approved)) return false;
    error.clear();
    return true;
}

bool listPendingApprovals(const fs::path& folder, std::vector<std::string>& planIds) {
    planIds.clear();
    int err = 0;
    const platform::UniqueFd fd = platform::openPath(folder, platform::Open::read | platform::Open::folder, err);
    // A folder that was never made simply means nothing is pending; any other failure to open it
    // gives false.
    if (!fd) return err == ENOENT;
    bool complete = true;
    const std::string extension = kExtension;
    err = platform::forEachFolderEntry(fd.get(), [&](std::string_view entry, platform::FileType) {
        const std::string name(entry);
        // The name must be longer than the extension, so a file called just ".pending" is skipped
        // and the subtraction below cannot wrap around.
        if (name.size() <= extension.size() ||
            name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
            return;
        const std::string stem = name.substr(0, name.size() - extension.size());
        if (!isValidPlanId(stem)) return;
        platform::FileStatus st;
        // The type is read without following links, so a link named like an approval is left out,
        // just as readApproval would refuse it.
        if (const int statErr = platform::statAt(fd.get(), name, st, platform::Follow::no)) {
            if (statErr != ENOENT) complete = false;  // an entry removed meanwhile is simply gone
            return;
        }
        if (st.isFile()) planIds.push_back(stem);
    });
    if (err != 0) complete = false;
    std::sort(planIds.begin(), planIds.end());
    return complete;
}

bool discardPending(const fs::path& folder, const std::string& planId) {
    if (!isValidPlanId(planId)) return false;
    // The result tells whether the file was removed; a failed folder flush afterwards does not
    // change it.
    if (platform::removeFile(pendingPath(folder, planId)) != 0) return false;
    (void)platform::fsyncFolder(folder);
    return true;
}

}  // namespace repair
