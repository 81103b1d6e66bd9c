/*
 * Stores the snapshot schedule in the wxWidgets configuration and turns it into a task the
 * operating system starts, either in Windows Task Scheduler or as a systemd user timer with its
 * service. One test on the task location picks the back end, so registering, rearming, removing
 * and reading the state branch the same way. On the systemd side the unit files on disk are the
 * shared state: registration writes them, and the state reader and the removal work from them. An
 * hourly interval that does not divide the day needs one more step, because its timer holds only
 * the next run; each scheduled run must rearm it from the rhythm start kept in the timer file.
 */
#include "snapshots/schedule.h"

#include <wx/config.h>
#include <wx/strconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "foundation/message.h"
#include "foundation/settings_store.h"
#include "platform/clock.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathtext.h"
#include "platform/userdirs.h"

namespace snapshots {
namespace {

// The three tables share one index, the schedule's weekday, with 0 for Sunday. Only the first is
// shown to the user and goes through translation; the other two are keywords of the task XML and
// of systemd's OnCalendar, so they have to stay in English.
const char* const kDayNames[] = {"Sundays", "Mondays", "Tuesdays", "Wednesdays", "Thursdays", "Fridays", "Saturdays"};
const char* const kTaskDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kCalendarDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

const char* frequencyText(ScheduleFrequency f) {
    switch (f) {
        case ScheduleFrequency::weekly: return "weekly";
        case ScheduleFrequency::daily: return "daily";
        case ScheduleFrequency::hours: return "hours";
        default: return "off";
    }
}

std::string timeText(const Schedule& s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d", s.hour, s.minute);
    return buf;
}

// The content goes in unescaped so that calls can be nested to build a tree. Free text such as a
// path must pass through xmlEscape first.
std::string element(const char* name, const std::string& content) {
    return std::string("<") + name + ">" + content + "</" + name + ">";
}

// The fallback runner is static because the result is a reference: it has to outlive this call. A
// runner taken from the location lives only as long as that location.
const platform::SystemctlRunner& runnerOf(const TaskLocation& location) {
    static const platform::SystemctlRunner real = platform::runSystemctlUser;
    return location.runner ? location.runner : real;
}

std::filesystem::path unitFolderOf(const TaskLocation& location) {
    return location.unitFolder.empty() ? platform::userUnitFolderPath() : location.unitFolder;
}

// Maps the task's folder and name to a file below the record folder. Separators of both kinds
// split the folder, and empty, "." and ".." parts are dropped, so the result cannot climb out of
// the base. Folder "\A\..\B" with task "x/y" gives A/B/x_y.xml below the base.
std::filesystem::path recordPathOf(const TaskLocation& location) {
    std::filesystem::path base =
        location.recordFolder.empty() ? platform::settingsFolderPath() / "tasks" : location.recordFolder;
    std::string folder = location.folder;
    while (!folder.empty() && (folder.front() == '\\' || folder.front() == '/')) folder.erase(0, 1);
    for (char& c : folder)
        if (c == '\\') c = '/';
    std::filesystem::path dir = base;
    for (const auto& part : std::filesystem::path(folder)) {
        std::string p = part.string();
        if (p.empty() || p == "." || p == "..") continue;
        dir /= p;
    }
    std::string task = location.task;
    for (char& c : task)
        if (c == '/' || c == '\\') c = '_';
    return dir / (task + ".xml");
}

int runSystemctl(const TaskLocation& location, const std::vector<std::string>& args, std::string* output = nullptr) {
    std::string out;
    int rc = runnerOf(location)(args, out);
    if (output) *output = out;
    return rc;
}

// The XML names UTF-16 as its encoding, so the file needs a little-endian byte order mark and
// two-byte units. The length is passed to append because the bytes contain zeros ("A" becomes 41
// 00), and a plain C string would end at the first one.
std::string toUtf16Record(const std::string& xml) {
    wxString text = wxString::FromUTF8(xml);
    wxMBConvUTF16LE conv;
    wxCharBuffer buf = text.mb_str(conv);
    std::string out = "\xFF\xFE";
    out.append(buf.data(), buf.length());
    return out;
}

// The local calendar time of the schedule's HH:MM on the day `now` falls on,
// with the daylight-saving flag left for mktime to work out.
std::tm scheduleTimeOnDayOf(const Schedule& s, std::int64_t now) {
    std::tm tm{};
    platform::localCalendarTime(static_cast<std::time_t>(now), tm);
    // Seconds are cleared so that the result falls on the full minute, whatever second the given
    // moment has.
    tm.tm_sec = 0;
    tm.tm_hour = s.hour;
    tm.tm_min = s.minute;
    tm.tm_isdst = -1;
    return tm;
}

}  // namespace

// An "off" schedule counts as invalid, which is how registration refuses it. The weekday is
// checked only for weekly and the interval only for hours, so a leftover value of another
// frequency does no harm. The lower bound of 1 on everyHours also protects the later divisions by
// it.
bool isValidSchedule(const Schedule& s) {
    if (s.frequency != ScheduleFrequency::weekly && s.frequency != ScheduleFrequency::daily &&
        s.frequency != ScheduleFrequency::hours)
        return false;
    if (s.hour < 0 || s.hour > 23 || s.minute < 0 || s.minute > 59) return false;
    if (s.frequency == ScheduleFrequency::weekly && (s.weekday < 0 || s.weekday > 6)) return false;
    if (s.frequency == ScheduleFrequency::hours && (s.everyHours < 1 || s.everyHours > 24)) return false;
    return true;
}

Schedule loadSchedule() {
    Schedule s;
    // Passing false keeps wxWidgets from creating a configuration object on demand; without one
    // the defaults are returned.
    wxConfigBase* config = wxConfigBase::Get(false);
    if (!config) return s;
    wxString freq = config->Read("/Schedule/Frequency", "off");
    if (freq == "weekly") s.frequency = ScheduleFrequency::weekly;
    else if (freq == "daily") s.frequency = ScheduleFrequency::daily;
    else if (freq == "hours") s.frequency = ScheduleFrequency::hours;
    long v = 0;
    s.hour = static_cast<std::int32_t>(config->Read("/Schedule/Hour", &v, 3L) ? v : 3);
    s.minute = static_cast<std::int32_t>(config->Read("/Schedule/Minute", &v, 0L) ? v : 0);
    s.weekday = static_cast<std::int32_t>(config->Read("/Schedule/Weekday", &v, 1L) ? v : 1);
    s.everyHours = static_cast<std::int32_t>(config->Read("/Schedule/EveryHours", &v, 6L) ? v : 6);
    // An "off" schedule keeps its stored time, weekday and interval, but they have not been
    // range-checked here. For the other frequencies one value out of range discards the whole
    // schedule instead of repairing that value.
    if (s.frequency == ScheduleFrequency::off) return s;
    if (!isValidSchedule(s)) return Schedule{};
    return s;
}

void saveSchedule(const Schedule& s) {
    wxConfigBase* config = wxConfigBase::Get(false);
    if (!config) return;
    config->Write("/Schedule/Frequency", wxString(frequencyText(s.frequency)));
    config->Write("/Schedule/Hour", static_cast<long>(s.hour));
    config->Write("/Schedule/Minute", static_cast<long>(s.minute));
    config->Write("/Schedule/Weekday", static_cast<long>(s.weekday));
    config->Write("/Schedule/EveryHours", static_cast<long>(s.everyHours));
    // The writes above go to the configuration object; this call follows them so that the store is
    // saved with all five values together.
    settings::saveStore();
}

// The translated texts serve as printf formats, so each translation must keep the same
// placeholders in the same order: two strings for weekly, one for daily, a number and then a
// string for hours. Weekday 6 at 3:00 reads "Saturdays at 03:00" in English. A weekday outside 0
// to 6 is shown as Monday, the same fallback the task builders use.
std::string describeSchedule(const Schedule& s) {
    std::string time = timeText(s);
    char buf[200];
    buf[0] = '\0';
    switch (s.frequency) {
        case ScheduleFrequency::off:
            std::snprintf(buf, sizeof buf, "%s", trUtf8("Off").c_str());
            break;
        case ScheduleFrequency::weekly: {
            int day = (s.weekday >= 0 && s.weekday <= 6) ? s.weekday : 1;
            std::snprintf(buf, sizeof buf, trUtf8("%s at %s").c_str(), trUtf8(kDayNames[day]).c_str(), time.c_str());
            break;
        }
        case ScheduleFrequency::daily:
            std::snprintf(buf, sizeof buf, trUtf8("Every day at %s").c_str(), time.c_str());
            break;
        case ScheduleFrequency::hours:
            std::snprintf(buf, sizeof buf, trUtf8("Every %d hours, from %s").c_str(), s.everyHours, time.c_str());
            break;
        default:
            return {};
    }
    return buf;
}

// Working byte by byte is fine for UTF-8, since the bytes of a multi-byte character are never
// equal to one of the five escaped ASCII characters. "A&B" becomes "A&amp;B".
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::int64_t startBoundaryTime(const Schedule& s, std::int64_t now) {
    std::tm tm = scheduleTimeOnDayOf(s, now);
    std::time_t start = std::mktime(&tm);
    // A start less than or exactly a minute ahead moves to the next day, so the moment cannot pass
    // while the task is still being registered. With 03:00 set and the clock at 02:59:30, the
    // start is only 30 seconds away and becomes 03:00 tomorrow.
    if (static_cast<std::int64_t>(start) <= now + 60) {
        // mktime normalizes the day, so the 32nd of a month becomes the 1st of the next. The first
        // mktime call filled in the daylight-saving flag for today; it is reset because tomorrow
        // may be on the other side of a clock change, which would shift the start by an hour.
        tm.tm_mday += 1;
        tm.tm_isdst = -1;
        start = std::mktime(&tm);
    }
    return static_cast<std::int64_t>(start);
}

// Written as local time without a zone suffix, which Task Scheduler reads as the machine's local
// time. The seconds can be fixed at 00 because the start time is built on a full minute.
std::string formatStartBoundary(const Schedule& s, std::int64_t now) {
    std::time_t start = static_cast<std::time_t>(startBoundaryTime(s, now));
    std::tm out{};
    platform::localCalendarTime(start, out);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:00", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday,
                  out.tm_hour, out.tm_min);
    return buf;
}

