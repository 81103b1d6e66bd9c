// The mod-profile and schedule dialogs' logic without a window: the saved
// stamp, the profile buttons, questions and results, the status of scheduled
// snapshots over schedule, task state and latest run, the rows of the runs
// list, and the controls per frequency.
#include "views/profile_schedule_texts.h"

#include "support/local_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

using namespace snapview;
using snapshots::Schedule;
using snapshots::ScheduleFrequency;
using snapshots::ScheduleLogEntry;
using snapshots::ScheduleOutcome;
using snapshots::TaskState;

namespace {

std::string s(const wxString& w) { return w.utf8_string(); }

// A middle dot in UTF-8 with two spaces on each side, which separates the parts of the status
// texts. The expected texts hold it as bytes, so they must be compared with the UTF-8 form that s
// returns.
const std::string kDot = "  \xC2\xB7  ";

// Fields other than the frequency and time keep their defaults. A Schedule left wholly at its
// defaults is switched off, which the status tests use as their "Off" case.
Schedule daily(int hour, int minute) {
    Schedule sc;
    sc.frequency = ScheduleFrequency::daily;
    sc.hour = hour;
    sc.minute = minute;
    return sc;
}

}  // namespace

// Only a text of exactly 15 characters is rearranged: the separator at index 8 and the two seconds
// digits are dropped. In "abcdefghijklmno" that loses i, n and o. A text of 13 or 16 characters,
// or an empty one, comes back unchanged.
TEST(ProfileTexts, SavedStamp) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"20270120_143005", "2027-01-20 14:30"},
        {"abcdefghijklmno", "abcd-ef-gh jk:lm"},  // the characters are not examined
        {"20270120_1430", "20270120_1430"},
        {"", ""},
        {"20270120_1430059", "20270120_1430059"},
    };
    for (const Case& c : cases) EXPECT_EQ(s(formatSavedStamp(c.in)), c.out) << c.in;
}

TEST(ProfileTexts, ButtonRules) {
    // Each button has its own rule on top of a loaded list: save needs a typed name that is not
    // blank, switch needs a selection other than the profile in use, and remove needs just a
    // selection. "a" and "A" are two profiles, so switching between them is allowed.
    struct Case {
        bool loaded;
        const char* selected;
        const char* inUse;
        const char* typed;
        bool save, switchTo, remove;
    } cases[] = {
        {true, "", "", "", false, false, false},
        {true, "A", "", "", false, true, true},
        {true, "A", "A", "", false, false, true},  // the profile in use cannot be switched to
        {true, "A", "B", "  ", false, true, true},  // only white space: no save
        {true, "", "", "  Patrol ", true, false, false},
        {false, "A", "", "Patrol", false, false, false},  // an unread list allows nothing
        {true, "a", "A", "x", true, true, true},  // byte for byte
    };
    for (const Case& c : cases) {
        const ProfileButtons b = profileButtons(c.loaded, c.selected, c.inUse, wxString::FromUTF8(c.typed));
        EXPECT_EQ(b.save, c.save) << c.selected << "/" << c.typed;
        EXPECT_EQ(b.switchTo, c.switchTo) << c.selected << "/" << c.inUse;
        EXPECT_EQ(b.remove, c.remove) << c.selected;
    }
    // Spaces and tabs go from both ends, while the space inside the name stays.
    EXPECT_EQ(trimmedProfileName(" \tGui patrol  "), "Gui patrol");
}

TEST(ProfileTexts, NameRefusals) {
    profiles::ProfileList list;
    // The list holds one profile, enough to make "Patrol" a duplicate and leave "Pursuit" free.
    list.profiles.push_back({"Patrol", "snap", true, "20270101_000000"});
    // One text answers every breach of the form: a length over 60, a forbidden character, a
    // control character such as the tab, and a dot at the end. An empty refusal means the name is
    // accepted, and the pair of 60 and 61 characters pins the limit.
    const std::string rule = "A profile name is 1 to 60 characters and cannot contain / \\ : * ? \" < > |.";
    struct Case {
        std::string name;
        std::string refusal;
    } cases[] = {
        {"Pursuit", ""},
        {"Patrol", "There is already a profile with that name."},
        {std::string(61, 'x'), rule},
        {std::string(60, 'x'), ""},
        {"ends.", rule},
        {"a/b", rule},
        {"a:b", rule},
        {"tab\there", rule},
    };
    for (const Case& c : cases) EXPECT_EQ(s(profileNameRefusal(list, c.name)), c.refusal) << c.name;
}

