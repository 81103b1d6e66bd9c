// The Snapshots view's logic without a window: rows, buttons, the texts of
// results, questions and help with their cuts, the file chooser, the import
// name, and the worker bodies on real snapshot folders.
#include "views/snapshot_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "snapshots/store_fixture.h"
#include "ui/theme.h"

using namespace snapview;
using namespace storetest;

namespace {

// The numbers run from 0 to n - 1, so the last of 2001 entries is stem2000. The tests of cut lists
// rely on this to know which name is the last one shown.
std::vector<std::string> numbered(const std::string& stem, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

// Each line gets its own newline, the last one too, so an empty line shows up as two newlines in a
// row. Tests can then compare a whole list, blank lines included, as one string.
std::string joined(const std::vector<wxString>& lines) {
    std::string out;
    for (const wxString& l : lines) out += l.utf8_string() + "\n";
    return out;
}

}  // namespace

// The first table fixes which fact wins when several hold. An incomplete snapshot is INCOMPLETE
// even with other = 1, and other = 1 wins over kind 1. The values 0 and 2 for other change neither
// word nor tone, and -1 is the tone expected for rows that are neither error nor warning.
TEST(SnapshotTexts, RowStatusAndTone) {
    struct Case {
        bool complete;
        int kind, other;
        const char* word;
        int tone;
    } cases[] = {
        {false, 0, 1, "INCOMPLETE", ui::Error},
        {true, 1, 1, "Complete, other installation", ui::Warning},
        {true, 1, 2, "Complete, safety snapshot", -1},
        {true, 1, 0, "Complete, safety snapshot", -1},
        {true, 0, 2, "Complete", -1},
        {true, 2, 0, "Complete", -1},
    };
    // Both functions are called without their second argument here, so this loop also covers its
    // default: a row counts as not being taken unless the caller says so.
    for (const Case& c : cases) {
        SnapshotRowInfo row;
        row.complete = c.complete;
        row.kind = c.kind;
        row.otherInstallation = c.other;
        EXPECT_EQ(statusWord(row), c.word);
        EXPECT_EQ(rowTone(row), c.tone) << c.word;
    }
    // The snapshot that the store is taking now is neither INCOMPLETE nor red.
    SnapshotProgress taking;
    // The name stays "now" for the whole table below, while running is set again for each case.
    taking.running = true;
    taking.name = "now";
    struct TakingCase {
        const char* name;
        bool complete, running;
        const char* word;
        int tone;
    } takingCases[] = {
        {"now", false, true, "Being taken...", -1},
        {"now", false, false, "INCOMPLETE", ui::Error},
        {"other", false, true, "INCOMPLETE", ui::Error},
        {"now", true, true, "Complete", -1},
    };
    // Three things must hold together for "Being taken...": the same name, a record that is
    // running, and a snapshot that is not complete yet. Each of the last three cases breaks one of
    // them, and the row falls back to its ordinary word and tone.
    for (const TakingCase& c : takingCases) {
        SnapshotRowInfo row;
        row.name = c.name;
        row.complete = c.complete;
        taking.running = c.running;
        const bool being = isBeingTaken(row, taking);
        EXPECT_EQ(statusWord(row, being), c.word) << c.name << c.running;
        EXPECT_EQ(rowTone(row, being), c.tone) << c.name << c.running;
    }
    // The store's record as seen before the rows were read, after them and
    // when they are shown: the snapshot counts as being taken when any says so.
    SnapshotProgress now = taking, idle, another = taking;
    // Both are set by hand, so the records do not depend on what the last case of the loop above
    // left in running.
    now.running = another.running = true;
    another.name = "other";
    // Another window or run holding the snapshot's sign (takingNow) counts
    // too, but never for a snapshot that is complete.
    struct SeenCase {
        // An empty list means that no record was seen at all. The answer then rests on takingNow
        // alone, as in the last case but two.
        std::vector<SnapshotProgress> seen;
        bool takingNow, complete;
        bool being;
    } seenCases[] = {
        {{}, false, false, false},
        {{idle, idle, idle}, false, false, false},
        {{now, idle, idle}, false, false, true},
        {{idle, now, idle}, false, false, true},
        {{idle, idle, now}, false, false, true},
        {{another, another, idle}, false, false, false},
        {{}, true, false, true},
        {{idle, idle, idle}, true, false, true},
        {{}, true, true, false},
    };
    // The list overload of isBeingTaken is tested here. One matching record is enough, at
    // whichever of the three places it stands, and a running record with another name does not
    // count, even twice.
    for (std::size_t i = 0; i < std::size(seenCases); ++i) {
        SnapshotRowInfo row;
        row.name = "now";
        row.takingNow = seenCases[i].takingNow;
        row.complete = seenCases[i].complete;
        EXPECT_EQ(isBeingTaken(row, seenCases[i].seen), seenCases[i].being) << i;
    }
}

// buttonStates takes whether a row is selected, whether that snapshot is complete, and, with a
// default, whether it is being taken. Create and clean up need no selection, so they must stay on
// in the states where the other buttons are off.
TEST(SnapshotTexts, ButtonsFollowTheSelection) {
    const ButtonStates none = buttonStates(false, false);
    EXPECT_TRUE(none.create && none.cleanUp);
    EXPECT_FALSE(none.compare || none.restore || none.remove || none.restoreFiles || none.makeArchive ||
                 none.checkFiles);
    // An incomplete snapshot still holds files, so it can be compared, restored from and deleted.
    // Making an archive and checking the files are refused, because both need the complete set.
    const ButtonStates incomplete = buttonStates(true, false);
    EXPECT_TRUE(incomplete.compare && incomplete.restore && incomplete.remove && incomplete.restoreFiles);
    EXPECT_FALSE(incomplete.makeArchive || incomplete.checkFiles);
    const ButtonStates complete = buttonStates(true, true);
    EXPECT_TRUE(complete.makeArchive && complete.checkFiles && complete.create && complete.cleanUp);
    // A snapshot being taken can be neither used nor deleted; a new one can be
    // taken and the others cleaned up meanwhile.
    const ButtonStates taken = buttonStates(true, false, true);
    EXPECT_FALSE(taken.compare || taken.restore || taken.remove || taken.restoreFiles || taken.makeArchive ||
                 taken.checkFiles);
    EXPECT_TRUE(taken.create && taken.cleanUp);
}

// The newest creation time wins, and on a tie the row that comes first: b and c share 2024-03-01
// 10:00, and b is named. A row without a time loses to one that has a time. When no row has one,
// the first row is named without a day.
TEST(SnapshotTexts, LatestSnapshotText) {
    // The optional third value of a row marks the snapshot being taken. Such a row is passed over
    // even when its time is the newest, and if it is the sole row the text is the same as for an
    // empty list.
    struct Case {
        std::vector<CreatedRow> rows;
        const char* text;
    };
    const Case cases[] = {
        {{}, "No snapshots yet"},
        {{{"a", "2024-01-01 10:00"}, {"b", "2024-03-01 10:00"}, {"c", "2024-03-01 10:00"}}, "Latest snapshot: b (2024-03-01)"},
        {{{"a", ""}, {"b", "2020-01-01 00:00"}}, "Latest snapshot: b (2020-01-01)"},
        {{{"a", ""}, {"b", ""}}, "Latest snapshot: a"},
        // A name of the default form carries its day already.
        {{{"20240301_101500", "2024-03-01 10:15"}}, "Latest snapshot: 20240301_101500"},
        {{{"20240229_235900", "2024-03-01 00:00"}}, "Latest snapshot: 20240229_235900 (2024-03-01)"},
        // The snapshot being taken is never the latest.
        {{{"a", "2024-01-01 10:00"}, {"b", "2024-03-01 10:00", true}}, "Latest snapshot: a (2024-01-01)"},
        {{{"b", "2024-03-01 10:00", true}}, "No snapshots yet"},
    };
    // The day in brackets is dropped only when the name starts with that same day. 20240229_235900
    // with a time on 2024-03-01 keeps it, because the name says 29 February and the time says 1
    // March.
    for (const Case& c : cases) EXPECT_EQ(latestSnapshotText(c.rows), c.text);
    // A time of 0 means that none is known, and gives an empty text. The rows without a time in
    // the table above have the same empty text.
    EXPECT_EQ(createdText(0), "");
    // Only the length is compared: 16 characters, as in "2024-01-01 10:00". The day and hour
    // themselves are not pinned down by this check.
    EXPECT_EQ(createdText(116444736000000000ull + 10000000ull * 3600).size(), 16u);
}

// Doubled separators, one at the end and backslashes make no difference, so "/a//snaps/" and
// "\a\snaps" are both the folder "/a/snaps". Upper and lower case do count. An empty folder means
// that nothing can be compared, and it is not reported as another one.
TEST(SnapshotTexts, SnapshotFolderComparesWithEitherSeparator) {
    struct Case {
        const char* current;
        const char* folder;
        bool other;
    } cases[] = {{"/a/snaps", "/a/snaps", false}, {"/a/snaps", "/a//snaps/", false}, {"/a/snaps", "\\a\\snaps", false},
                 {"/a/snaps", "/a/Snaps", true},  {"/a/snaps", "", false},          {"/a/snaps", "/b/snaps", true}};
    for (const Case& c : cases) EXPECT_EQ(isOtherFolder(c.current, c.folder), c.other) << c.folder;
}

// Each report is filled step by step and keeps its earlier values, so every new line also shows
// which fact outranks the ones already set. Resetting a report between two checks would lose that.
TEST(SnapshotTexts, DoneTexts) {
    SnapshotReport r;
    // The two parts add up to the total: 3 copied and 7 linked make 10 files. Linked files are
    // called "unchanged" in the text.
    r.fileCount = 10, r.copied = 3, r.linked = 7;
    EXPECT_EQ(createDoneText(r), "Snapshot created: 10 files (3 copied, 7 unchanged).");
    // Any problem replaces the counts: the copied and linked numbers are still set, but the text
    // now tells of the two files that are missing from the snapshot.
    r.problems = {"a: b", "c: d"};
    EXPECT_EQ(createDoneText(r), "Snapshot INCOMPLETE: 2 file(s) could not be saved.");
    // On a cancelled run the problems have another meaning. Entries left in the list say that the
    // unfinished snapshot is still there, so the user is told to delete it; an empty list, as two
    // checks further down, says that it was removed.
    r.cancelled = true;
    EXPECT_EQ(createDoneText(r), "Cancelled, but the unfinished snapshot could not be removed. Delete it in the list.");
    r.problems.clear();
    EXPECT_EQ(createDoneText(r), "Cancelled. The unfinished snapshot was removed.");

    SnapshotDiff d;
    // The list of removed files is left empty and must still appear, as "0 removed". The added and
    // changed numbers are list sizes, while identical is a plain counter.
    d.added = {"a"}, d.changed = {"b", "c"}, d.identical = 4;
    EXPECT_EQ(compareDoneText(d), "Compared: 1 added, 0 removed, 2 changed, 4 identical.");
    d.cancelled = true;
    EXPECT_EQ(compareDoneText(d), "Cancelled.");

    SnapshotCheck c;
    c.examined = 5, c.matching = 5;
    EXPECT_EQ(checkDoneText(c), "Checked: all 5 file(s) are as they were saved.");
    // The number of bad files is examined minus matching, here 5 - 2 = 3, and not the size of the
    // lists: missing has just one entry.
    c.matching = 2, c.missing = {"x"};
    EXPECT_EQ(checkDoneText(c), "Checked: 3 file(s) are NOT as they were saved.");
    c.cancelled = true;
    EXPECT_EQ(checkDoneText(c), "Cancelled.");

    RestoreReport rr;
    EXPECT_EQ(restoreDoneText(rr), "Restore complete.");
    rr.failures = {"a", "b"};
    EXPECT_EQ(restoreDoneText(rr), "Restore finished with 2 error(s).");
    rr.cancelled = true;
    EXPECT_EQ(restoreDoneText(rr), "Cancelled.");
    EXPECT_EQ(cleanUpDoneText(3), "3 snapshot(s) were removed.");

    // A fresh result counts as failed, since ok is not set. The flag passed to archiveDoneText
    // picks the wording: true for an import, false for a check alone.
    snaparchive::Result a;
    EXPECT_EQ(exportDoneText(a), "The archive was not made.");
    EXPECT_EQ(archiveDoneText(a, true), "The archive was not imported.");
    EXPECT_EQ(archiveDoneText(a, false), "The archive did not pass the check.");
    a.ok = true;
    EXPECT_EQ(exportDoneText(a), "Archive made and checked.");
    EXPECT_EQ(archiveDoneText(a, true), "Archive imported.");
    EXPECT_EQ(archiveDoneText(a, false), "Archive checked: whole.");
    // ok is still true here, so these lines show that a cancel outranks success. The export also
    // says that no archive was kept.
    a.cancelled = true;
    EXPECT_EQ(exportDoneText(a), "Cancelled. No archive was kept.");
    EXPECT_EQ(archiveDoneText(a, true), "Cancelled.");
}

// Added and removed files and problems each have their own limit, and the line that tells of the
// cut carries the prefix of its group. The intro gives the full numbers, so the cut hides names
// but no counts.
TEST(SnapshotTexts, CompareLinesAreCutPerGroupWithTheirPrefix) {
    SnapshotDiff d;
    // One more than the 2000 names shown for added files. The problems below have 201, one more
    // than their limit of 200, so both groups end in "... and 1 more".
    d.added = numbered("add", 2001);
    d.removed = {"gone"};
    d.problems = numbered("p", 201);
    d.identical = 9;
    // The empty last name stands for the game folder. A comparison of two snapshots passes the
    // second one's name there.
    const LinesText t = compareLines(d, "snap", "");
    EXPECT_EQ(t.title, "Compare");
    EXPECT_EQ(t.intro, "Snapshot 'snap' compared with the game folder:\n+  2001 only in the game folder (added since the "
                       "snapshot)\n-  1 only in the snapshot (removed since)\n*  0 changed\n!  201 could not be "
                       "compared\n9 identical");
    // 2000 names and a cut line fill the places 0 to 2000, the removed file has 2001, and the
    // problems run from 2002 to 2201 with their cut line at 2202. ASSERT stops the test here if
    // the size is wrong, because the checks below index up to 2202.
    ASSERT_EQ(t.lines.size(), 2001u + 1 + 201);
    EXPECT_EQ(t.lines[0], "+  add0");
    EXPECT_EQ(t.lines[2000], "+  ... and 1 more");
    EXPECT_EQ(t.lines[2001], "-  gone");
    EXPECT_EQ(t.lines[2202], "!  ... and 1 more");
    EXPECT_EQ(compareLabel("other"), "'other'");
    EXPECT_FALSE(compareFoundNothing(d));
    // A file that could not be compared may differ, so a result with nothing but a problem must
    // not be shown as "No differences".
    SnapshotDiff onlyProblem;
    onlyProblem.problems = {"x: could not be read"};
    EXPECT_FALSE(compareFoundNothing(onlyProblem));
    SnapshotDiff same;
    same.identical = 3;
    EXPECT_TRUE(compareFoundNothing(same));
    EXPECT_EQ(compareSameText(same, "a", "b"), "No differences: 3 files are identical in snapshot 'a' and 'b'.");
    // The selected snapshot is left out, as comparing it with itself says nothing. The game folder
    // comes first, so place 0 is the folder and the snapshots follow in the order of the list: a,
    // then c.
    const auto choices = compareChoices({"a", "b", "c"}, "b");
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0], "The game folder as it is now");
    EXPECT_EQ(choices[2], "Snapshot: c");
    EXPECT_EQ(compareChoices({"b"}, "b").size(), 1u);
}

