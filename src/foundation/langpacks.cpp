/*
 * Installs signed translation catalogues and hands them out again for use. Installing goes from an
 * archive or folder through verifyLanguagePack, then a comparison with the recorded version, then
 * the writing of the files, with the version record last. Looking up a catalogue runs the same
 * verification on the installed folder and then checks it against that record. Both paths use the
 * bytes verifyLanguagePack returns, so what was checked is what gets written or handed out,
 * without a second read from disk. The state they share is the folder of packs and the version
 * list in it.
 */
#include "foundation/langpacks.h"


#include <cerrno>
#include <system_error>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "foundation/unpack.h"
#include "platform/crypto.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "platform/userdirs.h"

namespace fs = std::filesystem;

namespace {

const char* const kManifestName = "manifest.json";
const char* const kSignatureName = "manifest.sig";
// Stands directly in the packs folder, beside the folders named after languages. A language code
// cannot contain a dot, so no pack folder can take this name.
const char* const kVersionsName = "versions.json";

// A pack holds three small files; an archive that unpacks to more than this
// or holds more entries than this is no language pack.
constexpr std::uint64_t kPackArchiveMaxBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kPackArchiveMaxEntries = 1000;

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Standard Base64; "=", spaces, tabs, CR and LF are skipped wherever they are.
bool decodeBase64(std::string_view text, std::string& out) {
    std::string bytes;
    // Collects six bits per character and gives off a byte as soon as eight are there. For "TWFu",
    // T (19) and W (22) make 12 bits with the value 1238; shifting out the 4 spare bits leaves 77,
    // the letter M, and those 4 bits wait for the next character. Old bits pushed out at the top
    // of the accumulator were already written, and bits left over at the end are dropped.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        else
            return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    out = std::move(bytes);
    return true;
}

// The member as a text; false when present with another type.
bool textMember(const nlohmann::json& obj, const char* name, std::string& out) {
    // A missing member is no error here: it gives an empty text, and the caller decides whether
    // that is acceptable.
    const auto it = obj.find(name);
    if (it == obj.end()) {
        out.clear();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Shared by makeUnpackFolder and removeLeftoverLanguagePackFolders: the clean-up finds leftovers
// by this prefix, so both must keep using the same one.
constexpr const char* kUnpackPrefix = "vintrel_langpack_";

}  // namespace

const std::vector<TrustedKey>& builtInTrustedKeys() {
    static const std::vector<TrustedKey> keys;  // no trusted key in this version
    return keys;
}

fs::path langpacksFolder() { return platform::dataFolderPath() / "langpacks"; }

fs::path langpackVersionsPath(const fs::path& packsFolder) { return packsFolder / kVersionsName; }

bool hexToBytes(std::string_view text, std::string& bytes) { return platform::hexDecode(text, bytes); }

// An accepted code serves as a folder name and as the stem of the catalogue's file name. With no
// dot or separator allowed, it stays a single path component and cannot climb out of the packs
// folder. "pt_BR" passes; "d", "../de" and "de.po" do not.
bool isValidLanguageCode(std::string_view code) {
    if (code.size() < 2 || code.size() > 12) return false;
    for (char c : code) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    // Device names are compared in upper case, so "nul" and "Com1" are refused as well. Only a
    // single digit after COM or LPT counts: "COM10" has five characters and passes.
    std::string upper(code);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return false;
    if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
        upper[3] >= '0' && upper[3] <= '9')
        return false;
    return true;
}

bool readSmallFile(const fs::path& path, std::uint64_t maxBytes, std::string& bytes) {
    // A non-blocking open keeps a pipe put in the file's place from stalling
    // the open; only a regular file is read.
    using platform::Open;
    int err = 0;
    const platform::UniqueFd fd = platform::openPath(path, Open::read | Open::nonBlocking, err);
    if (!fd) return false;
    platform::FileStatus st;
    // The type and size come from the open descriptor, so they describe the very file that is read
    // below. The limit is checked before the buffer is allocated; a file of exactly maxBytes is
    // accepted.
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile() || st.size > maxBytes) return false;
    const auto size = static_cast<std::size_t>(st.size);
    std::string out(size, '\0');
    const std::size_t got = platform::readFull(fd.get(), out.data(), size);
    // A file that became shorter since its size was taken is a failure, not a partial result. The
    // caller's `bytes` changes only on success.
    if (got != size) return false;
    bytes = std::move(out);
    return true;
}

