#include "game/install_ledger.h"

#include "foundation/folder_mutex.h"
#include "support/links.h"
#include "support/folder_lock.h"
#include "foundation/sha256.h"
#include "platform/fs.h"
#include "platform/winerror.h"
#include "ledger_fixture.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace ledgertest;
using Ledger = InstallLedger;

// A file of `size` bytes that begins with "head" and ends with `last`, sparse
// in between: quick to make, read in full.
constexpr std::uint64_t kLargeFile = 64ull * 1024 * 1024;
void makeSparseFile(const fs::path& p, std::uint64_t size, char last) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "head";
    fs::resize_file(p, size);
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 1));
    f.put(last);
}

class PendingInstallTest : public LedgerTest {
protected:
    void SetUp() override {
        LedgerTest::SetUp();
        put("GTA5.exe", "game");
        put("dinput8.dll", "original loader");
    }

    // A copy of an unfinished install's records, taken before it is rolled
    // back: restore() puts them and a journal naming the install back, so
    // that each case damages records as the install left them.
    struct KeptRecords {
        fs::path records, copy, journal;
        std::string id;
        void restore() const {
            fs::remove_all(records);
            fs::create_directories(records.parent_path());
            fs::copy(copy, records);
            std::ofstream(journal) << Ledger::serializeJournal(Ledger::Installation{id, "Mod"}, nullptr, "", "");
        }
    };
    KeptRecords keepRecords(Ledger& ledger, const std::string& id) {
        KeptRecords kept{ledger.pendingRecordsFolder(id), dir / "saved", ledger.pendingPath(id), id};
        fs::copy(kept.records, kept.copy);
        return kept;
    }
};

TEST_F(PendingInstallTest, CommitRecordsFilesBackupsAndOwners) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const FolderState before = stateOf(game());
    auto pending = ledger.beginInstall("Loader", InstallType::asi, "2.0", "file:///x.zip");
    std::error_code ec;
    ASSERT_TRUE(pending->installFile(src("d", "new loader"), "dinput8.dll", ec)) << ec.message();
    ASSERT_TRUE(pending->installFile(src("a", "asi one"), "scripts\\deep/a.asi", ec));
    ASSERT_TRUE(pending->installFile(src("b", "asi two"), "scripts/deep/b.asi", ec));
    // The journal, as the next start reads it with its records, names every
    // completed file; the last one counts as in flight (written or not) until
    // the next record or the commit.
    const auto journal = nlohmann::json::parse(testsupport::readAll(ledger.pendingPath(pending->record.id)));
    EXPECT_FALSE(journal.contains("inFlight"));
    EXPECT_EQ(journal["record"]["installedAt"], "");
    const auto loaded = ledger.loadPending();
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_TRUE(loaded[0].valid);
    ASSERT_EQ(loaded[0].record.files.size(), 2u);
    EXPECT_EQ(loaded[0].record.files[1].path, "scripts/deep/a.asi");
    EXPECT_EQ(loaded[0].record.files[1].sha256, sha256BufferHex("asi one"));
    EXPECT_EQ(loaded[0].inFlight.path, "scripts/deep/b.asi");
    EXPECT_EQ(loaded[0].inFlightSha256, sha256BufferHex("asi two"));
    const std::string id = pending->commit();
    ASSERT_EQ(id, pending->record.id);
    EXPECT_FALSE(fs::exists(work() / "pending"));

    EXPECT_EQ(read("dinput8.dll"), "new loader");
    EXPECT_EQ(read("scripts/deep/a.asi"), "asi one");
    EXPECT_EQ(testsupport::readAll(work() / "backup" / id / "dinput8.dll"), "original loader");
    Ledger again(game());
    ASSERT_TRUE(again.load());
    ASSERT_EQ(again.installs.size(), 1u);
    const auto& inst = again.installs[0];
    EXPECT_EQ(inst.name, "Loader");
    EXPECT_EQ(inst.hash, "sha256");
    EXPECT_EQ(inst.installedAt.size(), 19u);
    ASSERT_EQ(inst.files.size(), 3u);
    EXPECT_EQ(inst.files[0].path, "dinput8.dll");
    EXPECT_EQ(inst.files[0].sha256, sha256BufferHex("new loader"));
    EXPECT_EQ(inst.files[0].replacedSha256, sha256BufferHex("original loader"));
    EXPECT_EQ(inst.files[0].backup, "backup/" + id + "/dinput8.dll");
    EXPECT_EQ(inst.files[0].size, 10u);
    EXPECT_EQ(inst.files[1].path, "scripts/deep/a.asi");
    EXPECT_TRUE(inst.files[1].backup.empty());
    EXPECT_TRUE(inst.files[1].replacedSha256.empty());
    (void)before;

    // A second installation over the first's file names it as previous owner.
    Ledger third(game());
    ASSERT_TRUE(third.load());
    const std::string second = installMod(third, "Second", {{"dinput8.dll", "second loader"}});
    const std::string last = installMod(third, "Third", {{"dinput8.dll", "third loader"}});
    ASSERT_TRUE(third.load());
    EXPECT_EQ(third.find(second)->files[0].prevOwner, id);
    EXPECT_EQ(third.find(last)->files[0].prevOwner, second);  // the later of two owners
}

TEST_F(PendingInstallTest, RollbackPutsEverythingBack) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const FolderState before = stateOf(game());
    std::string id;
    {
        auto pending = ledger.beginInstall("Mod", InstallType::script, "", "");
        id = pending->record.id;
        std::error_code ec;
        ASSERT_TRUE(pending->installFile(src("d", "new"), "dinput8.dll", ec));
        ASSERT_TRUE(pending->installFile(src("a", "a"), "scripts/x/a.dll", ec));
        ASSERT_TRUE(pending->installFile(src("b", "b"), "scripts/x/b.dll", ec));
    }  // destroyed without a commit
    EXPECT_EQ(stateOf(game()), before);
    EXPECT_FALSE(fs::exists(work() / "backup" / id));
    EXPECT_FALSE(fs::exists(work() / "pending"));
}

TEST_F(PendingInstallTest, SamePathTwiceKeepsTheFirstReplacedContent) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    auto pending = ledger.beginInstall("Mod", InstallType::asi, "", "");
    std::error_code ec;
    ASSERT_TRUE(pending->installFile(src("1", "first"), "dinput8.dll", ec));
    ASSERT_TRUE(pending->installFile(src("2", "second"), "dinput8.dll", ec));
    ASSERT_EQ(pending->record.files.size(), 1u);
    const auto& e = pending->record.files[0];
    EXPECT_EQ(e.replacedSha256, sha256BufferHex("original loader"));
    EXPECT_EQ(e.sha256, sha256BufferHex("second"));
    EXPECT_EQ(testsupport::readAll(work() / "backup" / pending->record.id / "dinput8.dll"), "original loader");
    pending->rollback();
    EXPECT_EQ(read("dinput8.dll"), "original loader");
}

// Another process that holds the game folder's lock until it is killed.
const testsupport::ChildBody kHoldGameFolder("pending-install-hold-folder", [](const testsupport::ChildArgs& args) -> int {
    const auto lock = testsupport::holdFolderLock(fs::path(args.at(0)));
    testsupport::holderReady(static_cast<bool>(lock));
});

