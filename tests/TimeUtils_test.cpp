/*
 * Checks the conversions between a microsecond count and its text and calendar forms, along with
 * the clocks and the local-time offset. Times are signed 64-bit microseconds since 1970 in UTC,
 * and intervals use the same unit, so one set of constants serves both. Most tests walk a table of
 * inputs and expected results, and several then convert back to show that nothing was lost. Output
 * strings that start as "stale" or are reused between cases show that a call replaces the text
 * instead of appending. Tests that depend on the time zone call useZone() before converting
 * anything.
 */
#include "TimeUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/TimeZone.h"

namespace {

// The base unit is the microsecond. The LL suffix keeps the products below in 64 bits: a day is
// 86400000000, too large for a 32-bit int.
const long long SEC = 1000000LL;
const long long MINUTE = 60 * SEC;
const long long HOUR = 60 * MINUTE;
const long long DAY = 24 * HOUR;

// 2019-03-07 05:06:07 UTC
const long long T_2019_03_07 = 1551935167LL * SEC;
// 2021-01-15 12:00:00 UTC and 2021-07-15 12:00:00 UTC: winter and summer
const long long T_WINTER = 1610712000LL * SEC;
const long long T_SUMMER = 1626350400LL * SEC;

// Pins TZ for one test and puts the previous value back afterwards.
class TimeZoneTest : public testsupport::TimeZoneFixture {};

// ---- intervals ----

struct ParseCase {
    const char* text;
    // 0 stands both for a true zero, as in "0 secs", and for text that cannot be read, so a caller
    // cannot tell the two apart.
    long long expected;
};

// A number must be followed by a whole unit word in either case. "10 seconds please" is accepted
// because a blank ends the word, while "5 secsx" is not. "1.5h" fails because the digits are
// followed by a dot and not by a unit.
TEST(ParseInterval, ReadsNumberAndUnit) {
    const ParseCase cases[] = {
        {nullptr, 0},
        {"", 0},
        {"10", 0},  // a number without a unit
        {"10 ", 0},
        {"10 \t\n", 0},
        {"10s", 10 * SEC},
        {"10 SEC", 10 * SEC},
        {"10 seconds please", 10 * SEC},
        {"10 Secs", 10 * SEC},
        {"1 second", SEC},
        {"1.5h", 0},
        {"-2m", -2 * MINUTE},
        {"+3 min", 3 * MINUTE},
        {"  4\tmins", 4 * MINUTE},
        {"2 minute", 2 * MINUTE},
        {"2 MINUTES\n", 2 * MINUTE},
        {"5 secsx", 0},
        {"5 mi", 0},
        {"5 x", 0},
        {"7 usec", 7},
        {"7 usecs", 7},
        {"7 microsecond", 7},
        {"7 microseconds", 7},
        {"250 ms", 250000},
        {"250ms", 250000},
        {"3 msec", 3000},
        {"3 msecs", 3000},
        {"3 milli", 3000},
        {"3 Millis", 3000},
        {"3 millisecond", 3000},
        {"3 milliseconds", 3000},
        {"4 h", 4 * HOUR},
        {"4 hr", 4 * HOUR},
        {"4 hrs", 4 * HOUR},
        {"4 hour", 4 * HOUR},
        {"4 hours", 4 * HOUR},
        {"4 hoursx", 0},
        {"1 d", DAY},
        {"1 day", DAY},
        {"2 days", 2 * DAY},
        {"2 days\x01" "junk", 2 * DAY},
        {"sec", 0},  // no digits reads as 0
        {"0 secs", 0},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(c.expected, parse_interval(c.text)) << "text: " << (c.text ? c.text : "(null)");
    }
}

// The range is checked for the number and again for the product. 106751991 days are
// 9223372022400000000 usec and still fit. One more day would pass LLONG_MAX, and the result is
// then 0 rather than a wrapped or clamped value.
TEST(ParseInterval, OverflowGivesZero) {
    const ParseCase cases[] = {
        {"9223372036854775807 usec", LLONG_MAX},
        {"-9223372036854775808 usec", LLONG_MIN},
        {"9223372036854775808 usec", 0},  // past the range of the number itself
        {"99999999999999999999 s", 0},
        {"-99999999999999999999 s", 0},
        {"9223372036854775807 ms", 0},  // fits, but the product does not
        {"-9223372036854775807 ms", 0},
        {"106751991 days", 106751991 * DAY},
        {"106751992 days", 0},
        {"-106751991 d", -106751991 * DAY},
        {"-106751992 d", 0},
        {"2562047788 hours", 2562047788LL * HOUR},
        {"2562047789 hours", 0},
        {"9223372036854 s", 9223372036854LL * SEC},
        {"9223372036855 s", 0},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(c.expected, parse_interval(c.text)) << "text: " << c.text;
    }
}

struct RenderCase {
    long long usec;
    const char* expected;
};

// A larger unit is taken when it fits exactly: 90000000 stays "90 secs" because it is one and a
// half minutes, while 120000000 becomes "2 mins". For 2000500 the last 500 usec are dropped first,
// and the remaining 2000 ms are exactly "2 secs". LLONG_MIN needs care because its positive
// counterpart does not fit in a long long.
TEST(RenderInterval, ChoosesUnitBySizeAndExactness) {
    const RenderCase cases[] = {
        {0, "0 seconds"},
        {1, "1 usec"},
        {2, "2 usecs"},
        {1000, "1 ms"},
        {1500, "1500 usecs"},
        {9999, "9999 usecs"},
        {10000, "10 ms"},
        {1000000, "1 sec"},
        {1500000, "1500 ms"},
        {2000500, "2 secs"},  // the part below the millisecond is dropped
        {9999000, "9999 ms"},
        {10000000, "10 secs"},
        {60000000, "1 min"},
        {90000000, "90 secs"},
        {120000000, "2 mins"},
        {599000000, "599 secs"},
        {600000000, "10 mins"},
        {3600000000LL, "1 hr"},
        {5400000000LL, "90 mins"},
        {7200000000LL, "2 hrs"},
        {36000000000LL, "10 hrs"},
        {86400000000LL, "1 day"},
        {90000000000LL, "25 hrs"},
        {172800000000LL, "2 days"},
        {864000000000LL, "10 days"},
        {900000000000LL, "10 days"},  // beyond ten days always whole days
        {-1, "-1 usec"},
        {-1000, "-1 ms"},
        {-120000000, "-2 mins"},
        {LLONG_MAX, "106751991 days"},
        {LLONG_MIN, "-106751991 days"},
    };
    std::string out = "stale";
    for (const RenderCase& c : cases) {
        render_interval(out, c.usec);
        EXPECT_EQ(c.expected, out) << "usec: " << c.usec;
    }
}

// Holds only for values that the rendering shows in full. 2000500 would come back as 2000000, so
// such values are left out.
TEST(RenderInterval, ExactValuesReadBack) {
    const long long values[] = {1,           7,           1000,         1500,        25000,
                                1000000,     1500000,     45000000,     60000000,    90000000,
                                3600000000LL, 5400000000LL, 7200000000LL, 90000000000LL, DAY,
                                30 * DAY,    -2 * MINUTE, -1000};
    std::string text;
    for (long long v : values) {
        render_interval(text, v);
        EXPECT_EQ(v, parse_interval(text.c_str())) << "text: " << text;
    }
}

// ---- calendar form and texts ----

TEST(TimeBreakdown, FromTicksSplitsFields) {
    struct Case {
        long long ticks;
        // Negative ticks round down to the earlier second, so the fractions stay positive.
        // -1500000 is second -2 plus 500000 usec, which gives 23:59:58 and 500 ms.
        int year, month, day, hour, minute, second, millis, micros;
    };
    const Case cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 0, 0},
        {T_2019_03_07 + 123456, 2019, 3, 7, 5, 6, 7, 123, 456},
        {951782400LL * SEC + 999999, 2000, 2, 29, 0, 0, 0, 999, 999},  // leap day
        {-1, 1969, 12, 31, 23, 59, 59, 999, 999},
        {-SEC, 1969, 12, 31, 23, 59, 59, 0, 0},
        {-1500000, 1969, 12, 31, 23, 59, 58, 500, 0},
    };
    for (const Case& c : cases) {
        TimeBreakdown tb;
        EXPECT_TRUE(tb.fromTicks(c.ticks));
        EXPECT_EQ(c.ticks, tb.ticks);
        EXPECT_EQ(c.year, tb.year) << c.ticks;
        EXPECT_EQ(c.month, tb.month) << c.ticks;
        EXPECT_EQ(c.day, tb.day) << c.ticks;
        EXPECT_EQ(c.hour, tb.hour) << c.ticks;
        EXPECT_EQ(c.minute, tb.minute) << c.ticks;
        EXPECT_EQ(c.second, tb.second) << c.ticks;
        EXPECT_EQ(c.millis, tb.milliseconds) << c.ticks;
        EXPECT_EQ(c.micros, tb.microseconds) << c.ticks;

        // and back
        tb.ticks = 12345;
        // ticks was overwritten with an unrelated value, so the right answer can only come from
        // the calendar fields. The result is both returned and stored.
        EXPECT_EQ(c.ticks, tb.syncTicks());
        EXPECT_EQ(c.ticks, tb.ticks);
    }
}

