#pragma once
// Data protection for the current user.
//
// AES-256-GCM with a random 32-byte key of the user's own, kept in the file
// "protection.key" (mode 0600, created with O_EXCL on first use) in the data
// folder. The caller's entropy is authenticated data: a blob opens only with the
// same key and the same entropy, and any changed byte fails. No key or secret
// is built into the program.
//
// Blob: "VNDP" | version 1 (one byte) | 12-byte nonce | ciphertext | 16-byte tag.
// The magic, the version and the entropy are authenticated.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Name of the key file in the key folder.
inline constexpr std::string_view kProtectionKeyFile = "protection.key";

// With the key file in the data folder (platform::dataFolder()).
// `out` is replaced on success and untouched on failure.
std::error_code protectData(std::string_view plain, std::string_view entropy, std::string& out);
// Fails with 13 (invalid data) for a blob that is malformed, was made with
// another key or entropy, or was changed; with 2 when the user has no key yet.
std::error_code unprotectData(std::string_view blob, std::string_view entropy, std::string& out);

// The same with the key file in `keyFolder` (which must exist).
std::error_code protectDataWithKeyIn(const std::filesystem::path& keyFolder, std::string_view plain,
                                     std::string_view entropy, std::string& out);
std::error_code unprotectDataWithKeyIn(const std::filesystem::path& keyFolder, std::string_view blob,
                                       std::string_view entropy, std::string& out);

}  // namespace platform