TEST_F(PendingInstallTest, RefusedTargetsAndABusyFolderWriteNothing) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    {
        auto pending = ledger.beginInstall("Mod", InstallType::asi, "", "");
        std::error_code ec;
        for (const char* rel : {".vintrel/installs.json", "../x.dll", "", "/etc/x", "C:/x.dll", "//server/share/x"}) {
            EXPECT_FALSE(pending->installFile(src("a", "x"), rel, ec)) << rel;
            EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument)) << rel;
        }
        // A source that cannot be read.
        EXPECT_FALSE(pending->installFile(dir / "mod/missing", "a.asi", ec));
        EXPECT_EQ(ec, std::make_error_code(std::errc::io_error));
    }
    EXPECT_FALSE(fs::exists(work()));

    const FolderState before = stateOf(game(), true);
    testsupport::HolderChild holder(kHoldGameFolder, {game().string()});
    ASSERT_TRUE(holder.took());
    {
        auto pending = ledger.beginInstall("Mod", InstallType::asi, "", "");
        std::error_code ec;
        EXPECT_FALSE(pending->installFile(src("a", "x"), "a.asi", ec));
        EXPECT_EQ(ec.value(), 16);
        EXPECT_EQ(pending->commit(), "");
    }
    EXPECT_EQ(stateOf(game(), true), before);
}

TEST_F(PendingInstallTest, TargetsThroughALinkToAFolderOutsideAreRefused) {
    fs::create_directories(dir / "outside");
    ASSERT_TRUE(testsupport::makeLink(dir / "outside", game() / "plugins"));
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    {
        auto pending = ledger.beginInstall("Mod", InstallType::asi, "", "");
        std::error_code ec;
        for (const char* rel : {"plugins/a.dll", "plugins/sub/b.dll"}) {
            EXPECT_FALSE(pending->installFile(src("a", "x"), rel, ec)) << rel;
            EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument)) << rel;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_FALSE(fs::exists(work()));
}

TEST_F(PendingInstallTest, JournalWhileAFileIsInFlight) {
    // Reads the journal at the moment the backup is linked and each new
    // content is copied into place.
    class Spy : public testsupport::ForwardingFileOps {
    public:
        using ForwardingFileOps::ForwardingFileOps;
        Ledger* ledger = nullptr;
        std::vector<Ledger::PendingRecord> seen;

    protected:
        std::optional<fileops::Status> before(fileops::Slot slot, const fileops::Path& path,
                                              const fileops::Path& path2) override {
            if (slot == fileops::Slot::linkFile ||
                (slot == fileops::Slot::copyFile && path2.extension() == ".tmp" &&
                 path2.string().find("vintrel-ledger") != std::string::npos)) {
                auto pending = ledger->loadPending();
                if (pending.size() == 1) seen.push_back(pending[0]);
            }
            return std::nullopt;
        }
    };
    fileops::WindowsFileOps real;
    Spy spy(real);
    Ledger ledger(spy, game());
    spy.ledger = &ledger;
    ASSERT_TRUE(ledger.load());
    auto pending = ledger.beginInstall("Mod", InstallType::asi, "", "");
    std::error_code ec;
    ASSERT_TRUE(pending->installFile(src("d", "new"), "dinput8.dll", ec));
    ASSERT_TRUE(pending->installFile(src("a", "a"), "scripts/a.asi", ec));
    ASSERT_TRUE(pending->installFile(src("d2", "newer"), "dinput8.dll", ec));

    // The journal itself names the installation; the files follow as records.
    const auto j = nlohmann::json::parse(testsupport::readAll(ledger.pendingPath(pending->record.id)));
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["record"]["name"], "Mod");
    EXPECT_TRUE(j["record"]["files"].empty());
    EXPECT_FALSE(j.contains("inFlight"));

    // The backup of dinput8.dll (a link) and the new content, then
    // scripts/a.asi, then dinput8.dll again.
    ASSERT_EQ(spy.seen.size(), 4u);
    for (const auto& r : spy.seen) ASSERT_TRUE(r.valid);
    EXPECT_EQ(spy.seen[0].inFlight.path, "dinput8.dll");  // journalled before its backup is made
    const auto& first = spy.seen[1];
    EXPECT_TRUE(first.record.files.empty());
    EXPECT_EQ(first.inFlightSha256, sha256BufferHex("new"));
    EXPECT_EQ(first.inFlight.path, "dinput8.dll");
    EXPECT_EQ(first.inFlight.replacedSha256, sha256BufferHex("original loader"));
    EXPECT_EQ(first.inFlight.backup, "backup/" + pending->record.id + "/dinput8.dll");
    const auto& second = spy.seen[2];
    ASSERT_EQ(second.record.files.size(), 1u);
    EXPECT_EQ(second.record.files[0].sha256, sha256BufferHex("new"));
    EXPECT_EQ(second.record.files[0].size, 3u);
    EXPECT_EQ(second.inFlight.path, "scripts/a.asi");
    const auto& third = spy.seen[3];
    ASSERT_EQ(third.record.files.size(), 2u);
    EXPECT_EQ(third.inFlight.path, "dinput8.dll");
    EXPECT_EQ(third.inFlightSha256, sha256BufferHex("newer"));
    EXPECT_TRUE(third.inFlight.replacedSha256.empty());
    EXPECT_EQ(third.record.files[0].sha256, sha256BufferHex("new"));
    EXPECT_EQ(pending->commit(), pending->record.id);
    EXPECT_FALSE(exists(".vintrel/pending"));
}

TEST_F(PendingInstallTest, TornLastRecordCountsAsNotWrittenAndAGapIsDamage) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    auto pending = ledger.beginInstall("Mod", InstallType::asi, "", "");
    std::error_code ec;
    ASSERT_TRUE(pending->installFile(src("a", "a"), "scripts/a.asi", ec));
    ASSERT_TRUE(pending->installFile(src("b", "b"), "scripts/b.asi", ec));
    ASSERT_TRUE(pending->installFile(src("c", "c"), "scripts/c.asi", ec));
    ASSERT_TRUE(pending->journalDlcEntry("dlcpacks:/x/"));
    const std::string id = pending->record.id;
    const KeptRecords kept = keepRecords(ledger, id);
    const fs::path& records = kept.records;
    pending.reset();  // rolled back

    const auto restore = [&] { kept.restore(); };
    struct Case {
        const char* what;
        std::function<void()> damage;
        bool valid;
        std::size_t files;
        std::string inFlight;
        std::size_t dlc;
    };
    const auto tear = [&](const char* name, std::size_t keep) {
        return [&, name, keep] { fs::resize_file(records / name, keep); };
    };
    const Case cases[] = {
        {"all records", [] {}, true, 3, "", 1},
        {"last record torn", tear("4.rec", 70), true, 2, "scripts/c.asi", 0},
        {"last record empty", tear("4.rec", 0), true, 2, "scripts/c.asi", 0},
        {"last record lost", [&] { fs::remove(records / "4.rec"); }, true, 2, "scripts/c.asi", 0},
        {"torn record before others", tear("2.rec", 10), false, 0, "", 0},
        {"record lost before others", [&] { fs::remove(records / "2.rec"); }, false, 0, "", 0},
        {"one byte changed", [&] {
             std::fstream f(records / "3.rec", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(80);
             f.put('#');
         }, false, 0, "", 0},
        {"no records (the journal of today's form alone)", [&] { fs::remove_all(records); }, true, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        c.damage();
        const auto loaded = ledger.loadPending();
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0].valid, c.valid);
        EXPECT_EQ(loaded[0].record.files.size(), c.files);
        EXPECT_EQ(loaded[0].inFlight.path, c.inFlight);
        EXPECT_EQ(loaded[0].record.dlcEntries.size(), c.dlc);
    }
    // Undone at the next start: the journal goes with its records.
    restore();
    const auto undo = ledger.undoPending(id);
    EXPECT_TRUE(undo.done);
    EXPECT_FALSE(exists(".vintrel/pending"));
}

