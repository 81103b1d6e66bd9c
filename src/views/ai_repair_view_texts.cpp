/*
 * Collects what is stored about suggested repairs and turns it into the rows, notes and button
 * states a view shows. gatherState reads the files, the saved approvals, the register of
 * carried-out plans and, on request, the history into one StoreState. The other functions work
 * from such data and touch neither files nor controls; the current time is passed in where
 * validity matters. shownPlan settles which plan stands for a suggestion that has both a plan file
 * and an approval, and the titles and the checks build on it. Conversation and confirmation texts
 * are built apart from this, from exchanges and a request.
 */
#include "views/ai_repair_view_texts.h"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "foundation/message.h"
#include "repair/approval_store.h"
#include "repair/executor.h"
#include "repair/fix_run.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/ai_repair_texts.h"

namespace aiview {

namespace {

using ui::utf8;

// Holds the one hook as a function-local static, made on first use and empty until set.
// gatherState reads it without a lock, so set it while no gather is running.
std::function<void()>& historyHook() {
    static std::function<void()> hook;
    return hook;
}

wxString bullet() { return wxString::FromUTF8("  \u2022 "); }

// Empty for a time of 0 or less, as formatLocalMinute returns no text then.
wxString localMinute(std::int64_t seconds) { return utf8(airepair::formatLocalMinute(seconds)); }

}  // namespace

void setHistoryListedHook(std::function<void()> hook) { historyHook() = std::move(hook); }

wxString describeAction(const repair::Action& action) {
    switch (action.kind) {
        case repair::ActionKind::PluginDisable:
            return wxString::Format(tr("Turn off the plugin %s"), utf8(action.target));
        case repair::ActionKind::PluginEnable:
            return wxString::Format(tr("Turn on the plugin %s"), utf8(action.target));
        case repair::ActionKind::HotkeySet: {
            // The section is shown only when there is one: section "Keys" and name "Menu" give
            // "Keys / Menu", without a section just "Menu".
            const std::string key = action.section.empty() ? action.name : action.section + " / " + action.name;
            return wxString::Format(tr("Set the key %s to %s in %s"), utf8(key), utf8(action.value),
                                    utf8(action.target));
        }
    }
    // Reached for a kind that none of the cases handles; callers then get an empty text.
    return wxString();
}

wxString planTitle(const repair::Plan& plan) {
    if (!plan.actions.empty()) {
        wxString title = describeAction(plan.actions.front());
        // The first action names the plan and the rest are counted, so three actions end in "and 2
        // more".
        if (plan.actions.size() >= 2)
            title += " " + wxString::Format(tr("and %zu more"), plan.actions.size() - 1);
        return title;
    }
    // A plan without actions is named by the start of its id. An id shorter than 8 characters, or
    // an empty one, is taken whole.
    return wxString::Format(tr("Repair %s"), utf8(plan.planId.substr(0, 8)));
}

// The approved plan goes before the one in the file. The pointer leads into `s`, so it must not
// outlive the suggestion or a move of the vector that holds it; null means there is no plan to
// show or check.
const repair::Plan* shownPlan(const Suggestion& s) {
    if (s.hasApproval) return &s.approval.plan;
    if (s.planReadable) return &s.plan.plan;
    return nullptr;
}

wxString planTitle(const Suggestion& s) {
    const repair::Plan* plan = shownPlan(s);
    if (plan) return planTitle(*plan);
    // With no plan to show, a plan holding just the id is passed on; having no actions, it gets
    // the title made from the id.
    repair::Plan bare;
    bare.planId = s.planId;
    return planTitle(bare);
}

wxString changeLine(std::int32_t kind, const std::string& path) {
    switch (kind) {
        case 0:
            return wxString::Format(tr("Change: %s"), utf8(path));
        case 1:
            return wxString::Format(tr("Create: %s"), utf8(path));
        case 2:
            return wxString::Format(tr("Remove: %s"), utf8(path));
        default:
            return wxString();
    }
}


// The order of the tests decides the text. Carried out goes before all else, and an unreadable
// register before any offer, since it is then unknown whether the repair was made. An approval is
// tested before the expiry, so a saved repair does not turn into "Expired".
wxString suggestionStateText(const Suggestion& s, std::int64_t now) {
    if (s.carriedOut) return tr("Carried out");
    if (s.registerUnreadable) return tr("Cannot be checked");
    if (s.planReadable && s.hasApproval) return tr("Saved for later");
    if (s.planReadable) {
        if (repair::contract::isApprovable(s.plan.createdAt, s.plan.expiresAt, now))
            return wxString::Format(
                tr("New, valid until %s"),
                localMinute(repair::contract::approvalDeadline(s.plan.createdAt, s.plan.expiresAt)));
        return tr("Expired");
    }
    // An approval whose plan file is gone or unreadable, such as an entry gatherState added for
    // it, still counts as saved.
    if (s.hasApproval) return tr("Saved for later");
    return tr("Not valid");
}

// `check` may be null, for a suggestion that was not checked; the count then comes from the plan.
SuggestionRow suggestionRow(const Suggestion& s, std::int64_t now, const repair::PlanCheck* check) {
    SuggestionRow row;
    if (s.planReadable)
        row.cause = !s.plan.cause.empty() ? utf8(s.plan.cause) : planTitle(s);
    else if (s.hasApproval)
        row.cause = planTitle(s);
    else
        row.cause = wxString::Format(tr("Plan file %s"), utf8(s.fileName));
    if (s.planReadable) {
        // Any other risk value leaves the column empty and, further down, the row without a
        // warning colour.
        if (s.plan.risk == "high") row.risk = tr("High");
        if (s.plan.risk == "medium") row.risk = tr("Medium");
        if (s.plan.risk == "low") row.risk = tr("Low");
    }
    // A failed check may hold the steps of the actions it passed only: the
    // files it names are then not all the plan would change.
    std::size_t actions = 0;
    // A passed check counts its steps, otherwise the plan's actions are counted. A plan of 2
    // actions that needs 3 steps shows 3 once its check passed and 2 while it fails.
    if (check && check->ok && !check->steps.empty())
        actions = check->steps.size();
    else if (s.planReadable)
        actions = s.plan.plan.actions.size();
    else if (s.hasApproval)
        actions = s.approval.plan.actions.size();
    // A count of 0 leaves the cell empty.
    if (actions > 0) row.changes = wxString::Format("%zu", actions);
    row.state = suggestionStateText(s, now);
    // Being carried out is tested first, so a high-risk repair already made is muted and not
    // marked as an error.
    if (s.carriedOut)
        row.textTone = ui::Muted;
    else if (s.planReadable && s.plan.risk == "high")
        row.rowTone = ui::Error;
    else if (s.planReadable && s.plan.risk == "medium")
        row.rowTone = ui::Warning;
    else if (!s.planReadable && !s.hasApproval)
        row.textTone = ui::Muted;
    return row;
}

EarlierRow earlierRow(const repair::RepairHistoryEntry& e) {
    EarlierRow row;
    row.when = localMinute(e.created);
    // gatherState keeps two kinds of entry, so whatever is not "ai_repair" here is the undo of
    // one.
    row.change = e.kind == "ai_repair" ? tr("Repair") : tr("Undo of a repair");
    row.files = wxString::Format("%zu", e.steps.size());
    // Where an undo is not possible, the entry's message takes the place of "Yes".
    row.undoable = e.undoable ? tr("Yes") : utf8(e.message);
    return row;
}

// Builds one line, for example "Label: Change: a.ini, Create: b.ini - message". The message is
// added when the repair cannot be undone and there is one.
wxString earlierRepairDetail(const repair::RepairHistoryEntry& e) {
    wxString text = utf8(e.label) + ": ";
    for (std::size_t i = 0; i < e.steps.size(); ++i) {
        if (i) text += ", ";
        text += changeLine(e.steps[i].kind, e.steps[i].path);
    }
    if (!e.undoable && !e.message.empty()) text += " - " + utf8(e.message);
    return text;
}


// Fills the text first and the button states after it, from the same conditions. `check` counts
// only when `checked` is true; gatherState stores an empty check where there was no plan to check.
SuggestionView suggestionView(const Suggestion* s, const repair::PlanCheck& check, bool checked,
                              const wxString& answerNote, bool hasClient, std::int64_t now) {
    SuggestionView v;
    if (!s) {
        // Without a selection the details show the note about the last answer, and the remaining
        // members keep their initial values.
        v.details = answerNote;
        return v;
    }
    if (!s->planReadable && !s->hasApproval) {
        v.note = tr("This suggestion cannot be used.") + " " + utf8(s->error);
    } else {
        // Same preference as shownPlan: with an approval, the listed actions are the approved
        // ones, even though cause and explanation come from the plan file.
        const repair::Plan& plan = s->hasApproval ? s->approval.plan : s->plan.plan;
        if (s->planReadable) {
            if (!s->plan.cause.empty()) v.details += tr("Cause: ") + utf8(s->plan.cause) + "\n";
            if (!s->plan.explanation.empty()) v.details += utf8(s->plan.explanation) + "\n";
            if (!v.details.empty()) v.details += "\n";
        }
        v.details += tr("What is done:") + "\n";
        for (const repair::Action& action : plan.actions) v.details += bullet() + describeAction(action) + "\n";
        if (checked && check.ok) {
            v.details += "\n" + tr("Files that are changed in the game folder (checked on this computer):") + "\n";
            for (const repair::ChangeStep& step : check.steps)
                v.details += bullet() + changeLine(step.kind, step.path) + "\n";
        } else if (checked) {
            v.note = tr("It cannot be carried out in this game folder:");
            for (const repair::Issue& issue : check.issues) v.note += " " + utf8(repair::describeIssue(issue));
        }
        // These notes replace the one from a failed check, so a carried-out repair whose check
        // fails now shows just that it was carried out. A saved repair sets no note here and keeps
        // the reasons of its failed check. The last branch may read s->plan: without an approval,
        // the plan must be readable to get here.
        if (s->carriedOut) {
            v.note = tr("This repair has already been carried out. It is never carried out twice.");
        } else if (s->registerUnreadable) {
            v.note = tr("The record of earlier changes in the game folder could not be read, so the repair "
                        "cannot be made.");
        } else if (s->hasApproval) {
            v.details += "\n" + wxString::Format(tr("Saved %s. It can be carried out also without a connection, "
                                                    "if the files are still exactly as when it was saved."),
                                                 localMinute(s->approval.approval.approvedAt));
        } else if (!repair::contract::isApprovable(s->plan.createdAt, s->plan.expiresAt, now)) {
            v.note = tr("This suggestion has expired. Analyse the problem again.");
        }
    }
    const bool usable = checked && airepair::isUsable(*s, check.ok, now);
    // isUsable is false once an approval exists, so hasApproval is accepted as the second way in.
    // A saved repair past its expiry can thus still be made when its check passes, while an
    // unsaved one cannot.
    v.repairEnabled = !s->carriedOut && !s->registerUnreadable && checked && check.ok &&
                      (s->hasApproval || usable);
    v.saveShown = !s->hasApproval;
    v.saveEnabled = usable;
    v.removeShown = s->hasApproval;
    v.declineShown = hasClient;
    // Needs a received file, so samples and entries known just from an approval cannot be
    // declined, nor can a plan already saved or carried out.
    v.declineEnabled = hasClient && !s->receivedFile.empty() && !s->hasApproval && !s->carriedOut;
    // A refusal is queued just for a readable, unsaved plan whose check failed, and only if
    // planLevelIssue accepts the issues; the code is taken over in that case alone.
    if (hasClient && s->planReadable && !s->hasApproval && !s->carriedOut && checked && !check.ok) {
        std::int32_t code = 0;
        if (aiapi::planLevelIssue(check.issues, code)) {
            v.queueRefusal = true;
            v.refusalCode = code;
        }
    }
    return v;
}

// Each step begins with its own line break, so the result can follow a heading directly, and no
// steps give an empty text.
wxString changeLines(const std::vector<repair::ChangeStep>& steps) {
    wxString text;
    for (const repair::ChangeStep& step : steps) text += "\n  - " + changeLine(step.kind, step.path);
    return text;
}

// Lists the plugin names and the log excerpt in full, taken from the request itself, so a change
// to the request must come before this call to show.
std::string confirmPaneText(const aiapi::AnalysisRequest& request) {
    // `id` is looked up as a translation before formatting, so each text passed in must hold
    // exactly one %s.
    auto format = [](const char* id, const std::string& value) {
        return wxString::Format(tr(id), utf8(value)).utf8_string();
    };
    const std::string unknown = trUtf8("unknown");
    std::string text = format("Question: %s", request.question) + "\n\n";
    text += format("Game build: %s", request.gameBuild.empty() ? unknown : request.gameBuild) + "\n";
    text += format("Corvane: %s", request.corvaneVersion.empty() ? unknown : request.corvaneVersion) + "\n";
    text += wxString::Format(tr("Plugin files: %zu"), request.plugins.size()).utf8_string() + "\n";
    for (const std::string& name : request.plugins) text += "  " + name + "\n";
    // The size is that of the UTF-8 text in bytes, which exceeds the number of characters when
    // there are non-ASCII ones.
    text += "\n" +
            wxString::Format(tr("End of RagePluginHook.log (%zu bytes):"), request.logExcerpt.size()).utf8_string() +
            "\n" + request.logExcerpt;
    return text;
}

namespace {

void appendExchange(ConversationText& out, const ExchangeText& e, bool writing, std::size_t& count) {
    // Taken before anything is added, so it marks where this exchange begins; each later call
    // moves it on. It is a byte offset into UTF-8 text, not a character position.
    out.lastExchangeStart = out.text.size();
    ++count;
    out.text += trUtf8("You:") + " " + e.question + "\n";
    out.text += (writing ? trUtf8("AI Repair (writing):") : trUtf8("AI Repair:")) + "\n";
    // Cause and explanation may both be empty while an answer is only starting; the heading then
    // stands alone.
    if (!e.cause.empty()) out.text += trUtf8("Cause: ") + e.cause + "\n";
    if (!e.explanation.empty()) out.text += e.explanation + "\n";
    out.text += "\n";
}

}  // namespace

ConversationText conversationText(const std::vector<ExchangeText>& exchanges, bool running,
                                  const ExchangeText& writing, bool closedNotice) {
    ConversationText out;
    std::size_t count = 0;
    for (const ExchangeText& e : exchanges) appendExchange(out, e, false, count);
    if (running) appendExchange(out, writing, true, count);
    // Held back while an answer is being written, so the notice does not follow an unfinished
    // exchange.
    if (!running && closedNotice) out.text += trUtf8("This conversation is closed. The next question starts a new analysis.");
    // Two finished exchanges and one being written give "3w", and "3" once all are finished. The
    // key does not change as the answer grows, so it tells a new exchange or state, not new text.
    out.key = std::to_string(count) + (running ? "w" : "");
    return out;
}

std::string partialAnswerNote(const std::string& cause, const std::string& explanation) {
    std::string note = trUtf8("The answer as it was written (it could not be fetched in full):") + "\n";
    if (!cause.empty()) note += trUtf8("Cause: ") + cause + "\n";
    note += explanation;
    return note;
}

std::string answerText(const std::string& cause, const std::string& explanation) {
    std::string text;
    if (!cause.empty()) text += trUtf8("Cause: ") + cause + "\n";
    return text + explanation;
}

// The steps build on each other: plan files first, then approvals matched to them by id, then the
// register, then the checks, which need the approvals to pick the plan.
StoreState gatherState(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                       const std::filesystem::path& sampleDir, const std::filesystem::path& receivedDir,
                       const std::filesystem::path& pendingDir, bool withHistory) {
    StoreState state;
    auto add = [&](const std::filesystem::path& file, std::size_t limit, bool received) {
        std::string text;
        // A file that cannot be read within the limit is not skipped: its empty text goes to
        // parsePlan, which sets whether the plan is readable and the error to show.
        if (!airepair::readFileLimited(file, limit, text)) text.clear();
        Suggestion s;
        s.planReadable = repair::contract::parsePlan(text, s.plan, s.error);
        s.planId = s.planReadable ? s.plan.plan.planId : std::string();
        s.fileName = file.filename().string();
        if (received) {
            s.receivedFile = file;
            // A received plan already listed under the same id is dropped, and samples are added
            // first, so a sample wins over its received copy. Unreadable files have no id to
            // compare and stay listed.
            if (s.planReadable)
                for (const Suggestion& other : state.suggestions)
                    if (other.planReadable && other.planId == s.planId) return;
        }
        state.suggestions.push_back(std::move(s));
    };
    if (!sampleDir.empty())
        for (const auto& file : airepair::listFiles(sampleDir, ".json")) add(file, airepair::kMaxSampleBytes, false);
    if (!receivedDir.empty())
        for (const auto& file : airepair::listFiles(receivedDir, ".json")) add(file, airepair::kMaxReceivedBytes, true);

    std::vector<std::string> ids;
    state.pendingListed = repair::listPendingApprovals(pendingDir, ids);
    for (const std::string& id : ids) {
        Suggestion* target = nullptr;
        for (Suggestion& s : state.suggestions)
            if (s.planReadable && s.planId == id) target = &s;
        if (!target) {
            state.suggestions.emplace_back();
            // Taken after emplace_back, which may move the elements; the pointer is used within
            // this round of the loop and looked up afresh for the next id.
            target = &state.suggestions.back();
            target->planId = id;
        }
        std::string error;
        target->hasApproval = repair::readApproval(pendingDir, id, target->approval, error);
        // A readable plan with an unreadable approval stays an ordinary suggestion without this
        // error, as it can still be used on its own.
        if (!target->hasApproval && !target->planReadable) target->error = error;
    }
    for (Suggestion& s : state.suggestions) {
        // Without an id, as for an unreadable plan file, there is nothing to look up in the
        // register.
        if (s.planId.empty()) continue;
        bool found = false;
        // The return value tells whether the register could be read, and `found` whether it holds
        // the plan. Keeping the two apart stops an unreadable register from passing for "not
        // carried out", which would allow a second run.
        if (repair::alreadyCarriedOut(gameDir, s.planId, found))
            s.carriedOut = found;
        else
            s.registerUnreadable = true;
    }
    // `checked` and `checks` run parallel to `suggestions`, so both get an entry for each one, an
    // empty check where there is no plan. Skipping one would shift the results to the wrong
    // suggestion.
    for (const Suggestion& s : state.suggestions) {
        const repair::Plan* plan = shownPlan(s);
        state.checked.push_back(plan != nullptr);
        state.checks.push_back(plan ? repair::check(gameDir, *plan) : repair::PlanCheck{});
    }
    if (withHistory) {
        if (historyHook()) historyHook()();
        // The history also holds OpenIV installations; this view lists AI repairs and their undos.
        for (repair::RepairHistoryEntry& e : repair::planUndo(gameDir, snapshotDir, repair::RunOptions{}))
            if (e.kind == "ai_repair" || e.kind == "ai_repair_undo") state.history.push_back(std::move(e));
        // Tells an empty history from one that was not read.
        state.hasHistory = true;
    }
    // Read with or without the history, so the quick gather can show the banner too.
    state.pendingChange = fix::pendingChangeState(gameDir, fix::Options{});
    return state;
}

// Any value other than 1 or 2 gives no banner.
wxString bannerText(std::int32_t pendingChange) {
    if (pendingChange == 1)
        return tr("An earlier change of the game folder did not finish. Nothing more can be changed until it is "
                  "restored.");
    if (pendingChange == 2)
        return tr("An earlier change of the game folder could not be undone with certainty. Nothing more can be "
                  "changed until it is dealt with.");
    return wxString();
}

wxString storeNotes(std::size_t waiting, bool pendingListed) {
    wxString notes;
    if (waiting > 0)
        notes = wxString::Format(
            tr("Analyses waiting for an answer: %zu. They are fetched when you open the view or press F5."), waiting);
    if (!pendingListed) {
        // The space is added just when both notes appear, so a single note has no stray blank in
        // front.
        if (!notes.empty()) notes += " ";
        notes += tr("Some saved repairs could not be read.");
    }
    return notes;
}

}  // namespace aiview
