// What the benchmarks that print their own table share: the table's row,
// numbers as text, medians, the machine's load, and text replacement for
// the shipped files they adapt. Header-only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchDaemon.h"

namespace bench {

// Every occurrence of from in text replaced by to.
inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The 1, 5 and 15 minute load averages.
inline std::string load_average() {
  std::string text = read_text("/proc/loadavg");
  size_t cut = 0;
  for (int fields = 0; cut < text.size(); ++cut) {
    if (text[cut] == ' ' && ++fields == 3) break;
  }
  return text.substr(0, cut);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// One number by a printf format.
inline std::string fmt(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

// One printed line: the figure, its value, the goal, and whether it was met.
inline void report(const char* figure, const std::string& value, const std::string& goal, bool met) {
  printf("  %-58s %-26s %-22s %s\n", figure, value.c_str(), goal.c_str(), met ? "met" : "MISSED");
  fflush(stdout);
}

}  // namespace bench
