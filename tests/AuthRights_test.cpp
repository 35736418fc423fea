// The administrator rights over pkexec: exit statuses mapped to rights
// statuses, the token and its 600 s, and the release in the background.
// pkexec is replaced by scripts that act as it would.
#include "AuthRights.h"

#include <gtest/gtest.h>

#include "support/TestFiles.h"
#include "support/Wait.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFileMode;

const std::string kToken = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

class Rights : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.valid());
    ASSERT_TRUE(writeFileMode(dir.path("kvx-authgrant"), "#!/bin/sh\nexit 0\n", 0755));
  }
  // A pkexec stand-in running body with the issuer's path and mode as $1 $2.
  AuthRights::Programs pkexec(const std::string& body) {
    EXPECT_TRUE(writeFileMode(dir.path("pkexec"), "#!/bin/sh\n" + body + "\n", 0755));
    return AuthRights::Programs{dir.path("pkexec"), dir.path("kvx-authgrant")};
  }
  TempDir dir{"kvx-rights"};
  long long now = 1000;
  std::function<long long()> clock = [this] { return now; };
};

TEST_F(Rights, PkexecExitStatusesMapToRightsStatuses) {
  struct Case {
    const char* script;
    int32_t status;
    bool token;
  } cases[] = {
      {"echo 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", 0, true},
      {"exit 126", kAuthStatusCanceled, false},
      {"exit 127", kAuthStatusDenied, false},
      {"exit 1", kAuthStatusInternal, false},
      {"exit 3", kAuthStatusInternal, false},
      {"kill -TERM $$", kAuthStatusInternal, false},
      {"echo not-a-token", kAuthStatusInternal, false},
      {"echo 0123456789ABCDEF", kAuthStatusInternal, false},
  };
  for (const Case& c : cases) {
    AuthRights rights(pkexec(c.script), clock);
    EXPECT_EQ(0, rights.init());
    EXPECT_EQ(c.status, rights.acquire()) << c.script;
    EXPECT_EQ(c.token ? kToken : std::string(), rights.authString()) << c.script;
  }
  EXPECT_EQ(kAuthStatusSuccess, AuthRights::status_for_exit(0));
  EXPECT_EQ(kAuthStatusCanceled, AuthRights::status_for_exit(126));
  EXPECT_EQ(kAuthStatusDenied, AuthRights::status_for_exit(127));
  EXPECT_EQ(kAuthStatusInternal, AuthRights::status_for_exit(-1));
}

TEST_F(Rights, TheIssuerRunsThroughPkexecInIssueMode) {
  AuthRights rights(pkexec("echo \"$@\" > '" + dir.path("args") + "'; echo " + kToken), clock);
  ASSERT_EQ(0, rights.acquire());
  EXPECT_EQ(dir.path("kvx-authgrant") + " issue\n", readFile(dir.path("args")));
}

TEST_F(Rights, ATokenLastsSixHundredSeconds) {
  // The issuer's digits in lower case come back upper case.
  std::string lower = kToken;
  for (char& ch : lower) ch = static_cast<char>(tolower(ch));
  AuthRights rights(pkexec("echo " + lower), clock);
  ASSERT_EQ(0, rights.acquire());
  EXPECT_EQ(kToken, rights.authString());
  now += 599;
  EXPECT_EQ(kToken, rights.authString());
  now += 1;
  EXPECT_STREQ("", rights.authString());
  // A new grant starts the time anew.
  ASSERT_EQ(0, rights.acquire());
  now += 300;
  EXPECT_EQ(kToken, rights.authString());
}

// While the right is held, acquiring it again shows no dialog (the issuer
// does not run) and does not extend it; shortly before it lapses a new grant
// is asked for.
TEST_F(Rights, AHeldRightIsUsedAgainUntilShortlyBeforeItLapses) {
  const std::string runs = dir.path("runs");
  AuthRights rights(pkexec("if [ \"$2\" = issue ]; then echo run >> '" + runs + "'; fi; echo " + kToken), clock);
  ASSERT_EQ(0, rights.acquire());
  now += kAuthRightLifetimeSec - kAuthRightReuseMarginSec - 1;
  ASSERT_EQ(0, rights.acquire());
  EXPECT_EQ("run\n", readFile(runs));
  EXPECT_EQ(kToken, rights.authString());
  now += 1;
  ASSERT_EQ(0, rights.acquire());
  EXPECT_EQ("run\nrun\n", readFile(runs));
  now += kAuthRightLifetimeSec - 1;
  EXPECT_EQ(kToken, rights.authString());
  // After a release the next action asks again.
  rights.release();
  ASSERT_EQ(0, rights.acquire());
  EXPECT_EQ("run\nrun\nrun\n", readFile(runs));
}

TEST_F(Rights, MissingProgramsFailTheInitialisation) {
  AuthRights noPkexec(AuthRights::Programs{dir.path("missing"), dir.path("kvx-authgrant")}, clock);
  EXPECT_EQ(kAuthStatusInternal, noPkexec.init());
  EXPECT_EQ(kAuthStatusInternal, noPkexec.acquire());
  ASSERT_TRUE(writeFileMode(dir.path("not-executable"), "#!/bin/sh\n", 0644));
  AuthRights noIssuer(AuthRights::Programs{"/bin/true", dir.path("not-executable")}, clock);
  EXPECT_EQ(kAuthStatusInternal, noIssuer.init());
}

TEST_F(Rights, ReleaseForgetsAtOnceAndHandsTheTokenToTheIssuer) {
  const std::string seen = dir.path("released");
  AuthRights rights(pkexec("if [ \"$2\" = release ]; then cat > '" + seen + ".tmp'; echo \"$@\" >> '" + seen +
                           ".tmp'; mv '" + seen + ".tmp' '" + seen + "'; else echo " + kToken + "; fi"),
                    clock);
  ASSERT_EQ(0, rights.acquire());
  rights.release();
  EXPECT_STREQ("", rights.authString()) << "within the 600 s";
  ASSERT_TRUE(waitFor([&] { return !readFile(seen).empty(); }, 10000));
  EXPECT_EQ(kToken + "\n" + dir.path("kvx-authgrant") + " release\n", readFile(seen));
  // A later acquire asks again.
  ASSERT_EQ(0, rights.acquire());
  EXPECT_EQ(kToken, rights.authString());
}

}  // namespace
