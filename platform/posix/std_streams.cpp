/*
 * Does nothing, as POSIX streams have no separate text mode.
 */
#include "platform/std_streams.h"

namespace platform {

void UseBinaryStandardStreams() {}

}  // namespace platform
