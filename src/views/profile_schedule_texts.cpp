/*
 * Chooses the texts, tones and enabled controls for mod profiles and scheduled snapshots from
 * values passed in, without opening a window or changing anything. The profile half follows a task
 * from its question to its status line and result box. The schedule half first maps a run's
 * outcome to a number with outcomeNumber, and the run texts, the tone and the status line branch
 * on that number, so its values must stay in step with their switches. The two status functions
 * combine the saved schedule with the state of the system's task, and the order of their tests
 * decides which problem is shown.
 */
#include "views/profile_schedule_texts.h"

#include <filesystem>

#include "foundation/helpers.h"
#include "ui/text.h"
#include "views/snapshot_texts.h"
#include "platform/pathtext.h"

namespace snapview {

namespace {

using ui::utf8;

// The separator of the status parts: two spaces, a middle dot, two spaces.
const wxString kDot = wxString::FromUTF8("  \xC2\xB7  ");

// Compares two paths part by part as text, without looking at the disk, so a doubled separator as
// in /opt//app makes no difference to /opt/app.
bool sameProgram(const std::string& a, const std::string& b) {
    const std::filesystem::path pa(a), pb(b);
    auto ia = pa.begin(), ib = pb.begin();
    for (; ia != pa.end() && ib != pb.end(); ++ia, ++ib)
        if (ia->string() != ib->string()) return false;
    // Both must be used up: /opt/app and /opt/app/bin agree in each shared part, yet are not the
    // same program.
    return ia == pa.end() && ib == pb.end();
}

}  // namespace

// ---- mod profiles

wxString formatSavedStamp(const std::string& saved) {
    const wxString s = utf8(saved);
    // A stamp of 15 characters such as 20240131-142530 becomes "2024-01-31 14:25": the character
    // at position 8 and the seconds are dropped. Text of another length is shown as it came.
    if (s.length() != 15) return s;
    return s.Mid(0, 4) + "-" + s.Mid(4, 2) + "-" + s.Mid(6, 2) + " " + s.Mid(9, 2) + ":" + s.Mid(11, 2);
}

// Used both for the state of the save button and for the name that is saved, so a name of nothing
// but spaces counts as empty in both places.
std::string trimmedProfileName(const wxString& nameText) {
    return wxString(nameText).Strip(wxString::both).utf8_string();
}

// Nothing is possible without a loaded list. The profile in use can be removed but not switched
// to. Save looks for some text only: "a/b" turns the button on, and profileNameRefusal explains
// the problem after the click.
ProfileButtons profileButtons(bool loaded, const std::string& selected, const std::string& inUse,
                              const wxString& nameText) {
    ProfileButtons b;
    b.switchTo = loaded && !selected.empty() && selected != inUse;
    b.remove = loaded && !selected.empty();
    b.save = loaded && !trimmedProfileName(nameText).empty();
    return b;
}

// An empty result means the name is accepted. Validity is tested first, so the search for a
// duplicate sees well-formed names only.
wxString profileNameRefusal(const profiles::ProfileList& list, const std::string& name) {
    if (!profiles::isValidProfileName(name))
        return tr("A profile name is 1 to 60 characters and cannot contain / \\ : * ? \" < > |.");
    if (profiles::findProfile(list, name)) return tr("There is already a profile with that name.");
    return wxString();
}

wxString switchProfileQuestion(const std::string& name, const std::string& inUse) {
    wxString q = wxString::Format(tr("Switch to the profile '%s'?"), utf8(name)) + "\n\n";
    // The two sentences tell where the present state goes: into the profile in use when there is
    // one, otherwise into a safety snapshot.
    if (!inUse.empty())
        q += wxString::Format(tr("The game folder as it is now is saved first as the profile '%s'."), utf8(inUse));
    else
        q += tr("The game folder as it is now is saved first as a safety snapshot.");
    q += "\n" + tr("Files that differ are replaced with the profile's copies. Files that do not belong to the profile "
                   "are moved away from the game folder, never deleted.");
    q += "\n\n" + tr("Close the game first.");
    return q;
}

wxString removeProfileQuestion(const std::string& name) {
    return wxString::Format(tr("Remove the profile '%s' from the list?\n\nThe game folder is not changed, and the "
                               "profile's snapshot stays in the Snapshots view."),
                            utf8(name));
}

wxString profileTaskStatus(bool save, const profiles::Result& r) {
    // Cancelled is tested before ok, so a cancelled task is neither reported as done nor as
    // failed.
    if (r.cancelled) return tr("Cancelled.");
    if (r.ok) return save ? tr("Profile saved.") : tr("Profile switched.");
    return save ? tr("The profile was not saved.") : tr("The profile was not switched.");
}

// A notice alone is not enough: the report must also show that files were handled, by a count
// other than 0 or a failure. A notice with 0 restored, 0 not restored and no failures gives false.
bool switchDidNotFinish(bool noticeExists, const RestoreReport& report) {
    return noticeExists && (report.restored != 0 || report.notRestored != 0 || !report.failures.empty());
}

wxString switchUnfinishedText(const RestoreReport& report, bool savedState) {
    // The %zu in the texts needs a std::size_t argument, so the counts are converted first.
    const auto replaced = static_cast<std::size_t>(report.restored), notReplaced = static_cast<std::size_t>(report.notRestored);
    if (!savedState)
        return wxString::Format(tr("The switch did NOT finish: %zu file(s) were replaced, %zu were not.\n\nThe game "
                                   "folder is partly switched. The state before the switch was not saved. The next "
                                   "window says how to finish the switch."),
                                replaced, notReplaced);
    return wxString::Format(tr("The switch did NOT finish: %zu file(s) were replaced, %zu were not.\n\nThe game folder "
                               "is partly switched. The next window says where the state before the switch is saved "
                               "and how to finish or go back."),
                            replaced, notReplaced);
}

// Success fills the status line and leaves the box at its defaults. Failure puts the same message
// in both the status line and a warning box.
RemovedProfile removeProfileResult(bool removed, const std::string& message) {
    RemovedProfile r;
    if (removed) {
        r.status = tr("The profile was removed from the list.");
        return r;
    }
    r.status = utf8(message);
    r.box.show = true;
    r.box.title = tr("Remove profile");
    r.box.text = utf8(message);
    r.box.warning = true;
    return r;
}

ResultBox profileResultBox(bool save, const std::string& name, const profiles::Result& r) {
    ResultBox box;
    // A cancel with nothing to say shows no box. A cancel that carries a message goes on below, so
    // the user still reads it.
    if (r.cancelled && r.message.empty()) return box;
    box.show = true;
    if (save && r.ok) {
        box.title = tr("Mod profiles");
        box.text = wxString::Format(tr("The game folder was saved as the profile '%s', which is now in use."),
                                    utf8(name));
    } else if (save) {
        box.title = tr("The profile was not saved");
        box.text = utf8(r.message);
        box.warning = true;
    } else if (r.ok) {
        const RestoreReport& rep = r.restore;
        box.title = tr("Switch profile");
        box.text = wxString::Format(tr("The profile '%s' is now in use."), utf8(name)) + "\n\n" +
                   wxString::Format(tr("%zu file(s) replaced, %zu already as in the profile."),
                                    static_cast<std::size_t>(rep.restored), static_cast<std::size_t>(rep.identical));
        // At most one of the two sentences appears, and the updated profile is named in preference
        // to the safety snapshot. With neither, nothing is said about the earlier state.
        if (!r.updatedProfile.empty())
            box.text += "\n" + wxString::Format(tr("The state before the switch was saved in the profile '%s'."),
                                                utf8(r.updatedProfile));
        else if (!rep.safetySnapshot.empty())
            box.text += "\n" + wxString::Format(tr("The state before the switch was saved as snapshot '%s'."),
                                                utf8(rep.safetySnapshot));
        if (r.movedKept != 0)
            box.text += "\n" + wxString::Format(tr("%zu file(s) that do not belong to the profile were moved to:\n%s"),
                                                static_cast<std::size_t>(r.movedKept),
                                                utf8(platform::utf8OfPath(rep.movedFolder)));
        if (!rep.excluded.empty())
            box.text += "\n" + wxString::Format(tr("%zu file(s) were left as they are, because they are excluded from "
                                                   "snapshots (.corvaneignore)."),
                                                rep.excluded.size());
    } else {
        box.title = tr("The profile was not switched");
        box.text = utf8(r.message);
        box.warning = true;
    }
    return box;
}

// ---- scheduled snapshots

wxString formatRunTime(std::int64_t time) {
    return wxString::FromUTF8(localMinuteText(time));
}

// Starts at zero, so a count of 24 gives "00" to "23" and the index of an item equals its value. A
// count of 0 gives an empty list.
std::vector<wxString> twoDigitItems(int count) {
    std::vector<wxString> items;
    for (int i = 0; i < count; ++i) items.push_back(wxString::Format("%02d", i));
    return items;
}

// The numbers are what the functions below switch on; a changed number here needs the same change
// there. An outcome not listed gives -1, which they handle in their default branches.
int outcomeNumber(snapshots::ScheduleOutcome outcome) {
    using O = snapshots::ScheduleOutcome;
    switch (outcome) {
        case O::done: return 0;
        case O::incomplete: return 1;
        case O::noGameFolder: return 2;
        case O::gameRunning: return 7;
        case O::alreadyRunning: return 8;
        case O::failed: return 9;
        default: return -1;
    }
}

// An empty text means the outcome has no skip reason; runResultText relies on that to leave out
// the colon.
wxString skipReasonText(snapshots::ScheduleOutcome outcome) {
    switch (outcomeNumber(outcome)) {
        case 2: return tr("no game folder");
        case 7: return tr("the game was running");
        case 8: return tr("another run was busy");
        default: return wxString();
    }
}

wxString runBaseText(snapshots::ScheduleOutcome outcome) {
    switch (outcomeNumber(outcome)) {
        case 0: return tr("Snapshot taken");
        case 1: return tr("Snapshot INCOMPLETE");
        case 9: return tr("Failed");
        // Covers 2, 7 and 8 as well as -1, so an outcome without a number of its own reads as
        // skipped.
        default: return tr("Skipped");
    }
}

// A run stopped by the game gives "Skipped: the game was running", a finished one just "Snapshot
// taken".
wxString runResultText(snapshots::ScheduleOutcome outcome) {
    const wxString reason = skipReasonText(outcome);
    return reason.empty() ? runBaseText(outcome) : runBaseText(outcome) + ": " + reason;
}

// An incomplete snapshot gets the same tone as a failed run, 3; skipped runs get 2, and 0 is kept
// for a finished one.
int runTone(snapshots::ScheduleOutcome outcome) {
    switch (outcomeNumber(outcome)) {
        case 0: return 0;
        case 1:
        case 9: return 3;
        default: return 2;
    }
}

wxString runDetailsText(const snapshots::ScheduleLogEntry& entry) {
    wxString text = utf8(entry.message);
    if (!entry.snapshot.empty()) text += " (" + utf8(entry.snapshot) + ")";
    return text;
}

// Builds one line from up to three parts: the schedule, the state of its task and the latest run.
// Each problem found sets warn, which decides the tone at the end.
StatusText scheduleStatusText(const snapshots::Schedule& schedule, const snapshots::TaskState& state,
                              const std::optional<snapshots::ScheduleLogEntry>& latest, const std::string& program,
                              Scheduler scheduler) {
    StatusText out;
    const bool on = schedule.frequency != snapshots::ScheduleFrequency::off;
    // With the schedule off and no run recorded the text stays empty. With a run recorded the line
    // is still built, so the last result remains visible after scheduling was turned off.
    if (!on && !latest) return out;
    out.text = tr("Scheduled snapshots: ") + utf8(snapshots::describeSchedule(schedule));
    if (on) {
        // The first match wins: the scheduler's own message, then a task for another program, then
        // the next run, then a missing task. A task that exists for this program but has no next
        // run adds nothing.
        if (!state.message.empty()) {
            out.text += " - " + utf8(state.message);
            out.warn = true;
        } else if (state.exists && !sameProgram(state.command, program)) {
            out.text += " - " + tr("the task starts another copy of the program. Open Schedule... and save again.");
            out.warn = true;
        } else if (state.exists && state.nextRun > 0) {
            out.text += kDot + wxString::Format(tr("next run %s"), formatRunTime(state.nextRun));
        } else if (!state.exists) {
            out.text += " - " + (scheduler == Scheduler::taskScheduler
                                     ? tr("the task is missing in Windows Task Scheduler. Open Schedule... and save "
                                          "again.")
                                     : tr("the task is missing in the systemd user manager. Open Schedule... and save "
                                          "again."));
            out.warn = true;
        }
    }
    if (latest) {
        // The part before may already end a sentence (a scheduler's own message does).
        out.text += (out.text.EndsWith(".") ? " " : ". ") + tr("Latest run: ") + formatRunTime(latest->time) + " - " +
                    runBaseText(latest->outcome);
        // Any outcome but a finished snapshot adds the run's message and a warning, also when the
        // task itself is in order: "Latest run: <time> - Failed: <message>".
        if (outcomeNumber(latest->outcome) != 0) {
            out.text += ": " + utf8(latest->message);
            out.warn = true;
        }
    }
    out.tone = out.warn ? 2 : 4;
    return out;
}

// Shorter than scheduleStatusText: it leaves out the latest run and adds the missed ones. The tone
// starts at 1 and rises to 2 for missed runs or 3 for a missing task.
StatusText scheduleDialogStatus(const snapshots::Schedule& schedule, const snapshots::TaskState& state,
                                Scheduler scheduler) {
    StatusText out;
    out.text = tr("Now: ") + utf8(snapshots::describeSchedule(schedule));
    out.tone = 1;
    if (schedule.frequency == snapshots::ScheduleFrequency::off) return out;
    if (!state.message.empty() || !state.exists) {
        out.text += kDot + (scheduler == Scheduler::taskScheduler
                                ? tr("the task is missing in Windows Task Scheduler; save again")
                                : tr("the task is missing in the systemd user manager; save again"));
        out.tone = 3;
        out.warn = true;
        // Returns here because next and missed runs say nothing useful about a task reported as
        // missing.
        return out;
    }
    if (state.nextRun > 0) out.text += kDot + wxString::Format(tr("next run %s"), formatRunTime(state.nextRun));
    // Tested apart from the next run, so both can appear: a task may have a next run and still
    // have missed 2 earlier ones.
    if (state.missedRuns >= 1) {
        const wxString missed =
            scheduler == Scheduler::taskScheduler
                ? tr("%d run(s) did not happen (the computer was off or you were signed out of Windows)")
                : tr("%d run(s) did not happen (the computer was off or you were signed out of the system)");
        out.text += kDot + wxString::Format(missed, static_cast<int>(state.missedRuns));
        out.tone = 2;
        out.warn = true;
    }
    return out;
}

// Gives a text only when a task exists, names a command, that program is gone and it is not this
// one; otherwise the result is empty. Whether the program is there is for the caller to find out,
// as nothing here looks at the disk.
wxString scheduleProgramGoneText(const snapshots::TaskState& state, bool taskProgramThere, const std::string& program) {
    if (!state.exists || state.command.empty() || taskProgramThere || sameProgram(state.command, program)) return {};
    return wxString::Format(tr("The scheduled task starts %s, which no longer exists (the program was moved or "
                               "removed), so no scheduled snapshot is taken. Point the task at this program (%s) "
                               "to take them again."),
                            utf8(state.command), utf8(program));
}

// Weekly uses the weekday and the time, daily the time alone, and hours the time plus the
// interval. In the last case the time is where the interval starts counting, hence the label
// "First time:".
ScheduleControls scheduleControls(snapshots::ScheduleFrequency frequency) {
    using F = snapshots::ScheduleFrequency;
    ScheduleControls c;
    c.weekday = frequency == F::weekly;
    c.hours = frequency == F::hours;
    c.time = frequency == F::weekly || frequency == F::daily || frequency == F::hours;
    c.timeLabel = frequency == F::hours ? tr("First time:") : tr("Time:");
    switch (frequency) {
        case F::weekly: c.help = tr("Once a week, on the chosen day at the chosen time."); break;
        case F::daily: c.help = tr("Every day at the chosen time. The day of the week is not used."); break;
        case F::hours: c.help = tr("Starts at the chosen time and then runs every N hours, around the clock."); break;
        // Off ends here: weekday, hours and time are all false by then, while the time label still
        // gets its ordinary text.
        default: c.help = tr("No scheduled snapshots."); break;
    }
    return c;
}

// The first sentence depends on the scheduler; the last, about the running game and how snapshots
// count, holds for both and is joined on after a space.
wxString scheduleHelpText(Scheduler scheduler) {
    return (scheduler == Scheduler::taskScheduler
                ? tr("Windows Task Scheduler takes a snapshot at the chosen times, also when this program is closed - "
                     "while you are signed in to Windows.")
                : tr("The systemd user manager takes a snapshot at the chosen times, also when this program is closed "
                     "- while you are signed in to the system.")) +
           " " +
           tr("No snapshot is taken while the game runs, and a scheduled snapshot counts like one you make yourself.");
}

wxString scheduleButtonTip(Scheduler scheduler) {
    return scheduler == Scheduler::taskScheduler
               ? tr("Lets Windows Task Scheduler take snapshots at set times, also when this program is closed.")
               : tr("Lets the system's scheduler take snapshots at set times, also when this program is closed.");
}

}  // namespace snapview
