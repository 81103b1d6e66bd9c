// Plugin updates against a loopback community-site API: the check's reports,
// the replies it reads, and the download road with its refusals, cancel
// points and masked key.
#include "install/plugin_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/helpers.h"
#include "install/loopback_web.h"
#include "foundation/procguard.h"
#include "game/install_ledger.h"
#include "install/plugin_manager.h"
#include "support/archives.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::answer;
using testsupport::LoopbackWeb;
using testsupport::requestLine;
using testsupport::ServerScript;
using testsupport::ServerStep;
using testsupport::TempDir;

// The plugin's id is appended to this, followed by "&key=" and the encoded key when there is one.
constexpr const char* kApiPath = "/applications/downloadsng/interface/api.php?do=checkForUpdates&fileId=";
// Expected when an archive unpacks well but holds nothing that fits the plugin's category, such as
// a lone .asi for category 0.
constexpr const char* kNoKind = "The download contains no file of the expected kind, so nothing was changed.";

// The fields of a listed plugin that the update road reads and writes.
struct Listed {
    // The check runs on a list of these as well as on the plugin manager's own list, so the tests
    // can set up plugins without a manager or files on disk.
    std::string name, version, latestVersion;
    std::int32_t fileId = 0;
    bool updateAvailable = false;
};

// The counts are compared along with the text, so a right text at the wrong step fails too.
struct Report {
    std::uint64_t done, total;
    std::string text;
    bool operator==(const Report&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "(" << r.done << ", " << r.total << ", " << r.text << ")";
}

// Collects the reports in the order they come. The callback holds a pointer to this object, so the
// recorder has to outlive the call it is passed to.
struct Recorder {
    std::vector<Report> reports;
    pluginupdate::Progress progress() {
        return [this](std::uint64_t d, std::uint64_t t, const std::string& text) { reports.push_back({d, t, text}); };
    }
    // For tests in which the wording and its order matter but the counts do not.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.text);
        return out;
    }
};

// Gives a test a cache folder of its own, so that noWorkFolders() does not see the work of other
// test programs. The folder is declared first and so outlives the environment that points to it.
struct OwnCache {
    TempDir dir;
    testsupport::ScopedEnv env;
    OwnCache() { env.workFoldersIn(dir.path()); }
    bool noWorkFolders() const {
        std::error_code ec;
        // A folder that was never made and one that is empty both give the end iterator, so a run
        // that ended before it needed a work folder passes as well.
        return fs::directory_iterator(dir.path() / "vintrel" / "tmp", ec) == fs::directory_iterator() ||
               fs::is_empty(dir.path() / "vintrel" / "tmp", ec);
    }
};

// The archive is written to disk and read back, because a server reply needs its bytes. The folder
// vanishes on return. The reading limit is 1 << 24 bytes, 16 MiB, far above these small archives.
std::string zipBytes(const std::vector<testsupport::ZipFile>& files) {
    TempDir dir;
    EXPECT_TRUE(testsupport::writeZip(dir / "p.zip", files));
    std::string bytes;
    EXPECT_TRUE(readTextFile(dir / "p.zip", 1 << 24, bytes));
    return bytes;
}

// The values are put in without escaping, so they must not contain quotes or backslashes.
std::string apiReply(const std::string& pageUrl, const std::string& version = "2.0") {
    return "{\"version\":\"" + version + "\",\"pageUrl\":\"" + pageUrl + "\"}";
}

// ---------------------------------------------------------------- the check