// Writes and flushes the side file first and renames it last, so the final name shows either the
// old content or the complete new one. Renaming before the flush could leave a name pointing at
// data that never reached the disk.
bool writeFileViaTmp(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    using platform::Open;
    int err = 0;
    platform::UniqueFd fd =
        platform::openPath(tmp, Open::write | Open::create | Open::truncate | Open::noFollow, err, 0644);
    if (!fd) return false;
    bool ok = !platform::writeAll(fd.get(), bytes.data(), bytes.size());
    if (ok && platform::fsyncFd(fd.get())) ok = false;
    // Runs even after a failed write, so the descriptor is given back either way. release() takes
    // it from `fd`, which would otherwise close it a second time; an error reported only at
    // closing also counts as a failed write.
    if (platform::closeFdChecked(fd.release()) != 0) ok = false;
    if (!ok || platform::renameReplace(tmp, path)) {
        platform::removeFile(tmp);
        return false;
    }
    // Make the new entry durable; the file itself already is.
    (void)platform::fsyncFolder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    return true;
}

bool verifyEcdsaP256(const std::string& publicKeyHex, std::string_view message, std::string_view signatureBase64) {
    std::string key;
    // The 128 hex digits decode to 64 bytes, 32 for each coordinate. Malformed hex or Base64 and
    // wrong lengths give the same false as a signature that does not match.
    if (!hexToBytes(publicKeyHex, key) || key.size() != 64) return false;
    std::string signature;
    // r and s take 32 bytes each, which is 88 Base64 characters including the padding; surrounding
    // line ends do not matter to the decoder.
    if (!decodeBase64(signatureBase64, signature) || signature.size() != 64) return false;
    Sha256Digest digest{};
    if (!sha256Buffer(message.data(), message.size(), digest)) return false;
    const std::string_view digestBytes(reinterpret_cast<const char*>(digest.data()), digest.size());
    return platform::verifyEcdsaP256Digest(key, digestBytes, signature, platform::KeyForm::raw,
                                           platform::SignatureForm::rawRS);
}

