/*
 * Pins down how a Status is built and how describe() turns it into the text a user reads. The
 * tests first cover the two ends, success with value 0 and failures that must not carry 0, then
 * the wording tables for operations and for fileops error values. The later tests put the parts
 * together: operation text, one or two paths, the message, and a number in brackets for Windows
 * errors but not for other categories. The wording is compared letter by letter, so a changed
 * sentence in the code needs the same change here.
 */
#include "foundation/status.h"
#include "platform/winerror.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

using fileops::Status;

TEST(StatusTest, SuccessValue) {
    const Status ok = Status::ok();
    EXPECT_TRUE(ok.isOk());
    EXPECT_TRUE(static_cast<bool>(ok));
    EXPECT_EQ(ok.code.value(), 0);
    EXPECT_EQ(ok.op, 0);
    EXPECT_TRUE(ok.path.empty());
    EXPECT_TRUE(ok.path2.empty());
    // A success has no text at all: op 0 must not bring in its general sentence here, although it
    // does for a failure.
    EXPECT_EQ(fileops::describe(ok), "");
    // Success is value 0 whatever the category.
    Status other;
    other.code = std::error_code(0, fileops::category());
    EXPECT_TRUE(other.isOk());
    EXPECT_EQ(fileops::describe(other), "");
}

TEST(StatusTest, FailureNeverCarriesZero) {
    // A failed operation can hand over an error code that says "no error". Each of these zeros,
    // whatever its category, must become Windows error 31, or the failure would read as a success
    // in isOk().
    const std::error_code zeros[] = {std::error_code(0, std::generic_category()),
                                     std::error_code(0, fileops::category()), platform::winError(0)};
    for (const auto& zero : zeros) {
        SCOPED_TRACE(zero.category().name());
        const Status s(fileops::Op::copyFile, zero, "a");
        EXPECT_FALSE(s.isOk());
        EXPECT_EQ(s.code, platform::winError(31));
        const std::string text = fileops::describe(s);
        // "(Windows error 31)" is 18 characters long, so this compares just the end of the text
        // and leaves the system's own message for 31 out of the test.
        EXPECT_EQ(text.substr(text.size() - 18), "(Windows error 31)");
    }
    // The shortcut from a raw Windows number replaces 0 in the same way, and a real number such as
    // 5 below is kept.
    const Status w = Status::fromWin32(fileops::Op::readFile, 0, "a");
    EXPECT_EQ(w.code, platform::winError(31));
    EXPECT_EQ(w.op, 2);
    const Status w5 = Status::fromWin32(7, 5, "a", "b");
    EXPECT_EQ(w5.code, platform::winError(5));
    EXPECT_EQ(w5.path2, "b");
}

TEST(StatusTest, OperationTexts) {
    // The numbers are written out instead of using the Op names, so that renumbering the enum
    // shows up here. 0, 21 and -1 have no text of their own and get the general sentence; 7 and 8
    // share one.
    const struct {
        int op;
        const char* text;
    } rows[] = {
        {0, "The file operation failed for"},
        {1, "Could not check"},
        {2, "Could not read"},
        {3, "Could not verify the content of"},
        {4, "Could not write"},
        {5, "Could not copy"},
        {6, "Could not save to disk"},
        {7, "Could not move"},
        {8, "Could not move"},
        {9, "Could not remove"},
        {10, "Could not create the folder"},
        {11, "Could not remove the folder"},
        {12, "Could not save folder changes to disk for"},
        {13, "Could not determine which drive holds"},
        {14, "Could not determine what kind of drive holds"},
        {15, "Could not determine the free space on the drive that holds"},
        {16, "Could not get exclusive access to"},
        {17, "Could not identify"},
        {18, "Could not list the folder"},
        {19, "Could not replace"},
        {20, "Could not update the transaction journal"},
        {21, "The file operation failed for"},
        {-1, "The file operation failed for"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.op);
        // The error is the same in each row, so a difference in the text can come only from the
        // operation number.
        const Status s(row.op, fileops::makeErrorCode(fileops::Errc::badRequest), "/g/x.rpf");
        EXPECT_EQ(fileops::describe(s),
                  std::string(row.text) + " /g/x.rpf: the operation was described incorrectly");
    }
}

