// The write plan of OpenIV packages, made against game folders and archives
// built by code: what the plan holds, every refusal, the work files a failed
// or cancelled run removes, and that the game folder is never written, also
// when the process is killed in the middle of a rebuild.
#include "rpf/oiv_apply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "foundation/sha256.h"
#include "platform/testing_process.h"
#include "platform/winerror.h"
#include "rpf/rpf_reader.h"
#include "support/crash.h"
#include "support/file_size.h"
#include "support/links.h"
#include "support/oiv_fixture.h"
#include "support/rpf_fixture.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::AssemblyBuilder;
using testsupport::Bytes;
using testsupport::bytesOf;
using testsupport::RpfBuilder;
using testsupport::TempDir;

namespace {

// The carriage returns and the tab matter. Edits must keep the line ends of the file, and a delete
// instruction that names the item without its tab must still find the line.
const std::string kDlclist = "<Paths>\r\n\t<Item>dlcpacks:/a/</Item>\r\n</Paths>\r\n";

// The nested archive holds one file to replace and one to delete, so that a change two levels deep
// can be checked both ways.
Bytes patchArchive() {
    return RpfBuilder().file("data/file.meta", "<meta/>\n").file("data/old.txt", "old").build().bytes;
}

// The game's update.rpf: dlclist.xml, a nested archive, a folder, a resource.
Bytes updateArchive() {
    // Tests depend on single entries here: dlclist.xml takes two edits in a row, settings.txt
    // shows that untouched content survives, common/folder is refused as a target, and the
    // resource is refused for a text edit. Changing an entry therefore changes expected texts
    // further down.
    return RpfBuilder()
        .file("common/data/dlclist.xml", kDlclist)
        .file("common/data/settings.txt", "a = 1\n")
        .file("x64/dlc_patch/patch.rpf", patchArchive())
        .folder("common/folder")
        .resource("common/model.ydr", testsupport::makeResource(0x1, 0x0, Bytes(16, 7)))
        .build()
        .bytes;
}

// Borrows the writer of RpfImage for bytes that are already complete. Callers count on it to make
// missing parent folders, as for mods/update, which no test creates before writing an archive
// there.
void writeBytesTo(const fs::path& file, const Bytes& bytes) {
    testsupport::RpfImage image;
    image.bytes = bytes;
    image.writeTo(file);
}

// Every file below a folder with its SHA-256 (links as their targets' text).
std::map<std::string, std::string> treeOf(const fs::path& root) {
    // Two of these maps are equal only if no file was added, removed or changed between them,
    // which is how the tests prove that a folder was left alone. Times are not part of it, so a
    // file rewritten with the same bytes goes unnoticed.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        // Links are tested first because is_regular_file follows a link and would hash its target.
        // The iterator does not descend into linked folders by default, so nothing outside the
        // root is recorded.
        if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = sha256FileHex(it->path());
        else out[rel] = "folder";
    }
    return out;
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that does not exist gives the same empty list as an empty one. A test that needs
    // the folder to be absent has to ask for that separately.
    if (!fs::exists(folder, ec)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// The data of `path` inside the archive `file`, through nested archives `chain`.
std::string entryText(const fs::path& file, const std::vector<std::string>& chain, const std::string& path) {
    // The opened levels are collected here and the innermost one comes last, so the path is looked
    // up in readers.back(). With an empty chain that is the outer archive itself. Failures come
    // back as marker texts in angle brackets, which lets a test expect "<missing>" in the same way
    // as real content.
    std::vector<RpfReader> readers;
    std::size_t index = 0;
    if (oiv::openArchiveForPlan(file, chain, readers, index) != oiv::kChainOpen) return "<no archive>";
    std::vector<std::uint8_t> data;
    if (!readers.back().readFile(path, data)) return "<missing>";
    return std::string(data.begin(), data.end());
}

struct Result {
    bool ok = false;
    std::string error;
    oiv::WritePlan plan;
};

// A game folder, an unpacked package and a work folder side by side.
struct Scene {
    TempDir dir;
    std::string assembly;

    // Passing false leaves out game/mods. That is needed both for the refusal without a mods
    // folder and for the case that puts a link in its place.
    explicit Scene(bool modsFolder = true) {
        dir.write("game/GTA5.exe", "exe");
        dir.write("game/scripts/old.asi", "old asi");
        dir.write("game/settings.ini", "[Keys]\r\nMenu = F5\r\n");
        writeBytesTo(dir / "game/update/update.rpf", updateArchive());
        if (modsFolder) fs::create_directories(dir / "game/mods");
    }
    fs::path game() const { return dir / "game"; }
    fs::path content() const { return dir / "pkg/content"; }
    fs::path work() const { return dir / "work"; }
    void file(const std::string& path, const std::string& data) const { dir.write("pkg/content/" + path, data); }

    Result apply(const std::string& text, const std::atomic<bool>* cancel = nullptr, rpf::FileLayer* layer = nullptr) {
        assembly = text;
        Result r;
        oiv::Package package;
        std::string error;
        // A package the parser turns down never reaches the apply step. The prefix "parse: " keeps
        // the two sources of errors apart, so an expected text also says which step refused.
        if (oiv::parseAssembly(text, package, error) != oiv::kLoaded) {
            r.error = "parse: " + error;
            return r;
        }
        // With neither a flag nor a layer given, both stay null and the run is an ordinary one.
        // Tests that need a failure or a cancel at an exact moment pass their own.
        r.ok = oiv::detail::applyPackageWith(package, content(), game(), work(), r.plan, r.error, cancel, layer);
        return r;
    }
};

// A refused or cancelled run must hand back a plan with nothing in it, notes and warnings
// included, so that a caller cannot act on half a plan.
bool planIsEmpty(const oiv::WritePlan& p) {
    return p.rebuilds.empty() && p.files.empty() && p.deletes.empty() && p.notes.empty() && p.warnings.empty() &&
           p.rebuiltBytes == 0;
}

// A file layer that runs a hook before each call and can fail chosen calls.
class HookLayer : public rpf::FileLayer {
public:
    // Gets the name of the operation and, where the call has one, a path. A nonzero result is
    // returned in place of the real call, so a failed operation leaves no effect on the disk.
    // Without a hook each operation goes straight through.
    std::function<std::error_code(const char* op, const fs::path& path)> hook;
    std::error_code call(const char* op, const fs::path& path = {}) {
        return hook ? hook(op, path) : std::error_code();
    }
    std::error_code createNew(const fs::path& path, platform::UniqueFd& out) override {
        // The test on ec is true only for a nonzero code. The hook runs before the real operation,
        // so a process ended inside it has not performed that operation yet.
        if (auto ec = call("createNew", path)) return ec;
        return FileLayer::createNew(path, out);
    }
    std::error_code writeAt(int fd, std::uint64_t offset, const void* data, std::size_t size) override {
        if (auto ec = call("writeAt")) return ec;
        return FileLayer::writeAt(fd, offset, data, size);
    }
    std::error_code copyRange(int in, std::uint64_t inOffset, int out, std::uint64_t outOffset,
                              std::size_t size) override {
        if (auto ec = call("copyRange")) return ec;
        return FileLayer::copyRange(in, inOffset, out, outOffset, size);
    }
    std::error_code sync(int fd) override {
        if (auto ec = call("sync")) return ec;
        return FileLayer::sync(fd);
    }
    std::error_code truncate(int fd, std::uint64_t size) override {
        if (auto ec = call("truncate")) return ec;
        return FileLayer::truncate(fd, size);
    }
    std::error_code close(platform::UniqueFd& fd) override {
        if (auto ec = call("close")) return ec;
        return FileLayer::close(fd);
    }
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        // The hook sees the new name, not the old one. That is what lets a test recognise the
        // moment when archive_1.rpf gets its final name.
        if (auto ec = call("rename", to)) return ec;
        return FileLayer::rename(from, to);
    }
    std::error_code syncFolder(const fs::path& folder) override {
        if (auto ec = call("syncFolder", folder)) return ec;
        return FileLayer::syncFolder(folder);
    }
};

// Goes through platform::winError so that the injected failure has the form of a real platform
// error. What the hooks need is that it is nonzero.
std::error_code diskFull() { return platform::winError(112); }

// A package touching loose files and two archives, nested levels included.
std::string fullPackage() {
    // One package for every kind of outcome. Two deletes name files that do not exist and become
    // notes, and the defragmentation becomes a note as well. "data/FILE.meta" differs in case from
    // the stored name and has to replace it. No x64a.rpf exists in the scene, so the flag on its
    // element makes a new archive.
    return AssemblyBuilder()
        .name("Full")
        .add("scripts/new.asi", "scripts/new.asi")
        .add("pack/dlc.rpf", "update/x64/dlcpacks/pack/dlc.rpf")
        .remove("scripts/old.asi")
        .remove("scripts/never.asi")
        .text("settings.ini", testsupport::insertLine("after", "Menu = F5", "Other = F6"))
        .beginArchive("update/update.rpf")
        .text("common/data/dlclist.xml",
              testsupport::insertLine("before", "&lt;/Paths&gt;", "&lt;Item&gt;dlcpacks:/pack/&lt;/Item&gt;"))
        .text("common/data/dlclist.xml", testsupport::deleteLine("&lt;Item&gt;dlcpacks:/a/&lt;/Item&gt;"))
        .beginArchive("x64/dlc_patch/patch.rpf")
        .add("meta/new.meta", "data/new.meta")
        .add("meta/file.meta", "data/FILE.meta")
        .remove("data/old.txt")
        .remove("data/gone.txt")
        .endArchive()
        .endArchive()
        .defragment("update/update.rpf")
        .beginArchive("x64a.rpf", true)
        .add("scripts/new.asi", "data/inside.asi")
        .endArchive()
        .build();
}

// The names have to match the sources named in fullPackage, since a missing one makes the whole
// package fail.
void fullContent(const Scene& s) {
    s.file("scripts/new.asi", "new asi");
    s.file("pack/dlc.rpf", "pack archive bytes");
    s.file("meta/new.meta", "<new/>");
    s.file("meta/file.meta", "<changed/>");
}

}  // namespace

