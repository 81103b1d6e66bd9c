/*
 * Checks repair plans against a game folder and ties a user's approval to exactly what was
 * checked. repair::check turns plugin and hotkey actions into issues or, when there are none, into
 * file states, steps and a digest. makeApprovalKey keeps the plan id, the installation id and the
 * digest of such a result, and checkApproved runs the check again and compares. matchesCheckedPlan
 * then holds the engine's steps against the checked ones. The tests compare issues as pairs of
 * code and detail, in order, so a change in the order of the rules shows up too.
 */
#include "repair/plan_check.h"

#include <gtest/gtest.h>

#include "foundation/sha256.h"
#include "platform/fileid.h"
#include "repair/approval.h"
#include "repair/hotkey_fixture.h"
#include "support/links.h"
#include "support/special_files.h"

namespace {

using hotkeytest::KeyFixture;
using repair::Action;
using repair::ActionKind;
using repair::Issue;
using repair::Plan;

// Plugin actions use the target alone. The other three fields belong to hotkey changes and must
// stay empty, or the action is refused with code 4.
Action disable(const std::string& target) { return Action{ActionKind::PluginDisable, target, "", "", ""}; }
Action enable(const std::string& target) { return Action{ActionKind::PluginEnable, target, "", "", ""}; }
Action hotkey(const std::string& target, const std::string& section, const std::string& name,
              const std::string& value) {
    return Action{ActionKind::HotkeySet, target, section, name, value};
}

// Leaves out the index of the action, so the tests that depend on it look at `issues` directly.
std::vector<std::pair<int, std::string>> codes(const repair::PlanCheck& c) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& i : c.issues) out.emplace_back(i.code, i.detail);
    return out;
}
using Codes = std::vector<std::pair<int, std::string>>;

TEST(PlanCheck, PlanFaultsOfTheWhole) {
    KeyFixture fx;
    fx.write("Foo.asi", "x");
    // `actions` is how many copies of one good action the plan holds. Code 1 is a bad plan id, 2
    // an empty plan and 3 too many actions. Id and count are both judged, so "bad id" with no
    // actions gives 1 and 2. Eleven copies give 3 without the duplicate code 8, so the single
    // actions are not examined once the plan as a whole is at fault.
    struct Row { std::string id; size_t actions; std::vector<int> codes; };
    const Row rows[] = {
        {std::string(65, 'a'), 1, {1}},   {"a_b", 1, {1}},       {"\xC3\xA9t\xC3\xA9", 1, {1}},
        {"", 1, {1}},                    {"a-1", 1, {}},        {std::string(64, 'Z'), 1, {}},
        {"p1", 11, {3}},                 {"bad id", 0, {1, 2}}, {"p1", 0, {2}},
        {"bad id", 11, {1, 3}},
    };
    for (const auto& r : rows) {
        Plan plan{r.id, std::vector<Action>(r.actions, disable("Foo.asi"))};
        const auto c = repair::check(fx.game, plan);
        std::vector<int> got;
        for (const auto& i : c.issues) {
            got.push_back(i.code);
            // These faults concern the plan and not one of its actions, hence the index -1.
            if (i.code <= 3) {
                EXPECT_EQ(i.action, -1);
            }
        }
        EXPECT_EQ(got, r.codes) << r.id << " " << r.actions;
        EXPECT_EQ(c.ok, r.codes.empty());
        EXPECT_EQ(c.digest.empty(), !c.ok);
    }
}

TEST(PlanCheck, GameFolderFaults) {
    KeyFixture fx;
    fx.write("Foo.asi", "x");
    const Plan plan{"p", {disable("Foo.asi")}};
    // The second executable beside GTA5.exe is enough for code 9, the same code that a missing
    // folder gets below.
    fx.write("GTA5_Enhanced.exe", "MZ");
    auto c = repair::check(fx.game, plan);
    EXPECT_EQ(codes(c), (Codes{{9, ""}}));
    EXPECT_TRUE(c.installation.empty());
    std::filesystem::remove(fx.game / "GTA5_Enhanced.exe");
    c = repair::check(fx.dir / "missing", plan);
    EXPECT_EQ(codes(c), (Codes{{9, ""}}));
}

