// The diagnostic rules: built-in rules against fixture lines, the rules file,
// counting and de-duplication, and the RAGE Plugin Hook log's own findings.
#include <gtest/gtest.h>

#include <chrono>

#include "diagnostics/diagnostic_engine.h"
#include "support/pe_builder.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

// Each test gets its own temporary folder with an empty game folder inside it; the rules file path
// lies next to that folder, not in it. No rules file is created here, so a test that writes none
// runs on the built-in rules.
struct Rules : ::testing::Test {
    TempDir dir;
    std::filesystem::path game;
    void SetUp() override {
        game = dir / "game";
        std::filesystem::create_directories(game);
        // The override is not tied to this fixture object, so TearDown has to clear it. Otherwise
        // a later test could look for its rules in the folder of a test that has already ended.
        diagnostics_detail::setRulesPathOverride(dir / "diagnostic_rules.json");
    }
    void TearDown() override { diagnostics_detail::setRulesPathOverride(std::nullopt); }

    // Five logs; only the given kinds present.
    static std::vector<logscan::LogFile> logsWith(std::initializer_list<std::pair<int, std::string>> texts) {
        // The engine gets one slot per kind, and index and kind must agree. A slot not named in
        // texts keeps an empty log with only its kind set, which stands for a log that was not
        // found. Kinds must lie between 0 and 4, because the index is not checked, and a kind
        // given twice keeps its last text.
        std::vector<logscan::LogFile> logs(5);
        for (int k = 0; k < 5; ++k) logs[k].kind = k;
        for (const auto& [kind, text] : texts) logs[kind] = logscan::parseLogText(text, kind);
        return logs;
    }
    std::vector<DiagnosticFinding> apply(const std::vector<logscan::LogFile>& logs, GameInfo info = {},
                                         std::string* source = nullptr) {
        // A null source means that the caller does not ask which rule set was used.
        return DiagnosticEngine::applyRules(game, logs, info, source);
    }
    // The result points into f, so f must outlive it. Passing a temporary works only when the
    // result is used up within the same expression, as in withRule(apply(...), id).empty().
    static std::vector<const DiagnosticFinding*> withRule(const std::vector<DiagnosticFinding>& f, const std::string& id) {
        std::vector<const DiagnosticFinding*> out;
        for (const auto& x : f)
            if (x.rule == id) out.push_back(&x);
        return out;
    }
};

