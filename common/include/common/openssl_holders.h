// Owners of OpenSSL objects: each frees its object with the one call OpenSSL pairs with the
// allocation, on every path out, so no early return leaks an object or frees one twice.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace common {

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* object) const { Free(object); }
};

template <typename T, void (*Free)(T*)>
using OpenSslHolder = std::unique_ptr<T, OpenSslFree<T, Free>>;

using PkeyPtr = OpenSslHolder<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = OpenSslHolder<EVP_MD_CTX, EVP_MD_CTX_free>;
using MacPtr = OpenSslHolder<EVP_MAC, EVP_MAC_free>;
using MacCtxPtr = OpenSslHolder<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using X509Ptr = OpenSslHolder<X509, X509_free>;
using X509StorePtr = OpenSslHolder<X509_STORE, X509_STORE_free>;
using SslCtxPtr = OpenSslHolder<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslHolder<SSL, SSL_free>;
// BIO_free returns a status; the holder has nothing to do with it.
inline void FreeBio(BIO* bio) { BIO_free(bio); }
using BioPtr = OpenSslHolder<BIO, FreeBio>;

}  // namespace common