TEST(PlanCheck, GameFolderReachedThroughALink) {
    KeyFixture fx;
    fx.write("Foo.asi", "x");
    const Plan plan{"p", {disable("Foo.asi")}};
    ASSERT_TRUE(testsupport::makeLink(fx.game, fx.dir / "link"));
    // Code 10 is expected for a symbolic link, so the test first makes sure that it has one.
    ASSERT_TRUE(std::filesystem::is_symlink(fx.dir / "link"));
    EXPECT_EQ(codes(repair::check(fx.dir / "link", plan)), (Codes{{10, ""}}));
}

TEST(PlanCheck, PluginDisableSteps) {
    KeyFixture fx;
    fx.write("Foo.asi", "plugin bytes");
    const Plan plan{"plan-1", {disable("Foo.asi")}};
    const auto c = repair::check(fx.game, plan);
    ASSERT_TRUE(c.ok) << (c.issues.empty() ? "" : repair::describeIssue(c.issues[0]));
    ASSERT_EQ(c.installation.size(), 64u);
    const std::string hash = sha256BufferHex("plugin bytes");
    // Disabling a plugin is a change of name, so two files are looked at: the plugin, which must
    // exist, and its ".disabled" name, which must be free.
    ASSERT_EQ(c.files.size(), 2u);
    EXPECT_TRUE(c.files[0].exists);
    EXPECT_EQ(c.files[0].size, 12u);
    EXPECT_EQ(c.files[0].sha256, hash);
    EXPECT_FALSE(c.files[1].exists);
    EXPECT_EQ(c.files[1].path, "Foo.asi.disabled");
    ASSERT_EQ(c.steps.size(), 2u);
    // The change of name becomes a remove of the old name and a create of the new one. The create
    // takes its content from the old file, so the old hash and the 12 bytes of "plugin bytes"
    // return as its after values.
    EXPECT_EQ(c.steps[0].kind, 2);
    EXPECT_EQ(c.steps[0].path, "Foo.asi");
    EXPECT_EQ(c.steps[0].beforeSha256, hash);
    EXPECT_EQ(c.steps[1].kind, 1);
    EXPECT_EQ(c.steps[1].path, "Foo.asi.disabled");
    EXPECT_EQ(c.steps[1].afterSha256, hash);
    EXPECT_EQ(c.steps[1].afterSize, 12u);
    EXPECT_EQ(c.steps[1].source, "Foo.asi");

    // The approval text as the format gives it, and its digest.
    const std::string text = "vintrel-repair-approval\t1\nplan\tplan-1\ninstallation\t" + c.installation +
                             "\naction\tplugin.disable\tFoo.asi\t\t\t\nfile\tFoo.asi\t1\t12\t" + hash +
                             "\nfile\tFoo.asi.disabled\t0\t0\t\nstep\tremove\tFoo.asi\t" + hash +
                             "\t12\t\t0\nstep\tcreate\tFoo.asi.disabled\t\t0\t" + hash + "\t12\nend\n";
    EXPECT_EQ(repair::approvalText(plan, c), text);
    EXPECT_EQ(c.digest, sha256BufferHex(text));
}

