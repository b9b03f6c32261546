#include "content/sync_hooks.h"

namespace ContentSync {
namespace {
SyncHooks g_hooks;
}

// Installed before the first join (the join driver installs its members again on the link thread
// before content sync runs); read only on the link thread.
void UpdateSyncHooks(const std::function<void(SyncHooks&)>& edit) { edit(g_hooks); }
const SyncHooks& CurrentSyncHooks() { return g_hooks; }

}  // namespace ContentSync
