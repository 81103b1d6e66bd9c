/*
 * Plays two outside parties of a login: the realm that signs tokens and the browser that calls
 * back. A RealmKey holds a fresh RSA key, publishes its public half as a JWK or key set, and signs
 * header and payload into a compact JWT that this set can verify. browserRequest sends a raw HTTP
 * request to a loopback port and collects the answer, and queryValue picks one parameter out of a
 * URL. OpenSSL failures while making keys or signatures abort the test program.
 */
#include "support/oidc_fixture.h"
// The realm's keys are OpenSSL's; the fake browser uses support/sockets.h.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "foundation/crypto.h"
#include "online/oidc.h"
#include "support/sockets.h"

namespace testsupport {
namespace {

std::string bnBytes(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) std::abort();
    // Big-endian bytes without leading zeros, the form a JWK uses for its numbers. The usual
    // exponent 65537 takes three bytes, 01 00 01, which base64url turns into "AQAB".
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

}  // namespace

std::string base64Url(const std::string& bytes) { return base64UrlEncode(bytes); }

RealmKey::RealmKey(std::string kid) : kid_(std::move(kid)) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) std::abort();
    // The object owns the key from here on; the destructor frees it.
    key_ = key;
}

RealmKey::~RealmKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

nlohmann::json RealmKey::jwk(const std::string& use) const {
    auto* key = static_cast<EVP_PKEY*>(key_);
    nlohmann::json j = {{"kid", kid_},
                        {"kty", "RSA"},
                        {"alg", "RS256"},
                        {"n", base64Url(bnBytes(key, OSSL_PKEY_PARAM_RSA_N))},
                        {"e", base64Url(bnBytes(key, OSSL_PKEY_PARAM_RSA_E))}};
    // With an empty `use` the member is left out altogether, not written as an empty string.
    if (!use.empty()) j["use"] = use;
    return j;
}

std::string RealmKey::keySet() const { return nlohmann::json{{"keys", nlohmann::json::array({jwk()})}}.dump(); }

// The signature is RSA with SHA-256 whatever the header claims, so a caller can make tokens whose
// "alg" or "kid" doesn't match the key.
std::string RealmKey::sign(const nlohmann::json& header, const nlohmann::json& payload) const {
    const std::string data = base64Url(header.dump()) + "." + base64Url(payload.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t length = 0;
    // Signing takes two calls: with no buffer, the first gives the largest possible length, 256
    // bytes for a 2048-bit key. What gets signed is the encoded text with its dot, not the JSON.
    if (!md || EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
        EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        std::abort();
    std::string signature(length, '\0');
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        std::abort();
    // The second call stores the length really written, so the string is cut to it.
    signature.resize(length);
    EVP_MD_CTX_free(md);
    return data + "." + base64Url(signature);
}

std::string RealmKey::token(const nlohmann::json& payload) const {
    return sign({{"alg", "RS256"}, {"kid", kid_}, {"typ", "JWT"}}, payload);
}

// Returns the raw answer, status line and headers included, or an empty string when the connection
// fails.
std::string browserRequest(int port, const std::string& requestHead, int readTimeoutMs) {
    const sockets::Socket s = sockets::connectToLoopback(port);
    if (s == sockets::kNoSocket) return {};
    // The blank line that ends the head is added here, so `requestHead` comes without a final line
    // break.
    const std::string request = requestHead + "\r\n\r\n";
    sockets::send(s, request.data(), static_cast<int>(request.size()));
    std::string answer;
    for (;;) {
        // The timeout applies to each wait, not to the whole answer. Silence, a closed connection
        // or an error ends the loop, and what has arrived by then is returned.
        if (sockets::waitReadable(s, readTimeoutMs) <= 0) break;
        char buffer[4096];
        const int got = sockets::receive(s, buffer, sizeof buffer);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    sockets::close(s);
    return answer;
}

// A URL without a query, a query that can't be parsed, a missing name and an empty value all give
// an empty string.
std::string queryValue(const std::string& url, const std::string& name) {
    const auto q = url.find('?');
    if (q == std::string::npos) return {};
    std::map<std::string, std::string> query;
    if (!oidc::parseQuery(url.substr(q + 1), query)) return {};
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

}  // namespace testsupport
