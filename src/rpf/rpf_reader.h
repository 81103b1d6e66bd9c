#pragma once
// Reader of RPF7 archives, the game's ".rpf" files.
//
// Format (all numbers little-endian; offsets count from the archive's first
// byte, which for a nested archive is the first byte of its slice):
//   header, 16 bytes: magic 0x52504637 ("7FPR"), entry count, name table size,
//     encryption word;
//   entry table at 16: count entries of 16 bytes, entry 0 is the root folder;
//   name table right after it: NUL-ended byte strings;
//   file data on 512-byte blocks.
// Entry kinds, decided in this order (w0..w3 the entry as four u32 words,
// b0..b7 its first eight bytes):
//   folder:   w1 == 0x7FFFFF00; w0 name offset, w2 first child index, w3 child count;
//   resource: bit 31 of w1; name offset b0|b1<<8, stored size in b2..b4 (24 bits,
//             0xFFFFFF = the real size is in the resource's own header),
//             block in b5..b7 & 0x7FFFFF, w2 system flags, w3 graphics flags;
//   file:     everything else; bits 0-15 name offset, 16-39 compressed size
//             (0 = stored), 40-63 block; w2 uncompressed size, w3 == 1 encrypted.
//
// An archive may itself be a file inside another archive; one RpfReader reads
// one level, either a whole file or a slice of one (openNested). Encrypted
// archives are never decrypted: they open with their header only, show no
// entries, and nothing can be read from them.
//
// The reader faces untrusted files. Every count, offset and size taken from an
// archive is checked before use (with 64-bit arithmetic), the entry table and
// name table are read only when the slice can hold them, the folder walk is
// bounded in depth and visits each entry at most once, and data is read per
// entry on demand with fixed upper bounds. Entry names are not copied: an
// entry refers to its bytes inside the (shared, immutable) name table.
//
// A reader belongs to one thread at a time; several readers may have the same
// file open at once. Failures are reported by return values only.
#include <cstdint>
#include <filesystem>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "rpf/rpf_check.h"

// Magic of an archive header: the bytes "7FPR".
inline constexpr std::uint32_t kRpf7Magic = 0x52504637u;
// Encryption words.
inline constexpr std::uint32_t kRpfEncryptionNone = 0;
inline constexpr std::uint32_t kRpfEncryptionNG = 0x0FEFFFFFu;
inline constexpr std::uint32_t kRpfEncryptionAES = 0x0FFFFFF9u;
inline constexpr std::uint32_t kRpfEncryptionOpen = 0x4E45504Fu;  // "OPEN", as OpenIV writes it
// Second word of a folder entry.
inline constexpr std::uint32_t kRpfFolderMark = 0x7FFFFF00u;
// Stored-size value of a resource whose real size is kept in its own header.
inline constexpr std::uint32_t kRpfResourceSizeInHeader = 0xFFFFFFu;

// Limits applied to archives that are not encrypted.
inline constexpr std::uint32_t kRpfMaxEntries = 2000000;
inline constexpr std::uint32_t kRpfMaxNameTable = 0x4000000;     // 64 MiB
// Largest entry data that is read (stored and inflated).
inline constexpr std::uint64_t kRpfMaxEntryData = 0x20000000;    // 512 MiB
// Folders deeper than this below the root are not walked.
inline constexpr int kRpfMaxDepth = 64;

struct RpfEntry;
namespace rpfdetail {
struct EntryStore;
}

// The children of a folder of the tree (RpfEntry::children), in table order:
// a read-only view into the tree its reader built, used like a vector.
class RpfChildren {
public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = RpfEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const RpfEntry*;
        using reference = const RpfEntry&;

        const_iterator() = default;
        reference operator*() const { return (*list_)[index_]; }
        pointer operator->() const { return &(*list_)[index_]; }
        reference operator[](difference_type n) const { return (*list_)[index_ + static_cast<std::size_t>(n)]; }
        const_iterator& operator++() { ++index_; return *this; }
        const_iterator operator++(int) { const_iterator old = *this; ++index_; return old; }
        const_iterator& operator--() { --index_; return *this; }
        const_iterator operator--(int) { const_iterator old = *this; --index_; return old; }
        const_iterator& operator+=(difference_type n) { index_ += static_cast<std::size_t>(n); return *this; }
        const_iterator& operator-=(difference_type n) { index_ -= static_cast<std::size_t>(n); return *this; }
        const_iterator operator+(difference_type n) const { const_iterator r = *this; return r += n; }
        const_iterator operator-(difference_type n) const { const_iterator r = *this; return r -= n; }
        difference_type operator-(const const_iterator& o) const {
            return static_cast<difference_type>(index_) - static_cast<difference_type>(o.index_);
        }
        bool operator==(const const_iterator& o) const { return index_ == o.index_; }
        bool operator!=(const const_iterator& o) const { return index_ != o.index_; }
        bool operator<(const const_iterator& o) const { return index_ < o.index_; }

