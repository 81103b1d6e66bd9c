#pragma once
// Resource checks of RPF7 archives.
//
// A resource ("RSC7") is stored as a 16-byte header followed by one raw
// deflate stream of its system pages and then its graphics pages. Its two
// flags words declare how many bytes those pages take; these checks inflate
// the stream into a small throw-away window and compare the count with the
// declaration. Memory stays fixed (a 256 KiB input buffer and a 32 KiB
// window) and a stream that runs on is given up 16 MiB past its declared size.
//
// The integrity check of a whole archive (RpfReader::integrityReport) and the
// per-entry checks (RpfReader::checkResource, RpfReader::checkEntryData) are
// members of RpfReader, declared in rpf/rpf_reader.h.
#include <cstddef>
#include <cstdint>
#include <functional>

// Magic of a resource header: the bytes "RSC7".
inline constexpr std::uint32_t kRsc7Magic = 0x37435352u;

// Sizes found by a resource check.
struct RpfResourceSizes {
    std::uint64_t declared = 0;  // size declared by the system and graphics flags
    std::uint64_t actual = 0;    // bytes that inflating produced
    bool atLeast = false;        // inflating was stopped early: actual is a lower bound
};

// Verdict of a resource check.
enum class RpfResourceCheck : int {
    Ok = 0,           // inflates to exactly the declared size
    Undecodable = 1,  // cannot be inflated, or cannot be checked at all
    LessData = 2,     // inflates to fewer bytes than declared
    MoreData = 3,     // inflates to more bytes than declared (or was stopped past the limit)
};

// Bytes declared by one flags word (64-bit arithmetic; bits 28-31 unused).
std::uint64_t rpfFlagsSize(std::uint32_t flags);

// size(systemFlags) + size(graphicsFlags).
std::uint64_t rpfDeclaredSize(std::uint32_t systemFlags, std::uint32_t graphicsFlags);

// Supplies the next bytes of a deflate stream into buf (at most capacity bytes)
// and returns how many it wrote; 0 means the stream's bytes are exhausted.
using RpfByteSource = std::function<std::size_t(std::uint8_t* buf, std::size_t capacity)>;

// Inflates the raw deflate stream that `source` yields and counts its bytes
// against the flags' declared size. The source is asked for pieces of up to
// 256 KiB. `sizes` may be null; when given it is filled.
RpfResourceCheck rpfInflateResource(const RpfByteSource& source, std::uint32_t systemFlags,
                                    std::uint32_t graphicsFlags, RpfResourceSizes* sizes);

// Checks a resource file held in memory (header included). The magic is not
// tested: the caller does that. Undecodable when data is null or size < 17.
RpfResourceCheck rpfCheckLooseResource(const std::uint8_t* data, std::size_t size,
                                       RpfResourceSizes* sizes);
