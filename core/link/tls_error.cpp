/*
 * Turns OpenSSL's per-thread error queue into message text, leaving the queue empty for the next
 * TLS call.
 */
#include "link/tls_error.h"

#include <openssl/err.h>

namespace Tls {

std::string LastErrorText() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "connection closed";
    char text[256] = {0};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace Tls
