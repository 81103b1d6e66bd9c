#include "snapshots/schedule.h"

#include <gtest/gtest.h>
#include <wx/config.h>
#include <wx/fileconf.h>

#include <fstream>
#include <map>
#include <sstream>

#include "foundation/settings_store.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

using namespace snapshots;
using testsupport::TempDir;

namespace {

// A settings file of its own for each test, dropped again at the end.
class ScheduleSettings : public ::testing::Test {
protected:
    void SetUp() override { settings::useSettingsFile(dir / "settings.ini"); }
    void TearDown() override { delete wxConfigBase::Set(nullptr); }
    void write(const std::map<std::string, std::string>& texts, const std::map<std::string, long>& numbers) {
        wxConfigBase* c = wxConfigBase::Get(false);
        for (const auto& [k, v] : texts) c->Write(wxString::FromUTF8(k), wxString::FromUTF8(v));
        for (const auto& [k, v] : numbers) c->Write(wxString::FromUTF8(k), v);
    }
    TempDir dir;
};

void expectDefault(const Schedule& s) {
    EXPECT_EQ(s.frequency, ScheduleFrequency::off);
    EXPECT_EQ(s.hour, 3);
    EXPECT_EQ(s.minute, 0);
    EXPECT_EQ(s.weekday, 1);
    EXPECT_EQ(s.everyHours, 6);
}

std::int64_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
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
        wxConfigBase::Get(false)->DeleteAll();
        write({{"/Schedule/Frequency", c.frequency}}, c.numbers);
        expectDefault(loadSchedule());
    }
}

TEST_F(ScheduleSettings, OffKeepsItsNumbersAndSavedRecordsComeBack) {
    write({{"/Schedule/Frequency", "off"}}, {{"/Schedule/Hour", 99}, {"/Schedule/EveryHours", -4}});
    Schedule off = loadSchedule();
    EXPECT_EQ(off.frequency, ScheduleFrequency::off);
    EXPECT_EQ(off.hour, 99);
    EXPECT_EQ(off.everyHours, -4);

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
    EXPECT_EQ(describeSchedule({ScheduleFrequency::weekly, 3, 0, 9, 6}), "Mondays at 03:00");
    EXPECT_EQ(describeSchedule({ScheduleFrequency::daily, 7, 30, 1, 6}), "Every day at 07:30");
    EXPECT_EQ(describeSchedule({ScheduleFrequency::hours, 9, 5, 1, 6}), "Every 6 hours, from 09:05");
    EXPECT_EQ(describeSchedule({static_cast<ScheduleFrequency>(7), 9, 5, 1, 6}), "");
}

TEST(ScheduleText, StartBoundaryIsTheNextTimeMoreThanAMinuteAhead) {
    Schedule s{ScheduleFrequency::daily, 3, 0, 1, 6};
    EXPECT_EQ(formatStartBoundary(s, localTime(2025, 3, 14, 2, 59, 30)), "2025-03-15T03:00:00");
    EXPECT_EQ(formatStartBoundary(s, localTime(2025, 3, 14, 2, 58, 59)), "2025-03-14T03:00:00");
    EXPECT_EQ(formatStartBoundary(s, localTime(2025, 3, 31, 12, 0, 0)), "2025-04-01T03:00:00");
    EXPECT_EQ(formatStartBoundary(s, localTime(2025, 12, 31, 4, 0, 0)), "2026-01-01T03:00:00");
}

TEST(ScheduleText, TaskDefinitionForEachFrequency) {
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
    const std::string program = "/opt/R&D/it's <v> \"x\"/vintrel";
    struct Case {
        Schedule schedule;
        std::string trigger;
    };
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
    EXPECT_NE(timer({ScheduleFrequency::hours, 21, 5, 0, 6}).find("OnCalendar=*-*-* 21,03,09,15:05:00\n"),
              std::string::npos);
    std::string odd = timer({ScheduleFrequency::hours, 9, 5, 0, 5});
    EXPECT_NE(odd.find("OnCalendar=2025-03-15 09:05:00\nOnUnitActiveSec=5h\n"), std::string::npos);
    EXPECT_NE(odd.find("Persistent=true\n"), std::string::npos);

    std::string service = buildServiceUnit("/opt/my \"dir\"/100%/$HOME\\vintrel");
    EXPECT_NE(service.find("ExecStart=\"/opt/my \\\"dir\\\"/100%%/$$HOME\\\\vintrel\" \"--scheduled-snapshot\"\n"),
              std::string::npos);
}

namespace {

// A user manager that answers from memory and records what it was asked.
struct FakeSystemctl {
    bool reachable = true;
    std::map<std::string, int> failing;  // first argument -> exit code
    std::vector<std::vector<std::string>> calls;
    std::string nextElapse = "@1741950000";

