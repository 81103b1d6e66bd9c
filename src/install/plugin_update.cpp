/*
 * Brings a plugin's current package from the community site to the guarded installation. The road
 * asks the API for a link, checks it, downloads and unpacks into a work folder, picks files by the
 * plugin's category and passes them to an install callback; a failed step ends the run, so the
 * game folder is not reached until the callback. The pluginupdate functions take what they need as
 * arguments. PluginManager's methods at the end supply the list, the key and a callback around
 * repair::installPlugin, and scan again when a failed installation may have changed files.
 */
#include "install/plugin_update.h"

#include <algorithm>
#include <system_error>

#include "foundation/helpers.h"
#include "foundation/remove_tree.h"
#include "foundation/message.h"
#include "foundation/unpack.h"
#include "install/mod_link.h"
#include "install/mod_site.h"
#include "install/plugin_manager.h"
#include "repair/plugin_install.h"
#include "install/web_download.h"
#include "install/work_folder.h"
#include "platform/jsontext.h"

namespace pluginupdate {
namespace {

namespace fs = std::filesystem;

// The row position is the category number, so a plugin of category 2 gets the ".asi" row.
// Reordering rows would install files into another category's folder.
constexpr CategoryRule kRules[] = {
    {"plugins/Corvane", ".dll", InstallType::corvanePlugin},
    {"plugins", ".dll", InstallType::ragePlugin},
    {"", ".asi", InstallType::asi},
    {"scripts", ".dll", InstallType::script},
};

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // An empty search text is found at every position, so the loop below would never end.
    if (what.empty()) return;
    // The search goes on behind the inserted text. With the key "*" and the mask "***", looking at
    // the mask again would match forever.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string site() { return installer::communitySiteHost; }

// The files of the package with the category's extension, sub-folders
// flattened; links are neither followed nor taken. False with the reason
// when the walk stopped on an error.
bool pickFiles(const fs::path& folder, const CategoryRule& rule, std::vector<PackageItem>& items, std::string& reason) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    // A failed step is noted in ec instead of being thrown. It also ends the walk, so ec has to be
    // tested after the loop to tell an error from a finished walk.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // symlink_status describes the link itself, so a link to a file fails the regular-file
        // test, and directory_options::none keeps the walk out of linked folders.
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_regular_file(st)) continue;
        const fs::path& path = it->path();
        if (toLower(path.extension().string()) != rule.extension) continue;
        // Only the file name survives: for category 1, "pack/files/Foo.dll" gets the target
        // "plugins/Foo.dll".
        const std::string name = path.filename().string();
        // An ASI plugin lies in the game folder itself: its target is the name alone.
        items.push_back({*rule.folder ? std::string(rule.folder) + "/" + name : name, path});
    }
    // items may already hold files found before the error, so the caller must not install them
    // after a false result.
    if (ec) {
        reason = ec.message();
        return false;
    }
    return true;
}

}  // namespace

std::string apiAddress(std::int32_t fileId, const std::string& apiKey) {
    std::string url = "https://www." + site() +
                      "/applications/downloadsng/interface/api.php?do=checkForUpdates&fileId=" +
                      std::to_string(fileId);
    // Unencoded, a "&" in the key would start a new parameter; the key "a&b" is sent as "a%26b".
    if (!apiKey.empty()) url += "&key=" + percentEncode(apiKey);
    return url;
}

std::string httpGetText(const std::string& url) {
    const HttpGetResult r = httpGetToMemory(url, {}, webdl::kApiReplyCap);
    // A failed request, another status and an empty 200 body all come out as "", so callers need a
    // single test.
    return r.ok && r.status == 200 ? r.body : std::string();
}

bool isSiteHttpsUrl(const std::string& url) { return hostMatchesDomain(httpsUrlHost(url), site()); }

std::string notOnSiteText(const std::string& link) {
    return trUtf8("The download link is not a secure address on ") + site() + trUtf8(", so it was not used: ") + link;
}

