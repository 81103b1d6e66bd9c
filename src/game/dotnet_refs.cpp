/*
 * Reads the assembly references out of .NET files and reports those of a game's plugins that no
 * searched folder can satisfy. A file is loaded whole into memory, its PE headers lead to the CLI
 * header and from there to the metadata, and the table stream is walked until the Assembly and
 * AssemblyRef rows are located. The checks then search an ordered list of folders for each
 * referenced name and compare the version of the first file found with the one wanted. One folder
 * index is shared by all plugins of a collection run, so its answers reflect the folders as they
 * were when first listed.
 */
#include "game/dotnet_refs.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/helpers.h"
#include "game/gamedir.h"
#include "platform/fs.h"
#include "platform/fd.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/pe_image.h"

namespace {

// The CLI header's slot among the PE data directories; being the fifteenth, it exists only when
// the header declares at least 15 entries.
constexpr unsigned kCliDirectory = 14;
constexpr std::uint32_t kMetadataSignature = 0x424A5342;  // "BSJB"
constexpr unsigned kTableAssembly = 0x20;
constexpr unsigned kTableAssemblyRef = 0x23;

// The bytes are put together one by one, so neither the alignment of the pointer nor the byte
// order of the machine matters. The caller must have checked the range.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The length is compared with what remains after the offset, because offset + length could wrap
// around for values taken from a file. With size 100, offset 96 and length 4 pass, and offset 96
// with length 5 does not.
bool inside(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
}

using gamedir::entryIn;

// The result is computed from the path texts alone, without touching the disk, so both paths must
// be spelled from the same root.
std::string relativeTo(const std::filesystem::path& root, const std::filesystem::path& path) {
    // UTF-8 with "/" between the names, on every system.
    std::string text = platform::utf8OfPath(path.lexically_relative(root));
    if constexpr (std::filesystem::path::preferred_separator == '\\')
        std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The entries of the folders where the loaders look, each folder read once
// per check (not kept between checks), so that many references of many
// plugins do not list the same folders again for every name.
class FolderIndex {
public:
    // The entry of `folder` named `name` as the case resolver finds it: the
    // exact name, else the one entry equal to it without regard to ASCII case;
    // empty when there is none, or two that differ only in case.
    std::filesystem::path find(const std::filesystem::path& folder, const std::string& name) {
        // The index holds plain entry names only, so an empty name, a dot name or one with a
        // separator is handed to the general resolver instead.
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
            return entryIn(folder, name);
        // `added` is true only on the first request for a folder. A folder that cannot be listed
        // still gets an empty record, so later lookups there return nothing without trying again.
        auto [it, added] = folders_.try_emplace(platform::utf8OfPath(folder));
        Names& names = it->second;
        if (added) {
            std::error_code ec;
            // The error_code forms avoid exceptions; an error partway ends the loop and keeps the
            // names gathered so far.
            for (std::filesystem::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
                const std::string entry = platform::utf8OfPath(d->path().filename());
                names.exact.insert(entry);
                // Each entry is also filed under its lower-cased name, in a list, so that entries
                // differing only in case stay countable.
                names.folded[platform::asciiLower(entry)].push_back(entry);
            }
        }
        // The exact name must be tried first: with both "Foo.dll" and "foo.dll" present, asking
        // for "foo.dll" succeeds here, while "FOO.dll" finds two candidates below and gets an
        // empty path.
        if (names.exact.count(name)) return folder / platform::pathFromUtf8(name);
        const auto match = names.folded.find(platform::asciiLower(name));
        if (match == names.folded.end() || match->second.size() != 1) return {};
        return folder / platform::pathFromUtf8(match->second.front());
    }

private:
    struct Names {
        std::set<std::string> exact;
        std::map<std::string, std::vector<std::string>> folded;
    };
    // Keyed by the folder's path text as given, so two spellings of one folder are listed
    // separately.
    std::map<std::string, Names> folders_;
};

std::vector<ReferenceProblem> checkReferences(const std::filesystem::path& gameFolder,
                                              const std::filesystem::path& pluginFile,
                                              const std::vector<std::filesystem::path>& extraFolders,
                                              FolderIndex& index);

}  // namespace

bool isPlausibleAssemblyName(const std::string& name) {
    if (name.empty() || name.size() > 512) return false;
    for (const char ch : name) {
        // Without the cast, bytes of multi-byte UTF-8 characters could be negative where char is
        // signed, and would be rejected as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '/' || c == ':' || c == '\\') return false;
    }
    return true;
}

// Names matched here are not searched for in the game folder. The dot in "system." keeps a plugin
// called "SystemTools" from matching, while "uiautomation" has no dot and so covers every name
// that starts with it.
bool isFrameworkAssembly(const std::string& name) {
    const std::string lower = toLower(name);
    for (const char* exact : {"mscorlib", "netstandard", "system", "windowsbase", "presentationcore",
                              "presentationframework", "accessibility", "microsoft.csharp", "microsoft.visualbasic",
                              "system.runtime"})
        if (lower == exact) return true;
    for (const char* prefix : {"system.", "microsoft.win32.", "microsoft.visualbasic.", "microsoft.csharp.",
                               "presentationframework.", "uiautomation", "reachframework", "windowsformsintegration"})
        if (lower.rfind(prefix, 0) == 0) return true;
    return false;
}

std::string formatAssemblyVersion(const AssemblyVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
           std::to_string(v.revision);
}

// Gives the byte size of one row of `table`, where `s`, `g` and `b` are the widths of string, GUID
// and blob heap indexes. Row sizes are not stored in the file: they follow from the row counts of
// all tables, so `rows` must be filled completely before the first call. Tables above AssemblyRef
// are refused.
bool computeMetadataRowSizes(const std::array<std::uint32_t, 64>& rows, unsigned s, unsigned g, unsigned b,
                             unsigned table, std::uint32_t& size) {
    if (table > kTableAssemblyRef) return false;
    // A plain table index takes 2 bytes up to 65535 rows and 4 bytes from 65536 on.
    const auto idx = [&](unsigned t) -> std::uint32_t { return rows[t] < 65536 ? 2 : 4; };
    // An index into a list table goes through its pointer table when there is one.
    const auto listIdx = [&](unsigned t, unsigned ptr) { return rows[ptr] ? idx(ptr) : idx(t); };
    // A coded index keeps its low bits for a tag that names the target table, which leaves fewer
    // bits for the row. With 2 tag bits the limit is 1 << 14, so a largest target of 16383 rows
    // still gives 2 bytes and 16384 gives 4.
    const auto coded = [&](unsigned tagBits, std::initializer_list<unsigned> tables) -> std::uint32_t {
        std::uint32_t most = 0;
        for (unsigned t : tables) most = std::max(most, rows[t]);
        return most < (1u << (16 - tagBits)) ? 2 : 4;
    };
    const std::uint32_t typeDefOrRef = coded(2, {0x02, 0x01, 0x1B});
    const std::uint32_t hasConstant = coded(2, {0x04, 0x08, 0x17});
    // Five tag bits leave eleven for the row, so this index already widens at 2048 rows in any one
    // of the listed tables. Leaving a table out of a list could give a size that is too small and
    // shift every later table.
    const std::uint32_t hasCustomAttribute =
        coded(5, {0x06, 0x04, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x00, 0x0E, 0x17, 0x14, 0x11, 0x1A, 0x1B, 0x20, 0x23,
                  0x26, 0x27, 0x28, 0x2A, 0x2C, 0x2B});
    const std::uint32_t hasFieldMarshal = coded(1, {0x04, 0x08});
    const std::uint32_t hasDeclSecurity = coded(2, {0x02, 0x06, 0x20});
    const std::uint32_t memberRefParent = coded(3, {0x02, 0x01, 0x1A, 0x06, 0x1B});
    const std::uint32_t hasSemantics = coded(1, {0x14, 0x17});
    const std::uint32_t methodDefOrRef = coded(1, {0x06, 0x0A});
    const std::uint32_t memberForwarded = coded(1, {0x04, 0x06});
    const std::uint32_t customAttributeType = coded(3, {0x06, 0x0A});
    const std::uint32_t resolutionScope = coded(2, {0x00, 0x1A, 0x23, 0x01});
    // Each sum is the fixed-width columns plus the variable index widths. With 2-byte heap indexes
    // an Assembly row is 16 + 2 + 4 = 22 bytes and an AssemblyRef row 12 + 4 + 4 = 20.
    switch (table) {
        case 0x00: size = 2 + s + 3 * g; break;                                  // Module
        case 0x01: size = resolutionScope + 2 * s; break;                        // TypeRef
        case 0x02: size = 4 + 2 * s + typeDefOrRef + listIdx(0x04, 0x03) + listIdx(0x06, 0x05); break;  // TypeDef
        case 0x03: size = idx(0x04); break;                                      // FieldPtr
        case 0x04: size = 2 + s + b; break;                                      // Field
        case 0x05: size = idx(0x06); break;                                      // MethodPtr
        case 0x06: size = 8 + s + b + listIdx(0x08, 0x07); break;                // MethodDef
        case 0x07: size = idx(0x08); break;                                      // ParamPtr
        case 0x08: size = 4 + s; break;                                          // Param
        case 0x09: size = idx(0x02) + typeDefOrRef; break;                       // InterfaceImpl
        case 0x0A: size = memberRefParent + s + b; break;                        // MemberRef
        case 0x0B: size = 2 + hasConstant + b; break;                            // Constant
        case 0x0C: size = hasCustomAttribute + customAttributeType + b; break;   // CustomAttribute
        case 0x0D: size = hasFieldMarshal + b; break;                            // FieldMarshal
        case 0x0E: size = 2 + hasDeclSecurity + b; break;                        // DeclSecurity
        case 0x0F: size = 6 + idx(0x02); break;                                  // ClassLayout
        case 0x10: size = 4 + idx(0x04); break;                                  // FieldLayout
        case 0x11: size = b; break;                                              // StandAloneSig
        case 0x12: size = idx(0x02) + listIdx(0x14, 0x13); break;                // EventMap
        case 0x13: size = idx(0x14); break;                                      // EventPtr
        case 0x14: size = 2 + s + typeDefOrRef; break;                           // Event
        case 0x15: size = idx(0x02) + listIdx(0x17, 0x16); break;                // PropertyMap
        case 0x16: size = idx(0x17); break;                                      // PropertyPtr
        case 0x17: size = 2 + s + b; break;                                      // Property
        case 0x18: size = 2 + idx(0x06) + hasSemantics; break;                   // MethodSemantics
        case 0x19: size = idx(0x02) + 2 * methodDefOrRef; break;                 // MethodImpl
        case 0x1A: size = s; break;                                              // ModuleRef
        case 0x1B: size = b; break;                                              // TypeSpec
        case 0x1C: size = 2 + memberForwarded + s + idx(0x1A); break;            // ImplMap
        case 0x1D: size = 4 + idx(0x04); break;                                  // FieldRVA
        case 0x1E: size = 8; break;                                              // EncLog
        case 0x1F: size = 4; break;                                              // EncMap
        case 0x20: size = 16 + b + 2 * s; break;                                 // Assembly
        case 0x21: size = 4; break;                                              // AssemblyProcessor
        case 0x22: size = 12; break;                                             // AssemblyOS
        case 0x23: size = 12 + 2 * b + 2 * s; break;                             // AssemblyRef
        default: return false;
    }
    return true;
}

// Follows the string index stored at `pos` in the table stream into the string heap. Any failure
// also clears `inRange`, and `out` is left unchanged.
bool readStringHeapEntry(MetadataReader& r, std::uint64_t pos, std::string& out) {
    if (!inside(r.tablesSize, pos, r.stringIndexSize)) {
        r.inRange = false;
        return false;
    }
    const std::uint64_t index = r.stringIndexSize == 4 ? le32(r.tables + pos) : le16(r.tables + pos);
    if (index >= r.stringsSize) {
        r.inRange = false;
        return false;
    }
    const std::uint8_t* start = r.strings + index;
    // The search for the terminator is bounded by the heap's end, so a last string without a zero
    // byte is a failure and is not read past the heap.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(start, 0, r.stringsSize - index));
    if (!end) {
        r.inRange = false;
        return false;
    }
    out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
    return true;
}

// The version is four consecutive 16-bit numbers, in the order major, minor, build, revision; the
// one range check covers all 8 bytes.
bool readRowVersion(MetadataReader& r, std::uint64_t pos, AssemblyVersion& out) {
    if (!inside(r.tablesSize, pos, 8)) {
        r.inRange = false;
        return false;
    }
    const std::uint8_t* p = r.tables + pos;
    out = AssemblyVersion{le16(p), le16(p + 2), le16(p + 4), le16(p + 6)};
    return true;
}

// Separates files that are no .NET assembly (not PE, or without a CLI header) from those that
// claim to be one but do not hold together. `info` is reset first, yet may be partly filled when
// the result is kAssemblyDamaged, so callers should use it only after kAssemblyRead.
int readDotNetReferences(const std::uint8_t* data, std::size_t size, AssemblyInfo& info) {
    info = AssemblyInfo{};
    if (!data && size) return kNotAnAssembly;
    const platform::PeBytes bytes(data, size);
    platform::PeHeaders h;
    switch (platform::readPeHeaders(bytes, h)) {
        case platform::PeResult::ok: break;
        case platform::PeResult::notPe: return kNotAnAssembly;
        case platform::PeResult::damaged: return kAssemblyDamaged;
    }
    if (h.rvaCount < 15 || !platform::peHasDirectory(h, kCliDirectory)) return kNotAnAssembly;
    std::uint32_t cliRva = 0, cliSize = 0;
    if (!platform::peDirectory(bytes, h, kCliDirectory, cliRva, cliSize)) return kAssemblyDamaged;
    if (cliRva == 0 || cliSize == 0) return kNotAnAssembly;
    if (platform::readPeSections(bytes, h) != platform::PeResult::ok) return kAssemblyDamaged;
    std::uint64_t cli = 0;
    // Sixteen bytes of the CLI header are enough: the metadata's RVA is at offset 8 and its size
    // at offset 12.
    if (!platform::peMapRange(bytes, h, cliRva, 16, cli)) return kAssemblyDamaged;
    const std::uint32_t metaRva = le32(data + cli + 8);
    const std::uint32_t metaSize = le32(data + cli + 12);
    // This minimum also covers the fixed reads of the signature and the version length below,
    // which have no range check of their own.
    if (metaSize < 32) return kAssemblyDamaged;
    std::uint64_t meta = 0;
    if (!platform::peMapRange(bytes, h, metaRva, metaSize, meta)) return kAssemblyDamaged;
    const std::uint8_t* m = data + meta;

    // The metadata root.
    if (le32(m) != kMetadataSignature) return kAssemblyDamaged;
    const std::uint32_t versionLength = le32(m + 12);
    if (versionLength > 255) return kAssemblyDamaged;
    // The version text is padded to a multiple of four: a length of 10 becomes 12, so the flags
    // are at 16 + 12 = 28 and the stream count at 30.
    const std::uint64_t flagsAt = 16 + ((static_cast<std::uint64_t>(versionLength) + 3) & ~std::uint64_t{3});
    if (!inside(metaSize, flagsAt, 4)) return kAssemblyDamaged;
    const std::uint16_t streams = le16(m + flagsAt + 2);
    if (streams < 1 || streams > 16) return kAssemblyDamaged;

    // Stream headers.
    std::uint64_t at = flagsAt + 4;
    std::uint64_t tablesOffset = 0, tablesSize = 0, stringsOffset = 0, stringsSize = 0;
    bool haveTables = false, haveStrings = false;
    for (unsigned i = 0; i < streams; ++i) {
        if (!inside(metaSize, at, 8)) return kAssemblyDamaged;
        const std::uint64_t offset = le32(m + at);
        const std::uint64_t length = le32(m + at + 4);
        const std::uint64_t nameAt = at + 8;
        std::size_t nameLength = 0;
        bool terminated = false;
        // Looks for the name's zero byte within 32 bytes and within the metadata, whichever ends
        // first.
        for (; nameLength < 32 && nameAt + nameLength < metaSize; ++nameLength) {
            if (m[nameAt + nameLength] == 0) {
                terminated = true;
                break;
            }
        }
        if (!terminated) return kAssemblyDamaged;
        if (!inside(metaSize, offset, length)) return kAssemblyDamaged;
        const std::string name(reinterpret_cast<const char*>(m + nameAt), nameLength);
        // The table stream is accepted under both its compressed name "#~" and its uncompressed
        // name "#-"; the pointer tables that the row sizes allow for belong to the latter.
        if (name == "#~" || name == "#-") {
            haveTables = true;
            tablesOffset = offset;
            tablesSize = length;
        } else if (name == "#Strings") {
            haveStrings = true;
            stringsOffset = offset;
            stringsSize = length;
        }
        // The name and its zero byte together are padded to a multiple of four. "#~" has 2
        // characters and takes 0 + 4 bytes, so the step is 12; "#Strings" has 8 and takes 8 + 4,
        // so the step is 20.
        at += 8 + (nameLength & ~std::size_t{3}) + 4;
    }
    if (!haveTables || !haveStrings) return kAssemblyDamaged;

    MetadataReader r;
    r.tables = m + tablesOffset;
    r.tablesSize = tablesSize;
    r.strings = m + stringsOffset;
    r.stringsSize = stringsSize;
    // Needed before the header reads that follow: the heap size flags are at byte 6 and the mask
    // of present tables fills bytes 8 to 15.
    if (tablesSize < 16) return kAssemblyDamaged;
    const std::uint8_t heapSizes = r.tables[6];
    const std::uint64_t valid = static_cast<std::uint64_t>(le32(r.tables + 8)) |
                                (static_cast<std::uint64_t>(le32(r.tables + 12)) << 32);
    r.stringIndexSize = (heapSizes & 0x01) ? 4 : 2;
    const unsigned guidSize = (heapSizes & 0x02) ? 4 : 2;
    const unsigned blobSize = (heapSizes & 0x04) ? 4 : 2;
    std::array<std::uint32_t, 64> rows{};
    // Row counts start after the 24-byte header, whose last 8 bytes, the mask of sorted tables,
    // are not used here.
    std::uint64_t pos = 24;
    for (unsigned t = 0; t < 64; ++t) {
        // Only tables present in the mask have a count, stored one after another in table order;
        // the others stay at zero rows, which the size computation relies on.
        if (!(valid & (std::uint64_t{1} << t))) continue;
        if (!inside(tablesSize, pos, 4)) return kAssemblyDamaged;
        rows[t] = le32(r.tables + pos);
        pos += 4;
    }
    // This flag marks 4 extra bytes between the row counts and the first table; without the skip
    // every table would be read 4 bytes early.
    if (heapSizes & 0x40) pos += 4;
    std::uint64_t assemblyAt = 0, assemblyRefAt = 0;
    // The tables lie back to back with no stored offsets, so each one before AssemblyRef must be
    // measured to find where it starts. Later tables are not needed and the walk stops there.
    for (unsigned t = 0; t <= kTableAssemblyRef; ++t) {
        if (!(valid & (std::uint64_t{1} << t))) continue;
        std::uint32_t rowSize = 0;
        if (!computeMetadataRowSizes(rows, r.stringIndexSize, guidSize, blobSize, t, rowSize)) return kAssemblyDamaged;
        // Multiplied in 64 bits, since a row count from the file times the row size can exceed 32
        // bits.
        const std::uint64_t bytesOfTable = static_cast<std::uint64_t>(rowSize) * rows[t];
        if (!inside(tablesSize, pos, bytesOfTable)) return kAssemblyDamaged;
        if (t == kTableAssembly) assemblyAt = pos;
        if (t == kTableAssemblyRef) assemblyRefAt = pos;
        pos += bytesOfTable;
    }

    // A module without an Assembly row is accepted and leaves the name empty and the version at
    // its default.
    if (rows[kTableAssembly] > 0) {
        // The row starts with a 4-byte hash algorithm, then 8 bytes of version and 4 of flags; the
        // public key's blob index follows at 16 and the name comes after it.
        if (!readRowVersion(r, assemblyAt + 4, info.version)) return kAssemblyDamaged;
        std::string name;
        if (!readStringHeapEntry(r, assemblyAt + 16 + blobSize, name) || !isPlausibleAssemblyName(name))
            return kAssemblyDamaged;
        info.name = std::move(name);
    }
    const std::uint32_t refs = rows[kTableAssemblyRef];
    if (refs > kMaxAssemblyRefs) return kAssemblyDamaged;
    std::uint32_t refSize = 0;
    // The result can be ignored because this table number is one the function knows; with no
    // references the loop below does not run at all.
    computeMetadataRowSizes(rows, r.stringIndexSize, guidSize, blobSize, kTableAssemblyRef, refSize);
    for (std::uint32_t i = 0; i < refs; ++i) {
        const std::uint64_t row = assemblyRefAt + static_cast<std::uint64_t>(i) * refSize;
        AssemblyReference ref;
        if (!readRowVersion(r, row, ref.version)) return kAssemblyDamaged;
        // An AssemblyRef row has no hash algorithm in front, so the version is at 0, the flags at
        // 8, the key's blob index at 12 and the name directly after that index.
        if (!readStringHeapEntry(r, row + 12 + blobSize, ref.name) || !isPlausibleAssemblyName(ref.name))
            return kAssemblyDamaged;
        info.references.push_back(std::move(ref));
    }
    return r.inRange ? kAssemblyRead : kAssemblyDamaged;
}

int readAssemblyFile(const std::filesystem::path& path, AssemblyInfo& info) {
    info = AssemblyInfo{};
    platform::FileStatus st;
    if (platform::statPath(path, st, platform::Follow::yes) != 0 || !st.isFile()) return kAssemblyUnreadable;
    if (st.size > kMaxAssemblyFile) return kAssemblyUnreadable;
    int err = 0;
    // Opening without blocking keeps the check from hanging if the path has become a pipe since
    // the status was read.
    platform::UniqueFd fd = platform::openPath(path, platform::Open::read | platform::Open::nonBlocking, err);
    if (!fd) return kAssemblyUnreadable;
    platform::FileStatus opened;
    // The checks are repeated on the open descriptor because the path may have been replaced after
    // the first look; the buffer is sized from this second status.
    if (platform::statFd(fd.get(), opened) != 0 || !opened.isFile() ||
        opened.size > kMaxAssemblyFile)
        return kAssemblyUnreadable;
    const auto size = static_cast<std::size_t>(opened.size);
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size ? size : 1]);
    if (!buffer) return kAssemblyUnreadable;
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the size is reached. A
    // file that shrank meanwhile ends early and counts as unreadable.
    while (done < size) {
        const std::int64_t n = platform::readSome(fd.get(), buffer.get() + done, size - done);
        if (n <= 0) return kAssemblyUnreadable;
        done += static_cast<std::size_t>(n);
    }
    return readDotNetReferences(buffer.get(), size, info);
}

