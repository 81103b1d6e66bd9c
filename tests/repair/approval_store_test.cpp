/*
 * Checks how approved repair plans are saved, read back, listed and discarded, each kept as one
 * sealed file named after its plan id in a pending folder. StoreFixture gives a test a temporary
 * folder and its own user folders, approvedPlan builds the plan that goes in, and sameApproved
 * judges what comes out. Refusals are tested by editing one good plan, its plain text or its
 * sealed bytes, so that each case differs from an accepted one in a known way. The last tests kill
 * child processes in the middle of saving and then read the folder they leave, which must hold
 * whole approvals or none.
 */
#include "repair/approval_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/crypto.h"
#include "platform/fs.h"
#include "support/crash.h"
#include "support/links.h"
#include "support/special_files.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// A refused read gives this one message whatever the cause: StoreFixture::read expects it for a
// missing file, a malformed id and changed bytes alike.
const std::string kUnreadable = "The saved repair could not be read, or it has been changed. Approve the repair again.";
const std::string kNotSaved = "The approved repair could not be saved.";
const std::string kAlreadySaved = "This repair is already saved.";
// Kept for times that do not fit together; a plan that is malformed in another way gets kNotSaved.
const std::string kNoLongerValid = "The approval of this repair is no longer valid. Approve the repair again.";
// The expected JSON and the texts searched for by the reader test spell out T, T + 10 and T + 600
// as digits, so a new value here has to be carried into those literals too.
constexpr std::int64_t T = 1765713600;
const std::string kPlanId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The id goes into both the plan and its approval, because a save refuses the two when they
// differ. Nothing else depends on the id, which lets expectWholeOrNone rebuild the expected plan
// from a file's id alone.
repair::ApprovedPlan approvedPlan(const std::string& id = kPlanId) {
    repair::ApprovedPlan a;
    a.plan.planId = id;
    a.plan.actions.push_back(repair::Action{repair::ActionKind::PluginDisable, "a.asi", "", "", ""});
    // The section name holds a two-byte UTF-8 letter, so the round trip also covers text outside
    // ASCII.
    a.plan.actions.push_back(
        repair::Action{repair::ActionKind::HotkeySet, "corvane/keys.ini", "K\xC3\xA9ys", "MenuKey", "F7"});
    a.approval.planId = id;
    a.approval.installation = std::string(64, '1');
    // A fixed text of 64 lowercase hex digits, not worked out from the actions: the save of ten
    // actions in SaveRefusals keeps it and must still succeed.
    a.approval.digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    a.approval.approvedAt = T + 10;
    a.approval.createdAt = T;
    // Both ends of the window count as inside. An approval at T + 600 is accepted, while T + 601
    // and T - 1 are refused.
    a.approval.expiresAt = T + 600;
    return a;
}

// Binary mode keeps the sealed bytes as they are on disk, with no translation of line ends.
std::string fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content of an existing file. The stream is a temporary, so it is flushed and
// closed before the next statement reads the file. The folder must exist, as a stream makes none.
void putBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Compares field by field, with the actions in order; the sizes are compared first so that the
// index is valid in both lists. A field added to a plan, an action or an approval must be added
// here, or the round trip tests will not notice its loss.
bool sameApproved(const repair::ApprovedPlan& a, const repair::ApprovedPlan& b) {
    if (a.plan.planId != b.plan.planId || a.plan.actions.size() != b.plan.actions.size()) return false;
    for (std::size_t i = 0; i < a.plan.actions.size(); ++i) {
        const auto &x = a.plan.actions[i], &y = b.plan.actions[i];
        if (x.kind != y.kind || x.target != y.target || x.section != y.section || x.name != y.name ||
            x.value != y.value)
            return false;
    }
    const auto &p = a.approval, &q = b.approval;
    return p.planId == q.planId && p.installation == q.installation && p.digest == q.digest &&
           p.approvedAt == q.approvedAt && p.createdAt == q.createdAt && p.expiresAt == q.expiresAt;
}

