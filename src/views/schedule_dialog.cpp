/*
 * Edits the stored snapshot schedule in a modal dialog and keeps the system task that runs it in
 * step. The dialog fills its controls from the stored schedule, and Save registers or removes the
 * task before it stores the new values. The program and location of the task are process-wide, set
 * from outside and used by each registration and query here. For the status line the work is
 * split: startScheduleLineRead copies that shared state, then readScheduleLine does the slower
 * reading on the copy alone. When the run log is overridden, Save only records a flag and the task
 * queries answer from it.
 */
#include "views/schedule_dialog.h"

#include <algorithm>
#include <system_error>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include "foundation/helpers.h"
#include "platform/pathtext.h"
#include "snapshots/schedule_log.h"
#include "ui/background_task.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/mnemonics.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/profile_schedule_texts.h"
#include "views/snapshot_texts.h"

using snapview::tr;

namespace {

// Process-wide, GUI thread only.
bool testTaskRegistered = false;
// Empty means the running program; scheduledTaskProgram() makes that choice, so read it through
// there.
std::filesystem::path taskProgram;
// A function-local static is constructed on first use, so it does not depend on the initialisation
// order of other globals. The reference lets setScheduledTaskLocation assign to it.
snapshots::TaskLocation& taskLocation() {
    static snapshots::TaskLocation location;
    return location;
}

using ui::utf8;

// The position is the stored weekday number: Sunday is 0 and Saturday 6. The choice control's
// selection is saved as it is, so reordering these names would change the meaning of stored
// schedules.
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Edits stay in the controls until Save; Cancel leaves the stored schedule alone. The button that
// points the task at this program is the exception: it acts at once and is not undone by Cancel.
class ScheduleDialog : public wxDialog {
public:
    explicit ScheduleDialog(wxWindow* parent)
        : wxDialog(parent, wxID_ANY, tr("Scheduled snapshots"), wxDefaultPosition, wxDefaultSize,
                   wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
        SetFont(ui::bodyFont(this));
        auto D = [this](int n) { return FromDIP(n); };
        const snapshots::Schedule schedule = snapshots::loadSchedule();
        auto* column = new wxBoxSizer(wxVERTICAL);
        auto* help = new wxStaticText(this, wxID_ANY, snapview::scheduleHelpText());
        help->Wrap(D(620));
        column->Add(help, 0, wxALL, D(12));
        status_ = new wxStaticText(this, wxID_ANY, wxString());
        status_->SetFont(GetFont().Bold());
        column->Add(status_, 0, wxLEFT | wxRIGHT | wxBOTTOM, D(12));
        // A task left behind by a moved or removed program: said, and fixed with one button.
        programGone_ = new wxStaticText(this, wxID_ANY, wxString());
        ui::setToneColour(programGone_, ui::Error);
        column->Add(programGone_, 0, wxLEFT | wxRIGHT | wxBOTTOM, D(12));
        retarget_ = new wxButton(this, wxID_ANY, tr("Point the task at this program"));
        retarget_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { pointTaskHere(); });
        column->Add(retarget_, 0, wxLEFT | wxRIGHT | wxBOTTOM, D(12));
        // Uses status_, programGone_ and retarget_, so it has to come after all three are created.
        updateStatus(schedule);

