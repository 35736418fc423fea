// The application tool vornix end to end: the real program run as root (or
// with another real user ID) against a temporary installation folder, with
// stand-ins for the programs it starts (harbix, the uninstall script, the
// menu-bar application) that record what they were given. Covers the
// command table, the token check, helper.log, and every word's files,
// output and exit status.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authverify.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/Grants.h"
#include "support/HelperLogFile.h"
#include "support/TestFiles.h"

namespace {

using e2e::kNobody;
using e2e::Outcome;
using e2e::RunOptions;
using testsupport::slurp;

// Registering during static initialisation puts the environment in place before the first test
// starts, so the folder setup has run by the time any fixture asks for a program path. googletest
// takes ownership of the object and deletes it itself, so the pointer must not be freed here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testsupport::ProgramFolder("kvx-vornix"));

// Maps a file name inside a profile folder to its whole content. Being a map, it holds one content
// for each name and writes the files in sorted order, whatever the order in the initializer.
typedef std::map<std::string, std::string> Files;

// The names are separated by blanks and split again by stateFilesGone, so a name with a blank in
// it would be taken for two files.
const char kStateFiles[] = "m2_cache sadb.state hip.state peers";

using testsupport::entryExists;
using testsupport::textLines;

// googletest builds a new fixture object for each test, so every test gets its own installation
// folder, grant store and token. No daemon is started and SetUp puts no harbix in place: a test
// that needs one calls standInHarbix first and then reads back what the script left in records/.
// The word under test runs through run, runProtected or runWithInput, and the tests then compare
// exit status, profile files and helper.log.
class VornixTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes googletest skip the test body, so tests can rely on the program
  // path, the token and the template being there. The order matters for the grant: its store's
  // descriptor is checked before plantGrant is handed that descriptor.
  void SetUp() override {
    ASSERT_TRUE(m_inst.valid());
    m_vornix = e2e::programPath("vornix");
    ASSERT_FALSE(m_vornix.empty()) << "the build makes no vornix";
    ASSERT_GE(m_grants.fd(), 0);
    m_token = testsupport::plantGrant(m_grants.fd(), testsupport::grantFor(KVX_AUTH_RIGHT_NAME, 0));
    // The template profile, which two words copy: newprofile when it is given ".factory", and
    // deleteprofile when it removes the last profile. Its caption "profile" and its
    // ca-certs/root.pem are what the tests look for in such copies, so changing them here breaks
    // those expectations.
    ASSERT_TRUE(m_inst.makeDir("Profiles/.factory"));
    ASSERT_TRUE(m_inst.makeDir("Profiles/.factory/ca-certs"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/profile_name", "profile\n"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/hip.conf", "master_interface=auto\n"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/ca-certs/root.pem", "root\n"));
    ASSERT_TRUE(m_inst.makeDir("records", 0755));
  }

  // A profile folder with its caption and files.
  void makeProfile(const std::string& folder, const std::string& caption, const Files& files = Files()) {
    // A failed ASSERT in this helper returns from the helper only: the failure is recorded, but
    // the calling test goes on.
    ASSERT_TRUE(m_inst.makeDir("Profiles/" + folder));
    // An empty caption leaves profile_name out altogether instead of writing an empty line.
    if (!caption.empty()) {
      ASSERT_TRUE(m_inst.writeFile("Profiles/" + folder + "/profile_name", caption + "\n"));
    }
    for (const auto& f : files) ASSERT_TRUE(m_inst.writeFile("Profiles/" + folder + "/" + f.first, f.second));
  }
  // The file names the folder, not the caption: for a profile "Work" in folder p1 it holds "p1"
  // and a line feed.
  void activate(const std::string& folder) { ASSERT_TRUE(m_inst.writeFile("Profiles/.current", folder + "\n")); }
  // The folder may itself be a path below Profiles, as in "profile-100000/ca-certs", which is how
  // tests reach files of a subfolder.
  std::string profileFile(const std::string& folder, const std::string& name) {
    return slurp(m_inst.path("Profiles/" + folder + "/" + name), false);
  }

  // The root of the temporary installation goes along with each run, so the tool works on this
  // test's folder and on no other.
  Outcome run(const std::vector<std::string>& args, const RunOptions& opt = RunOptions()) {
    return e2e::runProgram(m_vornix, args, m_inst.root(), opt);
  }
  // A protected word with the token of a live grant.
  Outcome runProtected(const std::string& word, const std::vector<std::string>& rest = {},
                       const RunOptions& opt = RunOptions()) {
    // The token has to come straight after the word, with the other arguments behind it. The argc
    // in helper.log is therefore the size of rest plus three: selectprofile with "Work" logs
    // argc=4, counting the program, the word, the token and the caption.
    std::vector<std::string> args{word, m_token};
    args.insert(args.end(), rest.begin(), rest.end());
    return run(args, opt);
  }
  Outcome runWithInput(const std::vector<std::string>& args, const std::string& input) {
    RunOptions opt;
    opt.input = input;
    return run(args, opt);
  }

  // helper.log's messages (each line without its time and the two blanks),
  // and the log emptied for the next run.
  std::vector<std::string> takeLog() { return testsupport::takeHelperLog(m_inst.root()); }

  // A stand-in harbix that records its arguments and environment in
  // records/, prints reply and exits with status.
  void standInHarbix(int status, const std::string& reply = "") {
    // The script writes one argument per line, so an argument with a line feed in it would read
    // back as two. The reply is put between single quotes in the shell text and must not contain
    // one. Each run overwrites the records, which thus show the latest run only; the exit comes
    // last, so a failing status still leaves a full record.
    const std::string rec = m_inst.path("records/");
    ASSERT_TRUE(m_inst.writeScript("MacOS/harbix", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + rec +
                                                       "harbix.args\nenv > " + rec + "harbix.env\nprintf '%s' '" +
                                                       reply + "'\nexit " + std::to_string(status) + "\n"));
  }
  // The tests count on a missing record reading as no lines at all: after the record is unlinked,
  // an empty list means that harbix was not started.
  std::vector<std::string> harbixArgs() { return textLines(e2e::readFile(m_inst.path("records/harbix.args"))); }
  // Only the presence of the record is looked at, so a record left by an earlier run would count
  // as well. Tests that run harbix several times unlink it before each run they want to judge.
  bool harbixRan() { return entryExists(m_inst.path("records/harbix.args")); }

  // Members are destroyed in reverse order, so the installation folder, declared first, outlives
  // the grant store and the strings.
  e2e::Install m_inst;
  testsupport::PrivateGrantStore m_grants{"kvx-vornix-grants"};
  std::string m_vornix;
  std::string m_token;
};

// ---------------------------------------------------------------------------
// The command table, the token and helper.log

TEST_F(VornixTest, DispatchExitStatusesAndLogLines) {
  // One character short of the live token, which serves two ends: as an argument it is a malformed
  // token, and as the text searched for in the log it finds both itself and the full token, which
  // begins with it.
  const std::string t63 = m_token.substr(0, 63);
  // Status 1 means that no row of the command table took the word with that many arguments, 5 that
  // the token check turned it down, and 10 is the status word's own answer when no profile is
  // active. A word that is too short for its row gives 1 and not 5, which shows that the arguments
  // are counted before the token is checked.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> log;
  } cases[] = {
      {"no word", {}, 1, {"incoming command:  vornix(argc=1)", "failed to match any command"}},
      {"unknown word", {"frobnicate", "x"}, 1, {"incoming command:  vornix(argc=3) frobnicate x", "failed to match any command"}},
      {"mis-cased word", {"Status"}, 1, {"incoming command:  vornix(argc=2) Status", "failed to match any command"}},
      {"mis-cased protected word hides its token", {"START", m_token}, 1,
       {"incoming command:  vornix(argc=3) START <auth>", "failed to match any command"}},
      {"too short for its row, token hidden, no check", {"renameprofile", m_token, "A"}, 1,
       {"incoming command:  vornix(argc=4) renameprofile <auth> A", "failed to match any command"}},
      {"too short with one argument", {"newprofile", m_token}, 1,
       {"incoming command:  vornix(argc=3) newprofile <auth>", "failed to match any command"}},
      {"protected word without a token", {"start"}, 5,
       {"incoming command:  vornix(argc=2) start", "returning exit code 5"}},
      {"63-character token", {"stop", t63}, 5,
       {"incoming command:  vornix(argc=3) stop <auth>", "get_auth initial failure", "returning exit code 5"}},
      {"hardreset needs the right", {"hardreset"}, 5,
       {"incoming command:  vornix(argc=2) hardreset", "returning exit code 5"}},
      {"hardreset with a bad token", {"hardreset", "nope"}, 5,
       {"incoming command:  vornix(argc=3) hardreset <auth>", "get_auth initial failure", "returning exit code 5"}},
      {"the invitation code of a URL never shows", {"exec_uri", "nope", "x://h/activate?host=a&code=SECRET1"}, 5,
       {"incoming command:  vornix(argc=4) exec_uri <auth> x://h/activate?host=a&code=<redacted>",
        "get_auth initial failure", "returning exit code 5"}},
      {"the whole code of a URL never shows, blanks and quotes included",
       {"exec_uri", "nope", "x://h/activate?host=a&code=SEC RET\"x&C%6Fde=2 3#f"}, 5,
       {"incoming command:  vornix(argc=4) exec_uri <auth> x://h/activate?host=a&code=<redacted>&C%6Fde=<redacted>#f",
        "get_auth initial failure", "returning exit code 5"}},
      {"status writes nothing", {"status"}, 10, {}},
      // A line feed never starts a line of its own (one that would look
      // stamped like the tool's); other control bytes and the backslash
      // are escaped likewise.
      {"control bytes in arguments are escaped",
       {"frobnicate", "a\nThu Jan  1 00:00:00 2026  forged", "b\r\tc\x01\x7f\\"}, 1,
       {"incoming command:  vornix(argc=4) frobnicate a\\nThu Jan  1 00:00:00 2026  forged b\\r\\tc\\x01\\x7f\\\\",
        "failed to match any command"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome r = run(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    // Taking the log also empties it, so each case compares the complete list of lines of its own
    // run, and an extra or missing line fails it.
    std::vector<std::string> log = takeLog();
    EXPECT_EQ(c.log, log);
    for (const std::string& line : log) EXPECT_EQ(std::string::npos, line.find(t63));
  }
}

TEST_F(VornixTest, LogLineCarriesTheLocalTime) {
  run({"nothing"});
  std::vector<std::string> raw = textLines(e2e::readFile(m_inst.path("Resources/helper.log")));
  // One line for the incoming command and one for the word that matched nothing.
  ASSERT_EQ(2u, raw.size());
  // "Thu Dec 17 04:25:02 2026  incoming command: ..."
  ASSERT_GE(raw[0].size(), 26u);
  // The time stamp takes the 24 characters 0 to 23, so the rest starts with the two blanks. In
  // "Thu Dec 17 04:25:02 2026" the hour stands at 11 and 12, which puts the colons at 13 and 16,
  // as the next two checks expect.
  EXPECT_EQ("  incoming command:  vornix(argc=2) nothing", raw[0].substr(24));
  EXPECT_EQ(':', raw[0][13]);
  EXPECT_EQ(':', raw[0][16]);
}

// helper.log that is not a regular file holds nothing up and gets nothing:
// a FIFO, with or without a reader.
TEST_F(VornixTest, AFifoAtTheLogNeitherHoldsTheToolNorGetsItsLines) {
  const std::string log = m_inst.path("Resources/helper.log");
  // Opening a FIFO for writing normally blocks until somebody reads it. With no reader yet, the
  // first run below would hang if the tool simply opened its log, and the time limit turns such a
  // hang into a failed status.
  ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
  RunOptions opt;
  opt.limitMs = 60000;  // far above a run; a hang is killed and shows as -1
  EXPECT_EQ(1, run({"nothing"}, opt).status);
  // O_NONBLOCK lets the open for reading succeed although nobody is writing. From here on the FIFO
  // has a reader, so a writer would no longer block and its bytes would wait in the pipe; that is
  // why the second run is followed by a read.
  FileUtils::ScopedFd reader(open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  EXPECT_EQ(5, run({"start"}, opt).status);
  // The read gives 0 when no writer has the FIFO open and -1 when one has it open but wrote
  // nothing; both pass, and only a byte that arrived gives 1.
  char byte;
  EXPECT_LE(read(reader.get(), &byte, 1), 0);  // no byte: nothing was written
  // With the FIFO gone the next run makes a regular log. It holds exactly the two lines of that
  // run, so nothing from the two earlier runs was kept back and written late.
  ASSERT_EQ(0, unlink(log.c_str()));
  EXPECT_EQ(1, run({"nothing"}, opt).status);
  EXPECT_EQ(2u, takeLog().size());
}

TEST_F(VornixTest, TokensOfTheRealIssuerAreAcceptedAndOtherRightsRefused) {
  makeProfile("p1", "Work", {{"hip.conf", "x=1\n"}});
  // This grant lies in the same store and is well formed, but is made out for another right. It
  // therefore passes the first step, where malformed tokens end with "get_auth initial failure",
  // and fails in the validation with code=2.
  const std::string other = testsupport::plantGrant(m_grants.fd(), testsupport::grantFor("com.example.other", 0));
  EXPECT_EQ(5, run({"selectprofile", other, "Work"}).status);
  EXPECT_EQ((std::vector<std::string>{"incoming command:  vornix(argc=4) selectprofile <auth> Work",
                                      "validate_auth failed, code=2", "returning exit code 5"}),
            takeLog());
  // No profile was activated before, so the mere existence of .current would show that the refused
  // word had done its work.
  EXPECT_FALSE(entryExists(m_inst.path("Profiles/.current")));

  const std::string issuer = e2e::programPath("kvx-authgrant");
  ASSERT_FALSE(issuer.empty());
  // The real issuer makes a grant for user 0 and the process ID of this test, the process that
  // runs vornix next. This ties the planted grants of the other tests to what the issuer really
  // writes.
  Outcome issued =
      e2e::runProgram(issuer, {"issue", "--uid", "0", "--pid", std::to_string(getpid())}, m_inst.root());
  ASSERT_EQ(0, issued.status) << issued.err;
  // The token is the first 64 characters of the output; what follows, such as the line feed, must
  // not be passed on as part of the argument.
  const std::string token = issued.out.substr(0, 64);
  Outcome granted = run({"selectprofile", token, "Work"});
  EXPECT_EQ(0, granted.status) << granted.err;
  EXPECT_EQ("p1\n", slurp(m_inst.path("Profiles/.current")));
  // A word that succeeds logs its incoming line and nothing else: the exit code line appears only
  // for a failure.
  EXPECT_EQ(std::vector<std::string>{"incoming command:  vornix(argc=4) selectprofile <auth> Work"}, takeLog());
}

// ---------------------------------------------------------------------------
// status

TEST_F(VornixTest, StatusJudgesHipvarsAndHandsOutNoticesOnce) {
  makeProfile("p1", "Work");
  // The status word is run without a caption and so judges the active profile.
  activate("p1");
  // Far ahead of the clock, so a slow run never makes it stale.
  const long long now = static_cast<long long>(time(nullptr)) + 60;
  // An uptime of 100 seconds, long enough not to count as just started; the "young" case has 2
  // seconds and gives 15. Cases append their own lines to this text, so they differ only in the
  // keys they are about.
  const std::string fresh = "uptime.now=" + std::to_string(now) + "\nuptime.started=" + std::to_string(now - 100) + "\n";
  // The expected values are 10 for a missing or stale file, 15 for a young service or one without
  // hipd_state, then 16 for server up without peers, 17 for up with peers, 18 for down with peers
  // and 19 for down without. As now lies 60 seconds ahead, the stale case's now - 200 is about 140
  // seconds behind the clock. The member hipvars only says whether a file is made; its content is
  // in text.
  struct Case {
    const char* label;
    const char* hipvars;  // nullptr: no file
    std::string text;
    int status;
  } cases[] = {
      {"missing", nullptr, "", 10},
      {"stale", "", "uptime.now=" + std::to_string(now - 200) + "\nuptime.started=1\nhipd_state=up\n", 10},
      {"young", "", "uptime.now=" + std::to_string(now) + "\nuptime.started=" + std::to_string(now - 2) + "\nhipd_state=x\n", 15},
      {"no state", "", fresh, 15},
      {"state only in a comment", "", fresh + "# hipd_state=up\n", 15},
      {"server up, peers", "", fresh + "hipd_state=\npeers.count=3\norvex.up=true\n", 17},
      {"server up, no peers", "", fresh + "hipd_state\npeers.count=0\norvex.up=true\n", 16},
      {"server down, peers", "", fresh + "hipd_state=up\npeers.count=2\norvex.up=false\n", 18},
      {"a count with text after it is none", "", fresh + "hipd_state=up\npeers.count=2 peers\norvex.up=true\n", 16},
      {"server down, no peers", "", fresh + "hipd_state=up\n", 19},
      {"up is exact", "", fresh + "hipd_state=up\norvex.up=TRUE\n", 19},
      {"first of two keys wins", "", fresh + "hipd_state=up\norvex.up=true\norvex.up=false\n", 16},
      {"trimmed lines", "", "  " + fresh + "  hipd_state=up  \n  orvex.up=true\n", 16},
      {"a time past 64 bits is the largest one, not its leading digits", "",
       "uptime.now=99999999999999999999\nuptime.started=1553255926290448382\nhipd_state=up\n", 19},
      {"a line ends at a NUL byte", "",
       std::string("uptime.now\0later=", 17) + std::to_string(now) + "\nuptime.started=1\nhipd_state=up\n", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without the file of the one before, so that "missing" is really missing.
    // The result is ignored because the first time there is nothing to remove.
    unlink(m_inst.path("Profiles/p1/hipvars.txt").c_str());
    if (c.hipvars != nullptr) {
      ASSERT_TRUE(m_inst.writeFile("Profiles/p1/hipvars.txt", c.text));
    }
    Outcome r = run({"status"});
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ("", r.out);
  }
  // Checked after all the cases, since none of them took the log: no status run has written a
  // line.
  EXPECT_TRUE(takeLog().empty());

  // Four notices come out as two lines: c repeats the text of a and is shown once, and d is empty
  // and is dropped. The autostart line stands among them to show that only the notice lines leave
  // the settings file.
  ASSERT_TRUE(m_inst.writeSettings("hipd.autostart=true\nnotice.b=second\nnotice.a=first\nnotice.c=first\nnotice.d=\n"));
  Outcome first = run({"status"});
  EXPECT_EQ("first\nsecond\n", first.out);
  EXPECT_EQ("hipd.autostart=true\n", e2e::readFile(m_inst.settingsPath()));
  Outcome second = run({"status"});
  EXPECT_EQ("", second.out);
  // Handing out notices has no influence on the exit status: both runs judge the same hipvars.txt,
  // left over from the last case.
  EXPECT_EQ(first.status, second.status);
}

// ---------------------------------------------------------------------------
// read, readloglevel

TEST_F(VornixTest, ReadPrintsTheProfileDetails) {
  makeProfile("p1", "Work",
              {{"hip.conf", "master_interface=eth7\n"},
               {"device_id", "\n  dev-42  \n"},
               {"ostrel.conf", "device_ip=10.1.2.3\ndevice_mask=255.255.0.0\nactivation_code=CODE1\nlog_level=debug\n"},
               {"mapconfig.static", "map_uri=https://srv.example:9000/x\n"}});
  // This profile has a log level but no interface, device or server, so reading it must give none
  // of those lines and, above all, none of the values of the active p1.
  makeProfile("p2", "Home", {{"ostrel.conf", "log_level=warning\n"}});
  activate("p1");
  // The network interfaces listed by read depend on the machine the test runs on. This filter
  // drops them and keeps the lines that come from the profile's files, so that the rest can be
  // compared exactly.
  auto without_networks = [](const std::string& out) {
    std::vector<std::string> kept;
    for (const std::string& line : textLines(out)) {
      // The first eight characters of "networks.count=" are "networks", not "network.", so that
      // line gets past this condition and needs the check of its own below. The line
      // "network.master=" does start with "network." but comes from hip.conf and is kept.
      if (line.compare(0, 8, "network.") != 0 || line.compare(0, 15, "network.master=") == 0) {
        if (line.compare(0, 15, "networks.count=") != 0) kept.push_back(line);
      }
    }
    return kept;
  };
  Outcome r = run({"read"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((std::vector<std::string>{"network.master=eth7", "deviceID=dev-42", "ostrel.device_ip=10.1.2.3",
                                      "ostrel.device_mask=255.255.0.0", "activation_code=CODE1",
                                      "orvex.address=srv.example", "orvex.port=9000"}),
            without_networks(r.out));
  EXPECT_NE(std::string::npos, r.out.find("networks.count="));
  // Another profile by its caption; an unknown caption reads nothing.
  EXPECT_EQ(std::vector<std::string>{}, without_networks(run({"read", "Home"}).out));
  EXPECT_EQ(std::vector<std::string>{}, without_networks(run({"read", "Nobody"}).out));

  Outcome level = run({"readloglevel"});
  EXPECT_EQ(0, level.status);
  EXPECT_EQ("ostrel.log_level=debug\n", level.out);
  EXPECT_EQ("ostrel.log_level=warning\n", run({"readloglevel", "Home"}).out);
  makeProfile("p3", "Bare");
  // A profile without ostrel.conf has no level to report, which is a failure and not an empty
  // answer.
  EXPECT_EQ(2, run({"readloglevel", "Bare"}).status);
}

TEST_F(VornixTest, ReadloglevelTakesTheFirstLogLevelLine) {
  makeProfile("p1", "Work");
  activate("p1");
  struct Case {
    // The key has to stand directly before the equals sign at the start of the trimmed line, so a
    // comment, a longer key and blanks around the sign do not count and give 2. A first line with
    // an empty value does count: it ends the search with status 0 and no output. In the literal,
    // \x62 is the letter b, written so because a plain b would be read as another digit of the hex
    // escape before it.
    const char* ostrel;
    int status;
    const char* out;
  } cases[] = {
      {"log_level=\nlog_level=debug\n", 0, ""},
      {"# log_level=trace\n  log_level=info  \nlog_level=debug\n", 0, "ostrel.log_level=info\n"},
      {"log_level=d\xC3\xA9\x62ug\n", 0, "ostrel.log_level=d\xC3\xA9\x62ug\n"},
      {"hydrane.log_level=debug\n", 2, ""},
      {"log_level = debug\n", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ostrel);
    ASSERT_TRUE(m_inst.writeFile("Profiles/p1/ostrel.conf", c.ostrel));
    Outcome r = run({"readloglevel"});
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
  }
}

// ---------------------------------------------------------------------------
// write, setlog, reset, nodevice

class VornixWriteTest : public VornixTest {
 protected:
  // The two profiles get the same files and differ only in their caption, so a test can change one
  // and use the other to show that nothing else was touched. The base SetUp has to come first, as
  // it makes the template and the token; p1 is the active profile afterwards.
  void SetUp() override {
    VornixTest::SetUp();
    for (const char* folder : {"p1", "p2"}) {
      makeProfile(folder, folder == std::string("p1") ? "Work" : "Home",
                  {{"hip.conf", "# interfaces\nmaster_interface=eth0\nother=1\n"},
                   {"ostrel.conf", "device_ip=10.0.0.2\nactivation_code=OLD\nlog_level=info\n"},
                   {"mapconfig.static", "# server\nmap_uri=https://old.example:1\nkeep=yes\n"},
                   {"m2_cache", "x"}, {"sadb.state", "x"}, {"hip.state", "x"}, {"peers", "x"},
                   {"map.state", "x"}, {"hipvars.txt", "x"},
                   {"device.key", "k"}, {"device.pem", "p"}, {"device.req", "r"}, {"device_id", "d"}});
    }
    activate("p1");
  }
  // "name=content" of every file of a folder, for comparing whole folders.
  std::string snapshot(const std::string& folder) {
    // Only the files directly in the folder are taken, not its subfolders. A file that was added,
    // removed or changed gives a different string.
    FileUtils::DirectoryContents list(m_inst.path("Profiles/" + folder));
    std::vector<std::string> items;
    for (int i = 0; i < list.files.size(); ++i) items.push_back(list.files[i] + "=" + profileFile(folder, list.files[i]));
    // A directory is listed in no fixed order, so without sorting two snapshots of an unchanged
    // folder could differ.
    std::sort(items.begin(), items.end());
    std::string out;
    for (const std::string& item : items) out += item + "|";
    return out;
  }
  // True only if all four state files are gone and map.state and hipvars.txt are still there, so a
  // word that deletes too much fails as well as one that deletes too little.
  bool stateFilesGone(const std::string& folder) {
    std::stringstream names(kStateFiles);
    std::string name;
    while (names >> name) {
      if (entryExists(m_inst.path("Profiles/" + folder + "/" + name))) return false;
    }
    return entryExists(m_inst.path("Profiles/" + folder + "/map.state")) &&
           entryExists(m_inst.path("Profiles/" + folder + "/hipvars.txt"));
  }
};

TEST_F(VornixWriteTest, WriteRewritesTheProfileFilesByteForByte) {
  const std::string before = snapshot("p2");
  RunOptions opt;
  opt.input = "orvex.address= srv.example \norvex.port=\nactivation_code=NEW\nnetwork.master=wlan0\n"
              "ignored line\norvex.address=second.example\norvex.addressX=nope\n";
  Outcome r = run({"write", m_token}, opt);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("# server\nmap_uri=https://srv.example:8096\nkeep=yes\n", profileFile("p1", "mapconfig.static"));
  EXPECT_EQ("# interfaces\nmaster_interface=wlan0\nother=1\n", profileFile("p1", "hip.conf"));
  EXPECT_EQ("device_ip=10.0.0.2\nactivation_code=NEW\nlog_level=info\n", profileFile("p1", "ostrel.conf"));
  EXPECT_TRUE(stateFilesGone("p1"));
  EXPECT_EQ(before, snapshot("p2"));

  // Another profile by caption; only the interface: the server is emptied.
  opt.input = "network.master=eth9\n";
  r = run({"write", m_token, "Home"}, opt);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("# server\nmap_uri=\nkeep=yes\n", profileFile("p2", "mapconfig.static"));
  EXPECT_EQ("# interfaces\nmaster_interface=eth9\nother=1\n", profileFile("p2", "hip.conf"));
  // A setting left out of the input is not treated alike everywhere: without an activation_code
  // line the old code stays, while without an address the server above was emptied. A caller that
  // wants to keep the server has to send it again.
  EXPECT_EQ("device_ip=10.0.0.2\nactivation_code=OLD\nlog_level=info\n", profileFile("p2", "ostrel.conf"));

  // "###" removes the code; a port of its own; a file without the line gets it.
  ASSERT_TRUE(m_inst.writeFile("Profiles/p2/mapconfig.static", "keep=yes"));
  opt.input = "orvex.address=h2\norvex.port=443\nactivation_code=###\n";
  EXPECT_EQ(0, run({"write", m_token, "Home"}, opt).status);
  // The file ended without a line feed, so one must be added before the new line; otherwise the
  // result would be "keep=yesmap_uri=...", a single broken line.
  EXPECT_EQ("keep=yes\nmap_uri=https://h2:443\n", profileFile("p2", "mapconfig.static"));
  EXPECT_EQ("device_ip=10.0.0.2\nlog_level=info\n", profileFile("p2", "ostrel.conf"));
}

TEST_F(VornixWriteTest, WordsThatWriteNeedAProfileFolder) {
  const std::string p1 = snapshot("p1"), p2 = snapshot("p2");
  // With no profile folder found, a path built from an empty folder name would end in the store
  // itself. This looks for files dropped there; .current is the one file that belongs in that
  // place.
  auto storeHasNoFiles = [&] {
    FileUtils::DirectoryContents list(m_inst.path("Profiles"));
    for (int i = 0; i < list.files.size(); ++i) {
      if (list.files[i] != ".current") return false;
    }
    return true;
  };
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool dropCurrent;
  } cases[] = {
      {"write to an unknown caption", {"write", m_token, "Nobody"}, false},
      {"setlog to an unknown caption", {"setlog", m_token, "debug", "Nobody"}, false},
      {"write without .current", {"write", m_token}, true},
      {"setlog without .current", {"setlog", m_token, "debug", ""}, true},
      {"reset without .current", {"reset", m_token}, true},
      {"nodevice without .current", {"nodevice", m_token}, true},
      {"setlog with too few arguments", {"setlog", m_token, "debug"}, false},
      {"write with a port out of range", {"write", m_token}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The case before may have removed .current, so it is written again for each case.
    activate("p1");
    if (c.dropCurrent) unlink(m_inst.path("Profiles/.current").c_str());
    RunOptions opt;
    // The port is above 65535 and is the reason for the last case's refusal, whose token and
    // active profile are in order. The setlog, reset and nodevice cases get the same input, which
    // only keeps the loop simple.
    opt.input = "orvex.address=h\norvex.port=70000\nnetwork.master=eth3\n";
    EXPECT_EQ(2, run(c.args, opt).status);
    EXPECT_EQ(p1, snapshot("p1"));
    EXPECT_EQ(p2, snapshot("p2"));
    EXPECT_TRUE(storeHasNoFiles());
  }
}

TEST_F(VornixWriteTest, WriteRefusesAServerThatWouldReadBackAsAnother) {
  const std::string p1 = snapshot("p1");
  const std::string server = "refused a value, the profile file is left as it was: "
                             "setting=orvex.address/orvex.port file=mapconfig.static";
  // Nearly every case has one bad value beside good ones, and the whole folder must stay as it
  // was. So all values have to be checked before the first file is written: a bad activation_code,
  // which belongs in ostrel.conf, must also keep the good server out of mapconfig.static.
  struct Case {
    std::string input;
    std::string logged;
  } cases[] = {
      {"orvex.address=srv.example:9000\nnetwork.master=eth3\n", server},
      {"orvex.address=srv.example/x\nnetwork.master=eth3\n", server},
      {"orvex.address=https://srv.example\nnetwork.master=eth3\n", server},
      {"orvex.address=[::1]\nnetwork.master=eth3\n", server},
      {"orvex.address=srv.example\norvex.port=0\n", server},
      {"orvex.address=srv.example\nnetwork.master=et\x01h\n",
       "refused a value, the profile file is left as it was: setting=network.master file=hip.conf"},
      {"orvex.address=srv.example\nactivation_code=C\x7f" "D\n",
       "refused a value, the profile file is left as it was: setting=activation_code file=ostrel.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    takeLog();
    EXPECT_EQ(2, runWithInput({"write", m_token}, c.input).status);
    EXPECT_EQ(p1, snapshot("p1"));
    const std::vector<std::string> log = takeLog();
    // The incoming command, the refusal and the exit code, in this order, so the reason stands at
    // index 1.
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ(c.logged, log[1]);
  }
  // Bytes above 0x7F and blanks inside a host read back as they are.
  EXPECT_EQ(0, runWithInput({"write", m_token}, "orvex.address=h\xC3\xB6st a\norvex.port=+0443\n").status);
  // The port was given as "+0443" and is stored as the number 443, without the sign and the
  // leading zero.
  EXPECT_EQ("# server\nmap_uri=https://h\xC3\xB6st a:443\nkeep=yes\n", profileFile("p1", "mapconfig.static"));
}

TEST_F(VornixWriteTest, SetlogResetAndNodevice) {
  // The existing log_level line is replaced where it stands, while hydrane.log_level, missing so
  // far, is added at the end. The profile is p2 although p1 is active, because the caption comes
  // after the level.
  Outcome r = runProtected("setlog", {"warn", "Home"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("device_ip=10.0.0.2\nactivation_code=OLD\nlog_level=warn\nhydrane.log_level=warn\n",
            profileFile("p2", "ostrel.conf"));
  EXPECT_TRUE(stateFilesGone("p2"));

  // Levels other than the five exact ones change nothing but the state files.
  for (const char* level : {"warning", "INFO", ""}) {
    SCOPED_TRACE(level);
    // The first round already removes the state files. Making one of them again lets each later
    // round prove that its own run deletes it.
    ASSERT_TRUE(m_inst.writeFile("Profiles/p1/peers", "x"));
    // An empty caption stands for the active profile but must still be passed: setlog with the
    // level alone has too few arguments and ends with 2.
    EXPECT_EQ(0, runProtected("setlog", {level, ""}).status);
    EXPECT_EQ("device_ip=10.0.0.2\nactivation_code=OLD\nlog_level=info\n", profileFile("p1", "ostrel.conf"));
    EXPECT_TRUE(stateFilesGone("p1"));
  }

  EXPECT_EQ(0, runProtected("reset").status);
  // Reset leaves a marker file in the profile and empties the server address, while the other
  // lines of mapconfig.static stay.
  EXPECT_EQ("reset now", profileFile("p1", "factory_reset"));
  EXPECT_EQ("# server\nmap_uri=\nkeep=yes\n", profileFile("p1", "mapconfig.static"));

  EXPECT_EQ(0, runProtected("nodevice").status);
  // The same four files are looked up in p2, so the word is shown to remove the device's identity
  // from the active profile only.
  for (const char* name : {"device.key", "device.pem", "device.req", "device_id"}) {
    EXPECT_FALSE(entryExists(m_inst.path(std::string("Profiles/p1/") + name))) << name;
    EXPECT_TRUE(entryExists(m_inst.path(std::string("Profiles/p2/") + name))) << name;
  }
}

// ---------------------------------------------------------------------------
// The profile store words

TEST_F(VornixTest, ProfileresetTakesOnlyPlainFolderNames) {
  makeProfile("p1", "Work",
              {{"m2_cache", "x"}, {"sadb.state", "x"}, {"hip.state", "x"}, {"peers", "x"}, {"map.state", "x"},
               {"hipvars.txt", "x"}, {"hip.conf", "keep"}});
  ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/hipvars.txt", "x"));
  // A bait for the names that climb out of the store: Profiles/.. is the installation folder, and
  // if ".." were accepted, this file would be deleted as if it were a profile's.
  ASSERT_TRUE(m_inst.writeFile("hipvars.txt", "outside"));
  ASSERT_EQ(0, symlink(m_inst.path("Profiles/p1").c_str(), m_inst.path("Profiles/linked").c_str()));
  // Each name would lead somewhere other than a direct, visible child of Profiles: the store
  // itself, a folder above it, the template, a nested path or an absolute one. Even "p1/" is
  // refused, although it would reach a real profile.
  for (const char* name : {"", ".", "..", "../..", "p1/", "a/b", ".factory", "/tmp"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(2, run({"profilereset", name, "x"}).status);
  }
  EXPECT_TRUE(entryExists(m_inst.path("hipvars.txt")));
  EXPECT_TRUE(entryExists(m_inst.path("Profiles/.factory/hipvars.txt")));
  // A link is not entered.
  EXPECT_EQ(0, run({"profilereset", "linked", "x"}).status);
  // The run on the link ends with 0 and yet leaves the files of its target alone, so success alone
  // does not mean that something was deleted.
  EXPECT_TRUE(entryExists(m_inst.path("Profiles/p1/peers")));
  EXPECT_EQ(0, run({"profilereset", "p1", "x"}).status);
  // Of the eight files six are gone. Unlike write and setlog, this word also removes map.state and
  // hipvars.txt.
  FileUtils::DirectoryContents left(m_inst.path("Profiles/p1"));
  EXPECT_EQ(2, left.files.size());  // profile_name, hip.conf
  EXPECT_EQ("keep", profileFile("p1", "hip.conf"));
}

TEST_F(VornixTest, NewprofileCopiesFilesWithTheirModes) {
  makeProfile("p1", "Work", {{"hip.conf", "master_interface=eth0\n"}, {"device.key", "private"}});
  // A private key with a narrow mode, to show that the copy takes the mode of its source and does
  // not fall back to the 0644 of the ordinary files.
  ASSERT_EQ(0, chmod(m_inst.path("Profiles/p1/device.key").c_str(), 0600));
  ASSERT_TRUE(m_inst.makeDir("Profiles/p1/ca-certs"));
  ASSERT_TRUE(m_inst.writeFile("Profiles/p1/ca-certs/a.pem", "a"));
  ASSERT_TRUE(m_inst.writeFile("secret-elsewhere", "outside"));
  // The link points out of the profile. Following it would put the content of a foreign file into
  // the new profile, so the copy has to leave the entry out.
  ASSERT_EQ(0, symlink(m_inst.path("secret-elsewhere").c_str(), m_inst.path("Profiles/p1/linked").c_str()));
  activate("p1");

  Outcome r = runProtected("newprofile", {"Work"});
  EXPECT_EQ(0, r.status) << r.err;
  // "Work" is taken by p1, so the copy's caption gets the first free suffix, #2. Folder numbers
  // start at 100000 and do not depend on the caption.
  EXPECT_EQ("Work#2\n", profileFile("profile-100000", "profile_name"));
  EXPECT_EQ("master_interface=eth0\n", profileFile("profile-100000", "hip.conf"));
  EXPECT_EQ("private", profileFile("profile-100000", "device.key"));
  EXPECT_EQ(0600u, testsupport::mode_of(m_inst.path("Profiles/profile-100000/device.key")));
  EXPECT_EQ(0644u, testsupport::mode_of(m_inst.path("Profiles/profile-100000/hip.conf")));
  EXPECT_EQ(0755u, testsupport::mode_of(m_inst.path("Profiles/profile-100000")));
  EXPECT_FALSE(entryExists(m_inst.path("Profiles/profile-100000/linked")));
  EXPECT_EQ("a", profileFile("profile-100000/ca-certs", "a.pem"));
  EXPECT_EQ("p1\n", slurp(m_inst.path("Profiles/.current")));  // not activated

  // From the template, captioned by it; the next free number.
  EXPECT_EQ(0, runProtected("newprofile", {".factory"}).status);
  // No suffix here, although the template carries the same caption: the template is not counted
  // among the profiles when a free caption is looked for.
  EXPECT_EQ("profile\n", profileFile("profile-100001", "profile_name"));
  EXPECT_EQ("root\n", profileFile("profile-100001/ca-certs", "root.pem"));

  // An empty name gives 1 and an unknown one 2. Neither may leave a half-made folder behind, which
  // the check of the next free number, 100002, confirms.
  EXPECT_EQ(1, runProtected("newprofile", {""}).status);
  EXPECT_EQ(2, runProtected("newprofile", {"Nobody"}).status);
  EXPECT_FALSE(entryExists(m_inst.path("Profiles/profile-100002")));
}

// Root may run the tool with any umask: nothing it makes in the store is
// writable by group or others (the daemon and the application read it).
TEST_F(VornixTest, WhatItMakesIsNeverWritableByOthersWhateverTheUmask) {
  makeProfile("p1", "Work", {{"hip.conf", "master_interface=eth0\n"}});
  activate("p1");
  // The umask is passed on to child processes, so vornix starts with none and only its own choice
  // of modes can keep the write bits away.
  const mode_t saved = umask(0);
  // The four words build on each other: newprofile makes profile-100000 as "Work#2", renameprofile
  // calls it "Home", selectprofile makes it active, and reset therefore puts factory_reset into
  // it. Without this chain the paths checked below would not exist.
  const int made = runProtected("newprofile", {"Work"}).status;
  const int renamed = runProtected("renameprofile", {"Work#2", "Home"}).status;
  const int selected = runProtected("selectprofile", {"Home"}).status;
  const int reset = runProtected("reset").status;
  // The statuses are only checked after this line. A failed ASSERT leaves the test at once and
  // would otherwise keep the umask at 0 for the tests that follow in this process.
  umask(saved);
  ASSERT_EQ(0, made);
  ASSERT_EQ(0, renamed);
  ASSERT_EQ(0, selected);
  ASSERT_EQ(0, reset);
  for (const char* rel : {"Profiles/profile-100000", "Profiles/profile-100000/profile_name",
                          "Profiles/profile-100000/hip.conf", "Profiles/profile-100000/factory_reset",
                          "Profiles/.current"}) {
    SCOPED_TRACE(rel);
    // The mask 022 picks the write bits of group and others; the other bits are of no interest
    // here.
    EXPECT_EQ(0u, testsupport::mode_of(m_inst.path(rel)) & 022);
  }
}

TEST_F(VornixTest, RenameprofileAndSelectprofile) {
  makeProfile("p1", "Work", {{"hip.conf", "x"}});
  makeProfile("p2", "Home");
  EXPECT_EQ(0, runProtected("renameprofile", {"Nobody", "Nobody"}).status);  // equal: nothing looked up
  // "Work" belongs to p1, so the new name gets the suffix #2 instead of the word failing.
  EXPECT_EQ(0, runProtected("renameprofile", {"Home", "Work"}).status);
  EXPECT_EQ("Work#2\n", profileFile("p2", "profile_name"));
  // The renamed profile's own caption counts too.
  EXPECT_EQ(0, runProtected("renameprofile", {"Work#2", "Work"}).status);
  // Both "Work", held by p1, and "Work#2", held by the profile being renamed, are taken, so the
  // next free one is "Work#3".
  EXPECT_EQ("Work#3\n", profileFile("p2", "profile_name"));
  EXPECT_EQ(0, runProtected("renameprofile", {"Work#3", "Lab"}).status);
  EXPECT_EQ("Lab\n", profileFile("p2", "profile_name"));
  EXPECT_EQ(2, runProtected("renameprofile", {"Nobody", "X"}).status);
  // A caption is one line of profile_name, so a line feed in it is refused, and the check below
  // shows that the old caption stayed.
  EXPECT_EQ(2, runProtected("renameprofile", {"Lab", "two\nlines"}).status);
  EXPECT_EQ("Lab\n", profileFile("p2", "profile_name"));

  // ".current" is written even for a folder without hip.conf.
  EXPECT_EQ(0, runProtected("selectprofile", {"Lab"}).status);
  EXPECT_EQ("p2\n", slurp(m_inst.path("Profiles/.current")));
  EXPECT_EQ(2, runProtected("selectprofile", {"Nobody"}).status);
  EXPECT_EQ(2, runProtected("selectprofile", {".factory"}).status);
  EXPECT_EQ("p2\n", slurp(m_inst.path("Profiles/.current")));
}

TEST_F(VornixTest, DeleteprofileRemovesTheTreeWithoutFollowingLinks) {
  makeProfile("p1", "Work", {{"hip.conf", "x"}});
  makeProfile("p2", "Home", {{"hip.conf", "x"}});
  ASSERT_TRUE(m_inst.makeDir("Profiles/p2/peer_certs"));
  // The name starts with a dot: a listing that skips such names would leave this file behind, and
  // the folder could not be removed.
  ASSERT_TRUE(m_inst.writeFile("Profiles/p2/peer_certs/.hidden", "x"));
  ASSERT_TRUE(m_inst.makeDir("elsewhere"));
  ASSERT_TRUE(m_inst.writeFile("elsewhere/keep", "x"));
  // A link named like one of a profile's usual folders, but leading out of the store. The link
  // itself has to go with the profile, while the folder it points to must keep its file.
  ASSERT_EQ(0, symlink(m_inst.path("elsewhere").c_str(), m_inst.path("Profiles/p2/ca-certs").c_str()));
  activate("p1");

  EXPECT_EQ(2, runProtected("deleteprofile", {".factory"}).status);
  EXPECT_EQ(2, runProtected("deleteprofile", {"Nobody"}).status);
  EXPECT_EQ(0, runProtected("deleteprofile", {"Home"}).status);
  EXPECT_FALSE(entryExists(m_inst.path("Profiles/p2")));
  EXPECT_TRUE(entryExists(m_inst.path("elsewhere/keep")));
  // The deleted profile was not the active one, so the choice of p1 stays.
  EXPECT_EQ("p1\n", slurp(m_inst.path("Profiles/.current")));

  // A FIFO goes with the rest, unopened (the entry kinds: VornixFlows_test).
  makeProfile("p3", "Lab");
  ASSERT_EQ(0, mkfifo(m_inst.path("Profiles/p3/pipe").c_str(), 0600));
  EXPECT_EQ(0, runProtected("deleteprofile", {"Lab"}).status);
  EXPECT_FALSE(entryExists(m_inst.path("Profiles/p3")));

  // The active profile: the first one left becomes active.
  makeProfile("p4", "Other", {{"hip.conf", "x"}});
  // By now p2 and p3 are deleted, which leaves p4 as the only profile that can take over from p1.
  EXPECT_EQ(0, runProtected("deleteprofile", {"Work"}).status);
  EXPECT_EQ("p4\n", slurp(m_inst.path("Profiles/.current")));
  // The last one: a fresh profile from the template, not active.
  EXPECT_EQ(0, runProtected("deleteprofile", {"Other"}).status);
  EXPECT_EQ("profile\n", profileFile("profile-100000", "profile_name"));
  EXPECT_EQ("p4\n", slurp(m_inst.path("Profiles/.current")));
}

// ---------------------------------------------------------------------------
// Programs vornix starts

TEST_F(VornixTest, ActivateStartsHarbixUnlessAProfileMatches) {
  standInHarbix(0, "{ }");
  makeProfile("p1", "Work",
              {{"hip.conf", "master_interface=eth0\n"},
               {"mapconfig.static", "map_uri=https://srv.example\n"},
               {"ostrel.conf", "activation_code=CODE1\n"}});
  activate("p1");
  // Set in the environment of the test itself, so vornix inherits it. It must be missing from what
  // harbix records, which shows that vornix does not hand its caller's environment on.
  setenv("KVX_VORNIX_CALLER_ONLY", "1", 1);

  // The same server (no port: 8096) and code: nothing made, the interface
  // written into the active profile.
  RunOptions opt;
  // The stored address has no port and neither has the input; both count as 8096 and therefore
  // match, and the code is equal too. The interface differs on purpose, as it takes no part in the
  // comparison.
  opt.input = "orvex.address=srv.example\nactivation_code=CODE1\nnetwork.master=wlan1\n";
  Outcome r = run({"activate", m_token}, opt);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_FALSE(harbixRan());
  EXPECT_EQ("master_interface=wlan1\n", profileFile("p1", "hip.conf"));
  EXPECT_EQ("profile exists, ignoring activation", takeLog().at(1));

  // The caption is the positional word; the interface is not written into
  // the profile that was active.
  struct Case {
    const char* input;
    std::vector<std::string> args;
  } cases[] = {
      {"orvex.address=new.example\norvex.port=9\nactivation_code=C2\ninvite.profile_name=Lab\nnetwork.master=eth5\n",
       {"profile", "create", "Lab", "orvex=new.example:9", "invitation=C2", "activate", "output=json"}},
      {"orvex.address=srv.example\nactivation_code=OTHER\n",
       {"profile", "create", "srv.example", "orvex=srv.example", "invitation=OTHER", "activate", "output=json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    unlink(m_inst.path("records/harbix.args").c_str());
    opt.input = c.input;
    EXPECT_EQ(0, run({"activate", m_token}, opt).status);
    // In the second case the server is that of p1 but the code is another, so a profile is made.
    // Without a name in the input the address becomes the caption, and without a port none is
    // added to the orvex argument.
    EXPECT_EQ(c.args, harbixArgs());
    EXPECT_EQ("master_interface=wlan1\n", profileFile("p1", "hip.conf"));
  }
  // harbix without a reply (it could not reach brenlod): nothing made.
  standInHarbix(1);
  // Empties the log of the runs before, so that the three lines expected next come from the failed
  // run alone.
  takeLog();
  EXPECT_EQ(2, run({"activate", m_token}, opt).status);
  EXPECT_EQ((std::vector<std::string>{"incoming command:  vornix(argc=3) activate <auth>",
                                      "harbix failed: command=profile create status=1", "returning exit code 2"}),
            takeLog());
  // A clean environment: a fixed PATH and the installation folder alone.
  std::string env = e2e::readFile(m_inst.path("records/harbix.env"));
  EXPECT_NE(std::string::npos, env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
  EXPECT_NE(std::string::npos, env.find("KVX_INSTALL_DIR=" + m_inst.root() + "\n"));
  for (const char* name : {"KVX_VORNIX_CALLER_ONLY", "KVX_LOCK_DIR", "KVX_TMP_DIR", "KVX_RUN_DIR", "HOME"}) {
    // The equals sign is added so that a variable is found by its assignment and not by a mention
    // of its name in some other value.
    EXPECT_EQ(std::string::npos, env.find(std::string(name) + "=")) << name;
  }
  unsetenv("KVX_VORNIX_CALLER_ONLY");

  // A harbix another user could change, or none: not run, status 2.
  unlink(m_inst.path("records/harbix.args").c_str());
  opt.input = cases[0].input;
  ASSERT_EQ(0, chmod(m_inst.path("MacOS/harbix").c_str(), 0775));
  EXPECT_EQ(2, run({"activate", m_token}, opt).status);
  EXPECT_FALSE(harbixRan());
  ASSERT_EQ(0, unlink(m_inst.path("MacOS/harbix").c_str()));
  EXPECT_EQ(2, run({"activate", m_token}, opt).status);
}

TEST_F(VornixTest, ActivateComparesTheFirstStoredServerAndCodeAsTheyStand) {
  standInHarbix(7);  // whatever is made fails: 2
  makeProfile("p1", "Work",
              {{"mapconfig.static", "map_uri=https://srv.example:8096\n"},
               {"ostrel.conf", "activation_code=FIRST\nactivation_code=SECOND\n"}});
  // The stored code has blanks around it, which are trimmed before the comparison. The literal is
  // split after \x96 because the D and E that follow are hex digits and would be read as part of
  // the escape.
  makeProfile("p2", "Home",
              {{"mapconfig.static", "map_uri=https://srv2.example:8096\n"},
               {"ostrel.conf", "activation_code= C\xC3\x96" "DE \n"}});
  makeProfile("p3", "Lab",
              {{"mapconfig.static", "# server\nmap_uri=https://h\xC3\xB6st.example:9000/x\n"},
               {"ostrel.conf", "activation_code=C3\n"}});
  makeProfile("p4", "Far",
              {{"mapconfig.static", "map_uri=https://srv4.example:8096\n"},
               {"ostrel.conf", "activation_code=\xC3\x96" "CODE\xC3\x96\n"}});
  struct Case {
    const char* input;
    int status;
    bool made;
  } cases[] = {
      {"orvex.address=srv.example\nactivation_code=FIRST\n", 0, false},
      {"orvex.address=srv.example\nactivation_code=SECOND\n", 2, true},
      {"orvex.address=srv2.example\nactivation_code=C\xC3\x96" "DE\n", 0, false},
      {"orvex.address=srv2.example\nactivation_code=C??DE\n", 2, true},
      {"orvex.address=h\xC3\xB6st.example\norvex.port=9000\nactivation_code=C3\n", 0, false},
      {"orvex.address=h??st.example\norvex.port=9000\nactivation_code=C3\n", 2, true},
      // Bytes above 0x7F at either end of the code are part of it.
      {"orvex.address=srv4.example\nactivation_code=\xC3\x96" "CODE\xC3\x96\n", 0, false},
      {"orvex.address=srv4.example\nactivation_code=CODE\n", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    unlink(m_inst.path("records/harbix.args").c_str());
    RunOptions opt;
    opt.input = c.input;
    EXPECT_EQ(c.status, run({"activate", m_token}, opt).status);
    EXPECT_EQ(c.made, harbixRan());
  }
}

TEST_F(VornixTest, ExecUriFormsAndTheirHarbixArguments) {
  standInHarbix(0, "{ \"profile_name\": \"Lab\" }");
  const std::string host = "invite.korvanenetworks.example.io";
  // Two forms are accepted: the invitation host with the path /activate, and no host at all with
  // /v1/activate. Values are percent-decoded, so C%202 arrives as "C 2", still one argument. Mixed
  // forms are refused, such as an empty host written with three slashes or a path without its
  // leading slash.
  struct Case {
    std::string uri;
    int status;
    std::vector<std::string> args;  // empty: harbix not started
  } cases[] = {
      {"kvx://" + host + "/activate?host=srv.example&port=444&code=C1&name=Lab", 0,
       {"profile", "create", "Lab", "orvex=srv.example:444", "invitation=C1", "activate", "output=json"}},
      {"kvx:/v1/activate?host=srv.example&code=C%202", 0,
       {"profile", "create", "srv.example", "orvex=srv.example", "invitation=C 2", "activate", "output=json"}},
      {"kvx://" + host, 2, {}},
      {"kvx://" + host + "/other", 2, {}},
      {"kvx://elsewhere.example/activate?host=a&code=b", 2, {}},
      {"kvx:///v1/activate?host=a&code=b", 2, {}},
      {"kvx:v1/activate?host=a&code=b", 2, {}},
      {"kvx://" + host + "/activate?host=a&port=99999&code=b", 2, {}},
      {"no scheme at all", 2, {}},
      {"", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // Without this a refused URL would be compared with the arguments of an earlier, accepted one.
    unlink(m_inst.path("records/harbix.args").c_str());
    EXPECT_EQ(c.status, runProtected("exec_uri", {c.uri}).status);
    EXPECT_EQ(c.args, harbixArgs());
  }
}

// A URL vornix refuses itself runs nothing and says why in helper.log,
// never showing the code; a NUL anywhere in a value is a control byte like
// any other (the parsed query would end the value there).
TEST_F(VornixTest, ExecUriRefusalsSayWhy) {
  standInHarbix(0, "{ \"profile_name\": \"Lab\" }");
  const std::string host = "invite.korvanenetworks.example.io";
  // The escapes stand for quotes and an ampersand, characters that could end a value too early
  // when the log line is redacted. The part "CODE-" has no escapes and looks the same encoded or
  // decoded, so searching for it finds the code in either form.
  const std::string code = "CODE-%22Q%27-%26-" + std::to_string(getpid());
  struct Case {
    std::string uri;
    const char* why;
  } cases[] = {
      {"kvx:/v1/activate?host=srv.example&code=" + code + "&name=nul%00x", "a control byte in the name"},
      {"kvx:/v1/activate?host=srv.example&code=" + code + "&name=%00", "a control byte in the name"},
      {"kvx:/v1/activate?host=srv.example&code=" + code + "%00tail", "a control byte in the code"},
      {"kvx:/v1/activate?host=srv%00.example&code=" + code, "a control byte in the host"},
      {"kvx:/v1/activate?host=srv%0A.example&code=" + code, "a control byte in the host"},
      {"kvx:/v1/activate?host=srv.example&port=80%00&code=" + code, "a control byte in the port"},
      {"kvx:/v1/activate?host=srv.example&code=" + code + "&name=tab%09x", "a control byte in the name"},
      {"kvx://" + host + "/other?host=srv.example&code=" + code, "not an invitation's host or path"},
      {"kvx://elsewhere.example/activate?host=a&code=" + code, "not an invitation's host or path"},
      {"kvx://" + host + "/activate?host=a&port=99999&code=" + code, "the port is not a number from 1 to 65535"},
      {"no scheme at all", "not a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    unlink(m_inst.path("records/harbix.args").c_str());
    // Takes away the lines of the previous case, so that the reason is found at index 1, between
    // the incoming command and the exit code.
    takeLog();
    EXPECT_EQ(2, runProtected("exec_uri", {c.uri}).status);
    EXPECT_FALSE(harbixRan());
    const std::vector<std::string> log = takeLog();
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ(std::string("refused the invitation URL: ") + c.why, log[1]);
    EXPECT_EQ("returning exit code 2", log[2]);
    for (const std::string& line : log) EXPECT_EQ(std::string::npos, line.find("CODE-")) << line;
  }
  // A clean activation still goes to harbix. (A bounce, which takes no
  // values, is tried in process under a name of its own: the real one
  // signals every "kvx-hipd" on the machine.)
  EXPECT_EQ(0, runProtected("exec_uri", {"kvx:/v1/activate?host=srv.example&code=C%20%22%26&name=Lab"}).status);
  // The decoded blank, quote and ampersand reach harbix inside one argument, as they would not if
  // the command went through a shell.
  EXPECT_EQ((std::vector<std::string>{"profile", "create", "Lab", "orvex=srv.example", "invitation=C \"&", "activate",
                                      "output=json"}),
            harbixArgs());
}

TEST_F(VornixTest, StartAndStopRunHarbixAndReportItsFailure) {
  standInHarbix(0);
  EXPECT_EQ(0, runProtected("start").status);
  EXPECT_EQ((std::vector<std::string>{"service", "start"}), harbixArgs());
  EXPECT_EQ(0, runProtected("stop").status);
  EXPECT_EQ((std::vector<std::string>{"service", "stop"}), harbixArgs());
  // Started with SIGCHLD ignored: harbix's status is still seen.
  auto startIgnoringChildren = [&] {
    // An ignored signal stays ignored across exec. While SIGCHLD is ignored the kernel discards
    // the status of ended children and waitpid fails, so vornix has to restore the default itself
    // before it can learn how harbix ended.
    return e2e::runProgram("/usr/bin/env", {"--ignore-signal=CHLD", m_vornix, "start", m_token}, m_inst.root());
  };
  Outcome ignoring = startIgnoringChildren();
  EXPECT_EQ(0, ignoring.status) << ignoring.err;
  // The record before this run came from "stop", so finding "start" shows that harbix really ran
  // again.
  EXPECT_EQ((std::vector<std::string>{"service", "start"}), harbixArgs());
  standInHarbix(3);
  EXPECT_EQ(2, startIgnoringChildren().status);
  EXPECT_EQ(2, runProtected("start").status);
  ASSERT_EQ(0, unlink(m_inst.path("MacOS/harbix").c_str()));
  EXPECT_EQ(2, runProtected("stop").status);
  std::vector<std::string> log = takeLog();
  EXPECT_EQ("returning exit code 2", log.back());
}

TEST_F(VornixTest, UninstallStartsTheScriptDetached) {
  const std::string rec = m_inst.path("records/");
  // The two links are read before the braces, because inside them descriptor 1 is already the
  // record file. Field 6 of the stat file is the session ID. The record is written under another
  // name and then renamed, so the waiting test cannot see it half written. The mode 0644 has no
  // execute bit, so vornix cannot start the file directly as a program.
  ASSERT_TRUE(m_inst.writeFile(
      "Resources/uninstall.sh",
      "in=$(readlink /proc/$$/fd/0)\nout=$(readlink /proc/$$/fd/1)\n"
      "{\n  echo \"args=$*\"\n  echo \"pid=$$\"\n  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
      "  echo \"in=$in\"\n  echo \"out=$out\"\n"
      "} > " + rec + "u.tmp && mv " + rec + "u.tmp " + rec + "uninstall\n",
      0644));
  // The confirmation has to match exactly, upper and lower case included.
  for (const char* answer : {"yes", "USERCONFIRMED"}) {
    EXPECT_EQ(2, runProtected("uninstall", {answer}).status) << answer;
  }
  EXPECT_FALSE(entryExists(rec + "uninstall"));
  EXPECT_EQ(0, runProtected("uninstall", {"userconfirmed"}).status);
  // vornix returns without waiting for the script, so its record may appear only after the tool
  // has ended.
  ASSERT_TRUE(testsupport::waitFor([&] { return entryExists(rec + "uninstall"); }, 10000));
  std::map<std::string, std::string> got;
  for (const std::string& line : textLines(e2e::readFile(rec + "uninstall"))) {
    // Split at the first equals sign only, so a value may contain further ones.
    size_t eq = line.find('=');
    if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ("disown", got["args"]);
  EXPECT_EQ(got["pid"], got["sid"]);  // a session of its own
  EXPECT_EQ("/dev/null", got["in"]);
  EXPECT_EQ("/dev/null", got["out"]);

  // A script another user could change is refused.
  ASSERT_EQ(0, chmod(m_inst.path("Resources/uninstall.sh").c_str(), 0666));
  // Now writable by group and others, the same script with the same confirmation is turned down.
  EXPECT_EQ(2, runProtected("uninstall", {"userconfirmed"}).status);
}

TEST_F(VornixTest, HipappAndRespawnStartTheApplicationForTheConsoleOwner) {
  const std::string rec = m_inst.path("records/");
  // The application runs as the console's owner and not as root, and that user must be able to
  // create its records in this folder.
  ASSERT_EQ(0, chmod(rec.c_str(), 0777));
  // The record's name holds the user ID and the first argument, or "none" without one. Waiting for
  // the two exact names below therefore already proves which user each start ran as and that only
  // respawn passes an argument.
  ASSERT_TRUE(m_inst.writeScript("MacOS/KorvaneNetworksHIP",
                                 "#!/bin/sh\n{ echo \"uid=$(id -u)\"; echo \"args=$*\"; env | sort; } > " + rec +
                                     "app.tmp && mv " + rec + "app.tmp " + rec + "app.$(id -u).${1:-none}\n"));
  const std::string console = m_inst.path("console");
  ASSERT_TRUE(m_inst.writeFile("console", ""));
  // The owner of this file stands for the user at the console; the variable set next makes vornix
  // look at it instead of the machine's real console.
  ASSERT_EQ(0, chown(console.c_str(), kNobody, kNobody));
  setenv("KVX_CONSOLE_PATH", console.c_str(), 1);

  EXPECT_EQ(0, run({"hipapp"}).status);
  EXPECT_EQ(0, run({"respawn"}).status);
  const std::string plain = rec + "app." + std::to_string(kNobody) + ".none";
  const std::string respawned = rec + "app." + std::to_string(kNobody) + ".-respawn";
  ASSERT_TRUE(testsupport::waitFor([&] { return entryExists(plain) && entryExists(respawned); }, 10000));
  std::string text = e2e::readFile(respawned);
  EXPECT_NE(std::string::npos, text.find("args=-respawn\n"));
  EXPECT_NE(std::string::npos, text.find("PATH=/usr/local/bin:/usr/bin:/bin\n"));
  EXPECT_EQ(std::string::npos, text.find("KVX_CONSOLE_PATH"));  // the user's own variables only
  // and the installation folder, so that the application reaches this installation's daemon
  EXPECT_NE(std::string::npos, text.find("KVX_INSTALL_DIR=" + m_inst.root() + "\n"));

  // Nobody at the console (root's login screen): nothing started, status 2.
  ASSERT_EQ(0, chown(console.c_str(), 0, 0));
  EXPECT_EQ(2, run({"hipapp"}).status);
  EXPECT_EQ(2, run({"respawn"}).status);
  std::vector<std::string> log = takeLog();
  // The last line is the exit code, so the reason is the one before it.
  EXPECT_NE(std::string::npos, log.at(log.size() - 2).find("no console user to start the application for"));
  // The variable belongs to the whole test process, and programs started by later tests would
  // inherit it.
  unsetenv("KVX_CONSOLE_PATH");
}

}  // namespace
