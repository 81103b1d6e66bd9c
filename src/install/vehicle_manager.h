#pragma once
// The add-on vehicle packs of one game folder and its effective dlclist.xml.
#include <filesystem>
#include <string_view>

#include "install/dlclist.h"

class VehicleManager {
public:
    explicit VehicleManager(std::filesystem::path gameDir);

    std::filesystem::path gameDir;
    std::filesystem::path modsDir;  // <game>/mods
    DlcList dlcList;

    // Reads the game folder's effective dlclist.xml, first match wins:
    // mods/update/update.rpf/common/data/dlclist.xml and
    // mods/common/data/dlclist.xml as loose files (one that exists but does
    // not parse ends the search), then common/data/dlclist.xml inside
    // mods/update/update.rpf and inside update/update.rpf (encrypted archives
    // and archives without it are passed over).
    static bool readDlcList(const std::filesystem::path& gameDir, DlcList& list);

    // The loose dlclist.xml to use: the first that exists of
    // <mods>/update/update.rpf/common/data/dlclist.xml,
    // <mods>/common/data/dlclist.xml and
    // <game>/update/update.rpf/common/data/dlclist.xml, else the first.
    std::filesystem::path looseDlcListPath() const;
    // Fills dlcList from the loose list when there is one, else the effective list.
    bool loadDlcList();
    // <mods>/update/x64/dlcpacks when it exists, else <game>/update/x64/dlcpacks.
    std::filesystem::path dlcpacksDir() const;
};