        auto* grid = new wxFlexGridSizer(2, D(8), D(12));
        // wxRB_GROUP starts the group, and the radio buttons created next join it. Another group
        // started in between would break the mutual exclusion that readControls() relies on.
        off_ = new wxRadioButton(this, wxID_ANY, tr("Off"), wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
        weekly_ = new wxRadioButton(this, wxID_ANY, tr("Every week"));
        daily_ = new wxRadioButton(this, wxID_ANY, tr("Every day"));
        hourly_ = new wxRadioButton(this, wxID_ANY, tr("Every N hours"));
        wxArrayString days;
        for (const char* d : kDayNames) days.Add(tr(d));
        weekday_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, days);
        weekday_->SetName(tr("Day of the week"));
        grid->Add(off_, 0, wxALIGN_CENTER_VERTICAL);
        // Fills the second column of this row; without it the next radio button would land beside
        // "Off" and shift the grid.
        grid->AddSpacer(0);
        grid->Add(weekly_, 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(weekday_, 0);
        grid->Add(daily_, 0, wxALIGN_CENTER_VERTICAL);
        grid->AddSpacer(0);
        grid->Add(hourly_, 0, wxALIGN_CENTER_VERTICAL);
        auto* hoursRow = new wxBoxSizer(wxHORIZONTAL);
        hoursRow->Add(new wxStaticText(this, wxID_ANY, tr("Hours between:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
                      D(6));
        // A stored value outside 1 to 24 is shown at the nearest limit, for example 48 as 24, and
        // Save then stores the shown value.
        hours_ = new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                                1, 24, std::clamp(schedule.everyHours, 1, 24));
        hours_->SetName(tr("Hours between"));
        hoursRow->Add(hours_, 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(hoursRow, 0);
        timeLabel_ = new wxStaticText(this, wxID_ANY, tr("First time:"));
        grid->Add(timeLabel_, 0, wxALIGN_CENTER_VERTICAL);
        auto* timeRow = new wxBoxSizer(wxHORIZONTAL);
        wxArrayString hourItems, minuteItems;
        // Items are in numeric order from 0, so an item's index is its value: "07" is at index 7.
        // readControls() depends on this.
        for (const wxString& s : snapview::twoDigitItems(24)) hourItems.Add(s);
        for (const wxString& s : snapview::twoDigitItems(60)) minuteItems.Add(s);
        hour_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, hourItems);
        hour_->SetName(tr("Hour"));
        // A value out of range, such as hour 25, selects the last item instead of none.
        hour_->SetSelection(std::clamp(schedule.hour, 0, 23));
        minute_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, minuteItems);
        minute_->SetName(tr("Minute"));
        minute_->SetSelection(std::clamp(schedule.minute, 0, 59));
        timeRow->Add(hour_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(4));
        timeRow->Add(new wxStaticText(this, wxID_ANY, ":"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(4));
        timeRow->Add(minute_, 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(timeRow, 0);
        column->Add(grid, 0, wxLEFT | wxRIGHT, D(12));

        modeHelp_ = new wxStaticText(this, wxID_ANY, wxString());
        ui::setToneColour(modeHelp_, ui::Muted);
        column->Add(modeHelp_, 0, wxALL, D(12));
        column->Add(new wxStaticText(this, wxID_ANY, tr("Latest runs:")), 0, wxLEFT | wxRIGHT, D(12));
        runs_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(620, 160)),
                               wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, tr("Latest runs"));
        runs_->AppendColumn(tr("When"), wxLIST_FORMAT_LEFT, D(140));
        runs_->AppendColumn(tr("Result"), wxLIST_FORMAT_LEFT, D(150));
        runs_->AppendColumn(tr("Details"), wxLIST_FORMAT_LEFT, D(300));
        ui::showRowTips(runs_);
        column->Add(runs_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(12));
        noRuns_ = new wxStaticText(this, wxID_ANY,
                                   tr("No scheduled run yet. The first one is shown here after it has run."));
        ui::setToneColour(noRuns_, ui::Muted);
        column->Add(noRuns_, 0, wxLEFT | wxRIGHT | wxTOP, D(12));
        // Read once while the dialog is built, at most 20 entries; runs that finish while it is
        // open do not appear.
        const std::vector<snapshots::ScheduleLogEntry> entries =
            snapshots::readScheduleLog(snapshots::scheduleRunLogPath(), 20);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const snapshots::ScheduleLogEntry& e = entries[i];
            const long row = runs_->InsertItem(static_cast<long>(i), snapview::formatRunTime(e.time));
            runs_->SetItem(row, 1, snapview::runResultText(e.outcome));
            runs_->SetItem(row, 2, snapview::runDetailsText(e));
            ui::setRowTextTone(runs_, row, snapview::runTone(e.outcome));
        }
        runs_->Show(!entries.empty());
        noRuns_->Show(entries.empty());
        // The runs' texts whole: the dialog grows with them, up to most of the screen.
        if (!entries.empty()) {
            // The parent tells which screen will be used, because the dialog itself is not yet
            // placed; without a parent the dialog has to do.
            const int display = wxDisplay::GetFromWindow(parent ? parent : static_cast<wxWindow*>(this));
            // A window on no display gives wxNOT_FOUND, which must not be used as an index, so the
            // first display is taken.
            const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
            // The limit is nine tenths of the screen width less a margin, but at least the normal
            // list width. At 100% scaling a 1920 pixel wide area gives 1728 - 24 = 1704.
            ui::fitColumnsToTexts(runs_, std::max(D(620), area.GetWidth() * 9 / 10 - D(24)));
            runs_->SetMinSize(wxSize(std::max(runs_->GetMinSize().GetWidth(), D(620)), D(160)));
        }
        ui::stretchColumn(runs_, 2, 160);

