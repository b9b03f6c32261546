// The spacing of resume attempts: exponential back-off with jitter, and the episode's random
// source. Pure functions, so the schedule can be checked without waiting for it.
#pragma once

#include <cstdint>
#include <random>

namespace ServerLink {

struct Backoff {
    std::int32_t base_ms = 500;
    std::int32_t cap_ms = 8000;
    double jitter = 0.2;

    // The wait before the attempt with index n (the first attempt has index 0), for a uniform
    // u in [0, 1]: 400-600 ms, 800-1200, 1600-2400, 3200-4800, then 6400-8000.
    int Delay(int attempt, double u) const;
};

// A uniform number in [0, 1) from two draws of the twister, 53 random bits.
double UniformFrom(std::mt19937& twister);

}  // namespace ServerLink
