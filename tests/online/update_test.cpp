/*
 * Exercises the update road step by step: parse versions and the manifest, ask the feed, download
 * the installer with its signature, verify both, start the installer. The early tests feed
 * scripted replies through a fake transport, so each refusal text and each leftover in the folder
 * can be provoked exactly. Later ones use a loopback TLS server, a test certificate chain and real
 * packages, and pass the result of one step into the next: a release to download, its file to
 * verify, the verified handle to the installer start. The last group runs the packaging script and
 * reads its result with the updater's own property reader.
 */
#include "online/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/helpers.h"
#include "foundation/sha256.h"
#include "foundation/version.h"
#include "online/package_identity.h"
#include "platform/fd.h"
#include "support/crash.h"
#include "support/fake_transport.h"
#include "support/msi_fixture.h"
#include "support/tempdir.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeTransport;
using testsupport::readAll;
using testsupport::TempDir;

constexpr const char* kRunning = "1.4.1";
constexpr const char* kPublisher = "Vintrel Test Publishing Company Ltd";  // 35 characters
constexpr const char* kRootName = "Vintrel Test Code Root CA";              // 25 characters
constexpr const char* kUpgrade = "6B1E2F3A-4C5D-4E6F-8A9B-0C1D2E3F4A5B";
// The full text is compared, so a change of wording in the updater has to be made here as well.
constexpr const char* kNoRootText =
    "This build of the program has no certificate to check updates against, so the downloaded installer cannot be "
    "verified.";

// Fills in what the updater compares against, but leaves the root certificate, the installer
// program and the feed platform at their defaults. UpdateRoad::SetUp adds the first two; the
// default platform is what gives the feed address its ending "linux".
update::Config baseConfig() {
    update::Config c;
    c.webHost = "updates.vintrel.test";
    c.publisherName = kPublisher;
    // The trailing space is part of the value: issuer names are matched by this prefix, so "Testum
    // Code Signing CA" fits and "TestumX Code Signing CA" does not.
    c.caBrand = "Testum ";
    c.rootName = kRootName;
    // Package properties carry the code in braces, while the package builder takes it bare, so the
    // constant has none and they are added here.
    c.upgradeCode = std::string("{") + kUpgrade + "}";
    return c;
}

std::string hexOf(const std::string& bytes) { return sha256BufferHex(bytes); }

// Builds a release that agrees with itself: size and checksum come from the content, name and
// address from the version. A test that wants a refusal copies it and spoils one field, so that
// only this field can be the cause.
update::Release releaseFor(const std::string& version, const std::string& content,
                           const update::Config& config = baseConfig()) {
    update::Release r;
    r.version = version;
    r.name = update::installerName(version);
    r.bytes = content.size();
    r.sha256 = hexOf(content);
    // The download refuses an address that is not on the configured host, so a test that changes
    // the host has to pass the same configuration here.
    r.url = "https://" + config.webHost + "/downloads/" + version + "/" + r.name;
    return r;
}

// Lists a folder for exact comparison. Directory order is unspecified, hence the sort. The
// iterator throws when the folder does not exist, so a caller that expects an empty list also
// proves that the folder was created.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------- versions and the manifest

