/*
 * Builds small game folders on disk and reads them back. The XML text made from the list lines
 * goes into an archive through RpfBuilder, makeGameFolder puts that archive beside a stub
 * executable, and RpfReader gets the text out again. treeContents turns a whole folder into a
 * sorted list, so the states before and after an operation can be compared directly.
 */
#include "game_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "rpf_fixture.h"
#include "rpf/rpf_reader.h"

namespace testsupport {

std::string dlclistXml(const std::vector<std::string>& lines) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SMandatoryPacksData>\n  <Paths>\n";
    // Lines go in without XML escaping, so a caller passes "&amp;" where the text should hold "&".
    for (const auto& l : lines) out += "    <Item>" + l + "</Item>\n";
    out += "  </Paths>\n</SMandatoryPacksData>\n";
    return out;
}

std::filesystem::path writeUpdateRpf(const std::filesystem::path& file, const std::string& dlclist, bool encrypted) {
    RpfBuilder b;
    b.file("common/data/dlclist.xml", dlclist);
    b.file("common/data/levels/gta5/readme.txt", std::string_view("filler"));
    if (encrypted) b.encryption(0x0FEFFFFFu);
    return b.build().writeTo(file);
}

std::string dlclistInArchive(const std::filesystem::path& archive) {
    RpfReader r;
    if (!r.open(archive)) return {};
    std::vector<std::uint8_t> bytes;
    if (!r.readFile("common/data/dlclist.xml", bytes)) return {};
    return std::string(bytes.begin(), bytes.end());
}

void makeGameFolder(const std::filesystem::path& game, const std::vector<std::string>& lines) {
    std::filesystem::create_directories(game / "update");
    std::ofstream(game / "GTA5.exe") << "MZ";
    writeUpdateRpf(game / "update" / "update.rpf", dlclistXml(lines));
}

std::vector<std::pair<std::string, std::string>> treeContents(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    // Errors go to `ec` and end the walk instead of throwing: a folder that can't be opened gives
    // an empty list, just as an empty folder does.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = it->path().lexically_relative(folder).generic_string();
        // Links are tested first because is_regular_file() follows them and would list a link as a
        // copy of its target.
        if (it->is_symlink()) {
            out.emplace_back(rel, "->" + std::filesystem::read_symlink(it->path()).string());
        } else if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            out.emplace_back(rel, std::string(std::istreambuf_iterator<char>(in), {}));
        } else if (it->is_directory()) {
            // The trailing slash tells a folder from an empty file and lets empty folders show up
            // in a comparison.
            out.emplace_back(rel + "/", "");
        }
    }
    // Directory order is unspecified, so equal trees compare equal only once sorted.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testsupport
