// The inventory, one diagnostic run, and the troubleshooting reports as text
// and JSON, compared byte for byte with texts written out by hand.
#include <gtest/gtest.h>


#include <atomic>
#include <ctime>

#include "diagnostics/diagnostic_engine.h"
#include "diagnostics/redact.h"
#include "game/install_ledger.h"
#include "platform/fs.h"
#include "platform/pathtext.h"
#include "support/links.h"
#include "support/local_time.h"
#include "support/pe_builder.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;
using testsupport::writeVersionedExe;
using V = std::array<std::uint16_t, 4>;

constexpr std::time_t kReportTime = 1767323045;  // some moment; shown in local time
constexpr std::time_t kLogTime = 1767000000;

std::string localStamp(std::time_t t, const char* format) {
    const std::tm local = testsupport::localTime(t);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, format, &local);
    return buffer;
}

void setMtime(const std::filesystem::path& path, std::time_t t) {
    int err = 0;
    const platform::UniqueFd fd = platform::openPath(path, platform::Open::write, err);
    ASSERT_TRUE(fd.valid()) << err;
    ASSERT_EQ(platform::setModifiedTime(fd.get(), static_cast<std::int64_t>(t) * 1000000000), 0);
}

struct Reports : ::testing::Test {
    TempDir dir;
    std::filesystem::path game;
    void SetUp() override {
        game = dir / "game";
        std::filesystem::create_directories(game);
        diagnostics_detail::setRulesPathOverride(dir / "no-rules-file.json");
        redact_detail::setAccountValuesOverride(redact_detail::AccountValues{"jdoe", "DESKTOP-7Q", "CORP"});
    }
    void TearDown() override {
        diagnostics_detail::setRulesPathOverride(std::nullopt);
        redact_detail::setAccountValuesOverride(std::nullopt);
    }
    DiagnosticReport runIt(std::vector<std::string>* progress = nullptr) {
        std::atomic<bool> cancel{false};
        return DiagnosticEngine::run(game, [&](const std::string& p) { if (progress) progress->push_back(p); }, cancel);
    }

    // Without an ASI loader or a mods folder (addLinks puts links in their place).
    void buildRichFixture() {
        writeVersionedExe(game / "GTA5.exe", V{1, 0, 3095, 0});
        dir.write("game/ScriptHookV.dll", "no version resource");
        writeVersionedExe(game / "plugins/Corvane.dll", V{0, 4, 9, 0});
        writeVersionedExe(game / "plugins/Corvane/Callouts.DLL", V{1, 2, 0, 0});
        dir.write("game/plugins/readme.dll.txt", "x");
        dir.write("game/Speedo.asi", "no version");
        dir.write("game/RagePluginHook.log",
                  "[10:00:00] Product version: 1.0.3095.0\r\n"
                  "[10:00:01] Plugin \"Speedo\" was loaded from \"Speedo.dll\".\r\n"
                  "[10:00:02] Speedo: Could not load file or assembly 'RAGENativeUI, Version=1.9.2.0' or one of its "
                  "dependencies.\r\n"
                  "[10:00:03] Speedo: saved to C:\\Users\\Jane Roe\\Documents\\speedo.ini for jane.roe@example.com\r\n"
                  "[10:00:04] Speedo: token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpM\r\n");
        setMtime(game / "RagePluginHook.log", kLogTime);
        dir.write("game/ELS.log", "Error: VCF file police3.xml broken\n");
        InstallLedger ledger(game);
        InstallLedger::Installation install;
        install.id = "20260102_030405_00af";
        install.name = "Speedo by jane.roe@example.com";
        install.type = InstallType::asi;
        install.version = "2.0";
        install.installedAt = "2026-01-02T03:04:05";
        install.files.resize(2);
        install.files[0].path = "Speedo.asi";
        install.files[1].path = "Speedo.ini";
        ledger.installs.push_back(install);
        ASSERT_TRUE(ledger.save());
    }
    // A link in place of the ASI loader and one in place of the mods folder.
    void addLinks() {
        ASSERT_TRUE(testsupport::makeLink(game / "ScriptHookV.dll", game / "dinput8.dll"));
        std::filesystem::create_directories(dir / "elsewhere/mods");
        ASSERT_TRUE(testsupport::makeLink(dir / "elsewhere/mods", game / "mods"));
    }
};

