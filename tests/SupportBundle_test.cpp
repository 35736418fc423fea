// The support-bundle script "mac_sendbundle.sh": one archive in Logs/, named
// by the date and time, mode 0600, holding the daemon's recent logs, the
// settings, each profile's settings files, hipvars.txt and the tail of
// hip.log, the service state and the system's description, with every
// secret redacted and no private key; a failure leaves nothing in Logs/ and
// exits non-zero. It takes each day's newest log lines, the day's parts
// together. Logs/ stays within one and a half times the daemon's log bound
// (which brenlod passes it) at every moment: the bundles kept and the work
// folders of those being made share half the bound. Run by an administrator
// it asks harbix; run by brenlod for "support bundle" it cannot, and says
// so instead of waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/FolderSize.h"
#include "support/InstallRun.h"
#include "support/SecretForms.h"
#include "support/StrictJson.h"
#include "support/TestFiles.h"

namespace {

using installrun::shell;
using installrun::shellQuote;

// Secrets planted in the profile store and the logs; none may reach a bundle.
const char* const kSecrets[] = {"INVITE-7f3a", "hunter2", "QUERYCODE9", "TOKENVALUE42", "MIIEvQIBADANBgkq",
                                "pass-phrase-1"};

// How many wait for the flock this process holds on fd, as /proc/locks
// lists them ("->" under the holder, the file named by device and inode as
// the fd's own lock line names it).
int flockWaiters(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string file;
  for (std::string line; file.empty() && std::getline(info, line);) {
    std::istringstream words(line);
    std::string tag, n, kind, advisory, access, pid;
    if (words >> tag >> n >> kind >> advisory >> access >> pid >> file && tag != "lock:") file.clear();
  }
  if (file.empty()) return -1;
  std::ifstream locks("/proc/locks");
  int waiting = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(" " + file + " ") != std::string::npos) ++waiting;
  }
  return waiting;
}

class SupportBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bundle script runs as root";
    ASSERT_TRUE(m_inst.valid());
    ASSERT_TRUE(m_inst.stage());
    const std::string p1 = "Profiles/profile-1/";
    ASSERT_TRUE(m_inst.makeDir("Profiles/profile-1"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.current", "profile-1\n"));
    ASSERT_TRUE(m_inst.writeFile(p1 + "profile_name", "work\n"));
    ASSERT_TRUE(m_inst.writeFile(p1 + "ostrel.conf", "log_level=info\nactivation_code=INVITE-7f3a\n"));
    ASSERT_TRUE(m_inst.writeFile(p1 + "hip.conf", "master_interface=eth0\npassword = hunter2\n"
                                 "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END PRIVATE KEY-----\n"
                                 "orvex.passphrase: \"pass-phrase-1\"\n"));
    ASSERT_TRUE(m_inst.writeFile(p1 + "mapconfig.static", "map_uri=https://orvex.example.com:8096/?code=QUERYCODE9&x=1\n"));
    ASSERT_TRUE(m_inst.writeFile(p1 + "hipvars.txt", "uptime.now=1\norvex.up=true\n"));
    ASSERT_TRUE(m_inst.writeFile(p1 + "device.key", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n"));
    std::string hipLog;
    for (int i = 1; i <= 3000; ++i) hipLog += "hip line " + std::to_string(i) + "\n";
    ASSERT_TRUE(m_inst.writeFile(p1 + "hip.log", hipLog));
    // A profile that links out of the store is not followed.
    ASSERT_TRUE(m_inst.writeFile("outside-secret.conf", "kept out\n"));
    ASSERT_EQ(0, symlink(m_inst.path("outside-secret.conf").c_str(), m_inst.path(p1 + "ostrel.conf.link").c_str()));
    ASSERT_TRUE(m_inst.writeFile("Logs/brenlod-20260101.log",
                                 "[INFO 2026-01-01 00:00:00.000000] sending: auth=authToken:TOKENVALUE42\n"));
  }

  // The archives in Logs/ and everything else there.
  std::vector<std::string> logsEntries() const {
    e2e::Outcome r = shell("ls -A " + shellQuote(m_inst.path("Logs")));
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> bundles() const {
    std::vector<std::string> out;
    for (const std::string& e : logsEntries()) {
      if (e.rfind("support-bundle-", 0) == 0) out.push_back(e);
    }
    return out;
  }
  // Unpacks the one bundle into a folder of the test; its top folder.
  std::string unpack(const std::string& bundle) {
    const std::string to = m_unpacked.dir();
    EXPECT_EQ(0, shell("tar -C " + shellQuote(to) + " -xzf " + shellQuote(m_inst.path("Logs/" + bundle))).status);
    return to + "/" + bundle.substr(0, bundle.size() - 7) + "/";
  }
  // brenlod with the command module (and, when asked, its file log) on this
  // installation; its supervised program never starts, under a name of
  // this test's own.
  void startDaemon(e2e::Daemon& daemon, bool withLogFile, const std::string& maxSize = "") {
    ASSERT_TRUE(e2e::installHarbix(m_inst));
    ASSERT_TRUE(e2e::writeQuietServices(m_inst));
    const std::string tag = std::to_string(getpid());
    e2e::ActorFile::Wiring w = e2e::commandWiring(m_inst, m_inst.path("MacOS/kvx-hipd"), {"kvx-e2e-bundle-" + tag},
                                                  m_inst.root(), "kvx-e2e-bundleapp-" + tag);
    if (withLogFile) {
      w.early = {R"({"name": "logfile", "class": "file_emitter", "props": {"dir": ")" + m_inst.path("Logs/") +
                 R"(", "prefix": "brenlod-", "interval": "1 day")" +
                 (maxSize.empty() ? std::string() : R"(, "max_size": ")" + maxSize + "\"") + "}}"};
      w.logfileEmitter = "logfile";
    }
    ASSERT_TRUE(e2e::startDaemon(daemon, m_inst, w));
  }
  // Runs the script (with the tools of path only, when given; with the log
  // bound as its argument, when given).
  // How a bundle is run: it waits on a busy machine longer than other
  // programs (every text passes the daemon's program), yet well within the
  // test's own limit.
  static e2e::RunOptions bundleRun(int uid = -1) {
    e2e::RunOptions opt(uid);
    opt.limitMs = 180000;
    return opt;
  }
  e2e::Outcome runScript(const std::string& path = "", const std::string& logBound = "") {
    std::string line = shellQuote(m_inst.path("Resources/mac_sendbundle.sh"));
    if (!logBound.empty()) line += " " + shellQuote(logBound);
    if (!path.empty()) line = "PATH=" + shellQuote(path) + " " + line;
    return e2e::runProgram("/bin/sh", {"-c", line}, m_inst.root(), bundleRun());
  }
  // A stand-in for an earlier bundle in Logs/: a file of that apparent size
  // (sparse, so that a large one costs no disk).
  void placeOldBundle(const std::string& name, long long bytes) {
    ASSERT_TRUE(m_inst.writeFile("Logs/" + name, ""));
    ASSERT_EQ(0, truncate(m_inst.path("Logs/" + name).c_str(), bytes)) << name;
  }
  // The log bound the daemon keeps to when asked for requested.
  long long boundInForce(long long requested) const {
    return testsupport::log_bound_in_force(m_inst.path("Logs"), requested);
  }
  // The regular files in Logs/ and their sizes added up.
  long long logsBytes() const {
    long long total = 0;
    for (const std::string& e : logsEntries()) {
      struct stat st;
      if (lstat(m_inst.path("Logs/" + e).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
    }
    return total;
  }

  // Plants conf as the profile's hip.conf and hipLog as its hip.log, writes
  // the one bundle and unpacks it: its top folder, "" when that failed.
  std::string bundleWith(const std::string& conf, const std::string& hipLog) {
    EXPECT_TRUE(m_inst.writeFile("Profiles/profile-1/hip.conf", conf));
    EXPECT_TRUE(m_inst.writeFile("Profiles/profile-1/hip.log", hipLog));
    e2e::Outcome r = runScript();
    EXPECT_EQ(0, r.status) << r.out << r.err;
    std::vector<std::string> found = bundles();
    EXPECT_EQ(1u, found.size());
    return r.status == 0 && found.size() == 1 ? unpack(found[0]) : std::string();
  }

  // One form a secret may take in a file, or a look-alike that must stay.
  struct Form {
    const char* line;      // in hip.conf (and, when inLog, within a line of hip.log)
    const char* redacted;  // what the bundle's hip.conf holds of it
    const char* secret;    // never in the bundle; NULL for a look-alike that stays
    bool inLog;
  };

  // Plants the forms in the profile's hip.conf and hip.log, writes a bundle
  // and checks it: hip.conf redacted line by line, no secret in any file,
  // every look-alike in hip.log as it was.
  void expectRedacted(const std::vector<Form>& forms) {
    std::string conf, want, hipLog;
    for (const Form& f : forms) {
      conf += std::string(f.line) + "\n";
      want += std::string(f.redacted) + "\n";
      if (f.inLog) hipLog += std::string("[12:00:00] sent ") + f.line + " to the server\n";
    }
    const std::string top = bundleWith(conf, hipLog);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(want, testsupport::readFile(top + "profiles/profile-1/hip.conf"));
    const std::string log = testsupport::readFile(top + "profiles/profile-1/hip.log");
    e2e::Outcome all = shell("cat -- $(find " + shellQuote(top) + " -type f)");
    for (const Form& f : forms) {
      if (f.secret != nullptr) {
        EXPECT_EQ(std::string::npos, all.out.find(f.secret)) << f.line << "\n" << log;
      } else if (f.inLog) {
        EXPECT_NE(std::string::npos, log.find(std::string("sent ") + f.line + " to the server")) << f.line << "\n" << log;
      }
    }
  }

  e2e::Install m_inst;
  testsupport::TempDir m_unpacked{"kvx-bundle", 0700};
};

TEST_F(SupportBundle, WritesOneProtectedArchiveWithoutSecrets) {
  e2e::Outcome r = runScript();
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::vector<std::string> found = bundles();
  ASSERT_EQ(1u, found.size());
  EXPECT_TRUE(std::regex_match(found[0], std::regex("support-bundle-[0-9]{8}-[0-9]{6}\\.tar\\.gz"))) << found[0];
  EXPECT_EQ(1u, logsEntries().size() - 1) << "a work folder was left in Logs/";
  EXPECT_EQ(0600u, testsupport::mode_of(m_inst.path("Logs/" + found[0])));
  EXPECT_NE(std::string::npos, r.out.find(m_inst.path("Logs/" + found[0])));

  const std::string top = unpack(found[0]);
  for (const char* rel : {"logs/brenlod-20260101.log", "brenlod.conf", "profiles/.current",
                          "profiles/profile-1/profile_name", "profiles/profile-1/ostrel.conf",
                          "profiles/profile-1/hip.conf", "profiles/profile-1/mapconfig.static",
                          "profiles/profile-1/hipvars.txt", "profiles/profile-1/hip.log",
                          "profiles/.factory/firmware_revision", "service.txt", "system.txt"}) {
    EXPECT_FALSE(testsupport::readFile(top + rel).empty()) << rel;
  }
  // No key file, nothing through a link.
  EXPECT_TRUE(testsupport::readFile(top + "profiles/profile-1/device.key").empty());
  EXPECT_TRUE(testsupport::readFile(top + "profiles/profile-1/ostrel.conf.link").empty());
  // The settings keep what is no secret.
  EXPECT_EQ("log_level=info\nactivation_code=<redacted>\n", testsupport::readFile(top + "profiles/profile-1/ostrel.conf"));
  // A key block's lines stay, emptied: every line in gives one line out.
  EXPECT_EQ("master_interface=eth0\npassword = <redacted>\n<private key removed>\n\n\norvex.passphrase: <redacted>\n",
            testsupport::readFile(top + "profiles/profile-1/hip.conf"));
  EXPECT_EQ("map_uri=https://orvex.example.com:8096/?code=<redacted>&x=1\n",
            testsupport::readFile(top + "profiles/profile-1/mapconfig.static"));
  // The tail of hip.log.
  const std::string hipLog = testsupport::readFile(top + "profiles/profile-1/hip.log");
  EXPECT_EQ(0u, hipLog.find("hip line 1001\n"));
  EXPECT_NE(std::string::npos, hipLog.find("hip line 3000\n"));
  const std::string system = testsupport::readFile(top + "system.txt");
  EXPECT_NE(std::string::npos, system.find("==== uname -a")) << system;
  EXPECT_NE(std::string::npos, system.find("==== network interfaces")) << system;
  EXPECT_NE(std::string::npos, system.find("lo")) << system;
  // harbix was asked (no daemon runs here: its answer says so).
  EXPECT_NE(std::string::npos, testsupport::readFile(top + "service.txt").find("==== harbix service status --verbose"));

  e2e::Outcome all = shell("cat -- $(find " + shellQuote(top) + " -type f)");
  for (const char* secret : kSecrets) EXPECT_EQ(std::string::npos, all.out.find(secret)) << secret;
  EXPECT_EQ(std::string::npos, all.out.find("PRIVATE KEY"));
}

// A secret value goes whole however it is written (an invitation code is
// free text): in a settings file with blanks, in single quotes, with commas
// or semicolons, or after an authorization scheme; within a log line, where
// a blank ends an unquoted value, all but the blanks.
TEST_F(SupportBundle, SecretValuesAreRedactedWhole) {
  expectRedacted({
      {"activation_code=INVITE 7F3A-HALF", "activation_code=<redacted>", "7F3A-HALF", false},
      {"orvex.password = two WORDS-PW", "orvex.password = <redacted>", "WORDS-PW", false},
      {"password='QUOTED PW'", "password=<redacted>", "QUOTED PW", true},
      {"pin='QUOTED PIN' PINTAIL", "pin=<redacted>", "PINTAIL", false},
      {"\"passphrase\": \"sp ACE-PW\",", "\"passphrase\": \"<redacted>\",", "ACE-PW", true},
      {"secret=abc,COMMA-TAIL", "secret=<redacted>", "COMMA-TAIL", true},
      {"token=abc;SEMI-TAIL", "token=<redacted>", "SEMI-TAIL", true},
      {"Authorization: Bearer BEARER-TOK", "Authorization: <redacted>", "BEARER-TOK", true},
      {"master_interface=eth0", "master_interface=eth0", nullptr, true},
  });
}

// Every form a secret takes in a profile file goes, by the daemon's own rules
// ("brenlod --redact"): compound, camel-case and percent-encoded names, the
// common credential names, a URL's password, PEM and PGP key blocks, JSON
// fields, "name: value" and URL queries. Names that merely look alike stay.
TEST_F(SupportBundle, EveryFormOfSecretIsRedacted) {
  expectRedacted({
      {"invite_code=INV-CMP1", "invite_code=<redacted>", "INV-CMP1", true},
      {"orvex_password=PW-CMP2", "orvex_password=<redacted>", "PW-CMP2", true},
      {"private_key=PK-CMP3", "private_key=<redacted>", "PK-CMP3", true},
      {"psk=PSK-4", "psk=<redacted>", "PSK-4", true},
      {"api_key = API-5", "api_key = <redacted>", "API-5", true},
      {"pass=PASS-6", "pass=<redacted>", "PASS-6", true},
      {"pin: PIN-7", "pin: <redacted>", "PIN-7", true},
      {"passcode=PC-8", "passcode=<redacted>", "PC-8", true},
      {"map_uri=https://alice:URLPW-9@orvex.example/x", "map_uri=https://alice:<redacted>@orvex.example/x", "URLPW-9",
       true},
      {"c%6Fde=PCT-10", "c%6Fde=<redacted>", "PCT-10", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBPGP11\n-----END PGP PRIVATE KEY BLOCK-----",
       "<private key removed>\n\n\n", "PGP11", false},
      {"orvexToken: TOK-12", "orvexToken: <redacted>", "TOK-12", true},
      {"code=CODE-13", "code=<redacted>", "CODE-13", true},
      {"password=PW-14", "password=<redacted>", "PW-14", true},
      {"token=TOK-15", "token=<redacted>", "TOK-15", true},
      {"auth=AUTH-16", "auth=<redacted>", "AUTH-16", true},
      {"note authToken:TOKMARK17 sent", "note authToken:<redacted> sent", "TOKMARK17", true},
      {"secret=SEC-18", "secret=<redacted>", "SEC-18", true},
      {"passphrase=PP-19", "passphrase=<redacted>", "PP-19", true},
      {"\"invitation\": \"JS-20\",", "\"invitation\": \"<redacted>\",", "JS-20", true},
      {"activation_code: AC-21", "activation_code: <redacted>", "AC-21", true},
      {"map_uri=https://orvex.example:8096/?code=QC-22&x=1", "map_uri=https://orvex.example:8096/?code=<redacted>&x=1",
       "QC-22", true},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIRSA23\n-----END RSA PRIVATE KEY-----", "<private key removed>\n\n", "RSA23",
       false},
      {"credentials=CR-24", "credentials=<redacted>", "CR-24", true},
      {"Authorization: Bearer BR-25", "Authorization: <redacted>", "BR-25", true},
      {"passwd=PWD-26", "passwd=<redacted>", "PWD-26", true},
      {"profile.code=PCODE-27", "profile.code=<redacted>", "PCODE-27", true},
      // Look-alikes.
      {"status_code=200", "status_code=200", nullptr, true},
      {"passthrough=yes", "passthrough=yes", nullptr, true},
      {"passage=north", "passage=north", nullptr, true},
      {"pinned=true", "pinned=true", nullptr, true},
      {"public_key=PUBKEY", "public_key=PUBKEY", nullptr, true},
      {"authRequestID=77", "authRequestID=77", nullptr, true},
      {"decode=base64 author=ann keyboard=us", "decode=base64 author=ann keyboard=us", nullptr, true},
      {"map_uri=https://orvex.example:8096/p", "map_uri=https://orvex.example:8096/p", nullptr, true},
  });
}

// The shared table of secret forms and look-alikes, through the script:
// as lines of a profile's settings file and within lines of its hip.log, no
// part of a secret reaches any file of the bundle, and every look-alike is
// there as it was.
TEST_F(SupportBundle, EveryFormInTheSharedTable) {
  std::string conf, hipLog;
  for (const testsupport::SecretForm& form : testsupport::secretForms()) {
    conf += std::string(form.line) + "\n";
    hipLog += std::string("[12:00:00] sent ") + form.line + "\n";
  }
  const std::string top = bundleWith(conf, hipLog);
  ASSERT_FALSE(top.empty());
  const std::string shownConf = testsupport::readFile(top + "profiles/profile-1/hip.conf");
  const std::string shownLog = testsupport::readFile(top + "profiles/profile-1/hip.log");
  const std::string all = shell("cat -- $(find " + shellQuote(top) + " -type f)").out;
  for (const testsupport::SecretForm& form : testsupport::secretForms()) {
    if (form.secret != nullptr) {
      EXPECT_EQ("", testsupport::secretLeft(form, all)) << form.line;
      // Within a line of the log, what stands beside it stays.
      EXPECT_EQ("", testsupport::keptLost(form, shownLog)) << form.line << "\n" << shownLog;
      continue;
    }
    EXPECT_NE(std::string::npos, shownConf.find(std::string(form.line) + "\n")) << form.line << "\n" << shownConf;
    EXPECT_NE(std::string::npos, shownLog.find(std::string("sent ") + form.line + "\n")) << form.line << "\n" << shownLog;
  }
}

// A bundle that cannot be written whole leaves nothing behind and says so.
// Any local user may ask for bundles: Logs/ keeps the newest five, and
// nothing else there is touched.
TEST_F(SupportBundle, OnlyTheNewestFiveBundlesAreKept) {
  for (const char* old : {"support-bundle-20200101-000000.tar.gz", "support-bundle-20200102-000000.tar.gz",
                          "support-bundle-20200103-000000.tar.gz", "support-bundle-20200104-000000.tar.gz",
                          "support-bundle-20200105-000000.tar.gz", "support-bundle-20200106-000000.tar.gz"}) {
    ASSERT_TRUE(m_inst.writeFile(std::string("Logs/") + old, "old"));
  }
  ASSERT_TRUE(m_inst.writeFile("Logs/support-bundle-notes.txt", "kept"));
  e2e::Outcome r = runScript();
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::vector<std::string> found = bundles();
  ASSERT_EQ(6u, found.size());  // five archives and the notes
  EXPECT_EQ("support-bundle-20200103-000000.tar.gz", found[0]);
  EXPECT_EQ("support-bundle-notes.txt", found[5]);
  EXPECT_TRUE(std::regex_match(found[4], std::regex("support-bundle-2[0-9]{7}-[0-9]{6}\\.tar\\.gz"))) << found[4];
  EXPECT_NE("support-bundle-20200106-000000.tar.gz", found[4]);
}

// The daemon's log of a day comes in parts ("DAY.log", "DAY.2.log", ...):
// a bundle keeps the newest 50 000 lines of each day, its parts taken
// together, each part under its own name; a day in one file keeps its own
// newest 50 000.
TEST_F(SupportBundle, KeepsTheNewestLinesOfEachDayAcrossItsParts) {
  auto numbered = [](const std::string& tag, int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += tag + " line " + std::to_string(i) + "\n";
    return text;
  };
  // 20260102: 70 000 lines in three parts, the last written holding the
  // newest. 20260103: 60 000 lines in one file.
  ASSERT_TRUE(m_inst.writeFile("Logs/brenlod-20260102.log", numbered("d2", 1, 30000)));
  ASSERT_TRUE(m_inst.writeFile("Logs/brenlod-20260102.2.log", numbered("d2", 30001, 60000)));
  ASSERT_TRUE(m_inst.writeFile("Logs/brenlod-20260102.3.log", numbered("d2", 60001, 70000)));
  ASSERT_TRUE(m_inst.writeFile("Logs/brenlod-20260103.log", numbered("d3", 1, 60000)));
  e2e::Outcome r = runScript();
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::vector<std::string> found = bundles();
  ASSERT_EQ(1u, found.size());
  const std::string logs = unpack(found[0]) + "logs/";
  struct Kept {
    const char* file;
    std::string text;
  } kept[] = {
      {"brenlod-20260102.log", numbered("d2", 20001, 30000)},
      {"brenlod-20260102.2.log", numbered("d2", 30001, 60000)},
      {"brenlod-20260102.3.log", numbered("d2", 60001, 70000)},
      {"brenlod-20260103.log", numbered("d3", 10001, 60000)},
  };
  for (const Kept& k : kept) EXPECT_TRUE(testsupport::readFile(logs + k.file) == k.text) << k.file;
  EXPECT_NE(std::string::npos, testsupport::readFile(logs + "brenlod-20260101.log").find("sending: auth="));
}

// The daemon removes its oldest log files for its bound at any time: a part
// gone between being listed and being read is left out, and the bundle is
// written with the rest of the day.
TEST_F(SupportBundle, ALogPartGoneWhileItIsBundledIsLeftOut) {
  ASSERT_TRUE(m_inst.writeFile("Logs/brenlod-20260102.log", "d2 older line\n"));
  ASSERT_TRUE(m_inst.writeFile("Logs/brenlod-20260102.2.log", "d2 newer line\n"));
  const std::string gone = m_inst.path("Logs/brenlod-20260102.2.log");
  // wc, given that part, removes it and fails as reading it would have.
  installrun::CommandStubs stubs(m_inst.path("stubs"));
  stubs.add("wc", 0, "[ \"$(readlink /proc/$$/fd/0)\" = " + shellQuote(gone) + " ] && { rm -f -- " +
                         shellQuote(gone) + "; exit 1; }; exec /usr/bin/wc \"$@\"");
  for (const char* tool : {"gzip", "date", "find", "mktemp", "uname", "chmod", "sync", "timeout", "ip", "dpkg-query",
                           "flock", "sort", "mv", "tar"}) {
    stubs.link(tool);
  }
  e2e::Outcome r = runScript(stubs.dir());
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, stubs.calls().find("wc")) << "the stand-in was not asked";
  std::vector<std::string> found = bundles();
  ASSERT_EQ(1u, found.size());
  const std::string logs = unpack(found[0]) + "logs/";
  EXPECT_EQ("d2 older line\n", testsupport::readFile(logs + "brenlod-20260102.log"));
  EXPECT_NE(0, access((logs + "brenlod-20260102.2.log").c_str(), F_OK));
}

