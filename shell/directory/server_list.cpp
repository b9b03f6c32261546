/*
 * Fetches the server list with a conditional GET and hands it to the front end as raw text. The
 * command passes the caller's tag to server_list, which gathers the headers, then either stops at
 * a 304 or cuts the items text out of the body; to_json moves that text into the answer. An answer
 * without a list therefore means that the caller's own copy still holds.
 */
#include "directory/server_list.h"

#include "directory/base_url.h"
#include "directory/request.h"
#include "lib/commands.h"
#include "lib/raw_json.h"
#include "lib/text.h"

namespace directory {
namespace {

lib::CommandAnswer server_list_command(lib::Invocation& call) {
    std::optional<std::string> etag = call.optional_text("etag");
    auto answer = server_list(etag, call.stop());
    if (!answer) return command_error(std::move(answer).error());
    return std::move(answer).value().to_json();
}

const lib::CommandRegistration kRegistration{"server_list", lib::CommandKind::Async, &server_list_command};

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json ServerListAnswer::to_json() && {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // A missing list leaves the key out, unlike the tag and the country, which are written as
    // null.
    if (list) o["list"] = lib::json::raw_json(std::move(*list));
    o["etag"] = text_or_null(etag);
    o["viewer_country"] = text_or_null(viewer_country);
    o["directory"] = directory;
    return o;
}

std::optional<std::string> clean_header(const lib::http::Response& reply, const std::string& name) {
    const std::string value = reply.header(name);
    // Checked before trimming, so a forbidden character at either end rejects the value even if
    // trimming would have removed it.
    if (!lib::http::is_valid_header_value(value)) return std::nullopt;
    std::string trimmed = lib::trim_unicode_white(value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

lib::Result<ServerListAnswer, Problem> server_list(const std::optional<std::string>& etag, std::stop_token stop) {
    ServerListAnswer answer;
    answer.directory = base_url();
    auto built = request("GET", answer.directory + "/v1/servers");
    if (!built) return lib::fail(built.error());
    // The caller's tag goes out exactly as it gave it; one that is no header text fails the send.
    if (etag && !etag->empty()) built->header("if-none-match", *etag);
    auto reply = send(built.value(), stop);
    if (!reply) return lib::fail(reply.error());
    // Both headers are read before the status is looked at, because the 304 answer returns them
    // too.
    answer.etag = clean_header(reply.value(), "etag");
    answer.viewer_country = clean_header(reply.value(), "x-korvat-viewer-country");
    if (reply->status == 304) {
        // When a 304 comes without a usable tag, the caller's own is still current and is handed
        // back for the next request.
        if (!answer.etag) answer.etag = etag;
        return answer;
    }
    if (reply->status < 200 || reply->status > 299) return lib::fail(read_problem(reply.value()));
    auto text = reply->take_text();
    if (!text) return lib::fail(Problem::from_message("could not read the reply: " + text.error()));
    auto items = lib::json::member_text(text.value(), "items");
    if (!items) return lib::fail(Problem::from_message("unexpected reply from the directory: " + items.error()));
    // The items are cut out of the body in place: a list of some MB is not copied again.
    std::string& body = text.value();
    // The items text is a view into body, so its offset is taken before body changes, and the tail
    // is cut before the front so that the offset still holds. For {"items":[1,2]} start is 9: the
    // resize to 14 drops the last brace, the erase drops the first 9 characters, and [1,2]
    // remains.
    const std::size_t start = static_cast<std::size_t>(items.value().data() - body.data());
    body.resize(start + items.value().size());
    body.erase(0, start);
    answer.list = std::move(body);
    return answer;
}

}  // namespace directory
