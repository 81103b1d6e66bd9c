#include "install/pack_index.h"

#include <algorithm>
#include <set>

#include "foundation/helpers.h"
#include "install/dlclist.h"
#include "install/vehicle_manager.h"
#include "rpf/rpf_reader.h"

namespace installer {
namespace {

bool endsWith(const std::string& s, const char* suffix) {
    const std::string p(suffix);
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

void listPackFolders(const std::filesystem::path& dlcpacks, std::set<std::string>& seen,
                     std::vector<InstalledPack>& out, bool skipBuiltIn) {
    std::error_code ec;
    std::vector<InstalledPack> found;
    for (auto it = std::filesystem::directory_iterator(dlcpacks, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (!std::filesystem::is_directory(it->symlink_status(sec)) || sec) continue;
        const std::string name = it->path().filename().string();
        const std::string lower = toLower(name);
        if (skipBuiltIn && isBuiltInDlcLine(dlcPackLine(name))) continue;
        if (!seen.insert(lower).second) continue;
        found.push_back({name, it->path()});
    }
    std::sort(found.begin(), found.end(), [](const InstalledPack& a, const InstalledPack& b) { return a.name < b.name; });
    out.insert(out.end(), found.begin(), found.end());
}

}  // namespace

std::vector<InstalledPack> installedPackFolders(const std::filesystem::path& gameDir) {
    std::vector<InstalledPack> out;
    std::set<std::string> seen;
    listPackFolders(gamePath(gameDir, "mods/update/x64/dlcpacks"), seen, out, true);
    listPackFolders(gamePath(gameDir, "update/x64/dlcpacks"), seen, out, true);
    return out;
}

void indexRpf(const RpfReader& reader, const std::string& prefix, PackFiles& pack, int depth) {
    std::vector<RpfEntry> nested;
    std::vector<std::string> nestedPaths;
    reader.forEachFile([&](const std::string& path, const RpfEntry& entry) {
        const std::size_t slash = path.rfind('/');
        const std::string name = toLower(slash == std::string::npos ? path : path.substr(slash + 1));
        if (name.size() < 5) return;
        if (endsWith(name, ".ytd") || endsWith(name, ".yft")) {
            pack.files.emplace(name, prefix + path);
        } else if (endsWith(name, ".rpf") && entry.isFile() && depth < 3) {
            nested.push_back(entry);
            nestedPaths.push_back(path);
        }
    });
    for (std::size_t i = 0; i < nested.size(); ++i) {
        RpfReader child;
        if (!reader.openNested(nested[i], child) || child.isEncrypted()) continue;
        indexRpf(child, prefix + nestedPaths[i] + "/", pack, depth + 1);
    }
}

std::vector<PackFiles> indexInstalledPacks(const std::filesystem::path& gameDir) {
    return indexInstalledPacks(gameDir, installedPackFolders(gameDir));
}

std::vector<PackFiles> indexInstalledPacks(const std::filesystem::path& gameDir, const std::vector<InstalledPack>& packs) {
    std::vector<PackFiles> out;
    for (const InstalledPack& p : packs) {
        if (toLower(p.name).rfind("vintrel_", 0) == 0) continue;
        const std::filesystem::path dlc = p.folder / "dlc.rpf";
        if (!isRegularFile(dlc)) continue;
        RpfReader reader;
        if (!reader.open(dlc) || reader.isEncrypted()) continue;
        std::string rel = dlc.lexically_relative(gameDir).generic_string();
        if (rel.empty() || rel[0] == '.') continue;
        PackFiles pack;
        pack.name = p.name;
        pack.dlcRpf = rel;
        indexRpf(reader, "", pack, 0);
        if (!pack.files.empty()) out.push_back(std::move(pack));
    }
    return out;
}

}  // namespace installer
