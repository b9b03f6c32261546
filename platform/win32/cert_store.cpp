/*
 * Copies the encoded bytes of each certificate in the system's ROOT store; a store that cannot be
 * opened gives an empty list.
 */
#include "platform/cert_store.h"

#include <windows.h>
#include <wincrypt.h>

namespace platform {

std::vector<std::string> SystemRootCertificates() {
    std::vector<std::string> out;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return out;
    // Each call frees the context passed in, so the bytes are copied before advancing.
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert;
         cert = ::CertEnumCertificatesInStore(store, cert)) {
        out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    ::CertCloseStore(store, 0);
    return out;
}

}  // namespace platform
