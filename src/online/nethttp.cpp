/*
 * Carries one HTTPS request to its answer and holds the address and text conversions that go with
 * it. Both public calls of the transport end in perform, which checks method, address, headers and
 * body size before the exchange starts and then lets two callbacks fill the response. The head
 * callback must set the status first, because the body callback uses it to choose between the sink
 * and the response's own body. Any failure replaces the response with a fresh one holding just an
 * error text, so a status or partial body already received is dropped.
 */
#include "online/nethttp.h"

#include <algorithm>

#include "platform/https.h"
#include "platform/pathrules.h"

namespace nethttp {
namespace {

constexpr std::uint64_t kLargestBody = 2147483647;
constexpr long kRequestStallSeconds = 20;
constexpr long kStreamingStallSeconds = 40;

Response failed(const char* text) {
    Response r;
    r.error = text;
    return r;
}

bool isAsciiLetterOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// The fields are filled only at the very end, so each early return hands back the defaults with ok
// false.
UrlParts parseUrl(std::string_view url) {
    UrlParts parts;
    constexpr std::string_view scheme = "https://";
    // The scheme alone is refused too, and the loop below can count on eight characters being
    // there.
    if (url.size() <= scheme.size()) return parts;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (std::tolower(c) != scheme[i]) return parts;
    }
    for (unsigned char c : url) {
        if (c <= 32 || c == 127) return parts;
    }
    const std::size_t end = url.find_first_of("/?#", scheme.size());
    const std::string_view authority =
        url.substr(scheme.size(), end == std::string_view::npos ? std::string_view::npos : end - scheme.size());
    // With an "@" the text before it would be user information and the real host would come after
    // it, so such an address is refused whole.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return parts;
    std::string_view host = authority;
    int port = 443;
    // The last colon splits off the port. In "a:1:2" the host becomes "a:1", which the character
    // test below refuses; a bracketed IPv6 address fails there as well.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        // Five digits reach 99999 at most, so the sum cannot overflow before the range test.
        // Leading zeros pass: "00443" is 443.
        if (digits.empty() || digits.size() > 5) return parts;
        port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return parts;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return parts;
        host = authority.substr(0, colon);
    }
    if (host.empty()) return parts;
    for (unsigned char c : host) {
        if (!isAsciiLetterOrDigit(c) && c != '-' && c != '.') return parts;
    }
    std::string path = end == std::string_view::npos ? std::string() : std::string(url.substr(end));
    if (const auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
    // A query may follow the host directly: the rest "?x=1#top" first loses its fragment and then
    // becomes "/?x=1".
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    parts.ok = true;
    parts.host = std::string(host);
    parts.port = port;
    parts.path = std::move(path);
    return parts;
}

// Digits only, so the date form of the header gives -1, as do a sign or a space. "00030" gives 30
// and "90000" gives -1.
int parseRetryAfter(std::string_view text) {
    if (text.empty() || text.size() > 5) return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value > 86400 ? -1 : value;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += percentEncode(name);
        out += '=';
        out += percentEncode(value);
    }
    return out;
}

std::wstring utf8ToWide(std::string_view text) {
    // The loop below reads continuation bytes without looking for the end, so it depends on this
    // check having ruled out a sequence that is cut short.
    if (!platform::isValidUtf8(text)) return {};
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // The first byte tells how many follow, and each of those adds six bits. E2 82 AC starts
        // as 2 with two to come, then grows to 0x82 and 0x20AC.
        char32_t cp = *p;
        int extra = 0;
        if (cp >= 0xF0) {
            cp &= 0x07;
            extra = 3;
        } else if (cp >= 0xE0) {
            cp &= 0x0F;
            extra = 2;
        } else if (cp >= 0xC0) {
            cp &= 0x1F;
            extra = 1;
        }
        ++p;
        for (int i = 0; i < extra; ++i) cp = (cp << 6) | (*p++ & 0x3F);
        if constexpr (sizeof(wchar_t) == 2) {
            // Characters beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // which splits into 0xD83D and 0xDE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out += static_cast<wchar_t>(0xD800 + (cp >> 10));
                out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
                continue;
            }
        }
        out += static_cast<wchar_t>(cp);
    }
    return out;
}