// The bundles kept in Logs/ count against half the log bound (the script's
// argument): the newest, the one just written, always stays; older ones
// only while all together fit, and never more than five. Each run below
// starts from the same earlier bundles.
TEST_F(SupportBundle, KeptBundlesStayWithinHalfTheLogBound) {
  const std::vector<std::string> olds = {"support-bundle-20200101-000000.tar.gz", "support-bundle-20200102-000000.tar.gz",
                                         "support-bundle-20200103-000000.tar.gz", "support-bundle-20200104-000000.tar.gz",
                                         "support-bundle-20200105-000000.tar.gz"};
  struct Case {
    const char* bound;                  // the script's argument
    long long oldBytes;                 // each earlier bundle's size
    std::vector<std::string> oldsLeft;  // of olds, oldest first
  } cases[] = {
      // Half of 1 MiB: while the new one is made, its share (a quarter of
      // that) leaves room for one of 200 KiB, not two.
      {"1048576", 200 << 10, {olds[4]}},
      // A bound below the daemon's least counts as the least.
      {"1000", 100, {olds[1], olds[2], olds[3], olds[4]}},
      // The default (64 MiB) holds all: the five newest stay.
      {"", 1 << 10, {olds[1], olds[2], olds[3], olds[4]}},
      // Half of 64 MiB: the bundles kept have 16 MiB, the new one among
      // them.
      {"67108864", 13 << 20, {olds[4]}},
      {"67108864", 7 << 20, {olds[3], olds[4]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("bound ") + c.bound);
    ASSERT_EQ(0, shell("rm -f " + shellQuote(m_inst.path("Logs")) + "/support-bundle-*").status);
    for (const std::string& old : olds) placeOldBundle(old, c.oldBytes);
    e2e::Outcome r = runScript("", c.bound);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::vector<std::string> left = bundles();
    ASSERT_EQ(c.oldsLeft.size() + 1, left.size()) << testing::PrintToString(left);
    EXPECT_EQ(c.oldsLeft, std::vector<std::string>(left.begin(), left.end() - 1));
    EXPECT_TRUE(std::regex_match(left.back(), std::regex("support-bundle-2[0-9]{7}-[0-9]{6}\\.tar\\.gz")))
        << left.back();
  }
  // Of two bundles of the same second the later ("-2") is the newer.
  ASSERT_EQ(0, shell("rm -f " + shellQuote(m_inst.path("Logs")) + "/support-bundle-*").status);
  placeOldBundle("support-bundle-20200105-000000-2.tar.gz", 200 << 10);
  placeOldBundle("support-bundle-20200105-000000.tar.gz", 200 << 10);
  e2e::Outcome r = runScript("", "1048576");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::vector<std::string> left = bundles();
  ASSERT_EQ(2u, left.size()) << testing::PrintToString(left);
  EXPECT_EQ("support-bundle-20200105-000000-2.tar.gz", left[0]);

  // Anything but a number of bytes is refused, and nothing is written.
  ASSERT_EQ(0, shell("rm -f " + shellQuote(m_inst.path("Logs")) + "/support-bundle-*").status);
  for (const char* bad : {"0", "-5", "1M", "12 34", "0x10", "\"1;rm\"", "1234567890123456"}) {
    r = runScript("", bad);
    EXPECT_NE(0, r.status) << bad;
    EXPECT_NE(std::string::npos, r.err.find("the log bound is a number of bytes")) << bad << r.err;
  }
  EXPECT_TRUE(bundles().empty());
}

// Whatever any user asks, Logs/ stays within one and a half times the log
// bound at every moment, work folders included: a full log of text that
// does not compress, at the least bound the daemon takes, bundled by one run
// after another, then by three at once beside a bundle being made elsewhere
// (a work folder its run holds): only one more fits at a time, so they take
// turns. A work folder that no run holds (its run was killed) goes.
TEST_F(SupportBundle, LogsStayWithinOneAndAHalfTimesTheBound) {
  const long long bound = 1 << 20;
  ASSERT_EQ(0, unlink(m_inst.path("Logs/brenlod-20260101.log").c_str()));
  // Eight parts of an eighth of the bound, as the daemon writes them.
  for (int part = 1; part <= 8; ++part) {
    const std::string name =
        "Logs/brenlod-20260104" + (part == 1 ? std::string() : "." + std::to_string(part)) + ".log";
    ASSERT_EQ(0, shell("head -c " + std::to_string(bound / 8) + " /dev/urandom | base64 -w 100 | head -c " +
                       std::to_string(bound / 8) + " > " + shellQuote(m_inst.path(name)))
                     .status);
  }
  const long long logBytes = logsBytes();
  ASSERT_LE(logBytes, bound);
  for (const char* old : {"support-bundle-20200101-000000.tar.gz", "support-bundle-20200102-000000.tar.gz"}) {
    placeOldBundle(old, bound / 5);
  }
  testsupport::FolderWatch watch(m_inst.path("Logs"), bound + bound / 2);
  for (int i = 0; i < 2; ++i) {
    e2e::Outcome r = runScript("", std::to_string(bound));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::vector<std::string> found = bundles();
    ASSERT_FALSE(found.empty());
    EXPECT_LE(logsBytes() - logBytes, bound / 2) << testing::PrintToString(logsEntries());
    // A bundle holds the newest lines, whole, at least.
    if (i == 0) {
      const std::string logs = unpack(found.back()) + "logs/";
      const std::string newest = testsupport::readFile(logs + "brenlod-20260104.8.log");
      const std::string part = testsupport::readFile(m_inst.path("Logs/brenlod-20260104.8.log"));
      ASSERT_GT(newest.size(), 100u);
      ASSERT_LE(newest.size(), part.size());
      EXPECT_EQ(part.substr(part.size() - newest.size()), newest);
      if (newest.size() < part.size()) {
        EXPECT_EQ('\n', part[part.size() - newest.size() - 1]);
      }
    }
  }

  // A killed run's work folder, and one that a run at work holds (in place
  // of the bundles kept, so that they fit the budget themselves).
  ASSERT_EQ(0, shell("rm -f " + shellQuote(m_inst.path("Logs")) + "/support-bundle-*").status);
  ASSERT_EQ(0, mkdir(m_inst.path("Logs/.bundle-killed").c_str(), 0700));
  placeOldBundle(".bundle-killed/left-over", bound / 8);
  ASSERT_EQ(0, mkdir(m_inst.path("Logs/.bundle-atwork").c_str(), 0700));
  placeOldBundle(".bundle-atwork/in-the-making", bound / 10);
  const int held = open(m_inst.path("Logs/.bundle-atwork").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX));
  e2e::Outcome atOnce[3];
  std::vector<std::thread> runs;
  for (e2e::Outcome& r : atOnce) runs.emplace_back([&] { r = runScript("", std::to_string(bound)); });
  for (std::thread& t : runs) t.join();
  watch.stop();
  close(held);
  for (const e2e::Outcome& r : atOnce) EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_LE(watch.peak(), bound + bound / 2) << watch.over() << " of " << watch.samples() << " samples above:\n"
                                              << watch.firstOver();
  EXPECT_GT(watch.samples(), 100);
  EXPECT_NE(0, access(m_inst.path("Logs/.bundle-killed").c_str(), F_OK));
  EXPECT_EQ(0, access(m_inst.path("Logs/.bundle-atwork/in-the-making").c_str(), F_OK));
  // Beside the share of the one at work, the newest of the three and what
  // fits of the others.
  std::vector<std::string> left = bundles();
  ASSERT_FALSE(left.empty());
  EXPECT_LE(logsBytes() - logBytes, bound / 4) << testing::PrintToString(left);
}

