#pragma once
// The texts and small decisions of the Plugins view, without a window: the
// rows' texts and requirement notes, the words of toggles, updates and
// checks, the categories of an install from a file, and what the view does
// with a settings read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <wx/string.h>

#include "game/dotnet_refs.h"
#include "game/install_type.h"
#include "install/plugin_file_install.h"
#include "install/plugin_manager.h"

namespace pluginview {

struct RowTexts {
    wxString name, version, latest, category, status, path;
    int textTone = -1;  // ui tone of the text, -1 none
    int rowTone = -1;   // ui tone of the row, -1 none
};
wxString categoryText(std::int32_t category);
// A plugin file's key among the requirement notes: relative to the game folder, "/".
std::string noteKey(const std::filesystem::path& plugin, const std::filesystem::path& gameDir);
RowTexts rowTexts(const PluginInfo& plugin, const std::map<std::string, std::string>& notes,
                  const std::filesystem::path& gameDir);
std::map<std::string, std::string> requirementNotes(const std::vector<ReferenceProblem>& problems);
// "Disable" or "Enable" for the selected plugin (null: none selected).
wxString toggleLabel(const PluginInfo* selected);
wxString toggleDoneText(const PluginInfo& plugin);
wxString updateAllQuestion(const std::vector<std::string>& names);
wxString updateAllSummary(std::size_t updated, std::size_t total, bool cancelled,
                          const std::vector<std::string>& failures);
// The end of an update check whose last report was `last`: "Cancelled.", the
// report itself when no plugin could be checked for want of an id, else
// "Update check complete.".
wxString checkDoneText(bool cancelled, const std::string& last);

// Plugin install from a file: the choices and what they mean.
struct InstallCategory {
    const char* choice;
    bool translated;
    const char* folder;  // relative to the game folder; "" the game folder itself
    InstallType type;
    const char* mainExtension;
};
const std::vector<InstallCategory>& installCategories();
// The view's settings file (the plugin service's key and the plugins' ids),
// read on a worker: a missing or unreadable file gives empty settings.
struct SettingsRead {
    std::filesystem::path file;
    std::string apiKey;
    std::map<std::string, std::int32_t> pluginIds;
};
// What the view does with a read: read again when it is of another file than
// the one the view has now, keep it until the running task ended (the task owns the
// manager), or use it now.
enum class SettingsStep { ReadAgain, AfterTask, Use };
SettingsStep settingsStep(const SettingsRead& read, const std::filesystem::path& fileNow, bool taskRunning);

}  // namespace pluginview
