/*
 * Checks path handling in layers, from plain text to open folders. checkRelativePath judges and
 * splits a relative path without a folder to look in; resolvePath and resolveAt then match its
 * components against a real tree, ignoring ASCII case, and report links, ambiguous names and parts
 * that do not exist yet. A path refused as text carries its refusal and error into the resolver's
 * result. The Resolver fixture builds the tree anew for each of its tests, and it needs a file
 * system that tells upper from lower case.
 */
#include "platform/pathrules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fileid.h"
#include "platform/winerror.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::PathRefusal;
using platform::winError;

struct RefusalCase {
    std::string rel;
    PathRefusal why;
};

TEST(RelativePath, RefusesWhatCouldLeaveTheFolderOrBreakAName) {
    // The table also fixes which reason wins when several could fit: "C:x" contains a colon but
    // counts as driveQualified, while "dir/x:y" is a colon refusal. Reserved names are found in
    // any component, in any case and before an extension; "com1 .log" shows that a space before
    // the dot does not hide one.
    const RefusalCase cases[] = {
        {"", PathRefusal::empty},
        {"/etc/passwd", PathRefusal::rooted},
        {"\\x", PathRefusal::rooted},
        {"\\\\server\\share\\x", PathRefusal::rooted},
        {"C:x", PathRefusal::driveQualified},
        {"c:\\x", PathRefusal::driveQualified},
        {"..", PathRefusal::dotDot},
        {"../x", PathRefusal::dotDot},
        {"..\\x", PathRefusal::dotDot},
        {"a\\..\\..\\b", PathRefusal::dotDot},
        {"a/./b", PathRefusal::dot},
        {"a//b", PathRefusal::emptyComponent},
        {"a\\\\b", PathRefusal::emptyComponent},
        {"a/", PathRefusal::emptyComponent},
        {"file.txt:stream", PathRefusal::colon},
        {"dir/x:y", PathRefusal::colon},
        {"CON", PathRefusal::reservedName},
        {"sub/nul.txt", PathRefusal::reservedName},
        {"Lpt9.ini", PathRefusal::reservedName},
        {"com1 .log", PathRefusal::reservedName},
        {"AUX/readme", PathRefusal::reservedName},
        {std::string("bad\xff name"), PathRefusal::invalidUtf8},
        {std::string("over\xc0\xaflong"), PathRefusal::invalidUtf8},
        {std::string("surrogate\xed\xa0\x80"), PathRefusal::invalidUtf8},
        {"what?.txt", PathRefusal::invalidChar},
        {"a|b", PathRefusal::invalidChar},
        {std::string("tab\there"), PathRefusal::invalidChar},
        {"name.", PathRefusal::trailingDotOrSpace},
        {"dir /x", PathRefusal::trailingDotOrSpace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        // Filled beforehand, so the emptiness check below proves that a refusal clears old content
        // and does not just leave the vector untouched.
        std::vector<std::string> parts{"stale"};
        EXPECT_EQ(platform::checkRelativePath(c.rel, &parts), c.why);
        EXPECT_TRUE(parts.empty());
    }
}

TEST(RelativePath, AcceptsAndSplitsOrdinaryPaths) {
    struct Case {
        std::string rel;
        std::vector<std::string> parts;
    };
    // Near misses of the refusals: "com10", "com0" and "COMX" resemble device names without being
    // one, and "..a" and "b..c" contain two dots but are not the component "..".
    const Case cases[] = {
        {"a", {"a"}},
        {"mods\\update\\x64\\dlcpacks", {"mods", "update", "x64", "dlcpacks"}},
        {"Scripts/My Mod.dll", {"Scripts", "My Mod.dll"}},
        {"com10/console.txt", {"com10", "console.txt"}},
        {"com0", {"com0"}},
        {"COMX", {"COMX"}},
        {"..a/b..c", {"..a", "b..c"}},
        {"gr\xc3\xbc\xc3\x9f" "e/\xe6\x97\xa5\xe6\x9c\xac.txt", {"gr\xc3\xbc\xc3\x9f" "e", "\xe6\x97\xa5\xe6\x9c\xac.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        std::vector<std::string> parts;
        EXPECT_EQ(platform::checkRelativePath(c.rel, &parts), PathRefusal::none);
        EXPECT_EQ(parts, c.parts);
    }
    // One vector for every path, in both orders, refused paths between: it
    // holds the names of the last path alone, whatever it held before.
    for (const bool reversed : {false, true}) {
        std::vector<std::string> parts{"a name longer than any in the table", "x", "y", "z", "w"};
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            // With 8 cases, the reversed pass reads index 7 at k = 0 and index 0 at k = 7, so a
            // long result is followed by a shorter one and the other way round.
            const Case& c = cases[reversed ? std::size(cases) - 1 - k : k];
            SCOPED_TRACE(c.rel);
            EXPECT_EQ(platform::checkRelativePath(c.rel, &parts), PathRefusal::none);
            EXPECT_EQ(parts, c.parts);
            // The leading components are acceptable by themselves, so the refusal comes from a
            // later one. Names already split off must not stay in parts: "com10/console.txt/../x"
            // leaves it empty.
            EXPECT_EQ(platform::checkRelativePath(c.rel + "/../x", &parts), PathRefusal::dotDot);
            EXPECT_TRUE(parts.empty());
            EXPECT_EQ(platform::checkRelativePath(c.rel, &parts), PathRefusal::none);
            EXPECT_EQ(parts, c.parts);
        }
    }
}

TEST(RelativePath, OptionsForDotsAndWindowsCharacters) {
    platform::RelPathOptions lenient;
    lenient.allowDotComponents = true;
    lenient.windowsNameRules = false;
    std::vector<std::string> parts;
    // The dot components are dropped and do not appear in parts, so "./a/./b?" gives two names,
    // and "?" passes because windowsNameRules is off.
    EXPECT_EQ(platform::checkRelativePath("./a/./b?", &parts, lenient), PathRefusal::none);
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b?"}));
    // Dropping the dot would leave no component at all, so a lone "." is still refused, even with
    // allowDotComponents set.
    EXPECT_EQ(platform::checkRelativePath(".", &parts, lenient), PathRefusal::dot);
    // The rules that keep a path inside its folder hold whatever the options.
    EXPECT_EQ(platform::checkRelativePath("./../x", &parts, lenient), PathRefusal::dotDot);
    EXPECT_EQ(platform::checkRelativePath("ab:c", &parts, lenient), PathRefusal::colon);
    EXPECT_EQ(platform::checkRelativePath("nul", &parts, lenient), PathRefusal::reservedName);
}

TEST(Utf8, ValidityAndDisplayForm) {
    struct Case {
        std::string text;
        bool valid;
        std::string shown;
    };
    // UTF-8 for U+FFFD, the replacement character. In the table each undecodable byte gets its
    // own: the three-byte surrogate turns into three, and the two bytes of the cut sequence into
    // two.
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a\xffz", false, "a" + fffd + "z"},
        {"\xc0\xaf", false, fffd + fffd},                    // overlong "/"
        {"\xed\xa0\x80", false, fffd + fffd + fffd},        // surrogate
        {"\xf4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"cut\xe2\x82", false, "cut" + fffd + fffd},          // sequence cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(platform::isValidUtf8(c.text), c.valid);
        EXPECT_EQ(platform::toDisplayUtf8(c.text), c.shown);
        // The display form must itself be valid, whatever went in, or a caller could not pass it
        // on as text.
        EXPECT_TRUE(platform::isValidUtf8(platform::toDisplayUtf8(c.text)));
    }
}

TEST(RelativePath, RefusalsCarryWindowsNumbers) {
    // No refusal gives the empty error code, which tests false, so the result can be used like
    // that of the other calls here.
    EXPECT_EQ(platform::refusalError(PathRefusal::none), std::error_code{});
    EXPECT_EQ(platform::refusalError(PathRefusal::dotDot), winError(161));
    EXPECT_EQ(platform::refusalError(PathRefusal::rooted), winError(161));
    EXPECT_EQ(platform::refusalError(PathRefusal::reservedName), winError(123));
    EXPECT_EQ(platform::refusalError(PathRefusal::invalidUtf8), winError(123));
}

TEST(LetterCase, FoldingAndDisplayOrder) {
    EXPECT_TRUE(platform::equalsFolded("Update.RPF", "update.rpf"));
    EXPECT_FALSE(platform::equalsFolded("update.rpf", "update.rpf "));
    // Only ASCII folds: the two spellings of u-umlaut stay different.
    EXPECT_FALSE(platform::equalsFolded("\xc3\xbc", "\xc3\x9c"));

    // Upper-case fold as Windows sorts: "_" (0x5F) comes after the letters;
    // a lower-case fold would put it first.
    std::vector<std::string> names{"b", "_x", "B", "a", "A", "ab", "10", "9"};
    platform::sortForDisplay(names);
    // Digits sort by character, not by value, so "10" precedes "9". Names equal apart from case
    // fall back to their bytes: "A" (0x41) comes before "a" (0x61), and both come before the
    // longer "ab".
    EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "A", "a", "ab", "B", "b", "_x"}));
    // Unlike equalsFolded, the comparison keeps spellings that differ in case apart, which gives
    // the sort one fixed order for them.
    EXPECT_EQ(platform::compareForDisplay("Mods", "mods") < 0, true);
    EXPECT_EQ(platform::compareForDisplay("mods", "mods"), 0);
}