// Members are destroyed in reverse order, so the environment object goes before the temporary
// folder its paths point into.
struct StoreFixture {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    fs::path folder;
    StoreFixture() {
        // Has to come before anything is sealed or opened, since whether a sealed file opens
        // depends on the user's data folder, as the test with another user's key shows.
        env.userFoldersIn(dir.path());
        // Only this level is made here. The folders below it are left for the save to create,
        // which is what the permission checks rely on.
        fs::create_directories(dir / "data");
        folder = dir / "data/vintrel/ai_repair/pending";
    }
    // Fills the error and the plan id with leftovers first, so that a reader which merely leaves
    // them alone fails the checks: success must clear the error, and a refusal must blank the
    // plan. Whatever id the caller had in the plan is overwritten.
    bool read(const std::string& id, repair::ApprovedPlan& out) const {
        std::string error = "x";
        out.plan.planId = "left over";
        const bool ok = repair::readApproval(folder, id, out, error);
        if (ok) {
            EXPECT_TRUE(error.empty());
        } else {
            EXPECT_EQ(error, kUnreadable) << id;
            // Digest and actions are tested along with the id, so a refusal late in the parsing
            // cannot hand out the parts read before it.
            EXPECT_TRUE(out.plan.planId.empty() && out.approval.digest.empty() && out.plan.actions.empty());
        }
        return ok;
    }
    bool read(const std::string& id) const {
        repair::ApprovedPlan out;
        return read(id, out);
    }
    // Seals a plain text as a saved approval of `id`.
    void sealAs(const std::string& id, const std::string& plain) const {
        // Bypasses saveApproval, which would itself turn down many of these plans, so that the
        // reader's own checks are what decides.
        std::string blob;
        // A failed ASSERT returns from this method only; the calling test carries on.
        ASSERT_TRUE(protectForUser(plain, blob));
        fs::create_directories(folder);
        putBytes(repair::pendingPath(folder, id), blob);
    }
};

TEST(ApprovalStore, SavedBytesAreTheSortedCompactJsonSealed) {
    StoreFixture fx;
    std::string error = "x";
    ASSERT_TRUE(repair::saveApproval(fx.folder, approvedPlan(), error));
    EXPECT_TRUE(error.empty());

    // Pins the exact text: keys in alphabetical order, no spaces, times as integers (T + 10 is
    // 1765713610, T + 600 is 1765714200). Escapes are not processed in a raw string, so the two
    // UTF-8 bytes stand in an ordinary literal between two raw ones.
    const std::string expected =
        R"({"actions":[{"name":"","section":"","target":"a.asi","type":"plugin.disable","value":""},)"
        R"({"name":"MenuKey","section":"K)" "\xC3\xA9" R"(ys","target":"corvane/keys.ini","type":"hotkey.set","value":"F7"}],)"
        R"("approvedAt":1765713610,"createdAt":1765713600,)"
        R"("digest":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
        R"("expiresAt":1765714200,"format":1,)"
        R"("installation":"1111111111111111111111111111111111111111111111111111111111111111",)"
        R"("planId":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
    const fs::path file = repair::pendingPath(fx.folder, kPlanId);
    EXPECT_EQ(file, fx.folder / (kPlanId + ".pending"));
    const std::string blob = fileBytes(file);
    EXPECT_EQ(blob.find("MenuKey"), std::string::npos);  // sealed, not in the clear
    std::string plain;
    ASSERT_TRUE(unprotectForUser(blob, plain));
    EXPECT_EQ(plain, expected);
    // The same text is available without sealing, which the plain text test uses as its starting
    // point.
    EXPECT_EQ(repair::approvalFileText(approvedPlan()), expected);

    // The folders made for it are the user's alone (where files have
    // permission bits); no side file is left.
    if (testsupport::kPosixFiles) {
        platform::FileStatus st;
        ASSERT_EQ(platform::statPath(fx.folder, st), 0);
        EXPECT_EQ(st.permissions & 0777, 0700u);
        // The fixture made neither this parent nor the pending folder, so the save must restrict
        // the folders it creates on the way as well as the last one.
        ASSERT_EQ(platform::statPath(fx.folder.parent_path(), st), 0);
        EXPECT_EQ(st.permissions & 0777, 0700u);
    }
    // A save writes a side file and then moves it into place; a single entry shows that the side
    // file is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(fx.folder), fs::directory_iterator()), 1);

    // It reads back as it was saved, the plugin action with empty texts.
    repair::ApprovedPlan back;
    ASSERT_TRUE(fx.read(kPlanId, back));
    EXPECT_TRUE(sameApproved(back, approvedPlan()));
    EXPECT_TRUE(back.plan.actions[0].section.empty() && back.plan.actions[0].name.empty() &&
                back.plan.actions[0].value.empty());
}

