/*
 * Pins how assembly.xml becomes a Package: the codes and messages of a failed load, the limits on
 * size, count and depth, and the reading of each kind of instruction. Tests enter through parse
 * for text held in memory or through loadFrom for a folder on disk, and both hand back code, error
 * and package together. A failed load is expected to leave the package empty, so all three can be
 * checked after one call. Further tests cover the path rule, the wording of instructions, the
 * search for .oiv files and the XML reader underneath.
 */
#include "rpf/oiv_package.h"

#include <gtest/gtest.h>

#include <chrono>

#include "rpf/xml_document.h"
#include "support/links.h"
#include "support/oiv_fixture.h"
#include "support/special_files.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using oiv::Instruction;
using oiv::Package;
using oiv::TextEdit;
using testsupport::AssemblyBuilder;
using testsupport::TempDir;

namespace {

struct Loaded {
    // Success is 0, so the start value is -1: a code that was not set cannot pass for a loaded
    // package.
    int code = -1;
    std::string error;
    Package package;
};

// Skips the disk, so missing files and file types play no part. The size limit still applies to
// text passed this way.
Loaded parse(const std::string& text) {
    Loaded out;
    out.code = oiv::parseAssembly(text, out.package, out.error);
    return out;
}

// Takes the folder and not the file, so finding assembly.xml under its name is part of what is
// tested.
Loaded loadFrom(const fs::path& folder) {
    Loaded out;
    out.code = oiv::loadPackage(folder, out.package, out.error);
    return out;
}

// Used to show that a refused load leaves nothing half read behind. A field added to Package needs
// a check here too, or leftovers in it would go unnoticed.
bool isEmpty(const Package& p) {
    return p.name.empty() && p.version.empty() && p.author.empty() && p.description.empty() &&
           p.instructions.empty() && p.createArchives.empty();
}

// An XML declaration is only allowed at the very start, so this goes in front of everything else,
// a DOCTYPE included.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The content is pasted in unescaped, so callers can pass broken markup as well as instructions.
// The spelling Five relies on the target being compared without regard to case.
std::string packageWith(const std::string& content) {
    return kHead + "<package target=\"Five\"><content>" + content + "</content></package>";
}

}  // namespace

