/*
 * Builds small PE images byte by byte, with optional .NET metadata and an optional version
 * resource, for code that parses such files. buildPe() first fills one section using offsets
 * relative to its start, then writes the headers in front of it, and finally turns the noted
 * positions into file offsets in PeFile. Tests can use those offsets with put16() and put32() to
 * damage a chosen field. Inside the section, addresses stored for the parser are based on
 * kSectionVa, while the returned offsets are based on kSectionRaw.
 */
#include "support/pe_builder.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// The same section byte has two addresses: relative offset 0x50 is 0x2050 in memory and 0x450 in
// the file. Fields that hold an RVA use this base.
constexpr std::uint32_t kSectionVa = 0x2000;
constexpr std::uint32_t kSectionRaw = 0x400;

// Growing byte buffer that writes integers in little-endian order, whatever the host order is.
// align() pads relative to the start of this buffer, so a Buf copied into another one keeps its
// alignment only if it is placed on a suitable boundary.
struct Buf {
    std::vector<std::uint8_t> b;
    std::size_t size() const { return b.size(); }
    void u8(std::uint8_t v) { b.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void bytes(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
    void zeros(std::size_t n) { b.insert(b.end(), n, 0); }
    void align(std::size_t a) {
        while (b.size() % a) b.push_back(0);
    }
    // Overwrites four bytes that already exist, for fields whose value is known only after later
    // data was written.
    void set32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

// Decodes UTF-8 by its lead byte. "é" is C3 A9: the lead gives 3 and two bytes, and (3 << 6) |
// 0x29 is 0xE9. A sequence cut off at the end of the text uses the bytes there are and stops.
std::u16string utf16Of(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t cp = b;
        std::size_t n = 1;
        if (b >= 0xF0) cp = b & 0x07, n = 4;
        else if (b >= 0xE0) cp = b & 0x0F, n = 3;
        else if (b >= 0xC0) cp = b & 0x1F, n = 2;
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        // Code points above 0xFFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
        // splits into D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// One node of a version information block: wLength, wValueLength, wType, the
// key and its terminator, padding to 4, the value, then each child on a
// 4-byte boundary. `childAt` receives each child's offset in the node.
Buf versionNode(const std::u16string& key, std::uint16_t valueLength, std::uint16_t type,
                const std::vector<std::uint8_t>& value, const std::vector<Buf>& children,
                std::vector<std::size_t>* childAt = nullptr) {
    Buf n;
    // Placeholder for wLength, patched at the end when the size is known.
    n.u16(0);
    n.u16(valueLength);
    n.u16(type);
    for (char16_t c : key) n.u16(static_cast<std::uint16_t>(c));
    n.u16(0);
    n.align(4);
    n.b.insert(n.b.end(), value.begin(), value.end());
    for (const Buf& child : children) {
        // Padding goes before each child, so it counts in the parent's length but not in that of
        // the preceding child.
        n.align(4);
        if (childAt) childAt->push_back(n.size());
        n.b.insert(n.b.end(), child.b.begin(), child.b.end());
    }
    n.b[0] = static_cast<std::uint8_t>(n.size());
    n.b[1] = static_cast<std::uint8_t>(n.size() >> 8);
    return n;
}

// A finished version block with the positions of its parts, counted from the start of the block.
// Zero means the part was left out, which is unambiguous because the block begins with its own
// header.
struct VersionBlock {
    std::vector<std::uint8_t> bytes;
    std::size_t fixed = 0, stringFileInfo = 0, stringTable = 0, varFileInfo = 0;
};

// Builds the tree from the leaves up, since a node can be measured only when its children are
// complete. The caller must make sure spec.fileVersion is set, because it is dereferenced
// unchecked.
VersionBlock versionBlock(const PeSpec& spec) {
    Buf fixed;
    const auto& v = *spec.fileVersion;
    fixed.u32(0xFEEF04BDu);
    fixed.u32(0x00010000u);
    fixed.u32((static_cast<std::uint32_t>(v[0]) << 16) | v[1]);
    fixed.u32((static_cast<std::uint32_t>(v[2]) << 16) | v[3]);
    fixed.u32(0x00090009u);  // product version: different on purpose
    fixed.u32(0x00090009u);
    // Six words are written so far, and the zeros fill the structure up to the 52 bytes announced
    // in the root node.
    fixed.zeros(52 - 24);

    std::vector<Buf> children;
    // Any one of the three settings brings in the string part, so a test can ask for a table key
    // or translations without strings.
    const bool withStrings = !spec.versionStrings.empty() || !spec.translations.empty() || !spec.stringTableKey.empty();
    int stringIndex = -1, varIndex = -1;
    std::size_t tableInInfo = 0;
    if (withStrings) {
        std::string tableKey = spec.stringTableKey;
        if (tableKey.empty()) {
            char buf[16];
            const std::uint32_t t = spec.translations.empty() ? 0x04B00409u : spec.translations.front();
            // The key names the language first, but the translation word holds it in its low half.
            // The default 0x04B00409 therefore becomes "040904b0". An explicit stringTableKey
            // skips this and may disagree with the translations.
            std::snprintf(buf, sizeof buf, "%04x%04x", t & 0xFFFF, t >> 16);
            tableKey = buf;
        }
        std::vector<Buf> strings;
        for (const auto& [name, value] : spec.versionStrings) {
            std::u16string text = utf16Of(value);
            Buf val;
            for (char16_t c : text) val.u16(static_cast<std::uint16_t>(c));
            val.u16(0);
            // Text nodes give their value length in characters including the terminator, not in
            // bytes, so "abc" counts 4. The binary Translation node below counts bytes.
            strings.push_back(versionNode(utf16Of(name), static_cast<std::uint16_t>(text.size() + 1), 1, val.b, {}));
        }
        Buf table = versionNode(utf16Of(tableKey), 0, 1, {}, strings);
        std::vector<std::size_t> at;
        Buf info = versionNode(u"StringFileInfo", 0, 1, {}, {table}, &at);
        // Position of the table within its parent; the parent's own position is known only once
        // the root is built, so the two are added later.
        tableInInfo = at.front();
        stringIndex = static_cast<int>(children.size());
        children.push_back(info);
        // Without noTranslation the node is written even when the list is empty, and then has an
        // empty value.
        if (!spec.noTranslation) {
            Buf pairs;
            for (std::uint32_t t : spec.translations) pairs.u32(t);
            Buf var = versionNode(u"Translation", static_cast<std::uint16_t>(pairs.size()), 0, pairs.b, {});
            varIndex = static_cast<int>(children.size());
            children.push_back(versionNode(u"VarFileInfo", 0, 1, {}, {var}));
        }
    }
    std::vector<std::size_t> at;
    Buf root = versionNode(u"VS_VERSION_INFO", 52, 0, fixed.b, children, &at);
    VersionBlock out;
    out.bytes = std::move(root.b);
    // Comes to 40: the key has 15 characters plus terminator, two bytes each, and 38 is padded to
    // the next multiple of 4.
    out.fixed = 6 + 32 + 2;  // header, key with terminator, padding
    if (stringIndex >= 0) {
        out.stringFileInfo = at[static_cast<std::size_t>(stringIndex)];
        out.stringTable = out.stringFileInfo + tableInInfo;
    }
    if (varIndex >= 0) out.varFileInfo = at[static_cast<std::size_t>(varIndex)];
    return out;
}

}  // namespace

// Little-endian like the builder. at() throws std::out_of_range for an offset past the end, so a
// wrong patch position shows up in the test.
void PeFile::put16(std::uint64_t at, std::uint16_t v) {
    bytes.at(at) = static_cast<std::uint8_t>(v);
    bytes.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

void PeFile::put32(std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// Lays out the .NET part before the version resource, so a spec may ask for both, either or
// neither. Offsets ending in Rel count from the section start and become file offsets at the end.
PeFile buildPe(const PeSpec& spec) {
    PeFile out;
    // The section's contents first, at offsets relative to its start.
    Buf sec;
    std::uint32_t cliRel = 0, resRel = 0;
    std::size_t metaRel = 0, streamCountRel = 0, streamHeadersRel = 0, tablesRel = 0, rowCountsRel = 0,
                asmRefCountRel = 0, stringsRel = 0, fixedRel = 0, versionRel = 0, dataEntryRel = 0,
                stringInfoRel = 0, stringTableRel = 0, varInfoRel = 0;
    // Separate flags are needed because 0 is a valid relative offset: the CLI header sits there,
    // and so does the resource directory when there is no .NET part.
    bool haveCli = false, haveRes = false;
    std::uint32_t metaSize = 0;
    if (spec.dotnet) {
        haveCli = true;
        cliRel = 0;
        sec.zeros(72);  // the CLI header, filled below
        // Moves the metadata from 72 to 80, which gives it the address 0x2050.
        sec.align(16);
        metaRel = sec.size();
        // #Strings: "\0", then every name.
        std::string strings(1, '\0');
        // Returns the name's offset in the heap. Empty names share the leading zero byte at 0;
        // "module.dll" lands at 1, and the next name at 12.
        auto addString = [&](const std::string& s) {
            if (s.empty()) return std::uint32_t{0};
            const auto at = static_cast<std::uint32_t>(strings.size());
            strings += s;
            strings += '\0';
            return at;
        };
        const std::uint32_t moduleName = addString("module.dll");
        const std::uint32_t asmName = addString(spec.assemblyName);
        std::vector<std::uint32_t> refNames;
        for (const auto& r : spec.references) refNames.push_back(addString(r.name));
        while (strings.size() % 4) strings += '\0';

        // #~: header, row counts, Module, TypeRef, Assembly, AssemblyRef.
        const unsigned sw = spec.wideStringIndexes ? 4 : 2;
        Buf tables;
        tables.u32(0);
        tables.u8(2);
        tables.u8(0);
        // Announces the width of string indexes. It has to agree with sw, or a reader would
        // compute wrong row sizes for every table that holds a name.
        tables.u8(spec.wideStringIndexes ? 0x01 : 0x00);
        tables.u8(1);
        // One bit per table present. Row counts and then rows must follow in ascending bit order,
        // which is why the blocks below can't be swapped.
        std::uint64_t valid = 1ull << 0x00;
        if (spec.typeRefRows) valid |= 1ull << 0x01;
        const bool hasAssembly = !spec.assemblyName.empty();
        if (hasAssembly) valid |= 1ull << 0x20;
        // Set even without references, so the table then exists with a row count of 0.
        valid |= 1ull << 0x23;
        tables.u64(valid);
        tables.u64(0);  // sorted
        const std::size_t rowCountsAt = tables.size();
        tables.u32(1);
        if (spec.typeRefRows) tables.u32(spec.typeRefRows);
        if (hasAssembly) tables.u32(1);
        // Varies with the optional tables before it, so it is noted here: 32 with an assembly and
        // no TypeRef rows.
        const std::size_t asmRefCountAt = tables.size();
        tables.u32(static_cast<std::uint32_t>(spec.references.size()));
        auto strIndex = [&](std::uint32_t v) {
            if (sw == 4)
                tables.u32(v);
            else
                tables.u16(static_cast<std::uint16_t>(v));
        };
        // Module: Generation, Name, Mvid, EncId, EncBaseId (GUID indexes 2 bytes).
        tables.u16(0);
        strIndex(moduleName);
        tables.u16(1);
        tables.u16(0);
        tables.u16(0);
        // TypeRef: ResolutionScope (coded, 2), TypeName, TypeNamespace.
        for (std::uint32_t i = 0; i < spec.typeRefRows; ++i) {
            // Filler rows that a reader must step over to reach the later tables. Each takes 6
            // bytes with narrow indexes and 10 with wide ones.
            tables.u16(0);
            strIndex(moduleName);
            strIndex(0);
        }
        // Assembly: HashAlgId, version, Flags, PublicKey (blob), Name, Culture.
        if (hasAssembly) {
            tables.u32(0x8004);
            for (auto v : spec.assemblyVersion) tables.u16(v);
            tables.u32(0);
            tables.u16(0);
            strIndex(asmName);
            strIndex(0);
        }
        // AssemblyRef: version, Flags, PublicKeyOrToken, Name, Culture, HashValue.
        for (std::size_t i = 0; i < spec.references.size(); ++i) {
            for (auto v : spec.references[i].version) tables.u16(v);
            tables.u32(0);
            tables.u16(0);
            // refNames was filled in the order of spec.references, so the same index fits both.
            strIndex(refNames[i]);
            strIndex(0);
            tables.u16(0);
        }
        tables.align(4);

        // The metadata root.
        const std::string version = "v4.0.30319";
        Buf root;
        root.u32(0x424A5342);
        root.u16(1);
        root.u16(1);
        root.u32(0);
        // Length of the version text with its padding: 10 characters and 2 zeros.
        root.u32(12);
        root.bytes(version);
        root.zeros(12 - version.size());
        root.u16(0);  // flags
        const std::size_t streamCountAt = root.size();
        root.u16(2);
        const std::size_t headersAt = root.size();
        // Headers: offset, size, name padded to 4.
        auto headerSize = [](const std::string& name) { return 8 + ((name.size() + 4) & ~std::size_t{3}); };
        const std::size_t headersSize = headerSize(spec.tablesStreamName) + headerSize("#Strings");
        const std::size_t tablesOffset = root.size() + headersSize;
        const std::size_t stringsOffset = tablesOffset + tables.size();
        auto header = [&](std::size_t offset, std::size_t size, const std::string& name) {
            root.u32(static_cast<std::uint32_t>(offset));
            root.u32(static_cast<std::uint32_t>(size));
            root.bytes(name);
            root.u8(0);
            root.align(4);
        };
        header(tablesOffset, tables.size(), spec.tablesStreamName);
        header(stringsOffset, strings.size(), "#Strings");
        root.b.insert(root.b.end(), tables.b.begin(), tables.b.end());
        root.bytes(strings);
        metaSize = static_cast<std::uint32_t>(root.size());
        sec.b.insert(sec.b.end(), root.b.begin(), root.b.end());
        streamCountRel = metaRel + streamCountAt;
        streamHeadersRel = metaRel + headersAt;
        tablesRel = metaRel + tablesOffset;
        rowCountsRel = tablesRel + rowCountsAt;
        asmRefCountRel = tablesRel + asmRefCountAt;
        stringsRel = metaRel + stringsOffset;

        // The CLI header: cb, runtime version, metadata directory, flags.
        sec.set32(cliRel, 72);
        // Low bytes of two 16-bit version numbers; the high bytes are already zero.
        sec.b[cliRel + 4] = 2;
        sec.b[cliRel + 6] = 5;
        sec.set32(cliRel + 8, kSectionVa + static_cast<std::uint32_t>(metaRel));
        sec.set32(cliRel + 12, metaSize);
        sec.set32(cliRel + 16, 1);
    }
    if (spec.fileVersion) {
        haveRes = true;
        sec.align(16);
        resRel = static_cast<std::uint32_t>(sec.size());
        // One directory level of 24 bytes with a single entry. Three of them fill 0x48 bytes, and
        // the 16-byte data entry brings the version block to 0x58.
        const auto dir = [&](std::uint32_t id, std::uint32_t target) {
            sec.zeros(12);
            sec.u16(0);
            sec.u16(1);
            sec.u32(id);
            sec.u32(target);
        };
        // The high bit marks a target that is another directory; the last level points to the data
        // entry without it. These targets count from the start of the resources, whereas the data
        // entry holds an RVA.
        dir(16, 0x80000000u | 0x18);
        dir(1, 0x80000000u | 0x30);
        dir(0x409, 0x48);
        // The data entry.
        const std::uint32_t blockRel = resRel + 0x58;
        const VersionBlock block = versionBlock(spec);
        const std::size_t entryRel = sec.size();
        sec.u32(kSectionVa + blockRel);
        sec.u32(static_cast<std::uint32_t>(block.bytes.size()));
        sec.u32(0);
        sec.u32(0);
        versionRel = sec.size();
        dataEntryRel = entryRel;
        sec.b.insert(sec.b.end(), block.bytes.begin(), block.bytes.end());
        fixedRel = versionRel + block.fixed;
        if (block.stringFileInfo) stringInfoRel = versionRel + block.stringFileInfo;
        if (block.stringTable) stringTableRel = versionRel + block.stringTable;
        if (block.varFileInfo) varInfoRel = versionRel + block.varFileInfo;
    }
    // Pads the data to whole 0x200-byte units; a spec with neither part still gets one zero-filled
    // unit, so the section isn't empty.
    sec.align(0x200);
    if (sec.size() == 0) sec.zeros(0x200);

    // Headers.
    Buf f;
    f.u16(0x5A4D);
    f.zeros(58);
    f.u32(64);
    out.peOffset = f.size();
    f.bytes(std::string("PE\0\0", 4));
    f.u16(spec.pe32Plus ? 0x8664 : 0x14C);
    f.u16(1);  // sections
    f.u32(0);
    f.u32(0);
    f.u32(0);
    const std::uint16_t optSize = spec.pe32Plus ? 240 : 224;
    f.u16(optSize);
    f.u16(0x2022);
    out.optionalHeader = f.size();
    f.u16(spec.pe32Plus ? 0x20B : 0x10B);
    // The magic's 2 bytes are already written. The fields up to the directory count stay zero, and
    // with the count and 16 directories of 8 bytes the header reaches the 240 or 224 bytes
    // announced in optSize.
    f.zeros((spec.pe32Plus ? 108 : 92) - 2);
    f.u32(16);  // NumberOfRvaAndSizes
    for (unsigned i = 0; i < 16; ++i) {
        if (i == 2 && haveRes) {
            f.u32(kSectionVa + resRel);
            f.u32(0x100);
        } else if (i == 14 && haveCli) {
            f.u32(kSectionVa + cliRel);
            f.u32(72);
        } else {
            f.u64(0);
        }
    }
    out.sectionTable = f.size();
    f.bytes(std::string(".data\0\0\0", 8));
    f.u32(static_cast<std::uint32_t>(sec.size()));
    f.u32(kSectionVa);
    f.u32(static_cast<std::uint32_t>(sec.size()));
    f.u32(kSectionRaw);
    f.zeros(16);
    if (f.size() > kSectionRaw) throw std::logic_error("PE headers too large");
    // The section has to begin exactly at kSectionRaw, since the offsets below are computed from
    // it.
    f.zeros(kSectionRaw - f.size());
    f.b.insert(f.b.end(), sec.b.begin(), sec.b.end());
    out.bytes = std::move(f.b);
    // Offsets of parts that weren't built keep the defaults of PeFile.
    if (haveCli) {
        out.cliHeader = kSectionRaw + cliRel;
        out.metadata = kSectionRaw + metaRel;
        out.streamCount = kSectionRaw + streamCountRel;
        out.streamHeaders = kSectionRaw + streamHeadersRel;
        out.tablesStream = kSectionRaw + tablesRel;
        out.rowCounts = kSectionRaw + rowCountsRel;
        out.assemblyRefRowCount = kSectionRaw + asmRefCountRel;
        out.stringsHeap = kSectionRaw + stringsRel;
    }
    if (haveRes) {
        out.resources = kSectionRaw + resRel;
        out.fixedInfo = kSectionRaw + fixedRel;
        out.versionInfo = kSectionRaw + versionRel;
        out.resourceDataEntry = kSectionRaw + dataEntryRel;
        if (stringInfoRel) out.stringFileInfo = kSectionRaw + stringInfoRel;
        if (stringTableRel) out.stringTable = kSectionRaw + stringTableRel;
        if (varInfoRel) out.varFileInfo = kSectionRaw + varInfoRel;
    }
    return out;
}

// Creates missing parent folders and replaces an existing file. A failed open leaves the stream in
// an error state, so the one check after writing covers it too.
std::filesystem::path writePe(const std::filesystem::path& path, const PeSpec& spec) {
    const PeFile pe = buildPe(spec);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pe.bytes.data()), static_cast<std::streamsize>(pe.bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

// An empty name gives metadata without an Assembly row.
PeSpec dotnetAssembly(const std::string& name, std::array<std::uint16_t, 4> version,
                      std::vector<PeAssemblyRef> references) {
    PeSpec spec;
    spec.dotnet = true;
    spec.assemblyName = name;
    spec.assemblyVersion = version;
    spec.references = std::move(references);
    return spec;
}

// Without a version the file has headers and a zero-filled section, but no resources.
std::filesystem::path writeVersionedExe(const std::filesystem::path& path,
                                        std::optional<std::array<std::uint16_t, 4>> version) {
    PeSpec spec;
    spec.fileVersion = version;
    return writePe(path, spec);
}

}  // namespace testsupport