TEST(PlanCheck, PluginRules) {
    KeyFixture fx;
    fx.write("a.asi", "a");
    fx.write("plugins/X.dll.DISABLED", "x");
    // Both names exist, so disabling this plugin finds its new name taken.
    fx.write("Twin.asi", "t");
    fx.write("Twin.asi.disabled", "t2");
    fx.write("ScriptHookVDotNet.asi", "s");
    fx.write("OpenIV.asi", "o");
    fx.write("plugins/Corvane.dll", "c");
    // A folder with a plugin's name, which must not pass as a plugin file.
    fx.write("Dir.asi/inside", "d");
    // Case twins, where the file system keeps them apart.
    const bool twins = testsupport::caseTwinsPossible(fx.dir.path());
    fx.write("Case.asi", "1");
    if (twins) fx.write("CASE.asi", "2");
    struct Row {
        Action action;
        Codes want;
        bool twins = false;
    };
    // The detail names the file at fault, which is not always the target: for Twin.asi code 14
    // gives Twin.asi.disabled, the file in the way, while for Gone.asi code 13 gives the missing
    // plugin itself. A kind outside the known ones gets code 4, like an action with a field too
    // many.
    const Row rows[] = {
        {enable("plugins/X.dll.DISABLED"), {}},
        {enable("plugins/X.dll"), {{7, "plugins/X.dll"}}},
        {disable("ScriptHookVDotNet.asi"), {{7, "ScriptHookVDotNet.asi"}}},
        {disable("OpenIV.asi"), {{7, "OpenIV.asi"}}},
        {disable("plugins/Corvane.dll"), {{7, "plugins/Corvane.dll"}}},
        {disable("update/update.rpf"), {{6, "update/update.rpf"}}},
        {disable("readme.txt"), {{7, "readme.txt"}}},
        {disable("../a.asi"), {{5, "../a.asi"}}},
        {disable("a\tb.asi"), {{5, "a\tb.asi"}}},
        {Action{ActionKind::PluginDisable, "a.asi", "s", "", ""}, {{4, "a.asi"}}},
        {disable("Twin.asi"), {{14, "Twin.asi.disabled"}}},
        {disable("Gone.asi"), {{13, "Gone.asi"}}},
        {disable("Dir.asi"), {{12, "Dir.asi"}}},
        {disable("case.asi"),
         {{7, "case.asi (these files differ only in upper and lower case: CASE.asi, Case.asi)"}}, true},
        {disable("Case.asi"),
         {{7, "Case.asi (these files differ only in upper and lower case: CASE.asi, Case.asi)"}}, true},
        {Action{static_cast<ActionKind>(7), "a.asi", "", "", ""}, {{4, "a.asi"}}},
    };
    for (const auto& r : rows) {
        if (r.twins && !twins) continue;
        const auto c = repair::check(fx.game, Plan{"p", {r.action}});
        EXPECT_EQ(codes(c), r.want) << r.action.target;
        if (!r.want.empty() && !c.issues.empty()) {
            // Each of these plans has one action, so an issue must point at index 0.
            EXPECT_EQ(c.issues[0].action, 0);
            EXPECT_FALSE(c.ok);
            EXPECT_TRUE(c.digest.empty());
        }
    }
    // Both files wrong at once: missing plugin and present twin.
    fx.write("Ghost.asi.disabled", "g");
    // Neither fault hides the other: both are reported for the same action, the plugin first and
    // its disabled name second.
    EXPECT_EQ(codes(repair::check(fx.game, Plan{"p", {disable("Ghost.asi")}})),
              (Codes{{13, "Ghost.asi"}, {14, "Ghost.asi.disabled"}}));
    // The same file twice: the second action is a duplicate, and issues of
    // one action do not stop the next.
    const auto dup = repair::check(fx.game, Plan{"p", {disable("a.asi"), enable("a.asi.disabled"), disable("b.asi")}});
    // a.asi.disabled is not on disk either, yet only code 8 is reported, so the test for
    // duplicates comes before the one for missing files. The plugin and its disabled name count as
    // the same file.
    EXPECT_EQ(codes(dup), (Codes{{8, "a.asi.disabled"}, {13, "b.asi"}}));
    EXPECT_EQ(dup.issues[0].action, 1);
    EXPECT_EQ(dup.issues[1].action, 2);
}

TEST(PlanCheck, PluginBehindALinkedFolder) {
    KeyFixture fx;
    // A link on the way to the plugin.
    fx.dir.write("outside/L.dll", "l");
    // L.dll exists behind the link, so a check that followed links would accept it. Both names lie
    // behind the link and get an issue each.
    ASSERT_TRUE(testsupport::makeLink(fx.dir / "outside", fx.game / "scripts"));
    ASSERT_TRUE(std::filesystem::is_symlink(fx.game / "scripts"));
    EXPECT_EQ(codes(repair::check(fx.game, Plan{"p", {disable("scripts/L.dll")}})), (Codes{{11, "scripts/L.dll"}, {11, "scripts/L.dll.disabled"}}));
    // The link is recognised in other upper and lower case as well, and the details keep the
    // spelling of the plan.
    EXPECT_EQ(codes(repair::check(fx.game, Plan{"p", {disable("SCRIPTS/L.dll")}})), (Codes{{11, "SCRIPTS/L.dll"}, {11, "SCRIPTS/L.dll.disabled"}}));
}

