// The update check of the main window against a loopback release feed that
// offers a newer release: the check after start-up, Help > "Check for
// updates...", the honest text of a build without a trusted root, no
// download, and no request ever made on the GUI thread.
#include <mutex>
#include <thread>

#include <wx/generic/progdlgg.h>
#include <wx/menu.h>

#include <chrono>

#include "app_fixture.h"
#include "foundation/sha256.h"
#include "online/update.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace apptest {
namespace {

// The program's HTTPS transport, noting the thread of every request.
class NotingTransport : public nethttp::Transport {
public:
    NotingTransport(nethttp::TestRoute route, std::mutex& mutex, std::vector<std::thread::id>& threads)
        : inner_(std::move(route)), mutex_(mutex), threads_(threads) {}
    nethttp::Response request(const nethttp::Request& r) override {
        note();
        return inner_.request(r);
    }
    nethttp::Response requestStreaming(const nethttp::Request& r, const nethttp::Sink& sink,
                                       const std::atomic<bool>* cancel) override {
        note();
        return inner_.requestStreaming(r, sink, cancel);
    }

private:
    void note() {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }
    nethttp::WinHttpTransport inner_;
    std::mutex& mutex_;
    std::vector<std::thread::id>& threads_;
};

class GuiUpdateCheck : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        config.webHost = "updates.vintrel.test";  // no trusted root, as the program ships
        const std::string installer = "an installer";
        server.setDefault(testsupport::answer(
            200, "{\"version\":\"1.5.0\",\"files\":[{\"name\":\"" + update::installerName("1.5.0") +
                     "\",\"bytes\":" + std::to_string(installer.size()) + ",\"sha256\":\"" +
                     sha256BufferHex(installer) + "\"}]}"));
        MainFrame::setUpdateSetupOverride([this] {
            update::OfferSetup setup;
            setup.feed = update::feedUrl(config);
            setup.config = config;
            setup.downloadFolder = dir / "updates";
            setup.makeTransport = [this] {
                return std::make_unique<NotingTransport>(server.route(pki.ca), mutex, threads);
            };
            return setup;
        });
    }
    void TearDown() override {
        AppTest::TearDown();
        MainFrame::setUpdateSetupOverride([] {
            update::OfferSetup off;
            off.enabled = false;
            return off;
        });
    }
    std::size_t requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size();
    }
    bool anyOnThisThread() {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& id : threads)
            if (id == std::this_thread::get_id()) return true;
        return false;
    }
    void pressHelpCheck() {
        wxCommandEvent click(wxEVT_MENU, kIdCheckForUpdates);
        frame->GetEventHandler()->ProcessEvent(click);
    }

    testsupport::TestPki pki{"updates.vintrel.test"};
    testsupport::TlsTestServer server{pki.server};
    update::Config config;
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

const char* const kHonest =
    "Vintrel 1.5.0 is available. Updates cannot be verified in this build, so nothing is downloaded.";

TEST_F(GuiUpdateCheck, StartUpFindsTheReleaseAndHelpSaysNothingIsDownloaded) {
    const fs::path game = legacyFolder();
    guitest::DialogScript dialogs(wxID_OK);
    open({"--game-dir", game.string(), "--test-installations", "none"});
    wxMenuItem* item = frame->GetMenuBar()->FindItem(kIdCheckForUpdates);
    ASSERT_NE(item, nullptr);
    // The background check after start-up: silent but for the Help item and the status bar.
    ASSERT_TRUE(guitest::pumpUntil([&] { return item->GetItemLabelText() == "Install update 1.5.0..."; }, 30000));
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Vintrel 1.5.0 is available: Help > Install update.");
    EXPECT_TRUE(dialogs.seen.empty());
    wxString stored;
    EXPECT_TRUE(wxConfigBase::Get()->Read("/UpdateLastCheck", &stored));
    EXPECT_FALSE(stored.empty());

    pressHelpCheck();
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].title, "Install update");
    EXPECT_EQ(dialogs.seen[0].message, kHonest);
    EXPECT_EQ(requests(), 1u);  // the feed, once
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "updates"));
    EXPECT_FALSE(anyOnThisThread());
}

TEST_F(GuiUpdateCheck, HelpChecksOnTheWorkerAndSaysNothingIsDownloaded) {
    const fs::path game = legacyFolder();
    // A check a minute ago: no background check at this start.
    wxConfigBase::Get()->Write("/UpdateLastCheck", wxString::Format("%lld", static_cast<long long>(std::time(nullptr)) - 60));
    wxConfigBase::Get()->Flush();
    guitest::DialogScript dialogs(wxID_OK);
    open({"--game-dir", game.string(), "--test-installations", "none"});
    guitest::pump(200);
    EXPECT_EQ(requests(), 0u);

    pressHelpCheck();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !dialogs.seen.empty(); }, 30000));
    EXPECT_EQ(dialogs.seen[0].title, "Install update");
    EXPECT_EQ(dialogs.seen[0].message, kHonest);
    EXPECT_EQ(requests(), 1u);
    EXPECT_FALSE(anyOnThisThread()) << "the release feed was asked from the GUI thread";
    EXPECT_FALSE(fs::exists(dir / "updates"));
    EXPECT_FALSE(wxIsBusy());
}

