// The AI Repair view's logic without a window: action and plan titles, the
// rows of both lists, a suggestion's state, details, note and buttons, the
// confirmation pane's bytes, the conversation text with its scroll key, and
// what a reload gathers from a sample folder, received plans and saved
// approvals of a real game folder.
#include "views/ai_repair_view_texts.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/game_fixture.h"
#include "repair/approval_store.h"
#include "selftest/test_files.h"
#include "support/tempdir.h"
#include "ui/theme.h"

using namespace aiview;
using testsupport::TempDir;

namespace {

// Seconds since the epoch. The table tests read it once into t and pass that same value on, so a
// plan made to expire at t + 1 cannot run out halfway through a slow test.
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Builds one plan step. A plugin action needs only its target; section, name and value matter for
// HotkeySet and otherwise stay empty.
repair::Action action(repair::ActionKind kind, const std::string& target, const std::string& section = "",
                      const std::string& name = "", const std::string& value = "") {
    repair::Action a;
    a.kind = kind;
    a.target = target;
    a.section = section;
    a.name = name;
    a.value = value;
    return a;
}

// A plan that parsed, with one action and no approval, received file or carried-out mark, so each
// test sets just the member its case is about. The plan id stands both on the suggestion and in
// the plan within it. The two times are independent: a plan made long ago counts as expired even
// when expiresAt still lies ahead.
Suggestion readablePlan(std::int64_t createdAt, std::int64_t expiresAt, const std::string& risk = "low") {
    Suggestion s;
    s.planId = "11111111-1111-4111-8111-111111111111";
    s.planReadable = true;
    s.plan.plan.planId = s.planId;
    s.plan.plan.actions = {action(repair::ActionKind::PluginDisable, "plugins/A.dll")};
    s.plan.createdAt = createdAt;
    s.plan.expiresAt = expiresAt;
    s.plan.cause = "A crashes";
    s.plan.explanation = "Turn it off.";
    s.plan.risk = risk;
    return s;
}

// The check result that belongs to readablePlan: its single action, turning the plugin off,
// becomes two file steps, the remove (kind 2) and the create (kind 1) of the .disabled name. Both
// list texts keep this order, so swapping the steps changes the strings that the details test
// expects.
repair::PlanCheck passedCheck() {
    repair::PlanCheck check;
    check.ok = true;
    repair::ChangeStep remove;
    remove.kind = 2;
    remove.path = "plugins/A.dll";
    repair::ChangeStep create;
    create.kind = 1;
    create.path = "plugins/A.dll.disabled";
    check.steps = {remove, create};
    return check;
}

}  // namespace

TEST(AiRepairViewTexts, ActionsAndPlanTitles) {
    using K = repair::ActionKind;
    // A hotkey without a section is named by its key alone; with one, the text reads "Keys /
    // MenuKey".
    struct Case {
        repair::Action action;
        const char* text;
    } cases[] = {
        {action(K::PluginDisable, "plugins/A.dll"), "Turn off the plugin plugins/A.dll"},
        {action(K::PluginEnable, "B.asi"), "Turn on the plugin B.asi"},
        {action(K::HotkeySet, "corvane/keys.ini", "", "MenuKey", "F9"), "Set the key MenuKey to F9 in corvane/keys.ini"},
        {action(K::HotkeySet, "x.ini", "Keys", "MenuKey", "F9"), "Set the key Keys / MenuKey to F9 in x.ini"},
    };
    for (const Case& c : cases) EXPECT_EQ(describeAction(c.action).utf8_string(), c.text);

    // The title describes the first action and counts the rest: three actions give "and 2 more".
    // Cut down to one action, the plan loses that ending.
    repair::Plan three;
    three.planId = "abcdefgh-1234";
    three.actions = {action(K::PluginDisable, "a.asi"), action(K::PluginEnable, "b.asi"), action(K::PluginEnable, "c.asi")};
    EXPECT_EQ(planTitle(three).utf8_string(), "Turn off the plugin a.asi and 2 more");
    three.actions.resize(1);
    EXPECT_EQ(planTitle(three).utf8_string(), "Turn off the plugin a.asi");
    // Without actions there is nothing to describe, so the title falls back to the first eight
    // characters of the plan id: "abcdefghijkl" becomes "abcdefgh". An id shorter than eight, such
    // as "abcde", is used whole.
    repair::Plan bare;
    bare.planId = "abcdefghijkl";
    EXPECT_EQ(planTitle(bare).utf8_string(), "Repair abcdefgh");
    bare.planId = "abcde";
    EXPECT_EQ(planTitle(bare).utf8_string(), "Repair abcde");

    // The saved approval's plan comes before the received one.
    Suggestion s = readablePlan(now() - 60, now() + 3600);
    s.hasApproval = true;
    s.approval.plan.planId = s.planId;
    s.approval.plan.actions = {action(K::PluginEnable, "saved.asi")};
    EXPECT_EQ(planTitle(s).utf8_string(), "Turn on the plugin saved.asi");

    // Kinds 0 to 2 have a text. A kind on either side of that range gives an empty line, not a
    // guess at one of the known verbs.
    struct Step {
        std::int32_t kind;
        const char* text;
    } steps[] = {{0, "Change: p"}, {1, "Create: p"}, {2, "Remove: p"}, {3, ""}, {-1, ""}};
    for (const Step& st : steps) EXPECT_EQ(changeLine(st.kind, "p").utf8_string(), st.text) << st.kind;
}

