/*
 * Snaps a normalised parametric-EQ value to the console's step grid: `steps` reads the step count
 * from the address, and `onGrid` rounds `value` times (count − 1) and divides back, passing other
 * addresses through unchanged.
 */
#include "mixer/X32ParameterGrid.hpp"

#include <cmath>
#include <optional>

namespace vorne::X32ParameterGrid {
namespace {

std::optional<int> steps(std::string_view address) {
    if (address.find("/eq/") == std::string_view::npos) return std::nullopt;
    if (address.ends_with("/f")) return 201;
    if (address.ends_with("/g")) return 121;
    if (address.ends_with("/q")) return 72;
    return std::nullopt;
}

} // namespace

double onGrid(std::string_view address, double value) {
    const auto count = steps(address);
    if (!count) return value;
    const double last = *count - 1;
    // For example, "/ch/01/eq/1/g" with 0.503 gives round(0.503 × 120) / 120 = 60 / 120 = 0.5.
    return std::round(value * last) / last;
}

} // namespace vorne::X32ParameterGrid
