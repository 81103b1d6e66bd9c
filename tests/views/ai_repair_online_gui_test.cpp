// The AI Repair view against the loopback AI Repair service and sign-in
// server, in the real main window under Xvfb: what the confirmation shows
// byte for byte, Send, the answer while it is written, the suggested plan
// listed and selected, "Repair..." with its "done" report delivered; the
// tenth follow-up and the closed conversation; "Stop waiting"; F5 fetching an
// answer that was left waiting; closing the window during a stalled call.
// Every request goes through a transport that counts calls made on the GUI
// thread: there must be none.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_fixture.h"
#include "online/account.h"
#include "selftest/test_files.h"
#include "support/ai_service_fixture.h"
#include "ui/control_helpers.h"
#include "ui/game_check.h"
#include "ui/native.h"
#include "ui/view_task.h"
#include "views/account_panel.h"
#include "online/ai_repair_connection.h"
#include "online/ai_repair_reports.h"
#include "views/ai_repair_gui_finders.h"
#include "views/ai_repair_panel.h"
#include "online/ai_repair_store.h"
#include "views/ai_repair_view_texts.h"

namespace apptest {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<Ms>(Clock::now() - start).count();
}

std::string planFor(const std::string& planId, const std::string& target) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    return nlohmann::json{{"schemaVersion", 1},
                          {"planId", planId},
                          {"analysisId", "00000000-0000-4000-8000-000000000001"},
                          {"createdAt", selftest::utcNowIso(now - 60)},
                          {"expiresAt", selftest::utcNowIso(now + 3600)},
                          {"actions", nlohmann::json::array({{{"type", "plugin.disable"}, {"target", target}}})},
                          {"cause", "Broken crashes the game"},
                          {"risk", "medium"},
                          {"explanation", "Turn it off."}}
        .dump();
}

constexpr const char* kPlanId = "66666666-6666-4666-8666-666666666666";

// The program's transport, counting the requests made on the GUI thread.
class WatchedTransport : public nethttp::Transport {
public:
    WatchedTransport(std::unique_ptr<nethttp::Transport> inner, std::shared_ptr<std::atomic<int>> onGuiThread)
        : inner_(std::move(inner)), onGuiThread_(std::move(onGuiThread)) {}
    nethttp::Response request(const nethttp::Request& request) override {
        note();
        return inner_->request(request);
    }
    nethttp::Response requestStreaming(const nethttp::Request& request, const nethttp::Sink& sink,
                                       const std::atomic<bool>* cancel) override {
        note();
        return inner_->requestStreaming(request, sink, cancel);
    }

private:
    void note() {
        if (wxIsMainThread()) ++*onGuiThread_;
    }
    std::unique_ptr<nethttp::Transport> inner_;
    std::shared_ptr<std::atomic<int>> onGuiThread_;
};

// How late a thread that sleeps 5 ms at a time wakes up, summed while it
// runs: what the machine's load, not the program, adds to a measured time.
class LoadGauge {
public:
    LoadGauge()
        : thread_([this] {
              while (!stop_) {
                  const auto before = Clock::now();
                  std::this_thread::sleep_for(Ms(5));
                  const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before) -
                                    std::chrono::microseconds(5000);
                  if (late.count() > 0) lateUs_ += late.count();
              }
          }) {}
    ~LoadGauge() {
        stop_ = true;
        thread_.join();
    }
    long long lateMs() const { return lateUs_.load() / 1000; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> lateUs_{0};
    std::thread thread_;
};

// A service call that never answers (the server waits 30 s, or until it is stopped).
std::optional<testsupport::ServerScript> stall() {
    testsupport::ServerScript script;
    script.steps = {testsupport::ServerStep::pause(30000)};
    return script;
}