TEST(UpdateVersions, FormAndOrder) {
    // The bounds of the form: exactly three parts, each of one to five digits, and nothing else,
    // not even a space or a sign. "99999.0.1" is the longest first part accepted; "123456.0.0" has
    // one digit too many.
    update::Version v;
    for (const char* good : {"1.4.1", "0.0.0", "99999.0.1", "01.5.00"}) EXPECT_TRUE(update::parseVersion(good, v)) << good;
    for (const char* bad : {"1.4", "1.4.1.0", "1.4.1-beta", "v1.4.1", "1..1", ".1.1", "1.1.", "", "123456.0.0", "1.4.1 ",
                            " 1.4.1", "1.+4.1"}) {
        EXPECT_FALSE(update::parseVersion(bad, v)) << bad;
    }
    update::Version a, b;
    // Parts compare as numbers: 10 is greater than 9 although "1.10.0" sorts before "1.9.9" as
    // text.
    ASSERT_TRUE(update::parseVersion("1.10.0", a));
    ASSERT_TRUE(update::parseVersion("1.9.9", b));
    EXPECT_GT(a, b);
    // Leading zeros do not change the value, so these two are equal as versions. The manifest and
    // package checks still tell them apart, because they compare the text.
    ASSERT_TRUE(update::parseVersion("1.5.00", a));
    ASSERT_TRUE(update::parseVersion("1.5.0", b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(update::installerName("1.5.0"), "Vintrel-1.5.0-win-x64.msi");
    EXPECT_EQ(update::feedUrl(baseConfig()), "https://updates.vintrel.test/api/v1/releases/linux");
    // The built-in host is not spelled out here; only the ending is checked. The path has 22
    // characters, so its last occurrence has to start 22 before the end.
    EXPECT_EQ(update::feedUrl(update::Config::builtIn()).rfind("/api/v1/releases/linux"),
              update::feedUrl(update::Config::builtIn()).size() - 22);
}

TEST(UpdateVersions, ABuildWithoutAFeedSaysUpdatesComeFromItsPackage) {
    update::Config config = baseConfig();
    // An empty platform is the mark of a build without a feed. The feed address then becomes
    // empty, and the check answers from that alone, before it sends anything.
    config.feedPlatform.clear();
    EXPECT_EQ(update::feedUrl(config), "");
    FakeTransport t;
    const auto checked = update::check(t, "1.0.0", update::feedUrl(config), config);
    EXPECT_EQ(checked.status, 2);
    EXPECT_EQ(checked.error, "This build of Vintrel is not updated from a release feed: its updates come with the "
                             "package it was installed from, through the system's package manager.");
    EXPECT_TRUE(t.requests().empty());
}

// Puts the file list into the document as raw JSON, without quoting or checking it, so that the
// table can pass malformed entries through the same helper.
std::string manifest(const std::string& files, const std::string& version = "1.5.0") {
    return "{\"version\":\"" + version + "\",\"files\":[" + files + "]}";
}
const std::string kSha(64, 'a');
// Size and checksum are raw JSON too, and the caller supplies the quotes: entry("5") writes a
// number, entry("\"5\"") a string. Only the name is quoted here.
std::string entry(const std::string& bytes, const std::string& sha = "\"" + std::string(64, 'a') + "\"",
                  const std::string& name = "Vintrel-1.5.0-win-x64.msi") {
    return "{\"name\":\"" + name + "\",\"bytes\":" + bytes + ",\"sha256\":" + sha + "}";
}

TEST(UpdateManifest, Table) {
    // An entry for some other file. Its fields have the wrong types on purpose: they must not
    // matter, because the entry is passed over by its name.
    const std::string other = "{\"name\":\"notes.txt\",\"size\":\"x\",\"anything\":[1]}";
    struct Case {
        std::string body;
        bool ok;
    };
    // Among the rules covered: of two "version" keys the last one counts; the size is a plain
    // whole number from 1 to 536870912 (512 MiB); the checksum is 64 lower-case hex digits. The
    // installer name must be built from the version as written, so "1.5.00" needs
    // "Vintrel-1.5.00-win-x64.msi". A second entry for the installer, or an entry that is no
    // object with a name, spoils the whole list even beside a good one.
    const Case cases[] = {
        {manifest(entry("1234")), true},
        {manifest(other + "," + entry("1234")), true},
        {manifest(entry("536870912")), true},
        {manifest(entry("1")), true},
        {"{\"version\":\"1.4.0\",\"version\":\"1.5.0\",\"files\":[" + entry("5") + "],\"extra\":{}}", true},
        {manifest(entry("0")), false},
        {manifest(entry("536870913")), false},
        {manifest(entry("-5")), false},
        {manifest(entry("5.0")), false},
        {manifest(entry("5e2")), false},
        {manifest(entry("\"5\"")), false},
        {manifest(entry("5", "\"" + std::string(64, 'A') + "\"")), false},
        {manifest(entry("5", "\"" + std::string(63, 'a') + "\"")), false},
        {manifest(entry("5", "5")), false},
        {manifest("{\"name\":\"Vintrel-1.5.0-win-x64.msi\",\"sha256\":\"" + kSha + "\"}"), false},
        {manifest("\"Vintrel-1.5.0-win-x64.msi\"," + entry("5")), false},
        {manifest("{\"bytes\":5}," + entry("5")), false},
        {manifest(entry("5") + "," + entry("6")), false},
        {manifest(other), false},
        {manifest(""), false},
        {manifest(entry("5", "\"" + kSha + "\"", "Vintrel-1.5.00-win-x64.msi"), "1.5.00"), true},
        {manifest(entry("5", "\"" + kSha + "\"", "Vintrel-1.5.0-win-x64.msi"), "1.5.00"), false},
        {manifest(entry("5", "\"" + kSha + "\"", "Vintrel-100000.5.0-win-x64.msi"), "100000.5.0"), false},
        {manifest(entry("5", "\"" + kSha + "\"", "Vintrel-1.5.0.1-win-x64.msi"), "1.5.0.1"), false},
        {"[" + manifest(entry("5")) + "]", false},
        {"{\"version\":\"1.5.0\",\"files\":{}}", false},
        {"{\"version\":150,\"files\":[]}", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        update::Release r;
        EXPECT_EQ(update::parseManifest(c.body, r, baseConfig()), c.ok) << c.body;
    }
    // The address is not in the document. It is put together from the configured host, the version
    // and the name, so the feed cannot send the download elsewhere.
    update::Release r;
    ASSERT_TRUE(update::parseManifest(manifest(entry("1234")), r, baseConfig()));
    EXPECT_EQ(r.version, "1.5.0");
    EXPECT_EQ(r.name, "Vintrel-1.5.0-win-x64.msi");
    EXPECT_EQ(r.bytes, 1234u);
    EXPECT_EQ(r.sha256, kSha);
    EXPECT_EQ(r.url, "https://updates.vintrel.test/downloads/1.5.0/Vintrel-1.5.0-win-x64.msi");

    // The size limit of the document itself: 65536 bytes pass, one more does not.
    std::string padded = manifest(entry("5"));
    // Index 1 is just after the opening brace. The text becomes {"pad":"", and so on, which places
    // the closing quote of the empty value at index 8; padding inserted there keeps the document
    // valid JSON at any length.
    padded.insert(1, "\"pad\":\"\",");
    const std::size_t room = 65536 - padded.size();
    std::string exact = padded;
    exact.insert(8, std::string(room, 'p'));
    ASSERT_EQ(exact.size(), 65536u);
    EXPECT_TRUE(update::parseManifest(exact, r, baseConfig()));
    // One more byte inside the same string makes 65537. The document is still well formed, so only
    // its length can cause the refusal.
    exact.insert(8, "p");
    EXPECT_FALSE(update::parseManifest(exact, r, baseConfig()));
}

// Status 0 means nothing newer, 1 a newer release, 2 a failure with a text. The cases walk through
// them, and each also checks the one request that was sent.
TEST(UpdateCheck, Outcomes) {
    const auto config = baseConfig();
    const std::string feed = update::feedUrl(config);
    {
        FakeTransport t;
        // A running version of two parts cannot be compared with anything, so the check ends
        // before it uses the network.
        const auto r = update::check(t, "1.4", feed, config);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.error, "The program's own version could not be read.");
        EXPECT_TRUE(t.requests().empty());
    }
    struct Case {
        FakeTransport::Reply reply;
        int status;
        const char* error;
    };
    // Equal and older releases both give 0, so the feed cannot offer a step back. 1.10.0 gives 1
    // because 10 is compared with 4 as a number.
    const Case cases[] = {
        {FakeTransport::failure("no answer"), 2, "The update service could not be reached."},
        {FakeTransport::answer(503, "busy"), 2, "The update service answered with an error (503)."},
        {FakeTransport::answer(200, "{}"), 2, "The update service gave an answer the program cannot read."},
        {FakeTransport::answer(200, manifest(entry("5", "\"" + kSha + "\"", "Vintrel-1.4.1-win-x64.msi"), "1.4.1")), 0,
         ""},
        {FakeTransport::answer(200, manifest(entry("5", "\"" + kSha + "\"", "Vintrel-1.4.0-win-x64.msi"), "1.4.0")), 0,
         ""},
        {FakeTransport::answer(200, manifest(entry("5", "\"" + kSha + "\"", "Vintrel-1.4.2-win-x64.msi"), "1.4.2")), 1,
         ""},
        {FakeTransport::answer(200, manifest(entry("5", "\"" + kSha + "\"", "Vintrel-1.10.0-win-x64.msi"), "1.10.0")),
         1, ""},
    };
    for (const auto& c : cases) {
        FakeTransport t;
        t.push(c.reply);
        const auto r = update::check(t, kRunning, feed, config);
        EXPECT_EQ(r.status, c.status) << c.error;
        EXPECT_EQ(r.error, c.error);
        // The release is filled in for status 0 as well, not just when there is something to
        // install. After a failure its content is left unchecked.
        if (c.status != 2) {
            EXPECT_EQ(r.release.bytes, 5u);
        }
        const auto requests = t.requests();
        // Exactly one request, also after a failed or unreadable answer: the check does not try
        // again by itself.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].url, feed);
        EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
        EXPECT_EQ(requests[0].body, "");
        // The transport may deliver up to 1 MiB, more than the 65536 bytes the manifest parser
        // accepts. An answer between the two limits arrives whole and is then refused as
        // unreadable.
        EXPECT_EQ(requests[0].maxResponse, 1048576u);
    }
}

// ---------------------------------------------------------------- download with a scripted transport

TEST(UpdateDownload, TextsInTheirOrderAndNoPartFileLeft) {
    const auto config = baseConfig();
    const std::string content = "installer bytes, not many";
    const update::Release release = releaseFor("1.5.0", content, config);

    update::Release wrongUrl = release;
    wrongUrl.url = "https://elsewhere.test/x.msi";
    update::Release upperSha = release;
    upperSha.sha256 = hexOf(content);
    // The same digest in capitals. Only lower-case hex is accepted, as in the manifest, although
    // the value would be equal as a number.
    for (auto& c : upperSha.sha256) c = static_cast<char>(std::toupper(c));
    update::Release zero = release;
    zero.bytes = 0;
    update::Release wrongName = release;
    wrongName.name = "Vintrel-1.5.1-win-x64.msi";
    for (const auto* bad : {&wrongUrl, &upperSha, &zero, &wrongName}) {
        TempDir dir;
        FakeTransport t;
        const auto d = update::download(t, *bad, dir / "updates", nullptr, {}, config);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, "The update is not described correctly.");
        EXPECT_TRUE(t.requests().empty());
        // The refusal comes before the folder is created, so not even an empty one is left behind.
        EXPECT_FALSE(fs::exists(dir / "updates"));
    }

    struct Case {
        std::vector<FakeTransport::Reply> replies;
        bool cancelAtStart;
        const char* error;
    };
    auto body = [](std::string b) { return FakeTransport::answer(200, std::move(b)); };
    // The first two cases send the same oversized body, 26 bytes for 25 announced; the cancel flag
    // decides which text wins. A body that is too short gets the checksum text, not one of its
    // own. In the last two the installer arrives intact and only the signature request fails,
    // which fails the whole download.
    const Case cases[] = {
        {{body(content + "x")}, true, "The download was cancelled."},
        {{body(content + "x")}, false, "The downloaded file is larger than announced. It was removed."},
        {{FakeTransport::failure("the answer was interrupted")}, false, "The download was interrupted."},
        {{FakeTransport::answer(404, "not here")}, false, "The download failed (404)."},
        {{body(content.substr(1))}, false, "The downloaded file does not match the published checksum. It was removed."},
        {{body(std::string(content.size(), 'z'))}, false,
         "The downloaded file does not match the published checksum. It was removed."},
        {{body(content), FakeTransport::failure("no connection")}, false, "The download was interrupted."},
        {{body(content), FakeTransport::answer(500, "")}, false, "The download failed (500)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        FakeTransport t;
        for (const auto& r : c.replies) t.push(r);
        std::atomic<bool> cancel{c.cancelAtStart};
        auto reply = c.replies.front();
        const auto d = update::download(t, release, dir / "updates", &cancel, {}, config);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, c.error);
        // Stricter than looking for part files: an installer that had already arrived whole must
        // be gone too when its signature could not be fetched.
        EXPECT_TRUE(namesIn(dir / "updates").empty());
    }
}

TEST(UpdateDownload, ProvenFileSignatureBesideItAndProgress) {
    const auto config = baseConfig();
    const std::string content(300000, 'q');
    const update::Release release = releaseFor("1.5.0", content, config);
    TempDir dir;
    FakeTransport t;
    auto big = FakeTransport::answer(200, content);
    // 300000 bytes in pieces of 65536 make four full pieces and one of 37856. That is why five
    // progress reports are expected below, the last with both numbers at 300000.
    big.pieceSize = 65536;
    t.push(big);
    t.push(FakeTransport::answer(200, "SIGNATURE"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    // Two folder levels that do not exist yet: the download has to create the parents as well.
    const auto d = update::download(t, release, dir / "a" / "updates", nullptr,
                                    [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); },
                                    config);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.file, dir / "a" / "updates" / release.name);
    EXPECT_EQ(readAll(d.file), content);
    EXPECT_EQ(readAll(d.file.string() + ".p7s"), "SIGNATURE");
    EXPECT_EQ(namesIn(dir / "a" / "updates"), (std::vector<std::string>{release.name, release.name + ".p7s"}));
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.back().first, 300000u);
    EXPECT_EQ(seen.back().second, 300000u);
    const auto requests = t.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url, release.url);
    // The limit given to the transport is the general 512 MiB, not the announced 300000 bytes. The
    // tighter limit is kept by the download itself, which can then say that the file is larger
    // than announced.
    EXPECT_EQ(requests[0].maxResponse, 536870912u);
    EXPECT_TRUE(requests[0].headers.empty());
    EXPECT_EQ(requests[1].url, release.url + ".p7s");
    // The signature has its own, much smaller limit of 65536 bytes.
    EXPECT_EQ(requests[1].maxResponse, 65536u);

    // A later unsigned release removes the old signature instead of keeping it beside the new file.
    t.push(FakeTransport::answer(200, content));
    // 404 is the one error status that means "no signature" and lets the download succeed; a 500
    // in its place fails, as the table above shows. The refusal of an unsigned installer is left
    // to the verification.
    t.push(FakeTransport::answer(404, ""));
    const auto again = update::download(t, release, dir / "a" / "updates", nullptr, {}, config);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(namesIn(dir / "a" / "updates"), std::vector<std::string>{release.name});
}

