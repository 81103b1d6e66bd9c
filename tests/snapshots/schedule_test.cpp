/*
 * Checks a snapshot schedule from its settings record to the task that runs it. Settings are
 * loaded and saved through a wxConfig store, then turned into a description, a Windows task
 * definition and systemd timer and service units, with fixed local times passed in so that the
 * results can be compared. The task tests register, read back, re-arm and remove units in a
 * temporary folder, where a fake systemctl records each call and answers from memory. On Linux the
 * service's command line is also split and run for real, and the units go through systemd's
 * analyzer where it is installed.
 */
#include "snapshots/schedule.h"

#include <gtest/gtest.h>
#include <wx/config.h>
#include <wx/fileconf.h>

#include <fstream>
#include <map>
#include <sstream>

#include "foundation/settings_store.h"
#include "platform/fs.h"
#include "support/program_run.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"


using namespace snapshots;
using testsupport::TempDir;

namespace {

// A settings file of its own for each test, dropped again at the end.
class ScheduleSettings : public ::testing::Test {
protected:
    void SetUp() override { settings::useSettingsFile(dir / "settings.ini"); }
    // Set returns the store that was in place, and the caller then owns it. It is deleted here,
    // before the member folder that holds its file goes away.
    void TearDown() override { delete wxConfigBase::Set(nullptr); }
    void write(const std::map<std::string, std::string>& texts, const std::map<std::string, long>& numbers) {
        // Get(false) creates no default store and returns null when none is set, so
        // useSettingsFile must have run before.
        wxConfigBase* c = wxConfigBase::Get(false);
        for (const auto& [k, v] : texts) c->Write(wxString::FromUTF8(k), wxString::FromUTF8(v));
        for (const auto& [k, v] : numbers) c->Write(wxString::FromUTF8(k), v);
    }
    TempDir dir;
};

// The defaults are off, 03:00, Monday (weekdays count from Sunday as 0) and every 6 hours. The
// tests use this both for an empty store and for a record that is refused as a whole.
void expectDefault(const Schedule& s) {
    EXPECT_EQ(s.frequency, ScheduleFrequency::off);
    EXPECT_EQ(s.hour, 3);
    EXPECT_EQ(s.minute, 0);
    EXPECT_EQ(s.weekday, 1);
    EXPECT_EQ(s.everyHours, 6);
}

std::string utcCalendar(std::int64_t time) {
    std::time_t t = static_cast<std::time_t>(time);
    // gmtime returns a pointer to shared static storage, so the result is copied at once.
    const std::tm tm = *std::gmtime(&t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

std::int64_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    // With 0, summer dates would come out an hour off in zones that have it.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace

TEST_F(ScheduleSettings, MissingOrInvalidRecordsReadAsOff) {
    expectDefault(loadSchedule());

    struct Case {
        std::string frequency;
        std::map<std::string, long> numbers;
    };
    // Each record has a single fault: a frequency in the wrong case, or one number just outside
    // its range beside a valid frequency. The bad number is not repaired on its own; the schedule
    // as a whole reads as off with the defaults.
    const Case cases[] = {
        {"Daily", {}},
        {"hours", {{"/Schedule/EveryHours", 0}}},
        {"hours", {{"/Schedule/EveryHours", 25}}},
        {"weekly", {{"/Schedule/Weekday", 7}}},
        {"daily", {{"/Schedule/Hour", 24}}},
        {"weekly", {{"/Schedule/Minute", 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        delete wxConfigBase::Set(nullptr);
        settings::useSettingsFile(dir / (c.frequency + std::to_string(c.numbers.size()) + ".ini"));
        // Two cases can share a file: both weekly ones use weekly1.ini. Without this clearing, the
        // Weekday 7 of the first would still be there in the second, which would then pass even if
        // Minute 60 were accepted.
        wxConfigBase::Get(false)->DeleteAll();
        write({{"/Schedule/Frequency", c.frequency}}, c.numbers);
        expectDefault(loadSchedule());
    }
}

TEST_F(ScheduleSettings, OffKeepsItsNumbersAndSavedRecordsComeBack) {
    // The ranges matter only for a schedule that is on. With "off", 99 and -4 come back unchanged
    // instead of turning into defaults.
    write({{"/Schedule/Frequency", "off"}}, {{"/Schedule/Hour", 99}, {"/Schedule/EveryHours", -4}});
    Schedule off = loadSchedule();
    EXPECT_EQ(off.frequency, ScheduleFrequency::off);
    EXPECT_EQ(off.hour, 99);
    EXPECT_EQ(off.everyHours, -4);

    // The fields are frequency, hour, minute, weekday and everyHours, in that order; the braced
    // schedules in the tests below depend on it.
    Schedule s{ScheduleFrequency::hours, 9, 5, 4, 12};
    saveSchedule(s);
    // Saved to the file: a fresh store over the same file reads it back.
    delete wxConfigBase::Set(nullptr);
    settings::useSettingsFile(dir / "settings.ini");
    Schedule back = loadSchedule();
    EXPECT_EQ(back.frequency, ScheduleFrequency::hours);
    EXPECT_EQ(back.hour, 9);
    EXPECT_EQ(back.minute, 5);
    EXPECT_EQ(back.weekday, 4);
    EXPECT_EQ(back.everyHours, 12);
    EXPECT_EQ(wxConfigBase::Get(false)->Read("/Schedule/Frequency", ""), "hours");
}

TEST(ScheduleText, DescribesEveryFrequency) {
    EXPECT_EQ(describeSchedule({ScheduleFrequency::off, 3, 0, 1, 6}), "Off");
    EXPECT_EQ(describeSchedule({ScheduleFrequency::weekly, 3, 0, 1, 6}), "Mondays at 03:00");
    EXPECT_EQ(describeSchedule({ScheduleFrequency::weekly, 23, 59, 0, 6}), "Sundays at 23:59");
    // A weekday outside the week, here 9, is described as Monday, the default day, rather than
    // read past a table of names.
    EXPECT_EQ(describeSchedule({ScheduleFrequency::weekly, 3, 0, 9, 6}), "Mondays at 03:00");
    EXPECT_EQ(describeSchedule({ScheduleFrequency::daily, 7, 30, 1, 6}), "Every day at 07:30");
    EXPECT_EQ(describeSchedule({ScheduleFrequency::hours, 9, 5, 1, 6}), "Every 6 hours, from 09:05");
    // An unknown frequency gives an empty text, not "Off".
    EXPECT_EQ(describeSchedule({static_cast<ScheduleFrequency>(7), 9, 5, 1, 6}), "");
}

TEST(ScheduleText, StartBoundaryIsTheNextTimeMoreThanAMinuteAhead) {
    Schedule s{ScheduleFrequency::daily, 3, 0, 1, 6};
    // At 02:59:30 the 03:00 run is only 30 seconds away, so the boundary moves to the next day. At
    // 02:58:59 it is 61 seconds away and today's run is kept. The last two lines carry the day
    // over the end of a month and of a year.
    EXPECT_EQ(formatStartBoundary(s, localTime(2025, 3, 14, 2, 59, 30)), "2025-03-15T03:00:00");
    EXPECT_EQ(formatStartBoundary(s, localTime(2025, 3, 14, 2, 58, 59)), "2025-03-14T03:00:00");
    EXPECT_EQ(formatStartBoundary(s, localTime(2025, 3, 31, 12, 0, 0)), "2025-04-01T03:00:00");
    EXPECT_EQ(formatStartBoundary(s, localTime(2025, 12, 31, 4, 0, 0)), "2026-01-01T03:00:00");
}

TEST(ScheduleText, TaskDefinitionForEachFrequency) {
    // 14 March 2025 is a Friday. At noon 03:00 and 09:05 have passed, while 13:15 is still to
    // come.
    std::int64_t now = localTime(2025, 3, 14, 12, 0, 0);
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Task version=\"1.2\" "
        "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"><RegistrationInfo><Description>Vintrel: a "
        "scheduled snapshot of the GTA V folder.</Description></RegistrationInfo><Triggers>";
    const std::string tail =
        "</Triggers><Principals><Principal id=\"Author\"><LogonType>InteractiveToken</LogonType><RunLevel>"
        "LeastPrivilege</RunLevel></Principal></Principals><Settings><MultipleInstancesPolicy>IgnoreNew</"
        "MultipleInstancesPolicy><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>"
        "false</StopIfGoingOnBatteries><AllowHardTerminate>true</AllowHardTerminate><StartWhenAvailable>true</"
        "StartWhenAvailable><RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable><IdleSettings><StopOnIdleEnd>"
        "false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings><AllowStartOnDemand>true</"
        "AllowStartOnDemand><Enabled>true</Enabled><Hidden>false</Hidden><RunOnlyIfIdle>false</RunOnlyIfIdle><WakeToRun>"
        "false</WakeToRun><ExecutionTimeLimit>PT12H</ExecutionTimeLimit><Priority>7</Priority></Settings><Actions "
        "Context=\"Author\"><Exec><Command>/opt/R&amp;D/it&apos;s &lt;v&gt; &quot;x&quot;/vintrel</Command><Arguments>"
        "--scheduled-snapshot</Arguments></Exec></Actions></Task>";
    // The path holds all five characters that XML escapes, so the Command element in the tail
    // above shows each of them replaced.
    const std::string program = "/opt/R&D/it's <v> \"x\"/vintrel";
    struct Case {
        Schedule schedule;
        std::string trigger;
    };
    // The boundary is only the earliest moment the trigger may fire. The weekly case therefore
    // starts on Saturday the 15th although it runs on Fridays. The hours case starts at 09:05 the
    // next day, not at 21:05 today, since the boundary steps in days and takes no account of the
    // 12-hour interval.
    const Case cases[] = {
        {{ScheduleFrequency::weekly, 3, 0, 5, 6},
         "<CalendarTrigger><StartBoundary>2025-03-15T03:00:00</StartBoundary><Enabled>true</Enabled><ScheduleByWeek>"
         "<DaysOfWeek><Friday /></DaysOfWeek><WeeksInterval>1</WeeksInterval></ScheduleByWeek></CalendarTrigger>"},
        {{ScheduleFrequency::daily, 13, 15, 1, 6},
         "<CalendarTrigger><StartBoundary>2025-03-14T13:15:00</StartBoundary><Enabled>true</Enabled><ScheduleByDay>"
         "<DaysInterval>1</DaysInterval></ScheduleByDay></CalendarTrigger>"},
        {{ScheduleFrequency::hours, 9, 5, 1, 12},
         "<TimeTrigger><Repetition><Interval>PT12H</Interval><StopAtDurationEnd>false</StopAtDurationEnd></Repetition>"
         "<StartBoundary>2025-03-15T09:05:00</StartBoundary><Enabled>true</Enabled></TimeTrigger>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        EXPECT_EQ(buildTaskXml(c.schedule, program, now), head + c.trigger + tail);
    }
    EXPECT_EQ(xmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
}

TEST(ScheduleText, TimerCalendarFollowsTheSchedule) {
    std::int64_t now = localTime(2025, 3, 14, 12, 0, 0);
    auto timer = [&](const Schedule& s) { return buildTimerUnit(s, now); };
    EXPECT_NE(timer({ScheduleFrequency::weekly, 3, 0, 0, 6}).find("OnCalendar=Sun *-*-* 03:00:00\n"), std::string::npos);
    EXPECT_NE(timer({ScheduleFrequency::daily, 7, 30, 0, 6}).find("OnCalendar=*-*-* 07:30:00\n"), std::string::npos);
    // Six divides 24, so one calendar line can name every run of the day: from 21, adding 6 and
    // wrapping at 24 gives 03, 09 and 15.
    EXPECT_NE(timer({ScheduleFrequency::hours, 21, 5, 0, 6}).find("OnCalendar=*-*-* 21,03,09,15:05:00\n"),
              std::string::npos);
    // Five does not divide 24, so no daily list of hours fits. The timer holds one date in UTC
    // instead: the rhythm starts at 09:05, it is noon, and the next run is 14:05. The start is
    // kept as epoch seconds in an X- key, which systemd ignores, so that later runs can be counted
    // from it.
    std::string odd = timer({ScheduleFrequency::hours, 9, 5, 0, 5});
    const std::int64_t from = localTime(2025, 3, 14, 9, 5, 0);
    EXPECT_NE(odd.find("OnCalendar=" + utcCalendar(localTime(2025, 3, 14, 14, 5, 0)) +
                       "\nX-VintrelRhythmFrom=" + std::to_string(from) + "\n"),
              std::string::npos);
    EXPECT_EQ(odd.find("OnUnitActiveSec"), std::string::npos);
    // With Persistent=true systemd catches up on a run whose time passed while the timer was not
    // active.
    EXPECT_NE(odd.find("Persistent=true\n"), std::string::npos);

    std::string service = buildServiceUnit("/opt/my \"dir\"/100%/$HOME\\vintrel");
    // The path is handed to the shell as its $0 and not placed inside the script, so the shell
    // does not parse it again. What needs escaping is systemd's own syntax: a backslash before
    // quotes and backslashes, and doubled % and $. The doubled $ in the script reaches the shell
    // as a plain $0.
    EXPECT_NE(service.find("ExecStart=/bin/sh -c \"exec \\\"$$0\\\" --scheduled-snapshot\" "
                           "\"/opt/my \\\"dir\\\"/100%%/$$HOME\\\\vintrel\"\n"),
              std::string::npos);
    // The same 12 hours limit the Windows task, as PT12H in its ExecutionTimeLimit.
    EXPECT_NE(service.find("\nTimeoutStartSec=12h\n"), std::string::npos);
    EXPECT_EQ(service.find("RuntimeMaxSec"), std::string::npos);
}

// An interval that does not divide the day starts its rhythm at the
// schedule's HH:MM of the day it is saved on: the first run is the rhythm's
// next run more than a minute ahead, not the next day's HH:MM.
TEST(ScheduleText, AnOddIntervalFirstRunsAtTheRhythmsNextRun) {
    struct Case {
        int every, hour, minute;
        std::int64_t saved, firstRun;
    };
    // Runs are counted from the start time on the day of saving and may pass midnight. Every 5
    // hours from 03:15 gives 08:15, 13:15, 18:15, 23:15 and 04:15, so a save at 23:20 first runs
    // at 04:15 the next day. The one-minute margin holds here too: saved at 03:14:30, the run at
    // 03:15 is too close and 08:15 is taken.
    const Case cases[] = {
        {5, 3, 15, localTime(2025, 3, 14, 6, 22, 0), localTime(2025, 3, 14, 8, 15, 0)},
        {5, 3, 15, localTime(2025, 3, 14, 2, 0, 0), localTime(2025, 3, 14, 3, 15, 0)},
        {5, 3, 15, localTime(2025, 3, 14, 3, 14, 30), localTime(2025, 3, 14, 8, 15, 0)},
        {5, 3, 15, localTime(2025, 3, 14, 23, 20, 0), localTime(2025, 3, 15, 4, 15, 0)},
        {7, 22, 0, localTime(2025, 3, 14, 23, 30, 0), localTime(2025, 3, 15, 5, 0, 0)},
        {9, 0, 0, localTime(2025, 3, 14, 19, 0, 0), localTime(2025, 3, 15, 3, 0, 0)},
        {11, 10, 0, localTime(2025, 3, 14, 10, 0, 0), localTime(2025, 3, 14, 21, 0, 0)},
        {13, 12, 30, localTime(2025, 3, 14, 12, 31, 0), localTime(2025, 3, 15, 1, 30, 0)},
        {23, 6, 0, localTime(2025, 3, 14, 5, 59, 59), localTime(2025, 3, 15, 5, 0, 0)},
        {23, 6, 0, localTime(2025, 3, 14, 5, 58, 0), localTime(2025, 3, 14, 6, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("every " + std::to_string(c.every) + " hours from " + std::to_string(c.hour) + ":" +
                     std::to_string(c.minute) + ", saved at " + std::to_string(c.saved));
        const Schedule s{ScheduleFrequency::hours, c.hour, c.minute, 0, c.every};
        const std::string timer = buildTimerUnit(s, c.saved);
        const std::int64_t from = localTime(2025, 3, 14, c.hour, c.minute, 0);
        EXPECT_NE(timer.find("\nOnCalendar=" + utcCalendar(c.firstRun) + "\nX-VintrelRhythmFrom=" +
                             std::to_string(from) + "\n"),
                  std::string::npos)
            << timer;
        // Later runs keep the rhythm.
        EXPECT_EQ(nextRhythmRun(from, c.every, c.firstRun), c.firstRun + c.every * 3600);
    }
}

namespace {

// A user manager that answers from memory and records what it was asked.
struct FakeSystemctl {
    bool reachable = true;
    std::map<std::string, int> failing;  // first argument -> exit code
    std::vector<std::vector<std::string>> calls;
    // The form is "@" and epoch seconds; registering and reading the state back must yield this
    // number as nextRun.
    std::string nextElapse = "@1741950000";
    std::map<std::string, std::string> loadState;  // unit -> its LoadState; "loaded" when not named

    platform::SystemctlRunner runner() {
        // The runner keeps a pointer to this object, so the fake must outlive every TaskLocation
        // that uses it and must not be copied or moved afterwards.
        return [this](const std::vector<std::string>& args, std::string& out) {
            // The call is recorded before any failure is decided, so an empty list proves that the
            // manager was not asked at all.
            calls.push_back(args);
            out.clear();
            if (!reachable) return 1;
            // Failures are keyed by the first argument alone. An entry for "show" thus fails every
            // property query, whatever the unit.
            auto it = failing.find(args.at(0));
            if (it != failing.end()) return it->second;
            if (args.at(0) == "show" && args.size() > 2 && args[2] == "NextElapseUSecRealtime") out = nextElapse + "\n";
            if (args.at(0) == "show" && args.size() > 2 && args[2] == "LoadState") {
                auto state = loadState.find(args.back());
                out = (state == loadState.end() ? std::string("loaded") : state->second) + "\n";
            }
            return 0;
        };
    }
    // Looks for one call with exactly these arguments, anywhere in the record. It says nothing
    // about the order of calls, and earlier calls count until the list is cleared.
    bool asked(const std::vector<std::string>& args) const {
        for (const auto& c : calls)
            if (c == args) return true;
        return false;
    }
};

// A task whose units and record live in a temporary folder, reached through the fake.
struct TaskPlace {
    // Tests unpack these members with a structured binding, which goes by their order. The binding
    // is a reference, so that a change to the fake reaches the one the runner points to.
    TempDir dir;
    FakeSystemctl fake;
    TaskLocation loc;
    TaskPlace() {
        loc.runner = fake.runner();
        loc.unitFolder = dir / "units";
        loc.recordFolder = dir / "tasks";
    }
    // An executable at `rel` that records its arguments in "started" beside it.
    std::string program(const std::string& rel) {
        const std::filesystem::path p = dir.write(rel, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"${0%/*}/started\"\n");
        // Registration refuses a file that is not executable, so the written script needs the
        // execute bit.
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p.string();
    }
};

constexpr const char* kSystemdAnalyze = "/usr/bin/systemd-analyze";

// systemd's own check of a unit ("systemd-analyze --user verify"), with a
// private runtime folder so that no user manager is needed.
int systemdVerify(const std::filesystem::path& unit, const std::filesystem::path& runtime, std::string& output) {
    std::filesystem::create_directories(runtime);
    // This replaces the mode with 0700, which the XDG rules ask of a runtime folder.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    return testsupport::runProgramCapturing({kSystemdAnalyze, "--user", "verify", unit.string()},
                                            {"XDG_RUNTIME_DIR=" + runtime.string()}, output);
}

// The ExecStart= line of a service unit split as systemd splits it
// (systemd.syntax(7) quoting; "$$" and "%%" undone in the arguments).
std::vector<std::string> execStartArgs(const std::string& unit) {
    const std::size_t at = unit.find("\nExecStart=");
    if (at == std::string::npos) return {};
    // The newline and "ExecStart=" are 11 characters, so the text starts at + 11 and ends before
    // the next newline. If no newline follows, substr stops at the end of the unit.
    const std::string line = unit.substr(at + 11, unit.find('\n', at + 1) - at - 11);
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string word;
        // Only a double quote at the start of a word opens a quoted part, in which spaces belong
        // to the word.
        const bool quoted = line[i] == '"';
        if (quoted) ++i;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted && c == '"') {
                ++i;
                break;
            }
            if (!quoted && c == ' ') break;
            // A backslash takes the next character as it is and steps over it, so an escaped quote
            // never reaches the test for the closing quote above.
            if (c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if ((c == '$' || c == '%') && i + 1 < line.size() && line[i + 1] == c) {
                // Of a doubled $ or % one is kept: "$$0" becomes "$0" and "100%%" becomes "100%".
                // A single one falls to the branch below and stays.
                word += c;
                ++i;
            } else {
                word += c;
            }
        }
        args.push_back(word);
    }
    return args;
}

}  // namespace

TEST(ScheduledTask, RegisterWritesUnitsAndRecordThenUnregisterRemovesThem) {
    if (!testsupport::kLinuxPrograms) GTEST_SKIP() << "the task is a systemd user unit that starts a shell-script stand-in: Linux's";
    TaskPlace place;
    auto& [dir, fake, loc] = place;
    std::string message;
    Schedule s{ScheduleFrequency::daily, 4, 30, 1, 6};
    // The space in the name makes the state check below show that the command is read back whole
    // and without its quoting.
    const std::string vinTrel = place.program("bin/vin trel");
    ASSERT_TRUE(registerScheduledTask(s, vinTrel, message, loc)) << message;
    EXPECT_TRUE(std::filesystem::exists(dir / "units" / kTimerUnit));
    EXPECT_TRUE(std::filesystem::exists(dir / "units" / kServiceUnit));
    std::filesystem::path record = dir / "tasks" / "Vintrel" / "Scheduled snapshot.xml";
    ASSERT_TRUE(std::filesystem::exists(record));
    std::ifstream in(record, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(bytes.size(), 4u);
    // FF FE marks little-endian UTF-16, and "<" then takes two bytes, 3C 00. The length is given
    // because the literal holds a zero byte, at which the string would otherwise end.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4));  // UTF-16 as the declaration says
    EXPECT_TRUE(fake.asked({"daemon-reload"}));
    EXPECT_TRUE(fake.asked({"enable", kTimerUnit}));

    TaskState state = readScheduledTaskState(loc);
    EXPECT_TRUE(state.exists);
    EXPECT_EQ(state.command, vinTrel);
    EXPECT_EQ(state.nextRun, 1741950000);
    EXPECT_EQ(state.message, "");

    // Registering again replaces the units.
    const std::string vintrel = place.program("bin/vintrel");
    ASSERT_TRUE(registerScheduledTask({ScheduleFrequency::weekly, 4, 30, 2, 6}, vintrel, message, loc));
    EXPECT_EQ(readScheduledTaskState(loc).command, vintrel);

    ASSERT_TRUE(unregisterScheduledTask(message, loc)) << message;
    EXPECT_FALSE(std::filesystem::exists(dir / "units" / kTimerUnit));
    EXPECT_FALSE(std::filesystem::exists(dir / "units" / kServiceUnit));
    // The program's folder goes with the record in it, not just the XML file.
    EXPECT_FALSE(std::filesystem::exists(dir / "tasks" / "Vintrel"));
    EXPECT_TRUE(fake.asked({"disable", "--now", kTimerUnit}));
    // The fake still answers "loaded" and gives a next run, so the task's absence has to be seen
    // from its files.
    EXPECT_FALSE(readScheduledTaskState(loc).exists);
    // Nothing left to remove is no failure.
    EXPECT_TRUE(unregisterScheduledTask(message, loc));
}

TEST(ScheduledTask, FailuresAreReportedWithTheirTexts) {
    if (!testsupport::kLinuxPrograms) GTEST_SKIP() << "the task is a systemd user unit that starts a shell-script stand-in: Linux's";
    TaskPlace place;
    auto& [dir, fake, loc] = place;
    std::string message;

    // A default schedule is off. It is refused before the manager is asked, as the empty call list
    // shows.
    EXPECT_FALSE(registerScheduledTask(Schedule{}, "/usr/bin/vintrel", message, loc));
    EXPECT_EQ(message, "No schedule is set.");
    EXPECT_TRUE(fake.calls.empty());

    fake.reachable = false;
    Schedule s{ScheduleFrequency::daily, 4, 30, 1, 6};
    // The message is about the manager although nothing here puts a program at that path, so
    // reaching the manager has to be checked first. No unit folder may be left behind by the
    // attempt.
    EXPECT_FALSE(registerScheduledTask(s, "/usr/bin/vintrel", message, loc));
    EXPECT_EQ(message, "The systemd user manager could not be reached.");
    EXPECT_FALSE(std::filesystem::exists(dir / "units"));
    TaskState state = readScheduledTaskState(loc);
    EXPECT_FALSE(state.exists);
    EXPECT_EQ(state.message, "The systemd user manager could not be reached.");
    EXPECT_FALSE(unregisterScheduledTask(message, loc));

    fake.reachable = true;
    const std::string program = place.program("bin/vintrel");
    // From here on the program must really exist, since registration gets as far as "enable" only
    // after it has accepted the program and written the units.
    fake.failing["enable"] = 1;
    EXPECT_FALSE(registerScheduledTask(s, program, message, loc));
    EXPECT_EQ(message, "The task could not be registered in the systemd user manager: 0x80004005");

    // A unit folder that cannot be made.
    std::ofstream(dir / "blocker") << "x";
    // The parent is a regular file, so no folder can be made under it. "enable" is still set to
    // fail, but the folder's message comes because that step is earlier.
    loc.unitFolder = dir / "blocker" / "units";
    EXPECT_FALSE(registerScheduledTask(s, program, message, loc));
    EXPECT_EQ(message, "The folder for the task could not be created in the systemd user manager.");
}

// Whatever the program's path holds, the service systemd is given starts it:
// systemd accepts the unit (when its analyzer is installed), and the command
// line split as systemd splits it runs the program with the one flag.
TEST(ScheduledTask, TheServiceStartsAProgramOfAnyPath) {
    if (!testsupport::kLinuxPrograms)
        GTEST_SKIP() << "runs the service unit's command line as systemd does, with a shell script: Linux's";
    // These names hold characters that the shell, systemd's quoting, its % specifiers or its $
    // expansion would treat specially, and one name that is not ASCII.
    const char* names[] = {"plain", "with space", "quote'd", "amp&ersand", "back\\slash", "dollar$HOME",
                           "100%", "double\"quote", "caf\xc3\xa9"};
    const bool analyzer = testsupport::isRunnable(kSystemdAnalyze);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A fresh place for each name, so that a "started" file from an earlier round cannot be
        // taken for this one.
        TaskPlace place;
        auto& [dir, fake, loc] = place;
        const std::string program = place.program(std::string("bin ") + name + "/vintrel");
        std::string message;
        ASSERT_TRUE(registerScheduledTask({ScheduleFrequency::daily, 4, 30, 1, 6}, program, message, loc)) << message;
        EXPECT_EQ(readScheduledTaskState(loc).command, program);
        const std::string service = testsupport::readAll(dir / "units" / kServiceUnit);
        const std::vector<std::string> args = execStartArgs(service);
        ASSERT_FALSE(args.empty());
        std::string output;
        ASSERT_EQ(testsupport::runProgramCapturing(args, {}, output), 0) << output;
        // The script writes its own path and then its arguments, one on each line. The exact match
        // shows that the path arrived unchanged and that the flag was the only argument.
        EXPECT_EQ(testsupport::readAll(std::filesystem::path(program).parent_path() / "started"),
                  program + "\n--scheduled-snapshot\n");
        if (analyzer) {
            EXPECT_EQ(systemdVerify(dir / "units" / kServiceUnit, dir / "runtime", output), 0) << output;
            // The output must be empty as well, since the analyzer can print warnings and still
            // exit with 0.
            EXPECT_EQ(output, "");
            EXPECT_EQ(systemdVerify(dir / "units" / kTimerUnit, dir / "runtime", output), 0) << output;
            EXPECT_EQ(output, "");
        }
    }
}

// The program is named by a full path of the system the task runs on: a
// path that leads to it only from the current folder (or, on Windows, from
// the current drive) is refused, as the task starts from elsewhere.
TEST(ScheduledTask, TakesOnlyAFullProgramPathOfThisSystem) {
    TaskPlace place;
    auto& [dir, fake, loc] = place;
    const Schedule daily{ScheduleFrequency::daily, 4, 30, 1, 6};
    const std::filesystem::path full = place.program("bin/vintrel");
    ASSERT_TRUE(full.is_absolute()) << full;
    // From the program's own folder tree, so that the shorter forms lead to it.
    struct InFolder {
        // The old folder is stored before the constructor body changes it. As inFolder is declared
        // after place, it is destroyed first, so the process has left the temporary folder by the
        // time that is removed.
        std::filesystem::path before = std::filesystem::current_path();
        explicit InFolder(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
        ~InFolder() { std::filesystem::current_path(before); }
    } inFolder(dir.path());
    std::vector<std::string> refused = {"bin/vintrel"};
    // On Windows this drops the drive and leaves a path from the root of the current drive. On
    // Linux a path has no root name, so only the relative form is tried.
    if (full.has_root_name()) refused.push_back((full.root_directory() / full.relative_path()).string());
    std::string message;
    for (const std::string& program : refused) {
        // Both forms do lead to the program from here, so the refusal can come only from how the
        // path is written.
        ASSERT_TRUE(platform::isRunnableFile(program)) << program;
        EXPECT_FALSE(registerScheduledTask(daily, program, message, loc)) << program;
        EXPECT_EQ(message,
                  "The scheduled task cannot start the program, which is missing or not executable: " + program);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "units"));
    ASSERT_TRUE(registerScheduledTask(daily, full.string(), message, loc)) << message;
    EXPECT_EQ(readScheduledTaskState(loc).command, full.string());
}

TEST(ScheduledTask, AUnitThatCannotStartIsReported) {
    if (!testsupport::kLinuxPrograms) GTEST_SKIP() << "the task is a systemd user unit that starts a shell-script stand-in: Linux's";
    TaskPlace place;
    auto& [dir, fake, loc] = place;
    const Schedule daily{ScheduleFrequency::daily, 4, 30, 1, 6};
    std::string message;
    dir.write("bin/not-executable", "data");
    // In turn a file that does not exist, one without the execute bit, a folder and a relative
    // path; all four get the same message with the path at its end.
    for (const std::string& program : {(dir / "bin/missing").string(), (dir / "bin/not-executable").string(),
                                       (dir / "bin").string(), std::string("relative/vintrel")}) {
        EXPECT_FALSE(registerScheduledTask(daily, program, message, loc));
        EXPECT_EQ(message,
                  "The scheduled task cannot start the program, which is missing or not executable: " + program);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "units"));

    const std::string program = place.program("bin/vintrel");
    // The units are written and reloaded before their LoadState is asked for, and "enable" must
    // not follow when the answer is bad.
    fake.loadState[kServiceUnit] = "bad-setting";
    EXPECT_FALSE(registerScheduledTask(daily, program, message, loc));
    EXPECT_EQ(message, std::string("The systemd user manager refuses the scheduled task's unit ") + kServiceUnit +
                           " (bad-setting).");
    EXPECT_FALSE(fake.asked({"enable", kTimerUnit}));
    fake.loadState.clear();
    // A state query that fails outright gives the general registration message, the same one a
    // failing "enable" gives.
    fake.failing["show"] = 1;
    EXPECT_FALSE(registerScheduledTask(daily, program, message, loc));
    EXPECT_EQ(message, "The task could not be registered in the systemd user manager: 0x80004005");
}

// "Every 5 hours" keeps one rhythm from its first run: the timer holds the
// rhythm's next run, and each scheduled run sets the one after it, also after
// the user manager restarted (which forgets every relative timer).
TEST(ScheduledTask, AnIntervalThatDoesNotDivideTheDayKeepsItsRhythm) {
    TaskPlace place;
    auto& [dir, fake, loc] = place;
    const Schedule five{ScheduleFrequency::hours, 9, 5, 0, 5};
    const std::int64_t now = localTime(2025, 3, 14, 12, 0, 0);
    // The rhythm starts at 09:05 of the day it is saved on; its first run is 14:05.
    const std::int64_t first = localTime(2025, 3, 14, 9, 5, 0);
    std::filesystem::create_directories(dir / "units");
    // The timer file is written directly because registerScheduledTask takes no time, while
    // buildTimerUnit can be given the fixed noon.
    dir.write(std::filesystem::path("units") / kTimerUnit, buildTimerUnit(five, now));
    ASSERT_NE(testsupport::readAll(dir / "units" / kTimerUnit)
                  .find("\nOnCalendar=" + utcCalendar(first + 5 * 3600) + "\nX-VintrelRhythmFrom=" +
                        std::to_string(first) + "\n"),
              std::string::npos);

    struct Case {
        const char* when;
        std::int64_t runAt, next;
    };
    // The next run is the first multiple of 5 hours from the start that lies after runAt: 72 hours
    // and 10 minutes gives 75, and 77 hours gives 80. Unlike at saving there is no one-minute
    // margin, so a second before hour 85 the answer is hour 85 itself.
    const Case cases[] = {
        {"the first run", first + 2, first + 5 * 3600},
        {"a run three days later, after a restart", first + 72 * 3600 + 600, first + 75 * 3600},
        {"a run missed while logged out, caught up", first + 77 * 3600, first + 80 * 3600},
        {"a run a second before its time", first + 85 * 3600 - 1, first + 85 * 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        // Cleared for each case, so the calls checked below belong to this re-arming. The timer
        // file is not reset: each case starts from what the one before wrote.
        fake.calls.clear();
        std::string message;
        ASSERT_TRUE(rearmScheduledTask(five, message, loc, c.runAt)) << message;
        const std::string timer = testsupport::readAll(dir / "units" / kTimerUnit);
        EXPECT_NE(timer.find("\nOnCalendar=" + utcCalendar(c.next) + "\n"), std::string::npos) << timer;
        // The start must survive each rewrite unchanged. If it moved to the time of the run, a
        // late run would shift all later ones.
        EXPECT_NE(timer.find("\nX-VintrelRhythmFrom=" + std::to_string(first) + "\n"), std::string::npos);
        EXPECT_NE(timer.find("\nPersistent=true\n"), std::string::npos);
        EXPECT_TRUE(fake.asked({"daemon-reload"}));
        // The reload makes systemd read the changed file, and the restart makes the timer wait for
        // the new date.
        EXPECT_TRUE(fake.asked({"restart", kTimerUnit}));
        EXPECT_EQ(nextRhythmRun(first, 5, c.runAt), c.next);
    }
    if (testsupport::isRunnable(kSystemdAnalyze)) {
        // The analyzer also loads the units that a unit refers to, so the timer can be checked
        // only with its service beside it.
        dir.write(std::filesystem::path("units") / kServiceUnit, buildServiceUnit(place.program("bin/vintrel")));
        std::string output;
        EXPECT_EQ(systemdVerify(dir / "units" / kTimerUnit, dir / "runtime", output), 0) << output;
        EXPECT_EQ(output, "");
    }

    // A failing user manager is reported; a daily task and a task of another form are left alone.
    fake.failing["restart"] = 1;
    std::string message;
    EXPECT_FALSE(rearmScheduledTask(five, message, loc, first + 90 * 3600));
    EXPECT_EQ(message, "The next scheduled snapshot could not be set in the systemd user manager.");
    fake.failing.clear();
    fake.calls.clear();
    // Six hours and daily have calendar lines that repeat by themselves, so there is nothing to
    // re-arm and the call succeeds.
    EXPECT_TRUE(rearmScheduledTask({ScheduleFrequency::hours, 9, 5, 0, 6}, message, loc, first));
    EXPECT_TRUE(rearmScheduledTask({ScheduleFrequency::daily, 9, 5, 0, 6}, message, loc, first));
    // Now the schedule says every 5 hours but the timer on disk is a daily one with no rhythm
    // start to count from. Re-arming leaves it as it is and still succeeds, and the empty call
    // list covers all three calls.
    dir.write(std::filesystem::path("units") / kTimerUnit, buildTimerUnit({ScheduleFrequency::daily, 9, 5, 0, 6}, now));
    EXPECT_TRUE(rearmScheduledTask(five, message, loc, first));
    EXPECT_TRUE(fake.calls.empty());
}
