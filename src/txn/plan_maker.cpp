// Making a plan: a requested change becomes a validated plan with a new id,
// the SHA-256 and size of every file, the identity of every folder on the way
// and the folders the change creates. Nothing on disk changes.
#include <map>
#include <set>
#include <tuple>

#include "foundation/helpers.h"
#include "foundation/sha256.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"
#include "txn/path_policy.h"
#include "txn/plan_rules.h"
#include "txn/txengine.h"

namespace txengine {

namespace {

// Fills `before` and `after` until makePlan has hashed the files. The first rule check wants
// SHA-256 text there, and it runs before any file is read.
const std::string kZeros(64, '0');


// The system's upper-case form used to compare names (ASCII folding, as the
// file system compares names inside a game folder).
std::string upper(const std::string& text) { return platform::asciiUpper(text); }

// Joins the elements from `from` up to but not including `to`: for a, b, c with 1 and 3 the result
// is "b/c". Equal bounds give an empty string.
std::string joinComponents(const std::vector<std::string>& components, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t j = from; j < to; ++j) {
        if (!out.empty()) out += '/';
        out += components[j];
    }
    return out;
}

using Key = std::tuple<std::uint64_t, std::uint64_t, std::string>;

}  // namespace

// Windows commonly drops dots and spaces at the end of a name, so "a.txt." could reach "a.txt" and
// pass as a different path in the comparisons by name. Empty elements, "." and ".." are passed
// over here because the plan rules refuse them.
bool hasTrailingDotOrSpace(const std::string& path) {
    for (const std::string& component : splitPathComponents(path)) {
        if (component.empty() || component == "." || component == "..") continue;
        const char last = component.back();
        if (last == '.' || last == ' ') return true;
    }
    return false;
}

// Walks from the game folder up to the root and refuses a link at any level, since a link above
// the folder would redirect every path below it. inspectPlace covers the part from the game folder
// downwards.
Status Engine::checkGameFolderChain() {
    std::error_code ec;
    Path current = std::filesystem::absolute(gameFolder_, ec);
    if (ec || current.empty()) return engineError(Errc::linkToOtherPlace, gameFolder_);
    current = current.lexically_normal();
    // A trailing separator leaves an empty last element; it is dropped so that the walk starts at
    // the folder itself. A root such as "C:/" is kept as it is.
    if (current.has_filename() == false && current != current.root_path()) current = current.parent_path();
    // The bound ends the walk in any case; a chain that has not reached the root after 256 levels
    // is refused.
    for (int level = 0; level < 256; ++level) {
        fileops::FileIdentity id;
        Status st = files_.identity(current, id);
        if (isMissingPath(st)) return engineError(Errc::folderInPlace, current);
        if (!st) return st;
        if (id.isReparsePoint) return engineError(Errc::linkToOtherPlace, current);
        const Path parent = current.parent_path();
        // The parent of a root is the root itself, which marks the end of the walk.
        if (parent.empty() || parent == current) return Status::ok();
        current = parent;
    }
    return engineError(Errc::linkToOtherPlace, gameFolder_);
}