class GuiAiRepairOnline : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Repair, Undo and Restore look for a running game before they go
        // on: made at once here, so that a click is followed by its dialogs.
        ui::GameRunCheck::lookAtOnceForTesting() = true;
        // A main window of a test run earlier in this program keeps its store
        // folder for the whole process, and with it no service client: the
        // service is asked only with the user's own store.
        airepair::setAiRepairDataDirOverride({});
        airepair::setAiRepairSampleDir({});
        newService();
    }
    // A fresh loopback service that connections made from now on reach.
    void newService() {
        fixture = std::make_unique<testsupport::AiServiceFixture>();
        auto* f = fixture.get();
        auto counter = onGuiThread;
        airepair::AiConnection::setTestServices([f, counter] {
            airepair::AiConnection::Services s;
            s.transport = std::make_unique<WatchedTransport>(
                std::make_unique<nethttp::WinHttpTransport>(f->route()), counter);
            s.config = f->signInConfig();
            s.apiBase = testsupport::AiServiceFixture::kApiBase;
            return s;
        });
    }
    void TearDown() override {
        EXPECT_EQ(onGuiThread->load(), 0) << "service calls made on the GUI thread";
        AppTest::TearDown();
        ui::GameRunCheck::lookAtOnceForTesting() = false;
        airepair::AiConnection::setTestServices(nullptr);
        fixture.reset();
    }
    // The main window signed in, showing the AI Repair view of a Legacy folder.
    // settle waits for the view to be idle; leave it out when the view starts
    // a call on opening that the test keeps waiting.
    void openView(const std::string& theme = "light", bool settle = true) {
        game = legacyFolder();
        dir.write("game/plugins/Broken.dll", "broken");
        open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()}, theme);
        auto* account = static_cast<AccountPanel*>(frame->view(kAccountView));
        ASSERT_TRUE(account->keepsState());
        fs::create_directories(account->stateFile().parent_path());
        account::State state;
        state.subject = "subject-1";
        state.displayName = "Erik";
        state.refreshToken = "refresh-1";
        state.generation = 1;
        ASSERT_TRUE(account::StateFile(account->stateFile()).save(state));
        frame->selectView(kAiRepairView);
        view = static_cast<AiRepairPanel*>(frame->view(kAiRepairView));
        if (settle) ASSERT_TRUE(idle());
        question = namedText(view, aiview::tr("What is the problem?"));
        conversation = namedText(view, aiview::tr("Conversation"));
        ASSERT_NE(question, nullptr);
        ASSERT_NE(conversation, nullptr);
        std::vector<wxListCtrl*> lists;
        childrenOfType(view, lists);
        ASSERT_EQ(lists.size(), 2u);
        suggestions = lists[0];
    }
    bool idle(int ms = 30000) {
        return guitest::pumpUntil([this] { return !view->isBusy(); }, ms) && (guitest::pump(30), true);
    }
    wxButton* button(const char* label) { return buttonLabelled(view, aiview::tr(label)); }
    void press(const char* label) {
        wxButton* b = button(label);
        ASSERT_NE(b, nullptr) << label;
        ASSERT_TRUE(b->IsShownOnScreen() && b->IsEnabled()) << label;
        guitest::click(b);
    }
    void type(const wxString& text) {
        question->SetValue(text);  // with its text event, as typing does
        guitest::pump(20);
    }
    void refresh() {
        wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
        frame->GetEventHandler()->ProcessEvent(f5);
    }
    // Starts a new analysis of `text` and waits until the service has it.
    void askAndWaitForTheService(const char* text) {
        type(text);
        press("Analyse...");
        ASSERT_TRUE(guitest::pumpUntil([this] { return fixture->analyses().size() == 1; }, 20000));
    }
    std::size_t waitingFiles() const { return airepair::listFiles(airepair::analysesDir(), ".json").size(); }
    ui::ProgressRow* progressRow() {
        std::vector<ui::ProgressRow*> rows;
        childrenOfType(view, rows);
        return rows.size() == 1 ? rows[0] : nullptr;
    }
    // Some shown text of the view holds `part`.
    bool shows(const wxString& part) {
        std::vector<wxStaticText*> texts;
        childrenOfType(view, texts);
        for (wxStaticText* t : texts)
            if (t->IsShown() && t->GetLabel().Contains(part)) return true;
        return false;
    }
    // The service keeps every `method` call whose path starts with
    // `pathStart` (and holds `part`) waiting; the flag says one came.
    std::shared_ptr<std::atomic<bool>> stallCalls(const std::string& method, const std::string& pathStart,
                                                  const std::string& part = {}) {
        auto stalled = std::make_shared<std::atomic<bool>>(false);
        fixture->set([=](auto& b) {
            b.intercept = [=](const testsupport::AiServiceFixture::Call& call)
                -> std::optional<testsupport::ServerScript> {
                if (call.method != method || call.path.rfind(pathStart, 0) != 0 ||
                    call.path.find(part) == std::string::npos || call.path.find("/stream") != std::string::npos)
                    return std::nullopt;
                *stalled = true;
                testsupport::ServerScript script;
                script.steps = {testsupport::ServerStep::pause(30000)};
                return script;
            };
        });
        return stalled;
    }
    void answerAll() {
        fixture->set([](auto& b) {
            b.pollsUntilFinal = 0;
            b.intercept = nullptr;
        });
    }
    int posts() const {
        int n = 0;
        for (const auto& c : fixture->calls())
            if (c.method == "POST" && c.path.rfind("/analyses", 0) == 0) ++n;
        return n;
    }
    void setClientSize(const wxSize& size) {
        frame->SetClientSize(frame->FromDIP(size));
        guitest::pump(200);
    }
    // Closes the main window as its close button does and waits until it is
    // gone; the milliseconds that took.
    long long closeWindow() {
        const long long took = guitest::closeAndWait(frame);
        return took < 0 ? 30000 : took;
    }

    std::unique_ptr<testsupport::AiServiceFixture> fixture;
    std::shared_ptr<std::atomic<int>> onGuiThread = std::make_shared<std::atomic<int>>(0);
    fs::path game;
    AiRepairPanel* view = nullptr;
    wxTextCtrl* question = nullptr;
    wxTextCtrl* conversation = nullptr;
    wxListCtrl* suggestions = nullptr;
};

