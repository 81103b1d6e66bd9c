/*
 * Turns what the snapshot code reports into the words, rows and button states the views show, and
 * holds the worker functions that call that code. A run function stores its full outcome through a
 * reference and returns a short status text, so that the longer texts can later be built from the
 * same outcome. Decisions such as restoreStep, switchStep and cleanUpNext work on structs filled
 * beforehand, which lets the slow reading happen on a worker. Nothing here opens a window.
 */
#include "views/snapshot_texts.h"

#include <algorithm>
#include <map>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "snapshots/ignore_rules.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "platform/pathtext.h"

namespace snapview {

namespace {

using ui::utf8;

// Puts the prefix before every line listWithMore returns; most is passed on to it as the limit.
std::vector<wxString> cut(const std::vector<std::string>& lines, std::size_t most, const wxString& prefix = {}) {
    std::vector<wxString> out;
    for (const std::wstring& line : listWithMore(lines, most)) out.push_back(prefix + wxString(line));
    return out;
}

// Makes two spellings of a folder comparable: backslashes become slashes, runs of slashes shrink
// to one and trailing ones go. 'a\b//c/' becomes 'a/b//c/', then 'a/b/c/', then 'a/b/c'. A lone
// '/' stays, because the last loop stops at one character. Letter case is kept.
std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string out;
    for (char c : text) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

// ---- rows, buttons, status line

wxString statusWord(const SnapshotRowInfo& row, bool beingTaken) {
    // The order is the rule: incompleteness outranks the other marks, and another installation
    // outranks the safety mark. A complete row with both marks reads as another installation.
    if (!row.complete && beingTaken) return tr("Being taken...");
    if (!row.complete) return tr("INCOMPLETE");
    if (row.otherInstallation == 1) return tr("Complete, other installation");
    if (row.kind == 1) return tr("Complete, safety snapshot");
    return tr("Complete");
}

// Follows statusWord's order so that colour and word agree. Rows with nothing to warn about give
// -1.
int rowTone(const SnapshotRowInfo& row, bool beingTaken) {
    if (!row.complete && beingTaken) return -1;
    if (!row.complete) return ui::Error;
    if (row.otherInstallation == 1) return ui::Warning;
    return -1;
}

wxString createdText(std::uint64_t fileTime) {
    if (fileTime == 0) return {};
    return wxString::FromUTF8(localMinuteText(static_cast<std::int64_t>(fileTimeToUnix(fileTime))));
}

// usable drops a row that is still being taken. An incomplete snapshot that is not being taken can
// thus be compared, deleted and chosen for a restore, where mayRestoreFrom turns it away with a
// reason; making an archive and checking files need a complete one.
ButtonStates buttonStates(bool rowSelected, bool selectedComplete, bool selectedBeingTaken) {
    ButtonStates s;
    const bool usable = rowSelected && !(selectedBeingTaken && !selectedComplete);
    s.compare = s.restore = s.remove = s.restoreFiles = usable;
    s.makeArchive = s.checkFiles = usable && selectedComplete;
    return s;
}

wxString beingTakenHint() {
    return tr("This snapshot is being taken by another Vintrel window or a scheduled snapshot. It can be used or "
              "deleted when it has finished.");
}

// Once the row is complete it no longer counts as being taken, even if the progress record still
// says running.
bool isBeingTaken(const SnapshotRowInfo& row, const SnapshotProgress& progress) {
    return progress.running && !row.complete && progress.name == row.name;
}

// The row's own takingNow mark is enough; otherwise one of the seen progress records must name it.
bool isBeingTaken(const SnapshotRowInfo& row, const std::vector<SnapshotProgress>& seen) {
    if (!row.complete && row.takingNow) return true;
    return std::any_of(seen.begin(), seen.end(), [&](const SnapshotProgress& p) { return isBeingTaken(row, p); });
}

// Picks the newest row by comparing the created texts as strings, so they must be in a form that
// sorts by time, largest unit first. With equal texts the earlier row in the list stays, and rows
// still being taken are passed over.
wxString latestSnapshotText(const std::vector<CreatedRow>& rows) {
    const CreatedRow* best = nullptr;
    for (const CreatedRow& row : rows)
        if (!row.beingTaken && (!best || row.created > best->created)) best = &row;
    if (!best) return tr("No snapshots yet");
    // The status bar's field is narrow: the day only, and none for a name of
    // the default form, which starts with the day it was taken.
    const wxString day = best->created.Left(10);
    // A day of ten characters loses its two dashes and leaves eight digits. When the name starts
    // with them the day would be said twice, so it is left out; an empty day also takes this
    // branch.
    wxString digits = day;
    digits.Replace("-", "");
    if (day.empty() || (digits.length() == 8 && best->name.StartsWith(digits)))
        return wxString::Format(tr("Latest snapshot: %s"), best->name);
    return wxString::Format(tr("Latest snapshot: %s (%s)"), best->name, day);
}

wxString totalText(std::uint64_t diskShare) {
    return wxString::Format(tr("All snapshots together: %s on disk"), utf8(formatSize(diskShare)));
}

// An empty folder counts as no other folder. The paths are compared as text only: links and
// relative parts are not resolved.
bool isOtherFolder(const std::filesystem::path& current, const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    return slashes(current.string()) != slashes(folder.string());
}

// ---- create

wxString createDoneText(const SnapshotReport& r) {
    // When cancelled, problems are about removing the unfinished snapshot and not about unsaved
    // files, so this must be tested first.
    if (r.cancelled)
        return r.problems.empty() ? tr("Cancelled. The unfinished snapshot was removed.")
                                  : tr("Cancelled, but the unfinished snapshot could not be removed. Delete it in "
                                       "the list.");
    if (r.problems.empty())
        return wxString::Format(tr("Snapshot created: %zu files (%zu copied, %zu unchanged)."),
                                static_cast<std::size_t>(r.fileCount), static_cast<std::size_t>(r.copied),
                                static_cast<std::size_t>(r.linked));
    return wxString::Format(tr("Snapshot INCOMPLETE: %zu file(s) could not be saved."), r.problems.size());
}

LinesText incompleteSnapshotLines(const SnapshotReport& r) {
    LinesText t;
    t.title = tr("Snapshot incomplete");
    t.intro = wxString::Format(
        tr("%zu file(s) could not be saved. The snapshot '%s' is marked INCOMPLETE and cannot be used to restore the "
           "game folder. Close the game and any tool that has the files open, then create a new snapshot."),
        r.problems.size(), utf8(r.name));
    t.lines = cut(r.problems, 500);
    return t;
}

// ---- compare

wxString compareDoneText(const SnapshotDiff& d) {
    if (d.cancelled) return tr("Cancelled.");
    // %zu reads a size_t, so the count that is not a container's size is cast to one.
    return wxString::Format(tr("Compared: %zu added, %zu removed, %zu changed, %zu identical."), d.added.size(),
                            d.removed.size(), d.changed.size(), static_cast<std::size_t>(d.identical));
}

// Entry 0 is the game folder and the selected snapshot is left out, so positions do not match
// names directly. With names A, B, C and B selected, entry 1 is A and entry 2 is C.
std::vector<wxString> compareChoices(const std::vector<std::string>& names, const std::string& selected) {
    std::vector<wxString> out{tr("The game folder as it is now")};
    for (const std::string& name : names)
        if (name != selected) out.push_back(tr("Snapshot: ") + utf8(name));
    return out;
}

// An empty name stands for the game folder, the same convention as in runCompare. A snapshot's
// name is put in quotes.
wxString compareLabel(const std::string& other) {
    return other.empty() ? tr("the game folder") : "'" + utf8(other) + "'";
}

// Problems count as a finding: files that could not be compared must not lead to the message that
// there are no differences.
bool compareFoundNothing(const SnapshotDiff& d) {
    return d.added.empty() && d.removed.empty() && d.changed.empty() && d.problems.empty();
}

wxString compareSameText(const SnapshotDiff& d, const std::string& name, const std::string& other) {
    return wxString::Format(tr("No differences: %zu files are identical in snapshot '%s' and %s."),
                            static_cast<std::size_t>(d.identical), utf8(name), compareLabel(other));
}

LinesText compareLines(const SnapshotDiff& d, const std::string& name, const std::string& other) {
    LinesText t;
    t.title = tr("Compare");
    const wxString label = compareLabel(other);
    t.intro = wxString::Format(tr("Snapshot '%s' compared with %s:\n+  %zu only in %s (added since the snapshot)\n-  "
                                  "%zu only in the snapshot (removed since)\n*  %zu changed\n!  %zu could not be "
                                  "compared\n%zu identical"),
                               utf8(name), label, d.added.size(), label, d.removed.size(), d.changed.size(),
                               d.problems.size(), static_cast<std::size_t>(d.identical));
    // The prefixes repeat the signs explained in the intro. Differences are listed with a limit of
    // 2000 and problems with 200, while the counts above stay complete.
    for (const auto& [paths, most, prefix] :
         {std::tuple{&d.added, 2000u, "+  "}, std::tuple{&d.removed, 2000u, "-  "},
          std::tuple{&d.changed, 2000u, "*  "}, std::tuple{&d.problems, 200u, "!  "}}) {
        for (wxString& line : cut(*paths, most, prefix)) t.lines.push_back(std::move(line));
    }
    return t;
}

// ---- check

wxString checkDoneText(const SnapshotCheck& c) {
    if (c.cancelled) return tr("Cancelled.");
    if (checkFoundNothing(c))
        return wxString::Format(tr("Checked: all %zu file(s) are as they were saved."),
                                static_cast<std::size_t>(c.examined));
    // min keeps the unsigned subtraction from wrapping: 10 examined and 8 matching give 2, and 12
    // matching would give 0 instead of a huge number.
    return wxString::Format(tr("Checked: %zu file(s) are NOT as they were saved."),
                            static_cast<std::size_t>(c.examined - std::min(c.matching, c.examined)));
}

bool checkFoundNothing(const SnapshotCheck& c) {
    return c.changed.empty() && c.missing.empty() && c.problems.empty();
}

wxString checkWellText(const SnapshotCheck& c, const std::string& name) {
    wxString text = wxString::Format(tr("All %zu file(s) in snapshot '%s' are as they were saved."),
                                     static_cast<std::size_t>(c.examined), utf8(name));
    if (c.withoutChecksum != 0)
        text += "\n\n" + wxString::Format(tr("%zu of them were saved by an older version without a checksum: only "
                                             "their size and time were compared."),
                                          static_cast<std::size_t>(c.withoutChecksum));
    return text;
}

// An empty list adds no title either. The blank line at the end parts it from the next list.
void appendFileList(std::vector<wxString>& lines, const wxString& title, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    lines.push_back(title);
    for (const std::string& path : paths) lines.push_back("    " + utf8(path));
    lines.emplace_back();
}

LinesText checkLines(const SnapshotCheck& c, const std::string& name) {
    LinesText t;
    t.title = tr("Check files");
    appendFileList(t.lines, tr("Changed or damaged since the snapshot was taken:"), c.changed);
    appendFileList(t.lines, tr("Missing:"), c.missing);
    appendFileList(t.lines, tr("Could not be read:"), c.problems);
    t.intro = wxString::Format(
        tr("%zu of %zu file(s) in snapshot '%s' are NOT as they were saved. Restoring this snapshot would refuse those "
           "files.\n\nTake a new snapshot while the game folder works, and delete this one when you no longer need "
           "it."),
        static_cast<std::size_t>(c.examined - std::min(c.matching, c.examined)), static_cast<std::size_t>(c.examined),
        utf8(name));
    return t;
}

// ---- delete and clean up

wxString deleteQuestion(const std::string& name, std::uint64_t files, std::uint64_t bytes) {
    return wxString::Format(tr("Delete snapshot '%s'?\n\n%zu files, %s\n\nThis cannot be undone!"), utf8(name),
                            static_cast<std::size_t>(files), utf8(formatSize(bytes)));
}

// Takes snapshots that a profile uses out of the removal plan and only counts them. With A, B, C
// to remove and a profile on B, remove is A, C and keptForProfiles is 1. keptForRestore is passed
// through unchanged.
CleanUpPlan keepProfileSnapshots(const PrunePlan& plan, const profiles::ProfileList& list) {
    CleanUpPlan out;
    out.keptForRestore = plan.keptForRestore;
    std::set<std::string> used;
    for (const profiles::Profile& p : list.profiles) used.insert(p.snapshot);
    for (const std::string& name : plan.toRemove) {
        if (used.count(name))
            ++out.keptForProfiles;
        else
            out.remove.push_back(name);
    }
    return out;
}

wxString cleanUpQuestion(const CleanUpPlan& plan) {
    wxString text = wxString::Format(tr("Remove these %zu snapshots?"), plan.remove.size()) + "\n\n";
    // With 30 snapshots, 25 are named and the next line tells of 30 - 25 = 5 more. At exactly 25
    // there is no such line.
    for (std::size_t i = 0; i < plan.remove.size() && i < 25; ++i) text += "    " + utf8(plan.remove[i]) + "\n";
    if (plan.remove.size() > 25) text += "    " + wxString::Format(tr("... and %zu more"), plan.remove.size() - 25) + "\n";
    if (!plan.keptForRestore.empty())
        text += "\n" +
                wxString::Format(tr("%zu old snapshot(s) are kept, because a restore that did not finish needs them."),
                                 plan.keptForRestore.size()) +
                "\n";
    if (plan.keptForProfiles != 0)
        text += "\n" + wxString::Format(tr("%zu snapshot(s) are kept, because mod profiles use them."),
                                        plan.keptForProfiles) +
                "\n";
    text += "\n" + tr("Files that newer snapshots share are kept in them. This cannot be undone.");
    return text;
}

wxString cleanUpDoneText(std::uint64_t removed) {
    return wxString::Format(tr("%zu snapshot(s) were removed."), static_cast<std::size_t>(removed));
}

// ---- restore

wxString restoreDoneText(const RestoreReport& r) {
    if (r.cancelled) return tr("Cancelled.");
    if (r.failures.empty()) return tr("Restore complete.");
    return wxString::Format(tr("Restore finished with %zu error(s)."), r.failures.size());
}

// A cancelled restore counts as unfinished even without failures, because it may have stopped
// between files.
bool restoreUnfinished(const RestoreReport& r) { return r.cancelled || !r.failures.empty(); }

// Call this after the restore has ended, since it asks the store for its state at that moment.
// savedState is true only if the notice names a safety snapshot that is complete, so the texts do
// not send the user to one that cannot be used for going back.
NoticeAfter readNoticeAfter(const SnapshotManager& store) {
    NoticeAfter after;
    const PendingRestore notice = store.readPendingRestore();
    after.exists = notice.exists;
    after.savedState = notice.exists && !notice.safety.empty() && store.isComplete(notice.safety);
    return after;
}

// The first two texts promise a next window, so the caller must open the pending-restore help
// after this box. readNoticeAfter sets savedState only together with exists, so the narrower case
// is tested first.
wxString restoreUnfinishedText(const RestoreReport& r, const NoticeAfter& notice) {
    const auto restored = static_cast<std::size_t>(r.restored), notRestored = static_cast<std::size_t>(r.notRestored);
    // The next window is the help of the notice: it says where the state
    // before the restore is only when that state was saved and is still there.
    if (notice.savedState)
        return wxString::Format(tr("The restore did NOT finish: %zu file(s) were restored, %zu were not.\n\nThe game "
                                   "folder is partly restored. The next window says where the state before the "
                                   "restore is saved and how to finish or go back."),
                                restored, notRestored);
    if (notice.exists)
        return wxString::Format(tr("The restore did NOT finish: %zu file(s) were restored, %zu were not.\n\nThe game "
                                   "folder is partly restored. The state before the restore was not saved. The next "
                                   "window says how to finish the restore."),
                                restored, notRestored);
    return wxString::Format(tr("The restore did NOT finish: %zu file(s) were restored, %zu were not.\n\nThe "
                               "state before the restore was not saved."),
                            restored, notRestored);
}

// Excluded files count although they were left alone: the user then gets the report that lists
// them and not the box saying the folder is identical.
bool restoreChangedSomething(const RestoreReport& r) {
    return r.restored != 0 || r.movedAway != 0 || !r.excluded.empty();
}

wxString restoreReportText(const RestoreReport& r) {
    wxString text = wxString::Format(tr("%zu file(s) restored, %zu already as in the snapshot."),
                                     static_cast<std::size_t>(r.restored), static_cast<std::size_t>(r.identical));
    if (r.movedAway != 0)
        text += "\n" + wxString::Format(tr("%zu added file(s) were moved to:\n%s"),
                                        static_cast<std::size_t>(r.movedAway), utf8(platform::utf8OfPath(r.movedFolder)));
    if (!r.safetySnapshot.empty())
        text += "\n\n" + wxString::Format(tr("The state before the restore was saved as snapshot '%s':\n%s"),
                                          utf8(r.safetySnapshot), utf8(platform::utf8OfPath(r.safetySnapshotPath)));
    if (!r.excluded.empty()) {
        text += "\n\n" + wxString::Format(tr("%zu file(s) were left as they are, because they are now excluded from "
                                             "snapshots (.corvaneignore):"),
                                          r.excluded.size());
        for (std::size_t i = 0; i < r.excluded.size() && i < 10; ++i) text += "\n  " + utf8(r.excluded[i]);
        if (r.excluded.size() > 10) text += "\n  ...";
    }
    return text;
}

wxString restoreQuestion(const std::string& name, const std::filesystem::path& gameDir) {
    return wxString::Format(tr("Restore the game folder to snapshot '%s'?\n\nFiles that differ from the snapshot are "
                               "replaced with the saved copies.\nGame folder: %s"),
                            utf8(name), utf8(platform::utf8OfPath(gameDir)));
}

wxString otherInstallationQuestion(const std::string& name) {
    return wxString::Format(
        tr("The snapshot '%s' was taken of another game installation, or of this game folder before it was moved, "
           "copied or reinstalled.\n\nRestoring it here replaces files in the current game folder with that "
           "installation's files. Only continue if this is the same game, for example after moving it to another "
           "drive. The snapshot is then marked as belonging to this installation."),
        utf8(name));
}

// ---- unfinished-restore help

wxString noticeLine(const PendingRestore& notice) {
    if (!notice.exists) return {};
    return wxString::Format(tr("A restore of snapshot '%s' did not finish. The game folder may be partly restored."),
                            utf8(notice.snapshot));
}

wxString noticeGameText(const std::string& game) {
    // Bytes that are not UTF-8 show as replacement characters.
    wxString text = wxString::FromUTF8(game);
    // FromUTF8 gives an empty string when the bytes are not valid, so empty output from non-empty
    // input is the sign to decode piece by piece.
    if (!text.empty() || game.empty()) return text;
    std::wstring out;
    std::size_t i = 0;
    while (i < game.size()) {
        const unsigned char c = static_cast<unsigned char>(game[i]);
        // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
        // so 3; 0xF0 >> 3 is 30, so 4. Continuation bytes and bytes such as 0xFF match none of
        // these and give 0.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The bound test keeps a sequence cut off at the end from being read past the string.
        if (len != 0 && i + len <= game.size()) {
            const wxString piece = wxString::FromUTF8(game.data() + i, len);
            if (!piece.empty()) {
                out += piece.ToStdWstring();
                i += len;
                continue;
            }
        }
        out += L'\uFFFD';
        // Only one byte is skipped, so decoding picks up again at the next valid character: 'A',
        // 0xFF, 'B' gives A, one replacement character, B.
        ++i;
    }
    return wxString(out);
}

wxString pendingHelpText(const PendingRestore& n, const std::filesystem::path& snapshotFolder,
                         const std::vector<std::string>& failedFiles) {
    const wxString name = utf8(n.snapshot);
    wxString t = wxString::Format(tr("A restore of snapshot '%s' did not finish."), name) + " ";
    // Any state other than these two words gets the text for a program that closed or stopped
    // during the restore.
    if (n.state == "cancelled")
        t += tr("It was cancelled.");
    else if (n.state == "failed")
        t += wxString::Format(tr("%zu file(s) could not be restored."), static_cast<std::size_t>(n.failures));
    else
        t += tr("The program was closed, or stopped, while it was running.");
    t += "\n" + tr("The game folder may be PARTLY restored: some files are from the snapshot, others are as they were "
                   "before.") +
         "\n\n";
    // This flag also decides the numbering: with a safety snapshot the choices run from 1 to 3,
    // without it GO BACK is missing and BY HAND becomes 2. The manual steps stand in both
    // branches, so a change to one usually belongs in the other.
    const bool safety = !n.safety.empty();
    if (safety)
        t += wxString::Format(tr("The state before the restore is saved as snapshot '%s':"), utf8(n.safety)) + "\n    " +
             utf8(platform::utf8OfPath((snapshotFolder / n.safety))) + "\n\n";
    else
        t += tr("No copy of the state before the restore was saved (that option was turned off).") + "\n\n";
    t += tr("Close the game, RAGE Plugin Hook and OpenIV first. Then choose one of these:") + "\n\n";
    t += wxString::Format(tr("1. FINISH the restore: select '%s' in the list and press Restore again. Only the files "
                             "that still differ are written."),
                          name) +
         "\n\n";
    if (safety) {
        t += wxString::Format(tr("2. GO BACK to how it was before: select '%s' and press Restore. Tick \"Also move "
                                 "away files added after the snapshot was taken\" and untick \"Save the current state "
                                 "first\"."),
                              utf8(n.safety)) +
             "\n\n";
        t += tr("3. BY HAND: a snapshot is an ordinary folder with the game's files in it. Copy the contents of the "
                "snapshot folder above into the game folder and let it replace the files there (leave out "
                "snapshot.manifest).") +
             "\n\n";
    } else {
        t += tr("2. BY HAND: a snapshot is an ordinary folder with the game's files in it. Copy the contents of the "
                "snapshot's folder into the game folder and let it replace the files there (leave out "
                "snapshot.manifest).") +
             "\n\n";
    }
    t += tr("Game folder: ") + noticeGameText(n.game) + "\n";
    t += tr("Snapshot folder: ") + utf8(platform::utf8OfPath(snapshotFolder)) + "\n\n";
    t += tr("This notice stays until a restore has finished without errors, or until you mark it as dealt with.");
    // The count covers every failed file, while the list below it is given a limit of 200.
    if (!failedFiles.empty()) {
        t += "\n\n" + wxString::Format(tr("%zu file(s) could NOT be restored:"), failedFiles.size()) + "\n";
        for (const wxString& line : cut(failedFiles, 200)) t += "    " + line + "\n";
    }
    return t;
}

// ---- single files

FileChooser buildFileChooser(const SnapshotDiff& diff) {
    // groups runs parallel to rows: group i holds the indexes into candidates that row i stands
    // for. chosenCandidates relies on this, so a row must be added together with its group.
    FileChooser c;
    const auto take = [&](const std::vector<std::string>& paths, const char* label) {
        for (const std::string& path : paths) {
            if (!repair::isRestorableFile(path)) continue;
            // The size before the push_back is the index the path is about to get, so this line
            // must come before the next.
            c.groups.push_back({c.candidates.size()});
            c.candidates.push_back(path);
            c.rows.push_back(utf8(path) + "   " + tr(label));
        }
    };
    // Files found only in the game folder (diff.added) are not offered, as the snapshot has no
    // copy to restore.
    take(diff.changed, "(changed)");
    take(diff.removed, "(missing in the game folder)");
    // Every parent folder of a path collects the path's index. For a/b/x, a/b/y and a/z as
    // candidates 0, 1 and 2, 'a/b/' collects 0, 1 and 'a/' collects 0, 1, 2, so three file rows
    // and two folder rows come out.
    std::map<std::string, std::vector<std::size_t>> folders;
    for (std::size_t i = 0; i < c.candidates.size(); ++i) {
        const std::string& path = c.candidates[i];
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            folders[path.substr(0, slash + 1)].push_back(i);
    }
    for (auto& [prefix, members] : folders) {
        // A folder with one file would only repeat that file's row.
        if (members.size() < 2) continue;
        c.rows.push_back(wxString::Format(tr("%s   (folder, %zu files)"), utf8(prefix), members.size()));
        c.groups.push_back(std::move(members));
    }
    return c;
}

// Row numbers outside the chooser are skipped. The set merges overlaps: ticking file row 0 and a
// folder holding 0 and 1 gives 0, 1, in candidate order.
std::vector<std::size_t> chosenCandidates(const FileChooser& chooser, const std::vector<int>& selections) {
    std::set<std::size_t> chosen;
    for (int row : selections) {
        if (row < 0 || static_cast<std::size_t>(row) >= chooser.groups.size()) continue;
        chosen.insert(chooser.groups[static_cast<std::size_t>(row)].begin(),
                      chooser.groups[static_cast<std::size_t>(row)].end());
    }
    return {chosen.begin(), chosen.end()};
}

// Shows 16 of a SHA-256's 64 hex digits; a shorter or empty text comes out whole, since substr
// stops at the end.
wxString shortHash(const std::string& sha256) { return utf8(sha256.substr(0, 16)); }

wxString oneFileQuestion(const repair::FileRestorePlan& plan, const std::string& name) {
    const repair::PreviewStep& s = plan.step;
    wxString t = wxString::Format(tr("Restore this file from snapshot '%s'?"), utf8(name)) + "\n\n" + utf8(plan.path) +
                 "\n\n";
    // Kind 1 is a file missing in the game folder, so there is no size or hash from before to
    // show.
    if (s.kind == 1)
        t += wxString::Format(tr("The file is missing in the game folder. It is created from the saved copy (%s, "
                                 "SHA-256 %s...)."),
                              utf8(formatSize(s.afterSize)), shortHash(s.afterSha256));
    else
        t += wxString::Format(tr("The file in the game folder (%s, SHA-256 %s...) is replaced with the saved copy (%s, "
                                 "SHA-256 %s...)."),
                              utf8(formatSize(s.beforeSize)), shortHash(s.beforeSha256), utf8(formatSize(s.afterSize)),
                              shortHash(s.afterSha256));
    t += "\n\n" + tr("Only this file is changed. A safety snapshot of it is taken first, and if anything goes wrong "
                     "the change is undone.");
    return t;
}

wxString filesQuestion(const repair::FilesRestorePlan& plan, const std::string& name) {
    wxString t = wxString::Format(tr("Restore these %zu files from snapshot '%s'?"), plan.steps.size(), utf8(name)) +
                 "\n\n";
    for (std::size_t i = 0; i < plan.steps.size() && i < 20; ++i)
        t += "    " + utf8(plan.steps[i].path) + "   " +
             (plan.steps[i].kind == 1 ? tr("(created)") : tr("(replaced)")) + "\n";
    if (plan.steps.size() > 20) t += "    " + wxString::Format(tr("... and %zu more"), plan.steps.size() - 20) + "\n";
    if (!plan.unchanged.empty())
        t += "\n" + wxString::Format(tr("%zu of the chosen files are already as in the snapshot and are left as they "
                                        "are."),
                                     plan.unchanged.size()) +
             "\n";
    t += "\n" + tr("Only these files are changed, all together. A safety snapshot of them is taken first, and if "
                   "anything goes wrong the change is undone.");
    return t;
}

// ---- archives

wxString exportDoneText(const snaparchive::Result& r) {
    if (r.cancelled) return tr("Cancelled. No archive was kept.");
    return r.ok ? tr("Archive made and checked.") : tr("The archive was not made.");
}

wxString archiveDoneText(const snaparchive::Result& r, bool import) {
    // Cancelled comes first, so that a stopped run does not read as a failed one.
    if (r.cancelled) return tr("Cancelled.");
    if (r.ok) return import ? tr("Archive imported.") : tr("Archive checked: whole.");
    return import ? tr("The archive was not imported.") : tr("The archive did not pass the check.");
}

wxString archiveFailureText(const snaparchive::Result& r) {
    wxString text = utf8(r.message);
    for (std::size_t i = 0; i < r.problems.size() && i < 10; ++i) text += "\n  " + utf8(r.problems[i]);
    if (r.problems.size() > 10) text += "\n  ...";
    return text;
}

// Finds a name that is not in use yet. If 'A' and 'A_imported' are taken, 'A_imported_2' is tried
// next, then 'A_imported_3'. The loop has no upper bound, so taken must say no at some point.
std::string importName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
    if (!taken(name)) return name;
    if (!taken(name + "_imported")) return name + "_imported";
    for (unsigned long n = 2;; ++n) {
        const std::string candidate = name + "_imported_" + std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
}

// ---- what is not saved

std::vector<wxString> notSavedLines(const std::vector<std::filesystem::path>& ruleFiles) {
    std::vector<wxString> lines;
    for (const BuiltinIgnoreRule& rule : builtinIgnoreRules())
        lines.push_back(wxString::Format("%-24s  %s", wxString::FromUTF8(rule.pattern), tr(rule.reason)));
    lines.emplace_back();
    lines.push_back(tr("Your own rules are read from:"));
    for (const std::filesystem::path& file : ruleFiles) {
        std::error_code ec;
        // symlink_status looks at a link itself and not at its target. With ec, a path that cannot
        // be looked at is listed as not there instead of throwing.
        const bool there = std::filesystem::exists(std::filesystem::symlink_status(file, ec));
        lines.push_back("    " + utf8(platform::utf8OfPath(file)) + "  -  " + (there ? tr("found, in use") : tr("not there")));
    }
    return lines;
}

// ---- worker bodies

wxString runCreate(SnapshotManager& store, const std::string& name, const Progress& progress,
                   const std::atomic<bool>& cancel, SnapshotReport& out) {
    out = store.create(name, progress, cancel, 0, std::string());
    return createDoneText(out);
}

wxString runCompare(SnapshotManager& store, const std::string& name, const std::string& other,
                    const Progress& progress, const std::atomic<bool>& cancel, SnapshotDiff& out) {
    // Comparing two snapshots is given no progress callback, so only the comparison with the game
    // folder reports progress.
    out = other.empty() ? store.compareWithGame(name, progress, cancel) : store.compareSnapshots(name, other, cancel);
    return compareDoneText(out);
}

wxString runCheck(SnapshotManager& store, const std::string& name, const Progress& progress,
                  const std::atomic<bool>& cancel, SnapshotCheck& out, std::string& error) {
    // An exception must not leave the worker. Its text goes to error and out keeps its former
    // value, so the caller must look at error before using out.
    try {
        out = store.check(name, progress, cancel);
    } catch (const std::exception& e) {
        error = e.what();
        return tr("Check files");
    }
    return checkDoneText(out);
}

wxString runRestore(SnapshotManager& store, const std::string& name, const RestoreOptions& options,
                    const Progress& progress, const std::atomic<bool>& cancel, RestoreReport& out) {
    out = store.restore(name, options, progress, cancel);
    return restoreDoneText(out);
}

// Adds to removed and failures without clearing them, so the caller passes them in at zero and
// empty. A snapshot that cannot be removed does not stop the rest.
wxString runCleanUp(SnapshotManager& store, const std::vector<std::string>& names, const Progress& progress,
                    const std::atomic<bool>& cancel, std::uint64_t& removed, std::vector<std::string>& failures) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Cancelling takes effect between snapshots; what was removed so far stays removed and is
        // counted.
        if (cancel.load()) break;
        if (progress) progress(i, names.size(), names[i]);
        std::string error;
        if (store.remove(names[i], error))
            ++removed;
        else
            failures.push_back(names[i] + ": " + error);
    }
    return cleanUpDoneText(removed);
}

