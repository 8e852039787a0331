#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorne {

// Microsecond resolution keeps every ISO 8601 year (0000-9999) and the sums of leases with such
// times inside a signed 64-bit count; nanoseconds would overflow past 2262.
using Time = std::chrono::sys_time<std::chrono::microseconds>;
using Seconds = std::chrono::duration<double>;

Time currentTime();

// CLOCK_BOOTTIME: never steps and runs on while the computer sleeps, so what is compared later (a
// lease end, where a song's play time counts from) is kept on it. The wall clock steps when NTP
// first answers and is only for the times written on the wire, in files and on screen.
struct BootClock {
    using duration = std::chrono::microseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};
using BootTime = BootClock::time_point;

BootTime currentBootTime();

// Both clocks, read together.
struct Moment {
    Time wall;
    BootTime boot;
};

// The clocks a component reads; tests pass their own, for instance to step the wall clock alone.
struct Clocks {
    std::function<Time()> wall = currentTime;
    std::function<BootTime()> boot = currentBootTime;

    Moment now() const;
};

// Adds without overflowing, as addSaturating does.
BootTime addSaturating(BootTime time, std::chrono::microseconds delta);

// Where a wall-clock time lies on the boot clock, measured from `now`; saturating. Only as right
// as the wall clock was when `time` was taken: for times read back from disk or a peer.
BootTime bootTimeOf(Time time, Moment now);

// Adds without overflowing: the result sticks at the representable ends.
Time addSaturating(Time time, std::chrono::microseconds delta);

// The same instant, moved into the years that ISO 8601 writes with four digits (0000 to 9999).
Time clampedToIso8601Years(Time time);

// Internet date-time in UTC with whole seconds: "2026-12-16T20:30:00Z".
std::string formatIso8601(Time time);

// Takes "Z" or a numeric offset ("+02:00" or "+0200"); a fractional second does not read.
std::optional<Time> parseIso8601(std::string_view text);

} // namespace vorne
