// Targeted safety snapshots: records byte for byte, the readers' rules,
// making with every failure code, links on the way, kills at every call, the
// checks before apply and undo, listing and pruning.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/sha256.h"
#include "platform/pathrules.h"
#include "snapshots/safetysnap.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "support/links.h"
#include "support/tempdir.h"
#include "txn/tx_records.h"

namespace fs = std::filesystem;
using safetysnap::ApprovalIdentity;
using safetysnap::Json;
using testsupport::readAll;

namespace {

// Both are 64 lower-case hex digits, the shape of a SHA-256 in hex. They are made of letters so
// that asciiUpper gives another spelling of the same value, and they differ so that a mix-up of
// the two shows.
const std::string kInst(64, 'a');
const std::string kAppr(64, 'b');

std::string hexOf(const std::string& s) { return sha256BufferHex(s); }

txengine::Step step(txengine::StepType type, const std::string& path, const std::string& before,
                    const std::string& after) {
    txengine::Step s;
    s.type = type;
    s.path = path;
    // A create has no earlier file and a remove has no later one, so that side keeps its defaults,
    // an empty hash and size 0, as the plan text in the digest test shows. Content passed for the
    // unused side has no effect.
    if (type != txengine::StepType::create) {
        s.before = hexOf(before);
        s.beforeSize = before.size();
    }
    if (type != txengine::StepType::remove) {
        s.after = hexOf(after);
        s.afterSize = after.size();
    }
    return s;
}

// The scene's change: one file replaced, one made, one removed.
txengine::Plan scenePlan() {
    // The sizes explain numbers further down: "old a" is 5 bytes and "bee" is 3, so a snapshot
    // copies 8 bytes in 2 files and records new/c.txt as absent. Tests reach steps by index and
    // swap 0 with 2, so the order matters.
    txengine::Plan plan;
    plan.id = "20250314_093005_ab12";
    plan.steps.push_back(step(txengine::StepType::replace, "data/a.txt", "old a", "new a"));
    plan.steps.push_back(step(txengine::StepType::create, "new/c.txt", "", "cee"));
    plan.steps.push_back(step(txengine::StepType::remove, "b.bin", "bee", ""));
    return plan;
}

struct Scene {
    testsupport::TempDir dir;
    fs::path game = dir / "game";
    fs::path snaps = dir / "snaps";
    fileops::WindowsFileOps real;
    txengine::Plan plan = scenePlan();

    // Makes the two files that the plan expects, but not snaps: nothingLeft takes the absence of
    // that folder as proof that a failed make cleaned up after itself.
    Scene() {
        fs::create_directories(game);
        dir.write("game/data/a.txt", "old a");
        dir.write("game/b.bin", "bee");
    }
    fs::path change() const { return snaps / "_repair" / plan.id; }
    safetysnap::MakeResult make(fileops::FileOps& ops, const ApprovalIdentity& id = {kInst, kAppr}) {
        return safetysnap::make(ops, game, snaps, plan, id, 1700000000);
    }
    safetysnap::MakeResult make() { return make(real); }
};

// Answers freeSpace with a set number.
class FreeSpaceOps : public testsupport::ForwardingFileOps {
public:
    using ForwardingFileOps::ForwardingFileOps;
    std::uint64_t free = 0;
    fileops::Status freeSpace(const fileops::Path&, std::uint64_t& bytes) override {
        bytes = free;
        return fileops::Status::ok();
    }
};

// Means something only in a scene that did not create snaps itself. A test that makes the folder
// first has to check for _repair instead.
bool nothingLeft(const Scene& s) { return !fs::exists(s.snaps); }

}  // namespace

TEST(SafetySnapDigest, CanonicalTextAndItsRules) {
    Scene s;
    const std::string a = hexOf("old a"), an = hexOf("new a"), c = hexOf("cee"), b = hexOf("bee");
    // One line names the kind and format, one the transaction, then comes one line per step: type,
    // path, hash and size before, hash and size after, split by tabs. The unused side is still
    // written, as an empty hash and 0, so each step has six fields.
    const std::string expected = "vintrel-repair-plan\t1\n20250314_093005_ab12\n"
                                 "replace\tdata/a.txt\t" + a + "\t5\t" + an + "\t5\n"
                                 "create\tnew/c.txt\t\t0\t" + c + "\t3\n"
                                 "remove\tb.bin\t" + b + "\t3\t\t0\n";
    EXPECT_EQ(safetysnap::planText(s.plan), expected);
    EXPECT_EQ(safetysnap::planDigest(s.plan), hexOf(expected));

    txengine::Plan upperHex = s.plan;
    // Hash letters are brought to one case before the digest is made, so both spellings are one
    // plan. Path letters and the order of steps are kept, so the two later changes each give
    // another digest, and a snapshot made for one plan does not fit the other.
    upperHex.steps[0].before = platform::asciiUpper(upperHex.steps[0].before);
    EXPECT_EQ(safetysnap::planDigest(upperHex), safetysnap::planDigest(s.plan));
    txengine::Plan upperPath = s.plan;
    upperPath.steps[0].path = "Data/a.txt";
    EXPECT_NE(safetysnap::planDigest(upperPath), safetysnap::planDigest(s.plan));
    txengine::Plan swapped = s.plan;
    std::swap(swapped.steps[0], swapped.steps[2]);
    EXPECT_NE(safetysnap::planDigest(swapped), safetysnap::planDigest(s.plan));
}

