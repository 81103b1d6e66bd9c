#pragma once
// Small archives for the unpacking tests, made by code:
//   - writeZip: an ordinary ZIP through libzip (UTF-8 names flagged, deflate);
//   - rawZip: ZIP bytes written by hand, for what no archiver writes on
//     purpose: names without the UTF-8 flag, lying declared sizes, ZIP64
//     records, encryption flags, Unix link modes in the external attributes;
//   - write7z: a 7z through libarchive (files, folders, symbolic links);
//   - rawRar4: a RAR 4 archive of stored entries, written by hand (files and
//     Unix symbolic links), since nothing here can write RAR.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ZipFile {
    std::string name;
    std::string data;
};

// An ordinary ZIP; names ending in "/" are folders. False when libzip fails.
bool writeZip(const std::filesystem::path& path, const std::vector<ZipFile>& files);

struct RawZipEntry {
    std::string name;  // the stored bytes
    std::string data;  // the uncompressed content
    bool utf8Flag = false;
    bool deflate = false;
    bool encrypted = false;   // general-purpose bit 0 (the data itself stays plain)
    bool zip64 = false;       // sizes and offset in a ZIP64 extra field
    // The uncompressed size written into the headers; the true size when unset.
    std::optional<std::uint64_t> declaredSize;
    std::uint8_t madeBy = 0;        // 0 DOS, 3 Unix
    std::uint32_t externalAttributes = 0;
};

// A ZIP of `count` empty stored files ("f0", "f1", ...), streamed to disk so
// that millions of entries need little memory; ZIP64 end records above 65,535.
bool writeManyFileZip(const std::filesystem::path& path, std::uint64_t count);

// Unix mode in the form ZIP keeps it in the external attributes.
inline std::uint32_t unixAttributes(std::uint32_t mode) { return mode << 16; }

// The bytes of a ZIP holding the entries, with a ZIP64 end record when
// `zip64End` is set (or any entry is zip64).
std::string rawZip(const std::vector<RawZipEntry>& entries, bool zip64End = false);

struct SevenZipEntry {
    std::string name;
    std::string data;          // file content, or the link target
    enum Kind { file, folder, symlink } kind = file;
};

// A 7z archive through libarchive. False when libarchive fails.
bool write7z(const std::filesystem::path& path, const std::vector<SevenZipEntry>& entries);

struct RarEntry {
    std::string name;   // ASCII; "/" separators are stored as "\"
    std::string data;   // file content, or the link target
    bool symlink = false;
    bool folder = false;
    // The unpacked size written into the header; the true size when unset.
    std::optional<std::uint32_t> declaredSize;
};

// The bytes of a RAR 4 archive of stored entries made on Unix.
std::string rawRar4(const std::vector<RarEntry>& entries);

// A P-256 key made for one test, signing as the language-pack tools do.
class PackSigner {
public:
    PackSigner();
    ~PackSigner();
    PackSigner(const PackSigner&) = delete;
    PackSigner& operator=(const PackSigner&) = delete;

    // X || Y as 128 lower-case hex digits.
    std::string publicKeyHex() const;
    // Base64 of r || s over the SHA-256 of `message`.
    std::string sign(const std::string& message) const;

private:
    void* key_ = nullptr;  // EVP_PKEY
};

// SHA-256 as 64 lower-case hex digits.
std::string sha256HexOf(const std::string& data);

// Writes bytes to a file (creating its folders).
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testsupport
