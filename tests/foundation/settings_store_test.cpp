#include "foundation/settings_store.h"

#include <gtest/gtest.h>
#include <wx/config.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/tempdir.h"

using testsupport::TempDir;

TEST(SettingsStore, CommandLineOptionsMatchExactlyAndTakeTheNextArgument) {
    std::vector<std::string> args{"vintrel", "--config-file=x", "--CONFIG-FILE", "a", "--config-file", "b.ini",
                                  "--game-dir"};
    std::string value;
    ASSERT_TRUE(settings::commandLineValue(args, "--config-file", value));
    EXPECT_EQ(value, "b.ini");
    EXPECT_FALSE(settings::commandLineValue(args, "--game-dir", value));  // last, no value
    EXPECT_TRUE(settings::commandLineHas(args, "--game-dir"));
    EXPECT_FALSE(settings::commandLineHas(args, "--scheduled-snapshot"));
}

TEST(SettingsStore, ConfigFileOrTheSettingsFolder) {
    TempDir dir;
    testsupport::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("LOCALAPPDATA", (dir / "local").string());
    settings::chooseSettingsStore({"vintrel", "--config-file", (dir / "my" / "one.ini").string()});
    wxConfigBase::Get(false)->Write("/GameDir", "/games/gta");
    ASSERT_TRUE(wxConfigBase::Get(false)->Flush());
    EXPECT_TRUE(std::filesystem::exists(dir / "my" / "one.ini"));

    settings::chooseSettingsStore({"vintrel"});
    EXPECT_EQ(wxConfigBase::Get(false)->Read("/GameDir", ""), "");
    wxConfigBase::Get(false)->Write("/GameDir", "/other");
    ASSERT_TRUE(wxConfigBase::Get(false)->Flush());
#ifdef _WIN32
    // Windows keeps the settings in the user's local application data.
    EXPECT_TRUE(std::filesystem::exists(dir / "local" / "vintrel" / "vintrel.ini"));
#else
    EXPECT_TRUE(std::filesystem::exists(dir / "config" / "vintrel" / "vintrel.ini"));
#endif
    delete wxConfigBase::Set(nullptr);
}

namespace {

// Reads a settings file back as the program would at its next start.
std::string storedValue(const std::filesystem::path& file, const char* key) {
    settings::useSettingsFile(file);
    wxString value;
    wxConfigBase::Get(false)->Read(key, &value);
    return value.utf8_string();
}

}  // namespace

// A save takes the store's text at once and leaves the disk to the runner:
// nothing is written on the saving thread, texts saved meanwhile collapse into
// the newest, and the text still waiting is written when the window closes.
TEST(SettingsStoreWrite, ASaveLeavesTheDiskToTheRunnerAndTheNewestTextWins) {
    TempDir dir;
    const std::filesystem::path file = dir / "settings.ini";
    settings::useSettingsFile(file);
    int asked = 0;
    const int runner = settings::setStoreWriteRunner([&] { ++asked; });
    wxConfigBase* config = wxConfigBase::Get(false);
    const std::string game = "/games/Grand Theft Auto V \xc3\x85ngest";  // written as UTF-8
    config->Write("/GameDir", "/games/first");
    ASSERT_TRUE(settings::saveStore());
    config->Write("/GameDir", wxString::FromUTF8(game));
    config->Write("/Theme", "light");
    ASSERT_TRUE(settings::saveStore());
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(settings::storeWriter()->pending());

    EXPECT_FALSE(settings::finishStoreWrites());
    EXPECT_FALSE(settings::storeWriter()->pending());
    // Once written, a further write finds nothing new and keeps its answer.
    EXPECT_FALSE(settings::storeWriter()->writeNewest());
    settings::clearStoreWriteRunner(runner);
    EXPECT_EQ(storedValue(file, "/GameDir"), game);
    EXPECT_EQ(storedValue(file, "/Theme"), "light");
    // Only side files of the writes could be left beside it: none is.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) entries += entry.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u);

    // Without a runner (no window), the save writes on its own thread, and a
    // runner that was replaced is not dropped by its old number.
    const int other = settings::setStoreWriteRunner([&] { ++asked; });
    settings::clearStoreWriteRunner(runner);
    wxConfigBase::Get(false)->Write("/Theme", "dark");
    ASSERT_TRUE(settings::saveStore());
    EXPECT_EQ(asked, 3);
    settings::clearStoreWriteRunner(other);
    wxConfigBase::Get(false)->Write("/Theme", "dark");
    wxConfigBase::Get(false)->Write("/RepairSnapshotDays", 12L);
    ASSERT_TRUE(settings::saveStore());
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(settings::storeWriter()->pending());
    EXPECT_EQ(storedValue(file, "/RepairSnapshotDays"), "12");
    delete wxConfigBase::Set(nullptr);
}

// Writers on several threads while texts keep coming: a reader of the file
// only ever finds one whole text, and the last text put is what stays.
TEST(SettingsStoreWrite, ConcurrentWritesNeverLeaveAMix) {
    TempDir dir;
    const std::filesystem::path file = dir / "settings.ini";
    settings::StoreWriter writer;
    auto text = [](int n) { return "[Texts]\nNumber=" + std::to_string(n) + "\n" + std::string(65536, char('a' + n % 26)) + "\n"; };
    writer.put(file, text(0));
    ASSERT_FALSE(writer.writeNewest());
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // On Windows the file cannot be opened for the moment the
            // writer's handle, which renamed it into place, is still open
            // (it holds delete access the reader does not share): a reader
            // that cannot open it has read nothing, not a mix.
            std::ifstream in(file, std::ios::binary);
            if (!in.is_open()) continue;
            const std::string seen{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            ++reads;
            const std::size_t body = seen.find('\n', seen.find("Number=")) + 1;
            const bool whole = seen.size() == body + 65537 && seen.back() == '\n' &&
                               seen.find_first_not_of(seen[body], body) == seen.size() - 1;
            if (!whole) ++mixed;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&] {
            while (!stop.load()) writer.writeNewest();
        });
    for (int n = 1; n <= 60; ++n) {
        writer.put(file, text(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (std::thread& t : writers) t.join();
    reader.join();
    EXPECT_FALSE(writer.writeNewest());
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(testsupport::readAll(file), text(60));
}

// A file that cannot be written: the save says so and nothing is half
// written; once the way is clear, the next save writes the newest text.
TEST(SettingsStoreWrite, AFailedWriteIsReportedAndTheNextSaveWrites) {
    TempDir dir;
    dir.write("blocked", "a file where the settings folder should be");
    const std::filesystem::path file = dir / "blocked" / "settings.ini";
    settings::useSettingsFile(file);
    wxConfigBase::Get(false)->Write("/Theme", "light");
    EXPECT_FALSE(settings::saveStore());
    EXPECT_TRUE(settings::finishStoreWrites());  // the newest text's write failed
    std::filesystem::remove(dir / "blocked");
    std::filesystem::create_directories(dir / "blocked");
    ASSERT_TRUE(settings::saveStore());
    EXPECT_EQ(storedValue(file, "/Theme"), "light");
    delete wxConfigBase::Set(nullptr);
}
