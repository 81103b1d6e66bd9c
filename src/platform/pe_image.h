#pragma once
// A reader of Windows executables and DLLs (the PE format), written for this
// platform where no loader reads them: the headers, the section table, the
// mapping of relative virtual addresses to file offsets, the fixed part of
// the version resource (what VerQueryValue gives for "\") and its strings
// (what it gives for "\StringFileInfo\<language><code page>\<name>").
//
// Every field is read through PeBytes, which checks each offset and length
// against the size of the data with 64-bit arithmetic before it reads; a
// field outside the data is a failed read, never a read out of bounds. The
// data is either a block in memory or an open file read with pread, so a large
// executable is not read whole to learn its version.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace platform {

// The bytes of a PE file: a memory block or an open file.
class PeBytes {
public:
    PeBytes(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
    // Reads from an open descriptor of `size` bytes (not owned).
    PeBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::uint64_t size() const { return size_; }
    // True when [offset, offset + length) lies inside the data.
    bool contains(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    bool read(std::uint64_t offset, void* out, std::size_t length) const;
    bool u8(std::uint64_t offset, std::uint8_t& out) const { return read(offset, &out, 1); }
    bool u16(std::uint64_t offset, std::uint16_t& out) const;
    bool u32(std::uint64_t offset, std::uint32_t& out) const;
    bool u64(std::uint64_t offset, std::uint64_t& out) const;
    // The memory block, or null for a file.
    const std::uint8_t* memory() const { return data_; }

private:
    const std::uint8_t* data_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct PeSection {
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t sizeOfRawData = 0;
    std::uint32_t pointerToRawData = 0;
};

// Outcome of reading the headers.
enum class PeResult {
    ok,
    notPe,    // no "MZ", no "PE\0\0", or an optional header of an unknown kind
    damaged,  // a field outside the data, or a limit broken
};

struct PeHeaders {
    std::uint64_t peOffset = 0;
    std::uint16_t sectionCount = 0;
    std::uint16_t optionalHeaderSize = 0;
    std::uint64_t optionalHeader = 0;  // file offset
    std::uint16_t magic = 0;           // 0x10B (PE32) or 0x20B (PE32+)
    std::uint64_t rvaCountOffset = 0;  // NumberOfRvaAndSizes, relative to the optional header
    std::uint32_t rvaCount = 0;
    std::vector<PeSection> sections;  // filled by readPeSections
};

// The headers up to NumberOfRvaAndSizes: "MZ", the PE offset at 60, "PE\0\0",
// section count, optional header size and magic. Fewer than 64 bytes, a wrong
// signature or magic: notPe; a field beyond the data after the signatures: damaged.
PeResult readPeHeaders(const PeBytes& bytes, PeHeaders& out);

// Whether data directory `index` lies inside the optional header and the
// directory count covers it.
bool peHasDirectory(const PeHeaders& headers, unsigned index);

// Address and size of data directory `index`; false when it lies outside the
// data (or outside the optional header).
bool peDirectory(const PeBytes& bytes, const PeHeaders& headers, unsigned index, std::uint32_t& rva,
                 std::uint32_t& size);

// The section table: 1 to 96 sections, each entry inside the data, else damaged.
PeResult readPeSections(const PeBytes& bytes, PeHeaders& headers);

// The section whose range (VirtualAddress for max(VirtualSize, SizeOfRawData)
// bytes) holds `rva`, the first one in table order; nullptr when none does.
const PeSection* peSectionOf(const PeHeaders& headers, std::uint64_t rva);

// Maps `length` bytes at `rva` to a file offset: they must lie inside the raw
// data of the section that holds `rva` and inside the data.
bool peMapRange(const PeBytes& bytes, const PeHeaders& headers, std::uint64_t rva, std::uint64_t length,
                std::uint64_t& fileOffset);

// The file version of the fixed version information: the four 16-bit numbers,
// most significant first. None when the file has no readable version resource.
std::optional<std::array<std::uint16_t, 4>> peFileVersion(const PeBytes& bytes);

// The same for a file on disk (links followed, as the system's version query
// does); none when it cannot be opened or read.
std::optional<std::array<std::uint16_t, 4>> peFileVersionOfFile(const std::filesystem::path& path);

// The string `key` (such as u"InternalName") of the version resource, for the
// first language and code page pair of "\VarFileInfo\Translation", as UTF-8
// (unpaired surrogates become U+FFFD). Keys compare without regard to ASCII
// case, as the system's query does. Empty when the file has no version
// resource, no translation of at least 4 bytes, no such table or string, or a
// value of length 0; every node of the block is checked against the extent of
// its parent, so a damaged block gives the empty text.
std::string peVersionString(const PeBytes& bytes, std::u16string_view key);

// The same for a file on disk: opened once (O_NONBLOCK, links followed), only
// a regular file is read.
std::string peVersionStringOfFile(const std::filesystem::path& path, std::u16string_view key);

}  // namespace platform
