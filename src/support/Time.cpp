/*
 * Reads the wall and boot clocks at microsecond resolution, adds to times without overflowing,
 * places wall-clock times on the boot clock and writes and reads ISO 8601 date-times. Clocks::now
 * reads both clocks into a Moment, and bootTimeOf measures from such a Moment.
 * clampedToIso8601Years keeps a time inside the years formatIso8601 writes with four digits, and
 * parseIso8601 reads that form back, also with numeric offsets.
 */
#include "support/Time.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include <time.h>

namespace vorne {

using std::chrono::microseconds;

// The cast drops whatever the system clock gives below a microsecond.
Time currentTime() { return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()); }

BootClock::time_point BootClock::now() noexcept {
    timespec reading{};
    ::clock_gettime(CLOCK_BOOTTIME, &reading);
    // Nanoseconds are truncated: 5 s and 1'999 ns give 5'000'001 µs.
    return time_point{microseconds{static_cast<rep>(reading.tv_sec) * 1'000'000 + reading.tv_nsec / 1000}};
}

BootTime currentBootTime() { return BootClock::now(); }

// An empty function falls back to the real clock, so a test can replace one clock alone; the two
// reads are made one after the other.
Moment Clocks::now() const { return {wall ? wall() : currentTime(), boot ? boot() : currentBootTime()}; }

namespace {

microseconds saturatingSum(microseconds base, microseconds delta) {
    long long sum = 0;
    // Overflow is only possible in the direction of delta's sign, so that sign picks the end: base
    // max−10 plus 20 sticks at max.
    if (__builtin_add_overflow(base.count(), delta.count(), &sum)) {
        sum = delta.count() > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    }
    return microseconds{sum};
}

} // namespace

Time addSaturating(Time time, microseconds delta) { return Time{saturatingSum(time.time_since_epoch(), delta)}; }

BootTime addSaturating(BootTime time, microseconds delta) {
    return BootTime{saturatingSum(time.time_since_epoch(), delta)};
}

BootTime bootTimeOf(Time time, Moment now) {
    long long ahead = 0;
    // ahead is how far `time` lies past the wall reading: a time 30 s after now.wall lands 30 s
    // after now.boot.
    if (__builtin_sub_overflow(time.time_since_epoch().count(), now.wall.time_since_epoch().count(), &ahead)) {
        ahead = time > now.wall ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    }
    return addSaturating(now.boot, microseconds{ahead});
}

Time clampedToIso8601Years(Time time) {
    using namespace std::chrono;
    // Computed at compile time: 0000-01-01T00:00:00 to 9999-12-31T23:59:59.999999.
    static constexpr Time earliest{time_point_cast<microseconds>(sys_days{year{0} / January / 1})};
    static constexpr Time latest{time_point_cast<microseconds>(sys_days{year{10000} / January / 1}) - microseconds{1}};
    return std::clamp(time, earliest, latest);
}

std::string formatIso8601(Time time) {
    // Flooring, not truncating, keeps times before 1970 right: −0.5 s prints as
    // 1969-12-31T23:59:59.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss clock{seconds - days};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

namespace {

// Reads exactly `count` ASCII digits from `at`, with no sign; false when the text is too short or
// a character is not a digit.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// "+02:00" gives 7200 and "-0130" gives −5400; "+2:00" fails because "2:" is not two digits.
std::optional<int> readOffsetSeconds(std::string_view zone) {
    if (zone == "Z") return 0;
    if (zone.size() != 5 && zone.size() != 6) return std::nullopt;
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    int hours = 0, minutes = 0;
    const std::size_t minuteAt = zone.size() == 6 ? 4 : 3;
    if (zone.size() == 6 && zone[3] != ':') return std::nullopt;
    if (!readDigits(zone, 1, 2, hours) || !readDigits(zone, minuteAt, 2, minutes)) return std::nullopt;
    if (hours > 23 || minutes > 59) return std::nullopt;
    const int offset = hours * 3600 + minutes * 60;
    return zone[0] == '-' ? -offset : offset;
}

} // namespace

std::optional<Time> parseIso8601(std::string_view text) {
    // yyyy-MM-ddTHH:mm:ss followed by the zone
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, 0, 4, year) || !readDigits(text, 5, 2, month) || !readDigits(text, 8, 2, day) ||
        !readDigits(text, 11, 2, hour) || !readDigits(text, 14, 2, minute) || !readDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // Everything after the seconds must be the zone, so ".5Z" fails here.
    const auto offset = readOffsetSeconds(text.substr(19));
    // A leap second (60) is refused.
    if (!offset || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // Rejects month 13, February 30 and the like.
    if (!date.ok()) return std::nullopt;
    const auto local = std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                       std::chrono::seconds{second};
    // Subtracting the offset gives UTC: 12:00:00+02:00 becomes 10:00:00Z.
    return std::chrono::time_point_cast<microseconds>(local - std::chrono::seconds{*offset});
}

} // namespace vorne
