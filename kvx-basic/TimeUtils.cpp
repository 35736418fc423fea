/*
 * Converts between microsecond counts, calendar fields, timestamp texts, file name stamps and
 * interval texts. TimeBreakdown is the hub: fromTicks splits a count into fields for the timestamp
 * and file name writers, and syncTicks joins fields back for the timestamp reader. Both work in
 * UTC, so a caller who wants local time in the output shifts the count with gmt_to_local first.
 * Interval texts take a separate path through a unit table and need no calendar. Sums that would
 * overflow stop at the ends of the range or give 0, depending on the function, and no mutable
 * state is kept here.
 */
#include "TimeUtils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const long long USEC_PER_SEC = 1000000LL;

// a + b, held at the ends of the range instead of overflowing.
long long saturating_add(long long a, long long b) {
    long long r;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? LLONG_MAX : LLONG_MIN;
    return r;
}

// Held at the ends like saturating_add, but the direction flips: taking away a negative b can only
// overflow upwards.
long long saturating_sub(long long a, long long b) {
    long long r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? LLONG_MAX : LLONG_MIN;
    return r;
}

// The offset between UTC and local time, in microseconds, that the local zone
// gives for one fixed reference date. One date for every value keeps log
// times and log file names free of daylight-saving jumps. The year field is
// in years since 1900, so the reference date is 3918-04-01 00:00:00.
long long timezone_offset() {
    struct tm ref;
    memset(&ref, 0, sizeof ref);
    ref.tm_year = 2018;
    ref.tm_mon = 3;
    ref.tm_mday = 1;
    ref.tm_isdst = 0;
    // Must run before timegm, which reads the fields as mktime left them. In a zone two hours
    // ahead of UTC on that date, local midnight comes 7200 s before UTC midnight, so the result is
    // -7200000000.
    time_t as_local = mktime(&ref);  // also normalises the fields in place
    time_t as_utc = timegm(&ref);
    // The reference date lies far after 1970, so -1 can only mean failure; an offset of 0 then
    // treats local time as UTC.
    if (as_local == static_cast<time_t>(-1) || as_utc == static_cast<time_t>(-1)) return 0;
    return (static_cast<long long>(as_local) - static_cast<long long>(as_utc)) * USEC_PER_SEC;
}

// How far down a file name goes: day, hour, minute or second.
enum NameGrain { BY_DAY, BY_HOUR, BY_MINUTE, BY_SECOND };

// Builds prefix, stamp and suffix into out, where a null prefix or suffix adds nothing. Since out
// is cleared first, neither may point into it. A count of 0 stands for the current time, so the
// instant 1970-01-01 00:00:00 itself cannot be named.
void filename_by(std::string& out, const char* prefix, long long ticks, const char* suffix,
                 NameGrain grain) {
    out.clear();
    if (ticks == 0) ticks = current_time_usec1970();
    TimeBreakdown tb;
    tb.fromTicks(ticks);
    char buf[128];
    int n = 0;
    switch (grain) {
        case BY_DAY: n = snprintf(buf, sizeof buf, "%04d%02d%02d", tb.year, tb.month, tb.day); break;
        case BY_HOUR:
            n = snprintf(buf, sizeof buf, "%04d%02d%02d-%02d", tb.year, tb.month, tb.day, tb.hour);
            break;
        case BY_MINUTE:
            n = snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d", tb.year, tb.month, tb.day, tb.hour,
                         tb.minute);
            break;
        case BY_SECOND:
            n = snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tb.year, tb.month, tb.day,
                         tb.hour, tb.minute, tb.second);
            break;
    }
    if (prefix != nullptr) out.append(prefix);
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    if (suffix != nullptr) out.append(suffix);
}

// The end of a unit word: a blank, a control byte or the end of the text.
bool ends_unit(unsigned char c) { return c <= 32 || c == 127; }

struct IntervalUnit {
    const char* word;
    long long factor;
};

// Matched in this order, so "ms" wins over "m".
const IntervalUnit INTERVAL_UNITS[] = {
    {"usec", 1LL},
    {"usecs", 1LL},
    {"microsecond", 1LL},
    {"microseconds", 1LL},
    {"ms", 1000LL},
    {"msec", 1000LL},
    {"msecs", 1000LL},
    {"milli", 1000LL},
    {"millis", 1000LL},
    {"millisecond", 1000LL},
    {"milliseconds", 1000LL},
    {"s", 1000000LL},
    {"sec", 1000000LL},
    {"secs", 1000000LL},
    {"second", 1000000LL},
    {"seconds", 1000000LL},
    {"m", 60000000LL},
    {"min", 60000000LL},
    {"mins", 60000000LL},
    {"minute", 60000000LL},
    {"minutes", 60000000LL},
    {"h", 3600000000LL},
    {"hr", 3600000000LL},
    {"hrs", 3600000000LL},
    {"hour", 3600000000LL},
    {"hours", 3600000000LL},
    {"d", 86400000000LL},
    {"day", 86400000000LL},
    {"days", 86400000000LL},
};

