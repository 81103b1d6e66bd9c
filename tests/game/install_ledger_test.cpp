#include "game/install_ledger.h"

#include "ledger_fixture.h"
#include "support/links.h"
#include "support/faulty_fileops.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace ledgertest;
using Ledger = InstallLedger;

class InstallLedgerFile : public LedgerTest {};

Ledger::Installation sample() {
    Ledger::Installation inst;
    inst.id = "20250101_120000_abcd";
    inst.name = "Mod \xC3\xA4 \"q\"\t";
    inst.type = InstallType::asi;
    inst.version = "1.0";
    inst.source = "https://x";
    inst.installedAt = "2025-01-01T12:00:00";
    inst.hash = "sha256";
    Ledger::FileEntry a;
    a.path = "a.asi";
    a.sha256 = "aa";
    a.size = 3;
    a.replacedSha256 = "bb";
    a.backup = "backup/20250101_120000_abcd/a.asi";
    a.prevOwner = "20240101_120000_0000";
    Ledger::FileEntry b;
    b.path = "b";
    inst.files = {a, b};
    inst.dlcEntries = {"dlcpacks:/x/"};
    return inst;
}

TEST_F(InstallLedgerFile, SavesTheDocumentedFormatAndReadsItBack) {
    Ledger ledger(game());
    ledger.installs = {sample()};
    ASSERT_TRUE(ledger.save());
    const std::string expected = R"({
  "installs": [
    {
      "dlcEntries": [
        "dlcpacks:/x/"
      ],
      "files": [
        {
          "backup": "backup/20250101_120000_abcd/a.asi",
          "path": "a.asi",
          "prevOwner": "20240101_120000_0000",
          "replacedSha256": "bb",
          "sha256": "aa",
          "size": 3
        },
        {
          "md5": "",
          "path": "b",
          "size": 0
        }
      ],
      "hash": "sha256",
      "id": "20250101_120000_abcd",
      "installedAt": "2025-01-01T12:00:00",
      "name": "Mod )" "\xC3\xA4" R"( \"q\"\t",
      "source": "https://x",
      "type": "asi",
      "version": "1.0"
    }
  ],
  "version": 1
})";
    const std::string text = testsupport::readAll(ledger.ledgerPath());
    EXPECT_EQ(text, expected);
    EXPECT_EQ(nlohmann::json::parse(text).dump(2), text);  // the library's own form
    EXPECT_FALSE(fs::exists(work() / "installs.json.tmp"));

    Ledger again(game());
    ASSERT_TRUE(again.load());
    ASSERT_EQ(again.installs.size(), 1u);
    const auto& inst = again.installs[0];
    EXPECT_EQ(inst.name, sample().name);
    EXPECT_EQ(inst.type, InstallType::asi);
    ASSERT_EQ(inst.files.size(), 2u);
    EXPECT_EQ(inst.files[0].prevOwner, "20240101_120000_0000");
    EXPECT_EQ(inst.files[0].size, 3u);
    EXPECT_EQ(inst.dlcEntries, sample().dlcEntries);
    // Saving what was read gives the same bytes.
    ASSERT_TRUE(again.save());
    EXPECT_EQ(testsupport::readAll(ledger.ledgerPath()), expected);
}

TEST_F(InstallLedgerFile, SecondSaveKeepsTheFirstAsBak) {
    Ledger ledger(game());
    ledger.installs = {sample()};
    ASSERT_TRUE(ledger.save());
    const std::string first = testsupport::readAll(ledger.ledgerPath());
    EXPECT_FALSE(fs::exists(work() / "installs.json.bak"));
    ledger.installs[0].name = "second";
    ASSERT_TRUE(ledger.save());
    EXPECT_EQ(testsupport::readAll(work() / "installs.json.bak"), first);
    EXPECT_NE(testsupport::readAll(ledger.ledgerPath()), first);
}

