// The Check view's logic without a window: order, filters and summary, the
// details line, buttons and banner, and the sizes and texts of the preview.
#include "views/check_texts.h"

#include <gtest/gtest.h>

#include "ui/theme.h"
#include "views/severity.h"

using namespace checkview;

namespace {

// Builds a result with just the fields these tests vary. Source 0 stands for the prerequisite
// checks and 1 for the conflict checks, as the filter cases below show. The defaults give a
// finding with no link and no repair, so a test that needs either must pass it.
TaggedResult row(int severity, std::uint8_t source, const wchar_t* title, std::string link = {},
                 std::int32_t repairKind = 0, std::string repairArg = {}) {
    TaggedResult r;
    r.source = source;
    r.finding.severity = severity;
    r.finding.title = title;
    r.finding.helpUrl = std::move(link);
    r.finding.repairKind = repairKind;
    r.finding.repairArg = std::move(repairArg);
    return r;
}

// The rows are positions in the full result list, so this must get the same, unreordered vector
// that was filtered; sorting it in between would make the indexes name other findings.
std::vector<std::wstring> titles(const std::vector<TaggedResult>& results, const std::vector<std::size_t>& rows) {
    std::vector<std::wstring> out;
    for (std::size_t i : rows) out.push_back(results[i].finding.title);
    return out;
}

}  // namespace

TEST(CheckTexts, SeverityTextAndTone) {
    // The known severities run from 0 to 3. The values 4 and -1 sit just outside both ends and
    // must give an empty text with the Info tone, not read past a table.
    struct Case {
        int severity;
        const char* text;
        int tone;
    } cases[] = {{0, "OK", ui::Ok},     {1, "Info", ui::Info}, {2, "Warning", ui::Warning},
                 {3, "Error", ui::Error}, {4, "", ui::Info},   {-1, "", ui::Info}};
    for (const Case& c : cases) {
        EXPECT_EQ(views::severityText(c.severity), c.text) << c.severity;
        EXPECT_EQ(views::severityTone(c.severity), c.tone) << c.severity;
    }
}

TEST(CheckTexts, StableSortWorstFirstKeepsRunOrder) {
    // Each severity except 1 occurs in both sources, so the order shows that source plays no part:
    // the two warnings keep their run order, p-warn (second) before c-warn (fifth).
    std::vector<TaggedResult> results = {row(0, 0, L"p-ok"),      row(2, 0, L"p-warn"), row(1, 0, L"p-note"),
                                         row(3, 1, L"c-error"),   row(2, 1, L"c-warn"), row(0, 1, L"c-ok"),
                                         row(3, 0, L"p-error")};
    sortResults(results);
    std::vector<std::wstring> order;
    for (const auto& r : results) order.push_back(r.finding.title);
    // "c-error" came before "p-error" in the run.
    EXPECT_EQ(order, (std::vector<std::wstring>{L"c-error", L"p-error", L"p-warn", L"c-warn", L"p-note", L"p-ok",
                                                L"c-ok"}));
}

TEST(CheckTexts, AreaAndOkFilterWithTheirCounts) {
    // The failed run row is an error placed last on purpose. It stays last in the expected lists,
    // because filtering keeps the given order and does not sort.
    std::vector<TaggedResult> results = {row(3, 0, L"p-error"), row(2, 1, L"c-warn"), row(1, 0, L"p-note"),
                                         row(0, 0, L"p-ok"),    row(0, 1, L"c-ok"),   failedRunRow("disk gone")};
    struct Case {
        int area;
        bool showOk;
        std::vector<std::wstring> shown;
        // The counts follow the area but not the OK switch, which hides only severity 0 rows. For
        // the conflicts that is one error, from the failed run row, and one warning, c-warn, with
        // OK rows shown or hidden.
        std::size_t errors, warnings;
    } cases[] = {
        {kAreaAll, true,
         {L"p-error", L"c-warn", L"p-note", L"p-ok", L"c-ok", L"The check was stopped by an error"}, 2, 1},
        {kAreaAll, false, {L"p-error", L"c-warn", L"p-note", L"The check was stopped by an error"}, 2, 1},
        {kAreaPrerequisites, true, {L"p-error", L"p-note", L"p-ok"}, 1, 0},
        {kAreaPrerequisites, false, {L"p-error", L"p-note"}, 1, 0},
        {kAreaConflicts, true, {L"c-warn", L"c-ok", L"The check was stopped by an error"}, 1, 1},
        {kAreaConflicts, false, {L"c-warn", L"The check was stopped by an error"}, 1, 1},
    };
    for (const Case& c : cases) {
        const Filtered f = filterResults(results, c.area, c.showOk);
        EXPECT_EQ(titles(results, f.rows), c.shown) << c.area << c.showOk;
        EXPECT_EQ(f.errors, c.errors) << c.area << c.showOk;
        EXPECT_EQ(f.warnings, c.warnings) << c.area << c.showOk;
    }
    // The totals over the whole list must agree with the kAreaAll cases above.
    std::size_t errors = 0, warnings = 0;
    countAll(results, errors, warnings);
    EXPECT_EQ(errors, 2u);
    EXPECT_EQ(warnings, 1u);
}