bool httpDownloadFile(const std::string& url, const fs::path& target, const Progress& progress,
                      const std::atomic<bool>& cancel) {
    std::string fileName, error;
    // The total is dropped and 0 passed on, so the text shows the amount received and not a share
    // of the whole.
    const auto report = [&progress](std::uint64_t done, std::uint64_t) {
        if (progress) progress(done, 0, trUtf8("Downloading... ") + formatSize(done));
    };
    // Called with the address of a hop: an empty answer lets it pass, a text refuses it and gives
    // the reason.
    const auto onSite = [](const std::string& hop) { return isSiteHttpsUrl(hop) ? std::string() : notOnSiteText(hop); };
    if (httpDownloadToFile(url, target, {}, report, cancel, fileName, error, {}, webdl::kFileCap, onSite)) return true;
    if (!error.empty() && progress) progress(0, 0, error);
    return false;
}

const CategoryRule* categoryRule(int category) {
    // The bound 4 is the number of rows in kRules and must change with it.
    return category >= 0 && category < 4 ? &kRules[category] : nullptr;
}

std::string jsonStringField(const std::string& text, const std::string& key) {
    nlohmann::json doc;
    // The object test comes before find, so a reply that is an array or a bare value gives "" as a
    // broken one does.
    if (!platform::parseJsonLimited(text, doc) || !doc.is_object()) return {};
    const auto it = doc.find(key);
    if (it == doc.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // A number is turned back into JSON text, so 12 gives "12". An unquoted 1.10 comes back as
    // "1.1", since a JSON number does not keep its last zero.
    if (it->is_number() || it->is_boolean()) return it->dump();
    return {};
}

void reportMasked(const Progress& progress, const std::string& apiKey, std::uint64_t done, std::uint64_t total,
                  const std::string& text) {
    if (!progress) return;
    std::string shown = text;
    if (!apiKey.empty()) {
        // Both spellings are masked, as a text may quote the key or an address that contains it:
        // for "a&b" these are "a&b" and "a%26b".
        replaceAll(shown, apiKey, "***");
        replaceAll(shown, percentEncode(apiKey), "***");
    }
    progress(done, total, shown);
}

std::string pluginNotFoundText(const std::string& name) { return trUtf8("Plugin not found: ") + name; }
std::string noIdsText() { return trUtf8("No plugins have an ") + site() + trUtf8(" ID configured."); }
std::string checkingText(const std::string& name) { return trUtf8("Checking: ") + name; }
std::string doneText(std::uint64_t updates) {
    return trUtf8("Done. ") + std::to_string(updates) + trUtf8(" update(s) available.");
}

bool downloadAndInstall(const PluginTarget& plugin, const std::string& apiKey, const Progress& progress,
                        const std::atomic<bool>& cancel, const PackageInstaller& install, bool& rescan) {
    // Set first, so that every early return leaves the caller with no rescan to do.
    rescan = false;
    const auto report = [&](std::uint64_t done, std::uint64_t total, const std::string& text) {
        reportMasked(progress, apiKey, done, total, text);
    };
    const auto failWith = [&](const std::string& text) {
        report(0, 0, text);
        return false;
    };
    if (plugin.fileId <= 0) return failWith(trUtf8("No ") + site() + trUtf8(" ID configured for ") + plugin.name);
    // May be null for an unknown category; it must not be dereferenced before the test further
    // down.
    const CategoryRule* rule = categoryRule(plugin.category);
    report(0, 4, trUtf8("Fetching download link..."));
    const std::string reply = httpGetText(apiAddress(plugin.fileId, apiKey));
    if (reply.empty()) return failWith(trUtf8("Could not contact the API."));
    const std::string link = jsonStringField(reply, "pageUrl");
    if (link.empty()) return failWith(trUtf8("No download link was found in the API response."));
    // A cancel returns false without a report, unlike the failures around it.
    if (cancel.load()) return false;
    // The link comes out of the reply, so it is checked before anything is requested from it;
    // redirects are checked later, hop by hop, in httpDownloadFile.
    if (!isSiteHttpsUrl(link)) return failWith(notOnSiteText(link));

    report(1, 4, trUtf8("Downloading..."));
    installer::WorkFolder work;
    work.make();  // a folder that could not be made fails the download below
    // Without this test, an empty work path would make "download.zip" a relative name in the
    // current directory.
    const fs::path zip = work.path().empty() ? fs::path() : work.path() / "download.zip";
    const bool downloaded =
        !zip.empty() && httpDownloadFile(link, zip, [&](std::uint64_t d, std::uint64_t t, const std::string& text) {
            report(d, t, text);
        }, cancel);
    if (!downloaded) return failWith(trUtf8("The download failed."));
    // The last look at cancel: unpacking and installing run to their end once begun.
    if (cancel.load()) return false;

    report(2, 4, trUtf8("Extracting..."));
    const fs::path extract = work.path() / "extract";
    // pickFiles takes matching files from the whole tree, so it must start out empty. ec is not
    // tested here; the answer of extractArchive decides.
    std::error_code ec = removeFolderTree(extract);
    fs::create_directories(extract, ec);
    std::string unpackError;
    if (!extractArchive(zip, extract, unpackError)) return failWith(trUtf8("Could not extract the ZIP file."));

    // The version is the one the last update check stored in the plugin's record, not one read
    // from this reply, and is empty when no check has filled it.
    PluginPackage package;
    package.name = plugin.name;
    package.version = plugin.latestVersion;
    package.source = link;
    std::string reason;
    // Has to stay ahead of the two uses of rule below.
    if (!rule) return failWith(trUtf8("The download contains no file of the expected kind, so nothing was changed."));
    package.type = rule->type;
    if (!pickFiles(extract, *rule, package.items, reason))
        return failWith(trUtf8("The downloaded files could not all be read, so nothing was changed: ") + reason);
    if (package.items.empty())
        return failWith(trUtf8("The download contains no file of the expected kind, so nothing was changed."));

    report(3, 4, trUtf8("Installing..."));
    // The first step that may change the game folder; everything before it wrote to the work
    // folder.
    const InstallAnswer answer = install(package);
    if (answer.made) {
        work.remove();
        report(4, 4, trUtf8("Installation complete: ") + plugin.name);
        return true;
    }
    report(0, 0, answer.text);
    // A refusal before any change leaves the plugin list correct, so a rescan is asked for only
    // when files may differ.
    rescan = answer.touched;
    return false;
}

}  // namespace pluginupdate

