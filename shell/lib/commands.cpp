/*
 * Checks the arguments of front-end commands, keeps the commands by name and runs them. A call
 * goes from Dispatcher::invoke to a registry lookup and then, on the calling thread or on one of
 * its own, through run_guarded into the handler, which reads its arguments from the Invocation.
 * Argument errors travel as exceptions and become error answers in run_guarded. Threads, the list
 * of running commands and the waiting functions share one mutex, and one stop source reaches every
 * call.
 */
#include "lib/commands.h"

#include "lib/interface_log.h"

namespace lib {

Invocation::Invocation(AppContext& app, std::string command, nlohmann::json args, std::stop_token stop,
                       std::string caller_window)
    : app_(app),
      command_(std::move(command)),
      args_(std::move(args)),
      stop_(std::move(stop)),
      caller_window_(std::move(caller_window)) {}

namespace {

// The JSON type of a value as the argument errors name it; the value itself is never quoted, so
// that a secret sent in the wrong member cannot reach an answer or a log.
const char* json_type_name(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer";
        case nlohmann::json::value_t::number_float: return "floating-point number";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        default: return "binary data";
    }
}

}  // namespace

// All the readers go through here, so a null member counts as absent: {"a": null} gives nullopt
// from an optional reader and "missing required key" from a required one.
const nlohmann::json* Invocation::member(const std::string& name) const {
    if (!args_.is_object())
        bad(name, "command " + command_ + " expects its arguments as a JSON object, found " + json_type_name(args_));
    auto it = args_.find(name);
    return it == args_.end() || it->is_null() ? nullptr : &*it;
}

void Invocation::bad(const std::string& name, const std::string& reason) const {
    throw ArgumentError("invalid args `" + name + "` for command `" + command_ + "`: " + reason);
}

void Invocation::missing(const std::string& name) const {
    bad(name, "command " + command_ + " missing required key " + name);
}

void Invocation::wrong_type(const std::string& name, const nlohmann::json& value, const char* expected) const {
    bad(name, std::string("invalid type: ") + json_type_name(value) + ", expected " + expected);
}

// The required readers wrap the optional ones; missing() throws and never returns, so no path
// falls off the end without a value.
std::string Invocation::text(const std::string& name) const {
    if (auto v = optional_text(name)) return *v;
    missing(name);
}

std::optional<std::string> Invocation::optional_text(const std::string& name) const {
    const nlohmann::json* m = member(name);
    if (!m) return std::nullopt;
    if (!m->is_string()) wrong_type(name, *m, "a string");
    return m->get<std::string>();
}

bool Invocation::boolean(const std::string& name) const {
    if (auto v = optional_boolean(name)) return *v;
    missing(name);
}

std::optional<bool> Invocation::optional_boolean(const std::string& name) const {
    const nlohmann::json* m = member(name);
    if (!m) return std::nullopt;
    if (!m->is_boolean()) wrong_type(name, *m, "a boolean");
    return m->get<bool>();
}

std::int64_t Invocation::integer(const std::string& name) const {
    if (auto v = optional_integer(name)) return *v;
    missing(name);
}

std::optional<std::int64_t> Invocation::optional_integer(const std::string& name) const {
    const nlohmann::json* m = member(name);
    if (!m) return std::nullopt;
    // Has to precede the type check: the JSON library counts unsigned numbers as integers too, so
    // 9223372036854775808 would pass it and come out negative.
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        bad(name, "invalid value: integer out of range, expected a signed 64-bit integer");
    // A number written with a fraction is refused even when it is whole: 3.0 is a floating-point
    // number here.
    if (!m->is_number_integer()) wrong_type(name, *m, "a signed 64-bit integer");
    return m->get<std::int64_t>();
}

CommandRegistry& CommandRegistry::global() {
    // Built on first use, so registration objects in other source files can add to it whatever
    // order their initialisers run in.
    static CommandRegistry registry;
    return registry;
}

void CommandRegistry::add(Command command) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied first because the command is moved into the map, while the name is still needed as
    // the key and for the error text.
    std::string name = command.name;
    if (!commands_.emplace(name, std::move(command)).second)
        throw std::logic_error("the command " + name + " is registered twice");
}

// Hands out a copy, so the caller runs the handler without holding the registry's lock.
std::optional<Command> CommandRegistry::find(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = commands_.find(name);
    if (it == commands_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, c] : commands_) out.push_back(name);
    return out;
}

CommandRegistration::CommandRegistration(const char* name, CommandKind kind, CommandHandler handler) {
    // Runs during static initialisation, where nothing can catch the exception for a duplicate
    // name: the program terminates at start.
    CommandRegistry::global().add(Command{name, kind, std::move(handler)});
}

