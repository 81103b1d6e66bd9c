#pragma once
// Repair packages: the ZIP file that the user downloaded (Script Hook V, or
// Corvane with RAGE Plugin Hook) and chose in the Check view. The file is
// examined once through one descriptor: it must be a regular file of at most
// 1 GiB; its SHA-256 is recorded for the preview; the download mark that
// browsers and wget put on downloaded files (the extended attributes
// "user.xdg.origin.url" and "user.xdg.referrer.url") tells from which host it
// says it came, compared with the hosts the repair expects. The ZIP is listed
// under fixed limits with every entry path made safe, and single entries are
// unpacked into the plan's work folder, never past their declared size.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "repair/fix_plan.h"

typedef struct zip zip_t;

namespace fix {

inline constexpr std::uint64_t kMaxPackageBytes = 1073741824;     // 1 GiB
inline constexpr std::uint64_t kMaxPackageEntries = 20000;        // directories included
inline constexpr std::uint64_t kMaxUnpackedBytes = 4294967296;    // 4 GiB; the sum may equal it
inline constexpr std::size_t kMaxMarkValue = 4096;                // longer attribute values are no mark

struct ZipEntry {
    std::uint32_t index = 0;
    std::string name;  // made safe by normaliseZipPath
    std::uint64_t size = 0;
};

// The open package; closed when it goes.
struct ZipPackage {
    ZipPackage() = default;
    ~ZipPackage() { close(); }
    ZipPackage(const ZipPackage&) = delete;
    ZipPackage& operator=(const ZipPackage&) = delete;

    void close();

    platform::UniqueFd file;  // a descriptor of its own (pread only)
    std::uint64_t size = 0;
    zip_t* reader = nullptr;
    bool open = false;
    std::vector<ZipEntry> entries;
};

// Opens the package for reading, following links (it is the user's own
// choice outside the game folder); -1 when it cannot be opened.
int openPackage(const std::filesystem::path& packagePath);

// Records what is known of the package in the plan; false after adding a
// blocker when it cannot be used. The descriptor form reads everything
// through `fd` (which stays the caller's).
bool checkPackageFile(Plan& plan, const std::filesystem::path& packagePath, const RepairRow& row);
bool checkPackageFile(Plan& plan, int fd, const std::filesystem::path& packagePath, const RepairRow& row);

// Sets `downloadMark` and `markedHost` from the mark of the package.
void readDownloadMark(Plan& plan);
void readDownloadMark(Plan& plan, int fd);

// The host of a URL in lower case, without user information and port.
std::string hostFromUrl(std::string_view url);
// The host equals the expected one or is a subdomain of it.
bool hostMatches(const std::string& host, const std::string& expected);

// Opens and lists the package; on false `error` holds the user's text.
bool readZipPackage(ZipPackage& zip, const std::filesystem::path& path, std::string& error);
bool readZipPackage(ZipPackage& zip, int fd, std::string& error);

// The safe relative path of an entry name ("/" between components), or ""
// when the name is unsafe (rooted, a drive colon, a ".." component) or
// nothing remains.
std::string normaliseZipPath(std::string_view name);

// The last entry whose file name equals `fileName` without regard to ASCII
// case; `count` receives the number of such entries. Null when none.
const ZipEntry* findEntries(const std::vector<ZipEntry>& entries, const std::string& fileName, int& count);

// Unpacks one entry into a new file (created exclusively, never through a
// link); true only when exactly the entry's size was written and the file
// closed without error. Never writes more than the entry's size.
bool extractEntry(ZipPackage& zip, const ZipEntry& entry, const std::filesystem::path& path);

// "fix_" and two random 32-bit values in lower-case hex without leading zeros.
std::string makeWorkFolderName();

}  // namespace fix
