// A package's signature on Linux: a detached CMS signature beside it,
// verified with OpenSSL against the one trusted root.
#include "platform/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>

#include "platform/fd.h"
#include "platform/fs.h"

namespace platform {
namespace {

// Holds one OpenSSL object and frees it with the function given as a template argument. Copying is
// disabled because two holders would free the same pointer twice.
template <typename T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    explicit Owned(T* value = nullptr) : p(value) {}
    ~Owned() {
        if (p) Free(p);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Also drops one reference on each certificate, so it fits only stacks that own a reference to
// every member.
void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

// Attribute `nid` of a name as UTF-8; "" when absent.
std::string nameAttribute(const X509_NAME* name, int nid) {
    if (!name) return {};
    // The search starts at -1, before the first entry; when an attribute occurs more than once,
    // the first one is used.
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return {};
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    // On success OpenSSL allocates the buffer, so it is copied and then released with
    // OPENSSL_free.
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

bool readAll(int fd, std::string& out, std::size_t limit) {
    out.clear();
    char buf[16384];
    for (;;) {
        const std::int64_t n = readSome(fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after each block, so `out` passes the limit by at most one buffer before the
        // read fails.
        if (out.size() > limit) return false;
    }
}

}  // namespace

// `path` only serves to name the signature file; the signed content is read from `fd`, which stays
// open but has its offset moved. Only a missing signature file gives notSigned. signerUnreadable
// means the signature held but the signer or its chain could not be obtained. `out` is filled only
// for verified.
SignatureVerdict verifyPackageSignature(int fd, const std::filesystem::path& path, std::string_view trustedRootPem,
                                        std::size_t signatureLimit, PackageSigner& out) {
    out = PackageSigner{};
    int err = 0;
    // For "pack.zip" this opens "pack.zip.p7s".
    UniqueFd sigFd = openPath(path.string() + ".p7s", Open::read | Open::noFollow | Open::nonBlocking, err);
    if (!sigFd) return err == ENOENT ? SignatureVerdict::notSigned : SignatureVerdict::refused;
    FileStatus st;
    std::string der;
    // The limit is applied to the reported size and again while reading, in case the file grows in
    // between.
    if (statFd(sigFd.get(), st) != 0 || !st.isFile() || st.size > signatureLimit ||
        !readAll(sigFd.get(), der, signatureLimit))
        return SignatureVerdict::refused;
    Owned<BIO, BIO_free_all> rootBio(BIO_new_mem_buf(trustedRootPem.data(), static_cast<int>(trustedRootPem.size())));
    Owned<X509, X509_free> root(rootBio ? PEM_read_bio_X509(rootBio.get(), nullptr, nullptr, nullptr) : nullptr);
    Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    // d2i_CMS_ContentInfo advances the pointer it is given, so it gets one of its own.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    // The store takes its own reference to the root. Purpose "any" replaces the S/MIME signing
    // purpose CMS_verify would otherwise ask for, which a code signing certificate need not meet;
    // the code signing usage is checked separately below.
    if (!root || !store || !cms || X509_STORE_add_cert(store.get(), root.get()) != 1 ||
        X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) {
        return SignatureVerdict::refused;
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    // Exactly one signer is allowed, so the names reported belong to the one whose signature was
    // checked. The rewind makes the check cover the content from its first byte.
    if (!infos || sk_CMS_SignerInfo_num(infos) != 1 || seekTo(fd, 0) != 0) return SignatureVerdict::refused;
    Owned<BIO, BIO_free_all> content(BIO_new_fd(fd, BIO_NOCLOSE));
    // CMS_BINARY takes the content byte for byte, without translating line ends as for MIME text.
    if (!content || CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        ERR_clear_error();
        return SignatureVerdict::refused;
    }
    // Must come after CMS_verify, which is what matches the signer to its certificate.
    Owned<STACK_OF(X509), freeX509Stack> signers(CMS_get0_signers(cms.get()));
    // CMS_get0_signers does not take references: give the stack its own.
    if (signers) {
        // Without the extra reference, freeX509Stack would release certificates that `cms` still
        // owns.
        for (int i = 0; i < sk_X509_num(signers.get()); ++i) X509_up_ref(sk_X509_value(signers.get(), i));
    }
    X509* signer = signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
    if (!signer) return SignatureVerdict::signerUnreadable;
    // Both tests are needed: for a certificate without the extension, X509_get_extended_key_usage
    // returns all bits set, which would pass the second test alone.
    if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
        return SignatureVerdict::refused;
    }
    // Certificates carried in the signature only help to build the chain; it must still end at the
    // root in the store.
    Owned<STACK_OF(X509), freeX509Stack> carried(CMS_get1_certs(cms.get()));
    // Declared after the store, the signers and the carried certificates, so it is freed before
    // them; it points to them without owning them.
    Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried.get()) != 1 ||
        X509_verify_cert(ctx.get()) != 1) {
        ERR_clear_error();
        return SignatureVerdict::refused;
    }
    // The chain belongs to `ctx` and must not be freed here.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    if (!chain || sk_X509_num(chain) < 1) return SignatureVerdict::signerUnreadable;
    out.subjectName = nameAttribute(X509_get_subject_name(signer), NID_commonName);
    out.organization = nameAttribute(X509_get_subject_name(signer), NID_organizationName);
    out.issuerName = nameAttribute(X509_get_issuer_name(signer), NID_commonName);
    // The chain runs from the signer to the root: of three certificates, index 2 is the root.
    out.rootName = nameAttribute(X509_get_subject_name(sk_X509_value(chain, sk_X509_num(chain) - 1)), NID_commonName);
    return SignatureVerdict::verified;
}

}  // namespace platform
