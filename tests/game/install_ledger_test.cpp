#include "game/install_ledger.h"

#include "ledger_fixture.h"
#include "support/links.h"
#include "support/faulty_fileops.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>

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

// Installations named by their id's last four digits, one file each.
std::vector<Ledger::Installation> named(std::initializer_list<const char*> ids, const char* name = "m") {
    std::vector<Ledger::Installation> list;
    for (const char* id : ids) {
        Ledger::Installation inst = sample();
        inst.id = std::string("20250101_120000_") + id;
        inst.name = name;
        inst.files.resize(1);
        inst.files[0].path = std::string(id) + ".asi";
        list.push_back(inst);
    }
    return list;
}

std::string savedText(const fs::path& game) {
    Ledger ledger(game);
    EXPECT_TRUE(ledger.load());
    return Ledger::serializeLedger(ledger.installs);
}

// A save after a load appends what changed to the changes file, leaving
// "installs.json" as it was; what cannot be said as installations set and
// removed is written whole. Each row starts from "installs.json" holding a,
// b, c and changes the list as loaded.
TEST_F(InstallLedgerFile, SavesAppendWhatChangedAndLoadsApplyIt) {
    const struct {
        const char* name;
        std::function<void(std::vector<Ledger::Installation>&)> change;
        bool appended;
    } rows[] = {
        {"one added", [](auto& l) { l.push_back(named({"000d"})[0]); }, true},
        {"one changed", [](auto& l) { l[1].name = "renamed"; }, true},
        {"a file handed over", [](auto& l) { l[0].files.push_back(l[2].files[0]); l[2].files.clear(); }, true},
        {"one removed", [](auto& l) { l.erase(l.begin()); }, true},
        {"one moved to the end", [](auto& l) { l.push_back(l[0]); l.erase(l.begin()); }, false},
        {"all removed", [](auto& l) { l.clear(); }, true},
        {"two swapped", [](auto& l) { std::swap(l[0], l[1]); }, false},
        {"one added before the others", [](auto& l) { l.insert(l.begin(), named({"000d"})[0]); }, false},
        {"an id twice", [](auto& l) { l.push_back(l[0]); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(work());
        Ledger first(game());
        first.installs = named({"000a", "000b", "000c"});
        ASSERT_TRUE(first.save());
        const std::string base = testsupport::readAll(first.ledgerPath());
        EXPECT_FALSE(fs::exists(first.changesPath()));

        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        row.change(ledger.installs);
        ASSERT_TRUE(ledger.save());
        EXPECT_EQ(fs::exists(ledger.changesPath()), row.appended);
        EXPECT_EQ(testsupport::readAll(ledger.ledgerPath()) == base, row.appended);
        EXPECT_EQ(savedText(game()), Ledger::serializeLedger(ledger.installs));
        // A second change goes after the first (or starts the changes file).
        ledger.installs.push_back(named({"000e"})[0]);
        ASSERT_TRUE(ledger.save());
        EXPECT_EQ(savedText(game()), Ledger::serializeLedger(ledger.installs));
        // A save with nothing changed writes nothing.
        const std::string changes = testsupport::readAll(ledger.changesPath());
        ASSERT_TRUE(ledger.save());
        EXPECT_EQ(testsupport::readAll(ledger.changesPath()), changes);
    }
}

// Records that two ledgers save, the second after the first has appended:
// the second, which no longer knows the files, writes its list whole.
TEST_F(InstallLedgerFile, ASaveAfterAnotherLedgerChangedTheFilesWritesWhole) {
    Ledger first(game());
    first.installs = named({"000a"});
    ASSERT_TRUE(first.save());
    Ledger one(game()), two(game());
    ASSERT_TRUE(one.load());
    ASSERT_TRUE(two.load());
    one.installs.push_back(named({"000b"})[0]);
    ASSERT_TRUE(one.save());
    two.installs.push_back(named({"000c"})[0]);
    ASSERT_TRUE(two.save());
    EXPECT_FALSE(fs::exists(two.changesPath()));
    EXPECT_EQ(savedText(game()), Ledger::serializeLedger(two.installs));
}

// The changes file of a ledger with "installs.json" holding a, and records
// adding b, then c, then d. Returns the offsets where each record begins.
std::vector<std::size_t> writeThreeRecords(const fs::path& game) {
    Ledger ledger(game);
    ledger.installs = named({"000a"});
    EXPECT_TRUE(ledger.save());
    std::vector<std::size_t> starts;
    for (const char* id : {"000b", "000c", "000d"}) {
        starts.push_back(fs::exists(ledger.changesPath()) ? fs::file_size(ledger.changesPath()) : 0);
        ledger.installs.push_back(named({id})[0]);
        EXPECT_TRUE(ledger.save());
    }
    return starts;
}

std::vector<std::string> idsOf(const Ledger& ledger) {
    std::vector<std::string> ids;
    for (const auto& inst : ledger.installs) ids.push_back(inst.id.substr(16));
    return ids;
}

// A crash while a record was appended leaves it torn at its end: cut short
// anywhere, or the file made longer with bytes never written. It counts as
// not written, and the next save writes the ledger whole. A record that is
// not whole with another after it is damage: the ledger cannot be read.
TEST_F(InstallLedgerFile, ATornLastRecordIsNotWrittenAndADamagedOneBeforeItFailsTheLoad) {
    const auto starts = writeThreeRecords(game());
    const fs::path changes = work() / "installs.json.changes";
    const std::string whole = testsupport::readAll(changes);
    const std::size_t lastStart = starts[2];
    ASSERT_GT(whole.size(), lastStart + 10);
    using Ids = std::vector<std::string>;
    for (std::size_t cut = lastStart; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        for (const bool zeros : {false, true}) {
            std::string text = whole.substr(0, cut);
            if (zeros) text.resize(whole.size(), '\0');
            dir.write("game/.vintrel/installs.json.changes", text);
            Ledger ledger(game());
            ASSERT_TRUE(ledger.load());
            EXPECT_EQ(idsOf(ledger), (Ids{"000a", "000b", "000c"}));
            if (cut % 7 != 0 || zeros) continue;
            // The next save writes the ledger whole and removes the changes.
            ledger.installs.push_back(named({"000e"})[0]);
            ASSERT_TRUE(ledger.save());
            EXPECT_FALSE(fs::exists(changes));
            Ledger again(game());
            ASSERT_TRUE(again.load());
            EXPECT_EQ(idsOf(again), (Ids{"000a", "000b", "000c", "000e"}));
            fs::remove_all(work());
            writeThreeRecords(game());
        }
    }
    // Damage before the last record: in a header, in a body, a record left out.
    const std::size_t middle = starts[1];
    const auto flipped = [&](std::size_t at) {
        std::string text = whole;
        text[at] = static_cast<char>(text[at] ^ 0x01);
        return text;
    };
    const std::size_t bodyOfMiddle = whole.find('\n', middle) + 5;
    const struct {
        const char* name;
        std::string text;
    } damaged[] = {
        {"a header's length", flipped(middle)},
        {"a header's checksum", flipped(whole.find('\n', middle) - 1)},
        {"a body", flipped(bodyOfMiddle)},
        {"a body's first byte", flipped(whole.find('\n', middle) + 1)},
        {"the line end after a body", flipped(starts[2] - 1)},
        {"the header of the changes", flipped(3)},
        {"a record left out", whole.substr(0, middle) + whole.substr(starts[2])},
        {"a record twice", whole.substr(0, starts[2]) + whole.substr(middle)},
        {"zeros before a record", whole.substr(0, middle) + std::string(8, '\0') + whole.substr(middle)},
    };
    for (const auto& row : damaged) {
        SCOPED_TRACE(row.name);
        dir.write("game/.vintrel/installs.json.changes", row.text);
        Ledger ledger(game());
        ledger.installs = named({"000f"});
        EXPECT_FALSE(ledger.load());
        EXPECT_TRUE(ledger.installs.empty());
    }
    // A whole save over them keeps what cannot be read beside the ".bak".
    Ledger over(game());
    over.installs = named({"000f"});
    ASSERT_TRUE(over.save());
    EXPECT_FALSE(fs::exists(changes));
    EXPECT_EQ(testsupport::readAll(work() / "installs.json.bak.changes"), std::rbegin(damaged)->text);
    EXPECT_EQ(savedText(game()), Ledger::serializeLedger(over.installs));
}

// Changes that name another "installs.json" (left by a crash after the
// ledger was written whole, or by a program that does not know them, or
// after "installs.json" was put back from elsewhere) count as none, and the
// next save writes the ledger whole without them.
TEST_F(InstallLedgerFile, ChangesOfAnotherInstallsJsonCountAsNone) {
    writeThreeRecords(game());
    Ledger restored(game());
    restored.installs = named({"0001", "0002"});
    dir.write("game/.vintrel/installs.json", Ledger::serializeLedger(restored.installs));
    using Ids = std::vector<std::string>;
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    EXPECT_EQ(idsOf(ledger), (Ids{"0001", "0002"}));
    ledger.installs.pop_back();
    ASSERT_TRUE(ledger.save());
    EXPECT_FALSE(fs::exists(ledger.changesPath()));
    EXPECT_EQ(savedText(game()), Ledger::serializeLedger(ledger.installs));

    // Without its "installs.json" a changes file extends nothing.
    writeThreeRecords(game());
    fs::remove(work() / "installs.json");
    ASSERT_TRUE(ledger.load());
    EXPECT_TRUE(ledger.installs.empty());
}

// Past the bound (a third of "installs.json", at least kChangesFloor bytes) the
// next save writes the ledger whole with every change in it and removes the
// changes file; ".bak" then holds the ledger as it was, changes applied. A
// crash between the two leaves changes that name the old file: none.
TEST_F(InstallLedgerFile, ChangesPastTheirBoundAreWrittenIntoTheLedger) {
    Ledger ledger(game());
    ledger.installs = named({"000a"});
    ASSERT_TRUE(ledger.save());
    std::string before;
    int saves = 0;
    while (fs::exists(ledger.changesPath()) || saves == 0) {
        before = savedText(game());
        char id[8];
        std::snprintf(id, sizeof id, "%04x", 0x100 + saves++);
        ledger.installs.push_back(named({id}, std::string(400, 'n').c_str())[0]);
        ASSERT_TRUE(ledger.save());
        ASSERT_LT(saves, 1000);
        if (fs::exists(ledger.changesPath())) {
            EXPECT_LE(fs::file_size(ledger.changesPath()), Ledger::changesBound(fs::file_size(ledger.ledgerPath())));
        }
    }
    EXPECT_GT(saves, 20);
    EXPECT_EQ(savedText(game()), Ledger::serializeLedger(ledger.installs));
    EXPECT_EQ(testsupport::readAll(ledger.ledgerPath()), Ledger::serializeLedger(ledger.installs));
    EXPECT_EQ(testsupport::readAll(work() / "installs.json.bak"), before);
    // Appending goes on after it.
    ledger.installs.pop_back();
    ASSERT_TRUE(ledger.save());
    EXPECT_TRUE(fs::exists(ledger.changesPath()));

    // The changes file cannot be removed after a whole write: the save is
    // done all the same, and the changes left name another installs.json.
    const std::string changes = testsupport::readAll(ledger.changesPath());
    fileops::WindowsFileOps real;
    testsupport::FaultyFileOps faulty(real);
    faulty.failAt(fileops::Slot::deleteFile, 1, fileops::Status::fromWin32(fileops::Op::deleteFile, 5), true);
    Ledger whole(faulty, game());
    whole.installs = named({"0001"});
    ASSERT_TRUE(whole.save());
    EXPECT_EQ(testsupport::readAll(ledger.changesPath()), changes);
    EXPECT_EQ(savedText(game()), Ledger::serializeLedger(whole.installs));
    whole.installs.push_back(named({"0002"})[0]);
    ASSERT_TRUE(whole.save());
    EXPECT_EQ(savedText(game()), Ledger::serializeLedger(whole.installs));
}

// A whole save keeps the ledger it replaces as ".bak": "installs.json" itself
// when there are no changes, else "installs.json" with its changes applied.
TEST_F(InstallLedgerFile, AWholeSaveKeepsTheLedgerAsItWasAsBak) {
    Ledger ledger(game());
    ledger.installs = {sample()};
    ASSERT_TRUE(ledger.save());
    const std::string first = testsupport::readAll(ledger.ledgerPath());
    EXPECT_FALSE(fs::exists(work() / "installs.json.bak"));
    Ledger whole(game());  // never loaded: writes whole
    whole.installs = {sample()};
    whole.installs[0].name = "second";
    ASSERT_TRUE(whole.save());
    EXPECT_EQ(testsupport::readAll(work() / "installs.json.bak"), first);
    EXPECT_NE(testsupport::readAll(ledger.ledgerPath()), first);

    ASSERT_TRUE(whole.load());
    whole.installs.push_back(named({"000b"})[0]);
    ASSERT_TRUE(whole.save());  // appended
    const std::string now = savedText(game());
    Ledger third(game());
    third.installs = named({"000c"});
    ASSERT_TRUE(third.save());
    EXPECT_EQ(testsupport::readAll(work() / "installs.json.bak"), now);
    EXPECT_FALSE(fs::exists(work() / "installs.json.bak.tmp"));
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
        {"a change record's members, of any type", "{\"installs\": [{}], \"remove\": 5, \"seq\": \"x\"}", true, 1},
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