TEST(PluginCheck, ReportsAndReplies) {
    LoopbackWeb web;
    // NoId has the id 0 and is passed over: the total is 2, two requests are made, and the second
    // queued reply goes to Beta, which is plugins[2].
    std::vector<Listed> plugins = {{"Alpha", "1.0", "", 11}, {"NoId", "1.0", "", 0}, {"Beta", "2.0.0.0", "", 12}};
    web.server.push(answer(200, R"({"version":"1.0"})"));
    web.server.push(answer(200, R"({"version":2})"));
    std::atomic<bool> cancel{false};
    Recorder rec;
    pluginupdate::checkForUpdates(plugins, "", rec.progress(), cancel);
    const std::vector<Report> expected = {
        {0, 2, "Checking: Alpha"}, {1, 2, "Checking: Beta"}, {2, 2, "Done. 1 update(s) available."}};
    EXPECT_EQ(rec.reports, expected);
    EXPECT_EQ(plugins[0].latestVersion, "1.0");
    EXPECT_FALSE(plugins[0].updateAvailable);
    EXPECT_EQ(plugins[2].latestVersion, "2");
    EXPECT_TRUE(plugins[2].updateAvailable);
    const auto requests = web.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requestLine(requests[0]), std::string("GET ") + kApiPath + "11 HTTP/1.1");  // no "&key=" part

    // Replies that count for nothing leave the fields as they were; the check goes on.
    for (auto& p : plugins) p.latestVersion = "kept";
    // Four replies for the four plugins below, in order: a good body under an error status, a body
    // over the size limit (the version alone fills it, and the braces and quotes come on top),
    // text that is not JSON, and an empty version.
    web.server.push(answer(500, R"({"version":"9"})"));
    web.server.push(answer(200, "{\"version\":\"" + std::string(webdl::kApiReplyCap, '9') + "\"}"));
    web.server.push(answer(200, "not json"));
    web.server.push(answer(200, R"({"version":""})"));
    // D enters with its mark already set. Its useless reply does not take the mark away, which is
    // why the closing text still counts 1 update.
    std::vector<Listed> four = {{"A", "1", "kept", 1}, {"B", "1", "kept", 2}, {"C", "1", "kept", 3},
                                {"D", "1", "kept", 4, true}};
    rec.reports.clear();
    pluginupdate::checkForUpdates(four, "", rec.progress(), cancel);
    for (const auto& p : four) EXPECT_EQ(p.latestVersion, "kept") << p.name;
    EXPECT_EQ(rec.reports.back(), (Report{4, 4, "Done. 1 update(s) available."}));

    // None configured.
    std::vector<Listed> none = {{"A", "1", "", 0}, {"B", "1", "", -5}};
    rec.reports.clear();
    pluginupdate::checkForUpdates(none, "", rec.progress(), cancel);
    EXPECT_EQ(rec.reports, (std::vector<Report>{{0, 0, "No plugins have an lcpdfr.com ID configured."}}));
    std::vector<Listed> empty;
    pluginupdate::checkForUpdates(empty, "", rec.progress(), cancel);
    // The recorder was not cleared, so 2 means that the empty list brought one more report.
    EXPECT_EQ(rec.reports.size(), 2u);

    // Cancelled between plugins: no further report.
    cancel = true;
    rec.reports.clear();
    // The plugins do have ids, so without the cancel at least "Checking: Alpha" would have been
    // reported.
    pluginupdate::checkForUpdates(plugins, "", rec.progress(), cancel);
    EXPECT_TRUE(rec.reports.empty());
}