// Covers the reports behind a bad result: the files a new snapshot lacks, and the files a check
// found to be wrong. Lists are compared whole where they are short, so that headings, indents and
// blank lines are covered too.
TEST(SnapshotTexts, NewSnapshotAndCheckReports) {
    SnapshotReport r;
    r.name = "s1";
    // 500 names are shown, and the 501st is replaced by the cut line. The list therefore still has
    // 501 lines, while the intro names the true number.
    r.problems = numbered("f", 501);
    const LinesText inc = incompleteSnapshotLines(r);
    ASSERT_EQ(inc.lines.size(), 501u);
    EXPECT_EQ(inc.lines[500], "... and 1 more");
    EXPECT_NE(inc.intro.Find("501 file(s) could not be saved. The snapshot 's1' is marked INCOMPLETE"), wxNOT_FOUND);

    SnapshotCheck c;
    // The numbers fit together: 20 examined less 12 matching leaves 8, which are the 5 missing and
    // the 3 changed files below.
    c.examined = 20, c.matching = 12;
    c.missing = numbered("m", 5);
    c.changed = numbered("c", 3);
    const LinesText t = checkLines(c, "s1");
    // Changed files come before missing ones, although missing is filled first here. Each group
    // ends in a blank line, the last one too.
    EXPECT_EQ(joined(t.lines),
              "Changed or damaged since the snapshot was taken:\n    c0\n    c1\n    c2\n\nMissing:\n    m0\n    m1\n    "
              "m2\n    m3\n    m4\n\n");
    EXPECT_TRUE(t.intro.StartsWith("8 of 20 file(s) in snapshot 's1' are NOT as they were saved."));
    SnapshotCheck well;
    // Files saved without a checksum can be judged by size and time alone, so the text must say
    // how many there are. With a count of 0 the whole paragraph goes away, as the next check
    // shows.
    well.examined = 4, well.matching = 4, well.withoutChecksum = 4;
    EXPECT_EQ(checkWellText(well, "s"), "All 4 file(s) in snapshot 's' are as they were saved.\n\n4 of them were "
                                        "saved by an older version without a checksum: only their size and time were "
                                        "compared.");
    well.withoutChecksum = 0;
    EXPECT_EQ(checkWellText(well, "s"), "All 4 file(s) in snapshot 's' are as they were saved.");
}

