/*
 * Holds the table of repairs, fills a Plan with file actions, turns a Plan into preview text, and
 * plans the move of plugins that lie directly in "plugins". planMovePlugins checks the finding,
 * the folder and the files in turn and records refusals as blockers; a single blocker makes
 * hasWork false, whatever actions are listed. Targets are stored as spelled on disk where that can
 * be resolved, because the preview compares them as text. The host overrides are shared state, and
 * reading and writing them both take the same mutex.
 */
#include "repair/fix_plan.h"

#include <map>
#include <mutex>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "game/gamedir.h"
#include "platform/pathrules.h"
#include "repair/corvane_plugins.h"
#include "repair/fix_path_policy.h"

namespace fs = std::filesystem;

namespace fix {
namespace {

// The ids are compared byte for byte by findRepair. An empty expected host marks a repair that
// needs no package, so planFromPackage refuses "plugins.move" even when a finding names it with
// the package kind.
const RepairRow kRepairs[] = {
    {"plugins.move", "", ""},
    {"scripthookv", "dev-c.com", ""},
    {"corvane", "lcpdfr.com", "cdn.lcpdfr.com"},
};

// A function-local static is built on first use and its construction is thread-safe, so the mutex
// exists whenever a repair is looked up. The map below relies on callers already holding this
// mutex.
std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string>& hostOverrides() {
    static std::map<std::string, std::string> overrides;
    return overrides;
}

std::string utf8Of(const fs::path& path) { return path.string(); }

// The relative path with its existing components spelled as on disk (the
// game's file system matches names without regard to case, this one does
// not); as given when it cannot be resolved.
std::string spelledOnDisk(const fs::path& gameFolder, const std::string& relative) {
    platform::ResolveOptions options;
    // Links are let through because only the spelling is wanted here; checkTarget is what refuses
    // them. New paths are allowed so that a target not there yet still gets its existing folders
    // spelled right: with "Plugins" on disk, "plugins/new.dll" becomes "Plugins/new.dll".
    options.refuseLinks = false;
    options.allowNew = true;
    options.pathRules.windowsNameRules = false;
    const platform::Resolution r = platform::resolvePath(gameFolder, relative, options);
    return r.ok() ? r.relative() : relative;
}

}  // namespace

namespace testing {
void setExpectedHost(const std::string& repairId, const std::string& host) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    if (host.empty())
        hostOverrides().erase(repairId);
    else
        hostOverrides()[repairId] = host;
}
}  // namespace testing

std::optional<RepairRow> findRepair(const std::string& id) {
    for (const RepairRow& row : kRepairs) {
        if (row.id != id) continue;
        // The override goes into a copy, so the table keeps the program's own host and clearing
        // the override brings it back. The lock is held through the lookup and the copying of the
        // host string.
        RepairRow out = row;
        std::lock_guard<std::mutex> lock(overrideMutex());
        if (auto it = hostOverrides().find(id); it != hostOverrides().end()) out.expectedHost = it->second;
        return out;
    }
    return std::nullopt;
}

bool isKnownProblem(const Finding& finding) {
    return finding.repairKind != 0 && findRepair(finding.repairArg).has_value();
}

std::string expectedHost(const std::string& repairId) {
    const auto row = findRepair(repairId);
    return row ? row->expectedHost : std::string();
}

bool hasExpectedHost(const std::string& repairId) { return !expectedHost(repairId).empty(); }

// The leading "::" picks the global function; without it this function would call itself without
// end.
bool isRegularFile(const fs::path& path) { return ::isRegularFile(path); }

std::string fileVersionText(const fs::path& path) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into an empty text instead of an
    // exception.
    if (!fs::is_regular_file(path, ec)) return {};
    return getFileVersion(path);
}

bool Plan::hasWork() const {
    // Blockers are looked at first: a plan can list usable actions and still be refused as a
    // whole.
    if (!blockers.empty()) return false;
    for (const Action& a : actions)
        if (a.kind != Leave) return true;
    return false;
}

void Plan::addFile(const fs::path& gameFolder, const std::string& target, const fs::path& source,
                   std::uint64_t size) {
    const std::string onDisk = spelledOnDisk(gameFolder, target);
    const fs::path full = gameFolder / fs::path(onDisk);
    Action action;
    // The kind is decided from the path as spelled on disk. Testing the caller's spelling on a
    // file system that tells case apart could miss "Plugins/a.dll" when asked for "plugins/a.dll",
    // and a replacement would be planned as an Add beside the old file.
    action.kind = fix::isRegularFile(full) ? Replace : Add;
    action.target = onDisk;
    action.source = source;
    action.size = size;
    action.newVersion = fileVersionText(source);
    if (action.kind == Replace) action.installedVersion = fileVersionText(full);
    actions.push_back(std::move(action));
}

void Plan::addLeave(const std::string& target, const std::string& remark) {
    Action action;
    action.kind = Leave;
    action.target = target;
    action.remark = remark;
    actions.push_back(std::move(action));
}