TEST(AiRepairViewTexts, StateRowAndColours) {
    const std::int64_t t = now();
    // In both tone columns -1 means that no tone is set. rowTone follows the risk of a new plan,
    // textTone dims a suggestion that is finished or not valid.
    struct Case {
        const char* name;
        Suggestion s;
        const char* state;  // nullptr: "New, valid until ..."
        int rowTone, textTone;
    };
    // High risk on purpose: the row expected below has no Error tone, which shows that the
    // carried-out state wins over the risk.
    Suggestion carried = readablePlan(t - 60, t + 3600, "high");
    carried.carriedOut = true;
    Suggestion unreadableRegister = readablePlan(t - 60, t + 3600);
    unreadableRegister.registerUnreadable = true;
    Suggestion saved = readablePlan(t - 60, t + 3600);
    saved.hasApproval = true;
    // An approval whose plan file is not there. The row still says "Saved for later", but with no
    // readable plan its changes cell stays empty.
    Suggestion savedOnly;
    savedOnly.planId = "x";
    savedOnly.hasApproval = true;
    // Neither a plan nor an approval, so the file name is all the row has to name it by, and it
    // takes the place of the cause.
    Suggestion broken;
    broken.fileName = "4_invalid.json";
    const Case cases[] = {
        {"carried out", carried, "Carried out", -1, ui::Muted},
        {"register", unreadableRegister, "Cannot be checked", -1, -1},
        {"saved", saved, "Saved for later", -1, -1},
        {"new high", readablePlan(t - 60, t + 3600, "high"), nullptr, ui::Error, -1},
        {"new medium", readablePlan(t - 60, t + 3600, "medium"), nullptr, ui::Warning, -1},
        // Made two days ago: the approval window closed although it has not expired.
        {"expired", readablePlan(t - 172800, t + 3600), "Expired", -1, -1},
        {"saved only", savedOnly, "Saved for later", -1, -1},
        {"not valid", broken, "Not valid", -1, ui::Muted},
    };
    for (const Case& c : cases) {
        const SuggestionRow row = suggestionRow(c.s, t);
        // A new plan's state ends in its expiry time, which moves with the clock. Only the fixed
        // words and the first digit of the year are compared.
        if (c.state)
            EXPECT_EQ(row.state.utf8_string(), c.state) << c.name;
        else
            EXPECT_TRUE(row.state.StartsWith("New, valid until 2")) << c.name << ": " << row.state;
        EXPECT_EQ(row.rowTone, c.rowTone) << c.name;
        EXPECT_EQ(row.textTone, c.textTone) << c.name;
    }
    EXPECT_EQ(suggestionRow(broken, t).cause.utf8_string(), "Plan file 4_invalid.json");
    // Only a known risk word gets a label. An unknown one such as "odd" leaves the cell empty and
    // is not shown as it stands in the plan.
    EXPECT_EQ(suggestionRow(readablePlan(t, t + 1, "high"), t).risk.utf8_string(), "High");
    EXPECT_EQ(suggestionRow(readablePlan(t, t + 1, "odd"), t).risk.utf8_string(), "");
    EXPECT_EQ(suggestionRow(readablePlan(t, t + 1), t).changes.utf8_string(), "1");
    // Checked, the card counts the files that change, as the Repair question does:
    // turning a plugin off is one action that changes two files.
    // Without a passed check (none, or one that failed on a later action
    // after naming the files of the first) the plan's actions are counted.
    repair::PlanCheck partlyFailed = passedCheck();
    partlyFailed.ok = false;
    partlyFailed.issues = {repair::Issue{1, 1, ""}};
    Suggestion threeActions = readablePlan(t, t + 1);
    // The first action is copied until there are three. partlyFailed still carries two file steps,
    // so a count of 3 can come only from the actions and a count of 2 only from the steps.
    threeActions.plan.plan.actions.resize(3, threeActions.plan.plan.actions[0]);
    struct CountCase {
        const char* name;
        const Suggestion* s;
        const repair::PlanCheck* check;
        const char* changes;
    };
    const repair::PlanCheck twoFiles = passedCheck();
    const repair::PlanCheck noSteps;
    const Suggestion one = readablePlan(t, t + 1);
    const CountCase counts[] = {
        {"passed", &one, &twoFiles, "2"},
        {"no steps", &one, &noSteps, "1"},
        {"not checked", &threeActions, nullptr, "3"},
        {"failed after the first action", &threeActions, &partlyFailed, "3"},
    };
    for (const CountCase& c : counts)
        EXPECT_EQ(suggestionRow(*c.s, t, c.check).changes.utf8_string(), c.changes) << c.name;
    // A plan without a cause shows its title there, so the row is never left without a
    // description.
    Suggestion noCause = readablePlan(t, t + 1);
    noCause.plan.cause.clear();
    EXPECT_EQ(suggestionRow(noCause, t).cause.utf8_string(), "Turn off the plugin plugins/A.dll");
    EXPECT_EQ(suggestionRow(savedOnly, t).changes.utf8_string(), "");
}

