/*
 * Carries out one HTTPS request with libcurl and reports the answer through the caller's callbacks
 * and a result. httpsExchange() checks the request, sets up an easy handle and drives it through a
 * multi handle, which lets it look at the cancel flag between steps. The libcurl callbacks share
 * one Exchange: header lines track the status and the end of the header block, and the first body
 * piece triggers the head callback before data is passed on. A callback that ends the transfer
 * first records why, and httpsExchange() turns these marks and the curl code into one kind of
 * failure. Handler exceptions are stored and rethrown after libcurl has returned, because they
 * must not pass through C code.
 */
#include "platform/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/pathrules.h"

namespace platform {
namespace {

// The length 3 is given because a plain literal would end at its NUL. A line break would start a
// new header line in the request, and a NUL would cut the text short at c_str().
bool holdsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The outcome is kept for the life of the process: if the one initialisation fails, later calls
// report that failure without trying again.
bool globalInit() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Everything the callbacks share with the call.
struct Exchange {
    // The pointers and the body view are borrowed from the arguments of httpsExchange() and hold
    // for that call.
    CURL* easy = nullptr;
    const HttpsOptions* options = nullptr;
    const HttpsHandler* handler = nullptr;
    std::string_view body;
    // How much of the body libcurl has taken; equal to body.size() once all of it was handed over.
    std::size_t bodySent = 0;

    bool connected = false;      // the pre-request callback ran: connection and TLS are up
    long headStatus = 0;         // status line of the answer being read
    bool headerEnded = false;    // the final answer's header block is complete
    // Set before the handler runs, so the handler is not called a second time even when it refuses
    // or throws.
    bool headCalled = false;
    // Not reset at a new status line, so interim answers count towards the header limit too.
    std::uint64_t headerBytes = 0;
    std::uint64_t bodyBytes = 0;

    bool headerTooLarge = false;
    bool bodyTooLarge = false;
    bool cancelledInBody = false;
    bool stopped = false;
    std::exception_ptr error;

    bool cancelRaised() const { return options->cancel && options->cancel->load(); }

    // The head callback, once; false ends the transfer.
    bool deliverHead() {
        if (headCalled) return true;
        headCalled = true;
        // The length is negative when none was announced, so it is tested before the cast to
        // unsigned. With a limit of 1000, an announced 1001 ends the transfer before the handler
        // sees the head; an answer without a length is left to the running count in onBodyPiece().
        const std::int64_t announced = HttpsHead(easy, headStatus).contentLength();
        if (announced >= 0 && static_cast<std::uint64_t>(announced) > options->maxBodyBytes) {
            bodyTooLarge = true;
            return false;
        }
        if (!handler->onHead) return true;
        try {
            if (!handler->onHead(HttpsHead(easy, headStatus))) {
                stopped = true;
                return false;
            }
        } catch (...) {
            error = std::current_exception();
            return false;
        }
        return true;
    }
};

// libcurl calls this once for each header line, the status line and the closing blank line
// included. Returning anything but the full size makes it end the transfer with a write error.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    x.headerBytes += n;
    if (x.headerBytes > x.options->maxHeaderBytes) {
        x.headerTooLarge = true;
        return 0;
    }
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim (1xx) answer or the final one.
        x.headerEnded = false;
        const auto space = line.find(' ');
        // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" goes 4, 40,
        // 404. A status line without a space leaves 0, and then no blank line ends the header
        // block.
        x.headStatus = 0;
        if (space != std::string_view::npos) {
            for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                x.headStatus = x.headStatus * 10 + (line[i] - '0');
            }
        }
    } else if ((line == "\r\n" || line == "\n") && x.headStatus >= 200) {
        // The blank line after a 100 does not get here, as 100 is below 200; the one after the
        // following 200 does.
        x.headerEnded = true;
    }
    return n;
}

