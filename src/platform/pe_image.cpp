#include "platform/pe_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"

namespace platform {

namespace {

constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BDu;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;
// Entries looked at in one resource directory; real files hold a handful.
constexpr std::uint32_t kMaxResourceEntries = 4096;

}  // namespace

bool PeBytes::read(std::uint64_t offset, void* out, std::size_t length) const {
    if (!contains(offset, length)) return false;
    if (length == 0) return true;
    if (data_) {
        std::memcpy(out, data_ + offset, length);
        return true;
    }
    if (fd_ < 0) return false;
    return preadExact(fd_, out, length, offset);
}

bool PeBytes::u16(std::uint64_t offset, std::uint16_t& out) const {
    std::uint8_t b[2];
    if (!read(offset, b, 2)) return false;
    out = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return true;
}

bool PeBytes::u32(std::uint64_t offset, std::uint32_t& out) const {
    std::uint8_t b[4];
    if (!read(offset, b, 4)) return false;
    out = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
          (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
}

bool PeBytes::u64(std::uint64_t offset, std::uint64_t& out) const {
    std::uint32_t lo = 0, hi = 0;
    if (!u32(offset, lo) || !u32(offset + 4, hi)) return false;
    out = (static_cast<std::uint64_t>(hi) << 32) | lo;
    return true;
}

PeResult readPeHeaders(const PeBytes& bytes, PeHeaders& out) {
    out = PeHeaders{};
    std::uint8_t mz[2];
    if (bytes.size() < 64 || !bytes.read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return PeResult::notPe;
    std::uint32_t peOffset = 0;
    if (!bytes.u32(60, peOffset)) return PeResult::notPe;
    std::uint8_t sig[4];
    if (!bytes.read(peOffset, sig, 4) || sig[0] != 'P' || sig[1] != 'E' || sig[2] != 0 || sig[3] != 0)
        return PeResult::notPe;
    out.peOffset = peOffset;
    if (!bytes.u16(out.peOffset + 6, out.sectionCount)) return PeResult::damaged;
    if (!bytes.u16(out.peOffset + 20, out.optionalHeaderSize)) return PeResult::damaged;
    out.optionalHeader = out.peOffset + 24;
    if (!bytes.u16(out.optionalHeader, out.magic)) return PeResult::damaged;
    if (out.magic == 0x10B)
        out.rvaCountOffset = 92;
    else if (out.magic == 0x20B)
        out.rvaCountOffset = 108;
    else
        return PeResult::notPe;
    if (!bytes.u32(out.optionalHeader + out.rvaCountOffset, out.rvaCount)) return PeResult::damaged;
    return PeResult::ok;
}

bool peHasDirectory(const PeHeaders& headers, unsigned index) {
    if (index >= headers.rvaCount) return false;
    const std::uint64_t end = headers.rvaCountOffset + 4 + (static_cast<std::uint64_t>(index) + 1) * 8;
    return headers.optionalHeaderSize >= end;
}

bool peDirectory(const PeBytes& bytes, const PeHeaders& headers, unsigned index, std::uint32_t& rva,
                 std::uint32_t& size) {
    rva = size = 0;
    if (!peHasDirectory(headers, index)) return false;
    const std::uint64_t at = headers.optionalHeader + headers.rvaCountOffset + 4 + static_cast<std::uint64_t>(index) * 8;
    return bytes.u32(at, rva) && bytes.u32(at + 4, size);
}

PeResult readPeSections(const PeBytes& bytes, PeHeaders& headers) {
    headers.sections.clear();
    if (headers.sectionCount < 1 || headers.sectionCount > 96) return PeResult::damaged;
    const std::uint64_t table = headers.optionalHeader + headers.optionalHeaderSize;
    for (std::uint32_t i = 0; i < headers.sectionCount; ++i) {
        const std::uint64_t entry = table + static_cast<std::uint64_t>(i) * 40;
        if (!bytes.contains(entry, 40)) return PeResult::damaged;
        PeSection s;
        if (!bytes.u32(entry + 8, s.virtualSize) || !bytes.u32(entry + 12, s.virtualAddress) ||
            !bytes.u32(entry + 16, s.sizeOfRawData) || !bytes.u32(entry + 20, s.pointerToRawData))
            return PeResult::damaged;
        headers.sections.push_back(s);
    }
    return PeResult::ok;
}

const PeSection* peSectionOf(const PeHeaders& headers, std::uint64_t rva) {
    for (const PeSection& s : headers.sections) {
        const std::uint64_t span = std::max(s.virtualSize, s.sizeOfRawData);
        if (rva >= s.virtualAddress && rva - s.virtualAddress < span) return &s;
    }
    return nullptr;
}

bool peMapRange(const PeBytes& bytes, const PeHeaders& headers, std::uint64_t rva, std::uint64_t length,
                std::uint64_t& fileOffset) {
    const PeSection* s = peSectionOf(headers, rva);
    if (!s) return false;
    const std::uint64_t inSection = rva - s->virtualAddress;
    if (inSection > s->sizeOfRawData || length > s->sizeOfRawData - inSection) return false;
    const std::uint64_t offset = static_cast<std::uint64_t>(s->pointerToRawData) + inSection;
    if (!bytes.contains(offset, length)) return false;
    fileOffset = offset;
    return true;
}

namespace {

// The resource tree: offsets inside it are relative to its root, and every
// structure must lie inside the root's section data.
struct ResourceTree {
    const PeBytes& bytes;
    std::uint64_t root = 0;  // file offset of the root directory
    std::uint64_t size = 0;  // bytes available from the root to its section's end

    bool inside(std::uint64_t rel, std::uint64_t length) const { return rel <= size && length <= size - rel; }

    // The entry to follow in the directory at `rel`: the one whose id is
    // `wanted` when given, else the first. Returns its OffsetToData.
    bool pick(std::uint64_t rel, std::optional<std::uint32_t> wanted, std::uint32_t& target) const {
        std::uint16_t named = 0, ids = 0;
        if (!inside(rel, 16) || !bytes.u16(root + rel + 12, named) || !bytes.u16(root + rel + 14, ids)) return false;
        const std::uint32_t count = static_cast<std::uint32_t>(named) + ids;
        if (count == 0) return false;
        const std::uint32_t limit = std::min(count, kMaxResourceEntries);
        bool haveFirst = false;
        std::uint32_t first = 0;
        for (std::uint32_t i = 0; i < limit; ++i) {
            const std::uint64_t entry = rel + 16 + static_cast<std::uint64_t>(i) * 8;
            std::uint32_t name = 0, data = 0;
            if (!inside(entry, 8) || !bytes.u32(root + entry, name) || !bytes.u32(root + entry + 4, data)) return false;
            if (!haveFirst) {
                haveFirst = true;
                first = data;
            }
            if (!wanted) break;
            // Named entries come first and carry the high bit; ids do not.
            if ((name & kSubdirectoryFlag) == 0 && name == *wanted) {
                target = data;
                return true;
            }
        }
        if (wanted && *wanted == kRtVersion) return false;  // a type must match exactly
        target = first;
        return haveFirst;
    }
};

}  // namespace

namespace {

// Finds the VS_VERSIONINFO block: the resource of type RT_VERSION, id 1 (or
// the first), first language. `offset` is its file offset, `length` what the
// resource entry declares (all of it inside the data).
bool locateVersionBlock(const PeBytes& bytes, std::uint64_t& offset, std::uint32_t& length) {
    PeHeaders headers;
    if (readPeHeaders(bytes, headers) != PeResult::ok) return false;
    std::uint32_t rva = 0, dirSize = 0;
    if (!peDirectory(bytes, headers, kResourceDirectory, rva, dirSize) || rva == 0 || dirSize == 0) return false;
    if (readPeSections(bytes, headers) != PeResult::ok) return false;
    const PeSection* section = peSectionOf(headers, rva);
    if (!section) return false;
    const std::uint64_t inSection = static_cast<std::uint64_t>(rva) - section->virtualAddress;
    if (inSection >= section->sizeOfRawData) return false;
    ResourceTree tree{bytes, static_cast<std::uint64_t>(section->pointerToRawData) + inSection,
                      section->sizeOfRawData - inSection};
    if (!bytes.contains(tree.root, 0)) return false;
    tree.size = std::min(tree.size, bytes.size() - tree.root);

    // Type RT_VERSION, then the resource id 1 (or the first), then the first language.
    std::uint32_t next = 0;
    if (!tree.pick(0, kRtVersion, next) || (next & kSubdirectoryFlag) == 0) return false;
    if (!tree.pick(next & ~kSubdirectoryFlag, 1u, next) || (next & kSubdirectoryFlag) == 0) return false;
    if (!tree.pick(next & ~kSubdirectoryFlag, std::nullopt, next) || (next & kSubdirectoryFlag) != 0) return false;
    // The data entry: RVA and size of the VS_VERSIONINFO block.
    std::uint32_t dataRva = 0, dataSize = 0;
    if (!tree.inside(next, 16) || !bytes.u32(tree.root + next, dataRva) || !bytes.u32(tree.root + next + 4, dataSize))
        return false;
    if (dataSize < 6 || !peMapRange(bytes, headers, dataRva, dataSize, offset)) return false;
    length = dataSize;
    return true;
}

// One node of the version information tree as it lies in memory: wLength,
// wValueLength, wType, the key in UTF-16 up to its terminator, padding to 4
// bytes, the value, padding, then the children, each aligned to 4 bytes.
// Every offset is checked against the node's own extent, which must lie
// inside its parent's.
struct VersionNode {
    std::size_t end = 0;          // one past the node (start + wLength)
    std::uint16_t valueLength = 0;
    std::uint16_t type = 0;       // 1 text, 0 binary
    std::u16string key;
    std::size_t valueAt = 0;      // may equal end when there is no value
    std::size_t childrenAt = 0;   // first child (may equal end)
};

std::uint16_t le16(const std::vector<std::uint8_t>& d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

std::size_t align4(std::size_t v) { return (v + 3) & ~std::size_t{3}; }

// Reads the node at `at`, which must fit in [at, limit).
bool readVersionNode(const std::vector<std::uint8_t>& d, std::size_t at, std::size_t limit, VersionNode& node) {
    if (limit > d.size() || at > limit || limit - at < 6) return false;
    const std::uint16_t length = le16(d, at);
    if (length < 6 || length > limit - at) return false;
    node.end = at + length;
    node.valueLength = le16(d, at + 2);
    node.type = le16(d, at + 4);
    node.key.clear();
    std::size_t pos = at + 6;
    for (;;) {
        if (pos + 2 > node.end) return false;  // the key must end inside the node
        const std::uint16_t c = le16(d, pos);
        pos += 2;
        if (c == 0) break;
        node.key.push_back(static_cast<char16_t>(c));
    }
    node.valueAt = std::min(align4(pos), node.end);
    // Text values count UTF-16 units, binary ones bytes.
    const std::size_t valueBytes = node.type == 1 ? std::size_t{node.valueLength} * 2 : node.valueLength;
    node.childrenAt = std::min(align4(std::min(node.valueAt + valueBytes, node.end)), node.end);
    return true;
}

bool keyEquals(const std::u16string& a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The first child of `parent` whose key equals `key` (ASCII case ignored), as
// the system's version query finds it.
bool findVersionChild(const std::vector<std::uint8_t>& d, const VersionNode& parent, std::u16string_view key,
                      VersionNode& out) {
    std::size_t pos = parent.childrenAt;
    while (pos < parent.end && parent.end - pos >= 6) {
        VersionNode child;
        if (le16(d, pos) == 0) return false;  // padding at the end of the block
        if (!readVersionNode(d, pos, parent.end, child)) return false;
        if (keyEquals(child.key, key)) {
            out = std::move(child);
            return true;
        }
        pos = align4(child.end);  // a node is at least 6 bytes long: the walk always advances
    }
    return false;
}

// Reads the VS_VERSIONINFO block into memory (at most 64 KiB: its length is
// a 16-bit field) and returns its root node.
bool readVersionTree(const PeBytes& bytes, std::vector<std::uint8_t>& block, VersionNode& root) {
    std::uint64_t offset = 0;
    std::uint32_t dataSize = 0;
    if (!locateVersionBlock(bytes, offset, dataSize)) return false;
    std::uint16_t length = 0;
    if (!bytes.u16(offset, length)) return false;
    const std::size_t limit = std::min<std::uint64_t>(length, dataSize);
    if (limit < 6) return false;
    block.assign(limit, 0);
    if (!bytes.read(offset, block.data(), limit)) return false;
    if (!readVersionNode(block, 0, limit, root)) return false;
    return root.key == u"VS_VERSION_INFO";
}

std::string hex4(std::uint16_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s(4, '0');
    for (int i = 3; i >= 0; --i, v = static_cast<std::uint16_t>(v >> 4)) s[static_cast<std::size_t>(i)] = digits[v & 0xF];
    return s;
}

}  // namespace

std::optional<std::array<std::uint16_t, 4>> peFileVersion(const PeBytes& bytes) {
    std::uint64_t block = 0;
    std::uint32_t dataSize = 0;
    if (!locateVersionBlock(bytes, block, dataSize)) return std::nullopt;

    // VS_VERSIONINFO: wLength, wValueLength, wType, "VS_VERSION_INFO\0" in
    // UTF-16, padding to a multiple of 4, then VS_FIXEDFILEINFO.
    std::uint16_t length = 0, valueLength = 0;
    if (!bytes.u16(block, length) || !bytes.u16(block + 2, valueLength)) return std::nullopt;
    const std::uint64_t limit = std::min<std::uint64_t>(length, dataSize);
    static const char16_t kKey[] = u"VS_VERSION_INFO";
    std::uint64_t at = 6;
    for (std::size_t i = 0; i < sizeof kKey / sizeof kKey[0]; ++i, at += 2) {
        std::uint16_t c = 0;
        if (at + 2 > limit || !bytes.u16(block + at, c) || c != static_cast<std::uint16_t>(kKey[i])) return std::nullopt;
    }
    at = (at + 3) & ~std::uint64_t{3};
    if (valueLength < 52 || at + 52 > limit) return std::nullopt;
    std::uint32_t signature = 0, ms = 0, ls = 0;
    if (!bytes.u32(block + at, signature) || signature != kFixedInfoSignature) return std::nullopt;
    if (!bytes.u32(block + at + 8, ms) || !bytes.u32(block + at + 12, ls)) return std::nullopt;
    return std::array<std::uint16_t, 4>{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
                                        static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
}

std::string peVersionString(const PeBytes& bytes, std::u16string_view key) {
    std::vector<std::uint8_t> block;
    VersionNode root;
    if (!readVersionTree(bytes, block, root)) return {};

    // "\VarFileInfo\Translation": the first language and code page pair.
    VersionNode varInfo, translation;
    if (!findVersionChild(block, root, u"VarFileInfo", varInfo) ||
        !findVersionChild(block, varInfo, u"Translation", translation))
        return {};
    if (translation.valueLength < 4 || translation.end - translation.valueAt < 4) return {};
    const std::uint16_t language = le16(block, translation.valueAt);
    const std::uint16_t codePage = le16(block, translation.valueAt + 2);

    // "\StringFileInfo\<language><code page>\<key>".
    std::u16string tableKey;
    for (char c : hex4(language) + hex4(codePage)) tableKey.push_back(static_cast<char16_t>(c));
    VersionNode stringInfo, table, entry;
    if (!findVersionChild(block, root, u"StringFileInfo", stringInfo) ||
        !findVersionChild(block, stringInfo, tableKey, table) || !findVersionChild(block, table, key, entry))
        return {};
    if (entry.valueLength == 0) return {};

    // The value up to its terminator, never past the end of its node.
    std::string out;
    for (std::size_t pos = entry.valueAt; pos + 2 <= entry.end; pos += 2) {
        const char16_t c = static_cast<char16_t>(le16(block, pos));
        if (c == 0) break;
        char32_t cp = c;
        if (c >= 0xD800 && c <= 0xDBFF && pos + 4 <= entry.end) {
            const char16_t low = static_cast<char16_t>(le16(block, pos + 2));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (low - 0xDC00);
                pos += 2;
            } else {
                cp = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::string peVersionStringOfFile(const std::filesystem::path& path, std::u16string_view key) {
    int err = 0;
    UniqueFd fd = openPath(path, Open::read | Open::nonBlocking, err);
    if (!fd) return {};
    FileStatus st;
    if (statFd(fd.get(), st) != 0 || !st.isFile()) return {};
    return peVersionString(PeBytes(fd.get(), st.size), key);
}

std::optional<std::array<std::uint16_t, 4>> peFileVersionOfFile(const std::filesystem::path& path) {
    int err = 0;
    UniqueFd fd = openPath(path, Open::read | Open::nonBlocking, err);
    if (!fd) return std::nullopt;
    FileStatus st;
    if (statFd(fd.get(), st) != 0 || !st.isFile()) return std::nullopt;
    return peFileVersion(PeBytes(fd.get(), st.size));
}

}  // namespace platform
