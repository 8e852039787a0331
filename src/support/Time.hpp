#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorne {

// Microsecond resolution keeps every ISO 8601 year (0000-9999) and the sums of leases with such
// times inside a signed 64-bit count; nanoseconds would overflow past 2262.
using Time = std::chrono::sys_time<std::chrono::microseconds>;
using Seconds = std::chrono::duration<double>;

Time currentTime();

// Adds without overflowing: the result sticks at the representable ends.
Time addSaturating(Time time, std::chrono::microseconds delta);

// The same instant, moved into the years that ISO 8601 writes with four digits (0000 to 9999).
Time clampedToIso8601Years(Time time);

// Internet date-time in UTC with whole seconds: "2026-12-16T20:30:00Z".
std::string formatIso8601(Time time);

// Takes "Z" or a numeric offset ("+02:00" or "+0200"); a fractional second does not read.
std::optional<Time> parseIso8601(std::string_view text);

} // namespace vorne