TEST(CheckTexts, FailedRunRowIsAProgramErrorOfTheConflictChecks) {
    // The message arrives as UTF-8: the bytes c3 a5 must become the single character U+00E5 in the
    // wide detail text. The space after the escape also matters, since a hex escape swallows every
    // hex digit that follows it, and the f of "folder" is one.
    const TaggedResult r = failedRunRow("Could not list \xc3\xa5 folder");
    // Source 1 is what makes the row appear under kAreaConflicts and vanish under
    // kAreaPrerequisites.
    EXPECT_EQ(r.source, 1);
    EXPECT_EQ(r.finding.severity, 3);
    EXPECT_EQ(r.finding.area, L"Program");
    EXPECT_EQ(r.finding.title, L"The check was stopped by an error");
    EXPECT_EQ(r.finding.detail, L"Could not list \u00e5 folder");
    EXPECT_TRUE(r.finding.helpUrl.empty());
    EXPECT_EQ(r.finding.repairKind, 0);
}

TEST(CheckTexts, SummaryAndDetails) {
    EXPECT_EQ(summaryText(2, 1), "2 errors, 1 warnings");
    EXPECT_EQ(summaryText(0, 3), "0 errors, 3 warnings");
    // Only two zeros give this sentence; with warnings alone, the zero errors are still spelled
    // out.
    EXPECT_EQ(summaryText(0, 0), "Everything looks good.");

    // The four cases combine detail and link, each present or empty, so that no stray " - " or
    // "Page:" is left behind when its part is missing.
    struct Case {
        const wchar_t* detail;
        const char* link;
        const char* text;
    } cases[] = {
        {L"", "", "Title"},
        {L"more", "", "Title - more"},
        {L"", "https://example.org/a", "Title\nPage: https://example.org/a"},
        {L"more", "https://example.org/a", "Title - more\nPage: https://example.org/a"},
    };
    for (const Case& c : cases) {
        Finding f;
        f.title = L"Title";
        f.detail = c.detail;
        f.helpUrl = c.link;
        EXPECT_EQ(detailsText(f), c.text);
    }
}

