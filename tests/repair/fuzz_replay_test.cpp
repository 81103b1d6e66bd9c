// Replays sample inputs through the repair fuzz entry functions, so every
// build exercises the promises the fuzz targets check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/repair_fuzz_entry.h"

namespace {

// The length comes from the string's size, not from a terminator, so zero bytes inside a sample
// reach the entry function and an empty sample arrives with size 0.
int run(int (*entry)(const std::uint8_t*, std::size_t), const std::string& s) {
    return entry(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(RepairFuzzReplay, IniSamples) {
    // The last sample passes its length, 5, because a std::string built from the bare literal
    // would end at the zero byte and hold only the first byte.
    for (const std::string& s :
         {std::string(), std::string("\n"), std::string("\xEF\xBB\xBF[Keys]\r\nMenuKey = F6 ; x\r\n"),
          std::string("a=b=c\n=\n  k\t=\tv\t//c\n[x\n[]\nk=v x\n"), std::string("k=;\nk=//\nk=v;\r\r\n"),
          std::string("\xEF\x00\x01=\xFF", 5)}) {
        // EXPECT rather than ASSERT lets the remaining samples run after a failure.
        EXPECT_EQ(run(repairfuzz::runIni, s), 0) << s;
    }
}

TEST(RepairFuzzReplay, PlanCheckSamples) {
    for (const std::string& s : {
             // Adjacent literals join, so the final two lines form one sample: a first line and
             // eleven identical entries.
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
    // With the error_code overload, a failed removal is reported in ec, which is not checked,
    // instead of throwing out of the test.
    std::error_code ec;
    std::filesystem::remove_all(repairfuzz::planGameFolder(), ec);
}

}  // namespace
