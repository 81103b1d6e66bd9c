// The Vehicles view's texts and decisions, without a window.
#include <gtest/gtest.h>

#include "install/dlclist_edit.h"
#include "support/game_fixture.h"
#include "support/pack_fixture.h"
#include "support/tempdir.h"
#include "views/vehicle_panel.h"

namespace {

// Compares the texts and decisions behind the Vehicles view with exact expected strings and flags,
// without opening a window. The tests build packs, outcomes and lines in memory, pass them to the
// vehicleview functions and turn the returned wxString into UTF-8 here before comparing. Two tests
// go through a temporary game folder instead: they write an update archive and one pack, ask
// findBadDlcLines what is wrong, and one of them then removes those lines and reads the archive
// back.
std::string s(const wxString& text) { return text.ToStdString(wxConvUTF8); }

// The one-letter tests need no pack on disk; this is for the two tests that do. The model names
// become the pack's metadata, so a folder written from the spec is a real pack and its dlclist
// line does not count as missing.
testsupport::PackSpec models(std::vector<std::string> names) {
    testsupport::PackSpec spec;
    spec.metaModels = std::move(names);
    return spec;
}

// Builds a pack in memory, with no folder behind it. The name is appended straight to the folder
// text, so a caller's own folder must end in a slash. Each pair is a spawn name and the name shown
// in the game.
AddonPack pack(const std::string& name, bool enabled, std::vector<std::pair<std::string, std::string>> vehicles,
               const std::string& folder = "/game/mods/update/x64/dlcpacks/") {
    AddonPack p;
    p.name = name;
    p.enabled = enabled;
    p.folder = folder + name;
    p.hasDlcRpf = true;
    for (auto& [model, game] : vehicles) p.vehicles.push_back({model, game, ""});
    return p;
}

TEST(VehicleViewText, FilterSearchAndCount) {
    const AddonPack disabled = pack("lspd", false, {{"pd1", "Police Cruiser"}});
    const AddonPack enabled = pack("sheriff", true, {{"sh1", "Police Cruiser"}});
    const AddonPack other = pack("Sports", true, {{"fast", "FAST"}}, "/games/Trucks/");
    // The filter is 0 for all packs, 1 for enabled and 2 for disabled ones, and it must hold
    // together with the search text. So "police" with filter 2 finds lspd, which is disabled, and
    // not sheriff, though both hold a Police Cruiser. An empty needle matches by itself and leaves
    // the decision to the filter.
    struct Case {
        const AddonPack* p;
        const char* needle;
        int filter;
        bool shown;
    } cases[] = {
        {&disabled, "police", 2, true},   // a vehicle's game name, filtered to disabled packs
        {&enabled, "police", 2, false},   // the same vehicle in an enabled pack
        {&enabled, "police", 1, true},
        {&disabled, "", 1, false},
        {&enabled, "", 0, true},
        {&other, "sports", 0, true},      // the name, any case
        {&other, "trucks", 0, true},      // the folder path
        {&other, "fast", 0, true},        // the spawn name
        {&other, "slow", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vehicleview::packShown(*c.p, c.needle, c.filter), c.shown) << c.p->name << " / " << c.needle;
    // The long form appears when the two numbers differ. Equal numbers give the short form, and
    // that includes 0 of 0, so an empty list does not read as if a filter were hiding something.
    EXPECT_EQ(s(vehicleview::countText(3, 10)), "3 of 10 addon packs shown");
    EXPECT_EQ(s(vehicleview::countText(10, 10)), "10 addon packs");
    EXPECT_EQ(s(vehicleview::countText(0, 1)), "0 of 1 addon packs shown");
    EXPECT_EQ(s(vehicleview::countText(0, 0)), "0 addon packs");
    EXPECT_EQ(s(vehicleview::conflictNoteText(0)), "");
    EXPECT_EQ(s(vehicleview::conflictNoteText(2)),
              "2 spawn names are in more than one enabled addon pack. The game loads only one of them.");
}

TEST(VehicleViewText, Details) {
    // The flags run parallel to the vehicles: adder has an ELS configuration, pd1 has none. A game
    // name equal to the spawn name is not repeated in brackets, which is why adder stands alone
    // while pd1 is followed by Police Cruiser.
    VehiclePackRow row{pack("cars", true, {{"adder", "adder"}, {"pd1", "Police Cruiser"}}), {true, false}};
    EXPECT_EQ(s(vehicleview::detailsText(row, false, {})), "adder, pd1 (Police Cruiser)");
    EXPECT_EQ(s(vehicleview::detailsText(row, true, {})),
              "adder, pd1 (Police Cruiser)\nELS configuration: adder\nNo ELS configuration: pd1");
    // The row's own pack is left out of the conflict: adder is in cars, more and other, and the
    // details of cars name more and other. The conflict over x adds no line, because cars has no
    // vehicle of that name.
    const std::vector<SpawnNameConflict> conflicts = {{"adder", {"cars", "more", "other"}}, {"x", {"a", "b"}}};
    EXPECT_EQ(s(vehicleview::detailsText(row, false, conflicts)),
              "adder, pd1 (Police Cruiser)\nadder is also in: more, other");

    // An encrypted pack has an empty vehicle list as well, so the encryption flag must be looked
    // at first; otherwise the text would claim that no vehicles were found. The ELS argument is
    // true here and adds nothing.
    VehiclePackRow encrypted{pack("locked", true, {}), {}};
    encrypted.pack.dlcRpfEncrypted = true;
    EXPECT_EQ(s(vehicleview::detailsText(encrypted, true, {})),
              "The pack's dlc.rpf is encrypted, so its vehicles cannot be read.");
    VehiclePackRow empty{pack("empty", true, {}), {}};
    EXPECT_EQ(s(vehicleview::detailsText(empty, true, {})), "No vehicles were found in the pack.");
    // Every spawn name ends with a line break, the last one too, and the missing game names do not
    // matter. A pack without vehicles gives an empty text.
    EXPECT_EQ(vehicleview::spawnNamesClipboard(pack("four", true, {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}})),
              "a\nb\nc\nd\n");
    EXPECT_EQ(vehicleview::spawnNamesClipboard(empty.pack), "");
}

TEST(VehicleViewText, BadLinesAndTheirQuestion) {
    // A missing pack listed twice: each copy is listed, as missing.
    const auto lines = vehicleview::mergeBadLines({"dlcpacks:/ghost/", "dlcpacks:/ghost/"},
                                                  {"dlcpacks:/ghost/", "dlcpacks:/twice/"});
    // Two missing lines and two doubled ones give three, not four: ghost is in both inputs, and
    // being missing wins over being listed twice. Both ghost copies stay, since neither has a pack
    // to keep a line for.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(lines[0].listedTwice);
    EXPECT_FALSE(lines[1].listedTwice);
    EXPECT_EQ(lines[2].line, "dlcpacks:/twice/");
    EXPECT_TRUE(lines[2].listedTwice);

    for (std::size_t n : {25u, 30u}) {
        std::vector<BadDlcLine> many;
        // The question names at most 25 lines. With 25 entries p0 to p24 are all written out; with
        // 30 the same 25 appear, p25 does not, and "... and 5 more" covers the rest. The first
        // entry alone is marked as listed twice, so both reasons occur, and that one entry is
        // enough to bring the closing sentence about the line that is kept.
        for (std::size_t i = 0; i < n; ++i) many.push_back({"dlcpacks:/p" + std::to_string(i) + "/", i == 0});
        const std::string q = s(vehicleview::removeLinesQuestion(many));
        EXPECT_EQ(q.rfind("Remove these " + std::to_string(n) + " lines from dlclist.xml?\n\n", 0), 0u);
        EXPECT_NE(q.find("    dlcpacks:/p0/   (listed twice)\n"), std::string::npos);
        EXPECT_NE(q.find("    dlcpacks:/p24/   (the pack is not there)\n"), std::string::npos);
        EXPECT_EQ(q.find("dlcpacks:/p25/"), std::string::npos);
        EXPECT_EQ(q.find("... and 5 more") != std::string::npos, n == 30);
        EXPECT_NE(q.find("\n\nOne line is kept for a pack that is listed twice."), std::string::npos);
    }
    EXPECT_EQ(s(vehicleview::linesLeftText({{"dlcpacks:/a/", false}})),
              "1 lines could not be removed and must be removed by hand in OpenIV:\n\n    dlcpacks:/a/\n");
}

TEST(VehicleViewText, InstallNotesAndResults) {
    InstallOutcome outcome;
    outcome.manualSteps = {"Add the line by hand."};
    outcome.warnings = {"An old file was replaced."};
    // The steps to do by hand come first, then a blank line and the warnings under their own
    // heading. This text is handed on unchanged to doneWithNotes, which puts the result above it.
    const std::string notes = vehicleview::installNotes(outcome);
    EXPECT_EQ(notes, "Add the line by hand.\n\nWarnings:\nAn old file was replaced.\n");
    EXPECT_EQ(s(vehicleview::doneWithNotes("Installed 'x': 2 files.", wxString::FromUTF8(notes))),
              "Installed 'x': 2 files.\n\nTo finish, or to be aware of:\n\nAdd the line by hand.\n\nWarnings:\nAn old "
              "file was replaced.\n");
    // Assigning an empty outcome clears the steps and warnings from before, so this shows that
    // dlclist lines alone are notes too, without the warnings heading.
    outcome = {};
    outcome.dlclistLines = {"dlcpacks:/x/"};
    EXPECT_EQ(vehicleview::installNotes(outcome), "dlcpacks:/x/\n");
    EXPECT_EQ(vehicleview::installNotes({}), "");

    // One pack is named, several are counted. The flag picks the verb, and the failure texts below
    // follow the same split, with the assurance that nothing was changed added for several packs.
    EXPECT_EQ(s(vehicleview::enabledText({"mycar"}, true)), "Enabled: mycar");
    EXPECT_EQ(s(vehicleview::enabledText({"a", "b", "c"}, true)), "Enabled 3 addon packs");
    EXPECT_EQ(s(vehicleview::enabledText({"a", "b"}, false)), "Disabled 2 addon packs");
    EXPECT_EQ(s(vehicleview::enableFailedText({"a", "b"}, false, "locked")),
              "Could not disable the 2 selected packs. None of them was changed.\n\nlocked");
    EXPECT_EQ(s(vehicleview::enableFailedText({"a"}, true, "locked")), "Could not enable the pack 'a':\n\nlocked");
}

TEST(VehicleViewText, BadLinesOfAGameFolder) {
    testsupport::TempDir dir;
    const auto game = dir / "game";
    testsupport::makeGameFolder(game, {});
    testsupport::writeUpdateRpf(game / "mods/update/update.rpf",
                                testsupport::dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/here/", "dlcpacks:/here/",
                                                         "dlcpacks:/ghost/", "dlcpacks:/ghost/"}));
    testsupport::writePack(game / "mods/update/x64/dlcpacks/here", models({"here"}));
    // The pack here exists, so its first line is good and its second copy alone is reported, as
    // listed twice. No ghost pack was written, so both of its lines are reported as missing.
    // Missing lines come before doubled ones, whatever their order in the file.
    const auto lines = findBadDlcLines(game);
    std::vector<std::pair<std::string, bool>> got;
    for (const BadDlcLine& l : lines) got.push_back({l.line, l.listedTwice});
    const std::vector<std::pair<std::string, bool>> want = {
        {"dlcpacks:/ghost/", false}, {"dlcpacks:/ghost/", false}, {"dlcpacks:/here/", true}};
    EXPECT_EQ(got, want);
}

