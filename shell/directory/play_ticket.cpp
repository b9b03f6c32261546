/*
 * Asks the service for a play ticket for one server and hands the reply on to the front end.
 * play_ticket builds the body once and then takes one of two paths: a guest's request goes out
 * with the install id and no access token, while a signed-in player's carries the token and may be
 * sent a second time after a refresh. Errors come back as Problem values, which the command
 * handler converts.
 */
#include "directory/play_ticket.h"

#include "directory/base_url.h"
#include "directory/request.h"
#include "lib/commands.h"
#include "lib/strict_json.h"
#include "lib/text.h"

namespace directory {
namespace {

lib::Result<PlayTicket, Problem> send_for_ticket(const Request& request, std::stop_token stop) {
    auto reply = send(request, stop);
    if (!reply) return lib::fail(reply.error());
    return read_reply<PlayTicket>(reply.value());
}

lib::CommandAnswer play_ticket_command(lib::Invocation& call) {
    auto state = session_state(call);
    std::optional<std::string> host_id = call.optional_text("hostId");
    std::string host_addr = call.text("hostAddr");
    bool guest = call.boolean("guest");
    auto ticket = play_ticket(*state, host_id, host_addr, guest, call.stop());
    if (!ticket) return command_error(std::move(ticket).error());
    return ticket->to_json();
}

const lib::CommandRegistration kRegistration{"play_ticket", lib::CommandKind::Async, &play_ticket_command};

}  // namespace

lib::Result<PlayTicket> PlayTicket::read(const nlohmann::json& value) {
    lib::json::RecordReader r(value, {"ticket", "name", "as"});
    PlayTicket t;
    t.ticket = r.text("ticket");
    t.name = r.text("name");
    t.as = r.text("as");
    if (!r.ok()) return lib::fail(*r.error());
    return t;
}

nlohmann::ordered_json PlayTicket::to_json() const {
    nlohmann::ordered_json o;
    o["ticket"] = ticket;
    o["name"] = name;
    o["as"] = as;
    return o;
}

nlohmann::json ticket_request_body(const std::optional<std::string>& host_id, const std::string& host_addr) {
    // A blank id counts as none: "  " with the address "a:1" gives {"server": {"address": "a:1"}}.
    // An id of " h1 " is sent as "h1", and the address is then left out.
    std::string id = host_id ? lib::trim_unicode_white(*host_id) : std::string();
    // The doubled braces matter: nlohmann reads a list of pairs that begin with text as an object,
    // whereas a lone {"host_id", id} would become an array of two texts.
    if (!id.empty()) return {{"server", {{"host_id", id}}}};
    return {{"server", {{"address", lib::trim_unicode_white(host_addr)}}}};
}

lib::Result<PlayTicket, Problem> play_ticket(Directory& directory, const std::optional<std::string>& host_id,
                                             const std::string& host_addr, bool guest, std::stop_token stop) {
    const std::string base = base_url();
    const std::string url = base + "/v1/play/tickets";
    const nlohmann::json body = ticket_request_body(host_id, host_addr);
    // A guest needs no sign-in, so this path asks for no token and has no retry: a 401 goes to
    // read_reply like any other status.
    if (guest) {
        auto built = request("POST", url);
        if (!built) return lib::fail(built.error());
        with_install_id(built.value(), directory.credentials());
        with_json_body(built.value(), body);
        return send_for_ticket(built.value(), stop);
    }
    auto token = access_token(directory, base, stop);
    if (!token) return lib::fail(token.error());
    auto built = authed_post(directory.credentials(), url, body, token.value());
    if (!built) return lib::fail(built.error());
    auto reply = send(built.value(), stop);
    if (!reply) return lib::fail(reply.error());
    if (reply->status != 401) return read_reply<PlayTicket>(reply.value());
    Problem refused = read_problem(reply.value());
    // A 401 that a new token would not cure is answered as it stands, without a refresh.
    if (!refused.wants_refresh()) return lib::fail(std::move(refused));
    // One refresh, naming the refused token so that a token another command stored meanwhile
    // is taken instead; the second answer is final.
    auto fresh = refreshed_access_token(directory, base, token.value(), stop);
    if (!fresh) return lib::fail(fresh.error());
    // The token is part of the request, so the retry is built anew; the address and the body are
    // the same as before.
    auto retry = authed_post(directory.credentials(), url, body, fresh.value());
    if (!retry) return lib::fail(retry.error());
    return send_for_ticket(retry.value(), stop);
}

}  // namespace directory