// Records the identity of the game folder and of each existing folder on the way, stopping at the
// first missing one. folders.size() - 1 is therefore the number of leading elements that exist:
// for "a/b/x.txt" with only "a" present it is 1. makePlan builds its keys and folder list on that.
// After an error `out` may be partly filled.
Status Engine::inspectPlace(const std::string& relative, bool mustExist, PlaceInfo& out) {
    out = PlaceInfo{};
    const std::vector<std::string> components = splitPathComponents(relative);
    fileops::FileIdentity id;
    Status st = files_.identity(gameFolder_, id);
    if (isMissingPath(st)) return engineError(Errc::folderInPlace, gameFolder_);
    if (!st) return st;
    if (!id.isFolder) return engineError(Errc::folderInPlace, gameFolder_);
    if (id.isReparsePoint) return engineError(Errc::linkToOtherPlace, gameFolder_);
    out.folders.push_back(id);

    Path folder = gameFolder_;
    bool walkEnded = false;
    for (std::size_t j = 0; j + 1 < components.size(); ++j) {
        folder /= Path(components[j]);
        st = files_.identity(folder, id);
        if (isMissingPath(st)) {
            walkEnded = true;
            break;
        }
        if (!st) return st;
        if (!id.isFolder) return engineError(Errc::folderInPlace, folder);
        if (id.isReparsePoint) return engineError(Errc::linkToOtherPlace, folder);
        out.folders.push_back(id);
    }
    // For a create the folders are enough; makePlan has already made sure that the target does not
    // exist.
    if (!mustExist) return Status::ok();
    const Path file = join(relative);
    if (walkEnded) return engineError(Errc::fileMissing, file);
    st = files_.identity(file, id);
    if (isMissingPath(st)) return engineError(Errc::fileMissing, file);
    if (!st) return st;
    if (id.isFolder) return engineError(Errc::folderInPlace, file);
    if (id.isReparsePoint) return engineError(Errc::fileIsLink, file);
    out.hasFile = true;
    out.file = id;
    return Status::ok();
}

// Keeps one set of remembered disk answers for each plan id in turn; another id replaces it. The
// engine owns the object, so the pointer is good only until the next replacement or reset.
txjournal::GameFolderLooks* Engine::planLooksFor(const Plan& plan) {
    if (!planLooks_ || planLooksId_ != plan.id) {
        planLooks_ = std::make_unique<txjournal::GameFolderLooks>(gameFolder_);
        planLooksId_ = plan.id;
    }
    return planLooks_.get();
}

