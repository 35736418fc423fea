// Waiting in tests: poll for a condition with a deadline on the monotonic
// clock instead of sleeping a fixed time.
#pragma once

#include <unistd.h>

#include <functional>

#include "TimeUtils.h"

namespace testsupport {

// Polls pred every 5 ms until it holds (true) or timeoutMs passed (false).
inline bool waitFor(const std::function<bool()>& pred, long long timeoutMs = 5000) {
  const long long end = get_monotonic_time() + timeoutMs * 1000;
  for (;;) {
    if (pred()) return true;
    if (get_monotonic_time() > end) return false;
    usleep(5000);
  }
}

}  // namespace testsupport
