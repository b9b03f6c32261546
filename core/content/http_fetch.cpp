#include "content/http_client.h"

namespace Http {

bool Fetch(const Request& request, Response& response, std::string& error) {
    (void)request;
    (void)response;
    error = "not implemented yet";
    return false;
}

}  // namespace Http
