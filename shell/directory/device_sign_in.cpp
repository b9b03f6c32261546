/*
 * Runs a browser sign-in whose steps share one piece of state, the pending device code in the
 * session. auth_device_start obtains a code and stores it, auth_device_poll sends it and turns the
 * reply into a status or an error, and auth_device_cancel drops it. The network calls are made
 * outside with_session, so the code can change while a poll is under way. For that reason a poll
 * clears the code only if it is still the one it sent, and approve keeps the tokens only when that
 * succeeds.
 */
#include "directory/device_sign_in.h"

#include "directory/account.h"
#include "directory/base_url.h"
#include "directory/request.h"
#include "directory/sign_out.h"
#include "lib/commands.h"
#include "lib/folders.h"
#include "lib/interface_log.h"
#include "lib/strict_json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/known_folders.h"

namespace directory {
namespace {

constexpr std::size_t kMaxLabel = 80;

lib::CommandAnswer start_command(lib::Invocation& call) {
    auto state = session_state(call);
    const std::string label = device_label(&platform::GetEnvironment, lib::app_version(call.app()));
    auto view = auth_device_start(*state, label, call.stop());
    if (!view) return command_error(std::move(view).error());
    return view->to_json();
}

lib::CommandAnswer poll_command(lib::Invocation& call) {
    auto state = session_state(call);
    auto answer = auth_device_poll(*state, call.stop());
    if (!answer) return command_error(std::move(answer).error());
    return answer->to_json();
}

lib::CommandAnswer cancel_command(lib::Invocation& call) {
    auto state = session_state(call);
    auth_device_cancel(*state);
    // A default-constructed ordered_json is JSON null: cancelling has nothing to report.
    return nlohmann::ordered_json();
}

const lib::CommandRegistration kStart{"auth_device_start", lib::CommandKind::Async, &start_command};
const lib::CommandRegistration kPoll{"auth_device_poll", lib::CommandKind::Async, &poll_command};
// Sync, because cancelling only clears a field in memory; the two commands above wait for the
// network.
const lib::CommandRegistration kCancel{"auth_device_cancel", lib::CommandKind::Sync, &cancel_command};

// A host name from the environment: valid UTF-8, its control characters dropped (a line break or
// an escape sequence would otherwise reach the page that shows the label), trimmed, not empty.
std::optional<std::string> host_name(const std::optional<std::string>& value) {
    if (!value || !common::is_valid_utf8(*value)) return std::nullopt;
    std::string kept;
    for (std::size_t at = 0; at < value->size();) {
        // decode_utf8 moves `at` past one code point, so the bytes from `start` to `at` are
        // exactly that character and are kept or dropped whole. "PC", a line break and "1" become
        // "PC1".
        std::size_t start = at;
        if (!common::is_unicode_control(common::decode_utf8(*value, at))) kept.append(*value, start, at - start);
    }
    std::string_view trimmed = common::trim_unicode_white(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    // The count rises once per decoded character, not per byte: a two-byte letter such as "é"
    // counts as 1.
    for (std::size_t at = 0; at < text.size(); ++n) common::decode_utf8(text, at);
    return n;
}

lib::Result<Request, Problem> device_request(Directory& directory, const std::string& url, const nlohmann::json& body) {
    auto built = request("POST", url);
    if (!built) return built;
    // The request carries the install id but no bearer token, as there is no sign-in yet to take
    // one from.
    with_install_id(built.value(), directory.credentials());
    with_json_body(built.value(), body);
    return built;
}

// The approving reply: stored only while the polled code is still the pending one; otherwise the
// sign-in that the service has just issued is ended there. The refresh lock is held across the
// compare-and-clear and the storing (or the sign-out), so that a sign-out or a refresh cannot run
// in between.
lib::Result<PollAnswer, Problem> approve(Directory& directory, const std::string& base, const std::string& code,
                                         SessionTokens tokens, std::stop_token stop) {
    ::Directory::RefreshLock::Guard guard(directory.refresh_lock(), [&stop] { return stop.stop_requested(); });
    // The guard is given a callback that reports a stop request, and it may come back without the
    // lock. Nothing may be stored then, so the code is dropped and the poll ends as cancelled.
    if (!guard.held()) {
        clear_pending_device_code(directory, code);
        return lib::fail(cancelled_problem());
    }
    // False means that a cancel or a newer start came while the reply was on its way. If code A
    // was polled and B is now pending, the comparison fails, B stays pending and the tokens for A
    // are not stored.
    if (!clear_pending_device_code(directory, code)) {
        lib::append_interface_log("[directory] a browser sign-in was approved after it was cancelled; ending it");
        // `tokens` is still whole here, since it is moved from only further down. The result of
        // the logout is not looked at; the caller gets the same cancelled answer either way.
        logout(base, tokens.refresh_token, stop);
        return lib::fail(cancelled_problem());
    }
    // The code is already cleared at this point, so when the tokens cannot be kept the player has
    // to start a new sign-in.
    auto sign_in = directory.accept_tokens(std::move(tokens));
    if (!sign_in) {
        lib::append_interface_log("[directory] the browser sign-in could not be kept: " + sign_in.error().message);
        return lib::fail(std::move(sign_in).error());
    }
    lib::append_interface_log("[directory] signed in through the browser");
    PollAnswer answer;
    answer.status = PollStatus::Approved;
    answer.account = sign_in->account;
    return answer;
}

}  // namespace

lib::Result<DeviceStartReply> DeviceStartReply::read(const nlohmann::json& value) {
    lib::json::RecordReader r(value);
    DeviceStartReply d;
    d.device_code = r.text("device_code");
    d.user_code = r.text("user_code");
    d.verification_uri = r.text("verification_uri");
    d.verification_uri_complete = r.optional_text("verification_uri_complete");
    d.expires_in = r.optional_u64("expires_in");
    d.interval = r.optional_u64("interval");
    // The two codes and verification_uri are required. The optional members may be absent, and
    // auth_device_start fills in for them.
    if (!r.ok()) return lib::fail(*r.error());
    return d;
}

nlohmann::ordered_json DeviceStartView::to_json() const {
    nlohmann::ordered_json o;
    o["user_code"] = user_code;
    o["verification_uri"] = verification_uri;
    o["verification_uri_complete"] = verification_uri_complete;
    o["expires_in"] = expires_in;
    o["interval"] = interval;
    return o;
}

nlohmann::ordered_json PollAnswer::to_json() const {
    // Indexed by the value of PollStatus, so the names must stay in the order of the enumerators,
    // and a new status needs an entry here.
    static const char* kNames[] = {"pending", "slow_down", "expired", "denied", "approved"};
    nlohmann::ordered_json o;
    o["status"] = kNames[static_cast<int>(status)];
    if (status == PollStatus::Approved && account) o["account"] = account_json(*account);
    return o;
}

Problem cancelled_problem() {
    Problem p = Problem::from_message("the browser sign-in was cancelled");
    p.code = "cancelled";
    return p;
}

std::string device_label(const Environment& environment, const std::string& version) {
    std::optional<std::string> host = host_name(environment("COMPUTERNAME"));
    if (!host) host = host_name(environment("HOSTNAME"));
    if (!host) host = "this PC";
    const std::string suffix = " \xC2\xB7 Korvat launcher " + version;
    // The middle dot is two bytes but one code point, so with version "1.2.0" the suffix counts 24
    // and the host name may take 56. The comparison guards the unsigned subtraction: a suffix of
    // 80 or more gives 0 instead of wrapping to a huge number.
    const std::size_t room = kMaxLabel > code_points(suffix) ? kMaxLabel - code_points(suffix) : 0;
    return std::string(common::first_code_points(*host, room)) + suffix;
}

bool clear_pending_device_code(Directory& directory, const std::string& code) {
    return directory.with_session([&](SessionState& s) {
        // The comparison and the reset share one with_session call. Split in two, a start could
        // store its new code between them and have it wiped.
        if (!s.pending_device_code || *s.pending_device_code != code) return false;
        s.pending_device_code.reset();
        return true;
    });
}

lib::Result<DeviceStartView, Problem> auth_device_start(Directory& directory, const std::string& label,
                                                        std::stop_token stop) {
    const std::string base = base_url();
    // Written with its members by name, which is the order the service documents: client, label.
    auto built = device_request(directory, base + "/v1/device-authorizations", {{"client", "launcher"}, {"label", label}});
    if (!built) return lib::fail(built.error());
    auto reply = send(built.value(), stop);
    if (!reply) return lib::fail(reply.error());
    auto started = read_reply<DeviceStartReply>(reply.value());
    if (!started) return lib::fail(std::move(started).error());
    DeviceStartView view;
    view.user_code = started->user_code;
    view.verification_uri = started->verification_uri;
    const auto& complete = started->verification_uri_complete;
    // An absent or blank complete address falls back to the plain one, so the front end has an
    // address to open in both cases. One that is not blank is passed on as received, untrimmed.
    view.verification_uri_complete =
        complete && !common::trim_unicode_white(*complete).empty() ? *complete : started->verification_uri;
    // Zero is treated like an absent value, so the view keeps its defaults: an interval of 0 is
    // answered as 5, which keeps a front end that follows it from polling without a pause.
    if (started->expires_in && *started->expires_in != 0) view.expires_in = *started->expires_in;
    if (started->interval && *started->interval != 0) view.interval = *started->interval;
    // Stored only once the reply has been read in full, so a failed start leaves an earlier
    // pending code in place, and a successful one replaces it.
    directory.with_session([&](SessionState& s) { s.pending_device_code = started->device_code; });
    lib::append_interface_log("[directory] a browser sign-in was started");
    return view;
}

lib::Result<PollAnswer, Problem> auth_device_poll(Directory& directory, std::stop_token stop) {
    const std::string base = base_url();
    // A copy is taken, because the session may change during the request; the later steps compare
    // the session against this copy.
    std::optional<std::string> code = directory.with_session([](SessionState& s) { return s.pending_device_code; });
    if (!code) return lib::fail(Problem::from_message("no browser sign-in is waiting"));
    auto built = device_request(directory, base + "/v1/device-authorizations/token", {{"device_code", *code}});
    if (!built) return lib::fail(built.error());
    auto reply = send(built.value(), stop);
    // A failed transfer says nothing about the code, so it stays pending and the caller can poll
    // again.
    if (!reply) return lib::fail(reply.error());
    auto text = reply->text();
    if (!text) return lib::fail(network_problem({lib::http::ErrorKind::Transfer, text.error()}));
    if (reply->status >= 200 && reply->status <= 299) {
        auto value = lib::json::parse_strict(text.value());
        // A parse error is put into the same result type as a failed read, so that one branch
        // below handles both.
        auto tokens = value ? SessionTokens::read(value.value()) : lib::Result<SessionTokens>(lib::fail(value.error()));
        if (!tokens) {
            // The service has answered with success, but without usable tokens. The code is
            // dropped, and the next poll reports that no sign-in is waiting.
            clear_pending_device_code(directory, *code);
            return lib::fail(Problem::from_message("unexpected reply from the directory: " + tokens.error()));
        }
        return approve(directory, base, *code, std::move(tokens).value(), stop);
    }
    Problem problem = Problem::from_reply(reply->status, text.value());
    PollAnswer answer;
    // `answer` starts out as Pending, so nothing needs setting. This and slow_down are the two
    // problems that leave the code in place for another poll.
    if (problem.code == "authorization_pending") return answer;
    if (problem.code == "slow_down") {
        answer.status = PollStatus::SlowDown;
        return answer;
    }
    // Whatever the problem is from here on, this sign-in is over, so the code is cleared once,
    // ahead of the branches. A newer code stored meanwhile is left alone.
    clear_pending_device_code(directory, *code);
    if (problem.code == "expired_token" || problem.code == "invalid_grant") {
        answer.status = PollStatus::Expired;
        return answer;
    }
    if (problem.code == "access_denied") {
        answer.status = PollStatus::Denied;
        return answer;
    }
    return lib::fail(std::move(problem));
}

void auth_device_cancel(Directory& directory) {
    // A poll already under way is not interrupted; if it comes back approved, approve finds the
    // code gone and ends that sign-in.
    directory.with_session([](SessionState& s) { s.pending_device_code.reset(); });
}

}  // namespace directory
