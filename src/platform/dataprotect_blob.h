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

// Each system's half: seals with the user's key in `keyFolder` (made when
// the user has none), and opens a blob whose header was checked.
std::error_code sealWithKeyIn(const std::filesystem::path& keyFolder, std::string_view plain,
                              std::string_view entropy, std::string& out);
std::error_code openWithKeyIn(const std::filesystem::path& keyFolder, std::string_view blob,
                              std::string_view entropy, std::string& out);

}  // namespace platform::protectblob
