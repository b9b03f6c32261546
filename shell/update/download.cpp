/*
 * Runs one update download from lookup to recorded installer. download_update holds the update
 * lock, finds the release and hands it to a single-use Download object; its run method prepares
 * the files, and transfer sends the request. While the body arrives, accept_head opens the partial
 * file and the hash pipe, then take_chunk writes and hashes each piece. The callbacks can only
 * answer false, so they leave their reason in failure_ for transfer to return. After that run
 * flushes, verifies and renames the file, and download_update saves the state before pruning.
 */
#include "update/download.h"

#include <memory>

#include "lib/commands.h"
#include "lib/strict_json.h"
#include "platform/file.h"
#include "platform/output_file.h"
#include "update/hash_pipe.h"
#include "update/lock.h"
#include "update/release.h"
#include "common/text.h"

namespace update {
namespace {

// The side file of a partial download holds its address and digest; anything longer is not one.
constexpr std::uint64_t kMaxSideFileBytes = 65536;

}  // namespace

// None means the side file cannot vouch for the partial bytes; run then starts from zero instead
// of failing.
std::optional<PartMeta> read_part_meta(const std::string& bytes) {
    auto value = lib::json::parse_strict(bytes);
    if (!value || (!value->is_object() && !value->is_array())) return std::nullopt;
    lib::json::RecordReader r(value.value(), {"url", "sha256"});
    PartMeta meta{r.text("url"), r.text("sha256")};
    if (!r.ok()) return std::nullopt;
    return meta;
}

std::string part_meta_text(const PartMeta& meta) {
    nlohmann::ordered_json out;
    out["url"] = meta.url;
    out["sha256"] = meta.sha256;
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw here.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A state without any record makes every finished installer a candidate for deletion, so the state
// passed in must already name the file to keep.
void prune_installers(const std::filesystem::path& dir, const UpdateState& state) {
    std::vector<std::string> keep;
    for (const auto* record : {&state.installed, &state.previous, &state.ready})
        if (*record) keep.push_back((*record)->file);
    std::vector<platform::DirEntry> entries;
    if (platform::ListFolder(dir, entries) != 0) return;
    auto ends_with = [](const std::string& s, const std::string& end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    for (const auto& entry : entries) {
        const std::string& name = entry.name;
        // 13 is the length of "Korvat-Setup-"; files with other names in the folder are left
        // alone.
        if (name.size() < 13 || name.rfind("Korvat-Setup-", 0) != 0) continue;
        if (ends_with(name, ".part") || ends_with(name, ".part.json")) continue;
        // A signature file shares the fate of its installer: the 8 characters of ".minisig" are
        // cut off before the name is looked up, so both stay or both go.
        const std::string compared = ends_with(name, ".minisig") ? name.substr(0, name.size() - 8) : name;
        if (std::find(keep.begin(), keep.end(), compared) == keep.end()) platform::RemoveFile(dir / name);
    }
}

void discard_partial(const std::filesystem::path& partial, const std::filesystem::path& side) {
    platform::RemoveFile(partial);
    platform::RemoveFile(side);
}

std::optional<std::string> write_error_text(const std::filesystem::path& path, int error) {
    if (error == 0) return std::nullopt;
    return "could not write " + path.string() + ": " + platform::SystemErrorText(error);
}

namespace {

// 256 KiB: progress events are spaced by bytes received, not by chunks, whose size the code does
// not control.
constexpr std::uint64_t kProgressStep = 262144;
// 8 MiB. Write-back starts when the quotient received_ / kWriteBackStep changes: a chunk that
// takes the count from 8,388,000 to 8,389,000 passes 8,388,608, so the quotient goes from 0 to 1.
constexpr std::uint64_t kWriteBackStep = 8ull << 20;

// The form used for storing and comparing digests, so that a change of case or surrounding space
// does not make a partial download look like another release's.
std::string normalised_sha(const std::string& text) { return ascii_lower(std::string(common::trim_unicode_white(text))); }

std::string status_text(int status) {
    std::string phrase = lib::http::reason_phrase(status);
    return std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
}

// Other 3xx answers, such as 304, are not followed; accept_head refuses them with their status.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Accepts tab and printable ASCII only. An empty value passes, so the caller still has to check
// the content.
bool plain_header_value(const std::string& value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// One run of the command past the lookup: the files, the transfer and the check.
class Download {
public:
    // All but the stop token are kept as references: the caller's objects must outlive this one.
    Download(lib::AppContext& app, const Updater& updater, const LauncherRelease& release, const std::string& branch,
             std::stop_token stop)
        : app_(app), updater_(updater), release_(release), branch_(branch), stop_(std::move(stop)) {}

    // Success: the installer is in place and "ready" was emitted. Failure: the failure text.
    lib::Result<CachedInstaller> run();

private:
    lib::Result<lib::Done> transfer(const ParsedUrl& url, const ReleaseSignature& signature);
    bool accept_head(const lib::http::Response& head, const ReleaseSignature& signature);
    bool take_chunk(std::string_view chunk);
    void emit(const std::string& phase, std::uint64_t received, std::uint64_t total, const std::string& detail) {
        emit_progress(app_, UpdateProgress{phase, release_.version, received, total, detail});
    }

    lib::AppContext& app_;
    const Updater& updater_;
    const LauncherRelease& release_;
    const std::string& branch_;
    std::stop_token stop_;

    std::filesystem::path partial_, side_;
    PartMeta meta_;
    // offset_ is the count of bytes kept from an earlier run, and received_ includes it. total_ is
    // the size the release states, not one the server reports.
    std::uint64_t offset_ = 0, received_ = 0, total_ = 0, last_reported_ = 0;
    // Opened by accept_head once the answer is accepted, then synced and closed by run.
    platform::OutputFile out_;
    // The receiver's callbacks run inside libcurl's C frames, which no exception may cross: a
    // failure there (a hashing thread that cannot start, memory) ends the transfer as a
    // failure of the download, with its update.log line and "error" event.
    template <class F>
    bool guarded(const char* what, F&& step) {
        // Returning false tells the transfer to stop; the text in failure_ is what the user
        // finally sees.
        try {
            return step();
        } catch (const std::exception& e) {
            failure_ = std::string(what) + ": " + e.what();
        } catch (...) {
            failure_ = std::string(what) + ": unknown error";
        }
        return false;
    }

    // Empty until accept_head has accepted an answer and found the key; take_chunk and the final
    // check rely on it being set.
    std::unique_ptr<HashPipe> hashes_;
    // Set as soon as accept_head is entered, even if it refuses. It separates "could not start"
    // from "stopped" in the error texts, and a redirect that is followed leaves it false.
    bool head_seen_ = false;
    std::optional<std::string> failure_;  // a failure met inside the transfer's callbacks
};

// The release, its address and its signing key are checked first, so a release that fails there
// touches neither disk nor network. Failures of the transfer mostly leave the partial file in
// place for the next run; a completed body that fails verification is removed.
lib::Result<CachedInstaller> Download::run() {
    if (auto ok = check_release(release_); !ok) return lib::fail(ok.error());
    auto url = check_download_url(release_.url, DownloadUrlPolicy{updater_.api_host, updater_.allow_loopback_plain});
    if (!url) return lib::fail(url.error());
    auto signature = require_channel_key(updater_.trusted_keys, release_.signature, branch_);
    if (!signature) return lib::fail(signature.error());

    const auto& dir = updater_.updates_dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return lib::fail("cannot create " + dir.string() + ": " + ec.message());

    const std::string file = installer_file_name(release_.version);
    const auto installer = dir / file;
    const CachedInstaller record{release_.version, branch_, file, normalised_sha(release_.sha256),
                                 std::string(common::trim_unicode_white(release_.signature))};
    total_ = release_.size;

    platform::FileStatus status;
    // An installer already in place is verified again before it is reused. If any of these tests
    // fails, the code goes on to download, and the final ReplaceFile puts the new file over it.
    if (platform::StatPath(installer, status, true) == 0 && status.is_regular &&
        verify_installer_file(installer, release_.sha256, signature.value(), release_.version, branch_,
                              updater_.trusted_keys)) {
        emit("ready", total_, total_, "Already downloaded");
        return record;
    }

    partial_ = dir / (file + ".part");
    side_ = dir / (file + ".part.json");
    meta_ = PartMeta{release_.url, record.sha256};
    std::string side_text;
    // The partial file counts only if its side file names the same address and digest. A release
    // published again under the same version with another digest therefore starts from zero.
    if (platform::ReadRegularFile(side_, kMaxSideFileBytes, side_text) == 0 && read_part_meta(side_text) == meta_) {
        platform::FileStatus part;
        offset_ = platform::StatPath(partial_, part) == 0 ? part.size : 0;
    }
    // With a total of 1000, a partial of 400 asks for "bytes=400-". One of 1000 or more leaves
    // nothing valid to ask for, so it starts over without a Range header.
    if (offset_ >= total_) offset_ = 0;

    if (auto sent = transfer(url.value(), signature.value()); !sent) return lib::fail(sent.error());

    // The flush comes before the length test, so that a short file is also on disk for a later
    // resume.
    if (int error = out_.Sync()) {
        out_.Close();
        return lib::fail("could not finish " + partial_.string() + ": " + platform::SystemErrorText(error));
    }
    out_.Close();
    if (received_ != total_)
        return lib::fail("the download stopped at " + std::to_string(received_) + " of " + std::to_string(total_) +
                         " bytes; it resumes on the next try");

    // The whole body is on disk; only now is the signature judged.
    emit("verifying", received_, received_, "Checking the signature");
    const ExpectedArtifact expected{"launcher", release_.version, branch_, file};
    auto checked = hashes_->finish(release_.sha256, expected);
    hashes_.reset();
    if (!checked) {
        // The prefix is the one HashPipe::finish puts before a hashing thread's own failure. That
        // says nothing about the bytes, so the files stay; any other error is a verdict on them
        // and drops both. The two texts must stay identical.
        if (checked.error().rfind("the check was interrupted: ", 0) != 0) discard_partial(partial_, side_);
        return lib::fail(checked.error());
    }
    // The final name appears only after the check has passed and out_ is closed, so an unfinished
    // body never stands under it.
    if (int error = platform::ReplaceFile(partial_, installer))
        return lib::fail("could not move the installer into place: " + platform::SystemErrorText(error));
    platform::RemoveFile(side_);
    (void)platform::WriteWholeFile(dir / (file + ".minisig"), signature->text);
    emit("ready", total_, total_, "Ready to install");
    return record;
}

lib::Result<lib::Done> Download::transfer(const ParsedUrl& first, const ReleaseSignature& signature) {
    std::string address = first.normalized;
    // Each hop builds a new request, so the Range header is sent again to the new address. visited
    // starts at 1 because the first address counts as visited.
    for (std::size_t visited = 1;; ++visited) {
        lib::http::Request request("GET", address);
        if (offset_ > 0) request.header("Range", "bytes=" + std::to_string(offset_) + "-");
        // The download client follows no redirect itself: a 3xx comes back as the answer, and is
        // followed here by hand, only to https and at most four hops. A refused one is the
        // answer, reported with its status.
        lib::http::BodyReceiver receiver;
        receiver.begin = [&](const lib::http::Response& head) {
            return guarded("could not start the download", [&] { return accept_head(head, signature); });
        };
        receiver.chunk = [&](std::string_view chunk) {
            return guarded("the download stopped", [&] { return take_chunk(chunk); });
        };
        auto answer = updater_.download_client.send(request, stop_, receiver);
        // Tested before the answer: a callback that returned false also ends the transfer, and its
        // own text says more than the client's error.
        if (failure_) return lib::fail(*failure_);
        if (!answer) {
            if (!head_seen_) return lib::fail("could not start the download: " + answer.error().text);
            return lib::fail("the download stopped (" + answer.error().text + "); it resumes on the next try");
        }
        if (!head_seen_ && is_redirect(answer->status)) {
            // A relative location is resolved against the current hop, not the first address.
            auto target = resolve_url(address, answer->header("location"));
            if (target && download_redirect_policy(*target, visited)) {
                address = *target;
                continue;
            }
        }
        // Covers an answer for which begin was never called, such as a refused redirect. After
        // this point either failure_ is set or the file and the hash pipe are ready for run.
        if (!head_seen_ && !guarded("could not start the download", [&] { return accept_head(answer.value(), signature); }))
            return lib::fail(*failure_);
        return lib::Done{};
    }
}

// Decides from the status whether the body continues the partial file or replaces it, then
// prepares everything take_chunk needs. Returning false ends the transfer with failure_ set.
bool Download::accept_head(const lib::http::Response& head, const ReleaseSignature& signature) {
    head_seen_ = true;
    auto refuse = [&](std::string text) {
        failure_ = std::move(text);
        return false;
    };
    if (head.status == 206) {
        const std::string range = head.header("content-range");
        // The dash belongs to the test: with an offset of 400, "bytes 4000-" must not match. Bytes
        // from another position would be joined to the wrong place, so the partial file is removed
        // and the next try starts from zero.
        const std::string expected = "bytes " + std::to_string(offset_) + "-";
        if (!plain_header_value(range) || range.rfind(expected, 0) != 0) {
            platform::RemoveFile(partial_);
            return refuse("the download server resumed at the wrong place; try again");
        }
    } else if (head.status >= 200 && head.status <= 299) {
        // A 2xx other than 206 carries the whole body even if a range was asked for, so the bytes
        // held so far no longer count.
        offset_ = 0;
    } else {
        return refuse("the download server returned " + status_text(head.status));
    }
    // Written before any of the body, so that a transfer cut short leaves a partial file the next
    // run can match to its release.
    if (auto error = write_error_text(side_, platform::WriteWholeFile(side_, part_meta_text(meta_))))
        return refuse(*error);
    if (int error = out_.Open(partial_, offset_ != 0))
        return refuse("could not create " + partial_.string() + ": " + platform::SystemErrorText(error));

    // The bytes already on disk count towards the digests before the new ones.
    const ExpectedArtifact expected{"launcher", release_.version, branch_, installer_file_name(release_.version)};
    // The key is needed before the first byte, as the verifier is fed while the body arrives.
    auto key = find_trusted_key(updater_.trusted_keys, signature, expected);
    if (!key) return refuse(key.error());
    auto verifier = ArtifactVerifier::create(key.value(), signature, "launcher");
    if (!verifier) return refuse(verifier.error());
    hashes_ = std::make_unique<HashPipe>(std::move(verifier).value());
    if (offset_ > 0) {
        platform::ReadFile held;
        if (!held.Open(partial_, true))
            return refuse("could not read " + partial_.string() + ": " + platform::SystemErrorText(held.error()));
        std::string buffer(1048576, '\0');
        std::uint64_t left = offset_;
        while (left > 0) {
            // Reads at most 1 MiB at a time and never past offset_. A read of 0 means the file is
            // shorter than measured, which is an error too: the digests would miss bytes.
            long n = held.Read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
            if (n <= 0)
                return refuse("could not read " + partial_.string() + ": " +
                              platform::SystemErrorText(n < 0 ? held.error() : 0));
            hashes_->feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            left -= static_cast<std::uint64_t>(n);
        }
    }
    // Progress starts at the resumed position, so the next event comes 256 KiB after it, not at
    // once.
    received_ = last_reported_ = offset_;
    emit("downloading", offset_, total_, "Downloading the update");
    return true;
}

// Writes first and hashes second, so the digests cover only bytes that the file accepted.
// received_ grows after both.
bool Download::take_chunk(std::string_view chunk) {
    if (received_ + chunk.size() > total_) {
        // A server that sends more than the release says never fills the disk: the chunk that
        // crosses the size is not written, and the partial download is dropped.
        out_.Close();
        discard_partial(partial_, side_);
        failure_ = "the download is larger than the release says";
        return false;
    }
    if (int error = out_.Write(chunk)) {
        failure_ = "could not write " + partial_.string() + ": " + platform::SystemErrorText(error);
        return false;
    }
    hashes_->feed(chunk);
    received_ += chunk.size();
    // The disk catches up while the transfer goes on: the final flush waits for little.
    if (received_ / kWriteBackStep != (received_ - chunk.size()) / kWriteBackStep) out_.StartWriteBack();
    // The last piece may stay unreported here; the "verifying" event in run carries the full
    // count.
    if (received_ - last_reported_ >= kProgressStep) {
        last_reported_ = received_;
        emit("downloading", received_, total_, "Downloading the update");
    }
    return true;
}

}  // namespace

// The channel is parsed before the lock, so a wrong one is refused without waiting for another
// update operation. The lock is then held to the end, over the transfer as well as the change of
// state.
lib::Result<nlohmann::ordered_json, std::string> download_update(lib::AppContext& app, const std::string& channel_text,
                                                         std::stop_token stop) {
    auto channel = parse_channel(channel_text);
    if (!channel) return lib::fail(channel.error());
    std::lock_guard<std::mutex> hold(update_lock());
    auto updater = Updater::create(app);
    if (!updater) return lib::fail(updater.error());
    const auto& dir = updater->updates_dir;
    emit_progress(app, UpdateProgress{"checking", "", 0, 0, "Checking for a launcher update"});
    ReleaseLookup lookup = fetch_release(updater.value(), channel.value(), stop);
    // No available release is a normal answer with a status object, not an error.
    if (lookup.kind != ReleaseLookup::Kind::Available)
        return status_json(release_status(updater.value(), lookup, load_state(dir)));

    const LauncherRelease& release = lookup.release;
    // Used for failures after the lookup: each gets a log line and an "error" event besides the
    // returned text. The earlier returns give only the text.
    auto failed = [&](const std::string& text) -> lib::Result<nlohmann::ordered_json, std::string> {
        append_log(dir, "download of " + release.version + " failed: " + text);
        emit_progress(app, UpdateProgress{"error", release.version, 0, 0, text});
        return lib::fail(text);
    };
    Download download(app, updater.value(), release, lookup.branch, stop);
    auto record = download.run();
    if (!record) return failed(record.error());

    append_log(dir, "downloaded " + release.version + " (sha256 " + record->sha256 + ", signature verified)");
    auto saved = change_state(dir, [&](UpdateState& state) {
        state.ready = record.value();
        return true;
    });
    if (!saved) {
        // The front end saw "ready"; it must also learn that the installer was not recorded.
        return failed(saved.error());
    }
    // Needs the saved state, which names the new installer as ready; with the state from before
    // the download, the file just fetched could be deleted.
    prune_installers(dir, saved.value());
    return status_json(release_status(updater.value(), lookup, saved.value()));
}

namespace {

lib::CommandAnswer update_download_command(lib::Invocation& call) {
    const std::string channel = call.text("channel");
    auto answer = download_update(call.app(), channel, call.stop());
    if (!answer) return lib::fail(nlohmann::json(answer.error()));
    return std::move(answer).value();
}

const lib::CommandRegistration kDownload{"update_download", lib::CommandKind::Async, &update_download_command};

}  // namespace
}  // namespace update