// Shows a modal dialog until the window manager has mapped it on top, takes
// its picture, then presses `answer`.
class PictureThenAnswer : public wxTimer {
public:
    PictureThenAnswer(wxDialog* dialog, std::filesystem::path file, int answer, bool& saved)
        : dialog_(dialog), file_(std::move(file)), answer_(answer), saved_(saved) {
        Start(20);
    }
    void Notify() override {
        const unsigned long mine = guitest::xWindowOf(dialog_);
        const bool shown = mine && ui::native::isMapped(dialog_) && guitest::activeWindow() == mine;
        if (shown) ++settled_;
        if (settled_ < 10 && ++ticks_ < 500) return;
        // A message box on top in GTK's own modal loop can still be waiting for
        // its layout here (drawn, it would come out blank): lay it out at the
        // size it has.
        guitest::layOutNow(dialog_);
        saved_ = guitest::savePicture(dialog_, file_);
        if (!saved_ && ++ticks_ < 500) return;
        Stop();
        guitest::answerDialog(dialog_, answer_);
    }

private:
    wxDialog* dialog_;
    std::filesystem::path file_;
    int answer_;
    bool& saved_;
    int ticks_ = 0, settled_ = 0;
};

class GuiAiRepairOnlineRoad : public GuiAiRepairOnline, public ::testing::WithParamInterface<const char*> {};