TEST_F(InstallLedgerFile, LoadTable) {
    const struct {
        const char* name;
        const char* text;  // null: no file
        bool ok;
        std::size_t count;
    } rows[] = {
        {"no ledger", nullptr, true, 0},
        {"empty file", "", false, 0},
        {"bad JSON", "{\"installs\": [", false, 0},
        {"top level array", "[1, 2]", true, 0},
        {"no installs member", "{\"version\": 1}", true, 0},
        {"installs not an array", "{\"installs\": {}}", false, 0},
        {"an installation that is no object", "{\"installs\": [1]}", false, 0},
        {"id and an unknown type", "{\"installs\": [{\"id\": \"x\", \"type\": \"rocket\"}]}", true, 1},
        {"type a number", "{\"installs\": [{\"id\": \"x\", \"type\": 4}]}", false, 0},
        {"hash a number", "{\"installs\": [{\"id\": \"x\", \"hash\": 5}]}", true, 1},
        {"files not an array", "{\"installs\": [{\"files\": \"a\"}]}", false, 0},
        {"size a string", "{\"installs\": [{\"files\": [{\"path\": \"a\", \"size\": \"1\"}]}]}", false, 0},
        {"size negative", "{\"installs\": [{\"files\": [{\"path\": \"a\", \"size\": -1}]}]}", false, 0},
        {"path a number", "{\"installs\": [{\"files\": [{\"path\": 1}]}]}", false, 0},
        {"dlc entry a number", "{\"installs\": [{\"dlcEntries\": [1]}]}", false, 0},
        {"unknown members", "{\"x\": 1, \"installs\": [{\"y\": [], \"files\": [{\"z\": null}]}]}", true, 1},
        {"unknown members holding known names",
         R"({"installs": [{"x": {"files": 1, "y": [[{"id": 2}]]}, "files": [{"q": {"path": 1}}]}], "z": {"installs": 1}})",
         true, 1},
        {"a repeated member counts with its last value",
         R"({"installs": [{"type": 4, "type": "asi", "files": 1, "files": [{"size": "x", "size": 2}]}]})", true, 1},
        {"a repeated member whose last value has the wrong type", R"({"installs": [{"type": "asi", "type": 4}]})",
         false, 0},
        {"installs repeated", R"({"installs": [1], "installs": [{}, {}]})", true, 2},
        {"installs repeated, the last no array", R"({"installs": [{}], "installs": 3})", false, 0},
        {"a file entry that is no object", R"({"installs": [{"files": [[]]}]})", false, 0},
        {"dlc entries an object", R"({"installs": [{"dlcEntries": {}}]})", false, 0},
        {"hash an object", R"({"installs": [{"hash": {"a": [1]}}]})", true, 1},
        {"size too large for 64 bits", R"({"installs": [{"files": [{"size": 18446744073709551616}]}]})", false, 0},
        {"top level text", "\"installs\"", true, 0},
        {"text after the document", "{} x", false, 0},
        {"a string that is not UTF-8", "{\"installs\": [{\"name\": \"\xFF\"}]}", false, 0},
        {"escaped strings", R"({"installs": [{"name": "a\"b\\c\/d\b\f\n\r\t", "files": [{"path": "x\u00e4\ud83d\ude00"}]}]})",
         true, 1},
        {"UTF-8 text", "{\"installs\": [{\"name\": \"Mod \xC3\xA4 \xF0\x9F\x98\x80\"}]}", true, 1},
        {"a surrogate written as UTF-8", "{\"installs\": [{\"name\": \"\xED\xA0\x80\"}]}", false, 0},
        {"a byte order mark", "\xEF\xBB\xBF{\"installs\": [{}]}", true, 1},
        {"a raw tab in a string", "{\"installs\": [{\"name\": \"a\tb\"}]}", false, 0},
        {"size zero and the largest size",
         R"({"installs": [{"files": [{"size": 0}, {"size": 18446744073709551615}]}]})", true, 1},
        {"size with a leading zero", R"({"installs": [{"files": [{"size": 01}]}]})", false, 0},
        {"size with a fraction", R"({"installs": [{"files": [{"size": 1.0}]}]})", false, 0},
        {"size with an exponent", R"({"installs": [{"files": [{"size": 1e3}]}]})", false, 0},
        {"literals and signed numbers in unknown members", R"({"installs": [{"x": [true, false, null, -1, 2.5]}]})",
         true, 1},
        {"white space everywhere", " \t\r\n{ \"installs\" : [ { } , { \"id\" : \"a\" } ] } \n", true, 2},
        {"a missing comma", R"({"installs": [{} {}]})", false, 0},
        {"a comma before the end", R"({"installs": [{},]})", false, 0},
        {"a key without its value", R"({"installs": [{"id"}]})", false, 0},
        {"cut short", R"({"installs": [{"id": "a)", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(work());
        if (row.text) dir.write("game/.vintrel/installs.json", row.text);
        Ledger ledger(game());
        ledger.installs = {sample()};
        EXPECT_EQ(ledger.load(), row.ok);
        EXPECT_EQ(ledger.installs.size(), row.count);
        // The same verdict and installations as the document read whole,
        // each installation read by the journal's reader.
        if (!row.text) continue;
        std::vector<Ledger::Installation> whole;
        bool wholeOk = true;
        const nlohmann::json doc = nlohmann::json::parse(row.text, nullptr, false);
        if (doc.is_discarded()) {
            wholeOk = false;
        } else if (doc.is_object() && doc.contains("installs")) {
            if (!doc["installs"].is_array()) wholeOk = false;
            for (const auto& j : doc["installs"].is_array() ? doc["installs"] : nlohmann::json::array()) {
                Ledger::Installation inst;
                if (!ledger_detail::readInstallation(j, inst)) wholeOk = false;
                whole.push_back(inst);
            }
        }
        EXPECT_EQ(wholeOk, row.ok);
        if (wholeOk) {
            EXPECT_EQ(Ledger::serializeLedger(ledger.installs), Ledger::serializeLedger(whole));
        }
    }
    // A saved ledger reads back the same, member by member.
    {
        Ledger saved(game());
        saved.installs = {sample(), sample()};
        saved.installs[1].id = "20250101_120000_abce";
        saved.installs[1].files.clear();
        saved.installs[1].hash.clear();
        ASSERT_TRUE(saved.save());
        Ledger read(game());
        ASSERT_TRUE(read.load());
        EXPECT_EQ(Ledger::serializeLedger(read.installs), Ledger::serializeLedger(saved.installs));
    }
    dir.write("game/.vintrel/installs.json", R"({"installs": [{"id": "x", "type": "rocket", "hash": 5}]})");
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const auto& inst = ledger.installs.at(0);
    EXPECT_EQ(inst.type, InstallType::unknown);
    EXPECT_EQ(inst.hash, "?");
    EXPECT_TRUE(inst.name.empty() && inst.version.empty() && inst.source.empty() && inst.installedAt.empty());
    EXPECT_TRUE(inst.files.empty());
    // A hostile nesting depth is refused before the parser sees it.
    dir.write("game/.vintrel/installs.json", "{\"installs\":" + std::string(200000, '[') + std::string(200000, ']') + "}");
    EXPECT_FALSE(ledger.load());
    // A folder in its place cannot be a ledger.
    fs::remove(work() / "installs.json");
    fs::create_directories(work() / "installs.json");
    EXPECT_FALSE(ledger.load());
}

