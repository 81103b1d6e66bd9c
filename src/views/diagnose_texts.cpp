/*
 * Turns findings, log entries, clear results and account states into the texts, tones and button
 * states that the views show. The functions take plain values and keep no state between calls, so
 * they can be checked without a window. Sentences go through the translation catalogue, while
 * texts that come from the data are only converted from UTF-8. Findings feed both the list and the
 * AI Repair question, and reportBytes chooses between the engine's text and JSON forms.
 */
#include "views/diagnose_texts.h"

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "ui/text.h"
#include "views/severity.h"

namespace diagview {

namespace {
using ui::utf8;
}  // namespace

FindingRow findingRow(const DiagnosticFinding& f) {
    FindingRow row;
    row.status = views::severityText(f.severity);
    row.area = utf8(f.category);
    row.finding = utf8(f.title);
    if (f.count >= 2) row.count = wxString::Format("%llu", static_cast<unsigned long long>(f.count));
    if (!f.log.empty() && f.line != 0)
        row.source = wxString::Format(tr("%s, line %zu"), utf8(f.log), static_cast<std::size_t>(f.line));
    else if (!f.log.empty())
        row.source = utf8(f.log);
    row.tone = views::severityTone(f.severity);
    return row;
}

wxString findingsInfoLine(const std::vector<DiagnosticFinding>& findings) {
    std::size_t errors = 0, warnings = 0;
    // Counts findings, not how often each occurred: one error with a count of 5 adds 1. Severities
    // other than 2 and 3 are not counted, so a list holding only those gets the "no errors" line.
    for (const auto& f : findings) {
        if (f.severity == 3) ++errors;
        if (f.severity == 2) ++warnings;
    }
    if (errors || warnings)
        return wxString::Format(tr("%zu errors, %zu warnings. Select a row for an explanation and a log excerpt."),
                                errors, warnings);
    return tr("No errors were found in the logs.");
}

// Parts without content are left out together with their heading, so no empty section appears.
// Each part begins with a line feed, which makes the blank line between sections.
std::string detailsText(const DiagnosticFinding& f) {
    std::string text = f.title + "\n";
    if (!f.detail.empty()) text += "\n" + f.detail + "\n";
    if (!f.advice.empty()) text += "\n" + trUtf8("What to do: ") + f.advice + "\n";
    if (!f.url.empty()) text += "\n" + trUtf8("Link (double-click the row): ") + f.url + "\n";
    if (!f.excerpt.empty()) {
        text += "\n--- " + f.log;
        if (f.line != 0) text += trUtf8(", line ") + std::to_string(f.line);
        text += " ---\n";
        for (const auto& line : f.excerpt) text += line + "\n";
    }
    return text;
}

wxString aiQuestion(const DiagnosticFinding& f) {
    std::string question = f.title;
    if (!f.log.empty()) {
        question += " (" + f.log;
        if (f.line != 0) question += trUtf8(", line ") + std::to_string(f.line);
        question += ")";
    }
    return utf8(question);
}

std::string aiContext(const DiagnosticFinding& f) {
    std::string context;
    for (const auto& line : f.excerpt) context += line + "\n";
    return context;
}

wxString reportFileFilter() {
    // The order of the two pairs decides the index that savesAsJson receives, so JSON must stay
    // second.
    return tr("Text report (*.txt)|*.txt") + "|" + tr("Machine-readable report (*.json)|*.json");
}

bool savesAsJson(int filterIndex, const std::filesystem::path& file) {
    // Either sign is enough: "a.json" under the text filter and "a.txt" under the JSON filter both
    // give JSON.
    return filterIndex == 1 || file.extension().string() == ".json";
}

std::string jsonReportBytes(const nlohmann::json& report) {
    try {
        // The library's default handler throws on bytes that are not UTF-8, which log excerpts may
        // well contain.
        return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        // The replace handler leaves nothing to throw for; kept so that a
        // report can never end the program from an event handler.
        return std::string();
    }
}

std::string reportBytes(const DiagnosticReport& report, bool json) {
    if (json) return jsonReportBytes(DiagnosticEngine::toJson(report));
    return DiagnosticEngine::toText(report);
}

ClearLogRow clearLogRow(const logclean::Entry& e) {
    ClearLogRow row;
    row.file = utf8(e.fileName);
    row.owner = utf8(e.owner);
    // Any location other than the game folder is shown as the launcher's, so a new Location value
    // needs its own case here.
    row.where = e.location == logclean::Location::GameFolder ? tr("The game folder") : tr("Rockstar Games Launcher");
    row.size = utf8(formatSize(e.size));
    return row;
}

wxString clearLogsSummary(std::size_t checked, std::size_t rows, std::uint64_t bytes) {
    return wxString::Format(
        tr("Selected files: %zu of %zu, %s in all. The space is freed when the Trash is emptied."), checked, rows,
        utf8(formatSize(bytes)));
}

ClearLogsMessage clearLogsMessage(const logclean::ClearResult& result) {
    ClearLogsMessage m;
    // Made even when nothing was moved; it then names 0 files, and the list of files left behind
    // explains why.
    m.firstLine = wxString::Format(tr("%zu log file(s) were moved to the Trash, %s in all."), result.moved.size(),
                                   utf8(formatSize(result.movedBytes)));
    m.text = m.firstLine;
    if (!result.left.empty()) {
        m.text += "\n\n" + wxString::Format(tr("%zu file(s) were left as they are:"), result.left.size());
        // One indented line for each file left, as name and reason.
        for (const auto& [name, reason] : result.left) m.text += "\n  " + utf8(name) + " - " + utf8(reason);
    }
    m.warning = !result.left.empty();
    m.title = m.warning ? tr("Not all logs were cleared") : tr("Logs cleared");
    return m;
}

wxString signInResultText(int outcome) {
    switch (outcome) {
        case 0: return tr("Signed in.");
        case 1: return tr("The sign-in was not completed in the browser.");
        case 2: return tr("The browser could not be opened.");
        case 3: return tr("The sign-in was cancelled or refused.");
        case 4: return tr("The answer from the sign-in could not be verified. Nothing was saved. Try again.");
        case 5: return tr("The sign-in service could not be reached.");
        case 6: return tr("The sign-in could not be started.");
        // An outcome without a text gives an empty string, so a new outcome needs a case above.
        default: return wxString();
    }
}

wxString accountTitle(const account::Status& status) {
    // Every state other than 0 counts as signed in; a missing name only shortens the title.
    if (status.state == 0) return tr("Not signed in");
    if (status.displayName.empty()) return tr("Signed in");
    return wxString::Format(tr("Signed in as %s"), utf8(status.displayName));
}

// Sign in and Sign out exclude each other. During a sign-in (busy and signInRunning true, signedIn
// false) Sign in is shown but off, and Cancel is shown and on. After Cancel is pressed it stays
// visible but off, so it cannot be pressed twice.
AccountButtons accountButtons(bool signedIn, bool busy, bool signInRunning, bool cancelPressed) {
    AccountButtons b;
    b.signInShown = !signedIn;
    b.signInEnabled = !busy && !signedIn;
    b.cancelShown = signInRunning;
    b.cancelEnabled = signInRunning && !cancelPressed;
    b.signOutShown = signedIn;
    b.signOutEnabled = !busy && signedIn;
    return b;
}

}  // namespace diagview
