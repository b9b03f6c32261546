/*
 * Switches the three standard streams to binary mode, so line ends pass through untranslated.
 */
#include "platform/std_streams.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

namespace platform {

void UseBinaryStandardStreams() {
    for (std::FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
}

}  // namespace platform
