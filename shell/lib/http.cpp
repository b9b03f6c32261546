/*
 * Sends checked HTTP requests through libcurl and turns what comes back into a Response or an
 * Error. ClientBuilder::build makes a client whose copies share one set of options and one
 * connection pool. Client::send_with loops over send_once, which runs one transfer per hop, and
 * builds the request for the next hop itself. While a transfer runs, the callbacks fill a Transfer
 * on send_once's stack with the headers, the body and the reason for an early end, and send_once
 * reads it once libcurl returns. A 2xx body goes to the receiver when there is one, otherwise into
 * Response::body.
 */
#include "lib/http.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/testing.h"

namespace lib::http {
namespace {

// Changes ASCII letters only, whatever the locale, so header names, hosts and character sets
// compare the same on every machine.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool same_name(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

std::mutex g_ca_mutex;
std::string g_ca_file;

// Returns a copy made under the lock, so a transfer keeps its path even when set_ca_file runs
// meanwhile.
std::string ca_file() {
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    return g_ca_file;
}

void global_init() {
    // Several threads may build clients at once; call_once makes the later ones wait until the
    // first has finished the initialisation.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one transfer's handle and header list, so every return path of send_once frees both.
// libcurl keeps only a pointer to the list, which therefore has to live until the transfer has
// ended.
struct CurlEasy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlEasy() {
        if (headers) curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

// What one transfer's callbacks share.
struct Transfer {
    CURL* handle = nullptr;
    // Null when the caller wants the whole body in response.body.
    const BodyReceiver* receiver = nullptr;
    bool receiving = false;  // the receiver has the answer's head and takes its body
    bool declined = false;
    std::uint64_t max_body = 0;
    int idle_timeout_ms = 0;
    std::stop_token stop;
    Response response;
    // This flag and the next two record why a callback ended the transfer. libcurl itself reports
    // just a write error or an abort, so send_once looks at them before the result code.
    bool too_large = false;
    bool stopped = false;
    bool idle = false;
    std::optional<std::string> failure;  // what a callback threw, caught before libcurl's frames
    // No real byte count equals -1, so the first progress call counts as a change and starts the
    // idle clock.
    curl_off_t last_progress = -1;
    std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// Hands the receiver the answer's head once, when the answer is one it takes.
bool begin_receiving(Transfer* t) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // True here means "carry on", not "received": receiving stays false, and take_body collects
    // the error or redirect page in response.body.
    if (!is_success(status)) return true;
    // Set before begin runs, so that the head is offered once, whatever begin answers.
    t->receiving = true;
    // send_once fills in the status only after the transfer, but begin needs it now, ahead of the
    // first chunk.
    t->response.status = static_cast<int>(status);
    if (t->receiver->begin && !t->receiver->begin(t->response)) {
        t->declined = true;
        return false;
    }
    return true;
}

// Routes each piece either to the receiver or into response.body. Returning anything other than
// the number of bytes offered makes libcurl end the transfer, so 0 is the way to refuse a piece.
size_t take_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->receiver) {
        if (!t->receiving && !t->declined && !begin_receiving(t)) return 0;
        if (t->receiving) {
            if (t->receiver->chunk && !t->receiver->chunk(std::string_view(data, n))) {
                t->declined = true;
                return 0;
            }
            return n;
        }
    }
    // Tested before appending, so the stored body never passes the cap: with a cap of 10 and 8
    // bytes held, a piece of 2 is taken and a piece of 3 ends the transfer.
    if (t->response.body.size() + n > t->max_body) {
        t->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    if (t->response.body.empty()) {
        // One allocation for an announced length (within the cap) instead of a run of growing
        // copies: a list of a few MB would otherwise be copied several times as it arrives.
        const std::string length = t->response.header("content-length");
        std::uint64_t announced = 0;
        // The number stops growing once it reaches the cap, which keeps a very long one from
        // overflowing. With a cap of 1000, "12345" goes 1, 12, 123, 1234 and stays there; 1234 is
        // over the cap, so nothing is reserved.
        for (char c : length) announced = c >= '0' && c <= '9' && announced < t->max_body ? announced * 10 + std::uint64_t(c - '0') : announced;
        if (announced > 0 && announced <= t->max_body) t->response.body.reserve(static_cast<std::size_t>(announced));
    }
    t->response.body.append(data, n);
    return n;
}

// Called by libcurl once per header line, with the line's ending still attached. The status line
// empties the list, so the headers left at the end belong to the last answer; the blank line that
// closes a head has no colon and is passed over.
size_t take_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        t->response.headers.clear();  // a new answer (after a 1xx) begins
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        std::size_t b = value.find_first_not_of(" \t");
        std::size_t e = value.find_last_not_of(" \t");
        // Trims blanks and tabs at both ends: for "  abc " b is 2 and e is 4, which gives 3
        // characters from position 2. A value of blanks alone has no such position and becomes
        // empty.
        value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
        t->response.headers.emplace_back(line.substr(0, colon), value);
    }
    return n;
}

// libcurl's callbacks are C frames that no exception may cross: what the code inside throws
// (a receiver's failure, memory) ends the transfer, and send answers it as the failure.
template <class Step>
auto guarded(void* user, decltype(std::declval<Step>()()) failed, Step&& step) noexcept {
    // The value for failure has the step's own return type, so one wrapper serves the size_t
    // callbacks, where 0 ends the transfer, and the bool step that send_once runs after it.
    try {
        return step();
    } catch (const std::exception& e) {
        static_cast<Transfer*>(user)->failure = e.what();
    } catch (...) {
        static_cast<Transfer*>(user)->failure = "unknown error";
    }
    return failed;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    return guarded(user, size_t{0}, [&] { return take_body(data, size, count, user); });
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    return guarded(user, size_t{0}, [&] { return take_header(data, size, count, user); });
}

// Called by libcurl at least once a second while a transfer runs, also while nothing arrives,
// which makes it the place for the stop and for the time-out between two reads.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) noexcept {
    (void)dltotal;
    (void)ultotal;
    auto* t = static_cast<Transfer*>(user);
    // Asked first, so a stop wins over an idle time-out that falls due in the same call. A result
    // other than 0 makes libcurl abort the transfer.
    if (t->stop.stop_requested()) {
        t->stopped = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    const curl_off_t progress = dlnow + ulnow;
    // Bytes sent and received count alike, so a long upload is not idle. With a limit of 5000 ms
    // and the last change at second 10, the first call at or after second 15 with the same sum
    // ends the transfer; waiting for the answer counts too.
    if (progress != t->last_progress) {
        t->last_progress = progress;
        t->last_change = now;
    } else if (t->idle_timeout_ms > 0 &&
               now - t->last_change >= std::chrono::milliseconds(t->idle_timeout_ms)) {
        t->idle = true;
        return 1;
    }
    return 0;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// "scheme://host:port" of an absolute address, in lower case, with the scheme's own port when
// none is given; empty when it does not parse (and so matches no origin).
std::string origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string origin;
    // They start as null because the chain below stops at its first failure, and curl_free accepts
    // null for the parts never fetched.
    char* parts[3] = {nullptr, nullptr, nullptr};
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &parts[0], 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &parts[1], 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &parts[2], CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = lower(parts[0]) + "://" + lower(parts[1]) + ":" + parts[2];
    for (char* part : parts) curl_free(part);
    curl_url_cleanup(u);
    return origin;
}

}  // namespace

}  // namespace lib::http
namespace lib::testing {
// Defined in this source because the path and its mutex are local to it. send_once reads the path
// for each transfer, so a change reaches clients that are already built.
void set_ca_file(const std::filesystem::path& file) {
    std::lock_guard<std::mutex> lock(http::g_ca_mutex);
    http::g_ca_file = file.string();
}
}  // namespace lib::testing
namespace lib::http {

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    // Together with letters and digits these are the characters HTTP allows in a header name:
    // "X-Request-Id" passes, while "X Id" and "X:Id" do not.
    static const std::string_view specials = "!#$%&'*+-.^_`|~";
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  specials.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    // An empty value passes; send_once has a special form for sending it.
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

Request::Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

Request& Request::header(const std::string& name, const std::string& value, bool sensitive) {
    // After an error further headers are ignored, so calls can be chained and the error looked at
    // once, in send_with.
    if (error_) return *this;
    if (!is_valid_header_name(name)) return fail("invalid header name");
    // The value itself is never put into the error: it may be a secret.
    if (!is_valid_header_value(value)) return fail("invalid value for the header " + name);
    // Any earlier header of this name goes first, so a name occurs at most once in the list and a
    // replaced header moves to its end.
    for (auto it = headers_.begin(); it != headers_.end();) {
        if (same_name(it->first, name)) it = headers_.erase(it);
        else ++it;
    }
    headers_.emplace_back(name, value);
    // The mark follows the latest call: setting a sensitive header again without the flag makes it
    // visible in describe() and lets it travel on redirects.
    if (sensitive) sensitive_.insert(lower(name));
    else sensitive_.erase(lower(name));
    return *this;
}

Request& Request::body(std::string text, bool secret) {
    body_ = std::move(text);
    secret_body_ = secret;
    return *this;
}

Request& Request::fail(std::string error) {
    if (!error_) error_ = std::move(error);
    return *this;
}

bool Request::has_header(const std::string& name) const {
    for (const auto& h : headers_)
        if (same_name(h.first, name)) return true;
    return false;
}

bool Request::is_sensitive(const std::string& name) const { return sensitive_.count(lower(name)) > 0; }

// The body is left out altogether, whether or not it is marked secret.
std::string Request::describe() const {
    std::string text = method_ + " " + url_;
    for (const auto& [name, value] : headers_) text += "\n" + name + ": " + (is_sensitive(name) ? "<hidden>" : value);
    return text;
}

std::string Response::header(const std::string& name) const {
    for (const auto& h : headers)
        if (same_name(h.first, name)) return h.second;
    return {};
}

namespace {

// The body's character set from the content type, lower case; "" when none is named.
std::string charset_of(const Response& response) {
    std::string type = lower(response.header("content-type"));
    std::string charset;
    if (auto at = type.find("charset="); at != std::string::npos) {
        // Skips the 8 characters of "charset=". For `text/html; charset="utf-8"; x=1` the rest is
        // cut at the semicolon to `"utf-8"`, and then the quotes come off. Without a separator the
        // cut keeps everything.
        charset = type.substr(at + 8);
        charset = charset.substr(0, charset.find_first_of("; \t"));
        // The size test matters for a lone quote, which is both first and last character: size() -
        // 2 would wrap round to a huge length.
        if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
            charset = charset.substr(1, charset.size() - 2);
    }
    return charset;
}

bool is_utf8_charset(const std::string& charset) {
    // US-ASCII is a subset of UTF-8, so such a body needs no conversion either.
    return charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii";
}

}  // namespace

Result<std::string> Response::take_text() {
    if (is_utf8_charset(charset_of(*this))) return std::move(body);
    // Conversion builds a new string, so in this case, and when the character set is refused, the
    // body stays where it is.
    return text();
}

Result<std::string> Response::text() const {
    const std::string charset = charset_of(*this);
    if (is_utf8_charset(charset)) return body;
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
        std::string out;
        for (char ch : body) {
            auto c = static_cast<unsigned char>(ch);
            if (c < 0x80) {
                out.push_back(ch);
            } else {
                // Latin-1 bytes equal the first 256 Unicode code points, so each one from 0x80 up
                // becomes two UTF-8 bytes: 0xe9 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
                out.push_back(static_cast<char>(0xc0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
            }
        }
        return out;
    }
    return fail("the reply's character set " + charset + " is not supported");
}

// The state that every copy of one client shares: its settings and libcurl's share object, which
// pools connections and name look-ups across the copies' transfers. TLS sessions are not shared:
// this libcurl (before 8.10) hands one OpenSSL session object to handshakes on two threads at
// once, and OpenSSL changes a TLS 1.3 session while it resumes it (a data race that the thread
// sanitizer shows with two directory requests side by side). A pooled connection keeps its own.
struct Client::Shared {
    ClientBuilder options;
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by libcurl's own number for it. libcurl may
    // hold one kind while it takes another, so a single mutex could block itself.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The clean-up calls the lock functions below once more. It runs in the destructor's body,
    // while the mutexes still exist, as members are destroyed after it.
    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
    // libcurl's callbacks: nothing may leave them by an exception, and a lock has no failure to
    // report, so a failing lock ends the program.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) noexcept {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

ClientBuilder& ClientBuilder::with_user_agent_text(const std::string& text) {
    if (!is_valid_header_value(text)) {
        if (!error) error = "invalid user agent";
    } else {
        // An invalid text leaves the earlier user agent in place, and the recorded error makes
        // build() fail.
        user_agent = text;
    }
    return *this;
}

Result<Client> ClientBuilder::build() const {
    if (error) return lib::fail(*error);
    global_init();
    auto shared = std::make_shared<Client::Shared>();
    // The client keeps its own copy, so changing the builder afterwards has no effect on clients
    // already built.
    shared->options = *this;
    shared->share = curl_share_init();
    if (!shared->share) return lib::fail("libcurl could not create a connection pool");
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Client::Shared::lock);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Client::Shared::unlock);
    // A plain pointer is enough: the object stays at its heap address while any copy of the client
    // holds it, and the share handle goes with it.
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS}) {
        if (curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) != CURLSHE_OK)
            return lib::fail("libcurl could not share its connections");
    }
    return Client(std::move(shared));
}

