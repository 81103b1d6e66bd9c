// Opening a game folder for changes, the engine's error category and ids.
#include <gtest/gtest.h>

#include <set>

#include "engine_fixture.h"
#include "foundation/lockfile.h"
#include "support/crash.h"

namespace enginetest {
namespace {

// Checks how Engine::open ends and what it leaves behind: the result's kind, whether the
// out-pointer was filled, and the reason blockedText builds from the result. Each test opens a
// fresh temporary Scene, either on the real file layer or through one whose rule answers chosen
// calls itself. The lock and the register in the .vintrel folder are the state these opens share,
// so a test that opens twice must drop the first engine or expect a refusal. The last test pins
// error numbers and the id format.
TEST(EngineOpenTest, FreshFolderOpensReadyAndGetsAnEmptyRegister) {
    Scene s;
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(s.real, s.game, engine);
    ASSERT_EQ(opened.kind, 0);
    // ASSERT ends the test on a null pointer, because state() is called through it below.
    ASSERT_TRUE(engine);
    EXPECT_TRUE(opened.error.isOk());
    EXPECT_EQ(engine->state(), 0);
    EXPECT_TRUE(fs::exists(s.game / ".vintrel" / "transactions.json"));
    EXPECT_EQ(txengine::blockedText(opened), "");
    // This holds although the register now exists, so the comparison leaves the tool's own folder
    // out.
    EXPECT_TRUE(s.isOriginal());
}

TEST(EngineOpenTest, OneHolderOfTheLockAtATime) {
    Scene s;
    std::unique_ptr<txengine::Engine> first;
    ASSERT_EQ(txengine::Engine::open(s.real, s.game, first).kind, 0);

    // Another engine of this process is refused and gets nothing.
    std::unique_ptr<txengine::Engine> second;
    const auto refused = txengine::Engine::open(s.real, s.game, second);
    EXPECT_EQ(refused.kind, 3);
    EXPECT_FALSE(second);
    // For kind 3 the reason is the lock's own description, passed on unaltered.
    EXPECT_EQ(txengine::blockedText(refused), gamelock::describe(refused.lock));
    EXPECT_NE(txengine::blockedText(refused).find("Another Vintrel window"), std::string::npos);

    // Opening again through the pointer that holds the engine frees it first.
    ASSERT_EQ(txengine::Engine::open(s.real, s.game, first).kind, 0);
    ASSERT_TRUE(first);
    // Destroying the engine gives the lock back. Without this the next open would be refused with
    // kind 3, like the one above.
    first.reset();
    EXPECT_EQ(txengine::Engine::open(s.real, s.game, second).kind, 0);
}

// Takes the lock of the game folder args[0] and holds it until killed.
const testsupport::ChildBody kHoldGameLock("engine-hold-lock", [](const testsupport::ChildArgs& args) -> int {
    std::unique_ptr<gamelock::Lock> lock;
    // holderReady must not return: no return value follows it, and leaving this frame would
    // destroy the lock the parent test relies on.
    testsupport::holderReady(gamelock::acquire(args.at(0), lock).kind == gamelock::kAcquired);
});

TEST(EngineOpenTest, AnotherProcessHoldingTheLockLeavesTheFolderUntouched) {
    Scene s;
    testsupport::HolderChild holder(kHoldGameLock, {s.game.string()});
    // The refusal below proves something only if the child really holds the lock.
    ASSERT_TRUE(holder.took());
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(s.real, s.game, engine);
    EXPECT_EQ(opened.kind, 3);
    EXPECT_FALSE(engine);
    const std::string text = txengine::blockedText(opened);
    EXPECT_NE(text.find("Another Vintrel window is changing this game folder right now."), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(holder.id())), std::string::npos) << text;
    EXPECT_TRUE(s.isOriginal());
    // A successful open creates the register, so its absence shows the refusal came before that
    // write.
    EXPECT_FALSE(fs::exists(s.game / ".vintrel" / "transactions.json"));
}

TEST(EngineOpenTest, UnreadableStatusFailsWithItsReasonAndReleasesTheLock) {
    Scene s;
    ScriptedFileOps scripted(s.real);
    scripted.rule = [&](Slot slot, const Path& path, const Path&) -> std::optional<Status> {
        // Only the stat of a path named "journal" fails; nullopt hands every other call to the
        // real layer. The open therefore gets as far as taking the lock before it fails.
        if (slot == Slot::stat && path.filename() == "journal") return windowsError(fileops::Op::stat, 5, path);
        return std::nullopt;
    };
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(scripted, s.game, engine);
    EXPECT_EQ(opened.kind, 4);
    EXPECT_FALSE(engine);
    EXPECT_FALSE(opened.error.isOk());
    EXPECT_EQ(txengine::blockedText(opened), fileops::describe(opened.error));
    // The lock was released.
    const auto reopened = txengine::Engine::open(s.real, s.game, engine);
    EXPECT_EQ(reopened.kind, 0) << txengine::blockedText(reopened);
}

// A file layer that swallows every write and answers the register's
// read-back with what was written: the register never comes to exist,
// though every call answers success.
class PretendingFileOps : public ScriptedFileOps {
public:
    explicit PretendingFileOps(fileops::FileOps& inner) : ScriptedFileOps(inner) {
        rule = [this](Slot slot, const Path& path, const Path&) -> std::optional<Status> {
            // The writing calls answer ok without reaching the disk. Reading calls fall through to
            // it, so they still see a folder that has no register.
            if (slot == Slot::writeNewFile || slot == Slot::moveFile || slot == Slot::flushFile ||
                slot == Slot::flushFolder || slot == Slot::createFolder || slot == Slot::deleteFile)
                return Status::ok();
            return std::nullopt;
        };
    }
    Status writeNewFile(const Path& path, const void* data, std::size_t length) override {
        // The caller's buffer is copied before the base call. One buffer serves all paths, so the
        // register's read-back is right only while the register was the last file written.
        written.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
        return ScriptedFileOps::writeNewFile(path, data, length);
    }
    Status readFile(const Path& path, std::uint64_t maxSize, fileops::Bytes& bytes) override {
        // The file name alone decides, so the register reads back from memory although it is
        // missing on disk.
        if (path.filename() == "transactions.json") {
            bytes = written;
            return Status::ok();
        }
        return ScriptedFileOps::readFile(path, maxSize, bytes);
    }
    fileops::Bytes written;
};

// The open ends undetermined with a successful error and the lock taken; the
// refusal still says why.
TEST(EngineOpenTest, UndeterminedOpenStillGivesAReason) {
    Scene s;
    PretendingFileOps pretending(s.real);
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(pretending, s.game, engine);
    EXPECT_EQ(opened.kind, 4);
    EXPECT_FALSE(engine);
    // The kind, not the error, marks the refusal. With no error to describe and the lock acquired,
    // neither can supply a reason, and blockedText falls back to a fixed sentence.
    EXPECT_TRUE(opened.error.isOk()) << fileops::describe(opened.error);
    EXPECT_EQ(opened.lock.kind, gamelock::kAcquired);
    EXPECT_EQ(txengine::blockedText(opened),
              "The state of earlier changes to the game folder could not be determined, so no change can be made. "
              "Nothing was changed.");
    EXPECT_TRUE(s.isOriginal());
    // fs::exists asks the disk directly, past the pretending layer.
    EXPECT_FALSE(fs::exists(s.game / ".vintrel" / "transactions.json"));
}

// The journal folder reached through a link would put the journals, and the
// history they are judged by, wherever the link points: the open is refused
// and nothing is written there.
TEST(EngineOpenTest, JournalFolderThatIsALinkIsRefused) {
    for (const bool withHistory : {false, true}) {
        SCOPED_TRACE(withHistory ? "link to the moved history" : "link to an empty folder");
        Scene s;
        {
            // The inner block destroys this engine before the folder is rearranged; otherwise the
            // second open would fail on the lock with kind 3 and never reach the link. The made
            // change gives the journal folder a history.
            std::unique_ptr<txengine::Engine> engine;
            ASSERT_EQ(txengine::Engine::open(s.real, s.game, engine).kind, 0);
            txengine::Plan plan;
            ASSERT_TRUE(engine->makePlan(s.request(), plan));
            ASSERT_EQ(engine->run(plan).kind, txengine::TxResult::made);
        }
        const Path journal = s.game / ".vintrel" / "journal";
        const Path elsewhere = s.dir / "elsewhere";
        if (withHistory) {
            // With the history moved, following the link would show a complete and plausible
            // journal; with the empty folder it would look as if no change had ever been made.
            // Both must be refused.
            fs::rename(journal, elsewhere);
        } else {
            fs::create_directories(elsewhere);
            fs::remove_all(journal);
        }
        fs::create_directory_symlink(elsewhere, journal);
        const Listing before = listFolder(elsewhere);

        std::unique_ptr<txengine::Engine> engine;
        const auto opened = txengine::Engine::open(s.real, s.game, engine);
        EXPECT_EQ(opened.kind, 4);
        EXPECT_FALSE(engine);
        EXPECT_TRUE(txengine::isEngineError(opened.error, txengine::Errc::linkToOtherPlace))
            << fileops::describe(opened.error);
        // The error names the link itself, not the folder it leads to.
        EXPECT_EQ(opened.error.path, journal);
        const std::string text = txengine::blockedText(opened);
        EXPECT_NE(text.find("is a link to another place"), std::string::npos) << text;
        EXPECT_NE(text.find(journal.string()), std::string::npos) << text;
        // The status read alone refuses it too.
        txregistry::FolderStatus status;
        EXPECT_TRUE(txengine::isEngineError(txregistry::readFolderStatus(s.real, s.game, status),
                                            txengine::Errc::linkToOtherPlace));
        // The status must also forbid changes for a caller that looks only at it and not at the
        // returned error.
        EXPECT_FALSE(status.changesAllowed);
        EXPECT_EQ(listFolder(elsewhere), before);
        EXPECT_TRUE(s.isApplied());
    }
}

TEST(EngineOpenTest, CategoryAndIds) {
    EXPECT_STREQ(txengine::category().name(), "txengine");
    // Zero, negative values and 21 have no text of their own and share one answer.
    for (int code : {0, 21, -1, -20}) EXPECT_EQ(txengine::category().message(code), "unknown error");
    EXPECT_EQ(txengine::category().message(8), "the change cannot be made right now; nothing was changed");
    const Status st = txengine::engineError(txengine::Errc::wayChanged, "/g/x");
    // The op and code numbers are pinned, so renumbering either one fails here.
    EXPECT_EQ(st.op, 20);
    EXPECT_EQ(st.code.value(), 19);
    EXPECT_EQ(st.path, Path("/g/x"));
    EXPECT_TRUE(st.path2.empty());

    std::set<std::string> tails;
    for (int i = 0; i < 64; ++i) {
        const std::string id = txengine::newTransactionId();
        ASSERT_EQ(id.size(), 20u) << id;
        // The layout is eight digits, six digits and four hex digits, joined by underscores at 8
        // and 15, as in 20260101_000000_abcd.
        EXPECT_EQ(id[8], '_');
        EXPECT_EQ(id[15], '_');
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 15) continue;
            const char c = id[k];
            // Letters are accepted only past index 15, and only in lower case.
            EXPECT_TRUE((c >= '0' && c <= '9') || (k > 15 && c >= 'a' && c <= 'f')) << id;
        }
        tails.insert(id.substr(16));
    }
    // Four hex digits give 65536 tails, so 64 draws rarely repeat even one; the bound of 32 cannot
    // realistically fail by chance, while a constant tail would give a set of one.
    EXPECT_GT(tails.size(), 32u);  // random, not a counter
}

}  // namespace
}  // namespace enginetest
