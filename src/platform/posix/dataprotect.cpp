/*
 * Encrypts and decrypts small secrets or large blocks with AES-256-GCM under a key kept in a file
 * of the user's. loadKey opens the key folder, reads the key through readKey and, if asked, makes
 * a missing one. seal writes the header with a fresh nonce, then the cipher text, as long as the
 * plain text, then the tag; open takes the same layout apart. The entropy goes into the
 * authenticated data on both sides, so it has to be supplied again to open a blob.
 */
#include "platform/dataprotect.h"
#include "platform/dataprotect_blob.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "platform/crypto.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/userdirs.h"
#include "platform/winerror.h"

namespace platform {
namespace protectblob {

// Pieces handed to the cipher (its length argument is an int).
constexpr std::size_t kPiece = 1u << 30;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Reads the key file; fails with 2 when it is missing. A key file that is not a
// regular file of exactly 32 bytes owned by the user, or that others may read
// or write, is refused (5).
std::error_code readKey(int folderFd, Secret& key) {
    const std::string name(kProtectionKeyFile);
    // Opening relative to the folder's descriptor keeps later calls in the same folder even if its
    // path is renamed. O_NOFOLLOW makes a symbolic link fail with ELOOP, reported as access
    // denied.
    UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return winError(kErrAccessDenied);
        return lastError();
    }
    struct stat st {};
    // The checks use the open descriptor, so they describe the very file that is read below.
    if (::fstat(fd.get(), &st) != 0) return lastError();
    // The mask 077 covers all group and other bits: mode 0600 passes, while 0640 leaves 040 and is
    // refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return winError(kErrAccessDenied);
    if (st.st_size != static_cast<off_t>(kKeySize)) return winError(kErrInvalidData);
    key.bytes().assign(kKeySize, '\0');
    std::size_t got = 0;
    // read may return less than asked for, so it is repeated until the key is complete.
    while (got < kKeySize) {
        const ssize_t n = ::read(fd.get(), key.bytes().data() + got, kKeySize - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            key.wipe();
            return lastError();
        }
        // The file became shorter after fstat; a partial key is wiped rather than used.
        if (n == 0) {
            key.wipe();
            return winError(kErrHandleEof);
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads the key, making it first when the user has none. Two processes that
// both make one race on a no-replace rename: the loser drops its own key and
// reads the winner's.
std::error_code loadKey(const std::filesystem::path& keyFolder, bool create, Secret& key) {
    // The folder must already exist; it is not created here.
    UniqueFd folder(::open(keyFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return lastError();
    auto ec = readKey(folder.get(), key);
    // Only a missing file leads to a new key. A refused or damaged one is reported and left in
    // place, since replacing it would make blobs sealed under it unreadable.
    if (!create || ec != winError(kErrFileNotFound)) return ec;

    Secret fresh;
    if (auto rec = randomBytes(kKeySize, fresh.bytes())) return rec;
    DurableWriteOptions options;
    options.replace = Replace::no;
    // Mode 0600 is what readKey's permission test demands.
    options.mode = 0600;
    auto wec = writeFileDurablyAt(folder.get(), std::string(kProtectionKeyFile), fresh.bytes(), options);
    // EEXIST means another process made the key first, which is not an error here.
    if (wec && wec != errorFromErrno(EEXIST)) return wec;
    // Whoever made it, the file on disk is the key.
    return readKey(folder.get(), key);
}

// Passing a null output buffer tells GCM that the input is authenticated but not encrypted. This
// must come after key and nonce are set and before the first piece of text.
bool feedAad(EVP_CIPHER_CTX* ctx, const std::string& aad, bool encrypt) {
    for (std::size_t off = 0; off < aad.size(); off += kPiece) {
        const int n = static_cast<int>(std::min(kPiece, aad.size() - off));
        int len = 0;
        const int rc = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, u8(aad.data() + off), n)
                               : EVP_DecryptUpdate(ctx, nullptr, &len, u8(aad.data() + off), n);
        if (rc != 1) return false;
    }
    return true;
}

// Seals `plain` into `out`, which is replaced only once the whole blob is complete.
std::error_code seal(const Secret& keyHolder, std::string_view plain, std::string_view entropy, std::string& out) {
    const std::string& key = keyHolder.bytes();
    std::string nonce;
    // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
    if (auto ec = randomBytes(kNonceSize, nonce)) return ec;

    std::string blob = header(nonce);
    const std::size_t ctStart = blob.size();
    blob.resize(ctStart + plain.size() + kTagSize);

    CipherPtr ctx(EVP_CIPHER_CTX_new());
    // The order matters: choose the cipher, set the nonce length, and only then give the key and
    // the nonce.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key.data()), u8(nonce.data())) != 1 ||
        !feedAad(ctx.get(), additionalData(entropy), true))
        return winError(kErrGenFailure);
    std::size_t written = 0;
    // Text of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, each within the range of an int.
    for (std::size_t off = 0; off < plain.size(); off += kPiece) {
        const int n = static_cast<int>(std::min(kPiece, plain.size() - off));
        int len = 0;
        if (EVP_EncryptUpdate(ctx.get(), u8(blob.data() + ctStart + written), &len, u8(plain.data() + off), n) != 1)
            return winError(kErrGenFailure);
        written += static_cast<std::size_t>(len);
    }
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), u8(blob.data() + ctStart + written), &len) != 1)
        return winError(kErrGenFailure);
    written += static_cast<std::size_t>(len);
    // The tag can be read only after the final call; it goes directly behind the cipher text, in
    // the room reserved by the resize.
    if (written != plain.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            blob.data() + ctStart + written) != 1)
        return winError(kErrGenFailure);
    out = std::move(blob);
    return {};
}

