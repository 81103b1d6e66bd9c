#include "install/dlclist.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_set>

#include "foundation/fileops.h"
#include "foundation/helpers.h"
#include "platform/durable.h"
#include "platform/fileid.h"
#include "platform/pathrules.h"

namespace {

const char* const kBuiltInNames[] = {
    "mpbeach",       "mpvalentines",    "mpbusiness",      "mpbusiness2",    "mphipster",   "mpindependence",
    "mppilot",       "mplts",           "mpchristmas2",    "mpheist",        "mpapartment", "mpluxe",
    "mpluxe2",       "mplowrider",      "mphalloween",     "mpxmas_604490",  "mplowrider2", "mpexecutive",
    "mpstunt",       "mpbiker",         "mpimportexport",  "mpspecialraces", "mpgunrunning", "mpairraces",
    "mpsmuggler",    "mpchristmas2017", "mpassault",       "mpbattle",       "mpchristmas2018", "mpsecurity",
    "mpvinewood",    "mpsummerparade",  "mpheist3",        "mpheist4",       "mptuner",     "mpsecurity2",
    "mpfixer",       "mpsum2"};

// Filled during static initialisation, read-only afterwards.
const std::vector<std::string> kBuiltInList(std::begin(kBuiltInNames), std::end(kBuiltInNames));

const std::unordered_set<std::string>& builtInSet() {
    static const std::unordered_set<std::string> set(kBuiltInList.begin(), kBuiltInList.end());
    return set;
}

}  // namespace

std::string dlcPackLine(std::string_view packName) { return "dlcpacks:/" + std::string(packName) + "/"; }

bool isDlcPackLine(std::string_view text) {
    if (text.size() < 10 || text.substr(0, 9) != "dlcpacks:") return false;  // the last byte is a separator
    const char last = text.back();
    return last == '/' || last == '\\';
}

bool isBuiltInDlcLine(std::string_view line) { return builtInSet().count(toLower(DlcList::packNameOf(line))) != 0; }

const std::vector<std::string>& builtInDlcPackNames() { return kBuiltInList; }

std::string DlcList::packNameOf(std::string_view line) {
    std::string name;
    bool seenSeparator = false;
    for (const char c : line) {
        if (c == '/' || c == ':' || c == '\\') {
            if (seenSeparator && !name.empty()) return name;
            seenSeparator = true;
        } else if (seenSeparator) {
            name += c;
        }
    }
    return name;
}

void DlcList::reset(const std::filesystem::path& where) {
    path = where;
    entries.clear();
    changed = false;
    fromArchive = false;
    pathsNode = {};
    document.clear();
}

bool DlcList::loadFromFile(const std::filesystem::path& file) {
    reset(file);
    fileops::WindowsFileOps ops;
    fileops::Bytes bytes;
    if (!ops.readFile(file, xml::kMaxDocumentBytes, bytes).isOk()) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!document.parse(text)) return false;
    document.dropBlankText();
    parse();
    markBuiltIn();
    return true;
}

bool DlcList::loadFromMemory(std::string_view bytes, const std::filesystem::path& where) {
    reset(where);
    fromArchive = true;
    if (!document.parse(bytes)) return false;
    document.dropBlankText();
    parse();
    markBuiltIn();
    return true;
}

void DlcList::parse() {
    const xml::Element root = document.root();
    if (!root || root.name() != "SMandatoryPacksData") return;
    for (xml::Element c = root.firstChild(); c; c = c.nextSibling()) {
        if (c.name() == "Paths") {
            pathsNode = c;
            break;
        }
    }
    if (!pathsNode) return;
    for (xml::Element item = pathsNode.firstChild(); item; item = item.nextSibling()) {
        if (item.name() != "Item") continue;
        std::string line = item.firstText();
        if (!line.empty() && isDlcPackLine(line)) entries.push_back({std::move(line), false});
    }
}

void DlcList::markBuiltIn() {
    for (Entry& e : entries) e.addon = !isBuiltInDlcLine(e.line);
}

bool DlcList::contains(std::string_view line) const {
    for (const Entry& e : entries)
        if (e.line == line) return true;
    return false;
}

bool DlcList::add(const std::string& line, bool addon) {
    if (contains(line) || !isDlcPackLine(line)) return false;
    entries.push_back({line, addon});
    changed = true;
    return true;
}

bool DlcList::remove(std::string_view line) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->line == line) {
            entries.erase(it);
            changed = true;
            return true;
        }
    }
    return false;
}

bool DlcList::render(std::string& out) {
    if (!pathsNode) {
        xml::Element root = document.replaceRoot("SMandatoryPacksData");
        if (!root) return false;
        pathsNode = root.appendElement("Paths");
        if (!pathsNode) return false;
    }
    pathsNode.removeChildren();
    for (const Entry& e : entries)
        if (!pathsNode.appendTextElement("Item", e.line)) return false;
    return document.serialize(out);
}

bool DlcList::saveTo(const std::filesystem::path& file) {
    std::string text;
    if (!render(text)) return false;
    if (platform::writeFileDurably(file, text)) return false;
    path = file;
    changed = false;
    return true;
}

bool DlcList::saveLoose() {
    if (fromArchive) return false;
    return saveTo(path);
}

std::filesystem::path DlcList::archivePath() const { return path.parent_path().parent_path().parent_path(); }

std::filesystem::path gamePath(const std::filesystem::path& gameDir, std::string_view rel) {
    platform::ResolveOptions options;
    options.refuseLinks = false;
    options.allowNew = true;
    const platform::Resolution r = platform::resolvePath(gameDir, rel, options);
    if (r.ok()) return r.path;
    return gameDir / std::filesystem::path(std::string(rel));
}

bool existsAny(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool sameExistingFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    platform::FileId ia, ib;
    if (platform::identityOfPath(a, ia, platform::Follow::yes)) return false;
    if (platform::identityOfPath(b, ib, platform::Follow::yes)) return false;
    return ia.sameObject(ib);
}

bool DlcList::isModsUpdateRpf(const std::filesystem::path& gameDir) const {
    if (!fromArchive) return false;
    return sameExistingFile(archivePath(), gamePath(gameDir, "mods/update/update.rpf"));
}
