// A test fixture that may change TZ: the previous value is put back after
// each test.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

namespace testsupport {

class TimeZoneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    m_hadTZ = old != nullptr;
    if (m_hadTZ) m_oldTZ = old;
  }
  void TearDown() override {
    if (m_hadTZ) {
      setenv("TZ", m_oldTZ.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Sets TZ for this process and makes the C library read it.
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool m_hadTZ = false;
  std::string m_oldTZ;
};

}  // namespace testsupport