TEST(SafetySnapRecords, OwnerAndManifestByteForByte) {
    Scene s;
    const auto made = s.make();
    ASSERT_TRUE(made.ok) << safetysnap::describeMake(made);
    EXPECT_EQ(made.filesCopied, 2u);
    EXPECT_EQ(made.filesAbsent, 1u);
    EXPECT_EQ(made.bytesCopied, 8u);
    EXPECT_EQ(made.folder, s.change());

    // The checksum is the SHA-256 of the compact text with sorted keys and without the checksum
    // member. The file is then written with one space per level and a line break at the end, so
    // hashing the file's bytes does not give the checksum.
    const std::string ownerBody = "{\"created\":1700000000,\"files\":[\"data/a.txt\",\"b.bin\"],\"format\":1,"
                                  "\"installation\":\"" + kInst + "\",\"kind\":\"vintrel-repair-snapshot-owner\","
                                  "\"transaction\":\"20250314_093005_ab12\"}";
    const std::string ownerText = "{\n \"checksum\": \"" + hexOf(ownerBody) + "\",\n \"created\": 1700000000,\n"
                                  " \"files\": [\n  \"data/a.txt\",\n  \"b.bin\"\n ],\n \"format\": 1,\n"
                                  " \"installation\": \"" + kInst + "\",\n"
                                  " \"kind\": \"vintrel-repair-snapshot-owner\",\n"
                                  " \"transaction\": \"20250314_093005_ab12\"\n}\n";
    EXPECT_EQ(readAll(s.change() / "owner.json"), ownerText);

    const std::string a = hexOf("old a"), b = hexOf("bee");
    // The manifest lists all three paths in plan order, while the owner record lists just the two
    // copied files. An absent entry has no size and no hash.
    const std::string manBody =
        "{\"approval\":\"" + kAppr + "\",\"created\":1700000000,\"files\":["
        "{\"path\":\"data/a.txt\",\"sha256\":\"" + a + "\",\"size\":5,\"state\":\"present\"},"
        "{\"path\":\"new/c.txt\",\"state\":\"absent\"},"
        "{\"path\":\"b.bin\",\"sha256\":\"" + b + "\",\"size\":3,\"state\":\"present\"}],"
        "\"format\":1,\"installation\":\"" + kInst + "\",\"kind\":\"vintrel-repair-snapshot\",\"plan\":\"" +
        safetysnap::planDigest(s.plan) + "\",\"transaction\":\"20250314_093005_ab12\"}";
    const std::string manText =
        "{\n \"approval\": \"" + kAppr + "\",\n \"checksum\": \"" + hexOf(manBody) + "\",\n \"created\": 1700000000,\n"
        " \"files\": [\n  {\n   \"path\": \"data/a.txt\",\n   \"sha256\": \"" + a + "\",\n   \"size\": 5,\n"
        "   \"state\": \"present\"\n  },\n  {\n   \"path\": \"new/c.txt\",\n   \"state\": \"absent\"\n  },\n"
        "  {\n   \"path\": \"b.bin\",\n   \"sha256\": \"" + b + "\",\n   \"size\": 3,\n   \"state\": \"present\"\n  }\n"
        " ],\n \"format\": 1,\n \"installation\": \"" + kInst + "\",\n \"kind\": \"vintrel-repair-snapshot\",\n"
        " \"plan\": \"" + safetysnap::planDigest(s.plan) + "\",\n \"transaction\": \"20250314_093005_ab12\"\n}\n";
    EXPECT_EQ(readAll(s.change() / "repair.json"), manText);
    EXPECT_EQ(readAll(s.change() / "files/data/a.txt"), "old a");
    EXPECT_EQ(readAll(s.change() / "files/b.bin"), "bee");
    EXPECT_FALSE(fs::exists(s.change() / "files/new"));
}

namespace {

// Writes a sealed record made from `object` into a snapshot folder.
void writeSealed(const fs::path& folder, const std::string& name, Json object) {
    fs::create_directories(folder);
    // The object is taken by value because serializeWithChecksum puts the checksum into the object
    // it is given, and the caller's should stay unsealed. The stream is a temporary, so the file
    // is closed at the end of this statement, before a reader opens it.
    std::ofstream(folder / name, std::ios::binary) << safetysnap::serializeWithChecksum(object);
}

Json sampleManifest() {
    Json m = Json::object();
    m["kind"] = "vintrel-repair-snapshot";
    m["format"] = 1;
    m["transaction"] = "t1";
    m["plan"] = std::string(64, 'c');
    m["installation"] = kInst;
    m["approval"] = kAppr;
    m["created"] = 5;
    m["files"] = Json::array({Json{{"path", "a/b.c"}, {"state", "present"}, {"size", 1}, {"sha256", std::string(64, 'd')}},
                              Json{{"path", "n.txt"}, {"state", "absent"}}});
    return m;
}

}  // namespace