TEST(UpdateDownload, TwoDownloadsAtOnceEachKeepTheirOwnPartFile) {
    const auto config = baseConfig();
    const std::string content = testsupport::patternBytes(0, 400000);
    const update::Release release = releaseFor("1.5.0", content, config);
    TempDir dir;
    const auto folder = dir / "updates";
    // Made by hand, because the two part files have to be there before the first download starts.
    fs::create_directories(folder);
    // A part file left by a download that died, and one a running download holds.
    const auto stale = folder / (release.name + ".0123456789ab.part");
    std::ofstream(stale) << "stale";
    const auto held = folder / (release.name + ".ba9876543210.part");
    std::ofstream(held) << "held";
    // flock locks belong to the open file description, not to the process. A second open of the
    // same file within this test therefore meets the lock just as another process would, and
    // closing this descriptor would release it.
    const int heldFd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(heldFd, LOCK_EX | LOCK_NB), 0);

    FakeTransport outer;
    FakeTransport inner;
    inner.push(FakeTransport::answer(200, content));
    inner.push(FakeTransport::answer(404, ""));
    update::Download second;
    auto first = FakeTransport::answer(200, content);
    // 400000 bytes in pieces of 100000 give four pieces, counted from 0. The hook for piece 2 runs
    // with 200000 bytes delivered, while the outer download still has its part file open.
    first.pieceSize = 100000;
    first.beforePiece = [&](std::size_t piece) {
        // Halfway through the first download, a second one runs to its end.
        if (piece == 2) second = update::download(inner, release, folder, nullptr, {}, config);
    };
    outer.push(first);
    outer.push(FakeTransport::answer(404, ""));
    const auto d = update::download(outer, release, folder, nullptr, {}, config);
    // The inner result is examined first: it is filled in by the hook, and without a finished
    // second download the rest would prove nothing. That the outer one also succeeds shows the
    // cleanup of the inner one left its part file alone.
    ASSERT_TRUE(second.ok) << second.error;
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(readAll(d.file), content);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(held));
    // Both downloads end at the same name, so one installer remains. The unlocked part file is
    // gone and the locked one is kept: the lock decides, not the name.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{release.name, held.filename().string()}));
    ::close(heldFd);
}

