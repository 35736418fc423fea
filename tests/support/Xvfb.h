// A virtual X server for desktop tests: Xvfb on a free display, picked by
// the server itself (-displayfd). Header-only.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "E2E.h"

namespace e2e {

// Starts Xvfb (640x480, no TCP, no reset) in xvfb with the further
// arguments more; the display's name (":N") once the server has told it,
// empty when it did not start or ended first.
inline std::string startXvfb(Daemon& xvfb, const Install& inst, const std::vector<std::string>& more = {},
                             long long timeoutMs = 30000) {
  Daemon::Options x;
  x.program = "/usr/bin/Xvfb";
  x.args = {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"};
  x.args.insert(x.args.end(), more.begin(), more.end());
  if (!xvfb.start(inst, x)) return std::string();
  std::string display;
  waitFor(
      [&] {
        std::istringstream lines(xvfb.output());
        for (std::string line; std::getline(lines, line);) {
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            display = ":" + line;
            return true;
          }
        }
        return !xvfb.running();
      },
      timeoutMs);
  return display;
}

}  // namespace e2e