// Files written together are named by one record, each with its new content
// and a replaced one with the content it replaces and its backup; a path
// written a second time goes alone. A record of a batch that names a path
// twice, or a file without its content, is damage.
TEST_F(PendingInstallTest, ABatchRecordNamesEveryFileOfTheBatch) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    auto pending = ledger.beginInstall("Mod", InstallType::asi, "", "");
    std::error_code ec;
    std::size_t written = 0;
    ASSERT_TRUE(pending->installFiles({{src("a", "a"), "scripts/x/a.asi"},
                                       {src("b", "b"), "scripts/x/b.asi"},
                                       {src("c", "c"), "scripts/c.asi"},
                                       {src("d", "new loader"), "dinput8.dll"},
                                       {src("a2", "a again"), "scripts/x/a.asi"}},
                                      ec, written));
    ASSERT_EQ(written, 5u);
    const std::string id = pending->record.id;
    const KeptRecords kept = keepRecords(ledger, id);
    const fs::path& records = kept.records;
    pending.reset();  // rolled back

    const auto restore = [&] { kept.restore(); };
    // A hand-made record 3 of a batch.
    const auto batchRecord = [&](std::vector<Ledger::FileEntry> files) {
        return [&, files] {
            std::ofstream(records / "3.rec", std::ios::binary)
                << ledger_detail::recordText(nullptr, nullptr, "", nullptr, &files);
        };
    };
    Ledger::FileEntry e;
    e.path = "scripts/e.asi";
    e.sha256 = sha256BufferHex("e");
    Ledger::FileEntry unhashed = e;
    unhashed.sha256.clear();
    struct Case {
        const char* what;
        std::function<void()> change;
        bool valid;
        std::vector<std::string> files;
        std::string inFlight;
    };
    const Case cases[] = {
        {"as written", [] {}, true, {"scripts/x/a.asi", "scripts/x/b.asi", "scripts/c.asi", "dinput8.dll"},
         "scripts/x/a.asi"},
        {"the file alone not journalled", [&] { fs::remove(records / "2.rec"); }, true,
         {"scripts/x/a.asi", "scripts/x/b.asi", "scripts/c.asi", "dinput8.dll"}, ""},
        {"the batch not journalled", [&] { fs::remove_all(records); }, true, {}, ""},
        {"the batch's record torn", [&] { fs::resize_file(records / "1.rec", 100); }, false, {}, ""},
        {"a further batch", batchRecord({e}), true,
         {"scripts/x/a.asi", "scripts/x/b.asi", "scripts/c.asi", "dinput8.dll", "scripts/e.asi"}, ""},
        {"a batch naming a path twice", batchRecord({e, e}), false, {}, ""},
        {"a batch naming a file written before", batchRecord({[] {
             Ledger::FileEntry a;
             a.path = "scripts/c.asi";
             a.sha256 = sha256BufferHex("c");
             return a;
         }()}), false, {}, ""},
        {"a batch file without its content", batchRecord({unhashed}), false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        c.change();
        const auto loaded = ledger.loadPending();
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0].valid, c.valid);
        std::vector<std::string> paths;
        for (const auto& f : loaded[0].record.files) {
            paths.push_back(f.path);
            EXPECT_FALSE(f.sha256.empty()) << f.path;
            const bool replaced = f.path == "dinput8.dll";
            EXPECT_EQ(f.replacedSha256, replaced ? sha256BufferHex("original loader") : "") << f.path;
            EXPECT_EQ(f.backup, replaced ? "backup/" + id + "/dinput8.dll" : "") << f.path;
        }
        EXPECT_EQ(paths, c.files);
        EXPECT_EQ(loaded[0].inFlight.path, c.inFlight);
    }
    restore();
    EXPECT_TRUE(ledger.undoPending(id).done);
    EXPECT_FALSE(exists(".vintrel/pending"));
}

std::uint64_t inodeOf(const fs::path& p) {
    platform::FileStatus st;
    return platform::statPath(p, st, platform::Follow::no) == 0 ? st.inode : 0;
}

// The last-write time of a file, nanoseconds since 1970 (0 when it cannot be read).
std::int64_t modifiedNsOf(const fs::path& p) {
    platform::FileStatus st;
    return platform::statPath(p, st) == 0 ? st.modifiedNs : 0;
}

// Sets the last-write time of a file.
void setModifiedNs(const fs::path& p, std::int64_t ns) {
    int err = 0;
    const platform::UniqueFd fd = platform::openPath(p, platform::Open::write, err);
    ASSERT_TRUE(fd.valid()) << p << ": " << err;
    ASSERT_EQ(platform::setModifiedTime(fd.get(), ns), 0) << p;
}

// The replaced file's backup is a second name of the replaced file itself; a
// file system or volume without such links gets a copy, the same content.
// Counts the flushes as the program's own file layer makes them: a batch of
// at least fileops::kVolumeFlushFrom files and folders is one flush of their
// volume, a smaller one a flush of each; a file or folder flushed by itself
// is one.
class FlushCounting : public testsupport::ForwardingFileOps {
public:
    using ForwardingFileOps::ForwardingFileOps;
    int alone = 0;    // files and folders flushed each by itself
    int volumes = 0;  // batches flushed with one flush of their volume

    fileops::Status flushFiles(const std::vector<fs::path>& paths, std::size_t& failedAt) override {
        return flushBatch(paths, {}, failedAt);
    }
    fileops::Status flushBatch(const std::vector<fs::path>& files, const std::vector<fs::path>& folders,
                               std::size_t& failedAt) override {
        const std::size_t n = files.size() + folders.size();
        if (n >= fileops::kVolumeFlushFrom) ++volumes;
        else alone += static_cast<int>(n);
        return inner().flushBatch(files, folders, failedAt);
    }

protected:
    void after(fileops::Slot slot, const fs::path&, const fs::path&, const fileops::Status&) override {
        if (slot == fileops::Slot::flushFile || slot == fileops::Slot::flushFolder) ++alone;
    }
};

