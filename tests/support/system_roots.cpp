#include "support/system_roots.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace testsupport {

void loadSystemRoots() {
#ifdef _WIN32
    // Opening the root store is what loads it (the certificate checks of
    // WinHTTP open the same store).
    if (HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root")) {
        ::CertCloseStore(store, 0);
    }
#endif
}

}  // namespace testsupport
