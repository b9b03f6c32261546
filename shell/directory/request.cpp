/*
 * Builds the directory's HTTP requests, sends them and turns failures into Problems. Builder steps
 * change the request in place and record a fault inside it instead of returning one, so a chain
 * can run to its end and the fault comes out at the send. A reply of any status counts as a
 * successful send, so callers must check the status themselves or use read_reply.
 */
#include "directory/request.h"

#include "directory/language.h"
#include "lib/shared_client.h"

namespace directory {

lib::Result<Request, Problem> request(const std::string& method, const std::string& url) {
    auto client = lib::shared_http_client();
    // The client is fetched here only to report its creation error early; the request does not use
    // it, and send fetches it again.
    if (!client) return lib::fail(Problem::from_message(client.error()));
    Request r(method, url);
    r.header("accept-language", request_language());
    return r;
}

Request& with_install_id(Request& request, Credentials& credentials) {
    std::optional<std::string> id = credentials.install_id();
    // A request that already failed is left alone, so its first fault is the one reported.
    if (!id || request.error()) return request;
    return request.header("korvat-install", *id);
}

Request& with_json_body(Request& request, const nlohmann::json& body) {
    if (request.error()) return request;
    std::string text;
    // dump throws on text that is not valid UTF-8; the exception ends here as the request's error.
    try {
        text = body.dump();
    } catch (const nlohmann::json::exception& e) {
        return request.fail(std::string("the request body cannot be written: ") + e.what());
    }
    if (!request.has_header("content-type")) request.header("content-type", "application/json");
    // Every body sent to the directory holds a token, a device code or the install id.
    return request.body(std::move(text), /*secret=*/true);
}

Request& with_bearer(Request& request, const std::string& access_token) {
    return request.header("authorization", "Bearer " + access_token, /*sensitive=*/true);
}

lib::Result<Request, Problem> authed_post(Credentials& credentials, const std::string& url,
                                         const nlohmann::json& body, const std::string& access_token) {
    auto r = request("POST", url);
    if (!r) return r;
    with_install_id(r.value(), credentials);
    with_json_body(r.value(), body);
    with_bearer(r.value(), access_token);
    return r;
}

Problem network_problem(const lib::http::Error& error) {
    Problem p = Problem::from_message("could not reach the directory: " + error.text);
    // The status stays 0, so neither 401 test matches and a lost connection does not count as an
    // ended sign-in.
    p.code = "network";
    return p;
}

lib::Result<Response, Problem> send(const Request& request, std::stop_token stop) {
    auto client = lib::shared_http_client();
    if (!client) return lib::fail(Problem::from_message(client.error()));
    auto reply = client->send(request, stop);
    if (!reply) return lib::fail(network_problem(reply.error()));
    return std::move(reply).value();
}

Problem read_problem(const Response& reply) {
    auto text = reply.text();
    return Problem::from_reply(reply.status, text ? text.value() : std::string());
}

}  // namespace directory
