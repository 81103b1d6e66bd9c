#pragma once
// Plugin updates from the police-mod community site: the update check against
// the site's download API and the road that downloads a plugin's current file,
// unpacks it, picks the files of the plugin's kind and hands them to the
// guarded plugin installation.
//
// The API key travels percent-encoded in the API address and never appears in
// a text: every text these functions report has the key (as given and
// encoded) masked. Every hop of a plugin download, redirects included, must be
// an https address on the community site or one of its subdomains.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "game/install_type.h"

namespace pluginupdate {

using Progress = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& text)>;

// The download API's address for a file id; "&key=" and the percent-encoded
// key follow when the key is not empty.
std::string apiAddress(std::int32_t fileId, const std::string& apiKey);

// The body of a 200 answer of at most 1 MiB; "" for anything else.
std::string httpGetText(const std::string& url);

// An https address on the community site or one of its subdomains.
bool isSiteHttpsUrl(const std::string& url);

// The text refusing a download link (or one of its redirects) that is not on the site.
std::string notOnSiteText(const std::string& link);

// Downloads a plugin package: no referrer, a 16 GiB cap, every hop on the
// site. Each block becomes progress(done, 0, "Downloading... " + size); a
// failure reports its text once through progress before false.
bool httpDownloadFile(const std::string& url, const std::filesystem::path& target, const Progress& progress,
                      const std::atomic<bool>& cancel);

// What a plugin's category decides for its package.
struct CategoryRule {
    const char* folder;     // relative to the game folder; "" for the game folder itself
    const char* extension;  // lower case, with the dot
    InstallType type;
};
// The rule of a category (0 to 3); null for any other value.
const CategoryRule* categoryRule(int category);

// One file to install: its target relative to the game folder ("/"
// separators) and the unpacked file.
struct PackageItem {
    std::string target;
    std::filesystem::path source;
};

struct PluginPackage {
    std::string name;
    InstallType type = InstallType::other;
    std::string version;
    std::string source;  // the link the files came from
    std::vector<PackageItem> items;
};

// What the guarded installation answered.
struct InstallAnswer {
    bool made = false;     // verified, with an install-ledger record
    bool touched = false;  // the game folder may have changed (anything but "not made")
    std::string text;      // the user's text of the result
};
using PackageInstaller = std::function<InstallAnswer(const PluginPackage&)>;

// The plugin a download is for, as the plugin list has it.
struct PluginTarget {
    std::string name;
    std::int32_t fileId = 0;
    int category = 0;
    std::string latestVersion;
};

// The download-and-install road for one plugin (found in the list); every
// failure is reported once through progress. `rescan` is set when the
// installation failed after it may have changed files. The work folder is a
// private one, removed on every way out.
bool downloadAndInstall(const PluginTarget& plugin, const std::string& apiKey, const Progress& progress,
                        const std::atomic<bool>& cancel, const PackageInstaller& install, bool& rescan);

// Texts of the plugin list's side of the road and of the check.
std::string pluginNotFoundText(const std::string& name);
std::string noIdsText();
std::string checkingText(const std::string& name);
std::string doneText(std::uint64_t updates);

// The member "key" of the JSON object in `text`: a string's text, a number's
// or boolean's JSON text; "" for anything else. Never throws.
std::string jsonStringField(const std::string& text, const std::string& key);

// Reports a text with the key masked.
void reportMasked(const Progress& progress, const std::string& apiKey, std::uint64_t done, std::uint64_t total,
                  const std::string& text);

// The update check over a plugin list whose records have name, version,
// latestVersion, updateAvailable and fileId: each plugin with a file id is
// asked for in list order; a reply whose "version" differs byte for byte
// from the installed one marks an update. A failed request is silent.
template <typename Plugin>
void checkForUpdates(std::vector<Plugin>& plugins, const std::string& apiKey, const Progress& progress,
                     const std::atomic<bool>& cancel) {
    std::uint64_t n = 0;
    for (const auto& p : plugins) n += p.fileId > 0 ? 1 : 0;
    if (n == 0) {
        reportMasked(progress, apiKey, 0, 0, noIdsText());
        return;
    }
    std::uint64_t position = 0;
    for (auto& p : plugins) {
        if (cancel.load()) return;
        if (p.fileId <= 0) continue;
        reportMasked(progress, apiKey, position, n, checkingText(p.name));
        const std::string reply = httpGetText(apiAddress(p.fileId, apiKey));
        if (!reply.empty()) {
            const std::string latest = jsonStringField(reply, "version");
            if (!latest.empty()) {
                p.latestVersion = latest;
                p.updateAvailable = latest != p.version;
            }
        }
        ++position;
    }
    std::uint64_t updates = 0;
    for (const auto& p : plugins) updates += p.updateAvailable ? 1 : 0;
    reportMasked(progress, apiKey, n, n, doneText(updates));
}

}  // namespace pluginupdate
