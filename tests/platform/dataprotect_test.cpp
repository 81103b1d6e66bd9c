/*
 * Checks that data sealed with an entropy string and a key file kept in a folder opens again, and
 * that a changed blob, other entropy, another key or an unacceptable key file gives a definite
 * error. The fixture holds a temporary folder that its two helpers pass to the platform calls, so
 * the first protect makes the key there and later calls share it. One test forks processes that
 * need the key at the same moment, and the last one uses the calls that find their folder through
 * the environment.
 */
#include "platform/dataprotect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/winerror.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::winError;

constexpr const char* kEntropy = "vintrel sign-in state v1";

class DataProtection : public ::testing::Test {
protected:
    fs::path keyFile() const { return dir / std::string(platform::kProtectionKeyFile); }
    // A failure is recorded but does not end the test, because ASSERT macros cannot be used in a
    // function that returns a value.
    std::string protect(std::string_view plain, std::string_view entropy = kEntropy) {
        std::string blob;
        EXPECT_FALSE(platform::protectDataWithKeyIn(dir.path(), plain, entropy, blob));
        return blob;
    }
    std::error_code unprotect(std::string_view blob, std::string& out, std::string_view entropy = kEntropy) {
        return platform::unprotectDataWithKeyIn(dir.path(), blob, entropy, out);
    }
    testsupport::TempDir dir;
};