TEST(SafetySnapRecords, ReaderTable) {
    testsupport::TempDir dir;
    fileops::WindowsFileOps ops;
    // The text in what labels a failure and is also the folder name, so it must be unique and
    // legal as one. change edits the manifest before it is sealed, and reason is the expected
    // readManifest number, with 0 for a good record.
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        int reason;
    };
    // As each manifest is sealed after its change, the checksum fits, and reason 6 comes from the
    // rule that is broken. Paths are compared without letter case, so A/B.C doubles a/b.c. An
    // extra member at the top is accepted, but not one that nests too deep.
    const std::vector<Case> cases = {
        {"valid", [](Json&) {}, 0},
        {"format 1.0", [](Json& m) { m["format"] = 1.0; }, 6},
        {"size -1", [](Json& m) { m["files"][0]["size"] = -1; }, 6},
        {"size fraction", [](Json& m) { m["files"][0]["size"] = 1.5; }, 6},
        {"absent with size", [](Json& m) { m["files"][1]["size"] = 0; }, 6},
        {"empty files", [](Json& m) { m["files"] = Json::array(); }, 6},
        {"duplicate paths", [](Json& m) { m["files"][1]["path"] = "A/B.C"; }, 6},
        {"upper-case digest", [](Json& m) { m["plan"] = std::string(64, 'C'); }, 6},
        {"bad state", [](Json& m) { m["files"][1]["state"] = "gone"; }, 6},
        {"unsafe path", [](Json& m) { m["files"][1]["path"] = "../x"; }, 6},
        {"extra member", [](Json& m) { m["note"] = "kept"; }, 0},
        {"deep member", [](Json& m) {
             Json deep = Json::array();
             for (int i = 0; i < 20; ++i) deep = Json::array({deep});
             m["note"] = deep;
         }, 6},
    };
    for (const Case& c : cases) {
        Json m = sampleManifest();
        c.change(m);
        const fs::path folder = dir / c.what;
        writeSealed(folder, "repair.json", m);
        const auto read = safetysnap::readManifest(ops, folder);
        EXPECT_EQ(read.reason, c.reason) << c.what;
        EXPECT_EQ(read.ok, c.reason == 0) << c.what;
    }

    // Re-indented with tabs and reordered: still valid; one digit changed: damaged.
    Json m = sampleManifest();
    safetysnap::serializeWithChecksum(m);
    // Builds the same record by hand with another key order and other white space. The reader
    // accepts it because the checksum covers the parsed content in its canonical form, not the
    // bytes of the file.
    std::string reordered = "{\n\t\"files\":" + m["files"].dump() + ",\n\t\"checksum\": \"" +
                            m["checksum"].get<std::string>() + "\"";
    for (const char* key : {"transaction", "plan", "kind", "installation", "format", "created", "approval"})
        reordered += ",\n\t\"" + std::string(key) + "\": " + m[key].dump();
    reordered += "}";
    fs::create_directories(dir / "reordered");
    std::ofstream(dir / "reordered/repair.json", std::ios::binary) << reordered;
    EXPECT_TRUE(safetysnap::readManifest(ops, dir / "reordered").ok);
    std::string changed = reordered;
    // The 12 characters are exactly "created": 5, so the text stays valid JSON with a legal value,
    // and just the checksum can reveal the change.
    changed.replace(changed.find("\"created\": 5"), 12, "\"created\": 6");
    std::ofstream(dir / "reordered/repair.json", std::ios::binary | std::ios::trunc) << changed;
    EXPECT_EQ(safetysnap::readManifest(ops, dir / "reordered").reason, 6);
    std::string upperSum = reordered;
    const std::string sum = m["checksum"].get<std::string>();
    upperSum.replace(upperSum.find(sum), 64, platform::asciiUpper(sum));
    std::ofstream(dir / "reordered/repair.json", std::ios::binary | std::ios::trunc) << upperSum;
    EXPECT_EQ(safetysnap::readManifest(ops, dir / "reordered").reason, 6);

    // The size limit: 4,194,304 bytes are read, one more is refused as unreadable.
    for (std::uint64_t size : {std::uint64_t{4194304}, std::uint64_t{4194305}}) {
        Json big = sampleManifest();
        big["pad"] = "";
        std::string text = safetysnap::serializeWithChecksum(big);
        big.erase("checksum");
        // The text with an empty pad is measured first, and the pad then gets the missing bytes.
        // This lands on the exact size because x needs no escape in JSON and the checksum is 64
        // digits whatever the content.
        const std::size_t grow = size - text.size();
        big["pad"] = std::string(grow, 'x');
        text = safetysnap::serializeWithChecksum(big);
        ASSERT_EQ(text.size(), size);
        fs::create_directories(dir / "big");
        std::ofstream(dir / "big/repair.json", std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(safetysnap::readManifest(ops, dir / "big").reason, size == 4194304 ? 0 : 5) << size;
    }
    EXPECT_EQ(safetysnap::readManifest(ops, dir / "none").reason, 2);

    // Owner records: an empty list is fine, a seventh member is not.
    Json owner = safetysnap::buildOwner("t1", kInst, 5, {});
    writeSealed(dir / "o1", "owner.json", owner);
    EXPECT_TRUE(safetysnap::readOwner(ops, dir / "o1").ok);
    owner = safetysnap::buildOwner("t1", kInst, 5, {"a"});
    owner["extra"] = 1;
    writeSealed(dir / "o2", "owner.json", owner);
    EXPECT_FALSE(safetysnap::readOwner(ops, dir / "o2").ok);
    const auto missing = safetysnap::readOwner(ops, dir / "o3");
    EXPECT_TRUE(missing.missing);
}

TEST(SafetySnapRecords, PathAndIdRules) {
    // The refused forms are rooted paths, empty or dot parts, backslash, colon, a dot or space at
    // the end of a part, bytes that are not UTF-8, and Windows device names. A device name counts
    // in either letter case, with an extension, with a space before the extension, and with a
    // superscript digit as in the lpt entry.
    for (const char* p : {"/a", "a/", "a//b", "a/./b", "../a", "a\\b", "c:a", "a/con.txt", "a/file.", "a/file ",
                          "a/COM9", "a/lpt\xC2\xB9", "NUL", "aux.json", "con .txt", "bad\xff"})
        EXPECT_FALSE(safetysnap::isSafeRelativePath(p)) << p;
    // Only a whole device name is refused. COM9 is one, com10 is not, and com, console and nul_
    // merely look similar.
    for (const char* p : {"a/b.c", "scripts/com10.dll", "plugins/x y.dll", "com", "console", "nul_"})
        EXPECT_TRUE(safetysnap::isSafeRelativePath(p)) << p;
    // The id becomes a folder name below _repair. A leading underscore or dash, a dot and a length
    // of 65 are refused, while letters, digits and an inner underscore or dash pass.
    for (const std::string id : {std::string(), std::string("_a"), std::string("-a"), std::string("a.b"),
                                 std::string(65, 'a')})
        EXPECT_FALSE(safetysnap::isSafeTransactionId(id)) << id;
    EXPECT_TRUE(safetysnap::isSafeTransactionId("20250314_093005_ab12"));
    EXPECT_TRUE(safetysnap::isSafeTransactionId("A-1"));
}

