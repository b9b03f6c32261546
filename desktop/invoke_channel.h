// The page's calls: a message from the page's script is one call {id, cmd, args, origin}. The
// layer's own services ("plugin:<service>|<command>") are checked against the permission table
// and answered here; every other name goes to the application's command handler. Answers go
// back through the one UI queue, behind events emitted before them.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/program.h"
#include "lib/app_context.h"
#include "lib/commands.h"
#include "ui_queue.h"
#include "web_window.h"
#include "window_table.h"

namespace desktop {

class InvokeChannel {
public:
    InvokeChannel(lib::AppContext& app, const Program& program, UiQueue& ui, lib::Dispatcher& dispatcher)
        : app_(app), program_(program), ui_(ui), dispatcher_(dispatcher) {}

    ~InvokeChannel() { end(); }

    void set_windows(WindowTable* windows) { windows_ = windows; }
    // On the UI thread, for every message of a page.
    void on_message(WebWindow& caller, const std::string& text, bool own_origin);
    // For the application's end: stops the calls that still run on threads of the channel's
    // own (a link being opened) and waits for them; later ones are refused.
    void end();

private:
    void answer(const std::shared_ptr<WebWindow>& caller, long long call_id, lib::CommandAnswer answer);
    // None when the answer comes later, from another thread.
    std::optional<lib::CommandAnswer> service(WebWindow& caller, long long call_id, const std::string& name, const nlohmann::json& args);
    lib::CommandAnswer window_service(WebWindow& caller, const std::string& command, const nlohmann::json& args);
    lib::CommandAnswer event_service(WebWindow& caller, const std::string& command, const nlohmann::json& args);
    std::optional<lib::CommandAnswer> open_url(WebWindow& caller, long long call_id, const nlohmann::json& args);

    lib::AppContext& app_;
    const Program& program_;
    UiQueue& ui_;
    lib::Dispatcher& dispatcher_;
    WindowTable* windows_ = nullptr;
    struct Opener {
        std::jthread thread;
        bool finished = false;
    };
    std::mutex openers_mutex_;
    std::list<Opener> openers_;
    bool ended_ = false;  // under openers_mutex_
};

// A call as the page's script writes it; none for a message that is not one.
struct PageCall {
    long long id = 0;
    std::string command;
    nlohmann::json args;
    std::string origin;
};
std::optional<PageCall> parse_page_call(const std::string& text);

}  // namespace desktop
