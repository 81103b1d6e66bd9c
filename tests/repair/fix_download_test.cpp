// A package fetched the way a user fetches it, with wget --xattr from a
// server on the loopback address, carries the mark of that host; a copy
// without the attributes asks for consent.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "repair/fix_plan.h"
#include "repair/fix_planner.h"
#include "support/archives.h"
#include "support/pe_builder.h"
#include "support/tempdir.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

int runWget(const std::string& url, const fs::path& out) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("wget", "wget", "--xattr", "-q", "--no-proxy", "-O", out.c_str(), url.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ExpectedHost {
    explicit ExpectedHost(const std::string& host) { fix::testing::setExpectedHost("scripthookv", host); }
    ~ExpectedHost() { fix::testing::setExpectedHost("scripthookv", ""); }
};

}  // namespace

TEST(FixDownloadMark, WgetFetchedPackageShowsItsHostAndACopyAsksForConsent) {
    if (::system("wget --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "wget is not installed";
    TempDir dir;
    const fs::path zip = dir / "built.zip";
    ASSERT_TRUE(testsupport::writeZip(zip, {{"ScriptHookV.dll", "hook"}, {"dinput8.dll", "loader"}}));
    const std::string body = testsupport::readAll(zip);

    testsupport::TestPki pki;
    testsupport::TlsTestServer server(pki.server, testsupport::TlsTestServer::Mode::plain);
    server.setDefault(testsupport::answer(200, body, {"Content-Type: application/zip"}));
    const fs::path fetched = dir / "Downloads/ScriptHookV_1.0.3095.0.zip";
    fs::create_directories(fetched.parent_path());
    ASSERT_EQ(runWget("http://127.0.0.1:" + std::to_string(server.port()) + "/files/ScriptHookV.zip", fetched), 0);
    ASSERT_EQ(testsupport::readAll(fetched), body);

    const fs::path game = dir / "GTA V";
    testsupport::writeVersionedExe(game / "GTA5.exe", std::array<std::uint16_t, 4>{1, 0, 3095, 0});
    Finding finding;
    finding.id = "scripthookv.missing";
    finding.repairKind = 2;
    finding.repairArg = "scripthookv";
    ExpectedHost local("127.0.0.1");

    fix::Plan marked = fix::planFromPackage(game, finding, fetched, dir / "work", dir / "compat.json");
    ASSERT_TRUE(marked.blockers.empty()) << fix::describePlan(marked);
    EXPECT_EQ(marked.downloadMark, 1);
    EXPECT_FALSE(marked.needsConsent);
    EXPECT_NE(fix::describePlan(marked).find("\nMarked as downloaded from: 127.0.0.1\n"), std::string::npos)
        << fix::describePlan(marked);

    const fs::path copy = dir / "copy.zip";
    fs::copy_file(fetched, copy);  // a plain copy carries no attributes
    fix::Plan unmarked = fix::planFromPackage(game, finding, copy, dir / "work", dir / "compat.json");
    ASSERT_TRUE(unmarked.blockers.empty());
    EXPECT_EQ(unmarked.downloadMark, 0);
    EXPECT_TRUE(unmarked.needsConsent);
    EXPECT_NE(fix::describePlan(unmarked).find("No mark of where the file was downloaded from.\n"), std::string::npos);
    fix::removeWorkFolder(marked);
    fix::removeWorkFolder(unmarked);
}
