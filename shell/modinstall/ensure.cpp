/*
 * Decides what a mod_ensure call has to do: leave a developer copy alone, keep the installed
 * archive, or install the published release. The command unpacks its arguments and hands them to
 * ensure, which hashes the archive, looks up the release and compares the two digests. When no
 * release can be had, the fallback answers with the installed archive or fails if there is none.
 * The install lock is held through all of this.
 */
#include "modinstall/ensure.h"

#include "directory/base_url.h"
#include "lib/commands.h"
#include "lib/interface_log.h"
#include "lib/text.h"
#include "modinstall/installed.h"
#include "modinstall/user_folder.h"
#include "update/url.h"

namespace modinstall {
namespace {

bool is_blank(const std::optional<std::string>& text) { return !text || lib::is_blank(*text); }

// No usable release: an installed archive stays in use, however old.
lib::Result<ModResult> fall_back_to_installed(lib::AppContext& app, const std::optional<std::string>& installed,
                                              const std::filesystem::path& archive, const std::string& detail,
                                              const std::string& error) {
    // Without an archive there is nothing to fall back on, so `error` goes both to the progress
    // display and to the caller; `detail` is used only when a mod is in place.
    if (!installed) {
        emit_progress(app, "error", 0, 0, error);
        return lib::fail(error);
    }
    report_progress(app, "done", detail);
    return mod_result("offline", read_installed_version(archive), installed, archive, detail);
}

lib::CommandAnswer mod_ensure_command(lib::Invocation& call) {
    auto game_dir = call.optional_text("gameDir");
    auto channel = call.optional_text("channel");
    auto result = ensure(call.app(), game_dir, channel, call.stop());
    if (!result) return lib::fail(nlohmann::ordered_json(result.error()));
    return result->to_json();
}

const lib::CommandRegistration kModEnsure{"mod_ensure", lib::CommandKind::Async, &mod_ensure_command};

}  // namespace

std::mutex& install_lock() {
    // Made on first use, which C++ keeps to one thread, so it does not depend on the order in
    // which static objects are built.
    static std::mutex lock;
    return lock;
}

std::optional<std::string> directory_host(const std::string& base_url) {
    auto url = update::parse_url(base_url);
    if (!url || url->host.empty()) return std::nullopt;
    return update::ascii_lower(url->host);
}

lib::Result<ModResult> ensure(lib::AppContext& app, const std::optional<std::string>& game_dir_arg,
                              const std::optional<std::string>& channel_arg, std::stop_token stop) {
    // Blank arguments count as not given. A channel that is not blank is passed on as it came,
    // without trimming.
    const std::optional<std::string> game_dir = is_blank(game_dir_arg) ? std::nullopt : game_dir_arg;
    const std::string channel = is_blank(channel_arg) ? std::string("release") : *channel_arg;
    const std::string base = directory::base_url();
    // A second call waits here until the first has returned, download included. It then hashes the
    // archive the first one left and can find it up to date instead of fetching it again.
    std::lock_guard<std::mutex> lock(install_lock());

    auto user_dir = game_user_dir(game_dir);
    if (!user_dir) return lib::fail(user_dir.error());
    const auto archive = archive_path(user_dir.value());
    if (is_existing_folder(dev_copy_path(user_dir.value()))) {
        report_progress(app, "done", "Developer copy in use");
        return dev_result(archive);
    }
    report_progress(app, "checking", "Checking the client mod");

    // Hashed on every call, before the directory is asked.
    std::optional<std::string> installed;
    if (is_existing_file(archive)) {
        auto digest = installed_sha256(archive);
        // An archive that exists but cannot be read ends the call; it is not treated as missing,
        // which would lead to an install over it.
        if (!digest) return lib::fail(digest.error());
        installed = digest.value();
    }

    auto lookup = lookup_release(base, channel, stop);
    // An error of the lookup itself ends the call even when a mod is installed. Only the
    // Unpublished and Failed kinds reach the fallback.
    if (!lookup) return lib::fail(lookup.error());
    switch (lookup->kind) {
    case ReleaseLookup::Kind::Unpublished:
        return fall_back_to_installed(app, installed, archive, "No mod release published yet; using the installed mod",
                                      "client mod is not installed and no release has been published yet");
    case ReleaseLookup::Kind::Failed:
        lib::append_interface_log("[modinstall] release lookup failed: " + lookup->error);
        return fall_back_to_installed(app, installed, archive,
                                      "Could not check for updates; using the installed mod (" + lookup->error + ")",
                                      "client mod is not installed and the directory is unreachable");
    case ReleaseLookup::Kind::Release: break;
    }

    const ModRelease& release = lookup->release;
    // The digest decides, not the recorded version. No archive counts as different, so `installed`
    // holds a value inside this branch.
    if (!hash_differs(installed, release.sha256)) {
        // Mends a version file that is missing or names another version while the archive itself
        // is right.
        if (read_installed_version(archive) != release.version) write_installed_version(archive, release.version);
        report_progress(app, "done", "Client mod v" + release.version + " is up to date");
        return mod_result("installed", release.version, installed, archive, "Up to date · v" + release.version);
    }
    auto result = install_release(app, release, channel, base, archive, installed.has_value(), stop);
    // install_release returns its errors without an "error" event, so they are announced here.
    if (!result) report_progress(app, "error", result.error());
    return result;
}

}  // namespace modinstall