TEST(ApprovalStore, ASecondSaveLeavesTheFirstFile) {
    StoreFixture fx;
    std::string error;
    ASSERT_TRUE(repair::saveApproval(fx.folder, approvedPlan(), error));
    const fs::path file = repair::pendingPath(fx.folder, kPlanId);
    const std::string before = fileBytes(file);
    platform::FileStatus st1, st2;
    ASSERT_EQ(platform::statPath(file, st1), 0);

    repair::ApprovedPlan other = approvedPlan();
    // Only the approval time differs, so this is a valid plan of its own and is refused because
    // the id is taken, not because the content is the same.
    other.approval.approvedAt = T + 20;
    EXPECT_FALSE(repair::saveApproval(fx.folder, other, error));
    EXPECT_EQ(error, kAlreadySaved);
    EXPECT_EQ(fileBytes(file), before);
    ASSERT_EQ(platform::statPath(file, st2), 0);
    // Equal bytes would not reveal a file replaced by an identical copy, so the identity of the
    // file is compared as well.
    EXPECT_TRUE(st1.sameObject(st2));
    EXPECT_EQ(std::distance(fs::directory_iterator(fx.folder), fs::directory_iterator()), 1);

    // A folder under the name counts as saved too.
    const std::string id3 = "c3";
    fs::create_directory(repair::pendingPath(fx.folder, id3));
    EXPECT_FALSE(repair::saveApproval(fx.folder, approvedPlan(id3), error));
    EXPECT_EQ(error, kAlreadySaved);
    // Still empty, so the new approval was not moved into the folder either.
    EXPECT_TRUE(fs::is_empty(repair::pendingPath(fx.folder, id3)));
}

// A link under the name counts as saved; nothing is written through it.
TEST(ApprovalStore, ALinkUnderTheNameCountsAsSaved) {
    StoreFixture fx;
    std::string error;
    ASSERT_TRUE(repair::saveApproval(fx.folder, approvedPlan(), error));
    const std::string id2 = "b2";
    // The target does not exist. A test that follows links would find nothing here and let the
    // save go on, so the save has to look at the link itself.
    ASSERT_TRUE(testsupport::makeLink(fx.dir / "elsewhere", repair::pendingPath(fx.folder, id2)));
    ASSERT_TRUE(fs::is_symlink(repair::pendingPath(fx.folder, id2)));
    EXPECT_FALSE(repair::saveApproval(fx.folder, approvedPlan(id2), error));
    EXPECT_EQ(error, kAlreadySaved);
    EXPECT_FALSE(fs::exists(fx.dir / "elsewhere"));
}

