// The Troubleshooting view's, clear-logs dialog's and Account view's logic
// without a window: finding rows, the info line, details, the question for
// AI Repair, the saved report's form and bytes (also of a log that is not
// UTF-8), the clear-logs rows, summary and result, and the Account view's
// texts and buttons.
#include "views/diagnose_texts.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "ui/theme.h"

using namespace diagview;

namespace {

DiagnosticFinding finding(int severity, const std::string& log, std::uint64_t line, std::uint64_t count = 1) {
    DiagnosticFinding f;
    f.severity = severity;
    f.category = "Memory";
    f.title = "The game ran out of memory";
    f.log = log;
    f.line = line;
    f.count = count;
    return f;
}

}  // namespace

// Each entry pairs a finding with the row it must give. Severities 0 to 3 have a status word. The
// last entry uses 7 to pin the fallback: an empty status with the Info tone, not an error. It also
// shows that a count of 0 is left blank like a count of 1, so a number appears for repeats such as
// 2 or 40.
TEST(DiagnoseTexts, FindingRows) {
    struct Case {
        int severity;
        std::string log;
        std::uint64_t line, count;
        const char *status, *count_, *source;
        int tone;
    } cases[] = {
        {0, "", 0, 1, "OK", "", "", ui::Ok},
        {1, "RagePluginHook.log", 0, 1, "Info", "", "RagePluginHook.log", ui::Info},
        {2, "RagePluginHook.log", 12, 2, "Warning", "2", "RagePluginHook.log, line 12", ui::Warning},
        {3, "ScriptHookV.log", 7, 40, "Error", "40", "ScriptHookV.log, line 7", ui::Error},
        {7, "", 5, 0, "", "", "", ui::Info},  // a line without a log names nothing
    };
    for (const Case& c : cases) {
        const FindingRow row = findingRow(finding(c.severity, c.log, c.line, c.count));
        // The severities in the table differ from one another, so the number in the trace is
        // enough to tell which entry failed.
        SCOPED_TRACE(c.severity);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.area, "Memory");
        EXPECT_EQ(row.finding, "The game ran out of memory");
        EXPECT_EQ(row.count, c.count_);
        EXPECT_EQ(row.source, c.source);
        EXPECT_EQ(row.tone, c.tone);
    }
}

// Severity 3 counts as an error and 2 as a warning; 0 and 1 count as neither, so a list holding
// just those reads the same as an empty one. For severities 3, 2, 2, 1 the line says 1 errors, 2
// warnings. The words keep their plural form for a count of 1, and a zero is written out when the
// other count is not zero.
TEST(DiagnoseTexts, InfoLineCountsErrorsAndWarnings) {
    EXPECT_EQ(findingsInfoLine({}), "No errors were found in the logs.");
    EXPECT_EQ(findingsInfoLine({finding(1, "", 0), finding(0, "", 0)}), "No errors were found in the logs.");
    EXPECT_EQ(findingsInfoLine({finding(3, "", 0), finding(2, "", 0), finding(2, "", 0), finding(1, "", 0)}),
              "1 errors, 2 warnings. Select a row for an explanation and a log excerpt.");
    EXPECT_EQ(findingsInfoLine({finding(2, "", 0)}),
              "0 errors, 1 warnings. Select a row for an explanation and a log excerpt.");
}