// Pure text building: the result depends only on the arguments, with the moment used for the start
// boundary alone. A frequency without a case leaves the Triggers element empty, so callers
// validate the schedule first.
std::string buildTaskXml(const Schedule& s, const std::string& programPath, std::int64_t now) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">";
    x += element("RegistrationInfo", element("Description", "Vintrel: a scheduled snapshot of the GTA V folder."));
    // For a weekly schedule this day need not be the chosen weekday. It only sets the time of day
    // and the earliest start; DaysOfWeek then picks the day.
    std::string start = element("StartBoundary", formatStartBoundary(s, now));
    std::string enabled = element("Enabled", "true");
    std::string trigger;
    switch (s.frequency) {
        case ScheduleFrequency::weekly: {
            int day = (s.weekday >= 0 && s.weekday <= 6) ? s.weekday : 1;
            trigger = element("CalendarTrigger",
                              start + enabled +
                                  element("ScheduleByWeek",
                                          element("DaysOfWeek", std::string("<") + kTaskDays[day] + " />") +
                                              element("WeeksInterval", "1")));
            break;
        }
        case ScheduleFrequency::daily:
            trigger = element("CalendarTrigger", start + enabled + element("ScheduleByDay", element("DaysInterval", "1")));
            break;
        case ScheduleFrequency::hours:
            // The first run is at the start boundary and the repetition follows from there, "PT5H"
            // for five hours. Without a Duration it goes on indefinitely, so intervals that do not
            // divide the day need no special treatment here.
            trigger = element("TimeTrigger",
                              element("Repetition", element("Interval", "PT" + std::to_string(s.everyHours) + "H") +
                                                        element("StopAtDurationEnd", "false")) +
                                  start + enabled);
            break;
        default:
            break;
    }
    x += element("Triggers", trigger);
    x += "<Principals><Principal id=\"Author\">" + element("LogonType", "InteractiveToken") +
         element("RunLevel", "LeastPrivilege") + "</Principal></Principals>";
    // IgnoreNew drops a start while an earlier run is still going, and StartWhenAvailable catches
    // up on a missed one, as Persistent= does in the timer unit. The limit of PT12H corresponds to
    // the 12 hours in the service unit; change both together.
    x += element("Settings",
                 element("MultipleInstancesPolicy", "IgnoreNew") + element("DisallowStartIfOnBatteries", "false") +
                     element("StopIfGoingOnBatteries", "false") + element("AllowHardTerminate", "true") +
                     element("StartWhenAvailable", "true") + element("RunOnlyIfNetworkAvailable", "false") +
                     element("IdleSettings", element("StopOnIdleEnd", "false") + element("RestartOnIdle", "false")) +
                     element("AllowStartOnDemand", "true") + element("Enabled", "true") + element("Hidden", "false") +
                     element("RunOnlyIfIdle", "false") + element("WakeToRun", "false") +
                     element("ExecutionTimeLimit", "PT12H") + element("Priority", "7"));
    x += "<Actions Context=\"Author\">" +
         element("Exec", element("Command", xmlEscape(programPath)) + element("Arguments", "--scheduled-snapshot")) +
         "</Actions>";
    x += "</Task>";
    return x;
}