TEST(SafetySnapFolders, ContainmentRule) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "Game/sub");
    // Letter case and a slash at the end do not count, but whole path parts do: Games begins with
    // Game as text and is still a different folder.
    EXPECT_TRUE(safetysnap::isInsideOrSame(dir / "Game/sub", dir / "GAME/"));
    EXPECT_TRUE(safetysnap::isInsideOrSame(dir / "Game", dir / "Game"));
    EXPECT_FALSE(safetysnap::isInsideOrSame(dir / "Games", dir / "Game"));
}

TEST(SafetySnapMake, EveryCodeWithItsText) {
    {
        Scene s;
        s.plan.id = "_bad";
        const auto r = s.make();
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(safetysnap::describeMake(r),
                  "The safety snapshot for the change could not be made from this request.\n"
                  "Nothing in the game folder was changed.");
        EXPECT_TRUE(nothingLeft(s));
    }
    {
        Scene s;
        s.snaps = s.game / "snaps";
        EXPECT_EQ(s.make().code, 1);
        EXPECT_FALSE(fs::exists(s.snaps));
    }
    {
        Scene s;
        // Upper-case ids are accepted. The second make finds the change folder taken and gives 2
        // without touching the first snapshot, which may be the only copy of the old files once a
        // change is applied.
        const auto upper = s.make(s.real, ApprovalIdentity{platform::asciiUpper(kInst), platform::asciiUpper(kAppr)});
        ASSERT_TRUE(upper.ok);
        const std::string before = readAll(s.change() / "repair.json");
        const auto again = s.make();
        EXPECT_EQ(again.code, 2);
        EXPECT_EQ(readAll(s.change() / "repair.json"), before);
        EXPECT_TRUE(safetysnap::readManifest(s.real, s.change()).ok);
    }
    for (std::uint64_t delta : {0, 1}) {
        Scene s;
        FreeSpaceOps ops(s.real);
        // The sum is the smallest amount that make accepts: one byte less gives 3, and no folder
        // is left behind.
        ops.free = 1114112 + 4096 + 4096 - delta;
        const auto r = s.make(ops);
        EXPECT_EQ(r.code, delta == 0 ? 0 : 3) << delta;
        if (delta) {
            EXPECT_TRUE(nothingLeft(s));
            EXPECT_EQ(safetysnap::describeMake(r),
                      "There is not enough free space for the safety snapshot.\nNothing in the game folder was changed.");
        }
    }
    {
        Scene s;
        // The new text is also 5 bytes long, so the size cannot show the change; the hash has to.
        s.dir.write("game/data/a.txt", "OLD A");
        const auto r = s.make();
        EXPECT_EQ(r.code, 4);
        EXPECT_EQ(safetysnap::describeMake(r),
                  "A file has changed since the change was prepared, so no safety snapshot was made: data/a.txt\n"
                  "Nothing in the game folder was changed.");
        EXPECT_TRUE(nothingLeft(s));
    }
    {
        Scene s;
        fs::remove(s.game / "b.bin");
        const auto r = s.make();
        EXPECT_EQ(r.code, 4);
        EXPECT_EQ(r.path, "b.bin");
        EXPECT_TRUE(nothingLeft(s));
    }
    {
        Scene s;
        // With snaps there beforehand, the cleanup must take away only _repair, which make added,
        // and leave the folder that it found. Code 5 means that a file already stands where the
        // plan makes a new one.
        fs::create_directories(s.snaps);
        s.dir.write("game/new/c.txt", "already");
        const auto r = s.make();
        EXPECT_EQ(r.code, 5);
        EXPECT_EQ(r.path, "new/c.txt");
        EXPECT_TRUE(fs::exists(s.snaps));
        EXPECT_FALSE(fs::exists(s.snaps / "_repair"));
    }
    {
        // A file written while it is copied.
        Scene s;
        bool written = false;
        // The hook is called as pieces are read. The filter limits it to a.txt, and written limits
        // it to one time, so the file grows once while make is reading it. That gives 8, apart
        // from 4 for a file that differed from the start.
        s.real.readPieceHook = [&](const fileops::Path& p, std::uint64_t) {
            if (written || p.filename() != "a.txt") return;
            written = true;
            std::ofstream(p, std::ios::app) << "more";
        };
        const auto r = s.make();
        EXPECT_EQ(r.code, 8);
        EXPECT_EQ(r.path, "data/a.txt");
        EXPECT_TRUE(nothingLeft(s));
    }
    {
        Scene s;
        testsupport::FaultyFileOps ops(s.real);
        // 112 is the Windows error for a full disk. It strikes at the second new file, when one is
        // already written, so the check below also shows that a half-made snapshot is taken away.
        ops.failAt(fileops::Slot::writeNewFile, 2, fileops::Status::fromWin32(fileops::Op::writeNewFile, 112));
        const auto r = s.make(ops);
        EXPECT_EQ(r.code, 6);
        EXPECT_NE(safetysnap::describeMake(r).find("\n"), std::string::npos);
        EXPECT_TRUE(nothingLeft(s));
    }
    {
        Scene s;
        testsupport::FaultyFileOps ops(s.real);
        ops.failAt(fileops::Slot::hashFile, 1, fileops::Status::fromWin32(fileops::Op::hashFile, 23));
        EXPECT_EQ(s.make(ops).code, 7);
        EXPECT_TRUE(nothingLeft(s));
    }
}

namespace {

// The hook is a plain function without captures, so it gets its paths from globals. An empty
// gSwapTarget means that there is nothing to swap.
fs::path gSwapTarget;
fs::path gSwapWith;
void swapOnWalk(const fs::path& target) {
    // Looks for the target's last path part anywhere in the walked path. Clearing the target at
    // the end makes the swap happen once; a second rename would move the link that was just put
    // there.
    if (gSwapTarget.empty() || target.string().find(gSwapTarget.filename().string()) == std::string::npos) return;
    fs::rename(gSwapTarget, gSwapTarget.string() + ".moved");
    ASSERT_TRUE(testsupport::makeLink(gSwapWith, gSwapTarget));
    gSwapTarget.clear();
}

}  // namespace

