/*
 * Carries a request through its redirects. Each hop is one Exchange on a fresh connection, and
 * changes to method, body and headers are made on a private copy, so they last for the later hops
 * while the caller's request stays as it was.
 */
#include "content/http_client.h"
#include "content/https_transport.h"
#include "base/text.h"

namespace Http {
namespace {

bool SameOrigin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && ToLowerAscii(a.host) == ToLowerAscii(b.host) && a.port == b.port;
}

}  // namespace

bool Fetch(const Request& request, Response& response, std::string& error) {
    Request copy = request;
    std::string current = copy.url;
    int followed = 0;
    for (;;) {
        Url url;
        if (!ParseUrl(current, url)) {
            error = "not a usable URL: " + current;
            return false;
        }
        // Filled per hop and moved out only at the end, which leaves the caller's response
        // untouched on failure.
        Response answer;
        if (!Connection::Exchange(copy, url, answer, error)) return false;

        const std::string location = answer.Header("location");
        // A POST answered with 307 is handed back as it is, while a 303 is followed for any
        // method.
        const bool followable = IsRedirectStatus(answer.status) && !location.empty() &&
                                (copy.method == "GET" || copy.method == "HEAD" || answer.status == 303);
        if (!followable) {
            answer.url = current;
            response = std::move(answer);
            return true;
        }
        // With a limit of 5, the sixth redirect fails.
        if (followed >= copy.max_redirects) {
            error = "too many redirects (last: " + current + ")";
            return false;
        }
        const std::string next = ResolveLocation(url, location);
        Url next_url;
        if (!ParseUrl(next, next_url)) {
            error = "redirected to an unusable URL: " + next;
            return false;
        }
        if (url.scheme == "https" && next_url.scheme != "https") {
            error = "refusing a redirect from https to http (" + next + ")";
            return false;
        }
        // Once dropped, the headers stay away, even if a later hop returns to the first origin.
        if (!SameOrigin(url, next_url)) DropCredentialHeaders(copy.headers);
        if (answer.status == 303) {
            copy.method = "GET";
            copy.body.clear();
        }
        current = next;
        ++followed;
    }
}

}  // namespace Http
