/*
 * Computes the wait before a resume attempt from the attempt's index and a random number that the
 * caller supplies.
 */
#include "link/resume_backoff.h"

#include <algorithm>
#include <cmath>

namespace ServerLink {

// Attempt 2 doubles 500 twice to 2000; u = 0.5 gives the factor 1.0 and so 2000 ms. At attempt 4,
// u = 1 would give 9600, which is cut to 8000.
int Backoff::Delay(int attempt, double u) const {
    double b = base_ms;
    for (int i = 0; i < attempt && b < cap_ms; ++i) b *= 2;
    // NaN compares false both ways, so it is pinned to 0 explicitly.
    if (!(u >= 0.0)) u = 0.0;
    if (u > 1.0) u = 1.0;
    const double f = (2.0 * jitter * u + 1.0 - jitter) * std::min<double>(cap_ms, b);
    if (f > cap_ms) return cap_ms;
    return static_cast<int>(std::lround(std::max(f, base_ms * (1.0 - jitter))));
}

// Puts 32 bits of b above the top 21 bits of a (b times 2^21), then divides the 53-bit whole by
// 2^53, so 1.0 is never reached.
double UniformFrom(std::mt19937& twister) {
    const std::uint32_t a = twister();
    const std::uint32_t b = twister();
    return (static_cast<double>(b) * 2097152.0 + static_cast<double>(a >> 11)) * (1.0 / 9007199254740992.0);
}

}  // namespace ServerLink
