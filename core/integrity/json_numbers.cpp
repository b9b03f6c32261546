/*
 * Converts JSON numbers to 64-bit integers, checking the range before each cast. The Read
 * functions pick the stored number type and, for int64, pass it to the matching FitInt64 overload.
 */
#include "integrity/json_numbers.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace Integrity {

NumberFit FitInt64(std::int64_t value, std::int64_t& out) {
    out = value;
    return value < 0 ? NumberFit::Negative : NumberFit::Fits;
}

NumberFit FitInt64(std::uint64_t value, std::int64_t& out) {
    // On TooLarge the output keeps its earlier value.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return NumberFit::TooLarge;
    out = static_cast<std::int64_t>(value);
    return NumberFit::Fits;
}

NumberFit FitInt64(double value, std::int64_t& out) {
    const double v = std::trunc(value);
    // The upper bound is 2^63, one more than the int64 maximum, which a double cannot hold
    // exactly; hence >=. The lower bound itself fits. NaN and infinities fail isfinite.
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return NumberFit::TooLarge;
    out = static_cast<std::int64_t>(v);
    return out < 0 ? NumberFit::Negative : NumberFit::Fits;
}

NumberFit ReadInt64(const nlohmann::json& value, std::int64_t& out) {
    // Must come first, because is_number_integer is also true for unsigned values.
    if (value.is_number_unsigned()) return FitInt64(value.get<std::uint64_t>(), out);
    if (value.is_number_integer()) return FitInt64(value.get<std::int64_t>(), out);
    if (value.is_number_float()) return FitInt64(value.get<double>(), out);
    return NumberFit::NotANumber;
}

NumberFit ReadUint64(const nlohmann::json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return NumberFit::Fits;
    }
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        if (std::isfinite(v) && v < 0) return NumberFit::Negative;
        if (!std::isfinite(v) || v >= 18446744073709551616.0) return NumberFit::TooLarge;
        out = static_cast<std::uint64_t>(v);
        return NumberFit::Fits;
    }
    std::int64_t signed_value = 0;
    const NumberFit fit = ReadInt64(value, signed_value);
    // Unlike ReadInt64, a negative value is not written out.
    if (fit == NumberFit::Fits) out = static_cast<std::uint64_t>(signed_value);
    return fit;
}

}  // namespace Integrity
