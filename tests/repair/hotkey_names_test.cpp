/*
 * Checks the key-name list and the lookups built on it: which names count as keys, the lower-case
 * form used for comparing, and the spelling used for display. Most tests run rows of input and
 * expected output through one function, pinning list positions, synonyms and odd input. The last
 * test calls the lookups from several threads at once.
 */
#include "repair/hotkey_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

TEST(HotkeyNames, ListOrderAndSize) {
    const auto& names = hotkeys::keyNames();
    // The blocks follow one another: None at 0, 26 letters from 1, ten digits from 27, 24 function
    // keys from 37, then NumPad0 at 61. A wrong count must stop the test, as the fixed indexes up
    // to 140 could read past the end.
    ASSERT_EQ(names.size(), 141u);
    EXPECT_EQ(names[0], "None");
    EXPECT_EQ(names[1], "A");
    EXPECT_EQ(names[26], "Z");
    EXPECT_EQ(names[27], "D0");
    EXPECT_EQ(names[36], "D9");
    EXPECT_EQ(names[37], "F1");
    EXPECT_EQ(names[60], "F24");
    EXPECT_EQ(names[61], "NumPad0");
    EXPECT_EQ(names[71], "Add");
    EXPECT_EQ(names[139], "XButton1");
    EXPECT_EQ(names[140], "XButton2");
    std::set<std::string> lowered;
    for (const auto& n : names) {
        std::string l;
        // Adding 32 turns an ASCII capital into its small letter ('A' 65 becomes 'a' 97). A set of
        // 141 lowered names then proves that no two names differ only in case.
        for (char c : n) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        lowered.insert(l);
        EXPECT_TRUE(hotkeys::isKnownKeyName(n)) << n;
    }
    EXPECT_EQ(lowered.size(), 141u);
}

TEST(HotkeyNames, KnownNames) {
    struct Row { const char* text; bool known; };
    // Case is ignored but spaces are not trimmed, and synonyms such as RETURN and prior count. A
    // bare digit is refused here, although parseKeyValue turns "5" into D5.
    const Row rows[] = {{"None", true},  {"none", true},    {"f4", true},     {"RETURN", true}, {"prior", true},
                        {"Oemtilde", true}, {" F4", false}, {"Esc", false},   {"Ctrl", false},  {"5", false},
                        {"game:f", false}, {"D10", false},  {"", false},      {"XButton2", true}};
    for (const auto& r : rows) EXPECT_EQ(hotkeys::isKnownKeyName(r.text), r.known) << r.text;
}

TEST(HotkeyNames, CanonicalForms) {
    struct Row { const char* in; const char* out; };
    const Row rows[] = {{"Return", "enter"}, {"ENTER", "enter"}, {"return", "enter"}, {"Oem3", "oemtilde"},
                        {"Oemtilde", "oemtilde"}, {"F4", "f4"}, {"game:key_x", "game:key_x"},
                        {"Prior", "pageup"}, {"Next", "pagedown"}, {"Capital", "capslock"},
                        {"Oem1", "oemsemicolon"}, {"Oem2", "oemquestion"}, {"Oem4", "oemopenbrackets"},
                        {"Oem5", "oempipe"}, {"Oem6", "oemclosebrackets"}, {"Oem7", "oemquotes"},
                        {"Oem102", "oembackslash"}, {"Oem8", "oem8"}, {"ShiftKey", "shiftkey"},
                        {"LMenu", "lmenu"}, {"NumPad5", "numpad5"}};
    for (const auto& r : rows) EXPECT_EQ(hotkeys::canonicalKeyName(r.in), r.out) << r.in;
}

TEST(HotkeyNames, ParseKeyValue) {
    struct Row { const char* value; const char* key; const char* display; };
    // The KEY_ prefix is dropped whatever its case. A value that is still no key becomes "game:"
    // plus the lowered rest and keeps its raw text as display, as KEY_NUMPADENTER does.
    const Row rows[] = {
        {"KEY_LCONTROL", "lcontrolkey", "LControlKey"}, {"KEY_F10", "f10", "F10"},
        {"KEY_RETURN", "enter", "Enter"},               {"key_7", "d7", "D7"},
        {"Prior", "pageup", "PageUp"},                  {"Oem1", "oemsemicolon", "Oem1"},
        {"KEY_NUMPADENTER", "game:numpadenter", "KEY_NUMPADENTER"},
        {"KEY_", "game:", "KEY_"},                      {"", "game:", ""},
        {"capital", "capslock", "CapsLock"},            {"next", "pagedown", "PageDown"},
        {"5", "d5", "D5"},                              {"KEY_LSHIFT", "lshiftkey", "LShiftKey"},
        {"oemcomma", "oemcomma", "Oemcomma"},
    };
    for (const auto& r : rows) {
        std::string display = "unchanged";
        EXPECT_EQ(hotkeys::parseKeyValue(r.value, display), r.key) << r.value;
        EXPECT_EQ(display, r.display) << r.value;
    }
}

TEST(HotkeyNames, KeyNameFromCode) {
    struct Row { const char* code; const char* name; };
    // Codes are decimal with at most three digits, leading zeros included: "013" is 13, Enter. F1
    // is 112, so F24 is 112 + 23 = 135, and 136 names nothing.
    const Row rows[] = {{"0", "None"},  {"000", "None"}, {"48", "D0"},     {"57", "D9"},  {"65", "A"},
                        {"90", "Z"},    {"96", "NumPad0"}, {"105", "NumPad9"}, {"112", "F1"}, {"135", "F24"},
                        {"136", ""},    {"1000", ""},   {"-1", ""},       {"1a", ""},    {"", ""},
                        {"3", ""},      {"12", ""},     {"108", ""},      {"143", ""},   {"1", "LButton"},
                        {"013", "Enter"}, {"226", "OemBackslash"}, {"227", ""}, {"186", "OemSemicolon"},
                        {"47", ""},     {"91", "LWin"}};
    for (const auto& r : rows) EXPECT_EQ(hotkeys::keyNameFromCode(r.code), r.name) << r.code;
}

TEST(HotkeyNames, FunctionKeyNumberAndSort) {
    struct Row { const char* name; int n; };
    // One or two digits after the F are read as a number, even where no such key exists; 0 means
    // the name is not a function key.
    const Row rows[] = {{"F1", 1}, {"f12", 12}, {"F05", 5}, {"F99", 99}, {"F0", 0}, {"F", 0},
                        {"F100", 0}, {"FX", 0}, {"G1", 0}, {"F1a", 0}};
    for (const auto& r : rows) EXPECT_EQ(hotkeys::functionKeyNumber(r.name), r.n) << r.name;
    const std::vector<std::string> sorted =
        hotkeys::sortKeyNames({"Insert", "F10", "F2", "A", "F1", "NumPad0"});
    EXPECT_EQ(sorted, (std::vector<std::string>{"F1", "F2", "F10", "Insert", "A", "NumPad0"}));
    // F02 and F2 tie on 2 and keep their input order, as do B and A, so the sort has to be stable.
    EXPECT_EQ(hotkeys::sortKeyNames({"F02", "B", "F2", "A"}), (std::vector<std::string>{"F02", "F2", "B", "A"}));
}

TEST(HotkeyNames, TablesBuiltOnceAcrossThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::string d;
                if (hotkeys::parseKeyValue("KEY_RETURN", d) != "enter" || hotkeys::keyNameFromCode("112") != "F1")
                    ++bad;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
