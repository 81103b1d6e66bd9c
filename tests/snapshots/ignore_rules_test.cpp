/*
 * Checks how ignore rules are compiled, parsed from text, read from files and matched against
 * paths, mostly through tables of rule, path and expected answer. All of it works on an
 * IgnoreRules object whose patterns are kept in order: the built-in rules go in first, user rules
 * are added behind them, and a later match overrides an earlier one. Matching looks at the path
 * text alone, so the paths in the tables need not exist on disk. The last test runs the rules of
 * the shipped example file through the same parser and matcher.
 */
#include "snapshots/ignore_rules.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using testsupport::TempDir;

namespace {

// Keeps the order of the table, so rules parsed afterwards stand behind the built-in ones and can
// take their matches back.
IgnoreRules builtins() {
    IgnoreRules rules;
    for (const auto& rule : builtinIgnoreRules()) rules.patterns.push_back(compileIgnorePattern(rule.pattern, false));
    return rules;
}

TEST(IgnoreRulesTest, BuiltinTable) {
    const auto& table = builtinIgnoreRules();
    // An assertion that ends the test, because index 13 below would read past the end of a shorter
    // table.
    ASSERT_EQ(table.size(), 14u);
    EXPECT_STREQ(table[0].pattern, "*.log");
    EXPECT_STREQ(table[7].pattern, "/.vintrel/lock");
    EXPECT_STREQ(table[11].pattern, "/.vintrel/transactions.json.new");
    EXPECT_STREQ(table[13].pattern, "/.vintrel/journal.cache.new");
}

// Paths the built-in rules leave out or keep.
TEST(IgnoreRulesTest, BuiltinPathTable) {
    // Matching ignores case and takes a backslash in the path as a slash. A rule with a leading
    // slash holds only at the root, so mods/.vintrel/lock is kept. A rule such as *.log looks at
    // the file's own name, so logs.log/readme.txt is kept too, and the staging rule covers what is
    // inside the folder but not the folder itself.
    const IgnoreRules rules = builtins();
    const struct {
        const char* path;
        bool leftOut;
    } rows[] = {
        {"GTA5.LOG", true},
        {"mods/x/y.log", true},
        {"mods\\x\\y.log", true},
        {"y.log.txt", false},
        {"logs.log/readme.txt", false},
        {"crash.dmp", true},
        {"a/b.MDMP", true},
        {"x.tmp", true},
        {"x.temp", true},
        {".vintrel/lock", true},
        {"mods/.vintrel/lock", false},
        {".vintrel/staging/a/b.bin", true},
        {".vintrel/staging", false},
        {".vintrel/journal/a.plan.json", true},
        {".vintrel/transactions.json", true},
        {".vintrel/transactions.json.new", true},
        {".vintrel/journal.cache", true},
        {".vintrel/journal.cache.new", true},
        {".vintrel/journal.cached", false},
        {".vintrel/installs.json", false},
        {"pictures/Thumbs.db", true},
        {"THUMBS.DB", true},
        {"Thumbs.db.bak", false},
        {"desktop.ini", true},
        {"GTA5.exe", false},
    };
    for (const auto& row : rows) EXPECT_EQ(matchIgnorePatterns(rules, row.path), row.leftOut) << row.path;
}

// User rules: each row is one rule file after the built-ins, and the paths it decides.
TEST(IgnoreRulesTest, UserRuleTable) {
    const struct {
        const char* rules;
        const char* path;
        bool leftOut;
    } rows[] = {
        {"!*.log", "GTA5.log", false},
        {"!*.log", "a/b.log", false},
        {"a/**/b", "a/x/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/b", false},
        {"**/b", "x/b", true},
        {"**/b", "x/y/b", true},
        {"/**/b", "b", false},
        {"?.txt", "\xC3\xA9.txt", false},
        {"??.txt", "\xC3\xA9.txt", true},
        {"/", "a", false},
        {"  #comment\n!\n   \n", "#comment", false},
        {"foo.txt   ", "foo.txt", true},
        {"!!x", "!x", false},
        {"mods/", "mods/a/b.asi", true},
        {"mods/", "mods", false},
        {"/mods/", "x/mods/a", false},
        {"mods/", "x/mods/a", true},
        {"*.asi\n!keep.asi", "keep.asi", false},
        {"*.asi\n!keep.asi", "other.asi", true},
        {"a\\b", "a/b", false},
        {"***.bin", "x/y.bin", true},
        {"*.bin", "x/y.bin", true},
        {"/*.bin", "x/y.bin", false},
    };
    for (const auto& row : rows) {
        // A new set for each row, so no rule carries over. The row's text is parsed after the
        // built-ins, which lets !*.log bring back what *.log left out.
        IgnoreRules rules = builtins();
        parseIgnorePatterns(rules, row.rules);
        EXPECT_EQ(matchIgnorePatterns(rules, row.path), row.leftOut) << row.rules << " | " << row.path;
    }
}

// Of the six lines, the comment, the lone exclamation mark and the blank line add nothing, which
// leaves three rules.
TEST(IgnoreRulesTest, ParsingAddsOnlyRules) {
    IgnoreRules rules;
    parseIgnorePatterns(rules, "  #comment\r\n!\r\n   \r\nfoo.txt   \r\n! bar \n!!x\n");
    ASSERT_EQ(rules.patterns.size(), 3u);
    EXPECT_FALSE(rules.patterns[0].negate);
    // One token for each character of foo.txt, so the trailing blanks and the carriage return were
    // cut off.
    EXPECT_EQ(rules.patterns[0].tokens.size(), 7u);
    EXPECT_TRUE(rules.patterns[1].negate);
    // Just bar: the blanks after the exclamation mark and at the end are gone.
    EXPECT_EQ(rules.patterns[1].tokens.size(), 3u);
    EXPECT_TRUE(rules.patterns[2].negate);
    // Only the first exclamation mark negates; the second is an ordinary character of the pattern.
    EXPECT_EQ(rules.patterns[2].tokens[0].byte, '!');
}

TEST(IgnoreRulesTest, FileWithByteOrderMark) {
    TempDir dir;
    // If the three mark bytes were not skipped, they would become part of the first pattern and
    // readme.txt would not match.
    dir.write(".corvaneignore", "\xEF\xBB\xBF*.txt\n");
    IgnoreRules rules;
    ASSERT_TRUE(readIgnoreFile(rules, dir / ".corvaneignore"));
    ASSERT_EQ(rules.patterns.size(), 1u);
    EXPECT_TRUE(matchIgnorePatterns(rules, "readme.txt"));
    // A failed read leaves the rules gathered so far as they were.
    EXPECT_FALSE(readIgnoreFile(rules, dir / "missing"));
    EXPECT_EQ(rules.patterns.size(), 1u);
    const auto locations = ignoreFileLocations(dir.path());
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations[0], dir / ".corvaneignore");
    // Only the file name of the second place is checked, not its folder.
    EXPECT_EQ(locations[1].filename(), ".corvaneignore");
}

