// The one request layer of the shell's directory calls: builders on the shared HTTP client with
// the headers the service expects, the send, and the readers that turn a reply into the
// expected record or a Problem.
//
// Calling order: request (or authed_post), then with_install_id and with_json_body as needed,
// send, then read_reply (or read_problem when the caller looks at the status first).
#pragma once

#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "directory/credential_store.h"
#include "directory/problem.h"
#include "lib/http.h"
#include "lib/result.h"
#include "lib/strict_json.h"

namespace directory {

using lib::http::Request;
using lib::http::Response;

// A request on the shared client with "accept-language" ("ru" or "en"); the shared client's
// creation error as a Problem.
lib::Result<Request, Problem> request(const std::string& method, const std::string& url);
// "korvat-install" with the install id when there is one; an id that is no valid header value
// puts the request into its error state.
Request& with_install_id(Request& request, Credentials& credentials);
// The value as compact JSON (members by name) and "content-type: application/json" unless the
// request has a content type.
Request& with_json_body(Request& request, const nlohmann::json& body);
// "authorization: Bearer " + token, marked sensitive.
Request& with_bearer(Request& request, const std::string& access_token);
// POST with the install id, the JSON body and the bearer token.
lib::Result<Request, Problem> authed_post(Credentials& credentials, const std::string& url,
                                         const nlohmann::json& body, const std::string& access_token);

// Code "network", "could not reach the directory: {}", status 0.
Problem network_problem(const lib::http::Error& error);
// Sends on the shared client; no reply is the network problem.
lib::Result<Response, Problem> send(const Request& request, std::stop_token stop = {});

// A failure reply read as a Problem.
Problem read_problem(const Response& reply);

// A 2xx reply read as the record T (T::read(const nlohmann::json&) -> Result<T>), else the
// reply's Problem.
template <class T>
lib::Result<T, Problem> read_reply(const Response& reply) {
    if (reply.status < 200 || reply.status > 299) return lib::fail(read_problem(reply));
    auto text = reply.text();
    if (!text) return lib::fail(Problem::from_message("could not read the reply: " + text.error()));
    auto value = lib::json::parse_strict(text.value());
    if (!value) return lib::fail(Problem::from_message("unexpected reply from the directory: " + value.error()));
    auto record = T::read(value.value());
    if (!record) return lib::fail(Problem::from_message("unexpected reply from the directory: " + record.error()));
    return std::move(record).value();
}

}  // namespace directory