// Files written together are flushed a batch at a time: each batch of up to
// 256 files costs its record (the file and its folder) and one flush of the
// volume for its files, backups and new folders; the installation adds a
// bounded few (its journal, the written folders, the ledger, the working
// folders it makes). Neither grows with the files of a batch, new or
// replacing files of an earlier installation alike.
TEST_F(PendingInstallTest, FlushesOfFilesWrittenTogetherStayBoundedPerBatch) {
    struct Case {
        std::size_t files;
        bool overEarlier;  // the files of an earlier installation replaced, each kept as a backup
    };
    for (const Case c : {Case{20, false}, Case{300, false}, Case{1100, false}, Case{600, true}}) {
        SCOPED_TRACE(std::to_string(c.files) + (c.overEarlier ? " over earlier files" : ""));
        testsupport::removeTree(game());
        fs::create_directories(game());
        put("GTA5.exe", "game");
        std::vector<std::pair<fs::path, std::string>> files;
        for (std::size_t i = 0; i < c.files; ++i) {
            const std::string rel = "mods/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat";
            files.emplace_back(src(rel, "content " + std::to_string(i)), rel);
        }
        if (c.overEarlier) {
            Ledger earlier(game());
            ASSERT_TRUE(earlier.load());
            auto first = earlier.beginInstall("Earlier", InstallType::other, "", "");
            std::vector<std::pair<fs::path, std::string>> same;
            for (const auto& [source, rel] : files)
                same.emplace_back(src("earlier/" + rel, "earlier " + rel), rel);
            std::error_code ec;
            std::size_t written = 0;
            ASSERT_TRUE(first->installFiles(same, ec, written)) << ec.message();
            ASSERT_FALSE(first->commit().empty());
        }
        fileops::WindowsFileOps real;
        FlushCounting counting(real);
        Ledger ledger(counting, game());
        ASSERT_TRUE(ledger.load());
        auto pending = ledger.beginInstall("Many", InstallType::other, "", "");
        std::error_code ec;
        std::size_t written = 0;
        ASSERT_TRUE(pending->installFiles(files, ec, written)) << ec.message();
        ASSERT_EQ(written, c.files);
        ASSERT_FALSE(pending->commit().empty());
        const int batches = static_cast<int>((c.files + 255) / 256);
        EXPECT_LE(counting.alone, 2 * batches + 12);
        EXPECT_LE(counting.volumes, batches + 1);
        EXPECT_EQ(read(files.back().second), "content " + std::to_string(c.files - 1));
        if (c.overEarlier) EXPECT_FALSE(ledger.installs.back().files.back().backup.empty());
    }
}

TEST_F(PendingInstallTest, ReplacedFileIsBackedUpByALinkOrElseByACopy) {
    struct Row {
        const char* what;
        int linkError;  // 0: links work
        bool moveSource;
    } rows[] = {
        {"link", 0, false},
        {"link, moved into place", 0, true},
        {"another volume", platform::kErrNotSameDevice, false},
        {"no links on this file system", platform::kErrAccessDenied, true},
        {"a file system that cannot link", platform::kErrInvalidFunction, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::removeTree(game());
        put("GTA5.exe", "game");
        const std::uint64_t old = inodeOf(put("dinput8.dll", "original loader"));
        fileops::WindowsFileOps real;
        testsupport::FaultyFileOps faulty(real);
        if (row.linkError)
            faulty.failAt(fileops::Slot::linkFile, 1, fileops::Status::fromWin32(fileops::Op::copyFile, row.linkError),
                          true);
        Ledger ledger(faulty, game());
        ASSERT_TRUE(ledger.load());
        auto pending = ledger.beginInstall("Loader", InstallType::asi, "", "");
        std::error_code ec;
        ASSERT_TRUE(pending->installFile(src("d", "new loader"), "dinput8.dll", ec, row.moveSource)) << ec.message();
        const std::string id = pending->commit();
        ASSERT_FALSE(id.empty());
        const fs::path backup = work() / "backup" / id / "dinput8.dll";
        EXPECT_EQ(read("dinput8.dll"), "new loader");
        EXPECT_EQ(testsupport::readAll(backup), "original loader");
        EXPECT_NE(inodeOf(game() / "dinput8.dll"), old);
        EXPECT_EQ(inodeOf(backup) == old, row.linkError == 0);
        EXPECT_EQ(faulty.calls(fileops::Slot::copyFile) > 0, row.linkError != 0 || !row.moveSource);
        // The uninstall puts the linked backup back as any backup.
        Ledger again(game());
        ASSERT_TRUE(again.load());
        const auto removed = again.uninstall(id);
        EXPECT_TRUE(removed.ok);
        EXPECT_EQ(removed.restored, (std::vector<std::string>{"dinput8.dll"}));
        EXPECT_EQ(read("dinput8.dll"), "original loader");
    }
}

// A replaced file that has another name outside the game folder shares its
// bytes with that name: a backup linked to it would change with every later
// write there. Its backup is a copy, and the uninstall puts back the content
// the installation replaced.
TEST_F(PendingInstallTest, AReplacedFileWithAnotherNameIsBackedUpByACopy) {
    for (const bool moveSource : {false, true}) {
        SCOPED_TRACE(moveSource ? "moved into place" : "copied into place");
        testsupport::removeTree(game());
        testsupport::removeTree(dir / "elsewhere");
        put("GTA5.exe", "game");
        const fs::path replaced = put("plugins/x.dll", "original plugin");
        fs::create_directories(dir / "elsewhere");
        const fs::path otherName = dir / "elsewhere" / "x.dll";
        fs::create_hard_link(replaced, otherName);

        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        auto pending = ledger.beginInstall("Plugin", InstallType::asi, "", "");
        std::error_code ec;
        ASSERT_TRUE(pending->installFile(src("x", "mod plugin"), "plugins/x.dll", ec, moveSource)) << ec.message();
        const std::string id = pending->commit();
        ASSERT_FALSE(id.empty());
        const fs::path backup = work() / "backup" / id / "plugins" / "x.dll";
        EXPECT_NE(inodeOf(backup), inodeOf(otherName));

        // The other name is written in place, as an editor or a second game copy would.
        {
            std::ofstream out(otherName, std::ios::binary | std::ios::trunc);
            out << "changed elsewhere";
        }
        EXPECT_EQ(testsupport::readAll(backup), "original plugin");

        Ledger again(game());
        ASSERT_TRUE(again.load());
        const auto removed = again.uninstall(id);
        EXPECT_TRUE(removed.ok);
        EXPECT_EQ(removed.restored, (std::vector<std::string>{"plugins/x.dll"}));
        EXPECT_TRUE(removed.left.empty());
        EXPECT_EQ(read("plugins/x.dll"), "original plugin");
    }
}

// A write to the replaced file between its link and its replacement is a
// write to the backup: the installation fails and its rollback puts back only
// a backup that still holds the replaced content.
TEST_F(PendingInstallTest, ABackupWrittenBeforeTheTargetWasReplacedFailsTheInstall) {
    // Writes to the target in place just before something is renamed onto it.
    class WriterBeforeReplace : public testsupport::ForwardingFileOps {
    public:
        using ForwardingFileOps::ForwardingFileOps;
        fs::path target;
        std::function<void(const fs::path&)> write;

    protected:
        void beforeMove(fileops::Slot, const fs::path&, const fs::path& destination, bool) override {
            if (write && destination == target) {
                write(target);
                write = nullptr;
            }
        }
    };
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> write;
        bool restored;  // the rollback can put the replaced content back
    } rows[] = {
        {"same content, another time", [&](const fs::path& p) {
             std::ofstream(p, std::ios::in | std::ios::out | std::ios::binary) << "original loader";
             setModifiedNs(p, 1000000000LL * 1000000000LL);
         }, true},
        {"other content, another time", [&](const fs::path& p) {
             std::ofstream(p, std::ios::in | std::ios::out | std::ios::binary) << "ORIGINAL";
             setModifiedNs(p, 1000000000LL * 1000000000LL);
         }, false},
        {"appended, same time", [&](const fs::path& p) {
             const std::int64_t modified = modifiedNsOf(p);
             std::ofstream(p, std::ios::app | std::ios::binary) << "!";
             setModifiedNs(p, modified);
         }, false},
    };
    // The file alone, alone and moved into place, in a batch with a new file.
    const char* const roads[] = {"", ", moved into place", ", in a batch"};
    for (int road = 0; road < 3; ++road) {
        const bool moveSource = road == 1;
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + roads[road]);
            testsupport::removeTree(game());
            put("GTA5.exe", "game");
            put("dinput8.dll", "original loader");
            const FolderState before = stateOf(game());
            fileops::WindowsFileOps real;
            WriterBeforeReplace writer(real);
            writer.target = game() / "dinput8.dll";
            writer.write = row.write;
            Ledger ledger(writer, game());
            ASSERT_TRUE(ledger.load());
            auto pending = ledger.beginInstall("Loader", InstallType::asi, "", "");
            const std::string id = pending->record.id;
            std::error_code ec;
            if (road == 2) {
                std::size_t written = 0;
                EXPECT_FALSE(pending->installFiles(
                    {{src("d", "new loader"), "dinput8.dll"}, {src("n", "new"), "scripts/n.asi"}}, ec, written));
                EXPECT_EQ(written, 0u);
            } else {
                EXPECT_FALSE(pending->installFile(src("d", "new loader"), "dinput8.dll", ec, moveSource));
            }
            EXPECT_EQ(ec, fileops::makeErrorCode(fileops::Errc::wrongContent));
            EXPECT_FALSE(writer.write);  // it was written
            pending->rollback();
            if (row.restored) {
                EXPECT_TRUE(pending->rollbackFailures.empty());
                EXPECT_EQ(stateOf(game()), before);
                EXPECT_FALSE(fs::exists(work() / "pending"));
                EXPECT_FALSE(fs::exists(work() / "backup"));
            } else {
                // Never the written-over content in place of the replaced one:
                // the new file stays, and so do the journal and the backup.
                EXPECT_EQ(pending->rollbackFailures, (std::vector<std::string>{"dinput8.dll"}));
                EXPECT_EQ(read("dinput8.dll"), "new loader");
                EXPECT_TRUE(fs::exists(ledger.pendingPath(id)));
                Ledger next(game());
                ASSERT_TRUE(next.load());
                const auto undo = next.undoPending(id);
                EXPECT_FALSE(undo.done);
                EXPECT_EQ(undo.left, (std::vector<std::string>{"dinput8.dll"}));
                EXPECT_EQ(read("dinput8.dll"), "new loader");
            }
        }
    }
}

