// HTTPS exchanges over WinHTTP, with the same contract as every system's:
// https only, HTTP/1.1, the path sent as given (no escaping, no dot-segment
// folding), certificate and host-name checks always on, no redirect
// followed, no cookies, no automatic authentication, no content decoding, no
// Accept header of WinHTTP's own. The send and receive time-outs are the
// stall time; a cancel flag is watched by a thread of the call that closes
// the request (which ends a waiting WinHTTP call at once).
//
// The test-only options. Without them nothing below applies: WinHTTP checks
// the server on its own, against the system's roots, through the system's
// proxy settings.
// - Trusted roots in PEM (caPem): the server's chain, as the handshake left it
//   (WINHTTP_OPTION_SERVER_CERT_CONTEXT, with the certificates the server
//   sent beside it), is built by a chain engine whose exclusive roots are
//   those certificates and no others, for server authentication, and must
//   pass the SSL policy with the address's host name. WinHTTP's own check
//   is told to let an unknown CA pass, and only that: dates, usage, names
//   and signatures stay its business too.
// - Connect-to entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", an
//   empty field matching any host or port, or keeping it): the connection
//   goes to the entry's host and port, the Host header keeps the address's
//   host and port, and the certificate is checked against the address's
//   host. WinHTTP compares the name with the host it connects to, so there
//   its name check is let pass and the own check above does it instead.
// With either option there is no proxy, and the own check runs when WinHTTP
// is about to send the request (WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, after
// the handshake). A chain that does not verify closes the request there, so
// nothing is sent, and the call ends as a TLS failure before any answer is
// read.
#include "platform/win32/win32.h"

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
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

// The header block as the server sent it. WinHTTP hands the headers out as
// wide text made from the received bytes with the system's ANSI code page,
// so the same code page gives the bytes back: a UTF-8 Location or file name
// reaches the callers as the UTF-8 it was, as on every system.
std::string wireBytes(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return narrow(text);
    std::string out(static_cast<std::size_t>(n), '\0');
    if (::WideCharToMultiByte(CP_ACP, 0, text.data(), size, out.data(), n, nullptr, nullptr) != n) return narrow(text);
    return out;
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

// The result of a call that failed with the thread's last error.
HttpsResult withLastError(HttpsResult& result) {
    result.code = static_cast<int>(::GetLastError());
    result.detail = messageOf(static_cast<DWORD>(result.code));
    return result;
}


// ---------------------------------------------------------------- test-only options

// Where a call connects: the address's host and port, or another place a
// connect-to entry names.
struct Route {
    std::wstring host;
    INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
    bool elsewhere = false;
};

// A port of a connect-to entry: 1 to 65535.
bool parsePort(const std::string& text, INTERNET_PORT& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<INTERNET_PORT>(value);
    return true;
}

// "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" in its four fields; a host may
// be written in brackets (an IPv6 address). False for anything else.
bool splitConnectTo(std::string_view entry, std::string (&fields)[4]) {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t end;
        if (i % 2 == 0 && at < entry.size() && entry[at] == '[') {
            const auto close = entry.find(']', at);
            if (close == std::string_view::npos) return false;
            fields[i] = std::string(entry.substr(at + 1, close - at - 1));
            end = close + 1;
            if (end < entry.size() && entry[end] != ':') return false;
        } else {
            end = std::min(entry.find(':', at), entry.size());
            fields[i] = std::string(entry.substr(at, end - at));
        }
        if (i < 3) {
            if (end >= entry.size()) return false;
            at = end + 1;
        } else if (end != entry.size()) {
            return false;
        }
    }
    return true;
}

// The first entry that matches the address's host and port decides; none:
// the address itself. False for a malformed entry.
bool routeOf(const std::vector<std::string>& entries, const std::wstring& host, INTERNET_PORT port, Route& route) {
    route.host = host;
    route.port = port;
    route.elsewhere = false;
    const std::string hostText = narrow(host);
    for (const auto& entry : entries) {
        std::string fields[4];
        INTERNET_PORT matchPort = 0, toPort = port;
        if (!splitConnectTo(entry, fields) || (!fields[1].empty() && !parsePort(fields[1], matchPort)) ||
            (!fields[3].empty() && !parsePort(fields[3], toPort)))
            return false;
        if (!fields[0].empty() && !equalsFolded(fields[0], hostText)) continue;
        if (matchPort && matchPort != port) continue;
        if (!fields[2].empty()) route.host = widen(fields[2]);
        route.port = toPort;
        route.elsewhere = !equalsFolded(narrow(route.host), hostText) || route.port != port;
        return true;
    }
    return true;
}

struct CertStore {
    HCERTSTORE h = nullptr;
    ~CertStore() {
        if (h) ::CertCloseStore(h, 0);
    }
};