TEST(AiRepairViewTexts, SelectionDetailsNoteAndButtons) {
    const std::int64_t t = now();
    const repair::PlanCheck passed = passedCheck();
    repair::PlanCheck failed;
    failed.issues = {repair::Issue{1, 0, ""}};
    // The received file is what sets this plan apart from the sample below: Decline is enabled
    // only for a plan that was received. carried and saved are copies of it, so their disabled
    // Decline comes from their state and not from a missing file.
    Suggestion usable = readablePlan(t - 60, t + 3600);
    usable.receivedFile = "/store/received/x.json";
    Suggestion sample = readablePlan(t - 60, t + 3600);
    Suggestion expired = readablePlan(t - 172800, t + 3600);
    Suggestion carried = usable;
    carried.carriedOut = true;
    // The approval holds the same plan, and its time is what the details print after "Saved".
    Suggestion saved = usable;
    saved.hasApproval = true;
    saved.approval.plan = usable.plan.plan;
    saved.approval.approval.approvedAt = t - 30;
    Suggestion broken;
    broken.error = "The plan has a member it may not have.";

    // The columns after client follow a few rules. Save and Remove take turns: Save is shown
    // without an approval, Remove with one. Decline is shown whenever there is a client, but
    // enabled only for a received plan that is still readable, unsaved and not carried out. The
    // refusal flag needs a failed check on such a plan; the saved plan with the same failed check
    // does not raise it. Repair needs a usable plan and a passed check, with or without a client.
    struct Case {
        const char* name;
        const Suggestion* s;
        const repair::PlanCheck* check;
        bool client;
        bool repair, saveShown, save, remove, declineShown, decline, refusal;
        const char* noteStart;
    } cases[] = {
        {"usable", &usable, &passed, true, true, true, true, false, true, true, false, ""},
        {"usable, no client", &usable, &passed, false, true, true, true, false, false, false, false, ""},
        {"sample plan", &sample, &passed, true, true, true, true, false, true, false, false, ""},
        {"expired", &expired, &passed, false, false, true, false, false, false, false, false,
         "This suggestion has expired."},
        {"carried out", &carried, &passed, true, false, true, false, false, true, false, false,
         "This repair has already been carried out."},
        {"saved", &saved, &passed, true, true, false, false, true, true, false, false, ""},
        {"saved, check failed", &saved, &failed, true, false, false, false, true, true, false, false,
         "It cannot be carried out in this game folder:"},
        {"check failed by the plan", &usable, &failed, true, false, true, false, false, true, true, true,
         "It cannot be carried out in this game folder:"},
        {"unreadable", &broken, &passed, true, false, true, false, false, true, false, false,
         "This suggestion cannot be used. The plan has a member"},
    };
    for (const Case& c : cases) {
        const SuggestionView v = suggestionView(c.s, *c.check, true, wxString(), c.client, t);
        EXPECT_EQ(v.repairEnabled, c.repair) << c.name;
        EXPECT_EQ(v.saveShown, c.saveShown) << c.name;
        EXPECT_EQ(v.saveEnabled, c.save) << c.name;
        EXPECT_EQ(v.removeShown, c.remove) << c.name;
        EXPECT_EQ(v.declineShown, c.declineShown) << c.name;
        EXPECT_EQ(v.declineEnabled, c.decline) << c.name;
        EXPECT_EQ(v.queueRefusal, c.refusal) << c.name;
        EXPECT_TRUE(v.note.StartsWith(wxString::FromUTF8(c.noteStart))) << c.name << ": " << v.note;
    }

    const SuggestionView shown = suggestionView(&usable, passed, true, wxString(), true, t);
    EXPECT_EQ(shown.details.utf8_string(),
              "Cause: A crashes\nTurn it off.\n\nWhat is done:\n  \u2022 Turn off the plugin plugins/A.dll\n\n"
              "Files that are changed in the game folder (checked on this computer):\n"
              "  \u2022 Remove: plugins/A.dll\n  \u2022 Create: plugins/A.dll.disabled\n");
    EXPECT_TRUE(suggestionView(&saved, passed, true, wxString(), true, t).details.Contains("Saved 2"));
    // No selection: the answer note stands in the details box.
    EXPECT_EQ(suggestionView(nullptr, passed, false, "the note", true, t).details, "the note");
    // Here each step begins with its own line break and a dash, so the list can be put straight
    // after a sentence, unlike the bullets in the details box.
    EXPECT_EQ(changeLines(passed.steps).utf8_string(), "\n  - Remove: plugins/A.dll\n  - Create: plugins/A.dll.disabled");
}