// The tree holds what the tests need to trip over: two files and two folders that differ only in
// case, a link to a folder and a link to a file. The linked targets lie beside Data, so reaching
// them through it means following a link.
class Resolver : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("Data/Mods/File.TXT", "content");
        dir.write("Data/x.txt", "lower");
        dir.write("Data/X.txt", "upper");
        dir.write("Data/Twin/a", "");
        dir.write("Data/twin/b", "");
        dir.write("outside/secret.txt", "secret");
        fs::create_directory_symlink(dir / "outside", dir / "Data/Link");
        fs::create_symlink(dir / "outside/secret.txt", dir / "Data/Mods/file-link.txt");
    }
    testsupport::TempDir dir;
};

TEST_F(Resolver, FindsNamesWithoutRegardToCase) {
    for (const char* rel : {"Data/Mods/File.TXT", "data/mods/file.txt", "DATA\\MODS\\FILE.txt"}) {
        SCOPED_TRACE(rel);
        const auto r = platform::resolvePath(dir.path(), rel);
        ASSERT_TRUE(r.ok()) << r.error.message();
        EXPECT_TRUE(r.exists());
        // The names come back as spelled on disk, not as asked for, and both separators lead to
        // the same result.
        EXPECT_EQ(r.names, (std::vector<std::string>{"Data", "Mods", "File.TXT"}));
        EXPECT_EQ(r.path, dir / "Data/Mods/File.TXT");
        EXPECT_EQ(r.relative(), "Data/Mods/File.TXT");
        EXPECT_FALSE(r.isFolder);
    }
    const auto folder = platform::resolvePath(dir.path(), "data\\MODS");
    ASSERT_TRUE(folder.exists());
    EXPECT_TRUE(folder.isFolder);
}