TEST(VehicleViewText, RemoveLinesRemovesExactlyTheLinesItListed) {
    // The game's own lines, a comment, an Item that is no pack line, a missing
    // pack twice, a pack that is there listed twice in two letter cases.
    const std::string before =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SMandatoryPacksData>\r\n  <Paths>\r\n"
        "    <Item>platform:/dlcPacks/mpbeach/</Item>\r\n"
        "    <!-- cars -->\r\n"
        "    <Item>dlcpacks:/here/</Item>\r\n"
        "    <Item>dlcpacks:/ghost/</Item>\r\n"
        "    <Item>dlcpacks:/odd</Item>\r\n"
        "    <Item>dlcpacks:/HERE/</Item>\r\n"
        "    <Item>dlcpacks:/ghost/</Item>\r\n"
        "    <Item>platform:/dlcPacks/patchday1ng/</Item>\r\n"
        "  </Paths>\r\n</SMandatoryPacksData>\r\n";
    testsupport::TempDir dir;
    const auto game = dir / "game";
    testsupport::makeGameFolder(game, {});
    const auto archive = game / "mods/update/update.rpf";
    testsupport::writeUpdateRpf(archive, before);
    testsupport::writePack(game / "mods/update/x64/dlcpacks/here", models({"here"}));

    // What the question lists is what goes, and nothing else.
    const auto listed = findBadDlcLines(game);
    std::vector<std::string> texts;
    for (const BadDlcLine& l : listed) texts.push_back(l.line);
    // Pack names are compared without regard to case, so /HERE/ is the second copy of /here/. It
    // is reported in its own spelling, because the removal below goes by the text it is given.
    EXPECT_EQ(texts, (std::vector<std::string>{"dlcpacks:/ghost/", "dlcpacks:/ghost/", "dlcpacks:/HERE/"}));
    std::string lockProblem;
    // The call returns the lines it could not remove, so empty means that all three went.
    EXPECT_TRUE(installer::removePacksFromDlclist(game, texts, lockProblem).empty());
    // Everything else must come back byte for byte: the comment, the line breaks, the indentation
    // and the odd line without a closing slash. Of the doubled pack the first spelling stays.
    EXPECT_EQ(testsupport::dlclistInArchive(archive),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SMandatoryPacksData>\r\n  <Paths>\r\n"
              "    <Item>platform:/dlcPacks/mpbeach/</Item>\r\n"
              "    <!-- cars -->\r\n"
              "    <Item>dlcpacks:/here/</Item>\r\n"
              "    <Item>dlcpacks:/odd</Item>\r\n"
              "    <Item>platform:/dlcPacks/patchday1ng/</Item>\r\n"
              "  </Paths>\r\n</SMandatoryPacksData>\r\n");
    EXPECT_TRUE(findBadDlcLines(game).empty());
}

