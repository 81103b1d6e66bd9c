/*
 * Checks how a parsed package is judged: either it is exactly one add-on vehicle pack and becomes
 * a single install unit, or it is refused with a reason and its instructions are listed as
 * skipped. Apart from the test of the folder name rule, the tests build assembly text with
 * AssemblyBuilder or by hand and run it through the real parser. The resulting package then goes
 * to the classifier, as a rule together with a folder on disk. That folder matters because the
 * source files named by the package are looked up there, while the assembly text itself is not
 * written to it.
 */
#include "rpf/oiv_classify.h"

#include <gtest/gtest.h>

#include "support/links.h"
#include "support/oiv_fixture.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::AssemblyBuilder;
using testsupport::TempDir;

namespace {

// Expected where no single instruction can be blamed: the verdict table uses it for a dlclist line
// without a dlc.rpf add and for an add without a line.
const std::string kNotAPack = "not a single add-on vehicle package (dlc.rpf and its dlclist.xml line)";

// The item has to arrive already escaped because it is pasted between the tags as it is; a raw
// Item tag would become a child element of the insert instead of its text.
std::string dlclistLine(const std::string& item) {
    return "<insert where=\"before\" line=\"&lt;/Paths&gt;\">" + item + "</insert>";
}

// For mypack the parsed insert text is an Item element that holds dlcpacks:/mypack/.
std::string packLine(const std::string& name) { return dlclistLine("&lt;Item&gt;dlcpacks:/" + name + "/&lt;/Item&gt;"); }

// Closes the archive it opens and returns the same builder, so an add chained after it lands
// outside update/update.rpf.
AssemblyBuilder& dlclist(AssemblyBuilder& b, const std::string& children) {
    return b.beginArchive("update/update.rpf").text("common/data/dlclist.xml", children).endArchive();
}

// A parse failure is recorded but does not stop the caller, since a fatal ASSERT cannot be used in
// a function that returns a value.
oiv::Package parsed(const std::string& text) {
    oiv::Package p;
    std::string error;
    EXPECT_EQ(oiv::parseAssembly(text, p, error), oiv::kLoaded) << error;
    return p;
}

struct Content {
    TempDir dir;
    Content() {
        dir.write("content/pack/dlc.rpf", "rpf");
        dir.write("content/pack/readme.txt", "txt");
        dir.write("content/other/DLC.rpf", "rpf2");
    }
    // Only this subfolder is handed over as the package folder, so files written elsewhere through
    // dir lie outside the package. The test with links depends on that.
    fs::path folder() const { return dir / "content"; }
};

}  // namespace

// The adds spell the pack folder MyPack and mypack, and the dlclist line says mypack. Letter case
// must not split them into two packs.
TEST(OivClassify, OnePackBecomesOneUnit) {
    Content c;
    AssemblyBuilder b;
    b.name("My Pack").add("pack/dlc.rpf", "update/x64/dlcpacks/MyPack/dlc.rpf").defragment("update/update.rpf");
    dlclist(b, packLine("mypack")).add("Pack/readme.txt", "update/x64/dlcpacks/mypack/readme.txt");
    const oiv::Package package = parsed(b.build());

    // The flag only changes the targets, which gain mods/ in front; names, sources and relative
    // paths must come out the same both times.
    for (const bool mods : {false, true}) {
        SCOPED_TRACE(mods);
        const ClassifyResult r = oiv::classifyPackage(package, c.folder(), mods);
        // This has to be an ASSERT because units[0] is read below and does not exist in an empty
        // vector.
        ASSERT_EQ(r.units.size(), 1u) << r.message;
        EXPECT_TRUE(r.groups.empty());
        EXPECT_TRUE(r.skipped.empty());
        EXPECT_TRUE(r.message.empty());
        const InstallUnit& u = r.units[0];
        EXPECT_EQ(u.name, "mypack");  // the last add's spelling of the pack folder
        EXPECT_EQ(u.packName, "mypack");
        EXPECT_EQ(u.kind, InstallType::addonVehicle);
        EXPECT_EQ(u.packFolder, c.folder() / "pack");
        ASSERT_EQ(u.files.size(), 2u);
        const std::string prefix = mods ? "mods/update/x64/dlcpacks/" : "update/x64/dlcpacks/";
        EXPECT_EQ(u.files[0].source, c.folder() / "pack/dlc.rpf");
        EXPECT_EQ(u.files[0].relPath, "content/pack/dlc.rpf");
        // Both targets carry the unit's spelling although the first add wrote MyPack; otherwise
        // the files would end up in two folders on a file system that respects case.
        EXPECT_EQ(u.files[0].target, prefix + "mypack/dlc.rpf");
        EXPECT_EQ(u.files[0].kind, InstallType::addonVehicle);
        // The instruction says Pack/readme.txt. The source takes the spelling found on disk, while
        // relPath keeps the one from the package.
        EXPECT_EQ(u.files[1].source, c.folder() / "pack/readme.txt");
        EXPECT_EQ(u.files[1].relPath, "content/Pack/readme.txt");
        EXPECT_EQ(u.files[1].target, prefix + "mypack/readme.txt");
    }
    EXPECT_FALSE(oiv::hasInstallableContent(parsed(AssemblyBuilder().add("a", "b.asi").defragment("x.rpf").build())));
}

