#pragma once
// A game folder for the install-ledger tests: files written by name, the
// folder's state (every file outside ".vintrel" with its content) taken and
// compared, and mods to install prepared in a folder beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "game/install_ledger.h"
#include "support/faulty_fileops.h"
#include "support/tempdir.h"

namespace ledgertest {

namespace fs = std::filesystem;

// Relative path ("/"-separated) to content; folders as "<dir>".
using FolderState = std::map<std::string, std::string>;

inline FolderState stateOf(const fs::path& root, bool withWorkDir = false) {
    FolderState state;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        if (!withWorkDir && (rel == ".vintrel" || rel.rfind(".vintrel/", 0) == 0)) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            state[rel] = "<link>";
        else if (it->is_directory())
            state[rel] = "<dir>";
        else
            state[rel] = testsupport::readAll(it->path());
    }
    return state;
}

// Once armed, refuses the next write of the ledger's own files
// ("installs.json" and the files beside it named after it, ".bak" apart):
// the next save fails, whether it writes the ledger whole or appends to its
// changes.
class LedgerSaveRefusing : public testsupport::ForwardingFileOps {
public:
    using ForwardingFileOps::ForwardingFileOps;
    bool armed = false;
    int refused = 0;

protected:
    std::optional<fileops::Status> before(fileops::Slot slot, const fs::path& path, const fs::path&) override {
        if (!armed || (slot != fileops::Slot::writeNewFile && slot != fileops::Slot::appendFile)) return std::nullopt;
        const std::string name = path.filename().string();
        if (name.rfind("installs.json", 0) != 0 || name.rfind("installs.json.bak", 0) == 0) return std::nullopt;
        armed = false;
        ++refused;
        return fileops::Status::fromWin32(testsupport::opOfSlot(slot), 5, path);
    }
};

// What the ledger holds before a walk's installation: nothing;
// "installs.json" alone (the installation's save starts its changes file);
// "installs.json" and a change record (the save appends one); or changes so
// near their bound that the save writes the ledger whole and removes them.
enum class Prior { none, base, changes, atBound };

// The installations of a prior ledger, each a record of files no walk touches.
inline std::vector<InstallLedger::Installation> priorInstalls(Prior prior) {
    std::vector<InstallLedger::Installation> list;
    const auto make = [](const char* id, const char* name, std::size_t files) {
        InstallLedger::Installation inst;
        inst.id = id;
        inst.name = name;
        inst.type = InstallType::asi;
        inst.installedAt = "2024-01-01T12:00:00";
        inst.hash = "sha256";
        for (std::size_t i = 0; i < files; ++i) {
            InstallLedger::FileEntry e;
            e.path = "earlier/" + std::string(name) + "/" + std::to_string(i) + ".asi";
            e.sha256 = std::string(64, 'e');
            e.size = 1;
            inst.files.push_back(e);
        }
        return inst;
    };
    if (prior == Prior::none) return list;
    list.push_back(make("20240101_120000_000a", "First", 2));
    if (prior == Prior::changes) list.push_back(make("20240101_120000_000b", "Second", 2));
    if (prior == Prior::atBound) {
        // One change record just below the bound: the next record passes it.
        InstallLedger::Installation big = make("20240101_120000_000b", "Second", 0);
        auto more = make("x", "Second", 1000);
        for (auto& e : more.files) {
            big.files.push_back(std::move(e));
            if (InstallLedger::serializeInstallation(big, 4).size() + 600 > InstallLedger::kChangesFloor) break;
        }
        list.push_back(std::move(big));
    }
    return list;
}

// Writes the prior ledger into the game folder: the first installation as
// "installs.json", the others as a change record after it.
inline void writePrior(const fs::path& game, Prior prior) {
    const auto list = priorInstalls(prior);
    if (list.empty()) return;
    InstallLedger ledger(game);
    ledger.installs = {list[0]};
    ASSERT_TRUE(ledger.save());
    ledger.installs = list;
    ASSERT_TRUE(ledger.save());
    ASSERT_EQ(fs::exists(ledger.changesPath()), list.size() > 1);
}

class LedgerTest : public ::testing::Test {
protected:
    fs::path game() const { return dir / "game"; }
    fs::path work() const { return game() / ".vintrel"; }
    // A file in the game folder.
    fs::path put(const std::string& rel, const std::string& content) const { return dir.write("game/" + rel, content); }
    // A source file of a mod.
    fs::path src(const std::string& name, const std::string& content) const { return dir.write("mod/" + name, content); }
    std::string read(const std::string& rel) const { return testsupport::readAll(game() / rel); }
    bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(game() / rel)); }

    // Installs {rel -> content} as one installation and commits it; returns its id.
    std::string installMod(InstallLedger& ledger, const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& files) const {
        auto pending = ledger.beginInstall(name, InstallType::asi, "1.0", "test");
        int n = 0;
        for (const auto& [rel, content] : files) {
            std::error_code ec;
            const auto source = src(name + "/" + std::to_string(n++), content);
            EXPECT_TRUE(pending->installFile(source, rel, ec)) << rel << ": " << ec.message();
        }
        return pending->commit();
    }

    testsupport::TempDir dir;

    void SetUp() override { fs::create_directories(game()); }
};

}  // namespace ledgertest