TEST(ApprovalStore, SaveRefusals) {
    struct Row {
        std::string name;
        std::function<void(repair::ApprovedPlan&)> edit;
        std::string error;
    };
    // The id rows change both ids together, so the refusal cannot come from a mismatch. The row
    // "approved at 0" also lies before creation yet expects kNotSaved, which means the form of the
    // fields is judged before the window; a createdAt of 0 counts as a window fault.
    const Row rows[] = {
        {"plan id with a dot", [](auto& a) { a.plan.planId = a.approval.planId = "a.b"; }, kNotSaved},
        {"plan id with a separator", [](auto& a) { a.plan.planId = a.approval.planId = "a/b"; }, kNotSaved},
        {"plan id of 65", [](auto& a) { a.plan.planId = a.approval.planId = std::string(65, 'a'); }, kNotSaved},
        {"empty plan id", [](auto& a) { a.plan.planId = a.approval.planId = ""; }, kNotSaved},
        {"approval of another plan", [](auto& a) { a.approval.planId = "other"; }, kNotSaved},
        {"no installation", [](auto& a) { a.approval.installation.clear(); }, kNotSaved},
        {"digest in capitals", [](auto& a) { a.approval.digest = std::string(64, 'A'); }, kNotSaved},
        {"digest of 63", [](auto& a) { a.approval.digest = std::string(63, 'a'); }, kNotSaved},
        {"no actions", [](auto& a) { a.plan.actions.clear(); }, kNotSaved},
        {"eleven actions", [](auto& a) { a.plan.actions.resize(11, a.plan.actions[0]); }, kNotSaved},
        {"approved at 0", [](auto& a) { a.approval.approvedAt = 0; }, kNotSaved},
        {"text that is not UTF-8", [](auto& a) { a.plan.actions[1].value = "\xFF"; }, kNotSaved},
        {"approved before creation", [](auto& a) { a.approval.approvedAt = T - 1; }, kNoLongerValid},
        {"approved after expiry", [](auto& a) { a.approval.approvedAt = T + 601; }, kNoLongerValid},
        {"plan never created", [](auto& a) { a.approval.createdAt = 0; }, kNoLongerValid},
    };
    for (const auto& r : rows) {
        // A new folder for each row, so that no row can be refused as already saved and the
        // emptiness check sees this row's leavings only.
        StoreFixture fx;
        repair::ApprovedPlan a = approvedPlan();
        r.edit(a);
        std::string error;
        EXPECT_FALSE(repair::saveApproval(fx.folder, a, error)) << r.name;
        EXPECT_EQ(error, r.error) << r.name;
        EXPECT_TRUE(!fs::exists(fx.folder) || fs::is_empty(fx.folder)) << r.name;
    }
    // Ten actions and the window's last second are fine.
    StoreFixture fx;
    repair::ApprovedPlan a = approvedPlan();
    // Grows the list from two to ten with copies of the first action, so ten is within the limit
    // and repeated actions are allowed.
    a.plan.actions.resize(10, a.plan.actions[0]);
    a.approval.approvedAt = T + 600;
    std::string error;
    EXPECT_TRUE(repair::saveApproval(fx.folder, a, error)) << error;
}

TEST(ApprovalStore, ReaderRefusesWhatItMustNotTrust) {
    StoreFixture fx;
    std::string error;
    ASSERT_TRUE(repair::saveApproval(fx.folder, approvedPlan(), error));
    const fs::path file = repair::pendingPath(fx.folder, kPlanId);
    const std::string good = fileBytes(file);
    ASSERT_TRUE(fx.read(kPlanId));

    // One changed byte anywhere.
    for (const std::size_t at : {std::size_t{0}, std::size_t{4}, good.size() / 2, good.size() - 1}) {
        std::string bad = good;
        // Flipping the lowest bit changes the byte whatever its value was, so no round can write
        // back the good file by chance.
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        putBytes(file, bad);
        EXPECT_FALSE(fx.read(kPlanId)) << at;
    }
    putBytes(file, good.substr(0, good.size() - 1));
    EXPECT_FALSE(fx.read(kPlanId));
    // Extra bytes after a complete blob must count as damage and not be passed over.
    putBytes(file, good + "x");
    EXPECT_FALSE(fx.read(kPlanId));
    // 0 and 65,537 bytes.
    putBytes(file, "");
    EXPECT_FALSE(fx.read(kPlanId));
    putBytes(file, std::string(65537, 'x'));
    EXPECT_FALSE(fx.read(kPlanId));
    // Puts the good bytes back and proves that they open, since the copy and the other-user case
    // below need a readable file.
    putBytes(file, good);
    ASSERT_TRUE(fx.read(kPlanId));

    // Renamed to another valid plan id: the id inside differs.
    fs::copy_file(file, repair::pendingPath(fx.folder, "other-plan"));
    // The copied blob still opens under this user's key; what stops it is that the id in the text
    // is compared with the id asked for.
    EXPECT_FALSE(fx.read("other-plan"));
    // A folder, a FIFO (the read must not wait on it); links are a case of their own.
    fs::create_directory(repair::pendingPath(fx.folder, "folder"));
    EXPECT_FALSE(fx.read("folder"));
    if (testsupport::kPosixFiles) {
        // On POSIX a plain open of a FIFO for reading waits for a writer, and none comes here, so
        // a reader that opened it that way would hang the test.
        ASSERT_TRUE(testsupport::makeFifo(repair::pendingPath(fx.folder, "fifo")));
        EXPECT_FALSE(fx.read("fifo"));
        // A device can be made by the superuser only.
        if (testsupport::makeCharDevice(repair::pendingPath(fx.folder, "device"), 1, 3)) {
            EXPECT_FALSE(fx.read("device"));
        }
    }
    // Missing, and ids that are not the store's.
    EXPECT_FALSE(fx.read("missing"));
    // The second id leads by a detour to the good file, so it must be refused for its form and not
    // because nothing is there. An underscore is refused although a hyphen is allowed.
    for (const std::string& id : std::vector<std::string>{"a.b", "../pending/" + kPlanId, std::string(65, 'a'), std::string(), "a_b"})
        EXPECT_FALSE(fx.read(id)) << id;

    // Another user's key: the same file under another key folder does not open.
    {
        // Two variables are set because Linux and Windows look for the user's data folder under
        // different names. fx.folder was worked out earlier and does not move, so the same file is
        // read and only the key differs.
        testsupport::ScopedEnv other;
        other.set("XDG_DATA_HOME", (fx.dir / "other-user").string());
        other.set("LOCALAPPDATA", (fx.dir / "other-user").string());
        fs::create_directories(fx.dir / "other-user");
        EXPECT_FALSE(fx.read(kPlanId));
    }
    // With the first settings back the file opens again, so the refusal came from the key and left
    // the file unharmed.
    EXPECT_TRUE(fx.read(kPlanId));
}