TEST(UpdateDownload, KilledDownloadLeavesAPartFileTheNextOneRemoves) {
    const auto config = baseConfig();
    const std::string content = testsupport::patternBytes(0, 300000);
    const update::Release release = releaseFor("1.5.0", content, config);
    TempDir dir;
    const auto folder = dir / "updates";
    // The download has to die in a process of its own. SIGKILL cannot be caught, so no destructor
    // or cleanup code gets to remove the part file.
    const auto end = testsupport::runInChild([&] {
        FakeTransport t;
        auto reply = FakeTransport::answer(200, content);
        reply.pieceSize = 100000;
        reply.beforePiece = [](std::size_t piece) {
            if (piece == 2) ::kill(::getpid(), SIGKILL);
        };
        t.push(reply);
        update::download(t, release, folder, nullptr, {}, config);
        return 0;
    });
    ASSERT_TRUE(end.signaled);
    const auto left = namesIn(folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(release.name + ".", 0), 0u);
    // Pieces 0 and 1 were delivered before the kill, 2 times 100000 bytes. Bytes still waiting in
    // a buffer of the program would have died with it, so the full size shows that each piece had
    // been handed to the system.
    EXPECT_EQ(fs::file_size(folder / left[0]), 200000u);

    FakeTransport t;
    t.push(FakeTransport::answer(200, content));
    t.push(FakeTransport::answer(404, ""));
    // The kernel drops the locks of a dead process, so the leftover counts as abandoned. The new
    // download starts from the beginning and does not build on the 200000 bytes.
    const auto d = update::download(t, release, folder, nullptr, {}, config);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{release.name});
    EXPECT_EQ(readAll(d.file), content);
}

// ---------------------------------------------------------------- signatures, packages and the whole road

struct Signing {
    testsupport::TestCert root =
        testsupport::makeCert({std::string(kRootName) + " 2026", "Vintrel Tests", {}, true}, nullptr);
    testsupport::TestCert issuing = testsupport::makeCert({"Testum Code Signing CA", "", {}, true}, &root);
    testsupport::TestCert publisher =
        testsupport::makeCert({kPublisher, kPublisher, {}, false, true}, &issuing);

    // Signs as the publisher unless another certificate is given. The issuing certificate travels
    // inside the signature, because the verifier is configured with the root alone and needs the
    // link between.
    std::string sign(const std::string& content, const testsupport::TestCert* by = nullptr) const {
        return testsupport::signDetached(by ? *by : publisher, {&issuing}, content);
    }
};

// Each case changes one field of an accepted signer. The subject must match exactly, including
// capitals and trailing spaces. The organization may be empty but not different. Issuer and root
// are matched by prefix.
TEST(UpdateSigner, TrustRulesTable) {
    const auto config = baseConfig();
    const update::Signer good{kPublisher, kPublisher, "Testum Code Signing CA", std::string(kRootName) + " 2026"};
    EXPECT_TRUE(update::isTrustedSigner(good, config));
    struct Case {
        update::Signer signer;
        bool ok;
    };
    auto with = [&](auto change) {
        update::Signer s = good;
        change(s);
        return s;
    };
    // The issuer "Testum" fails for want of the trailing space, while "Testum " is the whole
    // prefix and passes. "Vintrel Test Code Root C" has 24 of the 25 characters required and
    // fails.
    const Case cases[] = {
        {with([](auto& s) { s.organization = ""; }), true},
        {with([](auto& s) { s.rootName = kRootName; }), true},
        {with([](auto& s) { s.subjectName = "vintrel Test Publishing Company Ltd"; }), false},
        {with([](auto& s) { s.subjectName = std::string(kPublisher) + " "; }), false},
        {with([](auto& s) { s.subjectName = ""; }), false},
        {with([](auto& s) { s.organization = "Someone Else"; }), false},
        {with([](auto& s) { s.issuerName = "Testum"; }), false},
        {with([](auto& s) { s.issuerName = "Testum "; }), true},
        {with([](auto& s) { s.issuerName = "TestumX Code Signing CA"; }), false},
        {with([](auto& s) { s.issuerName = "Other CA"; }), false},
        {with([](auto& s) { s.rootName = "Vintrel Test Code Root C"; }), false},
        {with([](auto& s) { s.rootName = "Other Root Certificate Authority"; }), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::isTrustedSigner(c.signer, config), c.ok)
            << c.signer.subjectName << " | " << c.signer.organization << " | " << c.signer.issuerName << " | "
            << c.signer.rootName;
    }
    update::Config empty;
    // A comparison of blank with blank would succeed, so a signer without names has to be refused
    // even against a configuration nobody filled in.
    EXPECT_FALSE(update::isTrustedSigner(update::Signer{}, empty));
}