// Every certificate of a PEM text into a memory store. False when the text
// holds none, or one that does not decode.
bool loadPem(const std::string& pem, CertStore& store) {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    store.h = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!store.h) return false;
    int count = 0;
    for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
        const auto end = pem.find(kEnd, at);
        if (end == std::string::npos) return false;
        const std::string block = pem.substr(at, end + kEnd.size() - at);
        DWORD size = 0;
        if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                    nullptr, &size, nullptr, nullptr))
            return false;
        std::vector<BYTE> der(size);
        if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                    der.data(), &size, nullptr, nullptr) ||
            !::CertAddEncodedCertificateToStore(store.h, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                                nullptr))
            return false;
        ++count;
        at = end + kEnd.size();
    }
    return count > 0;
}

// The WinHTTP number for what a chain's trust status says is wrong; 0 when
// nothing is.
DWORD chainError(DWORD trustErrors) {
    if (trustErrors == CERT_TRUST_NO_ERROR) return 0;
    if (trustErrors & CERT_TRUST_IS_NOT_TIME_VALID) return ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
    if (trustErrors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
        return ERROR_WINHTTP_SECURE_INVALID_CA;
    if (trustErrors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE;
    return ERROR_WINHTTP_SECURE_INVALID_CERT;
}

// The same for the SSL policy's verdict.
DWORD policyError(DWORD error) {
    switch (error) {
        case 0: return 0;
        case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return ERROR_WINHTTP_SECURE_CERT_CN_INVALID;
        case static_cast<DWORD>(CERT_E_EXPIRED):
        case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING): return ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
        case static_cast<DWORD>(CERT_E_CHAINING): return ERROR_WINHTTP_SECURE_INVALID_CA;
        case static_cast<DWORD>(CERT_E_WRONG_USAGE): return ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE;
        default: return ERROR_WINHTTP_SECURE_INVALID_CERT;
    }
}

// The server's certificate of an open request, checked for server
// authentication under `roots` (the system's when null) and for `host`.
// 0 when it passes, else the WinHTTP number of the first fault.
DWORD verifyServer(HINTERNET request, HCERTSTORE roots, const std::wstring& host) {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
        return ERROR_WINHTTP_SECURE_FAILURE;
    HCERTCHAINENGINE engine = nullptr;
    DWORD error = ERROR_WINHTTP_SECURE_FAILURE;
    // The configuration as Windows 7 defined it, with exclusive roots but
    // without their flags: every system since takes that size, Wine too.
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = roots;
    if (!roots || ::CertCreateCertificateChainEngine(&config, &engine)) {
        char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
        LPSTR usages[] = {serverAuth};
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (::CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) {
            error = chainError(chain->TrustStatus.dwErrorStatus);
            std::wstring name = host;
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
            ssl.cbSize = sizeof ssl;
            ssl.dwAuthType = AUTHTYPE_SERVER;
            ssl.pwszServerName = name.data();
            CERT_CHAIN_POLICY_PARA policy{};
            policy.cbSize = sizeof policy;
            policy.pvExtraPolicyPara = &ssl;
            CERT_CHAIN_POLICY_STATUS status{};
            status.cbSize = sizeof status;
            if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
                if (!error) error = ERROR_WINHTTP_SECURE_FAILURE;
            } else if (!error) {
                error = policyError(status.dwError);
            }
            ::CertFreeCertificateChain(chain);
        }
        if (engine) ::CertFreeCertificateChainEngine(engine);
    }
    ::CertFreeCertificateContext(cert);
    return error;
}

// The own check of the server, run by WinHTTP's status callback when the
// request is about to go out.
struct ServerCheck {
    HCERTSTORE roots = nullptr;
    std::wstring host;
    bool ran = false;
    DWORD error = 0;  // the first fault seen, kept
    std::function<void()> refuse;  // closes the request
};

