// Reading JSON numbers of outside files into fixed-width integers without a cast that could
// overflow: a fraction is cut to its integer part, and a value the type cannot hold is
// reported instead of wrapped (1e300 and -1 are not sizes).
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace Integrity {

enum class NumberFit { Fits, Negative, TooLarge, NotANumber };

NumberFit ReadInt64(const nlohmann::json& value, std::int64_t& out);
// The same rules for the raw numbers a streaming reader hands over.
NumberFit FitInt64(std::int64_t value, std::int64_t& out);
NumberFit FitInt64(std::uint64_t value, std::int64_t& out);
NumberFit FitInt64(double value, std::int64_t& out);
NumberFit ReadUint64(const nlohmann::json& value, std::uint64_t& out);

}  // namespace Integrity
