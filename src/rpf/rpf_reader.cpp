#include "rpf/rpf_reader.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/message.h"
#include "platform/fs.h"
#include "platform/fd.h"

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// Splits an archive path at "/" and "\"; empty segments are dropped, a "." or
// ".." segment makes the whole path invalid.
bool splitArchivePath(std::string_view path, std::vector<std::string_view>& segments) {
    segments.clear();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view seg = path.substr(start, end - start);
        if (seg == "." || seg == "..") return false;
        if (!seg.empty()) segments.push_back(seg);
        start = end + 1;
    }
    return true;
}

// The last component of a path, trailing separators stripped.
std::string archiveFileName(const std::filesystem::path& path) {
    std::string s = path.string();
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    const std::size_t cut = s.find_last_of("/\\");
    return cut == std::string::npos ? s : s.substr(cut + 1);
}

// Marks of the tree walk: next_[i] == i while entry i is unreached; a reached
// entry points further on, so the next unreached entry at or after any index
// is found in amortised constant time. This keeps a hostile table in which
// every folder claims the whole table linear instead of quadratic.
class VisitMarks {
public:
    explicit VisitMarks(std::uint32_t count) : next_(static_cast<std::size_t>(count) + 1) {
        for (std::size_t i = 0; i < next_.size(); ++i) next_[i] = static_cast<std::uint32_t>(i);
    }
    // First unreached index >= i (the count when there is none).
    std::uint32_t nextUnreached(std::uint32_t i) {
        std::uint32_t r = i;
        while (next_[r] != r) r = next_[r];
        while (next_[i] != r) {  // path compression
            const std::uint32_t n = next_[i];
            next_[i] = r;
            i = n;
        }
        return r;
    }
    void mark(std::uint32_t i) {
        next_[i] = i + 1;
        ++reached_;
    }
    std::uint64_t reached() const { return reached_; }

private:
    std::vector<std::uint32_t> next_;
    std::uint64_t reached_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- the store

namespace rpfdetail {

// What the entries of one opened archive share: the name table (followed by
// names given to single entries), the flat entry table, the tree's folders
// and the child lists. A store made by setName holds just that name and
// refers to the tree of the store the entry came from.
struct EntryStore : std::enable_shared_from_this<EntryStore> {
    std::string names;
    std::vector<RpfEntry> entries;
    std::vector<RpfEntry> folders;
    // Each folder's children as one range: an entry index, or with bit 31
    // set an index into folders.
    std::vector<std::uint32_t> kids;
    std::shared_ptr<const EntryStore> tree;  // set on a setName store