TEST(PlanCheck, HotkeyRules) {
    KeyFixture fx;
    fx.writeAll();
    const std::string keys = "Corvane/Keys.ini";
    struct Row { Action action; Codes want; };
    // The file is found whatever the case of its path, but the section must match exactly: "Keys"
    // is found and "keys" gives 16. Code 4 stands for unusable fields, such as a tab, an empty
    // name or 65 characters. "Esc" is not accepted as a key name and gives 18. "F4" is what the
    // setting already holds and gives 19.
    const Row rows[] = {
        {hotkey("corvane/keys.ini", "Keys", "MenuKey", "F7"), {}},
        {hotkey(keys, "Keys", "MenuKey", "F\t7"), {{4, keys}}},
        {hotkey(keys, "Keys", "", "F7"), {{4, keys}}},
        {hotkey(keys, "Keys", "MenuKey", std::string(65, 'F')), {{4, keys}}},
        {hotkey(keys, "", "MenuKey", "F7"), {{16, keys}}},
        {hotkey(keys, "keys", "MenuKey", "F7"), {{16, keys}}},
        {hotkey(keys, "Keys", "MenuKey", "Esc"), {{18, keys}}},
        {hotkey(keys, "Keys", "MenuKey", "F4"), {{19, keys}}},
        {hotkey("RagePluginHook.ini", "Core", "ConsoleKey", "F7"), {{17, "RagePluginHook.ini"}}},
        {hotkey("plugins/alpha.ini", "Gamepad", "Jump", "B"), {{17, "plugins/alpha.ini"}}},
        {hotkey("ELS.ini", "CONTROL", "Siren", "F7"), {{17, "ELS.ini"}}},
        {hotkey("x64/keys.ini", "Keys", "MenuKey", "F7"), {{6, "x64/keys.ini"}}},
    };
    for (const auto& r : rows) {
        const auto c = repair::check(fx.game, Plan{"p", {r.action}});
        EXPECT_EQ(codes(c), r.want) << r.action.target << " " << r.action.value;
    }
    const auto ok = repair::check(fx.game, Plan{"p", {hotkey("corvane/keys.ini", "Keys", "MenuKey", "F7")}});
    ASSERT_TRUE(ok.ok);
    ASSERT_EQ(ok.steps.size(), 1u);
    // The step names the file as it is spelled on disk.
    EXPECT_EQ(ok.steps[0].path, keys);
    EXPECT_EQ(ok.files[0].path, keys);
    const std::string old = testsupport::readAll(fx.game / keys);
    std::string expected = old;
    // Counted from the M of "MenuKey = F4", offset 10 is the F and offset 11 the 4, so F4 becomes
    // F7. One byte changes, and the rest of the file must come through untouched.
    expected.replace(expected.find("MenuKey = F4") + 11, 1, "7");
    EXPECT_EQ(ok.steps[0].content, expected);
    EXPECT_EQ(ok.steps[0].beforeSha256, sha256BufferHex(old));
    EXPECT_EQ(ok.steps[0].afterSha256, sha256BufferHex(expected));
    EXPECT_EQ(ok.steps[0].afterSize, expected.size());
    // A key change edits one file in place, so there is no second name as there is for a plugin.
    EXPECT_EQ(ok.files.size(), 1u);
    // Two key changes in one file: the second is a duplicate.
    const auto two = repair::check(fx.game, Plan{"p", {hotkey(keys, "Keys", "MenuKey", "F7"),
                                                       hotkey(keys, "Keys", "Menu", "F8")}});
    // The two actions name different settings. The rule goes by file, because a key step carries
    // the whole new content of the file and not just its one line.
    EXPECT_EQ(codes(two), (Codes{{8, keys}}));
    // Modifier settings may be changed, controller settings not.
    EXPECT_TRUE(repair::check(fx.game, Plan{"p", {hotkey(keys, "Keys", "MenuModifierKey", "RControlKey")}}).ok);
}

TEST(PlanCheck, AKeySettingsFileThatIsALinkIsNotFound) {
    KeyFixture fx;
    fx.writeAll();
    // The setting's line moved since the scan cannot happen within one check;
    // a key-settings file that is a link is not found by the scan at all.
    fx.dir.write("outside/Zeta.ini", "[Keys]\nToggle=F4\n");
    // The link takes the place of the real file and leads to one that does hold the setting. Code
    // 16 therefore shows that the link was not followed.
    std::filesystem::remove(fx.game / "plugins/Zeta.ini");
    ASSERT_TRUE(testsupport::makeLink(fx.dir / "outside/Zeta.ini", fx.game / "plugins/Zeta.ini"));
    ASSERT_TRUE(std::filesystem::is_symlink(fx.game / "plugins/Zeta.ini"));
    EXPECT_EQ(codes(repair::check(fx.game, Plan{"p", {hotkey("plugins/Zeta.ini", "Keys", "Toggle", "F7")}})),
              (Codes{{16, "plugins/Zeta.ini"}}));
}

