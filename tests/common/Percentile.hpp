#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vorne::testing {

// The sample at `fraction` (0 to 1) of the way through the sorted samples, by the nearest rank;
// -1, which no duration is, when there are none.
inline double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return -1;
    const auto last = samples.size() - 1;
    const auto rank = std::min(static_cast<std::size_t>(fraction * static_cast<double>(last) + 0.5), last);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
    return samples[rank];
}

} // namespace vorne::testing