// Compares without regard to case and needs the whole word: "min" fails against "m" because 'i'
// follows. Reading text[n] is within bounds, as n equal characters mean the text has not ended
// before it.
bool unit_matches(const char* text, const char* word) {
    size_t n = strlen(word);
    if (strncasecmp(text, word, n) != 0) return false;
    return ends_unit(static_cast<unsigned char>(text[n]));
}

void append_count(std::string& out, unsigned long long n, const char* one, const char* many) {
    char buf[32];
    snprintf(buf, sizeof buf, "%llu", n);
    out.append(buf);
    out.append(n == 1 ? one : many);
}

}  // namespace

long long current_time_usec1970() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return static_cast<long long>(time(nullptr)) * USEC_PER_SEC;
    return static_cast<long long>(tv.tv_sec) * USEC_PER_SEC + tv.tv_usec;
}

long long get_monotonic_time() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<long long>(ts.tv_sec) * USEC_PER_SEC + ts.tv_nsec / 1000;
}

// Strictly greater than previous even when the wall clock stands still or is set back: with
// previous 1000 and a clock at 990 the result is 1001. Callers pass in the last value they got;
// only at LLONG_MAX does the value repeat.
long long monotime(long long previous) {
    long long now = current_time_usec1970();
    if (now > previous) return now;
    return previous == LLONG_MAX ? previous : previous + 1;
}

void ticks_to_timeval(struct timeval* tv, long long ticks) {
    if (tv == nullptr) return;
    // Division truncates towards zero, so both fields take the sign of ticks: -1500000 gives -1 s
    // and -500000 us, which timeval_to_ticks adds back to the same count.
    tv->tv_sec = static_cast<time_t>(ticks / USEC_PER_SEC);
    tv->tv_usec = static_cast<suseconds_t>(ticks % USEC_PER_SEC);
}

long long timeval_to_ticks(const struct timeval* tv) {
    if (tv == nullptr) return 0;
    long long secs;
    if (__builtin_mul_overflow(static_cast<long long>(tv->tv_sec), USEC_PER_SEC, &secs))
        return tv->tv_sec > 0 ? LLONG_MAX : LLONG_MIN;
    return saturating_add(secs, static_cast<long long>(tv->tv_usec));
}

// The offset is local minus UTC reading of one date, negative east of Greenwich, so subtracting it
// moves the clock forward there. local_to_gmt undoes this by adding the same offset.
long long gmt_to_local(long long ticks) { return saturating_sub(ticks, timezone_offset()); }

long long local_to_gmt(long long ticks) { return saturating_add(ticks, timezone_offset()); }

bool TimeBreakdown::fromTicks(long long t) {
    ticks = t;
    // Floor division keeps the fraction in 0..999999 for times before 1970.
    long long secs = t / USEC_PER_SEC;
    long long frac = t % USEC_PER_SEC;
    // For t = -1 the division gives 0 s and -1 us; the correction makes that -1 s and 999999 us,
    // which reads 1969-12-31 23:59:59.999999.
    if (frac < 0) {
        frac += USEC_PER_SEC;
        secs -= 1;
    }
    time_t s = static_cast<time_t>(secs);
    struct tm tmv;
    // The year test keeps the + 1900 below from overflowing. On failure the fields fall back to
    // the start of 1970 while ticks still holds t.
    if (gmtime_r(&s, &tmv) == nullptr || tmv.tm_year > INT_MAX - 1900) {
        year = 1970;
        month = 1;
        day = 1;
        hour = minute = second = milliseconds = microseconds = 0;
        return false;
    }
    year = tmv.tm_year + 1900;
    month = tmv.tm_mon + 1;
    day = tmv.tm_mday;
    hour = tmv.tm_hour;
    minute = tmv.tm_min;
    // A leap second is folded into 59, so second stays in 0..59.
    second = tmv.tm_sec > 59 ? 59 : tmv.tm_sec;
    milliseconds = static_cast<int>(frac / 1000);
    microseconds = static_cast<int>(frac % 1000);
    return true;
}

// Recomputes ticks from the fields, read as UTC. timegm carries out-of-range values over, so 30
// February 2024 counts as 1 March, but it works on a copy and the fields here stay as they were.
long long TimeBreakdown::syncTicks() {
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    long long y = static_cast<long long>(year) - 1900;
    if (y < INT_MIN || y > INT_MAX) {
        ticks = 0;
        return ticks;
    }
    tmv.tm_year = static_cast<int>(y);
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    long long secs = static_cast<long long>(timegm(&tmv));
    long long r;
    if (__builtin_mul_overflow(secs, USEC_PER_SEC, &r)) {
        ticks = 0;
        return ticks;
    }
    r = saturating_add(r, static_cast<long long>(milliseconds) * 1000);
    ticks = saturating_add(r, static_cast<long long>(microseconds));
    return ticks;
}

