/*
 * Converts the settings record to control values and back, and decides what Save and the removal
 * of safety snapshots do next, without needing a window. Save passes through here twice:
 * readForSave inspects the folders on a worker and bundles the entries with the checks' result,
 * then saveStep compares that bundle with the entries as they are now. Removal has one such step,
 * pruneStep, for a storage read made elsewhere. Nothing is kept between calls, so a late answer
 * can be judged only by what it carries. Only the folder functions and their callers touch the
 * disk; the rest work on the values passed in.
 */
#include "views/settings_texts.h"


#include "foundation/helpers.h"
#include "foundation/message.h"
#include "game/gamedir.h"
#include "repair/executor.h"
#include "platform/fs.h"
#include "platform/pathtext.h"
#include "ui/text.h"

namespace {

using ui::tr;

// Folds ASCII letters only. The bytes of a multi-byte UTF-8 character pass unchanged, so "É" and
// "é" stay different.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folding never changes a length, so unequal sizes settle the answer early and keep b[i] in range.
bool sameComponent(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// The components of an absolute canonical path, empty names dropped.
std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string s = part.string();
        // Iterating a path yields "/" for the root and an empty last part after a trailing
        // separator. Without them "/games/GTA V" gives {"games", "GTA V"}, and the root itself
        // gives an empty list.
        if (s.empty() || s == "/") continue;
        out.push_back(s);
    }
    return out;
}

bool sameFile(const platform::FileStatus& a, const platform::FileStatus& b) { return a.sameObject(b); }

}  // namespace

wxString describeGameFolder(int kind) {
    switch (kind) {
        case gamedir::kNotGameFolder: return tr("Not a GTA V folder");
        case gamedir::kLegacy: return tr("GTA V Legacy");
        case gamedir::kEnhanced: return tr("GTA V Enhanced - not supported");
        // Takes every kind not named above, such as the kMissing that readForSave uses for an
        // empty path.
        default: return tr("No game folder selected");
    }
}

namespace settingsview {

Controls controlsFromValues(const settings::SettingsValues& v, const std::vector<std::string>& codes) {
    Controls c;
    c.gameDir = wxString::FromUTF8(platform::utf8OfPath(v.gameDir));
    c.snapshotDir = wxString::FromUTF8(platform::utf8OfPath(v.snapshotDir));
    c.snapshotBeforeInstall = v.snapshotBeforeInstall;
    c.safetySnapshotBeforeRestore = v.safetySnapshotBeforeRestore;
    // A stored number outside the limits is shown as the nearest allowed one, so reading the
    // controls back can differ from the record.
    c.days = repair::clampSnapshotDays(v.repairSnapshotDays);
    // A language that is not in `codes` stays at entry 0. With codes {"", "de", "fr"}, "fr" gives
    // 2, while "xx" and the empty code give 0.
    c.language = 0;
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] == v.language) c.language = static_cast<int>(i);
    c.apiKey = wxString::FromUTF8(v.apiKey);
    c.theme = v.theme == "light" ? 1 : 0;
    return c;
}

settings::SettingsValues valuesFromControls(const Controls& c, const std::vector<std::string>& codes) {
    settings::SettingsValues v;
    v.gameDir = platform::pathFromUtf8(c.gameDir.utf8_string());
    v.snapshotDir = platform::pathFromUtf8(c.snapshotDir.utf8_string());
    v.snapshotBeforeInstall = c.snapshotBeforeInstall;
    v.safetySnapshotBeforeRestore = c.safetySnapshotBeforeRestore;
    v.repairSnapshotDays = c.days;
    // Entry 0, a choice without a selection (-1) and an index past the list all become the empty
    // code, so `codes` is never read out of range.
    v.language = (c.language >= 1 && static_cast<std::size_t>(c.language) < codes.size())
                     ? codes[static_cast<std::size_t>(c.language)]
                     : std::string();
    v.apiKey = c.apiKey.utf8_string();
    v.theme = c.theme == 1 ? "light" : "dark";
    return v;
}