// Changes the side file after it was written, as another process could.
class TamperingFileOps : public testsupport::ForwardingFileOps {
public:
    using ForwardingFileOps::ForwardingFileOps;

protected:
    void after(fileops::Slot slot, const fileops::Path& path, const fileops::Path&, const fileops::Status& result) override {
        if (slot == fileops::Slot::writeNewFile && result && path.filename() == "installs.json.tmp") {
            std::ofstream(path, std::ios::binary | std::ios::app) << " ";
        }
    }
};

TEST_F(InstallLedgerFile, FailedSavesLeaveTheOldLedger) {
    Ledger first(game());
    first.installs = {sample()};
    ASSERT_TRUE(first.save());
    const std::string before = testsupport::readAll(first.ledgerPath());

    fileops::WindowsFileOps real;
    TamperingFileOps tampering(real);
    Ledger ledger(tampering, game());
    ledger.installs = {sample(), sample()};
    EXPECT_FALSE(ledger.save());
    EXPECT_EQ(testsupport::readAll(first.ledgerPath()), before);
    EXPECT_FALSE(fs::exists(work() / "installs.json.tmp"));

    // Text that is not UTF-8 is refused before anything is written.
    Ledger bad(game());
    bad.installs = {sample()};
    bad.installs[0].name = "\xFF\xFE";
    EXPECT_FALSE(bad.save());
    EXPECT_EQ(testsupport::readAll(first.ledgerPath()), before);

    // A failing move keeps the old file and removes the side file.
    testsupport::FaultyFileOps faulty(real);
    faulty.failAt(fileops::Slot::moveFile, 2, fileops::Status::fromWin32(fileops::Op::moveFile, 5));  // 1: the .bak copy
    Ledger failing(faulty, game());
    failing.installs = {};
    EXPECT_FALSE(failing.save());
    EXPECT_EQ(testsupport::readAll(first.ledgerPath()), before);
    EXPECT_FALSE(fs::exists(work() / "installs.json.tmp"));
}

