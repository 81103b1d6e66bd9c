/*
 * Works out what the Check view shows from plain values, so none of it needs a window. Rows have
 * to be sorted before they are filtered, since filterResults hands back positions in the vector it
 * was given. The remaining functions turn a finding, counts or the pending state of an earlier
 * repair into texts and button states. For the buttons, a pending state of 0 means nothing is left
 * over, and any other value shows the banner and blocks new repairs.
 */
#include "views/check_texts.h"

#include <algorithm>

#include "foundation/message.h"
#include "repair/fix_plan.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace checkview {

void sortResults(std::vector<TaggedResult>& results) {
    std::stable_sort(results.begin(), results.end(), [](const TaggedResult& a, const TaggedResult& b) {
        return a.finding.severity > b.finding.severity;
    });
}

// Tagged as a conflict row, so filterResults keeps it under all areas and under conflicts, but
// drops it when only prerequisites are chosen.
TaggedResult failedRunRow(const std::string& what) {
    TaggedResult r;
    r.source = 1;
    r.finding.severity = kSeverityError;
    r.finding.area = translateWide("Program");
    r.finding.title = translateWide("The check was stopped by an error");
    r.finding.detail = wideFromUtf8(what);
    return r;
}

Filtered filterResults(const std::vector<TaggedResult>& results, int area, bool showOk) {
    Filtered out;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const TaggedResult& r = results[i];
        if (area == kAreaPrerequisites && r.source != 0) continue;
        if (area == kAreaConflicts && r.source != 1) continue;
        // Counting sits after the area test and before the OK test. With an error from source 0, a
        // warning from source 1 and an OK row from source 0, the prerequisites area with showOk
        // off gives errors 1, warnings 0 and rows {0}.
        if (r.finding.severity == kSeverityError) ++out.errors;
        if (r.finding.severity == kSeverityWarning) ++out.warnings;
        if (r.finding.severity == kSeverityOk && !showOk) continue;
        out.rows.push_back(i);
    }
    return out;
}

void countAll(const std::vector<TaggedResult>& results, std::size_t& errors, std::size_t& warnings) {
    errors = warnings = 0;
    for (const TaggedResult& r : results) {
        if (r.finding.severity == kSeverityError) ++errors;
        if (r.finding.severity == kSeverityWarning) ++warnings;
    }
}

wxString summaryText(std::size_t errors, std::size_t warnings) {
    if (errors || warnings) return wxString::Format(tr("%zu errors, %zu warnings"), errors, warnings);
    return tr("Everything looks good.");
}

wxString detailsText(const Finding& finding) {
    wxString text(finding.title);
    if (!finding.detail.empty()) text += " - " + wxString(finding.detail);
    if (!finding.helpUrl.empty()) text += "\n" + tr("Page: ") + wxString::FromUTF8(finding.helpUrl);
    return text;
}

ButtonStates buttonStates(const Finding* selected, bool checking, bool repairing, int pendingState) {
    ButtonStates s;
    s.runChecks = !checking && !repairing;
    // The null test has to come first, because the finding is dereferenced for isKnownProblem.
    // Opening the page depends on the selection alone and stays possible during a run.
    s.repair = selected && !checking && !repairing && pendingState == 0 && fix::isKnownProblem(*selected);
    s.openPage = selected && !selected->helpUrl.empty();
    s.bannerShown = pendingState != 0;
    s.restore = pendingState != 0 && !checking && !repairing;
    return s;
}

wxString bannerText(int pendingState) {
    if (pendingState == 1)
        return tr("An earlier repair was interrupted. No new repair can be made until it has been restored.");
    if (pendingState != 0)
        return tr("An earlier repair could not be undone with certainty. No new repair can be made until it has been "
                  "dealt with.");
    return wxString();
}

// State 0 gives Error too, but buttonStates hides the banner then.
int bannerTone(int pendingState) { return pendingState == 1 ? ui::Warning : ui::Error; }

wxString restoreLabel(int pendingState) {
    return pendingState == 2 ? tr("Try to restore again...") : tr("Restore...");
}

wxString restoreQuestion(int pendingState) {
    if (pendingState == 2)
        return tr("Try to undo the earlier repair again?\n\nFirst put right what could not be restored (the message "
                  "from the repair says which file). Nothing is changed unless every file can be restored with "
                  "certainty.");
    return tr("Undo the interrupted repair?\n\nThe files it had started to change are put back as they were before.");
}

int previewLineCount(const std::string& planText) {
    // Empty text counts as 1 line and gives 3; 6 newlines give 7; 20 newlines give 21, cut to 14.
    const int lines = static_cast<int>(std::count(planText.begin(), planText.end(), '\n')) + 1;
    return std::clamp(lines, 3, 14);
}

wxString estimateLine(const std::string& estimateText) {
    std::string text = estimateText;
    // The empty test guards back(), which is undefined on an empty string. "a\nb\r\n" becomes "a
    // b".
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return wxString::FromUTF8(text);
}

bool previewCanRun(bool hasWork, bool estimateOk, bool enoughSpace) { return hasWork && estimateOk && enoughSpace; }

bool previewNeedsConsent(bool canRun, bool originUnconfirmed) { return canRun && originUnconfirmed; }

}  // namespace checkview