TEST_F(Reports, InventoryOfAnEmptyFolder) {
    const nlohmann::json inv = DiagnosticEngine::takeInventory(game);
    const nlohmann::json expected = nlohmann::json::parse(R"j({
      "game": {"found": false, "version": "", "build": 0, "edition": "legacy"},
      "components": {
        "scripthookv": {"file": "ScriptHookV.dll", "present": false},
        "asi_loader": {"file": "dinput8.dll", "present": false},
        "rph": {"file": "RAGEPluginHook.exe", "present": false},
        "corvane": {"file": "plugins/Corvane.dll", "present": false},
        "scripthookvdotnet": {"file": "ScriptHookVDotNet.asi", "present": false},
        "ragenativeui": {"file": "RAGENativeUI.dll", "present": false},
        "openiv_asi": {"file": "OpenIV.asi", "present": false},
        "els": {"file": "ELS.asi", "present": false}},
      "corvane_plugins": [], "rph_plugins": [], "asi": [], "scripts": [],
      "mods_folder": false, "addon_packs": [], "installs": []})j");
    EXPECT_EQ(inv, expected);
}

TEST_F(Reports, InventoryOfARichFolder) {
    buildRichFixture();
    writeVersionedExe(game / "scripts/Tool.Dll", V{3, 0, 0, 1});
    const nlohmann::json inv = DiagnosticEngine::takeInventory(game);
    EXPECT_EQ(inv["game"], nlohmann::json::parse(R"j({"found":true,"version":"1.0.3095","build":3095,"edition":"legacy"})j"));
    EXPECT_EQ(inv["components"]["scripthookv"], nlohmann::json::parse(R"j({"file":"ScriptHookV.dll","present":true,"version":""})j"));
    EXPECT_EQ(inv["components"]["asi_loader"]["present"], false);
    EXPECT_EQ(inv["components"]["corvane"]["version"], "0.4.9");
    EXPECT_EQ(inv["corvane_plugins"], nlohmann::json::parse(R"j([{"file":"Callouts.DLL","version":"1.2"}])j"));
    EXPECT_EQ(inv["rph_plugins"], nlohmann::json::parse(R"j([{"file":"Corvane.dll","version":"0.4.9"}])j"));
    EXPECT_EQ(inv["asi"], nlohmann::json::parse(R"j([{"file":"Speedo.asi","version":""}])j"));
    EXPECT_EQ(inv["scripts"], nlohmann::json::parse(R"j([{"file":"Tool.Dll","version":"3.0.0.1"}])j"));
    EXPECT_EQ(inv["mods_folder"], false);
    EXPECT_EQ(inv["installs"], nlohmann::json::parse(R"j([{"name":"Speedo by jane.roe@example.com","type":"asi",
        "version":"2.0","installed":"2026-01-02T03:04:05","files":2}])j"));

    writeVersionedExe(game / "GTA5_Enhanced.exe", V{1, 0, 800, 0});
    std::filesystem::create_directory(game / "MODS");
    dir.write("game/.vintrel/installs.json", "{ damaged");
    const nlohmann::json changed = DiagnosticEngine::takeInventory(game);
    EXPECT_EQ(changed["game"]["edition"], "enhanced");
    EXPECT_EQ(changed["mods_folder"], true);
    EXPECT_EQ(changed["installs"], nlohmann::json::array());
}

// A plugin whose name goes beyond ASCII is listed by that name, with its version.
TEST_F(Reports, InventoryNamesBeyondAscii) {
    writeVersionedExe(game / platform::pathFromUtf8("scripts/Verkt\xc3\xb8j.dll"), V{2, 1, 0, 0});
    writeVersionedExe(game / platform::pathFromUtf8("\xc3\x85ngest.asi"), V{1, 0, 0, 7});
    const nlohmann::json inv = DiagnosticEngine::takeInventory(game);
    EXPECT_EQ(inv["scripts"], nlohmann::json::parse(R"j([{"file":"Verkt\u00f8j.dll","version":"2.1"}])j"));
    EXPECT_EQ(inv["asi"], nlohmann::json::parse(R"j([{"file":"\u00c5ngest.asi","version":"1.0.0.7"}])j"));
}

