#include "support/crash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "platform/filelock.h"
#include "platform/winerror.h"
#include "platform/fs.h"
#include "platform/processes.h"
#include "support/fork_child.h"
#include "support/scoped_env.h"

namespace testsupport {

CrashingFileOps::CrashingFileOps(fileops::FileOps& inner, int crashAt, std::set<Slot> slots, int exitCode)
    : ForwardingFileOps(inner), crashAt_(crashAt), slots_(std::move(slots)), exitCode_(exitCode) {}

std::optional<Status> CrashingFileOps::before(Slot slot, const Path&, const Path&) {
    if (!slots_.empty() && slots_.count(slot) == 0) return std::nullopt;
    if (calls_.fetch_add(1) + 1 == crashAt_) endAtCrashPoint(exitCode_);
    return std::nullopt;
}

std::optional<Status> NoFlushFileOps::before(Slot slot, const Path&, const Path&) {
    if (slot == Slot::flushFile || slot == Slot::flushFolder) return Status::ok();
    return std::nullopt;
}

bool changesDisk(Slot slot) {
    switch (slot) {
        case Slot::writeNewFile:
        case Slot::appendFile:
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
constexpr const char* kEndingVariable = "VINTREL_TEST_CHILD_ENDING";

// In a child: the ending mark, opened before the body runs.
std::ofstream*& endingMark() {
    static std::ofstream* mark = nullptr;
    return mark;
}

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
        const std::string ending = variable(kEndingVariable);
        if (!ending.empty())
            endingMark() = new std::ofstream(std::filesystem::path(ending), std::ios::binary | std::ios::trunc);
        // Children of the body are not bodies themselves.
        clearVariable(kChildVariable);
        clearVariable(kArgsVariable);
        clearVariable(kEndingVariable);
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
               std::vector<std::pair<std::string, std::string>> environment = {},
               std::filesystem::path program = {}) {
    if (program.empty()) program = platform::currentProgramPath();
    environment.emplace_back(kChildVariable, body.name());
    environment.emplace_back(kArgsVariable, nlohmann::json(args).dump());
    environment.emplace_back("GTEST_OUTPUT", "");
    // A shard of a sharded run starts its children unsharded: the child's one
    // test may fall to another shard, and a run without tests runs no body.
    environment.emplace_back("GTEST_TOTAL_SHARDS", "1");
    environment.emplace_back("GTEST_SHARD_INDEX", "0");
    std::fflush(nullptr);
    // Under Wine on a busy machine the system now and then refuses to start a
    // process (an error it gives no errno for); a child that did not start
    // has run nothing, so the start is tried again a few times.
    int err = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) {
            std::fprintf(stderr, "child %s: could not be started (%s), trying again\n", body.name().c_str(),
                         std::generic_category().message(err).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        err = child.start(program, {program.string(), "--gtest_filter=" + runningTest()}, environment);
        if (err == 0 || child.started()) return err;
    }
    return err;
}

// A name in the temp folder that no other process uses: "<prefix>-<16 random
// hex digits>-<counter>". Under Wine process ids are small and soon given
// again, and a name made of the id and a counter alone can meet what an
// earlier process with the same id left (a file not removed, or one whose
// deleted name lingers while a handle stays open).
std::filesystem::path uniqueTempName(const char* prefix) {
    static std::atomic<unsigned> counter{0};
    static const std::uint64_t run = [] {
        std::random_device seed;
        return (std::uint64_t(seed()) << 32) ^ seed() ^
               std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    char text[64];
    std::snprintf(text, sizeof text, "%s-%016llx-%u", prefix, static_cast<unsigned long long>(run), ++counter);
    return std::filesystem::temp_directory_path() / text;
}

std::string errorText(int err) { return std::generic_category().message(err) + " (" + std::to_string(err) + ")"; }

// Under Wine an ended process can still hold its files for a moment after the
// wait for its end returned, the longer the busier the machine: the walk's
// next step, which opens what the child held as a fresh process would, would
// find them in use. A process's handles go all together, and the child held
// its ending mark open for writing from its start to its end: once the mark
// opens without sharing it with a writer, none of the child's files is held.
void awaitChildsFilesLetGo(const std::filesystem::path& mark) {
#ifdef _WIN32
    if (mark.empty()) return;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kCrashEndGraceSeconds);
    for (;;) {
        std::error_code ec;
        const platform::FileLock lock = platform::FileLock::tryAcquire(mark, ec);
        if (lock.held() || ec != platform::winError(platform::kErrSharingViolation)) return;
        if (std::chrono::steady_clock::now() >= giveUp) {
            std::fprintf(stderr, "an ended child's files were still held %d s after its end\n", kCrashEndGraceSeconds);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
#else
    (void)mark;
#endif
}

ChildEnd endOf(const platform::ChildOutcome& outcome, const std::filesystem::path& mark) {
    awaitChildsFilesLetGo(mark);
    ChildEnd end;
    end.exited = outcome.exited;
    end.exitCode = outcome.exitCode;
    end.signaled = outcome.killed;
    end.signal = outcome.signal;
    end.timedOut = outcome.timedOut;
    return end;
}

}  // namespace

void endAtCrashPoint(int code) {
    if (std::ofstream* mark = endingMark()) {
        *mark << code;
        mark->flush();
    }
    platform::endProcessNow(code);
}

ChildBody::ChildBody(std::string name, Run run) : name_(std::move(name)) {
    bodies().emplace(name_, std::move(run));
}

bool runsAsChild() { return kChildModeSet; }

ChildEnd runChild(const ChildBody& body, const ChildArgs& args, int seconds) {
    return RunningChild(body, args).wait(seconds);
}

RunningChild::RunningChild(const ChildBody& body, const ChildArgs& args) : RunningChild(body, args, {}) {}

RunningChild::RunningChild(const ChildBody& body, const ChildArgs& args, const std::filesystem::path& program) {
    endingMark_ = uniqueTempName("vintrel-ending");
    std::error_code ec;
    std::filesystem::remove(endingMark_, ec);
    if (const int err = startChild(child_, body, args, {{kEndingVariable, endingMark_.string()}}, program))
        std::fprintf(stderr, "child %s: could not be started: %s\n", body.name().c_str(), errorText(err).c_str());
}

RunningChild::~RunningChild() {
    child_.kill();
    std::error_code ec;
    std::filesystem::remove(endingMark_, ec);
}

ChildEnd RunningChild::kill() { return endOf(child_.kill(), endingMark_); }

ChildEnd RunningChild::wait(int seconds) {
    if (!child_.started()) return {};
    platform::ChildOutcome outcome;
    // In slices, each of which ends at once when the child does: between
    // them, a child that reached its crash point and still runs a grace time
    // later is ended from outside, with the code it was ending with.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::optional<Clock::time_point> markSeen;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (child_.waitFor(static_cast<int>(std::min<long long>(left, 1000)), outcome)) return endOf(outcome, endingMark_);
        std::ifstream mark(endingMark_, std::ios::binary);
        int code = 0;
        if (!(mark >> code)) continue;
        if (!markSeen) markSeen = Clock::now();
        if (Clock::now() - *markSeen < std::chrono::seconds(kCrashEndGraceSeconds)) continue;
        const unsigned id = child_.id();
        const ChildEnd killed = endOf(child_.kill(), endingMark_);
        if (killed.exited) return killed;  // it ended by itself after all
        std::fprintf(stderr, "child %u was ending at its crash point with %d but still ran %d s later: ended\n", id,
                     code, kCrashEndGraceSeconds);
        ChildEnd end;
        end.exited = true;
        end.exitCode = code;
        return end;
    }
    std::fprintf(stderr, "child %u did not end within %d s: killed\n", static_cast<unsigned>(child_.id()), seconds);
    ChildEnd end = endOf(child_.kill(), endingMark_);
    end.timedOut = true;
    return end;
}

HolderChild::HolderChild(const ChildBody& body, const ChildArgs& args) {
    const auto ready = uniqueTempName("vintrel-holder");
    auto part = ready;
    part += ".part";
    std::error_code ec;
    child_ = std::make_unique<platform::ChildProcess>();
    if (const int err = startChild(*child_, body, args, {{kReadyVariable, ready.string()}})) {
        child_.reset();
        std::fprintf(stderr, "holder child %s: could not be started: %s\n", body.name().c_str(), errorText(err).c_str());
        return;
    }
    id_ = child_->id();
    std::string why;
    int readError = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildDeadlineSeconds);
    for (;;) {
        if (std::filesystem::exists(ready, ec)) {
            // Read with everything shared and asked again when it cannot be
            // read yet: on Windows the child's rename can still hold the name
            // for a moment after it shows, and an open that does not share
            // deleting fails meanwhile.
            std::string flag;
            int err = 0;
            if (platform::readWholeRegularFile(ready, flag, 16, err) && !flag.empty()) {
                took_ = flag[0] == 'y';
                if (!took_) why = "it answered that it could not take what it holds";
                break;
            }
            readError = err;
        }
        platform::ChildOutcome outcome;
        if (child_->waitFor(10, outcome)) {
            child_.reset();
            why = outcome.exited ? "it ended with code " + std::to_string(outcome.exitCode) + " without answering"
                                 : "it ended without answering";
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            why = readError ? "its answer could not be read within " + std::to_string(kChildDeadlineSeconds) +
                                  " s: " + errorText(readError)
                            : "no answer within " + std::to_string(kChildDeadlineSeconds) + " s";
            break;
        }
    }
    if (!took_)
        std::fprintf(stderr, "holder child %s (process %u) took nothing: %s\n", body.name().c_str(),
                     static_cast<unsigned>(id_), why.c_str());
    std::filesystem::remove(ready, ec);
    std::filesystem::remove(part, ec);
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
            out.close();
            if (!out) {
                std::fprintf(stderr, "holder child: could not write %s\n", part.string().c_str());
                std::fflush(nullptr);
                platform::endProcessNow(kHolderCannotAnswer);
            }
        }
        // The parent may be reading a moment after the name shows; a rename
        // that fails is tried again for a while, then the child ends and
        // says why instead of leaving the parent waiting.
        std::error_code ec;
        for (int attempt = 0; attempt < 250; ++attempt) {
            std::filesystem::rename(part, ready, ec);
            if (!ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ec) {
            std::fprintf(stderr, "holder child: could not rename %s to its answer's name: %s\n",
                         part.string().c_str(), ec.message().c_str());
            std::fflush(nullptr);
            platform::endProcessNow(kHolderCannotAnswer);
        }
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace testsupport