TEST_F(Rules, EachBuiltInRuleMatchesItsFixtureLine) {
    struct Case {
        int kind;
        const char* line;
        const char* rule;
        const char* title;
        const char* detail;
    };
    // The first number is the log slot that receives the line, since a rule may be bound to one
    // log. A null detail means that the detail text is not compared for that rule.
    const Case cases[] = {
        {0, "System.IO.FileNotFoundException: Could not load file or assembly 'RAGENativeUI, Version=1.9' or one",
         "rph.missing-assembly", "Dependency missing or wrong version: RAGENativeUI",
         "A plugin needs RAGENativeUI but .NET could not load it."},
        {0, "MissingMethodException: Method not found: 'Void Corvane.API.Functions.Foo()'.", "rph.missing-method",
         "Plugin and dependency have different versions",
         "The method Void Corvane.API.Functions.Foo() does not exist in the installed version."},
        {0, "Could not load type 'Rage.Native.Bar' from assembly", "rph.type-load",
         "Plugin and dependency have different versions", "The type Rage.Native.Bar does not exist in the installed version."},
        {0, "See the loadFromRemoteSources switch for more information", "rph.blocked-assembly",
         "A DLL is blocked by Windows", nullptr},
        {0, "System.BadImageFormatException: Bad IL format.", "rph.bad-image", "A DLL has the wrong format", nullptr},
        {0, "Access to the path 'C:\\Games\\GTA\\x.ini' is denied.", "rph.access-denied", "Access to a file was denied",
         "A plugin was not allowed to write to C:\\Games\\GTA\\x.ini."},
        {0, "System.OutOfMemoryException: Insufficient memory", "rph.out-of-memory", "Out of memory", nullptr},
        {0, "This build does not support the current game version 1.0.3411", "rph.unsupported-game",
         "RAGE Plugin Hook does not support the game version", nullptr},
        {3, "\"ScriptHookVDotNet.asi\" failed to load (error 126)", "asiloader.failed",
         "ASI file could not be loaded: ScriptHookVDotNet.asi", "The ASI loader could not load ScriptHookVDotNet.asi."},
        {1, "INIT: Unknown game version, check for updates", "shv.unknown-game",
         "Script Hook V does not support the game version", nullptr},
        {2, "[ERROR] Failed to load assembly MyScript.dll: bad format", "shvdn.script-failed",
         "Script could not be loaded: MyScript.dll", "ScriptHookVDotNet could not load MyScript.dll."},
        {2, "An Unhandled Exception occurred in script Foo", "shvdn.unhandled", "A script crashed", nullptr},
        {4, "Fatal error: VCF file police3.xml broken", "els.error", "ELS reports errors", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // A line a rule must not take around it: the pre-filter alone is not enough.
        const auto findings = apply(logsWith({{c.kind, std::string("x\n") + c.line + "\nerrors everywhere\n"}}));
        const auto hits = withRule(findings, c.rule);
        // Exactly one hit also shows that the closing line "errors everywhere" is not taken, which
        // matters for the ELS rule: the letters of "error" are there, but not as a word of their
        // own.
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0]->title, c.title);
        if (c.detail) {
            EXPECT_EQ(hits[0]->detail, c.detail);
        }
        // The fixture line is the second of three, and line numbers start at 1. The excerpt is
        // therefore the whole text: one line before, the match and one line after.
        EXPECT_EQ(hits[0]->line, 2u);
        EXPECT_EQ(hits[0]->log, logscan::logFileName(c.kind));
        EXPECT_EQ(hits[0]->excerpt.size(), 3u);
    }
    // The rule for ELS wants whole words.
    EXPECT_TRUE(withRule(apply(logsWith({{4, "terrorist errors\n"}})), "els.error").empty());
}

