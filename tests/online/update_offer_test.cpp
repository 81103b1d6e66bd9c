/*
 * Drives the update offer through fakes for its window, settings and transport, and reads the
 * outcome mostly from the window's ordered log. A check or download is first queued by the offer;
 * runBackground then runs it on a worker thread while the test's thread acts as the GUI thread and
 * executes what the worker posts. Tests script replies in the order in which they will be asked
 * for, and can place a known release straight into the offer's shared state. The last test goes
 * all the way, with a signed package and a shell script in the installer's place.
 */
#include "online/update_offer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/sha256.h"
#include "support/fake_transport.h"
#include "support/msi_fixture.h"
#include "support/tempdir.h"
#include "support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeTransport;
using testsupport::TempDir;

// Used both as the configured publisher name and as the name in the signing certificate of the
// last test, so the two agree.
constexpr const char* kPublisher = "Vintrel Test Publishing Company Ltd";
constexpr const char* kUpgrade = "6B1E2F3A-4C5D-4E6F-8A9B-0C1D2E3F4A5B";
constexpr std::int64_t kNow = 1800000000;

// What the window was asked to do, in order.
struct FakeWindow : update::OfferWindow {
    // One list for questions, messages, status and dialog events, so that tests can check their
    // order as well as their wording.
    std::vector<std::string> log;
    bool answerYes = true;
    std::vector<std::string> guards;  // one per call; "" when none left
    // Counted from 1 over all progress updates of the window. The default of -1 matches no count,
    // so nothing is cancelled.
    int cancelAtUpdate = -1;          // the progress update that reports Cancel
    std::vector<int> values;
    std::function<void(int)> onProgress;
    // Workers add to this list while the test's thread empties it, so it is touched only under
    // postedMutex.
    std::vector<std::function<void()>> posted;
    std::vector<std::function<void()>> background;

    struct Progress : update::OfferProgress {
        FakeWindow& w;
        explicit Progress(FakeWindow& window) : w(window) {}
        // The closing is logged by the destructor, so the log shows the moment the offer lets go
        // of the dialog.
        ~Progress() override { w.log.push_back("progress closed"); }
        bool update(int value) override {
            w.values.push_back(value);
            // The hook runs before the answer is given. A false return is how the dialog reports
            // Cancel, and only the update numbered cancelAtUpdate gives it.
            if (w.onProgress) w.onProgress(value);
            return static_cast<int>(w.values.size()) != w.cancelAtUpdate;
        }
    };

    bool askYesNo(const std::string& title, const std::string& text) override {
        log.push_back("ask " + title + ": " + text);
        return answerYes;
    }
    void showMessage(const std::string& title, const std::string& text, update::MessageIcon icon) override {
        log.push_back(std::string(icon == update::MessageIcon::warning ? "warning " : "info ") + title + ": " + text);
    }
    std::unique_ptr<update::OfferProgress> openProgress(const std::string& title, const std::string& message,
                                                        int range) override {
        log.push_back("progress " + title + ": " + message + " /" + std::to_string(range));
        return std::make_unique<Progress>(*this);
    }
    std::string snapshotTaskGuard() override {
        if (guards.empty()) return "";
        std::string g = guards.front();
        // Each call uses up one entry from the front, so a test can let the guard before the
        // question pass and hold the one before the start.
        guards.erase(guards.begin());
        return g;
    }
    void closeWindow() override { log.push_back("close"); }
    void showStatus(const std::string& text) override { log.push_back("status " + text); }
    void setUpdateItemLabel(const std::string& label) override { log.push_back("label " + label); }
    void setBusy(bool busy) override { log.push_back(busy ? "busy" : "idle"); }
    void startBackground(std::function<void()> task) override {
        log.push_back("background");
        // Only queued, not run. This lets a test check that the calling thread made no request
        // before it calls runBackground.
        background.push_back(std::move(task));
    }
    void postToGui(std::function<void()> call) override {
        std::lock_guard<std::mutex> lock(postedMutex);
        posted.push_back(std::move(call));
    }

