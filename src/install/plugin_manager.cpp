/*
 * Keeps a game folder's plugin list in memory together with the ini settings that belong to it. A
 * scan empties the list, reads the ini, lists the category folders and then builds one record per
 * matching file, joining in the file id stored under the plugin's name. Loading merges the ini
 * into the key and id members, while saving writes the whole file from those members, so load
 * before saving or ids present only on disk are lost. Both go through iniPath, so a set configFile
 * redirects reading and writing together.
 */
#include "install/plugin_manager.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "foundation/crypto.h"
#include "foundation/fileops.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "game/gamedir.h"
#include "install/dlclist.h"
#include "install/folder_listing.h"
#include "platform/crypto.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "platform/pathtext.h"
#include "platform/programfolders.h"
#include "platform/userdirs.h"

namespace fs = std::filesystem;

namespace {

// Category, folder under the game folder, extension; in scan order.
struct Category {
    // Becomes PluginInfo::category, which categoryRule in plugin_update.cpp uses as an index into
    // its own table; the two tables must keep the same order.
    std::int32_t id;
    const char* folder;  // "" is the game folder itself
    // Must be lower case with the dot, because matchPluginFile compares it with a lower-cased
    // extension.
    const char* extension;
};
constexpr Category kCategories[] = {
    {0, "plugins/Corvane", ".dll"},
    {1, "plugins", ".dll"},
    {2, "", ".asi"},
    {3, "scripts", ".dll"},
};

// The largest ini file read; a bigger one is not the program's.
constexpr std::uint64_t kMaxConfigBytes = 4u * 1024u * 1024u;

// A plugin file of the category: its name without ".disabled" and whether it
// was disabled; false when the extension is another.
bool matchPluginFile(const std::string& fileName, const char* extension, std::string& plain, bool& enabled) {
    plain = fileName;
    enabled = true;
    // "Foo.DLL.Disabled" has the folded extension ".disabled", so plain becomes "Foo.DLL", the
    // extension is read again as ".dll" and enabled turns false. One ending is taken off:
    // "a.dll.disabled.disabled" is left with ".disabled" and matches no category.
    std::string ext = toLower(fs::path(plain).extension().string());
    if (ext == ".disabled") {
        plain = fs::path(plain).stem().string();
        ext = toLower(fs::path(plain).extension().string());
        enabled = false;
    }
    return ext == extension;
}

// The C library's reading of a decimal integer (leading white space, a sign,
// digits, anything after ignored), within 32 bits.
bool readId(const std::string& text, std::int32_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    // An unmoved end pointer means no digits were found: "abc" fails here, while "12abc" gives 12.
    if (end == begin || errno == ERANGE) return false;
    // long long is wider than the result, so a value such as 3000000000 passes strtoll and has to
    // be refused here.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

// The key of a "Key=" value: opened when protected, as typed otherwise.
std::string keyFromValue(const std::string& value) {
    const std::string marker = kProtectedKeyMarker;
    // compare stops at the end of a short value, so one shorter than the marker is simply unequal
    // and is taken as typed.
    if (value.compare(0, marker.size(), marker) != 0) return value;
    std::string blob, key;
    // Bad hex and a blob that cannot be opened both end as an empty key, which loadConfig then
    // stores over the key in memory.
    if (!platform::hexDecode(std::string_view(value).substr(marker.size()), blob)) return {};
    if (!unprotectForUser(blob, key)) return {};
    return key;
}

bool startsWithFolded(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && toLower(text.substr(0, prefix.size())) == toLower(prefix);
}

}  // namespace

PluginManager::PluginManager() = default;

fs::path PluginManager::configPathFor(const fs::path& program, const fs::path& dataFolder) {
    // Both sides of the comparison are normalised as text, without touching the disk, so
    // "/usr/lib/../bin" is compared as "/usr/bin".
    const fs::path programDir = program.parent_path().lexically_normal();
    const std::string dir = platform::utf8OfPath(programDir);
    // The system's program folders: a program installed there cannot write
    // beside itself, so its ini lives in the user's data folder.
    for (const fs::path& folder : platform::systemProgramFolders()) {
        std::string root = platform::utf8OfPath(folder.lexically_normal());
        const char separator = static_cast<char>(fs::path::preferred_separator);
        // The closing separator makes the prefix end at a folder boundary: "/opt" becomes "/opt/",
        // which matches "/opt/tool" but not "/optional/tool".
        if (root.empty() || root.back() != separator) root += separator;
        if (dir.size() > root.size() && startsWithFolded(dir, root)) return dataFolder / "vintrel_config.ini";
    }
    return programDir / "vintrel_config.ini";
}

fs::path PluginManager::configPath() { return configPathFor(programPath(), platform::dataFolderPath()); }

fs::path PluginManager::iniPath() const { return configFile.empty() ? configPath() : configFile; }

void PluginManager::loadConfig() {
    const fs::path path = iniPath();
    if (!installer::existsOrThrow(path)) return;
    fileops::WindowsFileOps ops;
    fileops::Bytes bytes;
    if (!ops.readFile(path, kMaxConfigBytes, bytes).isOk()) return;
    const std::string text(bytes.begin(), bytes.end());
    std::string section;
    std::size_t start = 0;
    // The test is <= so that the end of the text counts as a line end. For "ab", end is 2 and
    // start becomes 3, which stops the loop; a text ending in a newline gives one last empty line,
    // skipped below.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // Trailing blanks are gone by now but leading ones are kept, so an indented "[API]" or "#"
        // is not recognised as a section or a comment.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        // The first "=" splits the line, so a value may contain more of them: "Key=a=b" gives
        // "a=b".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (section == "API" && key == "Key") {
            apiKey = keyFromValue(value);
        } else if (section == "PluginIds") {
            std::int32_t id = 0;
            // An unreadable number leaves an id already held in place, and of two lines with one
            // name the later wins. Zero and negative ids are kept here; scan ignores them.
            if (readId(value, id)) pluginIds[key] = id;
        }
    }
}