wxString runExport(const std::filesystem::path& snapshotDir, const std::string& name, const Progress& progress,
                   const std::atomic<bool>& cancel, snaparchive::Result& out) {
    out = snaparchive::exportSnapshot(snapshotDir, name, progress, cancel);
    return exportDoneText(out);
}

wxString runVerify(const std::filesystem::path& archive, const Progress& progress, const std::atomic<bool>& cancel,
                   snaparchive::Result& out) {
    out = snaparchive::verifyArchive(archive, progress, cancel);
    return archiveDoneText(out, false);
}

wxString runImport(const std::filesystem::path& snapshotDir, const std::filesystem::path& archive,
                   const Progress& progress, const std::atomic<bool>& cancel, snaparchive::Result& out) {
    // The archive is checked first because its snapshot name is needed to choose a free one, and
    // an archive that does not pass ends here before the import is called. This pass gets no
    // progress callback.
    snaparchive::Result check = snaparchive::verifyArchive(archive, {}, cancel);
    if (!check.ok) {
        out = std::move(check);
        return archiveDoneText(out, true);
    }
    const SnapshotManager store(std::filesystem::path(), snapshotDir);
    const std::vector<std::string> names = store.list();
    const std::string name = importName(check.snapshot, [&](const std::string& candidate) {
        return std::find(names.begin(), names.end(), candidate) != names.end();
    });
    out = snaparchive::importArchive(archive, snapshotDir, name, progress, cancel);
    return archiveDoneText(out, true);
}

