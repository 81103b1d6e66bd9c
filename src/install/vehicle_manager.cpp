#include "install/vehicle_manager.h"

#include <sys/stat.h>

#include <vector>

#include "rpf/rpf_reader.h"

namespace {

constexpr std::string_view kInnerDlcList = "common/data/dlclist.xml";

// A regular file, links followed.
bool isRegularFollowed(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

VehicleManager::VehicleManager(std::filesystem::path game) : gameDir(std::move(game)) {
    modsDir = gamePath(gameDir, "mods");
}

bool VehicleManager::readDlcList(const std::filesystem::path& gameDir, DlcList& list) {
    for (const char* rel : {"mods/update/update.rpf/common/data/dlclist.xml", "mods/common/data/dlclist.xml"}) {
        const std::filesystem::path loose = gamePath(gameDir, rel);
        if (isRegularFollowed(loose)) return list.loadFromFile(loose);
    }
    for (const char* rel : {"mods/update/update.rpf", "update/update.rpf"}) {
        const std::filesystem::path archive = gamePath(gameDir, rel);
        if (!isRegularFollowed(archive)) continue;
        RpfReader reader;
        if (!reader.open(archive) || reader.isEncrypted()) continue;
        std::vector<std::uint8_t> bytes;
        if (!reader.readFile(kInnerDlcList, bytes)) continue;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return list.loadFromMemory(text, archive / "common" / "data" / "dlclist.xml");
    }
    return false;
}

std::filesystem::path VehicleManager::looseDlcListPath() const {
    const std::filesystem::path candidates[] = {
        gamePath(modsDir, "update/update.rpf/common/data/dlclist.xml"),
        gamePath(modsDir, "common/data/dlclist.xml"),
        gamePath(gameDir, "update/update.rpf/common/data/dlclist.xml"),
    };
    for (const auto& c : candidates)
        if (existsAny(c)) return c;
    return candidates[0];
}

bool VehicleManager::loadDlcList() {
    const std::filesystem::path loose = looseDlcListPath();
    if (existsAny(loose)) return dlcList.loadFromFile(loose);
    return readDlcList(gameDir, dlcList);
}

std::filesystem::path VehicleManager::dlcpacksDir() const {
    const std::filesystem::path mods = gamePath(modsDir, "update/x64/dlcpacks");
    if (existsAny(mods)) return mods;
    return gamePath(gameDir, "update/x64/dlcpacks");
}
