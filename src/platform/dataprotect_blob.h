#pragma once
// The format of protected data, shared by each system's sealing; not for
// callers above this folder. A blob is "VNDP", a version byte, a 12-byte
// nonce, the AES-256-GCM cipher text and its 16-byte tag; the magic, the
// version and the caller's entropy are authenticated with it.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/crypto.h"

namespace platform::protectblob {

inline constexpr char kMagic[4] = {'V', 'N', 'D', 'P'};
inline constexpr unsigned char kVersion = 1;
inline constexpr std::size_t kHeaderSize = sizeof kMagic + 1;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

// The start of a blob: magic, version and `nonce`.
std::string header(std::string_view nonce);
// The authenticated data: magic and version, then the caller's entropy.
std::string additionalData(std::string_view entropy);
// Whether a blob is long enough for this format and starts with its header.
bool hasHeader(std::string_view blob);

// A byte string that is wiped when it goes away.
class Secret {
public:
    Secret() = default;
    ~Secret() { wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    std::string& bytes() { return bytes_; }
    const std::string& bytes() const { return bytes_; }
    void wipe() {
        if (!bytes_.empty()) secureZero(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

private:
    std::string bytes_;
};

// Each system's half. The user's key from the key file in `keyFolder`, made
// first when `create` and the user has none.
std::error_code loadKey(const std::filesystem::path& keyFolder, bool create, Secret& key);
// A new blob of `plain` sealed with `key`.
std::error_code seal(const Secret& key, std::string_view plain, std::string_view entropy, std::string& out);
// The plain text of a blob whose header was checked.
std::error_code open(const Secret& key, std::string_view blob, std::string_view entropy, std::string& out);

}  // namespace platform::protectblob