// The undo cell reads "Yes" or, for an entry that cannot be undone, the entry's own message, which
// the detail line also appends after a dash. A creation time of 0 counts as unknown and leaves the
// time cell empty.
TEST(AiRepairViewTexts, EarlierRepairRowsAndDetail) {
    repair::RepairHistoryEntry e;
    e.kind = "ai_repair";
    e.label = "AI Repair 1111";
    e.created = 0;
    e.steps.resize(2);
    e.steps[0].kind = 2;
    e.steps[0].path = "plugins/A.dll";
    e.steps[1].kind = 1;
    e.steps[1].path = "plugins/A.dll.disabled";
    e.undoable = true;
    EarlierRow row = earlierRow(e);
    EXPECT_EQ(row.when, "");
    EXPECT_EQ(row.change, "Repair");
    EXPECT_EQ(row.files, "2");
    EXPECT_EQ(row.undoable, "Yes");
    EXPECT_EQ(earlierRepairDetail(e).utf8_string(),
              "AI Repair 1111: Remove: plugins/A.dll, Create: plugins/A.dll.disabled");
    e.kind = "ai_repair_undo";
    e.undoable = false;
    e.message = "This is an undo. It cannot itself be undone.";
    e.created = 1700000000;
    row = earlierRow(e);
    EXPECT_EQ(row.change, "Undo of a repair");
    EXPECT_EQ(row.undoable.utf8_string(), e.message);
    // Only the length is compared, because the exact text can depend on the time zone of the
    // machine.
    EXPECT_EQ(row.when.length(), 16u);
    EXPECT_TRUE(earlierRepairDetail(e).EndsWith(" - " + wxString(e.message)));
}