namespace {

// Performs exactly one exchange and follows nothing. On an answer, redirect_to receives the
// absolute address libcurl worked out from its Location header, or "" when there is none;
// send_with decides what to do with it.
Result<Response, Error> send_once(const ClientBuilder& o, CURLSH* share, const Request& request,
                                  std::stop_token stop, const BodyReceiver* receiver, std::string& redirect_to) {
    CurlEasy easy;
    if (!easy.handle) return lib::fail(Error{ErrorKind::Invalid, "libcurl could not start a request"});
    CURL* h = easy.handle;
    Transfer t;
    t.handle = h;
    t.receiver = receiver;
    t.max_body = o.max_body;
    t.idle_timeout_ms = o.idle_timeout_ms;
    t.stop = stop;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    // Keeps libcurl from using signals for its time-outs, which is required when transfers run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_URL, request.url().c_str());
    // Redirects are left to send_with, which applies the client's rules and drops sensitive
    // headers before anything goes to the next address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
    if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
    // Each hop is a transfer of its own, so this limit starts afresh after a redirect.
    if (o.total_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout_ms));
    if (o.connect_timeout_ms > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout_ms));
    const std::string ca = ca_file();
    // Without a file of its own the client trusts the system's roots: OpenSSL's default bundle
    // where there is one, and on Windows (which has none) the system store "ROOT", which libcurl
    // reads when asked and passes over elsewhere.
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    else curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    // Despite its name this switches the progress callback on. Without it on_progress would not
    // run, and neither the stop nor the idle time-out would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Larger reads for a streamed body: fewer callbacks per megabyte.
    if (receiver) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    const std::string& method = request.method();
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // Tells libcurl to expect no body. Merely changing the method's name to HEAD would leave
        // it waiting for the bytes that Content-Length announces.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // Setting the post fields below already makes the request a POST; for other methods, such
        // as PUT or DELETE, only the word in the request line is replaced.
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        // With an explicit size libcurl does not look for a terminating zero, so a body containing
        // zero bytes is sent whole. It does not copy the text either: the request must outlive
        // curl_easy_perform.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_text().size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body_text().c_str());
    }
    // No "Expect: 100-continue" pause before a body; no content type unless the caller sets one.
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    if (!request.has_header("content-type")) easy.headers = curl_slist_append(easy.headers, "Content-Type:");
    for (const auto& [name, value] : request.headers()) {
        // libcurl reads "Name:" with nothing after it as an order to leave the header out; "Name;"
        // is its form for sending a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

    CURLcode code = curl_easy_perform(h);
    // The callbacks' own reasons come before the result code, which would turn a stop or a passed
    // cap into a general transfer error. An exception comes first because its text says the most.
    if (t.failure) return lib::fail(Error{ErrorKind::Declined, "the transfer failed: " + *t.failure});
    if (t.stopped) return lib::fail(Error{ErrorKind::Stopped, "the request was stopped"});
    if (t.declined) return lib::fail(Error{ErrorKind::Declined, "the receiver ended the transfer"});
    if (t.too_large)
        return lib::fail(Error{ErrorKind::TooLarge, "the reply is larger than " + std::to_string(o.max_body) + " bytes"});
    if (t.idle)
        return lib::fail(Error{ErrorKind::Timeout, "nothing arrived for " + std::to_string(o.idle_timeout_ms) + " ms"});
    if (code != CURLE_OK) {
        // libcurl does not fill the buffer for every failure; the general text for the code then
        // takes its place.
        std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
        ErrorKind kind = ErrorKind::Transfer;
        // Name look-up, connection and TLS failures are grouped as Connect, since no request was
        // answered. Codes not listed stay Transfer.
        switch (code) {
        case CURLE_OPERATION_TIMEDOUT: kind = ErrorKind::Timeout; break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: kind = ErrorKind::Connect; break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: kind = ErrorKind::Invalid; break;
        default: break;
        }
        return lib::fail(Error{kind, text});
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    // The strings behind this pointer and the next belong to the handle, so they are copied before
    // easy releases it on return.
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    t.response.url = effective ? effective : request.url();
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    redirect_to = location ? location : "";
    // An empty 2xx body: the receiver still gets the head.
    if (receiver && !t.receiving && is_success(status) && !guarded(&t, false, [&] { return begin_receiving(&t); }))
        return lib::fail(t.failure ? Error{ErrorKind::Declined, "the transfer failed: " + *t.failure}
                                   : Error{ErrorKind::Declined, "the receiver ended the transfer"});
    return std::move(t.response);
}

}  // namespace

