// Release hardening, read from the ELF headers of built programs: a small
// project built with the project's own hardening module (the same code that
// sets the flags of every program) gets PIE, full RELRO with immediate
// binding, the stack protector and _FORTIFY_SOURCE in a Release build and
// none of them changed in a Debug build; the check that `make package` runs
// on the real programs (scripts/check-hardening.sh) finds each one missing.
#include <gtest/gtest.h>

#include <string>

#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/InstallRun.h"
#include "support/TestFiles.h"

namespace {

using installrun::shell;
using installrun::shellQuote;

const std::string kSource = std::string(KVX_TEST_DATA_DIR) + "/../..";

// Configures and builds the probe project in build as config; the
// command's outcome.
e2e::Outcome buildProbe(const std::string& build, const std::string& config) {
  return shell("cmake -S " + shellQuote(kSource + "/tests/hardening") + " -B " + shellQuote(build) +
                   " -G Ninja -DCMAKE_BUILD_TYPE=" + config + " -DKVX_SOURCE_DIR=" + shellQuote(kSource) +
                   " >/dev/null && cmake --build " + shellQuote(build) + " >/dev/null",
               300000);
}

e2e::Outcome check(const std::string& program) {
  return shell("sh " + shellQuote(kSource + "/scripts/check-hardening.sh") + " " + shellQuote(program));
}

// The probe project built in one configuration.
class ProbeBuild : public ::testing::Test {
 protected:
  void build(const std::string& config) {
    if (shell("command -v readelf && command -v ninja").status != 0) GTEST_SKIP() << "readelf or ninja is missing";
    e2e::Outcome built = buildProbe(work.path(config), config);
    ASSERT_EQ(0, built.status) << built.out << built.err;
  }
  testsupport::TempDir work{"kvx-hardening", 0755};
};

TEST_F(ProbeBuild, ReleaseProgramsCarryEveryFlagAndTheCheckFindsEachMissing) {
  ASSERT_NO_FATAL_FAILURE(build("Release"));
  if (IsSkipped()) return;

  e2e::Outcome hardened = check(work.path("Release/probe"));
  EXPECT_EQ(0, hardened.status) << hardened.out << hardened.err;
  EXPECT_NE(std::string::npos, hardened.out.find(": PIE RELRO BIND_NOW STACK_PROTECTOR FORTIFY\n")) << hardened.out;

  e2e::Outcome plain = check(work.path("Release/probe_plain"));
  EXPECT_EQ(1, plain.status) << plain.out << plain.err;
  EXPECT_NE(std::string::npos, plain.out.find(": missing: PIE RELRO BIND_NOW STACK_PROTECTOR FORTIFY\n"))
      << plain.out;

  // The program runs.
  e2e::Outcome ran = shell(shellQuote(work.path("Release/probe")) + " hello");
  EXPECT_EQ("hello\n", ran.out);
}

TEST_F(ProbeBuild, DebugBuildsAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(build("Debug"));
  if (IsSkipped()) return;
  // No fortification without optimisation (it would only warn), no forced
  // immediate binding.
  e2e::Outcome r = check(work.path("Debug/probe"));
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("FORTIFY")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("BIND_NOW")) << r.out;
}

TEST(ReleaseHardening, TheCheckRefusesWhatIsNoProgram) {
  testsupport::TempDir work("kvx-hardening", 0755);
  testsupport::put(work.path("script.sh"), "#!/bin/sh\n", 0755);
  e2e::Outcome r = check(work.path("script.sh"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("not an ELF file"));
  // A folder: its programs are checked, anything else in it is skipped.
  EXPECT_EQ(0, check(work.dir()).status);
}

}  // namespace