// Only builds the path and creates nothing. Falls back to /tmp when no temporary folder can be
// found.
std::filesystem::path restoreWorkRoot() {
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / "Vintrel" / "restore";
}

namespace {
// Shared by previews and runs so that both use the same snapshotMode; only the days can differ.
repair::RunOptions fileRestoreOptions(std::int32_t days) {
    repair::RunOptions options;
    options.snapshotMode = 1;
    options.snapshotDays = days;
    return options;
}
}  // namespace

wxString runPreviewOne(const FileRestoreJob& job, repair::FileRestorePlan& out) {
    // paths must hold at least one entry, or at(0) throws. The preview uses 30 days whatever
    // job.days says, while runRestoreOne takes job.days.
    out = repair::planFileRestore(job.gameDir, job.snapshotDir, job.snapshot, job.paths.at(0), fileRestoreOptions(30));
    return out.ok ? tr("Ready.") : tr("The file cannot be restored.");
}

wxString runPreviewMany(const FileRestoreJob& job, repair::FilesRestorePlan& out) {
    out = repair::planFilesRestore(job.gameDir, job.snapshotDir, job.snapshot, job.paths, fileRestoreOptions(30));
    return out.ok ? tr("Ready.") : tr("The files cannot be restored.");
}

wxString runRestoreOne(const FileRestoreJob& job, const std::string& digest, repair::RunResult& out) {
    out = repair::restoreFile(job.gameDir, job.snapshotDir, restoreWorkRoot(), job.snapshot, job.paths.at(0), digest,
                              fileRestoreOptions(job.days));
    return out.outcome == 0 ? tr("File restored.") : tr("The file was not restored.");
}

