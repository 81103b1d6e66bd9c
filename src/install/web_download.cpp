/*
 * Fetches https addresses with GET, either into a file or into memory, and holds the address and
 * header parsing this needs. Both fetches hand a FinalAnswer to one redirect loop, which checks
 * each hop, sends the request and passes only the last answer's head and body on to the handlers.
 * A handler stops the transfer by returning false and leaves its reason in a variable of the
 * calling function, which looks there before it looks at the exchange's own outcome. The test
 * route is the only state shared between calls, and a mutex guards it.
 */
#include "install/web_download.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/download_mark.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "platform/https.h"
#include "platform/pathrules.h"
#include "platform/volumes.h"

namespace webdl {
namespace {

// Guards route(). Both are function-local statics, built on first use, so they do not depend on
// the order in which global objects are set up.
std::mutex& routeMutex() {
    static std::mutex m;
    return m;
}
std::optional<TestRoute>& route() {
    static std::optional<TestRoute> r;
    return r;
}

}  // namespace

// Passing nullopt goes back to the normal route. A redirect chain already under way keeps the
// connection settings it copied at its start.
void setTestRoute(std::optional<TestRoute> r) {
    std::lock_guard<std::mutex> g(routeMutex());
    route() = std::move(r);
}

}  // namespace webdl