// Goes the whole way from a written .oiv file through unpacking to the loaded model, with one
// instruction of each kind.
TEST(OivPackage, LoadsAnUnpackedOivWithMetadataArchivesAndTextEdits) {
    TempDir dir;
    // Both archives are closed before the defragmentation, so the last three instructions stand
    // outside any archive. The text edit belongs to the outer archive and the delete to the inner
    // one.
    const std::string assembly =
        AssemblyBuilder()
            .name("  Police Pack ")
            .version("<major>2</major><minor>1</minor><tag>beta</tag>")
            .author("<displayName>Some One</displayName><actionLink>x</actionLink>")
            .description("<![CDATA[A <b>fine</b> pack]]>")
            .add("Vehicles\\police.yft", "\\x64\\levels\\police.yft")
            .beginArchive("update\\update.rpf", false)
            .text("common/data/dlclist.xml",
                  testsupport::insertLine("Before", "&lt;/Paths&gt;", "&lt;Item>dlcpacks:/mypack/&lt;/Item>") +
                      testsupport::replaceLine("old*", "new", "MASK") + testsupport::deleteLine("gone") +
                      "<comment>x</comment>")
            .beginArchive("x64/dlc_patch/patch.rpf", true)
            .remove("data/file.meta")
            .endArchive()
            .endArchive()
            .defragment("update/update.rpf")
            .raw("<!-- a comment --><Unheard attr=\"1\"/>")
            .xmlEdit("common/data/gameconfig.xml")
            .build();
    ASSERT_TRUE(testsupport::writeOiv(dir / "pack.oiv", assembly, {{"Vehicles/police.yft", "model"}}));
    ASSERT_EQ(testsupport::unpackOiv(dir / "pack.oiv", dir / "unpacked"), "");

    const Loaded loaded = loadFrom(dir / "unpacked");
    ASSERT_EQ(loaded.code, oiv::kLoaded) << loaded.error;
    const Package& p = loaded.package;
    EXPECT_EQ(p.name, "Police Pack");
    // The parts are joined with a dot between major and minor and a space before the tag.
    EXPECT_EQ(p.version, "2.1 beta");
    // The display name alone is taken; the link beside it is left out.
    EXPECT_EQ(p.author, "Some One");
    EXPECT_EQ(p.description, "A <b>fine</b> pack");
    // Archive elements are not counted, since they only give their place to what they contain, and
    // neither is the XML comment. The unknown element does count.
    ASSERT_EQ(p.instructions.size(), 6u);

    const Instruction& add = p.instructions[0];
    EXPECT_EQ(add.kind, Instruction::kAdd);
    EXPECT_EQ(add.archive, "");
    EXPECT_EQ(add.source, "Vehicles/police.yft");
    // Backslashes have become slashes and the leading one is gone, while letter case is kept.
    EXPECT_EQ(add.path, "x64/levels/police.yft");

    const Instruction& text = p.instructions[1];
    EXPECT_EQ(text.kind, Instruction::kTextEdit);
    EXPECT_EQ(text.archive, "update/update.rpf");
    EXPECT_EQ(text.path, "common/data/dlclist.xml");
    // Only the text of insert children is collected here; the replacement text "new" is not among
    // them.
    EXPECT_EQ(text.insertTexts, std::vector<std::string>{"<Item>dlcpacks:/mypack/</Item>"});
    // Set because the edit holds more than inserts: a replace, a delete and an unknown child.
    EXPECT_TRUE(text.hasOtherChildren);
    ASSERT_EQ(text.edits.size(), 4u);
    EXPECT_EQ(text.edits[0].op, TextEdit::kInsert);
    EXPECT_FALSE(text.edits[0].after);
    EXPECT_EQ(text.edits[0].line, "</Paths>");
    EXPECT_EQ(text.edits[1].op, TextEdit::kReplace);
    EXPECT_TRUE(text.edits[1].mask);
    EXPECT_EQ(text.edits[1].text, "new");
    EXPECT_EQ(text.edits[2].op, TextEdit::kDelete);
    EXPECT_EQ(text.edits[2].line, "gone");
    // The unknown comment element is kept in its place as unsupported instead of being dropped, so
    // the edit does not look simpler than it is.
    EXPECT_EQ(text.edits[3].op, TextEdit::kUnsupported);

    const Instruction& del = p.instructions[2];
    EXPECT_EQ(del.kind, Instruction::kDelete);
    // Nested archives are joined from the outermost to the innermost with a greater-than sign.
    // Paths containing that sign are refused, so it cannot be mistaken for part of a name.
    EXPECT_EQ(del.archive, "update/update.rpf>x64/dlc_patch/patch.rpf");
    EXPECT_EQ(del.path, "data/file.meta");

    EXPECT_EQ(p.instructions[3].kind, Instruction::kDefragment);
    EXPECT_EQ(p.instructions[3].path, "update/update.rpf");
    EXPECT_EQ(p.instructions[4].kind, Instruction::kUnknown);
    EXPECT_EQ(p.instructions[4].elementName, "Unheard");
    EXPECT_EQ(p.instructions[5].kind, Instruction::kXmlEdit);
    EXPECT_TRUE(p.instructions[5].hasOtherChildren);

    // Only the inner archive was begun with true, and it is listed with its full chain, since its
    // own path would not tell which archive it belongs in.
    EXPECT_EQ(p.createArchives, std::vector<std::string>{"update/update.rpf>x64/dlc_patch/patch.rpf"});
}