TEST_P(GuiAiRepairOnlineRoad, AskSeeWhatIsSentReadTheAnswerAndCarryOutThePlan) {
    const std::string theme = GetParam();
    fixture->set([](auto& b) {
        b.pollsUntilFinal = 1;
        b.cause = "Broken crashes the game";
        b.explanation = "Turn Broken off.";
        b.partials = {"Turn", "Turn Broken"};
        b.planJson = planFor(kPlanId, "plugins/Broken.dll");
    });
    openView(theme);
    dir.write("game/RagePluginHook.log", "[09:59] Loading " + (game / "plugins" / "Broken.dll").string() + "\n");
    guitest::DialogScript script(wxID_YES);
    std::string paneText, dialogTitle;
    bool paneCollapsed = false;
    script.push([&](wxDialog* dialog) {
        dialogTitle = dialog->GetTitle().utf8_string();
        if (wxTextCtrl* pane = namedText(dialog, aiview::tr("This is sent (names, addresses and keys are masked):")))
            paneText = pane->GetValue().utf8_string();
        std::vector<wxCollapsiblePane*> panes;
        childrenOfType(dialog, panes);
        paneCollapsed = panes.size() == 1 && panes[0]->IsCollapsed();
        return static_cast<int>(wxID_OK);
    });
    view->askAbout("The game crashes", "[10:00] Broken.dll failed in " + game.string() + "\n");
    guitest::pump(20);
    press("Analyse...");

    // The confirmation (after the service's limits came) showed exactly what
    // went out: the masked log's end and the lines around the finding after it.
    ASSERT_TRUE(guitest::pumpUntil([&] { return !dialogTitle.empty(); }, 20000));
    EXPECT_EQ(dialogTitle, "Send to the AI service?");
    EXPECT_TRUE(paneCollapsed);
    // The log's own text, the game folder masked: its names keep the
    // system's separator.
#ifdef _WIN32
    const std::string loaded = "[09:59] Loading <game>\\plugins\\Broken.dll\n";
#else
    const std::string loaded = "[09:59] Loading <game>/plugins/Broken.dll\n";
#endif
    const std::string excerpt =
        loaded + "\n\n--- Lines around the finding ---\n"
        "[10:00] Broken.dll failed in <game>\n";
    EXPECT_EQ(paneText, "Question: The game crashes\n\n"
                        "Game build: unknown\n"
                        "Corvane: unknown\n"
                        "Plugin files: 1\n"
                        "  plugins/Broken.dll\n"
                        "\n"
                        "End of RagePluginHook.log (" +
                            std::to_string(excerpt.size()) + " bytes):\n" + excerpt);
    ASSERT_TRUE(guitest::pumpUntil([this] { return fixture->analyses().size() == 1; }, 20000));
    const auto sent = fixture->analyses();
    const nlohmann::json body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body.value("question", ""), "The game crashes");
    EXPECT_EQ(body.value("logExcerpt", ""), excerpt);
    EXPECT_EQ(sent[0].body.find(game.string()), std::string::npos);
    EXPECT_TRUE(question->GetValue().empty());

    // The answer shows while it is written, then the plan is listed and selected.
    EXPECT_TRUE(guitest::pumpUntil(
        [this] { return conversation->GetValue().Contains("AI Repair (writing):\nCause: Broken crashes the game"); },
        20000))
        << conversation->GetValue();
    EXPECT_TRUE(button("Stop waiting")->IsShownOnScreen());
    ASSERT_TRUE(idle());
    ASSERT_TRUE(guitest::pumpUntil([this] { return suggestions->GetItemCount() == 1; }, 20000));
    guitest::pump(100);
    EXPECT_EQ(conversation->GetValue(),
              "You: The game crashes\nAI Repair:\nCause: Broken crashes the game\nTurn Broken off.\n\n");
    EXPECT_EQ(ui::selectedRow(suggestions), 0);
    EXPECT_EQ(suggestions->GetItemText(0, 0), "Broken crashes the game");
    EXPECT_TRUE(namedText(view, aiview::tr("What the repair does"))->GetValue().Contains("plugins/Broken.dll.disabled"));
    EXPECT_TRUE(button("Decline...")->IsShownOnScreen());
    EXPECT_TRUE(button("Ask...")->IsShownOnScreen());
    EXPECT_FALSE(button("Stop waiting")->IsShown());
    EXPECT_EQ(ui::native::accessibleName(question), aiview::tr("Follow-up question"));
    EXPECT_EQ(question->GetName(), aiview::tr("What is the problem?"));
    for (const wxSize size : {wxSize(1100, 720), wxSize(940, 600)}) {
        setClientSize(size);
        expectCardsAndControlsApart(view, suggestions, "the answer at " + std::to_string(size.GetWidth()));
        EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / ("ai_repair_conversation_" + theme + "_" +
                                                                          std::to_string(size.GetWidth()) + ".png")));
    }

    // "Repair..." asks first: No at the minimum size changes nothing; Yes at
    // the default size carries the plan out and delivers its "done" report.
    std::vector<std::unique_ptr<PictureThenAnswer>> watchers;
    bool savedSmall = false, savedLarge = false;
    auto pictureAndAnswer = [&](const std::string& size, int answer, bool& saved) {
        return [&, size, answer](wxDialog* dialog) {
            watchers.push_back(std::make_unique<PictureThenAnswer>(
                dialog, guitest::shotsFolder() / ("ai_repair_confirm_repair_" + theme + "_" + size + ".png"), answer,
                saved));
            return static_cast<int>(wxID_NONE);
        };
    };
    script.push(pictureAndAnswer("940", wxID_NO, savedSmall));
    press("Repair...");
    EXPECT_TRUE(savedSmall);
    EXPECT_TRUE(script.saw("AI Repair", "Repair now? 2 files are changed, and the repair can be undone."));
    EXPECT_TRUE(fs::exists(game / "plugins/Broken.dll"));
    EXPECT_TRUE(fixture->outcomes().empty());

    setClientSize(wxSize(1100, 720));
    script.push(pictureAndAnswer("1100", wxID_YES, savedLarge));
    press("Repair...");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(savedLarge);
    EXPECT_FALSE(fs::exists(game / "plugins/Broken.dll"));
    EXPECT_TRUE(fs::exists(game / "plugins/Broken.dll.disabled"));
    EXPECT_TRUE(script.saw("The repair was carried out", "_repair/"));
    const auto outcomes = fixture->outcomes();
    ASSERT_EQ(outcomes.count(kPlanId), 1u);
    ASSERT_EQ(outcomes.at(kPlanId).size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(outcomes.at(kPlanId).back()).value("outcome", ""), "done");
    EXPECT_TRUE(airepair::listFiles(airepair::outcomesDir(), ".json").empty());
    EXPECT_EQ(suggestions->GetItemText(0, 3), aiview::tr("Carried out"));
    EXPECT_EQ(posts(), 1);

    // With the conversation, the status line and the note all shown, what the
    // repair does keeps room for several lines at the default size and the
    // smallest (a longer text scrolls in it), below the whole card.
    wxTextCtrl* details = namedText(view, aiview::tr("What the repair does"));
    for (const wxSize size : {wxSize(1100, 720), wxSize(940, 600)}) {
        setClientSize(size);
        guitest::pump(100);
        EXPECT_GE(details->GetClientSize().GetHeight(), 4 * details->GetCharHeight()) << size.x;
        expectCardsAndControlsApart(view, suggestions, "carried out at " + std::to_string(size.GetWidth()));
        EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / ("ai_repair_carried_out_" + theme + "_" +
                                                                          std::to_string(size.GetWidth()) + ".png")));
    }
}

INSTANTIATE_TEST_SUITE_P(GuiAiRepairThemes, GuiAiRepairOnlineRoad, ::testing::Values("light", "dark"));

// A test run's window keeps the AI data beside its snapshot folder, where
// the view has no service client; once it is closed, a window opened later
// in the same process has the user's own store and reaches the service.
TEST_F(GuiAiRepairOnline, ATestRunWindowGivesTheUsersStoreBackWhenItCloses) {
    game = legacyFolder();
    open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string(), "--layout-test",
          (dir / "report.txt").string()});
    EXPECT_EQ(airepair::aiRepairDataDir(), dir / "ai_repair_by_test");
    closeWindow();
    ASSERT_EQ(frame, nullptr);
    EXPECT_FALSE(airepair::aiRepairDataDirOverridden());
    EXPECT_EQ(airepair::aiRepairDataDir(), dir / "data" / "vintrel" / "ai_repair");

    openView();
    guitest::DialogScript script(wxID_YES);
    script.push(wxID_OK);  // Send
    askAndWaitForTheService("The game crashes");
    EXPECT_EQ(posts(), 1);
}