TEST(SnapshotTexts, CleanUpKeepsWhatProfilesAndTheRestoreNeed) {
    PrunePlan plan;
    // Of old0 to old31 the profiles keep old3 and old4, which leaves 30. The question shows 25 of
    // them: old0 to old2 and old5 to old26. The remaining five, old27 to old31, become "... and 5
    // more".
    plan.toRemove = numbered("old", 32);
    plan.keptForRestore = {"before_restore_1", "x"};
    profiles::ProfileList list;
    profiles::Profile p;
    // push_back copies the profile, so p can be filled again for the second entry without changing
    // the first.
    p.name = "A", p.snapshot = "old3";
    list.profiles.push_back(p);
    p.name = "B", p.snapshot = "old4";
    list.profiles.push_back(p);
    // The names that profiles use are taken out of the plan and counted. The two kept for a
    // restore are already outside toRemove and pass through, so that the question can give each
    // reason its own number.
    const CleanUpPlan kept = keepProfileSnapshots(plan, list);
    ASSERT_EQ(kept.remove.size(), 30u);
    EXPECT_EQ(kept.keptForProfiles, 2u);
    EXPECT_EQ(std::count(kept.remove.begin(), kept.remove.end(), "old3"), 0);
    const std::string text = cleanUpQuestion(kept).utf8_string();
    // rfind with position 0 can match at the very start and nowhere else, so this is a test for
    // "begins with". It is used in the same way in the tests below.
    EXPECT_EQ(text.rfind("Remove these 30 snapshots?\n\n    old0\n", 0), 0u) << text;
    EXPECT_NE(text.find("    old26\n    ... and 5 more\n\n2 old snapshot(s) are kept, because a restore that did not "
                        "finish needs them.\n\n2 snapshot(s) are kept, because mod profiles use them.\n\nFiles that "
                        "newer snapshots share are kept in them. This cannot be undone."),
              std::string::npos)
        << text;
    // old27 is the first name past the cut. Without this check a list that showed too many names
    // could still pass the one before.
    EXPECT_EQ(text.find("old27"), std::string::npos);
    CleanUpPlan few;
    // Both numbers of kept snapshots are zero here, so neither paragraph about them may appear.
    few.remove = {"a"};
    EXPECT_EQ(cleanUpQuestion(few), "Remove these 1 snapshots?\n\n    a\n\nFiles that newer snapshots share are kept "
                                    "in them. This cannot be undone.");
    EXPECT_EQ(deleteQuestion("s", 0, 0), "Delete snapshot 's'?\n\n0 files, 0 B\n\nThis cannot be undone!");
}