// The quoted program path must stay the last argument of the ExecStart line, because
// readScheduledTaskState gets the command back by taking the last quoted string there.
std::string buildServiceUnit(const std::string& programPath) {
    std::string u = "[Unit]\nDescription=Vintrel: a scheduled snapshot of the GTA V folder.\n\n[Service]\nType=oneshot\n";
    // systemd refuses an executable name with a quote or a backslash in it and
    // expands no "$$" there, so the program starts through the fixed shell,
    // its path being an argument, which systemd passes on unchanged.
    u += std::string("ExecStart=") + kServiceShell + " -c " + platform::systemdQuote(kServiceScript) + " " +
         platform::systemdQuote(programPath) + "\n";
    // A one-shot service has no run-time limit; its start is its run.
    u += "TimeoutStartSec=12h\n";
    return u;
}

namespace {

// A moment as systemd's calendar reads it, in UTC.
std::string utcCalendarTime(std::int64_t time) {
    std::time_t t = static_cast<std::time_t>(time);
    std::tm tm{};
    platform::utcCalendarTime(t, tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// An interval that divides 24 hits the same clock times every day: 6 does, while 5 leaves a
// remainder of 4 and drifts. The frequency is tested first, so the division is reached only for an
// hourly schedule, whose interval must not be zero.
bool hasFixedDailyHours(const Schedule& s) { return s.frequency != ScheduleFrequency::hours || 24 % s.everyHours == 0; }

// The schedule's HH:MM on the day `now` falls on (local time), passed or not:
// where the rhythm of a new "every N hours" schedule starts.
std::int64_t rhythmStartTime(const Schedule& s, std::int64_t now) {
    std::tm tm = scheduleTimeOnDayOf(s, now);
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// systemd ignores unit settings whose names begin with "X-", so the timer file can carry this
// value itself. buildTimerUnit writes it as seconds since the epoch and rearmScheduledTask reads
// it back.
constexpr const char* kRhythmKey = "X-VintrelRhythmFrom=";

}  // namespace

// Returns the first run strictly after the given moment, or the rhythm's start if that is still
// ahead. With a start at 03:00, every 5 hours and the clock at 14:00, 11 hours have passed: two
// whole steps, plus one, gives 18:00. At exactly 13:00 the answer is also 18:00, so a run that has
// just started does not get its own time again.
std::int64_t nextRhythmRun(std::int64_t from, std::int32_t everyHours, std::int64_t now) {
    const std::int64_t step = static_cast<std::int64_t>(everyHours) * 3600;
    if (step <= 0 || now < from) return from;
    return from + ((now - from) / step + 1) * step;
}

// Weekly, daily and day-dividing schedules come out as fixed local times that need no further
// care. Any other interval gives a single moment plus the rhythm line. A rhythmFrom of 0 means a
// new rhythm; any other value is an existing start that has to be kept. An hourly schedule must
// have a nonzero interval, which isValidSchedule makes sure of.
std::string buildTimerUnit(const Schedule& s, std::int64_t now, std::int64_t rhythmFrom) {
    char time[32];
    std::snprintf(time, sizeof time, "%02d:%02d:00", s.hour, s.minute);
    std::string u = "[Unit]\nDescription=Vintrel: a scheduled snapshot of the GTA V folder.\n\n[Timer]\n";
    switch (s.frequency) {
        case ScheduleFrequency::weekly: {
            int day = (s.weekday >= 0 && s.weekday <= 6) ? s.weekday : 1;
            u += std::string("OnCalendar=") + kCalendarDays[day] + " *-*-* " + time + "\n";
            break;
        }
        case ScheduleFrequency::daily:
            u += std::string("OnCalendar=*-*-* ") + time + "\n";
            break;
        case ScheduleFrequency::hours:
            if (24 % s.everyHours == 0) {
                // The same hours every day: the first one and every interval after it.
                std::string hours;
                // Hours past midnight wrap around: a start at 20 with an interval of 8 gives
                // "20,04,12". The order does not matter to systemd, which treats the list as a
                // set.
                for (int k = 0; k < 24 / s.everyHours; ++k) {
                    if (!hours.empty()) hours += ",";
                    char h[8];
                    std::snprintf(h, sizeof h, "%02d", (s.hour + k * s.everyHours) % 24);
                    hours += h;
                }
                char mm[16];
                std::snprintf(mm, sizeof mm, ":%02d:00", s.minute);
                u += "OnCalendar=*-*-* " + hours + mm + "\n";
            } else {
                // An interval that does not divide the day has no calendar
                // form: the timer holds the next run of the rhythm that began
                // at the first one, and each scheduled run sets the one after
                // it (rearmScheduledTask). A run missed while the user manager
                // was down starts at its next start (Persistent=). A new
                // rhythm starts at today's HH:MM, so its first run is the next
                // of its runs more than a minute ahead, today when one is left.
                const bool fresh = rhythmFrom == 0;
                const std::int64_t from = fresh ? rhythmStartTime(s, now) : rhythmFrom;
                // The moment is written in UTC because the rhythm counts elapsed seconds; a local
                // time could be ambiguous or missing when the clocks change.
                u += "OnCalendar=" + utcCalendarTime(nextRhythmRun(from, s.everyHours, fresh ? now + 60 : now)) + "\n";
                u += kRhythmKey + std::to_string(from) + "\n";
            }
            break;
        default:
            break;
    }
    // The Install section is what "enable" acts on: it ties the timer to timers.target, so it
    // comes back with the next start of the user manager.
    u += "Persistent=true\nUnit=" + std::string(kServiceUnit) + "\n\n[Install]\nWantedBy=timers.target\n";
    return u;
}

namespace {

// The system's task scheduler, unless the caller names a systemd task of its own.
std::shared_ptr<platform::TaskScheduler> taskSchedulerOf(const TaskLocation& location) {
    // A scheduler given by the caller wins. Otherwise a runner, unit folder or record folder of
    // the caller's own selects systemd, which a null result stands for; the task's folder and name
    // do not influence the choice. Every public function that touches the task must ask here, or
    // registering and removing could act on different back ends.
    if (location.scheduler) return location.scheduler;
    if (location.runner || !location.unitFolder.empty() || !location.recordFolder.empty()) return nullptr;
    return platform::systemTaskScheduler();
}

std::string unreachableText() { return trUtf8("Windows Task Scheduler could not be reached."); }

// The user text of a Task Scheduler operation that did not succeed.
std::string outcomeText(const platform::TaskOutcome& outcome) {
    switch (outcome.step) {
        case platform::TaskStep::unreachable: return unreachableText();
        case platform::TaskStep::folderNotMade:
            return trUtf8("The folder for the task could not be created in Task Scheduler.");
        case platform::TaskStep::refused: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(outcome.code));
            return trUtf8("The task could not be registered in Task Scheduler: ") + buf;
        }
        case platform::TaskStep::notRemoved: return trUtf8("The task could not be removed from Task Scheduler.");
        // Success yields an empty text, so callers can assign the result to their message without
        // checking first.
        case platform::TaskStep::done: break;
    }
    return {};
}

}  // namespace

// Asks for the user manager's environment merely as a test that it answers; the output is not
// used. The message is written only on failure and otherwise left as it was.
bool connectTaskService(const TaskLocation& location, std::string& message) {
    if (const auto scheduler = taskSchedulerOf(location)) {
        if (scheduler->connect()) return true;
        message = unreachableText();
        return false;
    }
    std::string out;
    if (runSystemctl(location, {"show-environment"}, &out) != 0) {
        message = trUtf8("The systemd user manager could not be reached.");
        return false;
    }
    return true;
}

// All checks come before the first change: the schedule, the service and the program are tested
// before any folder or file is made. On the systemd side the files must be written before
// daemon-reload, and the units inspected after it, since the manager knows only what it last
// loaded.
bool registerScheduledTask(const Schedule& schedule, const std::string& programPath, std::string& message,
                           const TaskLocation& location) {
    if (!isValidSchedule(schedule)) {
        message = trUtf8("No schedule is set.");
        return false;
    }
    if (!connectTaskService(location, message)) return false;
    // A full path of this system (/usr/bin/vintrel, C:\...\vintrel.exe): the
    // task starts from a folder and drive of its own.
    const std::filesystem::path program = platform::pathFromUtf8(programPath);
    if (programPath.empty() || !program.is_absolute() || !platform::isRunnableFile(program)) {
        message = trUtf8("The scheduled task cannot start the program, which is missing or not executable: ") +
                  programPath;
        return false;
    }
    // One moment serves both the XML and the timer, so that their start times are worked out from
    // the same clock reading.
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (const auto scheduler = taskSchedulerOf(location)) {
        const platform::TaskOutcome outcome =
            scheduler->registerXml(location.folder, location.task, buildTaskXml(schedule, programPath, now));
        message = outcomeText(outcome);
        return outcome.step == platform::TaskStep::done;
    }
    std::filesystem::path units = unitFolderOf(location);
    std::filesystem::path record = recordPathOf(location);
    std::error_code ec;
    std::filesystem::create_directories(units, ec);
    std::error_code ec2;
    std::filesystem::create_directories(record.parent_path(), ec2);
    if (ec || ec2) {
        message = trUtf8("The folder for the task could not be created in the systemd user manager.");
        return false;
    }
    auto fail = [&](unsigned long code) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%08lX", code);
        message = trUtf8("The task could not be registered in the systemd user manager: ") + buf;
        return false;
    };
    // writeFileDurably reports a failure as a true value, so the chain stops at the first file
    // that could not be written and systemctl is not called.
    if (platform::writeFileDurably(record, toUtf16Record(buildTaskXml(schedule, programPath, now))) ||
        platform::writeFileDurably(units / kServiceUnit, buildServiceUnit(programPath)) ||
        platform::writeFileDurably(units / kTimerUnit, buildTimerUnit(schedule, now)))
        return fail(0x80070005UL);
    if (runSystemctl(location, {"daemon-reload"}) != 0) return fail(0x80004005UL);
    // The service must be one the user manager can start, not only the timer.
    for (const char* unit : {kServiceUnit, kTimerUnit}) {
        std::string state;
        // The exit code tells only whether the manager answered. Whether it accepted the unit is
        // in the printed LoadState, which is compared after its line end is trimmed.
        if (runSystemctl(location, {"show", "-p", "LoadState", "--value", unit}, &state) != 0) return fail(0x80004005UL);
        while (!state.empty() && (state.back() == '\n' || state.back() == '\r' || state.back() == ' ')) state.pop_back();
        if (state != "loaded") {
            message = trUtf8("The systemd user manager refuses the scheduled task's unit ") + unit + " (" +
                      (state.empty() ? std::string("?") : state) + ").";
            return false;
        }
    }
    // A timer that was already running keeps its old calendar until restarted.
    if (runSystemctl(location, {"enable", kTimerUnit}) != 0 || runSystemctl(location, {"restart", kTimerUnit}) != 0)
        return fail(0x80004005UL);
    return true;
}

