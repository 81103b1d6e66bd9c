/*
 * Checks the registry kept in JSON files, one for each root the tests touch, and the known folders
 * looked up through it. The fixture points the user folders at a temporary folder, so a test
 * starts with no values and has to write what it reads. Reads and writes return an error code,
 * where false means success, and a read delivers its result through an out parameter. The damage
 * test bypasses the write function and puts broken or odd text directly into a root's file.
 */
#include "platform/knownfolders.h"
#include "platform/registry.h"

#include "support/scoped_env.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;

// The environment has to be set before the first registry call of a test, hence SetUp. env_ is
// declared after dir_ and so is destroyed first, while the folder still exists.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { env_.userFoldersIn(dir_.path()); }
    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
};

// Leaves the type at its default, which has to be sz for this helper to work; the round trip test
// checks that.
RegistryValue sz(std::string text) {
    RegistryValue v;
    v.text = std::move(text);
    return v;
}

TEST_F(RegistryTest, ValuesRoundTripAndMatchWithoutCase) {
    ASSERT_FALSE(platform::writeRegistryValue(RegistryRoot::localMachine, "SOFTWARE\\Valve\\Steam", "InstallPath",
                                              sz("/games/steam")));
    RegistryValue dword;
    dword.type = RegistryType::dword;
    dword.number = 528040;
    ASSERT_FALSE(platform::writeRegistryValue(RegistryRoot::localMachine,
                                              "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", dword));
    RegistryValue out;
    // Differs from the written key in case and by a trailing backslash, and from the value name in
    // case; all of this must still match.
    ASSERT_FALSE(platform::readRegistryValue(RegistryRoot::localMachine, "software\\valve\\STEAM\\", "installpath", out));
    EXPECT_EQ(out.type, RegistryType::sz);
    EXPECT_EQ(out.text, "/games/steam");
    ASSERT_FALSE(platform::readRegistryValue(RegistryRoot::localMachine,
                                             "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", out));
    EXPECT_EQ(out.type, RegistryType::dword);
    EXPECT_EQ(out.number, 528040u);
    // Another root, key or value is not there.
    EXPECT_EQ(platform::readRegistryValue(RegistryRoot::currentUser, "SOFTWARE\\Valve\\Steam", "InstallPath", out).value(), 2);
    // SOFTWARE\Valve exists just as the parent of a written key; a read must not find the values
    // of the key below it.
    EXPECT_EQ(platform::readRegistryValue(RegistryRoot::localMachine, "SOFTWARE\\Valve", "InstallPath", out).value(), 2);
    EXPECT_EQ(platform::readRegistryValue(RegistryRoot::localMachine, "SOFTWARE\\Valve\\Steam", "Other", out).value(), 2);
    // Writing again under another spelling replaces the value, not adds one.
    ASSERT_FALSE(platform::writeRegistryValue(RegistryRoot::localMachine, "software\\valve\\steam", "INSTALLPATH",
                                              sz("/other")));
    // Reads with the first spelling. Had the second write added an entry of its own, the old
    // "/games/steam" could still turn up here.
    ASSERT_FALSE(platform::readRegistryValue(RegistryRoot::localMachine, "SOFTWARE\\Valve\\Steam", "InstallPath", out));
    EXPECT_EQ(out.text, "/other");
}

TEST_F(RegistryTest, DamagedFileFailsEveryReadOfItsRoot) {
    const auto folder = platform::registryFolderPath();
    // write takes a path relative to the temporary folder, so this works only because the registry
    // folder lies inside it.
    dir_.write(std::filesystem::relative(folder / "HKEY_LOCAL_MACHINE.json", dir_.path()), "{\"keys\": [");
    RegistryValue out;
    // Neither the key nor the value was ever written, yet the result is 13 and not the 2 of a
    // missing value: a damaged file must not look like an empty registry.
    EXPECT_EQ(platform::readRegistryValue(RegistryRoot::localMachine, "A", "B", out).value(), 13);
    // Deep nesting is refused before parsing.
    dir_.write(std::filesystem::relative(folder / "HKEY_LOCAL_MACHINE.json", dir_.path()),
               "{\"keys\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    // The brackets are balanced, so the text is well-formed JSON and its depth of 100000 alone is
    // the reason to refuse it.
    EXPECT_EQ(platform::readRegistryValue(RegistryRoot::localMachine, "A", "B", out).value(), 13);
    // A value of an unexpected type reads as "other".
    dir_.write(std::filesystem::relative(folder / "HKEY_CURRENT_USER.json", dir_.path()),
               R"({"keys": {"K": {"V": {"type": "REG_BINARY", "data": "00"}, "W": {"type": "REG_DWORD", "data": -1}}}})");
    // The damaged file of the other root does not matter here. The read succeeds, so callers must
    // look at the type before using the text or number; -1 counts as "other" because it does not
    // fit an unsigned number.
    ASSERT_FALSE(platform::readRegistryValue(RegistryRoot::currentUser, "K", "V", out));
    EXPECT_EQ(out.type, RegistryType::other);
    ASSERT_FALSE(platform::readRegistryValue(RegistryRoot::currentUser, "K", "W", out));
    EXPECT_EQ(out.type, RegistryType::other);
}

TEST_F(RegistryTest, KnownFoldersComeFromTheirRegistryValues) {
    EXPECT_FALSE(platform::knownFolder(platform::KnownFolder::commonAppData));
    ASSERT_FALSE(platform::writeRegistryValue(RegistryRoot::localMachine,
                                              "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                                              "Common AppData", sz("/wine/ProgramData")));
    ASSERT_FALSE(platform::writeRegistryValue(RegistryRoot::localMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                                              "ProgramFilesDir (x86)", sz("/wine/Program Files (x86)")));
    // value_or turns a missing folder into an empty path, which then fails the comparison instead
    // of throwing.
    EXPECT_EQ(platform::knownFolder(platform::KnownFolder::commonAppData).value_or(""), "/wine/ProgramData");
    EXPECT_EQ(platform::knownFolder(platform::KnownFolder::programFilesX86).value_or(""), "/wine/Program Files (x86)");
    // The (x86) value does not stand in for this folder, even though it has been set.
    EXPECT_FALSE(platform::knownFolder(platform::KnownFolder::programFiles));
}

}  // namespace
