// Fuzzes the number and interval readers that take text from outside:
// decimal and hexadecimal integers (command arguments, ports, frame and
// status codes), bools, intervals (actor files), percent-decoding (URLs),
// log level names and timestamps.
//
// Properties: each reader agrees with a plain reading of its contract (the
// whole text, the stated white space and signs, refused when out of range,
// 0 on failure); what a reader accepts renders back to a text it reads as
// the same value; a rendered interval reads back to itself and never to
// more than the value it came from; percent-encoding decodes to the bytes
// it came from.
#include <climits>
#include <cstring>
#include <string>

#include "BasicLog.h"
#include "FuzzSupport.h"
#include "StringUtils.h"
#include "TimeUtils.h"

namespace {

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole text as an optionally signed number in base 10 or 16; false
// when it is not one or needs more than 64 bits of magnitude.
bool plain_number(const std::string& text, unsigned base, bool minusAllowed, bool hexPrefix, bool& negative,
                  unsigned long long& magnitude) {
  size_t i = 0;
  while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || (minusAllowed && text[i] == '-'))) {
    negative = text[i] == '-';
    ++i;
  }
  if (hexPrefix && text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  if (i == text.size()) return false;
  magnitude = 0;
  for (; i < text.size(); ++i) {
    int d = digit_value(static_cast<unsigned char>(text[i]));
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    if (magnitude > (ULLONG_MAX - static_cast<unsigned>(d)) / base) return false;
    magnitude = magnitude * base + static_cast<unsigned>(d);
  }
  return true;
}

void check_decimal(const std::string& text) {
  bool negative = false;
  unsigned long long magnitude = 0;
  bool plain = plain_number(text, 10, true, false, negative, magnitude);
  const unsigned long long bound = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
  plain = plain && magnitude <= bound;

  long long v = 1;
  bool ok = parse_decimal64(v, text);
  FUZZ_CHECK(ok == plain);
  if (!ok) {
    FUZZ_CHECK(v == 0);
  } else {
    long long expected = negative ? (magnitude == bound ? LLONG_MIN : -static_cast<long long>(magnitude))
                                  : static_cast<long long>(magnitude);
    FUZZ_CHECK(v == expected);
    std::string rendered;
    render_decimal64(rendered, v);
    long long back = 0;
    FUZZ_CHECK(parse_decimal64(back, rendered) && back == v);
  }

  int v32 = 1;
  bool ok32 = parse_decimal32(v32, text);
  FUZZ_CHECK(ok32 == (ok && v >= INT_MIN && v <= INT_MAX));
  FUZZ_CHECK(v32 == (ok32 ? static_cast<int>(v) : 0));
  if (ok32) {
    std::string rendered;
    render_decimal32(rendered, v32);
    int back = 0;
    FUZZ_CHECK(parse_decimal32(back, rendered) && back == v32);
  }
}

void check_hex(const std::string& text) {
  bool negative = false;
  unsigned long long magnitude = 0;
  bool plain = plain_number(text, 16, false, true, negative, magnitude);

  unsigned long long v = 1;
  bool ok = parse_hex64(v, text);
  FUZZ_CHECK(ok == plain);
  FUZZ_CHECK(v == (ok ? magnitude : 0));
  if (ok) {
    std::string rendered;
    render_hex64(rendered, v, (text.size() & 1) != 0);
    unsigned long long back = 0;
    FUZZ_CHECK(parse_hex64(back, rendered) && back == v);
  }

  unsigned int v32 = 1;
  bool ok32 = parse_hex32(v32, text);
  FUZZ_CHECK(ok32 == (ok && v <= UINT_MAX));
  FUZZ_CHECK(v32 == (ok32 ? static_cast<unsigned>(v) : 0u));
  if (ok32) {
    std::string rendered;
    render_hex32(rendered, v32, true);
    unsigned int back = 0;
    FUZZ_CHECK(parse_hex32(back, ("0x" + rendered)) && back == v32);
  }
}

void check_bool(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool t = lower == "true" || lower == "yes" || lower == "1" || lower == "on";
  const bool f = lower == "false" || lower == "no" || lower == "0" || lower == "off";
  bool v = true;
  bool ok = parse_bool(v, text);
  FUZZ_CHECK(ok == (t || f));
  FUZZ_CHECK(v == t);
}