TEST(TimeBreakdown, SyncTicksNormalisesFields) {
    TimeBreakdown tb;
    tb.year = 2019;
    tb.month = 2;
    tb.day = 29;  // 2019 has no 29 February: it is 1 March
    tb.hour = 0;
    tb.minute = 0;
    tb.second = 0;
    tb.milliseconds = 5;
    tb.microseconds = 6;
    // Midnight of 1 March 2019 plus 5 ms and 6 usec, which add up to 5006.
    EXPECT_EQ(1551398400LL * SEC + 5006, tb.syncTicks());
}

TEST_F(TimeZoneTest, LeapSecondIsStoredAs59) {
    // A zone with leap seconds makes the UTC breakdown yield second 60.
    useZone("right/UTC");
    const time_t first = 1483228800 + 20;  // 2016-12-31 23:59:60 lies in the next 20 s
    time_t leap = 0;
    // Looks for the second by asking gmtime_r(), since its exact position depends on the leap
    // seconds in the installed zone data. Without such data none is found and the test is skipped.
    for (time_t t = first; t < first + 20; ++t) {
        struct tm tmv;
        if (gmtime_r(&t, &tmv) != nullptr && tmv.tm_sec == 60) leap = t;
    }
    if (leap == 0) GTEST_SKIP() << "no leap-second zone data installed";
    TimeBreakdown tb;
    EXPECT_TRUE(tb.fromTicks(static_cast<long long>(leap) * SEC + 250000));
    EXPECT_EQ(2016, tb.year);
    EXPECT_EQ(12, tb.month);
    EXPECT_EQ(31, tb.day);
    EXPECT_EQ(23, tb.hour);
    EXPECT_EQ(59, tb.minute);
    // Second 60 is held at 59 and not carried into the next minute, which would have moved the
    // date to 2017. The 250 ms are kept.
    EXPECT_EQ(59, tb.second);
    EXPECT_EQ(250, tb.milliseconds);
}

