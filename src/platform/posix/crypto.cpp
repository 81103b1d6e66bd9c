/*
 * Hashing, random bytes and signature checks, built on OpenSSL except for the random bytes, which
 * come from the kernel. A Digest owns one EVP context that is started in the constructor, fed by
 * update, closed by finish and started again by reset; its failed_ flag marks both an error and a
 * finished digest. For P-256, loadKey brings either key form to one checked EVP_PKEY and
 * derSignature brings either signature form to DER, so a single verify call serves every
 * combination. RSA takes a whole message and reports a key it cannot build apart from a signature
 * that does not match.
 */
#include "platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "platform/winerror.h"

namespace platform {
namespace {

// Each digest's implementation is fetched from the providers once: a digest
// started from the library's built-in table fetches it anew every time, which
// costs more than hashing a small file. Should the fetch fail, the built-in
// table is used and fails (or works) as it always did.
const EVP_MD* mdOf(DigestKind kind) {
    if (kind == DigestKind::md5) {
        static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return md5 ? md5 : EVP_md5();
    }
    // A function-local static is set up once, on first use, even with several threads; the fetched
    // object is kept for the life of the process.
    static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return sha256 ? sha256 : EVP_sha256();
}

EVP_MD_CTX* asCtx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A P-256 public key from a raw point: 64 bytes X || Y or 65 bytes 04 || X || Y.
PkeyPtr keyFromPoint(std::string_view raw) {
    // Both accepted lengths end as the uncompressed form: 64 bytes gain the 04 prefix and become
    // 65. Compressed points (33 bytes) are refused.
    std::string point;
    if (raw.size() == 64) {
        point.reserve(65);
        point += '\x04';
        point += raw;
    } else if (raw.size() == 65 && raw[0] == '\x04') {
        point.assign(raw);
    } else {
        return nullptr;
    }
    // The builder keeps references to the pushed data until OSSL_PARAM_BLD_to_param runs, so
    // `point` must stay alive and unchanged until then.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
    return PkeyPtr(key);
}

PkeyPtr keyFromSpki(std::string_view der) {
    // d2i_PUBKEY takes its length as a long, so a size that does not fit is refused before the
    // cast.
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // Parsing moves `p` past the bytes it consumed, which is what the test for trailing data
    // relies on.
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) return nullptr;
    // Nothing may follow the structure.
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    // An SPKI can carry other key types and other curves, so both are checked here; keyFromPoint
    // needs no such test because it names the group itself.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
    char group[64] = {};
    std::size_t len = 0;
    if (!EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len)) return nullptr;
    const std::string_view name(group, len);
    // Two names for the same curve.
    if (name != "prime256v1" && name != "P-256") return nullptr;
    return key;
}

// The key, checked to be a point on the curve.
PkeyPtr loadKey(std::string_view publicKey, KeyForm form) {
    PkeyPtr key = form == KeyForm::spki ? keyFromSpki(publicKey) : keyFromPoint(publicKey);
    if (!key) return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Refuses a point that is off the curve or at infinity, whichever form the key came in.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// The DER form of a signature; r || s is turned into DER.
bool derSignature(std::string_view signature, SignatureForm form, std::string& der) {
    if (form == SignatureForm::der) {
        // Parse and re-encode so that only strict DER with nothing behind it passes.
        if (signature.empty() || signature.size() > 256) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
        std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size())));
        if (!sig || p != reinterpret_cast<const unsigned char*>(signature.data()) + signature.size()) return false;
        // With a null `out`, i2d_ECDSA_SIG allocates the buffer itself, so it is released with
        // OPENSSL_free after the copy.
        unsigned char* out = nullptr;
        const int len = i2d_ECDSA_SIG(sig.get(), &out);
        if (len <= 0) return false;
        der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
        OPENSSL_free(out);
        // The signature passes only if encoding the parsed numbers again gives back exactly the
        // bytes that came in.
        return der == signature;
    }
    // The raw form is r and s as 32-byte big-endian numbers, with leading zeros kept, so the total
    // is exactly 64.
    if (signature.size() != 64) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. Until then they are freed
    // by hand, and BN_free accepts a null pointer.
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* out = nullptr;
    // The DER length varies: a number whose top bit is set gains a zero byte. If both are so, each
    // takes 2 + 33 bytes, and with the 2-byte sequence header the result is 72 bytes.
    const int len = i2d_ECDSA_SIG(sig.get(), &out);
    if (len <= 0) return false;
    der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return true;
}

}  // namespace

