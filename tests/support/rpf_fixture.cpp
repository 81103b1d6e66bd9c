/*
 * Builds RPF7 archives and resource files byte by byte. RpfBuilder's methods only queue items;
 * build() turns their paths into a tree, numbers it breadth first, and writes header, entries,
 * names and data into an RpfImage. The functions that pack entry words also serve images put
 * together by hand through rpfRaw. A mistake in a fixture aborts the test program instead of
 * returning an error.
 */
#include "support/rpf_fixture.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

namespace testsupport {

namespace {

// Stores the low byte first: 0x52504637 becomes 37 46 50 52. The buffer must already reach at + 4,
// as nothing is grown here.
void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t getU32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
    return v;
}

// Being noreturn, it lets indexOf end without a return value when nothing matches.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "rpf_fixture: %s\n", what.c_str());
    std::abort();
}

// One path segment while build() runs. The item pointer refers into the builder's items_ and stays
// null for folders; it is a void pointer because RpfBuilder::Item is private and can't be named
// here.
struct Node {
    std::string name;
    int kind = 0;  // 0 folder, 1 file, 2 resource
    const void* item = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    std::string path;
};

}  // namespace

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes rawDeflate(const Bytes& plain, int level) {
    z_stream zs{};
    // Negative window bits make zlib write a bare deflate stream, without its header and checksum.
    if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
    // deflateBound gives room for the whole result, so a single Z_FINISH call must reach the end
    // of the stream; any other result is fatal.
    Bytes out(deflateBound(&zs, plain.size()) + 16);
    zs.next_in = const_cast<Bytef*>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fail("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

Bytes resourceWithStream(std::uint32_t systemFlags, std::uint32_t graphicsFlags, const Bytes& stream,
                         std::uint32_t version) {
    // Four little-endian words fill bytes 0 to 15, and the stream follows at byte 16.
    Bytes out(16);
    putU32(out, 0, 0x37435352u);
    putU32(out, 4, version);
    putU32(out, 8, systemFlags);
    putU32(out, 12, graphicsFlags);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

Bytes makeResource(std::uint32_t systemFlags, std::uint32_t graphicsFlags, const Bytes& pages,
                   std::uint32_t version) {
    return resourceWithStream(systemFlags, graphicsFlags, rawDeflate(pages), version);
}

// The fixed second word is what rpfFileWords would give for block 0x7FFFFF and a size below 65536,
// so a file must not use that block.
RpfWords rpfFolderWords(std::uint32_t nameOffset, std::uint32_t firstChild, std::uint32_t childCount) {
    return {nameOffset, 0x7FFFFF00u, firstChild, childCount};
}

RpfWords rpfFileWords(std::uint32_t nameOffset, std::uint32_t compressedSize, std::uint32_t block,
                      std::uint32_t uncompressedSize, std::uint32_t encrypted) {
    // Packs 64 bits: name offset in bits 0-15, size in 16-39, block in 40-63. Wider values are cut
    // to their field. Name offset 5, size 0x1234 and block 2 give the words 0x12340005 and
    // 0x00000200.
    const std::uint64_t v = (nameOffset & 0xFFFFull) | (static_cast<std::uint64_t>(compressedSize & 0xFFFFFF) << 16) |
                            (static_cast<std::uint64_t>(block & 0xFFFFFF) << 40);
    return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32), uncompressedSize, encrypted};
}

RpfWords rpfResourceWords(std::uint32_t nameOffset, std::uint32_t storedSize, std::uint32_t block,
                          std::uint32_t systemFlags, std::uint32_t graphicsFlags) {
    // Same layout as a file entry, but the block keeps 23 bits and the top bit is set to mark a
    // resource: block 2 with a size below 65536 gives the second word 0x80000200.
    const std::uint64_t v = (nameOffset & 0xFFFFull) | (static_cast<std::uint64_t>(storedSize & 0xFFFFFF) << 16) |
                            (static_cast<std::uint64_t>((block & 0x7FFFFF) | 0x800000) << 40);
    return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32), systemFlags, graphicsFlags};
}

// ---------------------------------------------------------------- RpfImage

std::size_t RpfImage::indexOf(std::string_view path) const {
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (paths[i] == path) return i;
    fail("no entry " + std::string(path));
}

std::uint32_t RpfImage::word(std::size_t index, int w) const { return getU32(bytes, entryPos(index) + 4 * w); }

void RpfImage::setWord(std::size_t index, int w, std::uint32_t value) {
    putU32(bytes, entryPos(index) + 4 * w, value);
}

void RpfImage::setWords(std::size_t index, const RpfWords& words) {
    for (int w = 0; w < 4; ++w) setWord(index, w, words[w]);
}