// The order matters: cancelling comes first, then the head callback, then the size limit, and the
// data goes to the handler last. The handler therefore sees the head before any body and no byte
// beyond the limit.
size_t onBodyPiece(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (x.cancelRaised()) {
        x.cancelledInBody = true;
        return 0;
    }
    if (!x.deliverHead()) return 0;
    // bodyBytes never exceeds the limit, so the subtraction cannot wrap, while adding n to
    // bodyBytes might. With a limit of 10 and 8 bytes received, a piece of 3 is larger than the
    // remaining 2 and is refused whole.
    if (n > x.options->maxBodyBytes - x.bodyBytes) {
        x.bodyTooLarge = true;
        return 0;
    }
    x.bodyBytes += n;
    if (x.handler->onBody && n > 0) {
        try {
            if (!x.handler->onBody(data, n)) {
                x.stopped = true;
                return 0;
            }
        } catch (...) {
            x.error = std::current_exception();
            return 0;
        }
    }
    return n;
}

// Fills as much of the buffer as the body still can. A body of 20000 bytes with room for 16384
// goes out as 16384 and 3616, and a further call would return 0, which libcurl takes as the end.
size_t onBodyRead(char* buffer, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t room = size * count;
    const size_t n = std::min(room, x.body.size() - x.bodySent);
    std::memcpy(buffer, x.body.data() + x.bodySent, n);
    x.bodySent += n;
    return n;
}

// libcurl calls this once the connection is ready and before the request goes out. The mark
// separates a failed connection from a request that got no answer.
int onPreRequest(void* user, char*, char*, int, int) {
    static_cast<Exchange*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// A non-zero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which httpsExchange()
// sorts by how far the answer had come.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Also stops a transfer that is stuck inside one libcurl call.
    return static_cast<Exchange*>(user)->cancelRaised() ? 1 : 0;
}

}  // namespace

std::string HttpsHead::header(const char* name) const {
    struct curl_header* h = nullptr;
    // The -1 asks for the last request made on the handle. A missing header and a failed lookup
    // both give an empty string.
    if (curl_easy_header(static_cast<CURL*>(easy_), name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h) {
        return {};
    }
    // The last one of that name when it stands more than once.
    if (h->amount > 1) {
        struct curl_header* last = nullptr;
        if (curl_easy_header(static_cast<CURL*>(easy_), name, h->amount - 1, CURLH_HEADER, -1, &last) ==
                CURLHE_OK &&
            last) {
            h = last;
        }
    }
    // Copied out, because libcurl keeps the header data valid just until a later call on the
    // handle.
    return h->value ? std::string(h->value) : std::string();
}

std::string HttpsHead::firstHeader(const char* name) const {
    struct curl_header* h = nullptr;
    if (curl_easy_header(static_cast<CURL*>(easy_), name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h) {
        return {};
    }
    return h->value ? std::string(h->value) : std::string();
}

// Gives -1 both when libcurl cannot tell and when the answer announced no length, as with a
// chunked one.
std::int64_t HttpsHead::contentLength() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        return -1;
    }
    return length;
}