// A build that trusts a root downloads the release: the download runs on the
// window's worker, so Help's command returns at once and the window answers
// while the progress dialog shows the bytes. The dialog's Cancel stops the
// download long before its end, and closing the window meanwhile does not
// wait for it.
TEST_F(GuiUpdateCheck, TheDownloadRunsOffTheWindowThreadAndCancelOrClosingStopsIt) {
    const fs::path game = legacyFolder();
    config.trustedRootPem = testsupport::makeCert({"Vintrel Test Code Root CA 2026", "", {}, true}, nullptr).certPem();
    // The installer comes in 16 kB pieces every 100 ms: 8 seconds in all.
    const std::string piece(16384, 'i');
    const int pieces = 80;
    std::string whole;
    for (int i = 0; i < pieces; ++i) whole += piece;
    testsupport::ServerScript slow;
    slow.steps.push_back(testsupport::ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                       std::to_string(whole.size()) + "\r\n\r\n"));
    for (int i = 0; i < pieces; ++i) {
        slow.steps.push_back(testsupport::ServerStep::send(piece));
        slow.steps.push_back(testsupport::ServerStep::pause(100));
    }
    const std::string manifest = "{\"version\":\"1.5.0\",\"files\":[{\"name\":\"" + update::installerName("1.5.0") +
                                 "\",\"bytes\":" + std::to_string(whole.size()) + ",\"sha256\":\"" +
                                 sha256BufferHex(whole) + "\"}]}";
    auto progressDialog = [] {
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* d = dynamic_cast<wxGenericProgressDialog*>(w); d && d->IsShown()) return d;
        return static_cast<wxGenericProgressDialog*>(nullptr);
    };
    for (const bool closeMeanwhile : {false, true}) {
        SCOPED_TRACE(closeMeanwhile ? "the window closes" : "Cancel");
        // No check yet: the start looks for the release.
        wxConfigBase::Get()->DeleteEntry("/UpdateLastCheck");
        wxConfigBase::Get()->Flush();
        server.push(testsupport::answer(200, manifest));  // the check after start-up
        server.push(slow);
        const int before = server.connections();
        guitest::DialogScript dialogs(wxID_YES);  // "Download and install it now?"
        const std::string theme = closeMeanwhile ? "dark" : "light";
        open({"--game-dir", game.string(), "--test-installations", "none"}, theme);
        wxMenuItem* item = frame->GetMenuBar()->FindItem(kIdCheckForUpdates);
        ASSERT_TRUE(guitest::pumpUntil([&] { return item->GetItemLabelText() == "Install update 1.5.0..."; }, 30000));

        const auto start = std::chrono::steady_clock::now();
        pressHelpCheck();
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
                  1000);
        ASSERT_EQ(dialogs.seen.size(), 1u);
        EXPECT_EQ(dialogs.seen[0].title, "Install update");
        ASSERT_TRUE(guitest::pumpUntil([&] { return server.connections() >= before + 2; }, 10000));
        wxGenericProgressDialog* progress = progressDialog();
        ASSERT_NE(progress, nullptr);
        bool answered = false;
        frame->CallAfter([&] { answered = true; });
        EXPECT_TRUE(guitest::pumpUntil([&] { return answered; }, 1000));
        EXPECT_FALSE(anyOnThisThread()) << "the installer was asked for from the GUI thread";
        // The bytes show in the dialog as they come.
        EXPECT_TRUE(guitest::pumpUntil([&] { return progress->GetValue() > 0; }, 5000));
        // (A dialog that has not drawn yet gives a blank picture.)
        EXPECT_TRUE(guitest::pumpUntil(
            [&] { return guitest::savePicture(progress, guitest::shotsFolder() / ("update_download_" + theme + ".png")); },
            3000));

        const auto stopped = std::chrono::steady_clock::now();
        if (closeMeanwhile) {
            const long long took = guitest::closeAndWait(frame, 10000);
            ASSERT_GE(took, 0) << "the window did not close";
            EXPECT_LT(took, 2000) << "closing waited for the download";
            EXPECT_EQ(progressDialog(), nullptr);
        } else {
            wxButton* cancel = dynamic_cast<wxButton*>(progress->FindWindow(wxID_CANCEL));
            ASSERT_NE(cancel, nullptr);
            guitest::click(cancel);
            ASSERT_TRUE(guitest::pumpUntil([&] { return dialogs.seen.size() >= 2; }, 10000));
            EXPECT_EQ(dialogs.seen[1].message, "The download was cancelled.");
            EXPECT_EQ(progressDialog(), nullptr);
            EXPECT_TRUE(frame->IsEnabled());
            guitest::destroyFrame(frame);
        }
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count(),
                  4000)
            << "the download ran on";
        EXPECT_FALSE(fs::exists(dir / "updates" / update::installerName("1.5.0")));
    }
}

}  // namespace
}  // namespace apptest