TEST(AiRepairViewTexts, ConfirmationPaneBytes) {
    aiapi::AnalysisRequest request;
    request.question = "The game crashes";
    request.corvaneVersion = "0.4.9";
    request.plugins = {"A.dll", "B.dll"};
    request.logExcerpt = "line 1\nline 2\n";
    EXPECT_EQ(confirmPaneText(request),
              "Question: The game crashes\n\nGame build: unknown\nCorvane: 0.4.9\nPlugin files: 2\n  A.dll\n  B.dll\n"
              "\nEnd of RagePluginHook.log (14 bytes):\nline 1\nline 2\n");
    request.plugins.clear();
    request.gameBuild = "3095";
    request.corvaneVersion.clear();
    request.logExcerpt.clear();
    EXPECT_EQ(confirmPaneText(request),
              "Question: The game crashes\n\nGame build: 3095\nCorvane: unknown\nPlugin files: 0\n"
              "\nEnd of RagePluginHook.log (0 bytes):\n");
}

// The key is the number of exchanges, the running one included, with "w" added while an answer is
// being written. One finished exchange and a running one give "2w", whether or not words have
// arrived, so the key holds still while the text grows. Closing the conversation does not change
// it either.
TEST(AiRepairViewTexts, ConversationTextAndScrollKey) {
    const ExchangeText first{"Why?", "", "Because."};
    const ExchangeText second{"And now?", "A cause", "Fixed."};
    const std::string firstText = "You: Why?\nAI Repair:\nBecause.\n\n";
    // lastStart is the offset in the text where the newest exchange begins. With first finished
    // and another after it, that is the length of firstText, 31 characters; with a single exchange
    // it is 0.
    struct Case {
        const char* name;
        std::vector<ExchangeText> exchanges;
        bool running;
        ExchangeText writing;
        bool closed;
        std::string text, key;
        std::size_t lastStart;
    } cases[] = {
        {"nothing", {}, false, {}, false, "", "0", 0},
        {"first without a cause", {first}, false, {}, false, firstText, "1", 0},
        {"follow-up", {first, second}, false, {}, false,
         firstText + "You: And now?\nAI Repair:\nCause: A cause\nFixed.\n\n", "2", firstText.size()},
        {"writing", {first}, true, {"Q", "", "Part"}, false, firstText + "You: Q\nAI Repair (writing):\nPart\n\n", "2w",
         firstText.size()},
        {"waiting for the first words", {}, true, {"Q", "", ""}, false, "You: Q\nAI Repair (writing):\n\n", "1w", 0},
        {"closed", {first}, false, {}, true,
         firstText + "This conversation is closed. The next question starts a new analysis.", "1", 0},
        {"closed, but a job runs", {first}, true, {"Q", "", ""}, true,
         firstText + "You: Q\nAI Repair (writing):\n\n", "2w", firstText.size()},
    };
    // The closing sentence appears only when no job runs: in the last case the conversation is
    // closed, yet the text ends with the answer being written.
    for (const Case& c : cases) {
        const ConversationText t = conversationText(c.exchanges, c.running, c.writing, c.closed);
        EXPECT_EQ(t.text, c.text) << c.name;
        EXPECT_EQ(t.key, c.key) << c.name;
        EXPECT_EQ(t.lastExchangeStart, c.lastStart) << c.name;
    }
    // The cause gets its own line only when there is one; with an empty cause the answer follows
    // the heading directly.
    EXPECT_EQ(partialAnswerNote("C", "half"),
              "The answer as it was written (it could not be fetched in full):\nCause: C\nhalf");
    EXPECT_EQ(partialAnswerNote("", "half"), "The answer as it was written (it could not be fetched in full):\nhalf");
}

// Banner 0 means nothing to report; 1 and 2 tell an unfinished change from one that could not be
// undone. The store notes are independent of each other, and when both apply they are joined by a
// space in one line.
TEST(AiRepairViewTexts, BannerAndStoreNotes) {
    EXPECT_EQ(bannerText(0), "");
    EXPECT_TRUE(bannerText(1).StartsWith("An earlier change of the game folder did not finish."));
    EXPECT_TRUE(bannerText(2).StartsWith("An earlier change of the game folder could not be undone"));
    EXPECT_EQ(storeNotes(0, true), "");
    EXPECT_EQ(storeNotes(2, true).utf8_string(),
              "Analyses waiting for an answer: 2. They are fetched when you open the view or press F5.");
    EXPECT_EQ(storeNotes(0, false).utf8_string(), "Some saved repairs could not be read.");
    EXPECT_TRUE(storeNotes(1, false).EndsWith("F5. Some saved repairs could not be read."));
}