// Reads nothing but keyId from the manifest until the signature has been checked, because that
// member is needed to choose the key. Every failure sets `error`, while `info` and `files` are
// filled only after the last check has passed.
bool verifyLanguagePack(const fs::path& packFolder, const std::vector<TrustedKey>& trustedKeys,
                        LanguagePackInfo& info, LanguagePackFiles& files, std::string& error) {
    if (trustedKeys.empty()) {
        error = trUtf8("This version of the program has no trusted key for language packs.");
        return false;
    }
    std::string manifestBytes;
    std::string signatureText;
    if (!readSmallFile(packFolder / kManifestName, kPackManifestMaxBytes, manifestBytes) ||
        !readSmallFile(packFolder / kSignatureName, kPackSignatureMaxBytes, signatureText)) {
        error = trUtf8("The language pack is incomplete (manifest.json or manifest.sig is missing).");
        return false;
    }
    // The third argument turns exceptions off, so bad input comes back as a discarded value; the
    // fourth refuses comments in the JSON.
    const nlohmann::json manifest = nlohmann::json::parse(manifestBytes, nullptr, false, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        error = trUtf8("The language pack manifest is not valid JSON.");
        return false;
    }
    const std::string unsupported = trUtf8("The language pack manifest has an unsupported format.");

    std::string keyId;
    if (!textMember(manifest, "keyId", keyId)) {
        error = unsupported;
        return false;
    }
    const TrustedKey* key = nullptr;
    // An absent keyId arrives here as an empty text and so matches only a key whose id is empty.
    // If two keys share an id, the later one is used.
    for (const TrustedKey& k : trustedKeys)
        if (k.keyId == keyId) key = &k;
    if (!key) {
        error = trUtf8("The language pack is signed with a key this version does not trust.");
        return false;
    }
    // The signature covers the bytes as read, not the parsed values, so even a changed space in
    // the manifest makes it fail.
    if (!verifyEcdsaP256(key->publicKey, manifestBytes, signatureText)) {
        error = trUtf8("The language pack signature is not valid.");
        return false;
    }

    const auto schema = manifest.find("schema");
    const auto app = manifest.find("app");
    const auto locale = manifest.find("locale");
    const auto version = manifest.find("version");
    const auto fileList = manifest.find("files");
    // In each of these checks the type test stands before get(), which would throw on a value of
    // another type.
    const bool schemaOk = schema != manifest.end() && schema->is_number_integer() && schema->get<std::int64_t>() == 1;
    const bool appOk = app != manifest.end() && app->is_string() && app->get<std::string>() == "desktop";
    const bool localeOk =
        locale != manifest.end() && locale->is_string() && isValidLanguageCode(locale->get<std::string>());
    // The parser stores whole numbers from zero up as unsigned, so 7 is accepted while -7, 7.0 and
    // "7" are refused.
    const bool versionOk = version != manifest.end() && version->is_number_unsigned();
    const bool filesOk = fileList != manifest.end() && fileList->is_array();
    if (!schemaOk || !appOk || !localeOk || !versionOk || !filesOk) {
        error = unsupported;
        return false;
    }
    const std::string code = locale->get<std::string>();
    const std::string catalogueName = code + ".po";

    bool found = false;
    std::string expectedHash;
    std::uint64_t expectedSize = 0;
    // Entries for other files are passed over, but each must still be an object whose name, if
    // present, is a text. If the catalogue is listed twice, the last entry counts.
    for (const auto& entry : *fileList) {
        if (!entry.is_object()) {
            error = unsupported;
            return false;
        }
        std::string name;
        if (!textMember(entry, "name", name)) {
            error = unsupported;
            return false;
        }
        if (name != catalogueName) continue;
        std::string hash;
        if (!textMember(entry, "sha256", hash)) {
            error = unsupported;
            return false;
        }
        // A missing size stays 0 and therefore fits only an empty catalogue. A missing sha256
        // leaves the hash empty, which is refused after the loop.
        std::uint64_t size = 0;
        if (const auto s = entry.find("size"); s != entry.end()) {
            if (!s->is_number_unsigned()) {
                error = unsupported;
                return false;
            }
            size = s->get<std::uint64_t>();
        }
        found = true;
        expectedHash = hash;
        expectedSize = size;
    }
    if (!found || expectedHash.empty()) {
        error = unsupported;
        return false;
    }

    std::string catalogue;
    Sha256Digest digest{};
    if (!readSmallFile(packFolder / catalogueName, kPackCatalogueMaxBytes, catalogue) ||
        catalogue.size() != expectedSize || !sha256Buffer(catalogue.data(), catalogue.size(), digest)) {
        error = trUtf8("The language pack file is missing or has the wrong size.");
        return false;
    }
    // The manifest's digest is lowered first, so hex digits written in upper case match too.
    if (sha256ToHex(digest) != lowerAscii(expectedHash)) {
        error = trUtf8("The language pack file does not match its manifest.");
        return false;
    }

    info.locale = code;
    info.version = version->get<std::uint64_t>();
    info.keyId = keyId;
    files.manifest = std::move(manifestBytes);
    files.signature = std::move(signatureText);
    files.catalogue = std::move(catalogue);
    return true;
}