TEST_F(SupportBundle, FailsWithoutLeavingAPartialArchive) {
  installrun::CommandStubs stubs(m_inst.path("stubs"));
  // A tar that writes half an archive and fails (a full disk).
  stubs.add("tar", 1, "for a; do case $a in -czf) next=1;; *) [ -n \"$next\" ] && f=$a && next=;; esac; done; "
                      "echo partial > \"$f\"");
  for (const char* tool : {"gzip", "date", "find", "mktemp", "uname", "chmod", "sync", "timeout", "ip", "od",
                           "tr", "awk", "dpkg-query", "flock", "wc", "sort", "mv"}) {
    stubs.link(tool);
  }
  e2e::Outcome r = runScript(stubs.dir());
  EXPECT_NE(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("cannot write the archive")) << r.err;
  EXPECT_TRUE(logsEntries().size() == 1 && logsEntries()[0] == "brenlod-20260101.log");

  // Without the redaction filter (the installation's brenlod) nothing is
  // collected.
  ASSERT_EQ(0, unlink(m_inst.path("MacOS/brenlod").c_str()));
  r = runScript();
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("to redact with")) << r.err;
  EXPECT_EQ(1u, logsEntries().size());

  // Without its Logs/ folder (a file stands there) nothing is written.
  ASSERT_EQ(0, shell("rm -rf " + shellQuote(m_inst.path("Logs")) + " && echo x > " + shellQuote(m_inst.path("Logs"))).status);
  r = runScript();
  EXPECT_NE(0, r.status);
  EXPECT_NE(127, r.status);  // 127 would read as "script not found" to the daemon
  EXPECT_EQ("x\n", testsupport::readFile(m_inst.path("Logs")));
}

