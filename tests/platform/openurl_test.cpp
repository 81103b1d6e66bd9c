#include "platform/openurl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

using testsupport::readAll;
using testsupport::TempDir;

// A stand-in xdg-open first on PATH that records its arguments, one a line.
struct FakeOpener {
    TempDir dir;
    testsupport::ScopedEnv env;
    FakeOpener() {
        const auto script = dir.write("bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
        ::chmod(script.c_str(), 0755);
        env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    }
    std::string waitForArgs() {
        for (int i = 0; i < 200; ++i) {
            const std::string args = readAll(dir / "bin" / "xdg-open.args");
            if (!args.empty()) return args;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return {};
    }
};

TEST(OpenUrl, AddressGoesAsOneArgumentWithoutAShell) {
    FakeOpener opener;
    const std::string url = "https://id.vintrel.test/auth?a=$(touch${IFS}pwned)&b=`id`;c=|x";
    ASSERT_TRUE(platform::openUrl(url));
    EXPECT_EQ(opener.waitForArgs(), url + "\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(OpenUrl, RefusesWhatIsNotAWebAddress) {
    FakeOpener opener;
    for (const char* bad : {"file:///etc/passwd", "--help", "", "https://a b", "https://a\nb", "javascript:alert(1)"})
        EXPECT_FALSE(platform::openUrl(bad)) << bad;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(opener.dir / "bin" / "xdg-open.args"));
}

TEST(OpenUrl, OnlyAbsoluteWebAddressesWithAHost) {
    struct Case {
        const char* url;
        bool web;
    } cases[] = {
        {"https://gta5-mods.com/vehicles/x", true}, {"HTTP://example.test", true},
        {"http://example.test:8080/a?b#c", true},   {"https://user@example.test/", true},
        {"file:///etc/passwd", false},              {"/usr/bin/xterm", false},
        {"-x", false},                              {"https:///etc/passwd", false},
        {"http://", false},                         {"https://?q", false},
        {"https://:80/", false},                    {"https://user@/x", false},
        {"ftp://example.test/", false},             {"https://a\tb", false},
    };
    std::vector<std::string> opened;
    platform::setUrlOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(platform::isWebAddress(c.url), c.web) << c.url;
        EXPECT_EQ(platform::openUrl(c.url), c.web) << c.url;
        if (c.web) expected.push_back(c.url);
    }
    platform::setUrlOpener({});
    EXPECT_EQ(opened, expected);
}

TEST(OpenUrl, NoOpenerInstalled) {
    TempDir empty;
    testsupport::ScopedEnv env;
    env.set("PATH", empty.path().string());
    EXPECT_FALSE(platform::openUrl("https://example.test/"));
}

}  // namespace

namespace {

// An xdg-open first on PATH that ends with `script`'s exit code.
struct EndingOpener {
    TempDir dir;
    testsupport::ScopedEnv env;
    explicit EndingOpener(const std::string& body) {
        const auto script = dir.write("bin/xdg-open", "#!/bin/sh\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        env.set("PATH", (dir / "bin").string());
    }
};

}  // namespace

TEST(OpenFolder, FailsWhenNoFileManagerCanBeStarted) {
    TempDir folder;
    struct Case {
        const char* opener;  // nullptr: no xdg-open on PATH
        bool opened;
    } cases[] = {
        {nullptr, false},
        {"exit 3", false},  // xdg-open: no tool for the desktop
        {"exit 4", false},  // xdg-open: the action failed
        {"exit 0", true},
        {"/bin/sleep 2", true},  // waits for the file manager: started
    };
    for (const Case& c : cases) {
        EndingOpener opener(c.opener ? c.opener : "");
        if (!c.opener) std::filesystem::remove(opener.dir / "bin" / "xdg-open");
        EXPECT_EQ(platform::openFolder(folder.path(), 500), c.opened) << (c.opener ? c.opener : "none");
    }
}

// Waited for, an opener that gives up at once (xdg-open without a browser to
// hand the address to) did not open the address; not waited for, starting it
// is all that counts.
TEST(OpenUrl, WaitedForTheOpenerFailsWhenItGivesUp) {
    struct Case {
        const char* opener;  // nullptr: no xdg-open on PATH
        int patienceMs;
        bool opened;
    } cases[] = {
        {nullptr, 500, false}, {"exit 3", 500, false}, {"exit 4", 500, false},
        {"exit 0", 500, true}, {"/bin/sleep 2", 500, true},  // still running: a browser took it
        {nullptr, 0, false},   {"exit 3", 0, true},
    };
    for (const Case& c : cases) {
        EndingOpener opener(c.opener ? c.opener : "");
        if (!c.opener) std::filesystem::remove(opener.dir / "bin" / "xdg-open");
        EXPECT_EQ(platform::openUrl("https://example.test/sign-in", c.patienceMs), c.opened)
            << (c.opener ? c.opener : "none") << " " << c.patienceMs;
    }
}


// A file is handed to the opener by its absolute path (a relative name that
// starts with "-" would read as an option); a name with no file behind it,
// or a folder, is never handed on.
TEST(OpenFile, HandsOnTheAbsolutePathOfAnExistingFileOnly) {
    FakeOpener opener;
    TempDir work;
    work.write("-report.json", "{}");
    std::filesystem::create_directory(work / "folder");
    struct InFolder {
        std::filesystem::path before = std::filesystem::current_path();
        explicit InFolder(const std::filesystem::path& f) { std::filesystem::current_path(f); }
        ~InFolder() { std::filesystem::current_path(before); }
    } inWork(work.path());
    EXPECT_FALSE(platform::openFile("missing.json"));
    EXPECT_FALSE(platform::openFile("folder"));
    EXPECT_FALSE(platform::openFile(""));
    ASSERT_TRUE(platform::openFile("-report.json"));
    EXPECT_EQ(opener.waitForArgs(), (work / "-report.json").string() + "\n");
}