// Runs the whole exchange on the calling thread and calls the handler from there. Returns before
// the transfer leave result.failure at its initial value unless they set invalidRequest. An
// exception thrown by the handler comes out of this call instead of a result.
HttpsResult httpsExchange(const HttpsRequest& request, const HttpsOptions& options, const HttpsHandler& handler) {
    HttpsResult result;
    if (request.method.empty() || holdsLineBreakOrNul(request.method) ||
        request.method.find(' ') != std::string::npos || holdsLineBreakOrNul(request.url)) {
        result.failure = HttpsFailure::invalidRequest;
        return result;
    }
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // curl_slist_append() returns the head of the list, usually the pointer already owned. It must
    // be released before reset(), which would otherwise free the list just extended. On null the
    // old list is untouched and still owned.
    auto append = [&headers](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    bool callerAccept = false, callerContentType = false, callerExpect = false;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || holdsLineBreakOrNul(name) || holdsLineBreakOrNul(value)) {
            result.failure = HttpsFailure::invalidRequest;
            return result;
        }
        callerAccept = callerAccept || equalsFolded(name, "Accept");
        callerContentType = callerContentType || equalsFolded(name, "Content-Type");
        callerExpect = callerExpect || equalsFolded(name, "Expect");
        // libcurl reads "Name;" as a header to send with an empty value, while "Name:" would
        // remove the header.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) return result;
    }
    // A POST with an empty body still takes the upload path and so announces a length of 0.
    const bool sendsBody = !request.body.empty() || request.method == "POST";
    // A name with nothing after the colon removes the header libcurl would add by itself. Each is
    // removed just where the caller gave none; without Expect, libcurl does not hold a large body
    // back to wait for a 100 answer.
    if (!callerAccept && !append("Accept:")) return result;
    if (sendsBody && !callerContentType && !append("Content-Type:")) return result;
    if (!callerExpect && !append("Expect:")) return result;

    if (!globalInit()) return result;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return result;
    CURL* h = easy.get();

    Exchange x;
    x.easy = h;
    x.options = &options;
    x.handler = &handler;
    x.body = request.body;

    std::unique_ptr<curl_slist, ListDeleter> connectTo;
    for (const auto& entry : options.connectTo) {
        curl_slist* next = curl_slist_append(connectTo.get(), entry.c_str());
        if (!next) return result;
        (void)connectTo.release();
        connectTo.reset(next);
    }

    bool setUp = true;
    // Remembers a failure from any option, and the sum is tested once before the start. An option
    // libcurl refuses, such as the https restriction or the certificate checks, thus keeps the
    // request from being sent. Redirects are not followed but reach the caller as answers. There
    // is no limit on the total time, just on connecting and on stalling below 1 byte per second
    // for stallSeconds.
    auto set = [&setUp](CURLcode code) { setUp = setUp && code == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stallSeconds));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str()));
    // Zero or less leaves libcurl's own buffer size in place.
    if (options.receiveBufferBytes > 0) set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, options.receiveBufferBytes));
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &x));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyPiece));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &x));
    set(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPreRequest));
    set(curl_easy_setopt(h, CURLOPT_PREREQDATA, &x));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x));
    // The body is pulled through onBodyRead() and not given as a block, so that bodySent shows how
    // much was taken. The size must be set beforehand, or libcurl would not know the length to
    // announce.
    if (sendsBody) {
        set(curl_easy_setopt(h, CURLOPT_POST, 1L));
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
        set(curl_easy_setopt(h, CURLOPT_READFUNCTION, onBodyRead));
        set(curl_easy_setopt(h, CURLOPT_READDATA, &x));
    }
    // This replaces just the method word; the handling stays that of POST or GET. A PUT with a
    // body is sent like a POST, a DELETE without one like a GET.
    if (request.method != (sendsBody ? "POST" : "GET")) {
        set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }
    if (!options.caPem.empty()) {
        // CURL_BLOB_COPY makes libcurl take its own copy, so the local blob may go out of scope.
        // Clearing CAPATH keeps a default certificate folder from being accepted beside the
        // caller's certificates.
        curl_blob blob{const_cast<char*>(options.caPem.data()), options.caPem.size(), CURL_BLOB_COPY};
        set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
        set(curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
    }
    // The "*" turns off every proxy, including one from the environment, so that the connection
    // goes to the given target.
    if (connectTo) {
        set(curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get()));
        set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
    }
    if (!setUp || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return result;

    bool cancelledEarly = false;
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            // Stands if libcurl finished without a message for this handle; otherwise the
            // transfer's own code replaces it.
            code = CURLE_GOT_NOTHING;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
            }
            break;
        }
        if (x.cancelRaised()) {
            cancelledEarly = true;
            break;
        }
        // The cancel flag is looked at every 20 ms while nothing arrives.
        curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
    }
    // The handle has to leave the multi handle before either is freed. This also ends a transfer
    // that is still running after a cancel.
    curl_multi_remove_handle(multi.get(), h);

    // Both parts are needed: without a body, 0 == 0 holds from the start, even if no connection
    // was ever made.
    const bool sent = x.connected && x.bodySent == x.body.size();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.status = status;
    result.code = static_cast<int>(code);
    if (code != CURLE_OK) result.detail = curl_easy_strerror(code);
    // libcurl refuses a header line above its own limit with its out-of-memory code.
    if (code == CURLE_OUT_OF_MEMORY && x.connected && !x.headerEnded) x.headerTooLarge = true;
    result.headerTooLarge = x.headerTooLarge;

    // Comes before any sorting of failures: the callback returned 0 after the throw, so the curl
    // code is a mere write error that would hide the cause.
    if (x.error) {
        easy.reset();
        std::rethrow_exception(x.error);
    }
    // Does nothing if a body piece already delivered the head. For an answer such as 204 this is
    // the first call, and it may still set stopped or bodyTooLarge although libcurl reported
    // success.
    if (code == CURLE_OK && !cancelledEarly) {
        // A body-less answer reaches the handler here.
        if (!x.deliverHead()) {
            if (x.error) {
                easy.reset();
                std::rethrow_exception(x.error);
            }
        }
    }
    // The marks set by the callbacks are tested before the curl code, because a callback that
    // stops the transfer shows up there as a write error whatever its reason was.
    if (x.bodyTooLarge) {
        result.failure = HttpsFailure::tooLarge;
    } else if (x.stopped) {
        result.failure = HttpsFailure::stopped;
    } else if (x.headerTooLarge) {
        result.failure = HttpsFailure::noAnswer;
    } else if (code == CURLE_OK && !cancelledEarly) {
        result.failure = HttpsFailure::none;
    } else if (x.cancelledInBody || ((cancelledEarly || code == CURLE_ABORTED_BY_CALLBACK) && x.headerEnded)) {
        // Applies once the final header block was read. A cancel before that falls through to
        // noConnection or noAnswer, which tell the caller whether the request had gone out.
        result.failure = HttpsFailure::cancelled;
    } else if (!sent) {
        result.failure = HttpsFailure::noConnection;
    } else if (!x.headerEnded) {
        result.failure = HttpsFailure::noAnswer;
    } else {
        result.failure = HttpsFailure::interrupted;
    }
    // Keeps the status of an interim or half-read answer from the caller: a 100 followed by a lost
    // connection gives 0.
    if (result.failure != HttpsFailure::none && !x.headerEnded) result.status = 0;
    return result;
}

