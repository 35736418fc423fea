#include "ConfigUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileUtils.h"
#include "Secrets.h"
#include "support/TestFiles.h"

namespace {

[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new testsupport::ProgramFolder("kvx-configutils"));

using ConfigUtils::ConfigMap;
using testsupport::inode_of;
using testsupport::put;
using testsupport::slurp;
using testsupport::wait_child;

// Rewrites replace the file, so an untouched file keeps its inode.
struct Snapshot {
  explicit Snapshot(const std::string& p) : path(p), bytes(slurp(p)), inode(inode_of(p)) {}
  bool untouched() const { return slurp(path) == bytes && inode_of(path) == inode; }
  std::string path, bytes;
  ino_t inode;
};

class ConfigUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::caseFolder();
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    path = dir + "/settings.conf";
  }
  std::string dir, path;
};

}  // namespace

// ---------------------------------------------------------------------------
// Line syntax

TEST(ConfigLineTest, ParseKeyValue) {
  struct Case {
    std::string line;
    bool is_key;
    std::string key, value, comment, line_after;
  } cases[] = {
      {"  key = 'some value'  # comment", true, "key", "some value", " # comment",
       "key = 'some value'  # comment"},
      {"key='x'", true, "key", "x", "", "key='x'"},
      {"key='x", true, "key", "'x", "", "key='x"},
      {"key='", true, "key", "'", "", "key='"},
      {"key=\"a b\"", true, "key", "a b", "", "key=\"a b\""},
      {"key='a\"", true, "key", "'a\"", "", "key='a\""},
      {"=v", true, "", "v", "", "=v"},
      {"color=#fff", true, "color", "#fff", "", "color=#fff"},
      {"color=red #fff", true, "color", "red", " #fff", "color=red #fff"},
      {"k= #x", true, "k", "", " #x", "k= #x"},
      {"k=a=b", true, "k", "a=b", "", "k=a=b"},
      {"\tk\t=\tv\t", true, "k", "v", "", "k\t=\tv\t"},
      {"# a=b", false, "", "", "", "# a=b"},
      {"a #b=c", false, "", "", "", "a #b=c"},
      {"   no separator", false, "", "", "", "no separator"},
      {"   ", false, "", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line, key = "?", value = "?", comment = "?";
    bool got = ConfigUtils::parseConfigKeyValue(line, key, value, comment, '=');
    EXPECT_EQ(got, c.is_key);
    EXPECT_EQ(line, c.line_after);
    if (c.is_key) {
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(comment, c.comment);
    }
  }
  std::string line = "a:b", key, value, comment;
  EXPECT_TRUE(ConfigUtils::parseConfigKeyValue(line, key, value, comment, ':'));
  EXPECT_EQ(key, "a");
  EXPECT_EQ(value, "b");
}

TEST(ConfigLineTest, RenderAndStream) {
  std::string out = "stale";
  ConfigUtils::renderConfigLine(out, "key", "value", '=');
  EXPECT_EQ(out, "key=value");
  ConfigUtils::renderConfigLine(out, "k", "", ':');
  EXPECT_EQ(out, "k:");

  std::istringstream in("b=1\n# c\n a = 2 \nb=3\nlast=x");
  ConfigMap values = {{"kept", "yes"}, {"a", "old"}};
  EXPECT_TRUE(ConfigUtils::getConfig(in, values, '='));
  EXPECT_EQ(values, (ConfigMap{{"kept", "yes"}, {"a", "2"}, {"b", "3"}, {"last", "x"}}));

  std::istringstream failed("a=1\n");
  failed.setstate(std::ios::failbit);
  EXPECT_FALSE(ConfigUtils::getConfig(failed, values, '='));

  std::istringstream overlong("a=1\nb=" + std::string(FileUtils::MAX_LINE_BYTES, 'x') + "\n");
  ConfigMap partial;
  EXPECT_FALSE(ConfigUtils::getConfig(overlong, partial, '='));
}

// ---------------------------------------------------------------------------
// Settings handed out in a support bundle

// A secret setting loses all after its separator as this reader takes it,
// whatever quotes it holds, its comment too, and its key is what the line
// redaction leaves of it; every other line is what the line redaction makes
// of it.
TEST(ConfigRedactTest, SecretSettingsGoWholeOtherLinesAsTheLineRedaction) {
  struct Case {
    const char* line;
    const char* shown;   // nullptr: as secret_redact_lines shows the line
    const char* secret;  // never shown; nullptr for none
  } cases[] = {
      // Written by setConfigValue for the value "A B" in quotes.
      {"w6.password=\"\"A B\"\"", "w6.password=<redacted>", "A B"},
      {"w6.password=\"A B\"", "w6.password=<redacted>", "A B"},
      {"password='x \"Y1\" z'", "password=<redacted>", "Y1"},
      {"token=\"A2 & b\"&c=d", "token=<redacted>", "A2"},
      {"pin=#A3 B", "pin=<redacted>", "A3"},
      {"password=\"unclosed A4", "password=<redacted>", "A4"},
      // A quote left open before "#": the rest may be the secret's.
      {"password=\"a # B5\"", "password=<redacted>", "B5"},
      {"psk='a #B6", "psk=<redacted>", "B6"},
      {"  orvex.password = two W7 # set by ann", "  orvex.password = <redacted>", "ann"},
      {"password=x8 # note token=T8", "password=<redacted>", "note"},
      {"password=", "password=<redacted>", nullptr},
      {"password=\"\"", "password=<redacted>", nullptr},
      {"w.password=A12#B12", "w.password=<redacted>", "B12"},
      {"x.invitation = \"A13 B13\" # C13\r", "x.invitation = <redacted>\r", "C13"},
      // A key the line redaction takes a part of, the separator with it.
      {" orvex.pin: P14 orvex.passwd=Q14", " orvex.pin: <redacted>", "P14"},
      {"token: T15 password=Q15", "token: <redacted>", "T15"},
      {"[\"invitation\", \"C16=x\"]", "[\"invitation\", \"<redacted>", "C16"},
      {"{\"password\":\"P17=x\", \"b\": 1} # c", "{\"password\":\"<redacted>", "P17"},
      // Not secret settings: the line redaction's own.
      {"greeting=\"A B\" & more # note", "greeting=\"A B\" & more # note", nullptr},
      {"master_interface=eth0", "master_interface=eth0", nullptr},
      {"status_code=200", "status_code=200", nullptr},
      {"greeting=use the pin='P9 for the door", nullptr, "P9"},
      {"# old password=P10", nullptr, "P10"},
      {"pin: P11", nullptr, "P11"},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string want = c.line;
    bool lineBody = false;
    if (c.shown != nullptr) {
      want = c.shown;
    } else {
      secret_redact_lines(want, lineBody);
    }
    std::string text = std::string(c.line) + "\n";
    bool keyBody = false;
    ConfigUtils::redactSettingsLines(text, keyBody);
    EXPECT_EQ(text, want + "\n");
    EXPECT_FALSE(keyBody);
    if (c.secret != nullptr) {
      EXPECT_EQ(text.find(c.secret), std::string::npos);
    }
  }
}

// A private key's body stays emptied, also a line of it that reads as a
// secret setting, and also when the block goes on in the next part.
TEST(ConfigRedactTest, PrivateKeyBodyStaysEmptied) {
  std::string text = "a=1\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBpin=\n";
  bool keyBody = false;
  ConfigUtils::redactSettingsLines(text, keyBody);
  EXPECT_EQ(text, "a=1\n<private key removed>\n\n");
  EXPECT_TRUE(keyBody);
  std::string next = "QUJDRGtleQ==\n-----END PRIVATE KEY-----\npassword=\"A B\"\nlast";
  ConfigUtils::redactSettingsLines(next, keyBody);
  EXPECT_EQ(next, "\n\npassword=<redacted>\nlast");
  EXPECT_FALSE(keyBody);
}

// The stream: lines longer than one read and a last line without its end
// arrive whole, one line for each.
TEST(ConfigRedactTest, StreamKeepsLinesAcrossReads) {
  const std::string dir = testsupport::caseFolder();
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string filler(100000, 'x');
  put(dir + "/in", "note=" + filler + "\nw6.password=\"\"" + filler + "\"\"\nmaster=eth0");
  FileUtils::ScopedFd in(open((dir + "/in").c_str(), O_RDONLY | O_CLOEXEC));
  FileUtils::ScopedFd out(open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(in.get(), 0);
  ASSERT_GE(out.get(), 0);
  EXPECT_TRUE(ConfigUtils::redactSettingsStream(in.get(), out.get()));
  EXPECT_TRUE(slurp(dir + "/out") == "note=" + filler + "\nw6.password=<redacted>\nmaster=eth0");
  EXPECT_FALSE(ConfigUtils::redactSettingsStream(-1, out.get()));
}

// ---------------------------------------------------------------------------
// Rewrites, compared byte for byte

TEST_F(ConfigUtilsTest, WriteConfigKeepsCommentsAndOrder) {
  struct Case {
    const char* name;
    std::string before;  // "<missing>" for no file
    ConfigMap values;
    std::string after;
    bool written;
  } cases[] = {
      {"drops, changes and appends", "b=1\n# c\na=2\n", {{"a", "3"}, {"z", "9"}}, "# c\na=3\nz=9\n", true},
      {"same settings, untouched", "b=1\n# c\na=2\n", {{"a", "2"}, {"b", "1"}}, "b=1\n# c\na=2\n", false},
      {"normalises kept key lines", "  key = 'a b'  # note\nother=1\n", {{"key", "a b"}, {"other", "2"}},
       "key=a b # note\nother=2\n", true},
      {"blank lines and comments stay", "# head\n\nx=1\n\n   # tail\n", {{"x", "2"}},
       "# head\n\nx=2\n\n# tail\n", true},
      {"empty last line dropped", "x=1\n\n", {{"x", "2"}}, "x=2\n", true},
      {"repeated key rewritten each time", "k=1\nk=2\n", {{"k", "3"}}, "k=3\nk=3\n", true},
      {"new keys in key order", "<missing>", {{"b", "2"}, {"a", "1"}}, "a=1\nb=2\n", true},
      {"no final newline, untouched", "a=1", {{"a", "1"}}, "a=1", false},
      {"crlf, untouched", "a=1\r\n# c\r\n", {{"a", "1"}}, "a=1\r\n# c\r\n", false},
      {"quoted equal value, untouched", "a = \"v\" # c\n", {{"a", "v"}}, "a = \"v\" # c\n", false},
      {"empty key line kept", "=v\nk=1\n", {{"", "v"}, {"k", "2"}}, "=v\nk=2\n", true},
      {"kept value keeps its blanks", "a = '  x' # c\nb=1\n", {{"a", "  x"}, {"b", "2"}},
       "a=\"  x\" # c\nb=2\n", true},
      {"everything removed", "a=1\n# c\n", {}, "# c\n", true},
      {"empty map, missing file", "<missing>", {}, "<missing>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    if (c.before != "<missing>") put(path, c.before);
    Snapshot snap(path);
    {
      ScopedFileLock lock(path);
      EXPECT_EQ(c.after == "<missing>" ? 0 : static_cast<long long>(c.after.size()),
                ConfigUtils::configTextSize(lock, path, c.values, '='));
    }
    EXPECT_TRUE(snap.untouched());
    EXPECT_TRUE(ConfigUtils::writeConfig(path, c.values, '='));
    EXPECT_EQ(slurp(path), c.after);
    EXPECT_EQ(!snap.untouched(), c.written);
  }
}

TEST_F(ConfigUtilsTest, SetConfigValue) {
  struct Case {
    const char* name;
    std::string before;
    std::string key, value;
    std::string after;
    bool written;
  } cases[] = {
      {"creates a missing file", "<missing>", "key", "value", "key=value\n", true},
      {"same value, untouched", "# c\nkey = value # n\n", "key", "value", "# c\nkey = value # n\n", false},
      {"changes in place, comment kept", "# c\nkey=v # note\nz=1\n", "key", "w", "# c\nkey=w # note\nz=1\n",
       true},
      {"appends a new key", "a=1\n", "b", "2", "a=1\nb=2\n", true},
      {"absent key set to empty writes nothing", "<missing>", "k", "", "<missing>", false},
      {"present key set to empty", "k=1\n", "k", "", "k=\n", true},
      {"value starting with #", "<missing>", "color", "#fff", "color=#fff\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    if (c.before != "<missing>") put(path, c.before);
    Snapshot snap(path);
    EXPECT_TRUE(ConfigUtils::setConfigValue(path, c.key, c.value));
    EXPECT_EQ(slurp(path), c.after);
    EXPECT_EQ(!snap.untouched(), c.written);
  }
  EXPECT_EQ(ConfigUtils::getConfigValue(path, "color"), "#fff");
}

TEST_F(ConfigUtilsTest, RefusesKeysAndValuesThatBreakTheFormat) {
  put(path, "a=1\n# c\n");
  Snapshot snap(path);
  const std::string bad_keys[] = {"",    "a=b", "#a", "a#b", "a\nb", "a\rb", std::string("a\0b", 3), "x\n=y",
                                  " a", "a ", "\va"};
  for (const std::string& key : bad_keys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(ConfigUtils::setConfigValue(path, key, "v"));
    EXPECT_FALSE(ConfigUtils::writeConfig(path, ConfigMap{{"a", "1"}, {key, "v"}}, '='));
    EXPECT_FALSE(ConfigUtils::removeConfigValue(path, key, '='));
  }
  // Line breaks and NUL end the line; a "#" after the value's first byte
  // would read back as the start of a comment, cutting the value short.
  const std::string bad_values[] = {"x\ny", "x\ry", std::string("x\0y", 3), "\n",  "a#b",  "x #y",
                                    "##",   " #",   "#a#b",                 "a#", "#a ", "'#'"};
  for (const std::string& value : bad_values) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(ConfigUtils::setConfigValue(path, "a", value));
    EXPECT_FALSE(ConfigUtils::setConfigValue(path, "new", value));
    EXPECT_FALSE(ConfigUtils::writeConfig(path, ConfigMap{{"a", value}}, '='));
  }
  EXPECT_TRUE(snap.untouched());
  EXPECT_EQ(configutils_writeconfig(path.c_str(), "bad=key", "v"), 0);
  EXPECT_EQ(configutils_writeconfig(path.c_str(), nullptr, "v"), 0);
  EXPECT_EQ(configutils_writeconfig(path.c_str(), "a", "a#b"), 0);
  EXPECT_EQ(configutils_writeconfig(path.c_str(), "new", "x #y"), 0);
  EXPECT_TRUE(snap.untouched());
}

// What is accepted reads back as written, also after a later rewrite of
// another key.
TEST_F(ConfigUtilsTest, AcceptedValuesReadBackWhole) {
  // White space at either end and surrounding quotes survive too: such a
  // value is written between double quotes.
  const std::string values[] = {"#fff", "#", "#a=b", "a=b", "50%",  "a b", "x'y",
                                " a",   "a ", "'x'", "\"\"", "\t",  " ",   "\"x"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    unlink(path.c_str());
    ASSERT_TRUE(ConfigUtils::setConfigValue(path, "k", value));
    EXPECT_EQ(ConfigUtils::getConfigValue(path, "k"), value);
    ASSERT_TRUE(ConfigUtils::writeConfig(path, ConfigMap{{"k", value}, {"other", "1"}}, '='));
    ASSERT_TRUE(ConfigUtils::setConfigValue(path, "other", "2"));
    ConfigMap read;
    ASSERT_TRUE(ConfigUtils::getConfig(path, read, '='));
    EXPECT_EQ(read, (ConfigMap{{"k", value}, {"other", "2"}}));
  }
}

TEST_F(ConfigUtilsTest, RemoveConfigValue) {
  EXPECT_FALSE(ConfigUtils::removeConfigValue(path, "a", '='));
  EXPECT_FALSE(FileUtils::pathExists(path));

  put(path, "a=1\n# keep\nb=2\n");
  Snapshot snap(path);
  EXPECT_TRUE(ConfigUtils::removeConfigValue(path, "absent", '='));
  EXPECT_TRUE(snap.untouched());
  EXPECT_TRUE(ConfigUtils::removeConfigValue(path, "a", '='));
  EXPECT_EQ(slurp(path), "# keep\nb=2\n");

  put(path, "a:1\nb:2\n");
  EXPECT_EQ(configutils_removeconfig(path.c_str(), "b", ':'), 1);
  EXPECT_EQ(slurp(path), "a:1\n");
  EXPECT_EQ(configutils_removeconfig((dir + "/missing").c_str(), "b", '='), 0);
}

TEST_F(ConfigUtilsTest, GetConfigValue) {
  put(path, "s = text # c\nn=12abc\nneg= -5\nw=abc\nbig=99999999999\nq='7'\ndup=1\ndup=2\n");
  struct Case {
    std::string key, text;
    int number;
  } cases[] = {
      {"s", "text", 7},   {"n", "12abc", 12},         {"neg", "-5", -5}, {"w", "abc", 7},
      {"big", "99999999999", 7}, {"q", "7", 7},       {"dup", "2", 2},   {"absent", "", 7},
      {"S", "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ConfigUtils::getConfigValue(path, c.key), c.text);
    EXPECT_EQ(ConfigUtils::getConfigValue(path, c.key, 7), c.number);
  }
  EXPECT_EQ(ConfigUtils::getConfigValue(dir + "/missing", "s"), "");
  EXPECT_EQ(ConfigUtils::getConfigValue(dir + "/missing", "s", 3), 3);

  char buf[16];
  EXPECT_EQ(configutils_readconfig(buf, sizeof buf, path.c_str(), "s"), 1);
  EXPECT_STREQ(buf, "text");
  EXPECT_EQ(configutils_readconfig(buf, 3, path.c_str(), "s"), 0);
  EXPECT_STREQ(buf, "te");
  EXPECT_EQ(configutils_readconfig(buf, sizeof buf, path.c_str(), "absent"), 1);
  EXPECT_STREQ(buf, "");

  ConfigMap values = {{"s", "old"}, {"other", "kept"}};
  EXPECT_TRUE(ConfigUtils::getConfig(path, values, '='));
  EXPECT_EQ(values["s"], "text");
  EXPECT_EQ(values["other"], "kept");
  EXPECT_EQ(values["dup"], "2");
  EXPECT_FALSE(ConfigUtils::getConfig(dir + "/missing", values, '='));
  EXPECT_FALSE(ConfigUtils::getConfig("", values, '='));
}

TEST_F(ConfigUtilsTest, UnreadableFileIsNeverRewritten) {
  // A line over the read limit makes the file unreadable as settings: no
  // read reports it as shorter than it is, and no rewrite replaces it.
  put(path, "a=1\nb=" + std::string(FileUtils::MAX_LINE_BYTES, 'x') + "\nc=3\n");
  Snapshot snap(path);
  ConfigMap values;
  EXPECT_FALSE(ConfigUtils::getConfig(path, values, '='));
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(ConfigUtils::setConfigValue(path, "a", "2"));
  EXPECT_FALSE(ConfigUtils::writeConfig(path, ConfigMap{{"a", "2"}}, '='));
  EXPECT_FALSE(ConfigUtils::removeConfigValue(path, "a", '='));
  EXPECT_EQ(ConfigUtils::getConfigValue(path, "c"), "");
  EXPECT_TRUE(snap.untouched());
}

TEST_F(ConfigUtilsTest, FailedWriteKeepsTheOldFile) {
  put(path, "# settings\nkey=old\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {100, 100};
    setrlimit(RLIMIT_FSIZE, &lim);
    bool set = ConfigUtils::setConfigValue(path, "key", std::string(500, 'n'));
    bool wrote = ConfigUtils::writeConfig(path, ConfigMap{{"key", std::string(500, 'w')}}, '=');
    _exit(!set && !wrote ? 0 : 1);
  }
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_EQ(slurp(path), "# settings\nkey=old\n");
  FileUtils::DirectoryContents dc(dir);
  EXPECT_EQ(dc.files.size(), 1);
}

TEST_F(ConfigUtilsTest, WithoutTheLockNothingIsReadOrWritten) {
  std::string lockdir;
  FileUtils::lockdir_path(lockdir);
  put(path, "a=1\n");
  Snapshot snap(path);
  ASSERT_EQ(chmod(lockdir.c_str(), 0777), 0);  // writable by others: refused
  ConfigMap values;
  EXPECT_FALSE(ConfigUtils::getConfig(path, values, '='));
  EXPECT_EQ(ConfigUtils::getConfigValue(path, "a"), "");
  EXPECT_FALSE(ConfigUtils::setConfigValue(path, "a", "2"));
  EXPECT_FALSE(ConfigUtils::writeConfig(path, ConfigMap{{"a", "2"}}, '='));
  EXPECT_FALSE(ConfigUtils::removeConfigValue(path, "a", '='));
  ASSERT_EQ(chmod(lockdir.c_str(), 0755), 0);
  EXPECT_TRUE(snap.untouched());
  EXPECT_EQ(ConfigUtils::getConfigValue(path, "a"), "1");
}

// ---------------------------------------------------------------------------
// Read and rewrite under one hold of the lock

TEST_F(ConfigUtilsTest, HeldLockFormsNeedTheRightLock) {
  put(path, "notice.a=hello\nkeep=1\n");
  {
    ScopedFileLock lock(path);
    ASSERT_TRUE(lock.held());
    ConfigMap values;
    ASSERT_TRUE(ConfigUtils::getConfig(lock, path, values, '='));
    values.erase("notice.a");
    ASSERT_TRUE(ConfigUtils::writeConfig(lock, path, values, '='));
  }
  EXPECT_EQ(slurp(path), "keep=1\n");

  ScopedFileLock other(dir + "/other.conf");
  ASSERT_TRUE(other.held());
  ConfigMap values;
  EXPECT_FALSE(ConfigUtils::getConfig(other, path, values, '='));
  EXPECT_FALSE(ConfigUtils::writeConfig(other, path, ConfigMap{}, '='));
  EXPECT_EQ(-1, ConfigUtils::configTextSize(other, path, ConfigMap{}, '='));
  other.release();
  EXPECT_FALSE(ConfigUtils::getConfig(other, dir + "/other.conf", values, '='));
  EXPECT_EQ(slurp(path), "keep=1\n");
}

TEST_F(ConfigUtilsTest, ConcurrentProgramsLoseNoChange) {
  // Each process increments one shared counter with read and rewrite under
  // one hold, and sets keys of its own with setConfigValue.
  put(path, "# shared\ncount=0\n");
  const int kProcs = 4, kRounds = 25;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        {
          ScopedFileLock lock(path);
          ConfigMap values;
          if (!ConfigUtils::getConfig(lock, path, values, '=')) _exit(1);
          values["count"] = std::to_string(atoi(values["count"].c_str()) + 1);
          if (!ConfigUtils::writeConfig(lock, path, values, '=')) _exit(2);
        }
        std::string key = "p" + std::to_string(p) + ".k" + std::to_string(i);
        if (!ConfigUtils::setConfigValue(path, key, std::to_string(i))) _exit(3);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) EXPECT_EQ(wait_child(pid), 0);
  ConfigMap values;
  ASSERT_TRUE(ConfigUtils::getConfig(path, values, '='));
  EXPECT_EQ(values["count"], std::to_string(kProcs * kRounds));
  EXPECT_EQ(values.size(), static_cast<size_t>(1 + kProcs * kRounds));
  EXPECT_EQ(slurp(path).rfind("# shared\ncount=", 0), 0u);
}
