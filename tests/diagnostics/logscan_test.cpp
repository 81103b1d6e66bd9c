// Reading the mod tools' logs and taking the RAGE Plugin Hook log apart.
#include <gtest/gtest.h>


#include <string>

#include "diagnostics/logscan.h"
#include "support/links.h"
#include "support/special_files.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

std::vector<std::string> texts(const logscan::LogFile& log) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < log.lineCount(); ++i) out.emplace_back(log.line(i).text);
    return out;
}

TEST(LogFiles, ALinkedLogIsNotPresent) {
    TempDir game;
    game.write("elsewhere.txt", "Plugin \"X\" was loaded from \"X.dll\"\n");
    ASSERT_TRUE(testsupport::makeLink(game / "elsewhere.txt", game / "RagePluginHook.log"));
    const auto logs = logscan::collect(game.path());
    ASSERT_EQ(logs.size(), 5u);
    EXPECT_EQ(logs[0].kind, 0);
    EXPECT_FALSE(logs[0].present);
    EXPECT_EQ(logs[0].lineCount(), 0u);
}

TEST(LogFiles, MissingAndFolderLogsAreNotPresent) {
    TempDir game;
    std::filesystem::create_directory(game / "ELS.log");
    if (testsupport::kPosixFiles) {
        ASSERT_TRUE(testsupport::makeFifo(game / "asiloader.log"));  // FIFOs are Linux's
    }
    const auto logs = logscan::collect(game.path());
    ASSERT_EQ(logs.size(), 5u);
    for (int kind = 0; kind < 5; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(logs[kind].kind, kind);
        EXPECT_FALSE(logs[kind].present);
        EXPECT_EQ(logs[kind].lineCount(), 0u);
    }
    EXPECT_EQ(logs[1].path, game / "ScriptHookV.log");
}

TEST(LogFiles, NameIsFoundWithoutRegardToCase) {
    TempDir game;
    game.write("scripthookv.LOG", "line one\n");
    const auto logs = logscan::collect(game.path());
    ASSERT_TRUE(logs[1].present);
    EXPECT_EQ(logs[1].path.filename(), "scripthookv.LOG");
    EXPECT_EQ(texts(logs[1]), std::vector<std::string>{"line one"});
    EXPECT_FALSE(logs[1].modified.empty());
}

TEST(LogFiles, EncodingsAndLineEnds) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"crlf with final break", "a\r\nb\r\n", {"a", "b"}},
        {"empty line in the middle", "a\n\nb", {"a", "", "b"}},
        {"only a break", "\n", {""}},
        {"empty", "", {}},
        {"lone cr kept inside", "a\rb\r\r\n", {"a\rb\r"}},
        {"utf-8 mark", "\xEF\xBB\xBFhello\n", {"hello"}},
        {"utf-16 mark", std::string("\xFF\xFEh\0i\0\r\0\n\0\xE9\0", 12), {"hi", "\xC3\xA9"}},
        {"bytes that are not utf-8 become U+FFFD", "a\xff\xfe b \xe5\n", {"a\xEF\xBF\xBD\xEF\xBF\xBD b \xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir game;
        game.write("ELS.log", c.bytes);
        const auto log = logscan::readLog(game / "ELS.log", 4);
        ASSERT_TRUE(log.present);
        EXPECT_FALSE(log.truncated);
        EXPECT_EQ(texts(log), c.lines);
    }
}

TEST(LogFiles, LongLogKeepsItsLastFourMebibytesFromALineStart) {
    TempDir game;
    std::string text;
    text.reserve(5u << 20);
    for (int i = 0; text.size() < (5u << 20); ++i) text += "line " + std::to_string(i) + " of the log\n";
    game.write("ScriptHookVDotNet.log", text);
    const auto log = logscan::readLog(game / "ScriptHookVDotNet.log", 2);
    ASSERT_TRUE(log.present);
    EXPECT_TRUE(log.truncated);
    const std::string tail = text.substr(text.size() - logscan::kMaxLogBytes);
    const std::string expectedFirst = tail.substr(tail.find('\n') + 1, tail.find('\n', tail.find('\n') + 1) - tail.find('\n') - 1);
    EXPECT_EQ(std::string(log.line(0).text), expectedFirst);
    EXPECT_EQ(std::string(log.line(log.lineCount() - 1).text), text.substr(text.rfind('\n', text.size() - 2) + 1, text.size() - text.rfind('\n', text.size() - 2) - 2));
}