std::string wideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = static_cast<char32_t>(text[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && sizeof(wchar_t) == 2 && i + 1 < text.size()) {
            const char32_t low = static_cast<char32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // A surrogate still here has no partner, or came from a 4-byte wchar_t where pairs are not
        // joined. Either way the whole text is given up, not just this character.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {};
        platform::appendUtf8(out, cp);
    }
    return out;
}

Response WinHttpTransport::request(const Request& request) { return perform(request, nullptr, nullptr); }

Response WinHttpTransport::requestStreaming(const Request& request, const Sink& sink,
                                            const std::atomic<bool>* cancel) {
    return perform(request, &sink, cancel);
}

Response WinHttpTransport::perform(const Request& request, const Sink* sink, const std::atomic<bool>* cancel) {
    if (request.method != "GET" && request.method != "POST" && request.method != "DELETE") {
        return failed(kUnsupportedMethod);
    }
    if (!parseUrl(request.url).ok) return failed(kNotHttps);
    platform::HttpsRequest exchange;
    exchange.method = request.method;
    for (const auto& [name, value] : request.headers) {
        // The explicit length 3 keeps the zero byte in the set; without it the set would be empty
        // and nothing would be found. A CR or LF let through could start another header line.
        auto breaks = [](const std::string& t) { return t.find_first_of(std::string("\0\r\n", 3)) != t.npos; };
        if (name.empty() || breaks(name) || breaks(value)) return failed(kInvalidHeader);
        // A name that cannot be written as text makes no header line at all;
        // a value that cannot is sent empty.
        if (!platform::isValidUtf8(name)) return failed(kInvalidHeader);
        exchange.headers.emplace_back(name, platform::isValidUtf8(value) ? value : std::string());
    }
    if (request.body.size() > kLargestBody) return failed(kRequestTooLarge);
    exchange.url = request.url;
    exchange.body = request.body;

    platform::HttpsOptions options;
    options.userAgent = "Vintrel";
    options.connectTimeoutMs = 10000;
    options.stallSeconds = sink ? kStreamingStallSeconds : kRequestStallSeconds;
    // A test route's value overrides both the plain and the streaming limit.
    if (route_.stallSeconds > 0) options.stallSeconds = route_.stallSeconds;
    options.maxHeaderBytes = 65536;
    options.maxBodyBytes = request.maxResponse;
    options.cancel = cancel;
    options.caPem = route_.caPem;
    options.connectTo = route_.connectTo;

    Response response;
    bool errorBodyTooLarge = false;
    platform::HttpsHandler handler;
    handler.onHead = [&response](const platform::HttpsHead& head) {
        response.status = static_cast<std::int32_t>(head.status());
        response.contentType = head.header("Content-Type");
        response.retryAfter = head.header("Retry-After");
        return true;
    };
    handler.onBody = [&](const char* data, std::size_t size) {
        if (sink && response.status == 200) return (*sink)(data, size);
        // The sum is tested before appending, so the body stays within the smaller of the two
        // caps. The flag is needed because a false from here and a false from the sink both end as
        // `stopped`, and only the first means too large.
        if (sink && response.body.size() + size > std::min(request.maxResponse, kStreamErrorBodyCap)) {
            errorBodyTooLarge = true;
            return false;
        }
        response.body.append(data, size);
        return true;
    };
    const platform::HttpsResult result = platform::httpsExchange(exchange, options, handler);

    const char* error = nullptr;
    switch (result.failure) {
        case platform::HttpsFailure::none: break;
        case platform::HttpsFailure::invalidRequest: error = kInvalidHeader; break;
        case platform::HttpsFailure::couldNotStart: error = kCouldNotStart; break;
        case platform::HttpsFailure::noConnection: error = kNoConnection; break;
        case platform::HttpsFailure::noAnswer: error = kNoAnswer; break;
        case platform::HttpsFailure::interrupted:
            // A set cancel flag explains the broken exchange better than the network does, so the
            // caller sees a cancel.
            error = cancel && cancel->load() ? kCancelled : kInterrupted;
            break;
        case platform::HttpsFailure::tooLarge: error = kTooLarge; break;
        case platform::HttpsFailure::cancelled: error = kCancelled; break;
        case platform::HttpsFailure::stopped: error = errorBodyTooLarge ? kTooLarge : kCancelled; break;
    }
    if (error) return failed(error);
    response.ok = true;
    return response;
}

}  // namespace nethttp
