// Replays sample inputs through the repair fuzz entry functions, so every
// build exercises the promises the fuzz targets check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/repair_fuzz_entry.h"

namespace {

int run(int (*entry)(const std::uint8_t*, std::size_t), const std::string& s) {
    return entry(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(RepairFuzzReplay, IniSamples) {
    for (const std::string& s :
         {std::string(), std::string("\n"), std::string("\xEF\xBB\xBF[Keys]\r\nMenuKey = F6 ; x\r\n"),
          std::string("a=b=c\n=\n  k\t=\tv\t//c\n[x\n[]\nk=v x\n"), std::string("k=;\nk=//\nk=v;\r\r\n"),
          std::string("\xEF\x00\x01=\xFF", 5)}) {
        EXPECT_EQ(run(repairfuzz::runIni, s), 0) << s;
    }
}

TEST(RepairFuzzReplay, PlanCheckSamples) {
    for (const std::string& s : {
             std::string(),
             std::string("p\n0\ta.asi"),
             std::string("p\n1\tb.asi.disabled"),
             std::string("p\n0\ta.asi\n1\ta.asi.disabled"),
             std::string("p\n2\tcorvane/keys.ini\tKeys\tMenuKey\tF7"),
             std::string("p\n2\tplugins/Mod.ini\tKeys\tOpenKey\tNumPad1\n0\tplugins/X.dll"),
             std::string("p\n2\tCORVANE/KEYS.INI\tKeys\tMenuModifierKey\tRMenu"),
             std::string("p\n9\t../x\n0\t\t\t\t\n2\tx64/a.ini\t\t\t\n"),
             std::string("bad_id\n0\ta.asi\n0\ta.asi\n0\ta.asi\n0\ta.asi\n0\ta.asi\n0\ta.asi\n0\ta.asi\n0\ta.asi"
                         "\n0\ta.asi\n0\ta.asi\n0\ta.asi"),
         }) {
        EXPECT_EQ(run(repairfuzz::runPlanCheck, s), 0) << s;
    }
    std::error_code ec;
    std::filesystem::remove_all(repairfuzz::planGameFolder(), ec);
}

TEST(RepairFuzzReplay, PlanContractSamples) {
    const std::string plan =
        R"({"schemaVersion":1,"planId":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
        R"("analysisId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","createdAt":"2026-12-14T12:00:00.5+00:00",)"
        R"("expiresAt":"2026-12-15T12:00:00Z","actions":[{"type":"plugin.disable","target":"a.asi"},)"
        R"({"type":"hotkey.set","target":"k.ini","section":"","name":"N","value":"F7"}],"cause":"\u00e9 [[[[","risk":"low"})";
    for (const std::string& s : {plan, plan.substr(0, plan.size() - 1), std::string("[[[[]]]]"), std::string("{}"),
                                 std::string("{\"a\":1,\"a\":2}"), std::string()}) {
        EXPECT_EQ(run(repairfuzz::runParsePlan, s), 0) << s;
    }
}

TEST(RepairFuzzReplay, PlanTimeSamples) {
    for (const std::string& s : {std::string("2024-02-29T12:00:00Z"), std::string("9999-12-31T23:59:59.999999999+00:00"),
                                 std::string("1970-01-01T00:00:00Z"), std::string("2023-02-29T12:00:00Z"),
                                 std::string("2026-01-01T00:00:00."), std::string("")}) {
        EXPECT_EQ(run(repairfuzz::runParseTime, s), 0) << s;
    }
}

TEST(RepairFuzzReplay, ApprovalReaderSamples) {
    const std::string text =
        R"({"actions":[{"name":"","section":"","target":"a.asi","type":"plugin.disable","value":""}],)"
        R"("approvedAt":1765713610,"createdAt":1765713600,)"
        R"("digest":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","expiresAt":1765714200,)"
        R"("format":1,"installation":"x","planId":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
    for (const std::string& s : {text, text.substr(1), std::string("{\"format\":18446744073709551617}"), std::string()}) {
        EXPECT_EQ(run(repairfuzz::runApprovalReader, s), 0) << s;
    }
}

}  // namespace
