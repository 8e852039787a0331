/*
 * Checks time handling for a microsecond Time. ISO 8601 text is written in whole seconds of UTC
 * and read in its zone forms, with other forms refused. Additions saturate at the ends of the
 * range. A wall-clock time is placed on the boot clock through a Moment that pairs the current
 * wall and boot readings. Clamping to four-digit years keeps the written text parseable. Random
 * UUIDs are also checked for version, variant and case.
 */
#include "support/Time.hpp"
#include "support/Uuid.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vorne {
namespace {

using namespace std::chrono;

TEST(Iso8601, WritesWholeSecondsInUtc) {
    // The 999999 extra microseconds are dropped, not rounded, so the seconds stay at 05.
    const Time t =
        time_point_cast<microseconds>(sys_days{2026y / December / 16} + 20h + 30min + 5s) + microseconds{999999};
    EXPECT_EQ(formatIso8601(t), "2026-12-16T20:30:05Z");
    EXPECT_EQ(formatIso8601(Time{}), "1970-01-01T00:00:00Z");
    // Half a second before the epoch is written as 23:59:59 of 1969, so seconds round toward the
    // earlier second, not toward zero.
    const Time before =
        time_point_cast<microseconds>(sys_days{1969y / December / 31} + 23h + 59min + 59s) + microseconds{500000};
    EXPECT_EQ(formatIso8601(before), "1969-12-31T23:59:59Z");
}

TEST(Iso8601, ReadsZoneFormsAndRefusesTheRest) {
    const auto utc = parseIso8601("2026-12-16T20:30:05Z");
    ASSERT_TRUE(utc);
    // +02:00 is two hours ahead, so 22:30:05 becomes 20:30:05Z; -0130 adds an hour and a half to
    // 19:00:05, giving the same instant.
    EXPECT_EQ(parseIso8601("2026-12-16T22:30:05+02:00"), utc);
    EXPECT_EQ(parseIso8601("2026-12-16T19:00:05-0130"), utc);
    EXPECT_EQ(parseIso8601("9999-12-31T23:59:59Z").has_value(), true);
    EXPECT_EQ(parseIso8601("0001-01-01T00:00:00Z").has_value(), true);
    // Refused: fractional seconds, a missing zone, 30 February, a space for T, hour 24, empty
    // text, and a one-digit offset hour.
    for (const char* bad : {"2026-12-16T20:30:05.250Z", "2026-12-16T20:30:05", "2026-02-30T00:00:00Z",
                            "2026-12-16 20:30:05Z", "2026-12-16T24:00:00Z", "", "2026-12-16T20:30:05+2:00"}) {
        EXPECT_FALSE(parseIso8601(bad)) << bad;
    }
}

TEST(Time, AddSaturatingStopsAtTheEnds) {
    const Time top{microseconds::max()};
    // The maximum plus 75 s stays at the maximum; the minimum minus 1 s stays at the minimum.
    EXPECT_EQ(addSaturating(top, seconds{75}), top);
    EXPECT_EQ(addSaturating(Time{microseconds::min()}, -seconds{1}), Time{microseconds::min()});
    EXPECT_EQ(addSaturating(Time{}, seconds{1}), Time{seconds{1}});
}

TEST(Time, AWallClockTimeLandsOnTheBootClockAtItsDistanceFromNowAndSticksAtTheEnds) {
    const Moment now{Time{seconds{1'800'000'000}}, BootTime{hours{2}}};
    // Boot time sits 1 s below its maximum, so a wall time 5 s past now would overflow and clamps
    // to the maximum instead.
    const Moment nearTop{Time{}, BootTime{microseconds::max() - microseconds{seconds{1}}}};
    // The distance from the minimum wall time to the maximum one overflows, so the result clamps
    // to the maximum boot time.
    const Moment wallAtBottom{Time{microseconds::min()}, BootTime{hours{2}}};
    const struct {
        Moment now;
        Time wall;
        BootTime boot;
    } cases[] = {
        {now, now.wall + 5s, BootTime{hours{2} + 5s}},
        {now, now.wall - 1h, BootTime{hours{1}}},
        {nearTop, Time{seconds{5}}, BootTime{microseconds::max()}},
        {wallAtBottom, Time{microseconds::max()}, BootTime{microseconds::max()}},
    };
    // With now at boot 2 h, a wall time 5 s later lands at 2 h 5 s, and one an hour earlier lands
    // at 1 h.
    for (const auto& c : cases) EXPECT_EQ(bootTimeOf(c.wall, c.now), c.boot);
}

TEST(Time, TheBootClockNeverGoesBack) {
    const auto first = currentBootTime();
    const auto second = currentBootTime();
    // Two readings in a row may be equal but never decrease.
    EXPECT_GE(second, first);
    // It counts from the boot, not from 1970: the wall clock's count is decades larger.
    EXPECT_LT(first.time_since_epoch(), currentTime().time_since_epoch());
}

TEST(Time, ClampingKeepsTheFourDigitYears) {
    const struct {
        Time given;
        const char* written;
    } cases[] = {
        {Time{microseconds::min()}, "0000-01-01T00:00:00Z"},
        {time_point_cast<microseconds>(sys_days{year{-1} / December / 31} + 23h), "0000-01-01T00:00:00Z"},
        {time_point_cast<microseconds>(sys_days{year{0} / January / 1} + 1s), "0000-01-01T00:00:01Z"},
        {time_point_cast<microseconds>(sys_days{2026y / December / 16}), "2026-12-16T00:00:00Z"},
        {time_point_cast<microseconds>(sys_days{year{10000} / January / 1}), "9999-12-31T23:59:59Z"},
        {Time{microseconds::max()}, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        // Year -1 clamps up to 0000-01-01T00:00:00 and year 10000 clamps down to
        // 9999-12-31T23:59:59; parsing the written text back proves both ends stay readable.
        const auto written = formatIso8601(clampedToIso8601Years(c.given));
        EXPECT_EQ(written, c.written);
        EXPECT_TRUE(parseIso8601(written)) << written;
    }
}

TEST(Uuid, RandomIsUpperCaseCanonicalAndParsesEitherCase) {
    const auto id = Uuid::random();
    // Upper-case hex, version digit 4, and variant digit 8 to B.
    EXPECT_TRUE(
        std::regex_match(id.text(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_NE(id, Uuid::random());
    const auto lower = Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    ASSERT_TRUE(lower);
    // Lower-case input parses, and the text is written back in upper case.
    EXPECT_EQ(lower->text(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    // The last group is one digit short, so the input is refused.
    EXPECT_FALSE(Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c"));
    EXPECT_FALSE(Uuid::parse("not-a-uuid"));
}

} // namespace
} // namespace vorne
