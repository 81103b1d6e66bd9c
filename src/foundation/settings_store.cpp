/*
 * Picks the wxConfig store that holds the settings and gets its text onto disk. At start-up
 * chooseSettingsStore passes a path to useSettingsFile, which installs a FileStore as the
 * process-wide wxConfigBase. Later saveStore puts that store's text into the one shared
 * StoreWriter, and either the registered runner or the calling thread has it written through
 * platform::writeFileDurably.
 */
#include "foundation/settings_store.h"

#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/mstream.h>

#include <system_error>
#include <utility>

#include "platform/durable.h"
#include "platform/userdirs.h"

namespace settings {
namespace {

// The store useSettingsFile makes: saveStore writes its text to its file.
class FileStore : public wxFileConfig {
public:
    // The same file is given in two forms: wxFileConfig loads its entries from the name, while the
    // writer needs the path, so both must mean one file.
    FileStore(const wxString& name, std::filesystem::path file)
        : wxFileConfig("vintrel", wxEmptyString, name, wxEmptyString, wxCONFIG_USE_LOCAL_FILE),
          file_(std::move(file)) {}
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

// Guard covers run and id together. The id only counts up, so each number handed out stands for
// one registration.
struct Runner {
    std::mutex guard;
    std::function<void()> run;
    int id = 0;
};

Runner& runnerSlot() {
    static Runner* instance = new Runner;  // never destroyed: a late worker may still look
    return *instance;
}

}  // namespace

std::error_code StoreWriter::writeNewest() {
    return newest_.writeNewest(
        [](const std::filesystem::path& file, const std::string& text) { return platform::writeFileDurably(file, text); });
}

std::shared_ptr<StoreWriter> storeWriter() {
    static auto* writer = new std::shared_ptr<StoreWriter>(std::make_shared<StoreWriter>());
    return *writer;
}

int setStoreWriteRunner(std::function<void()> runner) {
    Runner& r = runnerSlot();
    std::lock_guard<std::mutex> hold(r.guard);
    r.run = std::move(runner);
    return ++r.id;
}

void clearStoreWriteRunner(int id) {
    Runner& r = runnerSlot();
    std::lock_guard<std::mutex> hold(r.guard);
    // A late clear from an earlier owner changes nothing: after registrations 1 and 2, clearing 1
    // leaves runner 2 in place.
    if (r.id == id) r.run = nullptr;
}

bool saveStore() {
    // Passing false keeps wxWidgets from creating a default store just to save it.
    wxConfigBase* config = wxConfigBase::Get(false);
    if (!config) return false;
    auto* store = dynamic_cast<FileStore*>(config);
    if (!store) return config->Flush();
    std::function<void()> runner;
    {
        Runner& r = runnerSlot();
        std::lock_guard<std::mutex> hold(r.guard);
        // Copied so that it is called with the lock released; a runner that sets or clears the
        // slot would otherwise deadlock on this mutex.
        runner = r.run;
    }
    // The whole store, as its own Flush would write it; it then counts as written.
    wxMemoryOutputStream out;
    if (!store->Save(out)) return false;
    std::string text(static_cast<std::size_t>(out.GetSize()), '\0');
    if (!text.empty()) out.CopyTo(text.data(), text.size());
    storeWriter()->put(store->file(), std::move(text));
    // With a runner, true means the text was handed over, not that it has reached the disk.
    if (runner) {
        runner();
        return true;
    }
    return !storeWriter()->writeNewest();
}

std::error_code finishStoreWrites() { return storeWriter()->writeNewest(); }

bool commandLineValue(const std::vector<std::string>& args, const std::string& option, std::string& value) {
    // Written as i + 1 so that an empty list does not wrap around; with the option as the sole
    // argument, 1 < 1 fails and value stays untouched.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == option) {
            value = args[i + 1];
            return true;
        }
    }
    return false;
}

bool commandLineHas(const std::vector<std::string>& args, const std::string& option) {
    for (const std::string& arg : args)
        if (arg == option) return true;
    return false;
}

std::filesystem::path defaultSettingsFilePath() { return platform::settingsFolderPath() / "vintrel.ini"; }

void useSettingsFile(const std::filesystem::path& given) {
    std::error_code ec;
    // The toolkit would take a relative name from the home folder; the user means the current one.
    std::filesystem::path file = std::filesystem::absolute(given, ec);
    if (ec) file = given;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    wxString name = wxString::FromUTF8(file.string());
    // A text of the store before still waiting is written to its own file first.
    finishStoreWrites();
    // Set returns the store before, which may be null. Deleting a wxFileConfig flushes its unsaved
    // changes, so an older waiting text written after this could overwrite them.
    delete wxConfigBase::Set(new FileStore(name, file));
}

void chooseSettingsStore(const std::vector<std::string>& args) {
    std::string file;
    if (commandLineValue(args, "--config-file", file)) {
        useSettingsFile(file);
        return;
    }
    std::filesystem::path folder;
    if (platform::settingsFolder(folder)) folder = platform::settingsFolderPath();
    useSettingsFile(folder / "vintrel.ini");
}

std::filesystem::path userDataFolder() { return platform::dataFolderPath(); }

}  // namespace settings