// Without microseconds the fraction is cut off, not rounded: 7.999999 seconds print as "07". With
// them it is padded to six digits, so 7 becomes "000007".
TEST(StandardTimestamp, Formats) {
    struct Case {
        long long ticks;
        bool micros;
        char separator;
        const char* expected;
    };
    const Case cases[] = {
        {0, true, ' ', "1970-01-01 00:00:00.000000"},
        {0, false, 'T', "1970-01-01T00:00:00"},
        {T_2019_03_07 + 123456, true, ' ', "2019-03-07 05:06:07.123456"},
        {T_2019_03_07 + 7, true, 'T', "2019-03-07T05:06:07.000007"},
        {T_2019_03_07 + 999999, false, ' ', "2019-03-07 05:06:07"},
        {-1, true, ' ', "1969-12-31 23:59:59.999999"},
    };
    std::string out = "stale";
    for (const Case& c : cases) {
        standard_timestamp(out, c.ticks, c.micros, c.separator);
        EXPECT_EQ(c.expected, out);
    }
}

// Unreadable text gives 0, which is also the value of 1970-01-01T00:00:00, so that one moment
// looks like a failure.
TEST(FromStandardTimestamp, ReadsUtcWithT) {
    const ParseCase cases[] = {
        {"2019-03-07T05:06:07", T_2019_03_07},
        {"2019-03-07T05:06:07Z", T_2019_03_07},  // anything after the seconds is ignored
        {"1970-01-01T00:00:01", SEC},
        {"2019-03-07 05:06:07", 0},  // blank instead of "T"
        {"2019-03-07T05:06", 0},
        {"2019-03-07", 0},
        {"", 0},
        {"garbage", 0},
        {nullptr, 0},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(c.expected, from_standard_timestamp(c.text)) << (c.text ? c.text : "(null)");
    }
}