// What the view does with what a check read off the window's thread.
TEST(SnapshotChecks, RestoreStepsInTheOrderOfTheBoxes) {
    struct Case {
        bool gameFolder, complete, needComplete;
        RestoreStep step;
    } cases[] = {
        {false, false, true, RestoreStep::NoGameFolder},  // the folder's box comes first
        {false, true, false, RestoreStep::NoGameFolder},
        {true, false, true, RestoreStep::Incomplete},
        {true, false, false, RestoreStep::Go},  // finishing a restore asks nothing of the snapshot here
        {true, true, true, RestoreStep::Go},
    };
    // Whether the snapshot is complete matters only when the game folder is there and needComplete
    // is set. The same incomplete snapshot is stopped in the third case and goes through in the
    // fourth.
    for (const Case& c : cases) {
        RestoreCheck check;
        check.gameFolder = c.gameFolder;
        check.complete = c.complete;
        EXPECT_EQ(restoreStep(check, c.needComplete), c.step) << c.gameFolder << c.complete << c.needComplete;
    }
    // Only a snapshot known to be of another installation asks; one whose
    // installation cannot be told does not.
    const std::pair<std::int32_t, bool> other[] = {{0, false}, {1, true}, {2, false}, {-1, false}};
    for (const auto& [answer, asks] : other) EXPECT_EQ(asksOtherInstallation(answer), asks) << answer;
}

// The steps are tested in order: the plan, then the profile list, then what is left to remove. A
// profile list that could not be read must end in an error, because without it snapshots that
// profiles still use could be offered for removal.
TEST(SnapshotChecks, CleanUpStopsAtTheFirstFailedReadAndElseAsksAboutWhatProfilesLeave) {
    PrunePlan plan;
    plan.toRemove = {"old1", "old2"};
    profiles::ProfileList bothUsed, oneUsed;
    profiles::Profile p;
    p.name = "Police", p.snapshot = "old1";
    // The list gets a copy of p while p names old1. oneUsed is not touched again and so leaves
    // old2 to remove, while bothUsed gets the second profile as well.
    oneUsed.profiles.push_back(p);
    bothUsed.profiles.push_back(p);
    p.name = "Racing", p.snapshot = "old2";
    bothUsed.profiles.push_back(p);
    struct Case {
        const char* what;
        bool planMade;
        const char* planError;
        bool profilesRead;
        const char* profilesError;
        const profiles::ProfileList* profiles;
        CleanUpStep step;
        const char* error;
        std::vector<std::string> remove;
    } cases[] = {
        // A plan that failed wins even over a profile list that was never read.
        {"no plan", false, "The snapshot folder could not be listed.", false, "", nullptr, CleanUpStep::Error,
         "The snapshot folder could not be listed.", {}},
        {"no plan, empty reason", false, "", false, "", nullptr, CleanUpStep::Error, "", {}},
        {"no profiles", true, "", false, "The list of mod profiles could not be read: x", nullptr, CleanUpStep::Error,
         "The list of mod profiles could not be read: x", {}},
        {"all used", true, "", true, "", &bothUsed, CleanUpStep::NothingToRemove, "", {}},
        {"one left", true, "", true, "", &oneUsed, CleanUpStep::Ask, "", {"old2"}},
    };
    for (const Case& c : cases) {
        CleanUpCheck check;
        check.planMade = c.planMade;
        // The plan is filled in for the failed cases too. Their expected list is still empty, so
        // an error hands no names on to the question.
        check.plan = plan;
        check.planError = c.planError;
        check.profilesRead = c.profilesRead;
        check.profilesError = c.profilesError;
        // Cases without a list keep the empty default, which looks just like a user without
        // profiles. The flag profilesRead is what tells the two apart, not the list.
        if (c.profiles) check.profiles = *c.profiles;
        const CleanUpNext next = cleanUpNext(check);
        // The step follows the flags and not the error text: the case with an empty reason must
        // still end in Error.
        EXPECT_EQ(next.step, c.step) << c.what;
        EXPECT_EQ(next.error, c.error) << c.what;
        EXPECT_EQ(next.plan.remove, c.remove) << c.what;
    }
    // With both reads done but nothing planned, the user gets the same step as when profiles use
    // every old snapshot, and no question with an empty list.
    CleanUpCheck nothing;
    nothing.planMade = nothing.profilesRead = true;
    EXPECT_EQ(cleanUpNext(nothing).step, CleanUpStep::NothingToRemove);
}