// Links in place of the ASI loader and the mods folder count as absent: the
// inventory and the report are those of the folder without them.
TEST_F(Reports, LinksCountAsAbsent) {
    buildRichFixture();
    const nlohmann::json without = DiagnosticEngine::takeInventory(game);
    const std::string text = DiagnosticEngine::toText(runIt(), kReportTime);
    addLinks();
    const nlohmann::json inv = DiagnosticEngine::takeInventory(game);
    EXPECT_EQ(inv["components"]["asi_loader"]["present"], false);
    EXPECT_EQ(inv["mods_folder"], false);
    EXPECT_EQ(inv, without);
    EXPECT_EQ(DiagnosticEngine::toText(runIt(), kReportTime), text);
}

TEST_F(Reports, TextReportOfAnEmptyFolder) {
    std::vector<std::string> progress;
    const DiagnosticReport report = runIt(&progress);
    EXPECT_EQ(progress, (std::vector<std::string>{"Taking inventory of the installation...", "Reading logs...", "Analysing..."}));
    const std::string expected =
        "Vintrel - troubleshooting report (" + localStamp(kReportTime, "%Y%m%d_%H%M%S") + ")\n"
        "==================================================\n"
        "\n"
        "Game: not found\n"
        "Components:\n"
        "  dinput8.dll: missing\n"
        "  plugins/Corvane.dll: missing\n"
        "  ELS.asi: missing\n"
        "  OpenIV.asi: missing\n"
        "  RAGENativeUI.dll: missing\n"
        "  RAGEPluginHook.exe: missing\n"
        "  ScriptHookV.dll: missing\n"
        "  ScriptHookVDotNet.asi: missing\n"
        "\n"
        "Findings (1)\n"
        "--------------------------------------------------\n"
        "[INFO] Log: RagePluginHook.log is missing\n"
        "  There is no log to analyse in the game folder.\n"
        "  What to do: The log is created when the game is started through RAGE Plugin Hook. Start the game, "
        "reproduce the problem and run the analysis again.\n"
        "\n"
        "Rules: built-in\n";
    EXPECT_EQ(DiagnosticEngine::toText(report, kReportTime), expected);
}

TEST_F(Reports, TextReportOfARichFolder) {
    buildRichFixture();
    const DiagnosticReport report = runIt();
    const std::string expected =
        "Vintrel - troubleshooting report (" + localStamp(kReportTime, "%Y%m%d_%H%M%S") + ")\n"
        "==================================================\n"
        "\n"
        "Game: GTA V 1.0.3095 (legacy)\n"
        "Components:\n"
        "  dinput8.dll: missing\n"
        "  plugins/Corvane.dll: 0.4.9\n"
        "  ELS.asi: missing\n"
        "  OpenIV.asi: missing\n"
        "  RAGENativeUI.dll: missing\n"
        "  RAGEPluginHook.exe: missing\n"
        "  ScriptHookV.dll: present\n"
        "  ScriptHookVDotNet.asi: missing\n"
        "Corvane plugins (1):\n"
        "  Callouts.DLL  1.2\n"
        "RPH plugins (1):\n"
        "  Corvane.dll  0.4.9\n"
        "ASI (1):\n"
        "  Speedo.asi\n"
        "\n"
        "Findings (3)\n"
        "--------------------------------------------------\n"
        "[ERROR] Dependency: Dependency missing or wrong version: RAGENativeUI\n"
        "  A plugin needs RAGENativeUI but .NET could not load it. (logged by Speedo)\n"
        "  What to do: Install or update RAGENativeUI. Shared libraries (e.g. RAGENativeUI.dll) belong directly in "
        "the game folder, not in plugins/. If the file is in place, check that Windows has not blocked it "
        "(Properties > Unblock).\n"
        "  RagePluginHook.log, line 3\n"
        "    | [10:00:00] Product version: 1.0.3095.0\n"
        "    | [10:00:01] Plugin \"Speedo\" was loaded from \"Speedo.dll\".\n"
        "    | [10:00:02] Speedo: Could not load file or assembly 'RAGENativeUI, Version=1.9.2.0' or one of its "
        "dependencies.\n"
        "    | [10:00:03] Speedo: saved to C:\\Users\\<user>\\Documents\\speedo.ini for <email>\n"
        "    | [10:00:04] Speedo: token <token>\n"
        "\n"
        "[WARNING] ELS: ELS reports errors\n"
        "  ELS.log contains error lines.\n"
        "  What to do: Usually a broken or missing VCF file in ELS/pack_default. See the excerpt for which vehicle "
        "it is.\n"
        "  ELS.log, line 1\n"
        "    | Error: VCF file police3.xml broken\n"
        "\n"
        "[OK] Log: RagePluginHook.log read\n"
        "  Last modified " + localStamp(kLogTime, "%Y-%m-%d %H:%M") + " | game version 1.0.3095.0 | 1 RPH plugins\n"
        "\n"
        "Rules: built-in\n";
    EXPECT_EQ(DiagnosticEngine::toText(report, kReportTime), expected);
}

