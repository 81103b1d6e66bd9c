#pragma once
// Binding an approval to a check of a repair plan: the installation's
// identity, the approval digest over a canonical text of the plan, the
// installation, the files as they are and the steps, and the comparisons
// made when the approved plan is carried out.
#include <filesystem>
#include <string>
#include <vector>

#include "repair/plan_check.h"

namespace repair {

// The canonical text the digest is taken over.
std::string approvalText(const Plan& plan, const PlanCheck& check);

// SHA-256 of the approval text as 64 hex digits; empty when hashing fails.
std::string approvalDigest(const Plan& plan, const PlanCheck& check);

// The identity of the game folder itself (its volume and file number): the
// SHA-256 of "vintrel-installation\t1\t" + the volume's f_fsid + "\t" + the
// folder's inode, 16 hex digits each. A folder that is a link has none.
bool installationId(const std::filesystem::path& gameFolder, std::string& id);
inline bool gameInstallationId(const std::filesystem::path& gameFolder, std::string& id) {
    return installationId(gameFolder, id);
}

bool makeApprovalKey(const std::string& planId, const PlanCheck& check, Approval& approval);
PlanCheck checkApproved(const std::filesystem::path& gameFolder, const Plan& plan, const Approval& approval);
void refuseCheck(PlanCheck& check, std::int32_t code);

// The checked steps against the steps of the engine's plan (kind, path and
// the before and after hashes and sizes); empty when they match.
std::vector<Issue> matchesCheckedPlan(const PlanCheck& check, const std::vector<ChangeStep>& engineSteps);

}  // namespace repair
