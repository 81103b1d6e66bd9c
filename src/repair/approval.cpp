/*
 * Ties a user's approval to the exact outcome of a plan check and later tests whether that outcome
 * still holds. The plan, the installation, the files and the steps are written as one
 * tab-separated text, whose SHA-256 is the digest. makeApprovalKey copies the digest out of a
 * passing check, and checkApproved runs the check afresh and compares. matchesCheckedPlan then
 * holds the checked steps against those of the engine. Refusals go through refuseCheck, which also
 * clears the digest, so a refused check cannot yield an approval.
 */
#include "repair/approval.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/sha256.h"
#include "platform/fileid.h"

namespace repair {
namespace {

const char* stepKindName(std::int32_t kind) {
    switch (kind) {
        case 0: return "replace";
        case 1: return "create";
        case 2: return "remove";
    }
    return "?";
}

constexpr std::int32_t kInstallationChanged = 20, kApprovalStale = 21, kEngineDiffers = 22;

}  // namespace

std::string approvalText(const Plan& plan, const PlanCheck& check) {
    // Labels, field order and separators are all hashed, so any edit to this text changes the
    // digest and approvals given earlier no longer match.
    std::string t = "vintrel-repair-approval\t1\n";
    t += "plan\t" + plan.planId + "\n";
    t += "installation\t" + check.installation + "\n";
    for (const auto& a : plan.actions)
        t += std::string("action\t") + actionKindName(a.kind) + "\t" + a.target + "\t" + a.section + "\t" + a.name +
             "\t" + a.value + "\n";
    for (const auto& f : check.files)
        t += "file\t" + f.path + "\t" + (f.exists ? "1" : "0") + "\t" + std::to_string(f.size) + "\t" + f.sha256 + "\n";
    for (const auto& s : check.steps)
        t += std::string("step\t") + stepKindName(s.kind) + "\t" + s.path + "\t" + s.beforeSha256 + "\t" +
             std::to_string(s.beforeSize) + "\t" + s.afterSha256 + "\t" + std::to_string(s.afterSize) + "\n";
    t += "end\n";
    return t;
}

std::string approvalDigest(const Plan& plan, const PlanCheck& check) {
    const std::string text = approvalText(plan, check);
    Sha256Digest digest{};
    if (!sha256Buffer(text.data(), text.size(), digest)) return {};
    return sha256ToHex(digest);
}

bool installationId(const std::filesystem::path& gameFolder, std::string& id) {
    platform::FileId fileId;
    if (gameFolder.empty() || platform::identityOfPath(gameFolder, fileId, platform::Follow::no)) return false;
    if (!fileId.isFolder || fileId.isLink) return false;
    char buffer[96];
    // The text takes 23 characters of prefix, two 16-digit numbers and a tab, 56 in all, so it
    // fits the buffer; the fixed width gives one folder one spelling.
    const int n = std::snprintf(buffer, sizeof buffer, "vintrel-installation\t1\t%016" PRIx64 "\t%016" PRIx64,
                                fileId.volumeSerial, fileId.fileIndex);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return false;
    Sha256Digest digest{};
    if (!sha256Buffer(buffer, static_cast<std::size_t>(n), digest)) return false;
    id = sha256ToHex(digest);
    return true;
}

void refuseCheck(PlanCheck& check, std::int32_t code) {
    check.issues.push_back(Issue{code, -1, {}});
    check.ok = false;
    check.digest.clear();
}

bool makeApprovalKey(const std::string& planId, const PlanCheck& check, Approval& approval) {
    approval.planId.clear();
    approval.installation.clear();
    approval.digest.clear();
    if (!check.ok || check.digest.empty() || !check.issues.empty()) return false;
    approval.planId = planId;
    approval.installation = check.installation;
    approval.digest = check.digest;
    return true;
}

PlanCheck checkApproved(const std::filesystem::path& gameFolder, const Plan& plan, const Approval& approval) {
    PlanCheck result = check(gameFolder, plan);
    // The order picks the code reported: a missing digest or another plan id is stale, a different
    // known installation is named as such, and whatever else differs is stale again. An empty
    // installation skips the second test and is judged by the third.
    if (approval.digest.empty() || approval.planId != plan.planId) {
        refuseCheck(result, kApprovalStale);
    } else if (!result.installation.empty() && result.installation != approval.installation) {
        refuseCheck(result, kInstallationChanged);
    } else if (!result.ok || result.digest != approval.digest) {
        refuseCheck(result, kApprovalStale);
    }
    return result;
}

std::vector<Issue> matchesCheckedPlan(const PlanCheck& check, const std::vector<ChangeStep>& engineSteps) {
    std::vector<Issue> issues;
    if (!check.ok || check.steps.size() != engineSteps.size()) {
        issues.push_back(Issue{kEngineDiffers, -1, {}});
        return issues;
    }
    for (std::size_t i = 0; i < engineSteps.size(); ++i) {
        const ChangeStep& want = check.steps[i];
        const ChangeStep& got = engineSteps[i];
        bool same = want.kind == got.kind && want.path == got.path;
        // A create (1) has no earlier file to compare and a remove (2) no later one; a replace (0)
        // must match on both sides.
        if (same && want.kind != 1)
            same = want.beforeSha256 == got.beforeSha256 && want.beforeSize == got.beforeSize;
        if (same && want.kind != 2)
            same = want.afterSha256 == got.afterSha256 && want.afterSize == got.afterSize;
        if (!same) issues.push_back(Issue{kEngineDiffers, -1, want.path});
    }
    return issues;
}

}  // namespace repair
