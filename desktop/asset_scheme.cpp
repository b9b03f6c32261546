/*
 * Answers the web view's requests for the application's own pages. WebKit hands each request to
 * on_request with the registered object as user data; serve checks the origin and looks the path
 * up in the asset source. Both outcomes, page or 404, leave through respond, which attaches the
 * policy and the other headers.
 */
#include "asset_scheme.h"

#include <string_view>

#include "desktop/program.h"

namespace desktop {

namespace {

void respond(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& mime,
             std::string body, const std::string& policy) {
    // Read before the move below, which leaves body without its content.
    const gsize size = body.size();
    // The body moves to the heap because WebKit may read the stream after this function has
    // returned. The GBytes owns the string and deletes it when its last reference goes; the
    // g_autoptr variables drop just the references held here.
    auto* bytes = new std::string(std::move(body));
    g_autoptr(GBytes) data = g_bytes_new_with_free_func(
        bytes->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(data);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    // With headers of our own the response takes its type from them, not from the call above.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // Holds the web view to the declared type, so a script served with a wrong mime is refused
    // instead of guessed at.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

AssetScheme::AssetScheme(std::shared_ptr<const AssetSource> assets, std::string content_security_policy)
    : assets_(std::move(assets)), policy_(std::move(content_security_policy)) {}

void AssetScheme::register_on(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kAssetScheme, &AssetScheme::on_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

void AssetScheme::on_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<const AssetScheme*>(self)->serve(request);
}

void AssetScheme::serve(WebKitURISchemeRequest* request) const {
    // Only the one host of the own origin serves pages; any other is no page of ours.
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(kOwnOrigin) + "/";
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    std::string path = path_text ? path_text : "";
    if (uri.substr(0, prefix.size()) != prefix || path.empty() || path[0] != '/') {
        respond(request, 404, "Not Found", "text/plain", "not found", policy_);
        return;
    }
    // Rewritten before the lookup, so that the asset and its policy below are both asked for under
    // /index.html.
    if (path == "/") path = "/index.html";
    std::optional<Asset> asset = assets_ ? assets_->lookup(path) : std::nullopt;
    if (!asset) {
        respond(request, 404, "Not Found", "text/plain", "not found", policy_);
        return;
    }
    // The source may add its page's script hashes to the policy; the 404 answers carry policy_
    // unchanged.
    respond(request, 200, "OK", asset->mime, std::move(asset->bytes),
            assets_->content_security_policy(path, policy_));
}

}  // namespace desktop
