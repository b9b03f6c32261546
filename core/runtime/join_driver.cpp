// The join driver as far as this build goes: the handshake, then the check of the mod list's
// form. Content sync, the queue wait and the hold take over from there once they exist; until
// then a join that got its mod list holds the server with nothing to sync.
#include <nlohmann/json.hpp>

#include "link/server_link.h"
#include "runtime/join.h"
#include "runtime/log.h"
#include "runtime/session.h"
#include "runtime/session_state.h"

namespace Join {
namespace {

bool ModListReadable(const std::string& text) {
    if (text.empty() || text == "[]") return true;
    const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    return !list.is_discarded() && list.is_array();
}

}  // namespace

void Run() {
    Session::State& state = Session::CurrentState();
    state.end_kind.store(Session::EndKind::Ended);
    std::string mod_list;
    if (!Handshake(mod_list)) return;
    Log::Debug("Mod info: " + mod_list);
    if (!ModListReadable(mod_list)) {
        Log::Error("Unsupported mod list format from the server");
        RefuseForProtocol("Unsupported mod list format from the server");
        return;
    }
    Session::LogJoin(state.queued.load() ? "mod list received, downloading while the join waits in the queue"
                                         : "mod list received, starting content sync - the join itself is done");
    state.holding.store(true);
    Session::LogJoin("mods in place, holding the server until the game attaches");
}

void RunWithoutRelay(const std::string& address, std::uint16_t port) {
    ServerLink::Hooks hooks;
    hooks.run_join = Run;
    hooks.send_notice = Session::SendNotice;
    ServerLink::SetHooks(std::move(hooks));
    ServerLink::Run(address, port);
}

}  // namespace Join