TEST(PluginCheck, TheKeyArrivesIntactAndIsNeverShown) {
    LoopbackWeb web;
    // Each special character would break the address if sent as it is: "&" would start a new
    // parameter, "+" may be read as a blank, and a blank would end the address in the request
    // line. They travel as %26, %2B and %20.
    const std::string key = "k&y+1 2";
    std::vector<Listed> plugins = {{"Alpha", "1.0", "", 11}};
    web.server.push(answer(200, R"({"version":"1.1"})"));
    std::atomic<bool> cancel{false};
    Recorder rec;
    pluginupdate::checkForUpdates(plugins, key, rec.progress(), cancel);
    ASSERT_EQ(web.server.requests().size(), 1u);
    EXPECT_EQ(requestLine(web.server.requests()[0]), std::string("GET ") + kApiPath + "11&key=k%26y%2B1%202 HTTP/1.1");
    EXPECT_TRUE(plugins[0].updateAvailable);

    // A reply that echoes the key back into a text: masked.
    OwnCache cache;
    // The address holds the key twice, once as typed and once encoded, and each has to become
    // "***" in the text shown.
    web.server.push(answer(200, apiReply("https://evil.example/" + key + "/k%26y%2B1%202")));
    bool rescan = false;
    rec.reports.clear();
    // The target gives name, id, category and version. The link is refused before a download, so
    // the installing callback merely has to exist.
    EXPECT_FALSE(pluginupdate::downloadAndInstall({"Alpha", 11, 0, "1.1"}, key, rec.progress(), cancel,
                                                  [](const pluginupdate::PluginPackage&) {
                                                      return pluginupdate::InstallAnswer{};
                                                  },
                                                  rescan));
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[1].text,
              "The download link is not a secure address on lcpdfr.com, so it was not used: https://evil.example/***/***");
    for (const auto& text : rec.texts()) {
        // Both forms are looked for, since the encoded one gives the key away just as well.
        EXPECT_EQ(text.find(key), std::string::npos);
        EXPECT_EQ(text.find("k%26y"), std::string::npos);
    }
}

