#pragma once
// A signed-in AI Repair connection against the loopback AI Repair service and
// sign-in server, with a store in a temporary folder and a clock the test
// moves, and a store alone: shared by the tests of the store, the answer job,
// the results and the reports.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "online/account.h"
#include "support/ai_service_fixture.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "online/ai_repair_connection.h"
#include "online/ai_repair_job.h"
#include "online/ai_repair_store.h"

namespace aitest {

namespace fs = std::filesystem;

inline std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A store in a temporary folder for the length of a test.
struct Store {
    testsupport::TempDir dir;
    Store() { airepair::setAiRepairDataDirOverride(dir / "store"); }
    ~Store() {
        airepair::setAiRepairDataDirOverride({});
        airepair::setStoreFileOps(nullptr);
    }
};

inline constexpr const char* kPlanId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class TestClock : public account::Clock {
public:
    std::atomic<std::int64_t> now{1800000000};
    std::atomic<std::int64_t> mono{1000};
    std::int64_t nowSeconds() override { return now; }
    std::int64_t monotonicSeconds() override { return mono; }
};

inline std::string planJson() {
    return nlohmann::json{{"schemaVersion", 1},
                          {"planId", kPlanId},
                          {"analysisId", "00000000-0000-4000-8000-000000000000"},
                          {"createdAt", "2027-01-15T08:00:00Z"},
                          {"expiresAt", "2027-01-16T08:00:00Z"},
                          {"actions", nlohmann::json::array({{{"type", "plugin.disable"}, {"target", "plugins/a.dll"}}})},
                          {"cause", "c"},
                          {"risk", "low"},
                          {"explanation", "e"}}
        .dump();
}

struct Online {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    testsupport::AiServiceFixture service;
    TestClock* clock = nullptr;
    fs::path stateFile;
    std::shared_ptr<airepair::AiConnection> connection;
    // The job's time: whole milliseconds that pass only while it sleeps.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    airepair::JobTiming timing;

    explicit Online(bool signedIn = true) {
        env.userFoldersIn(dir.path());
        airepair::setAiRepairDataDirOverride(dir / "store");
        stateFile = dir / "data" / "vintrel" / "account.dat";
        if (signedIn) signIn();
        connection = makeConnection();
        auto counter = ms;
        timing.monotonicSeconds = [counter] { return counter->load() / 1000; };
        timing.sleep = [counter](int milliseconds) { *counter += milliseconds; };
    }
    ~Online() {
        airepair::setAiRepairDataDirOverride({});
        airepair::setStoreFileOps(nullptr);
    }

    void signIn() {
        fs::create_directories(stateFile.parent_path());
        account::StateFile file(stateFile);
        account::State state;
        state.subject = "subject-1";
        state.displayName = "Erik";
        state.refreshToken = "refresh-1";
        state.generation = 1;
        file.save(state);
    }

    std::shared_ptr<airepair::AiConnection> makeConnection(long stallSeconds = 0) {
        return connectionFor(stateFile, service.route(stallSeconds), service.signInConfig(), &clock);
    }

    // A connection over `route` with the state file `stateFile` and a test
    // clock of its own (given in `clockOut`), as makeConnection makes it; also
    // for another process that has the route's parts only.
    static std::shared_ptr<airepair::AiConnection> connectionFor(const fs::path& stateFile, nethttp::TestRoute route,
                                                                 oidc::Config config, TestClock** clockOut = nullptr) {
        airepair::AiConnection::Services s;
        s.transport = std::make_unique<nethttp::WinHttpTransport>(std::move(route));
        auto c = std::make_unique<TestClock>();
        if (clockOut) *clockOut = c.get();
        s.clock = std::move(c);
        s.config = std::move(config);
        s.apiBase = testsupport::AiServiceFixture::kApiBase;
        return std::make_shared<airepair::AiConnection>(stateFile, std::move(s));
    }

    // What a child process of a test starts with: the store in the test's
    // folder and a connection made from the arguments the test gave it (the
    // test's folder, the trusted roots and the two connect-to entries of the
    // services, args[0] to args[3]; see childArgs).
    static std::shared_ptr<airepair::AiConnection> childConnection(const std::vector<std::string>& args) {
        const fs::path dir = args.at(0);
        airepair::setAiRepairDataDirOverride(dir / "store");
        nethttp::TestRoute route;
        route.caPem = args.at(1);
        route.connectTo = {args.at(2), args.at(3)};
        oidc::Config config;
        config.issuer = testsupport::AiServiceFixture::kIssuer;
        config.lockWaitMs = 5000;
        return connectionFor(dir / "data" / "vintrel" / "account.dat", route, config);
    }
    // The first arguments of such a child.
    std::vector<std::string> childArgs() const {
        const nethttp::TestRoute route = service.route();
        return {dir.path().string(), route.caPem, route.connectTo.at(0), route.connectTo.at(1)};
    }

    // A request saved as the view saves it.
    static airepair::WaitingAnalysis ask(const std::string& question, const std::string& followupOf = {}) {
        airepair::WaitingAnalysis w;
        const std::string body = nlohmann::json{{"question", question}, {"locale", "en"}}.dump();
        airepair::newWaitingAnalysis(body, 1800000000, followupOf, followupOf.empty() ? "" : question, w);
        airepair::saveWaitingAnalysis(w);
        return w;
    }

    int count(const std::string& method, const std::string& pathStart) const {
        int n = 0;
        for (const auto& c : service.calls()) {
            if (c.method == method && c.path.rfind(pathStart, 0) == 0) ++n;
        }
        return n;
    }
};

}  // namespace aitest
