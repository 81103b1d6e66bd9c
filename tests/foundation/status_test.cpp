#include "foundation/status.h"
#include "platform/winerror.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusTest, ZeroFailureBecomesGeneralFailure) {
    fileops::Status s(fileops::Op::copyFile, std::error_code(0, std::generic_category()), "a");
    EXPECT_FALSE(s.isOk());
    EXPECT_EQ(s.code.value(), 31);
    EXPECT_EQ(s.code.category(), platform::windowsCategory());
    EXPECT_EQ(fileops::describe(s).substr(fileops::describe(s).size() - 18), "(Windows error 31)");
}

}  // namespace