// Two kinds of bad input are kept apart. A file that yields no usable rule is reported and the
// built-in rules take over, while a single bad rule beside a good one is dropped without a
// finding.
TEST_F(Rules, RulesFileCases) {
    std::string source;
    struct Case {
        const char* name;
        std::string content;
        std::string reasonStart;  // empty: no rules-invalid finding
    };
    // "contains" is written as BOOM while the log line says "boom Truck", so a hit needs a
    // pre-filter that ignores case. $1 then becomes "Truck" in the title. The category is left out
    // on purpose, to see its default.
    const std::string good =
        R"j({"id":"my.rule","log":"ELS","contains":"BOOM","pattern":"boom (\\w+)","severity":"Error","title":"Boom $1"})j";
    // In "only invalid rules" the first entry lacks a title, the second lacks an id and the third
    // is no object, so each is skipped and nothing is left. A title that is a number instead
    // raises a JSON type error, which gives up the whole file.
    const std::vector<Case> cases = {
        {"empty list", R"j({"version":1,"rules":[]})j", "no valid rules"},
        {"only invalid rules", R"j({"rules":[{"id":"a","pattern":"x"},{"title":"t","pattern":"x"},5]})j", "no valid rules"},
        {"array", R"j([1,2])j", "\"rules\" is missing"},
        {"no rules member", R"j({"version":1})j", "\"rules\" is missing"},
        {"wrong type", R"j({"rules":[{"id":"a","title":5,"pattern":"x"}]})j", "[json.exception.type_error.302]"},
        {"not json", "{rules", "[json.exception.parse_error"},
    };
    // The first line can only match my.rule and the second only the built-in els.error, so the
    // findings show which rule set was in force.
    const auto logs = logsWith({{4, "boom Truck\nerror here\n"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("diagnostic_rules.json", c.content);
        const auto findings = apply(logs, {}, &source);
        EXPECT_EQ(source, "built-in");
        const auto invalid = withRule(findings, "engine.rules-invalid");
        ASSERT_EQ(invalid.size(), 1u);
        EXPECT_EQ(invalid[0]->title, "diagnostic_rules.json could not be read");
        EXPECT_EQ(invalid[0]->category, "Program");
        EXPECT_EQ(invalid[0]->severity, 2);
        // Searching backwards from position 0 can match only at the start, so this is a "starts
        // with" test. It leaves the rest of the JSON library's message open.
        EXPECT_EQ(invalid[0]->detail.rfind(c.reasonStart, 0), 0u) << invalid[0]->detail;
        EXPECT_NE(invalid[0]->detail.find(". The built-in rules are used instead."), std::string::npos);
        EXPECT_EQ(withRule(findings, "els.error").size(), 1u);
    }
    // One good rule and one that does not compile: only the good one, no word about the other.
    dir.write("diagnostic_rules.json", "\xEF\xBB\xBF{\"rules\":[" + good + R"j(,{"id":"bad","title":"t","pattern":"(unclosed"}]})j");
    // The file just written begins with a UTF-8 byte order mark, which must not make the JSON
    // unreadable. When the file is used, source holds its path instead of "built-in".
    auto findings = apply(logs, {}, &source);
    EXPECT_EQ(source, (dir / "diagnostic_rules.json").string());
    EXPECT_TRUE(withRule(findings, "engine.rules-invalid").empty());
    // The rules file replaces the built-in rules and does not add to them: the log still has its
    // "error here" line, but els.error no longer reports it.
    EXPECT_TRUE(withRule(findings, "els.error").empty());
    const auto mine = withRule(findings, "my.rule");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]->title, "Boom Truck");
    // "Error" in the rules file becomes severity 3, and a rule without a category gets "Log".
    EXPECT_EQ(mine[0]->severity, 3);
    EXPECT_EQ(mine[0]->category, "Log");
    // A folder of that name is no file, and says nothing.
    std::filesystem::remove(dir / "diagnostic_rules.json");
    // The file had to be removed first, because a folder cannot be created under a name that a
    // file still holds.
    std::filesystem::create_directory(dir / "diagnostic_rules.json");
    findings = apply(logs, {}, &source);
    EXPECT_EQ(source, "built-in");
    EXPECT_TRUE(withRule(findings, "engine.rules-invalid").empty());
}

TEST_F(Rules, ConditionsOnFilesAndAnyLog) {
    // None of these rules names a log, so they apply to every log. The conditions are looked up
    // below the game folder, without regard to case: "PLUGINS" finds the folder "plugins", and a
    // folder counts as existing. "../game" leads back to the game folder, which does exist, but a
    // path that steps out of it is still treated as absent.
    dir.write("diagnostic_rules.json", R"j({"rules":[
        {"id":"when.missing","pattern":"hello","title":"m","if_file_missing":"plugins/X.dll"},
        {"id":"when.exists","pattern":"hello","title":"e","if_file_exists":"PLUGINS"},
        {"id":"escape","pattern":"hello","title":"o","if_file_exists":"../game"}]})j");
    std::filesystem::create_directory(game / "plugins");
    const auto findings = apply(logsWith({{1, "hello\n"}, {4, "hello\n"}}));
    EXPECT_EQ(withRule(findings, "when.missing").size(), 2u);  // "any" log: one finding per log
    EXPECT_EQ(withRule(findings, "when.exists").size(), 2u);
    EXPECT_TRUE(withRule(findings, "escape").empty());
    // An empty path and an absolute one count as absent too, even though /etc is present on many
    // systems.
    EXPECT_FALSE(DiagnosticEngine::gamePathExists(game, ""));
    EXPECT_FALSE(DiagnosticEngine::gamePathExists(game, "/etc"));
}

TEST_F(Rules, CountingAndTheCapOfTenPerRule) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "Could not load file or assembly 'Lib" + std::to_string(i) + ", V=1'\n";
    text += "Could not load file or assembly 'Lib0, V=1'\n";
    text += "Could not load file or assembly 'Lib11, V=1'\n";
    const auto findings = apply(logsWith({{0, text}}));
    const auto hits = withRule(findings, "rph.missing-assembly");
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_EQ(hits[0]->count, 2u);
    EXPECT_EQ(hits[0]->line, 1u);
    EXPECT_EQ(hits[9]->title, "Dependency missing or wrong version: Lib9");
}

