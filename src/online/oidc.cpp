// The browser side of the sign-in: the loopback listener on 127.0.0.1, the
// authorization address and the reading of the browser's redirect.
#include "online/oidc.h"

#include <cerrno>

#include "foundation/crypto.h"
#include "online/nethttp.h"
#include "platform/boottime.h"
#include "platform/loopback.h"

namespace oidc {
namespace {

// One request is read for at most this long in all, however it trickles in.
constexpr std::int64_t kRequestReadMs = 5000;
// Tested before each read, not after, so the buffer can end up to one 1024-byte chunk less a byte
// past it. A request already complete is returned before this limit is looked at.
constexpr std::size_t kRequestLimit = 8192;
// Waits are cut into slices this long so that the cancel flag and the deadline are looked at again
// between them.
constexpr int kPollSliceMs = 200;

// Sets the caller's variable to -1, so closing twice does nothing and cannot hit a number the
// system has since given to another socket.
void closeFd(int& fd) {
    if (fd >= 0) platform::closeSocket(fd);
    fd = -1;
}

std::int64_t nowMs() { return static_cast<std::int64_t>(platform::bootTimeMs()); }

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

// Reads the request line of one connection until `deadline` (boot-time ms);
// "" when the request is incomplete by then, too long, cancelled or broken.
std::string readRequestUntil(int fd, std::int64_t deadline, const std::atomic<bool>* cancel) {
    std::string buffer;
    for (;;) {
        if (buffer.size() >= 4) {
            const auto end = buffer.find("\r\n\r\n");
            // Waits for the blank line after the headers although only the first line is used:
            // closing a TCP socket with unread input can reset it and lose the answer.
            if (end != std::string::npos) return buffer.substr(0, buffer.find("\r\n"));
        }
        if (buffer.size() >= kRequestLimit) return {};
        const std::int64_t left = deadline - nowMs();
        if (left <= 0 || cancelled(cancel)) return {};
        const int wait = static_cast<int>(std::min<std::int64_t>(left, kPollSliceMs));
        const int rc = platform::waitReadable(fd, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return {};
        if (rc == 0) continue;
        char chunk[1024];
        const std::int64_t got = platform::receiveSome(fd, chunk, sizeof chunk);
        // These are not failures: the call was interrupted or the data was not there after all.
        // The loop goes round and checks the deadline again.
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Zero means that the other side closed before its request was complete.
        if (got <= 0) return {};
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

void finishConnection(int& fd) {
    if (fd < 0) return;
    // Ends the sending side first, so the browser sees the end of the answer before the socket is
    // closed.
    platform::shutdownSending(fd);
    closeFd(fd);
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only for characters that isHex accepts; others give a meaningless number.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

LoopbackListener::~LoopbackListener() { closeListener(*this); }

void closeListener(LoopbackListener& listener) {
    closeFd(listener.connectionFd);
    closeFd(listener.listenFd);
    listener.port = 0;
}

// Drops any earlier listener and kept connection first, so a failure leaves it closed with port 0.
// It has to run before newSignInContext, which needs the port for the redirect address.
bool listen(LoopbackListener& listener) {
    closeListener(listener);
    // Close-on-exec, so the browser that xdg-open starts does not inherit it;
    // no SO_REUSEADDR, so no other socket can share the port.
    std::uint16_t port = 0;
    const int fd = platform::listenOnLoopback(port);
    if (fd < 0) return false;
    listener.listenFd = fd;
    listener.port = port;
    return true;
}

// Three separate random values are drawn: the state that the redirect must bring back, the nonce,
// and the verifier behind the challenge. They are gathered in `made`, so a failure leaves
// `context` as it was.
bool newSignInContext(int port, SignInContext& context) {
    if (port < 1 || port > 65535) return false;
    SignInContext made;
    if (!pkceVerifier(made.state) || !pkceVerifier(made.nonce) || !pkceVerifier(made.codeVerifier) ||
        !pkceChallenge(made.codeVerifier, made.codeChallenge))
        return false;
    // The path must stay the one that waitForCallback, isOwnCallback and parseCallback compare
    // with.
    made.redirectUri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    context = std::move(made);
    return true;
}

// Sends the challenge but not codeVerifier, which stays in the context. The issuer is joined as it
// stands, so one ending in "/" would give a double slash.
std::string authorizationUrl(const Config& config, const SignInContext& context) {
    return config.issuer + "/protocol/openid-connect/auth?" +
           nethttp::formEncode({{"response_type", "code"},
                                {"client_id", config.clientId},
                                {"redirect_uri", context.redirectUri},
                                {"scope", config.scope},
                                {"state", context.state},
                                {"nonce", context.nonce},
                                {"code_challenge", context.codeChallenge},
                                {"code_challenge_method", "S256"}});
}

std::string readRequest(int connectionFd) {
    return readRequestUntil(connectionFd, nowMs() + kRequestReadMs, nullptr);
}

// Serves one connection after another until one asks for the callback. On true that connection
// stays open and unanswered in the listener, for respond to finish; on false `target` is
// unchanged.
bool waitForCallback(LoopbackListener& listener, std::string& target, std::int64_t timeoutMs,
                     const std::atomic<bool>* cancel, const AcceptTest& accept) {
    if (listener.listenFd < 0) return false;
    // A negative timeout counts as 0 and ends the wait at once.
    const std::int64_t deadline = nowMs() + std::max<std::int64_t>(timeoutMs, 0);
    for (;;) {
        if (cancelled(cancel) || nowMs() >= deadline) return false;
        const int rc = platform::waitReadable(listener.listenFd, kPollSliceMs);
        // An error is treated like an empty slice, so only the deadline or the cancel flag ends
        // the loop.
        if (rc <= 0) continue;
        bool fromLoopback = false;
        int fd = platform::acceptConnection(listener.listenFd, fromLoopback);
        if (fd < 0) continue;
        if (!fromLoopback) {
            closeFd(fd);  // another local address gets no answer at all
            continue;
        }
        // Reading one request is bounded by 5 seconds, by the wait's own
        // deadline and by the cancel flag.
        const std::string line = readRequestUntil(fd, std::min(deadline, nowMs() + kRequestReadMs), cancel);
        // An empty line alone is just one broken or slow connection: it falls through to the 404
        // below and the wait goes on.
        if (line.empty() && (cancelled(cancel) || nowMs() >= deadline)) {
            closeFd(fd);
            return false;
        }
        const auto first = line.find(' ');
        const auto last = line.rfind(' ');
        const std::string method = first == std::string::npos ? std::string() : line.substr(0, first);
        // Takes what lies between the first and the last space: "GET /callback?code=x HTTP/1.1"
        // gives "/callback?code=x". With a single space both positions are equal and the path is
        // empty.
        const std::string path =
            (first == std::string::npos || last == first) ? std::string() : line.substr(first + 1, last - first - 1);
        // The question mark is part of the prefix, so "/callbackx" does not match.
        if (method == "GET" && (path == "/callback" || path.rfind("/callback?", 0) == 0)) {
            // A callback that fails the test is answered and dropped without ending the wait, so a
            // stray or outdated redirect cannot use up the sign-in.
            if (accept && !accept(path)) {
                sendAll(fd, pageResponse("400 Bad Request", "Not this sign-in",
                                         "This answer does not belong to the sign-in that is waiting."));
                finishConnection(fd);
                continue;
            }
            // An earlier connection that was kept but not answered would otherwise leak when its
            // number is overwritten.
            closeFd(listener.connectionFd);
            listener.connectionFd = fd;
            target = path;
            return true;
        }
        sendAll(fd, pageResponse("404 Not Found", "Not found", ""));
        finishConnection(fd);
    }
}

// Tests path and state only, so an error redirect with the right state counts as our own;
// parseCallback then tells the two kinds apart.
bool isOwnCallback(const std::string& target, const std::string& expectedState) {
    const auto q = target.find('?');
    if (q == std::string::npos || target.substr(0, q) != "/callback") return false;
    std::map<std::string, std::string> query;
    if (!parseQuery(std::string_view(target).substr(q + 1), query)) return false;
    const auto state = query.find("state");
    // Without the test for an empty expected state, a redirect with "state=" would match a context
    // that was never filled.
    if (state == query.end() || expectedState.empty()) return false;
    return constantTimeEquals(state->second, expectedState);
}

// The state is checked before "error" and "code", so nothing else in a redirect is acted on until
// it is known to belong to this sign-in. `code` is written only with callbackCode.
CallbackResult parseCallback(const std::string& target, const std::string& expectedState, std::string& code) {
    const auto q = target.find('?');
    const std::string path = q == std::string::npos ? target : target.substr(0, q);
    if (path != "/callback") return callbackWrongPath;
    std::map<std::string, std::string> query;
    if (q == std::string::npos || !parseQuery(std::string_view(target).substr(q + 1), query)) return callbackMalformed;
    const auto state = query.find("state");
    if (state == query.end() || expectedState.empty() || !constantTimeEquals(state->second, expectedState))
        return callbackWrongState;
    // An error wins even if a code came along with it.
    if (query.count("error")) return callbackError;
    const auto found = query.find("code");
    if (found != query.end() && isPlainToken(found->second)) {
        code = found->second;
        return callbackCode;
    }
    return callbackMalformed;
}

// `out` should start empty, since a name already in it counts as a duplicate. After a false it may
// hold the pairs read up to that point.
bool parseQuery(std::string_view query, std::map<std::string, std::string>& out) {
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        // Empty pieces are skipped, so "a=1&&b=2" and "a=1&" are both accepted.
        if (piece.empty()) {
            if (end == query.size()) break;
            continue;
        }
        const auto eq = piece.find('=');
        const std::string_view rawName = piece.substr(0, eq);
        const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        bool nameOk = false;
        bool valueOk = false;
        std::string name = urlDecode(rawName, nameOk);
        std::string value = urlDecode(rawValue, valueOk);
        // Names are compared after decoding, so "state" and "st%61te" are the same name and the
        // query is refused, leaving no doubt about which value counts.
        if (!nameOk || !valueOk || name.empty() || out.count(name)) return false;
        out.emplace(std::move(name), std::move(value));
        if (end == query.size()) break;
    }
    return true;
}

// Decodes form data, where "+" is a space: "a%2Fb+c" gives "a/b c". The result can hold any byte,
// so callers check it themselves, as parseCallback does with isPlainToken.
std::string urlDecode(std::string_view text, bool& ok) {
    ok = true;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Two digits must follow: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so
            // it fails, while "%41" passes.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
                ok = false;
                return {};
            }
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Goes over the input once, so the "&" of an added entity is not escaped again. Single quotes are
// kept, so the result does not fit inside a single-quoted attribute.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Title and text are escaped here, so callers pass them plain; statusLine goes into the head as it
// is and must hold no line break. The length is taken from the finished body, in bytes.
std::string pageResponse(const std::string& statusLine, const std::string& title, const std::string& text) {
    const std::string t = escapeHtml(title);
    const std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + t +
                             "</title></head><body style=\"font-family:Segoe UI,sans-serif;margin:3em\"><h1>" + t +
                             "</h1><p>" + escapeHtml(text) + "</p></body></html>";
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
}

// Answers the connection that waitForCallback kept. Finishing it resets the number to -1, so a
// second call does nothing, while the listening socket stays open.
void respond(LoopbackListener& listener, bool success, const std::string& title, const std::string& text) {
    if (listener.connectionFd < 0) return;
    sendAll(listener.connectionFd, pageResponse(success ? "200 OK" : "400 Bad Request", title, text));
    finishConnection(listener.connectionFd);
}

void sendAll(int fd, std::string_view bytes) {
    // A browser that has closed its side must not end the program (no signal).
    std::size_t sent = 0;
    // One call may take only part of the bytes, so the rest is offered again. Any error but an
    // interruption gives up quietly, and the caller is not told.
    while (sent < bytes.size()) {
        const std::int64_t n = platform::sendSome(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Allows printable ASCII without the space (33 to 126), which also keeps out line breaks and the
// zero byte.
bool isPlainToken(std::string_view text) {
    if (text.empty() || text.size() > 16384) return false;
    for (unsigned char c : text) {
        if (c < 33 || c > 126) return false;
    }
    return true;
}

}  // namespace oidc
