/*
 * Keeps one atomic flag for the process, so threads read it without locking.
 */
#include <atomic>

#include "directory/guest.h"

namespace Directory {
namespace {
std::atomic<bool> g_guest{false};
}  // namespace

void SetGuest(bool guest) { g_guest.store(guest); }
bool IsGuest() { return g_guest.load(); }

}  // namespace Directory