TEST(SafetySnapLinks, NothingThroughALink) {
    {
        // "_repair" is a link: error 8, nothing created inside its target.
        Scene s;
        fs::create_directories(s.snaps);
        fs::create_directories(s.dir / "elsewhere");
        ASSERT_TRUE(testsupport::makeLink(s.dir / "elsewhere", s.snaps / "_repair"));
        const auto r = s.make();
        EXPECT_EQ(r.code, 6);
        // The status tells that what stands at the path is not the folder that make checked for.
        // Stopping there keeps it from writing through the link, which the empty target confirms.
        EXPECT_TRUE(testsupport::hasFileopsValue(r.status, fileops::Errc::notTheCheckedItem));
        EXPECT_TRUE(fs::is_empty(s.dir / "elsewhere"));
    }
    {
        // A change folder swapped for a link while pruning walks into it.
        Scene s;
        ASSERT_TRUE(s.make().ok);
        // The victim folder has the same names as the snapshot's files, so a removal that followed
        // the link by name would delete these.
        fs::create_directories(s.dir / "victim/files/data");
        s.dir.write("victim/files/data/a.txt", "keep");
        s.dir.write("victim/files/b.bin", "keep");
        safetysnap::RepairFolder root;
        ASSERT_TRUE(safetysnap::openRepairFolder(s.real, s.snaps, false, root));
        gSwapTarget = s.change() / "files";
        gSwapWith = s.dir / "victim/files";
        safetysnap::setWalkHook(&swapOnWalk);
        // The walk opened "files" before the swap, so the deletion goes to the held real folder.
        std::uint64_t freed = 0;
        fileops::Status st;
        safetysnap::removeSnapshot(s.real, root, s.change(), {"data/a.txt", "b.bin"}, freed, st);
        safetysnap::setWalkHook(nullptr);
        EXPECT_EQ(readAll(s.dir / "victim/files/data/a.txt"), "keep");
        EXPECT_EQ(readAll(s.dir / "victim/files/b.bin"), "keep");
    }
    {
        // A folder below a change folder that is a link stops the removal with 6.
        Scene s;
        ASSERT_TRUE(s.make().ok);
        // The real folder moves out and a link to it takes its place. The bytes behind the link
        // are the right ones, yet the removal must stop, since it may delete only below its own
        // folder.
        fs::rename(s.change() / "files/data", s.dir / "data.moved");
        ASSERT_TRUE(testsupport::makeLink(s.dir / "data.moved", s.change() / "files/data"));
        safetysnap::RepairFolder root;
        ASSERT_TRUE(safetysnap::openRepairFolder(s.real, s.snaps, false, root));
        std::uint64_t freed = 0;
        fileops::Status st;
        EXPECT_EQ(safetysnap::removeSnapshot(s.real, root, s.change(), {"data/a.txt", "b.bin"}, freed, st), 6);
        EXPECT_EQ(readAll(s.dir / "data.moved/a.txt"), "old a");
    }
}

// In the scene under args[1], ends the process before file call args[2] of
//   "make"   the making of the scene's change snapshot,
//   "prune"  a prune of its settled snapshots older than 30 days.
const testsupport::ChildBody kSceneEnded("safetysnap-ended", [](const testsupport::ChildArgs& args) {
    const fs::path root(args.at(1));
    fileops::WindowsFileOps real;
    testsupport::CrashingFileOps ops(real, std::stoi(args.at(2)));
    // Returning at all means that the kill point was not reached. The parent asks for a crash, so
    // each exit code here fails the test.
    if (args.at(0) == "make")
        return safetysnap::make(ops, root / "game", root / "snaps", scenePlan(), {kInst, kAppr}, 1700000000).ok ? 0 : 1;
    std::unique_ptr<txengine::Engine> e;
    // The engine is opened on the real layer, so the calls made to open it are not counted as kill
    // points of the prune.
    if (txengine::Engine::open(real, root / "game", e).kind != 0) return 2;
    safetysnap::prune(ops, *e, root / "snaps", kInst, 30, 1800000000);
    return 0;
});

TEST(SafetySnapMake, KilledAtEveryCallLeavesNothingThatPasses) {
    Scene probe;
    testsupport::CrashingFileOps counter(probe.real, 0);
    ASSERT_TRUE(probe.make(counter).ok);
    const int calls = counter.calls();
    ASSERT_GT(calls, 10);
    for (int n = 1; n <= calls; ++n) {
        Scene s;
        const auto end = testsupport::runChild(kSceneEnded, {"make", s.dir.path().string(), std::to_string(n)});
        ASSERT_TRUE(end.crashed()) << n;
        const auto m = safetysnap::readManifest(s.real, s.change());
        const auto check = safetysnap::checkForApproval(s.real, s.game, s.change(), s.plan, {kInst, kAppr});
        // A readable manifest must mean whole copies, so it has to be written after them. A kill
        // before that leaves a folder that the check refuses, however many copies it holds.
        if (m.ok) {
            EXPECT_EQ(readAll(s.change() / "files/data/a.txt"), "old a") << n;
            EXPECT_EQ(readAll(s.change() / "files/b.bin"), "bee") << n;
            EXPECT_TRUE(check.ok) << n;
        } else {
            EXPECT_FALSE(check.ok) << n;
        }
    }
}