TEST(OivApply, PlansLooseFilesRebuildsAndNotesWithoutTouchingTheGame) {
    Scene s;
    fullContent(s);
    // The package comes the way the installer gets it: an .oiv unpacked.
    ASSERT_TRUE(testsupport::writeOiv(s.dir / "full.oiv", fullPackage(),
                                      {{"scripts/new.asi", "new asi"},
                                       {"pack/dlc.rpf", "pack archive bytes"},
                                       {"meta/new.meta", "<new/>"},
                                       {"meta/file.meta", "<changed/>"}}));
    // Clears the package folder, so that the content used below can only have come out of the
    // unpacked .oiv.
    fs::remove_all(s.dir / "pkg");
    ASSERT_EQ(testsupport::unpackOiv(s.dir / "full.oiv", s.dir / "pkg"), "");
    oiv::Package package;
    std::string error;
    ASSERT_EQ(oiv::loadPackage(s.dir / "pkg", package, error), oiv::kLoaded) << error;

    // Taken after all the setup, so any difference later was made by the apply.
    const auto before = treeOf(s.game());
    oiv::WritePlan plan;
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(oiv::applyPackage(package, s.content(), s.game(), s.work(), plan, error, &cancel)) << error;
    EXPECT_EQ(treeOf(s.game()), before);

    // The order follows the instructions. The second one is an archive added as a whole: it is
    // planned as a loose file, not as a rebuild, but its target still moves below mods.
    ASSERT_EQ(plan.files.size(), 3u);
    EXPECT_EQ(plan.files[0].target, "scripts/new.asi");
    EXPECT_EQ(plan.files[0].source, s.content() / "scripts/new.asi");
    EXPECT_FALSE(plan.files[0].replaces);
    EXPECT_EQ(plan.files[1].target, "mods/update/x64/dlcpacks/pack/dlc.rpf");
    EXPECT_FALSE(plan.files[1].replaces);
    EXPECT_EQ(plan.files[2].target, "settings.ini");
    // A text edit never points at the game's file. The edited copy in the work folder is the
    // source, and the plan only records that it replaces an existing file.
    EXPECT_EQ(plan.files[2].source, s.work() / "text_1.txt");
    EXPECT_TRUE(plan.files[2].replaces);
    EXPECT_EQ(testsupport::readAll(s.work() / "text_1.txt"), "[Keys]\r\nMenu = F5\r\nOther = F6\r\n");
    // Only the delete whose file exists is planned; never.asi turns up in the notes.
    EXPECT_EQ(plan.deletes, std::vector<std::string>{"scripts/old.asi"});

    ASSERT_EQ(plan.rebuilds.size(), 2u);
    const oiv::ArchiveRebuild& update = plan.rebuilds[0];
    EXPECT_EQ(update.archive, "update/update.rpf");
    EXPECT_EQ(update.target, "mods/update/update.rpf");
    // Read from the game's original but aimed at mods, so the original stays untouched even after
    // the plan is carried out. The target counts as new because mods has no copy yet, while
    // createdNew stays false because there was an archive to start from.
    EXPECT_EQ(update.source, s.game() / "update/update.rpf");
    EXPECT_TRUE(update.newTarget);
    EXPECT_FALSE(update.createdNew);
    EXPECT_EQ(update.workFile, s.work() / "archive_1.rpf");
    // The hash and the size have to describe the finished work file on disk, so both are measured
    // again here.
    EXPECT_EQ(update.sha256, sha256FileHex(update.workFile));
    EXPECT_EQ(update.size, fs::file_size(update.workFile));
    // One line per change that took effect, in package order, with nested levels joined by ">".
    // Whether a line says "Add" or "Replace" depends on what the archive held before. The delete
    // of data/gone.txt is absent because it changed nothing.
    EXPECT_EQ(update.changes,
              (std::vector<std::string>{
                  "Edit the text of common/data/dlclist.xml in update/update.rpf",
                  "Edit the text of common/data/dlclist.xml in update/update.rpf",
                  "Add data/new.meta in update/update.rpf>x64/dlc_patch/patch.rpf",
                  "Replace data/FILE.meta in update/update.rpf>x64/dlc_patch/patch.rpf",
                  "Delete data/old.txt in update/update.rpf>x64/dlc_patch/patch.rpf",
              }));
    // The two text edits of one archived file build on each other.
    EXPECT_EQ(entryText(update.workFile, {}, "common/data/dlclist.xml"),
              "<Paths>\r\n<Item>dlcpacks:/pack/</Item>\r\n</Paths>\r\n");
    EXPECT_EQ(entryText(update.workFile, {"x64/dlc_patch/patch.rpf"}, "data/new.meta"), "<new/>");
    // Read with the stored spelling, although the package wrote "FILE.meta".
    EXPECT_EQ(entryText(update.workFile, {"x64/dlc_patch/patch.rpf"}, "data/file.meta"), "<changed/>");
    EXPECT_EQ(entryText(update.workFile, {"x64/dlc_patch/patch.rpf"}, "data/old.txt"), "<missing>");
    EXPECT_EQ(entryText(update.workFile, {}, "common/data/settings.txt"), "a = 1\n");

    const oiv::ArchiveRebuild& created = plan.rebuilds[1];
    EXPECT_EQ(created.target, "mods/x64a.rpf");
    // An archive made from nothing has no source. An empty path here goes together with
    // createdNew.
    EXPECT_TRUE(created.source.empty());
    EXPECT_TRUE(created.newTarget);
    EXPECT_TRUE(created.createdNew);
    EXPECT_EQ(created.workFile, s.work() / "archive_2.rpf");
    EXPECT_EQ(created.changes, std::vector<std::string>{"Add data/inside.asi in x64a.rpf"});
    EXPECT_EQ(entryText(created.workFile, {}, "data/inside.asi"), "new asi");
    EXPECT_EQ(plan.rebuiltBytes, update.size + created.size);

    // The note about data/gone.txt comes last, although its instruction precedes the
    // defragmentation in the package. Notes from inside an archive follow those of the
    // instructions outside it.
    EXPECT_EQ(plan.notes, (std::vector<std::string>{
                              "Already removed: scripts/never.asi",
                              "Defragment update/update.rpf - skipped, it changes no content",
                              "Already removed: data/gone.txt in update/update.rpf>x64/dlc_patch/patch.rpf",
                          }));
    // Each file left in the work folder is one the plan names, so no temporary file of the writer
    // remains.
    EXPECT_EQ(filesIn(s.work()), (std::vector<std::string>{"archive_1.rpf", "archive_2.rpf", "text_1.txt"}));
}

