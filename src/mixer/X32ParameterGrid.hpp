#pragma once

#include <optional>
#include <string_view>

namespace vorne {

// A console keeps each float parameter as one of a fixed number of steps, the normalised values
// k/(steps-1) in 0..1, and reports the step it stored rather than the float it was sent.
namespace X32ParameterGrid {

// The steps of a parametric-EQ band's frequency ("/f", 20 Hz to 20 kHz on a log scale), gain ("/g",
// -15 to +15 dB in 0.25 dB) and Q ("/q", 10 down to 0.3 on a log scale); none for other addresses.
std::optional<int> steps(std::string_view address);

// The nearest step to `value` on the address's grid; `value` itself where the address has none.
double onGrid(std::string_view address, double value);

} // namespace X32ParameterGrid
} // namespace vorne