// Reverses seal. The blob must hold at least header, nonce and tag: the sizes are unsigned and are
// subtracted here without a check of their own.
std::error_code open(const Secret& keyHolder, std::string_view blob, std::string_view entropy, std::string& out) {
    const std::string& key = keyHolder.bytes();
    const std::string_view nonce = blob.substr(kHeaderSize, kNonceSize);
    const std::size_t ctStart = kHeaderSize + kNonceSize;
    const std::size_t ctSize = blob.size() - ctStart - kTagSize;
    // A copy, because the control call that sets the tag takes a pointer to non-const data.
    std::string tag(blob.substr(blob.size() - kTagSize));

    CipherPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key.data()), u8(nonce.data())) != 1 ||
        !feedAad(ctx.get(), additionalData(entropy), false))
        return winError(kErrGenFailure);

    // Decryption yields text before the tag is checked, so it stays in this holder and `out` is
    // not touched until the final call succeeds.
    Secret plain;
    plain.bytes().resize(ctSize);
    std::size_t written = 0;
    for (std::size_t off = 0; off < ctSize; off += kPiece) {
        const int n = static_cast<int>(std::min(kPiece, ctSize - off));
        int len = 0;
        if (EVP_DecryptUpdate(ctx.get(), u8(plain.bytes().data() + written), &len, u8(blob.data() + ctStart + off),
                              n) != 1)
            return winError(kErrInvalidData);
        written += static_cast<std::size_t>(len);
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
        return winError(kErrGenFailure);
    int len = 0;
    // Fails unless the tag proves key, nonce, authenticated data and ciphertext.
    if (EVP_DecryptFinal_ex(ctx.get(), u8(plain.bytes().data() + written), &len) != 1)
        return winError(kErrInvalidData);
    written += static_cast<std::size_t>(len);
    if (written != ctSize) return winError(kErrInvalidData);
    // Hand the plain text over; the old contents of `out` are wiped first.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    // The swap moves the text without a further copy of it in memory.
    out.swap(plain.bytes());
    return {};
}

}  // namespace protectblob

}  // namespace platform
