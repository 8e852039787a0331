#pragma once

#include <string_view>

namespace vorne {

// A console keeps each float parameter as one of a fixed number of steps, the normalised values
// k/(steps-1) in 0..1, and reports the step it stored rather than the float it was sent.
namespace X32ParameterGrid {

// The nearest step to `value` on the grid of a parametric-EQ band's frequency ("/f", 201 steps from
// 20 Hz to 20 kHz on a log scale), gain ("/g", 121 steps from -15 to +15 dB) or Q ("/q", 72 steps
// from 10 down to 0.3 on a log scale); `value` itself for any other address.
double onGrid(std::string_view address, double value);

} // namespace X32ParameterGrid
} // namespace vorne