TEST(ApprovalStore, ReaderRefusesALinkToAGoodFile) {
    StoreFixture fx;
    std::string error;
    ASSERT_TRUE(repair::saveApproval(fx.folder, approvedPlan(), error));
    ASSERT_TRUE(fx.read(kPlanId));
    ASSERT_TRUE(testsupport::makeLink(repair::pendingPath(fx.folder, kPlanId), repair::pendingPath(fx.folder, "link")));
    ASSERT_TRUE(fs::is_symlink(repair::pendingPath(fx.folder, "link")));
    EXPECT_FALSE(fx.read("link"));
}

TEST(ApprovalStore, ReaderTestsThePlainText) {
    StoreFixture fx;
    const nlohmann::json base = nlohmann::json::parse(repair::approvalFileText(approvedPlan()));
    // Returns plain text: it edits a copy of the parsed approval and prints it. The sealing itself
    // is done by sealAs in the loop below.
    const auto sealed = [&](const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json j = base;
        edit(j);
        return j.dump();
    };
    // Edits the printed text directly, for cases a JSON object cannot hold, such as a key given
    // twice. The search text must match the compact print exactly, without spaces; if it is not
    // found, the check below fails and replace then throws.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = base.dump();
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos);
        return text.replace(at, from.size(), to);
    };
    struct Row {
        std::string name;
        std::string plain;
        bool ok;
    };
    using J = nlohmann::json;
    // The large numbers catch narrowing. 4294967297 is 2^32 + 1 and becomes the valid format 1 if
    // cut to 32 bits. 18446744073709551615 becomes -1 as a signed 64-bit value, and
    // 18446744073709551000 becomes -616, an expiry far below the creation time. "With spaces" is
    // accepted, so the reader does not insist on the exact bytes a save writes.
    const Row rows[] = {
        {"as saved", base.dump(), true},
        {"with spaces", base.dump(2), true},
        {"format 4294967297", replaced("\"format\":1", "\"format\":4294967297"), false},
        {"format 1.0", replaced("\"format\":1", "\"format\":1.0"), false},
        {"format \"1\"", sealed([](J& j) { j["format"] = "1"; }), false},
        {"format 2", sealed([](J& j) { j["format"] = 2; }), false},
        {"no format", sealed([](J& j) { j.erase("format"); }), false},
        {"another plan id inside", sealed([](J& j) { j["planId"] = "other"; }), false},
        {"plan id in capitals", sealed([](J& j) { j["planId"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }), false},
        {"digest in capitals", sealed([](J& j) { j["digest"] = std::string(64, 'A'); }), false},
        {"digest of 65", sealed([](J& j) { j["digest"] = std::string(65, 'a'); }), false},
        {"installation empty", sealed([](J& j) { j["installation"] = ""; }), false},
        {"installation a number", sealed([](J& j) { j["installation"] = 1; }), false},
        {"approved after the window", sealed([](J& j) { j["approvedAt"] = T + 601; }), false},
        {"approved before creation", sealed([](J& j) { j["approvedAt"] = T - 1; }), false},
        {"approvedAt as text", sealed([](J& j) { j["approvedAt"] = std::to_string(T + 10); }), false},
        {"createdAt above the signed range",
         replaced("\"createdAt\":1765713600", "\"createdAt\":18446744073709551615"), false},
        {"expiresAt wraps to below creation",
         replaced("\"expiresAt\":1765714200", "\"expiresAt\":18446744073709551000"), false},
        {"no actions", sealed([](J& j) { j["actions"] = J::array(); }), false},
        {"eleven actions",
         sealed([](J& j) { j["actions"] = J(std::vector<J>(11, j["actions"][0])); }), false},
        {"ten actions", sealed([](J& j) { j["actions"] = J(std::vector<J>(10, j["actions"][0])); }), true},
        {"unknown action type", sealed([](J& j) { j["actions"][0]["type"] = "plugin.remove"; }), false},
        {"action without value", sealed([](J& j) { j["actions"][0].erase("value"); }), false},
        {"action section null", sealed([](J& j) { j["actions"][1]["section"] = nullptr; }), false},
        {"repeated key", replaced("\"format\":1", "\"format\":1,\"format\":1"), false},
        {"nested too deep", sealed([](J& j) { j["actions"][0]["target"] = J::array({"a"}); }), false},
        {"not JSON", "{", false},
        {"an array", "[]", false},
    };
    for (const auto& r : rows) {
        // Each row overwrites the file of the row before, so the order of the rows does not
        // matter.
        fx.sealAs(kPlanId, r.plain);
        EXPECT_EQ(fx.read(kPlanId), r.ok) << r.name;
    }

    // An approval made in time stays valid however long it waits.
    repair::ApprovedPlan late = approvedPlan();
    // Approved in the last second the window admits. T is a constant, so this goes on passing as
    // the clock moves only if the stored times are compared with one another.
    late.approval.approvedAt = late.approval.expiresAt;
    fx.sealAs(kPlanId, repair::approvalFileText(late));
    repair::ApprovedPlan back;
    ASSERT_TRUE(fx.read(kPlanId, back));
    EXPECT_TRUE(sameApproved(back, late));
}