TEST_F(Resolver, ExactNameWinsAndCaseTwinsAreAmbiguous) {
    // Two entries that differ only in case: the exact spelling picks one...
    const auto exact = platform::resolvePath(dir.path(), "data/x.txt");
    ASSERT_TRUE(exact.ok());
    // "data" has one match when case is ignored, and "x.txt" exists in just that spelling, so its
    // twin "X.txt" does not get in the way.
    EXPECT_EQ(exact.names.back(), "x.txt");
    EXPECT_EQ(testsupport::readAll(exact.path), "lower");
    const auto upper = platform::resolvePath(dir.path(), "data/X.txt");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(testsupport::readAll(upper.path), "upper");

    // ...any other spelling cannot tell them apart.
    struct Case {
        const char* rel;
        std::size_t at;
    };
    // Positions count from 0. In "data/X.TXT" component 0 finds Data, while component 1 fits both
    // x.txt and X.txt and neither exactly. In "data/TWIN/a" the walk stops at the twins as well,
    // although only one of them contains "a".
    for (const Case& c : {Case{"data/X.TXT", 1}, Case{"data/TWIN/a", 1}, Case{"DATA/twIn", 1}}) {
        SCOPED_TRACE(c.rel);
        const auto r = platform::resolvePath(dir.path(), c.rel);
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(r.ambiguous);
        EXPECT_EQ(r.ambiguousAt, c.at);
        EXPECT_EQ(r.error, winError(123));
    }
}

TEST_F(Resolver, MissingComponentsAreNew) {
    const auto r = platform::resolvePath(dir.path(), "data\\Fresh\\Sub\\new.txt");
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_FALSE(r.exists());
    // Counts the leading components found on disk: here Data alone, so index 0 is old and indexes
    // 1 to 3 are new. Found names take the spelling on disk, new ones keep the caller's.
    EXPECT_EQ(r.existing, 1u);
    EXPECT_FALSE(r.isNew(0));
    EXPECT_TRUE(r.isNew(1));
    EXPECT_EQ(r.names, (std::vector<std::string>{"Data", "Fresh", "Sub", "new.txt"}));
    EXPECT_EQ(r.path, dir / "Data/Fresh/Sub/new.txt");

    // A component that exists further down but below a missing one is not looked for.
    const auto lastNew = platform::resolvePath(dir.path(), "DATA/mods/other.txt");
    EXPECT_EQ(lastNew.existing, 2u);
    EXPECT_EQ(lastNew.path, dir / "Data/Mods/other.txt");

    platform::ResolveOptions strict;
    // Without new names the error tells where the gap is: 2 when only the last component is
    // missing, 3 when a folder before it is.
    strict.allowNew = false;
    EXPECT_EQ(platform::resolvePath(dir.path(), "data/mods/none.txt", strict).error, winError(2));
    EXPECT_EQ(platform::resolvePath(dir.path(), "data/none/x.txt", strict).error, winError(3));
}

