#pragma once
// The reference of the pack benchmarks: the archive reader alone, each dlc.rpf
// of a dlcpacks folder opened and its vehicles.meta entries parsed with
// libxml2. Returns the number of vehicles (items with a modelName) found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "install/vehicle_manager.h"  // lowerFileName
#include "rpf/rpf_reader.h"
#include "rpf/xml_document.h"

inline std::size_t packReference(const std::filesystem::path& dlcpacks) {
    std::size_t vehicles = 0;
    std::vector<std::filesystem::path> folders;
    for (const auto& e : std::filesystem::directory_iterator(dlcpacks)) folders.push_back(e.path());
    std::sort(folders.begin(), folders.end());
    for (const std::filesystem::path& folder : folders) {
        RpfReader reader;
        if (!reader.open(folder / "dlc.rpf") || reader.isEncrypted()) continue;
        std::vector<RpfEntry> metas;
        reader.forEachFile([&](const std::string& path, const RpfEntry& entry) {
            if (lowerFileName(path) == "vehicles.meta") metas.push_back(entry);
        });
        std::vector<std::uint8_t> bytes;
        for (const RpfEntry& entry : metas) {
            if (!reader.readFileData(entry, bytes)) continue;
            xml::Document doc;
            if (!doc.parse({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) continue;
            for (xml::Element init = doc.root().firstChild(); init; init = init.nextSibling())
                for (xml::Element item = init.firstChild(); item; item = item.nextSibling())
                    if (!item.child("modelName").firstText().empty()) ++vehicles;
        }
    }
    return vehicles;
}