TEST_F(InstallLedgerFile, OwnerOfIsTheLastListingThePathExactly) {
    Ledger ledger(game());
    for (const char* id : {"20250101_000000_0001", "20250101_000000_0002", "20250101_000000_0003"}) {
        Ledger::Installation inst;
        inst.id = id;
        Ledger::FileEntry e;
        e.path = "plugins/a.dll";
        inst.files = {e};
        ledger.installs.push_back(inst);
    }
    ASSERT_NE(ledger.ownerOf("plugins/a.dll"), nullptr);
    EXPECT_EQ(ledger.ownerOf("plugins/a.dll")->id, "20250101_000000_0003");
    EXPECT_EQ(ledger.ownerOf("Plugins/a.dll"), nullptr);
    EXPECT_EQ(ledger.find("20250101_000000_0002"), &ledger.installs[1]);
    EXPECT_EQ(ledger.find("2025"), nullptr);

    // The answer follows the list as it changes.
    ledger.installs.pop_back();
    EXPECT_EQ(ledger.ownerOf("plugins/a.dll")->id, "20250101_000000_0002");
    ledger.installs[1].files[0].path = "plugins/b.dll";
    EXPECT_EQ(ledger.ownerOf("plugins/a.dll")->id, "20250101_000000_0001");
    EXPECT_EQ(ledger.ownerOf("plugins/b.dll")->id, "20250101_000000_0002");
    ledger.installs[0].files.clear();
    EXPECT_EQ(ledger.ownerOf("plugins/a.dll"), nullptr);
    ledger.installs[0].files.push_back(Ledger::FileEntry{});
    ledger.installs[0].files[0].path = "plugins/c.dll";
    ledger.forgetOwners();
    EXPECT_EQ(ledger.ownerOf("plugins/c.dll")->id, "20250101_000000_0001");
    const Ledger copy = ledger;
    EXPECT_EQ(copy.ownerOf("plugins/b.dll"), &copy.installs[1]);
}

TEST_F(InstallLedgerFile, ResolveTargetTable) {
    fs::create_directories(game() / "Plugins");
    Ledger ledger(game());
    const struct {
        const char* rel;
        const char* resolved;  // null: refused
    } rows[] = {
        {"plugins/a.dll", "Plugins/a.dll"},  // the name on disk
        {"a/./b.dll", "a/b.dll"},
        {"a\\b.dll", "a/b.dll"},
        {"new/deep/x.asi", "new/deep/x.asi"},
        {"", nullptr},
        {".", nullptr},
        {"C:/x.dll", nullptr},
        {"/x.dll", nullptr},
        {"//server/share/x", nullptr},
        {"a/../../x", nullptr},
        {"a/..", nullptr},
        {"../x", nullptr},
        {"..\\x", nullptr},
        {".vintrel/installs.json", nullptr},
        {".VINTREL./x", nullptr},
        {".vintrel /x", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rel);
        const auto target = ledger.resolveTarget(row.rel);
        if (!row.resolved) {
            EXPECT_FALSE(target.has_value());
        } else {
            ASSERT_TRUE(target.has_value());
            EXPECT_EQ(*target, game() / row.resolved);
        }
    }
}