TEST_F(Resolver, LinksOnTheWayAreRefused) {
    // A link is refused as a middle or last component, and whether it leads to a folder or a file.
    // The last path names nothing that exists behind the link, yet the answer is the link and not
    // a missing file.
    for (const char* rel : {"data/link/secret.txt", "data/LINK", "Data/Mods/FILE-LINK.txt", "data/link/new.txt"}) {
        SCOPED_TRACE(rel);
        const auto r = platform::resolvePath(dir.path(), rel);
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(r.link);
        EXPECT_EQ(r.error, winError(1920));
    }
    EXPECT_EQ(platform::resolvePath(dir.path(), "data/link/secret.txt").linkAt, 1u);

    platform::ResolveOptions follow;
    follow.refuseLinks = false;
    // With links followed, case is ignored behind them too: "SECRET.txt" finds secret.txt in the
    // linked folder.
    const auto r = platform::resolvePath(dir.path(), "data/link/SECRET.txt", follow);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(testsupport::readAll(r.path), "secret");
    EXPECT_TRUE(platform::resolvePath(dir.path(), "data/LINK", follow).isFolder);
}

TEST_F(Resolver, RefusalsAndFilesOnTheWay) {
    // Taken literally this would lead to an existing file, so the refusal comes from the ".."
    // itself and not from a failed lookup.
    const auto refused = platform::resolvePath(dir.path(), "data\\..\\outside\\secret.txt");
    EXPECT_EQ(refused.refusal, PathRefusal::dotDot);
    EXPECT_EQ(refused.error, winError(161));
    EXPECT_TRUE(refused.names.empty());

    // A file in the middle of a path is an error and does not make "inner" a new name. A missing
    // root fails likewise, even though missing components below a root are allowed by default.
    EXPECT_EQ(platform::resolvePath(dir.path(), "data/mods/file.txt/inner").error, winError(267));
    EXPECT_EQ(platform::resolvePath(dir / "no-such-root", "x").error, winError(3));
}

TEST_F(Resolver, HolderIsTheFolderOfTheLastComponent) {
    platform::UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    platform::FileId mods, data, held;
    ASSERT_FALSE(platform::identityOfPath(dir / "Data/Mods", mods));
    ASSERT_FALSE(platform::identityOfPath(dir / "Data", data));

    platform::UniqueFd holder;
    auto r = platform::resolveAt(root.get(), dir.path(), "DATA/MODS/file.txt", {}, &holder);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(holder);
    ASSERT_FALSE(platform::identityOfFd(holder.get(), held));
    // Compares the identity of the opened object, not a path, so it shows which folder the
    // descriptor really refers to.
    EXPECT_TRUE(held.sameObject(mods));
    // The holder must be close-on-exec, or a program started while it is open would inherit the
    // descriptor.
    EXPECT_NE(fcntl(holder.get(), F_GETFD) & FD_CLOEXEC, 0);

    // With new components the holder is the deepest folder that exists.
    r = platform::resolveAt(root.get(), dir.path(), "data/new1/new2", {}, &holder);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(platform::identityOfFd(holder.get(), held));
    EXPECT_TRUE(held.sameObject(data));
}

TEST(FolderDescriptors, OpenWithoutFollowingLinks) {
    testsupport::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    platform::UniqueFd fd;
    EXPECT_FALSE(platform::openFolderNoFollow(AT_FDCWD, dir / "real", fd));
    EXPECT_TRUE(fd);
    platform::UniqueFd refused;
    // The link points to a real folder, so an ordinary open would succeed; the refusal is about
    // the link, and the descriptor stays empty.
    EXPECT_EQ(platform::openFolderNoFollow(AT_FDCWD, dir / "link", refused), winError(1920));
    EXPECT_FALSE(refused);

    bool found = false;
    // "x" does not exist behind the link, but the link comes first and settles the answer.
    EXPECT_FALSE(platform::hasLinkBelow(dir.path(), "link/x/y", found));
    EXPECT_TRUE(found);
    // found is still true from the call above, so this also shows that it is written on every
    // call. A missing component is no error: there is no link below it.
    EXPECT_FALSE(platform::hasLinkBelow(dir.path(), "real/missing/y", found));
    EXPECT_FALSE(found);
}

}  // namespace
