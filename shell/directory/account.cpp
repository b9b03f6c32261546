/*
 * Fetches the signed-in account and turns the service's reply into the object a command answers.
 * The reply passes through three shapes: Me::read checks the JSON, Me::record flattens the result
 * into an AccountRecord, and account_json writes that record with absent values left out.
 * account_get drives the requests and asks a second time, with a refreshed token, when the first
 * one was refused. Errors travel upward as Problem values until the command handler converts them
 * with command_error.
 */
#include "directory/account.h"

#include "directory/base_url.h"
#include "directory/request.h"
#include "lib/commands.h"
#include "lib/strict_json.h"
#include "common/text.h"

namespace directory {
namespace {

lib::CommandAnswer account_get_command(lib::Invocation& call) {
    auto state = session_state(call);
    auto account = account_get(*state, call.stop());
    if (!account) return command_error(std::move(account).error());
    return account_json(account.value());
}

const lib::CommandRegistration kRegistration{"account_get", lib::CommandKind::Async, &account_get_command};

// A member that may be absent but not null ("null refused" in the reply's terms).
bool null_member(const nlohmann::json& value, const char* name, std::size_t index) {
    // A record may arrive as an object or as an array, where a member is known only by its
    // position, so `index` must match the order of the reader's field list. In [7, "ann", null]
    // index 2 is null and gives true; a missing key or a shorter array gives false. The contains
    // test must come first, because operator[] on a const object needs a key that exists.
    if (value.is_object()) return value.contains(name) && value[name].is_null();
    return value.is_array() && index < value.size() && value[index].is_null();
}

lib::Result<Warning> read_warning(const nlohmann::json& value) {
    static const char* kFields[] = {"reason", "created_at"};
    // Null is refused before the values are read, so "reason": null fails the warning, while a
    // warning without a reason is accepted and gets an empty text.
    for (std::size_t i = 0; i < 2; ++i)
        if (null_member(value, kFields[i], i)) return lib::fail(std::string("warning: `") + kFields[i] + "` is null");
    lib::json::RecordReader r(value, {"reason", "created_at"});
    Warning w;
    w.reason = r.optional_text("reason").value_or("");
    w.created_at = r.optional_text("created_at").value_or("");
    if (!r.ok()) return lib::fail("warning: " + *r.error());
    return w;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    // The comma goes in front of a name once `out` holds something: "admin" and "player" give
    // "admin,player", and an empty list gives an empty text.
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

lib::Result<AccountRecord, Problem> read_account(const Response& reply) {
    auto me = read_reply<Me>(reply);
    if (!me) return lib::fail(std::move(me).error());
    return me->record();
}

lib::Result<Response, Problem> ask(const std::string& url, const std::string& token, std::stop_token stop) {
    // The request is built anew for each try, so the retry carries only the fresh token and
    // nothing of the refused one.
    auto built = request("GET", url);
    if (!built) return lib::fail(built.error());
    with_bearer(built.value(), token);
    return send(built.value(), stop);
}

}  // namespace

lib::Result<Me> Me::read(const nlohmann::json& value) {
    static const char* kFields[] = {"account_id", "username", "roles", "profile", "created_at", "warnings"};
    // These are the positions of roles, profile and warnings in kFields, which must stay in step
    // with the reader's list below. The other three members are not tested for null here.
    for (std::size_t i : {2u, 3u, 5u})
        if (null_member(value, kFields[i], i)) return lib::fail(std::string("`") + kFields[i] + "` is null");
    lib::json::RecordReader r(value, {"account_id", "username", "roles", "profile", "created_at", "warnings"});
    Me me;
    me.account_id = r.i64("account_id");
    me.username = r.text("username");
    me.roles = r.optional_text_list("roles").value_or(std::vector<std::string>{});
    const nlohmann::json* profile = r.optional_value("profile");
    me.created_at = r.optional_text("created_at");
    const nlohmann::json* warnings = r.optional_value("warnings");
    // The getters above report nothing by themselves; this one check covers them all, and it has
    // to pass before the nested profile and warnings are looked into.
    if (!r.ok()) return lib::fail(*r.error());
    if (profile) {
        // Index 2 is the place of banner_color in the profile's own field list on the next line,
        // not in the account's.
        if (null_member(*profile, "banner_color", 2)) return lib::fail("profile: `banner_color` is null");
        lib::json::RecordReader p(*profile, {"avatar_url", "banner_url", "banner_color"});
        me.avatar_url = p.optional_text("avatar_url");
        me.banner_url = p.optional_text("banner_url");
        me.banner_color = p.optional_text("banner_color").value_or("");
        if (!p.ok()) return lib::fail("profile: " + *p.error());
    }
    if (warnings) {
        if (!warnings->is_array()) return lib::fail("`warnings` is not an array");
        for (const auto& w : *warnings) {
            auto warning = read_warning(w);
            // One unreadable warning fails the whole account; the list is not shortened silently.
            if (!warning) return lib::fail(warning.error());
            me.warnings.push_back(std::move(warning).value());
        }
    }
    return me;
}

AccountRecord Me::record() const {
    AccountRecord a;
    a.id = account_id;
    a.username = username;
    a.roles = join(roles);
    a.avatar_url = avatar_url;
    a.banner_url = banner_url;
    // A blank colour becomes an absent one, so account_json leaves the member out: "  red " is
    // stored as "red", and "   " is not stored. The view points into banner_color and is copied
    // before it is kept.
    std::string_view color = common::trim_unicode_white(banner_color);
    if (!color.empty()) a.banner_color = std::string(color);
    a.created_at = created_at;
    a.warnings = warnings;
    return a;
}

nlohmann::ordered_json account_json(const AccountRecord& account) {
    // ordered_json keeps the order of insertion, so the order of these assignments is the order in
    // the answer.
    nlohmann::ordered_json o;
    o["id"] = account.id;
    o["username"] = account.username;
    o["roles"] = account.roles;
    if (account.avatar_url) o["avatar_url"] = *account.avatar_url;
    if (account.banner_url) o["banner_url"] = *account.banner_url;
    if (account.banner_color) o["banner_color"] = *account.banner_color;
    if (account.created_at) o["created_at"] = *account.created_at;
    if (!account.warnings.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& w : account.warnings) {
            nlohmann::ordered_json item;
            item["reason"] = w.reason;
            item["created_at"] = w.created_at;
            list.push_back(std::move(item));
        }
        o["warnings"] = std::move(list);
    }
    return o;
}

lib::Result<AccountRecord, Problem> account_get(Directory& directory, std::stop_token stop) {
    const std::string base = base_url();
    const std::string url = base + "/v1/me";
    auto token = access_token(directory, base, stop);
    if (!token) return lib::fail(token.error());
    auto reply = ask(url, token.value(), stop);
    if (!reply) return lib::fail(reply.error());
    // Only a 401 can lead to a refresh. Any other status, errors included, goes straight to
    // read_account.
    if (reply->status != 401) return read_account(reply.value());
    Problem refused = read_problem(reply.value());
    // A 401 given for another reason is answered as it stands, without using up a refresh.
    if (!is_access_token_refused(refused)) return lib::fail(std::move(refused));
    // One refresh, naming the refused token; the second answer is final whatever it says.
    auto fresh = refreshed_access_token(directory, base, token.value(), stop);
    if (!fresh) return lib::fail(fresh.error());
    auto retry = ask(url, fresh.value(), stop);
    if (!retry) return lib::fail(retry.error());
    return read_account(retry.value());
}

}  // namespace directory