// Each row gives the content of a package and the reason for refusing it. Where the reason
// describes an instruction, the row also pins which of several is blamed.
TEST(OivClassify, VerdictsTable) {
    const std::string add = "<add source=\"pack/dlc.rpf\">update/x64/dlcpacks/mypack/dlc.rpf</add>";
    // The name P and version 1.2 come back in the message compared at the end of the loop.
    const auto pkg = [](const std::string& content) {
        return "<package target=\"five\"><metadata><name>P</name><version>1.2</version></metadata><content>" +
               content + "</content></package>";
    };
    const auto inUpdate = [](const std::string& inner) {
        return "<archive path=\"update/update.rpf\">" + inner + "</archive>";
    };
    const auto dl = [&](const std::string& children) {
        return inUpdate("<text path=\"common/data/dlclist.xml\">" + children + "</text>");
    };
    // Two inserts in one text edit are refused just like two separate edits of the list. The
    // folder name of 49 letters is one longer than the longest accepted. In the row with differing
    // case, both adds mean the same file once case is ignored, so the second is refused instead of
    // replacing the first.
    const struct {
        std::string name;
        std::string content;
        std::string reason;  // "" : a pack
    } cases[] = {
        {"capitals in the line", add + dl(dlclistLine("&lt;ITEM&gt;DLCPACKS:/MYPACK/&lt;/ITEM&gt;")), ""},
        {"line first, then the add", dl(packLine("mypack")) + add, ""},
        {"line without dlc.rpf add", dl(packLine("mypack")) +
                                         "<add source=\"pack/readme.txt\">update/x64/dlcpacks/mypack/readme.txt</add>",
         kNotAPack},
        {"only the add", add, kNotAPack},
        {"second dlclist line", add + dl(packLine("mypack")) + dl(packLine("mypack")),
         "Edit the text of common/data/dlclist.xml in update/update.rpf"},
        {"line for another pack", add + dl(packLine("other")),
         "Edit the text of common/data/dlclist.xml in update/update.rpf"},
        {"line with an invalid name", dl(packLine("my.pack")),
         "Edit the text of common/data/dlclist.xml in update/update.rpf"},
        {"two inserts", add + dl(packLine("mypack") + packLine("mypack")),
         "Edit the text of common/data/dlclist.xml in update/update.rpf"},
        {"insert and delete", add + dl(packLine("mypack") + "<delete>x</delete>"),
         "Edit the text of common/data/dlclist.xml in update/update.rpf"},
        {"too short item", add + dl(dlclistLine("&lt;Item&gt;dlcpacks://&lt;/Item&gt;")),
         "Edit the text of common/data/dlclist.xml in update/update.rpf"},
        {"dlclist in another archive",
         add + "<archive path=\"update/x.rpf\"><text path=\"common/data/dlclist.xml\">" + packLine("mypack") +
             "</text></archive>",
         "Edit the text of common/data/dlclist.xml in update/x.rpf"},
        {"add into a subfolder of the pack",
         add + dl(packLine("mypack")) +
             "<add source=\"pack/readme.txt\">update/x64/dlcpacks/mypack/sub/readme.txt</add>",
         "Add update/x64/dlcpacks/mypack/sub/readme.txt"},
        {"add of another pack",
         add + "<add source=\"other/DLC.rpf\">update/x64/dlcpacks/second/dlc.rpf</add>" + dl(packLine("mypack")),
         "Add update/x64/dlcpacks/second/dlc.rpf"},
        {"add inside an archive", add + dl(packLine("mypack")) + inUpdate("<add source=\"pack/readme.txt\">a.txt</add>"),
         "Add a.txt in update/update.rpf"},
        {"a delete", add + dl(packLine("mypack")) + "<delete>x.txt</delete>", "Delete x.txt"},
        {"an xml edit", add + "<xml path=\"a.xml\"/>", "Edit the XML of a.xml"},
        {"unknown element", add + "<frob/>", "Unknown instruction frob"},
        {"file names differing in case",
         add + dl(packLine("mypack")) + "<add source=\"other/DLC.rpf\">update/x64/dlcpacks/MyPack/DLC.RPF</add>",
         "Add update/x64/dlcpacks/MyPack/DLC.RPF"},
        {"a missing package file",
         dl(packLine("mypack")) + "<add source=\"pack/none.rpf\">update/x64/dlcpacks/mypack/dlc.rpf</add>",
         "the package lacks the file pack/none.rpf"},
        {"a pack folder name too long",
         "<add source=\"pack/dlc.rpf\">update/x64/dlcpacks/" + std::string(49, 'a') + "/dlc.rpf</add>",
         "Add update/x64/dlcpacks/" + std::string(49, 'a') + "/dlc.rpf"},
    };
    // One folder serves all rows. Of the sources in the table it lacks only pack/none.rpf, which
    // is why a single row expects the message about a lacking file.
    Content c;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const oiv::Package package = parsed(pkg(tc.content));
        // Fresh for each row, so an accepted row proves that the reason stays empty and no value
        // is carried over from the row before.
        InstallUnit unit;
        std::string reason;
        EXPECT_EQ(oiv::asAddonVehiclePack(package, c.folder(), false, unit, reason), tc.reason.empty());
        EXPECT_EQ(reason, tc.reason);
        // The full classifier must reach the same verdict as the pack check on its own.
        const ClassifyResult r = oiv::classifyPackage(package, c.folder(), false);
        if (tc.reason.empty()) {
            EXPECT_EQ(r.units.size(), 1u);
            EXPECT_EQ(unit.name, "mypack");
            continue;
        }
        EXPECT_TRUE(r.units.empty());
        // A refusal covers the whole package: instructions that would be fine in a pack are listed
        // as skipped too.
        EXPECT_EQ(r.skipped.size(), package.instructions.size());
        EXPECT_EQ(r.message, "OpenIV package \"P\" 1.2. Its instructions are listed under Skipped. Install it with the "
                             "OpenIV Package Installer. Not supported here: " + tc.reason);
    }
}

