// Preparation of local files and folders, work folders, and the staging of a
// lone OpenIV package or gameconfig.xml.
#include <gtest/gtest.h>

#include "foundation/unpack.h"
#include "install/prepare.h"
#include "install/stage.h"
#include "install/work_folder.h"
#include "platform/userdirs.h"
#include "support/archives.h"
#include "support/game_fixture.h"
#include "support/scoped_env.h"
#include "support/special_files.h"
#include "support/tempdir.h"

using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;

// dir is declared before env, so the folder exists when its path is handed over and is destroyed
// only after env. Each test that uses this struct declares it first, so it also outlives the
// PrepareResult whose work folder lies below it.
struct OwnCache {
    TempDir dir;
    testsupport::ScopedEnv env;
    OwnCache() { env.workFoldersIn(dir.path()); }
};

// For the calls that must run to their end; nothing in these tests sets it, so they can share it.
std::atomic<bool> noCancel{false};

}  // namespace

TEST(Prepare, LocalFoldersFilesAndArchives) {
    OwnCache cache;
    TempDir dir;
    testsupport::makeGameFolder(dir / "game", {});
    dir.write("Mod Folder/plugins/A.dll", "MZ");
    // A folder is used in place; no work folder.
    PrepareResult r = installer::prepare((dir / "Mod Folder").string(), dir / "game", {}, noCancel);
    ASSERT_TRUE(r.mod) << r.error;
    EXPECT_EQ(r.mod->info.kind, 3);
    EXPECT_EQ(r.mod->info.title, "Mod Folder");
    // The content folder is the user's own folder here, and the empty workFolder below tells that
    // there is nothing of the program's to delete.
    EXPECT_EQ(r.mod->contentFolder, dir / "Mod Folder");
    EXPECT_TRUE(r.mod->workFolder.empty());
    ASSERT_EQ(r.mod->classification.units.size(), 1u);
    // A trailing separator: empty title, the classifier is asked with "mod".
    r = installer::prepare((dir / "Mod Folder").string() + "/", dir / "game", {}, noCancel);
    ASSERT_TRUE(r.mod);
    // In std::filesystem a path that ends in a separator has an empty last component, and the
    // title is expected to be just as empty.
    EXPECT_EQ(r.mod->info.title, "");
    // A loose file is copied into the work folder's content.
    const fs::path dll = dir.write("Tool.asi", "asi");
    r = installer::prepare(dll.string(), dir / "game", {}, noCancel);
    ASSERT_TRUE(r.mod) << r.error;
    EXPECT_EQ(r.mod->info.kind, 2);
    EXPECT_EQ(r.mod->info.title, "Tool");
    EXPECT_EQ(r.mod->contentFolder, r.mod->workFolder / "content");
    EXPECT_TRUE(fs::exists(r.mod->contentFolder / "Tool.asi"));
    // The path is copied out because r.mod, which holds it, is gone after the reset below.
    const fs::path work = r.mod->workFolder;
    if (testsupport::kPosixFiles) {
        // The mask limits the comparison to the nine rwx bits: the owner has all three of his,
        // group and others have none.
        EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // Destroying the prepared mod is what deletes its work folder, so whoever needs the content
    // must keep the mod alive until the files are copied.
    r.mod.reset();
    EXPECT_FALSE(fs::exists(work));
    // A ZIP is unpacked; a hostile one fails with the unpacker's text and leaves no work folder.
    ASSERT_TRUE(testsupport::writeZip(dir / "mod.zip", {{"Cruiser/dlc.rpf", "x"}}));
    r = installer::prepare((dir / "mod.zip").string(), dir / "game", {}, noCancel);
    ASSERT_TRUE(r.mod) << r.error;
    ASSERT_EQ(r.mod->classification.units.size(), 1u);
    EXPECT_EQ(r.mod->classification.units[0].packName, "Cruiser");
    r.mod.reset();
    testsupport::writeBytes(dir / "evil.zip", testsupport::rawZip({{"../evil.asi", "x"}}));
    r = installer::prepare((dir / "evil.zip").string(), dir / "game", {}, noCancel);
    EXPECT_FALSE(r.mod);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(fs::exists(dir / "evil.asi"));
    // Cancelled before classification; a link without the link road.
    std::atomic<bool> cancel{true};
    // The same file was prepared without an error above, so the error can only come from the flag,
    // which is already set when the call starts.
    r = installer::prepare(dll.string(), dir / "game", {}, cancel);
    EXPECT_EQ(r.error, "Cancelled");
    r = installer::prepare("https://example.invalid/x.zip", dir / "game", {}, noCancel);
    EXPECT_FALSE(r.mod);
    fs::path root;
    // A true result would be an error; false means that root now names the folder in which work
    // folders are made.
    ASSERT_FALSE(platform::workRoot(root));
    // The last prepare failed, so r owns no work folder any more and the earlier ones went with
    // their mods. Nothing stale may be found, and the count below confirms that the root is empty.
    EXPECT_EQ(installer::removeStaleWorkFolders(), 0);
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++left;
    EXPECT_EQ(left, 0u);
    // The backslash and the colon each become an underscore while the dots stay, so the result is
    // one plain file name without a folder part.
    EXPECT_EQ(installer::downloadFileName("..\\a:b.zip"), ".._a_b.zip");
    EXPECT_EQ(installer::downloadFileName("."), "download.bin");
    EXPECT_EQ(installer::downloadFileName(""), "download.bin");
}

TEST(Prepare, StagingOfPackagesAndGameconfig) {
    OwnCache cache;
    TempDir dir;
    testsupport::makeGameFolder(dir / "game", {});
    // Two packages: the several-packages message, nothing staged.
    dir.write("two/a.oiv", "x");
    // The upper-case extension must count as a package too, otherwise one package would be left
    // and the message would differ.
    dir.write("two/b.OIV", "y");
    PrepareResult r = installer::prepare((dir / "two").string(), dir / "game", {}, noCancel);
    ASSERT_TRUE(r.mod);
    EXPECT_EQ(r.mod->classification.message,
              "The mod contains several OpenIV packages (.oiv). Choose one of them and install that file.");
    EXPECT_FALSE(r.mod->stagedPlan);
    // The source folder still holds just its two files, so nothing was unpacked into it.
    EXPECT_EQ(installer::listFilesRecursive(dir / "two").size(), 2u);
    // A package that does not unpack.
    dir.write("one/pack.oiv", "not a zip");
    r = installer::prepare((dir / "one").string(), dir / "game", {}, noCancel);
    ASSERT_TRUE(r.mod);
    // rfind with position 0 is a prefix test; the reason that follows the colon comes from the
    // unpacker and is left open.
    EXPECT_EQ(r.mod->classification.message.rfind("The OpenIV package could not be unpacked: ", 0), 0u);
    // A package without its description.
    fs::create_directories(dir / "noasm");
    // This one is a real ZIP, so unpacking succeeds and the failure moves on to the reading step,
    // which has its own message.
    ASSERT_TRUE(testsupport::writeZip(dir / "noasm/pack.oiv", {{"content/x.txt", "x"}}));
    r = installer::prepare((dir / "noasm").string(), dir / "game", {}, noCancel);
    ASSERT_TRUE(r.mod);
    EXPECT_EQ(r.mod->classification.message.rfind("The OpenIV package could not be read: ", 0), 0u)
        << r.mod->classification.message;
    // An empty gameconfig.xml is not valid XML.
    dir.write("gc/sub/gameconfig.xml", "");
    r = installer::prepare((dir / "gc").string(), dir / "game", {}, noCancel);
    ASSERT_TRUE(r.mod);
    EXPECT_EQ(r.mod->classification.message,
              "The mod contains a gameconfig.xml that is not valid XML, so it is not installed.");
    // Two gameconfig.xml files: the classifier's message stays.
    dir.write("gc2/a/gameconfig.xml", "<a/>");
    dir.write("gc2/b/gameconfig.xml", "<a/>");
    r = installer::prepare((dir / "gc2").string(), dir / "game", {}, noCancel);
    ASSERT_TRUE(r.mod);
    EXPECT_EQ(r.mod->classification.message, "Could not work out how to install the mod - no known files were found.");
    // A valid one is staged for update.rpf, or refused with the package code's text.
    dir.write("gc3/gameconfig.xml", "<CGameConfig/>");
    r = installer::prepare((dir / "gc3").string(), dir / "game", {}, noCancel);
    ASSERT_TRUE(r.mod);
    // Either outcome is accepted, but each must be consistent: a staged plan takes its name from
    // the mod's folder and clears the message, a refusal leaves a message that gives the reason.
    if (r.mod->stagedPlan) {
        EXPECT_TRUE(r.mod->stagedIsGameconfig);
        EXPECT_EQ(r.mod->stagedName, "gc3");
        EXPECT_EQ(r.mod->classification.message, "");
    } else {
        EXPECT_EQ(r.mod->classification.message.rfind("The gameconfig.xml cannot be installed by the program: ", 0), 0u);
    }
}

namespace {

// Appends the lowest `bytes` bytes of v, least significant first, as ZIP fields are stored. 60000
// is 0xEA60, so with two bytes it becomes 60 EA; higher bytes are dropped silently.
void putLe(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Only end records: a ZIP that declares `count` entries (in a ZIP64 record when asked).
std::string declaredOnlyZip(std::uint64_t count, bool zip64) {
    std::string z;
    if (zip64) {
        z += "PK\x06\x06";
        // The size of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4
        // + 4 * 8 = 44. It must change together with the fields below.
        putLe(z, 44, 8);
        putLe(z, 45, 2);
        putLe(z, 45, 2);
        putLe(z, 0, 4);
        putLe(z, 0, 4);
        putLe(z, count, 8);
        putLe(z, count, 8);
        putLe(z, 0, 8);
        putLe(z, 0, 8);
        z += "PK\x06\x07";
        putLe(z, 0, 4);
        // The ZIP64 record lies at offset 0 because nothing is written before it.
        putLe(z, 0, 8);
        putLe(z, 1, 4);
    }
    z += "PK\x05\x06";
    putLe(z, 0, 2);
    putLe(z, 0, 2);
    // 0xFFFF sends the reader to the ZIP64 record for the real count. Without that record the
    // count itself must fit in 16 bits, or putLe would cut it.
    putLe(z, zip64 ? 0xFFFF : count, 2);
    putLe(z, zip64 ? 0xFFFF : count, 2);
    putLe(z, 0, 4);
    putLe(z, zip64 ? 0xFFFFFFFF : 0, 4);
    putLe(z, 0, 2);
    return z;
}

}  // namespace

TEST(Prepare, ZipEntryCountRefusedFromTheEndRecords) {
    TempDir dir;
    ArchiveLimits limits;
    limits.maxEntries = 1000;
    for (const bool zip64 : {false, true}) {
        // 60000 still fits in the 16-bit field, 2000000 needs the ZIP64 record; both are far above
        // the limit of 1000.
        const std::uint64_t count = zip64 ? 2000000 : 60000;
        testsupport::writeBytes(dir / "many.zip", declaredOnlyZip(count, zip64));
        std::string error;
        // The file holds no entry at all, so the number in the error can only be the declared one.
        EXPECT_FALSE(extractArchiveWithLimits(dir / "many.zip", dir / "out", error, limits));
        EXPECT_EQ(error, "The archive has too many files to be unpacked safely: " + std::to_string(count));
    }
}