TEST(CheckTexts, RepairIsOfferedOnlyForAKnownRepairWhenNothingRunsOrIsPending) {
    // These are named copies because the cases below keep pointers to them, which must stay valid
    // until the loop ends.
    const Finding movable = row(3, 1, L"misplaced", {}, 1, "plugins.move").finding;
    const Finding package = row(3, 0, L"shv", "https://example.org", 2, "scripthookv").finding;
    // This one and the next each get half of a repair right: a known argument with kind 0, then
    // kind 1 with an unknown argument. Neither may enable the button.
    const Finding kindZero = row(3, 1, L"x", {}, 0, "plugins.move").finding;
    const Finding unknown = row(3, 1, L"x", {}, 1, "format.disk").finding;
    struct Case {
        const Finding* selected;
        bool checking, repairing;
        int pending;
        // Repair needs a known repair, no running work and nothing pending. The page button
        // depends on the link alone, so it stays on during a repair. Restore needs something
        // pending and no running work, while the banner shows whenever something is pending. New
        // checks are blocked by running work but not by a pending repair.
        bool repair, openPage, restore, banner, run;
    } cases[] = {
        {nullptr, false, false, 0, false, false, false, false, true},
        {&movable, false, false, 0, true, false, false, false, true},
        {&package, false, false, 0, true, true, false, false, true},
        {&kindZero, false, false, 0, false, false, false, false, true},
        {&unknown, false, false, 0, false, false, false, false, true},
        {&movable, true, false, 0, false, false, false, false, false},
        {&package, false, true, 0, false, true, false, false, false},
        {&movable, false, false, 1, false, false, true, true, true},
        {&movable, false, false, 2, false, false, true, true, true},
        {&movable, true, false, 1, false, false, false, true, false},
        {nullptr, false, true, 2, false, false, false, true, false},
    };
    // The cases have no names, so a failure prints this index to tell which one broke.
    int n = 0;
    for (const Case& c : cases) {
        const ButtonStates s = buttonStates(c.selected, c.checking, c.repairing, c.pending);
        EXPECT_EQ(s.repair, c.repair) << n;
        EXPECT_EQ(s.openPage, c.openPage) << n;
        EXPECT_EQ(s.restore, c.restore) << n;
        EXPECT_EQ(s.bannerShown, c.banner) << n;
        EXPECT_EQ(s.runChecks, c.run) << n;
        ++n;
    }
}

TEST(CheckTexts, BannerOfAnUnfinishedRepair) {
    // State 0 means nothing is pending, which matches the hidden banner in the button cases.
    EXPECT_EQ(bannerText(0), "");
    EXPECT_EQ(bannerText(1),
              "An earlier repair was interrupted. No new repair can be made until it has been restored.");
    EXPECT_EQ(bannerText(2), "An earlier repair could not be undone with certainty. No new repair can be made until it "
                             "has been dealt with.");
    EXPECT_EQ(bannerTone(1), ui::Warning);
    EXPECT_EQ(bannerTone(2), ui::Error);
    EXPECT_EQ(restoreLabel(1), "Restore...");
    EXPECT_EQ(restoreLabel(2), "Try to restore again...");
    // Only the opening question is pinned, so the explanation after it can be reworded without
    // breaking the test.
    EXPECT_TRUE(restoreQuestion(1).StartsWith("Undo the interrupted repair?"));
    EXPECT_TRUE(restoreQuestion(2).StartsWith("Try to undo the earlier repair again?"));
}

TEST(CheckTexts, PreviewSizesAndStates) {
    // The count is the number of newlines plus one, held between 3 and 14. Three newlines give 4,
    // thirteen give exactly 14, and forty would give 41 but are cut to 14. Empty text still gets
    // 3.
    struct Lines {
        std::string text;
        int lines;
    } lines[] = {{"", 3}, {"a", 3}, {"a\nb\n", 3}, {"1\n2\n3\n", 4}, {std::string(13, '\n'), 14},
                 {std::string(40, '\n'), 14}};
    for (const Lines& l : lines) EXPECT_EQ(previewLineCount(l.text), l.lines) << l.text.size();

    // Inner line breaks become one space, and the trailing break, space and break are dropped, so
    // the estimate fits on one line.
    EXPECT_EQ(estimateLine("Free space where the snapshot is saved: 3 GB\nThat is not enough.\n \n"),
              "Free space where the snapshot is saved: 3 GB That is not enough.");
    EXPECT_EQ(estimateLine(""), "");

    // Running needs all three of work, ok and enough. Consent is asked only if the run is possible
    // and something is unconfirmed: in the last case the missing space blocks the run, so no
    // consent is asked even though unconfirmed is true.
    struct State {
        bool work, ok, enough, unconfirmed, run, consent;
    } states[] = {
        {true, true, true, false, true, false},   {true, true, true, true, true, true},
        {false, true, true, true, false, false},  {true, false, true, true, false, false},
        {true, true, false, true, false, false},
    };
    for (const State& s : states) {
        EXPECT_EQ(previewCanRun(s.work, s.ok, s.enough), s.run);
        EXPECT_EQ(previewNeedsConsent(previewCanRun(s.work, s.ok, s.enough), s.unconfirmed), s.consent);
    }
}