    // Runs the tasks on a worker each, as the window runs them, while this
    // thread serves as the GUI thread: what they post runs here meanwhile.
    void runBackground() {
        while (!background.empty()) {
            // The tasks are taken out first, because what they post may queue further tasks while
            // this loop runs. Those land in the emptied list and get the next round. The clear is
            // needed since a moved-from vector has no promised content.
            auto tasks = std::move(background);
            background.clear();
            for (auto& t : tasks) {
                std::atomic<bool> ended{false};
                std::thread worker([&] {
                    t();
                    ended = true;
                });
                // Posted calls must run while the worker is still busy: a worker that waits for
                // the GUI thread to act would otherwise never end.
                while (!ended.load()) {
                    runPosted();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                worker.join();
                // Catches what the worker posted between the last round of polling and its end.
                runPosted();
            }
        }
        runPosted();
    }
    void runPosted() {
        for (;;) {
            std::vector<std::function<void()>> calls;
            {
                std::lock_guard<std::mutex> lock(postedMutex);
                // The calls are swapped out under the lock and run without it. A call that posts
                // again would otherwise try to lock a mutex its own thread already holds. The loop
                // repeats until nothing new has arrived.
                calls.swap(posted);
            }
            if (calls.empty()) return;
            for (auto& c : calls) c();
        }
    }
    std::mutex postedMutex;
};

struct FakeSettings : update::UpdateSettings {
    std::map<std::string, std::string> values;
    std::int64_t readInt64(const std::string& key, std::int64_t fallback) override {
        const auto it = values.find(key);
        if (it == values.end()) return fallback;
        try {
            // std::stoll throws on text that is no number or does not fit, and both cases end in
            // the fallback, like a missing key.
            return std::stoll(it->second);
        } catch (...) {
            return fallback;
        }
    }
    void writeText(const std::string& key, const std::string& value) override { values[key] = value; }
};

// Hands the test's scripted transport to the offer, which owns what it gets;
// notes the thread of each streamed request.
struct Borrowed : nethttp::Transport {
    FakeTransport& inner;
    std::vector<std::thread::id>& streamedOn;
    Borrowed(FakeTransport& t, std::vector<std::thread::id>& threads) : inner(t), streamedOn(threads) {}
    nethttp::Response request(const nethttp::Request& r) override { return inner.request(r); }
    nethttp::Response requestStreaming(const nethttp::Request& r, const nethttp::Sink& s,
                                       const std::atomic<bool>* c) override {
        // Recorded before the request goes through, on the thread that makes it. Comparing the ids
        // with the worker's shows whether the download ran on a thread of its own.
        streamedOn.push_back(std::this_thread::get_id());
        return inner.requestStreaming(r, s, c);
    }
};

std::string manifestFor(const std::string& version, const std::string& content) {
    // The size and hash come from the content itself, so a reply with the same content passes the
    // download's checks, and parseManifest gets a file name that fits the version.
    return "{\"version\":\"" + version + "\",\"files\":[{\"name\":\"" + update::installerName(version) +
           "\",\"bytes\":" + std::to_string(content.size()) + ",\"sha256\":\"" + sha256BufferHex(content) + "\"}]}";
}

class Offer : public ::testing::Test {
protected:
    // A build that trusts a root, so that downloads are offered.
    testsupport::TestCert root = testsupport::makeCert({"Vintrel Test Code Root CA 2026", "", {}, true}, nullptr);
    TempDir dir;
    FakeWindow window;
    FakeSettings settings;
    FakeTransport transport;
    std::vector<std::thread::id> streamedOn;  // written on the offer's worker, read after it ended
    update::Config config;
    // Declared last and so destroyed first, while the window, settings, transport and thread list
    // it refers to still exist.
    std::unique_ptr<update::UpdateOffer> offer;