// Turns a curl code into the matching Windows error number. Several codes share one number, so it
// cannot be turned back. Codes not listed end in the default, and so does CURLE_OK: call this for
// failures.
unsigned long httpsErrorNumber(int code) {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return 12007;  // name not resolved
        case CURLE_OPERATION_TIMEDOUT:
            return 12002;  // timed out
        case CURLE_COULDNT_CONNECT:
            return 12029;  // cannot connect
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return 12045;  // the certificate is not trusted
        case CURLE_SSL_CONNECT_ERROR:
            return 12157;  // secure channel error
        case CURLE_URL_MALFORMAT:
            return 12005;  // invalid address
        case CURLE_UNSUPPORTED_PROTOCOL:
            return 12006;  // unrecognised scheme
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return 12030;  // connection aborted
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        // Also what a header or body callback causes by refusing data, so a transfer ended by the
        // handler or by a size limit gives this number too.
        case CURLE_WRITE_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
            return 12152;  // invalid server response
        case CURLE_ABORTED_BY_CALLBACK:
            return 12017;  // operation cancelled
        case CURLE_OUT_OF_MEMORY:
            return 8;  // not enough memory
        default:
            return 12004;  // internal error
    }
}

// True when the connection ended before the announced length had arrived.
bool httpsBodyCutShort(int code) { return code == CURLE_PARTIAL_FILE; }

}  // namespace platform