TEST_F(GuiAiRepairOnline, TheTenthFollowUpIsAskedAndThenTheConversationIsClosed) {
    openView();
    guitest::DialogScript script(wxID_YES);
    script.push(wxID_OK);  // Send
    type("First");
    press("Analyse...");
    ASSERT_TRUE(idle());
    ASSERT_TRUE(guitest::pumpUntil([this] { return conversation->IsShown(); }, 20000));
    // Nine follow-ups already asked in it.
    const auto files = airepair::listFiles(airepair::conversationsDir(), ".json");
    ASSERT_EQ(files.size(), 1u);
    airepair::Conversation c;
    ASSERT_TRUE(airepair::readConversation(files[0], c));
    for (int i = 1; i <= 9; ++i) c.followups.push_back({"Q" + std::to_string(i), "", "A" + std::to_string(i)});
    ASSERT_TRUE(airepair::saveConversation(c));
    frame->selectView(kLibraryView);
    frame->selectView(kAiRepairView);
    ASSERT_TRUE(idle());
    guitest::pump(100);
    EXPECT_EQ(ui::native::accessibleName(question), aiview::tr("Follow-up question"));
    EXPECT_TRUE(conversation->GetValue().Contains("You: Q9\nAI Repair:\nA9\n"));

    // A question naming the game folder is masked, and the box says which follow-up it is.
    type("Still broken in " + wxString::FromUTF8(game.string()));
    const std::size_t seenBefore = script.seen.size();
    press("Ask...");
    ASSERT_TRUE(guitest::pumpUntil([&] { return script.seen.size() > seenBefore; }, 20000));
    EXPECT_TRUE(script.saw("Send to the AI service?", "Follow-up question 10 of 10"));
    EXPECT_TRUE(script.saw("Send to the AI service?", "Still broken in <game>"));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(guitest::pumpUntil(
        [this] {
            return conversation->GetValue().Contains(
                "This conversation is closed. The next question starts a new analysis.");
        },
        20000))
        << conversation->GetValue();
    ASSERT_EQ(fixture->analyses().size(), 2u);
    EXPECT_EQ(fixture->analyses()[1].followupOf, c.analysisId);
    EXPECT_EQ(fixture->analyses()[1].body.find(game.string()), std::string::npos);
    EXPECT_TRUE(conversation->GetValue().Contains("You: Still broken in <game>\n"));

    // No eleventh: the next question is a new analysis.
    EXPECT_TRUE(button("Analyse...")->IsShownOnScreen());
    EXPECT_EQ(button("Ask..."), nullptr);
    EXPECT_EQ(ui::native::accessibleName(question), aiview::tr("What is the problem?"));
    script.push(wxID_CANCEL);
    type("Another one");
    const std::size_t seen = script.seen.size();
    press("Analyse...");
    ASSERT_TRUE(guitest::pumpUntil([&] { return script.seen.size() > seen; }, 20000));
    EXPECT_EQ(script.seen.back().title, "Send to the AI service?");
    EXPECT_EQ(fixture->analyses().size(), 2u);
}

