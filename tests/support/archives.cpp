/*
 * Builds ZIP, 7z and RAR archives for tests in two ways. `writeZip` and `write7z` go through
 * libzip and libarchive and give ordinary archives, while `rawZip`, `rawRar4` and
 * `writeManyFileZip` put the headers together byte by byte, so that a test can choose fields a
 * library would fill in itself. The hand-made formats share the little-endian `put` helpers, the
 * CRC and one fixed date, so the same input gives the same headers. The writers report failure by
 * returning false; `rawDeflate` throws.
 */
#include "archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>
#include <zlib.h>

#ifndef _WIN32
#include <locale.h>
#endif

#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// A path as the UTF-8 text libzip takes on every system.
std::string utf8Path(const std::filesystem::path& path) {
    // `u8string` gives `char8_t` text in C++20, so it is copied character by character into a
    // plain string.
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

#ifdef _WIN32
// libarchive on Windows opens wide names and takes entry names as UTF-16: a
// name given as UTF-8 that is not ASCII reaches the 7z writer's UTF-16
// conversion as nothing, and the entry is written without a name.
struct Utf8Names {};
int openArchiveFile(struct archive* a, const std::filesystem::path& path) {
    return archive_write_open_filename_w(a, path.c_str());
}
void setEntryName(struct archive_entry* entry, const std::string& utf8) {
    // The text goes through `char8_t` so that the path reads it as UTF-8 and not in the system's
    // code page.
    archive_entry_copy_pathname_w(entry, std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).c_str());
}
#else
// libarchive converts names through the thread's locale; make it UTF-8.
struct Utf8Names {
    // `loc` must stay declared before `old`, whose initializer uses it. If the locale is not
    // available both stay null and the thread keeps its own.
    locale_t loc = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    locale_t old = loc ? ::uselocale(loc) : static_cast<locale_t>(nullptr);
    Utf8Names() = default;
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;
    ~Utf8Names() {
        // The former locale is put back first, because a locale must not be freed while the thread
        // uses it.
        if (old) ::uselocale(old);
        if (loc) ::freelocale(loc);
    }
};
int openArchiveFile(struct archive* a, const std::filesystem::path& path) {
    return archive_write_open_filename(a, path.c_str());
}
void setEntryName(struct archive_entry* entry, const std::string& utf8) {
    archive_entry_set_pathname_utf8(entry, utf8.c_str());
}
#endif

// Low byte first, and bits above 16 are dropped. Through `put32`, 0x04034b50 comes out as 50 4b 03
// 04, the "PK" mark of a local header.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::uint32_t crc32Of(const std::string& data) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string rawDeflate(const std::string& data) {
    z_stream zs{};
    // Negative window bits give a bare deflate stream without zlib's header and checksum, as ZIP
    // method 8 stores it.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The buffer is sized for the worst case, so one call with `Z_FINISH` can complete the stream;
    // any result but `Z_STREAM_END` is a failure. The state is freed before that check, so the
    // throw leaks nothing.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (r != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    return out;
}

// DOS time holds the hour from bit 11 up: 12 << 11 is 0x6000.
constexpr std::uint32_t kDosTime = 0x6000;  // 12:00:00
// DOS date counts years from 1980 in bit 9 and up, then month and day: 45 << 9 | 1 << 5 | 1 is
// 0x5A21.
constexpr std::uint32_t kDosDate = 0x5A21;  // 2025-01-01

}  // namespace

