/*
 * Converts the update state to and from update.json and serialises access to it within the
 * process. Loading parses strictly and falls back to an empty state, moving a malformed or
 * oversized file aside; saving writes a side file and then swaps it in. change_state joins both
 * under one hold of the mutex, which is what edits based on the current state need. The _locked
 * helpers expect the caller to hold that mutex, as it cannot be taken twice by one thread. The log
 * and the progress events at the end do not use it.
 */
#include "update/state.h"

#include <mutex>

#include "lib/clock.h"
#include "lib/interface_log.h"
#include "lib/strict_json.h"
#include "platform/file.h"
#include "platform/output_file.h"

namespace update {
namespace {

// Held around each whole load-change-save and around the move of a bad file, never across a
// network wait.
std::mutex& state_lock() {
    // One lock for all folders, built on first use. It orders threads of this process and does
    // nothing against another process.
    static std::mutex lock;
    return lock;
}

using ordered = nlohmann::ordered_json;

ordered installer_json(const std::optional<CachedInstaller>& i) {
    if (!i) return nullptr;
    ordered out;
    out["version"] = i->version;
    out["branch"] = i->branch;
    out["file"] = i->file;
    out["sha256"] = i->sha256;
    out["signature"] = i->signature;
    return out;
}

ordered text_or_null(const std::optional<std::string>& text) { return text ? ordered(*text) : ordered(nullptr); }

// These lists must stay in step with the keys that installer_json and state_text write and with
// the readers below.
const std::vector<std::string> kInstallerFields = {"version", "branch", "file", "sha256", "signature"};
const std::vector<std::string> kPendingFields = {"from", "to", "at", "starts", "join", "rollback", "installer"};
const std::vector<std::string> kReportFields = {"kind", "from", "to"};
const std::vector<std::string> kStateFields = {"installed", "previous", "ready", "pending",
                                               "report",    "resume_join", "skip_version"};

// An empty result means either absent or malformed; the difference is recorded in `outer`, so
// callers must check its ok(). Names are prefixed on the way out: a bad installer inside the
// pending record reports "pending: installer: ...".
std::optional<CachedInstaller> read_installer(lib::json::RecordReader& outer, const std::string& name,
                                              bool required = false) {
    auto value = outer.optional_value(name);
    if (!value) {
        if (required) outer.fail("missing field `" + name + "`");
        return std::nullopt;
    }
    lib::json::RecordReader r(*value, kInstallerFields);
    CachedInstaller i{r.text("version"), r.text("branch"), r.text("file"), r.text("sha256"), r.text("signature")};
    if (!r.ok()) return outer.fail(name + ": " + *r.error()), std::nullopt;
    return i;
}

std::optional<Pending> read_pending(lib::json::RecordReader& outer) {
    auto value = outer.optional_value("pending");
    if (!value) return std::nullopt;
    lib::json::RecordReader r(*value, kPendingFields);
    Pending p;
    p.from = r.text("from");
    p.to = r.text("to");
    p.at = r.u64("at");
    // A missing count reads as 0. The range check precedes the narrowing because 4294967296 would
    // otherwise become 0; the cast still runs after a failure, but the record is then discarded.
    auto starts = r.optional_u64("starts").value_or(0);
    if (starts > 0xffffffffull) r.fail("`starts` is out of range");
    p.starts = static_cast<std::uint32_t>(starts);
    p.join = r.optional_text("join");
    p.rollback = r.optional_value("rollback") ? r.boolean("rollback") : false;
    // Required here, so a missing installer fails `r` and the function returns before the
    // dereference below.
    auto installer = read_installer(r, "installer", true);
    if (!r.ok()) return outer.fail("pending: " + *r.error()), std::nullopt;
    p.installer = *installer;
    return p;
}

}  // namespace

// Absent parts are written as null instead of being left out, so the file holds the same seven
// top-level keys after each save.
std::string state_text(const UpdateState& s) {
    ordered out;
    out["installed"] = installer_json(s.installed);
    out["previous"] = installer_json(s.previous);
    out["ready"] = installer_json(s.ready);
    if (s.pending) {
        ordered p;
        p["from"] = s.pending->from;
        p["to"] = s.pending->to;
        p["at"] = s.pending->at;
        p["starts"] = s.pending->starts;
        p["join"] = text_or_null(s.pending->join);
        p["rollback"] = s.pending->rollback;
        p["installer"] = installer_json(s.pending->installer);
        out["pending"] = p;
    } else {
        out["pending"] = nullptr;
    }
    if (s.report) out["report"] = ordered{{"kind", s.report->kind}, {"from", s.report->from}, {"to", s.report->to}};
    else out["report"] = nullptr;
    out["resume_join"] = text_or_null(s.resume_join);
    out["skip_version"] = text_or_null(s.skip_version);
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw and lose the save. Non-ASCII text is written unescaped.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

lib::Result<UpdateState> parse_state(const std::string& text) {
    auto value = lib::json::parse_strict(text);
    if (!value) return lib::fail(value.error());
    // A bare number, string or null stops here, while an array goes on to RecordReader.
    if (!value->is_object() && !value->is_array()) return lib::fail(std::string("the file holds no object"));
    lib::json::RecordReader r(value.value(), kStateFields);
    UpdateState s;
    s.installed = read_installer(r, "installed");
    s.previous = read_installer(r, "previous");
    s.ready = read_installer(r, "ready");
    s.pending = read_pending(r);
    if (auto report = r.optional_value("report")) {
        lib::json::RecordReader rr(*report, kReportFields);
        Report rep{rr.text("kind"), rr.text("from"), rr.text("to")};
        if (!rr.ok()) r.fail("report: " + *rr.error());
        else s.report = rep;
    }
    s.resume_join = r.optional_text("resume_join");
    s.skip_version = r.optional_text("skip_version");
    // The readers above carry on after a failure, so `s` may be half filled until this check has
    // passed.
    if (!r.ok()) return lib::fail(*r.error());
    return s;
}

namespace {

// The state is a handful of short fields; a file far past that is not the launcher's.
constexpr std::uint64_t kMaxStateBytes = 1 << 20;

UpdateState load_locked(const std::filesystem::path& dir) {
    const auto file = dir / "update.json";
    std::string text;
    std::string why;
    // A file over 1,048,576 bytes is handled like a malformed one and moved aside.
    if (const int error = platform::ReadRegularFile(file, kMaxStateBytes, text); error == platform::kFileTooLarge) {
        why = platform::SystemErrorText(error);
    } else if (error != 0) {
        // Other read errors, a missing file among them, give an empty state and leave the path as
        // it is.
        return {};
    } else {
        auto state = parse_state(text);
        if (state) return std::move(state).value();
        why = state.error();
    }
    // Keep what the file held for a look later, and start over with an empty state. The next
    // save writes a well-formed file.
    const auto bad = dir / "update.json.bad";
    const int moved = platform::ReplaceFile(file, bad);
    append_log(dir, "update.json could not be read (" + why + "); " +
                        (moved == 0 ? "moved aside as update.json.bad"
                                    : "could not move it aside: " + platform::SystemErrorText(moved)));
    return {};
}

lib::Result<lib::Done> save_locked(const std::filesystem::path& dir, const UpdateState& state) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return lib::fail("cannot create " + dir.string() + ": " + ec.message());
    // The side file is in the same folder, so the swap stays on one volume. If writing it fails,
    // the old update.json is still whole.
    const auto side = dir / "update.json.tmp";
    if (int error = platform::WriteWholeFile(side, state_text(state)))
        return lib::fail("could not write " + side.string() + ": " + platform::SystemErrorText(error));
    if (int error = platform::ReplaceFile(side, dir / "update.json"))
        return lib::fail("could not save the update state: " + platform::SystemErrorText(error));
    return lib::Done{};
}

}  // namespace

UpdateState load_state(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(state_lock());
    return load_locked(dir);
}

// Replaces the whole file whatever it holds now. To edit a state loaded earlier, use change_state,
// or changes saved in between are lost.
lib::Result<lib::Done> save_state(const std::filesystem::path& dir, const UpdateState& state) {
    std::lock_guard<std::mutex> lock(state_lock());
    return save_locked(dir, state);
}

// `change` runs with the lock held and must not call load_state, save_state or change_state, which
// would block on it. When it returns false nothing is written, yet the returned state includes
// whatever it altered. After a failed save the file keeps its old content, but values the callback
// set outside the state remain.
lib::Result<UpdateState> change_state(const std::filesystem::path& dir,
                                      const std::function<bool(UpdateState&)>& change) {
    std::lock_guard<std::mutex> lock(state_lock());
    UpdateState state = load_locked(dir);
    if (!change(state)) return state;
    auto saved = save_locked(dir, state);
    if (!saved) return lib::fail(saved.error());
    return state;
}

// Must not take the state lock: load_locked calls this while holding it.
void append_log(const std::filesystem::path& dir, const std::string& message) {
    const auto file = dir / "update.log";
    platform::FileStatus status;
    // Past 262,144 bytes (256 KiB) the log is deleted and begins again with this message. The size
    // is tested before the append, so the file can exceed the limit by the last line.
    if (platform::StatPath(file, status) == 0 && status.size > 262144) platform::RemoveFile(file);
    // A failure to create the folder is ignored, and the message still goes to the interface log.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    platform::AppendToFileOnce(file, std::to_string(lib::unix_now()) + " " + message + "\n");
    lib::append_interface_log("[update] " + message);
}

nlohmann::ordered_json progress_json(const UpdateProgress& p) {
    ordered out;
    out["phase"] = p.phase;
    out["version"] = p.version;
    out["received"] = p.received;
    out["total"] = p.total;
    out["detail"] = p.detail;
    return out;
}

// The result of the emit is dropped, so an update goes on even if its progress cannot be shown.
void emit_progress(lib::AppContext& app, const UpdateProgress& progress) {
    (void)app.emit("update-progress", progress_json(progress));
}

}  // namespace update
