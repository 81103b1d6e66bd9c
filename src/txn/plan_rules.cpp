#include "txn/plan_rules.h"

#include <algorithm>
#include <string_view>

#include "foundation/helpers.h"
#include "foundation/sha256.h"
#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "txn/path_policy.h"

namespace txjournal {

namespace {

using txengine::StepType;

constexpr std::size_t kMaxSteps = 1000000;
constexpr std::size_t kMaxIdentities = 512;
constexpr std::size_t kMaxFolders = 100000;
constexpr std::string_view kWorking = ".vintrel";

bool forbiddenByte(unsigned char c) {
    return c < 0x20 || c == '\\' || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '|';
}

std::size_t elementCount(const std::string& path) {
    std::size_t n = 1;
    for (char c : path)
        if (c == '/') ++n;
    return n;
}

}  // namespace

bool PathChecker::checkRelativePath(const std::string& relative) {
    if (relative.empty() || relative.size() > 1024) return false;
    if (relative.front() == '/' || relative.back() == '/') return false;
    // The file would be written with U+FFFD in place of the broken bytes and
    // name another file when read back, so such a path is refused here.
    if (!platform::isValidUtf8(relative)) return false;
    for (const auto& part : splitPathComponents(relative)) {
        if (part.empty() || part == "." || part == "..") return false;
        for (unsigned char c : part)
            if (forbiddenByte(c)) return false;
    }
    return staysInside(relative);
}

bool PathChecker::staysInside(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash != std::string::npos) {
        const std::string parent = relative.substr(0, slash);
        std::string key = toLower(parent);
        auto it = parents_.find(key);
        if (it == parents_.end()) {
            Parent verdict;
            verdict.joins = looks_.joins(parent, &verdict.missing);
            verdict.given = parent;
            it = parents_.emplace(std::move(key), std::move(verdict)).first;
        }
        if (!it->second.joins) return false;
        // Below a folder found missing nothing exists, so the path is no link.
        if (it->second.missing && it->second.given == parent) return true;
    }
    return !looks_.isLink(relative) || looks_.joins(relative);
}

namespace {

// The rules under which safeJoinCanonical reads a relative path.
platform::RelPathOptions joinRules() {
    platform::RelPathOptions rules;
    rules.allowDotComponents = true;
    rules.windowsNameRules = false;
    return rules;
}

}  // namespace