Digest::Digest(DigestKind kind) : kind_(kind) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ctx_ = ctx;
    // A constructor has no result to return, so a failure is kept in failed_ for the later calls.
    if (!ctx || EVP_DigestInit_ex(ctx, mdOf(kind), nullptr) != 1) failed_ = true;
}

Digest::~Digest() { EVP_MD_CTX_free(asCtx(ctx_)); }

// The source is left with a null context, which its destructor can free harmlessly and on which
// reset returns false.
Digest::Digest(Digest&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), kind_(other.kind_), failed_(other.failed_) {}

Digest& Digest::operator=(Digest&& other) noexcept {
    // Without this test a self-move would free the context and then keep the dangling pointer.
    if (this != &other) {
        EVP_MD_CTX_free(asCtx(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
        kind_ = other.kind_;
        failed_ = other.failed_;
    }
    return *this;
}

std::size_t Digest::size() const { return kind_ == DigestKind::md5 ? 16 : 32; }

bool Digest::update(const void* data, std::size_t size) {
    if (!ok()) return false;
    // An empty piece changes nothing, so `data` is not passed on and may be null here.
    if (size == 0) return true;
    // A failure sticks: the digest gives no result until reset starts it again.
    if (EVP_DigestUpdate(asCtx(ctx_), data, size) != 1) failed_ = true;
    return !failed_;
}

bool Digest::finish(std::string& out) {
    if (!ok()) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(asCtx(ctx_), md, &len) != 1) {
        failed_ = true;
        return false;
    }
    // Finished: further updates need reset().
    failed_ = true;
    out.assign(reinterpret_cast<const char*>(md), len);
    return true;
}

bool Digest::reset() {
    if (!ctx_) return false;
    // Starting the context again drops whatever was hashed before and clears failed_, after an
    // error as well as after finish.
    failed_ = EVP_DigestInit_ex(asCtx(ctx_), mdOf(kind_), nullptr) != 1;
    return !failed_;
}

// Fills `out` with `count` random bytes. They are gathered in a separate string, so `out` keeps
// its old contents on failure.
std::error_code randomBytes(std::size_t count, std::string& out) {
    if (count == 0) {
        out.clear();
        return {};
    }
    if (count > static_cast<std::size_t>(INT_MAX)) return winError(kErrInvalidParameter);
    // The kernel's generator: the same strength as the library's, without
    // setting up the library's generators in a short-lived process.
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // getrandom may return fewer bytes than asked for or be interrupted by a signal. If 1000
        // are wanted and 256 arrive, the next call asks for 744 at offset 256.
        const ssize_t n = ::getrandom(bytes.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return winError(kErrGenFailure);
        }
        done += static_cast<std::size_t>(n);
    }
    out = std::move(bytes);
    return {};
}

bool verifyEcdsaP256Digest(std::string_view publicKey, std::string_view digest, std::string_view signature,
                           KeyForm keyForm, SignatureForm sigForm) {
    // The caller passes the finished SHA-256 digest, not the message; nothing is hashed here.
    if (digest.size() != 32) return false;
    PkeyPtr key = loadKey(publicKey, keyForm);
    if (!key) return false;
    std::string der;
    if (!derSignature(signature, sigForm, der)) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return false;
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) return false;
    return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                           reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void secureZero(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// The time taken depends on `size` but not on where the first difference lies. Two empty ranges
// count as equal.
bool constantTimeEqual(const void* a, const void* b, std::size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

SignatureCheck verifyRsaSha256(std::string_view modulus, std::string_view exponent, std::string_view message,
                               std::string_view signature) {
    if (modulus.empty() || exponent.empty()) return SignatureCheck::unusableKey;
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* key = nullptr;
    // The condition does all the work: the steps run in order, the first failure stops the chain,
    // and `key` is then still null.
    if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) > 0 &&
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0) {
    }
    // These calls accept null, so one clean-up serves success and every point of failure. The
    // numbers are freed after OSSL_PARAM_BLD_to_param has used them, and the finished key holds
    // its own copy.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    if (!key) return SignatureCheck::unusableKey;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // No padding is set, so OpenSSL's default for RSA keys applies, PKCS #1 v1.5. A failure inside
    // the library also counts as invalid.
    bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok ? SignatureCheck::valid : SignatureCheck::invalid;
}

}  // namespace platform