// "Stop waiting" while the job waits between polls and while a poll is
// stalled: the view shows it has stopped without the job polling again or
// the stalled poll being answered, and the time it took is recorded beside
// what the machine's load added (the program's own part is within 100 ms: a
// wait sees the flag within 20 ms, and the job's end is posted to the view at
// once). The
// request stays waiting, and F5 fetches its answer by the analysis id the job
// kept: nothing is posted again.
TEST_F(GuiAiRepairOnline, StopWaitingEndsTheCallAtOnceAndF5FetchesTheAnswer) {
    struct Row {
        const char* where;
        bool stallPolls;
    };
    const Row rows[] = {{"between polls", false}, {"in a stalled poll", true}};
    openView();
    guitest::DialogScript script(wxID_OK);
    int asked = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        fixture->set([&](auto& b) {
            b.pollsUntilFinal = 1000000;
            b.intercept = nullptr;
            if (row.stallPolls)
                b.intercept = [](const testsupport::AiServiceFixture::Call& call)
                    -> std::optional<testsupport::ServerScript> {
                    if (call.method == "GET" && call.path.rfind("/analyses/", 0) == 0 &&
                        call.path.find("/stream") == std::string::npos)
                        return stall();
                    return std::nullopt;
                };
        });
        auto polls = [this] {
            int n = 0;
            for (const auto& c : fixture->calls())
                if (c.method == "GET" && c.path.rfind("/analyses/0", 0) == 0 &&
                    c.path.find("/stream") == std::string::npos)
                    ++n;
            return n;
        };
        // The earlier row's F5 fetch is a GET of the analysis too: this job's
        // first poll is the first one after what was counted here.
        const int pollsOfEarlierRows = polls();
        type("It crashes " + std::to_string(++asked));
        press("Analyse...");
        ASSERT_TRUE(guitest::pumpUntil([&] { return polls() > pollsOfEarlierRows; }, 20000));
        guitest::pump(row.stallPolls ? 300 : 700);
        ASSERT_TRUE(view->isBusy());
        wxButton* stop = button("Stop waiting");
        ASSERT_TRUE(stop && stop->IsShownOnScreen());

        LoadGauge load;
        const int pollsBefore = polls();
        const auto pressed = Clock::now();
        guitest::click(stop);
        const bool disabledAtOnce = !stop->IsEnabled();
        while (stop->IsShown() && msSince(pressed) < 10000) guitest::pump(1);
        const long long took = msSince(pressed);
        EXPECT_TRUE(disabledAtOnce);
        // Stopped inside the 2 s wait or the 30 s stall, not at their end.
        EXPECT_FALSE(stop->IsShown());
        EXPECT_EQ(polls(), pollsBefore);
        RecordProperty(row.stallPolls ? "stop_in_stalled_poll_ms" : "stop_between_polls_ms", static_cast<int>(took));
        std::printf("Stop waiting %s: %lld ms, of which the machine's load added %lld ms\n", row.where, took,
                    load.lateMs());
        ASSERT_TRUE(idle(5000));
        EXPECT_EQ(waitingFiles(), 1u);

        // F5 fetches the answer that was left waiting, by its analysis id.
        fixture->set([](auto& b) {
            b.pollsUntilFinal = 0;
            b.intercept = nullptr;
        });
        refresh();
        ASSERT_TRUE(guitest::pumpUntil([this] { return conversation->IsShown() && !view->isBusy(); }, 30000));
        guitest::pump(100);
        EXPECT_TRUE(conversation->GetValue().Contains("You: It crashes " + std::to_string(asked)))
            << conversation->GetValue();
        EXPECT_EQ(posts(), asked);
        EXPECT_EQ(waitingFiles(), 0u);
        // The next question starts a new analysis.
        guitest::DialogScript yes(wxID_YES);
        press("New analysis...");
        ASSERT_TRUE(idle());
    }
}

