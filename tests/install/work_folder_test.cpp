#include "install/work_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/heldfolder.h"
#include "platform/userdirs.h"
#include "support/crash.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One rule for every kind of work folder in the work root: a folder that no
// process holds is a leftover. Names are never read for process ids: a
// nested-archive write of another process, whose folder is named by its time,
// keeps its folder.
TEST(WorkFolders, TheSweepRemovesOnlyWhatNoProcessHolds) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("XDG_CACHE_HOME", dir.path().string());
    fs::path root;
    ASSERT_FALSE(platform::workRoot(root));

    const std::vector<std::string> live = {"vintrel_rpf_20261214_181700_AbCdEf", "vintrel_langpack_20261214_181700_Gh1jKl",
                                           "vintrel_install_20261214_181700_MnOpQr"};
    const std::vector<std::string> dead = {"vintrel_rpf_20261214_181701_XyZxyZ", "vintrel_langpack_20261214_1_abcdef",
                                           "vintrel_install_20261214_181702_Qwerty"};
    for (const auto& name : live) fs::create_directories(root / name);
    for (const auto& name : dead) {
        fs::create_directories(root / name / "deep");
        dir.write(fs::path("vintrel/tmp") / name / "deep" / "copy.rpf", "half a copy");
    }
    // Folders the sweep has no business with: a fixed subfolder of other work
    // folders, and a link to a folder elsewhere.
    fs::create_directories(root / "vintrel_fix" / "fix_0123");
    fs::create_directories(dir / "elsewhere");
    dir.write("elsewhere/keep.txt", "kept");
    fs::create_directory_symlink(dir / "elsewhere", root / "vintrel_rpf_link");

    testsupport::HolderChild holder([&](const testsupport::HolderChild::Ready& ready) {
        bool ok = true;
        for (const auto& name : live) {
            const int fd = ::open((root / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ok = ok && fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        }
        ready(ok);
    });
    ASSERT_TRUE(holder.took());

    EXPECT_EQ(installer::removeStaleWorkFolders(), 3);
    std::vector<std::string> expected = live;
    expected.push_back("vintrel_fix");
    expected.push_back("vintrel_rpf_link");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(root), expected);
    EXPECT_TRUE(fs::exists(dir / "elsewhere/keep.txt"));

    // Once the holder is gone, its folders are leftovers too.
    holder.kill();
    EXPECT_EQ(installer::removeStaleWorkFolders(), 3);
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"vintrel_fix", "vintrel_rpf_link"}));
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
    EXPECT_EQ(fs::status(a.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    dir.write(fs::relative(a.path(), dir.path()) / "sub" / "f", "x");
    fs::create_directory_symlink(dir / "outside", a.path() / "link");
    dir.write("outside/keep", "kept");
    EXPECT_EQ(platform::removeUnheldFolders(dir.path(), "kind_", ".work"), 0);
    const fs::path made = a.path();
    a.remove();
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::exists(dir / "outside/keep"));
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

}  // namespace
