#pragma once
// The HTTPS transport of the online services and the small text helpers they
// share.
//
// Every request of the release check, the installer download, the sign-in and
// the AI Repair client goes through `nethttp::Transport`. Its one real
// implementation, `nethttp::WinHttpTransport` (named after the Windows client
// it stands in for; here it runs over the platform's libcurl wrapper), speaks
// HTTPS only, sends exactly the method, address, headers and body it is given
// (plus Host, Content-Length and "User-Agent: Vintrel"), never follows a
// redirect, keeps no cookies, never authenticates on its own, caps every
// answer and reports every failure as a short text in the answer record.
// It holds no state: build one in place and pass it on by reference.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/helpers.h"

namespace nethttp {

struct Request {
    std::string method;  // "GET", "POST" or "DELETE", exactly so
    std::string url;     // full https address (see parseUrl)
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;    // empty: no body; at most 2147483647 bytes
    std::uint64_t maxResponse = 1048576;  // largest number of answer bytes read in all
};

struct Response {
    bool ok = false;          // sent, and the whole answer read (whatever the status)
    std::int32_t status = 0;  // 0 when not ok
    std::string body;
    std::string contentType;  // as received; "" when absent
    std::string retryAfter;   // as received; "" when absent
    std::string error;        // "" when ok
};

// Takes each piece of a 200 answer's body; false stops the call ("cancelled").
using Sink = std::function<bool(const char* data, std::size_t size)>;

class Transport {
public:
    virtual ~Transport() = default;
    virtual Response request(const Request& request) = 0;
    // The body of a 200 answer goes to the sink piece by piece and is never
    // held; any other status's body (at most 1 MiB) lands in `body`. The
    // cancel flag (may be null) ends the call within about 100 ms.
    virtual Response requestStreaming(const Request& request, const Sink& sink,
                                      const std::atomic<bool>* cancel) = 0;
};

// Only for tests: reach a loopback server under a test CA. Certificate checks
// stay on; the system's trusted roots are replaced by `caPem`.
struct TestRoute {
    std::string caPem;
    std::vector<std::string> connectTo;  // CURLOPT_CONNECT_TO entries
    long stallSeconds = 0;               // 0: the transport's own time-outs
};

class WinHttpTransport : public Transport {
public:
    WinHttpTransport() = default;
    explicit WinHttpTransport(TestRoute route) : route_(std::move(route)) {}

    Response request(const Request& request) override;
    Response requestStreaming(const Request& request, const Sink& sink,
                              const std::atomic<bool>* cancel) override;

private:
    Response perform(const Request& request, const Sink* sink, const std::atomic<bool>* cancel);
    TestRoute route_;
};

struct UrlParts {
    bool ok = false;
    std::string host;
    int port = 443;
    std::string path;  // path and query, always beginning with "/"
};

// An https address with a plain host (ASCII letters, digits, "-", "."), an
// optional port 1 to 65535, no user information, no byte of 32 or below and
// no DEL; the fragment is dropped and the path kept as written.
UrlParts parseUrl(std::string_view url);

// A Retry-After value of 0 to 86400 seconds (at most 5 digits), else -1.
int parseRetryAfter(std::string_view text);

// RFC 3986 unreserved characters kept, every other byte as %XX (upper case).
using ::percentEncode;
// name=value pairs, both percent-encoded, joined with "&".
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Strict conversions; "" for input that cannot be converted.
std::wstring utf8ToWide(std::string_view text);
std::string wideToUtf8(std::wstring_view text);

// The transport's error texts.
inline constexpr const char* kUnsupportedMethod = "unsupported method";
inline constexpr const char* kNotHttps = "not an https address";
inline constexpr const char* kInvalidHeader = "invalid header";
inline constexpr const char* kCouldNotStart = "could not start";
inline constexpr const char* kRequestTooLarge = "request too large";
inline constexpr const char* kNoConnection = "no connection";
inline constexpr const char* kNoAnswer = "no answer";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kInterrupted = "the answer was interrupted";
inline constexpr const char* kTooLarge = "the answer was too large";

// Largest error body a streamed call keeps for a status other than 200.
inline constexpr std::uint64_t kStreamErrorBodyCap = 1048576;

}  // namespace nethttp