TEST(ApprovalStore, Listing) {
    StoreFixture fx;
    // The leftover entry shows that the list is cleared even when there is no folder to read.
    std::vector<std::string> ids{"stale"};
    EXPECT_TRUE(repair::listPendingApprovals(fx.folder, ids));  // no folder yet
    EXPECT_TRUE(ids.empty());

    fs::create_directories(fx.folder);
    // The content "x" is no sealed approval, yet valid names are listed: listing goes by name and
    // file type, and only a read tells whether an approval is good. The ending must be in lower
    // case, and the part before it must be a valid plan id.
    for (const std::string& name : std::vector<std::string>{"b2.pending", "A1.pending", "a0-x.pending", "C3.PENDING", "a_b.pending",
                                   "c.pending.tmp", ".pending", "x.y.pending", "plain", std::string(65, 'q') + ".pending"})
        putBytes(fx.folder / name, "x");
    fs::create_directory(fx.folder / "d.pending");
    if (testsupport::kPosixFiles) {
        ASSERT_TRUE(testsupport::makeFifo(fx.folder / "f.pending"));
    }
    fs::create_directories(fx.folder / "sub");
    // A valid name one level down, which must stay out because the listing does not descend into
    // folders.
    putBytes(fx.folder / "sub/g.pending", "x");

    EXPECT_TRUE(repair::listPendingApprovals(fx.folder, ids));
    // Sorted by byte value and not by alphabet, so the capital in "A1" comes before the small
    // letters.
    EXPECT_EQ(ids, (std::vector<std::string>{"A1", "a0-x", "b2"}));

    // A file is not a folder to list.
    EXPECT_FALSE(repair::listPendingApprovals(fx.folder / "plain", ids));
}