// Moves the timer to the next run of a rhythm that does not fit the day; for every other schedule
// it succeeds without doing anything. A moment of 0 stands for the current time.
bool rearmScheduledTask(const Schedule& schedule, std::string& message, const TaskLocation& location,
                        std::int64_t now) {
    message.clear();
    // Task Scheduler repeats any interval itself.
    if (taskSchedulerOf(location)) return true;
    if (!isValidSchedule(schedule) || hasFixedDailyHours(schedule)) return true;
    const std::filesystem::path timer = unitFolderOf(location) / kTimerUnit;
    // Stays 0 when the file cannot be read, has no rhythm line or holds no number there, and all
    // of these end in the early return below.
    std::int64_t from = 0;
    std::string text;
    int err = 0;
    if (platform::readSmallFile(timer, text, 65536, err)) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(kRhythmKey, 0) == 0) from = std::atoll(line.c_str() + std::strlen(kRhythmKey));
    }
    if (from <= 0) return true;  // no task, or one of another form
    if (now == 0) now = static_cast<std::int64_t>(std::time(nullptr));
    // Passing the stored start keeps the rhythm in step however late a run begins. With a start at
    // 03:00 and 5 hours, a run due at 18:00 that rearms at 18:07 sets 23:00, not 23:07.
    if (platform::writeFileDurably(timer, buildTimerUnit(schedule, now, from)) ||
        runSystemctl(location, {"daemon-reload"}) != 0 || runSystemctl(location, {"restart", kTimerUnit}) != 0) {
        message = trUtf8("The next scheduled snapshot could not be set in the systemd user manager.");
        return false;
    }
    return true;
}