        column->AddSpacer(D(12));
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->AddStretchSpacer();
        auto* save = new wxButton(this, wxID_OK, tr("Save"));
        auto* cancel = new wxButton(this, wxID_CANCEL, tr("Cancel"));
        buttons->Add(save, 0, wxRIGHT, D(8));
        buttons->Add(cancel, 0);
        column->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(12));
        SetSizer(column);

        weekday_->SetSelection(std::clamp(schedule.weekday, 0, 6));
        // The default case covers off and also a value that matches no button, so one button is
        // always chosen.
        switch (schedule.frequency) {
            case snapshots::ScheduleFrequency::weekly: weekly_->SetValue(true); break;
            case snapshots::ScheduleFrequency::daily: daily_->SetValue(true); break;
            case snapshots::ScheduleFrequency::hours: hourly_->SetValue(true); break;
            default: off_->SetValue(true); break;
        }
        // These events come only from the user: SetValue above sends none, which is why
        // updateModeHelp() is also called directly below.
        for (wxRadioButton* r : {off_, weekly_, daily_, hourly_})
            r->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { updateModeHelp(); });
        // Save checks and stores before the dialog ends, also for a wxID_OK sent to the dialog itself.
        Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { this->save(); }, wxID_OK);
        SetEscapeId(wxID_CANCEL);
        // Enter cancels by default, so a schedule is not saved by a stray key press.
        cancel->SetDefault();
        SetDefaultItem(cancel);
        updateModeHelp();
        // Fits the window to its contents and makes that the minimum size. It comes after
        // updateModeHelp(), whose wrapped help text affects the height.
        GetSizer()->SetSizeHints(this);
        ui::assignMnemonics(this);
        CentreOnParent(wxBOTH);
    }

    // Set only after the schedule has been stored; runScheduleDialog() reads it once the dialog
    // has ended.
    bool saved = false;

