#pragma once
// The program's OpenID Connect sign-in (authorization code with PKCE S256).
//
// The browser side: the sign-in configuration, the random values of one
// waiting sign-in, the authorization address, and a one-shot HTTP listener on
// 127.0.0.1 that receives the browser's redirect and answers it with a small
// page. The server side: the form posts to the token and logout endpoints and
// the check of the RS256 ID token against the realm's published keys, done
// with OpenSSL directly. Nothing here keeps state between calls; the account
// service runs the pieces and keeps what they return. Nothing throws.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nethttp {
class Transport;
}

namespace oidc {

// The sign-in server's realm of the program.
inline constexpr const char* kDefaultIssuer = "https://id.vintrel.net/realms/vintrel";

struct Config {
    std::string issuer = kDefaultIssuer;
    std::string clientId = "vintrel-desktop";
    std::string scope = "openid offline_access ai:repair";
    std::string aiScope = "openid ai:repair";
    std::uint32_t signInWaitMs = 300000;
    std::uint32_t lockWaitMs = 90000;
};

// The random values of one waiting sign-in; lives in memory only.
struct SignInContext {
    std::string state;
    std::string nonce;
    std::string codeVerifier;
    std::string codeChallenge;
    std::string redirectUri;
};

// The loopback listener: the listening socket, the held browser connection
// whose answer is still owed, and the port the system chose. Destroying it
// closes it.
struct LoopbackListener {
    int listenFd = -1;
    int connectionFd = -1;
    std::uint16_t port = 0;

    LoopbackListener() = default;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();
};

enum CallbackResult : std::int32_t {
    callbackCode = 0,       // an authorization code was received
    callbackWrongPath = 1,  // the path is not "/callback"
    callbackWrongState = 2, // "state" missing or not the waiting sign-in's
    callbackError = 3,      // the server sent an "error" parameter
    callbackMalformed = 4,  // no query, a query that does not parse, no usable "code"
};

using AcceptTest = std::function<bool(const std::string& target)>;

bool listen(LoopbackListener& listener);
void closeListener(LoopbackListener& listener);
bool newSignInContext(int port, SignInContext& context);
std::string authorizationUrl(const Config& config, const SignInContext& context);
// True when the waiting sign-in's redirect arrived; its connection is then held.
bool waitForCallback(LoopbackListener& listener, std::string& target, std::int64_t timeoutMs,
                     const std::atomic<bool>* cancel, const AcceptTest& accept);
// The request line, or "" (reading one request takes at most 5 seconds in all).
std::string readRequest(int connectionFd);
bool isOwnCallback(const std::string& target, const std::string& expectedState);
CallbackResult parseCallback(const std::string& target, const std::string& expectedState, std::string& code);
bool parseQuery(std::string_view query, std::map<std::string, std::string>& out);
std::string urlDecode(std::string_view text, bool& ok);
std::string pageResponse(const std::string& statusLine, const std::string& title, const std::string& text);
std::string escapeHtml(std::string_view text);
void respond(LoopbackListener& listener, bool success, const std::string& title, const std::string& text);
void sendAll(int fd, std::string_view bytes);
bool isPlainToken(std::string_view text);

// ---- Token requests and the ID-token check ----

struct TokenSet {
    std::string accessToken;
    std::string refreshToken;
    std::string idToken;
    std::int64_t expiresIn = 0;
};

struct Identity {
    std::string subject;      // "sub", 1 to 255 bytes
    std::string displayName;  // "preferred_username", at most 200 bytes
};

enum TokenResult : std::int32_t {
    tokenOk = 0,
    tokenNoExchange = 1,  // no connection, no answer, answer too large
    tokenRejected = 2,    // invalid_grant, invalid_client, unauthorized_client; or no refresh token
    tokenServerTrouble = 3,
    tokenUnreadable = 4,
    tokenScopeRefused = 5,
};

enum IdTokenResult : std::int32_t {
    idValid = 0,
    idNoKeys = 1,
    idUnreadable = 2,
    idNoKey = 3,
    idBadSignature = 4,
    idBadIssuer = 5,
    idBadAudience = 6,
    idExpired = 7,
    idBadNonce = 8,
    idOtherClaim = 9,
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string tokenUrl(const Config& config);
TokenResult exchangeCode(nethttp::Transport& transport, const Config& config, const SignInContext& context,
                         const std::string& code, TokenSet& out);
TokenResult refresh(nethttp::Transport& transport, const Config& config, const std::string& refreshToken,
                    TokenSet& out, const std::string& scope);
TokenResult logout(nethttp::Transport& transport, const Config& config, const std::string& refreshToken);
TokenResult postTokenRequest(nethttp::Transport& transport, const std::string& url, const Pairs& pairs,
                             TokenSet* out, bool refreshMode);
bool tokenMember(const nlohmann::json& object, const char* name, std::string& out);
IdTokenResult fetchKeys(nethttp::Transport& transport, const std::string& idToken, const Config& config,
                        const std::string& expectedNonce, std::int64_t now, Identity& out);
IdTokenResult verifyIdToken(const std::string& idToken, const std::string& keySet, const Config& config,
                            const std::string& expectedNonce, std::int64_t now, Identity& out,
                            std::int64_t leewaySeconds);

// Strict URL-safe Base64 without fill characters (unused bits must be zero).
bool base64UrlDecode(std::string_view text, std::string& out);

}  // namespace oidc