wxString runRestoreMany(const FileRestoreJob& job, const std::string& digest, repair::RunResult& out) {
    out = repair::restoreFiles(job.gameDir, job.snapshotDir, restoreWorkRoot(), job.snapshot, job.paths, digest,
                               fileRestoreOptions(job.days));
    return out.outcome == 0 ? tr("Files restored.") : tr("The files were not restored.");
}

// ---- what is read off the window's thread before an action

RestoreStep restoreStep(const RestoreCheck& check, bool needComplete) {
    // A missing game folder is reported before an incomplete snapshot, since nothing can be
    // restored without it.
    if (!check.gameFolder) return RestoreStep::NoGameFolder;
    if (needComplete && !check.complete) return RestoreStep::Incomplete;
    return RestoreStep::Go;
}

// The one test for state 1 that restores and profile switches share. Other values raise no
// question.
bool asksOtherInstallation(std::int32_t otherInstallation) { return otherInstallation == 1; }

CleanUpNext cleanUpNext(const CleanUpCheck& check) {
    CleanUpNext next;
    // On either error no removal list is filled in, so nothing is offered for deletion. Profiles
    // that cannot be read must stop the clean-up, because the snapshots they use could not be
    // recognised and kept.
    if (!check.planMade) {
        next.error = check.planError;
        return next;
    }
    if (!check.profilesRead) {
        next.error = check.profilesError;
        return next;
    }
    next.plan = keepProfileSnapshots(check.plan, check.profiles);
    next.step = next.plan.remove.empty() ? CleanUpStep::NothingToRemove : CleanUpStep::Ask;
    return next;
}

