// The server side of the sign-in: form posts to the token and logout
// endpoints, the reading of their answers, and the check of the RS256 ID
// token against the realm's published keys (OpenSSL 3, no JWT library).

#include <cmath>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "online/nethttp.h"
#include "online/oidc.h"
#include "platform/crypto.h"
#include "platform/jsontext.h"
#include "platform/pathrules.h"

namespace oidc {
namespace {

using Json = nlohmann::json;

// 1 MiB. The limit covers the token and logout answers and also the key document that fetchKeys
// loads.
constexpr std::uint64_t kAnswerCap = 1048576;

// The sign-in server's answers are read with the plain parser; the depth
// check keeps a hostile document from nesting without end.
Json parsePlain(const std::string& text) {
    // A text that nests too deeply yields the same discarded value as a syntax error. A discarded
    // value is neither object nor array, so the callers' is_object() tests refuse both cases and
    // no exception is needed.
    if (!platform::jsonDepthWithin(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

bool equalsNoCase(std::string_view a, std::string_view b) { return platform::equalsFolded(a, b); }

// Gives the 6-bit value of a character, or -1 for one outside the URL-safe alphabet. '+', '/' and
// the fill character '=' fall in the second group, so base64UrlDecode refuses them.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// A date claim as whole seconds: integers as they are, other numbers rounded.
bool dateClaim(const Json& value, __int128& out) {
    // The library also answers true to is_number_integer() for unsigned values, so this test has
    // to come first. Otherwise a number above the signed 64-bit range would be read through the
    // signed type.
    if (value.is_number_unsigned()) {
        out = static_cast<__int128>(value.get<std::uint64_t>());
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return true;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        // The bounds lie just inside the signed 64-bit range, which keeps llround's result
        // representable.
        if (!(d > -9.2e18 && d < 9.2e18)) return false;
        out = static_cast<__int128>(std::llround(d));
        return true;
    }
    return false;
}

// The display name cut to at most 200 bytes, never inside a UTF-8 sequence.
std::string cutName(const std::string& name) {
    if (name.size() <= 200) return name;
    // name[end] is the first byte to be dropped. While it is a continuation byte, the cut moves
    // back. With a two-byte character at positions 199 and 200, byte 200 is a continuation and
    // byte 199 a lead byte, so the result is 199 bytes long.
    std::size_t end = 200;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

}  // namespace

// Collects 6 bits per character and emits a byte whenever 8 are ready. "QQ" gives 16 and 16, so
// buffer is 1040. 1040 >> 4 is 65, the letter A, and the four bits left are zero. "QR" gives 1041,
// whose left-over bits are 1, and is refused. Empty text decodes to an empty string, and `out`
// changes on success only.
bool base64UrlDecode(std::string_view text, std::string& out) {
    // Four characters carry three bytes. A remainder of two or three characters gives one or two
    // more bytes, but a single left-over character holds just 6 bits and cannot form one.
    if (text.size() % 4 == 1) return false;
    std::string result;
    result.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0) return false;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            result.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return false;  // unused bits must be zero
    out = std::move(result);
    return true;
}

std::string tokenUrl(const Config& config) { return config.issuer + "/protocol/openid-connect/token"; }

// The redirect address and the verifier come from the same context that started the sign-in. The
// protocol has the server compare them with the authorization request, so a context made anew for
// this call would fail.
TokenResult exchangeCode(nethttp::Transport& transport, const Config& config, const SignInContext& context,
                         const std::string& code, TokenSet& out) {
    return postTokenRequest(transport, tokenUrl(config),
                            {{"grant_type", "authorization_code"},
                             {"client_id", config.clientId},
                             {"code", code},
                             {"redirect_uri", context.redirectUri},
                             {"code_verifier", context.codeVerifier}},
                            &out, false);
}

TokenResult refresh(nethttp::Transport& transport, const Config& config, const std::string& refreshToken,
                    TokenSet& out, const std::string& scope) {
    // With no refresh token there is nothing to send, so the result is the same as when the server
    // refuses one, and no request goes out.
    if (refreshToken.empty()) return tokenRejected;
    Pairs pairs{{"grant_type", "refresh_token"}, {"client_id", config.clientId}, {"refresh_token", refreshToken}};
    // An empty scope is left out of the form altogether, which by the OAuth rules asks for the
    // scope granted before. A non-empty one asks for a narrower token.
    if (!scope.empty()) pairs.emplace_back("scope", scope);
    return postTokenRequest(transport, tokenUrl(config), pairs, &out, true);
}

TokenResult logout(nethttp::Transport& transport, const Config& config, const std::string& refreshToken) {
    // Nothing to end on the server counts as success. Otherwise the null `out` in the call below
    // tells postTokenRequest to judge the status alone and read no tokens.
    if (refreshToken.empty()) return tokenOk;
    return postTokenRequest(transport, config.issuer + "/protocol/openid-connect/logout",
                            {{"client_id", config.clientId}, {"refresh_token", refreshToken}}, nullptr, false);
}

// Copies a string member that passes isPlainToken. A missing member, another type or a refused
// text gives false and leaves `out` as it was.
bool tokenMember(const Json& object, const char* name, std::string& out) {
    if (!object.is_object()) return false;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return false;
    const auto& text = it->get_ref<const std::string&>();
    if (!isPlainToken(text)) return false;
    out = text;
    return true;
}

// Sends the form and sorts the answer into a TokenResult: transport failure first, then server
// trouble, then refusals, then the shape of a good answer. `out` is assigned only after every
// member has passed, so a failed refresh leaves the caller's old tokens in place.
TokenResult postTokenRequest(nethttp::Transport& transport, const std::string& url, const Pairs& pairs,
                             TokenSet* out, bool refreshMode) {
    nethttp::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = nethttp::formEncode(pairs);
    request.maxResponse = kAnswerCap;
    const nethttp::Response response = transport.request(request);
    if (!response.ok) return tokenNoExchange;
    const int status = response.status;
    if (status == 429 || status >= 500) return tokenServerTrouble;
    // Only error codes named here count as a refusal of the sign-in or of the scope. A 400 with an
    // unreadable body or another code, such as "invalid_request", is reported as server trouble,
    // so it is not mistaken for a lost sign-in.
    if (status == 400 || status == 401 || status == 403) {
        const Json body = parsePlain(response.body);
        if (body.is_object()) {
            const auto it = body.find("error");
            if (it != body.end() && it->is_string()) {
                const auto& code = it->get_ref<const std::string&>();
                if (code == "invalid_grant" || code == "invalid_client" || code == "unauthorized_client")
                    return tokenRejected;
                if (code == "invalid_scope") return tokenScopeRefused;
            }
        }
        return tokenServerTrouble;
    }
    if (!out) return (status == 200 || status == 204) ? tokenOk : tokenUnreadable;
    if (status != 200) return tokenUnreadable;
    const Json body = parsePlain(response.body);
    if (!body.is_object()) return tokenUnreadable;
    TokenSet set;
    if (!tokenMember(body, "access_token", set.accessToken)) return tokenUnreadable;
    for (const char* name : {"refresh_token", "id_token"}) {
        std::string& slot = std::string_view(name) == "refresh_token" ? set.refreshToken : set.idToken;
        // A refresh answer may omit these two members. The slot then stays empty, and the caller
        // can tell that no new token came. A member that is present must still be a usable string,
        // so a null is refused in both modes.
        if (refreshMode && !body.contains(name)) continue;
        if (!tokenMember(body, name, slot)) return tokenUnreadable;
    }
    std::string type;
    if (!tokenMember(body, "token_type", type) || !equalsNoCase(type, "Bearer")) return tokenUnreadable;
    // The lifetime is optional. If it is missing, or is not an integer (a string or a fraction),
    // expiresIn keeps its 0.
    const auto expires = body.find("expires_in");
    if (expires != body.end()) {
        if (expires->is_number_unsigned()) {
            // A value beyond the signed range is refused like a negative one.
            const auto value = expires->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return tokenUnreadable;
            set.expiresIn = static_cast<std::int64_t>(value);
        } else if (expires->is_number_integer()) {
            const auto value = expires->get<std::int64_t>();
            if (value < 0) return tokenUnreadable;
            set.expiresIn = value;
        }
    }
    *out = std::move(set);
    return tokenOk;
}

// Loads the realm's current keys and checks the token against them with 60 seconds of leeway for
// clocks that differ. Any status but 200 is idNoKeys, so a failure to get the keys stays apart
// from a fault in the token.
IdTokenResult fetchKeys(nethttp::Transport& transport, const std::string& idToken, const Config& config,
                        const std::string& expectedNonce, std::int64_t now, Identity& out) {
    nethttp::Request request;
    request.method = "GET";
    request.url = config.issuer + "/protocol/openid-connect/certs";
    request.headers = {{"Accept", "application/json"}};
    request.maxResponse = kAnswerCap;
    const nethttp::Response response = transport.request(request);
    if (!response.ok || response.status != 200) return idNoKeys;
    return verifyIdToken(idToken, response.body, config, expectedNonce, now, out, 60);
}

IdTokenResult verifyIdToken(const std::string& idToken, const std::string& keySet, const Config& config,
                            const std::string& expectedNonce, std::int64_t now, Identity& out,
                            std::int64_t leewaySeconds) {
    // An empty expected nonce would match a token whose nonce claim is "", so the check cannot go
    // on without a real one.
    if (expectedNonce.empty()) return idBadNonce;
    const Json keys = parsePlain(keySet);
    if (!keys.is_object() || !keys.contains("keys") || !keys["keys"].is_array()) return idNoKeys;
    try {
        // Three parts, each strict URL-safe Base64.
        const auto dot1 = idToken.find('.');
        // There must be exactly two dots. For "a.b.c" dot1 is 1 and dot2 is 3, so the middle part
        // starts at 2 and has length 1.
        const auto dot2 = dot1 == std::string::npos ? std::string::npos : idToken.find('.', dot1 + 1);
        if (dot2 == std::string::npos || idToken.find('.', dot2 + 1) != std::string::npos) return idUnreadable;
        std::string headerText, payloadText, signature;
        if (!base64UrlDecode(std::string_view(idToken).substr(0, dot1), headerText) ||
            !base64UrlDecode(std::string_view(idToken).substr(dot1 + 1, dot2 - dot1 - 1), payloadText) ||
            !base64UrlDecode(std::string_view(idToken).substr(dot2 + 1), signature))
            return idUnreadable;
        const Json header = parsePlain(headerText);
        const Json payload = parsePlain(payloadText);
        if (!header.is_object() || !payload.is_object()) return idUnreadable;
        const auto alg = header.find("alg");
        const auto kid = header.find("kid");
        // The algorithm is fixed here instead of being taken from the token, so a header that says
        // "none" or names a shared-key method gets no further. The kid is required because it
        // picks the key below.
        if (alg == header.end() || !alg->is_string() || *alg != "RS256" || kid == header.end() || !kid->is_string())
            return idUnreadable;

        std::string modulus, exponent;
        bool found = false, usable = false;
        for (const Json& k : keys["keys"]) {
            if (!k.is_object()) continue;
            const auto kk = k.find("kid");
            const auto kty = k.find("kty");
            const auto n = k.find("n");
            const auto e = k.find("e");
            const auto use = k.find("use");
            if (kk == k.end() || !kk->is_string() || *kk != *kid) continue;
            if (kty == k.end() || !kty->is_string() || *kty != "RSA") continue;
            if (n == k.end() || !n->is_string() || e == k.end() || !e->is_string()) continue;
            if (use != k.end() && !(use->is_string() && *use == "sig")) continue;
            // The first entry with the right kid, type and use decides. If its numbers do not
            // decode, the result is idNoKey, even if a later entry has the same kid.
            found = true;
            usable = base64UrlDecode(n->get<std::string>(), modulus) && base64UrlDecode(e->get<std::string>(), exponent) &&
                     !modulus.empty() && !exponent.empty();
            break;
        }
        if (!found || !usable) return idNoKey;
        // The signature covers the first two parts exactly as received, with the dot between them,
        // so the encoded text is passed and not the decoded JSON. The claims are looked at only
        // after this succeeds.
        switch (platform::verifyRsaSha256(modulus, exponent, std::string_view(idToken).substr(0, dot2), signature)) {
            case platform::SignatureCheck::valid: break;
            case platform::SignatureCheck::unusableKey: return idNoKey;
            case platform::SignatureCheck::invalid: return idBadSignature;
        }

        const std::int64_t leeway = std::max<std::int64_t>(leewaySeconds, 0);
        // Faults are collected first and reported in a fixed order further down, so a token that
        // is both expired and wrong in another claim is reported as expired.
        bool expired = false, otherFault = false;
        for (const char* name : {"exp", "iat", "nbf"}) {
            const auto it = payload.find(name);
            if (it == payload.end()) continue;
            __int128 value = 0;
            if (!dateClaim(*it, value)) {
                otherFault = true;
                continue;
            }
            // With a leeway of 60, an exp of 1000 still passes at 1060 and fails at 1061, while an
            // iat or nbf of 1000 passes from 940 on. The 128-bit sums cannot overflow, even with
            // dates at the edge of the 64-bit range.
            if (std::string_view(name) == "exp") {
                if (static_cast<__int128>(now) > value + leeway) expired = true;
            } else if (static_cast<__int128>(now) < value - leeway) {
                expired = true;
            }
        }
        const auto iss = payload.find("iss");
        const bool issFault = iss == payload.end() || !iss->is_string() || *iss != config.issuer;
        const auto aud = payload.find("aud");
        bool audOk = false;
        if (aud != payload.end()) {
            if (aud->is_string()) {
                audOk = *aud == config.clientId;
            } else if (aud->is_array()) {
                for (const Json& a : *aud) {
                    if (a.is_string() && a == config.clientId) audOk = true;
                }
            }
        }
        const auto nonce = payload.find("nonce");
        const bool nonceFault = nonce == payload.end() || !nonce->is_string() || *nonce != expectedNonce;
        if (expired) return idExpired;
        if (issFault) return idBadIssuer;
        if (!audOk) return idBadAudience;
        if (nonceFault) return idBadNonce;
        if (otherFault) return idOtherClaim;

        // The loop above skips absent dates, so the two required ones are demanded here. nbf stays
        // optional.
        const auto exp = payload.find("exp");
        const auto iat = payload.find("iat");
        if (exp == payload.end() || !exp->is_number() || iat == payload.end() || !iat->is_number())
            return idOtherClaim;
        const auto azp = payload.find("azp");
        if (azp != payload.end() && !(azp->is_string() && *azp == config.clientId)) return idBadAudience;
        // A token made out to several audiences must name this client in azp. `aud` can be used
        // without a test for the end because audOk was true only if the claim exists.
        if (aud->is_array() && aud->size() > 1 && azp == payload.end()) return idBadAudience;
        const auto sub = payload.find("sub");
        if (sub == payload.end() || !sub->is_string()) return idOtherClaim;
        const auto& subject = sub->get_ref<const std::string&>();
        if (subject.empty() || subject.size() > 255) return idOtherClaim;
        Identity identity;
        identity.subject = subject;
        const auto name = payload.find("preferred_username");
        // The display name is optional: without a usable one it stays empty and the token is still
        // valid.
        if (name != payload.end() && name->is_string()) identity.displayName = cutName(name->get<std::string>());
        out = std::move(identity);
        return idValid;
    } catch (...) {
        return idUnreadable;
    }
}

}  // namespace oidc
