// korvat-test-directory: the directory service double on its own, for runs driven from the
// command line. It prints one JSON line with what a client needs, then serves until stdin
// closes or a line "quit" arrives:
//
//   {"base_url": ..., "issuer": ..., "signer": "KID=PUBLICKEY", "refresh_token": ...,
//    "host_permit": ..., "cacert": <path>}
//
//   korvat-test-directory [--cacert PATH] [--account ID] [--username NAME]
//                         [--host-id ID --fingerprint HEX]
//
// --cacert writes the test CA's certificate there (a launcher folder's "cacert.pem");
// --host-id with --fingerprint mints a host permit bound to that certificate fingerprint.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "testkit/directory_server.h"

int main(int argc, char** argv) {
    std::string cacert, username = "Racer", host_id, fingerprint;
    long long account = 17;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--cacert") cacert = value;
        else if (option == "--account") account = std::stoll(value);
        else if (option == "--username") username = value;
        else if (option == "--host-id") host_id = value;
        else if (option == "--fingerprint") fingerprint = value;
        else {
            std::fprintf(stderr, "korvat-test-directory: unknown option %s\n", option.c_str());
            return 64;
        }
    }
    testkit::TestCa ca;
    if (!cacert.empty() && !ca.WriteCertificate(cacert)) {
        std::fprintf(stderr, "korvat-test-directory: cannot write %s\n", cacert.c_str());
        return 1;
    }
    testkit::PermitMinter minter;
    minter.issuer = "https://directory.test";
    testkit::DirectoryServer server(ca, minter);
    nlohmann::json info = {{"base_url", server.BaseUrl()},
                           {"issuer", minter.issuer},
                           {"signer", minter.kid + "=" + minter.key.public_b64},
                           {"refresh_token", server.IssueRefreshToken(account, username)},
                           {"cacert", cacert}};
    if (!host_id.empty()) info["host_permit"] = minter.HostPermit(host_id, fingerprint);
    std::cout << info.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    for (const auto& r : server.Requests()) std::cerr << r.method << " " << r.target << "\n";
    return 0;
}