// The replaced file and the new one are hashed at the same time when both
// are large, one after the other when not; either way a file that cannot be
// read fails the installation before anything is written.
TEST_F(PendingInstallTest, LargeReplacedAndNewFilesAreHashedTogether) {
    // Counts the hashes running at once; fails the hash of one path; tells a
    // flush of `flushed` made while a hash runs.
    class HashWatch : public testsupport::ForwardingFileOps {
    public:
        using ForwardingFileOps::ForwardingFileOps;
        fs::path failing;
        fs::path flushed;
        bool waitForTwo = false;
        int most = 0;
        bool flushedWhileHashing = false;

        fileops::Status flushFile(const fs::path& path) override {
            if (path == flushed && waitForTwo && !flushSeen_) {  // the first flush of it
                std::unique_lock<std::mutex> lock(mutex_);
                flushSeen_ = true;
                changed_.wait_for(lock, std::chrono::seconds(20), [&] { return running_ > 0; });
                flushedWhileHashing = flushedWhileHashing || running_ > 0;
            }
            return ForwardingFileOps::flushFile(path);
        }

        fileops::Status hashFile(const fs::path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                                 std::uint64_t* size) override {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                most = std::max(most, ++running_);
                changed_.notify_all();
                // Both hashes must get here before either goes on.
                if (waitForTwo)
                    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return running_ >= 2 || most >= 2; });
            }
            fileops::Status st = path == failing
                                     ? fileops::Status::fromWin32(fileops::Op::hashFile, 23, path)
                                     : ForwardingFileOps::hashFile(path, cancel, digest, size);
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            return st;
        }

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        int running_ = 0;
        bool flushSeen_ = false;
    };
    constexpr std::uint64_t kLarge = kLargeFile;
    const auto make = makeSparseFile;
    for (const bool large : {false, true}) {
        for (const char* failing : {"", "replaced", "new"}) {
            SCOPED_TRACE(std::string(large ? "large, " : "small, ") + "failing: " + failing);
            testsupport::removeTree(game());
            testsupport::removeTree(dir / "mod");
            put("GTA5.exe", "game");
            const std::uint64_t size = large ? kLarge : 4096;
            make(game() / "update" / "big.rpf", size, 'o');
            make(dir / "mod" / "big.rpf", size, 'n');
            fileops::WindowsFileOps real;
            // Hashed by the file layer: a read into a string is slow under the sanitizers.
            const auto hashOf = [&](const fs::path& p) {
                Sha256Digest digest{};
                return real.hashFile(p, nullptr, digest, nullptr) ? sha256ToHex(digest) : std::string();
            };
            const std::string oldHash = hashOf(game() / "update" / "big.rpf");
            HashWatch watch(real);
            watch.waitForTwo = large;
            watch.flushed = dir / "mod" / "big.rpf";
            if (failing == std::string("replaced")) watch.failing = game() / "update" / "big.rpf";
            if (failing == std::string("new")) watch.failing = dir / "mod" / "big.rpf";
            Ledger ledger(watch, game());
            ASSERT_TRUE(ledger.load());
            auto pending = ledger.beginInstall("Pack", InstallType::other, "", "");
            std::error_code ec;
            const bool installed = pending->installFile(dir / "mod" / "big.rpf", "update/big.rpf", ec, true);
            EXPECT_EQ(watch.most, large ? 2 : 1);
            // The file moved into place is flushed while a large one is hashed.
            EXPECT_EQ(watch.flushedWhileHashing, large);
            if (*failing) {
                EXPECT_FALSE(installed);
                EXPECT_EQ(ec, std::make_error_code(std::errc::io_error));
                EXPECT_FALSE(fs::exists(work() / "pending"));
                EXPECT_FALSE(fs::exists(work() / "backup"));
                EXPECT_EQ(hashOf(game() / "update" / "big.rpf"), oldHash);
                EXPECT_TRUE(fs::exists(dir / "mod" / "big.rpf"));
                continue;
            }
            ASSERT_TRUE(installed) << ec.message();
            ASSERT_EQ(pending->record.files.size(), 1u);
            EXPECT_EQ(pending->record.files[0].replacedSha256, oldHash);
            const std::string id = pending->commit();
            ASSERT_FALSE(id.empty());
            EXPECT_EQ(hashOf(work() / "backup" / id / "update" / "big.rpf"), oldHash);
        }
    }
}