TEST(DiagnoseTexts, DetailsQuestionAndContext) {
    DiagnosticFinding full = finding(3, "RagePluginHook.log", 42);
    full.detail = "An exception of type System.OutOfMemoryException.";
    full.advice = "Lower the texture quality.";
    full.url = "https://example.org/help";
    full.excerpt = {"[10:00:00] line one", "[10:00:01] System.OutOfMemoryException: test"};
    // The order is title, detail, advice, link, excerpt. Each part after the title is set off by
    // an empty line, and each excerpt line gets its own line end, the last one included. A part
    // without content disappears together with its label, as the two shorter findings below show.
    EXPECT_EQ(detailsText(full),
              "The game ran out of memory\n"
              "\nAn exception of type System.OutOfMemoryException.\n"
              "\nWhat to do: Lower the texture quality.\n"
              "\nLink (double-click the row): https://example.org/help\n"
              "\n--- RagePluginHook.log, line 42 ---\n"
              "[10:00:00] line one\n[10:00:01] System.OutOfMemoryException: test\n");
    EXPECT_EQ(aiQuestion(full), "The game ran out of memory (RagePluginHook.log, line 42)");
    EXPECT_EQ(aiContext(full), "[10:00:00] line one\n[10:00:01] System.OutOfMemoryException: test\n");

    DiagnosticFinding noLine = finding(2, "ELS.log", 0);
    noLine.excerpt = {"x"};
    EXPECT_EQ(detailsText(noLine), "The game ran out of memory\n\n--- ELS.log ---\nx\n");
    EXPECT_EQ(aiQuestion(noLine), "The game ran out of memory (ELS.log)");

    // With no log and no excerpt there is no heading and no empty pair of brackets, and the
    // context for AI Repair is an empty string.
    const DiagnosticFinding bare = finding(1, "", 0);
    EXPECT_EQ(detailsText(bare), "The game ran out of memory\n");
    EXPECT_EQ(aiQuestion(bare), "The game ran out of memory");
    EXPECT_EQ(aiContext(bare), "");

    // UTF-8 titles stay whole in the question.
    DiagnosticFinding swedish = finding(2, "RagePluginHook.log", 3);
    swedish.title = "Spelet fick slut på minne";
    // Compared as UTF-8 bytes: comparing a wxString with a narrow literal would convert the
    // literal by the current locale, and the result for "å" would then depend on the machine.
    EXPECT_EQ(aiQuestion(swedish).utf8_string(), "Spelet fick slut på minne (RagePluginHook.log, line 3)");
}

