/*
 * Builds a throwaway certificate authority in memory with OpenSSL and signs server certificates
 * with it, handing the results out as PEM text. The constructor makes a self-signed root and keeps
 * its key and certificate for the object's lifetime; issuing makes a fresh key and leaf on each
 * call and signs the leaf with the root's key. Both follow the same order: names and dates first,
 * then extensions, and the signature last, because it covers all that was set before it. Failed
 * steps that are checked surface as std::runtime_error.
 */
#include "testkit/test_ca.h"

#include <fstream>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testkit {
namespace {

void Require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Require(key != nullptr, "key generation failed");
    return key;
}

// The context names both certificates because some values are computed from them: "hash" digests
// the subject's public key, "keyid:always" copies the issuer's key identifier. The root passes
// itself as both.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Require(ext != nullptr, "extension");
    // X509_add_ext stores a copy at the end of the list (-1), so the local extension is still ours
    // to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* NewCertificate(EVP_PKEY* subject_key, const std::string& common_name, int from_days, int to_days) {
    X509* cert = X509_new();
    Require(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // ASN.1 integers are signed. A clear top bit keeps the serial within 16 octets: a first byte
    // of 0xFF becomes 0x7F and needs no zero octet before it.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Days count from now and may be negative: -1 gives -86400 seconds, so validity began
    // yesterday.
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(from_days) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(to_days) * 86400);
    X509_set_pubkey(cert, subject_key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

std::string CertPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text must be copied before BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

std::string KeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Without a cipher the key is written unencrypted, and a reader needs no passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) {
    EVP_PKEY* key = NewKey();
    X509* cert = NewCertificate(key, common_name, -1, 365);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Issue depends on this identifier: a leaf's "keyid:always" is taken from it and fails if the
    // root has none.
    AddExtension(cert, cert, NID_subject_key_identifier, "hash");
    Require(X509_sign(cert, key, EVP_sha256()) > 0, "signing the root");
    key_ = key;
    cert_ = cert;
    cert_pem_ = CertPem(cert);
}

TestCa::~TestCa() {
    X509_free(static_cast<X509*>(cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

PemPair TestCa::Issue(const LeafOptions& options) const {
    auto* issuer = static_cast<X509*>(cert_);
    EVP_PKEY* key = NewKey();
    X509* cert = NewCertificate(key, options.common_name, options.valid_from_days, options.valid_to_days);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer));
    AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
    std::string names;
    for (const auto& dns : options.dns_names) names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : options.ip_addresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!names.empty()) AddExtension(cert, issuer, NID_subject_alt_name, names);
    Require(X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256()) > 0, "signing a leaf");
    PemPair pair{CertPem(cert), KeyPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return pair;
}

// The leaf is signed by the same root as any other, so a client that trusts the root is left with
// the mismatched host name to object to.
PemPair TestCa::IssueWrongName() const {
    LeafOptions options;
    options.common_name = "elsewhere.invalid";
    options.dns_names = {"elsewhere.invalid"};
    options.ip_addresses = {"192.0.2.1"};
    return Issue(options);
}

bool TestCa::WriteCertificate(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << cert_pem_;
    // Flushing first makes a late write error show in the stream's state; a failed open is
    // reported the same way.
    return static_cast<bool>(out.flush());
}

}  // namespace testkit
