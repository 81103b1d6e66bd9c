// Data protection, the part that is the same on every system: the blob's
// header and authenticated data, the check of a blob before any key is read,
// and the user's own data folder as the key's place. Sealing and the key file
// are each system's (posix/, win32/).
#include "platform/dataprotect.h"

#include "platform/dataprotect_blob.h"
#include "platform/userdirs.h"
#include "platform/winerror.h"

namespace platform {

namespace protectblob {

std::string header(std::string_view nonce) {
    std::string out(kMagic, sizeof kMagic);
    out += static_cast<char>(kVersion);
    out += nonce;
    return out;
}

std::string additionalData(std::string_view entropy) {
    std::string aad(kMagic, sizeof kMagic);
    aad += static_cast<char>(kVersion);
    aad += entropy;
    return aad;
}

bool hasHeader(std::string_view blob) {
    return blob.size() >= kHeaderSize + kNonceSize + kTagSize &&
           blob.substr(0, sizeof kMagic) == std::string_view(kMagic, sizeof kMagic) &&
           static_cast<unsigned char>(blob[sizeof kMagic]) == kVersion;
}

}  // namespace protectblob

std::error_code protectDataWithKeyIn(const std::filesystem::path& keyFolder, std::string_view plain,
                                     std::string_view entropy, std::string& out) {
    protectblob::Secret key;
    if (auto ec = protectblob::loadKey(keyFolder, true, key)) return ec;
    return protectblob::seal(key, plain, entropy, out);
}

std::error_code unprotectDataWithKeyIn(const std::filesystem::path& keyFolder, std::string_view blob,
                                       std::string_view entropy, std::string& out) {
    if (!protectblob::hasHeader(blob)) return winError(kErrInvalidData);
    protectblob::Secret key;
    if (auto ec = protectblob::loadKey(keyFolder, false, key)) return ec;
    return protectblob::open(key, blob, entropy, out);
}

std::error_code protectData(std::string_view plain, std::string_view entropy, std::string& out) {
    std::filesystem::path folder;
    if (auto ec = dataFolder(folder)) return ec;
    return protectDataWithKeyIn(folder, plain, entropy, out);
}

std::error_code unprotectData(std::string_view blob, std::string_view entropy, std::string& out) {
    std::filesystem::path folder;
    if (auto ec = dataFolder(folder)) return ec;
    return unprotectDataWithKeyIn(folder, blob, entropy, out);
}

}  // namespace platform