// Code 3 is for a package whose target is absent or not five; the other refusals in the table give
// 2. After each of them the package must be empty.
TEST(OivPackage, EveryLoadMessageAndCode) {
    // Seventeen archives, one more than the sixteen that the test of the bounds loads.
    const std::string tooDeep = [] {
        std::string open, close;
        for (int i = 0; i < 17; ++i) {
            open += "<archive path=\"a" + std::to_string(i) + ".rpf\">";
            close += "</archive>";
        }
        return packageWith(open + "<delete>x.txt</delete>" + close);
    }();
    // Path messages show the trimmed path, as in the row that ends in x/. An add without a source
    // reports an empty path and not its target C:/x, so the source is what gets blamed. In the
    // UTF-8 rows, C3 needs a continuation byte and 28 is none, and E2 starts a sequence of three
    // bytes that ends after two. Entities declared in a DTD are refused because leaving out their
    // text would silently make the path name another file.
    const struct {
        std::string name;
        std::string text;
        int code;
        std::string message;
    } cases[] = {
        {"empty", "", 2, "assembly.xml is empty."},
        {"not xml", "this is not xml", 2, "assembly.xml is not valid XML."},
        {"unclosed", "<package target=\"five\"><content>", 2, "assembly.xml is not valid XML."},
        {"invalid utf-8", kHead + "<package target=\"five\"><content><delete>a\xC3\x28.txt</delete></content></package>",
         2, "assembly.xml is not valid XML."},
        {"truncated utf-8", kHead + "<package target=\"five\"><content><delete>a\xE2\x82</delete></content></package>",
         2, "assembly.xml is not valid XML."},
        {"other root", kHead + "<packages target=\"five\"><content/></packages>", 2,
         "assembly.xml is not an OpenIV package."},
        {"target iv", kHead + "<package target=\"IV\"><content><delete>a</delete></content></package>", 3,
         "The package is not made for GTA V."},
        {"no target", kHead + "<package><content><delete>a</delete></content></package>", 3,
         "The package is not made for GTA V."},
        {"no content", kHead + "<package target=\"five\"><metadata/></package>", 2,
         "The package has no content section."},
        {"only archives", packageWith("<archive path=\"a.rpf\"><archive path=\"b.rpf\"/></archive>"), 2,
         "The package has no instructions."},
        {"too deep", tooDeep, 2, "The package's archives are nested too deep."},
        {"unsafe path", packageWith("<delete>a/../b</delete>"), 2,
         "The package has an unsafe or empty path: a/../b"},
        {"add without source", packageWith("<add>C:/x</add>"), 2, "The package has an unsafe or empty path: "},
        {"archive without path", packageWith("<archive><delete>x</delete></archive>"), 2,
         "The package has an unsafe or empty path: "},
        {"bad defragmentation", packageWith("<defragmentation archive=\"a|b.rpf\"/>"), 2,
         "The package has an unsafe or empty path: a|b.rpf"},
        {"bad text path", packageWith("<text path=\"  x/ \"/>"), 2, "The package has an unsafe or empty path: x/"},
        {"external entity in a target",
         kHead + "<!DOCTYPE package [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><package target=\"five\">"
                 "<content><add source=\"a.ini\">scripts/&x;.ini</add></content></package>",
         2, "assembly.xml uses an entity that is not expanded: &x;"},
        {"internal entity in an attribute",
         kHead + "<!DOCTYPE package [<!ENTITY n \"b\">]><package target=\"five\">"
                 "<content><archive path=\"&n;.rpf\"><delete>x</delete></archive></content></package>",
         2, "assembly.xml uses an entity that is not expanded: &n;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = parse(c.text);
        EXPECT_EQ(loaded.code, c.code);
        EXPECT_EQ(loaded.error, c.message);
        EXPECT_TRUE(isEmpty(loaded.package));
    }
    // Character references and the predefined entities are text.
    const Loaded text = parse(packageWith("<delete>a&amp;b&#x41;.txt</delete>"));
    ASSERT_EQ(text.code, oiv::kLoaded) << text.error;
    // Hexadecimal 41 is 65, the code of the letter A. Such references need no DTD, so they do not
    // fall under the refusal of entities.
    EXPECT_EQ(text.package.instructions[0].path, "a&bA.txt");
}

// Element names, the attribute names and the value of target all differ in case here. A comparison
// that respected case would already fail at the root.
TEST(OivPackage, NamesAndTargetIgnoreCaseAndSpaces) {
    const Loaded loaded =
        parse(kHead + "<Package TARGET=\"  FIVE \"><CONTENT><Delete>a.txt</Delete><DEFRAGMENTATION Archive=\"x.rpf\"/>"
                      "</CONTENT></Package>");
    ASSERT_EQ(loaded.code, 0) << loaded.error;
    ASSERT_EQ(loaded.package.instructions.size(), 2u);
    EXPECT_EQ(loaded.package.instructions[0].kind, Instruction::kDelete);
    EXPECT_EQ(loaded.package.instructions[1].kind, Instruction::kDefragment);
}

TEST(OivPackage, AssemblyFileOnDisk) {
    TempDir dir;
    // Missing, a folder of that name, and a name in other letter case.
    EXPECT_EQ(loadFrom(dir / "none").code, oiv::kNoAssembly);
    EXPECT_EQ(loadFrom(dir / "none").error, "The package has no assembly.xml.");
    // The name is right but belongs to a folder, so it counts as no assembly and not as a broken
    // one.
    fs::create_directories(dir / "folder/assembly.xml");
    EXPECT_EQ(loadFrom(dir / "folder").code, oiv::kNoAssembly);
    dir.write("cased/ASSEMBLY.XML", packageWith("<delete>a</delete>"));
    EXPECT_EQ(loadFrom(dir / "cased").code, oiv::kLoaded);

    // Exactly 4 MiB is read; one byte more is refused before it is parsed.
    std::string exact = packageWith("<delete>a</delete>");
    // The 7 is the length of the comment marks, four characters to open and three to close. The
    // filler therefore brings the text to the limit exactly.
    exact += "<!--" + std::string(oiv::kMaxAssemblyBytes - exact.size() - 7, 'x') + "-->";
    exact += std::string(oiv::kMaxAssemblyBytes - exact.size(), '\n');
    ASSERT_EQ(exact.size(), oiv::kMaxAssemblyBytes);
    dir.write("exact/assembly.xml", exact);
    const Loaded atLimit = loadFrom(dir / "exact");
    EXPECT_EQ(atLimit.code, oiv::kLoaded) << atLimit.error;
    // A newline after the root element is valid XML, so the size is the only possible reason for
    // the refusal.
    dir.write("over/assembly.xml", exact + "\n");
    const Loaded over = loadFrom(dir / "over");
    EXPECT_EQ(over.code, oiv::kInvalid);
    EXPECT_EQ(over.error, "assembly.xml is too large.");
    // The parser applies the limit itself, so text that does not come from a file is bounded as
    // well.
    EXPECT_EQ(parse(exact + "\n").error, "assembly.xml is too large.");

    // A FIFO is not a regular file and is never opened (opening it would block).
    if (testsupport::kPosixFiles) {  // FIFOs and /proc are Linux's
        fs::create_directories(dir / "fifo");
        ASSERT_TRUE(testsupport::makeFifo(dir / "fifo/assembly.xml"));
        EXPECT_EQ(loadFrom(dir / "fifo").code, oiv::kNoAssembly);

        // A read that fails: the kernel refuses to read address 0 of the memory file.
        fs::create_directories(dir / "eio");
        ASSERT_TRUE(testsupport::makeLink("/proc/self/mem", dir / "eio/assembly.xml"));
        EXPECT_EQ(loadFrom(dir / "eio").error, "assembly.xml could not be read.");
        // A file that is there but cannot be read is told apart from an absent one: this gives
        // kInvalid, where the FIFO gives kNoAssembly.
        EXPECT_EQ(loadFrom(dir / "eio").code, oiv::kInvalid);
    }
}

// Reached through a link: links are followed for the description.
TEST(OivPackage, AssemblyFileReachedThroughALink) {
    TempDir dir;
    dir.write("real/assembly.xml", packageWith("<delete>a</delete>"));
    fs::create_directories(dir / "linked");
    // The folder holds nothing but the link, so a loader that passed over links would report a
    // missing assembly. Pack files differ: the classifier refuses them when they are reached
    // through a link.
    ASSERT_TRUE(testsupport::makeLink(dir / "real/assembly.xml", dir / "linked/assembly.xml"));
    EXPECT_EQ(loadFrom(dir / "linked").code, oiv::kLoaded);
}

TEST(OivPackage, InstructionAndNestingBounds) {
    std::string many;
    // An unknown element counts as an instruction, so the shortest one is enough to fill the
    // limit.
    for (std::size_t i = 0; i < oiv::kMaxInstructions; ++i) many += "<x/>";
    EXPECT_EQ(parse(packageWith(many)).code, oiv::kLoaded);
    EXPECT_EQ(parse(packageWith(many)).package.instructions.size(), oiv::kMaxInstructions);
    // One element more refuses the whole package; the list is not cut off at the limit.
    const Loaded tooMany = parse(packageWith(many + "<x/>"));
    EXPECT_EQ(tooMany.code, oiv::kInvalid);
    EXPECT_EQ(tooMany.error, "The package has too many instructions.");

    std::string open, close;
    // Sixteen levels still load. Writing TRUE in capitals also shows that the value of
    // createIfNotExist is read without regard to case.
    for (int i = 0; i < 16; ++i) {
        open += "<archive path=\"a" + std::to_string(i) + ".rpf\" createIfNotExist=\"TRUE\">";
        close += "</archive>";
    }
    const Loaded deep = parse(packageWith(open + "<delete>x.txt</delete>" + close));
    ASSERT_EQ(deep.code, oiv::kLoaded) << deep.error;
    // Every level asks to be created, so each adds an entry of its own, with the archives around
    // it in front.
    EXPECT_EQ(deep.package.createArchives.size(), 16u);
    EXPECT_EQ(deep.package.createArchives[1], "a0.rpf>a1.rpf");
    // Sixteen names in a chain have fifteen separators between them.
    EXPECT_EQ(std::count(deep.package.instructions[0].archive.begin(), deep.package.instructions[0].archive.end(), '>'),
              15);
}

TEST(OivPackage, HostileDescriptionsAreRefusedCheaply) {
    // Timed across the whole test with a clock that changes to the system time do not move.
    const auto started = std::chrono::steady_clock::now();
    // A million nested elements: the parser's depth bound stops it.
    {
        std::string deep = kHead + "<package target=\"five\"><content>";
        deep.reserve(4000000);
        while (deep.size() + 8 < oiv::kMaxAssemblyBytes) deep += "<a>";
        EXPECT_EQ(parse(deep).error, "assembly.xml is not valid XML.");
        // The text before this one is never closed and so is invalid anyway. This one is well
        // formed, with 300 levels inside package and content, so only the depth bound can refuse
        // it.
        std::string closed = "<package target=\"five\"><content>";
        for (int i = 0; i < 300; ++i) closed += "<a>";
        for (int i = 0; i < 300; ++i) closed += "</a>";
        closed += "</content></package>";
        EXPECT_EQ(parse(closed).error, "assembly.xml is not valid XML.");
    }
    // An entity blow-up ("billion laughs").
    {
        // Each entity names the one before it ten times. So l1 stands for 10 copies of lol, l2 for
        // 100 and l9 for a thousand million, about three billion characters from a short text.
        std::string dtd = "<!DOCTYPE package [<!ENTITY l0 \"lol\">";
        for (int i = 1; i < 10; ++i)
            dtd += "<!ENTITY l" + std::to_string(i) + " \"" + std::string() +
                   [&] {
                       std::string refs;
                       for (int k = 0; k < 10; ++k) refs += "&l" + std::to_string(i - 1) + ";";
                       return refs;
                   }() +
                   "\">";
        dtd += "]>";
        const Loaded bomb = parse(kHead + dtd + "<package target=\"five\"><metadata><name>&l9;</name></metadata>"
                                               "<content><delete>a</delete></content></package>");
        EXPECT_EQ(bomb.code, oiv::kInvalid);
        EXPECT_EQ(bomb.error, "assembly.xml is not valid XML.");
    }
    // An external entity: nothing is read from outside.
    {
        TempDir dir;
        // A real file with a known word, so if the entity were expanded the word would show up in
        // the name.
        dir.write("secret.txt", "SECRET");
        const std::string text = kHead + "<!DOCTYPE package [<!ENTITY ext SYSTEM \"file://" +
                                 (dir / "secret.txt").string() +
                                 "\">]><package target=\"five\"><metadata><name>&ext;</name></metadata>"
                                 "<content><delete>&ext;a</delete></content></package>";
        const Loaded ext = parse(text);
        EXPECT_EQ(ext.package.name.find("SECRET"), std::string::npos);
        // Either outcome is accepted as long as no outside text gets in: the load may be refused,
        // or the reference may read as nothing, which leaves just the a behind it as the path.
        if (ext.code == oiv::kLoaded) {
            EXPECT_EQ(ext.package.instructions[0].path, "a");
        }
        const Loaded dtd = parse(kHead + "<!DOCTYPE package SYSTEM \"http://127.0.0.1:9/x.dtd\">" +
                                 "<package target=\"five\"><content><delete>a</delete></content></package>");
        // Naming an external DTD is no reason for refusal, and the package has to load without it.
        EXPECT_EQ(dtd.code, oiv::kLoaded) << dtd.error;
    }
    // Many instructions, each inside archives with long names: the model stays bounded.
    {
        // Sixteen names of 1004 characters make a chain of about 16 KB. Were it stored with each
        // of the 20000 instructions, a text of roughly 100 KB would grow to more than 300 MB.
        std::string open, close;
        for (int i = 0; i < 16; ++i) {
            open += "<archive path=\"" + std::string(1000, 'a' + i) + ".rpf\">";
            close += "</archive>";
        }
        std::string body;
        for (int i = 0; i < 20000; ++i) body += "<x/>";
        const Loaded big = parse(packageWith(open + body + close));
        EXPECT_EQ(big.code, oiv::kInvalid);
        // The message is the same as for a file over the size limit, although this text is far
        // below it; here it is the model that grows too large.
        EXPECT_EQ(big.error, "assembly.xml is too large.");
    }
    // A minute is generous, so a slow machine passes, while work that grows exponentially with the
    // input does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(OivPackage, NormalisePathTable) {
    // The longest path that is kept. One byte more gives the empty result that stands for a
    // refusal.
    const std::string max(1024, 'a');
    // Leading slashes are dropped, but an empty part in the middle or at the end is refused. So is
    // a part ending in a dot or a space, an ending Windows strips, which would make the path name
    // another file. The colon, quote, star, angle brackets, question mark and bar are refused too;
    // Windows does not allow them in file names.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a/b.txt", "a/b.txt"},
        {"\\Update\\Update.rpf", "Update/Update.rpf"},
        {"///a", "a"},
        {"a b/c", "a b/c"},
        {"caf\xC3\xA9/x", "caf\xC3\xA9/x"},
        {".hidden/x", ".hidden/x"},
        {"nul.txt", "nul.txt"},
        {max, max},
        {max + "a", ""},
        {"", ""},
        {"/", ""},
        {"a//b", ""},
        {"a/", ""},
        {"a\\", ""},
        {"./a", ""},
        {"a/../b", ""},
        {"..", ""},
        {"a./b", ""},
        {"a /b", ""},
        {"C:/x", ""},
        {"a\tb", ""},
        {std::string("a\0b", 3), ""},
        {"a\"b", ""},
        {"a*b", ""},
        {"a<b", ""},
        {"a>b", ""},
        {"a?b", ""},
        {"a|b", ""},
        {"a\x7f", "a\x7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(oiv::normalisePath(c.in), c.out);
    }
}

TEST(OivPackage, TextEditChildrenTable) {
    // An edit is unsupported if its line is missing or blank, if an insert has no known place, or
    // if its condition is anything but mask. The flags already read are kept even then, so after
    // can be true on an unsupported insert. A delete takes its line from its own text, which is
    // why one holding just spaces has none.
    const struct {
        std::string child;
        int op;
        bool after;
        bool mask;
    } cases[] = {
        {"<insert where=\"after\" line=\"a\">b</insert>", TextEdit::kInsert, true, false},
        {"<insert where=\"BEFORE\" line=\"a\">b</insert>", TextEdit::kInsert, false, false},
        {"<insert where=\"middle\" line=\"a\">b</insert>", TextEdit::kUnsupported, false, false},
        {"<insert line=\"a\">b</insert>", TextEdit::kUnsupported, false, false},
        {"<insert where=\"after\" line=\"a\" condition=\"MASK\">b</insert>", TextEdit::kInsert, true, true},
        {"<insert where=\"after\" line=\"a\" condition=\"exists\">b</insert>", TextEdit::kUnsupported, true, false},
        {"<insert where=\"after\" line=\" \">b</insert>", TextEdit::kUnsupported, true, false},
        {"<replace line=\"a\">b</replace>", TextEdit::kReplace, false, false},
        {"<replace>b</replace>", TextEdit::kUnsupported, false, false},
        {"<delete>   </delete>", TextEdit::kUnsupported, false, false},
        {"<delete condition=\"mask\">a*</delete>", TextEdit::kDelete, false, true},
        {"<append>x</append>", TextEdit::kUnsupported, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child);
        const Loaded loaded = parse(packageWith("<text path=\"a.txt\">" + c.child + "</text>"));
        ASSERT_EQ(loaded.code, 0) << loaded.error;
        const Instruction& ins = loaded.package.instructions.at(0);
        // Unsupported children produce an edit as well, so a caller can see that part of the
        // instruction was not understood.
        ASSERT_EQ(ins.edits.size(), 1u);
        EXPECT_EQ(ins.edits[0].op, c.op);
        EXPECT_EQ(ins.edits[0].after, c.after);
        EXPECT_EQ(ins.edits[0].mask, c.mask);
    }
}

TEST(OivPackage, VersionAuthorAndNameTable) {
    // An empty minor element still adds its dot and gives "3.", while an absent one adds nothing.
    // A blank tag is ignored. Text directly inside version wins over a tag, whereas for the author
    // the display name wins over direct text.
    const struct {
        std::string metadata;
        std::string name, version, author;
    } cases[] = {
        {"<version><major>3</major><minor></minor></version>", "", "3.", ""},
        {"<version><major>3</major><tag>rc</tag></version>", "", "3 rc", ""},
        {"<version><major>3</major><minor>2</minor><tag> </tag></version>", "", "3.2", ""},
        {"<version>1.0.3<tag>x</tag></version>", "", "1.0.3", ""},
        {"<VERSION> 1.2 </VERSION><Author> Me </Author>", "", "1.2", "Me"},
        {"<author><DisplayName>Shown</DisplayName>Hidden</author>", "", "", "Shown"},
        {"<name>A &amp; B</name>", "A & B", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata);
        // The delete is there because a package without instructions is refused before its
        // metadata could be compared.
        const Loaded loaded = parse(kHead + "<package target=\"five\"><metadata>" + c.metadata +
                                    "</metadata><content><delete>a</delete></content></package>");
        ASSERT_EQ(loaded.code, 0) << loaded.error;
        EXPECT_EQ(loaded.package.name, c.name);
        EXPECT_EQ(loaded.package.version, c.version);
        EXPECT_EQ(loaded.package.author, c.author);
    }
}

// The kinds are passed as plain numbers from 0 to 5, so reordering them would fail here even if
// the wording stayed the same.
TEST(OivPackage, DescribeInstructionTable) {
    const auto make = [](int kind, std::string path, std::string archive, std::string element = {}) {
        Instruction i;
        i.kind = kind;
        i.path = std::move(path);
        i.archive = std::move(archive);
        i.elementName = std::move(element);
        return i;
    };
    // With an empty archive the "in" part is left out altogether.
    EXPECT_EQ(oiv::describeInstruction(make(0, "a/b.txt", "")), "Add a/b.txt");
    EXPECT_EQ(oiv::describeInstruction(make(0, "a.txt", "x.rpf>y.rpf")), "Add a.txt in x.rpf>y.rpf");
    EXPECT_EQ(oiv::describeInstruction(make(1, "a.txt", "x.rpf")), "Delete a.txt in x.rpf");
    EXPECT_EQ(oiv::describeInstruction(make(2, "a.txt", "")), "Edit the text of a.txt");
    EXPECT_EQ(oiv::describeInstruction(make(3, "a.xml", "x.rpf")), "Edit the XML of a.xml in x.rpf");
    EXPECT_EQ(oiv::describeInstruction(make(4, "x.rpf", "y.rpf")), "Defragment x.rpf");
    // An unknown instruction is described by its element name, since it has no path to show.
    EXPECT_EQ(oiv::describeInstruction(make(5, "", "x.rpf", "Frob")), "Unknown instruction Frob in x.rpf");
}

TEST(OivPackage, FindPackageFilesListsRegularOivFilesSorted) {
    TempDir dir;
    // Lies one folder deeper and has its extension in capitals, so the search must descend and
    // ignore case. It is also written first, so the expected order cannot come from the order of
    // writing.
    dir.write("mod/b/Second.OIV", "x");
    dir.write("mod/a.oiv", "x");
    dir.write("mod/readme.txt", "x");
    // This name lacks the dot and so has no extension; a test for names that merely end in oiv
    // would wrongly take it.
    dir.write("mod/oiv", "x");
    fs::create_directories(dir / "mod/folder.oiv");
    const auto found = oiv::findPackageFiles(dir / "mod");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], dir / "mod/a.oiv");
    EXPECT_EQ(found[1], dir / "mod/b/Second.OIV");
    // A missing folder gives an empty list, with no exception for the caller to handle.
    EXPECT_TRUE(oiv::findPackageFiles(dir / "missing").empty());
}