// A caller that made the new file itself may hand over its hash, and the
// replaced file's hash made ahead (while it wrote the new one). The hash
// ahead is taken only for the same file, unchanged in size and time; neither
// hash spares the reads that check the disk: a backup that is not the hashed
// content, or a new file that is not the named one, fails the install with
// the game folder as it was.
TEST_F(PendingInstallTest, HashesMadeAheadAreTakenOnlyForTheSameFileAndStillCheckedOnTheDisk) {
    class HashLog : public testsupport::ForwardingFileOps {
    public:
        using ForwardingFileOps::ForwardingFileOps;
        std::vector<fs::path> hashed;
        fileops::Status hashFile(const fs::path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                                 std::uint64_t* size) override {
            hashed.push_back(path);
            return ForwardingFileOps::hashFile(path, cancel, digest, size);
        }
    };
    enum class Then { nothing, rewritten, replacedByAnother };
    struct Row {
        const char* what;
        Then then;                  // done to the target after the hash ahead
        bool forgeAhead;            // the hash ahead names other content
        const char* sourceContent;  // the content whose hash is handed over ("": none)
        bool installed;
        const char* backup;  // its content once installed
        int targetHashes;    // hashes of the target itself
    } rows[] = {
        {"both hashes handed over", Then::nothing, false, "new loader", true, "original loader", 0},
        {"only the hash ahead", Then::nothing, false, "", true, "original loader", 0},
        {"target rewritten after the hash ahead", Then::rewritten, false, "new loader", true, "rewritten loader!", 1},
        {"target replaced by another file of the same size and time", Then::replacedByAnother, false, "new loader",
         true, "ORIGINAL LOADER", 1},
        {"a hash ahead of other content", Then::nothing, true, "new loader", false, "", 0},
        {"a writer's hash of other content", Then::nothing, false, "other loader", false, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::removeTree(game());
        testsupport::removeTree(dir / "mod");
        put("GTA5.exe", "game");
        put("dinput8.dll", "original loader");
        const fs::path source = src("d", "new loader");
        const FolderState before = stateOf(game());
        fileops::WindowsFileOps real;
        HashLog log(real);
        Ledger ledger(log, game());
        ASSERT_TRUE(ledger.load());
        auto pending = ledger.beginInstall("Loader", InstallType::asi, "", "");
        auto ahead = pending->hashAhead("dinput8.dll", nullptr);
        ASSERT_EQ(ahead.sha256, sha256BufferHex("original loader"));
        if (row.forgeAhead) ahead.sha256 = sha256BufferHex("other content!!");
        const fs::path target = game() / "dinput8.dll";
        if (row.then == Then::rewritten) put("dinput8.dll", "rewritten loader!");
        if (row.then == Then::replacedByAnother) {
            const std::int64_t modified = modifiedNsOf(target);
            const fs::path other = put("other.dll", "ORIGINAL LOADER");
            setModifiedNs(other, modified);
            fs::rename(other, target);
        }
        log.hashed.clear();
        std::error_code ec;
        const std::string sourceSha = *row.sourceContent ? sha256BufferHex(row.sourceContent) : "";
        const bool installed = pending->installFile(source, "dinput8.dll", ec, true, {}, &ahead, sourceSha);
        EXPECT_EQ(std::count(log.hashed.begin(), log.hashed.end(), target), row.targetHashes);
        // The source is hashed here only when no hash was handed over.
        EXPECT_EQ(std::count(log.hashed.begin(), log.hashed.end(), source), *row.sourceContent ? 0 : 1);
        if (!row.installed) {
            EXPECT_FALSE(installed);
            EXPECT_EQ(ec, fileops::makeErrorCode(fileops::Errc::wrongContent));
            pending->rollback();
            EXPECT_TRUE(pending->rollbackFailures.empty());
            EXPECT_EQ(stateOf(game()), before);
            continue;
        }
        ASSERT_TRUE(installed) << ec.message();
        ASSERT_EQ(pending->record.files.size(), 1u);
        EXPECT_EQ(pending->record.files[0].replacedSha256, sha256BufferHex(row.backup));
        EXPECT_EQ(pending->record.files[0].sha256, sha256BufferHex("new loader"));
        const std::string id = pending->commit();
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(read("dinput8.dll"), "new loader");
        EXPECT_EQ(testsupport::readAll(work() / "backup" / id / "dinput8.dll"), row.backup);
    }
}

// A large file moved into place over a large one: the linked backup is read
// back while the move reads back the new file, and the rename waits for the
// backup's check. A backup that is not the hashed content (written to after
// the link, size and time kept) refuses the move: the new file is not put in
// place, by a move or a copy.
TEST_F(PendingInstallTest, ALargeBackupIsCheckedBesideTheMoveAndTheRenameWaitsForIt) {
    class BackupWatch : public testsupport::ForwardingFileOps {
    public:
        using ForwardingFileOps::ForwardingFileOps;
        fs::path backupFolder;
        std::function<void(const fs::path&)> beforeBackupHash;
        bool backupHashedDuringMove = false;
        bool renamedBeforeBackupChecked = false;

        fileops::Status hashFile(const fs::path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                                 std::uint64_t* size) override {
            const bool isBackup = path.string().rfind(backupFolder.string(), 0) == 0;
            if (isBackup) {
                std::unique_lock<std::mutex> lock(mutex_);
                // Waits until the move has begun (or for long enough to tell it did not).
                changed_.wait_for(lock, std::chrono::seconds(20), [&] { return moving_; });
                backupHashedDuringMove = moving_;
                if (beforeBackupHash) beforeBackupHash(path);
            }
            fileops::Status st = ForwardingFileOps::hashFile(path, cancel, digest, size);
            if (isBackup) {
                std::lock_guard<std::mutex> lock(mutex_);
                backupDone_ = true;
            }
            return st;
        }
        fileops::Status moveChecked(const fs::path& source, const fs::path& destination, bool replace,
                                    const fileops::MoveCheck& check) override {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                moving_ = true;
            }
            changed_.notify_all();
            fileops::MoveCheck watched = check;
            watched.beforeRename = [&, inner = check.beforeRename]() -> std::error_code {
                const std::error_code ec = inner ? inner() : std::error_code();
                std::lock_guard<std::mutex> lock(mutex_);
                renamedBeforeBackupChecked = !backupDone_;
                return ec;
            };
            return ForwardingFileOps::moveChecked(source, destination, replace, watched);
        }

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool moving_ = false;
        bool backupDone_ = false;
    };
    constexpr std::uint64_t kLarge = kLargeFile;
    const auto make = makeSparseFile;
    for (const bool writtenMeanwhile : {false, true}) {
        SCOPED_TRACE(writtenMeanwhile ? "backup written to after the link" : "as planned");
        testsupport::removeTree(game());
        testsupport::removeTree(dir / "mod");
        put("GTA5.exe", "game");
        const fs::path target = game() / "update" / "big.rpf";
        const fs::path source = dir / "mod" / "big.rpf";
        make(target, kLarge, 'o');
        make(source, kLarge, 'n');
        fileops::WindowsFileOps real;
        const auto hashOf = [&](const fs::path& p) {
            Sha256Digest digest{};
            return real.hashFile(p, nullptr, digest, nullptr) ? sha256ToHex(digest) : std::string();
        };
        const std::string oldHash = hashOf(target), newHash = hashOf(source);
        BackupWatch watch(real);
        Ledger ledger(watch, game());
        ASSERT_TRUE(ledger.load());
        auto pending = ledger.beginInstall("Pack", InstallType::other, "", "");
        watch.backupFolder = ledger.backupFolder(pending->record.id);
        if (writtenMeanwhile) {
            watch.beforeBackupHash = [](const fs::path& backup) {
                const std::int64_t modified = modifiedNsOf(backup);
                std::fstream(backup, std::ios::in | std::ios::out | std::ios::binary) << "HEAD";
                setModifiedNs(backup, modified);
            };
        }
        std::error_code ec;
        const bool installed = pending->installFile(source, "update/big.rpf", ec, true, {}, nullptr, newHash);
        EXPECT_TRUE(watch.backupHashedDuringMove);
        EXPECT_FALSE(watch.renamedBeforeBackupChecked);
        if (writtenMeanwhile) {
            EXPECT_FALSE(installed);
            EXPECT_EQ(ec, fileops::makeErrorCode(fileops::Errc::wrongContent));
            EXPECT_NE(hashOf(target), newHash);
            EXPECT_EQ(hashOf(source), newHash);
            EXPECT_FALSE(fs::exists(watch.backupFolder / "update" / "big.rpf"));
            pending->rollback();
            continue;
        }
        ASSERT_TRUE(installed) << ec.message();
        const std::string id = pending->commit();
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(hashOf(target), newHash);
        EXPECT_EQ(hashOf(work() / "backup" / id / "update" / "big.rpf"), oldHash);
    }
}