    const EntryStore& treeStore() const { return tree ? *tree : *this; }
    const RpfEntry& child(std::uint32_t k) const {
        return (k & 0x80000000u) ? folders[k & 0x7FFFFFFFu] : entries[k];
    }
    // A copy of an entry held by this store, without a keep-alive of it.
    static RpfEntry inner(const RpfEntry& e) {
        RpfEntry copy;
        copy.copyFields(e);
        return copy;
    }
};

}  // namespace rpfdetail

const RpfEntry& RpfChildren::operator[](std::size_t i) const {
    const rpfdetail::EntryStore& tree = store_->treeStore();
    return tree.child(tree.kids[first_ + i]);
}

// ---------------------------------------------------------------- RpfEntry

RpfEntry::RpfEntry(const RpfEntry& other) { *this = other; }

void RpfEntry::copyFields(const RpfEntry& other) {
    offset = other.offset;
    size = other.size;
    uncompressedSize = other.uncompressedSize;
    systemFlags = other.systemFlags;
    graphicsFlags = other.graphicsFlags;
    kind = other.kind;
    compressed = other.compressed;
    encrypted = other.encrypted;
    children = other.children;
    nameOffset_ = other.nameOffset_;
    nameLength_ = other.nameLength_;
}

RpfEntry& RpfEntry::operator=(const RpfEntry& other) {
    if (this == &other) return *this;
    copyFields(other);
    // An entry of a store (or of a reader) has no keep-alive of its own; its
    // copies take one.
    if (other.keep_)
        keep_ = other.keep_;
    else if (other.children.store_)
        keep_ = other.children.store_->weak_from_this().lock();
    else
        keep_.reset();
    return *this;
}

std::string_view RpfEntry::name() const {
    if (!children.store_ || nameLength_ == 0) return {};
    return std::string_view(children.store_->names).substr(nameOffset_, nameLength_);
}

void RpfEntry::setName(std::string_view name) {
    if (name.empty() || name.size() > std::numeric_limits<std::uint32_t>::max()) {
        nameOffset_ = nameLength_ = 0;
        return;
    }
    auto own = std::make_shared<rpfdetail::EntryStore>();
    own->names.assign(name);
    if (children.store_) {
        const rpfdetail::EntryStore& tree = children.store_->treeStore();
        own->tree = tree.weak_from_this().lock();
    }
    children.store_ = own.get();
    keep_ = std::move(own);
    nameOffset_ = 0;
    nameLength_ = static_cast<std::uint32_t>(name.size());
}

// ---------------------------------------------------------------- RpfReader

RpfReader::~RpfReader() { close(); }

RpfReader::RpfReader(RpfReader&& other) noexcept { *this = std::move(other); }

RpfReader& RpfReader::operator=(RpfReader&& other) noexcept {
    if (this == &other) return *this;
    close();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    fd_ = std::exchange(other.fd_, -1);
    sliceOffset_ = std::exchange(other.sliceOffset_, 0);
    sliceSize_ = std::exchange(other.sliceSize_, 0);
    unreachedEntries_ = std::exchange(other.unreachedEntries_, 0);
    badFolderLinks_ = std::exchange(other.badFolderLinks_, 0);
    version_ = std::exchange(other.version_, 0);
    encryption_ = std::exchange(other.encryption_, 0);
    entryCount_ = std::exchange(other.entryCount_, 0);
    nameTableSize_ = std::exchange(other.nameTableSize_, 0);
    root_ = std::exchange(other.root_, RpfEntry{});
    store_ = std::move(other.store_);
    return *this;
}

void RpfReader::close() {
    file_.reset();
    fd_ = -1;
    root_ = RpfEntry{};
    store_.reset();
    sliceOffset_ = sliceSize_ = 0;
    unreachedEntries_ = badFolderLinks_ = 0;
    version_ = encryption_ = entryCount_ = nameTableSize_ = 0;
}

std::size_t RpfReader::readSome(std::uint64_t offset, void* buf, std::size_t len) const {
    if (fd_ < 0) return 0;
    return platform::preadFull(fd_, buf, len, offset);
}

bool RpfReader::readExact(std::uint64_t offset, void* buf, std::size_t len) const {
    return readSome(offset, buf, len) == len;
}

bool RpfReader::isEncrypted() const {
    return encryption_ != kRpfEncryptionNone && encryption_ != kRpfEncryptionOpen;
}

std::wstring RpfReader::encryptionName() const {
    switch (encryption_) {
    case kRpfEncryptionNone: return translateWide("None");
    case kRpfEncryptionNG: return L"NG";
    case kRpfEncryptionAES: return L"AES";
    case kRpfEncryptionOpen: return L"OPEN (OpenIV)";
    default: return translateWide("Unknown");
    }
}

std::string_view RpfReader::nameTable() const {
    return store_ ? std::string_view(store_->names).substr(0, nameTableSize_) : std::string_view();
}

const std::vector<RpfEntry>& RpfReader::entries() const {
    static const std::vector<RpfEntry> kNone;
    return store_ ? store_->entries : kNone;
}

bool RpfReader::open(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t size) {
    close();
    try {
        using platform::Open;
        platform::FileStatus st;
        if (platform::statPath(path, st, platform::Follow::yes) != 0 || !st.isFile()) return false;
        // Non-blocking, and judged again on the descriptor: a FIFO put in the
        // file's place after the look above is never waited on.
        int err = 0;
        platform::UniqueFd fd = platform::openPath(path, Open::read | Open::noTerminal | Open::nonBlocking, err);
        if (!fd || platform::statFd(fd.get(), st) != 0 || !st.isFile()) return false;
        return openOn(std::make_shared<const platform::UniqueFd>(std::move(fd)), path, st.size, offset, size);
    } catch (...) {
        close();
        return false;
    }
}

bool RpfReader::openAt(int folderFd, const std::string& name, const std::filesystem::path& path, bool listedRegular) {
    close();
    try {
        // The same looks as open(), relative to the folder.
        using platform::Open;
        platform::FileStatus st;
        if (name.empty() || name.find('/') != std::string::npos) return false;
        if (!listedRegular && (platform::statAt(folderFd, name, st, platform::Follow::yes) != 0 || !st.isFile()))
            return false;
        int err = 0;
        platform::UniqueFd fd =
            platform::openAt(folderFd, name, Open::read | Open::noTerminal | Open::nonBlocking, err);
        if (!fd || platform::statFd(fd.get(), st) != 0 || !st.isFile()) return false;
        return openOn(std::make_shared<const platform::UniqueFd>(std::move(fd)), path, st.size, 0, 0);
    } catch (...) {
        close();
        return false;
    }
}

bool RpfReader::openOn(std::shared_ptr<const platform::UniqueFd> file, const std::filesystem::path& path,
                       std::uint64_t fileSize, std::uint64_t offset, std::uint64_t size) {
    close();
    try {
        if (offset >= fileSize || size > fileSize - offset) return false;
        file_ = std::move(file);
        fd_ = file_->get();
        path_ = path;
        sliceOffset_ = offset;
        sliceSize_ = size == 0 ? fileSize - offset : size;

        std::uint8_t header[16];
        if (!readExact(sliceOffset_, header, sizeof header) || le32(header) != kRpf7Magic) {
            close();
            return false;
        }
        entryCount_ = le32(header + 4);
        nameTableSize_ = le32(header + 8);
        encryption_ = le32(header + 12);
        version_ = 7;

        if (!isEncrypted()) {
            if (entryCount_ < 1 || entryCount_ > kRpfMaxEntries || nameTableSize_ > kRpfMaxNameTable) {
                close();
                return false;
            }
        }
        const std::uint64_t tablesEnd =
            (static_cast<std::uint64_t>(entryCount_) + 1) * 16 + static_cast<std::uint64_t>(nameTableSize_);
        if (tablesEnd > sliceSize_) {
            close();
            return false;
        }
        if (isEncrypted()) return true;  // header only: never decrypted

        if (!readEntryTable() || !buildTree()) {
            close();
            return false;
        }
        return true;
    } catch (...) {
        close();
        return false;
    }
}

void RpfReader::setNameAt(RpfEntry& entry, std::uint32_t nameOffset) const {
    entry.children.store_ = store_.get();
    entry.nameOffset_ = entry.nameLength_ = 0;
    if (nameOffset >= nameTableSize_) return;
    const char* begin = store_->names.data() + nameOffset;
    const std::size_t left = nameTableSize_ - nameOffset;
    const void* nul = std::memchr(begin, '\0', left);
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : left;
    entry.nameOffset_ = nameOffset;
    entry.nameLength_ = static_cast<std::uint32_t>(length);
}

bool RpfReader::readEntryTable() {
    // Both sizes were checked against the slice (and the limits) by open().
    auto store = std::make_shared<rpfdetail::EntryStore>();
    store->names.assign(nameTableSize_, '\0');
    const std::uint64_t namesAt = sliceOffset_ + 16 + static_cast<std::uint64_t>(entryCount_) * 16;
    if (nameTableSize_ > 0 && !readExact(namesAt, store->names.data(), nameTableSize_)) return false;
    store_ = std::move(store);
    std::vector<RpfEntry>& entries = store_->entries;
    entries.reserve(entryCount_);

    // The table is read in pieces, so opening holds the parsed entries only.
    constexpr std::uint32_t kPiece = 4096;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(std::min(entryCount_, kPiece)) * 16);
    for (std::uint32_t at = 0; at < entryCount_; at += kPiece) {
        const std::uint32_t n = std::min(kPiece, entryCount_ - at);
        if (!readExact(sliceOffset_ + 16 + static_cast<std::uint64_t>(at) * 16, table.data(),
                       static_cast<std::size_t>(n) * 16))
            return false;
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint8_t* b = table.data() + static_cast<std::size_t>(j) * 16;
            const std::uint32_t w0 = le32(b), w1 = le32(b + 4), w2 = le32(b + 8), w3 = le32(b + 12);
            RpfEntry& e = entries.emplace_back();
            if (w1 == kRpfFolderMark) {
                e.kind = RpfEntry::kFolder;
                setNameAt(e, w0);
                e.offset = w2;
                e.size = w3;
            } else if (w1 & 0x80000000u) {
                e.kind = RpfEntry::kResource;
                setNameAt(e, static_cast<std::uint32_t>(b[0] | b[1] << 8));
                std::uint64_t stored = static_cast<std::uint64_t>(b[2]) | static_cast<std::uint64_t>(b[3]) << 8 |
                                       static_cast<std::uint64_t>(b[4]) << 16;
                e.offset = (static_cast<std::uint64_t>(b[5]) | static_cast<std::uint64_t>(b[6]) << 8 |
                            static_cast<std::uint64_t>(b[7] & 0x7F) << 16) * 512;
                e.systemFlags = w2;
                e.graphicsFlags = w3;
                if (stored == kRpfResourceSizeInHeader && e.offset <= sliceSize_ && 16 <= sliceSize_ - e.offset) {
                    std::uint8_t h[16] = {};
                    readSome(sliceOffset_ + e.offset, h, sizeof h);  // bytes not read stay zero
                    stored = static_cast<std::uint64_t>(h[2]) << 24 | static_cast<std::uint64_t>(h[5]) << 16 |
                             static_cast<std::uint64_t>(h[14]) << 8 | static_cast<std::uint64_t>(h[7]);
                }
                e.size = stored;
                e.uncompressedSize = stored;
                e.compressed = true;
            } else {
                e.kind = RpfEntry::kFile;
                const std::uint64_t v = le64(b);
                setNameAt(e, static_cast<std::uint32_t>(v & 0xFFFF));
                const std::uint64_t compressedSize = (v >> 16) & 0xFFFFFF;
                e.offset = (v >> 40) * 512;
                e.uncompressedSize = w2;
                e.size = compressedSize != 0 ? compressedSize : w2;
                e.compressed = compressedSize != 0;
                e.encrypted = w3 == 1;
            }
        }
    }
    return true;
}