TEST(OivApply, ArchiveSourcesAndMappings) {
    // An existing copy in mods is rebuilt from there.
    {
        Scene s;
        // The mods copy has different text from the game's archive, with bare line feeds, so the
        // content check below shows which of the two was read.
        writeBytesTo(s.game() / "mods/update/update.rpf",
                     RpfBuilder().file("common/data/dlclist.xml", "<Paths>\n</Paths>\n").build().bytes);
        s.file("a.txt", "A");
        const Result r = s.apply(AssemblyBuilder().beginArchive("Update/Update.rpf").add("a.txt", "a.txt").endArchive().build());
        ASSERT_TRUE(r.ok) << r.error;
        // The source has the spelling found on disk, while the target keeps the spelling of the
        // package. With a copy already in mods the target is no longer new.
        EXPECT_EQ(r.plan.rebuilds[0].source, s.game() / "mods/update/update.rpf");
        EXPECT_EQ(r.plan.rebuilds[0].target, "mods/Update/Update.rpf");
        EXPECT_FALSE(r.plan.rebuilds[0].newTarget);
        EXPECT_EQ(entryText(r.plan.rebuilds[0].workFile, {}, "common/data/dlclist.xml"), "<Paths>\n</Paths>\n");
    }
    // A nested archive that is missing is made when the package asks for it;
    // a text edit that changes nothing leaves the archive alone.
    {
        Scene s;
        s.file("b.txt", "B");
        const Result r = s.apply(AssemblyBuilder()
                                     .beginArchive("update/update.rpf")
                                     .text("common/data/settings.txt", testsupport::replaceLine("a = 1", "a = 1"))
                                     .beginArchive("x64/new/extra.rpf", true)
                                     .add("b.txt", "b.txt")
                                     .endArchive()
                                     .endArchive()
                                     .build());
        ASSERT_TRUE(r.ok) << r.error;
        // The edit that swaps a line for itself leaves no change line, only a note. The archive is
        // rebuilt for the sake of the added file alone.
        EXPECT_EQ(r.plan.rebuilds[0].changes,
                  std::vector<std::string>{"Add b.txt in update/update.rpf>x64/new/extra.rpf"});
        EXPECT_EQ(r.plan.notes, std::vector<std::string>{"Edit the text of common/data/settings.txt in "
                                                         "update/update.rpf - already as in the package"});
        EXPECT_EQ(entryText(r.plan.rebuilds[0].workFile, {"x64/new/extra.rpf"}, "b.txt"), "B");
    }
    // A new archive with a new archive inside it.
    {
        Scene s;
        s.file("c.txt", "C");
        const Result r = s.apply(AssemblyBuilder()
                                     .beginArchive("x64n.rpf", true)
                                     .beginArchive("inner/in.rpf", true)
                                     .add("c.txt", "data/c.txt")
                                     .endArchive()
                                     .endArchive()
                                     .build());
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.plan.rebuilds[0].createdNew);
        // Both levels are missing at the start, so the inner archive has to be made inside an
        // outer one that is itself only being made.
        EXPECT_EQ(entryText(r.plan.rebuilds[0].workFile, {"inner/in.rpf"}, "data/c.txt"), "C");
    }
    // Text edits that change nothing: noted, and no work file.
    {
        Scene s;
        const Result r = s.apply(AssemblyBuilder()
                                     .text("settings.ini", testsupport::insertLine("after", "[Keys]", "Menu = F5"))
                                     .beginArchive("update/update.rpf")
                                     .remove("nothing/here.txt")
                                     .endArchive()
                                     .build());
        // Neither instruction has an effect: the line is already in the file, and the file to
        // delete is not in the archive. That counts as a refusal, and even the notes gathered on
        // the way are dropped from the plan.
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "the package changes nothing in this game folder");
        EXPECT_TRUE(planIsEmpty(r.plan));
        EXPECT_TRUE(filesIn(s.work()).empty());
    }
    // Work copies are numbered without gaps.
    {
        Scene s;
        s.dir.write("game/other.ini", "x\n");
        const Result r = s.apply(AssemblyBuilder()
                                     .text("settings.ini", testsupport::insertLine("after", "[Keys]", "Menu = F5"))
                                     .text("other.ini", testsupport::insertLine("after", "x", "y"))
                                     .build());
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.plan.files.size(), 1u);
        // The edit of settings.ini changes nothing and uses up no number, so the second edit gets
        // text_1.txt and not text_2.txt.
        EXPECT_EQ(r.plan.files[0].source, s.work() / "text_1.txt");
        // An edit without effect leaves two notes: one for the instruction whose line is already
        // there and one for the file as a whole.
        EXPECT_EQ(r.plan.notes, (std::vector<std::string>{"Already there: Menu = F5",
                                                          "Edit the text of settings.ini - already as in the package"}));
    }
}