TEST(StatusTest, FileopsCategoryMessages) {
    const auto& cat = fileops::category();
    EXPECT_STREQ(cat.name(), "fileops");
    // Values 1 to 9 have texts. 0 and 10 lie just outside at either end, and they and -1 must give
    // "unknown error".
    const struct {
        int value;
        const char* text;
    } rows[] = {
        {1, "simulated crash (test only)"},
        {2, "the path is outside the folder this operation may change"},
        {3, "the files on disk do not match any expected state"},
        {4, "the file does not have the expected content"},
        {5, "the operation was described incorrectly"},
        {6, "the content of the files could not be proven, so nothing was changed"},
        {7, "the change could not be recorded in the journal"},
        {8, "a folder or file is not the one that was checked, so nothing was moved"},
        {9, "the file was moved, but it could not be confirmed that it ended up in the right folder"},
        {0, "unknown error"},
        {10, "unknown error"},
        {-1, "unknown error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(cat.message(row.value), row.text);
        // No value stands for a portable condition.
        EXPECT_FALSE(fileops::makeErrorCode(row.value) == std::errc::no_such_file_or_directory);
        EXPECT_FALSE(fileops::makeErrorCode(row.value) == std::errc::operation_canceled);
    }
    // The enum and the plain number must give equal codes, which ties notTheCheckedItem to 8.
    EXPECT_EQ(fileops::makeErrorCode(fileops::Errc::notTheCheckedItem), fileops::makeErrorCode(8));
    // Standard error categories are compared by address, so category() has to hand out one and the
    // same object.
    EXPECT_EQ(&fileops::makeErrorCode(3).category(), &fileops::category());
    EXPECT_NE(fileops::makeErrorCode(2), platform::winError(2));
}

TEST(StatusTest, DescribeComposition) {
    using platform::winError;
    // Asked from the category at run time, so the expected text follows whatever message it gives
    // for 5.
    const std::string denied = platform::windowsCategory().message(5);
    const struct {
        const char* name;
        Status status;
        std::string text;
    } rows[] = {
        {"copy with both paths, sharing violation",
         Status(fileops::Op::copyFile, winError(32), "/games/x64a.rpf", "/snap/x64a.rpf"),
         "Could not copy /games/x64a.rpf -> /snap/x64a.rpf: the file is open in another program. "
         "Close the program and try again (Windows error 32)"},
        {"lock violation", Status(fileops::Op::readFile, winError(33), "/g/a"),
         "Could not read /g/a: the file is open in another program. Close the program and try again "
         "(Windows error 33)"},
        {"access denied keeps the system text", Status(fileops::Op::deleteFile, winError(5), "/g/a"),
         "Could not remove /g/a: " + denied + " (Windows error 5)"},
        {"empty path keeps the blank", Status(fileops::Op::readFile, winError(2), ""),
         "Could not read : " + platform::windowsCategory().message(2) + " (Windows error 2)"},
        {"negative number", Status(fileops::Op::stat, winError(-7), "/a"),
         "Could not check /a: " + platform::windowsCategory().message(-7) + " (Windows error -7)"},
        {"refused checked move", Status(fileops::Op::moveChecked, fileops::makeErrorCode(8), "/a", "/b"),
         "Could not move /a -> /b: a folder or file is not the one that was checked, so nothing was moved"},
        {"simulated crash", Status(fileops::Op::swap, fileops::makeErrorCode(1), "/a"),
         "Could not replace /a: simulated crash (test only)"},
        {"unknown fileops value", Status(fileops::Op::swap, fileops::makeErrorCode(10), "/a"),
         "Could not replace /a: unknown error"},
        {"errno outside the table", Status(fileops::Op::readFile, std::error_code(EPROTO, std::generic_category()), "/a"),
         "Could not read /a: " + std::generic_category().message(EPROTO)},
    };
    // The rows show the composition rules: a second path is joined with " -> ", 32 and 33 get a
    // hint in place of the system text, and an empty path leaves two blanks' worth of room, as in
    // "Could not read : ".
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fileops::describe(row.status), row.text);
    }
}

// A category of another layer in the common form (as the process guard has).
class GuardLikeCategory final : public fileops::TableCategory {
public:
    GuardLikeCategory()
        : TableCategory("procguardlike", {{1, "the list of programs could not be read", true}}) {}
};

TEST(StatusTest, OtherLayerCategoryHasNoNumber) {
    // An error_code keeps only a pointer to its category, so the category must outlive each code
    // made from it; static sees to that.
    static const GuardLikeCategory cat;
    EXPECT_STREQ(cat.name(), "procguardlike");
    EXPECT_EQ(cat.message(1), "the list of programs could not be read");
    EXPECT_EQ(cat.message(2), "unknown error");
    EXPECT_EQ(cat.message(0), "unknown error");
    const Status s(0, std::error_code(1, cat), "/g/.vintrel/blocking_processes.json");
    EXPECT_EQ(fileops::describe(s),
              "The file operation failed for /g/.vintrel/blocking_processes.json: the list of programs "
              "could not be read");
    // Both codes have value 1, but the categories differ, so they must not compare equal.
    EXPECT_FALSE(std::error_code(1, cat) == fileops::makeErrorCode(1));
}

// A file name that is not valid UTF-8 must not spoil the whole text: its bad
// bytes show as U+FFFD and the rest stays as it is.
TEST(StatusTest, DescribeKeepsTheTextUtf8) {
#ifdef _WIN32
    // Windows names are UTF-16: lone surrogates are what no text holds.
    const Status s(fileops::Op::copyFile, platform::winError(2), std::filesystem::path(L"/g/caf\xD800.rpf"),
                   std::filesystem::path(L"/s/\xDC00\xDBFFx"));
#else
    // Each bad byte becomes one U+FFFD: \xE9 gives one, \xFF\xFE gives two. The character after an
    // escape must not be a hex digit, or the compiler would take it into the escape; '.' and 'x'
    // are not.
    const Status s(fileops::Op::copyFile, platform::winError(2), "/g/caf\xE9.rpf", "/s/\xFF\xFEx");
#endif
    EXPECT_EQ(fileops::describe(s),
              "Could not copy /g/caf\xEF\xBF\xBD.rpf -> /s/\xEF\xBF\xBD\xEF\xBF\xBDx: "
              "The system cannot find the file specified. (Windows error 2)");
}

}  // namespace