// Filter 1 means JSON whatever the name is, even "/tmp/r.txt". With filter 0 the last extension
// decides, and just the lower-case ".json" counts: "/tmp/r.JSON" stays text, and so does
// "/tmp/r.json.txt", whose last extension is ".txt".
TEST(DiagnoseTexts, SaveFormByFilterAndExactExtension) {
    struct Case {
        int filter;
        const char* name;
        bool json;
    } cases[] = {
        {0, "/tmp/r.txt", false}, {0, "/tmp/r.json", true}, {0, "/tmp/r.JSON", false}, {0, "/tmp/r.Json", false},
        {1, "/tmp/r.txt", true},  {1, "/tmp/r", true},      {0, "/tmp/r", false},      {0, "/tmp/r.json.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(savesAsJson(c.filter, c.name), c.json) << c.filter << " " << c.name;
    // The filter number passed to savesAsJson is the position in this string: text is 0 and JSON
    // is 1. Swapping the two halves here without changing savesAsJson would save each form under
    // the other's name.
    EXPECT_EQ(reportFileFilter(), "Text report (*.txt)|*.txt|Machine-readable report (*.json)|*.json");
}

TEST(DiagnoseTexts, JsonBytesAreIndentedUtf8AndNeverThrow) {
    // nlohmann reads a braced list of pairs that start with a string as an object, and {1, 2} as
    // an array.
    nlohmann::json value = {{"a", "ä"}, {"b", {1, 2}}};
    const std::string bytes = jsonReportBytes(value);
    EXPECT_EQ(bytes, "{\n  \"a\": \"ä\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
    // A Latin-1 byte (a user name in a path) becomes U+FFFD instead of an exception.
    nlohmann::json latin1 = {{"path", std::string("C:\\Users\\J\xf6rg\\log")}};
    std::string out;
    ASSERT_NO_THROW(out = jsonReportBytes(latin1));
    // The one byte F6 turns into the three bytes EF BF BD, and the letters around it stay. The
    // doubled backslashes are ordinary JSON escaping. With nlohmann's default strict handling,
    // dump would throw on that byte.
    EXPECT_EQ(out, "{\n  \"path\": \"C:\\\\Users\\\\J\xef\xbf\xbdrg\\\\log\"\n}");
}

// Runs the real engine over a small game folder whose log holds two single Latin-1 bytes, one in a
// path and one after the exception's name, and then turns the same report into both saved forms.
TEST(DiagnoseTexts, ReportOfALatin1LogSavesAsJsonWithTheEngineBytes) {
    testsupport::TempDir dir;
    dir.write("game/GTA5.exe", "exe");
    dir.write("game/RagePluginHook.log",
              "[1/1/2026 10:00:00.000] Started new log on 1/1/2026 10:00:00.000\n"
              "[1/1/2026 10:00:01.000] Loading plugin D:\\Spel\\M\xe4rta\\plugins\\X.dll\n"
              "[1/1/2026 10:00:01.000] System.OutOfMemoryException: test \xe4\n");
    // The flag stays false, so the engine runs to its end. The progress callback ignores its
    // texts.
    std::atomic<bool> cancel{false};
    const DiagnosticReport report = DiagnosticEngine::run(dir / "game", [](const std::string&) {}, cancel);
    std::string json;
    ASSERT_NO_THROW(json = reportBytes(report, true));
    ASSERT_FALSE(json.empty());
    EXPECT_NE(json.find("\"schema\": 1"), std::string::npos);
    // rfind with start position 0 can match at the very beginning and nowhere else, so this is a
    // "starts with" check that does not search the whole report.
    EXPECT_NE(json.rfind("{\n  \"", 0), std::string::npos);
    EXPECT_NE(json.substr(0, 3), "\xef\xbb\xbf");
    // The arguments are the indent, the fill character, no ASCII escaping, and replacement of bad
    // bytes. A change to any of them in reportBytes has to be made here and in the window test for
    // saved reports too.
    EXPECT_EQ(json, DiagnosticEngine::toJson(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    const nlohmann::json back = nlohmann::json::parse(json);  // valid UTF-8 JSON
    EXPECT_EQ(back["schema"], 1);
    // The text form is checked by length alone, as its wording belongs to the engine.
    const std::string text = reportBytes(report, false);
    EXPECT_GT(text.size(), 50u);
}

TEST(DiagnoseTexts, ClearLogsRowsSummaryAndResult) {
    // The entries are filled by position, so the order here has to follow the struct's own.
    logclean::Entry game{"ScriptHookV.log", "Script Hook V", logclean::Location::GameFolder, "/g/ScriptHookV.log",
                         2048, 0, true};
    logclean::Entry launcher{"launcher.log", "Rockstar Games Launcher", logclean::Location::LauncherFolder,
                             "/l/launcher.log", 0, 0, false};
    const ClearLogRow a = clearLogRow(game), b = clearLogRow(launcher);
    EXPECT_EQ(a.file, "ScriptHookV.log");
    EXPECT_EQ(a.owner, "Script Hook V");
    EXPECT_EQ(a.where, "The game folder");
    // Sizes are shown in whole units: 2048 bytes read "2 KB", and an empty file reads "0 B". The
    // 2148 bytes in the summary below still read "2 KB".
    EXPECT_EQ(a.size, "2 KB");
    EXPECT_EQ(b.where, "Rockstar Games Launcher");
    EXPECT_EQ(b.size, "0 B");

    EXPECT_EQ(clearLogsSummary(0, 2, 0),
              "Selected files: 0 of 2, 0 B in all. The space is freed when the Trash is emptied.");
    EXPECT_EQ(clearLogsSummary(2, 2, 2048 + 100),
              "Selected files: 2 of 2, 2 KB in all. The space is freed when the Trash is emptied.");

    logclean::ClearResult all;
    all.moved = {"RagePluginHook.log", "ScriptHookV.log"};
    all.movedBytes = 3 * 1024;
    const ClearLogsMessage done = clearLogsMessage(all);
    EXPECT_EQ(done.title, "Logs cleared");
    EXPECT_FALSE(done.warning);
    EXPECT_EQ(done.firstLine, "2 log file(s) were moved to the Trash, 3 KB in all.");
    // When nothing was left behind, the whole message is the first line, with no empty list after
    // it.
    EXPECT_EQ(done.text, done.firstLine);

    logclean::ClearResult some;
    some.moved = {"ScriptHookV.log"};
    some.movedBytes = 10;
    // Each file that was left carries its own reason. The message lists them in this order, one
    // indented line each, after an empty line, and a single one of them is enough to change the
    // title and set the warning.
    some.left = {{"RagePluginHook.log", "the file has changed since it was shown"}, {"ELS.log", "the file is no longer there"}};
    const ClearLogsMessage part = clearLogsMessage(some);
    EXPECT_EQ(part.title, "Not all logs were cleared");
    EXPECT_TRUE(part.warning);
    EXPECT_EQ(part.text,
              "1 log file(s) were moved to the Trash, 10 B in all.\n\n2 file(s) were left as they are:\n"
              "  RagePluginHook.log - the file has changed since it was shown\n"
              "  ELS.log - the file is no longer there");
}

// The result codes run from 0 to 6 in the order of the list; a number on either side of that range
// gives an empty text, not a wrong one. The title goes by the state first: state 0 ignores a name
// that is still there, and an empty name leaves out "as".
TEST(AccountTexts, SignInResultsTitlesAndButtons) {
    const char* texts[] = {"Signed in.",
                           "The sign-in was not completed in the browser.",
                           "The browser could not be opened.",
                           "The sign-in was cancelled or refused.",
                           "The answer from the sign-in could not be verified. Nothing was saved. Try again.",
                           "The sign-in service could not be reached.",
                           "The sign-in could not be started."};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(signInResultText(i), texts[i]);
    EXPECT_EQ(signInResultText(7), "");
    EXPECT_EQ(signInResultText(-1), "");

    EXPECT_EQ(accountTitle({0, "Ann"}), "Not signed in");
    EXPECT_EQ(accountTitle({1, ""}), "Signed in");
    EXPECT_EQ(accountTitle({1, "Åsa"}).utf8_string(), "Signed in as Åsa");
    EXPECT_EQ(accountTitle({2, "Bo"}), "Signed in as Bo");

    struct Case {
        bool signedIn, busy, running, cancelPressed;
        // The six values stand for shown and enabled of "Sign in...", then of "Cancel", then of
        // "Sign out". The "running" input tells a sign-in from other work: busy without it shows
        // no Cancel.
        AccountButtons expected;
    } cases[] = {
        // not signed in, idle: "Sign in..."
        {false, false, false, false, {true, true, false, false, false, false}},
        // signed in, idle: "Sign out"
        {true, false, false, false, {false, false, false, false, true, true}},
        // signing in: "Sign in..." disabled, "Cancel" enabled
        {false, true, true, false, {true, false, true, true, false, false}},
        // signing in, Cancel pressed: both disabled
        {false, true, true, true, {true, false, true, false, false, false}},
        // signing out: "Sign out" disabled
        {true, true, false, false, {false, false, false, false, true, false}},
        // reading the stored sign-in at start: "Sign in..." disabled, no Cancel
        {false, true, false, false, {true, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        const AccountButtons b = accountButtons(c.signedIn, c.busy, c.running, c.cancelPressed);
        // Prints the four inputs as digits, so 0110 is a sign-in that is running and has not been
        // cancelled.
        SCOPED_TRACE(::testing::Message() << c.signedIn << c.busy << c.running << c.cancelPressed);
        EXPECT_EQ(b.signInShown, c.expected.signInShown);
        EXPECT_EQ(b.signInEnabled, c.expected.signInEnabled);
        EXPECT_EQ(b.cancelShown, c.expected.cancelShown);
        EXPECT_EQ(b.cancelEnabled, c.expected.cancelEnabled);
        EXPECT_EQ(b.signOutShown, c.expected.signOutShown);
        EXPECT_EQ(b.signOutEnabled, c.expected.signOutEnabled);
    }
}