TEST(SafetySnapCheck, ApprovalReasonsAndTexts) {
    Scene s;
    ASSERT_TRUE(s.make().ok);
    const ApprovalIdentity id{kInst, kAppr};
    EXPECT_TRUE(safetysnap::checkForApproval(s.real, s.game, s.change(), s.plan, id).ok);
    EXPECT_EQ(safetysnap::checkForApproval(s.real, s.game, s.change(), s.plan, {kInst, std::string(64, 'c')}).reason, 7);

    std::string approval;
    std::int64_t created = 0;
    // An undo is not given an approval to compare. It hands back the one in the manifest and the
    // time of making through the optional pointers.
    const auto undo = safetysnap::checkForUndo(s.real, s.game, s.change(), s.plan, kInst, &approval, &created);
    EXPECT_TRUE(undo.ok);
    EXPECT_EQ(approval, kAppr);
    EXPECT_EQ(created, 1700000000);

    // A created file that appeared meanwhile counts for an approval, not for an undo.
    s.dir.write("game/new/c.txt", "x");
    auto r = safetysnap::checkForApproval(s.real, s.game, s.change(), s.plan, id);
    EXPECT_EQ(r.reason, 4);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0].reason, 5);
    EXPECT_TRUE(safetysnap::checkForUndo(s.real, s.game, s.change(), s.plan, kInst).ok);
    fs::remove(s.game / "new/c.txt");

    // A copy changed and one removed.
    s.dir.write("snaps/_repair/20250314_093005_ab12/files/data/a.txt", "old A");
    fs::remove(s.change() / "files/b.bin");
    r = safetysnap::checkForApproval(s.real, s.game, s.change(), s.plan, id);
    EXPECT_EQ(r.reason, 4);
    EXPECT_EQ(safetysnap::describeCheck(r),
              "The safety snapshot does not hold every file that this change touches. Nothing was changed.\n"
              "  data/a.txt - has other content in the snapshot\n"
              "  b.bin - is not in the snapshot");

    // The files and hashes are the same, but the order changes the plan digest, and the manifest
    // belongs to the first digest. The copies are still damaged here, so 7 instead of 4 shows that
    // the plan is compared before the copies.
    txengine::Plan reordered = s.plan;
    std::swap(reordered.steps[0], reordered.steps[2]);
    EXPECT_EQ(safetysnap::checkForApproval(s.real, s.game, s.change(), reordered, id).reason, 7);
    fs::remove(s.change() / "repair.json");
    EXPECT_EQ(safetysnap::checkForApproval(s.real, s.game, s.change(), s.plan, id).reason, 2);
    // Neither folder exists, yet the answer is not 1 for a missing one: the place is judged first,
    // with 7 for a parent other than _repair and 3 for a place inside the game folder.
    EXPECT_EQ(safetysnap::checkForApproval(s.real, s.game, s.snaps / "other" / s.plan.id, s.plan, id).reason, 7);
    EXPECT_EQ(safetysnap::checkForApproval(s.real, s.game, s.game / "_repair" / s.plan.id, s.plan, id).reason, 3);
}

// The copies are read only through real folders: a link in place of "files",
// or of a folder below it, never lets the game files (or any other files)
// stand in as the safety copies.
TEST(SafetySnapCheck, ChecksNeverReadThroughALink) {
    struct Case {
        const char* name;
        const char* replaced;  // below the change folder
        bool toGame;           // the link points at the game folder itself
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        {"files is a link to the game folder", "files", true, {"data/a.txt", "b.bin"}},
        {"files is a link to an identical copy", "files", false, {"data/a.txt", "b.bin"}},
        {"a folder below files is a link", "files/data", false, {"data/a.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        ASSERT_TRUE(s.make().ok);
        const fs::path place = s.change() / c.replaced;
        fs::path target = s.dir / "copy";
        fs::rename(place, target);
        // The game folder still holds the old files, so reading through this link would give the
        // right bytes and hashes. The check would then pass with no copy at all, and the change
        // would overwrite the only originals.
        if (c.toGame) target = c.replaced == std::string("files") ? s.game : s.game / "data";
        ASSERT_TRUE(testsupport::makeLink(target, place));
        const ApprovalIdentity id{kInst, kAppr};
        for (const bool undo : {false, true}) {
            const auto r = undo ? safetysnap::checkForUndo(s.real, s.game, s.change(), s.plan, kInst)
                                : safetysnap::checkForApproval(s.real, s.game, s.change(), s.plan, id);
            EXPECT_FALSE(r.ok) << undo;
            EXPECT_EQ(r.reason, 4) << undo;
            std::vector<std::string> refused;
            for (const auto& p : r.problems) {
                EXPECT_EQ(p.reason, 1) << p.path;
                refused.push_back(p.path);
            }
            EXPECT_EQ(refused, c.refused) << undo;
            EXPECT_NE(safetysnap::describeCheck(r).find("is not a file in the snapshot"), std::string::npos);
        }
    }
    {
        // "_repair" itself a link: there is no safety snapshot to rely on.
        Scene s;
        ASSERT_TRUE(s.make().ok);
        fs::rename(s.snaps / "_repair", s.dir / "moved");
        ASSERT_TRUE(testsupport::makeLink(s.dir / "moved", s.snaps / "_repair"));
        EXPECT_EQ(safetysnap::checkForApproval(s.real, s.game, s.change(), s.plan, {kInst, kAppr}).reason, 1);
        EXPECT_EQ(safetysnap::checkForUndo(s.real, s.game, s.change(), s.plan, kInst).reason, 1);
    }
}

TEST(SafetySnapCheck, FullSnapshotCoverage) {
    Scene s;
    // A full snapshot keeps the files directly in its folder, without the files folder of a
    // targeted one. The plan's new file needs no copy, so these two cover the plan.
    fs::create_directories(s.snaps / "full/data");
    s.dir.write("snaps/full/snapshot.manifest", "");
    s.dir.write("snaps/full/data/a.txt", "old a");
    s.dir.write("snaps/full/b.bin", "bee");
    EXPECT_TRUE(safetysnap::checkPlanCovered(s.real, s.game, s.snaps / "full", s.plan).ok);
    // This marker outweighs complete copies: the files are still there, and the check gives 2.
    s.dir.write("snaps/full/snapshot.incomplete", "");
    EXPECT_EQ(safetysnap::checkPlanCovered(s.real, s.game, s.snaps / "full", s.plan).reason, 2);
    fs::remove(s.snaps / "full/snapshot.incomplete");
    fs::remove(s.snaps / "full/b.bin");
    fs::create_directories(s.snaps / "full/inner");
    ASSERT_TRUE(testsupport::makeLink(s.snaps / "full/inner", s.snaps / "full/b.bin"));
    auto r = safetysnap::checkPlanCovered(s.real, s.game, s.snaps / "full", s.plan);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0].reason, 1);
    EXPECT_EQ(safetysnap::checkPlanCovered(s.real, s.game, s.game, s.plan).reason, 3);
    EXPECT_EQ(safetysnap::checkPlanCovered(s.real, s.game, s.snaps / "none", s.plan).reason, 1);
}

