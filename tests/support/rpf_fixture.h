#pragma once
// Hand-made RPF7 archives for tests.
//
// RpfBuilder lays out a small archive the way the game's archives look: the
// root folder first, folders' children consecutive and (by default) sorted by
// name as bytes, entries in breadth-first order, names once each in a name
// table padded to 16 bytes, file data on 512-byte blocks after the tables.
// build() returns an RpfImage: the bytes plus the index of every entry, with
// small setters to break the result on purpose (a word of an entry, a header
// field, bytes anywhere).
//
// This builder is written from the format alone and shares nothing with the
// program's own archive writer, so each can be tested against the other.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text);
// Raw deflate (no zlib header) of `plain`.
Bytes rawDeflate(const Bytes& plain, int level = 6);
// A resource file: "RSC7", version, system flags, graphics flags, then
// `stream` as it is (normally a raw deflate stream of the pages).
Bytes resourceWithStream(std::uint32_t systemFlags, std::uint32_t graphicsFlags, const Bytes& stream,
                         std::uint32_t version = 2);
// A resource file whose stream is the raw deflate of `pages`.
Bytes makeResource(std::uint32_t systemFlags, std::uint32_t graphicsFlags, const Bytes& pages,
                   std::uint32_t version = 2);

// One entry as its four words.
using RpfWords = std::array<std::uint32_t, 4>;
RpfWords rpfFolderWords(std::uint32_t nameOffset, std::uint32_t firstChild, std::uint32_t childCount);
RpfWords rpfFileWords(std::uint32_t nameOffset, std::uint32_t compressedSize, std::uint32_t block,
                      std::uint32_t uncompressedSize, std::uint32_t encrypted = 0);
RpfWords rpfResourceWords(std::uint32_t nameOffset, std::uint32_t storedSize, std::uint32_t block,
                          std::uint32_t systemFlags, std::uint32_t graphicsFlags);

// Archive bytes and where each entry ended up.
struct RpfImage {
    Bytes bytes;
    std::vector<std::string> paths;  // entry index -> path ("" for the root)

    std::size_t indexOf(std::string_view path) const;  // aborts the test program when missing
    std::uint64_t entryPos(std::size_t index) const { return 16 + 16 * static_cast<std::uint64_t>(index); }
    std::uint32_t word(std::size_t index, int w) const;
    void setWord(std::size_t index, int w, std::uint32_t value);
    void setWords(std::size_t index, const RpfWords& words);
    // Header fields: 0 magic, 1 entry count, 2 name table size, 3 encryption.
    void setHeader(int field, std::uint32_t value);
    std::uint32_t header(int field) const;
    // Writes `data` at `offset`, growing the image with zeros as needed.
    void put(std::uint64_t offset, const Bytes& data);
    std::uint32_t u32At(std::uint64_t offset) const;
    void setU32At(std::uint64_t offset, std::uint32_t value);
    // Writes the image to a file (creating folders) and returns the path.
    std::filesystem::path writeTo(const std::filesystem::path& file) const;
};

// An archive made from the given entry words and name table bytes exactly
// (no padding, no data); data can be added with RpfImage::put.
RpfImage rpfRaw(const std::vector<RpfWords>& entries, std::string_view names,
                std::uint32_t encryption = 0x4E45504Fu);

class RpfBuilder {
public:
    RpfBuilder& folder(std::string path);
    // A binary file stored as it is.
    RpfBuilder& file(std::string path, Bytes data);
    RpfBuilder& file(std::string path, std::string_view text) { return file(std::move(path), bytesOf(text)); }
    // A binary file stored as raw deflate of `plain`.
    RpfBuilder& compressedFile(std::string path, const Bytes& plain);
    // A binary file marked encrypted (its bytes are stored as given).
    RpfBuilder& encryptedFile(std::string path, Bytes data);
    // A resource entry; its flags are taken from the resource header (bytes
    // 8-15) unless given.
    RpfBuilder& resource(std::string path, Bytes rsc);
    RpfBuilder& resource(std::string path, Bytes rsc, std::uint32_t systemFlags, std::uint32_t graphicsFlags);
    RpfBuilder& encryption(std::uint32_t word);
    // Keep children in the order they were added instead of sorting them.
    RpfBuilder& keepOrder();

    RpfImage build() const;

private:
    struct Item {
        std::string path;
        int kind = 1;  // 0 folder, 1 file, 2 resource
        Bytes data;
        bool compressed = false;
        std::uint32_t uncompressedSize = 0;
        bool encrypted = false;
        std::uint32_t systemFlags = 0, graphicsFlags = 0;
    };
    std::vector<Item> items_;
    std::uint32_t encryption_ = 0x4E45504Fu;  // "OPEN"
    bool sorted_ = true;
};

}  // namespace testsupport
