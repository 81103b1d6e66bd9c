/*
 * Turns plugin data into the words, tones and small decisions of the Plugins view, with no state
 * beyond one constant table. Requirement notes pass through two functions: requirementNotes builds
 * a map keyed by the plugin text of each problem, and rowTexts looks a plugin up in it through
 * noteKey, so both sides must spell the key alike. The other functions take the outcome of a job
 * or a settings read and pick a text or a next step from it.
 */
#include "views/plugin_texts.h"

#include "foundation/helpers.h"
#include "install/plugin_update.h"
#include "ui/control_helpers.h"
#include "ui/text.h"
#include "ui/theme.h"

using ui::tr;
using ui::utf8;

namespace fs = std::filesystem;

namespace pluginview {

wxString categoryText(std::int32_t category) {
    switch (category) {
    case 0: return "Corvane";
    case 1: return "RAGEPlugin";
    case 2: return "ASI";
    case 3: return "Script";
    default: return "?";
    }
}

// Works on the path text without touching the disk. With the game folder C:\Game, the file
// C:\Game\plugins\A.dll gets the key "plugins/A.dll"; a backslash left in would miss the note.
std::string noteKey(const fs::path& plugin, const fs::path& gameDir) {
    std::string key = plugin.lexically_relative(gameDir).string();
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

RowTexts rowTexts(const PluginInfo& plugin, const std::map<std::string, std::string>& notes, const fs::path& gameDir) {
    RowTexts row;
    row.name = utf8(plugin.name);
    row.version = plugin.version.empty() ? wxString("-") : utf8(plugin.version);
    row.latest = plugin.latestVersion.empty() ? wxString("-") : utf8(plugin.latestVersion);
    if (plugin.updateAvailable) row.latest += " - " + tr("update available");
    row.category = categoryText(plugin.category);
    row.status = plugin.enabled ? tr("Enabled") : tr("Disabled");
    bool noted = false;
    // A disabled plugin gets no requirement note, even when the map holds one for its path, so its
    // row takes the warning tone for an update alone.
    if (plugin.enabled) {
        const auto it = notes.find(noteKey(plugin.path, gameDir));
        if (it != notes.end()) {
            row.status += " - " + utf8(it->second);
            noted = true;
        }
    }
    row.path = displayPath(plugin.path, gameDir);
    if (!plugin.enabled) row.textTone = ui::Muted;
    if (plugin.updateAvailable || noted) row.rowTone = ui::Warning;
    return row;
}

std::map<std::string, std::string> requirementNotes(const std::vector<ReferenceProblem>& problems) {
    std::map<std::string, std::string> notes;
    for (const ReferenceProblem& p : problems) {
        std::string& note = notes[p.plugin];
        if (!note.empty()) note += ", ";
        note += trUtf8("needs ") + p.reference + " ";
        if (p.kind == 1)
            note += std::to_string(p.wanted.major) + "." + std::to_string(p.wanted.minor) + "." +
                    std::to_string(p.wanted.build) + "." + std::to_string(p.wanted.revision);
        else
            note += trUtf8("(missing)");
    }
    return notes;
}

wxString toggleLabel(const PluginInfo* selected) {
    return selected && !selected->enabled ? tr("Enable") : tr("Disable");
}

// Expects the plugin as it was before the toggle: one that is still marked enabled here gives the
// "Disabled" text.
wxString toggleDoneText(const PluginInfo& plugin) {
    if (plugin.enabled)
        return wxString::Format(tr("Disabled: %s (the file is kept as %s.disabled)"), utf8(plugin.name),
                                utf8(plugin.fileName));
    return wxString::Format(tr("Enabled: %s%s"), utf8(plugin.name), wxString());
}

wxString updateAllQuestion(const std::vector<std::string>& names) {
    wxString text = wxString::Format(tr("Update these %zu plugins?"), names.size());
    for (const std::string& name : names) text += "\n  " + utf8(name);
    text += "\n\n" + tr("Each plugin is updated on its own: files that are replaced are backed up first, and an update "
                        "that fails is undone. The others go on.");
    return text;
}

wxString checkDoneText(bool cancelled, const std::string& last) {
    if (cancelled) return tr("Cancelled.");
    // Recognised by comparing the whole text, so the last report must come from the same
    // noIdsText().
    if (last == pluginupdate::noIdsText()) return utf8(last);
    return tr("Update check complete.");
}

wxString updateAllSummary(std::size_t updated, std::size_t total, bool cancelled,
                          const std::vector<std::string>& failures) {
    wxString text = wxString::Format(tr("%zu of %zu plugins updated."), updated, total);
    if (cancelled) text += " " + tr("Cancelled.");
    // With 2 of 5 updated and the failures A and B this reads "2 of 5 plugins updated. Not
    // updated: A, B".
    if (!failures.empty()) {
        text += " " + tr("Not updated:");
        for (std::size_t i = 0; i < failures.size(); ++i) text += (i == 0 ? " " : ", ") + utf8(failures[i]);
    }
    return text;
}

// Built on the first call and kept until the program ends, so references to its entries stay
// valid.
const std::vector<InstallCategory>& installCategories() {
    static const std::vector<InstallCategory> categories = {
        {"Corvane (plugins/Corvane/)", false, "plugins/Corvane", InstallType::corvanePlugin, ".dll"},
        {"RAGEPlugin (plugins/)", false, "plugins", InstallType::ragePlugin, ".dll"},
        {"ASI (game folder root)", true, "", InstallType::asi, ".asi"},
        {"Script (scripts/)", false, "scripts", InstallType::script, ".dll"},
    };
    return categories;
}

SettingsStep settingsStep(const SettingsRead& read, const fs::path& fileNow, bool taskRunning) {
    // The file is compared first: a read of another file is discarded even while a task runs, not
    // kept for later.
    if (read.file != fileNow) return SettingsStep::ReadAgain;
    return taskRunning ? SettingsStep::AfterTask : SettingsStep::Use;
}

}  // namespace pluginview