private:
    // Disabled controls are read too, so the values of an unused mode are kept. Turning off a
    // weekly schedule for Wednesday 18:30 still passes weekday 3, hour 18 and minute 30 to
    // saveSchedule.
    snapshots::Schedule readControls() const {
        snapshots::Schedule s;
        s.frequency = weekly_->GetValue()   ? snapshots::ScheduleFrequency::weekly
                      : daily_->GetValue()  ? snapshots::ScheduleFrequency::daily
                      : hourly_->GetValue() ? snapshots::ScheduleFrequency::hours
                                            : snapshots::ScheduleFrequency::off;
        // GetSelection gives -1 when nothing is selected; that becomes 0 here and in the next two
        // lines.
        s.hour = std::max(0, hour_->GetSelection());
        s.minute = std::max(0, minute_->GetSelection());
        s.weekday = std::max(0, weekday_->GetSelection());
        s.everyHours = hours_->GetValue();
        return s;
    }

    // Takes the frequency from the radio buttons, not from the stored schedule, so the enabled
    // controls follow an unsaved choice.
    void updateModeHelp() {
        const snapview::ScheduleControls c = snapview::scheduleControls(readControls().frequency);
        weekday_->Enable(c.weekday);
        hours_->Enable(c.hours);
        hour_->Enable(c.time);
        minute_->Enable(c.time);
        timeLabel_->SetLabel(c.timeLabel);
        modeHelp_->SetLabel(c.help);
        modeHelp_->Wrap(FromDIP(620));
        Layout();
    }

    // Takes the stored schedule, not the one being edited. The task is queried only when the
    // schedule is on; otherwise the state keeps its defaults.
    void updateStatus(const snapshots::Schedule& schedule) {
        snapshots::TaskState state;
        if (schedule.frequency != snapshots::ScheduleFrequency::off) state = queryScheduledTask();
        const snapview::StatusText s = snapview::scheduleDialogStatus(schedule, state);
        status_->SetLabel(s.text);
        status_->Wrap(FromDIP(620));
        ui::setToneColour(status_, s.tone);
        std::error_code ec;
        // Without a known command there is nothing to miss, so it counts as there. The error_code
        // overload does not throw for an unreadable path; it returns false, and the program then
        // counts as gone.
        const bool there = state.command.empty() || std::filesystem::exists(state.command, ec);
        const wxString gone = snapview::scheduleProgramGoneText(state, there, platform::utf8OfPath(scheduledTaskProgram()));
        programGone_->SetLabel(gone);
        programGone_->Wrap(FromDIP(620));
        // The warning and its button appear and disappear together, both decided by whether the
        // text is empty.
        programGone_->Show(!gone.empty());
        retarget_->Show(!gone.empty());
        Layout();
    }

    // The stored schedule's task registered again, starting this program.
    void pointTaskHere() {
        // Loaded afresh instead of read from the controls, so unsaved edits do not slip into the
        // task.
        const snapshots::Schedule schedule = snapshots::loadSchedule();
        std::string error;
        if (!snapshots::registerScheduledTask(schedule, platform::utf8OfPath(scheduledTaskProgram()), error, taskLocation())) {
            wxMessageDialog box(this, utf8(error), tr("The task was not changed"), wxOK | wxICON_WARNING);
            box.ShowModal();
            return;
        }
        // Queries the task again, so the warning and the button follow what is really registered;
        // the window is then refitted to the rows that remain.
        updateStatus(schedule);
        GetSizer()->SetSizeHints(this);
        showStatus(tr("The scheduled task now starts this program."));
    }

    // The task is changed first and the schedule stored only if that worked. On failure the dialog
    // stays open with the edits, and the stored schedule is still the old one.
    void save() {
        const snapshots::Schedule s = readControls();
        std::string error;
        bool ok = true;
        if (snapshots::scheduleRunLogOverridden()) {
            // With an overridden run log the system's scheduler is left alone; this flag stands in
            // for the task and is what queryScheduledTask() then reports.
            testTaskRegistered = s.frequency != snapshots::ScheduleFrequency::off;
        } else if (s.frequency != snapshots::ScheduleFrequency::off) {
            ok = snapshots::registerScheduledTask(s, platform::utf8OfPath(scheduledTaskProgram()), error, taskLocation());
        } else {
            // Also runs when the schedule was already off, so saving "Off" asks for the task's
            // removal each time.
            ok = snapshots::unregisterScheduledTask(error, taskLocation());
        }
        if (!ok) {
            wxMessageDialog box(this, utf8(error), tr("The schedule was not saved"), wxOK | wxICON_WARNING);
            box.ShowModal();
            return;
        }
        snapshots::saveSchedule(s);
        saved = true;
        if (s.frequency == snapshots::ScheduleFrequency::off)
            showStatus(tr("Scheduled snapshots are off."));
        else
            showStatus(tr("Scheduled snapshots: ") + utf8(snapshots::describeSchedule(s)));
        // Must come last: the handler for wxID_OK does not skip the event, so this is what closes
        // the dialog after a successful save.
        EndModal(wxID_OK);
    }

    // The controls are child windows, destroyed by wxWidgets together with the dialog, so these
    // pointers are not deleted here.
    wxRadioButton* off_ = nullptr;
    wxRadioButton* weekly_ = nullptr;
    wxRadioButton* daily_ = nullptr;
    wxRadioButton* hourly_ = nullptr;
    wxChoice* weekday_ = nullptr;
    wxChoice* hour_ = nullptr;
    wxChoice* minute_ = nullptr;
    wxSpinCtrl* hours_ = nullptr;
    // Either this list or noRuns_ is shown, depending on whether the log had entries.
    wxListCtrl* runs_ = nullptr;
    wxStaticText* noRuns_ = nullptr;
    wxStaticText* status_ = nullptr;
    wxStaticText* programGone_ = nullptr;
    wxButton* retarget_ = nullptr;
    wxStaticText* timeLabel_ = nullptr;
    wxStaticText* modeHelp_ = nullptr;
};

}  // namespace