TEST(PluginCheck, ThePluginManagersListIsMarked) {
    LoopbackWeb web;
    PluginManager manager;
    manager.apiKey = "secret key";
    PluginInfo a;
    a.name = "Alpha";
    a.version = "1.0.0.0";
    a.fileId = 5;
    // Beta differs from Alpha in name and id alone; with the id 0 it is not asked about and stays
    // unmarked. One reply is therefore enough.
    PluginInfo b = a;
    b.name = "Beta";
    b.fileId = 0;
    manager.plugins = {a, b};
    web.server.push(answer(200, R"({"version":"1.1","pageUrl":"https://www.lcpdfr.com/x"})"));
    std::atomic<bool> cancel{false};
    Recorder rec;
    manager.checkForUpdates(rec.progress(), cancel);
    EXPECT_EQ(manager.plugins[0].latestVersion, "1.1");
    EXPECT_TRUE(manager.plugins[0].updateAvailable);
    EXPECT_FALSE(manager.plugins[1].updateAvailable);
    EXPECT_EQ(rec.texts(), (std::vector<std::string>{"Checking: Alpha", "Done. 1 update(s) available."}));
    EXPECT_EQ(requestLine(web.server.requests()[0]), std::string("GET ") + kApiPath + "5&key=secret%20key HTTP/1.1");
    EXPECT_TRUE(PluginManager::isSiteHttpsUrl("https://www.lcpdfr.com/files/x"));
    // The site's name stands inside this host but not at its end, so the host belongs to someone
    // else.
    EXPECT_FALSE(PluginManager::isSiteHttpsUrl("https://www.lcpdfr.com.example.org/files/x"));
}

// ---------------------------------------------------------------- the download road

struct Road {
    // The cache folder is set up before anything runs and is destroyed last, so the work folders
    // of a run lie in it throughout.
    OwnCache cache;
    LoopbackWeb web;
    Recorder rec;
    std::atomic<bool> cancel{false};
    std::vector<pluginupdate::PluginPackage> installed;
    // What the installing callback will answer: success, then the value that ends up in rescan,
    // then the text to report. Tests change it before run().
    pluginupdate::InstallAnswer answerGiven{true, true, ""};
    bool rescan = false;

    bool run(const pluginupdate::PluginTarget& plugin, const std::string& key = "") {
        return pluginupdate::downloadAndInstall(
            plugin, key, rec.progress(), cancel,
            [this](const pluginupdate::PluginPackage& p) {
                // The files must still be there while the installation runs.
                for (const auto& item : p.items) EXPECT_TRUE(fs::is_regular_file(item.source)) << item.target;
                // The copy keeps names and targets for later checks, but its sources lead into a
                // work folder that is gone once the run has ended.
                installed.push_back(p);
                return answerGiven;
            },
            rescan);
    }
};

// The category decides both the kind of file and the place: 0 takes .dll files to plugins/Corvane,
// 1 to plugins, 3 to scripts, and 2 takes .asi files to the game folder itself.
TEST(PluginDownload, PackagesInstalledByCategory) {
    Road road;
    // The folders inside the archive are no part of the targets: "deep/er/Helper.dll" becomes
    // plugins/Helper.dll for category 1. The ending is matched without regard to case, so
    // Patrol.DLL counts as a .dll.
    const std::string zip = zipBytes({{"readme.txt", "r"},
                                      {"Plugins/Corvane/Patrol.DLL", "MZ1"},
                                      {"deep/er/Helper.dll", "MZ2"},
                                      {"Tool.asi", "asi"}});
    const std::string link = "https://www.lcpdfr.com/files/file/12-patrol/";
    // Each run uses three replies: the API's, a redirect to another host of the same site, which
    // has to be followed, and the archive. Twelve are queued before the first run.
    for (int category = 0; category < 4; ++category) {
        road.web.server.push(answer(200, apiReply(link)));
        road.web.server.push(answer(302, "", {"Location: https://cdn.lcpdfr.com/p.zip"}));
        road.web.server.push(answer(200, zip));
    }
    for (int category = 0; category < 4; ++category) {
        SCOPED_TRACE(category);
        road.rec.reports.clear();
        ASSERT_TRUE(road.run({"Patrol", 12, category, "2.0"})) << ::testing::PrintToString(road.rec.reports);
        EXPECT_EQ(road.rec.reports.front(), (Report{0, 4, "Fetching download link..."}));
        EXPECT_EQ(road.rec.reports.back(), (Report{4, 4, "Installation complete: Patrol"}));
        // Asked after each run, so a folder left behind is blamed on the category that left it.
        EXPECT_TRUE(road.cache.noWorkFolders());
    }
    ASSERT_EQ(road.installed.size(), 4u);
    auto targets = [](const pluginupdate::PluginPackage& p) {
        std::vector<std::string> out;
        for (const auto& item : p.items) out.push_back(item.target);
        // Sorted because the order of the items in a package is not part of what is tested.
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(targets(road.installed[0]),
              (std::vector<std::string>{"plugins/Corvane/Helper.dll", "plugins/Corvane/Patrol.DLL"}));
    EXPECT_EQ(targets(road.installed[1]), (std::vector<std::string>{"plugins/Helper.dll", "plugins/Patrol.DLL"}));
    EXPECT_EQ(targets(road.installed[2]), (std::vector<std::string>{"Tool.asi"}));
    EXPECT_EQ(targets(road.installed[3]), (std::vector<std::string>{"scripts/Helper.dll", "scripts/Patrol.DLL"}));
    const auto& p = road.installed[0];
    EXPECT_EQ(p.name, "Patrol");
    EXPECT_EQ(p.type, InstallType::corvanePlugin);
    EXPECT_EQ(p.version, "2.0");
    // The source is the page link from the API, not the address the redirect led to.
    EXPECT_EQ(p.source, link);
    EXPECT_EQ(road.installed[2].type, InstallType::asi);
    const std::vector<std::string> texts = road.rec.texts();
    // The recorder was cleared at the start of each round, so these are the texts of the last run
    // alone.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Downloading... " + formatSize(zip.size())), texts.end());
}

TEST(PluginDownload, FailureRowsAndRefusedHops) {
    Road road;
    const std::string onSite = "https://www.lcpdfr.com/files/p.zip";
    struct Case {
        std::vector<ServerScript> answers;
        std::vector<std::string> texts;  // after "Fetching download link..."
        // How many requests the row may cause. It shows that a refused address was not just
        // reported but never asked: a bad link stops after 1, a bad redirect after 2.
        int requests;
    };
    const std::string notOn = "The download link is not a secure address on lcpdfr.com, so it was not used: ";
    // The refused links cover a foreign host, the right host without https, and a host that merely
    // ends in the same letters with no dot before them. A redirect's target is judged by the same
    // rule as the first link. The "16 B" is the length of "not a zip at all".
    const std::vector<Case> cases = {
        {{answer(503, "")}, {"Could not contact the API."}, 1},
        {{answer(200, R"({"version":"2"})")}, {"No download link was found in the API response."}, 1},
        {{answer(200, apiReply("https://example.org/p.zip"))}, {notOn + "https://example.org/p.zip"}, 1},
        {{answer(200, apiReply("http://www.lcpdfr.com/p.zip"))}, {notOn + "http://www.lcpdfr.com/p.zip"}, 1},
        {{answer(200, apiReply("https://evillcpdfr.com/p.zip"))}, {notOn + "https://evillcpdfr.com/p.zip"}, 1},
        {{answer(200, apiReply(onSite)), answer(302, "", {"Location: https://example.org/p.zip"})},
         {"Downloading...", notOn + "https://example.org/p.zip", "The download failed."},
         2},
        {{answer(200, apiReply(onSite)), answer(404, "")},
         {"Downloading...", "The server responded with HTTP 404", "The download failed."},
         2},
        {{answer(200, apiReply(onSite)), answer(200, "not a zip at all")},
         {"Downloading...", "Downloading... 16 B", "Extracting...", "Could not extract the ZIP file."},
         2},
        {{answer(200, apiReply(onSite)), answer(200, zipBytes({{"Only.asi", "a"}}))},
         {"Downloading...", "", "Extracting...", kNoKind},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.texts.back());
        for (const auto& a : c.answers) road.web.server.push(a);
        road.rec.reports.clear();
        // The server's list of requests grows over the whole test, so each row is measured as a
        // difference.
        const int before = static_cast<int>(road.web.server.requests().size());
        EXPECT_FALSE(road.run({"Patrol", 12, 0, "2"}));
        auto texts = road.rec.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), "Fetching download link...");
        texts.erase(texts.begin());
        // An empty second text in a row stands for the size report, whose number depends on the
        // archive made. It is blanked in the result too, after the first text has been removed, so
        // index 1 is the right place.
        if (c.texts.size() > 1 && c.texts[1].empty() && texts.size() > 1) texts[1] = "";  // the size, whatever it is
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(static_cast<int>(road.web.server.requests().size()) - before, c.requests);
        EXPECT_TRUE(road.cache.noWorkFolders());
    }
    EXPECT_TRUE(road.installed.empty());

    // Not in the list / no id.
    road.rec.reports.clear();
    // The id 0 ends the run with a single report, before even "Fetching download link...".
    EXPECT_FALSE(road.run({"Patrol", 0, 0, ""}));
    EXPECT_EQ(road.rec.texts(), (std::vector<std::string>{"No lcpdfr.com ID configured for Patrol"}));
    EXPECT_EQ(pluginupdate::pluginNotFoundText("X"), "Plugin not found: X");
}

TEST(PluginDownload, TheInstallationsAnswer) {
    Road road;
    const std::string zip = zipBytes({{"A.dll", "MZ"}});
    for (int i = 0; i < 2; ++i) {
        road.web.server.push(answer(200, apiReply("https://www.lcpdfr.com/a.zip")));
        road.web.server.push(answer(200, zip));
    }
    // Nothing was changed, so the list of plugins is still right and rescan has to stay false.
    road.answerGiven = {false, false, "Installing the plugin was refused: nothing was changed."};
    EXPECT_FALSE(road.run({"A", 1, 1, "2"}));
    EXPECT_EQ(road.rec.texts().back(), "Installing the plugin was refused: nothing was changed.");
    EXPECT_FALSE(road.rescan);
    // The change was undone, yet files were touched in between: the run fails but still asks for a
    // rescan.
    road.answerGiven = {false, true, "Installing the plugin failed and was reversed."};
    EXPECT_FALSE(road.run({"A", 1, 1, "2"}));
    EXPECT_TRUE(road.rescan);
    EXPECT_TRUE(road.cache.noWorkFolders());
}

TEST(PluginDownload, CancelPoints) {
    Road road;
    const std::string zip = zipBytes({{"A.dll", "MZ"}});
    // Raised before the link is judged: the API was asked, nothing else, nothing reported.
    road.cancel = true;
    road.web.server.push(answer(200, apiReply("https://www.lcpdfr.com/a.zip")));
    // The flag is already up, yet the queued API reply is used: the cancel is looked at after the
    // API has answered and before the link is followed.
    EXPECT_FALSE(road.run({"A", 1, 1, "2"}));
    EXPECT_EQ(road.rec.texts(), (std::vector<std::string>{"Fetching download link..."}));
    EXPECT_EQ(road.web.server.requests().size(), 1u);
    road.cancel = false;

    // After the last block was read: silent, before unpacking.
    road.web.server.push(answer(200, apiReply("https://www.lcpdfr.com/a.zip")));
    road.web.server.push(answer(200, zip));
    road.rec.reports.clear();
    // Called directly instead of through run(), because here the progress callback itself has to
    // raise the cancel.
    const bool ok = pluginupdate::downloadAndInstall(
        {"A", 1, 1, "2"}, "", [&](std::uint64_t d, std::uint64_t t, const std::string& text) {
            road.rec.reports.push_back({d, t, text});
            // The blank after the dots matters: it matches the reports with a size and not the
            // bare "Downloading..." that comes before them.
            if (text.rfind("Downloading... ", 0) == 0) road.cancel = true;
        },
        road.cancel, [](const pluginupdate::PluginPackage&) { return pluginupdate::InstallAnswer{true, true, ""}; },
        road.rescan);
    EXPECT_FALSE(ok);
    // The last text names the full size of the archive, so the whole download had arrived;
    // "Extracting..." must not follow.
    EXPECT_EQ(road.rec.texts().back(), "Downloading... " + formatSize(zip.size()));
    EXPECT_TRUE(road.cache.noWorkFolders());
    EXPECT_TRUE(road.installed.empty());
}

TEST(PluginDownload, CancelDuringAStalledDownloadEndsAtOnce) {
    Road road;
    // The downloader's "Cancelled", then the road's text.
    road.web.server.push(answer(200, apiReply("https://www.lcpdfr.com/a.zip")));
    ServerScript stall;
    // The reply promises 100000 bytes, sends two and then stays silent for 20 seconds, so the
    // downloader is left waiting for data when the cancel comes.
    stall.steps = {ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nPK"), ServerStep::pause(20000)};
    road.web.server.push(stall);
    road.rec.reports.clear();
    std::thread canceller([&] {
        // Time enough for the run to reach the stalled download, so that the cancel does not
        // strike at an earlier step.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        road.cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(road.run({"A", 1, 1, "2"}));
    // Nothing between the thread's start and this line can leave the test early; an ASSERT there
    // could, and destroying a thread that was not joined ends the program.
    canceller.join();
    // Well below the server's pause of 20 seconds: a run that noticed the cancel only when the
    // connection ended would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(road.rec.texts(),
              (std::vector<std::string>{"Fetching download link...", "Downloading...", "Cancelled", "The download failed."}));
    EXPECT_TRUE(road.cache.noWorkFolders());
}

// ---------------------------------------------------------------- the plugin manager's download road

class QuietLister : public procguard::ProcessLister {
public:
    // Switched on in the middle of the test to make the game appear to be running, without a real
    // process.
    bool gameRuns = false;
    fs::path game;
    bool list(std::vector<procguard::ProcessInfo>& out, std::error_code&) override {
        out.clear();
        // An unrelated process is listed in either case, so the answer is never an empty list.
        out.push_back({1, "init", true, "/sbin/init"});
        if (gameRuns) out.push_back({4242, "GTA5.exe", true, game / "GTA5.exe"});
        return true;
    }
};

TEST(PluginManagerUpdate, DownloadedAndInstalledAsAGuardedChange) {
    OwnCache cache;
    LoopbackWeb web;
    TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game);
    dir.write("game/GTA5.exe", "MZ-game");
    dir.write("game/plugins/Corvane/Patrol.dll", "MZ-old");
    dir.write("game/OldTool.asi", "asi-old");
    fs::create_directories(dir / "snaps");
    fs::create_directories(dir / "work");
    // The manager keeps only a pointer to it, so it is declared first and outlives the manager.
    QuietLister lister;
    lister.game = game;
    PluginManager manager;
    manager.gameDir = game;
    manager.processLister = &lister;
    manager.apiKey = "key";
    PluginInfo patrol;
    patrol.name = "Patrol";
    patrol.fileId = 12;
    patrol.category = 0;
    // Set by hand, as no check runs here. The same version has to turn up in the ledger after the
    // install.
    patrol.latestVersion = "2.0";
    // Copied from patrol, so it shares the version 2.0; the name, the id and the category are what
    // differ.
    PluginInfo tool = patrol;
    tool.name = "OldTool";
    tool.fileId = 13;
    tool.category = 2;
    manager.plugins = {patrol, tool};

    const std::string link = "https://www.lcpdfr.com/files/file/12-patrol/";
    web.server.push(answer(200, apiReply(link)));
    web.server.push(answer(200, zipBytes({{"Patrol/Patrol.dll", "MZ-new"}})));
    std::atomic<bool> cancel{false};
    Recorder rec;
    ASSERT_TRUE(manager.downloadAndInstall("Patrol", dir / "snaps", dir / "work", rec.progress(), cancel))
        << ::testing::PrintToString(rec.texts());
    EXPECT_EQ(rec.texts().back(), "Installation complete: Patrol");
    // The archive's Patrol/Patrol.dll lands under category 0's folder and replaces the old file
    // there.
    EXPECT_EQ(testsupport::readAll(game / "plugins/Corvane/Patrol.dll"), "MZ-new");
    // Loaded from disk by an object of its own, so the entry must really have been saved and not
    // just be held by the manager.
    InstallLedger ledger(game);
    ASSERT_TRUE(ledger.load());
    ASSERT_FALSE(ledger.installs.empty());
    EXPECT_EQ(ledger.installs.back().name, "Patrol");
    EXPECT_EQ(ledger.installs.back().version, "2.0");
    EXPECT_TRUE(cache.noWorkFolders());

    // An ASI plugin goes to the game folder itself, by its name alone.
    web.server.push(answer(200, apiReply(link)));
    web.server.push(answer(200, zipBytes({{"bin/OldTool.asi", "asi-new"}})));
    rec.reports.clear();
    ASSERT_TRUE(manager.downloadAndInstall("OldTool", dir / "snaps", dir / "work", rec.progress(), cancel))
        << ::testing::PrintToString(rec.texts());
    EXPECT_EQ(testsupport::readAll(game / "OldTool.asi"), "asi-new");

    // While the game runs nothing is made: the guarded change's own text, no rescan needed.
    lister.gameRuns = true;
    web.server.push(answer(200, apiReply(link)));
    web.server.push(answer(200, zipBytes({{"Patrol.dll", "MZ-newer"}})));
    rec.reports.clear();
    EXPECT_FALSE(manager.downloadAndInstall("Patrol", dir / "snaps", dir / "work", rec.progress(), cancel));
    EXPECT_EQ(testsupport::readAll(game / "plugins/Corvane/Patrol.dll"), "MZ-new");
    // Only the start is compared, since the reason that follows comes from the guarded change.
    EXPECT_EQ(rec.texts().back().rfind("The plugin was not installed. Nothing in the game folder was changed.", 0), 0u)
        << rec.texts().back();
    EXPECT_TRUE(cache.noWorkFolders());

    rec.reports.clear();
    EXPECT_FALSE(manager.downloadAndInstall("Nobody", dir / "snaps", dir / "work", rec.progress(), cancel));
    // An unknown name ends in this one text, without "Fetching download link...", so no reply has
    // to be queued for it.
    EXPECT_EQ(rec.texts(), (std::vector<std::string>{"Plugin not found: Nobody"}));
}

}  // namespace
