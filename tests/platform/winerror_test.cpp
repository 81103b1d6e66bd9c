/*
 * Checks the translation of errno values into Windows error numbers and the error category that
 * carries them. An errno in the table becomes a code of windowsCategory; any other keeps its value
 * in the generic category, for which winErrorFromErrno gives 0 and toWinError gives 31.
 */
#include "platform/winerror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using platform::winError;

struct ErrnoCase {
    int err;
    int win;
};

TEST(WinErrorMap, ErrnoValuesBecomeWindowsNumbers) {
    // Several errno values share a number, such as EACCES and EPERM with 5, so the mapping cannot
    // be reversed.
    const ErrnoCase cases[] = {
        {ENOENT, 2},     {EACCES, 5},     {EPERM, 5},      {EXDEV, 17},    {EBUSY, 32},
        {ETXTBSY, 32},   {EEXIST, 183},   {ENOSPC, 112},   {EDQUOT, 112},  {ENOTEMPTY, 145},
        {ENOTDIR, 267},  {EINVAL, 87},    {ENAMETOOLONG, 206}, {EIO, 1117}, {ELOOP, 1920},
        {EFBIG, 223},    {EROFS, 19},     {EMFILE, 4},     {ENOMEM, 8},    {EPIPE, 109},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const auto ec = platform::errorFromErrno(c.err);
        // Error categories are compared by address, so both calls must give the same object.
        EXPECT_EQ(&ec.category(), &platform::windowsCategory());
        EXPECT_EQ(ec.value(), c.win);
        EXPECT_EQ(platform::toWinError(ec), c.win);
        EXPECT_EQ(platform::winErrorFromErrno(c.err), c.win);
    }
}

TEST(WinErrorMap, UnmappedErrnoStaysGeneric) {
    for (int err : {EPROTO, ENOLINK, EOVERFLOW}) {
        SCOPED_TRACE(err);
        const auto ec = platform::errorFromErrno(err);
        EXPECT_EQ(ec.category(), std::generic_category());
        EXPECT_EQ(ec.value(), err);
        EXPECT_EQ(platform::winErrorFromErrno(err), 0);
        // Outside the table a caller that needs a Windows number gets 31.
        EXPECT_EQ(platform::toWinError(ec), 31);
    }
    // A generic errno that the table knows converts to its Windows number.
    EXPECT_EQ(platform::toWinError(std::make_error_code(std::errc::no_such_file_or_directory)), 2);
}

TEST(WinErrorMap, LastErrorReadsErrno) {
    // Set directly before the call, since library calls in between may change errno.
    errno = EXDEV;
    EXPECT_EQ(platform::lastError(), winError(17));
}

TEST(WinErrorCategory, TextsAreTheProgramsOwn) {
    EXPECT_STREQ(platform::windowsCategory().name(), "windows");
    EXPECT_EQ(winError(32).message(),
              "The process cannot access the file because it is being used by another process.");
    // On Linux the system category reads 32 as an errno, EPIPE, and gives that text.
    EXPECT_NE(winError(32).message(), std::error_code(32, std::system_category()).message());
    EXPECT_EQ(winError(2).message(), "The system cannot find the file specified.");
    EXPECT_EQ(winError(183).message(), "Cannot create a file when that file already exists.");
    EXPECT_EQ(winError(99999).message(), "Unknown error 99999.");
    // A Windows number is never mistaken for the errno of the same value.
    EXPECT_NE(winError(2), std::errc::no_such_file_or_directory);
    // Equal values are not enough: error codes are equal only when their categories match too.
    EXPECT_NE(winError(2), std::error_code(2, std::generic_category()));
}

}  // namespace
