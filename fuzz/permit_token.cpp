// Permit tokens come from game servers and from the network: any bytes must end in a claim set
// or a Permit::Error, never in a crash or another exception.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "directory/base64url.h"
#include "directory/permit_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const Permit::SignerTable signers = {{"fuzz-signer-0001", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}};
    for (const char* audience : {Permit::kHostAudience, Permit::kPlayerAudience}) {
        try {
            Permit::Verify(input, audience, 1000, signers, "https://directory.test");
        } catch (const Permit::Error&) {
        } catch (...) {
            std::abort();  // only Permit::Error may leave the verification
        }
    }
    try {
        std::string bytes = Permit::DecodeBase64Url(input);
        if (Permit::EncodeBase64Url(bytes) != input) std::abort();
    } catch (const Permit::Error&) {
    }
    return 0;
}