void CALLBACK onRequestStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !context) return;
    auto* check = reinterpret_cast<ServerCheck*>(context);
    const DWORD error = verifyServer(request, check->roots, check->host);
    check->ran = true;
    if (!error) return;
    if (!check->error) check->error = error;
    check->refuse();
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

    const bool testRoute = !options.caPem.empty() || !options.connectTo.empty();
    Route route;
    if (!routeOf(options.connectTo, host, parts.nPort, route)) {
        result.detail = "a connect-to entry is malformed";
        return result;  // couldNotStart
    }
    CertStore roots;
    if (!options.caPem.empty() && !loadPem(options.caPem, roots)) {
        result.detail = "the trusted roots hold no readable certificate";
        return result;  // couldNotStart
    }

    InternetHandle session, connection;
    session.h = ::WinHttpOpen(widen(options.userAgent).c_str(),
                              testRoute ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.h && !testRoute)
        session.h = ::WinHttpOpen(widen(options.userAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.h) {
        return withLastError(result);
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
    connection.h = ::WinHttpConnect(session.h, route.host.c_str(), route.port, 0);
    const std::wstring method = widen(request.method);
    // Closed by whichever comes first: the end of the call, the cancel
    // watcher or the server check.
    struct RequestHandle {
        std::atomic<HINTERNET> h{nullptr};
        void close() {
            if (HINTERNET open = h.exchange(nullptr)) ::WinHttpCloseHandle(open);
        }
        ~RequestHandle() { close(); }
    } requestHandle;
    if (connection.h)
        requestHandle.h = ::WinHttpOpenRequest(connection.h, method.c_str(), path.c_str(), L"HTTP/1.1",
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE |
                                                   WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
    const HINTERNET req = requestHandle.h;
    if (!req) {
        return withLastError(result);
    }
    ServerCheck check;
    if (testRoute) {
        // WinHTTP's own check lets pass what the own check decides instead:
        // an unknown CA when the roots are the given ones, the name when the
        // connection goes elsewhere than the address's host.
        DWORD relaxed = (roots.h ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0) |
                        (route.elsewhere ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0);
        check.roots = roots.h;
        check.host = host;
        check.refuse = [&requestHandle] { requestHandle.close(); };
        if ((relaxed && !::WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &relaxed, sizeof relaxed)) ||
            ::WinHttpSetStatusCallback(req, onRequestStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
                WINHTTP_INVALID_STATUS_CALLBACK) {
            return withLastError(result);
        }
        if (route.elsewhere) {
            std::wstring hostHeader = L"Host: " + host;
            if (parts.nPort != INTERNET_DEFAULT_HTTPS_PORT) hostHeader += L":" + std::to_wstring(parts.nPort);
            hostHeader += L"\r\n";
            if (!::WinHttpAddRequestHeaders(req, hostHeader.c_str(), static_cast<DWORD>(hostHeader.size()),
                                            WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
                return withLastError(result);
            }
        }
    }
    // No keep-alive either: every call has a session of its own, so a kept
    // connection serves nothing, and WinHTTP would add a Connection header.
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION |
                    WINHTTP_DISABLE_KEEP_ALIVE;
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable) ||
        !::WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects)) {
        return withLastError(result);
    }
    ::WinHttpSetOption(req, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
    // The wait for the answer's header block has a time-out of its own
    // (90 s unless set): a server silent after the request ends the call at
    // the stall time too.
    DWORD headWaitMs = static_cast<DWORD>(stallMs);
    ::WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWaitMs, sizeof headWaitMs);
    // WinHTTP's own cap on the header block, where it has one; the block is
    // measured against maxHeaderBytes again once it is read.
    DWORD headCap = static_cast<DWORD>(std::min<std::uint64_t>(options.maxHeaderBytes + 4096, 0x7FFFFFFF));
    ::WinHttpSetOption(req, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headCap, sizeof headCap);
    if (!headers.empty() &&
        !::WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(headers.size()),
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
                    requestHandle.close();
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
    const BOOL sent = ::WinHttpSendRequest(
        req, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
        sendsBody && bodySize ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize,
        testRoute ? reinterpret_cast<DWORD_PTR>(&check) : 0);
    const DWORD sendError = sent ? 0 : ::GetLastError();
    // With the test options no answer is read from a server the own check
    // did not pass.
    if (testRoute && (check.error || (sent && !check.ran)))
        return failWith(HttpsFailure::noConnection, check.error ? check.error : ERROR_WINHTTP_SECURE_FAILURE);
    if (!sent) return failWith(HttpsFailure::noConnection, sendError);
    if (!::WinHttpReceiveResponse(req, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) result.headerTooLarge = true;
        return failWith(HttpsFailure::noAnswer, code);
    }

    DWORD status = 0, size = sizeof status;
    ::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    DWORD rawBytes = 0;
    ::WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &rawBytes, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(rawBytes / sizeof(wchar_t) + 1, L'\0');
    if (rawBytes && !::WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                           WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &rawBytes,
                                           WINHTTP_NO_HEADER_INDEX))
        return failWith(HttpsFailure::noAnswer, ::GetLastError());
    raw.resize(rawBytes / sizeof(wchar_t));
    const std::string rawText = wireBytes(raw);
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
        // What has arrived, at most a buffer: a read asked for more than has
        // arrived may wait until the whole buffer is filled, which holds
        // back the pieces of a streamed answer.
        DWORD available = 0, got = 0;
        if (!::WinHttpQueryDataAvailable(req, &available) ||
            (available > 0 &&
             !::WinHttpReadData(req, buffer.data(), std::min<DWORD>(available, static_cast<DWORD>(buffer.size())),
                                &got))) {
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