// Two decisions made from checks that were read beforehand: whether a profile switch may go on,
// and which buttons the help on an unfinished restore offers.
TEST(SnapshotChecks, SwitchStepsAndTheHelpsButtons) {
    struct SwitchCase {
        const char* blocking;
        bool found;
        std::int32_t other;
        SwitchStep step;
    } switches[] = {
        {"GTA5.exe is running.", true, 1, SwitchStep::Blocked},
        {"", true, 1, SwitchStep::AskOtherInstallation},
        {"", true, 0, SwitchStep::Go},
        {"", true, 2, SwitchStep::Go},
        {"", false, 1, SwitchStep::Go},  // a profile not in the list is the switch's own failure to tell
    };
    // A blocking text wins over all else, even when the question about the other installation
    // would be due. That question needs both a profile that was found and the answer 1; a 0 or 2
    // goes straight on.
    for (const SwitchCase& c : switches) {
        SwitchCheck check;
        check.blocking = c.blocking;
        check.found = c.found;
        check.otherInstallation = c.other;
        EXPECT_EQ(switchStep(check), c.step) << c.blocking << c.found << c.other;
    }

    // Finish needs the snapshot of the notice and go back needs its safety snapshot, each named
    // and complete. The two do not affect each other, so one can be off while the other stays on.
    // Marking needs neither, but a busy window turns off all three.
    struct HelpCase {
        const char* snapshot;
        const char* safety;
        bool snapshotComplete, safetyComplete, busy;
        HelpButtons expected;
    } helps[] = {
        {"base", "before", true, true, false, {true, true, true}},
        {"base", "before", true, true, true, {false, false, false}},
        {"base", "before", false, true, false, {false, true, true}},
        {"base", "before", true, false, false, {true, false, true}},
        {"base", "", true, true, false, {true, false, true}},
        {"", "before", true, true, false, {false, true, true}},
    };
    for (const HelpCase& c : helps) {
        HelpCheck check;
        // The notice exists in all cases of this table, so what differs between them comes from
        // the two names, the two complete flags and busy.
        check.notice.exists = true;
        check.notice.snapshot = c.snapshot;
        check.notice.safety = c.safety;
        check.snapshotComplete = c.snapshotComplete;
        check.safetyComplete = c.safetyComplete;
        const HelpButtons b = helpButtons(check, c.busy);
        const std::string what = std::string(c.snapshot) + "/" + c.safety + (c.busy ? " busy" : "");
        EXPECT_EQ(b.finish, c.expected.finish) << what;
        EXPECT_EQ(b.goBack, c.expected.goBack) << what;
        EXPECT_EQ(b.mark, c.expected.mark) << what;
    }
}

// The report grows by paragraphs: moved files, the safety snapshot and excluded files appear once
// their fields are set. The first text, with none of them, is a single line.
TEST(SnapshotTexts, RestoreReport) {
    RestoreReport r;
    r.restored = 2, r.identical = 5;
    EXPECT_EQ(restoreReportText(r), "2 file(s) restored, 5 already as in the snapshot.");
    EXPECT_TRUE(restoreChangedSomething(r));
    r.movedAway = 1, r.movedFolder = "/s/_moved_by_restore/x";
    r.safetySnapshot = "before_restore_1", r.safetySnapshotPath = "/s/before_restore_1";
    // Ten of the twelve names are shown, e0 to e9, followed by "...". The heading keeps the full
    // number, so the reader still learns that there are 12.
    r.excluded = numbered("e", 12);
    EXPECT_EQ(restoreReportText(r),
              "2 file(s) restored, 5 already as in the snapshot.\n1 added file(s) were moved to:\n/s/_moved_by_restore/x"
              "\n\nThe state before the restore was saved as snapshot 'before_restore_1':\n/s/before_restore_1\n\n12 "
              "file(s) were left as they are, because they are now excluded from snapshots (.corvaneignore):\n  e0\n  "
              "e1\n  e2\n  e3\n  e4\n  e5\n  e6\n  e7\n  e8\n  e9\n  ...");
    RestoreReport same;
    // A safety snapshot alone does not count as a change, since taking it leaves the game folder
    // as it was.
    same.safetySnapshot = "before_restore_2";
    EXPECT_FALSE(restoreChangedSomething(same));
    RestoreReport cancelled;
    // Cancelled with four files still to do: the game folder may be a mix of old and new, so this
    // must count as unfinished.
    cancelled.cancelled = true;
    cancelled.notRestored = 4;
    EXPECT_TRUE(restoreUnfinished(cancelled));
}

// The box after a restore that did not finish promises the next window's
// saved state only when the notice names one that is there; a restore that
// saved nothing itself (finishing an earlier one) keeps the earlier one's.
TEST(SnapshotTexts, UnfinishedRestorePromisesOnlyASavedState) {
    // The numbers in this head, 2 restored and 4 not, are those set on each report in the loop
    // below, and must be changed together with them.
    const std::string head = "The restore did NOT finish: 2 file(s) were restored, 4 were not.\n\n";
    struct Case {
        const char* what;
        // This does not decide the text. The first and the fourth case both name before_restore_3,
        // and only the notice's savedState makes one promise the saved state and the other deny
        // it.
        const char* ownSafety;  // what this restore saved first
        NoticeAfter notice;
        std::string text;
    } cases[] = {
        {"saved first", "before_restore_3", {true, true},
         head + "The game folder is partly restored. The next window says where the state before the restore is saved "
                "and how to finish or go back."},
        {"finishing keeps the earlier state", "", {true, true},
         head + "The game folder is partly restored. The next window says where the state before the restore is saved "
                "and how to finish or go back."},
        {"nothing saved", "", {true, false},
         head + "The game folder is partly restored. The state before the restore was not saved. The next window says "
                "how to finish the restore."},
        {"the saved state is gone", "before_restore_3", {true, false},
         head + "The game folder is partly restored. The state before the restore was not saved. The next window says "
                "how to finish the restore."},
        {"no notice", "", {false, false}, head + "The state before the restore was not saved."},
    };
    // Without a notice there is no next window, so the text must not point to one. That is why the
    // last case has just the head and the sentence about the missing state.
    for (const Case& c : cases) {
        RestoreReport r;
        r.cancelled = true;
        r.restored = 2;
        r.notRestored = 4;
        r.safetySnapshot = c.ownSafety;
        EXPECT_EQ(restoreUnfinishedText(r, c.notice).utf8_string(), c.text) << c.what;
    }
}

