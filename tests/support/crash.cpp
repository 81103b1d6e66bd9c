#include "support/crash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/fs.h"
#include "platform/processes.h"
#include "support/fork_child.h"
#include "support/scoped_env.h"

namespace testsupport {

CrashingFileOps::CrashingFileOps(fileops::FileOps& inner, int crashAt, std::set<Slot> slots, int exitCode)
    : ForwardingFileOps(inner), crashAt_(crashAt), slots_(std::move(slots)), exitCode_(exitCode) {}

std::optional<Status> CrashingFileOps::before(Slot slot, const Path&, const Path&) {
    if (!slots_.empty() && slots_.count(slot) == 0) return std::nullopt;
    if (calls_.fetch_add(1) + 1 == crashAt_) platform::endProcessNow(exitCode_);
    return std::nullopt;
}

std::optional<Status> NoFlushFileOps::before(Slot slot, const Path&, const Path&) {
    if (slot == Slot::flushFile || slot == Slot::flushFolder) return Status::ok();
    return std::nullopt;
}

bool changesDisk(Slot slot) {
    switch (slot) {
        case Slot::writeNewFile:
        case Slot::copyFile:
        case Slot::linkFile:
        case Slot::moveFile:
        case Slot::moveChecked:
        case Slot::deleteFile:
        case Slot::createFolder:
        case Slot::removeFolder:
            return true;
        default:
            return false;
    }
}

std::vector<int> distinctEnds(const std::vector<CallRecord>& log, int first) {
    std::vector<int> ends;
    for (int n = first; n <= static_cast<int>(log.size()); ++n) {
        if (n == first || changesDisk(log[n - 2].slot)) ends.push_back(n);
    }
    return ends;
}

namespace {

constexpr const char* kChildVariable = "VINTREL_TEST_CHILD";
constexpr const char* kArgsVariable = "VINTREL_TEST_CHILD_ARGS";
constexpr const char* kReadyVariable = "VINTREL_TEST_CHILD_READY";

std::map<std::string, ChildBody::Run>& bodies() {
    static std::map<std::string, ChildBody::Run> registered;
    return registered;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// In a child started by runChild or HolderChild: runs the named body before
// any test and ends the process with its value.
class ChildMode : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string name = variable(kChildVariable);
        ChildArgs args;
        try {
            for (const auto& a : nlohmann::json::parse(variable(kArgsVariable))) args.push_back(a.get<std::string>());
        } catch (...) {
            platform::endProcessNow(124);
        }
        // Children of the body are not bodies themselves.
        clearVariable(kChildVariable);
        clearVariable(kArgsVariable);
        int rc = 124;
        const auto found = bodies().find(name);
        if (found != bodies().end()) {
            try {
                rc = found->second(args);
            } catch (...) {
                rc = 125;
            }
        }
        std::fflush(nullptr);
        platform::endProcessNow(rc);
    }
};

// Before main: a child leaves out the test run's own output and runs its body
// as the first thing of the run, once every body is registered.
const bool kChildModeSet = [] {
    if (variable(kChildVariable).empty()) return false;
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    ::testing::AddGlobalTestEnvironment(new ChildMode);
    return true;
}();

std::string runningTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("*");
}

int startChild(platform::ChildProcess& child, const ChildBody& body, const ChildArgs& args,
               std::vector<std::pair<std::string, std::string>> environment = {}) {
    const auto program = platform::currentProgramPath();
    environment.emplace_back(kChildVariable, body.name());
    environment.emplace_back(kArgsVariable, nlohmann::json(args).dump());
    environment.emplace_back("GTEST_OUTPUT", "");
    // A shard of a sharded run starts its children unsharded: the child's one
    // test may fall to another shard, and a run without tests runs no body.
    environment.emplace_back("GTEST_TOTAL_SHARDS", "1");
    environment.emplace_back("GTEST_SHARD_INDEX", "0");
    std::fflush(nullptr);
    return child.start(program, {program.string(), "--gtest_filter=" + runningTest()}, environment);
}

ChildEnd endOf(const platform::ChildOutcome& outcome) {
    ChildEnd end;
    end.exited = outcome.exited;
    end.exitCode = outcome.exitCode;
    end.signaled = outcome.killed;
    end.signal = outcome.signal;
    end.timedOut = outcome.timedOut;
    return end;
}

}  // namespace

ChildBody::ChildBody(std::string name, Run run) : name_(std::move(name)) {
    bodies().emplace(name_, std::move(run));
}

ChildEnd runChild(const ChildBody& body, const ChildArgs& args, int seconds) {
    return RunningChild(body, args).wait(seconds);
}

RunningChild::RunningChild(const ChildBody& body, const ChildArgs& args) { startChild(child_, body, args); }

ChildEnd RunningChild::kill() { return endOf(child_.kill()); }

ChildEnd RunningChild::wait(int seconds) {
    if (!child_.started()) return {};
    platform::ChildOutcome outcome;
    if (child_.waitFor(seconds * 1000, outcome)) return endOf(outcome);
    std::fprintf(stderr, "child %u did not end within %d s: killed\n", static_cast<unsigned>(child_.id()), seconds);
    ChildEnd end = endOf(child_.kill());
    end.timedOut = true;
    return end;
}

HolderChild::HolderChild(const ChildBody& body, const ChildArgs& args) {
    static std::atomic<int> counter{0};
    const auto ready = std::filesystem::temp_directory_path() /
                       ("vintrel-holder-" + std::to_string(platform::currentProcessId()) + "-" +
                        std::to_string(++counter));
    std::error_code ec;
    std::filesystem::remove(ready, ec);
    child_ = std::make_unique<platform::ChildProcess>();
    if (startChild(*child_, body, args, {{kReadyVariable, ready.string()}}) != 0) {
        child_.reset();
        return;
    }
    id_ = child_->id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildDeadlineSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(ready, ec)) {
            std::ifstream in(ready, std::ios::binary);
            char flag = 0;
            in.get(flag);
            took_ = flag == 'y';
            break;
        }
        platform::ChildOutcome outcome;
        if (child_->waitFor(10, outcome)) break;  // ended without an answer
    }
    std::filesystem::remove(ready, ec);
}

HolderChild::~HolderChild() { kill(); }

void HolderChild::kill() {
    if (forked_) {
        killForked(static_cast<int>(id_));
        forked_ = false;
        id_ = 0;
        return;
    }
    if (child_) child_->kill();
    child_.reset();
    id_ = 0;
}

void holderReady(bool took) {
    const std::filesystem::path ready = variable(kReadyVariable);
    if (!ready.empty()) {
        auto part = ready;
        part += ".part";
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out.put(took ? 'y' : 'n');
        }
        std::error_code ec;
        std::filesystem::rename(part, ready, ec);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace testsupport