    private:
        friend class RpfChildren;
        const_iterator(const RpfChildren* list, std::size_t index) : list_(list), index_(index) {}
        const RpfChildren* list_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;
    using value_type = RpfEntry;
    using size_type = std::size_t;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const RpfEntry& operator[](std::size_t i) const;
    const RpfEntry& front() const { return (*this)[0]; }
    const RpfEntry& back() const { return (*this)[count_ - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count_); }

private:
    friend struct RpfEntry;
    friend class RpfReader;
    // The store holding the entry's name and its reader's tree; the children
    // are the store's child list from first_ on.
    const rpfdetail::EntryStore* store_ = nullptr;
    std::uint32_t first_ = 0;
    std::uint32_t count_ = 0;
};

// One archive entry. Copied freely; a copy keeps its name (and a folder its
// children) readable even after the reader that made it is closed or
// destroyed. Entries are compact: the names stay in the archive's name table
// and the children are one range of the reader's shared child list.
struct RpfEntry {
    static constexpr int kFolder = 0;
    static constexpr int kFile = 1;      // binary file
    static constexpr int kResource = 2;

    RpfEntry() = default;
    RpfEntry(const RpfEntry& other);
    RpfEntry& operator=(const RpfEntry& other);
    RpfEntry(RpfEntry&& other) noexcept = default;
    RpfEntry& operator=(RpfEntry&& other) noexcept = default;
    ~RpfEntry() = default;

    // A file's data offset in bytes (from the start of its archive); a folder's
    // first child index.
    std::uint64_t offset = 0;
    // A file's stored size in bytes (binary file: the compressed size when it
    // is non-zero, else the uncompressed size; resource: the 24-bit size, or
    // the size from its own header); a folder's number of children.
    std::uint64_t size = 0;
    // Binary file: its uncompressed-size word; resource: the same as size;
    // folder: 0.
    std::uint64_t uncompressedSize = 0;
    std::uint32_t systemFlags = 0;    // resources only
    std::uint32_t graphicsFlags = 0;  // resources only
    int kind = kFile;
    bool compressed = false;  // binary file with a compressed size; every resource
    bool encrypted = false;   // binary file whose fourth word is 1
    // The children of a folder of the tree (RpfReader::root), in table order.
    // Empty in RpfReader::entries.
    RpfChildren children;

    // The entry's name (UTF-8 as stored; for the root, the archive file's name).
    std::string_view name() const;
    // Gives the entry a name of its own (a copy of `name`).
    void setName(std::string_view name);

    bool isFolder() const { return kind == kFolder; }
    bool isResource() const { return kind == kResource; }
    bool isFile() const { return kind == kFile; }

private:
    friend class RpfReader;
    friend struct rpfdetail::EntryStore;
    // Everything but the keep-alive.
    void copyFields(const RpfEntry& other);
    // The name's place in children.store_'s bytes.
    std::uint32_t nameOffset_ = 0;
    std::uint32_t nameLength_ = 0;
    // Keeps the store alive for a copy made outside it; empty for the entries
    // the store itself holds (which must not own their store).
    std::shared_ptr<const rpfdetail::EntryStore> keep_;
};

// One level of an RPF7 archive. Closed when made; not copied (movable).
class RpfReader {
public:
    // Result of the integrity check (integrityReport).
    struct IntegrityReport {
        static constexpr std::size_t kMaxErrors = 200;
        std::vector<std::string> errors;  // translated texts, at most 200
        // 1 no errors (the tables are sound; file data was not read);
        // 2 errors, or the archive is not open;
        // 3 the archive is encrypted and was not checked.
        int status = 2;
        // Adds a text unless the list already holds 200.
        void addError(std::string message);
        // The list holds 200 texts: callers stop making more.
        bool full() const { return errors.size() >= kMaxErrors; }
    };

    RpfReader() = default;
    ~RpfReader();
    RpfReader(const RpfReader&) = delete;
    RpfReader& operator=(const RpfReader&) = delete;
    RpfReader(RpfReader&& other) noexcept;
    RpfReader& operator=(RpfReader&& other) noexcept;

    // Opens the archive that starts at `offset` of the file at `path`; `size` 0
    // means up to the end of the file. A reader that was open is closed first.
    // False (and closed) when the file cannot be read or is no RPF7 archive
    // within the limits.
    bool open(const std::filesystem::path& path, std::uint64_t offset = 0, std::uint64_t size = 0);
    // open() of the whole file `name` (one path component) of the folder open
    // as `folderFd`, looked up and opened relative to it; `path` is the file's
    // full path, what path() then says. `listedRegular`: the folder's listing
    // gave the entry as a regular file (no link), which stands for the look at
    // its type before it is opened; the descriptor is judged either way.
    bool openAt(int folderFd, const std::string& name, const std::filesystem::path& path, bool listedRegular = false);
    // Opens in `child` the nested archive held by `entry` of this archive: a
    // binary file that is neither compressed nor encrypted, at least 16 bytes,
    // inside this archive's slice and not over its header and tables (so each
    // nested level is strictly smaller than its parent and descending always
    // ends). The child reads the same file in place, through this reader's
    // descriptor (kept open while either reader is); its path() is this
    // archive's path(). `child` may be this reader; it is left as it was when
    // the entry is refused before opening.
    bool openNested(const RpfEntry& entry, RpfReader& child) const;
    // Closes the file and clears the tables; path() keeps its value.
    void close();

