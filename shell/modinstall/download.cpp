/*
 * Streams one release over HTTPS into a partial file and tells the interface how far it is. The
 * client's send drives two callbacks: begin opens the file and settles the expected total, and
 * chunk counts, checks, feeds and writes the bytes. Both leave their reason in `failure` and
 * return false to end the transfer. Once send is back, the function picks the error to report, or
 * flushes the file and compares its length with the release's size.
 */
#include "modinstall/download.h"

#include <charconv>
#include <exception>
#include <optional>

#include "directory/problem.h"
#include "lib/shared_client.h"
#include "modinstall/mod_result.h"
#include "modinstall/release.h"
#include "modinstall/user_folder.h"
#include "platform/file.h"
#include "platform/output_file.h"
#include "update/timings.h"

namespace modinstall {
namespace {

// The exact length a reply states, when it states one.
std::optional<std::uint64_t> content_length(const lib::http::Response& head) {
    const std::string text = head.header("content-length");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number that fits: "12, 12" stops at the comma, and a sign or an
    // overflow is an error, so each of these counts as no stated length.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

lib::Result<lib::http::Client> download_client() {
    lib::http::ClientBuilder builder;
    const update::Timings waits = update::timings();
    builder.connect_timeout_ms = waits.download_connect_ms;
    builder.idle_timeout_ms = waits.download_read_ms;
    // A redirect may move the download to another host, but never off https: the signature
    // guards the bytes, not who sees that the player fetched them.
    builder.https_only = true;
    builder.max_redirects = 4;
    lib::with_user_agent(builder);
    auto client = builder.build();
    if (!client) return lib::fail("could not create an HTTP client: " + client.error());
    return client;
}

void discard_part(const std::filesystem::path& part) { (void)platform::RemoveFile(part); }

lib::Result<Received> download_to_part(lib::AppContext& app, const lib::http::Client& client,
                                            const PartDownload& job, std::stop_token stop) {
    const std::string part_text = path_text(job.part);
    platform::OutputFile file;
    bool began = false;
    std::optional<std::string> failure;  // the receiver's own reason for ending the transfer
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    std::uint64_t reported = 0;

    // The receiver runs inside libcurl's callbacks, which an exception must not cross.
    auto guarded = [&](auto&& step) {
        // Turns an exception into the same outcome as an ordinary refusal, a reason in `failure`
        // and false.
        try {
            return step();
        } catch (const std::exception& e) {
            failure = std::string("the download stopped: ") + e.what();
            return false;
        }
    };
    lib::http::BodyReceiver receiver;
    receiver.begin = [&](const lib::http::Response& head) { return guarded([&] {
        began = true;
        // The release's own size wins over the reply's header. With neither, total stays 0 and
        // kMaxModBytes alone limits the body.
        total = job.size != 0 ? job.size : content_length(head).value_or(0);
        if (int e = file.Open(job.part, false)) {
            failure = "could not create " + part_text + ": " + platform::SystemErrorText(e);
            return false;
        }
        emit_progress(app, "downloading", 0, total, job.detail);
        return true;
    }); };
    receiver.chunk = [&](std::string_view chunk) { return guarded([&] {
        received += chunk.size();
        // Checked before the chunk is written: a body longer than announced never reaches the
        // disk beyond the announced size.
        if (received > kMaxModBytes || (total != 0 && received > total)) {
            failure = "the download is larger than the release says";
            return false;
        }
        if (job.feed) job.feed(chunk);
        if (int e = file.Write(chunk)) {
            failure = "could not write " + part_text + ": " + platform::SystemErrorText(e);
            return false;
        }
        // With chunks of 100000 bytes the first report comes at 300000 and the next at 600000,
        // since the distance is taken from the last report.
        if (received - reported >= kProgressStep) {
            reported = received;
            emit_progress(app, "downloading", received, total, job.detail);
        }
        return true;
    }); };

    auto fail_after_start = [&](std::string text) -> lib::Result<Received> {
        // Closed before the removal, because Windows can refuse to delete a file that is still
        // open.
        file.Close();
        discard_part(job.part);
        return lib::fail(std::move(text));
    };

    lib::http::Request request("GET", job.url);
    auto reply = client.send(request, stop, receiver);
    // Looked at before the reply, so that the receiver's precise reason wins over the error send
    // gives for a transfer that was cut off.
    if (failure) return fail_after_start(*failure);
    if (!reply) {
        // Before begin has run, this call has not touched the partial file, so there is nothing to
        // remove.
        if (began) return fail_after_start("the download stopped: " + reply.error().text);
        return lib::fail("could not start the download: " + reply.error().text);
    }
    if (reply->status < 200 || reply->status > 299)
        return lib::fail("the download server returned " + directory::status_text(reply->status));
    if (int e = file.Sync()) return fail_after_start("could not finish " + part_text + ": " + platform::SystemErrorText(e));
    emit_progress(app, "downloading", received, total, job.detail);
    file.Close();
    // A body that is too long was stopped in chunk, so this catches one that ended early. A size
    // of 0 leaves nothing to compare with.
    if (job.size != 0 && received != job.size) {
        return fail_after_start("the download was " + std::to_string(received) + " bytes, the release says " +
                                std::to_string(job.size));
    }
    return Received{received, total};
}

}  // namespace modinstall