    void SetUp() override {
        config.webHost = "updates.vintrel.test";
        config.publisherName = kPublisher;
        config.caBrand = "Testum ";
        config.rootName = "Vintrel Test Code Root CA";
        config.upgradeCode = std::string("{") + kUpgrade + "}";
        config.trustedRootPem = root.certPem();
        make();
    }
    // Builds a fresh offer from the present config. A test that changes config has to call this
    // again, and has to do so before know(), because the known release lives in the offer's state
    // and goes with the old offer.
    void make(bool enabled = true) {
        update::OfferSetup setup;
        setup.enabled = enabled;
        setup.feed = update::feedUrl(config);
        setup.downloadFolder = dir / "updates";
        setup.config = config;
        setup.makeTransport = [this] { return std::make_unique<Borrowed>(transport, streamedOn); };
        setup.now = [] { return kNow; };
        offer = std::make_unique<update::UpdateOffer>(window, settings, setup);
    }
    std::string knownVersion() {
        // The release is shared with the background work, so even a test reads it under the
        // state's own mutex.
        std::lock_guard<std::mutex> lock(offer->state()->mutex);
        return offer->state()->release.version;
    }
    void know(const std::string& content, const std::string& version = "1.5.0") {
        update::Release r;
        // Goes through the real parser, so the release has the form a check would have stored. A
        // failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(update::parseManifest(manifestFor(version, content), r, config));
        std::lock_guard<std::mutex> lock(offer->state()->mutex);
        offer->state()->release = r;
    }
};

TEST_F(Offer, BackgroundThrottle) {
    struct Case {
        std::optional<std::string> stored;
        bool checks;
    };
    // A background check is due 86400 seconds, one day, after the last: at 86399 it is still
    // skipped. A stored time in the future counts as due, so a clock that was set back cannot hold
    // checks off. A missing or unreadable time counts as due too.
    const Case cases[] = {
        {std::nullopt, true},
        {"0", true},
        {std::to_string(kNow - 86399), false},
        {std::to_string(kNow - 86400), true},
        {std::to_string(kNow + 5), true},
        {std::to_string(kNow), false},
        {"junk", true},
    };
    for (const auto& c : cases) {
        const std::string stored = c.stored.value_or("");
        SCOPED_TRACE(stored);
        settings.values.clear();
        if (c.stored) settings.values[update::kLastCheckKey] = stored;
        window.log.clear();
        offer->checkForUpdates(false);
        EXPECT_EQ(window.log, c.checks ? std::vector<std::string>{"background"} : std::vector<std::string>{});
        // The time is stored as soon as the check is queued, not when it succeeds. A skipped check
        // leaves the old value alone.
        EXPECT_EQ(settings.values[update::kLastCheckKey], c.checks ? std::to_string(kNow) : stored);
        // Dropped without being run, which is why no reply is scripted and no request may appear
        // at the end.
        window.background.clear();
    }
    EXPECT_TRUE(transport.requests().empty());  // nothing ran yet: the worker does the request
}

TEST_F(Offer, BackgroundFindsAReleaseAndTellsTheWindowOnly) {
    // A failed background check is silent.
    transport.push(FakeTransport::failure("no connection"));
    offer->checkForUpdates(false);
    window.runBackground();
    EXPECT_EQ(window.log, std::vector<std::string>{"background"});
    EXPECT_EQ(knownVersion(), "");

    transport.push(FakeTransport::answer(200, manifestFor("1.5.0", "x")));
    window.log.clear();
    // The failed check already stored the present time, so without this the next one would be
    // skipped as too soon.
    settings.values.clear();
    offer->checkForUpdates(false);
    window.runBackground();
    EXPECT_EQ(window.log, (std::vector<std::string>{"background", "label Install update 1.5.0...",
                                                    "status Vintrel 1.5.0 is available: Help > Install update."}));
    EXPECT_EQ(knownVersion(), "1.5.0");

    // A known release: the background check does nothing at all; Help goes straight to the question.
    settings.values.clear();
    window.log.clear();
    // Answering No ends the offer at the question, so the log holds that one entry and no download
    // follows.
    window.answerYes = false;
    offer->checkForUpdates(false);
    EXPECT_TRUE(window.log.empty());
    offer->checkForUpdates(true);
    ASSERT_EQ(window.log.size(), 1u);
    EXPECT_EQ(window.log[0],
              "ask Install update: Vintrel 1.5.0 is available (you have 1.4.1).\n\nDownload and install it now? The "
              "program closes when the installation starts.");
    // With the release already known, neither call stores a check time or asks the feed again: the
    // request count stays at the two made above.
    EXPECT_TRUE(settings.values.empty());
    EXPECT_EQ(transport.requests().size(), 2u);
}

TEST_F(Offer, InteractiveCheckAlwaysRunsAndSaysWhatItFound) {
    // Only ten seconds ago: a background check would be skipped, but one asked for by the user
    // runs regardless and stores a new time.
    settings.values[update::kLastCheckKey] = std::to_string(kNow - 10);
    transport.push(FakeTransport::answer(200, manifestFor("1.4.1", "x")));
    offer->checkForUpdates(true);
    // The request waits for the window's worker: the GUI thread makes none.
    EXPECT_EQ(window.log, (std::vector<std::string>{"busy", "background"}));
    EXPECT_TRUE(transport.requests().empty());
    window.runBackground();
    EXPECT_EQ(window.log, (std::vector<std::string>{"busy", "background", "idle",
                                                    "info Check for updates: Vintrel 1.4.1 is the latest version."}));
    EXPECT_EQ(settings.values[update::kLastCheckKey], std::to_string(kNow));

    window.log.clear();
    transport.push(FakeTransport::answer(502, ""));
    offer->checkForUpdates(true);
    window.runBackground();
    EXPECT_EQ(window.log,
              (std::vector<std::string>{"busy", "background", "idle",
                                        "warning Check for updates: The update service answered with an error (502)."}));

    window.log.clear();
    window.answerYes = false;
    transport.push(FakeTransport::answer(200, manifestFor("1.5.0", "x")));
    offer->checkForUpdates(true);
    window.runBackground();
    ASSERT_EQ(window.log.size(), 4u);
    // Only the start of the text is compared, since rfind with position 0 can match nowhere else.
    // BackgroundFindsAReleaseAndTellsTheWindowOnly checks the full wording.
    EXPECT_EQ(window.log[3].rfind("ask Install update: Vintrel 1.5.0 is available", 0), 0u);
    EXPECT_EQ(knownVersion(), "1.5.0");

    // Disabled (test modes): no entry point does anything.
    make(false);
    window.log.clear();
    settings.values.clear();
    offer->checkForUpdates(true);
    offer->checkForUpdates(false);
    offer->offerUpdate();
    EXPECT_TRUE(window.log.empty());
    EXPECT_TRUE(settings.values.empty());
}

// A build that trusts no root can verify no installer: it says what is there
// and downloads nothing, from the Help menu as after a background check.
TEST_F(Offer, WithoutATrustedRootNothingIsDownloaded) {
    config.trustedRootPem.clear();
    // Needed because the offer made in SetUp was given the config that still had the root.
    make();
    transport.push(FakeTransport::answer(200, manifestFor("1.5.0", "x")));
    offer->checkForUpdates(true);
    window.runBackground();
    const std::string honest =
        "info Install update: Vintrel 1.5.0 is available. Updates cannot be verified in this build, so nothing is "
        "downloaded.";
    EXPECT_EQ(window.log, (std::vector<std::string>{"busy", "background", "idle", honest}));
    window.log.clear();
    // The release is known by now, so the second click gives the message at once, with no busy
    // state and no worker.
    offer->checkForUpdates(true);
    EXPECT_EQ(window.log, std::vector<std::string>{honest});
    EXPECT_EQ(transport.requests().size(), 1u);  // the feed only
    EXPECT_EQ(knownVersion(), "1.5.0");
    // Not even the download folder is created, since the offer stops before any step of the
    // download.
    EXPECT_FALSE(fs::exists(dir / "updates"));
}

TEST_F(Offer, GuardBeforeTheQuestionDownloadsNothing) {
    know("content");
    // A single guard text that is not empty stops the offer before the question is asked. The
    // release stays known, so the user can try again later.
    window.guards = {"Wait until the snapshot that is being taken has finished."};
    offer->offerUpdate();
    EXPECT_EQ(window.log, std::vector<std::string>{
                              "info Install update: Wait until the snapshot that is being taken has finished."});
    EXPECT_TRUE(transport.requests().empty());
    EXPECT_EQ(knownVersion(), "1.5.0");
}

TEST_F(Offer, CancelShowsTheDownloadsTextAndKeepsTheRelease) {
    const std::string content(400000, 'c');
    know(content);
    auto reply = FakeTransport::answer(200, content);
    // 400 pieces with 2 ms before each make the download last at least 800 ms, long enough for the
    // Cancel at the second update to arrive while it is still running.
    reply.pieceSize = 1000;
    reply.beforePiece = [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    transport.push(reply);
    window.cancelAtUpdate = 2;
    offer->offerUpdate();
    // The download is the window's worker's: nothing was asked for on this thread.
    EXPECT_TRUE(transport.requests().empty());
    EXPECT_EQ(window.log.back(), "background");
    window.runBackground();
    // Entry 0 is the question, which is why the checks begin at 1.
    ASSERT_GE(window.log.size(), 4u);
    EXPECT_EQ(window.log[1], "progress Install update: Downloading Vintrel 1.5.0... /1000");
    EXPECT_EQ(window.log[2], "background");  // the download runs on the window's worker
    EXPECT_EQ(window.log[3], "progress closed");
    EXPECT_EQ(window.log.back(), "warning Install update: The download was cancelled.");
    EXPECT_EQ(knownVersion(), "1.5.0");
    // The folder was made for the download, and cancelling leaves no partial file in it.
    EXPECT_TRUE(fs::is_empty(dir / "updates"));
}

// The window's worker downloads itself, with no thread of its own beside it,
// and posts the dialog's value from the download's progress: once per
// per-mille step however small the pieces, the steps in order.
TEST_F(Offer, TheWorkerDownloadsAndPostsEachStepOnce) {
    const std::string content(400000, 'p');
    know(content);
    auto reply = FakeTransport::answer(200, content);
    reply.pieceSize = 100;  // 4000 pieces, four to a step
    transport.push(reply);
    transport.push(FakeTransport::answer(404, ""));  // no signature: verification refuses
    std::thread::id worker;
    offer->offerUpdate();
    ASSERT_EQ(window.background.size(), 1u);
    // Wraps the queued task to note which thread runs it. The capture moves the old task out
    // before the wrapper takes its place in the list.
    window.background[0] = [&, task = std::move(window.background[0])] {
        worker = std::this_thread::get_id();
        task();
    };
    window.runBackground();
    ASSERT_FALSE(streamedOn.empty());
    for (const auto& id : streamedOn) EXPECT_EQ(id, worker) << "the download ran on a thread of its own";
    ASSERT_FALSE(window.values.empty());
    // The dialog's range is 1000, but the download stops at 999 even when all the bytes are in,
    // because the signature still has to be fetched and checked.
    EXPECT_EQ(window.values.back(), 999);
    // A step repeats only when a piece came after a long pause (a loaded machine).
    EXPECT_LT(window.values.size(), 1100u);
    EXPECT_TRUE(std::is_sorted(window.values.begin(), window.values.end()));
    EXPECT_EQ(window.log.back(), "warning Install update: The downloaded installer is not signed.\n\nNothing was installed.");
}

TEST_F(Offer, FullSizeShows999UntilTheThreadEnds) {
    // With a root to check against, the unsigned file reaches the signature check.
    config.trustedRootPem = testsupport::makeCert({"Vintrel Test Code Root CA 2026", "", {}, true}, nullptr).certPem();
    make();
    const std::string content(50000, 'f');
    know(content);
    std::mutex m;
    std::condition_variable cv;
    bool shown999 = false;
    // Runs on the test's thread through a posted call, while the wait below blocks the worker. The
    // two meet only because runBackground keeps running posted calls during the task.
    window.onProgress = [&](int value) {
        if (value == 999) {
            std::lock_guard<std::mutex> lock(m);
            shown999 = true;
            cv.notify_all();
        }
    };
    transport.push(FakeTransport::answer(200, content));
    auto sig = FakeTransport::answer(404, "");
    // The signature request waits until the dialog has shown 999: the bytes are all in, the thread is not done.
    sig.before = [&] {
        std::unique_lock<std::mutex> lock(m);
        // The ten seconds keep a failure from hanging the test: the wait gives up, and the check
        // of shown999 reports it.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return shown999; });
    };
    transport.push(sig);
    offer->offerUpdate();
    window.runBackground();
    EXPECT_TRUE(shown999);
    for (int v : window.values) EXPECT_LE(v, 999);
    // The file was unsigned: verification refuses, and says nothing was installed.
    EXPECT_EQ(window.log.back(), "warning Install update: The downloaded installer is not signed.\n\nNothing was installed.");
}

// The whole road with a signed package: the guard before the start, then the start.
TEST_F(Offer, VerifiedInstallerStartsAndTheWindowCloses) {
    // A chain of three: this root, an issuing certificate whose name starts with the configured
    // brand, and the publisher's own. This root hides the fixture's member of the same name, so
    // the config has to be given it and the offer made again.
    const auto root = testsupport::makeCert({"Vintrel Test Code Root CA 2026", "", {}, true}, nullptr);
    const auto issuing = testsupport::makeCert({"Testum Code Signing CA", "", {}, true}, &root);
    const auto publisher = testsupport::makeCert({kPublisher, kPublisher, {}, false, true}, &issuing);
    config.trustedRootPem = root.certPem();
    const auto script = dir / "installer.sh";
    // The file appears only whole: the test polls for it.
    std::ofstream(script) << "#!/bin/sh\nd=$(dirname \"$0\")\nsha256sum < \"$2\" | cut -d' ' -f1 > \"$d/installer.part\"\n"
                             "mv \"$d/installer.part\" \"$d/installer.read\"\n";
    fs::permissions(script, fs::perms::owner_all);
    config.installerProgram = script;
    make();
    ASSERT_TRUE(testsupport::buildMsi(dir / "pkg.msi", {}));
    const std::string msi = testsupport::readAll(dir / "pkg.msi");
    const std::string signature = testsupport::signDetached(publisher, {&issuing}, msi);
    know(msi);

    // The guard holds before the start: the downloaded file stays, nothing starts.
    transport.push(FakeTransport::answer(200, msi));
    transport.push(FakeTransport::answer(200, signature));
    // The first entry lets the question through; the second is used up after the download and
    // stops the start. The second round below has no guards left, so it passes both points.
    window.guards = {"", "Another change is running."};
    offer->offerUpdate();
    window.runBackground();
    EXPECT_EQ(window.log.back(), "info Install update: Another change is running.");
    EXPECT_TRUE(fs::exists(dir / "updates" / update::installerName("1.5.0")));
    EXPECT_FALSE(fs::exists(dir / "installer.read"));

    window.log.clear();
    transport.push(FakeTransport::answer(200, msi));
    transport.push(FakeTransport::answer(200, signature));
    offer->offerUpdate();
    window.runBackground();
    ASSERT_GE(window.log.size(), 2u);
    // The status has to come before the close, as the closing window is the last thing the offer
    // asks for.
    EXPECT_EQ(window.log[window.log.size() - 2], "status The installation of the update has started.");
    EXPECT_EQ(window.log.back(), "close");
    {
        // After the start, the state still names the verified file and holds a handle to it.
        std::lock_guard<std::mutex> lock(offer->state()->mutex);
        EXPECT_EQ(offer->state()->installerPath, dir / "updates" / update::installerName("1.5.0"));
        EXPECT_TRUE(offer->state()->installerHandle);
    }
    // The script runs as a separate process, so its result is polled for, up to 200 times at 20
    // ms, about 4 seconds.
    for (int i = 0; i < 200 && !fs::exists(dir / "installer.read"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Collects child processes that have already ended, without waiting for any still running, so
    // that none stay behind as zombies.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // The hash the script computed equals that of the package built here, so the program was given
    // the very bytes that were verified. The line break comes from cut.
    EXPECT_EQ(testsupport::readAll(dir / "installer.read"), sha256BufferHex(msi) + "\n");
}

}  // namespace