TEST(PlanCheck, TargetsAreSpelledAsOnDisk) {
    KeyFixture fx;
    fx.write("Plugins/Foo.dll", "foo");
    // The plan's spelling differs from the disk's in both folder and file name. The steps must use
    // the disk's spelling, and ".disabled" is added to that.
    const auto c = repair::check(fx.game, Plan{"p", {disable("plugins/FOO.DLL")}});
    ASSERT_TRUE(c.ok) << repair::describeIssue(c.issues.at(0));
    ASSERT_EQ(c.steps.size(), 2u);
    EXPECT_EQ(c.steps[0].path, "Plugins/Foo.dll");
    EXPECT_EQ(c.steps[1].path, "Plugins/Foo.dll.disabled");
    EXPECT_EQ(c.steps[1].source, "Plugins/Foo.dll");
    // The disabled name exists in other upper and lower case: it is found.
    fx.write("Plugins/foo.dll.DISABLED", "old");
    // The detail is the name the step would create, not the spelling of the file that is in the
    // way.
    EXPECT_EQ(codes(repair::check(fx.game, Plan{"p", {disable("plugins/FOO.DLL")}})),
              (Codes{{14, "Plugins/Foo.dll.disabled"}}));
}

TEST(PlanCheck, ValidText) {
    // `max` is inclusive: "ab" passes with 2 and "abc" does not. Empty text depends on
    // `allowEmpty` alone. The other rows try control characters such as the tab, and byte
    // sequences that are or are not well-formed UTF-8.
    struct Row { std::string text; size_t max; bool allowEmpty; bool ok; };
    const Row rows[] = {
        {std::string("\xC0\x80", 2), 10, false, false}, {"\xED\xA0\x80", 10, false, false},
        {"\xC2\x85", 10, false, false},                 {"\xC2\xA0", 10, false, true},
        {"\xF0\x9F\x98\x80", 10, false, true},          {"", 10, true, true},
        {"", 10, false, false},                         {"abc", 2, false, false},
        {"ab", 2, false, true},                         {"a\tb", 10, false, false},
        {"\x7F", 10, false, false},                     {"\xE0\x80\xAF", 10, false, false},
        {"\xF4\x90\x80\x80", 10, false, false},         {"\xC3", 10, false, false},
        {"\xF8\x88\x80\x80\x80", 10, false, false},     {"\xE2\x82\xAC", 10, false, true},
    };
    for (const auto& r : rows) EXPECT_EQ(repair::isValidText(r.text, r.max, r.allowEmpty), r.ok) << r.text;
}