TEST(VehicleViewText, InstallRunWords) {
    using End = installer::QuickInstall::End;
    installer::QuickInstall installed;
    installed.end = End::installed;
    installed.name = "New Car";
    installed.outcome.ok = true;
    installed.outcome.fileCount = 3;
    installed.outcome.dlclistLines = {"<Item>dlcpacks:/newcar/</Item>"};
    installer::QuickInstall planError;
    planError.end = End::planError;
    planError.planError.title = L"Model name 'dup' already exists";
    planError.planError.detail = L"It is in 'alpha'.";
    // Its end is left as constructed, and the message alone carries the reason. The text holds a
    // UTF-8 letter, so the case also shows that the message is decoded as UTF-8 on its way into a
    // wxString.
    installer::QuickInstall failed;
    failed.message = "The source could not be read: n\xC3\xA4r";
    installer::QuickInstall variants;
    variants.end = End::variants;
    installer::QuickInstall cancelled;
    cancelled.end = End::cancelled;
    // The two flags differ for a cancelled run: it is ok, since nothing went wrong, but nothing
    // was installed. Several variants count as not ok, because the user has to go to another view
    // to finish.
    const struct {
        const installer::QuickInstall* run;
        bool ok, installed;
        const char* text;
        const char* notes;
    } cases[] = {
        {&installed, true, true, "Installed 'New Car': 3 files.", "<Item>dlcpacks:/newcar/</Item>\n"},
        {&planError, false, false, "Model name 'dup' already exists\n\nIt is in 'alpha'.", ""},
        {&failed, false, false, "The source could not be read: n\xC3\xA4r", ""},
        {&variants, false, false,
         "This mod contains several variants to choose between. Install it from the Install view, where the variant "
         "can be chosen.",
         ""},
        {&cancelled, true, false, "Cancelled.", ""},
    };
    for (const auto& c : cases) {
        const vehicleview::InstallRun r = vehicleview::installRun(*c.run);
        EXPECT_EQ(r.ok, c.ok) << c.text;
        EXPECT_EQ(r.installed, c.installed) << c.text;
        EXPECT_EQ(s(r.text), c.text);
        EXPECT_EQ(s(r.notes), c.notes) << c.text;
    }
}

}  // namespace
