#pragma once
// The Check view's own logic without a window: the order and filtering of
// its rows with the summary, the details of a row, the states of its buttons
// and of the banner of an unfinished repair, and the texts and sizes of the
// repair preview.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>

#include "game/finding.h"
#include "ui/text.h"

namespace checkview {

using ui::tr;

// One row of a run: the finding and where it came from.
struct TaggedResult {
    Finding finding;
    std::uint8_t source = 0;  // 0 the prerequisite checks, 1 the conflict checks
};

enum Area : int { kAreaAll = 0, kAreaPrerequisites = 1, kAreaConflicts = 2 };

// Highest severity first; rows of equal severity keep their run order.
void sortResults(std::vector<TaggedResult>& results);

// The row that stands for a run that broke off with `what` (UTF-8).
TaggedResult failedRunRow(const std::string& what);

struct Filtered {
    std::vector<std::size_t> rows;  // indices into the results, in order
    std::size_t errors = 0;         // of the chosen area, shown or not
    std::size_t warnings = 0;
};
Filtered filterResults(const std::vector<TaggedResult>& results, int area, bool showOk);

// Errors and warnings among all results.
void countAll(const std::vector<TaggedResult>& results, std::size_t& errors, std::size_t& warnings);

// "%zu errors, %zu warnings", or "Everything looks good." when both are 0.
wxString summaryText(std::size_t errors, std::size_t warnings);

// Title, " - " and the detail when there is one, "\nPage: " and the link
// when there is one.
wxString detailsText(const Finding& finding);

struct ButtonStates {
    bool repair = false;
    bool openPage = false;
    bool restore = false;
    bool runChecks = false;
    bool bannerShown = false;
};
// `selected` is null without a selected row.
ButtonStates buttonStates(const Finding* selected, bool checking, bool repairing, int pendingState);

// The banner of an unfinished earlier repair: its text, tone and button.
wxString bannerText(int pendingState);
int bannerTone(int pendingState);
wxString restoreLabel(int pendingState);
// The question before a restore.
wxString restoreQuestion(int pendingState);

// ---- the repair preview

// Lines of the preview text (newlines plus one) between 3 and 14.
int previewLineCount(const std::string& planText);
// The estimate's text with trailing white space cut and every newline a blank.
wxString estimateLine(const std::string& estimateText);
// The repair can run: the plan has work, the estimate was worked out and the
// space is enough.
bool previewCanRun(bool hasWork, bool estimateOk, bool enoughSpace);
// The consent box shows only for a repair that can run from a package whose
// origin is not confirmed.
bool previewNeedsConsent(bool canRun, bool originUnconfirmed);

}  // namespace checkview