TEST(ApprovalStore, ListingPassesOverLinks) {
    StoreFixture fx;
    fs::create_directories(fx.folder);
    // The target is listed under its own name, so the absence of "e" below is due to the link and
    // not to the file behind it.
    putBytes(fx.folder / "b2.pending", "x");
    ASSERT_TRUE(testsupport::makeLink(fx.folder / "b2.pending", fx.folder / "e.pending"));
    ASSERT_TRUE(fs::is_symlink(fx.folder / "e.pending"));
    std::vector<std::string> ids;
    EXPECT_TRUE(repair::listPendingApprovals(fx.folder, ids));
    EXPECT_EQ(ids, (std::vector<std::string>{"b2"}));
}

TEST(ApprovalStore, Discarding) {
    StoreFixture fx;
    std::string error;
    ASSERT_TRUE(repair::saveApproval(fx.folder, approvedPlan(), error));
    // Lies one level above the pending folder, where the id "../x" would lead if it were joined to
    // the path unchecked.
    putBytes(fx.dir / "data/vintrel/ai_repair/x.pending", "keep");
    for (const std::string& id : std::vector<std::string>{"a.b", "../x", "x/", std::string(65, 'a'), std::string(), "missing"})
        EXPECT_FALSE(repair::discardPending(fx.folder, id)) << id;
    EXPECT_TRUE(fs::exists(fx.dir / "data/vintrel/ai_repair/x.pending"));
    fs::create_directory(repair::pendingPath(fx.folder, "dir"));
    // The folder is empty, so a general remove call would succeed on it; discarding must leave
    // anything but a file in place.
    EXPECT_FALSE(repair::discardPending(fx.folder, "dir"));
    EXPECT_TRUE(fs::is_directory(repair::pendingPath(fx.folder, "dir")));

    EXPECT_TRUE(repair::discardPending(fx.folder, kPlanId));
    EXPECT_FALSE(fs::exists(repair::pendingPath(fx.folder, kPlanId)));
    // A second discard finds nothing and returns false, the same answer as for a malformed id.
    EXPECT_FALSE(repair::discardPending(fx.folder, kPlanId));
    // Once discarded, the plan can be saved again.
    EXPECT_TRUE(repair::saveApproval(fx.folder, approvedPlan(), error));
}

// After a save was killed: no file of the plan, or one that reads back whole.
void expectWholeOrNone(const StoreFixture& fx, const std::string& id) {
    const fs::path file = repair::pendingPath(fx.folder, id);
    // Looks at the entry without following links, so that even a dangling link counts as present
    // and has to pass the read.
    if (!fs::exists(fs::symlink_status(file))) return;
    repair::ApprovedPlan back;
    EXPECT_TRUE(fx.read(id, back)) << id;
    EXPECT_TRUE(sameApproved(back, approvedPlan(id))) << id;
}

// Saves the plan in the folder args[0] and stops at step args[1], where it
// waits to be killed.
const testsupport::ChildBody kSaveStopped("approval-save-stopped", [](const testsupport::ChildArgs& args) -> int {
    // The step travels as the decimal text of its enum value, so parent and child must cast it the
    // same way.
    const auto step = static_cast<repair::SaveStep>(std::stoi(args.at(1)));
    std::string error;
    // The save calls this at each of its steps, and at the chosen one the child is held inside the
    // call, with the save half done.
    repair::saveApproval(fs::path(args.at(0)), approvedPlan(), error, [&](repair::SaveStep at) {
        if (at == step) testsupport::holderReady(true);
    });
    // Reached when the save ended without meeting the step; the parent's took() check then fails
    // instead of killing at the wrong moment.
    testsupport::holderReady(false);
});

