// The Install view's texts and decisions, without a window.
#include <gtest/gtest.h>

#include <atomic>

#include "repair/oiv_install.h"
#include "snapshots/snapshot_manager.h"
#include "support/game_fixture.h"
#include "support/tempdir.h"
#include "views/url_install_panel.h"

namespace {

using testsupport::TempDir;

// Converts through UTF-8 explicitly, so texts with bytes such as \xC2\xB7 compare equal to the
// literals below whatever the locale of the machine.
std::string s(const wxString& text) { return text.ToStdString(wxConvUTF8); }

// A part that is empty goes together with its separator, so no stray bar is left behind. At most
// six tags are shown: the last row passes eight and expects "1, 2, 3, 4, 5, 6" with no sign that
// more exist.
TEST(InstallViewText, InfoLine) {
    struct Case {
        const char* version;
        const char* author;
        std::vector<std::string> tags;
        const char* expected;
    } cases[] = {
        {"2.1", "A", {"a", "b"}, "Local file  |  version 2.1  |  by A  |  a, b"},
        {"", "", {}, "Local file"},
        {"", "Bo", {}, "Local file  |  by Bo"},
        {"1", "", {"1", "2", "3", "4", "5", "6", "7", "8"}, "Local file  |  version 1  |  1, 2, 3, 4, 5, 6"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s(installview::infoLine("Local file", c.version, c.author, c.tags)), c.expected);
}

TEST(InstallViewText, VariantChoicesTitlesAndStatus) {
    InstallUnit unit;
    unit.name = "Police";
    unit.kind = InstallType::ragePlugin;
    // Only the number of entries matters for this text, so three default-made files are enough to
    // give "3 files".
    unit.files.resize(3);
    EXPECT_EQ(s(installview::variantChoice(unit)), "Police   (RAGE plugin, 3 files)");
    EXPECT_EQ(s(installview::filesTitle(3)), "Files (3)");
    // The counts are inserted without adapting the noun, which is why "1 errors" is the expected
    // text.
    EXPECT_EQ(s(installview::checksTitle(1, 2)), "Checks (1 errors, 2 warnings)");
    EXPECT_EQ(s(installview::skippedTitle(0)), "Skipped (0)");
    EXPECT_EQ(s(installview::planStatus(InstallType::corvanePlugin, 2)),
              "Corvane plugin - 2 files. Review the plan and click Install.");

    // One object goes through the three states in turn, so the last check has both targetExists
    // and owner set. An owner's name takes the place of the general "an existing file".
    ClassifiedFile file;
    EXPECT_EQ(s(installview::fileStatus(file)), "New");
    file.targetExists = true;
    EXPECT_EQ(s(installview::fileStatus(file)), "Overwrites an existing file");
    file.owner = "Better Callouts";
    EXPECT_EQ(s(installview::fileStatus(file)), "Overwrites (Better Callouts)");
}

// Each line break of the details becomes three spaces, a middle dot (the bytes \xC2\xB7) and three
// spaces, which puts the details on a single line.
TEST(InstallViewText, DetailsLineAndLinks) {
    EXPECT_EQ(s(installview::detailsLine("File in the archive: a.dll\nInstalled to: plugins/a.dll\nStatus: New")),
              "File in the archive: a.dll   \xC2\xB7   Installed to: plugins/a.dll   \xC2\xB7   Status: New");
    EXPECT_EQ(s(installview::detailsLine("")), "");
    struct Case {
        const char* details;
        const char* link;
    } cases[] = {
        {"Get it from https://example.test/a?b=1 and more words", "https://example.test/a?b=1"},
        {"https://x.test", "https://x.test"},
        {"http://plain.test is not offered", ""},
        {"no link here", ""},
    };
    // An empty result means that no link is offered. The link ends at the first blank, keeps its
    // query part, and must start with https: the plain http row gives nothing.
    for (const Case& c : cases) EXPECT_EQ(installview::linkInDetails(c.details), c.link) << c.details;
}

TEST(InstallViewText, SuccessBox) {
    InstallOutcome outcome;
    outcome.ok = true;
    outcome.fileCount = 2;
    // The opening that each of the success texts below shares; the optional sections are appended
    // to it.
    const std::string plain =
        "'My Car' was installed (2 files).\n\nIt is now listed in the Library and can be uninstalled from there.";
    EXPECT_EQ(s(installview::successBox("My Car", outcome).text), plain);
    EXPECT_TRUE(installview::successBox("My Car", outcome).clipboard.empty());

    // Lines without a manual step are never copied.
    outcome.dlclistLines = {"dlcpacks:/mycar/"};
    EXPECT_TRUE(installview::successBox("My Car", outcome).clipboard.empty());

    // From here on there is a manual step, so the dlclist line recorded above now reaches the
    // clipboard text, ended by a line break.
    outcome.manualSteps = {"Add the line"};
    outcome.warnings = {"a.ytd"};
    const installview::SuccessBox box = installview::successBox("My Car", outcome);
    EXPECT_EQ(s(box.clipboard), "dlcpacks:/mycar/\n");
    const std::string tail =
        "\n\nOne step must be done manually:\n\xE2\x80\xA2 Add the line\n"
        "\n\nWarnings about resource files (not verified):\n\xE2\x80\xA2 a.ytd\n";
    // The last argument tells whether the lines were copied. When true, a sentence is inserted
    // between the steps and the warnings, so the second expectation cannot reuse the tail and
    // spells out both sections.
    EXPECT_EQ(s(installview::successText("My Car", outcome, false)), plain + tail);
    EXPECT_EQ(s(installview::successText("My Car", outcome, true)),
              plain +
                  "\n\nOne step must be done manually:\n\xE2\x80\xA2 Add the line\n"
                  "\nThe line has been copied to the clipboard."
                  "\n\nWarnings about resource files (not verified):\n\xE2\x80\xA2 a.ytd\n");
}

TEST(InstallViewText, OpenIvQuestionListsTwentySteps) {
    repair::OivInstallPlan plan;
    plan.packageName = "Pack";
    // One step more than the question lists. The kinds cycle through 0, 1 and 2, which the
    // question words as replace, create and remove.
    for (int i = 0; i < 21; ++i) {
        repair::PreviewStep step;
        step.kind = i % 3;
        step.path = "f" + std::to_string(i);
        plan.steps.push_back(step);
    }
    const std::string closing =
        "\n\nA safety snapshot of exactly these files is taken first, and the installation is undone if anything "
        "fails.";
    std::string twenty = "Install the OpenIV package 'Pack'?\n";
    // Builds the expected lines for f0 to f19 with the same cycle; for example i = 4 gives 4 % 3 =
    // 1 and the line "create: f4".
    for (int i = 0; i < 20; ++i)
        twenty += std::string("\n  ") + (i % 3 == 0 ? "replace" : i % 3 == 1 ? "create" : "remove") + ": f" +
                  std::to_string(i);
    EXPECT_EQ(s(installview::oivQuestion(plan, false)), twenty + "\n  ... and 1 more" + closing);
    // Without f20 exactly twenty steps remain. At the limit itself the "... and 1 more" line must
    // be absent.
    plan.steps.pop_back();
    EXPECT_EQ(s(installview::oivQuestion(plan, false)), twenty + closing);
    // Compares just the beginning, which is 64 characters long; the number has to follow when the
    // expected text changes.
    EXPECT_EQ(s(installview::oivQuestion(plan, true)).substr(0, 64),
              "Install the gameconfig.xml from 'Pack' in mods/update/update.rpf");
}

// The cancelled flag decides, not the wording of the error: the second row carries a download
// error and still reads as a plain cancel with no info. For a real failure the title is short and
// the whole error goes into the info.
TEST(InstallViewText, PreparationThatGaveNoMod) {
    struct Case {
        bool cancelled;
        std::string error;
        const char *status, *title, *info;
    } cases[] = {
        {true, "Cancelled", "Cancelled.", "Preparing the mod was cancelled.", ""},
        {true, "The download failed: Cancelled", "Cancelled.", "Preparing the mod was cancelled.", ""},
        {false, "Could not fetch the mod page: x", "Failed.", "Could not fetch the mod", "Could not fetch the mod page: x"},
    };
    for (const Case& c : cases) {
        const installview::PrepareFailure f = installview::prepareFailure(c.cancelled, c.error);
        EXPECT_EQ(f.status.utf8_string(), c.status) << c.error;
        EXPECT_EQ(f.title.utf8_string(), c.title) << c.error;
        EXPECT_EQ(f.info.utf8_string(), c.info) << c.error;
    }
}

// An empty refusal means the folder is accepted. Of the states 0 to 3 that is true for 2 alone.
TEST(InstallViewText, OnlyALegacyFolderIsInstalledInto) {
    for (int state : {0, 1, 3})
        EXPECT_EQ(s(installview::gameFolderRefusal(state)),
                  "Choose your GTA V Legacy folder in Settings to get started.");
    EXPECT_TRUE(installview::gameFolderRefusal(2).empty());
}

}  // namespace