TEST(OivApply, MapToModsFolderTable) {
    // The decision falls on the whole first component, in any case: "update" and "x64" move below
    // mods, as does an archive lying directly in the game folder. "updates/x" and "x64a/file" only
    // begin alike and stay, and a path already in mods is not mapped twice. The spelling of the
    // input is kept.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"update/update.rpf", "mods/update/update.rpf"},
        {"Update/x64/dlcpacks/p/dlc.rpf", "mods/Update/x64/dlcpacks/p/dlc.rpf"},
        {"X64/audio/a.rpf", "mods/X64/audio/a.rpf"},
        {"x64e.rpf", "mods/x64e.rpf"},
        {"common.RPF", "mods/common.RPF"},
        {"x64a/file", "x64a/file"},
        {"updates/x", "updates/x"},
        {"MODS/update/update.rpf", "MODS/update/update.rpf"},
        {"scripts/a.asi", "scripts/a.asi"},
        {"update", "mods/update"},
    };
    for (const auto& c : cases) EXPECT_EQ(oiv::mapToModsFolder(c.in), c.out) << c.in;
    EXPECT_TRUE(oiv::isArchiveName("A.RPF"));
    // The dot is required, so the bare word is no archive name, and the ending has to come last.
    EXPECT_FALSE(oiv::isArchiveName("rpf"));
    EXPECT_FALSE(oiv::isArchiveName("a.rpf.txt"));
    const std::vector<std::string> list{"A/b.rpf", "c"};
    // The result points into the list that was passed, so it is valid only as long as that list
    // lives and is not changed. No match gives null.
    EXPECT_EQ(oiv::findPathNoCase(list, "a/B.RPF"), &list[0]);
    EXPECT_EQ(oiv::findPathNoCase(list, "d"), nullptr);
}

namespace {

// A package that the apply refuses: its text, and nothing changed, planned or
// left in the work folder.
struct Refusal {
    std::string name;
    // Runs once the standard scene exists, so a case only has to add what it needs.
    std::function<void(Scene&)> setup;
    std::string assembly;
    std::string error;
    // Placed last with a default, so that only the rows without a mods folder have to mention it.
    bool modsFolder = true;
};

void expectRefusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(c.modsFolder);
        c.setup(s);
        // Taken after the setup, so that the files and links a case prepares do not count as
        // changes made by the apply.
        const auto before = treeOf(s.game());
        const Result r = s.apply(c.assembly);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(planIsEmpty(r.plan));
        // Prints the names left behind, since a bare failure would not say which step forgot to
        // tidy up.
        EXPECT_TRUE(filesIn(s.work()).empty()) << testing::PrintToString(filesIn(s.work()));
        EXPECT_EQ(treeOf(s.game()), before);
    }
}

}  // namespace

