/*
 * Lists which .ytd and .yft files each installed add-on pack holds and where they lie inside its
 * dlc.rpf. Each usable archive is opened and walked by `indexRpf`, which calls itself for archives
 * within archives. Packs that cannot be read or yield nothing are left out without an error.
 */
#include "install/pack_index.h"

#include "foundation/helpers.h"
#include "install/addon_packs.h"
#include "install/dlclist.h"
#include "rpf/rpf_reader.h"

namespace installer {
namespace {

bool endsWith(const std::string& s, const char* suffix) {
    const std::string p(suffix);
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

}  // namespace

// Keys are lower-case file names; values keep the path's own case behind `prefix`. Nested archives
// are opened after this level's walk.
void indexRpf(const RpfReader& reader, const std::string& prefix, PackFiles& pack, int depth) {
    std::vector<RpfEntry> nested;
    std::vector<std::string> nestedPaths;
    reader.forEachFile([&](const std::string& path, const RpfEntry& entry) {
        const std::size_t slash = path.rfind('/');
        const std::string name = toLower(slash == std::string::npos ? path : path.substr(slash + 1));
        // The shortest useful name has five characters, such as "a.ytd".
        if (name.size() < 5) return;
        if (endsWith(name, ".ytd") || endsWith(name, ".yft")) {
            pack.files.emplace(name, prefix + path);
        } else if (endsWith(name, ".rpf") && entry.isFile() && depth < 3) {
            // `depth` is 0 for dlc.rpf, so archives are followed three levels down.
            nested.push_back(entry);
            nestedPaths.push_back(path);
        }
    });
    for (std::size_t i = 0; i < nested.size(); ++i) {
        RpfReader child;
        if (!reader.openNested(nested[i], child) || child.isEncrypted()) continue;
        // The archive's path becomes a folder: "x64/a.rpf/car.yft".
        indexRpf(child, prefix + nestedPaths[i] + "/", pack, depth + 1);
    }
}

std::vector<PackFiles> indexInstalledPacks(const std::filesystem::path& gameDir) {
    return indexInstalledPacks(gameDir, listAddonPacks(gameDir));
}

std::vector<PackFiles> indexInstalledPacks(const std::filesystem::path& gameDir, const std::vector<AddonPack>& packs) {
    std::vector<PackFiles> out;
    for (const AddonPack& p : packs) {
        if (!p.hasDlcRpf || p.dlcRpfEncrypted) continue;
        if (toLower(p.name).rfind("vintrel_", 0) == 0) continue;
        const std::filesystem::path dlc = gamePath(p.folder, "dlc.rpf");
        RpfReader reader;
        if (!reader.open(dlc) || reader.isEncrypted()) continue;
        std::string rel = dlc.lexically_relative(gameDir).generic_string();
        // A relative path starting with "..", for a pack outside the game folder, is skipped.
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
