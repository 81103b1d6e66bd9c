/*
 * Turns a PackSpec into archive bytes held in memory, and writePack() puts them on disk as
 * dlc.rpf. The switches of the spec are independent, so a test can leave out or alter one part of
 * a pack at a time.
 */
#include "support/pack_fixture.h"

#include <cctype>

namespace testsupport {

std::string vehiclesMetaXml(const std::vector<std::string>& models) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CVehicleModelInfo__InitDataList>\n  <InitDatas>\n";
    for (const std::string& m : models) {
        std::string upper = m;
        // The cast to unsigned char is needed because toupper() is undefined for negative values,
        // which a plain char can hold. "adder" becomes "ADDER".
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out += "    <Item type=\"CVehicleModelInfo__InitData\">\n      <modelName>" + m + "</modelName>\n      <gameName>" +
               upper + "</gameName>\n      <handlingId>" + upper + "</handlingId>\n    </Item>\n";
    }
    out += "  </InitDatas>\n</CVehicleModelInfo__InitDataList>\n";
    return out;
}

Bytes packRpf(const PackSpec& spec) {
    RpfBuilder b;
    if (spec.contentXml) b.file("content.xml", std::string_view("<?xml version=\"1.0\"?><CDataFileMgr__ContentsOfDataFileXml/>"));
    // Listed models win over metaFile = false; the file is missing only when the flag is off and
    // the list is empty.
    if (spec.metaFile || !spec.metaModels.empty()) {
        const std::string meta = vehiclesMetaXml(spec.metaModels);
        if (spec.compressed)
            b.compressedFile("common/data/vehicles.meta", bytesOf(meta));
        else
            b.file("common/data/vehicles.meta", meta);
    }
    if (spec.handlingMeta) b.file("common/data/handling.meta", std::string_view("<CHandlingDataMgr/>"));
    if (!spec.nestedFiles.empty()) {
        RpfBuilder nested;
        for (const std::string& f : spec.nestedFiles) nested.file(f, std::string_view("model"));
        b.file("x64/vehicles.rpf", nested.build().bytes);
    }
    // Set on the outer builder only; the nested archive was already built to bytes above.
    if (spec.encrypted) b.encryption(0x0FEFFFFFu);
    return b.build().bytes;
}

std::filesystem::path writePack(const std::filesystem::path& folder, const PackSpec& spec) {
    RpfImage image;
    image.bytes = packRpf(spec);
    image.writeTo(folder / "dlc.rpf");
    return folder;
}

}  // namespace testsupport