bool RpfReader::buildTree() {
    rpfdetail::EntryStore& store = *store_;
    const std::vector<RpfEntry>& entries = store.entries;
    if (entries.empty() || !entries[0].isFolder()) return false;
    // The root is a copy of entry 0 named after the archive file; its name
    // follows the name table in the store.
    root_ = rpfdetail::EntryStore::inner(entries[0]);
    const std::string fileName = archiveFileName(path_);
    store.names.append(fileName);
    root_.nameOffset_ = nameTableSize_;
    root_.nameLength_ = static_cast<std::uint32_t>(fileName.size());
    root_.children.store_ = &store;

    // Folders of the tree live in one vector that never grows past the
    // number of folder entries, so references into it stay valid.
    std::size_t folderCount = 0;
    for (const RpfEntry& e : entries) folderCount += e.isFolder() ? 1 : 0;
    store.folders.reserve(folderCount);
    store.kids.reserve(entries.size() - 1);

    VisitMarks marks(static_cast<std::uint32_t>(entries.size()));
    marks.mark(0);
    // Depth first in table order; each entry is taken at most once. The root
    // walks with depth 0, its own children with depth 1; a folder deeper than
    // kRpfMaxDepth stays in the tree without children and counts as a bad link.
    // A folder's children are gathered in the list of its depth and appended
    // to the store's child list as one range once its walk ends.
    struct Walker {
        RpfReader& reader;
        rpfdetail::EntryStore& store;
        VisitMarks& marks;
        std::vector<std::vector<std::uint32_t>> gathered;
        void walk(RpfEntry& folder, int depth) {
            if (depth > kRpfMaxDepth) {
                ++reader.badFolderLinks_;
                return;
            }
            if (folder.size == 0) return;
            const std::uint64_t count = store.entries.size();
            const std::uint64_t first = folder.offset;
            if (first >= count || folder.size > count - first) {
                ++reader.badFolderLinks_;
                return;
            }
            if (gathered.size() <= static_cast<std::size_t>(depth)) gathered.resize(static_cast<std::size_t>(depth) + 1);
            const auto end = static_cast<std::uint32_t>(first + folder.size);
            auto pos = static_cast<std::uint32_t>(first);
            while (pos < end) {
                const std::uint32_t next = marks.nextUnreached(pos);
                if (next >= end) {
                    reader.badFolderLinks_ += end - pos;  // every one already reached
                    break;
                }
                reader.badFolderLinks_ += next - pos;
                marks.mark(next);
                if (store.entries[next].isFolder()) {
                    const auto slot = static_cast<std::uint32_t>(store.folders.size());
                    store.folders.push_back(rpfdetail::EntryStore::inner(store.entries[next]));
                    walk(store.folders.back(), depth + 1);
                    gathered[static_cast<std::size_t>(depth)].push_back(slot | kTreeFolder);
                } else {
                    gathered[static_cast<std::size_t>(depth)].push_back(next);
                }
                pos = next + 1;
            }
            std::vector<std::uint32_t>& mine = gathered[static_cast<std::size_t>(depth)];
            folder.children.first_ = static_cast<std::uint32_t>(store.kids.size());
            folder.children.count_ = static_cast<std::uint32_t>(mine.size());
            store.kids.insert(store.kids.end(), mine.begin(), mine.end());
            mine.clear();
        }
    } walker{*this, store, marks, {}};
    walker.walk(root_, 0);
    unreachedEntries_ = entries.size() - marks.reached();
    return true;
}