TEST(PlanCheck, PluginPathsAndKinds) {
    // Togglable is the narrower of the two: OPENIV.ASI is a plugin file, but one that may not be
    // switched off, and case makes no difference. Place counts as well: an .asi file passes only
    // in the game folder itself, a .dll under plugins or scripts. plugins/Corvane/c.dll passes,
    // while files one folder deeper do not.
    struct Row { const char* path; bool plugin; bool togglable; };
    const Row rows[] = {
        {"Foo.asi", true, true},               {".asi", false, false},
        {"plugins/A.DLL", true, true},         {"scripts/b.dll", true, true},
        {"plugins/Corvane/c.dll", true, true}, {"plugins/corvane.dll", true, false},
        {"ScriptHookVDotNet.asi", true, false}, {"OPENIV.ASI", true, false},
        {"mods/x.dll", false, false},          {"plugins/a/b/c.dll", false, false},
        {"a/b.asi", false, false},             {"plugins/x.asi", false, false},
        {"plugins/corvane/x/y.dll", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(repair::isPluginFile(r.path), r.plugin) << r.path;
        EXPECT_EQ(repair::isTogglablePlugin(r.path), r.togglable) << r.path;
    }
    for (const char* name : {"plugin.disable", "plugin.enable", "hotkey.set"}) {
        ActionKind kind{};
        // Each name must survive the way to a kind and back, since the approval text writes these
        // names.
        ASSERT_TRUE(repair::parseActionKind(name, kind));
        EXPECT_STREQ(repair::actionKindName(kind), name);
    }
    ActionKind kind{};
    // Unlike file paths, the names of kinds are matched exactly, upper and lower case included.
    EXPECT_FALSE(repair::parseActionKind("Plugin.Disable", kind));
    EXPECT_STREQ(repair::actionKindName(static_cast<ActionKind>(3)), "?");
}

TEST(Approval, KeyAndStaleness) {
    KeyFixture fx;
    fx.write("Foo.asi", "one");
    fx.write("Bar.asi", "two");
    const Plan plan{"Plan-7", {disable("Foo.asi"), disable("Bar.asi")}};
    const auto c = repair::check(fx.game, plan);
    ASSERT_TRUE(c.ok);
    repair::Approval approval;
    ASSERT_TRUE(repair::makeApprovalKey(plan.planId, c, approval));
    EXPECT_EQ(approval.planId, "Plan-7");
    EXPECT_EQ(approval.installation, c.installation);
    EXPECT_EQ(approval.digest, c.digest);
    EXPECT_TRUE(repair::checkApproved(fx.game, plan, approval).ok);

    repair::PlanCheck bad = c;
    // Only the list of issues changes and `ok` stays true, so an issue alone is enough to deny a
    // key.
    bad.issues.push_back(Issue{});
    EXPECT_FALSE(repair::makeApprovalKey("x", bad, approval));
    // A denied key also empties the approval passed in, so an older key cannot be used by mistake.
    // That is why it is made again below.
    EXPECT_TRUE(approval.planId.empty() && approval.installation.empty() && approval.digest.empty());
    ASSERT_TRUE(repair::makeApprovalKey(plan.planId, c, approval));

    // Gives the code of the last issue, or 0 when there is none.
    auto last = [](const repair::PlanCheck& r) { return r.issues.empty() ? 0 : r.issues.back().code; };
    // The plan identity in another case, an empty digest: stale.
    repair::Approval other = approval;
    other.planId = "plan-7";
    auto r = repair::checkApproved(fx.game, plan, other);
    EXPECT_EQ(last(r), 21);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.digest.empty());
    other = approval;
    other.digest.clear();
    EXPECT_EQ(last(repair::checkApproved(fx.game, plan, other)), 21);
    // Order of actions, a target, one byte of a file: the digest changes.
    const Plan swapped{"Plan-7", {disable("Bar.asi"), disable("Foo.asi")}};
    // The same two actions in the other order give a different digest, so an approval covers the
    // order as well.
    EXPECT_NE(repair::check(fx.game, swapped).digest, c.digest);
    EXPECT_EQ(last(repair::checkApproved(fx.game, swapped, approval)), 21);
    // "onE" is as long as "one", so only the hash can show the change. Writing the old bytes back
    // makes the approval valid again: content counts, not the time of writing.
    fx.write("Foo.asi", "onE");
    EXPECT_EQ(last(repair::checkApproved(fx.game, plan, approval)), 21);
    fx.write("Foo.asi", "one");
    EXPECT_TRUE(repair::checkApproved(fx.game, plan, approval).ok);
    // A copy of the game folder put in its place: another installation.
    std::filesystem::rename(fx.game, fx.dir / "old-game");
    // Path and contents are the same as before, but the folder is a new one with another identity.
    // The result is code 20 alone, without the stale code 21.
    std::filesystem::copy(fx.dir / "old-game", fx.game, std::filesystem::copy_options::recursive);
    r = repair::checkApproved(fx.game, plan, approval);
    EXPECT_EQ(codes(r), (Codes{{20, ""}}));
    EXPECT_EQ(r.issues[0].action, -1);
    EXPECT_FALSE(r.ok);
}