void RpfImage::setHeader(int field, std::uint32_t value) { putU32(bytes, 4 * field, value); }
std::uint32_t RpfImage::header(int field) const { return getU32(bytes, 4 * field); }

// Overwrites in place and never shrinks the image. Ten bytes put at 600 into a 512-byte image grow
// it to 610, with zeros from 512 to 599.
void RpfImage::put(std::uint64_t offset, const Bytes& data) {
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::uint32_t RpfImage::u32At(std::uint64_t offset) const { return getU32(bytes, offset); }
void RpfImage::setU32At(std::uint64_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4);
    putU32(bytes, offset, value);
}

std::filesystem::path RpfImage::writeTo(const std::filesystem::path& file) const {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + file.string());
    return file;
}

// The names start right after the last entry and their exact size goes into the header: two
// entries and 10 name bytes make 58 bytes, with the names at 48.
RpfImage rpfRaw(const std::vector<RpfWords>& entries, std::string_view names, std::uint32_t encryption) {
    RpfImage image;
    image.bytes.assign(16 + 16 * entries.size() + names.size(), 0);
    putU32(image.bytes, 0, 0x52504637u);
    putU32(image.bytes, 4, static_cast<std::uint32_t>(entries.size()));
    putU32(image.bytes, 8, static_cast<std::uint32_t>(names.size()));
    putU32(image.bytes, 12, encryption);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        image.setWords(i, entries[i]);
        // There is no tree to take paths from, so indexOf finds these entries as "#0", "#1" and so
        // on.
        image.paths.push_back("#" + std::to_string(i));
    }
    std::memcpy(image.bytes.data() + 16 + 16 * entries.size(), names.data(), names.size());
    return image;
}

// ---------------------------------------------------------------- RpfBuilder

RpfBuilder& RpfBuilder::folder(std::string path) {
    Item it;
    it.path = std::move(path);
    it.kind = 0;
    items_.push_back(std::move(it));
    return *this;
}

RpfBuilder& RpfBuilder::file(std::string path, Bytes data) {
    Item it;
    it.path = std::move(path);
    // The size has to be read before the data is moved away on the next line.
    it.uncompressedSize = static_cast<std::uint32_t>(data.size());
    it.data = std::move(data);
    items_.push_back(std::move(it));
    return *this;
}

RpfBuilder& RpfBuilder::compressedFile(std::string path, const Bytes& plain) {
    Item it;
    it.path = std::move(path);
    it.data = rawDeflate(plain);
    it.compressed = true;
    it.uncompressedSize = static_cast<std::uint32_t>(plain.size());
    items_.push_back(std::move(it));
    return *this;
}

RpfBuilder& RpfBuilder::encryptedFile(std::string path, Bytes data) {
    // Queues an ordinary stored file, then marks that last item; only the entry's fourth word
    // differs.
    file(std::move(path), std::move(data));
    items_.back().encrypted = true;
    return *this;
}

RpfBuilder& RpfBuilder::resource(std::string path, Bytes rsc) {
    // The flags are read before rsc is moved on. Data shorter than the 16-byte header gets zero
    // flags, so a test can store a truncated resource.
    const std::uint32_t sys = rsc.size() >= 16 ? getU32(rsc, 8) : 0;
    const std::uint32_t gfx = rsc.size() >= 16 ? getU32(rsc, 12) : 0;
    return resource(std::move(path), std::move(rsc), sys, gfx);
}

RpfBuilder& RpfBuilder::resource(std::string path, Bytes rsc, std::uint32_t systemFlags,
                                 std::uint32_t graphicsFlags) {
    Item it;
    it.path = std::move(path);
    it.kind = 2;
    it.data = std::move(rsc);
    it.systemFlags = systemFlags;
    it.graphicsFlags = graphicsFlags;
    items_.push_back(std::move(it));
    return *this;
}

RpfBuilder& RpfBuilder::encryption(std::uint32_t word) {
    encryption_ = word;
    return *this;
}

RpfBuilder& RpfBuilder::keepOrder() {
    sorted_ = false;
    return *this;
}

