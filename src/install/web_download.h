#pragma once
// The web downloader: the program's only HTTP client for mods and plugins.
// Mod pages and community-site API replies go into memory, mod files and
// plugin packages into a file.
//
// Free functions, no state between calls; each hop is one exchange of the
// platform's HTTPS wrapper (https only, certificate checks always on, no
// cache, no cookies, no content decoding, the environment's proxy). Redirects
// are followed here, at most 5, and every hop must be an https address with a
// plain host. Every caller gives a size cap, held against the announced size
// and against the bytes received. A file download needs the file's size plus
// 512 MiB free, removes its partial file on every failure, and marks the
// finished file with where it came from.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct HttpGetResult {
    bool ok = false;          // a server answered (any status) and the whole body, within the cap, was read
    int status = 0;           // status of the last answer; 0 when none was read
    std::string body;
    std::string finalUrl;     // the address that answered after all redirects
    std::string contentType;  // as received (read, not judged)
    std::string error;        // user text of the failure; "" on success
};

namespace webdl {

inline constexpr const char* kUserAgent = "Vintrel/0.1";
inline constexpr int kMaxRedirects = 5;
inline constexpr std::uint64_t kFreeSpaceMargin = 0x20000000;  // 512 MiB
inline constexpr std::size_t kFileBlock = 65536;
// Longest header value read; a longer one reads as empty.
inline constexpr std::size_t kMaxHeaderValue = 2047;

// Caps the callers pass.
inline constexpr std::uint64_t kPageCap = 0x1000000;         // 16 MiB
inline constexpr std::uint64_t kApiReplyCap = 0x100000;      // 1 MiB
inline constexpr std::uint64_t kFileCap = 0x400000000ULL;    // 16 GiB

// Only for tests: a loopback server under a test CA (certificate checks stay
// on), a shorter stall time and a stand-in for the free-space query
// (nullopt: the query fails, so no check is made).
struct TestRoute {
    std::string caPem;
    std::vector<std::string> connectTo;  // CURLOPT_CONNECT_TO entries
    long stallSeconds = 0;               // 0: the downloader's own 30 s
    std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> freeSpace;
};
void setTestRoute(std::optional<TestRoute> route);

}  // namespace webdl

using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// A caller's own rule for every address a download touches (the first and
// each redirect target): "" lets it pass, any other text refuses it with that text.
using HopCheck = std::function<std::string(const std::string& address)>;

// Downloads `url` into `target` (created or truncated). `progress` (may be
// empty) gets the bytes received and the announced length (0: unknown) after
// each written block; `fileName` the name the server gives the file (as
// given: making it safe is the caller's job); `extraHeaders` ("Name: value"
// lines, CR LF ended) go only to the first address's host; `hopCheck` (may
// be empty) judges every hop after the https rule. True when the whole body
// is in the file and it was closed without error.
bool httpDownloadToFile(const std::string& url, const std::filesystem::path& target, const std::string& referer,
                        const DownloadProgress& progress, const std::atomic<bool>& cancel, std::string& fileName,
                        std::string& error, const std::string& extraHeaders = {},
                        std::uint64_t maxBytes = webdl::kFileCap, const HopCheck& hopCheck = {});

// Downloads `url` into memory. Any status counts as an answer; the caller
// judges it.
HttpGetResult httpGetToMemory(const std::string& url, const std::string& referer, std::uint64_t maxBytes);

// The lower-case host of an acceptable https address ("https://" in any case,
// a plain host of letters, digits, "." and "-", no user information; a port
// is dropped); "" for any other address.
std::string httpsUrlHost(std::string_view url);

// The absolute address of a redirect target, resolved as RFC 3986 (5.2)
// resolves a reference: a relative one against the base's path only (its
// query and fragment are left behind), dot segments folded.
std::string resolveUrl(std::string_view base, std::string_view location);

// The percent-decoded last path segment of an address (query and fragment
// dropped); "" when the address ends with "/".
std::string urlFileName(std::string_view url);

// The file name of a Content-Disposition value: the "filename*=" form
// (percent-decoded) before the "filename=" form; "" when there is none.
std::string contentDispositionFileName(std::string_view value);

// "%XX" (either case) to its byte, "+" to a space; everything else as is.
std::string percentDecode(std::string_view text);

// prefix + reason + " (error N)" for a transfer that failed with libcurl's
// result `curlCode`, numbered as the Windows Internet functions number their
// failures (12007 name not resolved, 12002 timed out, 12029 cannot connect,
// 12045 certificate not trusted, ...).
std::string winInetErrorText(const std::string& prefix, int curlCode);
// The same for a failure already numbered so (on Windows, WinHTTP's own
// numbers: 12175 and the other certificate refusals read as not trusted).
std::string winInetNumberText(const std::string& prefix, unsigned long number);
// The Windows Internet number for a libcurl result code.
unsigned long winInetErrorCode(int curlCode);
