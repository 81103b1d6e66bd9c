// The scheduled task where the system has a task scheduler of its own
// (Windows Task Scheduler): the engine over a scheduler that answers from
// memory, on every system, and the real one where there is one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/pathtext.h"
#include "snapshots/schedule.h"
#include "support/tempdir.h"

using namespace snapshots;
using testsupport::TempDir;

namespace {

// A task scheduler that keeps its folders and tasks in memory, can be told to
// fail a step, and records what it was asked.
struct FakeScheduler final : platform::TaskScheduler {
    bool reachable = true;
    platform::TaskOutcome registerAnswer;  // done: the task is kept
    platform::TaskOutcome removeAnswer;    // done: the task goes
    std::map<std::string, std::map<std::string, std::string>> folders;  // folder -> task -> XML
    std::vector<std::string> calls;

    bool connect() override {
        calls.push_back("connect");
        return reachable;
    }
    platform::TaskOutcome registerXml(const std::string& folder, const std::string& task,
                                      const std::string& xml) override {
        calls.push_back("register " + folder + "|" + task);
        if (!reachable) return {platform::TaskStep::unreachable, 0};
        if (registerAnswer.step != platform::TaskStep::done) return registerAnswer;
        folders[folder][task] = xml;
        return {};
    }
    platform::TaskOutcome remove(const std::string& folder, const std::string& task) override {
        calls.push_back("remove " + folder + "|" + task);
        if (!reachable) return {platform::TaskStep::unreachable, 0};
        if (removeAnswer.step != platform::TaskStep::done) return removeAnswer;
        auto f = folders.find(folder);
        if (f == folders.end()) return {};
        f->second.erase(task);
        if (f->second.empty()) folders.erase(f);
        return {};
    }
    platform::TaskOutcome read(const std::string& folder, const std::string& task,
                               platform::TaskInfo& info) override {
        calls.push_back("read " + folder + "|" + task);
        info = {};
        if (!reachable) return {platform::TaskStep::unreachable, 0};
        auto f = folders.find(folder);
        if (f == folders.end() || !f->second.count(task)) return {};
        const std::string& xml = f->second.at(task);
        info.exists = true;
        info.enabled = true;
        const std::size_t from = xml.find("<Command>") + 9;
        info.command = xml.substr(from, xml.find("</Command>") - from);  // still escaped: the engine must not care
        info.nextRun = 1741950000;
        info.lastRun = 1741900000;
        info.lastResult = 0x41303;
        info.missedRuns = 2;
        return {};
    }
};

// A file the task can name as its program (any file opens for running on Windows).
std::string programFile(const TempDir& dir, const std::string& rel) {
    const std::filesystem::path p = dir.write(rel, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return platform::utf8OfPath(p);
}

}  // namespace

TEST(TaskSchedulerTask, RegisterReadBackRemoveThroughTheSystemsScheduler) {
    TempDir dir;
    auto fake = std::make_shared<FakeScheduler>();
    TaskLocation loc;
    loc.scheduler = fake;
    const std::string program = programFile(dir, "bin/vintrel");
    std::string message = "old";

    ASSERT_TRUE(registerScheduledTask({ScheduleFrequency::daily, 4, 30, 1, 6}, program, message, loc)) << message;
    EXPECT_EQ(message, "");
    ASSERT_EQ(fake->folders.count("\\Vintrel"), 1u);
    const std::string xml = fake->folders["\\Vintrel"]["Scheduled snapshot"];
    // The definition is the one the program writes, for the schedule and the program.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_TRUE(xml == buildTaskXml({ScheduleFrequency::daily, 4, 30, 1, 6}, program, now) ||
                xml == buildTaskXml({ScheduleFrequency::daily, 4, 30, 1, 6}, program, now - 1))
        << xml;

    TaskState state = readScheduledTaskState(loc);
    EXPECT_TRUE(state.exists);
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.command, program);
    EXPECT_EQ(state.nextRun, 1741950000);
    EXPECT_EQ(state.lastRun, 1741900000);
    EXPECT_EQ(state.lastResult, 0x41303u);
    EXPECT_EQ(state.missedRuns, 2);
    EXPECT_EQ(state.message, "");

    // Task Scheduler repeats any interval itself: nothing to set after a run.
    fake->calls.clear();
    EXPECT_TRUE(rearmScheduledTask({ScheduleFrequency::hours, 9, 5, 0, 5}, message, loc, now));
    EXPECT_EQ(message, "");
    EXPECT_TRUE(fake->calls.empty());

    ASSERT_TRUE(unregisterScheduledTask(message, loc)) << message;
    EXPECT_TRUE(fake->folders.empty());
    state = readScheduledTaskState(loc);
    EXPECT_FALSE(state.exists);
    EXPECT_EQ(state.message, "");
    EXPECT_TRUE(unregisterScheduledTask(message, loc)) << message;
}