// A package without a name is shown as (unnamed). The message quotes just the first unsupported
// instruction, while skipped lists both in package order.
TEST(OivClassify, MessageAndSkippedForOtherPackages) {
    Content c;
    // The file is on disk, so the refusal is about the instruction and not about a lacking source.
    c.dir.write("content/s.asi", "x");
    const oiv::Package loose =
        parsed("<package target=\"five\"><metadata><version>1.2</version></metadata><content>"
               "<add source=\"s.asi\">s.asi</add><add source=\"s.asi\">t.asi</add></content></package>");
    // The mods flag is set here, yet the skipped lines show the paths as the package gives them,
    // without mods/ in front.
    const ClassifyResult r = oiv::classifyPackage(loose, c.folder(), true);
    EXPECT_TRUE(r.units.empty());
    EXPECT_EQ(r.skipped, (std::vector<std::string>{"Add s.asi", "Add t.asi"}));
    EXPECT_EQ(r.message, "OpenIV package \"(unnamed)\" 1.2. Its instructions are listed under Skipped. Install it "
                         "with the OpenIV Package Installer. Not supported here: Add s.asi");

    // Whether a write plan is worth making.
    const struct {
        // Loose adds, unknown elements, defragmentation and an XML edit outside an archive do not
        // count. A delete, a text edit or an XML edit inside an archive does, and one of them is
        // enough.
        std::string content;
        bool installable;
    } cases[] = {
        {"<add source=\"s.asi\">s.asi</add><add source=\"a.asi\">a.asi</add>", false},
        {"<xml path=\"a.xml\"/><frob/><defragmentation archive=\"x.rpf\"/>", false},
        {"<add source=\"s.asi\">s.asi</add><delete>old.asi</delete>", true},
        {"<text path=\"a.ini\"><delete>x</delete></text>", true},
        {"<archive path=\"a.rpf\"><xml path=\"a.xml\"/></archive>", true},
        {"<archive path=\"a.rpf\"><defragmentation archive=\"b.rpf\"/></archive>", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.content);
        EXPECT_EQ(oiv::hasInstallableContent(parsed("<package target=\"five\"><content>" + tc.content +
                                                    "</content></package>")),
                  tc.installable);
    }
}

