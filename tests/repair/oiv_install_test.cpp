/*
 * Plans and installs a small package in a game folder of the test's own, and checks that nothing
 * is written unless the confirmed preview still holds. planOivInstall turns the write plan into
 * ordered steps and a digest; the caller hands that digest back to installOiv, which refuses when
 * it no longer fits the files or the package. OivScene supplies a plan that works, and the refusal
 * cases each alter it in one way. Those cases run from one table through expectRefused, which
 * compares the whole game folder before and after.
 */
#include "repair/oiv_install.h"

#include <gtest/gtest.h>

#include "foundation/sha256.h"
#include "repair/approval.h"
#include "repair/guarded_fixture.h"
#include "support/game_fixture.h"
#include "support/links.h"
#include "support/special_files.h"

namespace {

namespace fs = std::filesystem;
using guardedtest::GuardedScene;

std::string sha(const std::string& text) { return sha256BufferHex(text); }

// An archive copy to replace, a loose file to create and one to remove.
struct OivScene : GuardedScene {
    oiv::WritePlan plan;
    OivScene() {
        write("mods/update/update.rpf", "old-archive");
        write("scripts/gone.dll", "gone");
        // This file has the same bytes in the game folder and in the package, so it needs no step.
        // With the delete of a file that is not there, it explains why the plan's five entries
        // become three steps.
        write("already.xml", "same");
        oiv::ArchiveRebuild archive;
        archive.target = "mods/update/update.rpf";
        // The sources are written outside the game folder; a source inside it is refused, as one
        // of the cases below shows.
        archive.workFile = writeOutside("archive_1.rpf", "new-archive");
        plan.rebuilds.push_back(archive);
        plan.files.push_back({"scripts/new.dll", writeOutside("new.dll", "new-file"), false});
        plan.files.push_back({"already.xml", writeOutside("already.xml", "same"), true});
        plan.deletes.push_back("scripts/gone.dll");
        plan.deletes.push_back("scripts/never-there.dll");
    }
};

TEST(OivInstall, PreviewInPackageOrderAndInstall) {
    OivScene s;
    std::string installation;
    // The id depends on the folder itself, so the expected digest text can only be put together at
    // run time.
    ASSERT_TRUE(repair::installationId(s.game, installation));
    const auto preview = repair::planOivInstall(s.game, s.snaps, "Pack", s.plan, s.options());
    ASSERT_TRUE(preview.ok) << preview.message;
    ASSERT_EQ(preview.steps.size(), 3u);
    EXPECT_EQ(preview.steps[0].path, "mods/update/update.rpf");
    EXPECT_EQ(preview.steps[0].kind, 0);
    EXPECT_EQ(preview.steps[1].path, "scripts/new.dll");
    EXPECT_EQ(preview.steps[1].kind, 1);
    EXPECT_EQ(preview.steps[2].path, "scripts/gone.dll");
    EXPECT_EQ(preview.steps[2].kind, 2);
    EXPECT_EQ(preview.steps[2].source, "Pack");
    // The digest covers a header, the installation id, the package name and one line per step:
    // verb, path, hash and size before, hash and size after. "old-archive" and "new-archive" have
    // 11 bytes each, "new-file" 8 and "gone" 4. A create has no hash and size 0 before, a remove
    // the same after. The work file's own path does not appear.
    const std::string text = "vintrel-oiv-install\t1\n" + installation + "\nPack\n" + "replace\tmods/update/update.rpf\t" +
                             sha("old-archive") + "\t11\t" + sha("new-archive") + "\t11\n" + "create\tscripts/new.dll\t\t0\t" +
                             sha("new-file") + "\t8\n" + "remove\tscripts/gone.dll\t" + sha("gone") + "\t4\t\t0\n";
    EXPECT_EQ(preview.digest, sha(text));

    // An empty digest counts as no valid confirmation and gets the same refusal as an outdated
    // one.
    auto r = repair::installOiv(s.game, s.snaps, s.work, "Pack", s.plan, "", s.options());
    EXPECT_TRUE(r.isOivInstall);
    EXPECT_EQ(r.reason, 3);
    EXPECT_EQ(r.message, "The files or the package have changed since you confirmed. Confirm the installation again.");
    // The digest is accepted in upper case too, so hex digits are compared without regard to case.
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    std::string upper = preview.digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r = repair::installOiv(s.game, s.snaps, s.work, "Pack", s.plan, upper, s.options());
    ASSERT_EQ(r.outcome, 0) << r.message;
    EXPECT_EQ(s.read("mods/update/update.rpf"), "new-archive");
    EXPECT_EQ(s.read("scripts/new.dll"), "new-file");
    EXPECT_FALSE(s.exists("scripts/gone.dll"));
    // rfind with position 0 tests only the start of the text, so more may follow this sentence.
    EXPECT_EQ(repair::describeResult(r).rfind("The OpenIV package was installed and the result verified.", 0), 0u);
}

TEST(OivInstall, AChangeAfterThePreviewIsRefused) {
    OivScene s;
    const auto preview = repair::planOivInstall(s.game, s.snaps, "Pack", s.plan, s.options());
    ASSERT_TRUE(preview.ok);
    // The file to be removed grows from 4 to 7 bytes. Its old hash and size are part of the
    // digest, so the confirmation no longer fits.
    s.write("scripts/gone.dll", "changed");
    const auto r = repair::installOiv(s.game, s.snaps, s.work, "Pack", s.plan, preview.digest, s.options());
    EXPECT_EQ(r.reason, 3);
    EXPECT_EQ(r.message, "The files or the package have changed since you confirmed. Confirm the installation again.");
    // The archive is the first step of the plan; its old content shows that the refusal came
    // before any step was applied.
    EXPECT_EQ(s.read("mods/update/update.rpf"), "old-archive");
}

// What a refusal case puts in the game folder beside its plan.
enum class Needs { nothing, caseTwins, links };

// One way to spoil the scene's plan. An empty `message` leaves the wording open, and the preview
// must then merely say something. `needs` decides which test runs the case and whether the file
// system can hold it.
struct RefusalCase {
    const char* name;
    std::function<void(OivScene&)> arrange;
    std::string message;
    Needs needs = Needs::nothing;
};

void expectRefused(const RefusalCase& c) {
    SCOPED_TRACE(c.name);
    OivScene s;
    // Where names that differ only in case are one file, the case cannot be set up and is passed
    // over.
    if (c.needs == Needs::caseTwins && !testsupport::caseTwinsPossible(s.dir.path())) return;
    c.arrange(s);
    // Taken after `arrange`, so that the files the case itself wrote belong to the state that must
    // stay as it is.
    const auto before = testsupport::treeContents(s.game);
    const auto preview = repair::planOivInstall(s.game, s.snaps, "Pack", s.plan, s.options());
    EXPECT_FALSE(preview.ok);
    EXPECT_TRUE(preview.steps.empty());
    EXPECT_TRUE(preview.digest.empty());
    EXPECT_EQ(preview.packageName, "Pack");
    if (!c.message.empty()) { EXPECT_EQ(preview.message, c.message); }
    EXPECT_FALSE(preview.message.empty());
    // This digest has the right length but was not given by a preview. The message must still be
    // the preview's own, so a faulty plan is reported ahead of an outdated confirmation.
    const auto r = repair::installOiv(s.game, s.snaps, s.work, "Pack", s.plan, std::string(64, 'a'), s.options());
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.reason, 3);
    EXPECT_EQ(r.message, preview.message);
    EXPECT_EQ(testsupport::treeContents(s.game), before);
}