// ---------------------------------------------------------------- the plugin manager's side

void PluginManager::checkForUpdates(const Progress& progress, const std::atomic<bool>& cancel) {
    // The list goes in by reference, so the results land in the records themselves.
    pluginupdate::checkForUpdates(plugins, apiKey, progress, cancel);
}

bool PluginManager::isSiteHttpsUrl(const std::string& url) { return pluginupdate::isSiteHttpsUrl(url); }

bool PluginManager::downloadAndInstall(const std::string& name, const std::filesystem::path& snapshotDir,
                                       const std::filesystem::path& workDir, const Progress& progress,
                                       const std::atomic<bool>& cancel) {
    // The first match wins. When two folders hold a plugin of the same name, that is the one from
    // the category scanned earlier.
    const auto it = std::find_if(plugins.begin(), plugins.end(), [&](const PluginInfo& p) { return p.name == name; });
    if (it == plugins.end()) {
        if (progress) progress(0, 0, pluginupdate::pluginNotFoundText(name));
        return false;
    }
    // Holds copies, so it does not depend on the list, which a rescan clears.
    const pluginupdate::PluginTarget target{it->name, it->fileId, it->category, it->latestVersion};
    bool rescan = false;
    const bool made = pluginupdate::downloadAndInstall(
        target, apiKey, progress, cancel,
        [&](const pluginupdate::PluginPackage& package) {
            repair::InstallInfo info;
            info.name = package.name;
            info.type = package.type;
            info.version = package.version;
            info.source = package.source;
            std::vector<repair::InstallItem> items;
            for (const auto& item : package.items) items.push_back({item.target, item.source});
            repair::RunOptions options;
            options.snapshotMode = 1;
            options.snapshotDays = repairSnapshotDays;
            options.now = 0;
            options.processLister = processLister;
            options.fileOps = fileOps;
            const repair::RunResult result = repair::installPlugin(gameDir, snapshotDir, workDir, info, items, options);
            pluginupdate::InstallAnswer answer;
            // Both conditions count. Verified with an id gives made and touched; Verified without
            // an id gives touched alone, so it is reported as a failure and followed by a rescan;
            // NotMade gives neither.
            answer.made = result.outcome == repair::Verified && !result.installId.empty();
            answer.touched = result.outcome != repair::NotMade;
            answer.text = repair::describeResult(result);
            return answer;
        },
        rescan);
    // The empty callback swallows the scan's texts, so the failure text stays the last one
    // reported. After a success no scan runs, and the list keeps the old record until the next
    // one.
    if (rescan) scan([](std::uint64_t, std::uint64_t, const std::string&) {}, cancel);
    return made;
}
