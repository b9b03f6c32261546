// The join ticket that start-up hands to directory access: one process-wide slot, filled from
// "--ticket" and "--account-ticket" and emptied by the handshake that sends it, so a ticket is
// used at most once and never survives into the next run.
#pragma once

#include <mutex>
#include <string>

namespace Directory {

class JoinTicket {
public:
    struct Taken {
        std::string ticket;
        bool account = false;
    };

    void Set(std::string ticket, bool account);
    // Moves the text out (the slot's text becomes empty; the account flag stays).
    Taken Take();
    bool HasTicket() const;
    bool IsAccountTicket() const;

private:
    mutable std::mutex mutex_;
    std::string ticket_;
    bool account_ = false;
};

// The slot, created on first use and kept until the process ends.
JoinTicket& PendingJoinTicket();

}  // namespace Directory
