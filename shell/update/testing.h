// Test seams of the self-update: only tests and the test-kit programs include this header. The
// shipped program reads its release keys from the list compiled into it and nowhere else.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace update {
struct Timings;
class RollbackPrompter;
}  // namespace update

namespace update::testing {

// Release keys are read from this key list text in place of the compiled-in one (none: the
// compiled-in list again). The text is parsed exactly as the compiled-in list is.
void set_trusted_key_list(std::optional<std::string> text);
// The self-update's waits (update/timings.h) in place of the product's.
void set_timings(const Timings& timings);
// The installer is started as this program with the installer's path before its arguments
// (empty: the installer itself).
void set_installer_runner(std::filesystem::path program);
// Replaces the rollback question's message box (none: the message box again).
void set_rollback_prompter(std::shared_ptr<RollbackPrompter> prompter);
// The second hashing thread of a download fails to start, as when the system has no thread to
// give (false: threads start as usual).
void set_hash_thread_fails(bool fails);

}  // namespace update::testing