TEST_F(PendingInstallTest, FailedCommitUndoesEverything) {
    Ledger first(game());
    ASSERT_TRUE(first.load());
    installMod(first, "Earlier", {{"earlier.asi", "e"}});
    const FolderState before = stateOf(game());
    const std::string ledgerBefore = testsupport::readAll(work() / "installs.json");

    fileops::WindowsFileOps real;
    LedgerSaveRefusing refusing(real);
    Ledger ledger(refusing, game());
    ASSERT_TRUE(ledger.load());
    auto pending = ledger.beginInstall("Mod", InstallType::asi, "", "");
    std::error_code ec;
    ASSERT_TRUE(pending->installFile(src("d", "new"), "dinput8.dll", ec));
    ASSERT_TRUE(pending->installFile(src("a", "a"), "new/a.asi", ec));
    // The ledger's save fails.
    refusing.armed = true;
    EXPECT_EQ(pending->commit(), "");
    EXPECT_EQ(refusing.refused, 1);
    EXPECT_EQ(ledger.installs.size(), 1u);
    EXPECT_EQ(stateOf(game()), before);
    EXPECT_EQ(testsupport::readAll(work() / "installs.json"), ledgerBefore);
    EXPECT_FALSE(fs::exists(work() / "pending"));
    EXPECT_FALSE(fs::exists(work() / "backup" / pending->record.id));
}

TEST_F(PendingInstallTest, RollbackThatCannotRemoveAFileKeepsJournalAndBackups) {
    fileops::WindowsFileOps real;
    testsupport::FaultyFileOps faulty(real);
    Ledger ledger(faulty, game());
    ASSERT_TRUE(ledger.load());
    const FolderState before = stateOf(game());
    std::string id;
    {
        auto pending = ledger.beginInstall("Mod", InstallType::asi, "", "");
        id = pending->record.id;
        std::error_code ec;
        ASSERT_TRUE(pending->installFile(src("d", "new"), "dinput8.dll", ec));
        ASSERT_TRUE(pending->installFile(src("a", "a"), "locked.asi", ec));
        faulty.failAt(fileops::Slot::deleteFile, faulty.calls(fileops::Slot::deleteFile) + 1,
                      fileops::Status::fromWin32(fileops::Op::deleteFile, 32));
        pending->rollback();
        EXPECT_EQ(pending->rollbackFailures, (std::vector<std::string>{"locked.asi"}));
    }
    EXPECT_EQ(read("dinput8.dll"), "original loader");
    EXPECT_TRUE(exists("locked.asi"));
    EXPECT_TRUE(fs::exists(ledger.pendingPath(id)));
    EXPECT_TRUE(fs::exists(work() / "backup" / id / "dinput8.dll"));
    // The next start finishes the undo.
    Ledger next(game());
    ASSERT_TRUE(next.load());
    const auto undo = next.undoPending(id);
    EXPECT_TRUE(undo.done);
    EXPECT_EQ(undo.undone, (std::vector<std::string>{"locked.asi"}));
    EXPECT_EQ(stateOf(game()), before);
    EXPECT_FALSE(fs::exists(work() / "backup"));
}

// Another program (a virus scanner, an indexer) may have a new record open
// for a moment when the journal goes. Where a deleted file keeps its name
// until its last handle closes (Windows without POSIX delete), the records'
// folder cannot go before that: the journal still goes, on commit and on
// rollback alike, once the other handle is closed.
TEST_F(PendingInstallTest, ARecordHeldOpenForAMomentDoesNotKeepTheJournal) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        auto pending = ledger.beginInstall(commit ? "Kept" : "Undone", InstallType::asi, "", "");
        std::error_code ec;
        ASSERT_TRUE(pending->installFile(src(commit ? "k" : "u", "new"), commit ? "kept.asi" : "undone.asi", ec));
        const fs::path record = ledger.pendingRecordsFolder(pending->record.id) / "1.rec";
        int err = 0;
        platform::UniqueFd held = platform::openPath(record, platform::Open::read, err);
        ASSERT_TRUE(held) << err;
        std::thread closer([&held] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            held.reset();
        });
        if (commit)
            EXPECT_EQ(pending->commit(), pending->record.id);
        else
            pending->rollback();
        closer.join();
        EXPECT_TRUE(ledger.loadPending().empty());
        EXPECT_FALSE(fs::exists(ledger.pendingRecordsFolder(pending->record.id)));
        EXPECT_FALSE(fs::exists(work() / "pending"));
        EXPECT_TRUE(exists("kept.asi"));
        EXPECT_FALSE(exists("undone.asi"));
    }
}

TEST_F(PendingInstallTest, GuardedPluginJournalsCommitAndDiscard) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    Ledger::Installation rec = ledger.newInstallation("Plugin", InstallType::corvanePlugin, "1", "x");
    EXPECT_FALSE(Ledger::writeJournal(ledger, rec, ""));
    ASSERT_TRUE(Ledger::writeJournal(ledger, rec, "20250101_000000_beef"));
    const auto journal = nlohmann::json::parse(testsupport::readAll(ledger.pendingPath(rec.id)));
    EXPECT_EQ(journal["journal"], "20250101_000000_beef");
    EXPECT_FALSE(journal.contains("inFlight"));
    const auto pending = ledger.loadPending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].valid);
    EXPECT_EQ(pending[0].journal, "20250101_000000_beef");
    // undoPending leaves such records to their owner.
    EXPECT_FALSE(ledger.undoPending(rec.id).done);
    EXPECT_TRUE(fs::exists(ledger.pendingPath(rec.id)));

    ASSERT_TRUE(ledger.commitRecord(rec));
    EXPECT_FALSE(fs::exists(work() / "pending"));
    ASSERT_TRUE(ledger.load());
    ASSERT_EQ(ledger.installs.size(), 1u);
    EXPECT_FALSE(ledger.installs[0].installedAt.empty());
    // Idempotent: a second call adds nothing.
    ASSERT_TRUE(Ledger::writeJournal(ledger, rec, "20250101_000000_beef"));
    ASSERT_TRUE(ledger.commitRecord(rec));
    ASSERT_TRUE(ledger.load());
    EXPECT_EQ(ledger.installs.size(), 1u);
    EXPECT_FALSE(fs::exists(ledger.pendingPath(rec.id)));

    Ledger::Installation other = ledger.newInstallation("Other", InstallType::ragePlugin, "", "");
    ASSERT_TRUE(Ledger::writeJournal(ledger, other, "20250101_000000_cafe"));
    dir.write("game/.vintrel/backup/" + other.id + "/plugins/x.dll", "old");
    ledger.discardPending(other.id);
    EXPECT_FALSE(fs::exists(work() / "backup"));
    EXPECT_FALSE(fs::exists(work() / "pending"));
}