// The interval the contract gives for a C text.
long long plain_interval(const char* text) {
  static const struct {
    const char* word;
    long long factor;
  } kUnits[] = {
      {"usec", 1}, {"usecs", 1}, {"microsecond", 1}, {"microseconds", 1},
      {"ms", 1000}, {"msec", 1000}, {"msecs", 1000}, {"milli", 1000}, {"millis", 1000},
      {"millisecond", 1000}, {"milliseconds", 1000},
      {"s", 1000000}, {"sec", 1000000}, {"secs", 1000000}, {"second", 1000000}, {"seconds", 1000000},
      {"m", 60000000LL}, {"min", 60000000LL}, {"mins", 60000000LL}, {"minute", 60000000LL},
      {"minutes", 60000000LL},
      {"h", 3600000000LL}, {"hr", 3600000000LL}, {"hrs", 3600000000LL}, {"hour", 3600000000LL},
      {"hours", 3600000000LL},
      {"d", 86400000000LL}, {"day", 86400000000LL}, {"days", 86400000000LL},
  };
  // strtoll's reading: white space, a sign, digits.
  const char* p = text;
  while (is_space(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  const char* q = p;
  if (*q == '+' || *q == '-') negative = *q++ == '-';
  long long number = 0;
  bool any = false;
  unsigned long long magnitude = 0;
  bool overflow = false;
  while (*q >= '0' && *q <= '9') {
    any = true;
    unsigned d = static_cast<unsigned>(*q - '0');
    if (magnitude > (ULLONG_MAX - d) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + d;
    ++q;
  }
  const char* after = any ? q : text;
  if (any) {
    const unsigned long long bound = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    if (overflow || magnitude > bound) return 0;
    number = negative ? (magnitude == bound ? LLONG_MIN : -static_cast<long long>(magnitude))
                      : static_cast<long long>(magnitude);
  }
  while (*after != '\0' && static_cast<signed char>(*after) <= 32) ++after;
  if (*after == '\0') return 0;
  for (const auto& unit : kUnits) {
    size_t n = strlen(unit.word);
    if (strncasecmp(after, unit.word, n) != 0) continue;
    unsigned char next = static_cast<unsigned char>(after[n]);
    if (!(next == '\0' || next <= 32 || next == 127)) continue;
    long long result;
    if (__builtin_mul_overflow(number, unit.factor, &result)) return 0;
    return result;
  }
  return 0;
}

// A rendered interval reads back as itself, never as more than it was made
// from, and from the same side of zero.
void check_interval_rendering(long long v) {
  std::string rendered;
  render_interval(rendered, v);
  FUZZ_CHECK(!rendered.empty());
  const long long back = parse_interval(rendered.c_str());
  if (v == 0) {
    FUZZ_CHECK(back == 0);
    return;
  }
  FUZZ_CHECK(v > 0 ? (back > 0 && back <= v) : (back < 0 && back >= v));
  std::string again;
  render_interval(again, back);
  FUZZ_CHECK(again == rendered);
}

void check_interval(const std::string& ctext) {
  const long long v = parse_interval(ctext.c_str());
  FUZZ_CHECK(v == plain_interval(ctext.c_str()));
  check_interval_rendering(v);
}

void check_percent(const std::string& text) {
  std::string encoded, decoded;
  percent_encode(encoded, text);
  percent_decode(decoded, encoded);
  FUZZ_CHECK(decoded == text);
  percent_decode(decoded, text);
  FUZZ_CHECK(decoded.size() <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string ctext = text.substr(0, text.find('\0'));

  check_decimal(text);
  check_hex(text);
  check_bool(text);
  check_interval(ctext);
  check_percent(text);

  // Any 64-bit value renders to an interval that reads back.
  if (size >= 8) {
    long long raw = 0;
    memcpy(&raw, data, sizeof raw);
    check_interval_rendering(raw);
  }

  FUZZ_CHECK(loglevel_is_valid(parse_loglevel(ctext.c_str())));
  (void)from_standard_timestamp(ctext.c_str());
  fuzzsupport::drain_logging();
  return 0;
}