TEST_F(Rules, Placeholders) {
    diagnostics::Pattern one;
    ASSERT_TRUE(one.compile("(a)(b)?"));
    diagnostics::PatternMatch m;
    ASSERT_EQ(one.search("xa", &m), diagnostics::SearchResult::match);
    // Group 1 is "a"; group 2 took no part in the match and group 3 does not exist, so both become
    // empty. Only one digit is read after the dollar sign, so $10 is group 1 followed by "0",
    // giving "a0". $0, $x and a dollar sign at the end stay as written.
    EXPECT_EQ(DiagnosticEngine::substituteGroups("$1-$2-$3-$10-$0-$x-$", m), "a---a0-$0-$x-$");
    diagnostics::Pattern single;
    ASSERT_TRUE(single.compile("q(\\d)"));
    // The match object is reused from the search above, so this also checks that a new search
    // replaces the old groups: $2 must come out empty.
    ASSERT_EQ(single.search("q7", &m), diagnostics::SearchResult::match);
    EXPECT_EQ(DiagnosticEngine::substituteGroups("<$1|$2>", m), "<7|>");
    // The short name is what follows the last dot. A name without a dot is returned whole, and one
    // that ends in a dot gives an empty string.
    EXPECT_EQ(DiagnosticEngine::shortExceptionName("System.IO.IOException"), "IOException");
    EXPECT_EQ(DiagnosticEngine::shortExceptionName("Plain"), "Plain");
    EXPECT_EQ(DiagnosticEngine::shortExceptionName("Ends."), "");
}

TEST_F(Rules, ExceptionFindings) {
    const std::string text =
        "Plugin \"Alpha\" was loaded from \"Alpha.dll\".\n"                        // 1
        "Plugin \"alpha\" was loaded from \"alpha2.dll\".\n"                       // 2
        "Alpha: System.IO.FileNotFoundException: gone\n"                           // 3
        "alpha: System.IO.FileNotFoundException: gone again\n"                     // 4
        "Alpha: System.OutOfMemoryException: big\n"                                // 5 (the rule reports it)
        "UNHANDLED EXCEPTION in the fiber of Alpha\n"                              // 6
        "Exception type: System.IO.FileNotFoundException\n"                        // 7
        "Exception message: gone for good\n"                                       // 8
        "Origin: Plugin \"Alpha\"\n"                                               // 9
        "==========\n"                                                             // 10
        "after\n";                                                                 // 11
    // The plugin's file exists but is no PE file, so the detail can name it without a version.
    dir.write("game/plugins/Alpha.dll", "not a PE file");
    const auto findings = apply(logsWith({{0, text}}));
    const auto logged = withRule(findings, "rph.logged-exception");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]->count, 2u);
    EXPECT_EQ(logged[0]->title, "Error logged by Alpha: FileNotFoundException");
    EXPECT_EQ(logged[0]->detail, "gone Installed file: plugins/Alpha.dll.");
    EXPECT_EQ(logged[0]->line, 3u);
    EXPECT_EQ(logged[0]->excerpt.size(), 7u);  // 0 before, 6 after
    EXPECT_EQ(logged[0]->advice.rfind("A file the plugin needs is missing.", 0), 0u);
    const auto crash = withRule(findings, "rph.unhandled-exception");
    ASSERT_EQ(crash.size(), 1u);
    EXPECT_EQ(crash[0]->severity, 3);
    EXPECT_EQ(crash[0]->category, "Crash");
    EXPECT_EQ(crash[0]->title, "Crash in Alpha: FileNotFoundException");
    EXPECT_EQ(crash[0]->detail, "gone for good Origin: Plugin \"Alpha\" Installed file: plugins/Alpha.dll.");
    // One line before, up to and including the separator four lines later.
    ASSERT_EQ(crash[0]->excerpt.size(), 6u);
    EXPECT_EQ(crash[0]->excerpt.front(), "Alpha: System.OutOfMemoryException: big");
    EXPECT_EQ(crash[0]->excerpt.back(), "==========");
    // Line 5 is the rule's, not an exception finding's.
    EXPECT_EQ(withRule(findings, "rph.out-of-memory").size(), 1u);
    for (const auto* f : logged) EXPECT_NE(f->line, 5u);
    // Sorted by severity, stable: errors first, the summary (ok) last.
    for (std::size_t i = 1; i < findings.size(); ++i) EXPECT_GE(findings[i - 1].severity, findings[i].severity);
    EXPECT_EQ(findings.back().rule, "rph.summary");
    // The log was parsed from a string and has no file time, so the time reads "unknown". The two
    // load lines count as two plugins although their names differ only in case. Parts the log says
    // nothing about, such as the game version, are left out.
    EXPECT_EQ(findings.back().detail, "Last modified unknown | 2 RPH plugins");
}

