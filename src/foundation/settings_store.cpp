#include "foundation/settings_store.h"

#include <wx/config.h>
#include <wx/fileconf.h>

#include <system_error>

#include "platform/userdirs.h"

namespace settings {

bool commandLineValue(const std::vector<std::string>& args, const std::string& option, std::string& value) {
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
    auto* store = new wxFileConfig("vintrel", wxEmptyString, name, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
    delete wxConfigBase::Set(store);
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