CommandAnswer run_guarded(const CommandHandler& handler, Invocation& call) {
    try {
        // ArgumentError derives from std::exception, so this clause must stay ahead of the general
        // one; a bad argument is answered with its bare text and not logged.
        return handler(call);
    } catch (const ArgumentError& e) {
        return fail(nlohmann::json(e.what()));
    } catch (const std::exception& e) {
        append_interface_log("[shell] the command " + call.command() + " failed: " + e.what());
        return fail(nlohmann::json("internal error in " + call.command() + ": " + e.what()));
    } catch (...) {
        append_interface_log("[shell] the command " + call.command() + " failed");
        return fail(nlohmann::json("internal error in " + call.command()));
    }
}

Dispatcher::Dispatcher(AppContext& app, const CommandRegistry& registry) : app_(app), registry_(registry) {}

// Waits without a limit, so a handler that ignores its stop token holds up destruction. The wait
// comes before the lock because a command's thread needs the mutex to mark itself finished.
Dispatcher::~Dispatcher() {
    stop_all();
    wait_idle();
    std::lock_guard<std::mutex> lock(mutex_);
    running_.clear();  // joins the finished threads
}

void Dispatcher::reap_finished() {
    // Called with mutex_ held; a finished thread is past its last use of the lock, so joining
    // it here cannot wait on us.
    for (auto it = running_.begin(); it != running_.end();) {
        if (it->finished) it = running_.erase(it);
        else ++it;
    }
}

// Synchronous handlers and `done` run here without the mutex held; an exception from `done` then
// reaches the caller.
void Dispatcher::invoke(const std::string& name, nlohmann::json args, std::function<void(CommandAnswer)> done,
                        std::string caller_window) {
    std::optional<Command> command = registry_.find(name);
    if (!command) {
        done(fail(nlohmann::json("Command " + name + " not found")));
        return;
    }
    if (command->kind == CommandKind::Sync) {
        Invocation call(app_, name, std::move(args), quitting_.get_token(), std::move(caller_window));
        done(run_guarded(command->handler, call));
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Finished threads are joined only here and in the destructor, so their slots stay in the list
    // until the next asynchronous call.
    reap_finished();
    running_.emplace_back();
    // The pointer stays valid while other slots come and go, because the container is a list.
    Running* slot = &running_.back();
    std::stop_token quit = quitting_.get_token();
    // Shared with the thread's closure, so the answer can still be given here when the thread
    // fails to start.
    auto answer = std::make_shared<std::function<void(CommandAnswer)>>(std::move(done));
    try {
        // The mutex is held throughout: even a command that ends at once cannot mark its slot
        // finished, and so cannot be reaped, before the thread object has been stored in it.
        start(slot, quit, name, command->handler, std::move(args), std::move(caller_window), answer);
    } catch (const std::exception& e) {
        // No thread for the command: its slot must not keep wait_idle waiting.
        running_.pop_back();
        // Released before answering, since `done` may call the dispatcher again and the mutex is
        // not recursive.
        lock.unlock();
        (*answer)(fail(nlohmann::json("the command " + name + " could not be started: " + e.what())));
    }
}

void Dispatcher::start(Running* slot, std::stop_token quit, const std::string& name, const CommandHandler& handler,
                       nlohmann::json args, std::string caller_window,
                       std::shared_ptr<std::function<void(CommandAnswer)>> done) {
    // The closure takes no stop token from the jthread; the handler sees only `quit`, which
    // stop_all triggers. Name and handler are copied because the caller's objects may be gone
    // before the thread ends.
    slot->thread = std::jthread([this, slot, quit, name, handler, args = std::move(args),
                                 caller_window = std::move(caller_window), done]() mutable {
        try {
            Invocation call(app_, name, std::move(args), quit, std::move(caller_window));
            (*done)(run_guarded(handler, call));
        } catch (...) {
            // `done` itself threw: nothing is left to answer.
        }
        // Marked only after the answer was delivered, so when wait_idle returns, the `done`
        // callbacks have returned as well. `slot` must not be touched once this lock is released,
        // as the slot may then be erased.
        std::lock_guard<std::mutex> finished(mutex_);
        slot->finished = true;
        idle_.notify_all();
    });
}

void Dispatcher::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] {
        for (const auto& r : running_)
            if (!r.finished) return false;
        return true;
    });
}

bool Dispatcher::wait_idle_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives the condition's value at the end of the wait, so commands that finish right at the
    // limit still count as idle.
    return idle_.wait_for(lock, limit, [this] {
        for (const auto& r : running_)
            if (!r.finished) return false;
        return true;
    });
}

// Cannot be undone: commands invoked afterwards start with their stop already requested.
void Dispatcher::stop_all() { quitting_.request_stop(); }

}  // namespace lib