TEST(LogFiles, LinesOfALongLogAreNumberedFromTheFileStart) {
    // Logs longer than the read window, in UTF-8 and in UTF-16LE: the lines
    // held are numbered as in the whole file, and excerpts take file numbers.
    // The UTF-16 text holds units with a 0x0A byte that are no line feed
    // (U+0A05, U+010A).
    const auto lineText = [](std::uint64_t n) { return "line " + std::to_string(n) + " of the log \xE0\xA8\x85\xC4\x8A"; };
    std::string utf8;
    std::uint64_t lines = 0;
    while (utf8.size() < (5u << 20)) utf8 += lineText(++lines) + "\n";
    std::string utf16 = "\xFF\xFE";
    for (std::uint64_t n = 1; utf16.size() < (9u << 20); ++n) {
        for (char c : lineText(n).substr(0, lineText(n).size() - 5) + "\n") {
            utf16 += c;
            utf16 += '\0';
        }
        utf16 += std::string("\x05\x0A\x0A\x01", 4);  // U+0A05 U+010A
        utf16 += std::string("\n\0", 2);
    }
    TempDir game;
    game.write("ELS.log", utf8);
    game.write("asiloader.log", utf16);
    const auto els = logscan::readLog(game / "ELS.log", 4);
    ASSERT_TRUE(els.truncated);
    ASSERT_GT(els.linesBefore, 0u);
    EXPECT_EQ(els.linesBefore + els.lineCount(), lines);
    EXPECT_EQ(std::string(els.line(0).text), lineText(els.lineNumber(0)));
    EXPECT_EQ(logscan::excerpt(els, lines, 1, 5),
              (std::vector<std::string>{lineText(lines - 1), lineText(lines)}));
    EXPECT_EQ(logscan::excerpt(els, els.linesBefore + 1, 3, 0), std::vector<std::string>{lineText(els.linesBefore + 1)});
    EXPECT_TRUE(logscan::excerpt(els, els.linesBefore, 0, 0).empty());

    const auto asi = logscan::readLog(game / "asiloader.log", 3);
    ASSERT_TRUE(asi.truncated);
    ASSERT_GT(asi.lineCount(), 2u);
    // Every file line is two lines here: the text, then the two units.
    const std::string first(asi.line(0).text);
    const std::string second(asi.line(1).text);
    const std::size_t index = first.rfind("line ", 0) == 0 ? 0 : 1;
    const std::string numbered = index == 0 ? first : second;
    const std::uint64_t n = std::stoull(numbered.substr(5));
    EXPECT_EQ(asi.lineNumber(index), 2 * n - 1);
}