Result<Response, Error> Client::send(const Request& request, std::stop_token stop) const {
    return send_with(request, stop, nullptr);
}

Result<Response, Error> Client::send(const Request& request, std::stop_token stop, const BodyReceiver& receiver) const {
    return send_with(request, stop, &receiver);
}

Result<Response, Error> Client::send_with(const Request& request, std::stop_token stop,
                                          const BodyReceiver* receiver) const {
    // A request that carries a setter's error is refused here, before a handle is created.
    if (request.error()) return lib::fail(Error{ErrorKind::Invalid, *request.error()});
    const ClientBuilder& o = shared_->options;
    // Works on a copy, as each redirect replaces it while the caller's request stays unchanged.
    Request current = request;
    // hop counts the redirects already followed. With max_redirects = 2, hops 0 and 1 may each
    // lead on, and a further redirect at hop 2 is the error, so at most three requests go out.
    for (int hop = 0;; ++hop) {
        std::string redirect_to;
        auto answer = send_once(o, shared_->share, current, stop, receiver, redirect_to);
        // A failure, an ordinary answer, a redirect without a target, and any redirect when
        // following is switched off all go back as they are. A receiver has seen nothing of the
        // earlier hops, as they were not 2xx.
        if (!answer.ok() || o.max_redirects <= 0 || !is_redirect(answer->status) || redirect_to.empty())
            return answer;
        if (hop >= o.max_redirects)
            return lib::fail(Error{ErrorKind::Redirect, "more than " + std::to_string(o.max_redirects) + " redirects"});
        // libcurl would refuse such an address on the next hop too, but as an invalid request;
        // here the caller learns that a redirect was the cause.
        if (o.https_only && redirect_to.rfind("https://", 0) != 0)
            return lib::fail(Error{ErrorKind::Redirect, "a redirect away from https was refused"});
        // The rule gets the address of the present hop, not the one the caller first asked for.
        if (o.redirect_allowed && !o.redirect_allowed(current.url(), redirect_to))
            return lib::fail(Error{ErrorKind::Redirect, "a redirect was refused"});
        // 301, 302 and 303 turn a request with a body into a GET, as browsers do; 307 and 308
        // repeat it. Sensitive headers never travel on.
        std::string method = current.method();
        std::string body = current.body_text();
        // A PUT answered by 302 is repeated as a PUT with its body, while 303 turns it into a GET.
        // HEAD stays HEAD even on 303, so no body is fetched that the caller did not ask for.
        if (answer->status == 303 || ((answer->status == 301 || answer->status == 302) && method == "POST")) {
            method = method == "HEAD" ? "HEAD" : "GET";
            body.clear();
        }
        // A body dropped just above no longer restricts the target: a secret POST answered by 303
        // may go on to another origin, as its GET carries nothing secret.
        const bool secret = current.body_is_secret() && !body.empty();
        if (secret) {
            const std::string from = origin_of(current.url());
            // origin_of answers "" for an address it cannot parse, and two such addresses would
            // compare equal; an empty origin is therefore refused outright.
            if (from.empty() || from != origin_of(redirect_to))
                return lib::fail(Error{ErrorKind::Redirect, "a redirect to another origin was refused: the request's body is secret"});
        }
        Request next(method, redirect_to);
        for (const auto& [name, value] : current.headers()) {
            if (current.is_sensitive(name)) continue;
            // A content type without a body would describe nothing, so it goes along with the
            // body.
            if (body.empty() && same_name(name, "content-type")) continue;
            next.header(name, value);
        }
        // The secret mark is passed on, so the origin check applies at every later hop as well.
        next.body(body, secret);
        current = std::move(next);
    }
}

std::string reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Also covers gaps in the list, such as 306, and numbers that are no status at all, such as 0.
    default: return "";
    }
}

}  // namespace lib::http
