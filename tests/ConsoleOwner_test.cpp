// The console-owner layer: the owner of KVX_CONSOLE_PATH, and logind.
#include "ConsoleOwner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "FileUtils.h"
#include "support/TestFiles.h"

namespace {

class ConsolePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_temp.valid());
    dir = m_temp.dir();
    file = m_temp.path("console");
    ASSERT_TRUE(testsupport::writeFileMode(file, "", 0644));
  }
  void TearDown() override { unsetenv("KVX_CONSOLE_PATH"); }
  testsupport::TempDir m_temp{"kvx-console"};
  std::string dir;
  std::string file;
};

TEST_F(ConsolePathTest, TheOwnerOfThePathIsTheConsoleOwner) {
  std::string link = dir + "/link";
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
  struct Case {
    const char* label;
    std::string path;
    int chownTo;  // -1: leave as it is
    int expected;
  } cases[] = {
      {"a user", file, 65534, 65534},
      {"another user, no account needed", file, 54321, 54321},
      {"root: nobody logged in", file, 0, 0},
      {"through a link: its target's owner", link, 4321, 4321},
      {"missing path: unknown", dir + "/none", -1, -1},
  };
  for (const Case& c : cases) {
    if (c.chownTo >= 0) {
      ASSERT_EQ(0, chown(file.c_str(), static_cast<uid_t>(c.chownTo), 0));
    }
    setenv("KVX_CONSOLE_PATH", c.path.c_str(), 1);
    ConsoleSession session;
    session.type = "stale";
    session.display = ":9";
    EXPECT_EQ(c.expected, system_console_owner().owner(&session)) << c.label;
    EXPECT_EQ(c.expected, session.uid) << c.label;
    EXPECT_EQ("", session.type) << c.label;
    EXPECT_EQ("", session.display) << c.label;
    EXPECT_EQ(c.expected, system_console_owner().owner(nullptr)) << c.label;
    EXPECT_EQ(c.expected, path_owner_uid(c.path.c_str())) << c.label;
  }
  EXPECT_EQ(-1, path_owner_uid(nullptr));
  EXPECT_EQ(-1, path_owner_uid(""));
}

TEST_F(ConsolePathTest, AnEmptyPathVariableMeansLogind) {
  ASSERT_EQ(0, chown(file.c_str(), 65534, 0));
  setenv("KVX_CONSOLE_PATH", "", 1);
  ConsoleSession viaLayer;
  int owner = system_console_owner().owner(&viaLayer);
  ConsoleSession direct;
  EXPECT_EQ(logind_console_owner(&direct), owner);
  EXPECT_EQ(owner, viaLayer.uid);
  EXPECT_GE(owner, -1);
  // Only a graphical session names a user; anything else is 0 or -1.
  if (owner > 0) {
    EXPECT_TRUE(viaLayer.type == "x11" || viaLayer.type == "wayland" || viaLayer.type == "mir");
  }
}

}  // namespace