TEST(OivApply, RefusalsTable) {
    const std::function<void(Scene&)> none = [](Scene&) {};
    // Errors are compared in full, so a row with two faults also fixes the order of the checks.
    // The row without a mods folder adds a source "a" that the package lacks, yet the missing mods
    // folder must be reported. Several rows delete an entry "a" that does not exist, because the
    // refusal has to come before that matters.
    expectRefusals({
        {"xml edit", none, AssemblyBuilder().xmlEdit("common/data/gameconfig.xml").build(),
         "Edit the XML of common/data/gameconfig.xml"},
        {"unknown inside an archive", none,
         AssemblyBuilder().beginArchive("update/update.rpf").raw("<Frob/>").endArchive().build(),
         "Unknown instruction Frob in update/update.rpf"},
        {"target not allowed", none, AssemblyBuilder().remove(".vintrel/installs.json").build(),
         "the target is not allowed: .vintrel/installs.json"},
        {"reserved name", none, AssemblyBuilder().remove("scripts/con.txt").build(),
         "the target is not allowed: scripts/con.txt"},
        {"no mods folder", none, AssemblyBuilder().add("a", "x64/a.txt").build(),
         "the package changes the game's archives, and the game folder has no mods folder", false},
        {"game's own file", [](Scene& s) { s.file("exe", "x"); }, AssemblyBuilder().add("exe", "GTA5.exe").build(),
         "the package would change one of the game's own files: GTA5.exe"},
        {"same loose file twice", none,
         AssemblyBuilder().remove("scripts/old.asi").remove("Scripts/Old.asi").build(),
         "the package changes the same file twice: Scripts/Old.asi"},
        {"two loose text edits", none,
         AssemblyBuilder()
             .text("settings.ini", testsupport::insertLine("after", "[Keys]", "A = 1"))
             .text("settings.ini", testsupport::insertLine("after", "[Keys]", "B = 1"))
             .build(),
         "the package changes the same file twice: settings.ini"},
        {"package file missing", none, AssemblyBuilder().add("nope.asi", "scripts/nope.asi").build(),
         "the package lacks the file nope.asi"},
        {"delete of a folder", none, AssemblyBuilder().remove("scripts").build(), "the target is not a file: scripts"},
        {"loose text edit without the file", none,
         AssemblyBuilder().text("missing.ini", testsupport::deleteLine("a")).build(),
         "the file to edit is not in the game folder: missing.ini"},
        {"loose text edit of a file over the cap",
         [](Scene& s) {
             s.dir.write("game/huge.ini", "");
             // One byte above the limit. The error is the same as for a file that is not there, so
             // the text does not tell the two apart.
             fs::resize_file(s.game() / "huge.ini", oiv::kMaxTextEditBytes + 1);
         },
         AssemblyBuilder().text("huge.ini", testsupport::deleteLine("a")).build(),
         "the file to edit is not in the game folder: huge.ini"},
        {"text edit refused", none,
         AssemblyBuilder().text("settings.ini", testsupport::insertLine("after", "Nope", "x")).build(),
         "Edit the text of settings.ini: the line is not in the file: Nope"},
        {"archive key not an archive", none,
         AssemblyBuilder().beginArchive("scripts/old.asi").remove("a").endArchive().build(),
         "not an archive: scripts/old.asi"},
        {"nested element not an archive", none,
         AssemblyBuilder().beginArchive("update/update.rpf").beginArchive("common/data/new.txt", true).remove("a").endArchive().endArchive().build(),
         "not an archive: common/data/new.txt"},
        {"nested element a plain file", none,
         AssemblyBuilder().beginArchive("update/update.rpf").beginArchive("common/data/settings.txt").remove("a").endArchive().endArchive().build(),
         "the archive could not be read: update/update.rpf>common/data/settings.txt"},
        {"mods copy is a folder", [](Scene& s) { fs::create_directories(s.game() / "mods/update/update.rpf"); },
         AssemblyBuilder().beginArchive("update/update.rpf").remove("a").endArchive().build(),
         "not an archive: mods/update/update.rpf"},
        {"archive also a loose target", [](Scene& s) { s.file("u.rpf", "x"); },
         AssemblyBuilder().add("u.rpf", "update/update.rpf").beginArchive("update/update.rpf").remove("a").endArchive().build(),
         "the package both adds and changes the archive update/update.rpf"},
        {"two spellings of one archive", [](Scene& s) { s.file("a.txt", "A"); },
         AssemblyBuilder()
             .beginArchive("update/update.rpf").add("a.txt", "a.txt").endArchive()
             .beginArchive("mods/update/update.rpf").add("a.txt", "b.txt").endArchive()
             .build(),
         "the package changes the same file twice: mods/update/update.rpf"},
        {"archive missing", none, AssemblyBuilder().beginArchive("x64/missing.rpf").remove("a").endArchive().build(),
         "the archive is not in the game folder: x64/missing.rpf"},
        {"encrypted archive",
         [](Scene& s) {
             // The archive lies in the game folder itself. The refusal names the path from the
             // package and not the place in mods that a rebuild would be written to.
             writeBytesTo(s.game() / "x64a.rpf",
                          RpfBuilder().encryption(kRpfEncryptionAES).file("a.txt", "a").build().bytes);
         },
         AssemblyBuilder().beginArchive("x64a.rpf").remove("a.txt").endArchive().build(),
         "the archive is encrypted (a Rockstar original) and cannot be changed here: x64a.rpf"},
        {"encrypted nested archive",
         [](Scene& s) {
             // The outer archive is plain and opens normally, so the encryption is met only on the
             // way down. The text names the whole chain with ">", which tells the user which level
             // is locked.
             writeBytesTo(s.game() / "x64b.rpf",
                          RpfBuilder()
                              .file("in.rpf", RpfBuilder().encryption(kRpfEncryptionNG).file("a", "a").build().bytes)
                              .build()
                              .bytes);
         },
         AssemblyBuilder().beginArchive("x64b.rpf").beginArchive("in.rpf").remove("a").endArchive().endArchive().build(),
         "the archive is encrypted (a Rockstar original) and cannot be changed here: x64b.rpf>in.rpf"},
        {"unreadable archive", [](Scene& s) { s.dir.write("game/x64c.rpf", "not an archive at all"); },
         AssemblyBuilder().beginArchive("x64c.rpf").remove("a").endArchive().build(),
         "the archive could not be read: x64c.rpf"},
        {"nested archive missing", none,
         AssemblyBuilder().beginArchive("update/update.rpf").beginArchive("x64/none.rpf").remove("a").endArchive().endArchive().build(),
         "the archive is not there: update/update.rpf>x64/none.rpf"},
        {"folder in the archive", [](Scene& s) { s.file("a.txt", "A"); },
         AssemblyBuilder().beginArchive("update/update.rpf").add("a.txt", "common/folder").endArchive().build(),
         "the target is a folder in the archive: common/folder"},
        {"same archived file twice", [](Scene& s) { s.file("a.txt", "A"); },
         AssemblyBuilder()
             .beginArchive("update/update.rpf").add("a.txt", "x64/dlc_patch/patch.rpf/data/x.txt")
             .beginArchive("X64/dlc_patch/patch.rpf").remove("DATA/x.txt").endArchive().endArchive()
             .build(),
         "the package changes the same file twice: X64/dlc_patch/patch.rpf/DATA/x.txt"},
        {"text edit after an add", [](Scene& s) { s.file("a.txt", "A"); },
         AssemblyBuilder()
             .beginArchive("update/update.rpf").add("a.txt", "common/data/settings.txt")
             .text("common/data/settings.txt", testsupport::deleteLine("a = 1")).endArchive()
             .build(),
         "the package changes the same file twice: common/data/settings.txt"},
        {"archived package file missing", none,
         AssemblyBuilder().beginArchive("update/update.rpf").add("nope", "a.txt").endArchive().build(),
         "the package lacks the file nope"},
        {"archived text edit of a missing file", none,
         AssemblyBuilder().beginArchive("update/update.rpf").text("none.txt", testsupport::deleteLine("a")).endArchive().build(),
         "the file to edit is not in the archive: none.txt in update/update.rpf"},
        {"archived text edit of a resource", none,
         AssemblyBuilder().beginArchive("update/update.rpf").text("common/model.ydr", testsupport::deleteLine("a")).endArchive().build(),
         "the file to edit is not in the archive: common/model.ydr in update/update.rpf"},
        {"archived text edit refused", none,
         AssemblyBuilder().beginArchive("update/update.rpf").text("common/data/dlclist.xml", "<insert where=\"after\" line=\"a\" condition=\"x\">b</insert>").endArchive().build(),
         "Edit the text of common/data/dlclist.xml in update/update.rpf: an unknown text instruction"},
        {"text with a line break", none,
         AssemblyBuilder().text("settings.ini", "<insert where=\"after\" line=\"[Keys]\">a&#10;b</insert>").build(),
         "Edit the text of settings.ini: a text instruction with several lines"},
        {"masked anchor on two lines", [](Scene& s) { s.dir.write("game/two.ini", "key1\nkey2\n"); },
         AssemblyBuilder().text("two.ini", testsupport::insertLine("after", "KEY?", "x", "mask")).build(),
         "Edit the text of two.ini: the line occurs more than once: KEY?"},
        {"not enough free space",
         [](Scene& s) {
             // Creates the file and its folders first, because setting the size needs an existing
             // file.
             s.file("huge.bin", "");
             ASSERT_EQ(testsupport::setFileSize(s.content() / "huge.bin", 1ull << 43), 0);  // sparse, 8 TiB
         },
         AssemblyBuilder().beginArchive("update/update.rpf").add("huge.bin", "huge.bin").endArchive().build(),
         "there is not enough free space to rebuild update/update.rpf"},
        {"only defragmentation", none, AssemblyBuilder().defragment("update/update.rpf").build(),
         "the package changes nothing in this game folder"},
    });
}