// Saves plans "r<args[1]>-<i>" in the folder args[0], one after another until
// killed; the file args[2] is made once the first is whole.
const testsupport::ChildBody kSavesForever("approval-saves-forever", [](const testsupport::ChildArgs& args) {
    bool told = false;
    for (int i = 0;; ++i) {
        // Round and counter make each id new, such as "r3-0" and then "r3-1", so no save is turned
        // down as already saved.
        const std::string id = "r" + args.at(1) + "-" + std::to_string(i);
        std::string error;
        // The save stands first in the condition on purpose: with the flag tested first, the
        // saving would stop after the first success and the kill would find an idle child.
        if (repair::saveApproval(fs::path(args.at(0)), approvedPlan(id), error) && !told) {
            std::ofstream(fs::path(args.at(2))) << "saved";
            told = true;
        }
    }
    return 0;
});

TEST(ApprovalStore, SaveKilledAtEveryStep) {
    using repair::SaveStep;
    // In the order in which a save passes them. Only the move puts a file under the plan's name,
    // so a kill at either of the first two must leave none.
    for (const SaveStep step : {SaveStep::folderReady, SaveStep::sideWritten, SaveStep::moved}) {
        StoreFixture fx;
        {
            // The child stops at the step and is killed there.
            testsupport::HolderChild child(kSaveStopped, {fx.folder.string(), std::to_string(static_cast<int>(step))});
            ASSERT_TRUE(child.took()) << static_cast<int>(step);
            child.kill();
        }
        expectWholeOrNone(fx, kPlanId);
        const bool saved = fs::exists(repair::pendingPath(fx.folder, kPlanId));
        EXPECT_EQ(saved, step == SaveStep::moved) << static_cast<int>(step);
        // A side file left by the kill is never listed. Its name holds the
        // second of the save, so a new save waits for the next second.
        std::vector<std::string> ids;
        ASSERT_TRUE(repair::listPendingApprovals(fx.folder, ids));
        EXPECT_EQ(ids.size(), saved ? 1u : 0u);
        // More entries than saved files means a side file was left. After sideWritten that is 1 >
        // 0 and the test waits; after folderReady it is 0 > 0 and after moved 1 > 1, so no time is
        // lost. The 1100 ms are sure to pass into the next second.
        if (std::distance(fs::directory_iterator(fx.folder), fs::directory_iterator()) > (saved ? 1 : 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // A save after the kill either finds the saved file or saves it now.
        std::string error;
        const bool again = repair::saveApproval(fx.folder, approvedPlan(), error);
        EXPECT_EQ(again, !saved) << error;
        if (!again) {
            EXPECT_EQ(error, kAlreadySaved);
        }
        expectWholeOrNone(fx, kPlanId);
        EXPECT_TRUE(fs::exists(repair::pendingPath(fx.folder, kPlanId)));
    }
}

TEST(ApprovalStore, SavesKilledFromOutsideAtRandomMoments) {
    StoreFixture fx;
    // A fixed seed repeats the same delays from run to run, though the point a child has reached
    // still varies with the machine.
    std::mt19937 random(23);
    fs::create_directories(fx.folder);
    for (int round = 0; round < 25; ++round) {
        // The child tells when its first save is whole; the kill comes only
        // after that, so a slow disk cannot leave every round without one.
        const fs::path saved = fx.dir / ("saved-" + std::to_string(round));
        testsupport::RunningChild child(kSavesForever, {fx.folder.string(), std::to_string(round), saved.string()});
        ASSERT_TRUE(child.started());
        bool whole = false;
        // 600,000 waits of at least 100 microseconds give the child a minute or more before the
        // round is given up.
        for (int i = 0; i < 600000 && !whole; ++i) {
            whole = fs::exists(saved);
            if (!whole) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_TRUE(whole) << "the child made no save in time";
        // Up to 20 ms more, so that the kill lands at varying points of the later saves.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        // Confirms that the child died by the kill and had not ended by itself, which would make
        // the round worthless.
        ASSERT_TRUE(child.kill().signaled);
    }
    std::vector<std::string> ids;
    ASSERT_TRUE(repair::listPendingApprovals(fx.folder, ids));
    // Without this an empty list would let the loop below pass with nothing checked.
    EXPECT_FALSE(ids.empty());
    // The rounds share one folder, so this reads the files of all 25 children, including whichever
    // save was last before each kill.
    for (const auto& id : ids) expectWholeOrNone(fx, id);
}

}  // namespace