TEST(ProfileTexts, Questions) {
    // The second name is the profile in use, which receives the present state of the game folder
    // before anything is replaced.
    EXPECT_EQ(s(switchProfileQuestion("Patrol", "Pursuit")),
              "Switch to the profile 'Patrol'?\n\nThe game folder as it is now is saved first as the profile "
              "'Pursuit'.\nFiles that differ are replaced with the profile's copies. Files that do not belong to the "
              "profile are moved away from the game folder, never deleted.\n\nClose the game first.");
    // With no profile in use there is nothing to save that state into, so the question promises a
    // safety snapshot instead.
    EXPECT_NE(s(switchProfileQuestion("Patrol", "")).find("saved first as a safety snapshot."), std::string::npos);
    EXPECT_EQ(s(removeProfileQuestion("Patrol")),
              "Remove the profile 'Patrol' from the list?\n\nThe game folder is not changed, and the profile's "
              "snapshot stays in the Snapshots view.");
}

// A removed profile is only said on the status line; one that could not be
// removed says why there and in a warning box.
TEST(ProfileTexts, RemoveResult) {
    const RemovedProfile removed = removeProfileResult(true, "");
    EXPECT_EQ(s(removed.status), "The profile was removed from the list.");
    // Success must not open a box. The refusal below uses the same message twice, on the status
    // line and in the box.
    EXPECT_FALSE(removed.box.show);
    const RemovedProfile refused = removeProfileResult(false, "There is no profile with that name.");
    EXPECT_EQ(s(refused.status), "There is no profile with that name.");
    EXPECT_TRUE(refused.box.show);
    EXPECT_TRUE(refused.box.warning);
    EXPECT_EQ(s(refused.box.title), "Remove profile");
    EXPECT_EQ(s(refused.box.text), "There is no profile with that name.");
}

TEST(ProfileTexts, TaskStatusAndResults) {
    // The three results each set just what they need and rely on ok and cancelled being false by
    // default. The failed one is therefore a failure and not a cancel.
    profiles::Result ok;
    ok.ok = true;
    profiles::Result failed;
    failed.message = "The profile snapshot is incomplete.";
    profiles::Result cancelled;
    cancelled.cancelled = true;
    // The first argument tells the action: true for saving a profile, false for switching to one.
    // The same result gives different words for each.
    EXPECT_EQ(s(profileTaskStatus(true, ok)), "Profile saved.");
    EXPECT_EQ(s(profileTaskStatus(false, ok)), "Profile switched.");
    EXPECT_EQ(s(profileTaskStatus(true, failed)), "The profile was not saved.");
    EXPECT_EQ(s(profileTaskStatus(false, failed)), "The profile was not switched.");
    EXPECT_EQ(s(profileTaskStatus(false, cancelled)), "Cancelled.");

    // A cancel was the user's own choice, so it is told on the status line alone and no box opens.
    EXPECT_FALSE(profileResultBox(false, "P", cancelled).show);
    ResultBox b = profileResultBox(true, "Gui patrol", ok);
    EXPECT_TRUE(b.show);
    EXPECT_FALSE(b.warning);
    EXPECT_EQ(s(b.title), "Mod profiles");
    EXPECT_EQ(s(b.text), "The game folder was saved as the profile 'Gui patrol', which is now in use.");
    // On failure the title tells which action failed and the text is the result's message
    // unchanged, so that message must be fit to show to the user.
    b = profileResultBox(true, "x", failed);
    EXPECT_EQ(s(b.title), "The profile was not saved");
    EXPECT_EQ(s(b.text), failed.message);
    EXPECT_TRUE(b.warning);
    b = profileResultBox(false, "x", failed);
    EXPECT_EQ(s(b.title), "The profile was not switched");

    // A switch: each optional line only when it has something to say.
    profiles::Result sw;
    sw.ok = true;
    sw.restore.restored = 3;
    sw.restore.identical = 7;
    b = profileResultBox(false, "Gui patrol", sw);
    EXPECT_EQ(s(b.title), "Switch profile");
    EXPECT_EQ(s(b.text), "The profile 'Gui patrol' is now in use.\n\n3 file(s) replaced, 7 already as in the profile.");
    sw.restore.safetySnapshot = "before_switch_1";
    EXPECT_NE(s(profileResultBox(false, "P", sw).text).find("\nThe state before the switch was saved as snapshot "
                                                          "'before_switch_1'."),
              std::string::npos);
    // The safety snapshot set above is still in the report, so this proves which of the two lines
    // wins when both are present.
    sw.updatedProfile = "Gui pursuit";
    b = profileResultBox(false, "P", sw);
    EXPECT_NE(s(b.text).find("\nThe state before the switch was saved in the profile 'Gui pursuit'."),
              std::string::npos);
    EXPECT_EQ(s(b.text).find("as snapshot"), std::string::npos);  // the profile line replaces the snapshot line
    // The count and the folder belong to one line: the number of files comes from movedKept, the
    // place from the restore report.
    sw.movedKept = 2;
    sw.restore.movedFolder = "/games/moved";
    // The number in the text is the length of this list, so one pattern entry here reads as "1
    // file(s)".
    sw.restore.excluded = {"a.log"};
    b = profileResultBox(false, "P", sw);
    EXPECT_NE(s(b.text).find("\n2 file(s) that do not belong to the profile were moved to:\n/games/moved"),
              std::string::npos);
    EXPECT_NE(s(b.text).find("\n1 file(s) were left as they are, because they are excluded from snapshots "
                             "(.corvaneignore)."),
              std::string::npos);
}