std::string describePlan(const Plan& plan) {
    std::string out;
    auto line = [&out](const std::string& text) {
        out += text;
        out += '\n';
    };
    if (plan.hasPackage) {
        line(trUtf8("Package: ") + utf8Of(plan.packagePath.filename()));
        if (!plan.looksLike.empty()) line(trUtf8("Looks like: ") + plan.looksLike);
        switch (plan.downloadMark) {
            case 0: line(trUtf8("No mark of where the file was downloaded from.")); break;
            case 1: line(trUtf8("Marked as downloaded from: ") + plan.markedHost); break;
            case 2:
                line(trUtf8("Marked as downloaded from: ") + plan.markedHost + trUtf8(" (expected: ") +
                     plan.expectedHost + ")");
                break;
            default: break;
        }
        line(trUtf8("This program cannot prove that the package is genuine."));
        if (!plan.packageSha256.empty()) line(trUtf8("SHA-256: ") + plan.packageSha256);
    }
    for (const std::string& b : plan.blockers) line(trUtf8("Cannot be done: ") + b);
    for (const std::string& n : plan.notes) line(trUtf8("Note: ") + n);

    // Marks the actions already shown in a "Move" line, by index into plan.actions, so that the
    // second loop leaves them out. A Remove is paired at most once.
    std::vector<bool> paired(plan.actions.size(), false);
    for (std::size_t i = 0; i < plan.actions.size(); ++i) {
        const Action& add = plan.actions[i];
        if (add.kind != Add || add.source.empty()) continue;
        std::string source = utf8Of(add.source);
        for (char& c : source)
            if (c == '\\') c = '/';
        for (std::size_t j = 0; j < plan.actions.size(); ++j) {
            const Action& remove = plan.actions[j];
            if (remove.kind != Remove || paired[j]) continue;
            // The slash in front makes the match begin at a whole component. A source
            // "/g/plugins/a.dll" ends with "/plugins/a.dll" and pairs with the Remove of
            // "plugins/a.dll", while "/g/myplugins/a.dll" does not. The size test comes first
            // because the subtraction is unsigned and would wrap for a shorter source.
            const std::string tail = "/" + remove.target;
            if (source.size() < tail.size() || source.compare(source.size() - tail.size(), tail.size(), tail) != 0)
                continue;
            line(trUtf8("Move: ") + remove.target + "  ->  " + add.target);
            paired[i] = paired[j] = true;
            break;
        }
    }
    for (std::size_t i = 0; i < plan.actions.size(); ++i) {
        if (paired[i]) continue;
        const Action& a = plan.actions[i];
        std::string text;
        switch (a.kind) {
            case Add: text = trUtf8("Add: "); break;
            case Replace: text = trUtf8("Replace: "); break;
            case Remove: text = trUtf8("Remove from here: "); break;
            case Leave: text = trUtf8("Leave as it is: "); break;
            default: break;
        }
        text += a.target;
        // A missing side is shown as "-", so a new file of version 1.2 gives "(- -> 1.2)"; with
        // neither version known the brackets are left out.
        if (!a.installedVersion.empty() || !a.newVersion.empty())
            text += " (" + (a.installedVersion.empty() ? std::string("-") : a.installedVersion) + " -> " +
                    (a.newVersion.empty() ? std::string("-") : a.newVersion) + ")";
        if (!a.remark.empty()) text += " - " + a.remark;
        line(text);
    }
    for (const std::string& extra : plan.extraLines) line(extra);
    return out;
}

Plan planMovePlugins(const fs::path& gameFolder, const Finding& finding) {
    Plan plan;
    plan.repairId = finding.repairArg;
    plan.findingId = finding.id;
    if (finding.repairKind != 1 || finding.repairArg != "plugins.move") {
        plan.addBlocker(trUtf8("This problem cannot be repaired by the program."));
        return plan;
    }
    if (!checkGameFolder(plan, gameFolder)) return plan;
    // The files are looked up afresh instead of being taken from the finding, which may describe
    // an earlier state of the folder.
    const std::vector<std::string> names = findCorvaneDll(gameFolder);
    if (names.empty()) {
        plan.addBlocker(trUtf8("The problem is no longer there. Run the checks again."));
        return plan;
    }
    // The plugins folder as spelled on disk, so that the old place is named
    // as the file's own path ends (the preview pairs the two by it).
    const std::string pluginsName = spelledOnDisk(gameFolder, "plugins");
    for (const std::string& name : names) {
        const std::string from = pluginsName + "/" + name;
        const std::string to = "plugins/Corvane/" + name;
        // Both ends are checked because the move writes at one and removes at the other. A refusal
        // skips only this file, so the loop still collects the reasons for the remaining ones, but
        // its blocker stops the whole plan.
        if (!checkTarget(plan, gameFolder, from) || !checkTarget(plan, gameFolder, to)) continue;
        // A file already at the new place is never overwritten: the old one gets a Leave and the
        // user chooses between them.
        if (fix::isRegularFile(gameFolder / spelledOnDisk(gameFolder, to))) {
            plan.addLeave(from, trUtf8("A file with the same name already exists in plugins/Corvane. Decide "
                                       "yourself which one to keep."));
            continue;
        }
        const fs::path source = gameFolder / from;
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(source, ec);
        Action add;
        add.kind = Add;
        add.target = spelledOnDisk(gameFolder, to);
        add.source = source;
        add.size = ec ? 0 : static_cast<std::uint64_t>(size);
        add.newVersion = fileVersionText(source);
        // The Add must come before its Remove, since the file at the old place is the source of
        // the copy.
        plan.actions.push_back(std::move(add));
        Action remove;
        remove.kind = Remove;
        remove.target = from;
        plan.actions.push_back(std::move(remove));
    }
    bool onlyLeave = true;
    for (const Action& a : plan.actions)
        if (a.kind != Leave) onlyLeave = false;
    // Without blockers, each name has given either a Leave or an Add with its Remove, so onlyLeave
    // means that every file clashed with one already in the new place.
    if (plan.blockers.empty() && onlyLeave)
        plan.addBlocker(trUtf8("None of the files can be moved without replacing another file."));
    return plan;
}

}  // namespace fix