std::string PluginManager::configText(const std::string& protectedKey, const std::map<std::string, std::int32_t>& ids) {
    std::string text = "[API]\r\nKey=" + protectedKey + "\r\n\r\n[PluginIds]\r\n";
    // The map iterates in name order, so the same ids give the same text whatever order they were
    // added in.
    for (const auto& [name, id] : ids) text += name + "=" + std::to_string(id) + "\r\n";
    return text;
}

bool PluginManager::saveConfig() {
    std::string value;
    // An empty key is written as a bare "Key=", which is how a stored key gets cleared.
    if (!apiKey.empty()) {
        std::string blob;
        // Never in the clear: a key that cannot be protected is not written.
        if (!protectForUser(apiKey, blob)) return false;
        value = kProtectedKeyMarker + platform::hexEncode(blob.data(), blob.size());
    }
    const fs::path path = iniPath();
    std::error_code ec;
    if (configFile.empty() && path.parent_path() == platform::dataFolderPath()) {
        fs::path made;
        platform::dataFolder(made);  // private and checked; a failure shows when writing
    } else {
        // The error code is not looked at: if the folder is missing, the write below fails and
        // gives the false result.
        fs::create_directories(path.parent_path(), ec);
    }
    platform::DurableWriteOptions options;
    // Read and write for the owner alone.
    options.mode = 0600;
    return !platform::writeFileDurably(path, configText(value, pluginIds), options);
}

bool PluginManager::setApiKey(const std::string& key) {
    // Memory changes before the save, so after a false result the new key is in use here while the
    // file keeps its old contents.
    apiKey = key;
    return saveConfig();
}

void PluginManager::scan(const Progress& progress, const std::atomic<bool>& cancel) {
    auto report = [&](std::uint64_t done, std::uint64_t total, const std::string& text) {
        if (progress) progress(done, total, text);
    };
    // Pointers obtained from findByPath are invalid from here on. The list also stays empty if a
    // file-system error is thrown before the records are built.
    plugins.clear();
    loadConfig();
    if (gameDir.empty() || !installer::existsOrThrow(gameDir)) {
        report(0, 0, trUtf8("The game folder was not found"));
        return;
    }
    struct Found {
        fs::path path;
        std::string plain;
        bool enabled;
        std::int32_t category;
    };
    // Each folder is listed once; the first pass only counts.
    std::vector<std::vector<Found>> byCategory;
    std::uint64_t total = 0;
    // Collecting first gives the total for the progress reports before the slower version and MD5
    // reads begin.
    for (const Category& category : kCategories) {
        std::vector<Found> found;
        const fs::path folder = *category.folder ? gamePath(gameDir, category.folder) : gameDir;
        if (installer::existsOrThrow(folder)) {
            for (const std::string& name : installer::listFolderNames(folder)) {
                const fs::path path = folder / name;
                std::string plain;
                bool enabled = true;
                if (!matchPluginFile(name, category.extension, plain, enabled)) continue;
                // A matching name is not enough: a folder called "x.dll" is dropped here.
                if (!installer::isRegularFollowed(path)) continue;
                found.push_back({path, plain, enabled, category.id});
            }
        }
        total += found.size();
        byCategory.push_back(std::move(found));
    }
    // A cancel at this point leaves an empty list and sends no closing report; one during the
    // loops below keeps the records already built and still reaches the closing report.
    if (cancel.load()) return;
    report(0, total, trUtf8("Scanning plugins..."));
    std::uint64_t done = 0;
    for (const std::vector<Found>& found : byCategory) {
        if (cancel.load()) break;
        for (const Found& f : found) {
            if (cancel.load()) break;
            PluginInfo info;
            info.fileName = f.plain;
            // The ini key is this bare name, so "Foo.dll" and "Foo.dll.disabled" both look up
            // "Foo" and a plugin keeps its id when its state changes.
            info.name = fs::path(f.plain).stem().string();
            info.path = f.path;
            info.category = f.category;
            info.enabled = f.enabled;
            info.version = getFileVersion(f.path);
            info.md5 = md5File(f.path);
            platform::FileStatus st;
            info.size = platform::statPath(f.path, st) == 0 ? static_cast<std::int64_t>(st.size) : -1;
            if (const auto it = pluginIds.find(info.name); it != pluginIds.end() && it->second >= 1)
                info.fileId = it->second;
            ++done;
            // Must come before the push_back, which moves the name and version out of info.
            report(done, total, info.name + " (" + info.version + ")");
            plugins.push_back(std::move(info));
        }
    }
    report(total, total, trUtf8("Scan complete: ") + std::to_string(plugins.size()) + trUtf8(" plugins found"));
}

// The pointer leads into plugins and holds until that list is next changed. Paths are compared as
// written, not resolved on disk, so pass one taken from a record.
PluginInfo* PluginManager::findByPath(const fs::path& pluginPath) {
    for (PluginInfo& p : plugins)
        if (p.path == pluginPath) return &p;
    return nullptr;
}

void PluginManager::rescanQuietly() {
    // scan needs a flag to read, so it gets a local one that stays false; its report lambda skips
    // the null progress.
    const std::atomic<bool> never{false};
    scan(nullptr, never);
}