// The notice as read after a restore: its saved state counts only when that
// snapshot is there and complete.
TEST(SnapshotTexts, NoticeAfterReadsTheSavedState) {
    Store st;
    st.write("GTA5.exe", "game");
    ASSERT_TRUE(st.take("kept", 1).problems.empty());
    const fs::path snaps = st.snaps;
    // The parent folder is made first, since a stream does not create it. The stream is a
    // temporary and closes at the end of the statement, so the text is on disk before the notice
    // is read. Binary mode keeps the newlines as written.
    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    };
    // The marker makes this a snapshot that is there but not complete. It must be treated like
    // "gone": a state that was saved in part is no state to go back to.
    write(snaps / "broken" / "snapshot.incomplete", "");
    write(snaps / "broken" / "snapshot.info", "kind=safety\n");
    struct Case {
        const char* notice;  // the notice file's text, null for none
        bool exists, savedState;
    } cases[] = {
        {nullptr, false, false},
        {"snapshot=one\nsafety=kept\nstate=failed\n", true, true},
        {"snapshot=one\nsafety=broken\nstate=failed\n", true, false},
        {"snapshot=one\nsafety=gone\nstate=cancelled\n", true, false},
        {"snapshot=one\nstate=cancelled\n", true, false},
    };
    // One manager serves all cases while the notice file changes under it, so the notice has to be
    // read from disk on each call.
    const SnapshotManager store = st.manager();
    for (const Case& c : cases) {
        // Removing a file that is not there is no error, which the first case needs. The case
        // without a notice relies on this line to start with none.
        fs::remove(snaps / "_restore_not_finished.txt");
        if (c.notice) write(snaps / "_restore_not_finished.txt", c.notice);
        const NoticeAfter after = readNoticeAfter(store);
        EXPECT_EQ(after.exists, c.exists) << (c.notice ? c.notice : "none");
        EXPECT_EQ(after.savedState, c.savedState) << (c.notice ? c.notice : "none");
    }
}

// One notice is changed step by step through the three states: cancelled with a saved state,
// failed without one, and still marked as running. The steps offered must fit what is there, since
// a user may follow them by hand.
TEST(SnapshotTexts, HelpTextForEachNoticeState) {
    PendingRestore n;
    n.exists = true;
    n.snapshot = "base";
    n.safety = "before_restore_1";
    n.state = "cancelled";
    n.game = "/games/gta";
    // The empty list means that no file is known to have failed, so the paragraph about files that
    // could not be restored must be missing, as checked further down.
    const std::string withSafety = pendingHelpText(n, "/snaps", {}).utf8_string();
    EXPECT_EQ(withSafety.rfind("A restore of snapshot 'base' did not finish. It was cancelled.\nThe game folder may be "
                               "PARTLY restored",
                               0),
              0u);
    // The path is built with fs::path, because the separator before the name differs between
    // platforms.
    EXPECT_NE(withSafety.find("The state before the restore is saved as snapshot 'before_restore_1':\n    " +
                              (fs::path("/snaps") / "before_restore_1").string() + "\n\n"),
              std::string::npos);
    EXPECT_NE(withSafety.find("1. FINISH"), std::string::npos);
    EXPECT_NE(withSafety.find("2. GO BACK to how it was before: select 'before_restore_1'"), std::string::npos);
    EXPECT_NE(withSafety.find("3. BY HAND"), std::string::npos);
    EXPECT_NE(withSafety.find("Game folder: /games/gta\nSnapshot folder: /snaps\n\nThis notice stays"),
              std::string::npos);
    EXPECT_EQ(withSafety.find("could NOT be restored"), std::string::npos);

    // With no saved state there is nothing to go back to, so that step disappears and BY HAND
    // moves up from 3 to 2.
    n.safety.clear();
    n.state = "failed";
    n.failures = 3;
    // The first line takes its number from the notice, here 3, while the list at the end counts
    // the names passed in, here 250. Of these, 200 are shown, f0 to f199, and the other 50 are
    // counted.
    const std::string without = pendingHelpText(n, "/snaps", numbered("f", 250)).utf8_string();
    EXPECT_NE(without.find("did not finish. 3 file(s) could not be restored.\n"), std::string::npos);
    EXPECT_NE(without.find("No copy of the state before the restore was saved (that option was turned off).\n\n"),
              std::string::npos);
    EXPECT_NE(without.find("2. BY HAND: a snapshot is an ordinary folder"), std::string::npos);
    EXPECT_EQ(without.find("GO BACK"), std::string::npos);
    EXPECT_NE(without.find("\n\n250 file(s) could NOT be restored:\n    f0\n"), std::string::npos);
    EXPECT_NE(without.find("    f199\n    ... and 50 more\n"), std::string::npos);
    EXPECT_EQ(without.find("f200"), std::string::npos);

    // A state that still says "running" when it is read means that the restore never came to its
    // end, so the text tells of a closed or stopped program.
    n.state = "running";
    EXPECT_NE(pendingHelpText(n, "/s", {}).Find("The program was closed, or stopped, while it was running."),
              wxNOT_FOUND);
    EXPECT_EQ(noticeLine(n), "A restore of snapshot 'base' did not finish. The game folder may be partly restored.");
    // A default notice does not exist, and the empty line tells the view that there is nothing to
    // show.
    EXPECT_EQ(noticeLine(PendingRestore{}), "");
    // A game folder that is not UTF-8 is shown with replacement characters.
    EXPECT_EQ(noticeGameText(std::string("/g\xff" "a")), wxString(L"/g\uFFFDa"));
}