SwitchStep switchStep(const SwitchCheck& check) {
    // A blocking program comes before the question about the installation, because no answer to it
    // would let the switch go on.
    if (!check.blocking.empty()) return SwitchStep::Blocked;
    if (check.found && asksOtherInstallation(check.otherInstallation)) return SwitchStep::AskOtherInstallation;
    return SwitchStep::Go;
}

HelpButtons helpButtons(const HelpCheck& check, bool busy) {
    HelpButtons b;
    // A running task leaves the buttons as HelpButtons constructs them. Otherwise marking is
    // possible even when neither snapshot can be used.
    if (busy) return b;
    // Finishing needs the snapshot being restored, going back needs the safety snapshot; each must
    // be named in the notice and complete.
    b.finish = !check.notice.snapshot.empty() && check.snapshotComplete;
    b.goBack = !check.notice.safety.empty() && check.safetyComplete;
    b.mark = true;
    return b;
}

ArchiveRow archiveRow(const ArchiveEntry& entry) {
    ArchiveRow row;
    row.name = wxString::FromUTF8(platform::utf8OfPath(entry.path.filename()));
    // If the file could not be looked at, only the name is filled in, so no misleading size or
    // time is shown.
    if (!entry.statOk) return row;
    row.size = wxString::FromUTF8(formatSize(entry.size));
    if (entry.modified > 0) row.created = wxString::FromUTF8(localMinuteText(entry.modified));
    return row;
}

ArchiveDeleted archiveDeleteResult(bool removed) {
    // The flag tells the view to show a box as well, which only a failure needs; success stays in
    // the status line.
    if (removed) return {tr("The archive was deleted."), false};
    return {tr("The archive could not be deleted."), true};
}

}  // namespace snapview