void standard_timestamp(std::string& out, long long ticks, bool micros, char separator) {
    out.clear();
    TimeBreakdown tb;
    tb.fromTicks(ticks);
    char buf[128];
    int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tb.year, tb.month, tb.day,
                     separator, tb.hour, tb.minute, tb.second);
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    if (micros) {
        n = snprintf(buf, sizeof buf, ".%06d", tb.milliseconds * 1000 + tb.microseconds);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
}

// Needs 'T' between date and time, so only stamps written with that separator read back. Text
// after the seconds, such as a fraction, is ignored. Malformed text gives 0, the same as the first
// instant of 1970.
long long from_standard_timestamp(const char* text) {
    if (text == nullptr) return 0;
    TimeBreakdown tb;
    // Widths bound every number, so none can overflow an int.
    int n = sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &tb.year, &tb.month, &tb.day, &tb.hour,
                   &tb.minute, &tb.second);
    if (n < 6) return 0;
    tb.milliseconds = 0;
    tb.microseconds = 0;
    return tb.syncTicks();
}

void filename_by_day(std::string& out, const char* prefix, long long ticks, const char* suffix) {
    filename_by(out, prefix, ticks, suffix, BY_DAY);
}

void filename_by_hour(std::string& out, const char* prefix, long long ticks, const char* suffix) {
    filename_by(out, prefix, ticks, suffix, BY_HOUR);
}

void filename_by_minute(std::string& out, const char* prefix, long long ticks, const char* suffix) {
    filename_by(out, prefix, ticks, suffix, BY_MINUTE);
}

void filename_by_second(std::string& out, const char* prefix, long long ticks, const char* suffix) {
    filename_by(out, prefix, ticks, suffix, BY_SECOND);
}

// Reads one number and one unit: "5 ms" gives 5000, and "5 m 30 s" gives 300000000 because
// matching stops at the blank after "m". A result of 0 may be a true zero, an unknown or absent
// unit, or an overflow.
long long parse_interval(const char* text) {
    if (text == nullptr) return 0;
    errno = 0;
    char* end = nullptr;
    long long number = strtoll(text, &end, 10);
    if (errno == ERANGE) return 0;

    const char* p = end;
    while (*p != '\0' && static_cast<signed char>(*p) <= 32) ++p;
    if (*p == '\0') return 0;  // a number without a unit

    for (const IntervalUnit& unit : INTERVAL_UNITS) {
        if (!unit_matches(p, unit.word)) continue;
        long long result;
        if (__builtin_mul_overflow(number, unit.factor, &result)) return 0;
        return result;
    }
    return 0;
}

// Each band keeps a unit until the count reaches ten of the next larger one, unless the value
// already comes to a whole number of that one: 90 s gives "90 secs", 120 s gives "2 mins".
// Remainders are cut off, so 2000500 us also reads "2 secs". The unit words used are ones
// parse_interval accepts.
void render_interval(std::string& out, long long usec) {
    out.clear();
    if (usec == 0) {
        out = "0 seconds";
        return;
    }
    // Unsigned magnitude, so the most negative value has one too.
    unsigned long long v = static_cast<unsigned long long>(usec);
    if (usec < 0) {
        out = "-";
        v = 0ULL - v;
    }

    const unsigned long long MS = 1000ULL, SEC = 1000000ULL, MIN = 60000000ULL,
                             HOUR = 3600000000ULL, DAY = 86400000000ULL;
    if (v < 10000ULL) {
        if (v % MS == 0)
            append_count(out, v / MS, " ms", " ms");
        else
            append_count(out, v, " usec", " usecs");
    } else if (v < 10000000ULL) {
        if ((v / MS) % 1000 == 0)
            append_count(out, v / SEC, " sec", " secs");
        else
            append_count(out, v / MS, " ms", " ms");
    } else if (v < 600000000ULL) {
        if ((v / SEC) % 60 == 0)
            append_count(out, v / MIN, " min", " mins");
        else
            append_count(out, v / SEC, " sec", " secs");
    } else if (v < 36000000000ULL) {
        if ((v / MIN) % 60 == 0)
            append_count(out, v / HOUR, " hr", " hrs");
        else
            append_count(out, v / MIN, " min", " mins");
    } else if (v < 864000000000ULL) {
        if ((v / HOUR) % 24 == 0)
            append_count(out, v / DAY, " day", " days");
        else
            append_count(out, v / HOUR, " hr", " hrs");
    } else {
        append_count(out, v / DAY, " day", " days");
    }
}
