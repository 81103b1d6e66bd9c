// The API key's writer: the newest key wins, the plugin ids stay, the key is
// never in the clear, a failure is reported and a later key is written again.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "foundation/crypto.h"
#include "install/api_key_writer.h"
#include "install/plugin_manager.h"
#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/special_files.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::readAll;

namespace {

struct KeyFile {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    fs::path ini = dir / "vintrel_config.ini";
    KeyFile() {
        env.userFoldersIn(dir.path());
        env.dataFolderIn(dir / "data");
    }
    PluginManager read() const {
        PluginManager plugins;
        plugins.configFile = ini;
        plugins.loadConfig();
        return plugins;
    }
};

// Keys put while none is written collapse into the last; the plugin ids in
// the file stay; the file holds the key protected and is the owner's alone.
TEST(ApiKeyWriter, TheNewestKeyIsWrittenProtectedAndThePluginIdsStay) {
    KeyFile f;
    f.dir.write("vintrel_config.ini", "[API]\r\nKey=\r\n\r\n[PluginIds]\r\nMyPlugin=12\r\n");
    ApiKeyWriter writer;
    EXPECT_FALSE(writer.pending());
    writer.put(f.ini, "first secret");
    writer.put(f.ini, "second secret");
    EXPECT_TRUE(writer.pending());
    EXPECT_TRUE(writer.writeNewest());
    EXPECT_FALSE(writer.pending());
    const PluginManager stored = f.read();
    EXPECT_EQ(stored.apiKey, "second secret");
    EXPECT_EQ(stored.pluginIds, (std::map<std::string, std::int32_t>{{"MyPlugin", 12}}));
    const std::string text = readAll(f.ini);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Key=") + kProtectedKeyMarker), std::string::npos) << text;
    if (testsupport::kPosixFiles) {
        platform::FileStatus st;
        ASSERT_EQ(platform::statPath(f.ini, st), 0);
        EXPECT_EQ(st.permissions & 0777, 0600u);
    }
    // Nothing new: nothing is written again.
    f.dir.write("vintrel_config.ini", "changed by hand");
    EXPECT_TRUE(writer.writeNewest());
    EXPECT_EQ(readAll(f.ini), "changed by hand");
    // An empty key clears it.
    writer.put(f.ini, "");
    EXPECT_TRUE(writer.writeNewest());
    EXPECT_EQ(readAll(f.ini), "[API]\r\nKey=\r\n\r\n[PluginIds]\r\n");
}

// A key that cannot be protected is not written, in the clear or at all, and
// the writer says so until a later key is written.
TEST(ApiKeyWriter, AKeyThatCannotBeStoredIsReportedAndTheNextOneIsWritten) {
    KeyFile f;
    f.dir.write("vintrel_config.ini", "[API]\r\nKey=\r\n\r\n[PluginIds]\r\nOld=1\r\n");
    const std::string before = readAll(f.ini);
    f.dir.write("blocked", "a file where the data folder should be");
    f.env.dataFolderIn(f.dir / "blocked/data");
    ApiKeyWriter writer;
    writer.put(f.ini, "never in the clear");
    EXPECT_FALSE(writer.writeNewest());
    EXPECT_FALSE(writer.pending());
    EXPECT_FALSE(writer.writeNewest());  // still the answer for the newest key
    EXPECT_EQ(readAll(f.ini), before);

    f.env.dataFolderIn(f.dir / "data");
    writer.put(f.ini, "stored now");
    EXPECT_TRUE(writer.writeNewest());
    EXPECT_EQ(f.read().apiKey, "stored now");
    EXPECT_EQ(f.read().pluginIds, (std::map<std::string, std::int32_t>{{"Old", 1}}));
}

// Many threads put and write at once while another reads the file: each read
// finds one whole key that was put (never a mix, never none once written), and
// once every writer is done the file holds the last key put.
TEST(ApiKeyWriter, WritersAtOnceNeverLeaveAMixAndTheLastKeyWins) {
    KeyFile f;
    ApiKeyWriter writer;
    writer.put(f.ini, "key-start");
    ASSERT_TRUE(writer.writeNewest());
    std::set<std::string> put{"key-start"};
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i) put.insert("key-" + std::to_string(t) + "-" + std::to_string(i));
    std::atomic<bool> done{false};
    std::vector<std::string> strange;
    std::thread reader([&] {
        while (!done.load()) {
            PluginManager plugins;
            plugins.configFile = f.ini;
            plugins.apiKey = "key-start";  // kept when the file could not be opened for the moment
            try {
                plugins.loadConfig();
            } catch (const std::exception&) {
                continue;  // the file was between its side file and its place
            }
            if (!put.count(plugins.apiKey)) strange.push_back(plugins.apiKey);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                writer.put(f.ini, "key-" + std::to_string(t) + "-" + std::to_string(i));
                writer.writeNewest();
            }
        });
    for (std::thread& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_TRUE(strange.empty()) << strange.front();
    // The last key put was the last one of its thread, which wrote it after.
    EXPECT_FALSE(writer.pending());
    const std::string last = f.read().apiKey;
    EXPECT_TRUE(last.size() > 2 && last.compare(last.size() - 2, 2, "-9") == 0) << last;
}

}  // namespace
