// An install without choices from start to end, as the Vehicles view runs it:
// every refusal leaves the game folder as it was, a cancel after planning
// writes nothing, and an install puts the pack in place and in dlclist.xml.
#include "install/quick_install.h"

#include <gtest/gtest.h>

#include "support/game_fixture.h"
#include "support/pack_fixture.h"
#include "support/tempdir.h"

namespace {

// Describes a pack by its spawn names alone; the other fields of the spec keep their defaults.
testsupport::PackSpec models(std::vector<std::string> names) {
    testsupport::PackSpec spec;
    spec.metaModels = std::move(names);
    return spec;
}

// Each test gets its own game folder with one pack, alpha, already installed. game is initialised
// from dir, so dir must stay declared before it.
class QuickInstall : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::makeGameFolder(game, {});
        testsupport::writeUpdateRpf(game / "mods/update/update.rpf",
                                    testsupport::dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/alpha/"}));
        // alpha owns the spawn name "dup", which the clash case needs.
        testsupport::writePack(game / "mods/update/x64/dlcpacks/alpha", models({"dup"}));
    }
    // Runs the install with a progress callback that ignores its arguments. cancel is the
    // fixture's flag, so a test can set it from inside `before`, the hook that runs once planning
    // is done.
    installer::QuickInstall run(const std::filesystem::path& source, const std::function<void()>& before = {}) {
        return installer::quickInstall(source.string(), game, [](std::uint64_t, std::uint64_t, const std::string&) {},
                                       cancel, before);
    }
    // Looks only for the pack's folder; whether dlclist.xml names the pack is checked separately.
    bool installed(const std::string& pack) { return std::filesystem::exists(game / "mods/update/x64/dlcpacks" / pack); }
    testsupport::TempDir dir;
    std::filesystem::path game = dir / "game";
    std::atomic<bool> cancel{false};
};

TEST_F(QuickInstall, RefusalsWriteNothing) {
    using End = installer::QuickInstall::End;
    // Two versions of one pack: the Install view must choose.
    testsupport::writePack(dir / "two/v1/newcar", models({"newcar"}));
    testsupport::writePack(dir / "two/v2/newcar", models({"newcar"}));
    // A pack whose spawn name another pack has.
    testsupport::writePack(dir / "clash/other", models({"dup"}));
    std::filesystem::create_directories(dir / "empty");
    // pack is the folder that must not appear in the game, or null where the source holds no pack
    // to look for.
    const struct {
        const char* source;
        End end;
        const char* pack;
    } cases[] = {
        {"two", End::variants, "newcar"},
        {"clash", End::planError, "other"},
        {"empty", End::failed, nullptr},
        {"not-there", End::failed, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const installer::QuickInstall r = run(dir / c.source);
        EXPECT_EQ(r.end, c.end);
        if (c.end == End::failed) {
            EXPECT_FALSE(r.message.empty());
        }
        // The null check is needed because installed() builds a std::string from the pointer.
        if (c.pack) {
            EXPECT_FALSE(installed(c.pack));
        }
    }
    const installer::QuickInstall clash = run(dir / "clash");
    EXPECT_EQ(clash.planError.title, L"Model name 'dup' already exists");
    // After all five runs the list must still be the exact text that SetUp wrote, not merely lack
    // the new names.
    EXPECT_EQ(testsupport::dlclistInArchive(game / "mods/update/update.rpf"),
              testsupport::dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/alpha/"}));
}

TEST_F(QuickInstall, ACancelAfterPlanningWritesNothingAndAnInstallPutsThePackInPlace) {
    using End = installer::QuickInstall::End;
    testsupport::writePack(dir / "car/newcar", models({"newcar"}));
    // The flag is still false when the run starts and turns true only in the hook, so the plan is
    // complete and the install must stop before its first write.
    installer::QuickInstall r = run(dir / "car", [this] { cancel = true; });
    EXPECT_EQ(r.end, End::cancelled);
    EXPECT_FALSE(installed("newcar"));

    // The flag stays set until it is cleared here; otherwise the second run would end as cancelled
    // too.
    cancel = false;
    bool planned = false;
    r = run(dir / "car", [&planned] { planned = true; });
    ASSERT_EQ(r.end, End::installed) << r.message;
    // The hook must also run on the way to a successful install, which shows that the cancelled
    // run above went through the same point.
    EXPECT_TRUE(planned);
    EXPECT_TRUE(r.outcome.ok);
    EXPECT_GT(r.outcome.fileCount, 0u);
    EXPECT_FALSE(r.name.empty());
    EXPECT_TRUE(installed("newcar"));
    EXPECT_NE(testsupport::dlclistInArchive(game / "mods/update/update.rpf").find("dlcpacks:/newcar/"),
              std::string::npos);
}

}  // namespace