std::filesystem::path canonicalFolder(const std::filesystem::path& folder) {
    // Answered before `absolute`, so that an unset folder cannot be turned into a path based on
    // the current directory.
    if (folder.empty()) return {};
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (ec) return {};
    // The weak form accepts a path whose last parts do not exist yet, such as a snapshot folder
    // still to be created; plain `canonical` would fail on it.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) return {};
    // No trailing separator: "/games/GTA V/" and "/games/GTA V" are one folder.
    if (!canonical.has_filename() && canonical.has_parent_path() && canonical != canonical.root_path())
        canonical = canonical.parent_path();
    return canonical;
}

// Tries the names first and needs the disk's file identities only when they do not match. False
// also covers a path that canonicalFolder could not work out.
bool folderInside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const std::filesystem::path in = canonicalFolder(inner), out = canonicalFolder(outer);
    if (in.empty() || out.empty()) return false;
    const std::vector<std::string> a = components(in), b = components(out);
    if (a.size() >= b.size()) {
        bool prefix = true;
        // Whole components are compared: "/games/gta v/snaps" lies in "/Games/GTA V", but
        // "/games/GTA V2" does not, although a plain text prefix would match it.
        for (std::size_t i = 0; i < b.size() && prefix; ++i) prefix = sameComponent(a[i], b[i]);
        if (prefix) return true;
    }
    // The same folder reached another way (a bind mount): by identity.
    platform::FileStatus outer_;
    if (platform::statPath(out, outer_, platform::Follow::yes) != 0 || !outer_.isFolder()) return false;
    // Climbs from the inner folder itself up to the root, looking for the outer folder's identity.
    // Levels that do not exist fail the status call and are passed over, so a folder not yet
    // created is judged by its existing parents.
    for (std::filesystem::path p = in;; p = p.parent_path()) {
        platform::FileStatus st;
        if (platform::statPath(p, st, platform::Follow::yes) == 0 && sameFile(st, outer_)) return true;
        // The parent of "/" is "/" again, so without this stop the climb would not end.
        if (p == p.root_path() || !p.has_parent_path() || p.parent_path() == p) break;
    }
    return false;
}

// The first failed check wins and returns the values as they were entered; the canonical folders
// are filled in only after the last check.
SaveCheck checkForSave(const settings::SettingsValues& values, int kind) {
    SaveCheck out;
    out.values = values;
    if (kind == gamedir::kEnhanced) {
        out.refusal = tr("This folder contains GTA V Enhanced. This version of Vintrel only supports GTA V Legacy.");
        return out;
    }
    // An empty game folder (kMissing) is refused here too, so the nesting checks below see a
    // folder recognised as the supported game.
    if (kind != gamedir::kLegacy) {
        out.refusal = tr("This is not a GTA V folder: it must contain GTA5.exe and the game's 'update' or 'x64' "
                         "folder.");
        return out;
    }
    // Clamping changes a number only when it is out of range, so a difference is the refusal. The
    // 1 and 365 in the text are written out here and must follow the clamp's limits.
    if (repair::clampSnapshotDays(values.repairSnapshotDays) != values.repairSnapshotDays) {
        out.refusal = wxString::Format(tr("Choose how many days to keep safety snapshots of changes: %d to %d."), 1, 365);
        return out;
    }
    if (values.snapshotDir.empty()) {
        out.refusal = tr("Choose a snapshot folder.");
        return out;
    }
    // Equal folders are caught here already, because folderInside counts a folder as inside
    // itself; the reverse check below finds only a game folder nested deeper.
    if (folderInside(values.snapshotDir, values.gameDir)) {
        out.refusal = tr("The snapshot folder must not be inside the game folder.");
        return out;
    }
    if (folderInside(values.gameDir, values.snapshotDir)) {
        out.refusal = tr("The game folder must not be inside the snapshot folder.");
        return out;
    }
    const std::filesystem::path game = canonicalFolder(values.gameDir), snaps = canonicalFolder(values.snapshotDir);
    // A folder that cannot be resolved keeps its entered form instead of being replaced by an
    // empty path.
    if (!game.empty()) out.values.gameDir = game;
    if (!snaps.empty()) out.values.snapshotDir = snaps;
    return out;
}