// "support bundle" through the daemon: the script runs while the daemon
// waits for it, records why the replies are missing instead of waiting for
// them, and the command succeeds.
TEST_F(SupportBundle, ThroughTheDaemonDoesNotWaitForItsOwnReplies) {
  e2e::Daemon daemon;
  startDaemon(daemon, false);
  if (HasFatalFailure()) return;
  e2e::Outcome r = e2e::runHarbix(m_inst, {"support", "bundle"}, bundleRun());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("output: support bundle file written to " + m_inst.root() + "Logs\n", r.out) << daemon.output();
  std::vector<std::string> found = bundles();
  ASSERT_EQ(1u, found.size());
  const std::string service = testsupport::readFile(unpack(found[0]) + "service.txt");
  EXPECT_NE(std::string::npos, service.find("Collected by brenlod")) << service;
  EXPECT_NE(std::string::npos, service.find("==== firmware_revision\n2.2\n")) << service;
  EXPECT_EQ(0, daemon.stop(20000)) << daemon.output();
}

// Through the daemon the script gets the log bound in force (here the
// default, 64 MiB, or a tenth of the file system when that is less), and a
// user asking for bundle after bundle leaves only what the budget holds:
// the newest always, the older ones while all fit in half the bound beside
// the share of the bundle being made.
TEST_F(SupportBundle, ThroughTheDaemonAUsersBundlesKeepToTheBudget) {
  e2e::Daemon daemon;
  startDaemon(daemon, true);
  if (HasFatalFailure()) return;
  const long long bound = boundInForce(64LL << 20);
  const std::string script = testsupport::readFile(m_inst.path("Resources/mac_sendbundle.sh"));
  ASSERT_TRUE(m_inst.writeScript("Resources/mac_sendbundle.sh",
                                 "#!/bin/sh\nprintf '%s\\n' \"$#:$*\" > \"$KVX_INSTALL_DIR/bundle-args\"\n"));
  e2e::Outcome r = e2e::runHarbix(m_inst, {"support", "bundle"}, bundleRun(e2e::kNobody));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("2:" + std::to_string(bound) + " " + std::to_string(e2e::kNobody) + "\n",
            testsupport::readFile(m_inst.path("bundle-args")));

  ASSERT_TRUE(m_inst.writeScript("Resources/mac_sendbundle.sh", script));
  // Three earlier bundles of a user's (0400), of 7/32 of the bound: beside the
  // share of a bundle being made (an eighth of the bound) only the newest
  // fits, and the new ones, far smaller, join it.
  const std::vector<std::string> olds = {"support-bundle-20200101-000000.tar.gz", "support-bundle-20200102-000000.tar.gz",
                                         "support-bundle-20200103-000000.tar.gz"};
  for (const std::string& old : olds) {
    placeOldBundle(old, bound * 7 / 32);
    ASSERT_EQ(0, chmod(m_inst.path("Logs/" + old).c_str(), 0400));
  }
  for (int i = 0; i < 3; ++i) {
    r = e2e::runHarbix(m_inst, {"support", "bundle"}, bundleRun(e2e::kNobody));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("output: support bundle file written to " + m_inst.root() + "Logs\n", r.out) << daemon.output();
  }
  std::vector<std::string> left = bundles();
  ASSERT_EQ(4u, left.size()) << testing::PrintToString(left);
  EXPECT_EQ(olds[2], left[0]);
  EXPECT_LE(logsBytes(), bound / 2);
  EXPECT_EQ(0, daemon.stop(20000)) << daemon.output();
}

