// The socket headers of this platform, for the shared code in common/.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