// Lists only the files directly in each of the three folders; "plugins/Corvane" has its own entry
// because subfolders are not entered.
std::vector<std::filesystem::path> pluginFiles(const std::filesystem::path& gameFolder) {
    std::vector<std::filesystem::path> files;
    for (const char* sub : {"plugins", "plugins/Corvane", "scripts"}) {
        const std::filesystem::path folder = entryIn(gameFolder, sub);
        if (folder.empty()) continue;
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::filesystem::path file = it->path();
            if (toLower(platform::utf8OfPath(file.extension())) == ".dll" && isRegularFile(file)) files.push_back(file);
        }
    }
    // Directory order is unspecified, so sorting keeps the order of the reported problems the same
    // from run to run.
    std::sort(files.begin(), files.end(),
              [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.generic_string() < b.generic_string(); });
    return files;
}

// The index lives for this one call, so each call sees the folders afresh.
std::vector<ReferenceProblem> checkPluginReferences(const std::filesystem::path& gameFolder,
                                                    const std::filesystem::path& pluginFile,
                                                    const std::vector<std::filesystem::path>& extraFolders) {
    FolderIndex index;
    return checkReferences(gameFolder, pluginFile, extraFolders, index);
}

namespace {

std::vector<ReferenceProblem> checkReferences(const std::filesystem::path& gameFolder,
                                              const std::filesystem::path& pluginFile,
                                              const std::vector<std::filesystem::path>& extraFolders,
                                              FolderIndex& index) {
    std::vector<ReferenceProblem> problems;
    AssemblyInfo info;
    // A native library or a damaged file has no references to judge and gives an empty list, not a
    // problem.
    if (readAssemblyFile(pluginFile, info) != kAssemblyRead) return problems;
    // The order is the search priority, starting with the plugin's own folder. That folder is
    // often one of the later ones too, and the index makes the repeat cheap.
    std::vector<std::filesystem::path> folders{pluginFile.parent_path(), gameFolder};
    for (const char* sub : {"plugins", "plugins/Corvane", "scripts"}) folders.push_back(gameFolder / sub);
    folders.insert(folders.end(), extraFolders.begin(), extraFolders.end());
    const std::filesystem::path rph = entryIn(gameFolder, "RAGEPluginHook.exe");
    const bool hasRph = !rph.empty() && isRegularFile(rph);
    const std::string own = toLower(info.name);
    for (const AssemblyReference& ref : info.references) {
        const std::string lower = toLower(ref.name);
        if (isFrameworkAssembly(ref.name) || lower == own) continue;
        // These two names are satisfied by RAGEPluginHook.exe itself, so no file named after them
        // is looked for when it is there; otherwise they go through the normal search.
        if ((lower == "ragepluginhooksdk" || lower == "ragepluginhook") && hasRph) continue;
        std::filesystem::path found;
        for (const auto& folder : folders) {
            for (const char* ext : {".dll", ".exe"}) {
                const std::filesystem::path candidate = index.find(folder, ref.name + ext);
                if (!candidate.empty() && isRegularFile(candidate)) {
                    found = candidate;
                    break;
                }
            }
            // The first match ends the search, even if a later folder holds a newer version.
            // Within a folder ".dll" is tried before ".exe".
            if (!found.empty()) break;
        }
        ReferenceProblem p;
        p.plugin = relativeTo(gameFolder, pluginFile);
        p.reference = ref.name;
        p.wanted = ref.version;
        if (found.empty()) {
            p.kind = 0;
            problems.push_back(std::move(p));
            continue;
        }
        AssemblyInfo foundInfo;
        // A file that was found but cannot be read as an assembly gives no problem, as its version
        // is unknown. An equal or higher version passes as well.
        if (readAssemblyFile(found, foundInfo) == kAssemblyRead && foundInfo.version < ref.version) {
            p.kind = 1;
            p.found = foundInfo.version;
            p.foundFile = relativeTo(gameFolder, found);
            problems.push_back(std::move(p));
        }
    }
    return problems;
}

}  // namespace

// One index serves all plugins, so a folder is listed once however many references are looked up
// in it. The problems stay grouped by plugin, in the sorted order of the files.
std::vector<ReferenceProblem> collectPluginReferences(const std::filesystem::path& gameFolder) {
    std::vector<ReferenceProblem> all;
    FolderIndex index;
    for (const auto& file : pluginFiles(gameFolder)) {
        auto problems = checkReferences(gameFolder, file, {}, index);
        all.insert(all.end(), problems.begin(), problems.end());
    }
    return all;
}