TEST(AiRepairViewGather, SamplesReceivedAndSavedApprovals) {
    TempDir dir;
    const auto game = dir / "game";
    testsupport::makeGameFolder(game, {});
    dir.write("game/plugins/A.dll", "a");
    const auto samples = dir / "samples";
    const auto received = dir / "received";
    const auto pending = dir / "pending";
    selftest::writeSyntheticAiPlan(samples / "1.json", "11111111-1111-4111-8111-111111111111", "plugins/A.dll", "one", 60,
                                   3600, "");
    // Well formed apart from one extra member. That alone makes the plan unreadable, but it stays
    // in the list as a suggestion that cannot be used.
    selftest::writeSyntheticAiPlan(samples / "2.json", "22222222-2222-4222-8222-222222222222", "plugins/A.dll", "two", 60,
                                   3600, ",\"unknown\":1");
    // 65537 bytes is one more than 64 KiB. Such a file is listed as unreadable and not dropped,
    // whereas note.txt does not appear at all.
    dir.write("samples/3.json", std::string(65537, ' '));
    dir.write("samples/note.txt", "not a plan");
    // Two received files with one plan id: listed once; one too long: listed as not usable.
    selftest::writeSyntheticAiPlan(received / "a.json", "33333333-3333-4333-8333-333333333333", "plugins/A.dll",
                                   "three", 60, 3600, "");
    selftest::writeSyntheticAiPlan(received / "b.json", "33333333-3333-4333-8333-333333333333", "plugins/A.dll",
                                   "three again", 60, 3600, "");
    dir.write("received/c.json", std::string(65537, ' '));

    const StoreState state = gatherState(game, dir / "snapshots", samples, received, pending);
    // Three samples come first, then two received plans: a.json, which wins over b.json with the
    // same id, and c.json. The checks below use these positions.
    ASSERT_EQ(state.suggestions.size(), 5u);
    EXPECT_TRUE(state.suggestions[0].planReadable);
    EXPECT_FALSE(state.suggestions[1].planReadable);
    EXPECT_FALSE(state.suggestions[2].planReadable);
    EXPECT_TRUE(state.suggestions[3].planReadable);
    EXPECT_EQ(state.suggestions[3].plan.cause, "three");
    EXPECT_EQ(state.suggestions[3].receivedFile, received / "a.json");
    EXPECT_FALSE(state.suggestions[4].planReadable);
    EXPECT_EQ(state.suggestions[4].fileName, "c.json");
    // checks and checked run parallel to suggestions, so an unreadable plan has its place too,
    // with checked false. Leaving it out would shift the later results onto the wrong plans.
    ASSERT_EQ(state.checks.size(), 5u);
    EXPECT_TRUE(state.checked[0]);
    EXPECT_TRUE(state.checks[0].ok);
    EXPECT_FALSE(state.checked[1]);
    EXPECT_TRUE(state.history.empty());
    EXPECT_EQ(state.pendingChange, 0);
    // The pending folder was never created by this test. A folder that is not there counts as an
    // empty list, not as a failure to read it.
    EXPECT_TRUE(state.pendingListed);

    // Without a received folder (no service client) only the samples are listed.
    EXPECT_EQ(gatherState(game, dir / "snapshots", samples, {}, pending).suggestions.size(), 3u);
}

TEST(AiRepairViewGather, HistoryIsListedThroughTheSeam) {
    TempDir dir;
    const auto game = dir / "game";
    testsupport::makeGameFolder(game, {});
    int listed = 0;
    setHistoryListedHook([&listed] { ++listed; });
    gatherState(game, dir / "snapshots", {}, {}, dir / "pending");
    // The hook is shared by the whole program and holds a reference to the local counter, so it
    // must be taken out before the test ends. The second gather then runs without it, which is why
    // the count stays at 1.
    setHistoryListedHook(nullptr);
    gatherState(game, dir / "snapshots", {}, {}, dir / "pending");
    EXPECT_EQ(listed, 1);
}
