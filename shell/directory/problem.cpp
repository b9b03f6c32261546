/*
 * Turns a failed call, whether an HTTP reply or a local fault, into one Problem, and turns that
 * into the JSON error a command answers with. A reply body goes through read_wire, which yields
 * either a fully checked record or nothing, and from_reply fills the gaps from the status. The two
 * 401 tests then let callers choose between refreshing and giving up the sign-in. Nothing here
 * keeps state between calls.
 */
#include "directory/problem.h"

#include "lib/http.h"
#include "lib/strict_json.h"
#include "lib/text.h"

namespace directory {
namespace {

bool is_blank(const std::optional<std::string>& text) { return !text || lib::is_blank(*text); }

// The service's problem reply as the shell reads it: every member optional, each of its exact
// type. A body that is not such an object (empty, not JSON, a member of the wrong type) leaves
// every member absent.
struct WireProblem {
    std::optional<std::string> code, detail, title, support_url, decision_id;
    std::optional<std::uint64_t> retry_after;
    std::optional<Ban> ban;
    std::optional<Maintenance> maintenance;
};

// The reader is asked for ok() only after the last member, so a wrong type anywhere discards the
// members already read. The nested ban and maintenance readers hold their own result and need
// their own check.
std::optional<WireProblem> read_wire(const std::string& body) {
    auto parsed = lib::json::parse_strict(body);
    if (!parsed || !parsed.value().is_object()) return std::nullopt;
    lib::json::RecordReader r(parsed.value());
    WireProblem w;
    w.code = r.optional_text("code");
    w.detail = r.optional_text("detail");
    w.title = r.optional_text("title");
    w.retry_after = r.optional_u64("retry_after");
    w.support_url = r.optional_text("support_url");
    w.decision_id = r.optional_text("decision_id");
    if (auto ban = r.optional_value("ban")) {
        if (!ban->is_object()) return std::nullopt;
        lib::json::RecordReader b(*ban);
        w.ban = Ban{b.optional_text("reason"), b.optional_text("until")};
        if (!b.ok()) return std::nullopt;
    }
    if (auto m = r.optional_value("maintenance")) {
        if (!m->is_object()) return std::nullopt;
        lib::json::RecordReader mr(*m);
        w.maintenance = Maintenance{mr.optional_text("since"), mr.optional_text("until")};
        if (!mr.ok()) return std::nullopt;
    }
    if (!r.ok()) return std::nullopt;
    return w;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nullptr; }

}  // namespace

Problem Problem::from_message(std::string message) {
    Problem p;
    p.message = std::move(message);
    return p;
}

std::string status_text(int status) {
    if (status < 100 || status > 999) return std::to_string(status);
    std::string phrase = lib::http::reason_phrase(status);
    return std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
}

Problem Problem::from_reply(int status, const std::string& body) {
    WireProblem w = read_wire(body).value_or(WireProblem{});
    Problem p;
    // Range-checked before narrowing: 65937 would otherwise wrap to 401 and could pass for a
    // refused token; here it becomes 0.
    p.status = static_cast<std::uint16_t>(status < 0 || status > 65535 ? 0 : status);
    p.code = w.code.value_or("");
    if (status == 404 && p.code.empty()) p.code = "not_found";
    // Detail is preferred to title, and blank text counts as absent: a detail of spaces with the
    // title "Busy" gives "Busy".
    if (!is_blank(w.detail)) p.message = lib::trim_unicode_white(*w.detail);
    else if (!is_blank(w.title)) p.message = lib::trim_unicode_white(*w.title);
    else p.message = "the directory returned " + status_text(status);
    p.retry_after = w.retry_after;
    if (!is_blank(w.support_url)) p.support_url = w.support_url;
    if (!is_blank(w.decision_id)) p.decision_id = w.decision_id;
    p.ban = w.ban;
    p.maintenance = w.maintenance;
    return p;
}

bool Problem::wants_refresh() const {
    return status == 401 && (code == "token_expired" || code == "session_expired" || code == "session_revoked");
}

Problem signed_out_problem() {
    Problem p = Problem::from_message("not signed in");
    // auth_restore looks for this code to answer with no account instead of an error.
    p.code = "signed_out";
    return p;
}

bool is_access_token_refused(const Problem& problem) { return problem.wants_refresh(); }

// Overlaps with wants_refresh on session_expired and session_revoked; token_expired is only there
// and token_invalid only here. refresh_tokens erases the stored sign-in on a yes, so a code added
// here signs the user out.
bool is_sign_in_ended(const Problem& problem) {
    return problem.status == 401 &&
           (problem.code == "token_invalid" || problem.code == "session_expired" || problem.code == "session_revoked");
}

nlohmann::json problem_json(const Problem& p) {
    nlohmann::json o = nlohmann::json::object();  // a sorted object: members by name
    o["code"] = p.code;
    o["message"] = p.message;
    o["status"] = p.status;
    // Each inner list of pairs becomes a JSON object. Inside it an absent member is written as
    // null, while an absent ban leaves out the whole key.
    if (p.ban) o["ban"] = {{"reason", text_or_null(p.ban->reason)}, {"until", text_or_null(p.ban->until)}};
    if (p.retry_after) o["retry_after"] = *p.retry_after;
    if (p.support_url) o["support_url"] = *p.support_url;
    if (p.decision_id) o["decision_id"] = *p.decision_id;
    if (p.maintenance)
        o["maintenance"] = {{"since", text_or_null(p.maintenance->since)}, {"until", text_or_null(p.maintenance->until)}};
    return o;
}

lib::CommandAnswer command_error(Problem problem) { return lib::fail(problem_json(problem)); }

}  // namespace directory