TEST_F(Reports, JsonReportMembersAndMasking) {
    buildRichFixture();
    DiagnosticReport report = runIt();
    report.findings[1].count = 3;
    const nlohmann::json doc = DiagnosticEngine::toJson(report);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"findings", "inventory", "logs", "schema"}));
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["inventory"]["installs"][0]["name"], "Speedo by <email>");
    ASSERT_EQ(doc["logs"].size(), 5u);
    EXPECT_EQ(doc["logs"][0], nlohmann::json::parse(R"j({"file":"RagePluginHook.log","present":true,
        "modified":")j" + localStamp(kLogTime, "%Y-%m-%d %H:%M") + R"j(","lines":5,"truncated":false,
        "rph_version":"","game_version":"1.0.3095.0","corvane_version":"","plugins":["Speedo"],"corvane_plugins":[]})j"));
    EXPECT_EQ(doc["logs"][1], nlohmann::json::parse(R"j({"file":"ScriptHookV.log","present":false})j"));
    EXPECT_EQ(doc["logs"][4]["lines"], 1);
    const nlohmann::json& f0 = doc["findings"][0];
    EXPECT_EQ(f0["rule"], "rph.missing-assembly");
    EXPECT_EQ(f0["severity"], "error");
    EXPECT_EQ(f0["line"], 3);
    EXPECT_FALSE(f0.contains("advice"));
    EXPECT_FALSE(f0.contains("url"));
    EXPECT_EQ(f0["excerpt"][3], "[10:00:03] Speedo: saved to C:\\Users\\<user>\\Documents\\speedo.ini for <email>");
    EXPECT_EQ(f0["excerpt"][4], "[10:00:04] Speedo: token <token>");
    EXPECT_EQ(doc["findings"][1]["count"], 3);
    const nlohmann::json& summary = doc["findings"][2];
    EXPECT_EQ(summary["severity"], "ok");
    EXPECT_EQ(summary["log"], "RagePluginHook.log");
    EXPECT_EQ(summary["line"], 0);
    EXPECT_FALSE(summary.contains("excerpt"));
    const std::string dumped = doc.dump(2);
    EXPECT_EQ(dumped.find("Jane Roe"), std::string::npos);
    EXPECT_EQ(dumped.find("example.com"), std::string::npos);
    EXPECT_EQ(dumped.find("eyJhbGci"), std::string::npos);
    // The count suffix of the text report.
    const std::string text = DiagnosticEngine::toText(report, kReportTime);
    EXPECT_NE(text.find("[WARNING] ELS: ELS reports errors  (3 times)\n"), std::string::npos);
}

