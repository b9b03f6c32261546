/*
 * Turns each text a page posts into one call and routes it to whatever can answer it. on_message
 * parses the text, checks where it came from, then runs a built-in service behind the permission
 * check or hands the call to the program's handler with a respond function. Services return their
 * answer at once, except the opening of a link, which runs on its own thread and answers later.
 * Both ways end in answer(), which posts to the UI queue. The link threads and the ended flag
 * share openers_mutex_.
 */
#include "invoke_channel.h"

#include <system_error>
#include <thread>

#include "lib/interface_log.h"
#include "lib/strict_json.h"
#include "platform/process.h"

namespace desktop {

namespace {

lib::CommandAnswer refuse(const std::string& text) { return lib::fail(nlohmann::ordered_json(text)); }

// Gives a pointer into args, so it holds only as long as args does. Null means that args is no
// object or lacks the name; a member that is JSON null still gives a pointer, and the callers'
// type checks turn it down.
const nlohmann::json* member(const nlohmann::json& args, const char* name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

// Without an integer id and a text cmd there is nothing an answer could be addressed to, so the
// result is none. Missing args stay JSON null, and an origin that is missing or not a text stays
// empty, for the caller to compare.
std::optional<PageCall> parse_page_call(const std::string& text) {
    nlohmann::json message = lib::json::parse_bounded(text);
    if (!message.is_object()) return std::nullopt;
    auto id = message.find("id");
    auto cmd = message.find("cmd");
    if (id == message.end() || !id->is_number_integer() || cmd == message.end() || !cmd->is_string()) return std::nullopt;
    PageCall call;
    call.id = id->get<long long>();
    call.command = cmd->get<std::string>();
    if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
    if (auto origin = message.find("origin"); origin != message.end() && origin->is_string())
        call.origin = origin->get<std::string>();
    return call;
}

// May be called from any thread that can post to the queue, as the link threads do. The queued
// task holds the window weakly: a window gone by the time the task runs is not kept alive for it,
// and the answer is dropped.
void InvokeChannel::answer(const std::shared_ptr<WebWindow>& caller, long long call_id, lib::CommandAnswer answer) {
    std::weak_ptr<WebWindow> weak = caller;
    ui_.post([weak, call_id, answer = std::move(answer)] {
        if (auto w = weak.lock()) w->deliver_answer(call_id, answer);
    });
}

void InvokeChannel::on_message(WebWindow& caller, const std::string& text, bool own_origin) {
    auto call = parse_page_call(text);
    if (!call) {
        lib::append_interface_log("[desktop] a page's message was not a call; ignored");
        return;
    }
    // The window must already be owned by a shared_ptr. This reference goes into respond, so the
    // window object lives as long as a handler keeps a copy of it.
    auto self = caller.shared_from_this();
    // Only the application's own pages may call anything: the view's page and the origin the
    // page names must both be the own origin.
    if (!own_origin || call->origin != kOwnOrigin) {
        lib::append_interface_log("[desktop] refused the call " + call->command + " of a page of another origin");
        answer(self, call->id, refuse("calls are accepted only from the application's own pages"));
        return;
    }
    if (call->command.rfind("plugin:", 0) == 0) {
        std::optional<lib::CommandAnswer> result = service(caller, call->id, call->command, call->args);
        if (result) answer(self, call->id, std::move(*result));
        return;
    }
    // A handler may keep this and answer after on_message has returned. It also captures the
    // channel itself, which therefore has to outlive every copy.
    auto respond = [this, self, id = call->id](lib::CommandAnswer a) { answer(self, id, std::move(a)); };
    bool handled = false;
    try {
        // True means the handler has taken the call and answers through respond; false, or no
        // handler at all, leads to the "not found" answer below. The args are moved away here and
        // must not be read afterwards.
        handled = program_.invoke_handler &&
                  program_.invoke_handler(dispatcher_, call->command, std::move(call->args), respond, caller.label());
    } catch (const std::exception& e) {
        lib::append_interface_log("[desktop] the command " + call->command + " could not be run: " + e.what());
        answer(self, call->id, refuse("internal error in " + call->command));
        return;
    }
    if (!handled) answer(self, call->id, refuse("Command " + call->command + " not found"));
}

std::optional<lib::CommandAnswer> InvokeChannel::service(WebWindow& caller, long long call_id, const std::string& name,
                                          const nlohmann::json& args) {
    // The whole name is checked, before it is split, and a program without a permission function
    // gets every service call refused.
    if (!program_.is_permitted || !program_.is_permitted(caller.label(), true, name))
        return refuse("the command " + name + " is not allowed in the window " + caller.label());
    // For "plugin:window|hide" the bar is at 13, so the service is the 6 characters from 7,
    // "window", and the command is "hide". Without a bar both stay empty and the call falls
    // through to the last refusal.
    const auto bar = name.find('|');
    const std::string service_name = bar == std::string::npos ? std::string() : name.substr(7, bar - 7);
    const std::string command = bar == std::string::npos ? std::string() : name.substr(bar + 1);
    if (service_name == "window") return window_service(caller, command, args);
    if (service_name == "event") return event_service(caller, command, args);
    if (service_name == "deep-link" && command == "get_current") {
        lib::DeepLinks* links = app_.deep_links();
        auto current = links ? links->current() : std::nullopt;
        if (!current) return lib::CommandAnswer(nlohmann::ordered_json(nullptr));
        return lib::CommandAnswer(nlohmann::ordered_json(*current));
    }
    if (service_name == "opener" && command == "open_url") return open_url(caller, call_id, args);
    return refuse("the command " + name + " is not available");
}

// The target is the caller's own window unless args name another label. A channel that has no
// window table yet answers as if the label were unknown.
lib::CommandAnswer InvokeChannel::window_service(WebWindow& caller, const std::string& command,
                                                 const nlohmann::json& args) {
    std::string label = caller.label();
    if (const auto* l = member(args, "label")) {
        if (!l->is_string()) return refuse("the window label must be a text");
        label = l->get<std::string>();
    }
    auto target = windows_ ? windows_->find_web(label) : nullptr;
    if (!target) return refuse("there is no window labelled " + label);
    if (command == "is_visible") {
        auto visible = target->is_visible();
        if (!visible) return refuse(visible.error());
        return nlohmann::ordered_json(visible.value());
    }
    // Names not listed here go to the window with their args, and its result decides the answer.
    // Success is answered with null.
    lib::Result<lib::Done> done = lib::Done{};
    if (command == "hide") done = target->hide();
    else if (command == "show") done = target->show();
    else if (command == "set_focus") done = target->set_focus();
    else if (command == "unminimize") done = target->unminimize();
    else done = target->window_command(command, args);
    if (!done) return refuse(done.error());
    return nlohmann::ordered_json(nullptr);
}

lib::CommandAnswer InvokeChannel::event_service(WebWindow& caller, const std::string& command,
                                                const nlohmann::json& args) {
    const auto* event = member(args, "event");
    // Checked before the command is looked at, so even an unknown command without an event name
    // gets this refusal.
    if (!event || !event->is_string() || event->get<std::string>().empty())
        return refuse("the command plugin:event|" + command + " needs an event name");
    if (command == "listen") {
        const auto* handler = member(args, "handler");
        if (!handler || !handler->is_number_integer()) return refuse("the command plugin:event|listen needs a handler");
        return nlohmann::ordered_json(caller.listen(event->get<std::string>(), handler->get<long long>()));
    }
    if (command == "unlisten") {
        const auto* id = member(args, "eventId");
        if (!id || !id->is_number_integer()) return refuse("the command plugin:event|unlisten needs an eventId");
        caller.unlisten(event->get<std::string>(), id->get<long long>());
        return nlohmann::ordered_json(nullptr);
    }
    return refuse("the command plugin:event|" + command + " is not available");
}

// The list is taken out under the lock but joined outside it: each thread locks openers_mutex_ to
// mark itself finished, and a join under that lock would never return. The swap leaves the list's
// nodes where they are, so the threads' slot pointers stay valid. All are asked to stop before the
// first join, and a second call finds an empty list.
void InvokeChannel::end() {
    std::list<Opener> running;
    {
        std::lock_guard<std::mutex> lock(openers_mutex_);
        ended_ = true;
        running.swap(openers_);
    }
    for (auto& o : running) o.thread.request_stop();
    running.clear();  // joins each
}

std::optional<lib::CommandAnswer> InvokeChannel::open_url(WebWindow& caller, long long call_id, const nlohmann::json& args) {
    const auto* url = member(args, "url");
    if (!url || !url->is_string()) return refuse("the command plugin:opener|open_url needs a url");
    const std::string text = url->get<std::string>();
    // Only web addresses leave the application this way: a file, a folder or another scheme's
    // handler could run what a link names.
    const bool web = text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
    bool clean = true;
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) clean = false;
    if (!web || !clean) return refuse("only http and https addresses are opened");
    auto self = caller.shared_from_this();
    // The handler may take a second to refuse the link; the UI thread does not wait for it. The
    // thread is the channel's own, stopped and waited for at the application's end.
    std::lock_guard<std::mutex> lock(openers_mutex_);
    // Tested under the lock that also covers the insertion, so end() either finds the new thread
    // in the list or the link is refused here.
    if (ended_) return refuse("the application is closing");
    std::erase_if(openers_, [](const Opener& o) { return o.finished; });  // joins the finished ones
    openers_.emplace_back();
    // A list keeps its elements in place while others come and go, so the thread can hold this
    // pointer. The lock is held until the thread object is stored, and the thread cannot mark the
    // slot finished before that.
    Opener* slot = &openers_.back();
    try {
        slot->thread = std::jthread([this, slot, self, call_id, text](std::stop_token stop) {
            try {
                const int rc = platform::OpenUrl(text, [&stop] { return stop.stop_requested(); });
                // A result of 33 resolves the call with null; 32 is refused with the number in the
                // text.
                if (rc > 32) answer(self, call_id, nlohmann::ordered_json(nullptr));
                else answer(self, call_id, refuse("the link could not be opened (" + std::to_string(rc) + ")"));
            } catch (...) {
                // An exception that left the thread's function would end the whole process.
                answer(self, call_id, refuse("the link could not be opened"));
            }
            std::lock_guard<std::mutex> finished(openers_mutex_);
            // Set last, after the answer is posted, so that whoever joins a finished slot waits
            // only for the thread to return.
            slot->finished = true;
        });
    } catch (const std::system_error&) {
        // The thread never started, so its empty slot goes and the refusal is returned directly.
        openers_.pop_back();
        return refuse("the link could not be opened: no thread for it");
    }
    return std::nullopt;  // answered by the thread
}

}  // namespace desktop