TEST(ProfileTexts, SwitchThatDidNotFinish) {
    // The first argument says whether an unfinished switch left its notice. The notice alone is
    // not enough: the report must also show replaced files or failures, otherwise the folder was
    // not touched and there is nothing to warn about.
    RestoreReport r;
    EXPECT_FALSE(switchDidNotFinish(true, r));  // nothing happened yet
    r.restored = 4;
    EXPECT_FALSE(switchDidNotFinish(false, r));  // no notice: it finished
    EXPECT_TRUE(switchDidNotFinish(true, r));
    // A report with a failure and no replaced file counts as unfinished too.
    RestoreReport problems;
    problems.failures = {"x.dll"};
    EXPECT_TRUE(switchDidNotFinish(true, problems));
    // The 4 replaced files set above are still in the report, so together with these 2 the text
    // reads "4 file(s) were replaced, 2 were not".
    r.notRestored = 2;
    // The report names a snapshot for both calls below, so the wording depends on the second
    // argument and not on this name. A snapshot that was named but is not there must not be
    // promised.
    r.safetySnapshot = "before_restore_1";
    // The state before the switch is promised only when it was saved and is there.
    EXPECT_EQ(s(switchUnfinishedText(r, true)),
              "The switch did NOT finish: 4 file(s) were replaced, 2 were not.\n\nThe game folder is partly switched. "
              "The next window says where the state before the switch is saved and how to finish or go back.");
    EXPECT_EQ(s(switchUnfinishedText(r, false)),
              "The switch did NOT finish: 4 file(s) were replaced, 2 were not.\n\nThe game folder is partly switched. "
              "The state before the switch was not saved. The next window says how to finish the switch.");
}

TEST(ScheduleTexts, RunRowsPerOutcome) {
    // The number and the tone are separate: the number identifies the outcome, the tone groups
    // them. Tone 0 is a snapshot taken, 2 a skipped run, and 3 a run that failed or left an
    // incomplete snapshot. The numbers have gaps, so they cannot be taken from the order of the
    // rows.
    struct Case {
        ScheduleOutcome outcome;
        int number;
        const char* result;
        int tone;
    } cases[] = {
        {ScheduleOutcome::done, 0, "Snapshot taken", 0},
        {ScheduleOutcome::incomplete, 1, "Snapshot INCOMPLETE", 3},
        {ScheduleOutcome::noGameFolder, 2, "Skipped: no game folder", 2},
        {ScheduleOutcome::gameRunning, 7, "Skipped: the game was running", 2},
        {ScheduleOutcome::alreadyRunning, 8, "Skipped: another run was busy", 2},
        {ScheduleOutcome::failed, 9, "Failed", 3},
        {ScheduleOutcome::notIncluded, -1, "Skipped", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeNumber(c.outcome), c.number) << c.result;
        EXPECT_EQ(s(runResultText(c.outcome)), c.result);
        EXPECT_EQ(runTone(c.outcome), c.tone) << c.result;
    }
    // The name of the snapshot is added in brackets only when the run has one, so a skipped run
    // does not end in an empty pair.
    ScheduleLogEntry e;
    e.message = "Snapshot taken.";
    EXPECT_EQ(s(runDetailsText(e)), "Snapshot taken.");
    e.snapshot = "scheduled_20270120";
    EXPECT_EQ(s(runDetailsText(e)), "Snapshot taken. (scheduled_20270120)");
}

