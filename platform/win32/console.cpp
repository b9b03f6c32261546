#include "platform/console.h"

#include <windows.h>

namespace platform {

bool StandardOutputIsTerminal() {
    // Only a console answers its mode; a file or a pipe does not.
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace platform