bool GameFolderLooks::belowMissing(const std::string& relative) {
    if (missing_.empty()) return false;
    // A path of names between plain "/" (no "\\", no "." element) has as its
    // leading parts below the text before each "/": when none of those is
    // missing, neither is any of the parts the check below gives, and the
    // answer is no without that check (the usual case: every journal's plan
    // names the paths of its own transaction, looked at for the first time).
    if (relative.find('\\') == std::string::npos) {
        bool plain = true;
        for (std::size_t start = 0;;) {
            const std::size_t slash = relative.find('/', start);
            const std::size_t end = slash == std::string::npos ? relative.size() : slash;
            if (end - start == 1 && relative[start] == '.') {
                plain = false;
                break;
            }
            prefix_.assign(relative, 0, end);
            if (missing_.count(prefix_)) {
                plain = false;
                break;
            }
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (plain) return false;
    }
    if (platform::checkRelativePath(relative, &parts_, joinRules()) != platform::PathRefusal::none) return false;
    prefix_.clear();
    for (const std::string& part : parts_) {
        if (!prefix_.empty()) prefix_ += '/';
        prefix_ += part;
        if (missing_.count(prefix_)) return true;
    }
    return false;
}

namespace {

// A name that every system looks up as itself, letter case aside: ASCII
// letters, digits, "-" and "_" only, and too long for a short (8.3) name.
bool listableName(const std::string& name) {
    if (name.size() <= 12) return false;
    for (const unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

bool plainAscii(std::string_view name) {
    for (const unsigned char c : name)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

bool GameFolderLooks::missingByListing(std::size_t at) {
    const auto it = listings_.find(prefix_);
    if (it == listings_.end() || !it->second.usable || !listableName(parts_[at])) return false;
    // A listable name is plain ASCII: lower-cased in place of a copy.
    folded_.assign(parts_[at]);
    for (char& c : folded_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return it->second.folded.count(folded_) == 0;
}

void GameFolderLooks::notedMissing(std::size_t at, const std::filesystem::path& onDisk) {
    prefix_.clear();
    for (std::size_t i = 0; i < at; ++i) {
        if (i) prefix_ += '/';
        prefix_ += parts_[i];
    }
    Listing& listing = listings_[prefix_];
    if (listing.listed || ++listing.misses < 2) return;
    listing.listed = true;
    int err = 0;
    const platform::UniqueFd folder =
        platform::openPath(onDisk, platform::Open::read | platform::Open::folder | platform::Open::noFollow, err);
    if (!folder) return;
    bool ascii = true;
    const int failed = platform::forEachFolderEntry(folder.get(), [&](std::string_view name, platform::FileType) {
        ascii = ascii && plainAscii(name);
        listing.folded.insert(toLower(std::string(name)));
    });
    listing.usable = failed == 0 && ascii;
    if (!listing.usable) listing.folded.clear();
}

bool GameFolderLooks::joins(const std::string& relative, bool* missing) {
    if (missing) *missing = false;
    if (belowMissing(relative)) {
        if (missing) *missing = true;
        return true;
    }
    const auto known = joins_.find(relative);
    if (known != joins_.end()) return known->second;
    // A folder listed before (all folders, no link on its way) that holds no
    // entry of the next name: the rest of the path is new, as the resolver
    // would find it, and joins.
    if (!listings_.empty() &&
        platform::checkRelativePath(relative, &parts_, joinRules()) == platform::PathRefusal::none &&
        std::none_of(parts_.begin(), parts_.end(), [](const std::string& p) { return p == "." || p == ".."; })) {
        // prefix_ holds the components before `at`.
        prefix_.clear();
        for (std::size_t at = 0; at < parts_.size(); ++at) {
            const bool gone = missingByListing(at);
            if (at) prefix_ += '/';
            prefix_ += parts_[at];
            if (!gone) continue;
            missing_.insert(prefix_);
            if (at + 1 == parts_.size()) joins_.emplace(relative, true);
            if (missing) *missing = true;
            return true;
        }
    }
    if (!rootResolved_) {
        rootResolved_ = true;
        canonicalRoot_ = canonicalJoinRoot(gameFolder_);
    }
    std::size_t existing = std::string::npos;
    const std::optional<std::filesystem::path> joinedPath = safeJoinCanonical(canonicalRoot_, relative, &existing);
    const bool joined = joinedPath.has_value();
    // A missing element found on the way answers for every path below it.
    if (existing != std::string::npos &&
        platform::checkRelativePath(relative, &parts_, joinRules()) == platform::PathRefusal::none &&
        existing < parts_.size()) {
        prefix_.clear();
        for (std::size_t i = 0; i <= existing; ++i) {
            if (i) prefix_ += '/';
            prefix_ += parts_[i];
        }
        missing_.insert(prefix_);
        if (missing) *missing = true;
        // The folder that lacks it, as found on disk: the path joined, less its new parts.
        std::filesystem::path onDisk = *joinedPath;
        for (std::size_t i = existing; i < parts_.size(); ++i) onDisk = onDisk.parent_path();
        notedMissing(existing, onDisk);
        if (existing + 1 < parts_.size()) return joined;  // answered by the missing part from now on
    }
    joins_.emplace(relative, joined);
    return joined;
}

bool GameFolderLooks::isLink(const std::string& relative) {
    // Nothing is found below a missing folder.
    if (belowMissing(relative)) return false;
    const auto known = links_.find(relative);
    if (known != links_.end()) return known->second;
    platform::FileStatus st;
    const std::filesystem::path full = gameFolder_ / platform::pathFromUtf8(relative);
    const bool link = platform::statPath(full, st, platform::Follow::no) == 0 && st.isLink();
    links_.emplace(relative, link);
    return link;
}

bool isInWorkingFolder(const std::string& relative) {
    return toLower(relative.substr(0, kWorking.size() + 1)) == ".vintrel/";
}

bool isInTransactionFolder(const std::string& relative, const std::string& area, const std::string& id) {
    const std::string prefix = toLower(std::string(kWorking) + "/" + area + "/" + id + "/");
    return relative.size() > prefix.size() && toLower(relative.substr(0, prefix.size())) == prefix;
}

bool isSha256Text(const std::string& text) {
    Sha256Digest digest{};
    return parseSha256Hex(text, digest);
}

bool hasSafeComponents(const std::string& relative) {
    if (relative.empty()) return false;
    for (const auto& part : splitPathComponents(relative)) {
        if (part.empty() || part.back() == '.' || part.back() == ' ') return false;
        if (isReservedDeviceName(part)) return false;
    }
    return true;
}

std::string parentOf(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

namespace {

// The rules of one step; the refusal is made by the caller.
bool stepFits(PathChecker& checker, const txengine::Step& step, const std::string& id) {
    if (!checker.checkRelativePath(step.path) || isInWorkingFolder(step.path) || toLower(step.path) == kWorking)
        return false;
    // New files and backups lie in this transaction's own folders, so that the
    // clean-up of a hand-edited plan cannot reach the register or another
    // transaction's files.
    if (step.type == StepType::remove) {
        if (!step.staged.empty() || !step.after.empty()) return false;
    } else if (!checker.checkRelativePath(step.staged) || !isInTransactionFolder(step.staged, "staging", id) ||
               !isSha256Text(step.after)) {
        return false;
    }
    if (step.type == StepType::create) {
        if (!step.backup.empty() || !step.before.empty()) return false;
    } else if (!checker.checkRelativePath(step.backup) || !isInTransactionFolder(step.backup, "backup", id) ||
               !isSha256Text(step.before)) {
        return false;
    }
    if (!step.staged.empty() && toLower(step.staged) == toLower(step.backup)) return false;
    return marksFit(step);
}

}  // namespace

bool planPathsStillPass(GameFolderLooks& looks, const txengine::Plan& plan) {
    PathChecker checker(looks);
    // The paths that checkPlanRules judges: every step's own, its staged
    // copy's and its backup's (where the step has them), every folder's. Their
    // form passed then and is the same: where they lead is looked at again.
    for (const auto& step : plan.steps)
        for (const std::string* path : {&step.path, &step.staged, &step.backup})
            if (!path->empty() && !checker.staysInside(*path)) return false;
    for (const auto& dir : plan.dirs)
        if (!checker.staysInside(dir.path)) return false;
    return true;
}

fileops::Status checkPlanStep(PathChecker& checker, const txengine::Step& step, const std::string& id,
                              const std::filesystem::path& errorPath) {
    if (!stepFits(checker, step, id)) return journalError(Errc::unsafePlan, errorPath);
    return fileops::Status::ok();
}

bool checkPlanFolders(PathChecker& checker, const txengine::Plan& plan, const std::set<std::string>& files) {
    if (plan.dirs.size() > kMaxFolders) return false;
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < plan.dirs.size(); ++i) {
        const std::string& path = plan.dirs[i].path;
        if (!checker.checkRelativePath(path) || isInWorkingFolder(path) || toLower(path) == kWorking ||
            !hasSafeComponents(path))
            return false;
        const std::string lower = toLower(path);
        if (files.count(lower) || index.count(lower)) return false;
        index.emplace(lower, i);
    }
    for (std::size_t j = 0; j < plan.dirs.size(); ++j) {
        const auto parent = index.find(parentOf(toLower(plan.dirs[j].path)));
        if (parent != index.end() && parent->second >= j) return false;
    }
    std::vector<bool> used(plan.dirs.size(), false);
    for (const auto& step : plan.steps) {
        for (std::string folder = parentOf(toLower(step.path)); !folder.empty(); folder = parentOf(folder)) {
            const auto it = index.find(folder);
            if (it == index.end()) continue;
            if (step.type != StepType::create) return false;
            used[it->second] = true;
        }
    }
    for (bool u : used)
        if (!u) return false;
    return true;
}

fileops::Status checkPlanRules(const std::filesystem::path& gameFolder, const txengine::Plan& plan,
                               GameFolderLooks* looks) {
    const bool validId = isValidId(plan.id);
    // Made only when refused: most plans pass.
    const auto refusal = [&] {
        return journalError(Errc::unsafePlan, statePath(gameFolder, validId ? plan.id : std::string("invalid")));
    };

    if (plan.format < 1 || plan.format > 3 || !validId) return refusal();
    if (plan.format == 1 && (plan.hasFolderList || !plan.dirs.empty())) return refusal();
    if (plan.format >= 2 && !plan.hasFolderList) return refusal();
    if (plan.kind.empty() || plan.kind.size() > 64 || plan.name.size() > 512 || plan.created.size() > 64 ||
        plan.steps.size() > kMaxSteps)
        return refusal();

    std::optional<PathChecker> own;
    PathChecker& checker = looks ? own.emplace(*looks) : own.emplace(gameFolder);
    std::set<std::string> files;
    if (!plan.steps.empty() && plan.steps.front().n != 1) return refusal();
    for (std::size_t k = 0; k < plan.steps.size(); ++k) {
        const auto& step = plan.steps[k];
        if (!stepFits(checker, step, plan.id)) return refusal();
        if (plan.format < 3 && !step.place.empty()) return refusal();
        if (step.place.size() > kMaxIdentities || step.place.size() > elementCount(step.path)) return refusal();
        for (const auto& id : step.place)
            if (id.volume == 0 && id.index == 0) return refusal();
        for (const std::string* p : {&step.path, &step.staged, &step.backup}) {
            if (p->empty()) continue;
            if (!files.insert(toLower(*p)).second) return refusal();
        }
        if (k + 1 < plan.steps.size() && plan.steps[k + 1].n != static_cast<std::int32_t>(k + 2)) return refusal();
    }
    if (!checkPlanFolders(checker, plan, files)) return refusal();
    for (const auto& dir : plan.dirs)
        if (dir.mark != FolderMark::done && (dir.volume != 0 || dir.index != 0)) return refusal();
    return fileops::Status::ok();
}

}  // namespace txjournal