// Cheap checks come first: names and plan rules are judged before any file is hashed. Then the
// identities found on disk expose duplicates that the names hide, and the new folders are derived.
// `out` is assigned an empty plan at the start and the finished one only after the last check, so
// an error does not hand over a partial plan.
Status Engine::makePlan(const ChangeRequest& request, Plan& out) {
    assignWithLists(out, Plan{});
    if (Status st = refreshStatus(); !st) return st;
    if (state_ != ready) return engineError(Errc::notReady, gameFolder_);
    if (request.steps.empty()) return engineError(Errc::emptyOrContradictory, gameFolder_);
    if (Status st = checkGameFolderChain(); !st) return st;

    // A new id: not in the register, not in the folder status, and no staging
    // or backup folder of that name (which another writer may own).
    std::string id;
    for (int attempt = 0; attempt < 16 && id.empty(); ++attempt) {
        std::string candidate = newTransactionId();
        bool taken = folderStatus_->reg.find(candidate).has_value();
        for (const auto& entry : folderStatus_->transactions) taken = taken || entry.id == candidate;
        for (const char* area : {"staging", "backup"}) {
            if (taken) break;
            fileops::FileInfo info;
            Status st = files_.stat(gameFolder_ / ".vintrel" / area / candidate, info);
            // A failed look counts as taken, so an id is used only when both folders are known to
            // be absent.
            taken = !st || info.exists;
        }
        if (!taken) id = candidate;
    }
    if (id.empty()) return engineError(Errc::emptyOrContradictory, gameFolder_);

    Plan plan;
    // Drops answers remembered for an earlier plan. The two rule checks below use the same id and
    // so share one new set.
    planLooks_.reset();
    plan.format = 3;
    plan.id = id;
    plan.kind = request.kind;
    plan.name = request.name;
    plan.created = isoLocalTime();
    plan.state = txjournal::TxState::planned;
    plan.seq = 0;
    plan.hasFolderList = true;

    for (std::size_t k = 0; k < request.steps.size(); ++k) {
        const RequestStep& rs = request.steps[k];
        // Type 1 is create, 2 is remove and any other value is replace.
        const StepType type = rs.type == 1 ? StepType::create : rs.type == 2 ? StepType::remove : StepType::replace;
        // A source must be given exactly when the step writes a file: a remove with a source is
        // refused, and so is a create or replace without one.
        if (rs.source.empty() != (type == StepType::remove)) return engineError(Errc::emptyOrContradictory, rs.path);
        if (hasTrailingDotOrSpace(rs.path)) return engineError(Errc::emptyOrContradictory, rs.path);
        Step step;
        // The plan rules require numbers that run from 1 without gaps.
        step.n = static_cast<std::int32_t>(k + 1);
        step.type = type;
        step.path = rs.path;
        if (type != StepType::remove) {
            // The path is repeated below the transaction's own folder: "data/a.txt" is staged at
            // ".vintrel/staging/<id>/data/a.txt". The plan rules refuse a staged file or backup
            // outside these folders.
            step.staged = ".vintrel/staging/" + id + "/" + rs.path;
            step.after = kZeros;
        }
        if (type != StepType::create) {
            step.backup = ".vintrel/backup/" + id + "/" + rs.path;
            step.before = kZeros;
        }
        plan.steps.push_back(std::move(step));
        // Stays parallel to plan.steps, with an empty entry for a remove, because the hashing loop
        // uses the same index for both.
        plan.sources.push_back(rs.source);
    }

    // The same path twice, or a file on the way of another step's file.
    {
        std::set<std::string> paths;
        for (const Step& step : plan.steps) {
            if (!paths.insert(upper(step.path)).second) return engineError(Errc::sameFileTwice, step.path);
        }
        for (const Step& step : plan.steps) {
            std::string head = upper(step.path);
            // Cuts one element at a time: "A/B/C.TXT" is looked up as "A/B" and then "A". All
            // paths are in the set by now, so the order of the steps does not matter.
            for (auto cut = head.rfind('/'); cut != std::string::npos; cut = head.rfind('/')) {
                head.resize(cut);
                if (paths.count(head)) return engineError(Errc::sameFileTwice, step.path);
            }
        }
    }

    // Judges the requested paths before the loop below opens any of them. The folder list is still
    // empty, which is why the rules run again at the end.
    if (Status st = txjournal::checkPlanRules(gameFolder_, plan, planLooksFor(plan)); !st) return st;

    plan.places.assign(plan.steps.size(), PlaceInfo{});
    for (std::size_t k = 0; k < plan.steps.size(); ++k) {
        Step& step = plan.steps[k];
        const Path target = join(step.path);
        fileops::FileInfo info;
        if (Status st = files_.stat(target, info); !st) return st;
        if (info.exists && info.isFolder) return engineError(Errc::folderInPlace, target);
        if (step.type == StepType::create && info.exists) return engineError(Errc::fileExists, target);
        if (step.type != StepType::create && !info.exists) return engineError(Errc::fileMissing, target);
        if (Status st = inspectPlace(step.path, step.type != StepType::create, plan.places[k]); !st) return st;
        step.place.clear();
        // The plan keeps only volume and index of each folder, starting with the game folder, so
        // the list is not longer than the path has elements.
        for (const auto& folder : plan.places[k].folders)
            step.place.push_back(FolderIdentity{folder.volumeSerial, folder.fileIndex});
        // A create has no old content, so `before` stays empty and nothing is added to oldBytes.
        if (step.type != StepType::create) {
            Sha256Digest digest{};
            std::uint64_t size = 0;
            if (Status st = files_.hashFile(target, nullptr, digest, &size); !st) return st;
            step.before = sha256ToHex(digest);
            step.beforeSize = size;
            plan.oldBytes += size;
        }
        // A remove has no source to hash.
        if (step.type == StepType::remove) continue;
        const Path& source = plan.sources[k];
        if (Status st = files_.stat(source, info); !st) return st;
        if (!info.exists) return engineError(Errc::sourceMissing, source);
        if (info.isFolder) return engineError(Errc::folderInPlace, source);
        Sha256Digest digest{};
        std::uint64_t size = 0;
        if (Status st = files_.hashFile(source, nullptr, digest, &size); !st) return st;
        step.after = sha256ToHex(digest);
        step.afterSize = size;
        plan.newBytes += size;
    }

    // The same file reached through different names (hard links, letter case).
    std::vector<Key> keys(plan.steps.size());
    {
        std::set<Key> seen;
        for (std::size_t k = 0; k < plan.steps.size(); ++k) {
            const PlaceInfo& place = plan.places[k];
            if (place.hasFile) {
                // An existing file is known by its identity alone, so two hard links to it get the
                // same key although their names differ.
                keys[k] = Key{place.file.volumeSerial, place.file.fileIndex, std::string()};
            } else {
                const auto components = splitPathComponents(plan.steps[k].path);
                const auto& deepest = place.folders.back();
                // A new file has no identity yet, so the key is its deepest existing folder plus
                // the rest of the path in upper case. For "a/new/x.txt" with only "a" present that
                // is the identity of "a" and "NEW/X.TXT". The rest holds at least the file name,
                // so it cannot be mistaken for an existing file's empty text.
                keys[k] = Key{deepest.volumeSerial, deepest.fileIndex,
                              upper(joinComponents(components, place.folders.size() - 1, components.size()))};
            }
            if (!seen.insert(keys[k]).second) return engineError(Errc::sameFileTwice, join(plan.steps[k].path));
        }
        // A new file where another step needs a new folder.
        for (std::size_t a = 0; a < keys.size(); ++a) {
            for (std::size_t b = 0; b < keys.size(); ++b) {
                // Only two new files can clash here: an existing file on the way of another step
                // was already refused by inspectPlace.
                if (a == b || std::get<2>(keys[a]).empty() || std::get<2>(keys[b]).empty()) continue;
                if (std::get<0>(keys[a]) != std::get<0>(keys[b]) || std::get<1>(keys[a]) != std::get<1>(keys[b]))
                    continue;
                // The added "/" keeps the match to whole elements: "NEW" is on the way of
                // "NEW/X.TXT" but not of "NEWER/X.TXT".
                const std::string prefix = std::get<2>(keys[a]) + "/";
                if (std::get<2>(keys[b]).compare(0, prefix.size(), prefix) == 0)
                    return engineError(Errc::sameFileTwice, gameFolder_);
            }
        }
    }

    // The folders the change creates, parents before children.
    plan.newFolders.assign(plan.steps.size(), {});
    {
        // Maps a new folder to its index in plan.dirs, so steps that need the same folder share
        // one entry, spelled as in the first step that needs it.
        std::map<Key, std::size_t> known;
        for (std::size_t k = 0; k < plan.steps.size(); ++k) {
            const Step& step = plan.steps[k];
            if (step.type != StepType::create) continue;
            const auto components = splitPathComponents(step.path);
            const auto& folders = plan.places[k].folders;
            const std::size_t m = folders.size() - 1;  // existing folders below the game folder
            const auto& deepest = folders.back();
            // For "a/b/c/x.txt" with only "a" present, m is 1 and j runs from 2 to 3, giving the
            // folders "a/b" and "a/b/c" with the keys "B" and "B/C". The shorter path comes first,
            // and the plan rules depend on that order. When all folders exist the loop does not
            // run.
            for (std::size_t j = m + 1; j < components.size(); ++j) {
                const Key key{deepest.volumeSerial, deepest.fileIndex, upper(joinComponents(components, m, j))};
                auto found = known.find(key);
                if (found == known.end()) {
                    PlanFolder folder;
                    folder.path = joinComponents(components, 0, j);
                    folder.mark = txjournal::FolderMark::pending;
                    plan.dirs.push_back(folder);
                    found = known.emplace(key, plan.dirs.size() - 1).first;
                }
                // Indexes into plan.dirs rather than pointers, which would not survive the growth
                // of that vector.
                plan.newFolders[k].push_back(found->second);
            }
        }
    }

    // The paths judged above, and the folder list.
    if (Status st = txjournal::checkPlanRules(gameFolder_, plan, planLooksFor(plan)); !st) return st;
    assignWithLists(out, plan);
    return Status::ok();
}

}  // namespace txengine