namespace {

// A pack whose dlc.rpf is `source` in the package folder is refused as
// lacking that file.
void expectPackLacks(const Content& c, const std::string& source) {
    SCOPED_TRACE(source);
    AssemblyBuilder b;
    // Target and dlclist line form a valid pack named p, so the source file is the one thing left
    // to refuse.
    b.add(source, "update/x64/dlcpacks/p/dlc.rpf");
    dlclist(b, packLine("p"));
    InstallUnit unit;
    std::string reason;
    EXPECT_FALSE(oiv::asAddonVehiclePack(parsed(b.build()), c.folder(), false, unit, reason));
    EXPECT_EQ(reason, "the package lacks the file " + source);
    // A refusal must not leave a partly filled unit behind that a caller could take for a pack.
    EXPECT_TRUE(unit.files.empty());
}

}  // namespace

// Covers a link to the file itself and a link to a folder on the way to it. Both lead to a file
// that exists, so a plain check for existence would accept them.
TEST(OivClassify, PackageFilesReachedThroughLinksAreRefused) {
    Content c;
    c.dir.write("elsewhere/dlc.rpf", "x");
    // Without the link the name would simply be absent and the refusal below would pass for the
    // wrong reason, hence ASSERT.
    ASSERT_TRUE(testsupport::makeLink(c.dir / "elsewhere/dlc.rpf", c.folder() / "linked.rpf"));
    ASSERT_TRUE(testsupport::makeLink(c.dir / "elsewhere", c.folder() / "linkdir"));
    for (const std::string source : {"linked.rpf", "linkdir/dlc.rpf"}) expectPackLacks(c, source);
}

TEST(OivClassify, PackageFilesAreCheckedOnDisk) {
    Content c;
    // The name exists on disk but belongs to a folder, which must count as lacking the file.
    fs::create_directories(c.folder() / "folder.rpf");
    expectPackLacks(c, "folder.rpf");
    // A source written in other letter case is found.
    AssemblyBuilder b;
    b.add("PACK/DLC.RPF", "update/x64/dlcpacks/p/dlc.rpf");
    dlclist(b, packLine("p"));
    InstallUnit unit;
    std::string reason;
    ASSERT_TRUE(oiv::asAddonVehiclePack(parsed(b.build()), c.folder(), false, unit, reason)) << reason;
    // The unit holds the spelling found on disk, not PACK/DLC.RPF, so the file can be opened where
    // case matters.
    EXPECT_EQ(unit.files[0].source, c.folder() / "pack/dlc.rpf");
}

// The length may run from 1 to 48. Underscore and hyphen are accepted, while a space and the two
// UTF-8 bytes of an accented letter are not.
TEST(OivClassify, PackFolderNameRule) {
    EXPECT_TRUE(classifier::isValidPackFolderName("a"));
    EXPECT_TRUE(classifier::isValidPackFolderName("My_Pack-2"));
    EXPECT_TRUE(classifier::isValidPackFolderName(std::string(48, 'z')));
    EXPECT_FALSE(classifier::isValidPackFolderName(std::string(49, 'z')));
    EXPECT_FALSE(classifier::isValidPackFolderName(""));
    EXPECT_FALSE(classifier::isValidPackFolderName("a b"));
    EXPECT_FALSE(classifier::isValidPackFolderName("caf\xC3\xA9"));
}
