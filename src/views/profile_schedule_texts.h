#pragma once
// The logic of the mod-profile and schedule dialogs without a window: the
// saved stamp, the profile dialog's buttons, questions and results, the status
// texts of scheduled snapshots, the rows of the latest runs, and which
// controls a schedule's frequency uses.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/system.h"
#include "snapshots/profiles.h"
#include "snapshots/schedule.h"
#include "snapshots/schedule_log.h"

namespace snapview {

// ---- mod profiles

// "YYYYmmdd_HHMMSS" (15 characters) as "YYYY-mm-dd HH:MM"; anything else unchanged.
wxString formatSavedStamp(const std::string& saved);

struct ProfileButtons {
    bool save = false;
    bool switchTo = false;
    bool remove = false;
};
// `selected` empty: no profile selected. `nameText` is the name box as typed.
ProfileButtons profileButtons(bool loaded, const std::string& selected, const std::string& inUse,
                              const wxString& nameText);
// The name box's text with white space removed at both ends, as UTF-8.
std::string trimmedProfileName(const wxString& nameText);

// Why a name cannot be saved (empty: it can).
wxString profileNameRefusal(const profiles::ProfileList& list, const std::string& name);

wxString switchProfileQuestion(const std::string& name, const std::string& inUse);
wxString removeProfileQuestion(const std::string& name);

// The status text a profile task ends with.
wxString profileTaskStatus(bool save, const profiles::Result& result);

// A switch stopped part-way: a notice was left and something was replaced or went wrong.
bool switchDidNotFinish(bool noticeExists, const RestoreReport& report);
// Its box; it promises the state before the switch only when `savedState`
// (snapview::NoticeAfter): the notice names it and it is there.
wxString switchUnfinishedText(const RestoreReport& report, bool savedState);

struct ResultBox {
    bool show = false;
    wxString title;
    wxString text;
    bool warning = false;
};
// The box a finished save or switch shows (none for a cancel without a message).
ResultBox profileResultBox(bool save, const std::string& name, const profiles::Result& result);
// The status line after "Remove..." and its box (shown only when the profile
// could not be removed; `message` is why).
struct RemovedProfile {
    wxString status;
    ResultBox box;
};
RemovedProfile removeProfileResult(bool removed, const std::string& message);

// ---- scheduled snapshots

// "%Y-%m-%d %H:%M" in local time.
wxString formatRunTime(std::int64_t time);
// "00" ... count-1, two digits each.
std::vector<wxString> twoDigitItems(int count);

// The outcome's number in the run log's terms: done 0, incomplete 1, no game
// folder 2, game running 7, already running 8, failed 9; -1 for one that
// has no number (left out of the snapshot's installation).
int outcomeNumber(snapshots::ScheduleOutcome outcome);
// The reason of a skipped run (empty for the others).
wxString skipReasonText(snapshots::ScheduleOutcome outcome);
// "Snapshot taken", "Snapshot INCOMPLETE", "Failed" or "Skipped".
wxString runBaseText(snapshots::ScheduleOutcome outcome);
// The base text, with ": " and the reason of a skip.
wxString runResultText(snapshots::ScheduleOutcome outcome);
// The tone of a run's row and of its status (ui::Tone numbers).
int runTone(snapshots::ScheduleOutcome outcome);
wxString runDetailsText(const snapshots::ScheduleLogEntry& entry);

// The scheduler that runs the task, named in the texts as its system's users
// know it: Windows Task Scheduler on Windows, the systemd user manager here.
enum class Scheduler { systemdUser, taskScheduler };
inline constexpr Scheduler kSystemScheduler = platform::kWindowsBuild ? Scheduler::taskScheduler : Scheduler::systemdUser;

struct StatusText {
    wxString text;
    bool warn = false;
    int tone = 4;
};
// The Snapshots view's line; its text is empty when the schedule is off and
// no run is logged. `program` is the program a task must start.
StatusText scheduleStatusText(const snapshots::Schedule& schedule, const snapshots::TaskState& state,
                              const std::optional<snapshots::ScheduleLogEntry>& latest, const std::string& program,
                              Scheduler scheduler = kSystemScheduler);
// The dialog's bold line for the stored schedule (`state` read only when it is on).
StatusText scheduleDialogStatus(const snapshots::Schedule& schedule, const snapshots::TaskState& state,
                                Scheduler scheduler = kSystemScheduler);
// The dialog's warning when the task starts a program that no longer exists
// (`taskProgramThere` false: a moved build folder, a removed copy) and that is
// not `program`, the one this window would name; empty otherwise.
wxString scheduleProgramGoneText(const snapshots::TaskState& state, bool taskProgramThere, const std::string& program);

struct ScheduleControls {
    bool weekday = false;
    bool hours = false;
    bool time = false;
    wxString timeLabel;
    wxString help;
};
ScheduleControls scheduleControls(snapshots::ScheduleFrequency frequency);

// The help text at the top of the schedule dialog.
wxString scheduleHelpText(Scheduler scheduler = kSystemScheduler);
// The tooltip of the Snapshots view's "Schedule..." button.
wxString scheduleButtonTip(Scheduler scheduler = kSystemScheduler);

}  // namespace snapview
