/*
 * Makes throwaway P-256 certificates and detached CMS signatures in memory, with new keys on every
 * call of makeCert. A certificate made without an issuer signs itself and can then be passed as
 * the issuer of others, which is how TestPki gets its root and server. Certificates and signatures
 * alike are signed in a loop until fullSizeEcdsa accepts the result. An OpenSSL step checked
 * through need() ends the program when it fails, so callers get no error to handle.
 */
#include "support/test_pki.h"
// Built on OpenSSL on every system (for Windows a static build that only the
// tests link).
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {
namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test PKI: %s failed\n", what);
    std::abort();
}

void need(bool ok, const char* what) {
    if (!ok) die(what);
}

// The pointer leads into the BIO's own buffer, so the text is copied here and the caller may free
// the BIO afterwards. The length is passed on because DER can hold zero bytes.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// `value` is written as in an OpenSSL configuration file. The context tells the key identifier
// extensions which certificates to read, so the public key of `cert` must be set before this is
// called. X509_add_ext stores a copy, which is why the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    need(ext != nullptr, "extension");
    need(X509_add_ext(cert, ext, -1) == 1, "add extension");
    X509_EXTENSION_free(ext);
}

// Whether a DER ECDSA signature by a P-256 key has r and s of the full 32
// bytes each. Wine's crypt32 checks an ECDSA signature with r and s as they
// are, without padding a shorter one to the key's size, and refuses about
// one signature in 128 that Windows accepts: the test signatures are made
// again until they are of the full size.
bool fullSizeEcdsa(const unsigned char* der, long length) {
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, length);
    need(sig != nullptr, "reading an ECDSA signature");
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    // Leading zero bytes are not counted, so an r of 32 bytes with an s of 31 is refused. r and s
    // belong to `sig` and are measured before it is freed.
    const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
    ECDSA_SIG_free(sig);
    return full;
}

// With so few signatures refused, running out of tries points to another fault than bad luck.
constexpr int kSigningTries = 200;

}  // namespace

// Owns both objects. OpenSSL's free functions accept null, so one that was only partly filled can
// be destroyed too.
struct TestCert::Impl {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~Impl() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TestCert::TestCert() : impl_(std::make_unique<Impl>()) {}
TestCert::~TestCert() = default;
// A moved-from TestCert has no Impl left, so its accessors must not be called.
TestCert::TestCert(TestCert&&) noexcept = default;
TestCert& TestCert::operator=(TestCert&&) noexcept = default;

// Both pointers are lent: they last as long as this object's Impl and must not be freed by the
// caller.
void* TestCert::x509() const { return impl_->cert; }
void* TestCert::key() const { return impl_->key; }

std::string TestCert::certPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    need(bio && PEM_write_bio_X509(bio, impl_->cert) == 1, "write certificate");
    std::string text = bioText(bio);
    BIO_free(bio);
    return text;
}

std::string TestCert::keyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted.
    need(bio && PEM_write_bio_PrivateKey(bio, impl_->key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    std::string text = bioText(bio);
    BIO_free(bio);
    return text;
}

TestCert makeCert(const CertSpec& spec, const TestCert* issuer) {
    TestCert out;
    out.impl_->key = EVP_EC_gen("P-256");
    need(out.impl_->key != nullptr, "key generation");
    X509* cert = X509_new();
    need(cert != nullptr, "certificate");
    out.impl_->cert = cert;
    // Versions are counted from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    need(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // With the top bit cleared the number fits in 16 bytes of DER without an extra leading zero; a
    // first byte of 0x9c becomes 0x1c.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Both limits are offsets from the present moment, so a negative end gives a certificate that
    // has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.validFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.validToSeconds);
    X509_set_pubkey(cert, out.impl_->key);
    X509_NAME* name = X509_get_subject_name(cert);
    if (!spec.organization.empty()) {
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.organization.c_str()), -1, -1, 0);
    }
    if (!spec.commonName.empty()) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
    }
    if (X509_NAME_entry_count(name) == 0) {
        // An empty subject is not allowed without an alternative name: give it a serial number.
        X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("1"), -1, -1, 0);
    }
    // Without an issuer the certificate stands in as its own. Its subject must be complete by now,
    // since the name is copied from it.
    X509* issuerCert = issuer ? static_cast<X509*>(issuer->x509()) : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
    // Copied from the issuer's subject key identifier, which makeCert gives to every certificate;
    // "always" turns a missing one into an error.
    if (issuer) addExt(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    if (spec.isCa) {
        addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExt(cert, issuerCert, NID_ext_key_usage, spec.codeSigning ? "codeSigning" : "serverAuth");
    }
    if (!spec.dnsNames.empty()) {
        std::string san;
        // Two names "a.test" and "localhost" become "DNS:a.test,DNS:localhost".
        for (const auto& dns : spec.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
        addExt(cert, issuerCert, NID_subject_alt_name, san);
    }
    EVP_PKEY* signKey = issuer ? static_cast<EVP_PKEY*>(issuer->key()) : out.impl_->key;
    // Signing comes last because the signature covers everything set above. ECDSA draws a new
    // random value each time, so another try over the same content gives a different signature,
    // which replaces the previous one.
    for (int attempt = 0;; ++attempt) {
        need(attempt < kSigningTries, "a full-size certificate signature");
        need(X509_sign(cert, signKey, EVP_sha256()) > 0, "sign certificate");
        const ASN1_BIT_STRING* signature = nullptr;
        X509_get0_signature(&signature, nullptr, cert);
        if (fullSizeEcdsa(signature->data, signature->length)) break;
    }
    return out;
}

std::string signDetached(const TestCert& signer, const std::vector<const TestCert*>& chain, std::string_view content) {
    // The stack only borrows the certificates, so at the end the stack alone is freed, not its
    // elements.
    STACK_OF(X509)* certs = sk_X509_new_null();
    for (const TestCert* c : chain) sk_X509_push(certs, static_cast<X509*>(c->x509()));
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms = nullptr;
    for (int attempt = 0;; ++attempt) {
        need(attempt < kSigningTries, "a full-size CMS signature");
        // Signing reads the content to its end; without the rewind a second try would sign
        // nothing.
        need(BIO_reset(in) == 1, "CMS content");
        // The result leaves the content out, and CMS_BINARY signs its bytes as they are, without
        // converting line ends.
        cms = CMS_sign(static_cast<X509*>(signer.x509()), static_cast<EVP_PKEY*>(signer.key()), certs, in,
                       CMS_DETACHED | CMS_BINARY);
        need(cms != nullptr, "CMS signing");
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
        const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(info);
        // An accepted structure stays alive for the encoding below; only refused ones are freed
        // inside the loop.
        if (fullSizeEcdsa(signature->data, signature->length)) break;
        CMS_ContentInfo_free(cms);
    }
    BIO* out = BIO_new(BIO_s_mem());
    need(i2d_CMS_bio(out, cms) == 1, "CMS encoding");
    std::string der = bioText(out);
    BIO_free(out);
    BIO_free(in);
    CMS_ContentInfo_free(cms);
    sk_X509_free(certs);
    return der;
}

// The server certificate is signed with `ca`, so `ca` has to be constructed first. The host is
// both the common name and an alternative name, and "localhost" is accepted beside it.
TestPki::TestPki(const std::string& host)
    : ca(makeCert(CertSpec{"Vintrel Test Root CA", "Vintrel Tests", {}, true}, nullptr)),
      server(makeCert(CertSpec{host, "", {host, "localhost"}}, &ca)) {}

}  // namespace testsupport