TEST(FromStandardTimestamp, ReadsWhatStandardTimestampWrites) {
    // Whole seconds only, because the text is written without a fraction. The list starts at one
    // second, since 0 could not be told from a failed read.
    const long long values[] = {SEC, T_2019_03_07, T_WINTER, T_SUMMER, 4102444799LL * SEC};
    std::string text;
    for (long long v : values) {
        standard_timestamp(text, v, false, 'T');
        EXPECT_EQ(v, from_standard_timestamp(text.c_str())) << text;
    }
}

TEST(FileNames, ByDayHourMinuteSecond) {
    typedef void (*NameFn)(std::string&, const char*, long long, const char*);
    struct Case {
        NameFn fn;
        const char* prefix;
        const char* suffix;
        const char* expected;
    };
    const Case cases[] = {
        {filename_by_day, "log", ".log", "log20190307.log"},
        {filename_by_hour, "log", ".log", "log20190307-05.log"},
        {filename_by_minute, "log", ".log", "log20190307-0506.log"},
        {filename_by_second, "log", ".log", "log20190307-050607.log"},
        {filename_by_day, nullptr, nullptr, "20190307"},
        {filename_by_hour, "", nullptr, "20190307-05"},
        {filename_by_second, nullptr, ".txt", "20190307-050607.txt"},
    };
    std::string out = "stale";
    for (const Case& c : cases) {
        // The extra 999999 usec must not push the name into the next second. A null prefix or
        // suffix counts as empty.
        c.fn(out, c.prefix, T_2019_03_07 + 999999, c.suffix);
        EXPECT_EQ(c.expected, out);
    }
}

TEST(FileNames, ZeroTicksMeansNow) {
    std::string before, name, after;
    filename_by_second(before, "p-", current_time_usec1970(), ".x");
    // Taken between two names built from the clock. If the second changes in the meantime, the
    // name must still match one of its neighbours.
    filename_by_second(name, "p-", 0, ".x");
    filename_by_second(after, "p-", current_time_usec1970(), ".x");
    EXPECT_TRUE(name == before || name == after) << name;
    EXPECT_NE(std::string("p-19700101-000000.x"), name);
}

// ---- clocks ----

TEST(Clocks, WallClockMatchesTime) {
    // time() reads the coarse clock, which trails the precise one by up to a
    // tick: across a second boundary "after" may still show the old second.
    // One second of slack absorbs that and still catches a wrong unit or epoch.
    long long before = static_cast<long long>(time(nullptr));
    long long now = current_time_usec1970();
    long long after = static_cast<long long>(time(nullptr));
    EXPECT_GE(now / SEC, before);
    EXPECT_LE(now / SEC, after + 1);
}