TEST_F(Rules, FrameworkCrashAdviceAndVersionedCulpritFile) {
    testsupport::writeVersionedExe(game / "plugins/Corvane/Beta.dll", std::array<std::uint16_t, 4>{2, 1, 0, 0});
    // The crash block has no origin line; Corvane appears only in the source path of its stack
    // frame, and that must be enough to name it. In the second part the exception line carries no
    // plugin prefix, and Beta is found only in the lines around it.
    const auto findings = apply(logsWith({{0,
        "UNHANDLED EXCEPTION one\nException type: System.AccessViolationException\n"
        "  at X.Y() in C:\\src\\Corvane\\Core.cs\n==========\n"
        "Beta: nothing\nSystem.Xml.XmlException: at Beta.Cfg.Load()\n  at Beta.Cfg.Load()\n"}}));
    const auto crash = withRule(findings, "rph.unhandled-exception");
    ASSERT_EQ(crash.size(), 1u);
    EXPECT_EQ(crash[0]->title, "Crash in Corvane: AccessViolationException");
    EXPECT_EQ(crash[0]->advice.rfind("A memory error in Corvane itself", 0), 0u);
    const auto logged = withRule(findings, "rph.logged-exception");
    // One finding means that the exception inside the crash block is not reported a second time as
    // a logged error.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]->detail, "at Beta.Cfg.Load() Installed file: plugins/Corvane/Beta.dll (version 2.1).");
    // The advice follows the type of the exception: an XmlException leads to the settings file
    // text, where a FileNotFoundException in the test above leads to the missing file text.
    EXPECT_EQ(logged[0]->advice.rfind("The plugin could not read a settings or data file.", 0), 0u);
}

TEST_F(Rules, FindingsOfALogLongerThanTheReadWindowCarryTheFileLineNumbers) {
    // About 255,000 lines, so only the last part is read: the findings near
    // the end name their lines in the file, and their excerpts are those lines.
    std::string text;
    // After the loop this holds the number of the last routine line, which makes the expected
    // numbers exact: the rule's line is the next one, "between" is lines + 2 and the exception is
    // lines + 3.
    std::uint64_t lines = 0;
    while (text.size() < (5u << 20)) text += "[10:00:00] routine line " + std::to_string(++lines) + "\n";
    const std::uint64_t ruleLine = lines + 1, loggedLine = lines + 3;
    text += "[10:00:01] Could not load file or assembly 'RAGENativeUI, Version=1.9' or one of its dependencies.\n"
            "[10:00:02] between\n"
            "[10:00:03] Alpha: System.IO.IOException: the disk is full\n"
            "    at Alpha.Main.Save()\n";
    dir.write("game/RagePluginHook.log", text);
    // The log has to be collected from disk here, because text handed straight to the parser would
    // not pass through the read window.
    const auto logs = logscan::collect(game);
    // This guards the test itself: if the whole file were read, the checks below would pass
    // without proving anything about skipped lines.
    ASSERT_TRUE(logs[0].truncated);
    ASSERT_EQ(logs[0].exceptions.size(), 1u);
    // The parser sees only the last part of the file, so the number can be right only if the lines
    // skipped before it are counted in.
    EXPECT_EQ(logs[0].exceptions[0].line, loggedLine);
    const auto findings = apply(logs);
    const auto missing = withRule(findings, "rph.missing-assembly");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]->line, ruleLine);
    ASSERT_EQ(missing[0]->excerpt.size(), 6u);  // two before, and the four lines to the end
    // The excerpt needs the opposite step, from the line number in the file back to a place in the
    // part that was read. A mistake there would show other routine lines, or none.
    EXPECT_EQ(missing[0]->excerpt[0], "[10:00:00] routine line " + std::to_string(lines - 1));
    const auto logged = withRule(findings, "rph.logged-exception");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]->line, loggedLine);
    EXPECT_EQ(logged[0]->excerpt.front(), "[10:00:03] Alpha: System.IO.IOException: the disk is full");
}