// How the walks' installation backs up and places the replaced file.
struct WalkMode {
    const char* name;  // of the test case
    bool noLinks;     // every link fails: the backup is a copy
    bool moveSource;  // the replacing file is moved into place
    bool batched = false;  // the files given to installFiles at once: the replaced one and the new ones share a batch
    Prior prior = Prior::none;  // what the ledger holds before, and so how the commit saves it
};
const WalkMode kWalkModes[] = {
    {"LinkedBackup", false, false},
    {"LinkedBackupMovedIntoPlace", false, true},
    {"CopiedBackup", true, false},
    {"NewFilesInABatch", false, false, true},
    {"NewFilesInABatchCopiedBackup", true, false, true},
    {"SavedAsTheFirstChangeRecord", false, false, false, Prior::base},
    {"SavedAsAnAppendedChangeRecord", false, false, false, Prior::changes},
    {"SavedWholeAsTheChangesPassTheirBound", false, false, true, Prior::atBound},
};

// The installation of this test, run in a child through a file layer that
// ends the process at its n-th call (0: never).
int installInChild(const fs::path& game, const fs::path& mod, int crashAt, const WalkMode& mode,
                   int* calls = nullptr) {
    fileops::WindowsFileOps real;
    testsupport::FaultyFileOps faulty(real);
    if (mode.noLinks)
        faulty.failAt(fileops::Slot::linkFile, 1, fileops::Status::fromWin32(fileops::Op::copyFile, 1), true);
    testsupport::CrashingFileOps crashing(faulty, crashAt);
    Ledger ledger(crashing, game);
    if (!ledger.load()) return 2;
    fs::path loader = mod / "d";
    if (mode.moveSource) {  // a file of the installation's own, beside the game folder
        loader = game.parent_path() / "d.staged";
        std::error_code copied;
        fs::remove(loader, copied);  // MinGW-w64's copy_file cannot replace a file
        fs::copy_file(mod / "d", loader, copied);
        if (copied) return 5;
    }
    auto pending = ledger.beginInstall("Crash", InstallType::asi, "1", "");
    std::error_code ec;
    if (mode.batched) {
        std::size_t written = 0;
        if (!pending->installFiles({{loader, "dinput8.dll"},
                                    {mod / "a", "scripts/new/a.asi"},
                                    {mod / "b", "scripts/new/b.asi"},
                                    {mod / "a2", "scripts/new/a.asi"}},
                                   ec, written))
            return 3;
    } else {
        if (!pending->installFile(loader, "dinput8.dll", ec, mode.moveSource)) return 3;
        if (!pending->installFile(mod / "a", "scripts/new/a.asi", ec)) return 3;
    if (!pending->installFile(mod / "b", "scripts/new/b.asi", ec)) return 3;
        if (!pending->installFile(mod / "a2", "scripts/new/a.asi", ec)) return 3;  // written twice
    }
    if (pending->commit().empty()) return 4;
    if (calls) *calls = crashing.calls();
    const bool linked = faulty.calls(fileops::Slot::linkFile) > 0;
    if (linked == mode.noLinks && !mode.noLinks) return 6;  // the walk must cover the link
    return 0;
}

const testsupport::ChildBody kInstallEnded("pending-install-ended", [](const testsupport::ChildArgs& args) {
    return installInChild(fs::path(args.at(0)), fs::path(args.at(1)), std::stoi(args.at(2)),
                          kWalkModes[std::stoul(args.at(3))]);
});

// Each mode is a case of its own, so that sharded runs take them side by side.
class PendingInstallWalk : public PendingInstallTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PendingInstallWalk, KilledAtEveryFileLayerCallIsUndoneExactlyAtTheNextStart) {
    const std::size_t m = GetParam();
    const WalkMode& mode = kWalkModes[m];
    src("d", "new loader");
    src("a", "a first");
    src("b", "b");
    src("a2", "a second");
    const FolderState before = stateOf(game());
    const auto reset = [&] {
        testsupport::removeTree(game());
        fs::create_directories(game());
        put("GTA5.exe", "game");
        put("dinput8.dll", "original loader");
        writePrior(game(), mode.prior);
    };
    const std::string earlier = Ledger::serializeLedger(priorInstalls(mode.prior));
    const std::size_t priorCount = priorInstalls(mode.prior).size();
    reset();
    // Learn how many calls a whole installation makes, on a copy.
    int total = 0;
    {
        testsupport::TempDir probe;
        fs::copy(game(), probe / "game", fs::copy_options::recursive);
        ASSERT_EQ(installInChild(probe / "game", dir / "mod", 0, mode, &total), 0);
        ASSERT_GT(total, 40);
    }
    FolderState after;
    {
        testsupport::TempDir probe;
        fs::copy(game(), probe / "game", fs::copy_options::recursive);
        ASSERT_EQ(installInChild(probe / "game", dir / "mod", 0, mode), 0);
        after = stateOf(probe / "game");
        // The walk covers the save it names.
        EXPECT_EQ(fs::exists(probe / "game" / ".vintrel" / "installs.json.changes"),
                  mode.prior == Prior::base || mode.prior == Prior::changes);
    }
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("crash at call " + std::to_string(n));
        reset();
        const auto end = testsupport::runChild(
            kInstallEnded, {game().string(), (dir / "mod").string(), std::to_string(n), std::to_string(m)});
        ASSERT_TRUE(end.crashed()) << end.exitCode;
        // The next start.
        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        ASSERT_GE(ledger.installs.size(), priorCount);
        ASSERT_LE(ledger.installs.size(), priorCount + 1);
        EXPECT_EQ(Ledger::serializeLedger({ledger.installs.begin(), ledger.installs.begin() + priorCount}), earlier);
        const bool committed = ledger.installs.size() > priorCount;
        for (const auto& record : ledger.loadPending()) {
            ASSERT_TRUE(record.valid);
            const auto undo = ledger.undoPending(record.id);
            EXPECT_TRUE(undo.done);
            EXPECT_TRUE(undo.left.empty());
        }
        EXPECT_TRUE(ledger.loadPending().empty());
        EXPECT_TRUE(ledger.removeStaleSideFiles());
        if (committed) {
            EXPECT_EQ(stateOf(game()), after);
            EXPECT_EQ(testsupport::readAll(work() / "backup" / ledger.installs.back().id / "dinput8.dll"),
                      "original loader");
        } else {
            EXPECT_EQ(stateOf(game()), before);
            EXPECT_FALSE(fs::exists(work() / "backup"));
        }
        EXPECT_FALSE(fs::exists(work() / "pending"));
        EXPECT_FALSE(fs::exists(work() / "installs.json.tmp"));
        EXPECT_FALSE(fs::exists(work() / "installs.json.changes.tmp"));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PendingInstallWalk, ::testing::Range<std::size_t>(0, std::size(kWalkModes)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return std::string(kWalkModes[info.param].name); });

}  // namespace