int removeLeftoverLanguagePackFolders() {
    fs::path root;
    // Without a work root there is nothing to search, so the count is 0 and no error is reported.
    if (platform::workRoot(root)) return 0;
    return platform::removeUnheldFolders(root, kUnpackPrefix);
}

namespace langpack_detail {

std::error_code makeUnpackFolder(platform::HeldFolder& out) {
    // The folder is held from its making on, which keeps removeLeftoverLanguagePackFolders in
    // another process from deleting it during an installation.
    return out.makeInWorkRoot(kUnpackPrefix + makeTimestamp() + "_");
}

}  // namespace langpack_detail

bool installLanguagePack(const fs::path& source, const std::vector<TrustedKey>& trustedKeys,
                         const fs::path& packsFolder, LanguagePackInfo& info, std::string& error) {
    // Without a trusted key no pack can verify: refuse before anything is
    // unpacked.
    if (trustedKeys.empty()) {
        error = trUtf8("This version of the program has no trusted key for language packs.");
        return false;
    }

    // Removed on every way out (links inside removed as links, never followed).
    platform::HeldFolder unpacked;
    fs::path packFolder = source;
    std::error_code ec;
    // Whatever is not a folder, including a path that cannot be examined, is treated as an archive
    // and left to the extraction to accept or refuse.
    if (!fs::is_directory(source, ec)) {
        if (const std::error_code made = langpack_detail::makeUnpackFolder(unpacked)) {
            error = trUtf8("Could not create ") + (platform::workRootPath() / kUnpackPrefix).string();
            return false;
        }
        ArchiveLimits limits;
        limits.maxTotalBytes = kPackArchiveMaxBytes;
        limits.maxEntries = kPackArchiveMaxEntries;
        if (!extractArchiveWithLimits(source, unpacked.path(), error, limits)) return false;
        packFolder = unpacked.path();
    }

    LanguagePackInfo verified;
    LanguagePackFiles files;
    if (!verifyLanguagePack(packFolder, trustedKeys, verified, files, error)) return false;

    nlohmann::json versions;
    const fs::path versionsPath = langpackVersionsPath(packsFolder);
    // An unreadable list stops the installation. Taking it as empty would lose the recorded
    // versions and let an older pack replace a newer one.
    if (!readPackVersions(packsFolder, versions)) {
        error = trUtf8("The list of installed language pack versions cannot be read, so no language pack is "
                       "installed: ") +
                versionsPath.string();
        return false;
    }
    if (const auto it = versions.find(verified.locale); it != versions.end()) {
        // Only a lower version is refused. With 7 recorded, 6 is turned down, 8 is an update, and
        // 7 may be installed again, for instance to restore damaged files.
        if (verified.version < it->get<std::uint64_t>()) {
            error = trUtf8("The language pack is older than the one already installed.");
            return false;
        }
    }

    const fs::path target = packsFolder / verified.locale;
    fs::create_directories(target, ec);
    if (ec || !fs::is_directory(target, ec)) {
        error = trUtf8("Could not create ") + target.string();
        return false;
    }
    // Each file is replaced on its own, not the three together. If the run stops between an old
    // and a new version, the digest or the signature no longer fits and findPackCatalog refuses
    // the folder until a pack is installed again; the record has not moved yet, so the same or the
    // previous version can still be installed.
    const std::pair<fs::path, const std::string*> writes[] = {
        {target / (verified.locale + ".po"), &files.catalogue},
        {target / kSignatureName, &files.signature},
        {target / kManifestName, &files.manifest},
    };
    for (const auto& [path, bytes] : writes) {
        if (!writeFileViaTmp(path, *bytes)) {
            error = trUtf8("Could not write ") + path.string();
            return false;
        }
    }
    // The record must come last. Raised before the files were written, it would make the pack
    // still in place count as older than recorded, and findPackCatalog would refuse it.
    if (!savePackVersions(packsFolder, verified.locale, verified.version)) {
        error = trUtf8("Could not write ") + versionsPath.string();
        return false;
    }
    info = verified;
    return true;
}

