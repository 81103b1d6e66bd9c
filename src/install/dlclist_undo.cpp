/*
 * Records the front of an archive, its header and entry table, together with the archive's length,
 * and later writes that front back and cuts the file to the old length. keepArchiveState has to
 * run before the first change, and restoreArchiveState works from the record it leaves. A record
 * is a marker line, then lines for the relative path, the length and the table size, then the raw
 * table bytes. The drop functions delete records that are no longer wanted.
 */
#include "install/dlclist_undo.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/helpers.h"
#include "game/install_ledger.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "rpf/rpf_writer.h"

namespace installer {
namespace {

// restoreArchiveState refuses a record that does not begin with exactly this text, so a changed
// record layout needs a different marker.
constexpr const char* kMagic = "vintrel-dlclist-undo\t1\n";
// One 16-byte header and at most 2,000,000 entries of 16 bytes, 32,000,016 bytes in all. It bounds
// the memory used both when keeping and when restoring.
constexpr std::uint64_t kMaxTable = 16ull + 16ull * 2000000ull;

// Lowest byte first: 01 02 00 00 gives 1 + 2 * 256 = 513. Each byte is widened before its shift,
// so a high top byte does not run into the sign bit of an int.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The archive in the game folder, reached without following links.
platform::UniqueFd openArchive(const std::filesystem::path& gameDir, const std::string& rel, platform::Open how) {
    InstallLedger ledger(gameDir);
    // On restore the path comes from a record on disk, so it is resolved anew for each open.
    // Without a target the empty descriptor fails the callers' valid() test.
    const auto target = ledger.resolveTarget(rel);
    if (!target) return {};
    int err = 0;
    return platform::openPath(*target, how | platform::Open::noFollow, err);
}

}  // namespace

std::filesystem::path dlclistUndoPath(const std::filesystem::path& gameDir, const std::string& id) {
    if (!isValidLedgerId(id)) return {};
    return gameDir / ".vintrel" / "dlclist_undo" / (id + ".bin");
}

bool keepArchiveState(const std::filesystem::path& gameDir, const std::string& id,
                      const std::filesystem::path& archive) {
    const std::filesystem::path undo = dlclistUndoPath(gameDir, id);
    if (undo.empty()) return false;
    // The first state wins. A second write of the same installation would otherwise record an
    // archive that is already changed, and the undo would stop there.
    if (isRegularFile(undo)) return true;
    const std::string rel = archive.lexically_relative(gameDir).generic_string();
    // A path outside the game folder starts with ".." and is refused by its first character. A
    // line break would split the path over two lines of the record.
    if (rel.empty() || rel[0] == '.' || rel.find('\n') != std::string::npos) return false;
    platform::UniqueFd fd = openArchive(gameDir, rel, platform::Open::read);
    if (!fd.valid()) return false;
    platform::FileStatus st;
    unsigned char header[16];
    if (platform::statFd(fd.get(), st) != 0 || !platform::preadExact(fd.get(), header, sizeof header, 0)) return false;
    // The entry count is at byte 4 of the header: 3 entries give 16 + 48 = 64 bytes. The 64-bit
    // factor keeps a huge count from wrapping round to a small size.
    const std::uint64_t tableSize = 16ull + 16ull * le32(header + 4);
    if (tableSize > kMaxTable || tableSize > st.size) return false;
    std::string text = kMagic;
    text += rel + "\n" + std::to_string(st.size) + "\n" + std::to_string(tableSize) + "\n";
    const std::size_t at = text.size();
    text.resize(at + tableSize);
    if (!platform::preadExact(fd.get(), text.data() + at, tableSize, 0)) return false;
    std::error_code ec;
    std::filesystem::create_directories(undo.parent_path(), ec);
    if (ec) return false;
    return !platform::writeFileDurably(undo, text);
}

bool restoreArchiveState(const std::filesystem::path& gameDir, const std::string& id) {
    const std::filesystem::path undo = dlclistUndoPath(gameDir, id);
    if (undo.empty() || !isRegularFile(undo)) return false;
    std::string text;
    // The 4096 extra bytes leave room for the marker and the three text lines before the table.
    if (!readTextFile(undo, kMaxTable + 4096, text)) return false;
    if (text.rfind(kMagic, 0) != 0) return false;
    std::size_t pos = std::strlen(kMagic);
    // Takes the text up to the next line break and moves pos past it. After three calls pos stands
    // on the first table byte.
    auto line = [&](std::string& out) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) return false;
        out = text.substr(pos, nl - pos);
        pos = nl + 1;
        return true;
    };
    std::string rel, lengthText, tableText;
    if (!line(rel) || !line(lengthText) || !line(tableText)) return false;
    std::uint64_t oldLength = 0, tableSize = 0;
    try {
        oldLength = std::stoull(lengthText);
        tableSize = std::stoull(tableText);
    } catch (...) {
        return false;
    }
    // The rest of the record must be exactly the table, so a cut-off record is refused before the
    // archive is opened. At least 16 bytes are needed for the header comparison below.
    if (tableSize < 16 || text.size() - pos != tableSize || tableSize > oldLength) return false;
    const auto* table = reinterpret_cast<const unsigned char*>(text.data() + pos);
    platform::UniqueFd fd = openArchive(gameDir, rel, platform::Open::readWrite);
    if (!fd.valid()) return false;
    platform::FileStatus st;
    unsigned char header[16];
    if (platform::statFd(fd.get(), st) != 0 || st.size < oldLength ||
        !platform::preadExact(fd.get(), header, sizeof header, 0) || std::memcmp(header, table, sizeof header) != 0)
        return false;
    rpf::FileLayer& layer = rpf::systemFileLayer();
    // The old table is flushed before the file is cut. In the other order a crash could leave an
    // entry that points at data already gone.
    if (layer.writeAt(fd.get(), 0, table, tableSize) || layer.sync(fd.get())) return false;
    return !layer.truncate(fd.get(), oldLength) && !layer.sync(fd.get());
}

void dropArchiveState(const std::filesystem::path& gameDir, const std::string& id) {
    const std::filesystem::path undo = dlclistUndoPath(gameDir, id);
    if (undo.empty()) return;
    std::error_code ec;
    std::filesystem::remove(undo, ec);
    std::filesystem::remove(undo.parent_path(), ec);  // only when empty
}

void dropArchiveStatesExcept(const std::filesystem::path& gameDir, const std::vector<std::string>& ids) {
    const std::filesystem::path folder = gameDir / ".vintrel" / "dlclist_undo";
    // Collected first and deleted after the loop, because dropArchiveState may remove the very
    // folder being walked. A missing folder sets ec, and the loop does not run.
    std::vector<std::string> drop;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::filesystem::path name = it->path().filename();
        if (name.extension() != ".bin") continue;
        const std::string id = name.stem().string();
        if (isValidLedgerId(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) drop.push_back(id);
    }
    for (const std::string& id : drop) dropArchiveState(gameDir, id);
}

}  // namespace installer
