/*
 * Guards the ticket text and its account flag with one mutex, so Take returns the text and the
 * flag of the same Set call.
 */
#include "directory/join_ticket.h"

#include <utility>

namespace Directory {

void JoinTicket::Set(std::string ticket, bool account) {
    std::lock_guard<std::mutex> lock(mutex_);
    ticket_ = std::move(ticket);
    account_ = account;
}

JoinTicket::Taken JoinTicket::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Taken out{std::move(ticket_), account_};
    ticket_.clear();  // a moved-from string is only unspecified; the slot must read empty
    return out;
}

// The answer holds only while the lock is held; Take on an empty slot simply returns empty text.
bool JoinTicket::HasTicket() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !ticket_.empty();
}

bool JoinTicket::IsAccountTicket() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return account_;
}

JoinTicket& PendingJoinTicket() {
    static JoinTicket slot;
    return slot;
}

}  // namespace Directory