TEST(Clocks, MonotonicNeverGoesBack) {
    std::vector<std::thread> threads;
    // One slot per thread, read only after the joins, so no lock is needed.
    std::vector<int> failures(4, 0);
    for (int i = 0; i < 4; ++i) {
        // i is copied because the loop changes it while the threads run. Each thread compares only
        // its own readings, not those of the others.
        threads.emplace_back([i, &failures] {
            long long last = get_monotonic_time();
            for (int n = 0; n < 20000; ++n) {
                long long now = get_monotonic_time();
                if (now < last) ++failures[i];
                last = now;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int f : failures) EXPECT_EQ(0, f);
}

TEST(Clocks, MonotonicIsIndependentOfWallClock) {
    struct timespec ts;
    ASSERT_EQ(0, clock_gettime(CLOCK_MONOTONIC, &ts));
    // Read before get_monotonic_time() and cut to microseconds in the same way, so the later
    // reading cannot be smaller.
    long long reference = static_cast<long long>(ts.tv_sec) * SEC + ts.tv_nsec / 1000;
    long long mono = get_monotonic_time();
    EXPECT_GE(mono, reference);
    EXPECT_LT(mono - reference, 5 * SEC);
    // CLOCK_MONOTONIC counts from boot, far from the epoch-based wall clock.
    EXPECT_GT(current_time_usec1970() - mono, 365 * DAY);
}

// Calls in a tight loop can fall within the same microsecond, where the plain clock would repeat
// itself. monotime() then has to give last + 1, as it does for a value a day ahead. At LLONG_MAX
// no larger value exists, so it returns the same one.
TEST(Clocks, MonotimeStrictlyIncreases) {
    long long last = 0;
    for (int i = 0; i < 10000; ++i) {
        long long next = monotime(last);
        ASSERT_GT(next, last);
        last = next;
    }
    const long long future = current_time_usec1970() + DAY;
    EXPECT_EQ(future + 1, monotime(future));
    EXPECT_EQ(LLONG_MAX, monotime(LLONG_MAX));
}

// Both parts take the sign of the input: -1500000 splits into -1 and -500000, and their sum gives
// the input again. This differs from TimeBreakdown, which rounds down.
TEST(Clocks, TimevalConversions) {
    struct Case {
        long long ticks;
        long long sec;
        long long usec;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1, 0, 1},
        {1500000, 1, 500000},
        {T_2019_03_07 + 42, 1551935167, 42},
        {-1500000, -1, -500000},  // truncating division
    };
    for (const Case& c : cases) {
        struct timeval tv;
        ticks_to_timeval(&tv, c.ticks);
        EXPECT_EQ(c.sec, static_cast<long long>(tv.tv_sec));
        EXPECT_EQ(c.usec, static_cast<long long>(tv.tv_usec));
        EXPECT_EQ(c.ticks, timeval_to_ticks(&tv));
    }
    ticks_to_timeval(nullptr, 5);  // ignored
    EXPECT_EQ(0, timeval_to_ticks(nullptr));
}

// ---- the fixed local offset ----

TEST_F(TimeZoneTest, OffsetIsFixedAcrossDaylightSaving) {
    struct Case {
        const char* tz;
        // In these zone strings the sign is reversed: "JST-9" lies nine hours ahead of UTC.
        // "EST5EDT" is five hours behind, but in April summer time makes it four.
        long long local_minus_utc;
    };
    // The reference date lies in April, when northern zones keep summer time.
    const Case cases[] = {
        {"UTC0", 0},
        {"JST-9", 9 * HOUR},
        {"IST-5:30", 5 * HOUR + 30 * MINUTE},
        {"EST5EDT,M3.2.0,M11.1.0", -4 * HOUR},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2 * HOUR},
    };
    for (const Case& c : cases) {
        useZone(c.tz);
        for (long long t : {T_WINTER, T_SUMMER, 0LL}) {
            EXPECT_EQ(c.local_minus_utc, gmt_to_local(t) - t) << c.tz << " at " << t;
            // A single offset for all dates makes the two conversions exact opposites, with no
            // hour skipped or repeated at a clock change.
            EXPECT_EQ(t, local_to_gmt(gmt_to_local(t))) << c.tz;
        }
    }
}

// Central European winter time would show 13:00 for noon UTC. The summer offset of two hours is
// used all year, so both dates show 14:00.
TEST_F(TimeZoneTest, LogTimeUsesFixedOffset) {
    useZone("CET-1CEST,M3.5.0,M10.5.0/3");
    std::string out;
    // Winter noon UTC still shows as 14:00: one offset all year.
    standard_timestamp(out, gmt_to_local(T_WINTER + 5), true, ' ');
    EXPECT_EQ("2021-01-15 14:00:00.000005", out);
    standard_timestamp(out, gmt_to_local(T_SUMMER), true, ' ');
    EXPECT_EQ("2021-07-15 14:00:00.000000", out);

    // A changed zone is picked up without restarting.
    useZone("JST-9");
    // 05:06 UTC plus nine hours is 14:06, hence hour 14. The offset from the previous zone would
    // have given 07.
    filename_by_hour(out, "log", gmt_to_local(T_2019_03_07), ".log");
    EXPECT_EQ("log20190307-14.log", out);
}

}  // namespace