// A user's bundle made at the same time as root's second leaves root's first
// in place: both runs wait at the budget's lock until both are there, so the
// second reserves its share beside the first's. Root's bundles are 0600,
// the user's 0400.
TEST_F(SupportBundle, ThroughTheDaemonRootsBundleSurvivesAUsersBesideRootsNext) {
  e2e::Daemon daemon;
  startDaemon(daemon, true);
  if (HasFatalFailure()) return;
  const std::string written = "output: support bundle file written to " + m_inst.root() + "Logs\n";
  e2e::Outcome r = e2e::runHarbix(m_inst, {"support", "bundle"}, bundleRun());
  ASSERT_EQ(written, r.out) << r.err << daemon.output();
  const std::vector<std::string> first = bundles();
  ASSERT_EQ(1u, first.size());

  const int lock = open(m_inst.path("Resources/.bundle.lock").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(0, flock(lock, LOCK_EX));
  e2e::Outcome rootRun, userRun;
  std::thread root([&] { rootRun = e2e::runHarbix(m_inst, {"support", "bundle"}, bundleRun()); });
  std::thread user([&] { userRun = e2e::runHarbix(m_inst, {"support", "bundle"}, bundleRun(e2e::kNobody)); });
  const bool both = e2e::waitFor([&] { return flockWaiters(lock) >= 2; }, 120000);
  close(lock);
  root.join();
  user.join();
  ASSERT_TRUE(both) << "the two runs did not both reach the lock";
  EXPECT_EQ(written, rootRun.out) << rootRun.err;
  EXPECT_EQ(written, userRun.out) << userRun.err;

  const std::vector<std::string> left = bundles();
  ASSERT_EQ(3u, left.size()) << testing::PrintToString(left);
  EXPECT_EQ(1, std::count(left.begin(), left.end(), first[0])) << testing::PrintToString(left);
  int users = 0;
  for (const std::string& b : left) {
    const unsigned mode = testsupport::mode_of(m_inst.path("Logs/" + b));
    EXPECT_TRUE(mode == 0600 || mode == 0400) << b << " " << mode;
    users += mode == 0400 ? 1 : 0;
  }
  EXPECT_EQ(1, users);
  EXPECT_EQ(0600u, testsupport::mode_of(m_inst.path("Logs/" + first[0])));
  EXPECT_EQ(0, daemon.stop(20000)) << daemon.output();
}

// A user asking for bundle after bundle never removes root's, though the
// count of five would have them go: root's earlier bundle of an eighth of
// the bound (half the room of the bundles kept) and the one root made
// through the daemon stay, and the user's older ones go instead.
TEST_F(SupportBundle, ThroughTheDaemonAUserLoopingBundlesNeverRemovesRoots) {
  e2e::Daemon daemon;
  startDaemon(daemon, true);
  if (HasFatalFailure()) return;
  const long long bound = boundInForce(64LL << 20);
  const std::string written = "output: support bundle file written to " + m_inst.root() + "Logs\n";
  const std::string older = "support-bundle-20200101-000000.tar.gz";
  placeOldBundle(older, bound / 8);
  ASSERT_EQ(0, chmod(m_inst.path("Logs/" + older).c_str(), 0600));
  e2e::Outcome r = e2e::runHarbix(m_inst, {"support", "bundle"}, bundleRun());
  ASSERT_EQ(written, r.out) << r.err << daemon.output();
  const std::vector<std::string> roots = bundles();
  ASSERT_EQ(2u, roots.size());

  for (int i = 0; i < 5; ++i) {
    r = e2e::runHarbix(m_inst, {"support", "bundle"}, bundleRun(e2e::kNobody));
    ASSERT_EQ(written, r.out) << i << " " << r.err << daemon.output();
    const std::vector<std::string> left = bundles();
    for (const std::string& kept : roots) {
      EXPECT_EQ(1, std::count(left.begin(), left.end(), kept)) << i << testing::PrintToString(left);
    }
  }
  // Five in all: root's two and the user's three newest.
  EXPECT_EQ(5u, bundles().size()) << testing::PrintToString(bundles());
  EXPECT_LE(logsBytes(), bound / 2);
  EXPECT_EQ(0, daemon.stop(20000)) << daemon.output();
}

// Through harbix, brenlod and the script, every line of every file arrives:
// a setting with an unclosed quote after a secret name does not take the
// settings after it, nor an unclosed quote or a mentioned key marker the log
// lines after it, and JSON lines stay JSON; only the secrets go. A secret
// setting whose value holds quotes (which the settings file keeps within
// quotes of its own) loses that value whole, its key kept.
TEST_F(SupportBundle, ThroughTheDaemonEveryLineOfEveryFileArrives) {
  e2e::Daemon daemon;
  startDaemon(daemon, false);
  if (HasFatalFailure()) return;
  const struct {
    const char* setting;
    const char* shown;
    std::vector<const char*> parts;  // of the value, none in the bundle
  } quoted[] = {
      {"w6.password=\"WQA WQB\"", "w6.password=<redacted>\n", {"WQA", "WQB"}},
      {"w6.secret='SQA & SQB'", "w6.secret=<redacted>\n", {"SQA", "SQB"}},
      {"orvex.pin=\"PQA\" PQB", "orvex.pin=<redacted>\n", {"PQA", "PQB"}},
  };
  for (const auto& q : quoted) {
    e2e::Outcome r = e2e::runHarbix(m_inst, {"settings", "write", q.setting});
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(std::string::npos, r.out.find("status_code")) << r.out;
  }
  for (const char* setting : {"greeting=use the pin='PINQ1234 for the door", "master_interface=eth7", "note=after"}) {
    e2e::Outcome r = e2e::runHarbix(m_inst, {"settings", "write", setting});
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(std::string::npos, r.out.find("status_code")) << r.out;
  }
  std::string log =
      "[INFO 2026-01-01 00:00:00.000000] login password=\"PWQ1\n"
      "[INFO 2026-01-01 00:00:01.000000] first after\n"
      "[INFO 2026-01-01 00:00:02.000000] note secret='PWQ2\n"
      "[INFO 2026-01-01 00:00:03.000000] second after\n"
      "[ERROR 2026-01-01 00:00:04.000000] error: expected -----BEGIN PRIVATE KEY----- marker in key.pem\n"
      "[INFO 2026-01-01 00:00:05.000000] third after\n";
  for (int i = 0; i < 30; ++i) {
    log += "{\"n\":" + std::to_string(i) + ",\"msg\":\"Cookie: a=CKQ1; b=CKQ2\",\"m\":\"password=\",\"t\":\"token_type=Bearer expires_in=3600\"}\n";
  }
  log += "[INFO 2026-01-01 00:00:06.000000] last line\n";
  ASSERT_TRUE(m_inst.writeFile("Logs/brenlod-20260101.log", log));

  e2e::Outcome r = e2e::runHarbix(m_inst, {"support", "bundle"});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::string> found = bundles();
  ASSERT_EQ(1u, found.size()) << r.out << daemon.output();
  const std::string top = unpack(found[0]);

  const std::string conf = testsupport::readFile(top + "brenlod.conf");
  EXPECT_NE(std::string::npos, conf.find("greeting=use the pin='<redacted>'\n")) << conf;
  EXPECT_NE(std::string::npos, conf.find("master_interface=eth7\n")) << conf;
  EXPECT_NE(std::string::npos, conf.find("note=after\n")) << conf;
  const std::string written = testsupport::readFile(m_inst.path("Resources/brenlod.conf"));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), std::count(conf.begin(), conf.end(), '\n')) << conf;
  for (const auto& q : quoted) {
    EXPECT_NE(std::string::npos, conf.find(q.shown)) << q.setting << "\n" << conf;
    for (const char* part : q.parts) EXPECT_EQ(std::string::npos, conf.find(part)) << part << "\n" << conf;
  }

  const std::string shown = testsupport::readFile(top + "logs/brenlod-20260101.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), std::count(shown.begin(), shown.end(), '\n')) << shown;
  for (const char* kept : {"first after\n", "second after\n", "] error: expected <private key removed> marker in key.pem\n",
                           "third after\n", "last line\n"}) {
    EXPECT_NE(std::string::npos, shown.find(kept)) << kept << "\n" << shown;
  }
  std::istringstream lines(shown);
  int json = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    ++json;
    EXPECT_TRUE(testsupport::StrictJson::read(line)) << line;
    EXPECT_NE(std::string::npos, line.find("\"m\":\"password=<redacted>\",\"t\":\"token_type=<redacted> expires_in=3600\"}"))
        << line;
  }
  EXPECT_EQ(30, json);
  const std::string all = shell("cat -- $(find " + shellQuote(top) + " -type f)").out;
  for (const char* secret : {"PINQ1234", "PWQ1", "PWQ2", "CKQ1", "CKQ2"}) {
    EXPECT_EQ(std::string::npos, all.find(secret)) << secret;
  }
  EXPECT_EQ(0, daemon.stop(20000)) << daemon.output();
}