TEST_F(DataProtection, RoundTripAndKeyFile) {
    // The explicit length 22 (13 + 1 + 8) keeps the NUL and the text after it; without it the
    // string would end at "refresh-token".
    const std::string plain = std::string("refresh-token\0with nul", 22) + std::string(70000, 'x');
    const std::string blob = protect(plain);
    // Layout: 5 bytes of magic and version, 12 of nonce, the ciphertext as long as the plain text,
    // 16 of tag. Here 33 + 70022 = 70055.
    EXPECT_EQ(blob.size(), 5 + 12 + plain.size() + 16);
    EXPECT_EQ(blob.find("refresh-token"), std::string::npos);

    std::string out;
    ASSERT_FALSE(unprotect(blob, out));
    EXPECT_EQ(out, plain);

    // The key: 32 bytes, only for its owner.
    struct stat st {};
    // lstat does not follow links, so a link in place of the key would fail the S_ISREG check.
    ASSERT_EQ(::lstat(keyFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // Empty plain text and empty entropy work; a fresh nonce each time.
    const std::string e1 = protect("", "");
    ASSERT_FALSE(unprotect(e1, out, ""));
    EXPECT_TRUE(out.empty());
    EXPECT_NE(protect("same"), protect("same"));
    // Only the key file and nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtection, EveryChangedByteFails) {
    const std::string blob = protect("account state");
    struct Region {
        const char* what;
        std::size_t at;
    };
    // The 13-byte text gives a blob of 46 bytes: nonce at 5 to 16, ciphertext at 17 to 29, tag at
    // 30 to 45. The offsets are the edges of these regions.
    const Region regions[] = {
        {"magic", 0},       {"version", 4},
        {"nonce start", 5}, {"nonce end", 16},
        {"ciphertext", 17}, {"ciphertext end", blob.size() - 17},
        {"tag start", blob.size() - 16}, {"tag end", blob.size() - 1},
    };
    for (const auto& r : regions) {
        SCOPED_TRACE(r.what);
        std::string changed = blob;
        changed[r.at] = static_cast<char>(changed[r.at] ^ 0x20);
        std::string out = "untouched";
        // The output must keep its old value when opening fails, so no unverified plain text
        // reaches the caller.
        EXPECT_EQ(unprotect(changed, out), winError(13));
        EXPECT_EQ(out, "untouched");
    }
    // 32 is one byte less than the 33 that an empty plain text needs; the last length cuts a
    // single byte off the tag.
    for (std::size_t len : {std::size_t{0}, std::size_t{5}, std::size_t{32}, blob.size() - 1}) {
        SCOPED_TRACE(len);
        std::string out;
        EXPECT_EQ(unprotect(blob.substr(0, len), out), winError(13));
    }
    std::string out;
    EXPECT_EQ(unprotect(blob + "x", out), winError(13));
}

TEST_F(DataProtection, OtherEntropyOrOtherKeyFails) {
    const std::string blob = protect("approval");
    std::string out;
    EXPECT_EQ(unprotect(blob, out, "vintrel sign-in state v2"), winError(13));
    EXPECT_EQ(unprotect(blob, out, ""), winError(13));

    // Another key: the blob cannot be opened, new blobs use the new key.
    std::string otherKey;
    ASSERT_FALSE(platform::randomBytes(32, otherKey));
    {
        // Truncating the existing file keeps its 0600 mode. A newly created file could get wider
        // permissions and fail with 5 instead of 13.
        std::ofstream f(keyFile(), std::ios::binary | std::ios::trunc);
        f << otherKey;
    }
    EXPECT_EQ(unprotect(blob, out), winError(13));
    ASSERT_FALSE(unprotect(protect("approval"), out));
    EXPECT_EQ(out, "approval");
}

TEST_F(DataProtection, KeyFileThatCannotBeTrusted) {
    std::string out;
    // No key yet: nothing can be opened, and opening makes none.
    EXPECT_EQ(unprotect(std::string(40, 'V'), out), winError(13));
    // The header is well formed and 45 bytes are enough, so the missing key is what gets reported,
    // while the blob above fails on its form first. The literal ends after \x01 because a
    // following 'a' would be read as part of the hex escape.
    EXPECT_EQ(platform::unprotectDataWithKeyIn(dir.path(), "VNDP\x01" + std::string(40, 'a'), kEntropy, out),
              winError(2));
    EXPECT_FALSE(fs::exists(keyFile()));

    const std::string blob = protect("secret");
    fs::permissions(keyFile(), fs::perms(0644));
    EXPECT_EQ(unprotect(blob, out), winError(5));
    std::string ignored;
    EXPECT_EQ(platform::protectDataWithKeyIn(dir.path(), "x", kEntropy, ignored), winError(5));

    // A link in place of the key file is not followed.
    fs::permissions(keyFile(), fs::perms(0600));
    // The mode is back to 0600 and the link leads to the right key, so only the link itself can
    // cause the error.
    fs::rename(keyFile(), dir / "real.key");
    fs::create_symlink(dir / "real.key", keyFile());
    EXPECT_EQ(unprotect(blob, out), winError(5));

    // A key file of the wrong size.
    fs::remove(keyFile());
    dir.write(std::string(platform::kProtectionKeyFile), "short");
    // The right mode is needed for the size to be the reason of the failure; otherwise this could
    // end with 5 as above.
    fs::permissions(keyFile(), fs::perms(0600));
    EXPECT_EQ(unprotect(blob, out), winError(13));
}

TEST_F(DataProtection, ProcessesRacingToMakeTheKeyShareIt) {
    constexpr int kChildren = 6;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string blob;
            // The exit code tells the parent which step failed: 2 for protecting, 3 for writing
            // the blob. _exit also keeps the child from running on into the rest of the test.
            if (platform::protectDataWithKeyIn(dir.path(), "child " + std::to_string(i), kEntropy, blob)) ::_exit(2);
            std::ofstream f(dir / ("blob" + std::to_string(i)), std::ios::binary);
            f << blob;
            // Closing before the stream is tested lets a failed flush show up in the exit code.
            f.close();
            ::_exit(f ? 0 : 3);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Every blob opens with the one key that remains; no side files are left.
    for (int i = 0; i < kChildren; ++i) {
        std::string out;
        EXPECT_FALSE(unprotect(testsupport::readAll(dir / ("blob" + std::to_string(i))), out)) << i;
        EXPECT_EQ(out, "child " + std::to_string(i));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), kChildren + 1);
}

TEST_F(DataProtection, CurrentUserKeyLivesInTheDataFolder) {
    const char* old = ::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
    // whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    std::string blob, out;
    // EXPECT rather than ASSERT, so that a failure still reaches the lines that restore the
    // environment.
    EXPECT_FALSE(platform::protectData("token", kEntropy, blob));
    EXPECT_FALSE(platform::unprotectData(blob, kEntropy, out));
    EXPECT_EQ(out, "token");
    EXPECT_TRUE(fs::exists(dir / "xdg/vintrel" / std::string(platform::kProtectionKeyFile)));
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
