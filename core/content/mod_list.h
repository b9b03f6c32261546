// The server's mod list: the JSON text of the ModList packet turned into records, and the check
// every record must pass before any file is looked at, created or downloaded.
#pragma once

#include <string>
#include <vector>

#include "content/mod.h"

namespace ContentSync {

// The server accepts file requests that carry a start offset (bit 1 of the ModList flags).
// Kept for the run; cleared at the start of every handshake.
void SetResumeSupported(bool supported);
bool ResumeSupported();

// Strict JSON; `mods` is emptied first and is empty again whenever the result is false.
bool ParseModList(const std::string& text, std::vector<Mod>& mods);
// True when the mod may be used; otherwise false with `reason` set.
bool ValidateMod(const Mod& mod, std::string& reason);
// Every mod in list order, then names that differ only in letter case (one file on Windows):
// false with the index of the first mod refused and the reason.
bool ValidateModList(const std::vector<Mod>& mods, std::size_t& bad_index, std::string& reason);

}  // namespace ContentSync
