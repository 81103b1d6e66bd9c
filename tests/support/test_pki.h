#pragma once
// Certificates made at run time for tests: certificate authorities, server
// certificates for the loopback TLS server, code-signing chains, and detached
// CMS signatures made with them. Keys are P-256 and live only in memory.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct CertSpec {
    std::string commonName;        // "" leaves the attribute out
    std::string organization;      // "" leaves the attribute out
    std::vector<std::string> dnsNames;  // subjectAltName entries
    bool isCa = false;
    bool codeSigning = false;      // extended key usage codeSigning (else serverAuth for leaves)
    long validFromSeconds = -3600;  // relative to now
    long validToSeconds = 30L * 86400;
};

class TestCert {
public:
    TestCert();
    ~TestCert();
    TestCert(TestCert&&) noexcept;
    TestCert& operator=(TestCert&&) noexcept;

    std::string certPem() const;
    std::string keyPem() const;
    void* x509() const;  // X509*
    void* key() const;   // EVP_PKEY*

private:
    friend TestCert makeCert(const CertSpec&, const TestCert*);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Signed by `issuer`, or self-signed when it is null. Aborts the test program
// when OpenSSL fails (never expected).
TestCert makeCert(const CertSpec& spec, const TestCert* issuer);

// A detached CMS (PKCS #7) signature in DER over `content`, by `signer`,
// carrying `chain` (intermediates, optionally the root) beside the signer.
std::string signDetached(const TestCert& signer, const std::vector<const TestCert*>& chain, std::string_view content);

// The usual set of a test: a root CA, a server certificate for `host` (and
// "localhost") signed by it.
struct TestPki {
    TestCert ca;
    TestCert server;
    explicit TestPki(const std::string& host = "updates.vintrel.test");
};

}  // namespace testsupport