// Closing the main window while the service keeps a find, a submit or a poll
// waiting: the window is gone within a second, and the request stays saved,
// to be found again by its key. A find runs when a saved request is fetched,
// as the view's task in its progress row.
TEST_F(GuiAiRepairOnline, ClosingTheWindowDuringAStalledCallReturnsWithinASecond) {
    struct Row {
        const char* call;
        const char* method;
        const char* pathStart;
    };
    const Row rows[] = {
        {"find", "GET", "/analyses?idempotencyKey="},
        {"submit", "POST", "/analyses"},
        {"poll", "GET", "/analyses/0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        newService();
        fixture->set([](auto& b) { b.pollsUntilFinal = 1000000; });
        auto stalled = stallCalls(row.method, row.pathStart);
        const bool find = std::string(row.call) == "find";
        std::string key;
        if (find) {
            // A request saved by an earlier run: it is looked up by its key first.
            airepair::WaitingAnalysis w;
            ASSERT_TRUE(airepair::newWaitingAnalysis(R"({"question":"Earlier","locale":"en"})",
                                                     static_cast<std::int64_t>(std::time(nullptr)), "", "", w));
            ASSERT_TRUE(airepair::saveWaitingAnalysis(w));
            key = w.key;
        }
        // With a saved request the view starts fetching it as it opens, and
        // that fetch is the call kept waiting: the view cannot be idle.
        openView("light", !find);
        if (find) {
            ASSERT_TRUE(guitest::pumpUntil([&] { return stalled->load(); }, 20000));
            EXPECT_EQ(progressRow()->statusLine()->GetLabel(), aiview::tr("Getting the answer from the AI service..."));
        } else {
            guitest::DialogScript script(wxID_OK);
            type("It crashes");
            press("Analyse...");
            ASSERT_TRUE(guitest::pumpUntil([&] { return stalled->load(); }, 20000));
        }
        guitest::pump(300);
        ASSERT_TRUE(view->isBusy());
        LoadGauge load;
        const long long closing = closeWindow();
        EXPECT_LE(closing, 1000 + load.lateMs()) << "load added " << load.lateMs() << " ms";
        EXPECT_EQ(frame, nullptr);
        // The request stays saved, to be found again by its key.
        EXPECT_EQ(waitingFiles(), 1u);
        if (find) {
            EXPECT_EQ(fixture->postsOfKey(key), 0);
        }
        for (const auto& file : airepair::listFiles(airepair::analysesDir(), ".json")) fs::remove(file);
    }
}

// Each request to the AI service runs as the view's task in its progress
// row: while the service keeps it waiting, the row shows it with Cancel and
// the buttons that send are off; Cancel ends the request within a second
// (the program's part; the machine's load is measured beside it), with no
// box, and what it was for is still to be done; asked again without the
// wait, its answer lands. The calls: the limits before an analysis, the
// fetch of an answer left waiting, the answer to "Did it help?", and the
// sending of a repair's result.
TEST_F(GuiAiRepairOnline, EachServiceCallRunsInTheRowAndCancelEndsIt) {
    openView();
    guitest::DialogScript script(wxID_OK);
    ui::ProgressRow* row = progressRow();
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->IsShown());
    // Waits for the stalled call, checks the row and the buttons, presses Cancel.
    auto cancelStalled = [&](const std::shared_ptr<std::atomic<bool>>& stalled, const wxString& status,
                             std::vector<const char*> off) {
        ASSERT_TRUE(guitest::pumpUntil([&] { return stalled->load(); }, 20000));
        guitest::pump(200);
        ASSERT_TRUE(view->isBusy());
        EXPECT_TRUE(row->IsShownOnScreen());
        EXPECT_EQ(row->statusLine()->GetLabel(), status);
        ASSERT_TRUE(row->cancelButton()->IsEnabled());
        for (const char* label : off)
            if (wxButton* b = button(label)) EXPECT_FALSE(b->IsEnabled()) << label;
        // The window answers meanwhile.
        bool answered = false;
        frame->CallAfter([&] { answered = true; });
        EXPECT_TRUE(guitest::pumpUntil([&] { return answered; }, 1000));
        const std::size_t boxes = script.seen.size();
        LoadGauge load;
        const auto pressed = Clock::now();
        guitest::click(row->cancelButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isBusy(); }, 10000));
        const long long took = msSince(pressed);
        EXPECT_LE(took, 1000 + load.lateMs()) << "load added " << load.lateMs() << " ms";
        std::printf("Cancel of \"%s\": %lld ms, of which the machine's load added %lld ms\n",
                    status.utf8_string().c_str(), took, load.lateMs());
        EXPECT_FALSE(row->IsShown());
        EXPECT_EQ(script.seen.size(), boxes);
    };

    // The limits before an analysis: nothing is asked or sent.
    type("It crashes");
    auto stalledLimits = stallCalls("GET", "/limits");
    press("Analyse...");
    cancelStalled(stalledLimits, aiview::tr("Contacting the AI service..."), {"Analyse..."});
    EXPECT_EQ(question->GetValue(), "It crashes");
    EXPECT_TRUE(fixture->analyses().empty());
    EXPECT_TRUE(button("Analyse...")->IsEnabled());

    // Asked again, the confirmation comes and the analysis is made; its
    // answer is left waiting.
    fixture->set([](auto& b) {
        b.pollsUntilFinal = 1000000;
        b.intercept = nullptr;
    });
    press("Analyse...");
    ASSERT_TRUE(guitest::pumpUntil([this] { return fixture->analyses().size() == 1; }, 20000));
    EXPECT_TRUE(script.saw("Send to the AI service?", ""));
    ASSERT_TRUE(guitest::pumpUntil([this] { return button("Stop waiting")->IsShownOnScreen(); }, 20000));
    press("Stop waiting");
    ASSERT_TRUE(idle(5000));
    EXPECT_EQ(waitingFiles(), 1u);

    // The fetch of the answer left waiting (F5): it stays waiting.
    auto stalledPoll = stallCalls("GET", "/analyses/0");
    refresh();
    cancelStalled(stalledPoll, aiview::tr("Getting the answer from the AI service..."), {"Analyse..."});
    EXPECT_EQ(waitingFiles(), 1u);
    answerAll();
    refresh();
    ASSERT_TRUE(guitest::pumpUntil([this] { return conversation->IsShown() && !view->isBusy(); }, 30000));
    guitest::pump(100);
    EXPECT_TRUE(conversation->GetValue().Contains("You: It crashes")) << conversation->GetValue();
    EXPECT_EQ(waitingFiles(), 0u);
    EXPECT_EQ(posts(), 1);

    // "Did it help?": the "Thank you" comes only when the service has it.
    const wxString thanks = aiview::tr("Thank you. The AI service was told that the answer solved the problem.");
    script.push(wxID_YES);
    auto stalledFeedback = stallCalls("POST", "/analyses/", "/feedback");
    press("Did it help?...");
    cancelStalled(stalledFeedback, aiview::tr("Contacting the AI service..."), {"Did it help?...", "Ask...", "New analysis..."});
    EXPECT_FALSE(shows(thanks));
    answerAll();
    script.push(wxID_YES);
    press("Did it help?...");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(shows(thanks));

    // The result of a repair: it stays queued, and the next F5 sends it.
    ASSERT_TRUE(airepair::queueOutcome(airepair::outcomesDir(), aiapi::OutcomeReport::cancelled(kPlanId)));
    auto stalledReport = stallCalls("POST", "/plans/");
    refresh();
    cancelStalled(stalledReport, aiview::tr("Sending the result to the AI service..."), {"Ask..."});
    EXPECT_EQ(airepair::listFiles(airepair::outcomesDir(), ".json").size(), 1u);
    EXPECT_TRUE(fixture->outcomes().empty());
    answerAll();
    refresh();
    ASSERT_TRUE(guitest::pumpUntil([this] { return fixture->outcomes().count(kPlanId) == 1; }, 20000));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(airepair::listFiles(airepair::outcomesDir(), ".json").empty());
}

