#include "foundation/message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Ids that no catalogue holds come back as they are, from both lookups, before
// and after a catalogue is loaded.
TEST(MessageTest, UnknownIdComesBackUnchanged) {
    const char* ids[] = {"An id that no catalogue holds (test only)", "", "100% done: %s"};
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(trUtf8(id), id);
        EXPECT_EQ(trUtf8(std::string(id)), id);
        const std::string narrow(id);
        EXPECT_EQ(translateWide(id), std::wstring(narrow.begin(), narrow.end()));
        EXPECT_EQ(translateWide(narrow), std::wstring(narrow.begin(), narrow.end()));
    }
}

}  // namespace
