#include "rpf/rpf_replace.h"


#include <cerrno>
#include <system_error>

#include "foundation/message.h"
#include "platform/fd.h"
#include "platform/pathrules.h"
#include "rpf/rpf_reader.h"

namespace fs = std::filesystem;

namespace rpf {
namespace {

// The first block new data may not start at: bit 23 of a block marks a
// resource, and a binary entry at block 0x7FFFFF spells the folder mark.
constexpr std::uint64_t kMaxBlock = 0x7FFFFF;

// Writes `count` zero bytes at `offset` in pieces.
std::error_code writeZeros(FileLayer& layer, int fd, std::uint64_t offset, std::uint64_t count) {
    static const std::uint8_t kZeros[512] = {};
    if (count == 0) return {};
    // Padding never exceeds 511 bytes here.
    return layer.writeAt(fd, offset, kZeros, static_cast<std::size_t>(count));
}

}  // namespace

bool replaceInPlace(const fs::path& archive, std::string_view path, const std::vector<std::uint8_t>& data,
                    std::string& error, FileLayer* layerArg) {
    FileLayer& layer = layerArg ? *layerArg : systemFileLayer();
    auto fail = [&error](std::string text) {
        error = std::move(text);
        return false;
    };
    error.clear();

    if (data.empty() || data.size() > 0xFFFFFFFFull) return fail(trUtf8("Invalid file size"));
    std::vector<std::string> segments;
    if (!splitPath(path, segments)) return fail(trUtf8("Invalid path in the archive: ") + std::string(path));

    // Find the entry in the flat table through the folders' child ranges.
    std::size_t index = 0;
    {
        RpfReader reader;
        if (!reader.open(archive)) return fail(trUtf8("Could not open the archive ") + archive.string());
        if (reader.isEncrypted())
            return fail(trUtf8("The archive ") + archive.string() + trUtf8(" is encrypted and cannot be changed"));
        const auto& entries = reader.entries();
        const std::string notFound = std::string(path) + trUtf8(" does not exist in the archive");
        for (const auto& segment : segments) {
            if (index >= entries.size() || !entries[index].isFolder()) return fail(notFound);
            const std::string wanted = platform::asciiLower(segment);
            const std::uint64_t first = entries[index].offset;
            const std::uint64_t end = first + entries[index].size;
            bool found = false;
            for (std::uint64_t j = first; j < end && j < entries.size(); ++j) {
                if (platform::asciiLower(entries[j].name()) == wanted) {
                    index = static_cast<std::size_t>(j);
                    found = true;
                    break;
                }
            }
            if (!found) return fail(notFound);
        }
        if (!entries[index].isFile())
            return fail(std::string(path) + trUtf8(" is not a regular file and cannot be replaced in place"));
    }

    std::error_code ec;
    const std::uint64_t oldSize = fs::file_size(archive, ec);
    if (ec) return fail(trUtf8("Could not read the size of the archive"));
    const std::uint64_t block = (oldSize + 511) / 512;
    if (block >= kMaxBlock) return fail(trUtf8("The archive is too large to be extended"));

    platform::UniqueFd fd;
    if (layer.openReadWrite(archive, fd))
        return fail(trUtf8("Could not open the archive for writing (is another program using it?)"));
    const std::uint64_t entryOffset = (std::uint64_t(index) + 1) * 16;
    std::uint8_t oldEntry[16];
    if (!platform::preadExact(fd.get(), oldEntry, sizeof oldEntry, entryOffset))
        return fail(trUtf8("Could not read the archive's entry table"));

    // The new data past the old end, on disk before anything points at it.
    const std::uint64_t dataOffset = block * 512;
    const std::uint64_t tail = (512 - data.size() % 512) % 512;
    bool ok = !writeZeros(layer, fd.get(), oldSize, dataOffset - oldSize) &&
              !layer.writeAt(fd.get(), dataOffset, data.data(), data.size()) &&
              !writeZeros(layer, fd.get(), dataOffset + data.size(), tail) && !layer.sync(fd.get());

    if (ok) {
        std::uint8_t entry[16] = {};
        const std::uint64_t word = std::uint64_t(oldEntry[0] | oldEntry[1] << 8) | block << 40;
        for (int i = 0; i < 8; ++i) entry[i] = std::uint8_t(word >> (8 * i));
        const std::uint32_t size = static_cast<std::uint32_t>(data.size());
        for (int i = 0; i < 4; ++i) entry[8 + i] = std::uint8_t(size >> (8 * i));
        ok = !layer.writeAt(fd.get(), entryOffset, entry, sizeof entry) && !layer.sync(fd.get());
    }
    if (ok) {
        RpfReader check;
        std::vector<std::uint8_t> back;
        if (check.open(archive) && check.readFile(path, back) && back == data) {
            layer.close(fd);
            return true;
        }
    }

    // Put the old entry back and flush it before the file is cut back (an
    // entry that reaches past the end must never be what a crash leaves);
    // then cut and flush again. Every step is checked.
    bool restored = fd.valid() || !layer.openReadWrite(archive, fd);
    restored = restored && !layer.writeAt(fd.get(), entryOffset, oldEntry, sizeof oldEntry);
    restored = restored && !layer.sync(fd.get());
    restored = restored && !layer.truncate(fd.get(), oldSize);
    restored = restored && !layer.sync(fd.get());
    if (fd.valid()) layer.close(fd);
    if (restored) return fail(trUtf8("Could not write to the archive - it has been restored"));
    return fail(trUtf8("Could not write to the archive, and it could not be restored to its previous state: ") +
                archive.string());
}

}  // namespace rpf
