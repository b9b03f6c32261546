#include "content/sync_hooks.h"

namespace ContentSync {
namespace {
SyncHooks g_hooks;
}

// Installed by the join driver on the link thread before content sync runs, and read only there.
void SetSyncHooks(SyncHooks hooks) { g_hooks = std::move(hooks); }
const SyncHooks& CurrentSyncHooks() { return g_hooks; }

}  // namespace ContentSync
