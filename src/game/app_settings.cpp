/*
 * Loads the application's settings from the wxWidgets config store and writes them back. Loading
 * goes from defaults to stored values to command-line overrides, and each override sets a flag in
 * AppSettings. Saving reads those flags to leave the overridden folders out, so the same
 * AppSettings should travel from loadSettings to saveSettings.
 */
#include "game/app_settings.h"

#include <wx/config.h>

#include "foundation/settings_store.h"
#include "game/game_search.h"
#include "platform/pathtext.h"

namespace settings {
namespace {

// A value outside 1 to 365 becomes 30, not the nearest bound: 0 and 400 both give 30.
std::int32_t clampDays(long days) { return (days >= 1 && days <= 365) ? static_cast<std::int32_t>(days) : 30; }

std::string readText(wxConfigBase* config, const char* key) {
    wxString value;
    if (!config->Read(key, &value)) return {};
    return value.utf8_string();
}

}  // namespace

AppSettings loadSettings(const std::vector<std::string>& args) {
    AppSettings s;
    if (wxConfigBase* config = wxConfigBase::Get(false)) {
        s.gameDir = platform::pathFromUtf8(readText(config, "/GameDir"));
        s.snapshotDir = platform::pathFromUtf8(readText(config, "/SnapshotDir"));
        s.gameDirs = gamedir::splitList(readText(config, "/GameDirs"));
        bool flag = true;
        s.snapshotBeforeInstall = config->Read("/SnapshotBeforeInstall", &flag, true) ? flag : true;
        s.safetySnapshotBeforeRestore = config->Read("/SafetySnapshotBeforeRestore", &flag, true) ? flag : true;
        long days = 30;
        s.repairSnapshotDays = clampDays(config->Read("/RepairSnapshotDays", &days, 30L) ? days : 30);
    }
    // A missing key reads as empty text, so the default folder covers a first run as well.
    if (s.snapshotDir.empty()) s.snapshotDir = userDataFolder() / "vintrel_snapshots";
    if (args.size() >= 2) {
        // The bound keeps args[i + 1] valid, so a switch without a value at the end is ignored; a
        // repeated switch takes its last value.
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--game-dir") {
                s.gameDir = platform::pathFromUtf8(args[i + 1]);
                s.gameDirFromArgs = true;
            } else if (args[i] == "--snapshot-dir") {
                s.snapshotDir = platform::pathFromUtf8(args[i + 1]);
                s.snapshotDirFromArgs = true;
            }
        }
    }
    return s;
}

bool saveSettings(const AppSettings& s) {
    wxConfigBase* config = wxConfigBase::Get(false);
    if (!config) return false;
    // The remembered list is built from gameDir, so both keys are skipped together.
    if (!s.gameDirFromArgs) {
        config->Write("/GameDir", wxString::FromUTF8(platform::utf8OfPath(s.gameDir)));
        config->Write("/GameDirs", wxString::FromUTF8(gamedir::joinList(gamedir::rememberFolder(s.gameDir, s.gameDirs))));
    }
    if (!s.snapshotDirFromArgs) config->Write("/SnapshotDir", wxString::FromUTF8(platform::utf8OfPath(s.snapshotDir)));
    config->Write("/SnapshotBeforeInstall", s.snapshotBeforeInstall);
    config->Write("/SafetySnapshotBeforeRestore", s.safetySnapshotBeforeRestore);
    config->Write("/RepairSnapshotDays", static_cast<long>(clampDays(s.repairSnapshotDays)));
    return saveStore();
}

}  // namespace settings