// Works in passes, since each needs the one before: tree, entry order, name offsets, then data and
// entry words. The builder itself is unchanged and can build again.
RpfImage RpfBuilder::build() const {
    Node root;
    for (const Item& item : items_) {
        Node* at = &root;
        std::size_t start = 0;
        std::string sofar;
        // Walks the path one segment at a time and creates the nodes it lacks: "a/b/c" passes "a"
        // and "a/b" as folders, so parent folders need no folder() call.
        while (true) {
            const std::size_t slash = item.path.find('/', start);
            const std::string seg = item.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            sofar += (sofar.empty() ? "" : "/") + seg;
            const bool last = slash == std::string::npos;
            Node* found = nullptr;
            for (auto& c : at->children)
                if (c->name == seg) found = c.get();
            if (!found) {
                auto n = std::make_unique<Node>();
                n->name = seg;
                n->path = sofar;
                n->kind = last ? item.kind : 0;
                found = n.get();
                at->children.push_back(std::move(n));
            }
            if (last) {
                // When two file items share a path, the later one's data is written.
                if (item.kind != 0) found->item = &item;
                break;
            }
            if (found->kind != 0) fail("a file is used as a folder: " + sofar);
            at = found;
            start = slash + 1;
        }
    }

    // Breadth-first order; each folder's children consecutive.
    std::vector<Node*> order{&root};
    std::map<const Node*, std::uint32_t> firstChild;
    // The vector is both result and queue: it grows while the loop runs, so it is walked by index,
    // as push_back may invalidate iterators.
    for (std::size_t i = 0; i < order.size(); ++i) {
        Node* n = order[i];
        if (n->kind != 0) continue;
        if (sorted_)
            std::stable_sort(n->children.begin(), n->children.end(), [](const auto& a, const auto& b) {
                // Compares as unsigned bytes; where char is signed, bytes from 0x80 up would
                // otherwise sort before ASCII.
                return std::lexicographical_compare(
                    a->name.begin(), a->name.end(), b->name.begin(), b->name.end(),
                    [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
            });
        // Taken before the children are pushed, so it is the index the first one gets. With two
        // folders in the root, the root's children start at 1 and the first folder's at 3. An
        // empty folder gets the same kind of index with a count of 0.
        firstChild[n] = static_cast<std::uint32_t>(order.size());
        for (auto& c : n->children) order.push_back(c.get());
    }

    // Name table: root name "" at 0, every other name once.
    std::string names(1, '\0');
    // Entries with equal names share one offset, whatever their folder. With "data" as the first
    // name it sits at 1, and the next name at 6, after the terminating zero.
    std::map<std::string, std::uint32_t> nameOffsets{{"", 0}};
    for (Node* n : order) {
        if (nameOffsets.count(n->name)) continue;
        nameOffsets[n->name] = static_cast<std::uint32_t>(names.size());
        names += n->name;
        names += '\0';
    }
    while (names.size() % 16) names += '\0';

    const std::uint64_t count = order.size();
    // The extra 1 is the 16-byte header, as large as an entry. Three entries and 16 name bytes end
    // at 80, so data starts at 512.
    const std::uint64_t tablesEnd = (count + 1) * 16 + names.size();
    std::uint64_t next = (tablesEnd + 511) / 512 * 512;

    RpfImage image;
    image.bytes.assign(next, 0);
    putU32(image.bytes, 0, 0x52504637u);
    putU32(image.bytes, 4, static_cast<std::uint32_t>(count));
    putU32(image.bytes, 8, static_cast<std::uint32_t>(names.size()));
    putU32(image.bytes, 12, encryption_);
    std::memcpy(image.bytes.data() + (count + 1) * 16, names.data(), names.size());

    for (std::size_t i = 0; i < order.size(); ++i) {
        const Node* n = order[i];
        image.paths.push_back(i == 0 ? std::string() : n->path);
        const std::uint32_t nameOff = nameOffsets[n->name];
        RpfWords words{};
        if (n->kind == 0) {
            words = rpfFolderWords(nameOff, firstChild[n], static_cast<std::uint32_t>(n->children.size()));
        } else {
            const Item& item = *static_cast<const Item*>(n->item);
            // Entries count in 512-byte blocks; next is kept a multiple of 512, so nothing is lost
            // in the division.
            const auto block = static_cast<std::uint32_t>(next / 512);
            // A file entry with compressed size 0 is stored as it is, and its length is then the
            // uncompressed size alone.
            if (n->kind == 2)
                words = rpfResourceWords(nameOff, static_cast<std::uint32_t>(item.data.size()), block,
                                         item.systemFlags, item.graphicsFlags);
            else
                words = rpfFileWords(nameOff, item.compressed ? static_cast<std::uint32_t>(item.data.size()) : 0,
                                     block, item.uncompressedSize, item.encrypted ? 1 : 0);
            image.put(next, item.data);
            // Rounds up to whole blocks: 513 bytes take 1024. An empty file takes none, so the
            // entry after it gets the same block number.
            next += (item.data.size() + 511) / 512 * 512;
            if (image.bytes.size() < next) image.bytes.resize(next);
        }
        for (int w = 0; w < 4; ++w) putU32(image.bytes, 16 + 16 * i + 4 * w, words[w]);
    }
    return image;
}

}  // namespace testsupport
