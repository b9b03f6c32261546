// The install of a release: checks that need no byte of it first (address, signature, key),
// then the download into "Korvat.zip.part" with the verifier fed as the bytes arrive, and only a
// verified file is renamed over "Korvat.zip", so the game never sees half a mod and a failure
// leaves the installed archive as it was.
#include <system_error>

#include "modinstall/download.h"
#include "modinstall/ensure.h"
#include "modinstall/installed.h"
#include "modinstall/user_folder.h"
#include "platform/file.h"
#include "update/release.h"
#include "update/signature.h"

namespace modinstall {

// The caller holds install_lock, as ensure does: the partial file has one fixed name, and two
// installs at once would write into the same file.
lib::Result<ModResult> install_release(lib::AppContext& app, const ModRelease& release, const std::string& channel,
                                       const std::string& base_url, const std::filesystem::path& archive,
                                       bool had_archive, std::stop_token stop) {
    const auto keys = update::trusted_keys();
    update::DownloadUrlPolicy policy;
    policy.api_host = directory_host(base_url);
    policy.allow_loopback_plain = false;
    auto url = update::check_download_url(release.url, policy);
    if (!url) return lib::fail(url.error());
    auto signature = update::parse_signature(release.signature);
    if (!signature) return lib::fail(signature.error());
    auto file_name = release_file_name(url->normalized);
    if (!file_name) return lib::fail(file_name.error());
    // The same description goes to the key lookup and to the verifier's finish, so both judge the
    // file by one name, version and channel.
    const update::ExpectedArtifact expected{"mod", release.version, channel, file_name.value()};
    auto key = update::find_trusted_key(keys, signature.value(), expected);
    if (!key) return lib::fail(key.error());
    auto verifier = update::ArtifactVerifier::create(key.value(), signature.value(), "mod");
    if (!verifier) return lib::fail(verifier.error());

    auto folder = parent_folder(archive);
    if (!folder) return lib::fail(folder.error());
    std::error_code ec;
    // A folder that already exists is no error here; `ec` is set only when it could not be made.
    std::filesystem::create_directories(folder.value(), ec);
    if (ec) return lib::fail("cannot create " + path_text(folder.value()) + ": " + ec.message());

    auto client = download_client();
    if (!client) return lib::fail(client.error());
    PartDownload job;
    job.url = url->normalized;
    // Kept beside the archive so that the final rename stays within one volume.
    job.part = folder.value() / "Korvat.zip.part";
    job.size = release.size;
    job.detail = "Downloading client mod v" + release.version;
    // Holds the verifier by reference, so the verifier has to outlive the download and stay where
    // it is.
    job.feed = [&verifier](std::string_view chunk) { verifier->update(chunk); };
    auto received = download_to_part(app, client.value(), job, stop);
    // download_to_part cleans up after its own failures; from here on, each failing path has to
    // discard the partial file itself.
    if (!received) return lib::fail(received.error());

    emit_progress(app, "verifying", received->bytes, received->total, "Verifying the client mod");
    auto digest = verifier->finish(release.sha256, expected);
    if (!digest) {
        discard_part(job.part);
        return lib::fail(digest.error());
    }
    // Fails when the archive cannot be replaced, for instance while the game holds it open. The
    // verified download is then dropped, and a later call fetches it again.
    if (int e = platform::ReplaceFile(job.part, archive)) {
        discard_part(job.part);
        return lib::fail("could not replace " + path_text(archive) + " (is BeamNG.drive running?): " +
                         platform::SystemErrorText(e));
    }
    // Written after the rename, so a failed replacement does not leave the new version recorded
    // beside the old archive. If this write fails it is only logged, and the next ensure that
    // finds the digest matching repairs the record.
    write_installed_version(archive, release.version);
    const std::string detail = (had_archive ? "Updated to v" : "Installed v") + release.version;
    report_progress(app, "done", detail);
    return mod_result("updated", release.version, digest.value(), archive, detail);
}

}  // namespace modinstall