TEST(SnapshotTexts, FileChooserRowsGroupsAndQuestions) {
    SnapshotDiff d;
    // Not every difference is offered. The two .rpf files and the added file are left out, which
    // leaves four candidates: the two scripts files and the two that are missing in the game
    // folder.
    d.changed = {"scripts/a.dll", "scripts/b.dll", "x64/deep.rpf", "update/update.rpf"};
    d.removed = {"top.asi", "plugins/lspdfr/one.dll"};
    d.added = {"new.asi"};
    const FileChooser c = buildFileChooser(d);
    ASSERT_EQ(c.candidates.size(), 4u) << joined(c.rows);
    EXPECT_EQ(joined(c.rows), "scripts/a.dll   (changed)\nscripts/b.dll   (changed)\ntop.asi   (missing in the game "
                              "folder)\nplugins/lspdfr/one.dll   (missing in the game folder)\nscripts/   (folder, 2 "
                              "files)\n");
    // There is one group for each row: a file's row holds its own candidate, and the folder row
    // holds all files below it. scripts/ gets a folder row for its two files, while
    // plugins/lspdfr/ with one file gets none, so 4 files give 5 rows.
    ASSERT_EQ(c.groups.size(), 5u);
    EXPECT_EQ(c.groups[4], (std::vector<std::size_t>{0, 1}));
    // Row 4 is the folder and row 0 a file inside it. The result is in order and names candidate 0
    // once, so a file picked twice is not restored twice.
    EXPECT_EQ(chosenCandidates(c, {4, 0}), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(chosenCandidates(c, {2}), (std::vector<std::size_t>{2}));
    EXPECT_TRUE(chosenCandidates(c, {}).empty());
    EXPECT_TRUE(buildFileChooser(SnapshotDiff{}).rows.empty());

    repair::FileRestorePlan one;
    one.path = "top.asi";
    // Kind 1 means that the file is created and kind 0 that it is replaced. A created file has no
    // earlier state, so the question gives just the size and checksum of the saved copy.
    one.step.kind = 1;
    one.step.afterSize = 2048;
    one.step.afterSha256 = std::string(64, 'a');
    EXPECT_EQ(oneFileQuestion(one, "s"), "Restore this file from snapshot 's'?\n\ntop.asi\n\nThe file is missing in "
                                         "the game folder. It is created from the saved copy (2 KB, SHA-256 "
                                         "aaaaaaaaaaaaaaaa...).\n\nOnly this file is changed. A safety snapshot of it "
                                         "is taken first, and if anything goes wrong the change is undone.");
    // The after values stay from above. A replacement must show both sides, and both checksums are
    // cut to 16 digits: the 20 given here end at "f".
    one.step.kind = 0;
    one.step.beforeSize = 10;
    one.step.beforeSha256 = "0123456789abcdef0123";
    EXPECT_NE(oneFileQuestion(one, "s").Find("The file in the game folder (10 B, SHA-256 0123456789abcdef...) is "
                                             "replaced with the saved copy (2 KB, SHA-256 aaaaaaaaaaaaaaaa...)."),
              wxNOT_FOUND);
    repair::FilesRestorePlan many;
    // f0 is created and the rest are replaced, so both words appear at the top of the list. Twenty
    // names are shown, f0 to f19, and five are counted.
    for (int i = 0; i < 25; ++i) {
        repair::PreviewStep s;
        s.path = "f" + std::to_string(i);
        s.kind = i == 0 ? 1 : 0;
        many.steps.push_back(s);
    }
    // Files that are already right are not among the 25 in the heading. They get a sentence of
    // their own, so that the number chosen and the number changed can be told apart.
    many.unchanged = {"u"};
    const std::string q = filesQuestion(many, "s").utf8_string();
    EXPECT_EQ(q.rfind("Restore these 25 files from snapshot 's'?\n\n    f0   (created)\n    f1   (replaced)\n", 0), 0u);
    EXPECT_NE(q.find("    f19   (replaced)\n    ... and 5 more\n\n1 of the chosen files are already as in the snapshot "
                     "and are left as they are.\n\nOnly these files are changed, all together."),
              std::string::npos)
        << q;
}

TEST(SnapshotTexts, ArchiveTextsAndImportName) {
    snaparchive::Result r;
    r.message = "bad";
    // Ten problems fit exactly and must not be followed by dots. The eleventh, added below, is not
    // shown itself but turns into "...".
    r.problems = numbered("p", 10);
    EXPECT_EQ(archiveFailureText(r), "bad\n  p0\n  p1\n  p2\n  p3\n  p4\n  p5\n  p6\n  p7\n  p8\n  p9");
    r.problems.push_back("p10");
    EXPECT_TRUE(archiveFailureText(r).EndsWith("\n  p9\n  ..."));
    std::set<std::string> taken;
    // The set is captured by reference, so each name inserted later is seen by the next call. A
    // copy would stay empty, and "X" would look free every time.
    const auto isTaken = [&](const std::string& n) { return taken.count(n) > 0; };
    EXPECT_EQ(importName("X", isTaken), "X");
    taken.insert("X");
    EXPECT_EQ(importName("X", isTaken), "X_imported");
    taken.insert("X_imported");
    // The first free name gets no number, so counting starts at 2: X, X_imported, X_imported_2,
    // X_imported_3.
    EXPECT_EQ(importName("X", isTaken), "X_imported_2");
    taken.insert("X_imported_2");
    EXPECT_EQ(importName("X", isTaken), "X_imported_3");
}

// An archive's row from what its worker read: the name always, size and
// time only when they could be read (a time of 0 or before is left empty);
// and what a delete shows.
TEST(SnapshotTexts, ArchiveRowsAndTheDeleteResult) {
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 2 is March.
    local.tm_year = 2024 - 1900, local.tm_mon = 2, local.tm_mday = 1, local.tm_hour = 10, local.tm_min = 15;
    // With -1 the library finds out by itself whether summer time applies. The time is made from
    // local values, so the expected "10:15" holds in whatever time zone the test runs.
    local.tm_isdst = -1;
    const std::int64_t march = static_cast<std::int64_t>(std::mktime(&local));
    const struct {
        bool statOk;
        std::uint64_t size;
        std::int64_t modified;
        const char* sizeText;
        const char* created;
    } cases[] = {
        {true, 2048, march, "2 KB", "2024-03-01 10:15"},
        {true, 0, 0, "0 B", ""},
        {true, 5, -1, "5 B", ""},
        {false, 2048, march, "", ""},
    };
    // The last case has a good size and time but statOk is false, so both must stay empty: numbers
    // from a failed read are not shown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created);
        ArchiveEntry entry;
        entry.path = "/snaps/_archives/20240301_101500.zip";
        entry.statOk = c.statOk, entry.size = c.size, entry.modified = c.modified;
        const ArchiveRow row = archiveRow(entry);
        EXPECT_EQ(row.name, "20240301_101500.zip");
        EXPECT_EQ(row.size, c.sizeText);
        EXPECT_EQ(row.created, c.created);
    }
    EXPECT_EQ(archiveDeleteResult(true).status, "The archive was deleted.");
    // The status line is enough when the delete worked. A failure also asks for a box, so that it
    // is not overlooked.
    EXPECT_FALSE(archiveDeleteResult(true).box);
    EXPECT_EQ(archiveDeleteResult(false).status, "The archive could not be deleted.");
    EXPECT_TRUE(archiveDeleteResult(false).box);
}