TEST(Approval, KeyChangeContentIsNotInTheText) {
    KeyFixture fx;
    fx.write("plugins/Mod.ini", "[Keys]\nOpenKey=F6\n");
    const Plan plan{"p", {hotkey("plugins/Mod.ini", "Keys", "OpenKey", "F7")}};
    auto c = repair::check(fx.game, plan);
    ASSERT_TRUE(c.ok);
    const std::string text = repair::approvalText(plan, c);
    // The new content stays out of the text, and the action line says what changes. The step's
    // after hash still ties the approval to the resulting bytes.
    EXPECT_EQ(text.find("OpenKey=F7"), std::string::npos);
    EXPECT_NE(text.find("action\thotkey.set\tplugins/Mod.ini\tKeys\tOpenKey\tF7\n"), std::string::npos);
    const std::string digest = c.digest;
    // The digest does not read `content`, so altering that field alone leaves it as it was.
    c.steps[0].content = "something else";
    EXPECT_EQ(repair::approvalDigest(plan, c), digest);
    // The action lines come from the plan, so they appear even with an empty check. The three
    // unused fields leave their tabs behind.
    const auto en = repair::approvalText(Plan{"p", {enable("a.asi.disabled")}}, repair::PlanCheck{});
    EXPECT_NE(en.find("action\tplugin.enable\ta.asi.disabled\t\t\t\n"), std::string::npos);
}

TEST(Approval, InstallationIdentity) {
    KeyFixture fx;
    std::string a, b;
    ASSERT_TRUE(repair::installationId(fx.game, a));
    ASSERT_TRUE(repair::installationId(fx.game, b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    platform::FileId id;
    // identityOfPath returns an error, so false means success here.
    ASSERT_FALSE(platform::identityOfPath(fx.game, id, platform::Follow::no));
    char text[96];
    // The id is the hash of this text, with the folder's volume serial and file index as 16 hex
    // digits each. The text takes 56 characters and its end mark, which fits the buffer of 96.
    std::snprintf(text, sizeof text, "vintrel-installation\t1\t%016llx\t%016llx",
                  static_cast<unsigned long long>(id.volumeSerial), static_cast<unsigned long long>(id.fileIndex));
    EXPECT_EQ(a, sha256BufferHex(text));
    fx.write("new.txt", "content changes keep the identity");
    ASSERT_TRUE(repair::installationId(fx.game, b));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(repair::installationId(fx.dir / "nope", b));
    // An existing file is no installation, even when it is the game's own executable.
    EXPECT_FALSE(repair::installationId(fx.game / "GTA5.exe", b));
}

TEST(Approval, NoInstallationIdentityThroughALink) {
    KeyFixture fx;
    ASSERT_TRUE(testsupport::makeLink(fx.game, fx.dir / "link"));
    ASSERT_TRUE(std::filesystem::is_symlink(fx.dir / "link"));
    std::string id;
    // The link leads to a folder that does have an id, so the refusal is due to the link itself.
    EXPECT_FALSE(repair::installationId(fx.dir / "link", id));
}

TEST(Approval, EngineStepsComparedWithTheCheck) {
    KeyFixture fx;
    fx.write("Foo.asi", "one");
    const auto c = repair::check(fx.game, Plan{"p", {disable("Foo.asi")}});
    ASSERT_TRUE(c.ok);
    auto steps = c.steps;
    // The engine's steps need not carry content or source; the comparison must pass without them.
    for (auto& s : steps) s.content = s.source = "";
    EXPECT_TRUE(repair::matchesCheckedPlan(c, steps).empty());
    // A create step whose before fields differ still matches; a remove step's after fields too.
    steps[1].beforeSha256 = "x";
    steps[1].beforeSize = 9;
    steps[0].afterSha256 = "y";
    EXPECT_TRUE(repair::matchesCheckedPlan(c, steps).empty());
    auto more = steps;
    // With a different number of steps there is a single issue with an empty detail, and no step
    // is named.
    more.push_back(steps[0]);
    auto issues = repair::matchesCheckedPlan(c, more);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].code, 22);
    EXPECT_EQ(issues[0].detail, "");
    // These fields do count: the size before a remove, where "one" has 3 bytes and not 4, and the
    // hash after a create. Each step that differs gives an issue of its own with its path.
    steps[0].beforeSize = 4;
    steps[1].afterSha256 = "z";
    issues = repair::matchesCheckedPlan(c, steps);
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].detail, "Foo.asi");
    EXPECT_EQ(issues[1].detail, "Foo.asi.disabled");
    repair::PlanCheck notOk = c;
    // A check that did not pass matches nothing, not even its own steps.
    notOk.ok = false;
    EXPECT_EQ(repair::matchesCheckedPlan(notOk, c.steps).size(), 1u);
}

}  // namespace
