// Time values, clocks and their text forms.
//
// Every time is a tick count: signed 64-bit microseconds since
// 1970-01-01 00:00:00 UTC. "Local" ticks are UTC ticks moved by one fixed
// zone offset (the offset the local zone gives for one fixed reference
// date), so breaking them down as UTC gives local wall-clock fields that
// never jump at daylight-saving changes. Log times and log file names use
// local ticks.
#pragma once

#include <sys/time.h>

#include <string>

// Wall-clock ticks (gettimeofday; time() * 1e6 when that fails). Not for
// measuring timeouts or intervals: use get_monotonic_time() for those.
long long current_time_usec1970();

// Microseconds of CLOCK_MONOTONIC; never goes back. Use for every timeout
// and interval.
long long get_monotonic_time();

// Wall-clock ticks made strictly increasing: the current time when it is
// greater than previous, else previous + 1.
long long monotime(long long previous);

// seconds = ticks / 1e6, microseconds = ticks % 1e6 (truncating); a missing
// tv is ignored.
void ticks_to_timeval(struct timeval* tv, long long ticks);
// The reverse; a missing tv gives 0.
long long timeval_to_ticks(const struct timeval* tv);

// UTC ticks to local ticks and back, by the fixed local offset (computed
// anew on every call, so a changed TZ is picked up).
long long gmt_to_local(long long ticks);
long long local_to_gmt(long long ticks);

// Broken-down calendar form of ticks, as UTC.
struct TimeBreakdown {
    int year = 1970;       // full year
    int month = 1;         // 1..12
    int day = 1;           // 1..31
    int hour = 0;          // 0..23
    int minute = 0;        // 0..59
    int second = 0;        // 0..59 (a leap second is stored as 59)
    int milliseconds = 0;  // 0..999
    int microseconds = 0;  // 0..999, the part below the millisecond
    long long ticks = 0;   // the value the fields were made from or into

    // Stores ticks and breaks them down. A time before 1970 keeps a
    // non-negative fraction (-1 is 1969-12-31 23:59:59.999999). Returns false
    // (fields set to the epoch) when the time cannot be broken down.
    bool fromTicks(long long t);
    // ticks = the fields read as UTC; returns the new ticks.
    long long syncTicks();
};

// "%04d-%02d-%02d<separator>%02d:%02d:%02d", plus ".%06d" (the fraction in
// microseconds) when micros is true. out is emptied first.
void standard_timestamp(std::string& out, long long ticks, bool micros, char separator);

// Reads "YYYY-MM-DDTHH:MM:SS" as UTC; 0 when fewer than six numbers are read
// (or text is missing).
long long from_standard_timestamp(const char* text);

// File names from a prefix, the time and a suffix; ticks 0 means now; a
// missing prefix or suffix counts as empty. out is emptied first.
//   by day "<p>YYYYMMDD<s>", by hour "<p>YYYYMMDD-HH<s>",
//   by minute "<p>YYYYMMDD-HHMM<s>", by second "<p>YYYYMMDD-HHMMSS<s>".
void filename_by_day(std::string& out, const char* prefix, long long ticks, const char* suffix);
void filename_by_hour(std::string& out, const char* prefix, long long ticks, const char* suffix);
void filename_by_minute(std::string& out, const char* prefix, long long ticks, const char* suffix);
void filename_by_second(std::string& out, const char* prefix, long long ticks, const char* suffix);

// Reads an interval such as "10 secs" or "-2m" into microseconds. Gives 0
// for a missing text, a number without a unit, an unknown unit or a result
// that does not fit in 64 bits.
long long parse_interval(const char* text);

// Writes an interval in the unit its size calls for, e.g. "2 mins", "1500 ms",
// "0 seconds"; the count is cut to a whole number of that unit, so a value
// off the unit's grid reads back a little smaller (10,000,001 usecs is
// written "10 secs"). out is emptied first.
void render_interval(std::string& out, long long usec);