// Links in the game folder and in the package are never followed.
TEST(OivApply, RefusalsOfLinksTable) {
    // The links point at things that exist, so following one would succeed. Each row therefore
    // fails if a link is followed anywhere on the path, at its end or in a folder on the way.
    expectRefusals({
        {"mods folder is a link",
         [](Scene& s) {
             // The scene of this row is made without mods, as the false at its end says, so that
             // the link can take that name.
             fs::create_directories(s.dir / "elsewhere");
             ASSERT_TRUE(testsupport::makeLink(s.dir / "elsewhere", s.game() / "mods"));
         },
         AssemblyBuilder().add("a", "x64/a.txt").build(),
         "the package changes the game's archives, and the game folder's mods folder is a link, which the program "
         "does not follow",
         false},
        {"target is a link",
         [](Scene& s) { ASSERT_TRUE(testsupport::makeLink(s.game() / "settings.ini", s.game() / "linked.ini")); },
         AssemblyBuilder().remove("linked.ini").build(), "the target is a link: linked.ini"},
        {"folder on the way is a link",
         [](Scene& s) {
             // The file is real and lies outside the game folder. If the linked folder were
             // followed, the plan would hold a delete that reaches out of the game.
             s.dir.write("outside/x.asi", "outside");
             ASSERT_TRUE(testsupport::makeLink(s.dir / "outside", s.game() / "plugins"));
         },
         AssemblyBuilder().remove("plugins/x.asi").build(), "the target is a link: plugins/x.asi"},
        {"package file is a link",
         [](Scene& s) {
             s.dir.write("secret", "s");
             // No package content has been written in this scene, so the folder has to be made
             // before a link can be put in it.
             fs::create_directories(s.content());
             ASSERT_TRUE(testsupport::makeLink(s.dir / "secret", s.content() / "l.asi"));
         },
         AssemblyBuilder().add("l.asi", "scripts/l.asi").build(), "the package lacks the file l.asi"},
        {"package folder on the way is a link",
         [](Scene& s) {
             // Here the linked part is a folder and the file behind it is an ordinary one, so
             // looking at the last component alone would miss it. The package gets the same answer
             // as for a missing file.
             s.dir.write("elsewhere/l.asi", "s");
             fs::create_directories(s.content());
             ASSERT_TRUE(testsupport::makeLink(s.dir / "elsewhere", s.content() / "dir"));
         },
         AssemblyBuilder().add("dir/l.asi", "scripts/l.asi").build(), "the package lacks the file dir/l.asi"},
        {"archive is a link",
         [](Scene& s) { ASSERT_TRUE(testsupport::makeLink(s.game() / "update/update.rpf", s.game() / "linked.rpf")); },
         AssemblyBuilder().beginArchive("linked.rpf").remove("a").endArchive().build(),
         "the archive is a link: linked.rpf"},
        {"mods copy is a link",
         [](Scene& s) {
             // The game's own archive is sound, but a copy in mods takes precedence as the source.
             // The link there must lead to a refusal and not to a silent fall back to the
             // original.
             fs::create_directories(s.game() / "mods/update");
             ASSERT_TRUE(testsupport::makeLink(s.game() / "update/update.rpf", s.game() / "mods/update/update.rpf"));
         },
         AssemblyBuilder().beginArchive("update/update.rpf").remove("a").endArchive().build(),
         "the archive is a link: update/update.rpf"},
    });
}

TEST(OivApply, FailuresRemoveEveryWorkFileOfTheRun) {
    // Three steps, so that a failure can fall at different depths: the loose edit writes
    // text_1.txt, the first group writes archive_1.rpf, and the second group fails by itself
    // because a newly made archive has no none.txt.
    const std::string package = AssemblyBuilder()
                                    .text("settings.ini", testsupport::insertLine("after", "Menu = F5", "X = 1"))
                                    .beginArchive("update/update.rpf")
                                    .text("common/data/settings.txt", testsupport::replaceLine("a = 1", "a = 2"))
                                    .endArchive()
                                    .beginArchive("x64z.rpf", true)
                                    .text("none.txt", testsupport::deleteLine("a"))
                                    .endArchive()
                                    .build();
    // A failure after the first rebuild removes it and the text copy.
    {
        Scene s;
        const Result r = s.apply(package);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "the file to edit is not in the archive: none.txt in x64z.rpf");
        EXPECT_TRUE(filesIn(s.work()).empty());
    }
    // A text copy whose write fails is removed too.
    {
        Scene s;
        HookLayer layer;
        // The loose edit is the first to write, so its work copy meets the failure before any
        // archive is begun. The error is therefore the one for the work folder and not the one for
        // a rebuild.
        layer.hook = [](const char* op, const fs::path&) {
            return std::string(op) == "writeAt" ? diskFull() : std::error_code();
        };
        const Result r = s.apply(package, nullptr, &layer);
        EXPECT_EQ(r.error, "could not write to the work folder");
        EXPECT_TRUE(filesIn(s.work()).empty());
    }
    // A writer failure gives its reason and leaves nothing.
    {
        Scene s;
        HookLayer layer;
        // Fails only the step that gives the first rebuild its final name. By then the text copy
        // and the writer's own data exist, and both have to go.
        layer.hook = [](const char* op, const fs::path& path) {
            return std::string(op) == "rename" && path.filename() == "archive_1.rpf" ? diskFull() : std::error_code();
        };
        const Result r = s.apply(package, nullptr, &layer);
        // The reason in the parentheses comes from the platform and can differ, so only the fixed
        // start and the closing parenthesis are checked.
        EXPECT_EQ(r.error.rfind("the archive could not be rebuilt: update/update.rpf (", 0), 0u) << r.error;
        EXPECT_EQ(r.error.back(), ')');
        EXPECT_TRUE(filesIn(s.work()).empty());
    }
}

