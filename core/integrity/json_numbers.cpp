#include "integrity/json_numbers.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace Integrity {

NumberFit ReadInt64(const nlohmann::json& value, std::int64_t& out) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return NumberFit::TooLarge;
        out = static_cast<std::int64_t>(v);
        return NumberFit::Fits;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return out < 0 ? NumberFit::Negative : NumberFit::Fits;
    }
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return NumberFit::TooLarge;
        out = static_cast<std::int64_t>(v);
        return out < 0 ? NumberFit::Negative : NumberFit::Fits;
    }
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
    if (fit == NumberFit::Fits) out = static_cast<std::uint64_t>(signed_value);
    return fit;
}

}  // namespace Integrity