// Can be repeated: with no unit files present it only tries to delete the record and reports
// success. A unit file that is already gone is no error either, so a half-removed task can be
// finished off.
bool unregisterScheduledTask(std::string& message, const TaskLocation& location) {
    if (const auto scheduler = taskSchedulerOf(location)) {
        const platform::TaskOutcome outcome = scheduler->remove(location.folder, location.task);
        message = outcomeText(outcome);
        return outcome.step == platform::TaskStep::done;
    }
    if (!connectTaskService(location, message)) return false;
    std::filesystem::path units = unitFolderOf(location);
    std::filesystem::path record = recordPathOf(location);
    std::error_code ec;
    bool timerFile = std::filesystem::exists(units / kTimerUnit, ec);
    bool serviceFile = std::filesystem::exists(units / kServiceUnit, ec);
    if (timerFile || serviceFile) {
        // "disable --now" also stops the timer; its failure matters only when the unit is still loaded.
        if (runSystemctl(location, {"disable", "--now", kTimerUnit}) != 0) {
            std::string out;
            runSystemctl(location, {"show", "-p", "LoadState", "--value", kTimerUnit}, &out);
            // The test is for the start of the text because the output ends with a line break. A
            // unit the manager does not know is reported as "not-found", which does not match, and
            // the removal goes on.
            if (out.rfind("loaded", 0) == 0) {
                message = trUtf8("The task could not be removed from the systemd user manager.");
                return false;
            }
        }
        std::error_code e1, e2;
        std::filesystem::remove(units / kTimerUnit, e1);
        std::filesystem::remove(units / kServiceUnit, e2);
        if (e1 || e2) {
            message = trUtf8("The task could not be removed from the systemd user manager.");
            return false;
        }
        // Comes after the files are deleted, so that the manager drops the units it still has in
        // memory. Its result is not checked, as the files are gone by then.
        runSystemctl(location, {"daemon-reload"});
    }
    // Errors are ignored from here on. The second call below deletes only an empty folder, so the
    // records of other tasks in it keep it in place.
    std::filesystem::remove(record, ec);
    // The task's folder goes when it is left empty; failures are of no matter.
    std::filesystem::remove(record.parent_path(), ec);
    return true;
}