TEST(TaskSchedulerTask, EachFailureHasItsText) {
    TempDir dir;
    const std::string program = programFile(dir, "bin/vintrel");
    const Schedule daily{ScheduleFrequency::daily, 4, 30, 1, 6};
    using platform::TaskStep;
    struct Case {
        const char* what;
        bool reachable;
        platform::TaskOutcome registerAnswer, removeAnswer;
        const char* registerText;  // null: registering succeeds
        const char* removeText;    // null: removing succeeds
        const char* readText;
    };
    const char* unreachable = "Windows Task Scheduler could not be reached.";
    const Case cases[] = {
        {"scheduler unreachable", false, {}, {}, unreachable, unreachable, unreachable},
        {"root folder unreachable", true, {TaskStep::unreachable, 0}, {}, unreachable, nullptr, ""},
        {"folder not made", true, {TaskStep::folderNotMade, 0}, {}, 
         "The folder for the task could not be created in Task Scheduler.", nullptr, ""},
        {"registration refused", true, {TaskStep::refused, 0x80041318u}, {},
         "The task could not be registered in Task Scheduler: 0x80041318", nullptr, ""},
        {"access denied", true, {TaskStep::refused, 0x80070005u}, {TaskStep::notRemoved, 0x80070005u},
         "The task could not be registered in Task Scheduler: 0x80070005",
         "The task could not be removed from Task Scheduler.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = std::make_shared<FakeScheduler>();
        fake->reachable = c.reachable;
        fake->registerAnswer = c.registerAnswer;
        fake->removeAnswer = c.removeAnswer;
        TaskLocation loc;
        loc.scheduler = fake;
        std::string message;
        EXPECT_EQ(registerScheduledTask(daily, program, message, loc), c.registerText == nullptr);
        EXPECT_EQ(message, c.registerText ? c.registerText : "");
        EXPECT_TRUE(fake->folders.empty());
        EXPECT_EQ(unregisterScheduledTask(message, loc), c.removeText == nullptr);
        EXPECT_EQ(message, c.removeText ? c.removeText : "");
        const TaskState state = readScheduledTaskState(loc);
        EXPECT_FALSE(state.exists);
        EXPECT_EQ(state.message, c.readText);
        std::string reach;
        EXPECT_EQ(connectTaskService(loc, reach), c.reachable);
        EXPECT_EQ(reach, c.reachable ? "" : unreachable);
    }

    // A schedule that is off, or a program that is not a full path of a file,
    // never reaches the scheduler.
    auto fake = std::make_shared<FakeScheduler>();
    TaskLocation loc;
    loc.scheduler = fake;
    std::string message;
    EXPECT_FALSE(registerScheduledTask(Schedule{}, program, message, loc));
    EXPECT_EQ(message, "No schedule is set.");
    EXPECT_TRUE(fake->calls.empty());
    for (const std::string& bad : {std::string("bin/vintrel"), platform::utf8OfPath(dir / "bin" / "missing")}) {
        EXPECT_FALSE(registerScheduledTask(daily, bad, message, loc));
        EXPECT_EQ(message, "The scheduled task cannot start the program, which is missing or not executable: " + bad);
    }
    EXPECT_TRUE(fake->folders.empty());
}

namespace {

// A place of its own in the system's task scheduler, so that runs side by
// side do not meet; what a failed run leaves there is removed at the end.
struct SystemTaskPlace {
    TempDir dir;
    TaskLocation loc;
    TaskLocation second;
    explicit SystemTaskPlace(std::shared_ptr<platform::TaskScheduler> scheduler) {
        loc.scheduler = std::move(scheduler);
        loc.folder = "\\Vintrel test " + platform::utf8OfPath(dir.path().filename());
        second = loc;
        second.task = "Second";
    }
    ~SystemTaskPlace() {
        std::string ignored;
        unregisterScheduledTask(ignored, second);
        unregisterScheduledTask(ignored, loc);
    }
};

}  // namespace

// The real Task Scheduler, where the system has one: a task registered from
// the program's definition is there and enabled, registering again replaces
// it, and removing one task leaves the other of the same folder.
TEST(TaskSchedulerTask, TheSystemsSchedulerKeepsReplacesAndRemovesTheTask) {
    const auto scheduler = platform::systemTaskScheduler();
    if (!scheduler) GTEST_SKIP() << "this system has no task scheduler of its own (the systemd form is tested apart)";
    SystemTaskPlace place(scheduler);
    const TaskLocation& loc = place.loc;
    const std::string program = programFile(place.dir, "bin/vintrel.exe");
    std::string message;
    EXPECT_TRUE(connectTaskService(loc, message)) << message;

    TaskState state = readScheduledTaskState(loc);
    EXPECT_FALSE(state.exists);
    EXPECT_EQ(state.message, "");
    // Nothing to remove is no failure, with or without the folder.
    EXPECT_TRUE(unregisterScheduledTask(message, loc)) << message;

    for (const Schedule& s : {Schedule{ScheduleFrequency::daily, 4, 30, 1, 6}, Schedule{ScheduleFrequency::weekly, 5, 0, 2, 6},
                              Schedule{ScheduleFrequency::hours, 9, 5, 0, 5}}) {
        SCOPED_TRACE(describeSchedule(s));
        ASSERT_TRUE(registerScheduledTask(s, program, message, loc)) << message;
        EXPECT_EQ(message, "");
        state = readScheduledTaskState(loc);
        EXPECT_TRUE(state.exists);
        EXPECT_TRUE(state.enabled);
        EXPECT_EQ(state.message, "");
    }
    ASSERT_TRUE(registerScheduledTask({ScheduleFrequency::daily, 4, 30, 1, 6}, program, message, place.second))
        << message;

    ASSERT_TRUE(unregisterScheduledTask(message, loc)) << message;
    EXPECT_FALSE(readScheduledTaskState(loc).exists);
    EXPECT_TRUE(readScheduledTaskState(place.second).exists);
    EXPECT_TRUE(unregisterScheduledTask(message, loc)) << message;  // the task is gone, the folder is not
    ASSERT_TRUE(unregisterScheduledTask(message, place.second)) << message;
    EXPECT_FALSE(readScheduledTaskState(place.second).exists);
    EXPECT_TRUE(unregisterScheduledTask(message, place.second)) << message;
}

// What the real Task Scheduler tells of the task: the program it starts (the
// path went through the XML escaped and comes back as it was), the next run
// at the schedule's time, no run yet, none missed; and the folder goes with
// its last task.
TEST(TaskSchedulerTask, TheSystemsSchedulerTellsTheTasksProgramAndTimes) {
    const auto scheduler = platform::systemTaskScheduler();
    if (!scheduler) GTEST_SKIP() << "this system has no task scheduler of its own (the systemd form is tested apart)";
    SystemTaskPlace place(scheduler);
    const TaskLocation& loc = place.loc;
    const std::string program = programFile(place.dir, "bin/Tom's & Jerry/vintrel.exe");
    std::string message;

    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_TRUE(registerScheduledTask({ScheduleFrequency::daily, 4, 30, 1, 6}, program, message, loc)) << message;
    TaskState state = readScheduledTaskState(loc);
    EXPECT_TRUE(state.exists);
    EXPECT_EQ(state.command, program);
    EXPECT_EQ(state.missedRuns, 0);
    EXPECT_EQ(state.lastRun, 0);
    // The next run is the schedule's 04:30, more than a minute and at most a day ahead.
    EXPECT_GT(state.nextRun, before + 60);
    EXPECT_LE(state.nextRun, before + 86400 + 120);
    std::tm local{};
    ASSERT_TRUE(platform::localCalendarTime(static_cast<std::time_t>(state.nextRun), local));
    EXPECT_EQ(local.tm_hour, 4);
    EXPECT_EQ(local.tm_min, 30);

    // Registering again replaces the program too.
    const std::string other = programFile(place.dir, "bin/vintrel.exe");
    ASSERT_TRUE(registerScheduledTask({ScheduleFrequency::weekly, 5, 0, 2, 6}, other, message, loc)) << message;
    EXPECT_EQ(readScheduledTaskState(loc).command, other);

    // The folder goes with its last task: a task registered afresh under the
    // same name in a new folder of that name has no trace of the old one.
    ASSERT_TRUE(unregisterScheduledTask(message, loc)) << message;
    const char* systemRoot = std::getenv("SystemRoot");
    ASSERT_NE(systemRoot, nullptr);
    const std::filesystem::path folderOnDisk =
        platform::pathFromUtf8(systemRoot) / "System32" / "Tasks" / platform::pathFromUtf8(loc.folder.substr(1));
    std::error_code ec;
    const bool there = std::filesystem::exists(folderOnDisk, ec);
    if (!ec) EXPECT_FALSE(there) << folderOnDisk;  // the tasks' own folder may be closed to the user
}
