/*
 * Looks up the session's calls through the run's slot and supplies the object used when there is
 * no session. With no run attached, RunPart default-constructs a slot, whose reference then binds
 * to the shared NoSession.
 */
#include "base/session_calls.h"

#include "base/log.h"
#include "base/run_part.h"

namespace Core {
namespace {

// The calls of a part used without a session: nothing to start, end or show.
class NoSession final : public SessionCalls {
public:
    void SendNotice(const std::string& text) override {
        Log::Debug("(Session) notice for the game (no session): " + text);
    }
    void Join(const std::string& host, std::uint16_t port) override {
        Log::Debug("(Session) no session to join " + host + ":" + std::to_string(port));
    }
    void Terminate() override {}
    void WaitPrevious() override {}
    bool AttachGame(const std::string&, std::uint16_t) override { return false; }
    bool IsHoldingForGame() override { return false; }
    void SetMap(const std::string&) override {}
    void SetPlayers(std::int32_t, std::int32_t) override {}
};

SessionCalls& NoSessionCalls() {
    // Static because a slot keeps only a reference: the object must outlive the constructor call
    // that binds it, and it is made on first use.
    static NoSession calls;
    return calls;
}

}  // namespace

SessionCallsSlot::SessionCallsSlot() : calls(NoSessionCalls()) {}

SessionCalls& CurrentSession() { return RunPart<SessionCallsSlot>::Current().calls; }

}  // namespace Core