// The properties must belong to the announced release and to this program, and must be newer than
// what is running. Each refused case breaks one of these conditions.
TEST(UpdatePackage, PropertyChecksTable) {
    const auto config = baseConfig();
    const update::MsiProperties good{true, "1.5.0", std::string("{") + kUpgrade + "}", kPublisher};
    struct Case {
        update::MsiProperties props;
        const char* manifestVersion;
        const char* running;
        bool ok;
    };
    auto with = [&](auto change) {
        update::MsiProperties p = good;
        change(p);
        return p;
    };
    // The upgrade code ignores upper and lower case, the manufacturer must be exact. Manifest and
    // package must carry the same version text: "1.5.00" against "1.5.0" fails although both parse
    // to the same value. A version equal to the running one is not newer, and a running version
    // that cannot be parsed refuses everything offered to it here.
    const Case cases[] = {
        {good, "1.5.0", kRunning, true},
        {with([](auto& p) { p.upgradeCode = "{6b1e2f3a-4c5d-4e6f-8a9b-0c1d2e3f4a5b}"; }), "1.5.0", kRunning, true},
        {with([](auto& p) { p.ok = false; }), "1.5.0", kRunning, false},
        {with([](auto& p) { p.upgradeCode = "{00000000-4C5D-4E6F-8A9B-0C1D2E3F4A5B}"; }), "1.5.0", kRunning, false},
        {with([](auto& p) { p.manufacturer = "Vintrel"; }), "1.5.0", kRunning, false},
        {with([](auto& p) { p.manufacturer = ""; }), "1.5.0", kRunning, false},
        {good, "1.5.00", kRunning, false},
        {with([](auto& p) { p.productVersion = "1.5"; }), "1.5", kRunning, false},
        {with([](auto& p) { p.productVersion = "01.5.0"; }), "1.5.0", kRunning, false},
        {with([](auto& p) { p.productVersion = "1.4.1"; }), "1.4.1", kRunning, false},
        {good, "1.5.0", "1.6.0", false},
        {good, "1.5.0", "bad", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::checkMsiProperties(c.props, c.manifestVersion, c.running, config), c.ok)
            << c.props.productVersion << " " << c.props.upgradeCode << " " << c.props.manufacturer << " "
            << c.manifestVersion << " " << c.running;
    }
}

// The loopback road: a real package served over TLS, signed by a test chain,
// and a test installer that records its arguments and what it reads.
class UpdateRoad : public ::testing::Test {
protected:
    // The order of these members matters: the server takes its certificate from the PKI, and the
    // download folder lies inside the temporary directory, so both sources have to be declared
    // first.
    TempDir dir;
    testsupport::TestPki pki;
    testsupport::TlsTestServer server{pki.server};
    Signing signing;
    update::Config config = baseConfig();
    fs::path folder = dir / "updates";

    void SetUp() override {
        // The root of the signing chain, which is separate from the authority that vouches for the
        // TLS server.
        config.trustedRootPem = signing.root.certPem();
        const auto script = dir / "installer.sh";
        // Writes one argument per line, the checksum of whatever the second argument leads to, and
        // the working directory. The records go beside the script by way of $0, since the updater
        // starts it in "/".
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/installer.args\"\n"
                                 "sha256sum < \"$2\" | cut -d' ' -f1 > \"$(dirname \"$0\")/installer.read\"\n"
                                 "pwd > \"$(dirname \"$0\")/installer.cwd\"\n";
        // The file stream creates the script without the execute bit; it could not be started
        // otherwise.
        fs::permissions(script, fs::perms::owner_all);
        config.installerProgram = script;
    }

    std::string package(const testsupport::MsiSpec& spec, const std::string& name = "pkg.msi") {
        const auto path = dir / name;
        // ADD_FAILURE records the failure and carries on, because the fatal assertions cannot be
        // used in a function that returns a value. Callers check for an empty package where they
        // need to stop.
        if (!testsupport::buildMsi(path, spec)) ADD_FAILURE() << "wixl could not build the package";
        return readAll(path);
    }
    nethttp::WinHttpTransport transport() { return nethttp::WinHttpTransport(server.route(pki.ca)); }

    // Serves the installer and its signature (none: 404).
    void serve(const std::string& content, const std::string& signature) {
        // The order is that of the requests: installer first, signature second. A download that
        // fails on the installer does not ask for the signature, so tests of that kind push a
        // single answer instead of calling this.
        server.push(testsupport::answer(200, content));
        server.push(signature.empty() ? testsupport::answer(404, "") : testsupport::answer(200, signature));
    }

    // Fetches what serve() has queued and verifies it at once. The running version can be set,
    // since a package is judged against it.
    update::VerifyResult fetchAndVerify(const update::Release& release, const std::string& running = kRunning) {
        auto t = transport();
        const auto d = update::download(t, release, folder, nullptr, {}, config);
        EXPECT_TRUE(d.ok) << d.error;
        return update::verify(d.file, release, running, config);
    }

