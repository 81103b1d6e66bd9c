#pragma once
// The signature of a downloaded program package: who signed it, checked
// against one trusted root certificate given by the program (no system
// store, no revocation data). Linux: a detached CMS signature in
// "<package>.p7s" beside the package, checked with OpenSSL. Windows: the
// package's own Authenticode signature through WinVerifyTrust.
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

struct PackageSigner {
    std::string subjectName;   // the signing certificate's common name
    std::string organization;  // its organization ("" when absent)
    std::string issuerName;    // the common name of its issuer
    std::string rootName;      // the common name of the chain's root
};

enum class SignatureVerdict {
    verified,          // one signer, allowed to sign code, chained to the trusted root
    notSigned,         // no signature at all
    refused,           // a signature that does not verify, or a signer that may not sign code
    signerUnreadable,  // a signature that verifies but whose signer cannot be read
};

// Checks the signature of the package open as `fd` at `path` (read from its
// start; the position is moved) against the trusted root certificate
// `trustedRootPem` (PEM). `signatureLimit` bounds a detached signature file's
// size. `out` is filled only when verified.
SignatureVerdict verifyPackageSignature(int fd, const std::filesystem::path& path, std::string_view trustedRootPem,
                                        std::size_t signatureLimit, PackageSigner& out);

}  // namespace platform