// A request to the service held in the view's task, light and dark: the row
// shows whole at the window's default and smallest size.
TEST_F(GuiAiRepairOnline, ARunningServiceCallShowsItsRowAtEverySize) {
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        openView(theme);
        guitest::DialogScript script(wxID_CANCEL);
        type("It crashes");
        {
            guitest::HeldJobs held;
            press("Analyse...");
            ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
            EXPECT_EQ(progressRow()->statusLine()->GetLabel(), aiview::tr("Contacting the AI service..."));
            guitest::expectRunningRowAtEverySize(frame, progressRow(), "ai_repair_call_" + theme + "_running");
            guitest::click(progressRow()->cancelButton());
            ASSERT_TRUE(idle());
        }
        EXPECT_TRUE(script.seen.empty());
        closeWindow();
        ASSERT_EQ(frame, nullptr);
    }
}

// An analysis waiting for its answer, light and dark, runs as the view's
// task: the row shows it whole with Cancel at the window's default and
// smallest size, beside the answer written so far and "Stop waiting", and the
// buttons that send or change are off. The row's Cancel, pressed or by Esc
// from the question box, stops waiting as "Stop waiting" does: at once, with
// no box and no further poll, and the request stays saved.
TEST_F(GuiAiRepairOnline, AWaitingAnalysisShowsInTheRowAndItsCancelStopsWaiting) {
    struct Row {
        const char* theme;
        bool byEscape;
    };
    for (const Row& r : {Row{"light", false}, Row{"dark", true}}) {
        SCOPED_TRACE(r.theme);
        newService();
        fixture->set([](auto& b) {
            b.pollsUntilFinal = 1000000;
            b.cause = "Broken crashes the game";
            b.explanation = "Turn Broken off.";
            b.partials = {"Turn", "Turn Broken"};
        });
        openView(r.theme);
        guitest::DialogScript script(wxID_OK);  // Send
        type("It crashes");
        press("Analyse...");
        ASSERT_TRUE(guitest::pumpUntil(
            [this] {
                return conversation->GetValue().Contains("AI Repair (writing):\nCause: Broken crashes the game");
            },
            20000))
            << conversation->GetValue();
        ui::ProgressRow* row = progressRow();
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(view->isBusy());
        EXPECT_TRUE(row->IsShownOnScreen());
        EXPECT_EQ(row->statusLine()->GetLabel(), aiview::tr("Waiting for the answer..."));
        EXPECT_TRUE(row->cancelButton()->IsEnabled());
        wxButton* stop = button("Stop waiting");
        ASSERT_NE(stop, nullptr);
        EXPECT_TRUE(stop->IsShownOnScreen() && stop->IsEnabled());
        EXPECT_FALSE(button("Analyse...")->IsEnabled());
        // The window answers meanwhile.
        bool answered = false;
        frame->CallAfter([&] { answered = true; });
        EXPECT_TRUE(guitest::pumpUntil([&] { return answered; }, 1000));
        guitest::expectRunningRowAtEverySize(frame, row, std::string("ai_repair_analysis_") + r.theme + "_running");

        auto polls = [this] {
            int n = 0;
            for (const auto& c : fixture->calls())
                if (c.method == "GET" && c.path.rfind("/analyses/0", 0) == 0 &&
                    c.path.find("/stream") == std::string::npos)
                    ++n;
            return n;
        };
        const int pollsBefore = polls();
        const std::size_t boxes = script.seen.size();
        LoadGauge load;
        const auto pressed = Clock::now();
        if (r.byEscape) {
            wxKeyEvent esc(wxEVT_CHAR_HOOK);
            esc.m_keyCode = WXK_ESCAPE;
            esc.SetEventObject(question);
            question->GetEventHandler()->ProcessEvent(esc);
        } else {
            guitest::click(row->cancelButton());
        }
        EXPECT_EQ(row->statusLine()->GetLabel(), aiview::tr("Cancelling..."));
        EXPECT_FALSE(stop->IsEnabled());
        ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isBusy(); }, 10000));
        const long long took = msSince(pressed);
        EXPECT_LE(took, 1000 + load.lateMs()) << "load added " << load.lateMs() << " ms";
        EXPECT_FALSE(row->IsShown());
        EXPECT_FALSE(stop->IsShown());
        EXPECT_EQ(polls(), pollsBefore);
        EXPECT_EQ(script.seen.size(), boxes);
        EXPECT_EQ(waitingFiles(), 1u);
        EXPECT_EQ(posts(), 1);
        closeWindow();
        ASSERT_EQ(frame, nullptr);
        for (const auto& file : airepair::listFiles(airepair::analysesDir(), ".json")) fs::remove(file);
    }
}

}  // namespace
}  // namespace apptest