TEST(SnapshotTexts, WhatIsNotSavedNamesTheRulesAndTheRuleFiles) {
    testsupport::TempDir dir;
    fs::create_directories(dir / ".corvaneignore");
    // The folder "nothing" is not created, so the second rule file cannot exist. It must still be
    // listed, because the user learns from this text where such a file would be read from.
    const auto lines = notSavedLines({dir / ".corvaneignore", dir / "nothing" / ".corvaneignore"});
    const std::string text = joined(lines);
    EXPECT_EQ(text.rfind("*.log                     ", 0), 0u) << text;
    EXPECT_NE(text.find("\n\nYour own rules are read from:\n"), std::string::npos);
    // The paths are shown with the platform's own separator, so the expected text has to be built
    // with it too.
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    EXPECT_NE(text.find(sep + ".corvaneignore  -  found, in use\n"), std::string::npos);
    EXPECT_NE(text.find("nothing" + sep + ".corvaneignore  -  not there\n"), std::string::npos);
}

// The worker bodies on a real game folder and snapshot folder.
TEST(SnapshotWorkers, CreateCompareCheckAndCleanUp) {
    Store s;
    s.write("GTA5.exe", "exe");
    s.write("plugins/a.dll", "a");
    SnapshotManager store = s.manager();
    // One flag is shared by all worker calls in this test. It starts as true, so the first run is
    // cancelled from the outset and must leave no snapshot in the list.
    std::atomic<bool> cancel{true};
    SnapshotReport cancelled;
    EXPECT_EQ(runCreate(store, "first", {}, cancel, cancelled), "Cancelled. The unfinished snapshot was removed.");
    EXPECT_TRUE(store.list().empty());
    // The flag has to be cleared by the caller; the cancelled run does not do it, and the next one
    // would stop at once.
    cancel = false;
    std::vector<std::uint64_t> seen;
    SnapshotReport made;
    // With an empty name the store picks one itself. Only the start of the status is compared, up
    // to the number of files.
    EXPECT_EQ(runCreate(store, "", [&](std::uint64_t d, std::uint64_t, const std::string&) { seen.push_back(d); },
                        cancel, made)
                  .rfind("Snapshot created: 2 files", 0),
              0u);
    EXPECT_FALSE(seen.empty());
    // ASSERT guards the line below, which would read past the end of an empty list.
    ASSERT_EQ(store.list().size(), 1u);
    const std::string name = store.list()[0];
    // 8 digits for the day, an underscore and 6 for the time, as in 20240301_101500.
    EXPECT_EQ(name.size(), 15u);  // named after the local time

    // The new text is longer, so the file differs in size as well as in content.
    s.write("plugins/a.dll", "changed");
    SnapshotDiff diff;
    EXPECT_EQ(runCompare(store, name, "", {}, cancel, diff), "Compared: 0 added, 0 removed, 1 changed, 1 identical.");
    // A snapshot name that is not there makes the comparison throw instead of returning a status,
    // so the caller has to catch it.
    EXPECT_THROW(runCompare(store, name, "missing", {}, cancel, diff), std::runtime_error);

    SnapshotCheck check;
    std::string error;
    // The check looks at the saved copies, so the game file changed above does not make it fail.
    EXPECT_EQ(runCheck(store, name, {}, cancel, check, error), "Checked: all 2 file(s) are as they were saved.");
    EXPECT_TRUE(error.empty());
    // An empty folder is no snapshot that can be checked. Unlike the comparison, this worker does
    // not throw: it returns a plain title and puts the reason into error.
    fs::create_directories(s.snaps / "broken");
    EXPECT_EQ(runCheck(store, "broken", {}, cancel, check, error), "Check files");
    EXPECT_FALSE(error.empty());

    // Clean up: Cancel after the third of ten removals.
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        names.push_back("old" + std::to_string(i));
        fs::create_directories(s.snaps / names.back());
    }
    std::uint64_t removed = 0;
    std::vector<std::string> failures;
    // The missing name goes to the second place, ahead of the cancel, to show that a failed
    // removal is noted and the run goes on to the next name.
    names.insert(names.begin() + 1, "not_there");
    // The progress callback raises the flag itself, as a Cancel during the run would. What was
    // removed by then stays removed and is counted; the status gives that number and leaves the
    // failure to the separate list.
    const wxString done = runCleanUp(store, names, [&](std::uint64_t i, std::uint64_t, const std::string&) {
        if (i == 3) cancel = true;
    }, cancel, removed, failures);
    EXPECT_EQ(done, "3 snapshot(s) were removed.");
    EXPECT_EQ(removed, 3u);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("not_there: Snapshot does not exist", 0), 0u) << failures[0];
}

TEST(SnapshotWorkers, ArchiveMadeVerifiedAndImportedUnderAFreeName) {
    Store s;
    s.write("GTA5.exe", "exe");
    s.write("mods/m.asi", "m");
    ASSERT_TRUE(s.take("X").problems.empty());
    std::atomic<bool> cancel{false};
    snaparchive::Result made;
    EXPECT_EQ(runExport(s.snaps, "X", {}, cancel, made), "Archive made and checked.") << made.message;
    // The archive's path is used by all the steps below, so the test cannot go on without it.
    ASSERT_TRUE(made.ok);
    snaparchive::Result verified;
    EXPECT_EQ(runVerify(made.archivePath, {}, cancel, verified), "Archive checked: whole.");
    // The order matters. X is still in the store, so the first import becomes X_imported, and as
    // that name is then taken the second one becomes X_imported_2.
    for (const char* expected : {"X_imported", "X_imported_2"}) {
        snaparchive::Result imported;
        EXPECT_EQ(runImport(s.snaps, made.archivePath, {}, cancel, imported), "Archive imported.") << imported.message;
        EXPECT_EQ(imported.importedName, expected);
    }
    // The temporary stream closes at the end of this statement, so the import finds the text on
    // disk.
    std::ofstream(s.dir / "bad.zip") << "no zip";
    snaparchive::Result bad;
    EXPECT_EQ(runImport(s.snaps, s.dir / "bad.zip", {}, cancel, bad), "The archive was not imported.");
    // X and its two imports. The failed import must not leave a snapshot behind, or there would be
    // four.
    EXPECT_EQ(s.manager().list().size(), 3u);
}