TEST(ScheduleTexts, TimesAndItems) {
    // The expected text is built from the same moment in local time, so the test holds in whatever
    // time zone it runs.
    const std::int64_t t = 1800403200;
    const std::tm local = testsupport::localTime(static_cast<std::time_t>(t));
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%d %H:%M", &local);
    EXPECT_EQ(s(formatRunTime(t)), want);
    // The index of an item is its value, so the hours run from "00" to "23" and the minutes to
    // "59". A dialog can then use the selected index as the hour or minute.
    const std::vector<wxString> hours = twoDigitItems(24), minutes = twoDigitItems(60);
    ASSERT_EQ(hours.size(), 24u);
    ASSERT_EQ(minutes.size(), 60u);
    EXPECT_EQ(s(hours[4]), "04");
    EXPECT_EQ(s(minutes[5]), "05");
    EXPECT_EQ(s(minutes[59]), "59");
}

TEST(ScheduleTexts, StatusLine) {
    const std::string program = "/opt/vintrel/bin/vintrel";
    TaskState present;
    present.exists = true;
    present.command = program;
    // The copy keeps the existing task and its command, so the next run is the one difference.
    // Without a time set, the "next run" part is left out altogether.
    TaskState withNext = present;
    withNext.nextRun = 1800403200;
    TaskState elsewhere = present;
    elsewhere.command = "/home/u/old/vintrel";
    // Missing and unreachable both have exists false. What tells them apart is the message: when
    // there is one, it takes the place of the sentence about the missing task and the advice to
    // save again.
    TaskState missing;
    TaskState unreachable;
    unreachable.message = "The systemd user manager could not be reached.";
    // A skipped run shows its full message after "Skipped: ", because the reason matters to the
    // user. A finished run shows the short result text, without the full stop of its message.
    ScheduleLogEntry skipped;
    skipped.time = 1800403200;
    skipped.outcome = ScheduleOutcome::gameRunning;
    skipped.message = "No snapshot was taken because the game or a tool was running: GTA5.exe";
    ScheduleLogEntry taken;
    taken.time = 1800403200;
    taken.outcome = ScheduleOutcome::done;
    taken.message = "Snapshot taken.";
    // The time comes from the function that is itself checked in TimesAndItems, which keeps these
    // texts independent of the time zone.
    const std::string when = s(formatRunTime(1800403200));
    Schedule off;
    // With the schedule off, a missing task is as it should be and gives no warning, and without a
    // run there is no text either. A skipped latest run still warns while the schedule is off.
    // Problems of the task and of the latest run can stand in one line, as the last case shows.
    struct Case {
        Schedule schedule;
        TaskState state;
        std::optional<ScheduleLogEntry> latest;
        std::string text;
        bool warn;
    } cases[] = {
        {off, missing, std::nullopt, "", false},
        {off, missing, taken, "Scheduled snapshots: Off. Latest run: " + when + " - Snapshot taken", false},
        {off, missing, skipped,
         "Scheduled snapshots: Off. Latest run: " + when + " - Skipped: " + skipped.message, true},
        {daily(4, 30), present, std::nullopt, "Scheduled snapshots: Every day at 04:30", false},
        {daily(4, 30), withNext, std::nullopt, "Scheduled snapshots: Every day at 04:30" + kDot + "next run " + when,
         false},
        {daily(4, 30), elsewhere, std::nullopt,
         "Scheduled snapshots: Every day at 04:30 - the task starts another copy of the program. Open Schedule... and "
         "save again.",
         true},
        {daily(4, 30), missing, std::nullopt,
         "Scheduled snapshots: Every day at 04:30 - the task is missing in the systemd user manager. Open Schedule... "
         "and save again.",
         true},
        {daily(4, 30), unreachable, skipped,
         "Scheduled snapshots: Every day at 04:30 - The systemd user manager could not be reached. Latest run: " +
             when + " - Skipped: " + skipped.message,
         true},
    };
    for (const Case& c : cases) {
        const StatusText st = scheduleStatusText(c.schedule, c.state, c.latest, program, Scheduler::systemdUser);
        EXPECT_EQ(s(st.text), c.text);
        EXPECT_EQ(st.warn, c.warn) << c.text;
        // The tone follows from the warning alone: 2 with it, 4 without it, even when the text is
        // empty.
        EXPECT_EQ(st.tone, c.warn ? 2 : 4) << c.text;
    }
    // The task's program compares element by element, letter case counting.
    EXPECT_TRUE(scheduleStatusText(daily(4, 30), elsewhere, std::nullopt, "/home/u/old/vintrel").text.Contains("04:30"));
    EXPECT_FALSE(scheduleStatusText(daily(4, 30), elsewhere, std::nullopt, "/home/u/old/vintrel").warn);
    // The path differs from the task's command just in the case of "OLD", and that is enough to
    // count as another copy of the program.
    EXPECT_TRUE(scheduleStatusText(daily(4, 30), elsewhere, std::nullopt, "/home/u/OLD/vintrel").warn);
}