// Paths are compared as written, so "/a" and "/a/" count as a change. A field added to the record
// must be added here, or saveStep would miss an edit to it.
bool sameEntries(const settings::SettingsValues& a, const settings::SettingsValues& b) {
    return a.gameDir == b.gameDir && a.snapshotDir == b.snapshotDir && a.snapshotBeforeInstall == b.snapshotBeforeInstall &&
           a.safetySnapshotBeforeRestore == b.safetySnapshotBeforeRestore &&
           a.repairSnapshotDays == b.repairSnapshotDays && a.language == b.language && a.apiKey == b.apiKey &&
           a.theme == b.theme;
}

SaveAnswer readForSave(const settings::SettingsValues& asked) {
    SaveAnswer answer;
    // Kept as entered, because the check may rewrite the folders and saveStep must compare with
    // what the controls held.
    answer.asked = asked;
    const int kind = asked.gameDir.empty() ? gamedir::kMissing : gamedir::folderKind(asked.gameDir);
    answer.check = checkForSave(asked, kind);
    return answer;
}

SaveStep saveStep(const SaveAnswer& answer, const settings::SettingsValues& now, const wxString& waitReason) {
    // Comes first so that neither a refusal nor a store can act on entries the user has since
    // changed.
    if (!sameEntries(answer.asked, now)) return SaveStep::Drop;
    if (!waitReason.empty()) return SaveStep::Wait;
    return answer.check.refusal.empty() ? SaveStep::Store : SaveStep::Refuse;
}

PruneStep pruneStep(const std::filesystem::path& askedFolder, const std::filesystem::path& folderNow,
                    const repair::SnapshotStorage& storage) {
    // Storage read for another folder says nothing about this one, so it is dropped before its
    // result is looked at; `count` is used only after a successful read.
    if (askedFolder != folderNow) return PruneStep::Drop;
    if (!storage.ok) return PruneStep::Unreadable;
    return storage.count == 0 ? PruneStep::Nothing : PruneStep::Ask;
}

wxString storageText(const repair::SnapshotStorage& storage) {
    if (!storage.ok) return tr("Stored: could not be read");
    // The cast gives the argument exactly the type that %zu expects, whatever integer type the
    // count has.
    return wxString::Format(tr("Stored: %zu (%s)"), static_cast<std::size_t>(storage.count),
                            wxString::FromUTF8(formatSize(storage.bytes)));
}

// The numbers are totals for the folder, not a forecast of what will go: the text itself says that
// some snapshots are kept.
wxString pruneQuestion(const repair::SnapshotStorage& storage) {
    return wxString::Format(
        tr("Remove the safety snapshots of finished changes now?\n\nThe snapshot folder holds %zu safety snapshots of "
           "plugin changes and AI repairs, %s in all. Snapshots that are still needed for a change that has not "
           "finished, or that cannot be identified with certainty, are kept.\n\nA removed snapshot can no longer be "
           "used to undo its change."),
        static_cast<std::size_t>(storage.count), wxString::FromUTF8(formatSize(storage.bytes)));
}

wxString candidateLine(const std::string& label, const std::filesystem::path& folder, int kind) {
    return wxString::Format("[%s] %s  -  %s", wxString::FromUTF8(label), wxString::FromUTF8(platform::utf8OfPath(folder)),
                            describeGameFolder(kind));
}

wxString gameNotFoundText(const wxString& lead, const std::vector<std::string>& places) {
    wxString text = lead + "\n\n" + tr("Looked in:");
    for (const auto& place : places) text += "\n  - " + wxString::FromUTF8(place);
    text += "\n\n" + tr("Choose the game folder with Browse... next to \"GTA V folder\" in Settings. The folder "
                         "chooser starts in your home folder and shows hidden folders such as .local, .var and .steam.");
    return text;
}

}  // namespace settingsview
