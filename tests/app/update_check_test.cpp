// The update check of the main window against a loopback release feed that
// offers a newer release: the check after start-up, Help > "Check for
// updates...", the honest text of a build without a trusted root, no
// download, and no request ever made on the GUI thread.
#include <mutex>
#include <thread>

#include <wx/menu.h>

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

}  // namespace
}  // namespace apptest
