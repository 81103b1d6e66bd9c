#pragma once
// HTTPS exchanges over libcurl, one easy handle per call, for every caller
// of the program (the online services' transport, the web downloads).
//
// What every call gets, whatever the caller: https only (also for any
// redirect target, although nothing is ever followed here: a caller that
// follows redirects does so itself, hop by hop); HTTP/1.1; the path sent as
// given (no dot-segment folding); certificate and host-name checks always on;
// no cookies, no automatic authentication, no content decoding, no total
// time-out and no verbose output (it would print Authorization headers). The
// headers that libcurl adds on its own when the caller gave none ("Accept:
// */*", the form Content-Type of a POST, "Expect: 100-continue") are removed,
// so the request holds exactly the caller's method, path, headers in order and
// body, plus Host, Content-Length and the user agent. A header with an empty
// value is sent as "Name;" in libcurl's terms, that is "Name:" on the wire.
//
// A failure is reported by the phase it happened in: before the request was
// sent (no connection: name, connect, TLS, sending), before the answer's
// header block ended (no answer), or while the body was read (interrupted).
// Body and header caps, a raised cancel flag (polled at least every 100 ms)
// and a handler that asks to stop have outcomes of their own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct HttpsRequest {
    std::string method;  // sent as given ("GET", "POST", "DELETE", ...)
    std::string url;     // a full https address, already checked by the caller
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;  // empty: no body (a POST still sends Content-Length 0)
};

struct HttpsOptions {
    std::string userAgent = "Vintrel";
    long connectTimeoutMs = 10000;
    // No byte moving in either direction for this long ends the call; it is
    // the send and receive time-out, and it also ends a silent server.
    long stallSeconds = 20;
    // Largest header block of the answer (all its header lines together).
    std::uint64_t maxHeaderBytes = 65536;
    // Largest body; more (announced or received) ends the call as tooLarge.
    std::uint64_t maxBodyBytes = std::numeric_limits<std::uint64_t>::max();
    // Raised from another thread: the call ends within about 100 ms.
    const std::atomic<bool>* cancel = nullptr;
    // Size of libcurl's receive buffer, so of the pieces handed to onBody;
    // 0 keeps libcurl's default (16 KiB).
    long receiveBufferBytes = 0;

    // Only for tests: the trusted roots in PEM in place of the system's, and
    // CURLOPT_CONNECT_TO entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT")
    // with no proxy in between. Certificate checks stay on.
    std::string caPem;
    std::vector<std::string> connectTo;
};

// The answer's status and headers, readable while the handler runs.
class HttpsHead {
public:
    explicit HttpsHead(void* easy, long status) : easy_(easy), status_(status) {}
    long status() const { return status_; }
    // The value of the last header of that name in the final answer, as
    // received; "" when absent.
    std::string header(const char* name) const;
    // The value of the first header of that name in the final answer; "" when
    // absent. Names compare without regard to case.
    std::string firstHeader(const char* name) const;
    // The announced body length, or -1 when none was announced.
    std::int64_t contentLength() const;

private:
    void* easy_;
    long status_;
};

struct HttpsHandler {
    // Once, when the final answer's header block is complete (before the
    // first body byte). False ends the call with `stopped`.
    std::function<bool(const HttpsHead&)> onHead;
    // Every piece of the body, in order. False ends the call with `stopped`.
    std::function<bool(const char* data, std::size_t size)> onBody;
};

enum class HttpsFailure {
    none,            // the whole answer was read
    invalidRequest,  // the request could not be expressed (CR or LF in a header, ...)
    couldNotStart,   // libcurl could not be set up
    noConnection,    // before the request was sent
    noAnswer,        // before the answer's header block ended (also: header block too large)
    interrupted,     // while the body was read
    tooLarge,        // the body would exceed maxBodyBytes
    cancelled,       // the cancel flag was raised while the body was read
    stopped,         // a handler returned false
};

struct HttpsResult {
    HttpsFailure failure = HttpsFailure::couldNotStart;
    long status = 0;     // the final answer's status, when one was read
    std::string detail;  // libcurl's own words, for logs; never shown as a user text
    int code = 0;        // libcurl's result code (CURLcode), for callers that map it to texts of their own
    // The answer's header block passed maxHeaderBytes, or one header line
    // passed libcurl's own limit for a line (it then ends with its
    // out-of-memory code); the failure is noAnswer.
    bool headerTooLarge = false;
};

// Runs one exchange. Handler exceptions pass to the caller after the handle
// is cleaned up. A cancel flag raised before the request was sent ends the
// call as noConnection, before the header block ended as noAnswer.
HttpsResult httpsExchange(const HttpsRequest& request, const HttpsOptions& options, const HttpsHandler& handler);

// The Windows Internet error number (12xxx, as WinHTTP reports them) for a
// result's `code`, so that messages show the same number on every system:
// 12007 name not resolved, 12002 timed out, 12029 cannot connect, 12045
// certificate not trusted, 12157 secure channel error, 12005 invalid address,
// 12006 unrecognised scheme, 12030 connection aborted, 12152 invalid server
// response, 12017 cancelled, 8 not enough memory; 12004 (internal error) for
// anything else.
unsigned long httpsErrorNumber(int code);

// True when a result's `code` says the body ended before its announced length.
bool httpsBodyCutShort(int code);

}  // namespace platform
