#include "install/work_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/heldfolder.h"
#include "platform/userdirs.h"
#include "support/crash.h"
#include "support/links.h"
#include "support/scoped_env.h"
#include "support/special_files.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Makes and holds, in the folder args[0], one work folder for each name
// start in args[1...] (as the program's own work holds its folders), until
// killed.
const testsupport::ChildBody kHoldWorkFolders("work-folders-hold", [](const testsupport::ChildArgs& args) -> int {
    std::vector<platform::HeldFolder> held(args.size() - 1);
    bool ok = true;
    for (std::size_t i = 1; i < args.size(); ++i) ok = ok && !held[i - 1].make(fs::path(args[0]), args[i]);
    testsupport::holderReady(ok);
});

// One rule for every kind of work folder in the work root: a folder that no
// process holds is a leftover. Names are never read for process ids: a
// nested-archive write of another process, whose folder is named by its time,
// keeps its folder.
TEST(WorkFolders, TheSweepRemovesOnlyWhatNoProcessHolds) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.workFoldersIn(dir.path());
    fs::path root;
    ASSERT_FALSE(platform::workRoot(root));

    const std::vector<std::string> dead = {"vintrel_rpf_20261214_181701_XyZxyZ", "vintrel_langpack_20261214_1_abcdef",
                                           "vintrel_install_20261214_181702_Qwerty"};
    for (const auto& name : dead) {
        fs::create_directories(root / name / "deep");
        dir.write(fs::path("vintrel/tmp") / name / "deep" / "copy.rpf", "half a copy");
    }
    // A folder the sweep has no business with: a fixed subfolder of other
    // work folders.
    fs::create_directories(root / "vintrel_fix" / "fix_0123");

    testsupport::HolderChild holder(kHoldWorkFolders, {root.string(), "vintrel_rpf_20261214_181700_",
                                                       "vintrel_langpack_20261214_181700_", "vintrel_install_20261214_181700_"});
    ASSERT_TRUE(holder.took());
    std::vector<std::string> live;
    for (const auto& name : namesIn(root))
        if (name.find("_181700_") != std::string::npos) live.push_back(name);
    ASSERT_EQ(live.size(), 3u);

    EXPECT_EQ(installer::removeStaleWorkFolders(), 3);
    std::vector<std::string> expected = live;
    expected.push_back("vintrel_fix");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(root), expected);

    // Once the holder is gone, its folders are leftovers too.
    holder.kill();
    EXPECT_EQ(installer::removeStaleWorkFolders(), 3);
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"vintrel_fix"}));
}

// A link in the work root named like a work folder is neither followed nor
// removed by the sweep.
TEST(WorkFolders, TheSweepLeavesALinkAlone) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.workFoldersIn(dir.path());
    fs::path root;
    ASSERT_FALSE(platform::workRoot(root));
    fs::create_directories(root / "vintrel_rpf_20261214_181701_XyZxyZ");
    dir.write("elsewhere/keep.txt", "kept");
    ASSERT_TRUE(testsupport::makeLink(dir / "elsewhere", root / "vintrel_rpf_link"));
    EXPECT_EQ(installer::removeStaleWorkFolders(), 1);
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"vintrel_rpf_link"}));
    EXPECT_TRUE(fs::exists(dir / "elsewhere/keep.txt"));
}

// A held folder is fresh each time, private, and goes with its holder; a
// folder swept away before its maker held it is never handed out.
TEST(WorkFolders, HeldFoldersAreFreshPrivateAndGoWithTheirHolder) {
    testsupport::TempDir dir;
    platform::HeldFolder a;
    platform::HeldFolder b;
    ASSERT_FALSE(a.make(dir.path(), "kind_", ".work"));
    ASSERT_FALSE(b.make(dir.path(), "kind_", ".work"));
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), dir.path());
    if (testsupport::kPosixFiles) {  // the Linux form of a private folder
        EXPECT_EQ(fs::status(a.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    dir.write(fs::relative(a.path(), dir.path()) / "sub" / "f", "x");
    EXPECT_EQ(platform::removeUnheldFolders(dir.path(), "kind_", ".work"), 0);
    const fs::path made = a.path();
    a.remove();
    EXPECT_FALSE(fs::exists(made));
    const fs::path kept = b.path();
    b.release();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(platform::removeUnheldFolders(dir.path(), "kind_", ".work"), 1);
    EXPECT_FALSE(fs::exists(kept));
    platform::HeldFolder bad;
    EXPECT_TRUE(bad.make(dir.path(), "../x"));
    EXPECT_TRUE(bad.make(dir.path(), "x", "/y"));
    EXPECT_EQ(platform::removeUnheldFolders(dir.path(), ""), 0);
}

// A held folder goes with a link in it, never with what the link reaches.
TEST(WorkFolders, AHeldFolderGoesWithoutWhatALinkInItReaches) {
    testsupport::TempDir dir;
    platform::HeldFolder a;
    ASSERT_FALSE(a.make(dir.path(), "kind_", ".work"));
    dir.write("outside/keep", "kept");
    ASSERT_TRUE(testsupport::makeLink(dir / "outside", a.path() / "link"));
    const fs::path made = a.path();
    a.remove();
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::exists(dir / "outside/keep"));
}

}  // namespace