// Makes missing parent folders and replaces a file that is already there.
void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool writeZip(const std::filesystem::path& path, const std::vector<ZipFile>& files) {
    int err = 0;
    zip_t* za = zip_open(utf8Path(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return false;
    for (const ZipFile& f : files) {
        // A name ending in a slash becomes a folder entry, and its data is ignored.
        if (!f.name.empty() && f.name.back() == '/') {
            if (zip_dir_add(za, f.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
                zip_discard(za);
                return false;
            }
            continue;
        }
        // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees
        // it.
        zip_source_t* src = zip_source_buffer(za, f.data.data(), f.data.size(), 0);
        if (!src) {
            zip_discard(za);
            return false;
        }
        // On success the archive takes over the source; on failure it is still ours to free. With
        // the overwrite flag a repeated name replaces the earlier entry, so an archive with
        // duplicate names has to come from `rawZip`.
        if (zip_file_add(za, f.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(src);
            zip_discard(za);
            return false;
        }
    }
    // The buffers are read when the archive is closed, while `files` lives.
    if (zip_close(za) != 0) {
        // A failed close leaves the archive open, so it still has to be discarded.
        zip_discard(za);
        return false;
    }
    return true;
}

// Writes each local header with its data, collects the central directory alongside, and appends
// that and the end records. Names, duplicates and declared sizes go out as given, without checks.
std::string rawZip(const std::vector<RawZipEntry>& entries, bool zip64End) {
    std::string out;
    std::string central;
    for (const RawZipEntry& e : entries) {
        // One zip64 entry is enough to give the whole archive zip64 end records.
        if (e.zip64) zip64End = true;
        const std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
        // A declared size replaces only the uncompressed size, in both headers. With 5 stored
        // bytes and a declared size of 1000 the headers claim 1000, while compressed size and CRC
        // still describe the real data.
        const std::uint64_t size = e.declaredSize ? *e.declaredSize : e.data.size();
        const std::uint64_t offset = out.size();
        std::uint32_t flags = 0;
        if (e.utf8Flag) flags |= 0x0800;
        // Only the flag is set; the data itself is not encrypted.
        if (e.encrypted) flags |= 0x0001;
        const std::uint32_t method = e.deflate ? 8 : 0;
        const std::uint32_t crc = crc32Of(e.data);
        // Version 4.5 of the format is the one that brought zip64; 2.0 covers deflate and folders.
        const std::uint32_t version = e.zip64 ? 45 : 20;

        // The 32-bit sizes below are then all ones, which sends the reader to this field. It holds
        // 16 bytes, the uncompressed size before the compressed one, the reverse of their order in
        // the header.
        std::string localExtra;
        if (e.zip64) {
            put16(localExtra, 0x0001);
            put16(localExtra, 16);
            put64(localExtra, size);
            put64(localExtra, stored.size());
        }
        put32(out, 0x04034b50);
        put16(out, version);
        put16(out, flags);
        put16(out, method);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, crc);
        put32(out, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(stored.size()));
        put32(out, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(localExtra.size()));
        out += e.name;
        out += localExtra;
        out += stored;

        std::string centralExtra;
        if (e.zip64) {
            put16(centralExtra, 0x0001);
            // 24 bytes here, because the central entry also carries the offset of the local
            // header.
            put16(centralExtra, 24);
            put64(centralExtra, size);
            put64(centralExtra, stored.size());
            put64(centralExtra, offset);
        }
        put32(central, 0x02014b50);
        // The high byte names the system that made the entry and so how the external attributes
        // are read: 3 for Unix with version 20 gives 0x0314.
        put16(central, (static_cast<std::uint32_t>(e.madeBy) << 8) | version);
        put16(central, version);
        put16(central, flags);
        put16(central, method);
        put16(central, kDosTime);
        put16(central, kDosDate);
        put32(central, crc);
        put32(central, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(stored.size()));
        put32(central, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, static_cast<std::uint32_t>(centralExtra.size()));
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, e.externalAttributes);
        put32(central, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offset));
        central += e.name;
        central += centralExtra;
    }
    // Taken before the directory is appended, as this is where it starts.
    const std::uint64_t centralOffset = out.size();
    out += central;
    if (zip64End) {
        const std::uint64_t endOffset = out.size();
        put32(out, 0x06064b50);
        // The length of the record after its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, central.size());
        put64(out, centralOffset);
        // The locator stands right before the ordinary end record and tells where the zip64 record
        // begins.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, endOffset);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // All ones refer the reader to the zip64 record. Without it only the low 16 bits of the count
    // are kept, so more than 65535 entries need `zip64End`.
    put16(out, zip64End ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put16(out, zip64End ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put32(out, zip64End ? 0xFFFFFFFFu : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64End ? 0xFFFFFFFFu : static_cast<std::uint32_t>(centralOffset));
    put16(out, 0);
    return out;
}

// After a failure no more entries are added, but the archive is still closed and freed. `utf8` has
// to live through all of it, as names are converted under its locale.
bool write7z(const std::filesystem::path& path, const std::vector<SevenZipEntry>& entries) {
    const Utf8Names utf8;
    struct archive* a = archive_write_new();
    if (!a) return false;
    bool ok = archive_write_set_format_7zip(a) == ARCHIVE_OK && openArchiveFile(a, path) == ARCHIVE_OK;
    for (const SevenZipEntry& e : entries) {
        if (!ok) break;
        struct archive_entry* entry = archive_entry_new();
        setEntryName(entry, e.name);
        // 2025-01-01 12:00:00 UTC, the same moment as the DOS constants.
        archive_entry_set_mtime(entry, 1735732800, 0);
        switch (e.kind) {
            case SevenZipEntry::folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case SevenZipEntry::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_perm(entry, 0777);
                // For a link the data is the target's path.
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case SevenZipEntry::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0644);
                // The size must be known before the header is written, and the data that follows
                // has to match it.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
        }
        ok = archive_write_header(a, entry) == ARCHIVE_OK;
        // The call returns the number of bytes taken, so a short write counts as a failure too.
        if (ok && e.kind == SevenZipEntry::file && !e.data.empty())
            ok = archive_write_data(a, e.data.data(), e.data.size()) == static_cast<la_ssize_t>(e.data.size());
        archive_entry_free(entry);
    }
    // The 7z directory is written on closing, so a failure here spoils the file even if every
    // entry went well.
    if (archive_write_close(a) != ARCHIVE_OK) ok = false;
    archive_write_free(a);
    return ok;
}

std::string rawRar4(const std::vector<RarEntry>& entries) {
    // The size counts the 7 bytes of CRC, type, flags and size plus the body, so a block with an
    // empty body has size 7. The CRC covers everything after itself and is cut to its low 16 bits.
    auto block = [](std::string& out, std::uint32_t type, std::uint32_t flags, const std::string& body) {
        std::string head;
        head += static_cast<char>(type);
        put16(head, flags);
        put16(head, static_cast<std::uint32_t>(7 + body.size()));
        head += body;
        put16(out, crc32Of(head) & 0xFFFF);
        out += head;
    };
    // The length is given because the mark ends in a zero byte, which a plain C string would lose.
    std::string out("Rar!\x1a\x07\x00", 7);
    std::string archiveBody;
    put16(archiveBody, 0);
    put32(archiveBody, 0);
    block(out, 0x73, 0, archiveBody);
    for (const RarEntry& e : entries) {
        std::string body;
        // A folder carries no data even if the entry has some. The choice yields a temporary,
        // which the reference keeps alive.
        const std::string& data = e.folder ? std::string() : e.data;
        put32(body, static_cast<std::uint32_t>(data.size()));  // packed
        // A declared size changes only what the header claims to unpack to; the packed size stays
        // that of the real data.
        put32(body, e.declaredSize ? *e.declaredSize : static_cast<std::uint32_t>(data.size()));  // unpacked
        body += static_cast<char>(3);                          // made on Unix
        put32(body, crc32Of(data));
        put32(body, (kDosDate << 16) | kDosTime);
        body += static_cast<char>(29);    // version needed
        body += static_cast<char>(0x30);  // stored
        put16(body, static_cast<std::uint32_t>(e.name.size()));
        // Unix file types as RAR stores them (the same numbers as libarchive's).
        const std::uint32_t mode = e.symlink ? (AE_IFLNK | 0777) : e.folder ? (AE_IFDIR | 0755) : (AE_IFREG | 0644);
        put32(body, mode);
        body += e.name;
        std::uint32_t flags = 0x8000;  // data follows the header
        // These three bits together mark a folder in RAR4.
        if (e.folder) flags |= 0x00E0;
        block(out, 0x74, flags, body);
        // The data stands after the block and is not part of its header size or header CRC.
        out += data;
    }
    block(out, 0x7B, 0x4000, std::string());
    return out;
}

// Writes `count` empty stored entries named f0, f1 and so on, so CRC and sizes are zero
// throughout.
bool writeManyFileZip(const std::filesystem::path& path, std::uint64_t count) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    // 65536 entries would wrap to 0 in the 16-bit count, so from there on the zip64 records carry
    // it.
    const bool zip64 = count > 0xFFFF;
    std::string central;
    std::string local;
    std::uint64_t offset = 0;
    // Local headers are streamed out; the central directory is written to a
    // second file and appended, so memory stays small for millions of entries.
    const std::filesystem::path centralPath = path.string() + ".cd";
    std::ofstream cd(centralPath, std::ios::binary | std::ios::trunc);
    if (!cd) return false;
    std::uint64_t centralSize = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i);
        local.clear();
        put32(local, 0x04034b50);
        put16(local, 20);
        put16(local, 0);
        put16(local, 0);
        put16(local, kDosTime);
        put16(local, kDosDate);
        put32(local, 0);
        put32(local, 0);
        put32(local, 0);
        put16(local, static_cast<std::uint32_t>(name.size()));
        put16(local, 0);
        local += name;
        file.write(local.data(), static_cast<std::streamsize>(local.size()));
        central.clear();
        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, kDosTime);
        put16(central, kDosDate);
        put32(central, 0);
        put32(central, 0);
        put32(central, 0);
        put16(central, static_cast<std::uint32_t>(name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        // No zip64 field is written per entry, so every local header has to start below 4 GiB.
        put32(central, static_cast<std::uint32_t>(offset));
        central += name;
        cd.write(central.data(), static_cast<std::streamsize>(central.size()));
        centralSize += central.size();
        // A local header is 30 bytes plus the name: f0 takes 32, so f1 starts at 32 and f10 at
        // 320.
        offset += local.size();
    }
    // Closed so that all of it is on disk before it is read back. The block below closes the
    // reader too, since Windows does not remove a file that is open.
    cd.close();
    {
        std::ifstream in(centralPath, std::ios::binary);
        file << in.rdbuf();
    }
    std::filesystem::remove(centralPath);
    std::string end;
    if (zip64) {
        // After the loop `offset` is the length of all local headers and so the start of the
        // directory; the zip64 record follows the directory.
        const std::uint64_t endOffset = offset + centralSize;
        put32(end, 0x06064b50);
        put64(end, 44);
        put16(end, 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, centralSize);
        put64(end, offset);
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, endOffset);
        put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
    put16(end, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
    put32(end, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(centralSize));
    put32(end, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offset));
    put16(end, 0);
    file.write(end.data(), static_cast<std::streamsize>(end.size()));
    // A stream that failed stays failed, so this one check covers the earlier writes to `file` as
    // well.
    return static_cast<bool>(file);
}

}  // namespace testsupport
