/*
 * Checks line edits on the text of whole files held in strings. The small builders make single
 * edits, the tables hand applyTextInstructions a content and a list of them, and each row is
 * compared with the expected text and notes or with the expected problem. The helpers for masks,
 * lines and blanks are then checked by themselves, and a last test runs edits over 200,000 lines.
 */
#include "rpf/oiv_text.h"

#include <gtest/gtest.h>

namespace {

using oiv::TextEdit;

// Without the last two arguments the text goes below an unmasked anchor line: ins("a", "x") turns
// the lines a, b into a, x, b. Pass false for after to put it above the anchor.
TextEdit ins(std::string line, std::string text, bool after = true, bool mask = false) {
    TextEdit e;
    e.op = TextEdit::kInsert;
    e.line = std::move(line);
    e.text = std::move(text);
    e.after = after;
    e.mask = mask;
    return e;
}

TextEdit rep(std::string line, std::string text, bool mask = false) {
    TextEdit e;
    e.op = TextEdit::kReplace;
    e.line = std::move(line);
    e.text = std::move(text);
    e.mask = mask;
    return e;
}

TextEdit del(std::string line, bool mask = false) {
    TextEdit e;
    e.op = TextEdit::kDelete;
    e.line = std::move(line);
    e.mask = mask;
    return e;
}

// The line a is present in the content this edit is run on, so the refusal can only come from the
// operation and not from a missing anchor.
TextEdit unsupported() {
    TextEdit e;
    e.op = TextEdit::kUnsupported;
    e.line = "a";
    return e;
}

const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

// Line endings are decided for the whole file: one CRLF is enough. The lines a, b, c with mixed
// endings and c deleted become a, CRLF, b, still without a final ending because the content had
// none.
TEST(OivTextEdits, ResultsTable) {
    const struct {
        std::string name;
        std::string content;
        std::vector<TextEdit> edits;
        std::string result;
        std::vector<std::string> notes;
    } cases[] = {
        {"insert after keeps lf and final ending", "a\nb\n", {ins("a", "x")}, "a\nx\nb\n", {}},
        {"insert before, no final ending", "a\nb", {ins("b", "x", false)}, "a\nx\nb", {}},
        {"crlf kept for every line", "a\r\nb\r\n", {ins("b", "x"), rep("a", "y")}, "y\r\nb\r\nx\r\n", {}},
        {"mixed endings become crlf", "a\nb\r\nc", {del("c")}, "a\r\nb", {}},
        {"lone cr stays in its line", "a\rb\n", {ins("a\rb", "x")}, "a\rb\nx\n", {}},
        {"bom kept, not part of the first line", kBom + "first\nsecond\n", {ins("first", "x", false)},
         kBom + "x\nfirst\nsecond\n", {}},
        {"everything deleted leaves only the bom", kBom + "a\r\n", {del("a")}, kBom, {}},
        {"everything deleted, no bom", "a\n", {del("a")}, "", {}},
        {"one newline is one empty line", "\n", {}, "\n", {}},
        {"anchor compares trimmed, indentation taken", "\t<Paths>\n\t\t<Item>a</Item>\n\t</Paths>\n",
         {ins("</Paths>", "  <Item>b</Item> ", false)}, "\t<Paths>\n\t\t<Item>a</Item>\n\t<Item>b</Item>\n\t</Paths>\n",
         {}},
        {"replace takes indentation", "  key = 1\n", {rep("key = 1", "key = 2")}, "  key = 2\n", {}},
        {"insert already there anywhere", "a\n  x \nb\n", {ins("b", "x")}, "a\n  x \nb\n", {"Already there: x"}},
        {"replace always writes", "a\n", {rep("a", "a")}, "a\n", {}},
        {"delete of a missing line is noted", "a\n", {del(" zz ")}, "a\n", {"Already removed: zz"}},
        {"unmasked delete removes the first equal line", "x\ny\nx\n", {del("x")}, "y\nx\n", {}},
        {"masked delete removes every match in any case", "Car1\ncar2\nbike\nCAR\n", {del("car*", true)},
         "bike\n", {}},
        {"masked delete without match", "a\n", {del("b*", true)}, "a\n", {"Already removed: b*"}},
        {"masked insert on one match", "alpha\nbeta\n", {ins("B?TA", "gamma", true, true)}, "alpha\nbeta\ngamma\n",
         {}},
        {"mask star matches nothing too", "ab\n", {rep("a*b", "c", true)}, "c\n", {}},
        {"empty file: delete notes", "", {del("a")}, "", {"Already removed: a"}},
        {"edits run in order", "a\nb\n", {rep("a", "c"), ins("c", "d")}, "c\nd\nb\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand so that rows expecting an empty result show that the call overwrites
        // the string.
        std::string result = "untouched", problem;
        std::vector<std::string> notes;
        ASSERT_TRUE(oiv::applyTextInstructions(c.content, c.edits, result, problem, &notes)) << problem;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(notes, c.notes);
        // Notes are optional.
        std::string again;
        EXPECT_TRUE(oiv::applyTextInstructions(c.content, c.edits, again, problem, nullptr));
        EXPECT_EQ(again, c.result);
    }
}

// An edit list is applied as a whole or not at all. In the row that deletes a and then anchors on
// it, the first edit works and the second fails, yet result must still hold its old value.
TEST(OivTextEdits, ProblemsTable) {
    const struct {
        std::string name;
        std::string content;
        std::vector<TextEdit> edits;
        std::string problem;
    } cases[] = {
        {"unsupported edit", "a\n", {unsupported()}, "an unknown text instruction"},
        {"several lines", "a\n", {ins("a", "x\ny")}, "a text instruction with several lines"},
        {"carriage return", "a\n", {rep("a", "x\r")}, "a text instruction with several lines"},
        {"masked insert on two lines", "car1\ncar2\n", {ins("car*", "x", true, true)},
         "the line occurs more than once: car*"},
        {"masked replace on two lines", "car1\ncar2\n", {rep(" car? ", "x", true)}, "the line occurs more than once: car?"},
        {"anchor missing", "a\n", {ins(" b ", "x")}, "the line is not in the file: b"},
        {"anchor differs in case", "Alpha\n", {rep("alpha", "x")}, "the line is not in the file: alpha"},
        {"delete then anchor on it", "a\nb\n", {del("a"), ins("a", "x")}, "the line is not in the file: a"},
        {"empty file has no anchor", "", {rep("a", "b")}, "the line is not in the file: a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result = "untouched", problem;
        EXPECT_FALSE(oiv::applyTextInstructions(c.content, c.edits, result, problem, nullptr));
        EXPECT_EQ(problem, c.problem);
        EXPECT_EQ(result, "untouched");
    }
}

// A mask must cover the whole text, case and outer blanks aside. For abcbc against a*bc the star
// cannot settle for nothing, since bc would then match too early and leave bc over; it has to
// widen and take the first bc.
TEST(OivTextEdits, MaskMatching) {
    const struct {
        const char* text;
        const char* mask;
        bool match;
    } cases[] = {
        {"abc", "abc", true},   {"ABC", "a?c", true}, {"abc", "a*", true},   {"abc", "*", true},
        {"", "*", true},        {"", "", true},       {"abc", "*c", true},   {"abcbc", "a*bc", true},
        {"abd", "a*c", false},  {"ab", "a?c", false}, {"abc", "ab", false},  {"a*c", "a*c", true},
        {"  x  ", "x", true},   {"aXbXc", "a*x*c", true}, {"ab", "a**b", true}, {"a", "a?", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " ~ " + c.mask);
        EXPECT_EQ(oiv::maskMatches(c.text, c.mask), c.match);
    }
    EXPECT_EQ(oiv::findMaskLines({"x1", "y", "X2"}, "x?"), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(oiv::findLine({" a", "b"}, "a "), 0);
    EXPECT_EQ(oiv::findLine({"a"}, "A"), -1);
    EXPECT_EQ(oiv::leadingBlanks(" \t x"), " \t ");
    EXPECT_EQ(oiv::leadingBlanks(" \t "), "");
}

TEST(OivTextEdits, LargeFileStaysLinear) {
    std::string content;
    for (int i = 0; i < 200000; ++i) content += "line" + std::to_string(i) + "\r\n";
    // The mask removes line1, line10 to line19 and so on up to line199999, 111,111 lines in all.
    // That leaves line99999 as the last line, which the third edit replaces, so the text ends with
    // line99998 and last.
    std::vector<TextEdit> edits{del("line1*", true), ins("line2", "new"), rep("line99999", "last")};
    std::string result, problem;
    ASSERT_TRUE(oiv::applyTextInstructions(content, edits, result, problem, nullptr)) << problem;
    EXPECT_NE(result.find("line2\r\nnew\r\n"), std::string::npos);
    EXPECT_EQ(result.substr(result.size() - 9), "8\r\nlast\r\n");
    EXPECT_EQ(result.find("line10\r\n"), std::string::npos);
}
