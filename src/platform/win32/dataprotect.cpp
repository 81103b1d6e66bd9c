// Data protection on Windows: the same blobs as on Linux (AES-256-GCM with the
// user's own random key, the caller's entropy authenticated), sealed with
// CNG. The key file "protection.key" holds the key protected by the system
// for the current user (CryptProtectData), so that the key is of no use to
// another account or on another machine.
#include "platform/win32/win32.h"

#include <bcrypt.h>
#include <wincrypt.h>
#include <dpapi.h>

#include <cerrno>

#include "platform/crypto.h"
#include "platform/dataprotect.h"
#include "platform/dataprotect_blob.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "platform/userdirs.h"
#include "platform/winerror.h"

namespace platform {

using namespace win32;

namespace protectblob {

constexpr std::size_t kMaxKeyFile = 4096;
constexpr std::size_t kLargest = 0x7FFFFFF0u;  // one cipher call takes a 32-bit length

PUCHAR u8(const char* p) { return reinterpret_cast<PUCHAR>(const_cast<char*>(p)); }

DATA_BLOB blobOf(std::string_view bytes) {
    DATA_BLOB b;
    b.cbData = static_cast<DWORD>(bytes.size());
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return b;
}

// Reads and opens the key file; 2 when it is missing, 5 for a link or a
// folder in its place, 13 for a file that does not open to a key of ours.
std::error_code readKey(int folderFd, Secret& key) {
    int err = 0;
    UniqueFd fd = openAt(folderFd, std::string(kProtectionKeyFile), Open::read | Open::noFollow, err);
    if (!fd) {
        if (err == ELOOP || err == EISDIR) return winError(kErrAccessDenied);
        return errorFromErrno(err);
    }
    FileStatus st;
    if ((err = statFd(fd.get(), st)) != 0) return errorFromErrno(err);
    if (!st.isFile()) return winError(kErrAccessDenied);
    if (st.size == 0 || st.size > kMaxKeyFile) return winError(kErrInvalidData);
    std::string sealed(static_cast<std::size_t>(st.size), '\0');
    if (readFull(fd.get(), sealed.data(), sealed.size(), &err) != sealed.size())
        return err ? errorFromErrno(err) : winError(kErrHandleEof);
    DATA_BLOB in = blobOf(sealed);
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return winError(kErrInvalidData);
    const bool right = out.cbData == kKeySize;
    if (right) key.bytes().assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return right ? std::error_code() : winError(kErrInvalidData);
}

// Reads the key, making it first when the user has none. Two processes that
// both make one race on a no-replace rename: the loser drops its own key and
// reads the winner's.
std::error_code loadKey(const std::filesystem::path& keyFolder, bool create, Secret& key) {
    int err = 0;
    UniqueFd folder = openPath(keyFolder, Open::folder, err);
    if (!folder) return errorFromErrno(err);
    auto ec = readKey(folder.get(), key);
    if (!create || ec != winError(kErrFileNotFound)) return ec;
    Secret fresh;
    if (auto rec = randomBytes(kKeySize, fresh.bytes())) return rec;
    DATA_BLOB in = blobOf(fresh.bytes());
    DATA_BLOB sealed{};
    if (!::CryptProtectData(&in, L"Vintrel", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed))
        return lastWinError();
    const std::string sealedBytes(reinterpret_cast<const char*>(sealed.pbData), sealed.cbData);
    ::LocalFree(sealed.pbData);
    DurableWriteOptions options;
    options.replace = Replace::no;
    options.mode = 0600;
    auto wec = writeFileDurablyAt(folder.get(), std::string(kProtectionKeyFile), sealedBytes, options);
    if (wec && wec != winError(kErrAlreadyExists) && wec != winError(kErrFileExists)) return wec;
    // Whoever made it, the file on disk is the key.
    return readKey(folder.get(), key);
}

// An AES-256-GCM key object for the key bytes.
class GcmKey {
public:
    explicit GcmKey(const std::string& key) {
        static const BCRYPT_ALG_HANDLE aes = [] {
            BCRYPT_ALG_HANDLE h = nullptr;
            if (BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE();
            if (BCryptSetProperty(h, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(
                                                                 BCRYPT_CHAIN_MODE_GCM)),
                                  sizeof(BCRYPT_CHAIN_MODE_GCM), 0) < 0) {
                BCryptCloseAlgorithmProvider(h, 0);
                return BCRYPT_ALG_HANDLE();
            }
            return h;
        }();
        if (aes && BCryptGenerateSymmetricKey(aes, &key_, nullptr, 0, u8(key.data()), static_cast<ULONG>(key.size()),
                                              0) < 0)
            key_ = nullptr;
    }
    ~GcmKey() {
        if (key_) BCryptDestroyKey(key_);
    }
    GcmKey(const GcmKey&) = delete;
    GcmKey& operator=(const GcmKey&) = delete;
    BCRYPT_KEY_HANDLE get() const { return key_; }

private:
    BCRYPT_KEY_HANDLE key_ = nullptr;
};

std::error_code seal(const Secret& key, std::string_view plain, std::string_view entropy, std::string& out) {
    if (plain.size() > kLargest || entropy.size() > kLargest) return winError(kErrInvalidParameter);
    std::string nonce;
    if (auto ec = randomBytes(kNonceSize, nonce)) return ec;
    std::string blob = header(nonce);
    const std::size_t ctStart = blob.size();
    blob.resize(ctStart + plain.size() + kTagSize);
    GcmKey gcm(key.bytes());
    if (!gcm.get()) return winError(kErrGenFailure);
    const std::string aad = additionalData(entropy);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = u8(nonce.data());
    info.cbNonce = static_cast<ULONG>(kNonceSize);
    info.pbAuthData = u8(aad.data());
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = u8(blob.data() + ctStart + plain.size());
    info.cbTag = static_cast<ULONG>(kTagSize);
    ULONG written = 0;
    // An empty text still gets its tag; the output pointer must be valid.
    char none = 0;
    if (BCryptEncrypt(gcm.get(), plain.empty() ? u8(&none) : u8(plain.data()), static_cast<ULONG>(plain.size()),
                      &info, nullptr, 0, plain.empty() ? u8(&none) : u8(blob.data() + ctStart),
                      static_cast<ULONG>(plain.size()), &written, 0) < 0 ||
        written != plain.size())
        return winError(kErrGenFailure);
    out = std::move(blob);
    return {};
}

std::error_code open(const Secret& key, std::string_view blob, std::string_view entropy, std::string& out) {
    if (blob.size() > kLargest || entropy.size() > kLargest) return winError(kErrInvalidData);
    std::string nonce(blob.substr(kHeaderSize, kNonceSize));
    const std::size_t ctStart = kHeaderSize + kNonceSize;
    const std::size_t ctSize = blob.size() - ctStart - kTagSize;
    std::string tag(blob.substr(blob.size() - kTagSize));
    GcmKey gcm(key.bytes());
    if (!gcm.get()) return winError(kErrGenFailure);
    const std::string aad = additionalData(entropy);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = u8(nonce.data());
    info.cbNonce = static_cast<ULONG>(kNonceSize);
    info.pbAuthData = u8(aad.data());
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = u8(tag.data());
    info.cbTag = static_cast<ULONG>(kTagSize);
    Secret plain;
    plain.bytes().resize(ctSize);
    ULONG written = 0;
    char none = 0;
    // Fails unless the tag proves key, nonce, authenticated data and ciphertext.
    if (BCryptDecrypt(gcm.get(), ctSize ? u8(blob.data() + ctStart) : u8(&none), static_cast<ULONG>(ctSize), &info,
                      nullptr, 0, ctSize ? u8(plain.bytes().data()) : u8(&none), static_cast<ULONG>(ctSize), &written,
                      0) < 0 ||
        written != ctSize)
        return winError(kErrInvalidData);
    if (!out.empty()) ::SecureZeroMemory(out.data(), out.size());
    out.swap(plain.bytes());
    return {};
}

}  // namespace protectblob

}  // namespace platform
