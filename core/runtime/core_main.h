// The body of one run.
#pragma once

namespace Core {
int Main(int argc, char** argv);
}