    bool isOpen() const { return fd_ >= 0; }
    // Encryption word neither 0 nor "OPEN".
    bool isEncrypted() const;
    // "None", "NG", "AES", "OPEN (OpenIV)" or "Unknown" ("None" and "Unknown"
    // translated).
    std::wstring encryptionName() const;

    // The entry of the tree at an archive path ("/" or "\" separated, empty
    // segments ignored, letter case ignored for ASCII); null when not found,
    // when the path is empty or has a "." or ".." segment. The root itself
    // cannot be found.
    const RpfEntry* findEntry(std::string_view path) const;
    // The entry's data: a compressed binary file inflated, anything else as
    // stored (a resource with its 16-byte header). False (out empty) on any
    // failure.
    bool readFileData(const RpfEntry& entry, std::vector<std::uint8_t>& out) const;
    // findEntry, then readFileData; false when the path is not found.
    bool readFile(std::string_view path, std::vector<std::uint8_t>& out) const;
    // Calls callback(path, entry) for every non-folder entry of the tree, depth
    // first in table order; paths are "/"-joined names below the root.
    void forEachFile(const std::function<void(const std::string& path, const RpfEntry& entry)>& callback) const;

    // Integrity check of the tables (no file data is read).
    IntegrityReport integrityReport() const;
    // Inflates a resource entry and compares it with its declared size. `sizes`
    // may be null.
    RpfResourceCheck checkResource(const RpfEntry& entry, RpfResourceSizes* sizes) const;
    // 0 a folder; 1 the entry's data cannot be checked (encrypted archive or
    // entry, reader not open, ".ysc" script resource); 2 any other entry.
    int checkEntryData(const RpfEntry& entry) const;

    // The tree; a default entry until an archive was parsed.
    const RpfEntry& root() const { return root_; }
    // The flat entry table in stored order (without children).
    const std::vector<RpfEntry>& entries() const;
    // The archive file (for a nested archive: the outer file).
    const std::filesystem::path& path() const { return path_; }
    // Where this archive lies in the file.
    std::uint64_t sliceOffset() const { return sliceOffset_; }
    std::uint64_t sliceSize() const { return sliceSize_; }
    // Entries that the tree walk did not reach from the root.
    std::uint64_t unreachedEntries() const { return unreachedEntries_; }
    // Folder links refused by the tree walk (out of range, to an entry already
    // reached, or too deep).
    std::uint64_t badFolderLinks() const { return badFolderLinks_; }
    std::uint32_t version() const { return version_; }  // 7 once a header was accepted
    std::uint32_t encryption() const { return encryption_; }
    std::uint32_t entryCount() const { return entryCount_; }
    std::uint32_t nameTableSize() const { return nameTableSize_; }
    // The name table's bytes (empty for an encrypted or closed archive).
    std::string_view nameTable() const;

private:
    // Reads the archive at `offset` (`size` bytes, 0 = to fileSize) of the
    // open file `file`, which is fileSize bytes long.
    bool openOn(std::shared_ptr<const platform::UniqueFd> file, const std::filesystem::path& path,
                std::uint64_t fileSize, std::uint64_t offset, std::uint64_t size);
    bool readExact(std::uint64_t offset, void* buf, std::size_t len) const;
    std::size_t readSome(std::uint64_t offset, void* buf, std::size_t len) const;
    bool readEntryTable();
    bool buildTree();
    void checkLevel(IntegrityReport& report) const;
    void setNameAt(RpfEntry& entry, std::uint32_t nameOffset) const;
    // The store's child list index of entry i: bit 31 marks a tree folder.
    static constexpr std::uint32_t kTreeFolder = 0x80000000u;

    std::filesystem::path path_;
    // The open file, shared with the readers of the archives nested in it
    // (openNested reads the same descriptor); fd_ is its number, -1 closed.
    std::shared_ptr<const platform::UniqueFd> file_;
    int fd_ = -1;
    std::uint64_t sliceOffset_ = 0;
    std::uint64_t sliceSize_ = 0;
    std::uint64_t unreachedEntries_ = 0;
    std::uint64_t badFolderLinks_ = 0;
    std::uint32_t version_ = 0;
    std::uint32_t encryption_ = 0;
    std::uint32_t entryCount_ = 0;
    std::uint32_t nameTableSize_ = 0;
    RpfEntry root_;
    // The entries, the tree's folders and child lists and the names, shared
    // with the copies of entries that callers keep.
    std::shared_ptr<rpfdetail::EntryStore> store_;
};