namespace {

using webdl::kMaxHeaderValue;

// Returns a copy, so the lock is not held during a transfer or while the route's freeSpace
// callback runs.
std::optional<webdl::TestRoute> currentRoute() {
    std::lock_guard<std::mutex> g(webdl::routeMutex());
    return webdl::route();
}

// Other 3xx statuses, such as 304, count as final answers; the file download then refuses them
// because they are not 2xx.
bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A byte below 0x20 or DEL would travel into the request line or a header as written.
bool holdsControlByte(std::string_view text) {
    // The bytes are read as unsigned: where char is signed, a UTF-8 byte from 0x80 up would be
    // negative and pass for a control byte.
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// A space and every byte from 0x80 percent-encoded; everything else as written.
std::string requestAddress(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    for (const unsigned char c : url) {
        // A "%" is left alone, so an address that is already escaped is not escaped a second time.
        if (c == ' ' || c >= 0x80) {
            appendPercentByte(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A header value as a 4096-byte buffer of UTF-16 units holds it: one longer
// than 2047 characters reads as empty.
std::string headerValue(const platform::HttpsHead& head, const char* name) {
    std::string value = head.firstHeader(name);
    // Emptied and not cut: a shortened Location would be a different address, while an empty one
    // ends the redirect with an error.
    if (value.size() > kMaxHeaderValue) value.clear();
    return value;
}

// Content-Length as an unsigned decimal: leading white space skipped,
// anything after the digits ignored; 0 when absent, no number, or too large.
std::uint64_t contentLengthOf(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::uint64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests for overflow before multiplying. The largest value, 18446744073709551615, still
        // passes, because its last step compares 1844674407370955161 with the same number; with a
        // final 6 the limit drops by one and the result is 0, which callers treat as an unknown
        // length.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
        any = true;
    }
    return any ? value : 0;
}

// Splits a block of "Name: value" lines, ended by LF or CRLF, into pairs in their order. Each line
// is split at its first colon, so a value may hold colons itself. Lines without a colon or without
// a name are dropped.
std::vector<std::pair<std::string, std::string>> parseHeaderBlock(std::string_view block) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find('\n', pos);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // For a last line without a newline this goes one past the end, which ends the loop.
        pos = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        out.emplace_back(std::string(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    }
    return out;
}

std::string httpsOnlyText(const std::string& address) {
    return trUtf8("Only secure (https) addresses are used for downloads: ") + address;
}

// What the final answer's handler sees and says.
struct FinalAnswer {
    // Gets the address of the hop that answered, which differs from the requested one after a
    // redirect. Returning false stops the exchange before the body.
    std::function<bool(const platform::HttpsHead& head, const std::string& finalUrl)> onHead;
    // Called once per received piece, in order; returning false stops the transfer.
    std::function<bool(const char* data, std::size_t size)> onBody;
};

struct Fetched {
    bool reachedFinal = false;  // the final (non-redirect) answer's head was handed over
    // Overwritten on each hop, so after the loop it belongs to the last request made.
    platform::HttpsResult last;
    // Stays empty when the chain ended before a final answer.
    std::string finalUrl;
};

// Opens `url` and follows redirects hop by hop; the final answer goes to
// `answer`. False with `error` when no final answer was reached (or a hop was
// refused); true otherwise, whatever the final exchange's outcome.
bool openUrlFollowingRedirects(const std::string& url, const std::string& referer, const std::string& extraHeaders,
                               const std::atomic<bool>* cancel, const HopCheck& hopCheck, const FinalAnswer& answer,
                               Fetched& fetched, std::string& error) {
    const auto testRoute = currentRoute();
    platform::HttpsOptions options;
    options.userAgent = webdl::kUserAgent;
    options.connectTimeoutMs = 30000;
    options.stallSeconds = 30;
    options.cancel = cancel;
    options.receiveBufferBytes = static_cast<long>(webdl::kFileBlock);
    if (testRoute) {
        options.caPem = testRoute->caPem;
        options.connectTo = testRoute->connectTo;
        // A zero or negative value in the test route keeps the normal limit of 30 seconds.
        if (testRoute->stallSeconds > 0) options.stallSeconds = testRoute->stallSeconds;
    }
    const auto extra = parseHeaderBlock(extraHeaders);
    const std::string firstHost = httpsUrlHost(url);
    std::string current = url;
    int redirects = 0;
    for (;;) {
        const std::string host = httpsUrlHost(current);
        // Checked at the top of the loop, so a redirect target passes the same test as the first
        // address. A redirect to plain http gives an empty host and ends here, before a connection
        // is made.
        if (host.empty() || holdsControlByte(current)) {
            error = httpsOnlyText(current);
            return false;
        }
        if (holdsControlByte(referer)) {
            error = httpsOnlyText(referer);
            return false;
        }
        if (hopCheck) {
            // An empty text lets the hop pass; a refusal becomes the error. It is asked before the
            // request goes out, so a refused address is not contacted.
            if (std::string refused = hopCheck(current); !refused.empty()) {
                error = std::move(refused);
                return false;
            }
        }
        platform::HttpsRequest request;
        request.method = "GET";
        // Only the address that is sent gets encoded. The unencoded one stays the base for a
        // relative Location and appears in error texts and as finalUrl.
        request.url = requestAddress(current);
        if (!referer.empty()) request.headers.emplace_back("Referer", referer);
        // The caller's extra headers may be meant for one server, so they are left out when a
        // redirect leads to another host. A chain that returns to the first host gets them again.
        if (host == firstHost) request.headers.insert(request.headers.end(), extra.begin(), extra.end());

        bool redirected = false;
        std::string location;
        platform::HttpsHandler handler;
        handler.onHead = [&](const platform::HttpsHead& head) {
            if (isRedirectStatus(head.status())) {
                redirected = true;
                location = headerValue(head, "Location");
                return false;  // the redirect's own body is never read
            }
            // Set before the handler runs, so that an answer the handler turns down still counts
            // as reached. The function then returns true and the caller reports the handler's own
            // reason.
            fetched.reachedFinal = true;
            fetched.finalUrl = current;
            return answer.onHead(head, current);
        };
        handler.onBody = answer.onBody;
        fetched.last = platform::httpsExchange(request, options, handler);
        // Comes before any look at the failure, because the head handler itself stopped this
        // exchange and that is no error.
        if (redirected) {
            if (location.empty()) {
                error = trUtf8("The server redirected without saying where to");
                return false;
            }
            // A relative Location is resolved against the hop that sent it, not against the first
            // address. The result is checked when the loop starts again.
            current = resolveUrl(current, location);
            // Counts before comparing: exactly kMaxRedirects redirects are followed, and the next
            // one is an error.
            if (++redirects > webdl::kMaxRedirects) {
                error = trUtf8("Too many redirects");
                return false;
            }
            continue;
        }
        // Whatever went wrong after the head is left in fetched.last for the caller to judge.
        if (fetched.reachedFinal) return true;
        if (fetched.last.failure == platform::HttpsFailure::interrupted) {
            // The header block ended but the body broke before its first byte.
            fetched.finalUrl = current;
            return true;
        }
        if (fetched.last.failure == platform::HttpsFailure::invalidRequest) {
            error = httpsOnlyText(current);
            return false;
        }
        if (fetched.last.headerTooLarge) {
            error = trUtf8("The response is too large");
            return false;
        }
        error = winInetErrorText(trUtf8("The connection failed"), fetched.last.code);
        return false;
    }
}

// The text of a body that could not be read to its end.
std::string readFailureText(const platform::HttpsResult& r) {
    if (platform::httpsBodyCutShort(r.code)) return trUtf8("The download was incomplete");
    return winInetErrorText(trUtf8("The download was cancelled"), r.code);
}

std::optional<std::uint64_t> availableSpace(const std::filesystem::path& folder) {
    // The test route's answer replaces the real one when it supplies a freeSpace function.
    if (const auto testRoute = currentRoute(); testRoute && testRoute->freeSpace) return testRoute->freeSpace(folder);
    std::uint64_t bytes = 0;
    // A bare file name has an empty parent path, so the current folder is asked instead. A failed
    // query gives nullopt, and the caller then goes ahead without the space check.
    if (platform::freeSpaceOf(folder.empty() ? std::filesystem::path(".") : folder, bytes)) return std::nullopt;
    return bytes;
}

// The platform call returns something that is false on success; the negation makes true mean
// "written".
bool writeAll(int fd, const char* data, std::size_t size) { return !platform::writeAll(fd, data, size); }

}  // namespace

// The final answer's handlers open the target and fill it through a buffer of kFileBlock bytes;
// the code after the transfer writes the rest, checks the length and closes. The target is opened
// only once status, size and free space are accepted, and from then on every failure removes it,
// so the path must not hold a file that is still needed. Setting cancel ends the transfer with
// "Cancelled".
bool httpDownloadToFile(const std::string& url, const std::filesystem::path& target, const std::string& referer,
                        const DownloadProgress& progress, const std::atomic<bool>& cancel, std::string& fileName,
                        std::string& error, const std::string& extraHeaders, std::uint64_t maxBytes,
                        const HopCheck& hopCheck) {
    error.clear();
    int fd = -1;
    bool created = false;
    bool writeFailed = false;
    // length is what the server announced, 0 when unknown. received counts the bytes taken into
    // the buffer, whether or not they are written yet.
    std::uint64_t length = 0, received = 0;
    std::unique_ptr<char[]> buffer;
    std::size_t buffered = 0;
    std::string ownError;  // set by the handlers when they stop the transfer

    auto flush = [&]() {
        // An empty buffer is a success without a progress call, so a download of zero bytes
        // reports no progress.
        if (buffered == 0) return true;
        if (!writeAll(fd, buffer.get(), buffered)) {
            writeFailed = true;
            return false;
        }
        buffered = 0;
        // Reported after the write, so the count covers only bytes already handed to the file. The
        // total is 0 when the server gave no length.
        if (progress) progress(received, length);
        return true;
    };
    auto writeText = [&] { return trUtf8("Could not write ") + target.string() + trUtf8(" (disk full?)"); };

    FinalAnswer answer;
    answer.onHead = [&](const platform::HttpsHead& head, const std::string& finalUrl) {
        const long status = head.status();
        // Only a 2xx answer may create the file; otherwise a server's error page would be saved as
        // the download.
        if (status < 200 || status > 299) {
            ownError = trUtf8("The server responded with HTTP ") + std::to_string(status);
            return false;
        }
        fileName = contentDispositionFileName(headerValue(head, "Content-Disposition"));
        // The server's own name comes first. The fallback uses the address after redirects, since
        // that is the one that delivered the file.
        if (fileName.empty()) fileName = urlFileName(finalUrl.empty() ? url : finalUrl);
        length = contentLengthOf(headerValue(head, "Content-Length"));
        // Refuses an announced size before anything is created. A missing or too small
        // Content-Length gets past this and is caught by the count in onBody.
        if (length > maxBytes) {
            ownError = trUtf8("The file is too large to download: ") + formatSize(length) + trUtf8(", at most ") +
                       formatSize(maxBytes);
            return false;
        }
        const std::uint64_t needed =
            length > UINT64_MAX - webdl::kFreeSpaceMargin ? UINT64_MAX : length + webdl::kFreeSpaceMargin;
        if (const auto available = availableSpace(target.parent_path()); available && *available < needed) {
            ownError = trUtf8("Not enough free disk space for the download. Needed: ") + formatSize(needed) +
                       trUtf8(", free: ") + formatSize(*available);
            return false;
        }
        int err = 0;
        // release() hands the descriptor over as a plain number, so nothing closes it by itself:
        // either abort or the checked close at the end has to.
        fd = platform::openPath(target,
                                platform::Open::write | platform::Open::create | platform::Open::truncate |
                                    platform::Open::noFollow,
                                err, 0644)
                 .release();
        // created is still false here, so abort leaves whatever is at the path alone.
        if (fd < 0) {
            ownError = trUtf8("Could not create ") + target.string();
            return false;
        }
        created = true;
        buffer = std::make_unique<char[]>(webdl::kFileBlock);
        if (cancel.load()) {
            ownError = trUtf8("Cancelled");
            return false;
        }
        return true;
    };
    answer.onBody = [&](const char* data, std::size_t size) {
        while (size > 0) {
            // received never exceeds maxBytes, so the subtraction cannot wrap. With a limit of 10
            // and 8 received, a piece of 2 is taken and a piece of 3 is refused whole.
            if (size > maxBytes - received) {
                ownError = trUtf8("The file is too large to download: more than ") + formatSize(maxBytes);
                return false;
            }
            // A piece may be larger than the room left in the buffer. With room for 10, a piece of
            // 25 is copied as 10, the buffer is flushed, and the loop goes on with the other 15.
            const std::size_t n = std::min(size, webdl::kFileBlock - buffered);
            std::memcpy(buffer.get() + buffered, data, n);
            buffered += n;
            received += n;
            data += n;
            size -= n;
            if (buffered == webdl::kFileBlock) {
                if (!flush()) {
                    ownError = writeText();
                    return false;
                }
                if (cancel.load()) {
                    ownError = trUtf8("Cancelled");
                    return false;
                }
            }
        }
        return true;
    };

    Fetched fetched;
    const bool opened = openUrlFollowingRedirects(url, referer, extraHeaders, &cancel, hopCheck, answer, fetched, error);
    // The common way out for failures: closes the descriptor if it is open, removes the file if
    // this call opened it, and returns false so that callers can return its result directly.
    auto abort = [&](const std::string& text) {
        if (fd >= 0) platform::closeFd(fd);
        fd = -1;
        if (created) platform::removeFile(target);
        error = text;
        return false;
    };
    if (!opened) {
        // A cancel can surface as a connection error, so the flag decides which text is shown.
        if (cancel.load()) error = trUtf8("Cancelled");
        return abort(error);
    }
    // Comes before the exchange's outcome, because a handler's stop also ends the exchange early
    // and its text names the real reason.
    if (!ownError.empty()) return abort(ownError);
    switch (fetched.last.failure) {
        case platform::HttpsFailure::none:
            break;
        case platform::HttpsFailure::cancelled:
            return abort(trUtf8("Cancelled"));
        default:
            if (cancel.load()) return abort(trUtf8("Cancelled"));
            if (fetched.last.failure == platform::HttpsFailure::interrupted) return abort(readFailureText(fetched.last));
            return abort(winInetErrorText(trUtf8("The download was cancelled"), fetched.last.code));
    }
    if (!created) {
        // A body-less answer that never reached the head (cannot happen with
        // a complete exchange); refuse rather than report a file that is not there.
        return abort(trUtf8("The download was incomplete"));
    }
    // Writes the last, partly filled block, which onBody leaves in the buffer.
    if (!flush()) return abort(writeText());
    // Possible only when the server gave a length; with 0 the end of the exchange is taken as the
    // end of the file.
    if (length != 0 && received != length) return abort(trUtf8("The download was incomplete"));
    // Needs the open descriptor, so it comes before the close. Its outcome is not looked at, so a
    // mark that cannot be stored does not fail the download.
    platform::writeDownloadMark(fd, fetched.finalUrl, referer);
    // Some file systems report a failed write only on close, so the result counts as part of
    // writing. fd is reset at once to keep abort from closing it a second time.
    const int closed = platform::closeFdChecked(fd);
    fd = -1;
    if (closed != 0 || writeFailed) return abort(writeText());
    return true;
}

// ok means that the exchange was complete, not that the server agreed: a 404 page also gives ok
// with its status and body, so callers have to look at status. After an error the body may hold
// the part that had arrived.
HttpGetResult httpGetToMemory(const std::string& url, const std::string& referer, std::uint64_t maxBytes) {
    HttpGetResult result;
    bool tooLarge = false;
    FinalAnswer answer;
    answer.onHead = [&](const platform::HttpsHead& head, const std::string&) {
        result.status = static_cast<int>(head.status());
        result.contentType = headerValue(head, "Content-Type");
        return true;
    };
    answer.onBody = [&](const char* data, std::size_t size) {
        // The body never grows past maxBytes, so the subtraction cannot wrap.
        if (size > maxBytes - result.body.size()) {
            tooLarge = true;
            return false;
        }
        result.body.append(data, size);
        return true;
    };
    Fetched fetched;
    if (!openUrlFollowingRedirects(url, referer, {}, nullptr, {}, answer, fetched, result.error)) {
        result.finalUrl = fetched.finalUrl;
        return result;
    }
    result.finalUrl = fetched.finalUrl.empty() ? url : fetched.finalUrl;
    if (tooLarge) {
        result.error = trUtf8("The response is too large");
        return result;
    }
    if (fetched.last.failure != platform::HttpsFailure::none) {
        // A body that broke off is no page: the file download's texts.
        result.error = fetched.last.failure == platform::HttpsFailure::interrupted
                           ? readFailureText(fetched.last)
                           : winInetErrorText(trUtf8("The download was cancelled"), fetched.last.code);
        return result;
    }
    if (result.status == 0) result.status = static_cast<int>(fetched.last.status);
    result.ok = true;
    return result;
}

// Returns the host in lower case, or an empty string for whatever is not a usable https address;
// the redirect loop relies on that to refuse a hop. The host part "Files.Test:8443" gives
// "files.test". A bracketed IPv6 host is cut at its first colon and then fails the character test,
// so it gives an empty string.
std::string httpsUrlHost(std::string_view url) {
    if (url.size() <= 8 || !platform::equalsFolded(url.substr(0, 8), "https://")) return {};
    std::string_view host = url.substr(8);
    host = host.substr(0, host.find_first_of("/?#"));
    // User info before an "@" can make an address look like another host's, so it is refused. The
    // path is already cut off, so an "@" further on does no harm.
    if (host.empty() || host.find('@') != std::string_view::npos) return {};
    host = host.substr(0, host.find(':'));
    std::string out;
    out.reserve(host.size());
    for (char c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!fits) return {};
        out += c;
    }
    return out;
}

namespace {

// The five parts of an address or reference (RFC 3986, appendix B); an absent
// part is nullopt, an empty one "".
struct UriParts {
    // All parts are views into the text given to splitUri, which has to outlive them.
    std::optional<std::string_view> scheme, authority, query, fragment;
    std::string_view path;
};

UriParts splitUri(std::string_view text) {
    UriParts parts;
    const std::size_t colon = text.find(':');
    const std::size_t firstDelimiter = text.find_first_of("/?#");
    // A colon counts as the end of a scheme only before the first "/", "?" or "#"; in "a/b:c" it
    // is part of the path. Without a delimiter firstDelimiter is npos, which is larger than any
    // position.
    if (colon != std::string_view::npos && colon > 0 && colon < firstDelimiter) {
        // A scheme starts with a letter. If the test fails, as for "1:2", the text stays whole and
        // is read as a path.
        bool scheme = std::isalpha(static_cast<unsigned char>(text[0])) != 0;
        for (std::size_t i = 1; scheme && i < colon; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }
        if (scheme) {
            parts.scheme = text.substr(0, colon);
            text.remove_prefix(colon + 1);
        }
    }
    if (text.rfind("//", 0) == 0) {
        const std::size_t end = text.find_first_of("/?#", 2);
        parts.authority = text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    // The fragment is cut off before the query, because a "?" after "#" belongs to the fragment:
    // "p#a?b" has the fragment "a?b" and no query.
    if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
        parts.query = text.substr(question + 1);
        text = text.substr(0, question);
    }
    parts.path = text;
    return parts;
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string_view input) {
    std::string out;
    while (!input.empty()) {
        if (input.rfind("../", 0) == 0) {
            input.remove_prefix(3);
        } else if (input.rfind("./", 0) == 0) {
            input.remove_prefix(2);
        } else if (input.rfind("/./", 0) == 0) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.rfind("/../", 0) == 0 || input == "/..") {
            // Removes the "/.." but keeps the slash after it, then drops the last segment already
            // written. At the top there is nothing left to drop, so "/../x" gives "/x".
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const std::size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts at 1 so that a leading slash moves along with its segment. At
            // least one character is consumed, so the loop ends.
            const std::size_t next = input.find('/', 1);
            const std::size_t n = next == std::string_view::npos ? input.size() : next;
            out.append(input.substr(0, n));
            input.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace

// Builds the address a Location refers to, with the case split of RFC 3986, 5.2.2. A base without
// a scheme and "://" cannot serve as one, and the location is returned unchanged.
std::string resolveUrl(std::string_view base, std::string_view location) {
    const UriParts b = splitUri(base);
    if (!b.scheme || base.size() < 3 || base.find("://") == std::string_view::npos) return std::string(location);
    const UriParts r = splitUri(location);
    std::string_view scheme = *b.scheme, authority = b.authority.value_or("");
    std::string path;
    std::optional<std::string_view> query;
    // A location with its own scheme is complete and takes nothing from the base.
    if (r.scheme) {
        scheme = *r.scheme;
        authority = r.authority.value_or("");
        path = removeDotSegments(r.path);
        query = r.query;
    } else if (r.authority) {
        authority = *r.authority;
        path = removeDotSegments(r.path);
        query = r.query;
    } else if (r.path.empty()) {
        path = std::string(b.path);
        // Only an empty path may inherit the base's query: "?x=1" replaces it, while "#f" alone
        // keeps it.
        query = r.query ? r.query : b.query;
    } else if (r.path.front() == '/') {
        path = removeDotSegments(r.path);
        query = r.query;
    } else {
        std::string merged;
        if (b.authority && b.path.empty()) {
            merged = "/" + std::string(r.path);
        } else {
            const std::size_t slash = b.path.rfind('/');
            // The base's last segment is replaced: "../d" against "/a/b/c" merges to "/a/b/../d",
            // which becomes "/a/d".
            merged = std::string(slash == std::string_view::npos ? std::string_view() : b.path.substr(0, slash + 1)) +
                     std::string(r.path);
        }
        path = removeDotSegments(merged);
        query = r.query;
    }
    std::string out = std::string(scheme) + ":";
    // A location with a scheme but no host is written without "//". In the redirect loop
    // httpsUrlHost then finds no host and the hop is refused.
    if (!r.scheme || r.authority) {
        out += "//" + std::string(authority);
        out += path.empty() ? "/" : path;  // an address with a host always has a path
    } else {
        out += path;
    }
    if (query) out += "?" + std::string(*query);
    // The base's fragment is not carried over.
    if (r.fragment) out += "#" + std::string(*r.fragment);
    return out;
}

std::string urlFileName(std::string_view url) {
    // The query goes first, because it may hold slashes: "/files/My%20Car.zip?x=a/b" gives "My
    // Car.zip". A path that ends in a slash gives an empty name.
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = url.rfind('/');
    if (slash != std::string_view::npos) url = url.substr(slash + 1);
    return percentDecode(url);
}

// The extended form wins wherever it stands, so filename="a.zip"; filename*=UTF-8''b%20c.zip gives
// "b c.zip". The parameter names are matched in lower case only. An empty result makes the
// download fall back to the address.
std::string contentDispositionFileName(std::string_view value) {
    constexpr std::string_view kExtended = "filename*=";
    constexpr std::string_view kPlain = "filename=";
    if (value.size() >= 10) {
        if (const std::size_t at = value.find(kExtended); at != std::string_view::npos) {
            std::string_view rest = value.substr(at + kExtended.size());
            if (rest.size() > 1) {
                // Skips the charset and language label. It is not used for any conversion: the
                // decoded bytes are taken as they are.
                if (const std::size_t quotes = rest.find("''"); quotes != std::string_view::npos)
                    rest = rest.substr(quotes + 2);
            }
            rest = rest.substr(0, rest.find(';'));
            return percentDecode(rest);
        }
    }
    if (value.size() >= 9) {
        if (const std::size_t at = value.find(kPlain); at != std::string_view::npos) {
            std::string_view rest = value.substr(at + kPlain.size());
            if (!rest.empty() && rest.front() == '"') {
                rest.remove_prefix(1);
                // Inside quotes a ";" belongs to the name. Without a closing quote the rest of the
                // value is taken. This form is not percent-decoded.
                return std::string(rest.substr(0, rest.find('"')));
            }
            return std::string(rest.substr(0, rest.find(';')));
        }
    }
    return {};
}

// Decodes in one pass and turns "+" into a space. A "%" without two hex digits after it stays as
// written, so "a%20b+c%" gives "a b c%".
std::string percentDecode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

unsigned long winInetErrorCode(int curlCode) { return platform::httpsErrorNumber(curlCode); }

std::string winInetErrorText(const std::string& prefix, int curlCode) {
    return winInetNumberText(prefix, winInetErrorCode(curlCode));
}

// Puts together prefix, known reason and number: code 12002 after "The connection failed" reads
// "The connection failed: timed out (error 12002)" when untranslated. An unlisted code gets the
// number alone.
std::string winInetNumberText(const std::string& prefix, unsigned long code) {
    std::string reason;
    if (code == 12007) reason = trUtf8(": server not found");
    if (code == 12002) reason = trUtf8(": timed out");
    if (code == 12029) reason = trUtf8(": could not connect");
    // WinHTTP names a refused certificate by its own numbers: the secure
    // failure (what a synchronous request gets for any of them), an unknown
    // root, a wrong host, a date out of range, an invalid or misused certificate.
    switch (code) {
        case 12037: case 12038: case 12045: case 12169: case 12175: case 12179:
            reason = trUtf8(": the server's certificate is not trusted");
            break;
        default:
            break;
    }
    // The number is filled in after translation, so a translation can place it freely; one without
    // "%lu" simply shows no number.
    std::string number = trUtf8(" (error %lu)");
    if (const std::size_t at = number.find("%lu"); at != std::string::npos)
        number.replace(at, 3, std::to_string(code));
    return prefix + reason + number;
}