TEST(SafetySnapCheck, RefusedGateNeverCallsTheEngine) {
    Scene s;
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(s.real, s.game, engine);
    ASSERT_EQ(opened.kind, 0);
    safetysnap::CheckResult check;
    // No snapshot was made, so the check fails with 1 and the engine is not asked to do the
    // change. The result still has the plan's id and an error, so a caller can handle it like
    // other results of kind notMade.
    const auto tx = safetysnap::applyApproved(s.real, *engine, s.plan, s.change(), {kInst, kAppr}, check);
    EXPECT_EQ(tx.kind, txengine::TxResult::notMade);
    EXPECT_EQ(tx.id, s.plan.id);
    EXPECT_EQ(tx.error.code, txengine::makeErrorCode(15));
    EXPECT_EQ(tx.error.op, 20);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.reason, 1);
    EXPECT_FALSE(fs::exists(txjournal::planPath(s.game, s.plan.id)));
    EXPECT_EQ(readAll(s.game / "data/a.txt"), "old a");
    const auto tx2 = safetysnap::applyChecked(s.real, *engine, s.plan, s.snaps / "none", check);
    EXPECT_EQ(tx2.kind, txengine::TxResult::notMade);
    EXPECT_EQ(safetysnap::describeCheck(check), "There is no safety snapshot to rely on. Nothing was changed.");
}

TEST(SafetySnapList, NewestFirstWithOwnerOnlyAndLinks) {
    Scene s;
    ASSERT_TRUE(s.make().ok);
    writeSealed(s.snaps / "_repair/t2", "owner.json", safetysnap::buildOwner("t2", kInst, 1800000000, {}));
    fs::create_directories(s.dir / "target");
    s.dir.write("target/big", std::string(1000, 'x'));
    ASSERT_TRUE(testsupport::makeLink(s.dir / "target", s.snaps / "_repair/t3"));
    writeSealed(s.snaps / "_repair/t4", "repair.json", sampleManifest());  // names t1
    std::vector<safetysnap::ListEntry> out;
    ASSERT_TRUE(safetysnap::list(s.real, s.snaps, out));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].name, "t2");
    EXPECT_TRUE(out[0].ownerOnly);
    EXPECT_EQ(out[1].name, s.plan.id);
    EXPECT_TRUE(out[1].manifestOk);
    EXPECT_GT(out[1].bytes, 8u);
    EXPECT_EQ(out[2].name, "t3");
    EXPECT_EQ(out[2].bytes, 0u);
    EXPECT_EQ(out[3].name, "t4");
    EXPECT_FALSE(out[3].manifestOk);
    // A manifest that names another transaction is not believed at all: its created value of 5 is
    // dropped for 0.
    EXPECT_EQ(out[3].created, 0);
}

namespace {

// Shows a journal plan file of "e_journal" and fails to look at the journal of "k_unreadable".
class JournalOps : public testsupport::ForwardingFileOps {
public:
    using ForwardingFileOps::ForwardingFileOps;
    // Picks by file name, so the test does not need to know where the journal lies. The plan file
    // shown as existing makes its transaction count as still in the journal; 5 is the Windows
    // error for access denied.
    fileops::Status stat(const fileops::Path& path, fileops::FileInfo& info) override {
        if (path.filename() == "e_journal.plan.json") {
            info = {};
            info.exists = true;
            return fileops::Status::ok();
        }
        if (path.filename() == "k_unreadable.state.json")
            return fileops::Status::fromWin32(fileops::Op::stat, 5, path);
        return ForwardingFileOps::stat(path, info);
    }
};

// A snapshot folder for pruning: made through make() with its own id and time.
std::string makeAt(Scene& s, const std::string& id, std::int64_t created, const std::string& inst = kInst) {
    // Only the id differs between the plans and the game files stay as they are, so each snapshot
    // holds the same 8 bytes. EXPECT is used because ASSERT cannot stand in a function that
    // returns a value.
    txengine::Plan plan = s.plan;
    plan.id = id;
    const auto r = safetysnap::make(s.real, s.game, s.snaps, plan, {inst, kAppr}, created);
    EXPECT_TRUE(r.ok) << id << " " << safetysnap::describeMake(r);
    return id;
}

}  // namespace