// corvaneignore.example, shipped with the program: read as it is it adds no
// rule; each example rule, once its "# " is taken away, does what the text
// around it says.
TEST(IgnoreRulesTest, ShippedExampleDoesWhatItSays) {
    const std::filesystem::path example = std::filesystem::path(VINTREL_SOURCE_DIR) / "resources/corvaneignore.example";
    IgnoreRules asShipped;
    ASSERT_TRUE(readIgnoreFile(asShipped, example));
    EXPECT_TRUE(asShipped.patterns.empty());
    std::string text;
    {
        // Binary mode keeps the line ends as they are. The search below expects a bare line feed
        // after each rule, so the example has to be stored that way.
        std::ifstream in(example, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const struct {
        const char* rules;  // as they stand in the example, without "# "
        const char* path;
        bool leftOut;
    } rows[] = {
        {"commandline.txt", "commandline.txt", true},
        {"commandline.txt", "mods/commandline.txt", true},
        {"*.bak", "a/b/settings.ini.bak", true},
        {"*.bak", "settings.ini", false},
        {"x64?.rpf", "x64a.rpf", true},
        {"x64?.rpf", "x64.rpf", false},
        {"scripts/old/*.txt", "scripts/old/notes.txt", true},
        {"scripts/old/*.txt", "mods/scripts/old/notes.txt", true},
        {"scripts/old/*.txt", "scripts/old/deeper/notes.txt", false},
        {"/update/update.rpf", "update/update.rpf", true},
        {"/update/update.rpf", "mods/update/update.rpf", false},
        {"/mods/", "mods/update/update.rpf", true},
        {"/mods/", "mods", false},
        {"/mods/", "x/mods/a.rpf", false},
        {"x64/**/*.ytd", "x64/a/b/c.ytd", true},
        {"x64/**/*.ytd", "x64/c.ytd", false},
        {"!/RagePluginHook.log", "RagePluginHook.log", false},
        {"!/RagePluginHook.log", "plugins/RagePluginHook.log", true},
        {"*.asi\n!/ScriptHookV.asi", "ScriptHookV.asi", false},
        {"*.asi\n!/ScriptHookV.asi", "NativeTrainer.asi", true},
        {"/x64?.rpf\n/common.rpf", "x64b.rpf", true},
        {"/x64?.rpf\n/common.rpf", "common.rpf", true},
        {"/x64?.rpf\n/common.rpf", "update/x64b.rpf", false},
    };
    for (const auto& row : rows) {
        // Rebuilds the rules as they stand in the example: *.bak becomes a line feed, "# *.bak"
        // and a line feed. The line feeds at both ends force a match on whole lines, and rules of
        // one row must stand directly below each other.
        std::string commented = "\n# ";
        for (const char* c = row.rules; *c; ++c) commented += *c == '\n' ? std::string("\n# ") : std::string(1, *c);
        EXPECT_NE(text.find(commented + "\n"), std::string::npos) << "not in the example: " << row.rules;
        // The built-ins are needed here as well, since an exception to *.log has no effect without
        // that rule.
        IgnoreRules rules = builtins();
        parseIgnorePatterns(rules, row.rules);
        EXPECT_EQ(matchIgnorePatterns(rules, row.path), row.leftOut) << row.rules << " | " << row.path;
    }
}

}  // namespace