TEST(OivApply, CancelStopsBetweenArchiveGroupsAndLeavesNoWorkFile) {
    const std::string package = AssemblyBuilder()
                                    .text("settings.ini", testsupport::insertLine("after", "Menu = F5", "X = 1"))
                                    .beginArchive("update/update.rpf")
                                    .text("common/data/settings.txt", testsupport::replaceLine("a = 1", "a = 2"))
                                    .endArchive()
                                    .beginArchive("x64z.rpf", true)
                                    .remove("a")
                                    .endArchive()
                                    .build();
    Scene s;
    std::atomic<bool> cancel{false};
    HookLayer layer;
    bool firstRebuilt = false;
    layer.hook = [&](const char* op, const fs::path& path) {
        // The flag goes up during the last stretch of the first rebuild, and the rename itself is
        // allowed to succeed. The run then has to notice the flag before it starts on x64z.rpf,
        // and take back an archive that was already finished.
        if (std::string(op) == "rename" && path.filename() == "archive_1.rpf") {
            firstRebuilt = true;
            cancel = true;
        }
        return std::error_code();
    };
    const Result r = s.apply(package, &cancel, &layer);
    // Without this check the test could pass although the first rebuild was never reached.
    EXPECT_TRUE(firstRebuilt);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Cancelled.");
    EXPECT_TRUE(planIsEmpty(r.plan));
    EXPECT_TRUE(filesIn(s.work()).empty());

    // Raised from the start: nothing is done at all.
    Scene t;
    std::atomic<bool> raised{true};
    EXPECT_EQ(t.apply(package, &raised).error, "Cancelled.");
    // Checked directly on disk, because filesIn cannot tell a missing folder from an empty one.
    EXPECT_FALSE(fs::exists(t.work()));
}

// Applies the full package to the scene under args[0], ending the process
// at the writer's file call args[1].
const testsupport::ChildBody kKilledApply("oiv-apply-killed", [](const testsupport::ChildArgs& args) {
    const fs::path root(args.at(0));
    // The writer's private folder for nested archives outlives a killed
    // process: keep it inside the test's folder.
    testsupport::setVariable("XDG_CACHE_HOME", (root / "cache").string());
    testsupport::setVariable("LOCALAPPDATA", (root / "cache").string());
    const int n = std::stoi(args.at(1));
    int calls = 0;
    HookLayer killer;
    killer.hook = [&](const char*, const fs::path&) {
        // The hook runs ahead of the real operation, so with n = 3 two operations have taken
        // effect and the third has not. The process ends on the spot and no cleanup of the apply
        // gets a chance to run.
        if (++calls == n) platform::endProcessNow(testsupport::kCrashExitCode);
        return std::error_code();
    };
    oiv::Package package;
    std::string error;
    // The results 0, 1 and 2 stand for a finished plan, a refusal and a package that did not
    // parse. None of them is an accepted end, since the parent expects each run to crash.
    if (oiv::parseAssembly(fullPackage(), package, error) != oiv::kLoaded) return 2;
    oiv::WritePlan plan;
    return oiv::detail::applyPackageWith(package, root / "pkg/content", root / "game", root / "work", plan, error,
                                         nullptr, &killer)
               ? 0
               : 1;
});

TEST(OivApply, KilledAtEveryWriteTheGameFolderStaysAsItWas) {
    Scene s;
    fullContent(s);
    const std::string package = fullPackage();
    const auto before = treeOf(s.game());

    // Count the writer's calls of one whole run.
    int total = 0;
    {
        // The counting run uses the same package and the same kind of scene as the children, so
        // its total gives the valid range of n. A layer that only counts lets the run finish.
        HookLayer counter;
        counter.hook = [&](const char*, const fs::path&) {
            ++total;
            return std::error_code();
        };
        ASSERT_TRUE(s.apply(package, nullptr, &counter).ok);
        // Each child has to start without a work folder, as the counted run did, or its calls
        // might no longer line up with the numbers.
        fs::remove_all(s.work());
    }
    // Guards against a loop that runs a few times or not at all and so proves nothing.
    ASSERT_GT(total, 10);
    int crashed = 0;
    // The last number is included: the kill comes before the call, so total still ends the process
    // ahead of the final operation.
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        const testsupport::ChildEnd end = testsupport::runChild(kKilledApply, {s.dir.path().string(), std::to_string(n)});
        EXPECT_TRUE(end.crashed());
        crashed += end.crashed() ? 1 : 0;
        // Stops at the first difference, because each later round would start from a damaged game
        // folder.
        ASSERT_EQ(treeOf(s.game()), before);
        // A killed process leaves its files behind, so the test removes them in its place.
        fs::remove_all(s.work());
    }
    EXPECT_EQ(crashed, total);
}