TEST_F(InstallLedgerFile, ResolveTargetRefusesLinks) {
    fs::create_directories(dir / "outside");
    ASSERT_TRUE(testsupport::makeLink(dir / "outside", game() / "linked"));
    ASSERT_TRUE(testsupport::makeLink(dir / "outside/x.dll", game() / "file-link.dll"));
    Ledger ledger(game());
    EXPECT_FALSE(ledger.resolveTarget("linked/x.dll").has_value());   // a link on the way
    EXPECT_FALSE(ledger.resolveTarget("file-link.dll").has_value());  // the target itself is a link
}

TEST_F(InstallLedgerFile, IdsTheirRuleAndWhatMakesOneTaken) {
    Ledger ledger(game());
    const std::string a = ledger.newId(), b = ledger.newId();
    EXPECT_TRUE(isValidLedgerId(a)) << a;
    EXPECT_EQ(a.size(), 20u);
    if (a.substr(0, 15) == b.substr(0, 15)) {
        EXPECT_EQ(a.substr(0, 16), b.substr(0, 16));
    }
    for (const char* bad : {"", "../../plugins", "20250101_120000_ABCD", "20250101_120000_abc", "20250101-120000_abcd",
                            "2025010a_120000_abcd", "20250101_120000_abcd/", "20250101_120000_abcde"})
        EXPECT_FALSE(isValidLedgerId(bad)) << bad;
    EXPECT_TRUE(isValidLedgerId("20250101_120000_0f9a"));
    EXPECT_TRUE(ledger.pendingPath("../../x").empty());
    EXPECT_TRUE(ledger.backupFolder("..").empty());

    // A transaction's backup, staging folder or journal takes the id as well.
    const std::string id = "20250101_120000_0001";
    EXPECT_FALSE(ledger.idTaken(id));
    for (const std::string& rel : {"backup/" + id + "/x", "staging/" + id + "/x", "journal/" + id + ".plan.json",
                                  "pending/" + id + ".json", "uninstalling/" + id + ".json"}) {
        fs::remove_all(work());
        dir.write("game/.vintrel/" + rel, "x");
        EXPECT_TRUE(ledger.idTaken(id)) << rel;
    }
    fs::remove_all(work());
    Ledger::Installation inst;
    inst.id = id;
    ledger.installs.push_back(inst);
    EXPECT_TRUE(ledger.idTaken(id));
}

TEST(GenericRelativePathTest, NormalFormWithSlashes) {
    EXPECT_EQ(genericRelativePath("a\\b/../c.dll"), "a/c.dll");
    EXPECT_EQ(genericRelativePath("./x//y"), "x/y");
    EXPECT_EQ(genericRelativePath(""), "");
    EXPECT_EQ(genericRelativePath(std::filesystem::path("plugins/Corvane/x.dll")), "plugins/Corvane/x.dll");
}

TEST_F(InstallLedgerFile, WriteFileAtomicReplacesAndLeavesNoSideFile) {
    fileops::WindowsFileOps ops;
    const fs::path path = work() / "pending/x.json";
    dir.write("game/.vintrel/pending/x.json.tmp", "stale");
    ASSERT_TRUE(writeFileAtomic(ops, path, "one"));
    ASSERT_TRUE(writeFileAtomic(ops, path, "two"));
    EXPECT_EQ(testsupport::readAll(path), "two");
    EXPECT_FALSE(fs::exists(work() / "pending/x.json.tmp"));
}

}  // namespace