    // Waits for the started installer and reads what it recorded.
    void waitFor(pid_t pid) {
        int status = 0;
        // The installer's records are complete only once it has exited, so they must not be read
        // before this. Waiting also collects the child process.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
};

TEST_F(UpdateRoad, CheckDownloadVerifyAndStart) {
    const std::string msi = package({});
    ASSERT_FALSE(msi.empty());
    auto t = transport();
    // The announced size and checksum are those of the package just built, so the release that the
    // check returns can be used unchanged for the download and the verification.
    server.push(testsupport::answer(
        200, manifest(entry(std::to_string(msi.size()), "\"" + hexOf(msi) + "\"")), {"Content-Type: application/json"}));
    const auto checked = update::check(t, kRunning, update::feedUrl(config), config);
    ASSERT_EQ(checked.status, 1) << checked.error;

    serve(msi, signing.sign(msi));
    std::uint64_t last = 0;
    const auto d = update::download(t, checked.release, folder, nullptr,
                                    [&](std::uint64_t done, std::uint64_t) { last = done; }, config);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(last, msi.size());
    const auto verified = update::verify(d.file, checked.release, kRunning, config);
    ASSERT_TRUE(verified.handle) << verified.error;
    EXPECT_EQ(verified.error, "");
    EXPECT_EQ(verified.file, d.file);

    // Replacing the file at its path after the check changes nothing of what is installed.
    const auto impostor = dir / "impostor.msi";
    std::ofstream(impostor) << "something else entirely";
    // A rename puts a new file at the path and leaves the verified one alive as long as its
    // descriptor is open. The installer has to read from that descriptor, not from the path.
    fs::rename(impostor, d.file);

    const auto started = update::startInstaller(verified, config);
    ASSERT_TRUE(started.ok) << started.error;
    waitFor(started.pid);
    const std::string args = readAll(dir / "installer.args");
    // The package is passed as /dev/fd/N with the number the handle has in this process. The child
    // must therefore inherit the descriptor under the same number, and the handle must stay open
    // until the start.
    EXPECT_EQ(args, "/i\n/dev/fd/" + std::to_string(verified.handle->fd.get()) + "\n");
    // The checksum of what the installer really read is that of the verified package, although the
    // path now holds the impostor.
    EXPECT_EQ(readAll(dir / "installer.read"), hexOf(msi) + "\n");
    EXPECT_EQ(readAll(dir / "installer.cwd"), "/\n");

    const auto requests = server.requests();
    // One request for the feed and two for the download. Verification and start add none.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rfind("GET /api/v1/releases/linux HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(requests[1].rfind("GET /downloads/1.5.0/Vintrel-1.5.0-win-x64.msi HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(requests[2].rfind("GET /downloads/1.5.0/Vintrel-1.5.0-win-x64.msi.p7s HTTP/1.1\r\n", 0), 0u);
}

TEST_F(UpdateRoad, DownloadRefusals) {
    const std::string content = testsupport::patternBytes(0, 200000);
    const auto release = releaseFor("1.5.0", content, config);
    auto t = transport();

    // The same refusals as with the scripted transport, now over a real connection. One server and
    // one transport serve all three, so each failure must also leave them usable for the next.
    server.push(testsupport::answer(404, "{\"error\":\"gone\"}"));
    auto d = update::download(t, release, folder, nullptr, {}, config);
    EXPECT_EQ(d.error, "The download failed (404).");
    EXPECT_TRUE(namesIn(folder).empty());

    server.push(testsupport::answer(200, content + "!"));
    d = update::download(t, release, folder, nullptr, {}, config);
    EXPECT_EQ(d.error, "The downloaded file is larger than announced. It was removed.");
    EXPECT_TRUE(namesIn(folder).empty());

    testsupport::ServerScript slow;
    // Announces 200000 bytes, sends 1000 and then falls silent. The body can therefore not
    // complete before the cancellation is noticed.
    slow.steps = {testsupport::ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" +
                                                content.substr(0, 1000)),
                  testsupport::ServerStep::pause(5000)};
    server.push(slow);
    std::atomic<bool> cancel{false};
    // The first progress report sets the flag, so the cancellation falls in the middle of the
    // body, with part of the file already received.
    d = update::download(t, release, folder, &cancel, [&](std::uint64_t, std::uint64_t) { cancel = true; }, config);
    EXPECT_EQ(d.error, "The download was cancelled.");
    EXPECT_TRUE(namesIn(folder).empty());
}

