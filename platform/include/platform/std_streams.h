// The standard streams of this process as bytes: a program whose output is read by another
// program (one JSON line at a time) writes exactly the bytes it means to.
#pragma once

namespace platform {

// Switches standard input, output and error to binary mode: the C runtime on Windows otherwise
// turns each "\n" written into "\r\n" (and reads "\r\n" as "\n"). POSIX streams are bytes already.
void UseBinaryStandardStreams();

}  // namespace platform