// Each personal value on the line before a rule's match: the finding's excerpt
// carries it into both reports, masked.
TEST_F(Reports, PersonalValuesBesideARuleMatchAreMaskedInBothReports) {
    struct Case {
        std::string line, masked, leak;
    };
    const Case cases[] = {
        {"saved /home/alice/.local/share/Steam/steamapps/compatdata/271590/pfx/drive_c/users/steamuser/x.ini",
         "saved /home/<user>/.local/share/Steam/steamapps/compatdata/271590/pfx/drive_c/users/<user>/x.ini",
         "alice"},
        {"prefix user pfx/drive_c/users/steamuser/Documents", "prefix user pfx/drive_c/users/<user>/Documents",
         "steamuser"},
        {"steam 76561198012345678", "steam <steamid>", "76561198012345678"},
        {"steam [U:1:52079950]", "steam <steamid>", "52079950"},
        {"server 203.0.113.45:30120", "server <ip>:30120", "203.0.113.45"},
        {"server [2001:db8:85a3::8a2e:370:7334]", "server [<ip>]", "8a2e:370:7334"},
        {"aws AKIAIOSFODNN7EXAMPLE", "aws <secret>", "AKIAIOSFODNN7EXAMPLE"},
        {"discord NzY1NjExOTgwMTIzNDU2Nzg5.X1a2bC.aBcDeFgHiJkLmNoPqRsTuVwXyZ012", "discord <secret>",
         "NzY1NjExOTgwMTIzNDU2Nzg5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dir.write("game/RagePluginHook.log",
                  "[10:00:01] Speedo: " + c.line + "\r\n"
                  "[10:00:02] Speedo: Could not load file or assembly 'RAGENativeUI, Version=1.9.2.0' or one of its "
                  "dependencies.\r\n");
        const DiagnosticReport report = runIt();
        const nlohmann::json doc = DiagnosticEngine::toJson(report);
        ASSERT_FALSE(doc["findings"].empty());
        const nlohmann::json& f0 = doc["findings"][0];
        ASSERT_EQ(f0["rule"], "rph.missing-assembly");
        ASSERT_EQ(f0["excerpt"].size(), 2u);
        EXPECT_EQ(f0["excerpt"][0], "[10:00:01] Speedo: " + c.masked);
        EXPECT_EQ(f0["excerpt"][1],
                  "[10:00:02] Speedo: Could not load file or assembly 'RAGENativeUI, Version=1.9.2.0' or one of its "
                  "dependencies.");
        EXPECT_EQ(doc.dump().find(c.leak), std::string::npos);
        const std::string text = DiagnosticEngine::toText(report, kReportTime);
        EXPECT_NE(text.find("    | [10:00:01] Speedo: " + c.masked + "\n"), std::string::npos);
        EXPECT_EQ(text.find(c.leak), std::string::npos);
    }
}

TEST_F(Reports, NullInventoryCancelledRunAndBytesThatAreNotUtf8) {
    DiagnosticReport empty;
    EXPECT_EQ(DiagnosticEngine::toJson(empty)["inventory"], nullptr);
    const std::string text = DiagnosticEngine::toText(empty, kReportTime);
    EXPECT_EQ(text.find("Game:"), std::string::npos);
    EXPECT_NE(text.find("\nFindings (0)\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 8), "Rules: \n");

    std::atomic<bool> cancel{true};
    const DiagnosticReport cancelled = DiagnosticEngine::run(game, [](const std::string&) {}, cancel);
    EXPECT_TRUE(cancelled.inventory.is_object());
    EXPECT_TRUE(cancelled.logs.empty());
    EXPECT_TRUE(cancelled.findings.empty());
    EXPECT_TRUE(cancelled.rules.empty());

    dir.write("game/ELS.log", "Error in \xff\xfe\xc3 file\n");
    const DiagnosticReport report = runIt();
    const nlohmann::json doc = DiagnosticEngine::toJson(report);
    std::string dumped;
    ASSERT_NO_THROW(dumped = doc.dump());
    EXPECT_NE(dumped.find("Error in \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD file"), std::string::npos);
    const std::string reportText = DiagnosticEngine::toText(report, kReportTime);
    EXPECT_NE(reportText.find("    | Error in \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD file\n"), std::string::npos);
}

TEST_F(Reports, RulesFileNamedInTheReport) {
    dir.write("rules/diagnostic_rules.json", R"j({"rules":[{"id":"x","pattern":"x","title":"x"}]})j");
    diagnostics_detail::setRulesPathOverride(dir / "rules/diagnostic_rules.json");
    const DiagnosticReport report = runIt();
    EXPECT_EQ(report.rules, (dir / "rules/diagnostic_rules.json").string());
    const std::string text = DiagnosticEngine::toText(report, kReportTime);
    EXPECT_NE(text.find("Rules: " + redactText((dir / "rules/diagnostic_rules.json").string(), {}) + "\n"),
              std::string::npos);
}

}  // namespace