// Tells apart three refusals: no signature, a signature the system rejects, and a valid signature
// by somebody else. Only the last names the signer.
TEST_F(UpdateRoad, SignatureRefusals) {
    const std::string msi = package({});
    const auto release = releaseFor("1.5.0", msi, config);
    const auto otherRoot = testsupport::makeCert({"Other Root", "", {}, true}, nullptr);
    // Carries the publisher's exact names but hangs from another root: the right name does not
    // make up for the wrong chain.
    const auto outsider = testsupport::makeCert({kPublisher, kPublisher, {}, false, true}, &otherRoot);
    const auto stranger = testsupport::makeCert({"Somebody Else Ltd", "", {}, false, true}, &signing.issuing);
    const auto nameless = testsupport::makeCert({"", "", {}, false, true}, &signing.issuing);
    // The same names and issuer as the publisher; only the last flag, set for the other signing
    // certificates, is off. That alone gets the signature rejected.
    const auto serverOnly = testsupport::makeCert({kPublisher, kPublisher, {}, false, false}, &signing.issuing);
    struct Case {
        std::string signature;
        std::string error;
    };
    // An empty signature makes serve() answer 404, so the download succeeds and the refusal comes
    // from the verification. In the fourth case the publisher signed other content, one byte
    // longer. A signer without a name is shown as "?".
    const Case cases[] = {
        {"", "The downloaded installer is not signed."},
        {"not a signature", "The system does not accept the downloaded installer's signature."},
        {testsupport::signDetached(outsider, {}, msi),
         "The system does not accept the downloaded installer's signature."},
        {signing.sign(msi + "x"), "The system does not accept the downloaded installer's signature."},
        {signing.sign(msi, &serverOnly), "The system does not accept the downloaded installer's signature."},
        {signing.sign(msi, &stranger),
         "The downloaded installer is signed by Somebody Else Ltd, not by the publisher of Vintrel."},
        {signing.sign(msi, &nameless), "The downloaded installer is signed by ?, not by the publisher of Vintrel."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        serve(msi, c.signature);
        const auto v = fetchAndVerify(release);
        EXPECT_FALSE(v.handle);
        EXPECT_EQ(v.error, c.error);
        EXPECT_TRUE(fs::exists(folder / release.name));  // a refused file stays for the next download
        // A refused result has no handle, and the start looks at the handle, so a caller that
        // ignores the error still cannot start anything.
        EXPECT_EQ(update::startInstaller(v, config).error, "The installer has not been checked.");
    }
    // No root certificate at all: nothing verifies.
    serve(msi, signing.sign(msi));
    auto t = transport();
    const auto d = update::download(t, release, folder, nullptr, {}, config);
    ASSERT_TRUE(d.ok);
    update::Config noRoot = config;
    // Downloading needs no root; only the verification does. It must refuse with its own text even
    // though the signature matches the chain.
    noRoot.trustedRootPem.clear();
    EXPECT_EQ(update::verify(d.file, release, kRunning, noRoot).error, kNoRootText);
}

// The trusted root is the build's: a certificate planted beside the program
// adds no trust, and a build without a root says that it verifies nothing.
TEST_F(UpdateRoad, ARootPlantedBesideTheProgramIsNotTrusted) {
    const std::string msi = package({});
    ASSERT_FALSE(msi.empty());
    const fs::path planted = programPath().parent_path() / "update_root.pem";
    {
        // O_EXCL makes the open fail if a file of this name already stands beside the program, so
        // the test cannot overwrite one and then delete it.
        platform::UniqueFd fd(::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd) << planted;
        const std::string pem = signing.root.certPem();
        ASSERT_EQ(::write(fd.get(), pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    }
    // Read while the planted file is in place. The file is removed right after this and before any
    // expectation, so a failing expectation does not leave it behind for other tests.
    const update::Config built = update::Config::builtIn();
    ::unlink(planted.c_str());
    EXPECT_EQ(built.trustedRootPem.find(signing.root.certPem()), std::string::npos);
    EXPECT_EQ(built.trustedRootPem, update::builtInRootPem());

    // Differs from the test's configuration in the root alone. The package and its signature are
    // good for the other root, so the refusal below can only come from the built-in one.
    update::Config asBuilt = config;
    asBuilt.trustedRootPem = built.trustedRootPem;
    const auto release = releaseFor("1.5.0", msi, config);
    serve(msi, signing.sign(msi));
    auto t = transport();
    const auto d = update::download(t, release, folder, nullptr, {}, asBuilt);
    ASSERT_TRUE(d.ok) << d.error;
    const auto v = update::verify(d.file, release, kRunning, asBuilt);
    EXPECT_FALSE(v.handle);
    // The text depends on the build: with a root compiled in, the signature is refused for another
    // reason. The absent handle is required either way.
    if (built.trustedRootPem.empty()) EXPECT_EQ(v.error, kNoRootText);
}

TEST_F(UpdateRoad, PackageRefusals) {
    struct Case {
        testsupport::MsiSpec spec;
        std::string releaseVersion;
        std::string running;
    };
    // All of these are properly signed, so the refusal must come from the package's properties:
    // version text different from the release, not newer than the running one, foreign upgrade
    // code, other manufacturer.
    const Case cases[] = {
        {{"1.5.0"}, "1.5.00", kRunning},
        {{"1.5.0"}, "1.5.0", "1.5.0"},
        {{"1.5.0", "00000000-4C5D-4E6F-8A9B-0C1D2E3F4A5B"}, "1.5.0", kRunning},
        {{"1.5.0", kUpgrade, "Vintrel"}, "1.5.0", kRunning},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.releaseVersion + " " + c.spec.upgradeCode + " " + c.spec.manufacturer);
        // The counter gives each package a file of its own, so no case can read back the package
        // of the one before.
        const std::string msi = package(c.spec, "pkg" + std::to_string(n++) + ".msi");
        serve(msi, signing.sign(msi));
        const auto v = fetchAndVerify(releaseFor(c.releaseVersion, msi, config), c.running);
        EXPECT_FALSE(v.handle);
        EXPECT_EQ(v.error, "The downloaded installer is not a newer version of Vintrel.");
    }
    // A signed file that is no package at all.
    const std::string junk = "signed, but not a package";
    // The signature is good and the checksum fits, but no properties can be read. That ends in the
    // same text as a package that is not newer.
    serve(junk, signing.sign(junk));
    EXPECT_EQ(fetchAndVerify(releaseFor("1.5.0", junk, config)).error,
              "The downloaded installer is not a newer version of Vintrel.");
}

TEST_F(UpdateRoad, WhatStandsAtTheInstallersPath) {
    const std::string msi = package({});
    const auto release = releaseFor("1.5.0", msi, config);
    // No download runs here; the test places the files itself and calls the verification on the
    // path directly.
    fs::create_directories(folder);
    const auto path = folder / release.name;
    const std::string checksum = "The downloaded file does not match the published checksum. It was removed.";

    // A link: only the link goes.
    const auto real = dir / "real.msi";
    std::ofstream(real, std::ios::binary) << msi;
    // This signature stays beside the path for the whole test. The refusals below remove the
    // installer alone, and the successful verifications at the end still rely on it.
    std::ofstream(path.string() + ".p7s", std::ios::binary) << signing.sign(msi);
    fs::create_symlink(real, path);
    auto v = update::verify(path, release, kRunning, config);
    EXPECT_EQ(v.error, checksum);
    // symlink_status looks at the link itself. A plain exists() would follow it and report on the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(readAll(real), msi);

    // A second hard link.
    fs::create_hard_link(real, path);
    v = update::verify(path, release, kRunning, config);
    EXPECT_EQ(v.error, checksum);
    // The content is right, yet a file with a second name is refused, since it could be changed
    // through that other name. Only the name in the download folder is removed.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(real));

    // A folder, and a named pipe, stay and cannot be opened.
    fs::create_directory(path);
    EXPECT_EQ(update::verify(path, release, kRunning, config).error, "The downloaded installer could not be opened.");
    EXPECT_TRUE(fs::is_directory(path));
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a pipe for reading normally waits until a writer comes. The verification has to
    // return with an error instead of hanging here.
    EXPECT_EQ(update::verify(path, release, kRunning, config).error, "The downloaded installer could not be opened.");
    EXPECT_TRUE(fs::exists(path));
    fs::remove(path);

    // Missing, wrong size, wrong bytes.
    EXPECT_EQ(update::verify(path, release, kRunning, config).error, "The downloaded installer could not be opened.");
    std::ofstream(path, std::ios::binary) << msi << "x";
    EXPECT_EQ(update::verify(path, release, kRunning, config).error, checksum);
    EXPECT_FALSE(fs::exists(path));
    std::string flipped = msi;
    // One bit changed and the size kept, so the size comparison passes and only the checksum can
    // notice it.
    flipped[100] ^= 1;
    std::ofstream(path, std::ios::binary) << flipped;
    EXPECT_EQ(update::verify(path, release, kRunning, config).error, checksum);
    EXPECT_FALSE(fs::exists(path));

    // Changed in place after the check: the installer is not started.
    std::ofstream(path, std::ios::binary) << msi;
    v = update::verify(path, release, kRunning, config);
    ASSERT_TRUE(v.handle) << v.error;
    {
        // Opening for both reading and writing does not truncate and keeps the same file, so the
        // open handle sees the changed byte. This is the opposite of the rename in the full road
        // test, where the handle keeps the old content.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('X');
    }
    EXPECT_EQ(update::startInstaller(v, config).error, "The installer has not been checked.");
    // ... also when the writer sets the time stamp back afterwards.
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << msi;
    v = update::verify(path, release, kRunning, config);
    ASSERT_TRUE(v.handle) << v.error;
    const std::int64_t seenNs = v.handle->seen.modifiedNs;
    // The access time is left alone. The saved modification time is split into seconds and
    // nanoseconds: 1500000000 would become 1 and 500000000.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seenNs / 1000000000), static_cast<long>(seenNs % 1000000000)}};
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('X');
    }
    // Size and modification time are now those seen at the check, so comparing these two alone
    // would miss the write. The start has to refuse all the same.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(update::startInstaller(v, config).error, "The installer has not been checked.");
    // The script writes this file when it runs, so its absence shows that neither attempt got as
    // far as starting it.
    EXPECT_FALSE(fs::exists(dir / "installer.args"));
}

TEST_F(UpdateRoad, StartNeedsACheckedFileAndAnInstallerProgram) {
    // A result that did not come from a verification has no handle and is refused like a failed
    // one.
    EXPECT_EQ(update::startInstaller(update::VerifyResult{}, config).error, "The installer has not been checked.");
    const std::string msi = package({});
    serve(msi, signing.sign(msi));
    const auto v = fetchAndVerify(releaseFor("1.5.0", msi, config));
    ASSERT_TRUE(v.handle) << v.error;
    update::Config none = config;
    // The package is verified in both cases, so the error has to be about the program: once none
    // is configured, once the configured one does not exist.
    none.installerProgram.clear();
    EXPECT_EQ(update::startInstaller(v, none).error, "The installer could not be started.");
    none.installerProgram = dir / "no-such-installer";
    EXPECT_EQ(update::startInstaller(v, none).error, "The installer could not be started.");
    // The build's own configuration names no installer program and no root.
    EXPECT_TRUE(update::Config::builtIn().installerProgram.empty());
    // Only the lengths are checked, and they equal those of the test values: 35, 7 and 25
    // characters. The upgrade code has 38, a GUID of 36 plus two braces.
    EXPECT_EQ(update::Config::builtIn().publisherName.size(), 35u);
    EXPECT_EQ(update::Config::builtIn().caBrand.size(), 7u);
    EXPECT_EQ(update::Config::builtIn().rootName.size(), 25u);
    EXPECT_EQ(update::Config::builtIn().upgradeCode.size(), 38u);
}

// The Windows package that scripts/build-msi.sh makes of a build folder holds
// that build's version, publisher and upgrade code: the update check of the
// same build accepts it as a newer version. The script refuses a version
// Windows Installer cannot compare and a build folder without its programs.
class WindowsPackage : public ::testing::Test {
protected:
    TempDir dir;
    fs::path build = dir / "build-win";

    // Imitates the parts of a build folder the script reads. The generated headers repeat the
    // macros this test was compiled with, which is why the finished package can be compared with
    // the built-in configuration.
    void SetUp() override {
        const fs::path source(VINTREL_SOURCE_DIR);
        fs::create_directories(build / "generated/foundation");
        fs::create_directories(build / "generated/online");
        std::ofstream(build / "generated/foundation/version.h") << "#define VINTREL_VERSION \"" VINTREL_VERSION "\"\n";
        std::ofstream(build / "generated/online/package_identity.h")
            << "#define VINTREL_PUBLISHER \"" VINTREL_PUBLISHER "\"\n"
            << "#define VINTREL_MSI_UPGRADE_CODE \"" VINTREL_MSI_UPGRADE_CODE "\"\n";
        const fs::path bin = build / "bin";
        for (const char* sub : {"lang", "data", "icons"}) fs::create_directories(bin / sub);
        // Plain text stands in for the programs: the script packs them without running them.
        std::ofstream(bin / "vintrel.exe") << "program";
        std::ofstream(bin / "vintrel-gui.exe") << "window program";
        fs::copy_file(source / "resources/corvaneignore.example", bin / "corvaneignore.example");
        fs::copy_file(source / "lang/sv.po", bin / "lang/sv.po");
        fs::copy_file(source / "data/compat.json", bin / "data/compat.json");
        fs::copy_file(source / "resources/icons/vintrel-16.png", bin / "icons/vintrel-16.png");
    }

    // The script's exit code; the package is dir/out.msi.
    int buildPackage(const std::string& version = "") {
        // Runs through env so that a version can be set for the script alone: "env
        // VINTREL_MSI_VERSION=2.0.7 bash" and so on. With no version given the variable is not
        // added, and the script takes the one from the build folder.
        std::vector<std::string> argv = {"env"};
        if (!version.empty()) argv.push_back("VINTREL_MSI_VERSION=" + version);
        argv.push_back("bash");
        argv.push_back(std::string(VINTREL_SOURCE_DIR) + "/scripts/build-msi.sh");
        argv.push_back(build.string());
        argv.push_back((dir / "out.msi").string());
        return testsupport::runProgram(argv);
    }

    update::MsiProperties properties() {
        const int fd = ::open((dir / "out.msi").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // Reads through a descriptor with the function that belongs to the updater, so the package
        // is judged by the reader that will meet it later.
        const auto props = update::readMsiProperties(fd);
        ::close(fd);
        return props;
    }
};

TEST_F(WindowsPackage, TheBuildsOwnUpdateCheckAcceptsIt) {
    ASSERT_EQ(buildPackage(), 0);
    const auto props = properties();
    ASSERT_TRUE(props.ok);
    EXPECT_EQ(props.productVersion, VINTREL_VERSION);
    EXPECT_EQ(props.upgradeCode, update::Config::builtIn().upgradeCode);
    EXPECT_EQ(props.manufacturer, update::Config::builtIn().publisherName);
    // No configuration is passed, so the default one applies, not the test's. Against 0.0.1 the
    // package counts as newer; against its own version it does not.
    EXPECT_TRUE(update::checkMsiProperties(props, VINTREL_VERSION, "0.0.1"));
    EXPECT_FALSE(update::checkMsiProperties(props, VINTREL_VERSION, VINTREL_VERSION));
}

TEST_F(WindowsPackage, VersionsWindowsInstallerCompares) {
    // The first two parts may go up to 255 and the third up to 65535; 256.0.0 and 1.5.65536 lie
    // one above. The updater's own parser is wider and takes five digits in the first part, so the
    // script has to keep this limit itself.
    const struct {
        const char* version;
        bool built;
    } cases[] = {
        {"2.0.7", true}, {"255.255.65535", true}, {"1.5", false}, {"1.5.0.1", false},
        {"256.0.0", false}, {"1.5.0-beta", false}, {"1.5.65536", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Without this the package of an earlier case would still be there, and a refused version
        // would look as if it had been built.
        fs::remove(dir / "out.msi");
        EXPECT_EQ(buildPackage(c.version) == 0, c.built);
        EXPECT_EQ(fs::exists(dir / "out.msi"), c.built);
        if (c.built) {
            EXPECT_EQ(properties().productVersion, c.version);
        }
    }
}

TEST_F(WindowsPackage, RefusesABuildFolderWithoutItsPrograms) {
    fs::remove(build / "bin/vintrel-gui.exe");
    EXPECT_NE(buildPackage(), 0);
    EXPECT_FALSE(fs::exists(dir / "out.msi"));
    // The refusal must not leave a half-written package under its temporary name either.
    EXPECT_FALSE(fs::exists(dir / "out.msi.part"));
}

}  // namespace