// Eight users, each as themselves, ask for bundle after bundle (two of them
// also in a second loop that gives up on a bundle that keeps it waiting),
// beside root's own loop and root's flood of log text that barely
// compresses, at a small bound: Logs/ (the log files, the bundles kept and
// the work folders of those being made) stays within one and a half times
// the bound at every moment it was looked at; every answer is a bundle
// written or a refusal because one of the user's waits already; bundles are
// made all along.
TEST_F(SupportBundle, EightUsersLoopingBundlesBesideAFloodKeepLogsWithinTheBudget) {
  e2e::Daemon daemon;
  startDaemon(daemon, true, "2M");
  if (HasFatalFailure()) return;
  const long long bound = boundInForce(2LL << 20);
  const std::string written = "output: support bundle file written to " + m_inst.root() + "Logs\n";
  const std::string oneWaits = "The request could not be processed (a support bundle of this user is waiting already)\n";
  testsupport::FolderWatch watch(m_inst.path("Logs"), bound + bound / 2);
  std::atomic<bool> stop{false};

  std::atomic<long long> flooded{0};
  std::thread flood([&] {
    e2e::Client root;
    if (root.connect(m_inst.socketPath(), "flood", "harbix_CLI") != e2e::Client::READY) return;
    const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned seed = 12345;
    for (int i = 0; !stop.load(); ++i) {
      std::string text(20000, ' ');
      for (char& c : text) c = digits[(seed = seed * 1103515245u + 12345u) >> 26];
      const std::string id = "F-" + std::to_string(i);
      ScopedJson reply;
      if (!root.request("harbix_CLI", "flatCLI", id, R"({"command_args": ["support", "logwrite", ")" + text + R"("]})") ||
          !root.waitResponse(id, reply, 30000)) {
        return;
      }
      flooded += static_cast<long long>(text.size());
      // Once the log has turned over, it only has to keep turning.
      if (flooded.load() >= 2 * bound) usleep(20000);
    }
  });

  std::atomic<int> usersMade{0}, rootMade{0}, refused{0}, gaveUp{0}, other{0};
  std::mutex otherMutex;
  std::string firstOther;
  auto loop = [&](int uid, long long limitMs) {
    e2e::RunOptions opt(uid);
    opt.limitMs = limitMs;
    while (!stop.load()) {
      const e2e::Outcome r = e2e::runHarbix(m_inst, {"support", "bundle"}, opt);
      if (r.status == 0 && r.out == written) {
        ++(uid < 0 ? rootMade : usersMade);
      } else if (r.status == 0 && r.out == oneWaits) {
        ++refused;
        usleep(250000);  // paced, so that two loops of one user do not spin
      } else if (r.status == -1) {
        ++gaveUp;  // killed at its limit (on a loaded machine the patient ones too)
      } else {
        std::lock_guard<std::mutex> hold(otherMutex);
        if (other++ == 0) firstOther = std::to_string(r.status) + ": " + r.out + r.err;
      }
    }
  };
  std::vector<std::thread> loops;
  for (int uid = 70001; uid <= 70008; ++uid) loops.emplace_back(loop, uid, 60000);
  for (int uid = 70001; uid <= 70002; ++uid) loops.emplace_back(loop, uid, 3000);
  loops.emplace_back(loop, -1, 60000);
  // For half a minute at least, the log turned over and bundles made
  // meanwhile (users' are made one at a time, so on a busy machine few).
  const long long least = get_monotonic_time() + 30000000;
  const bool enough = e2e::waitFor(
      [&] {
        return usersMade.load() >= 1 && rootMade.load() >= 1 && flooded.load() >= 2 * bound &&
               get_monotonic_time() > least;
      },
      120000);
  stop.store(true);
  for (std::thread& t : loops) t.join();
  flood.join();
  watch.stop();

  EXPECT_TRUE(enough) << usersMade.load() << " users' bundles, " << rootMade.load() << " of root's, " << flooded.load()
                      << " bytes of log text";
  EXPECT_LE(watch.peak(), bound + bound / 2) << watch.over() << " of " << watch.samples() << " samples above:\n"
                                              << watch.firstOver();
  EXPECT_GT(watch.samples(), 1000);
  EXPECT_EQ(0, other.load()) << firstOther;
  // Five, or root's five and a user's newest (a user's run leaves root's).
  EXPECT_LE(bundles().size(), 6u);
  printf("Logs/ at most %.2f times the bound (%lld samples); bundles: %d users', %d root's; %d refused, %d given up\n",
         static_cast<double>(watch.peak()) / static_cast<double>(bound), watch.samples(), usersMade.load(),
         rootMade.load(), refused.load(), gaveUp.load());
  EXPECT_EQ(0, daemon.stop(20000)) << daemon.output();
}

}  // namespace

