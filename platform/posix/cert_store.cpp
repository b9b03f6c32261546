/*
 * Supplies no root certificates here: the returned list is always empty.
 */
#include "platform/cert_store.h"

namespace platform {

std::vector<std::string> SystemRootCertificates() { return {}; }

}  // namespace platform