const RpfEntry* RpfReader::findEntry(std::string_view path) const {
    std::vector<std::string_view> segments;
    if (!splitArchivePath(path, segments) || segments.empty()) return nullptr;
    const RpfEntry* folder = &root_;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const RpfEntry* match = nullptr;
        for (const RpfEntry& child : folder->children) {
            if (equalsIgnoringCase(child.name(), segments[i])) {
                match = &child;
                break;
            }
        }
        if (!match) return nullptr;
        if (i + 1 == segments.size()) return match;
        if (!match->isFolder()) return nullptr;
        folder = match;
    }
    return nullptr;
}

bool RpfReader::readFileData(const RpfEntry& entry, std::vector<std::uint8_t>& out) const {
    out.clear();
    if (!isOpen() || isEncrypted() || entry.encrypted || entry.isFolder()) return false;
    if (entry.size > kRpfMaxEntryData || entry.uncompressedSize > kRpfMaxEntryData) return false;
    if (entry.offset > sliceSize_ || entry.size > sliceSize_ - entry.offset) return false;
    try {
        std::vector<std::uint8_t> stored(static_cast<std::size_t>(entry.size));
        if (!readExact(sliceOffset_ + entry.offset, stored.data(), stored.size())) return false;
        if (!(entry.isFile() && entry.compressed)) {
            out = std::move(stored);
            return true;
        }
        // A compressed binary file: raw deflate, inflated in one go into a
        // buffer of exactly the recorded size. Deflate cannot expand data by
        // more than about 1032 times, so larger claims are refused before
        // any memory is taken for them.
        if (entry.size * 1032 + 65536 < entry.uncompressedSize) return false;
        std::vector<std::uint8_t> plain(static_cast<std::size_t>(entry.uncompressedSize));
        z_stream zs{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
        std::uint8_t dummy = 0;
        zs.next_in = stored.data();
        zs.avail_in = static_cast<uInt>(stored.size());
        zs.next_out = plain.empty() ? &dummy : plain.data();
        zs.avail_out = static_cast<uInt>(plain.size());
        const int rc = inflate(&zs, Z_FINISH);
        const std::uint64_t produced = zs.total_out;
        inflateEnd(&zs);
        if (rc != Z_STREAM_END || produced != plain.size()) return false;
        out = std::move(plain);
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

bool RpfReader::readFile(std::string_view path, std::vector<std::uint8_t>& out) const {
    const RpfEntry* entry = findEntry(path);
    if (!entry) {
        out.clear();
        return false;
    }
    return readFileData(*entry, out);
}

void RpfReader::forEachFile(
    const std::function<void(const std::string& path, const RpfEntry& entry)>& callback) const {
    // One path buffer for the whole walk: each level appends its name and
    // cuts it off again. The tree is at most kRpfMaxDepth + 1 levels deep.
    std::string path;
    struct Walker {
        const std::function<void(const std::string&, const RpfEntry&)>& callback;
        std::string& path;
        void walk(const RpfEntry& folder) {
            for (const RpfEntry& child : folder.children) {
                const std::size_t keep = path.size();
                if (!path.empty()) path += '/';
                path += child.name();
                if (child.isFolder())
                    walk(child);
                else
                    callback(path, child);
                path.resize(keep);
            }
        }
    } walker{callback, path};
    walker.walk(root_);
}

bool RpfReader::openNested(const RpfEntry& entry, RpfReader& child) const {
    if (!isOpen() || !entry.isFile() || entry.compressed || entry.encrypted || entry.size < 16) return false;
    if (entry.offset > sliceSize_ || entry.size > sliceSize_ - entry.offset) return false;
    // A nested archive lies in this archive's data area. Data placed over the
    // header or tables (offset 0 would be this very archive) is refused, so
    // every nested level is strictly smaller than its parent and a walk that
    // descends into nested archives always ends.
    const std::uint64_t tablesEnd =
        (static_cast<std::uint64_t>(entryCount_) + 1) * 16 + static_cast<std::uint64_t>(nameTableSize_);
    if (entry.offset < tablesEnd) return false;
    // `child` may be this reader: take what is needed before it is closed.
    // The child reads this reader's descriptor: the file is not opened again.
    std::shared_ptr<const platform::UniqueFd> file = file_;
    const std::filesystem::path outer = path_;
    const std::uint64_t start = sliceOffset_ + entry.offset;
    const std::uint64_t size = entry.size;
    return child.openOn(std::move(file), outer, start + size, start, size);
}