    platform::SystemctlRunner runner() {
        return [this](const std::vector<std::string>& args, std::string& out) {
            calls.push_back(args);
            out.clear();
            if (!reachable) return 1;
            auto it = failing.find(args.at(0));
            if (it != failing.end()) return it->second;
            if (args.at(0) == "show" && args.size() > 2 && args[2] == "NextElapseUSecRealtime") out = nextElapse + "\n";
            return 0;
        };
    }
    bool asked(const std::vector<std::string>& args) const {
        for (const auto& c : calls)
            if (c == args) return true;
        return false;
    }
};

// A task whose units and record live in a temporary folder, reached through the fake.
struct TaskPlace {
    TempDir dir;
    FakeSystemctl fake;
    TaskLocation loc;
    TaskPlace() {
        loc.runner = fake.runner();
        loc.unitFolder = dir / "units";
        loc.recordFolder = dir / "tasks";
    }
};

}  // namespace

TEST(ScheduledTask, RegisterWritesUnitsAndRecordThenUnregisterRemovesThem) {
    TaskPlace place;
    auto& [dir, fake, loc] = place;
    std::string message;
    Schedule s{ScheduleFrequency::daily, 4, 30, 1, 6};
    ASSERT_TRUE(registerScheduledTask(s, "/usr/bin/vin trel", message, loc)) << message;
    EXPECT_TRUE(std::filesystem::exists(dir / "units" / kTimerUnit));
    EXPECT_TRUE(std::filesystem::exists(dir / "units" / kServiceUnit));
    std::filesystem::path record = dir / "tasks" / "Vintrel" / "Scheduled snapshot.xml";
    ASSERT_TRUE(std::filesystem::exists(record));
    std::ifstream in(record, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4));  // UTF-16 as the declaration says
    EXPECT_TRUE(fake.asked({"daemon-reload"}));
    EXPECT_TRUE(fake.asked({"enable", kTimerUnit}));

    TaskState state = readScheduledTaskState(loc);
    EXPECT_TRUE(state.exists);
    EXPECT_EQ(state.command, "/usr/bin/vin trel");
    EXPECT_EQ(state.nextRun, 1741950000);
    EXPECT_EQ(state.message, "");

    // Registering again replaces the units.
    ASSERT_TRUE(registerScheduledTask({ScheduleFrequency::weekly, 4, 30, 2, 6}, "/usr/bin/vintrel", message, loc));
    EXPECT_EQ(readScheduledTaskState(loc).command, "/usr/bin/vintrel");

    ASSERT_TRUE(unregisterScheduledTask(message, loc)) << message;
    EXPECT_FALSE(std::filesystem::exists(dir / "units" / kTimerUnit));
    EXPECT_FALSE(std::filesystem::exists(dir / "units" / kServiceUnit));
    EXPECT_FALSE(std::filesystem::exists(dir / "tasks" / "Vintrel"));
    EXPECT_TRUE(fake.asked({"disable", "--now", kTimerUnit}));
    EXPECT_FALSE(readScheduledTaskState(loc).exists);
    // Nothing left to remove is no failure.
    EXPECT_TRUE(unregisterScheduledTask(message, loc));
}

TEST(ScheduledTask, FailuresAreReportedWithTheirTexts) {
    TaskPlace place;
    auto& [dir, fake, loc] = place;
    std::string message;

    EXPECT_FALSE(registerScheduledTask(Schedule{}, "/usr/bin/vintrel", message, loc));
    EXPECT_EQ(message, "No schedule is set.");
    EXPECT_TRUE(fake.calls.empty());

    fake.reachable = false;
    Schedule s{ScheduleFrequency::daily, 4, 30, 1, 6};
    EXPECT_FALSE(registerScheduledTask(s, "/usr/bin/vintrel", message, loc));
    EXPECT_EQ(message, "The systemd user manager could not be reached.");
    EXPECT_FALSE(std::filesystem::exists(dir / "units"));
    TaskState state = readScheduledTaskState(loc);
    EXPECT_FALSE(state.exists);
    EXPECT_EQ(state.message, "The systemd user manager could not be reached.");
    EXPECT_FALSE(unregisterScheduledTask(message, loc));

    fake.reachable = true;
    fake.failing["enable"] = 1;
    EXPECT_FALSE(registerScheduledTask(s, "/usr/bin/vintrel", message, loc));
    EXPECT_EQ(message, "The task could not be registered in the systemd user manager: 0x80004005");

    // A unit folder that cannot be made.
    std::ofstream(dir / "blocker") << "x";
    loc.unitFolder = dir / "blocker" / "units";
    EXPECT_FALSE(registerScheduledTask(s, "/usr/bin/vintrel", message, loc));
    EXPECT_EQ(message, "The folder for the task could not be created in the systemd user manager.");
}