// A task exists on the systemd side only when both unit files are there. An empty message with
// exists unset therefore means there is no task, while a message means the service could not be
// asked. That side fills in only exists, command and nextRun; the other fields keep their
// defaults.
TaskState readScheduledTaskState(const TaskLocation& location) {
    TaskState state;
    if (const auto scheduler = taskSchedulerOf(location)) {
        platform::TaskInfo info;
        if (scheduler->read(location.folder, location.task, info).step != platform::TaskStep::done) {
            state.message = unreachableText();
            return state;
        }
        state.exists = info.exists;
        state.command = info.command;
        state.nextRun = info.nextRun;
        state.missedRuns = info.missedRuns;
        state.enabled = info.enabled;
        state.lastRun = info.lastRun;
        state.lastResult = info.lastResult;
        return state;
    }
    if (!connectTaskService(location, state.message)) return state;
    std::filesystem::path units = unitFolderOf(location);
    std::error_code ec;
    if (!std::filesystem::exists(units / kTimerUnit, ec) || !std::filesystem::exists(units / kServiceUnit, ec))
        return state;
    state.exists = true;
    std::ifstream service(units / kServiceUnit, std::ios::binary);
    std::string line;
    while (std::getline(service, line)) {
        if (line.rfind("ExecStart=", 0) != 0) continue;
        // The program is the last argument, in double quotes.
        std::string cmd;
        bool quoted = false;
        // Starts behind the ten characters of "ExecStart=" and undoes the quoting of systemdQuote.
        // Each opening quote clears the buffer and each closing one stores it, so the last quoted
        // argument wins. A backslash yields the character after it, or a line break for "n", and a
        // doubled percent or dollar sign becomes one: "/opt/a%%b" is read as /opt/a%b.
        for (std::size_t i = 10; i < line.size(); ++i) {
            char c = line[i];
            if (!quoted) {
                if (c == '"') {
                    quoted = true;
                    cmd.clear();
                }
            } else if (c == '\\' && i + 1 < line.size()) {
                cmd += line[++i] == 'n' ? '\n' : line[i];
            } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
                cmd += c;
                ++i;
            } else if (c == '"') {
                quoted = false;
                state.command = cmd;
            } else {
                cmd += c;
            }
        }
        break;
    }
    std::string out;
    if (runSystemctl(location, {"show", "-p", "NextElapseUSecRealtime", "--value", "--timestamp=unix", kTimerUnit},
                     &out) == 0) {
        // With unix timestamps systemd prints the moment as "@" followed by seconds. When no run
        // is planned there is no such number or it is zero, and nextRun keeps its default.
        std::size_t at = out.find('@');
        if (at != std::string::npos) {
            long long secs = std::atoll(out.c_str() + at + 1);
            if (secs > 0) state.nextRun = secs;
        }
    }
    return state;
}

}  // namespace snapshots