std::vector<RefusalCase> refusalCases() {
    const std::string cannot = "This file cannot be changed by the program: ";
    // Adds one more file under the given target to a plan that is otherwise good, so the path is
    // the only fault. The string is captured by value because the returned function outlives this
    // call.
    const auto target = [](const std::string& t) {
        return [t](OivScene& s) { s.plan.files.push_back({t, s.writeOutside("t", "t"), false}); };
    };
    return {
        {"empty", [](OivScene& s) { s.plan = {}; }, "The package changes nothing in this game folder."},
        {"already in place",
         [](OivScene& s) {
             // What is left is already.xml with equal content and a delete of a missing file. The
             // plan is not empty but leads to no step, which is why its message differs from that
             // of the empty plan.
             s.plan.rebuilds.clear();
             s.plan.files.erase(s.plan.files.begin());
             s.plan.deletes = {"scripts/never-there.dll"};
         },
         "The game folder is already as the package would leave it. Nothing needs to be installed."},
        {"game's own archive", target("update/update.rpf"), cannot + "update/update.rpf"},
        {"dot dot", target("mods/../x.dll"), cannot + "mods/../x.dll"},
        {"backslash", target("scripts\\x.dll"), cannot + "scripts\\x.dll"},
        {"rooted", target("/x.dll"), cannot + "/x.dll"},
        {"working folder", target(".vintrel/x"), cannot + ".vintrel/x"},
        {"device", target("scripts/com1.dll"), cannot + "scripts/com1.dll"},
        {"too long", target(std::string(241, 'x')), cannot + std::string(241, 'x')},
        {"twice in case", target("SCRIPTS/NEW.dll"), "The package changes the same file twice: SCRIPTS/NEW.dll"},
        {"source inside the game folder",
         [](OivScene& s) { s.plan.files.push_back({"x.dll", s.write("src.dll", "s"), false}); },
         "The working folder must be outside the game folder."},
        {"source missing",
         [](OivScene& s) { s.plan.files.push_back({"x.dll", s.outside / "missing", false}); },
         ""},
        {"case twins in the game folder",
         [](OivScene& s) {
             // Both spellings exist, and even a target that matches one of them exactly is
             // refused.
             s.write("scripts/Twin.dll", "1");
             s.write("scripts/twin.dll", "2");
             s.plan.deletes.push_back("scripts/twin.dll");
         },
         "The file in the game folder cannot be replaced: scripts/twin.dll", Needs::caseTwins},
        {"a link in the place",
         [](OivScene& s) {
             // Here the link itself has the target's name; in the next case it is a folder on the
             // way, and linkdir/x.dll would end up outside the game folder.
             EXPECT_TRUE(testsupport::makeLink(s.outside / "new.dll", s.game / "scripts/linked.dll"));
             s.plan.files.push_back({"scripts/linked.dll", s.writeOutside("l", "l"), false});
         },
         "The file in the game folder cannot be replaced: scripts/linked.dll", Needs::links},
        {"a link on the way",
         [](OivScene& s) {
             EXPECT_TRUE(testsupport::makeLink(s.outside, s.game / "linkdir"));
             s.plan.files.push_back({"linkdir/x.dll", s.writeOutside("l", "l"), false});
         },
         "The file in the game folder cannot be replaced: linkdir/x.dll", Needs::links},
        {"no snapshot folder", [](OivScene& s) { s.snaps.clear(); },
         "The snapshot folder must not be inside the game folder."},
        {"not a game", [](OivScene& s) { fs::remove(s.game / "GTA5.exe"); },
         "The folder is not a GTA V Legacy installation."},
    };
}

// Case twins are made only where the file system keeps them apart.
TEST(OivInstall, Refusals) {
    // A link that cannot be made fails the check inside `arrange`; with the cases split in two,
    // that shows in RefusalsOfLinks alone.
    for (const RefusalCase& c : refusalCases())
        if (c.needs != Needs::links) expectRefused(c);
}

TEST(OivInstall, RefusalsOfLinks) {
    for (const RefusalCase& c : refusalCases())
        if (c.needs == Needs::links) expectRefused(c);
}

}  // namespace
