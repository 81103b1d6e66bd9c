// A package's signature on Windows: its own Authenticode signature, checked
// by WinVerifyTrust (no window, revocation checked for the whole chain but
// the root). The chain must also end in the program's one trusted root: the
// same certificate, byte for byte, not only a root the system trusts.
#include "platform/win32/win32.h"

#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstring>

#include "platform/signature.h"

namespace platform {

using namespace win32;

namespace {

// Attribute `oid` of the certificate's subject (or, with `issuer`, of its
// issuer) as UTF-8; "" when absent.
std::string nameAttribute(PCCERT_CONTEXT cert, const char* oid, bool issuer) {
    const DWORD flags = issuer ? CERT_NAME_ISSUER_FLAG : 0;
    void* type = const_cast<char*>(oid);
    const DWORD n = ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, flags, type, nullptr, 0);
    if (n <= 1) return {};
    std::wstring text(n, L'\0');
    const DWORD got = ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, flags, type, text.data(), n);
    if (got <= 1) return {};
    text.resize(got - 1);
    return narrow(text);
}

// The DER bytes of the first certificate of a PEM text.
bool derOfPem(std::string_view pem, std::string& der) {
    DWORD size = 0;
    if (pem.empty() || !::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                               nullptr, &size, nullptr, nullptr))
        return false;
    der.assign(size, '\0');
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
        return false;
    der.resize(size);
    return size > 0;
}

}  // namespace

SignatureVerdict verifyPackageSignature(int fd, const std::filesystem::path& path, std::string_view trustedRootPem,
                                        std::size_t, PackageSigner& out) {
    out = PackageSigner{};
    const HANDLE h = handleOf(fd);
    std::string root;
    if (h == INVALID_HANDLE_VALUE || !derOfPem(trustedRootPem, root)) return SignatureVerdict::refused;
    const std::wstring name = systemPath(path);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = name.c_str();
    file.hFile = h;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG rc = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    SignatureVerdict verdict = SignatureVerdict::refused;
    if (rc == static_cast<LONG>(TRUST_E_NOSIGNATURE)) {
        verdict = SignatureVerdict::notSigned;
    } else if (rc == ERROR_SUCCESS) {
        verdict = SignatureVerdict::signerUnreadable;
        CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        if (signer && signer->csCertChain > 0 && signer->pasCertChain && signer->pasCertChain[0].pCert) {
            PCCERT_CONTEXT first = signer->pasCertChain[0].pCert;
            PCCERT_CONTEXT last = signer->pasCertChain[signer->csCertChain - 1].pCert;
            if (!last || last->cbCertEncoded != root.size() ||
                std::memcmp(last->pbCertEncoded, root.data(), root.size()) != 0) {
                verdict = SignatureVerdict::refused;
            } else {
                out.subjectName = nameAttribute(first, szOID_COMMON_NAME, false);
                out.organization = nameAttribute(first, szOID_ORGANIZATION_NAME, false);
                out.issuerName = nameAttribute(first, szOID_COMMON_NAME, true);
                out.rootName = nameAttribute(last, szOID_COMMON_NAME, false);
                verdict = SignatureVerdict::verified;
            }
        }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return verdict;
}

}  // namespace platform