TEST(SafetySnapPrune, VerdictTable) {
    Scene s;
    const std::int64_t now = 1800000000;
    const std::int64_t day = 86400;
    // Exactly 30 days is old enough and gives 0 for removed; one hour less is kept with 1. The
    // limit itself is thus included.
    makeAt(s, "a_exact30", now - 30 * day);
    makeAt(s, "b_almost30", now - 30 * day + 3600);
    makeAt(s, "c_future", now + 2 * day);
    makeAt(s, "d_other", now - 100 * day, std::string(64, 'e'));
    makeAt(s, "e_journal", now - 100 * day);
    makeAt(s, "f_extra", now - 100 * day);
    makeAt(s, "g_extrafiles", now - 100 * day);
    // These are the ends of the range: now minus INT64_MIN does not fit into 64 bits, so a plain
    // subtraction would overflow. The far past has to count as old and the far future as too new.
    makeAt(s, "h_farback", INT64_MIN);
    makeAt(s, "i_farahead", INT64_MAX);
    writeSealed(s.snaps / "_repair/j_owneronly", "owner.json",
                safetysnap::buildOwner("j_owneronly", kInst, now - 100 * day, {}));
    s.dir.write("snaps/_repair/stray.txt", "x");
    // The two extra files differ in where they lie. note.txt is beside files and is found before a
    // deletion, so 0 bytes go and the copies stay. extra.txt is below files/data and stops the
    // removal only after the known copies are deleted, so 8 bytes go but the folder remains. Both
    // end with 6.
    s.dir.write("snaps/_repair/f_extra/note.txt", "x");
    s.dir.write("snaps/_repair/g_extrafiles/files/data/extra.txt", "x");
    makeAt(s, "k_unreadable", now - 100 * day);
    std::unique_ptr<txengine::Engine> engine;
    ASSERT_EQ(txengine::Engine::open(s.real, s.game, engine).kind, 0);
    // A journal file of one transaction, and one whose journal cannot be looked at.
    JournalOps ops(s.real);
    const auto r = safetysnap::prune(ops, *engine, s.snaps, platform::asciiUpper(kInst), 30, now);
    ASSERT_TRUE(r.ok) << fileops::describe(r.status);
    std::map<std::string, safetysnap::PruneEntry> by;
    for (const auto& e : r.entries) by[e.name] = e;
    EXPECT_EQ(by["a_exact30"].verdict, 0);
    EXPECT_EQ(by["a_exact30"].bytes, 8u);
    EXPECT_EQ(by["b_almost30"].verdict, 1);
    EXPECT_EQ(by["c_future"].verdict, 1);
    EXPECT_EQ(by["d_other"].verdict, 3);
    EXPECT_EQ(by["e_journal"].verdict, 2);
    EXPECT_EQ(by["f_extra"].verdict, 6);
    EXPECT_EQ(by["f_extra"].bytes, 0u);
    EXPECT_EQ(by["g_extrafiles"].verdict, 6);
    EXPECT_EQ(by["g_extrafiles"].bytes, 8u);
    EXPECT_EQ(by["h_farback"].verdict, 0);
    EXPECT_EQ(by["i_farahead"].verdict, 1);
    EXPECT_EQ(by["j_owneronly"].verdict, 0);
    EXPECT_TRUE(by["j_owneronly"].ownerOnly);
    EXPECT_EQ(by["stray.txt"].verdict, 4);
    EXPECT_EQ(by["k_unreadable"].verdict, 5);
    EXPECT_EQ(testsupport::winErrorOf(by["k_unreadable"].status), 5);
    // a_exact30, h_farback and j_owneronly are gone. The first two freed 8 bytes each and the
    // owner-only folder held no copies, which makes 16. The 8 bytes of g_extrafiles are in its
    // entry but not in this sum, as it was not fully removed.
    EXPECT_EQ(r.removed, 3u);
    EXPECT_EQ(r.bytesFreed, 16u);
    EXPECT_FALSE(fs::exists(s.snaps / "_repair/a_exact30"));
    EXPECT_TRUE(fs::exists(s.snaps / "_repair/f_extra/files/b.bin"));
    EXPECT_TRUE(fs::exists(s.snaps / "_repair/g_extrafiles/files/data/extra.txt"));
    EXPECT_FALSE(fs::exists(s.snaps / "_repair/g_extrafiles/files/b.bin"));

    // Negative days remove every settled snapshot of this installation.
    const auto all = safetysnap::prune(ops, *engine, s.snaps, kInst, -1, now);
    ASSERT_TRUE(all.ok);
    EXPECT_FALSE(fs::exists(s.snaps / "_repair/b_almost30"));
    EXPECT_FALSE(fs::exists(s.snaps / "_repair/i_farahead"));
    EXPECT_TRUE(fs::exists(s.snaps / "_repair/d_other"));
    EXPECT_TRUE(fs::exists(s.snaps / "_repair/e_journal"));
}

TEST(SafetySnapPrune, RefusalsAndNoRepairFolder) {
    Scene s;
    std::unique_ptr<txengine::Engine> engine;
    ASSERT_EQ(txengine::Engine::open(s.real, s.game, engine).kind, 0);
    // Having no _repair folder is a normal state with nothing to do, not a failure. A malformed
    // installation or an empty snapshot path is an error.
    auto r = safetysnap::prune(s.real, *engine, s.snaps, kInst, 30, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.entries.empty());
    r = safetysnap::prune(s.real, *engine, s.snaps, "xyz", 30, 0);
    EXPECT_FALSE(r.ok);
    r = safetysnap::prune(s.real, *engine, {}, kInst, 30, 0);
    EXPECT_FALSE(r.ok);
}

TEST(SafetySnapPrune, KilledPruneIsFinishedByTheNext) {
    Scene probe;
    makeAt(probe, "t_old", 0);
    std::unique_ptr<txengine::Engine> engine;
    ASSERT_EQ(txengine::Engine::open(probe.real, probe.game, engine).kind, 0);
    testsupport::CrashingFileOps counter(probe.real, 0);
    ASSERT_EQ(safetysnap::prune(counter, *engine, probe.snaps, kInst, 30, 1800000000).removed, 1u);
    const int calls = counter.calls();
    engine.reset();
    for (int n = 1; n <= calls; ++n) {
        Scene s;
        makeAt(s, "t_old", 0);
        const auto end = testsupport::runChild(kSceneEnded, {"prune", s.dir.path().string(), std::to_string(n)});
        ASSERT_TRUE(end.crashed()) << n;
        std::unique_ptr<txengine::Engine> e;
        ASSERT_EQ(txengine::Engine::open(s.real, s.game, e).kind, 0) << n;
        const auto again = safetysnap::prune(s.real, *e, s.snaps, kInst, 30, 1800000000);
        EXPECT_TRUE(again.ok) << n;
        // Whatever the kill left, from an untouched snapshot to a half-emptied folder, the next
        // prune has to recognise it and finish. A change to the order of deletion in prune must
        // keep each state in between recognisable.
        EXPECT_FALSE(fs::exists(s.snaps / "_repair/t_old")) << n;
    }
}
