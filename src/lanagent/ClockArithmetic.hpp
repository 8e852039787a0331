#pragma once

// Sums and distances of times and positions that stick at the ends of the 64-bit range: peers may
// send any revision, position or time, and none of them may trap or wrap the agent's arithmetic.

#include "support/Time.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

namespace vorne::clockarithmetic {

inline std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// `a` minus `b`.
inline std::int64_t saturatingDifference(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

template <class Clock>
using MicrosecondTime = std::chrono::time_point<Clock, std::chrono::microseconds>;

// `to` minus `from`, on either clock.
template <class Clock>
std::chrono::microseconds distance(MicrosecondTime<Clock> from, MicrosecondTime<Clock> to) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &difference)) {
        difference = to > from ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return std::chrono::microseconds{difference};
}

// Whole milliseconds from `from` to `to`, truncated toward zero.
template <class Clock>
std::int64_t elapsedMilliseconds(MicrosecondTime<Clock> from, MicrosecondTime<Clock> to) {
    return distance(from, to).count() / 1000;
}

inline std::chrono::microseconds millisecondsSpan(std::int64_t milliseconds) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(milliseconds, std::int64_t{1000}, &product)) {
        product =
            milliseconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return std::chrono::microseconds{product};
}

// `time` moved back by `span`.
template <class Clock>
MicrosecondTime<Clock> earlierBy(MicrosecondTime<Clock> time, std::chrono::microseconds span) {
    return MicrosecondTime<Clock>{
        std::chrono::microseconds{saturatingDifference(time.time_since_epoch().count(), span.count())}};
}

inline std::chrono::microseconds clamped(std::chrono::microseconds value, std::chrono::microseconds lowest,
                                         std::chrono::microseconds highest) {
    if (value < lowest) return lowest;
    if (value > highest) return highest;
    return value;
}

} // namespace vorne::clockarithmetic
