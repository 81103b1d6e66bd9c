#pragma once
// Signed language packs.
//
// A pack is a ZIP archive (or an unpacked folder) holding "manifest.json",
// its ECDSA P-256 signature "manifest.sig" (Base64 of r || s over the SHA-256
// of the manifest's exact bytes) and one ".po" catalogue named after the
// pack's language. Packs are installed into "langpacks" of the per-user data
// folder, one sub-folder per language, and "versions.json" there records the
// version installed last for each language. A pack is accepted only when a
// trusted key signed it, and an installed pack is verified again every time
// it is used.
//
// The program's own list of trusted keys is empty, so every pack is refused;
// the operations take the key list as an argument so that the whole path stays
// in use and can be exercised with other keys.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/heldfolder.h"

#include <nlohmann/json.hpp>

struct TrustedKey {
    std::string keyId;
    std::string publicKey;  // 128 hex digits: X then Y of a P-256 point
};

// The keys this version trusts (none).
const std::vector<TrustedKey>& builtInTrustedKeys();

struct LanguagePackInfo {
    std::string locale;
    std::uint64_t version = 0;
    std::string keyId;
};

// The verified bytes of a pack.
struct LanguagePackFiles {
    std::string manifest;
    std::string signature;
    std::string catalogue;
};

constexpr std::uint64_t kPackManifestMaxBytes = 65536;
constexpr std::uint64_t kPackSignatureMaxBytes = 4096;
constexpr std::uint64_t kPackCatalogueMaxBytes = 8388608;
constexpr std::uint64_t kPackVersionsMaxBytes = 65536;

// Installs a pack from a ZIP file or a pack folder into `packsFolder`.
bool installLanguagePack(const std::filesystem::path& source, const std::vector<TrustedKey>& trustedKeys,
                         const std::filesystem::path& packsFolder, LanguagePackInfo& info, std::string& error);

// Checks a pack folder: signature by a trusted key, manifest format, catalogue
// size and digest.
bool verifyLanguagePack(const std::filesystem::path& packFolder, const std::vector<TrustedKey>& trustedKeys,
                        LanguagePackInfo& info, LanguagePackFiles& files, std::string& error);

// ECDSA P-256 / SHA-256 check of `message` against a hex public key and a
// Base64 signature (r || s).
bool verifyEcdsaP256(const std::string& publicKeyHex, std::string_view message, std::string_view signatureBase64);

// The catalogue of the installed pack for `code`, when it verifies, its
// version is recorded and it is not older than the recorded one.
bool findPackCatalog(const std::string& code, const std::vector<TrustedKey>& trustedKeys,
                     const std::filesystem::path& packsFolder, std::string& catalogue,
                     LanguagePackInfo* info = nullptr);

// The language codes of the pack folders, in listing order.
std::vector<std::string> listInstalledPacks(const std::filesystem::path& packsFolder);

// False only when "versions.json" cannot be read.
bool installedPackVersion(const std::filesystem::path& packsFolder, const std::string& code,
                          std::uint64_t& version, bool& found);

// "versions.json" as an object; a missing file is an empty object.
bool readPackVersions(const std::filesystem::path& packsFolder, nlohmann::json& versions);
bool savePackVersions(const std::filesystem::path& packsFolder, const std::string& code, std::uint64_t version);

// Replaces a file through "<path>.tmp".
bool writeFileViaTmp(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole regular file of at most `maxBytes` bytes.
bool readSmallFile(const std::filesystem::path& path, std::uint64_t maxBytes, std::string& bytes);

bool hexToBytes(std::string_view text, std::string& bytes);
// 2 to 12 of A-Z a-z 0-9 _ -, and no reserved device name.
bool isValidLanguageCode(std::string_view code);

std::filesystem::path langpacksFolder();
std::filesystem::path langpackVersionsPath(const std::filesystem::path& packsFolder);

// Removes unpack folders that no process holds (what a killed installation
// left); returns how many.
int removeLeftoverLanguagePackFolders();

namespace langpack_detail {
// The private folder an archive is unpacked into while it is installed:
// "vintrel_langpack_<timestamp>_" and random characters, mode 0700, inside
// the per-user work folder, held while `out` lives.
std::error_code makeUnpackFolder(platform::HeldFolder& out);
}  // namespace langpack_detail