TEST(OivPackage, FindPackageFilesPassesOverLinks) {
    TempDir dir;
    dir.write("mod/a.oiv", "x");
    dir.write("elsewhere/c.oiv", "x");
    // Following this link would report c.oiv a second way, through a folder. The next link covers
    // the file itself.
    ASSERT_TRUE(testsupport::makeLink(dir / "elsewhere", dir / "mod/link"));
    ASSERT_TRUE(testsupport::makeLink(dir / "elsewhere/c.oiv", dir / "mod/l.oiv"));
    EXPECT_EQ(oiv::findPackageFiles(dir / "mod"), std::vector<fs::path>{dir / "mod/a.oiv"});
}

TEST(XmlDocument, SafeReaderBasics) {
    // One document is parsed several times, so a failed parse must not spoil a later one.
    xml::Document doc;
    std::string error;
    EXPECT_FALSE(doc.parse("", &error));
    EXPECT_FALSE(doc.parse("<a>", &error));
    EXPECT_FALSE(error.empty());
    // XML treats x and X as two attributes, so the text is well formed although both match once
    // case is ignored.
    ASSERT_TRUE(doc.parse("<A x='1' X='2'>one<!--c--><b/>two<![CDATA[<three>]]></A>", &error)) << error;
    const xml::Element root = doc.root();
    EXPECT_TRUE(root.nameIs("a"));
    EXPECT_EQ(root.name(), "A");
    // Of two attributes that match, the first in the document wins, even though the second has the
    // exact spelling asked for.
    EXPECT_EQ(*root.attribute("X"), "1");
    EXPECT_FALSE(root.attribute("y").has_value());
    // The pieces before and after the comment and the child element are joined, and the CDATA
    // section adds its angle brackets as plain text.
    EXPECT_EQ(root.text(), "onetwo<three>");
    EXPECT_TRUE(root.child("B"));
    // Only text follows this child, and text does not count as a sibling.
    EXPECT_FALSE(root.child("B").nextSibling());
    EXPECT_TRUE(xml::namesEqual("Insert", "INSERT"));
    // Nesting up to the bound is read.
    std::string nested;
    // These 200 levels are accepted, while 300 inside package and content are refused above, so
    // the bound lies in between.
    for (int i = 0; i < 200; ++i) nested += "<n>";
    for (int i = 0; i < 200; ++i) nested += "</n>";
    EXPECT_TRUE(doc.parse(nested, &error)) << error;
}