TEST_F(Rules, NoLogSummaryAndStaleLog) {
    // Without a RAGE Plugin Hook log there is a single finding and no summary. It belongs to no
    // log, so its log name is empty and its line is 0.
    auto findings = apply(logsWith({{4, "fine\n"}}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, "rph.no-log");
    EXPECT_EQ(findings[0].log, "");
    EXPECT_EQ(findings[0].line, 0u);

    GameInfo info;
    info.found = true;
    info.version = "1.0.3095";
    const auto logs = logsWith({{0, "Product version: 1.0.3095.0\nVersion: RAGE Plugin Hook v1.2.3 x\n"
                                    "Corvane: Running Corvane 0.4\nCorvane: Creating plugin: A\n"}});
    findings = apply(logs, info);
    // 1.0.3095 and 1.0.3095.0 count as the same version, so the missing fourth number must not
    // make the log look stale. Below, 1.0.3095.1 differs in that number and does.
    EXPECT_TRUE(withRule(findings, "rph.stale-log").empty());
    ASSERT_EQ(withRule(findings, "rph.summary").size(), 1u);
    // Only the number is taken from "v1.2.3 x", without the "v" and the word after it. The parts
    // are joined in a fixed order, and the plugin counts appear even when one of them is 0.
    EXPECT_EQ(withRule(findings, "rph.summary")[0]->detail,
              "Last modified unknown | RAGE Plugin Hook 1.2.3 | game version 1.0.3095.0 | Corvane 0.4 | 0 RPH "
              "plugins, 1 Corvane plugins");
    info.version = "1.0.3095.1";
    findings = apply(logs, info);
    const auto stale = withRule(findings, "rph.stale-log");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0]->detail, "The log was written with game version 1.0.3095.0, but the installed version is 1.0.3095.1.");
    EXPECT_EQ(findings[0].rule, "rph.stale-log");  // the only warning comes first
}

// The nested repeat can split a run of letters in very many ways, for example 4 letters in 8 ways,
// doubling with each further letter. The "b" at the end makes each split fail at "$", so a
// backtracking search without a limit would not finish.
TEST_F(Rules, HostileUserPatternEndsTheAnalysisQuickly) {
    dir.write("diagnostic_rules.json", R"j({"rules":[{"id":"evil","pattern":"(a+)+$","title":"t"}]})j");
    const auto logs = logsWith({{4, std::string(1 << 20, 'a') + "b\n"}});
    const auto start = std::chrono::steady_clock::now();
    // A search that exceeds its limit leaves applyRules as an exception; it does not pass for "no
    // match". The time bound is wide, so that a slow machine does not fail the test.
    EXPECT_THROW(apply(logs), PatternTooComplex);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(Rules, BuiltInRulesStayWithinTheirLimitsOnHostileLines) {
    // Long lines that pass every pre-filter and almost match each pattern.
    std::string line = "could not load file or assembly method not found could not load type loadfromremotesources "
                       "is denied version game version failed to load failed to unhandled exception error ";
    // The text has no line break, so it grows into one line of more than 4 MiB. Each quoted path
    // lacks its closing quote before "is denied", which makes the access rule start again and
    // again without finishing early.
    std::string hostile;
    while (hostile.size() < (4u << 20)) hostile += line + "Access to the path '" + std::string(200, 'x') + " ";
    std::vector<logscan::LogFile> logs(5);
    for (int k = 0; k < 5; ++k) logs[k] = logscan::parseLogText(hostile + "\n", k);
    // The same limits apply to the built-in rules. If one of them ran into its limit, the
    // exception would end the analysis and the other findings would be lost with it.
    EXPECT_NO_THROW(apply(logs));
}

}  // namespace
