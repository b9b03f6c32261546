// The shell's front-end commands: one registry that each module adds its commands to from its
// own source file (a CommandRegistration object at namespace scope), and the dispatcher that
// runs them. The desktop layer's invoke handler and korvat-testkit-shell both run commands
// through Dispatcher, so a command behaves the same in both.
//
// Asynchronous commands run side by side, each on a thread of its own: a command that waits
// (for the refresh lock, for a reply) never holds a slot of a bounded pool that the command it
// waits for would need.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_context.h"
#include "lib/result.h"

namespace lib {

// A command's answer: its JSON result, or its error value (a directory error object or a text).
// Ordered, so that an answer that serialises a record keeps the record's field order; a sorted
// nlohmann::json converts to it with its members still sorted.
using CommandAnswer = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

// A bad argument or a state that is not registered: the command does not run and is answered
// with this text.
struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One call of a command: the application, its arguments by name, and its stop (asked for when
// the application quits).
class Invocation {
public:
    Invocation(AppContext& app, std::string command, nlohmann::json args, std::stop_token stop,
               std::string caller_window = {});

    AppContext& app() const { return app_; }
    const std::string& command() const { return command_; }
    const nlohmann::json& args() const { return args_; }
    std::stop_token stop() const { return stop_; }
    // The label of the window whose page called; empty when no window called.
    const std::string& caller_window() const { return caller_window_; }

    // Argument readers; each throws ArgumentError for a missing required member, one of the
    // wrong type, or arguments that are not a JSON object. Optional ones treat a missing member
    // and null alike. The texts: "invalid args `key` for command `cmd`: " and the reason,
    // "command cmd missing required key key" or "invalid type: string, expected a boolean".
    std::string text(const std::string& name) const;
    std::optional<std::string> optional_text(const std::string& name) const;
    bool boolean(const std::string& name) const;
    std::optional<bool> optional_boolean(const std::string& name) const;
    std::int64_t integer(const std::string& name) const;
    std::optional<std::int64_t> optional_integer(const std::string& name) const;

    // The application's managed state of that type; throws ArgumentError when none is managed.
    template <class T>
    std::shared_ptr<T> state(const char* type_name) const {
        auto s = app_.managed().get<T>();
        if (!s)
            throw ArgumentError("state `" + std::string(type_name) + "` is not managed for command `" + command_ +
                                "`; the application registers it at start");
        return s;
    }

private:
    // The member, or null when it is absent or null; arguments that are not an object throw.
    const nlohmann::json* member(const std::string& name) const;
    // "invalid args `name` for command `command`: " + reason.
    [[noreturn]] void bad(const std::string& name, const std::string& reason) const;
    [[noreturn]] void missing(const std::string& name) const;
    [[noreturn]] void wrong_type(const std::string& name, const nlohmann::json& value, const char* expected) const;

    AppContext& app_;
    std::string command_;
    nlohmann::json args_;
    std::stop_token stop_;
    std::string caller_window_;
};

enum class CommandKind { Sync, Async };
using CommandHandler = std::function<CommandAnswer(Invocation&)>;

struct Command {
    std::string name;
    CommandKind kind = CommandKind::Async;
    CommandHandler handler;
};

class CommandRegistry {
public:
    // The registry that the program's modules fill at start.
    static CommandRegistry& global();
    // A second command of one name is a programming error and throws std::logic_error.
    void add(Command command);
    std::optional<Command> find(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Command> commands_;
};

// Adds a command to the global registry when the program starts:
//   static lib::CommandRegistration reg{"play_ticket", lib::CommandKind::Async, &play_ticket_command};
struct CommandRegistration {
    CommandRegistration(const char* name, CommandKind kind, CommandHandler handler);
};

class Dispatcher {
public:
    explicit Dispatcher(AppContext& app, const CommandRegistry& registry = CommandRegistry::global());
    ~Dispatcher();  // asks every running command to stop and waits for it
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Runs the command and hands its answer to `done` exactly once: at once on this thread for a
    // synchronous command, an unknown name ("Command " + name + " not found") or a bad argument,
    // else on the command's own thread.
    void invoke(const std::string& name, nlohmann::json args, std::function<void(CommandAnswer)> done,
                std::string caller_window = {});
    // Waits until no command runs.
    void wait_idle();
    // The same for at most `limit`; false when a command still runs then.
    bool wait_idle_for(std::chrono::milliseconds limit);
    // Asks every running command to stop.
    void stop_all();

private:
    struct Running {
        std::jthread thread;
        bool finished = false;
    };
    void reap_finished();
    void start(Running* slot, std::stop_token quit, const std::string& name, const CommandHandler& handler,
               nlohmann::json args, std::string caller_window,
               std::shared_ptr<std::function<void(CommandAnswer)>> done);

    AppContext& app_;
    const CommandRegistry& registry_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::list<Running> running_;
    std::stop_source quitting_;
};

// Runs `handler` and turns an exception that escapes it into an error answer, so that no
// command ends its thread or the program.
CommandAnswer run_guarded(const CommandHandler& handler, Invocation& call);

}  // namespace lib
