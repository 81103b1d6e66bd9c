#pragma once
// A game folder for the install-ledger tests: files written by name, the
// folder's state (every file outside ".vintrel" with its content) taken and
// compared, and mods to install prepared in a folder beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "game/install_ledger.h"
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