// True only when a schedule was stored, so a caller can refresh its status line on true. Pointing
// the task at this program and then cancelling gives false.
bool runScheduleDialog(wxWindow* parent) {
    ScheduleDialog dialog(parent);
    const int answer = dialog.ShowModal();
    return answer == wxID_OK && dialog.saved;
}

// An empty path goes back to the running program. A line read that has already started keeps the
// program it copied.
void setScheduledTaskProgram(const std::filesystem::path& program) { taskProgram = program; }

// Applies to later registrations and queries; a started line read keeps its own copy.
void setScheduledTaskLocation(const snapshots::TaskLocation& location) { taskLocation() = location; }

std::filesystem::path scheduledTaskProgram() { return taskProgram.empty() ? programPath() : taskProgram; }

// With the run log overridden, the test run's own registration and no systemd.
static snapshots::TaskState readTaskState(bool testRegistered, const std::string& program,
                                          const snapshots::TaskLocation& location) {
    if (snapshots::scheduleRunLogOverridden()) {
        snapshots::TaskState state;
        state.exists = testRegistered;
        // The command is the very program this window would name, so the simulated task does not
        // look like one that starts another program.
        state.command = program;
        return state;
    }
    return snapshots::readScheduledTaskState(location);
}

// Asks on the calling thread with the current shared state, so it belongs on the GUI thread.
snapshots::TaskState queryScheduledTask() {
    return readTaskState(testTaskRegistered, platform::utf8OfPath(scheduledTaskProgram()), taskLocation());
}

// The first half, for the GUI thread: it copies the process-wide values, so that the second half
// needs none of the variables kept here.
ScheduleLineRead startScheduleLineRead() {
    ScheduleLineRead read;
    read.schedule = snapshots::loadSchedule();
    read.program = platform::utf8OfPath(scheduledTaskProgram());
    read.location = taskLocation();
    read.testTaskRegistered = testTaskRegistered;
    return read;
}

// The second half works on `read` alone and touches no window, so it can run away from the GUI
// thread. Without a logged run `latest` stays empty, and with the schedule off `state` keeps its
// defaults.
void readScheduleLine(ScheduleLineRead& read) {
    const std::vector<snapshots::ScheduleLogEntry> entries =
        snapshots::readScheduleLog(snapshots::scheduleRunLogPath(), 1);
    if (!entries.empty()) read.latest = entries.front();
    if (read.schedule.frequency != snapshots::ScheduleFrequency::off)
        read.state = readTaskState(read.testTaskRegistered, read.program, read.location);
}

// Does both halves in one go on the calling thread, waiting for the log and the task query. `warn`
// is overwritten in every case, so its value on entry does not matter.
wxString scheduleStatusText(bool& warn) {
    ScheduleLineRead read = startScheduleLineRead();
    readScheduleLine(read);
    const snapview::StatusText s = snapview::scheduleStatusText(read.schedule, read.state, read.latest, read.program);
    warn = s.warn;
    return s.text;
}
