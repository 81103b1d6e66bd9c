// The inventory's add-on packs come from the effective pack list: mods copies
// in place of the game folder's, base-game packs left out, encrypted packs
// flagged, model names in order, names beyond ASCII as they are, names that
// are not UTF-8 shown safely.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostic_engine.h"
#include "platform/pathtext.h"
#include "support/pack_fixture.h"
#include "support/tempdir.h"

using testsupport::PackSpec;
using testsupport::writePack;

TEST(InventoryPacks, EffectivePackList) {
    testsupport::TempDir dir;
    const std::filesystem::path game = dir / "game";
    const std::filesystem::path own = game / "update/x64/dlcpacks";
    const std::filesystem::path mods = game / "mods/update/x64/dlcpacks";
    writePack(own / "mpbeach", {{"beachcar"}});
    writePack(own / "patch1", {{}, false, true, true, {}, true});  // encrypted: the game's own
    writePack(own / "Police", {{"old"}});
    writePack(mods / "police", {{"police9", "police10"}});
    writePack(mods / "Beta", {{}, false, true, false, {"cruiser.yft"}});
    writePack(mods / "Zed", {{"z"}, true, true, true, {}, true});  // encrypted under mods: an add-on
    writePack(mods / platform::pathFromUtf8("Pol\xc3\xad" "c\xc3\xad" "a"), {{}, false, true, false, {"c\xc3\xa9lula.yft"}});
    nlohmann::json expected = nlohmann::json::parse(R"j([
      {"name": "Beta", "in_mods": true, "encrypted": false, "models": ["cruiser"]},
      {"name": "police", "in_mods": true, "encrypted": false, "models": ["police9", "police10"]},
      {"name": "Pol\u00edc\u00eda", "in_mods": true, "encrypted": false, "models": ["c\u00e9lula"]},
      {"name": "Zed", "in_mods": true, "encrypted": true, "models": []}])j");
#ifndef _WIN32
    // A name of bytes that are not UTF-8, which only Linux has (Windows names are UTF-16).
    writePack(mods / "odd\xff", {{}, false, true, false, {"m\xfe.yft"}});
    expected.insert(expected.begin() + 1, nlohmann::json::parse(
        R"j({"name": "odd\ufffd", "in_mods": true, "encrypted": false, "models": ["m\ufffd"]})j"));
#endif
    const nlohmann::json packs = DiagnosticEngine::takeInventory(game)["addon_packs"];
    EXPECT_EQ(packs, expected) << packs.dump(2);
}