TEST(ScheduleTexts, DialogStatus) {
    TaskState ok;
    ok.exists = true;
    // Missed runs are told for a task that exists, so this starts from the working one and adds
    // the count and the next run.
    TaskState missed = ok;
    missed.missedRuns = 2;
    missed.nextRun = 1800403200;
    TaskState unreachable;
    unreachable.message = "x";
    const std::string when = s(formatRunTime(1800403200));
    // The tones rise with the trouble: 1 for a normal state, 2 for missed runs, 3 for a task that
    // is not there. Unlike the status line, the dialog does not repeat the message of an
    // unreachable scheduler and calls the task missing. With the schedule off, the state of the
    // task is ignored.
    struct Case {
        Schedule schedule;
        TaskState state;
        std::string text;
        int tone;
    } cases[] = {
        {Schedule{}, unreachable, "Now: Off", 1},
        {daily(4, 30), ok, "Now: Every day at 04:30", 1},
        {daily(4, 30), TaskState{}, "Now: Every day at 04:30" + kDot + "the task is missing in the systemd user "
                                    "manager; save again", 3},
        {daily(4, 30), unreachable, "Now: Every day at 04:30" + kDot + "the task is missing in the systemd user "
                                    "manager; save again", 3},
        {daily(4, 30), missed, "Now: Every day at 04:30" + kDot + "next run " + when + kDot +
                                   "2 run(s) did not happen (the computer was off or you were signed out of the "
                                   "system)",
         2},
    };
    for (const Case& c : cases) {
        const StatusText st = scheduleDialogStatus(c.schedule, c.state, Scheduler::systemdUser);
        EXPECT_EQ(s(st.text), c.text);
        EXPECT_EQ(st.tone, c.tone) << c.text;
    }
}