TEST(LogLines, StampsAndPlainLines) {
    struct Case {
        const char* line;
        const char* stamp;
        const char* text;
    };
    const Case cases[] = {
        {"[12:01:02.003] Hello", "12:01:02.003", "Hello"},
        {"[12:01]  two blanks", "12:01", " two blanks"},
        {"[12:01]x", "12:01", "x"},
        {"[no digits:] x", "", "[no digits:] x"},
        {"[1234] x", "", "[1234] x"},
        {"[] x", "", "[] x"},
        {"[1:2 ...................................] late bracket", "", "[1:2 ...................................] late bracket"},
        {"no bracket [1:2]", "", "no bracket [1:2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto line = logscan::parseLine(c.line);
        EXPECT_EQ(line.stamp, c.stamp);
        EXPECT_EQ(line.text, c.text);
        EXPECT_TRUE(line.source.empty());
    }
}

const char* kRphLog =
    "[1:00:00] Version: RAGE Plugin Hook v1.98.1234.5678 for Grand Theft Auto V\n"   // 1
    "[1:00:01] Product version: 1.0.3095.0 \n"                                       // 2
    "[1:00:02] Product version: 9.9\n"                                               // 3
    "[1:00:03] Speedo: too early, not a source yet\n"                                // 4
    "[1:00:04] Plugin \"Speedo\" was loaded from \"Speedo.dll\".\n"                  // 5
    "[1:00:05] Speedo: now a source\n"                                               // 6
    "[1:00:06] Plugin \"Speedo\" was loaded from \"Speedo.dll\".\n"                  // 7
    "[1:00:07] Corvane: Running Corvane 0.4.9 \n"                                    // 8
    "[1:00:08] Corvane: Creating plugin: CalloutsPlus\n"                             // 9
    "[1:00:09] Corvane: Creating plugin: CalloutsPlus\n"                             // 10
    "[1:00:10] Plugin \"Corvane\" was loaded from \"Corvane.dll\".\n"                // 11
    "[1:00:11] Speedo: System.IO.FileNotFoundException: Could not find file 'x'\n"   // 12
    "[1:00:11]    at Speedo.Main.Load(String path)\n"                                // 13
    "[1:00:11]    at System.IO.File.Open()\n"                                        // 14
    "[1:00:11] done\n"                                                               // 15
    "[1:00:12] ==============================\n"                                     // 16
    "[1:00:12] UNHANDLED EXCEPTION DURING GAME FIBER TICK\n"                         // 17
    "[1:00:12] ==============================\n"                                     // 18
    "[1:00:12] Origin: Game fiber \"Plugin \"CalloutsPlus\" main fiber\".\n"         // 19
    "[1:00:12] ------------------------------\n"                                     // 20
    "[1:00:12] Exception type: System.NullReferenceException\n"                      // 21
    "[1:00:12] Exception message: Object reference not set\n"                        // 22
    "[1:00:12] Stack trace:\n"                                                       // 23
    "[1:00:12]   at Rage.Game.Tick()\n"                                              // 24
    "[1:00:12]   at CalloutsPlus.Callouts.Chase.Process()\n"                         // 25
    "[1:00:12] ==============================\n"                                     // 26
    "[1:00:13] Exception: no type here\n";                                           // 27

TEST(RphLog, VersionsPluginsSourcesAndExceptions) {
    const auto log = logscan::parseLogText(kRphLog, 0);
    EXPECT_EQ(log.rphVersion, "1.98.1234.5678");
    EXPECT_EQ(log.gameVersion, "1.0.3095.0");
    EXPECT_EQ(log.corvaneVersion, "0.4.9");
    EXPECT_EQ(log.plugins, (std::vector<std::string>{"Speedo", "Corvane"}));
    EXPECT_EQ(log.corvanePlugins, (std::vector<std::string>{"CalloutsPlus"}));
    EXPECT_TRUE(log.line(3).source.empty());
    EXPECT_EQ(log.line(5).source, "Speedo");
    EXPECT_EQ(log.line(5).text, "now a source");
    EXPECT_EQ(log.line(7).source, "Corvane");

    ASSERT_EQ(log.exceptions.size(), 2u);
    const auto& logged = log.exceptions[0];
    EXPECT_TRUE(logged.header.empty());
    EXPECT_EQ(logged.type, "System.IO.FileNotFoundException");
    EXPECT_EQ(logged.message, "Could not find file 'x'");
    EXPECT_EQ(logged.source, "Speedo");
    EXPECT_EQ(logged.line, 12u);
    EXPECT_EQ(logged.frames.size(), 2u);
    EXPECT_EQ(logged.culprit, "Speedo");
    const auto& crash = log.exceptions[1];
    EXPECT_EQ(crash.header, "UNHANDLED EXCEPTION DURING GAME FIBER TICK");
    EXPECT_EQ(crash.line, 17u);
    EXPECT_EQ(crash.origin, "Game fiber \"Plugin \"CalloutsPlus\" main fiber\".");
    EXPECT_EQ(crash.type, "System.NullReferenceException");
    EXPECT_EQ(crash.message, "Object reference not set");
    EXPECT_EQ(crash.frames, (std::vector<std::string>{"at Rage.Game.Tick()", "at CalloutsPlus.Callouts.Chase.Process()"}));
    EXPECT_EQ(crash.culprit, "CalloutsPlus");
    EXPECT_EQ(crash.stamp, "1:00:12");
}

TEST(RphLog, UnhandledBlockBoundaries) {
    // A "=" separator before the type and the stack does not end the block; a
    // second UNHANDLED EXCEPTION line ends it and starts the next.
    const auto log = logscan::parseLogText(
        "UNHANDLED EXCEPTION in fiber one\n"
        "==========\n"
        "Exception type: System.A.OneException\n"
        "UNHANDLED EXCEPTION in fiber two\n"
        "Exception type: System.TwoException\n"
        "Origin: Plugin \"Zed\"\n"
        "==========\n"
        "Exception type: System.LateException\n",
        0);
    ASSERT_EQ(log.exceptions.size(), 2u);
    EXPECT_EQ(log.exceptions[0].type, "System.A.OneException");
    EXPECT_EQ(log.exceptions[1].type, "System.TwoException");
    EXPECT_EQ(log.exceptions[1].line, 4u);
    EXPECT_EQ(log.exceptions[1].culprit, "Zed");
}

TEST(RphLog, CapsOnExceptionsAndFrames) {
    std::string text = "System.Foo.BarException: first\n";
    for (int i = 0; i < 50; ++i) text += "  at Plug.In.Frame" + std::to_string(i) + "()\n";
    text += "System.Foo.BazException: after the frames\n";
    for (int i = 0; i < 250; ++i) text += "System.X.Y" + std::to_string(i) + "Exception: m\n";
    const auto log = logscan::parseLogText(text, 0);
    ASSERT_EQ(log.exceptions.size(), logscan::kMaxExceptions);
    EXPECT_EQ(log.exceptions[0].frames.size(), 40u);
    EXPECT_EQ(log.exceptions[0].frames.back(), "at Plug.In.Frame39()");
    EXPECT_EQ(log.exceptions[1].type, "System.Foo.BazException");
    EXPECT_EQ(log.exceptions[1].line, 52u);
    EXPECT_EQ(log.exceptions[0].culprit, "Plug");
}

TEST(RphLog, ExceptionShapesAndOwners) {
    std::string type, message;
    EXPECT_FALSE(logscan::parseException("Exception: no dotted type", type, message));
    EXPECT_FALSE(logscan::parseException("x.Exception:", type, message));
    EXPECT_TRUE(logscan::parseException("boom Rage.Exceptions.InvalidHandleableException:  gone ", type, message));
    EXPECT_EQ(type, "Rage.Exceptions.InvalidHandleableException");
    EXPECT_EQ(message, "gone");

    struct Case {
        const char* frame;
        const char* owner;
    };
    const Case cases[] = {
        {"  at MyPlugin.Core.Run(Int32 x)", "MyPlugin"},
        {"at Short.Run()", "Short"},
        {"at AVeryLongPluginName.Run()", ""},
        {"at NoDot()", ""},
        {"at .Leading.Dot()", ""},
        {"at Foo.Bar(System.String a.b)", "Foo"},
        {"at X.Y() in C:\\Mods\\Corvane\\Src.cs:line 3", "Corvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(logscan::frameOwner(c.frame), c.owner);
    }
    logscan::LogException ex;
    ex.frames = {"at System.Linq.Enumerable.First()", "at Rage.Native.Call()"};
    ex.source = "";
    EXPECT_EQ(logscan::findCulprit(ex), "");
    ex.source = "Speedo";
    EXPECT_EQ(logscan::findCulprit(ex), "Speedo");
    ex.frames.insert(ex.frames.begin(), "at Rage.X() in D:\\build\\Corvane\\a.cs");
    EXPECT_EQ(logscan::findCulprit(ex), "Corvane");
}

TEST(RphLog, Excerpts) {
    const auto log = logscan::parseLogText(kRphLog, 0);
    const auto first = logscan::excerpt(log, 1, 2, 1);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], "[1:00:00] Version: RAGE Plugin Hook v1.98.1234.5678 for Grand Theft Auto V");
    EXPECT_EQ(logscan::excerpt(log, 6, 0, 0), std::vector<std::string>{"[1:00:05] Speedo: now a source"});
    EXPECT_EQ(logscan::excerpt(log, 27, 0, 6).size(), 1u);
    EXPECT_TRUE(logscan::excerpt(log, 0, 2, 6).empty());
    EXPECT_TRUE(logscan::excerpt(log, 28, 2, 6).empty());
}

TEST(RphLog, HugeLogOfEmptyLinesStaysSmall) {
    const auto log = logscan::parseLogText(std::string(logscan::kMaxLogBytes, '\n'), 0);
    EXPECT_EQ(log.lineCount(), logscan::kMaxLogBytes);
    EXPECT_TRUE(log.exceptions.empty());
}

}  // namespace
