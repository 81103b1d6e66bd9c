#pragma once
// The Troubleshooting view's, the clear-logs dialog's and the Account view's
// own logic without a window: the texts of the findings list, the details and
// the question for AI Repair, the saved report's form and bytes, the
// clear-logs rows, summary and result, and the Account view's title, buttons
// and sign-in result texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/string.h>

#include "diagnostics/diagnostic_engine.h"
#include "diagnostics/logclean.h"
#include "online/account.h"
#include "ui/text.h"

namespace diagview {

// A message id translated (UTF-8 catalogue to the toolkit's string).
using ui::tr;

// ---- Troubleshooting: the findings list

// A finding's row: its severity's word and tone (views/severity.h), area,
// title, count from 2 on, and the log with its line.
struct FindingRow {
    wxString status, area, finding, count, source;
    int tone = 1;
};
FindingRow findingRow(const DiagnosticFinding& finding);

// The information line after an analysis.
wxString findingsInfoLine(const std::vector<DiagnosticFinding>& findings);

// The details box's text of a finding (UTF-8).
std::string detailsText(const DiagnosticFinding& finding);

// What "Ask AI Repair..." hands on: the question (the title and where it
// stands) and the context (the excerpt lines, each ended by a line feed).
wxString aiQuestion(const DiagnosticFinding& finding);
std::string aiContext(const DiagnosticFinding& finding);

// ---- Troubleshooting: the saved report

// The save dialog's filter: index 0 text, 1 JSON.
wxString reportFileFilter();
// JSON when the JSON filter was chosen or the name's extension is exactly
// ".json" (letter case counts); text otherwise.
bool savesAsJson(int filterIndex, const std::filesystem::path& file);
// The JSON report's bytes: indented by 2 blanks, UTF-8 not escaped, no
// byte-order mark; a byte sequence that is not UTF-8 becomes U+FFFD. Never throws.
std::string jsonReportBytes(const nlohmann::json& report);
// The bytes of the report in the chosen form.
std::string reportBytes(const DiagnosticReport& report, bool json);

// ---- Clear logs

struct ClearLogRow {
    wxString file, owner, where, size;
};
ClearLogRow clearLogRow(const logclean::Entry& entry);
wxString clearLogsSummary(std::size_t checked, std::size_t rows, std::uint64_t bytes);

struct ClearLogsMessage {
    wxString title;
    wxString text;       // the whole message
    wxString firstLine;  // the number and size of the moved files (the status bar)
    bool warning = false;
};
ClearLogsMessage clearLogsMessage(const logclean::ClearResult& result);

// ---- Account

wxString signInResultText(int outcome);
wxString accountTitle(const account::Status& status);

struct AccountButtons {
    bool signInShown = true, signInEnabled = true;
    bool cancelShown = false, cancelEnabled = false;
    bool signOutShown = false, signOutEnabled = false;
};
AccountButtons accountButtons(bool signedIn, bool busy, bool signInRunning, bool cancelPressed);

}  // namespace diagview
