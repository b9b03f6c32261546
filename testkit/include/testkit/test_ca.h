// A certificate authority made at test time, and leaf certificates signed by it, for the TLS
// doubles (web server, directory service). Keys are P-256, so making them takes milliseconds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

struct PemPair {
    std::string cert;  // the leaf's certificate in PEM
    std::string key;   // its private key in PEM (PKCS#8)
};

struct LeafOptions {
    std::string common_name = "localhost";
    std::vector<std::string> dns_names = {"localhost"};
    std::vector<std::string> ip_addresses = {"127.0.0.1"};
    int valid_from_days = -1;  // relative to now
    int valid_to_days = 30;
};

class TestCa {
public:
    explicit TestCa(const std::string& common_name = "Korvat Test Root");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& cert_pem() const { return cert_pem_; }
    PemPair Issue(const LeafOptions& options = {}) const;
    // A leaf for localhost and 127.0.0.1, and one that names neither.
    PemPair IssueLocalhost() const { return Issue(); }
    PemPair IssueWrongName() const;
    // Writes the authority's certificate, for example as a "cacert.pem" that trusts it.
    bool WriteCertificate(const std::filesystem::path& path) const;

private:
    void* key_ = nullptr;   // EVP_PKEY
    void* cert_ = nullptr;  // X509
    std::string cert_pem_;
};

}  // namespace testkit