bool readPackVersions(const fs::path& packsFolder, nlohmann::json& versions) {
    const fs::path path = langpackVersionsPath(packsFolder);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // Tested before `ec`, because a missing file can set `ec` as well, and here it simply means
    // that nothing was installed yet.
    if (st.type() == fs::file_type::not_found) {
        versions = nlohmann::json::object();
        return true;
    }
    if (ec || st.type() != fs::file_type::regular) return false;
    std::string text;
    if (!readSmallFile(path, kPackVersionsMaxBytes, text)) return false;
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    // One value of another type makes the whole list unreadable. The callers rely on this when
    // they call get<std::uint64_t>() without a check of their own.
    for (const auto& [name, value] : parsed.items())
        if (!value.is_number_unsigned()) return false;
    versions = std::move(parsed);
    return true;
}

bool savePackVersions(const fs::path& packsFolder, const std::string& code, std::uint64_t version) {
    nlohmann::json versions;
    // The list is read afresh and only one entry changes: {"de": 7} becomes {"de": 7, "fr": 2}
    // when fr is saved with 2. A list that cannot be read is left alone instead of being
    // overwritten with a single entry.
    if (!readPackVersions(packsFolder, versions)) return false;
    versions[code] = version;
    std::error_code ec;
    fs::create_directories(packsFolder, ec);  // a failure shows when the file is written
    return writeFileViaTmp(langpackVersionsPath(packsFolder), versions.dump(2));
}

bool installedPackVersion(const fs::path& packsFolder, const std::string& code, std::uint64_t& version,
                          bool& found) {
    // Two results are kept apart: a return of false means the list is unreadable, while true with
    // `found` false means the language has no record. `version` is written only when `found` is
    // true.
    found = false;
    nlohmann::json versions;
    if (!readPackVersions(packsFolder, versions)) return false;
    if (const auto it = versions.find(code); it != versions.end()) {
        version = it->get<std::uint64_t>();
        found = true;
    }
    return true;
}

bool findPackCatalog(const std::string& code, const std::vector<TrustedKey>& trustedKeys, const fs::path& packsFolder,
                     std::string& catalogue, LanguagePackInfo* info) {
    // Checked before the code becomes part of a path. Every later refusal also ends in a plain
    // false; the text of `error` is not passed on.
    if (!isValidLanguageCode(code)) return false;
    const fs::path folder = packsFolder / code;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    LanguagePackInfo verified;
    LanguagePackFiles files;
    std::string error;
    if (!verifyLanguagePack(folder, trustedKeys, verified, files, error)) return false;
    std::uint64_t recorded = 0;
    bool found = false;
    // A folder without a record is not used, even if its signature is valid, since there is
    // nothing to compare its version with.
    if (!installedPackVersion(packsFolder, code, recorded, found) || !found) return false;
    // A valid signature does not show that the pack belongs in this folder: an fr pack placed
    // under "de" is refused by its locale, and a genuine version 6 put back after 7 was recorded
    // is refused by its version.
    if (verified.locale != code || verified.version < recorded) return false;
    catalogue = std::move(files.catalogue);
    if (info) *info = verified;
    return true;
}

// Goes by folder names alone and verifies nothing, so a code listed here can still be refused by
// findPackCatalog. A packs folder that is missing or unreadable gives an empty list.
std::vector<std::string> listInstalledPacks(const fs::path& packsFolder) {
    std::vector<std::string> codes;
    std::error_code ec;
    fs::directory_iterator it(packsFolder, ec);
    if (ec) return codes;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Kept apart from `ec`, so an entry whose type cannot be read is skipped, while an error
        // in moving on ends the listing with what was found so far.
        std::error_code typeEc;
        if (!it->is_directory(typeEc)) continue;
        const std::string name = it->path().filename().string();
        if (isValidLanguageCode(name)) codes.push_back(name);
    }
    return codes;
}