TEST(OivApply, ReadBackFindsEveryMismatch) {
    TempDir dir;
    const fs::path archive = dir / "a.rpf";
    writeBytesTo(archive, RpfBuilder()
                              .file("keep.txt", "keep")
                              .file("in.rpf", RpfBuilder().file("x.txt", "x").build().bytes)
                              .resource("model.ydr", testsupport::makeResource(0x1, 0, Bytes(16, 1)))
                              .folder("dir")
                              .build()
                              .bytes);
    const fs::path same = dir.write("same.txt", "keep");
    // As long as "keep" and different only in the last letter, so comparing sizes is not enough to
    // find the mismatch.
    const fs::path other = dir.write("other.txt", "keeq");
    // A change carries its content either as a file in source or as bytes in data. The rows with
    // an empty source path are compared with data, and removed marks a path that must no longer
    // exist.
    const auto change = [](std::string path, fs::path source, std::string data, bool removed) {
        rpf::FileChange c;
        c.path = std::move(path);
        c.source = std::move(source);
        c.data.assign(data.begin(), data.end());
        c.removed = removed;
        return c;
    };
    // An empty error means that the check has to pass. Paths may run through a nested archive and
    // match in any case, as "IN.rpf/x.txt" does. The resource row passes with data that cannot
    // match, so the content of a resource is not compared.
    const struct {
        std::string name;
        rpf::FileChange change;
        std::string error;
    } cases[] = {
        {"same source", change("keep.txt", same, "", false), ""},
        {"same data in a nested archive", change("IN.rpf/x.txt", {}, "x", false), ""},
        {"resource accepted as it is", change("model.ydr", {}, "whatever", false), ""},
        {"removed still there", change("keep.txt", {}, "", true), "a removed file is still in the rebuilt archive: keep.txt"},
        {"removed and gone", change("gone.txt", {}, "", true), ""},
        {"missing", change("gone.txt", {}, "x", false), "a file is missing in the rebuilt archive: gone.txt"},
        {"folder", change("dir", {}, "x", false), "a file is missing in the rebuilt archive: dir"},
        {"other bytes", change("keep.txt", other, "", false),
         "a file in the rebuilt archive does not have the package's content: keep.txt"},
        {"other data", change("in.rpf/x.txt", {}, "y", false),
         "a file in the rebuilt archive does not have the package's content: in.rpf/x.txt"},
        {"package file gone", change("keep.txt", dir / "none.txt", "", false),
         "the package file could not be read: " + (dir / "none.txt").string()},
        {"nested level missing", change("none.rpf/x.txt", {}, "x", false),
         "the rebuilt archive could not be read back at none.rpf/x.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // The result and the text have to agree: true exactly when no error is expected.
        EXPECT_EQ(oiv::verifyRebuiltArchive(archive, {c.change}, error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(oiv::readFile(same, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");
    EXPECT_FALSE(oiv::readFile(dir / "none.txt", bytes));
    // A folder is refused like a missing file, so a caller can rely on true meaning that a file
    // was read.
    EXPECT_FALSE(oiv::readFile(dir.path(), bytes));
    std::string error;
    dir.write("bad.rpf", "garbage");
    // Even with no changes to compare, the archive has to open and its structure has to be sound.
    EXPECT_FALSE(oiv::verifyRebuiltArchive(dir / "bad.rpf", {}, error));
    EXPECT_EQ(error, "the rebuilt archive could not be read back");
    testsupport::RpfImage broken = RpfBuilder().file("a.txt", "a").file("b.txt", "b").build();
    // Word 0 carries the name offset, so the second entry now reads its name from the same place
    // as the first. The archive still opens, and the structure check has to find the clash.
    broken.setWord(broken.indexOf("b.txt"), 0, broken.word(broken.indexOf("a.txt"), 0));  // two entries, one name
    broken.writeTo(dir / "broken.rpf");
    EXPECT_FALSE(oiv::verifyRebuiltArchive(dir / "broken.rpf", {}, error));
    // The text after the colon comes from the integrity report, so only the part before it is
    // fixed here.
    EXPECT_EQ(error.rfind("the rebuilt archive has a structure error: ", 0), 0u) << error;
}

TEST(OivApply, HostileNamesInAGameArchiveStayInsideTheRebuild) {
    Scene s;
    // Both separators are tried, because a backslash climbs out of a folder only where the
    // platform treats it as one.
    writeBytesTo(s.game() / "x64h.rpf", RpfBuilder()
                                            .file("../evil.txt", "evil")
                                            .file("..\\evil2.txt", "evil2")
                                            .file("ok/a.txt", "a")
                                            .build()
                                            .bytes);
    s.file("b.txt", "B");
    // Covers the whole scene and not just the game folder. An entry unpacked under the name
    // "../evil.txt" would land beside its folder and show up here.
    const auto before = treeOf(s.dir.path());
    const Result r = s.apply(AssemblyBuilder()
                                 .beginArchive("x64h.rpf")
                                 .add("b.txt", "ok/b.txt")
                                 .text("../evil.txt", testsupport::deleteLine("evil"))
                                 .endArchive()
                                 .build());
    // The package cannot name the hostile entry, and nothing is written for
    // the archive's own names anywhere but inside the rebuilt copy.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "parse: The package has an unsafe or empty path: ../evil.txt");
    // The hostile entries do no harm to an ordinary change: the archive is rebuilt with them still
    // in it.
    const Result ok = s.apply(AssemblyBuilder().beginArchive("x64h.rpf").add("b.txt", "ok/b.txt").endArchive().build());
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(entryText(ok.plan.rebuilds[0].workFile, {}, "ok/b.txt"), "B");
    auto after = treeOf(s.dir.path());
    // Drops the work folder and what lies in it, the one place where new files are expected. Since
    // erase returns the next element, the loop does not step over one.
    for (auto it = after.begin(); it != after.end();) it = it->first.rfind("work", 0) == 0 ? after.erase(it) : std::next(it);
    EXPECT_EQ(after, before);
    // The work folder was left out of the comparison, so it is checked by name: nothing was
    // unpacked there either.
    EXPECT_EQ(filesIn(s.work()), std::vector<std::string>{"archive_1.rpf"});
}

// Twenty thousand instructions take about ten times as long as two thousand,
// not a hundred times: the time grows with the package, measured against the
// same machine's own pace (a fixed limit fails on a loaded machine or under
// a slower system layer long before anything grew faster than linear).
TEST(OivApply, TwentyThousandInstructionsStayQuick) {
    Scene s;
    s.file("a.txt", "A");
    // Makes 2 * perGroup instructions: one add, perGroup - 1 deletes in the nested archive and
    // perGroup loose deletes. The deletes all miss and end as notes. The single add is needed
    // because a package that changes nothing is refused.
    auto package = [](int perGroup) {
        std::string body = "<archive path=\"update/update.rpf\"><add source=\"a.txt\">new.txt</add>"
                           "<archive path=\"x64/dlc_patch/patch.rpf\">";
        for (int i = 0; i < perGroup - 1; ++i) body += "<delete>gone/f" + std::to_string(i) + ".txt</delete>";
        body += "</archive></archive>";
        for (int i = 0; i < perGroup; ++i) body += "<delete>scripts/gone" + std::to_string(i) + ".asi</delete>";
        return "<package target=\"five\"><content>" + body + "</content></package>";
    };
    // Parsing is part of the measured time, since apply takes the assembly as text.
    auto timed = [&](int perGroup, std::chrono::duration<double>& took) {
        const auto started = std::chrono::steady_clock::now();
        const Result r = s.apply(package(perGroup));
        took = std::chrono::steady_clock::now() - started;
        return r;
    };
    std::chrono::duration<double> small{}, large{};
    const Result few = timed(1000, small);
    ASSERT_TRUE(few.ok) << few.error;
    // 999 nested and 1000 loose deletes give one note each. The larger run gives 9999 + 10000 =
    // 19999 in the same way, so none is dropped or merged.
    EXPECT_EQ(few.plan.notes.size(), 1999u);
    const Result r = timed(10000, large);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.plan.notes.size(), 19999u);
    EXPECT_EQ(r.plan.rebuilds.size(), 1u);
    // The factor 40 lies between linear growth and quadratic growth, with room for noise on both
    // sides. The added second matters when the small run is very short: 0.05 s allows 3 s for the
    // large one.
    EXPECT_LT(large.count(), 40 * small.count() + 1.0) << small.count() << " s for 2,000, " << large.count() << " s for 20,000";
}
