// HTTPS exchanges over WinHTTP, with the same contract as every system's:
// https only, HTTP/1.1, the path sent as given (no escaping, no dot-segment
// folding), certificate and host-name checks always on, no redirect
// followed, no cookies, no automatic authentication, no content decoding, no
// Accept header of WinHTTP's own. The send and receive time-outs are the
// stall time; a cancel flag is watched by a thread of the call that closes
// the request (which ends a waiting WinHTTP call at once). The test-only
// options (trusted roots in PEM, connect-to entries) have no WinHTTP form: a
// call that gives them cannot start.
#include "platform/win32/win32.h"

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/https.h"
#include "platform/pathrules.h"

namespace platform {

using namespace win32;

namespace {
// A body that ended before its announced length (the code WinHTTP itself
// never gives).
constexpr DWORD kBodyCutShort = ERROR_HANDLE_EOF;
}  // namespace

namespace {

bool holdsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The final answer's header block, as HttpsHead reads it.
struct Head {
    std::vector<std::pair<std::string, std::string>> fields;
    std::int64_t contentLength = -1;
};

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

void parseHead(const std::string& raw, Head& head) {
    std::size_t start = raw.find('\n');  // the status line is not a header
    while (start != std::string::npos && start + 1 < raw.size()) {
        ++start;
        std::size_t end = raw.find('\n', start);
        if (end == std::string::npos) end = raw.size();
        const std::string_view line(raw.data() + start, end - start);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0)
            head.fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        start = end < raw.size() ? end : std::string::npos;
    }
}

struct InternetHandle {
    HINTERNET h = nullptr;
    ~InternetHandle() {
        if (h) ::WinHttpCloseHandle(h);
    }
};

std::string messageOf(DWORD code) {
    wchar_t* text = nullptr;
    const HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                         FORMAT_MESSAGE_FROM_SYSTEM | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0),
                                     module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n && text ? trim(narrow(std::wstring_view(text, n))) : "WinHTTP error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

std::string HttpsHead::header(const char* name) const {
    const auto* head = static_cast<const Head*>(easy_);
    if (!head) return {};
    for (auto it = head->fields.rbegin(); it != head->fields.rend(); ++it)
        if (equalsFolded(it->first, name)) return it->second;
    return {};
}

std::string HttpsHead::firstHeader(const char* name) const {
    const auto* head = static_cast<const Head*>(easy_);
    if (!head) return {};
    for (const auto& [key, value] : head->fields)
        if (equalsFolded(key, name)) return value;
    return {};
}

std::int64_t HttpsHead::contentLength() const {
    const auto* head = static_cast<const Head*>(easy_);
    return head ? head->contentLength : -1;
}

HttpsResult httpsExchange(const HttpsRequest& request, const HttpsOptions& options, const HttpsHandler& handler) {
    HttpsResult result;
    if (request.method.empty() || holdsLineBreakOrNul(request.method) ||
        request.method.find(' ') != std::string::npos || holdsLineBreakOrNul(request.url)) {
        result.failure = HttpsFailure::invalidRequest;
        return result;
    }
    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || holdsLineBreakOrNul(name) || holdsLineBreakOrNul(value) ||
            name.find(':') != std::string::npos) {
            result.failure = HttpsFailure::invalidRequest;
            return result;
        }
        headers += widen(name) + L": " + widen(value) + L"\r\n";
    }
    if (!options.caPem.empty() || !options.connectTo.empty()) {
        result.detail = "trusted roots and connect-to entries are not supported by WinHTTP";
        return result;  // couldNotStart
    }
    if (request.body.size() > 0xFFFFFFFEu) {
        result.failure = HttpsFailure::invalidRequest;
        return result;
    }

    const std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) {
        result.failure = HttpsFailure::invalidRequest;
        return result;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    InternetHandle session, connection, requestHandle;
    session.h = ::WinHttpOpen(widen(options.userAgent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.h)
        session.h = ::WinHttpOpen(widen(options.userAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.h) {
        result.code = static_cast<int>(::GetLastError());
        result.detail = messageOf(static_cast<DWORD>(result.code));
        return result;
    }
    const int stallMs = static_cast<int>(std::min<long>(options.stallSeconds, 2000000L) * 1000);
    const int connectMs = static_cast<int>(std::min<long>(options.connectTimeoutMs, 2000000000L));
    ::WinHttpSetTimeouts(session.h, connectMs, connectMs, stallMs, stallMs);
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!::WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        ::WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    connection.h = ::WinHttpConnect(session.h, host.c_str(), parts.nPort, 0);
    const std::wstring method = widen(request.method);
    if (connection.h)
        requestHandle.h = ::WinHttpOpenRequest(connection.h, method.c_str(), path.c_str(), L"HTTP/1.1",
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE |
                                                   WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
    if (!requestHandle.h) {
        result.code = static_cast<int>(::GetLastError());
        result.detail = messageOf(static_cast<DWORD>(result.code));
        return result;
    }
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!::WinHttpSetOption(requestHandle.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable) ||
        !::WinHttpSetOption(requestHandle.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects)) {
        result.code = static_cast<int>(::GetLastError());
        result.detail = messageOf(static_cast<DWORD>(result.code));
        return result;
    }
    ::WinHttpSetOption(requestHandle.h, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
    if (!headers.empty() &&
        !::WinHttpAddRequestHeaders(requestHandle.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
        result.failure = HttpsFailure::invalidRequest;
        return result;
    }

    // The cancel watcher: closes the request when the flag goes up, which
    // ends the WinHTTP call that waits.
    std::mutex guard;
    std::condition_variable wake;
    bool finished = false;
    std::atomic<bool> cancelled{false};
    std::thread watcher;
    if (options.cancel) {
        watcher = std::thread([&] {
            std::unique_lock<std::mutex> lock(guard);
            while (!finished) {
                if (options.cancel->load()) {
                    cancelled = true;
                    ::WinHttpCloseHandle(requestHandle.h);
                    return;
                }
                wake.wait_for(lock, std::chrono::milliseconds(50));
            }
        });
    }
    auto stopWatcher = [&] {
        if (!watcher.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(guard);
            finished = true;
        }
        wake.notify_all();
        watcher.join();
        if (cancelled) requestHandle.h = nullptr;  // closed by the watcher
    };
    auto failWith = [&](HttpsFailure failure, DWORD code) {
        stopWatcher();
        result.failure = failure;
        result.code = static_cast<int>(code);
        if (code) result.detail = messageOf(code);
        if (failure == HttpsFailure::noConnection || failure == HttpsFailure::noAnswer) result.status = 0;
        return result;
    };

    if (options.cancel && options.cancel->load()) return failWith(HttpsFailure::noConnection, ERROR_WINHTTP_OPERATION_CANCELLED);
    const bool sendsBody = !request.body.empty() || request.method == "POST";
    const DWORD bodySize = static_cast<DWORD>(request.body.size());
    if (!::WinHttpSendRequest(requestHandle.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              sendsBody && bodySize ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
                              bodySize, bodySize, 0))
        return failWith(HttpsFailure::noConnection, ::GetLastError());
    if (!::WinHttpReceiveResponse(requestHandle.h, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) result.headerTooLarge = true;
        return failWith(HttpsFailure::noAnswer, code);
    }

    DWORD status = 0, size = sizeof status;
    ::WinHttpQueryHeaders(requestHandle.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    DWORD rawBytes = 0;
    ::WinHttpQueryHeaders(requestHandle.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &rawBytes, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(rawBytes / sizeof(wchar_t) + 1, L'\0');
    if (rawBytes && !::WinHttpQueryHeaders(requestHandle.h, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                           WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &rawBytes,
                                           WINHTTP_NO_HEADER_INDEX))
        return failWith(HttpsFailure::noAnswer, ::GetLastError());
    raw.resize(rawBytes / sizeof(wchar_t));
    const std::string rawText = narrow(raw);
    if (rawText.size() > options.maxHeaderBytes) {
        result.headerTooLarge = true;
        return failWith(HttpsFailure::noAnswer, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
    }
    Head head;
    parseHead(rawText, head);
    for (const auto& [name, value] : head.fields) {
        if (!equalsFolded(name, "Content-Length")) continue;
        std::int64_t n = 0;
        bool digits = !value.empty();
        for (char c : value) {
            if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
                digits = false;
                break;
            }
            n = n * 10 + (c - '0');
        }
        if (digits) head.contentLength = n;
    }
    result.status = static_cast<long>(status);

    const HttpsHead view(&head, result.status);
    if (head.contentLength >= 0 && static_cast<std::uint64_t>(head.contentLength) > options.maxBodyBytes)
        return failWith(HttpsFailure::tooLarge, 0);
    if (handler.onHead) {
        bool go = false;
        try {
            go = handler.onHead(view);
        } catch (...) {
            stopWatcher();
            throw;
        }
        if (!go) return failWith(HttpsFailure::stopped, 0);
    }

    std::vector<char> buffer(options.receiveBufferBytes > 0 ? static_cast<std::size_t>(options.receiveBufferBytes)
                                                            : 16384);
    std::uint64_t received = 0;
    for (;;) {
        if (options.cancel && options.cancel->load()) return failWith(HttpsFailure::cancelled, ERROR_WINHTTP_OPERATION_CANCELLED);
        DWORD got = 0;
        if (!::WinHttpReadData(requestHandle.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
            const DWORD code = ::GetLastError();
            return failWith(cancelled ? HttpsFailure::cancelled : HttpsFailure::interrupted, code);
        }
        if (got == 0) break;
        if (got > options.maxBodyBytes - received) return failWith(HttpsFailure::tooLarge, 0);
        received += got;
        if (handler.onBody) {
            bool go = false;
            try {
                go = handler.onBody(buffer.data(), got);
            } catch (...) {
                stopWatcher();
                throw;
            }
            if (!go) return failWith(HttpsFailure::stopped, 0);
        }
    }
    // The connection ended before the announced length: WinHTTP takes that
    // for the end of the body.
    if (!cancelled && head.contentLength >= 0 && received < static_cast<std::uint64_t>(head.contentLength) &&
        !equalsFolded(request.method, "HEAD") && status != 204 && status != 304)
        return failWith(HttpsFailure::interrupted, kBodyCutShort);
    stopWatcher();
    if (cancelled) {
        result.failure = HttpsFailure::cancelled;
        return result;
    }
    result.failure = HttpsFailure::none;
    result.detail.clear();
    return result;
}

unsigned long httpsErrorNumber(int code) {
    // The codes are WinHTTP's own numbers already.
    if (code == static_cast<int>(kBodyCutShort)) return ERROR_WINHTTP_CONNECTION_ERROR;
    return code > 0 ? static_cast<unsigned long>(code) : ERROR_WINHTTP_INTERNAL_ERROR;
}

bool httpsBodyCutShort(int code) { return code == static_cast<int>(kBodyCutShort); }

}  // namespace platform
