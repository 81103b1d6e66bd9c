// The dlclist.xml model: lines, pack names, the game's own packs, which list is
// the effective one, reading hostile files and writing the file back.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/game_fixture.h"
#include "install/dlclist.h"
#include "install/vehicle_manager.h"
#include "support/tempdir.h"

using testsupport::dlclistXml;
using testsupport::TempDir;

namespace {

// Reads in binary mode so that CRLF line ends are compared as they are on disk. A file that cannot
// be opened reads as an empty string.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The three functions differ in strictness. A line needs the lower-case prefix at its very start,
// a slash or backslash after it and another at the end, while the pack name is also found in texts
// that are no such line.
TEST(DlcListLines, LinesPackNamesAndBuiltInPacks) {
    struct Case {
        const char* text;
        bool isLine;
        const char* pack;
        bool builtIn;
    };
    // "dlcpacks:/mypack" is no line for want of the closing slash, yet its name is found.
    // "dlcpacks:/" is a line with an empty name, and of "dlcpacks:/a/b/" only the first part is
    // the name. "MPBEACH" counts as built in whatever its letter case, but its name is returned as
    // written.
    const Case cases[] = {
        {"dlcpacks:/mypack/", true, "mypack", false},
        {"dlcpacks:\\mypack\\", true, "mypack", false},
        {"dlcpacks://mypack", false, "mypack", false},
        {"dlcpacks:/mypack", false, "mypack", false},
        {"DLCPACKS:/mypack/", false, "mypack", false},
        {" dlcpacks:/mypack/", false, "mypack", false},
        {"dlcpacks:/mpheist3/", true, "mpheist3", true},
        {"dlcpacks:/MPBEACH/", true, "MPBEACH", true},
        {"mypack", false, "", false},
        {"dlcpacks:/", true, "", false},
        {"dlcpacks:", false, "", false},
        {"dlcpacks:/a/b/", true, "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isDlcPackLine(c.text), c.isLine);
        EXPECT_EQ(DlcList::packNameOf(c.text), c.pack);
        EXPECT_EQ(isBuiltInDlcLine(c.text), c.builtIn);
    }
    EXPECT_EQ(dlcPackLine("abc"), "dlcpacks:/abc/");
    // Stops the test on a wrong count, so front() and back() are never called on an empty list.
    // The count and both ends are fixed here, and a change to the table has to be made here too.
    ASSERT_EQ(builtInDlcPackNames().size(), 38u);
    EXPECT_EQ(builtInDlcPackNames().front(), "mpbeach");
    EXPECT_EQ(builtInDlcPackNames().back(), "mpsum2");
}

TEST(DlcListModel, AddRemoveContainsCompareExactly) {
    DlcList list;
    // A list loaded from memory counts as read out of an archive; the second argument is only its
    // path and no file of that name is needed.
    ASSERT_TRUE(list.loadFromMemory(dlclistXml({"dlcpacks:/mpheist3/", "dlcpacks:/MyPack/"}), "x"));
    ASSERT_EQ(list.entries.size(), 2u);
    // The addon mark is worked out on loading: "mpheist3" is one of the game's own packs, "MyPack"
    // is not.
    EXPECT_FALSE(list.entries[0].addon);
    EXPECT_TRUE(list.entries[1].addon);
    EXPECT_TRUE(list.fromArchive);
    EXPECT_FALSE(list.changed);
    EXPECT_TRUE(list.contains("dlcpacks:/MyPack/"));
    EXPECT_FALSE(list.contains("dlcpacks:/mypack/"));
    // A line that is already there and a text that is no line are both turned down, and neither
    // may set the changed flag.
    EXPECT_FALSE(list.add("dlcpacks:/MyPack/", true));
    EXPECT_FALSE(list.add("notaline", true));
    EXPECT_FALSE(list.changed);
    // Lines are compared with their letter case, so this is a new line next to "dlcpacks:/MyPack/"
    // and not a duplicate.
    EXPECT_TRUE(list.add("dlcpacks:/mypack/", false));
    EXPECT_TRUE(list.changed);
    EXPECT_EQ(list.entries.back().line, "dlcpacks:/mypack/");
    EXPECT_FALSE(list.entries.back().addon);  // taken as given
    EXPECT_FALSE(list.remove("dlcpacks:/other/"));
    // Only the exact spelling goes. The entry added above moves up to index 1.
    EXPECT_TRUE(list.remove("dlcpacks:/MyPack/"));
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[1].line, "dlcpacks:/mypack/");
    EXPECT_FALSE(list.saveLoose());  // read out of an archive
}

TEST(DlcListModel, SavingChangesOnlyTheChangedLines) {
    TempDir dir;
    // The list mixes what the model reads with what it must only carry along: another element,
    // comments, a tab before Paths, and Items that are not valid dlcpacks lines.
    const std::string original =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- game list -->\n"
        "<SMandatoryPacksData>\n"
        "  <Other a=\"1\">kept</Other>\n"
        "\t<Paths>\n"
        "    <Item>dlcpacks:/mpbeach/</Item>\n"
        "    <!-- a note -->\n"
        "    <Item>dlcpacks:/mypack</Item>\n"
        "    <Item>DLCPACKS:/x/</Item>\n"
        "    <Item> dlcpacks:/y/</Item>\n"
        "    <Item>dlcpacks:\\addon\\</Item>\n"
        "    <Note>kept too</Note>\n"
        "  </Paths>\n"
        "</SMandatoryPacksData>\n";
    const auto file = dir.write("dlclist.xml", original);
    DlcList list;
    ASSERT_TRUE(list.loadFromFile(file));
    EXPECT_EQ(list.bytes, original);
    EXPECT_FALSE(list.fromArchive);
    // Five Items are in the file, but only "mpbeach" and the one with backslashes become entries.
    // The others lack the closing slash, have an upper-case prefix or start with a blank; they are
    // no entries but stay in the file.
    ASSERT_EQ(list.entries.size(), 2u);
    // The line is given as plain text and escaped on writing, so "&" becomes "&amp;" in the file.
    // The new Item goes after the last Item and before the Note, with the indentation of its
    // neighbours.
    EXPECT_TRUE(list.add("dlcpacks:/new&pack/", true));
    EXPECT_TRUE(list.remove("dlcpacks:/mpbeach/"));
    ASSERT_TRUE(list.saveTo(dir / "out.xml"));
    // Saving elsewhere moves the list to that file: path, bytes and the changed flag all follow,
    // so a later saveLoose writes out.xml and leaves dlclist.xml alone.
    EXPECT_EQ(list.path, dir / "out.xml");
    EXPECT_FALSE(list.changed);
    const std::string saved = readAll(dir / "out.xml");
    EXPECT_EQ(saved,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!-- game list -->\n"
              "<SMandatoryPacksData>\n"
              "  <Other a=\"1\">kept</Other>\n"
              "\t<Paths>\n"
              "    <!-- a note -->\n"
              "    <Item>dlcpacks:/mypack</Item>\n"
              "    <Item>DLCPACKS:/x/</Item>\n"
              "    <Item> dlcpacks:/y/</Item>\n"
              "    <Item>dlcpacks:\\addon\\</Item>\n"
              "    <Item>dlcpacks:/new&amp;pack/</Item>\n"
              "    <Note>kept too</Note>\n"
              "  </Paths>\n"
              "</SMandatoryPacksData>\n");
    EXPECT_EQ(list.bytes, saved);
    // The same list changed again after its save starts from what was saved.
    EXPECT_TRUE(list.remove("dlcpacks:/new&pack/"));
    ASSERT_TRUE(list.saveLoose());
    const std::string beach = "    <Item>dlcpacks:/mpbeach/</Item>\n";
    // The added line came and went, so what is left is the original without its "mpbeach" line,
    // line feed included.
    EXPECT_EQ(readAll(dir / "out.xml"), std::string(original).erase(original.find(beach), beach.size()));
    // A list saved as read comes back unchanged.
    DlcList again;
    ASSERT_TRUE(again.loadFromFile(file));
    ASSERT_TRUE(again.saveLoose());
    EXPECT_EQ(readAll(file), original);
}

// The changes go through add, remove and render in memory, so the test compares the text that
// would be saved without needing a file.
TEST(DlcListModel, ChangesKeepEveryOtherByteOfRealLists) {
    // Each case: the file, the changes ("+line" adds, "-line" removes), and the
    // file after them.
    struct Case {
        const char* name;
        std::string before;
        // Applied in this order, which can matter: on the one-line list "b" is added behind "a"
        // before "a" is removed.
        std::vector<std::string> changes;
        std::string after;
    };
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // Removing an Item takes its whole line, trailing blanks included, unless something else
    // shares the line: the comment after "a" stays with its indentation. Of a line listed twice
    // only the first goes. An empty Paths element is opened up to hold the new Items. CDATA and
    // entities are matched by the text they stand for, so "-dlcpacks:/a&b/" finds the escaped
    // Item. A ">" inside an attribute does not end the tag, and a second Paths element is left as
    // it is.
    const std::vector<Case> cases = {
        {"the game's own lines, CRLF and tabs",
         decl + "\r\n<SMandatoryPacksData>\r\n\t<Paths>\r\n\t\t<Item>platform:/dlcPacks/mpbeach/</Item>\r\n"
                "\t\t<Item>dlcpacks:/mycar/</Item>\r\n\t\t<Item>platform:/dlcPacks/patchday1ng/</Item>\r\n"
                "\t</Paths>\r\n</SMandatoryPacksData>\r\n",
         {"-dlcpacks:/mycar/", "+dlcpacks:/other/"},
         decl + "\r\n<SMandatoryPacksData>\r\n\t<Paths>\r\n\t\t<Item>platform:/dlcPacks/mpbeach/</Item>\r\n"
                "\t\t<Item>platform:/dlcPacks/patchday1ng/</Item>\r\n\t\t<Item>dlcpacks:/other/</Item>\r\n"
                "\t</Paths>\r\n</SMandatoryPacksData>\r\n"},
        {"comments, trailing blanks, no declaration, no last line feed",
         "<SMandatoryPacksData>\n  <Paths>\n    <!-- game packs -->\n"
         "    <Item>platform:/dlcPacks/mpbeach/</Item>   \n"
         "  <Item>dlcpacks:/a/</Item><!-- mine -->\n"
         "    <Item>dlcpacks:/b/</Item> \t\n"
         "  </Paths>\n</SMandatoryPacksData>",
         {"-dlcpacks:/a/", "-dlcpacks:/b/", "+dlcpacks:/c/"},
         "<SMandatoryPacksData>\n  <Paths>\n    <!-- game packs -->\n"
         "    <Item>platform:/dlcPacks/mpbeach/</Item>   \n"
         "  <!-- mine -->\n"
         "    <Item>dlcpacks:/c/</Item>\n"
         "  </Paths>\n</SMandatoryPacksData>"},
        {"a line listed twice and in other letter case",
         decl + "\n<SMandatoryPacksData>\n  <Paths>\n    <Item>dlcpacks:/car/</Item>\n"
                "    <Item>dlcpacks:/Car/</Item>\n    <Item>dlcpacks:/car/</Item>\n  </Paths>\n</SMandatoryPacksData>\n",
         {"-dlcpacks:/car/", "+dlcpacks:/CAR/"},
         decl + "\n<SMandatoryPacksData>\n  <Paths>\n"
                "    <Item>dlcpacks:/Car/</Item>\n    <Item>dlcpacks:/car/</Item>\n    <Item>dlcpacks:/CAR/</Item>\n"
                "  </Paths>\n</SMandatoryPacksData>\n"},
        {"everything on one line",
         "<SMandatoryPacksData><Paths><Item>platform:/x/</Item><Item>dlcpacks:/a/</Item></Paths>"
         "</SMandatoryPacksData>",
         {"+dlcpacks:/b/", "-dlcpacks:/a/"},
         "<SMandatoryPacksData><Paths><Item>platform:/x/</Item><Item>dlcpacks:/b/</Item></Paths>"
         "</SMandatoryPacksData>"},
        {"an empty Paths element",
         decl + "\n<SMandatoryPacksData>\n  <Paths/>\n  <After/>\n</SMandatoryPacksData>\n",
         {"+dlcpacks:/a/", "+dlcpacks:/b/"},
         decl + "\n<SMandatoryPacksData>\n  <Paths>\n    <Item>dlcpacks:/a/</Item>\n    <Item>dlcpacks:/b/</Item>\n"
                "  </Paths>\n  <After/>\n</SMandatoryPacksData>\n"},
        {"Paths with only a comment, CRLF",
         "<SMandatoryPacksData>\r\n\t<Paths>\r\n\t\t<!-- none yet -->\r\n\t</Paths>\r\n</SMandatoryPacksData>\r\n",
         {"+dlcpacks:/a/"},
         "<SMandatoryPacksData>\r\n\t<Paths>\r\n\t\t<!-- none yet -->\r\n\t\t<Item>dlcpacks:/a/</Item>\r\n"
         "\t</Paths>\r\n</SMandatoryPacksData>\r\n"},
        {"the last line removed and the only line",
         "<SMandatoryPacksData>\n <Paths>\n  <Item>dlcpacks:/a/</Item>\n </Paths>\n</SMandatoryPacksData>\n",
         {"-dlcpacks:/a/"},
         "<SMandatoryPacksData>\n <Paths>\n </Paths>\n</SMandatoryPacksData>\n"},
        {"other Items, CDATA, entities and a second Paths stay",
         "<SMandatoryPacksData>\n<Paths>\n<Item>dlcpacks:/mypack</Item>\n<Item><![CDATA[dlcpacks:/cd/]]></Item>\n"
         "<Item>dlcpacks:/a&amp;b/</Item>\n<Item attr=\"x>y\">dlcpacks:/z/</Item>\n<Item/>\n</Paths>\n"
         "<Paths><Item>dlcpacks:/second/</Item></Paths>\n</SMandatoryPacksData>\n",
         {"-dlcpacks:/cd/", "-dlcpacks:/a&b/", "+dlcpacks:/n/"},
         "<SMandatoryPacksData>\n<Paths>\n<Item>dlcpacks:/mypack</Item>\n"
         "<Item attr=\"x>y\">dlcpacks:/z/</Item>\n<Item/>\n<Item>dlcpacks:/n/</Item>\n</Paths>\n"
         "<Paths><Item>dlcpacks:/second/</Item></Paths>\n</SMandatoryPacksData>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DlcList list;
        ASSERT_TRUE(list.loadFromMemory(c.before, "x"));
        std::string text;
        // Rendering before any change must give back the input. This shows that differences found
        // later come from the changes and not from reading and writing.
        ASSERT_TRUE(list.render(text));
        EXPECT_EQ(text, c.before);  // unchanged, byte for byte
        for (const std::string& change : c.changes) {
            // The first character is the sign, the rest the line itself.
            const std::string line = change.substr(1);
            if (change[0] == '+') {
                EXPECT_TRUE(list.add(line, true)) << line;
            } else {
                EXPECT_TRUE(list.remove(line)) << line;
            }
        }
        ASSERT_TRUE(list.render(text));
        EXPECT_EQ(text, c.after);
        // What was written reads back as the list that was saved.
        const std::vector<DlcList::Entry> entries = list.entries;
        list.keepSaved(text);
        // Stops here on a different count, so the loop below cannot index past the end of the
        // shorter list.
        ASSERT_EQ(list.entries.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(list.entries[i].line, entries[i].line);
    }
}

// The names are compared with their letter case: a different root, "paths" in lower case and a
// root in lower case all count as missing. Such a file still loads, since it is well-formed XML,
// but it has no entries.
TEST(DlcListModel, WithoutTheRootOrPathsSavingMakesANewRoot) {
    TempDir dir;
    for (const char* text : {"<Other><Paths><Item>dlcpacks:/a/</Item></Paths></Other>",
                             "<SMandatoryPacksData><paths><Item>dlcpacks:/a/</Item></paths></SMandatoryPacksData>",
                             "<smandatorypacksdata/>"}) {
        SCOPED_TRACE(text);
        DlcList list;
        ASSERT_TRUE(list.loadFromMemory(text, dir / "x"));
        EXPECT_TRUE(list.entries.empty());
        EXPECT_TRUE(list.add("dlcpacks:/b/", true));
        ASSERT_TRUE(list.saveTo(dir / "new.xml"));
        // The new root replaces the whole text, so the "a" line from the first two inputs, which
        // was never read as an entry, is not carried over.
        EXPECT_EQ(readAll(dir / "new.xml"), dlclistXml({"dlcpacks:/b/"}));
    }
    DlcList empty;
    ASSERT_TRUE(empty.loadFromMemory("<Other/>", dir / "x"));
    // Without entries the Paths element is written in its short form, and a save with no change
    // before it still produces a complete list.
    ASSERT_TRUE(empty.saveTo(dir / "empty.xml"));
    EXPECT_EQ(readAll(dir / "empty.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SMandatoryPacksData>\n  <Paths/>\n"
              "</SMandatoryPacksData>\n");
}

// Each text must be turned down both inside an archive and as a loose file, with no entries left
// in the list.
TEST(DlcListModel, HostileFilesReadAsNoList) {
    TempDir dir;
    std::string deep;
    // 5000 elements opened and none closed: besides being malformed, the text would use up the
    // stack of a reader that recurses without a limit.
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
    char prev = 'a';
    // Each entity names the one before it ten times. "a" is 10 characters, "b" 100, and so on up
    // to "k" with 10^11, so the reader has to give up instead of expanding it.
    for (char c = 'b'; c <= 'k'; ++c, ++prev)
        laughs += std::string("<!ENTITY ") + c + " \"&" + prev + ";&" + prev + ";&" + prev + ";&" + prev + ";&" +
                  prev + ";&" + prev + ";&" + prev + ";&" + prev + ";&" + prev + ";&" + prev + ";\">";
    laughs += "]><SMandatoryPacksData><Paths><Item>dlcpacks:/&k;/</Item></Paths></SMandatoryPacksData>";
    // The bytes 0xff and 0xfe never occur in UTF-8, so this is well-formed markup around text that
    // cannot be decoded.
    const std::string badUtf8 = "<SMandatoryPacksData><Paths><Item>dlcpacks:/a\xff\xfe/</Item></Paths>"
                                "</SMandatoryPacksData>";
    const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                                 "<SMandatoryPacksData><Paths><Item>dlcpacks:/&x;/</Item></Paths>"
                                 "</SMandatoryPacksData>";
    for (const std::string& text : {deep, laughs, badUtf8, std::string(), std::string("not xml")}) {
        testsupport::makeGameFolder(dir / "game", {});
        // Replaces the archive that makeGameFolder has just written, so the only list in this
        // folder is the bad one.
        testsupport::writeUpdateRpf(dir / "game/update/update.rpf", text);
        DlcList list;
        EXPECT_FALSE(VehicleManager::readDlcList(dir / "game", list));
        EXPECT_TRUE(list.entries.empty());
        // The loose file comes before the archive, so this second read is about the loose file.
        dir.write("game/mods/common/data/dlclist.xml", text);
        EXPECT_FALSE(VehicleManager::readDlcList(dir / "game", list));
        // The loose file must be gone before the next round, or it would decide that round's first
        // read in place of the archive.
        testsupport::removeTree(dir / "game");
    }
    // An unknown external entity is not fetched: its line is not a dlcpacks line.
    DlcList list;
    // Both outcomes are accepted: refusing the file, or loading it without the entity. Only the
    // content of the file it names, where "root" would normally appear, may not turn up in an
    // entry.
    if (list.loadFromMemory(external, dir / "x")) {
        for (const auto& e : list.entries) EXPECT_EQ(e.line.find("root"), std::string::npos);
    }
}

// Each place gets a list naming a different pack, so the one entry that was read tells which place
// won.
TEST(EffectiveDlcList, ReadOrder) {
    // Which place wins, by the places that exist: "L1" the loose file in a folder
    // named like mods/update/update.rpf, "L2" mods/common/data/dlclist.xml, "M"
    // the archive mods/update/update.rpf, "Me" the same encrypted, "G" the game's
    // update/update.rpf, "Ge" the same encrypted, "L2bad" an unparsable L2.
    struct Case {
        std::vector<std::string> places;
        const char* winner;  // the pack named in the winning list; "" no list
    };
    // An encrypted archive is passed over: "Me" with "G" gives "g". A loose list that cannot be
    // parsed is not: "L2bad" ends the search with no list, although "M" and "G" could both be
    // read.
    const std::vector<Case> cases = {
        {{"L1", "L2", "G"}, "l1"},     {{"L2", "M", "G"}, "l2"},  {{"M", "G"}, "m"},
        {{"Me", "G"}, "g"},            {{"Me", "Ge"}, ""},       {{"L2bad", "M", "G"}, ""},
        {{"G"}, "g"},                  {{}, ""},                  {{"Ge"}, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto game = dir / "Game";
        std::filesystem::create_directories(game);
        std::string trace;
        for (const auto& p : c.places) {
            trace += p + " ";
            // The last letter marks an encrypted archive. The tests on p[0] below then cover "M"
            // and "Me", or "G" and "Ge", with one line each.
            const bool enc = p.back() == 'e';
            // The folder and file names are written in mixed letter case on purpose, here and
            // below, so the places must be found whatever their case, also where the file system
            // tells cases apart.
            if (p == "L1") dir.write("Game/Mods/Update/update.rpf/common/data/dlclist.xml", dlclistXml({"dlcpacks:/l1/"}));
            if (p == "L2") dir.write("Game/Mods/COMMON/data/dlclist.xml", dlclistXml({"dlcpacks:/l2/"}));
            if (p == "L2bad") dir.write("Game/Mods/common/data/dlclist.xml", "<broken");
            if (p[0] == 'M') testsupport::writeUpdateRpf(game / "Mods/update/update.rpf", dlclistXml({"dlcpacks:/m/"}), enc);
            if (p[0] == 'G') testsupport::writeUpdateRpf(game / "update/UPDATE.RPF", dlclistXml({"dlcpacks:/g/"}), enc);
        }
        SCOPED_TRACE(trace);
        DlcList list;
        const bool found = VehicleManager::readDlcList(game, list);
        // An empty winner means that reading must fail; the checks below make sense only when a
        // list was found.
        EXPECT_EQ(found, std::string(c.winner) != "");
        if (found) {
            ASSERT_EQ(list.entries.size(), 1u);
            EXPECT_EQ(DlcList::packNameOf(list.entries[0].line), c.winner);
            const bool fromArchive = std::string(c.winner) == "m" || std::string(c.winner) == "g";
            EXPECT_EQ(list.fromArchive, fromArchive);
            // True only for the archive in mods/update. "L1" lies in a folder with the same name
            // as that archive but is a loose file, so it must give false.
            EXPECT_EQ(list.isModsUpdateRpf(game), std::string(c.winner) == "m");
            // For an archive the path goes on to the list inside it and does not stop at the .rpf
            // file.
            if (fromArchive) EXPECT_EQ(list.path.filename(), "dlclist.xml");
        }
    }
}

// The same folder is seen by two managers, one made before and one after the files in mods are
// added.
TEST(EffectiveDlcList, ManagerPlaces) {
    TempDir dir;
    const auto game = dir / "game";
    testsupport::makeGameFolder(game, {"dlcpacks:/g/"});
    VehicleManager vm(game);
    // With no loose list on disk this is still a path, the one in the folder named like the
    // archive. It says nothing about whether the file exists.
    EXPECT_EQ(vm.looseDlcListPath(), game / "mods/update/update.rpf/common/data/dlclist.xml");
    // The packs' folder is the game's own as long as the one in mods does not exist.
    EXPECT_EQ(vm.dlcpacksDir(), game / "update/x64/dlcpacks");
    EXPECT_TRUE(vm.loadDlcList());
    // As there is no loose file, loading falls back to the game's own archive, which can be read
    // though not changed.
    EXPECT_TRUE(vm.dlcList.fromArchive);
    // The name only begins like the archive's and must not be taken for it.
    dir.write("game/update/update.rpf.d/x", "");  // unrelated
    dir.write("game/mods/common/data/dlclist.xml", dlclistXml({"dlcpacks:/l2/"}));
    std::filesystem::create_directories(game / "mods/update/x64/dlcpacks");
    // Made after the files were added, so both of its paths now lead into mods.
    VehicleManager vm2(game);
    EXPECT_EQ(vm2.looseDlcListPath(), game / "mods/common/data/dlclist.xml");
    EXPECT_EQ(vm2.dlcpacksDir(), game / "mods/update/x64/dlcpacks");
    ASSERT_TRUE(vm2.loadDlcList());
    // The game's archive still lists "g", but the loose file comes first and is the one loaded.
    EXPECT_FALSE(vm2.dlcList.fromArchive);
    EXPECT_TRUE(vm2.dlcList.contains("dlcpacks:/l2/"));
}
