#pragma once
// Sign-in fixtures made at run time: an RSA signing key of a test realm with
// its published key set, ID tokens signed with it (any header and payload,
// also broken ones), and a fake browser that performs redirects to the
// loopback listener on a real socket and reads the page it is answered with.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

class RealmKey {
public:
    explicit RealmKey(std::string kid = "key-1");
    ~RealmKey();
    RealmKey(const RealmKey&) = delete;
    RealmKey& operator=(const RealmKey&) = delete;

    const std::string& kid() const { return kid_; }
    // The key as one JSON Web Key ("use" left out when empty).
    nlohmann::json jwk(const std::string& use = "sig") const;
    // {"keys":[jwk()]}
    std::string keySet() const;
    // header.payload.signature, RS256 over the first two parts.
    std::string sign(const nlohmann::json& header, const nlohmann::json& payload) const;
    // The usual header {"alg":"RS256","kid":kid(),"typ":"JWT"}.
    std::string token(const nlohmann::json& payload) const;

private:
    std::string kid_;
    void* key_ = nullptr;  // EVP_PKEY*
};

std::string base64Url(const std::string& bytes);

// One request to 127.0.0.1:port, as a browser would send it: `requestHead`
// holds the request line and headers without the final blank line. Returns
// everything the listener sent back before it closed ("" when nothing).
std::string browserRequest(int port, const std::string& requestHead, int readTimeoutMs = 10000);

// The value of a query parameter of an address, decoded ("" when missing).
std::string queryValue(const std::string& url, const std::string& name);

}  // namespace testsupport