// Every text that names the scheduler names the one of the system the program
// runs on, in that system's words: Windows Task Scheduler on Windows, the
// systemd user manager on Linux, never the other one.
TEST(ScheduleTexts, NameTheSystemsOwnScheduler) {
    TaskState missing;
    TaskState missed;
    missed.exists = true;
    missed.missedRuns = 1;
    // The last field is the word that must not turn up, as it belongs to the other system. The
    // scheduler is passed in each time, so the words of both systems are tested on either one.
    struct Case {
        Scheduler scheduler;
        const char* name;
        const char* signedIn;
        const char* other;
    } cases[] = {
        {Scheduler::taskScheduler, "Windows Task Scheduler", "signed in to Windows", "systemd"},
        {Scheduler::systemdUser, "systemd user manager", "signed in to the system", "Windows"},
    };
    for (const Case& c : cases) {
        // The order matters to the checks below: the first three texts must name the scheduler,
        // and the help text at index 2 must also say how the user has to be signed in. The
        // button's tip comes last because it is checked just for the wrong system's name.
        const std::vector<std::string> texts = {
            s(scheduleStatusText(daily(4, 30), missing, std::nullopt, "/p/vintrel", c.scheduler).text),
            s(scheduleDialogStatus(daily(4, 30), missing, c.scheduler).text),
            s(scheduleHelpText(c.scheduler)),
            s(scheduleButtonTip(c.scheduler)),
        };
        for (const std::string& t : texts) EXPECT_EQ(t.find(c.other), std::string::npos) << t;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(texts[i].find(c.name), std::string::npos) << texts[i];
        EXPECT_NE(texts[2].find(c.signedIn), std::string::npos) << texts[2];
        // This text needs a task that exists with a missed run, so it cannot come from the list
        // above, whose task is missing.
        const std::string missedText = s(scheduleDialogStatus(daily(4, 30), missed, c.scheduler).text);
        EXPECT_NE(missedText.find(c.scheduler == Scheduler::taskScheduler ? "signed out of Windows"
                                                                          : "signed out of the system"),
                  std::string::npos)
            << missedText;
    }
    // Windows Task Scheduler is named without an article, while the other one reads "the systemd
    // user manager". The article is therefore part of the name and not of the sentence around it.
    EXPECT_EQ(s(scheduleStatusText(daily(4, 30), missing, std::nullopt, "/p/vintrel", Scheduler::taskScheduler).text),
              "Scheduled snapshots: Every day at 04:30 - the task is missing in Windows Task Scheduler. Open "
              "Schedule... and save again.");
    EXPECT_EQ(s(scheduleHelpText(Scheduler::taskScheduler)),
              "Windows Task Scheduler takes a snapshot at the chosen times, also when this program is closed - while "
              "you are signed in to Windows. No snapshot is taken while the game runs, and a scheduled snapshot "
              "counts like one you make yourself.");
#ifdef _WIN32
    // The default scheduler is fixed when the program is built, so each system can check just its
    // own value.
    EXPECT_EQ(kSystemScheduler, Scheduler::taskScheduler);
#else
    EXPECT_EQ(kSystemScheduler, Scheduler::systemdUser);
#endif
}

// A task whose program is gone (a moved build folder) is named, with this
// program offered instead; a task whose program is there, or that starts this
// program, is not.
TEST(ScheduleTexts, TaskProgramGone) {
    TaskState moved;
    moved.exists = true;
    moved.command = "/home/p/old-build/bin/vintrel";
    const std::string here = "/usr/bin/vintrel";
    // The second argument says whether the task's program is still there. The text needs three
    // things at once: a task that exists, a program that is gone, and a command other than this
    // program. Each of the three checks below takes one of them away and must get an empty text.
    const wxString gone = scheduleProgramGoneText(moved, false, here);
    EXPECT_EQ(s(gone), "The scheduled task starts /home/p/old-build/bin/vintrel, which no longer exists (the program "
                       "was moved or removed), so no scheduled snapshot is taken. Point the task at this program "
                       "(/usr/bin/vintrel) to take them again.");
    EXPECT_TRUE(scheduleProgramGoneText(moved, true, here).empty());
    // The command equals this program's own path, so offering to point the task here would change
    // nothing.
    EXPECT_TRUE(scheduleProgramGoneText(moved, false, moved.command).empty());
    EXPECT_TRUE(scheduleProgramGoneText(TaskState{}, false, here).empty());
}

TEST(ScheduleTexts, ControlsPerFrequency) {
    // The three flags say which controls are in use. A weekly schedule needs a day and a time, a
    // daily one just a time, and an hourly one the number of hours and a time. That time is where
    // the series starts, hence the label "First time:". Off uses none of them but still gets the
    // plain label.
    struct Case {
        ScheduleFrequency f;
        bool weekday, hours, time;
        const char* label;
        const char* help;
    } cases[] = {
        {ScheduleFrequency::off, false, false, false, "Time:", "No scheduled snapshots."},
        {ScheduleFrequency::weekly, true, false, true, "Time:", "Once a week, on the chosen day at the chosen time."},
        {ScheduleFrequency::daily, false, false, true, "Time:",
         "Every day at the chosen time. The day of the week is not used."},
        {ScheduleFrequency::hours, false, true, true, "First time:",
         "Starts at the chosen time and then runs every N hours, around the clock."},
    };
    for (const Case& c : cases) {
        const ScheduleControls k = scheduleControls(c.f);
        EXPECT_EQ(k.weekday, c.weekday) << c.help;
        EXPECT_EQ(k.hours, c.hours) << c.help;
        EXPECT_EQ(k.time, c.time) << c.help;
        EXPECT_EQ(s(k.timeLabel), c.label);
        EXPECT_EQ(s(k.help), c.help);
    }
}
