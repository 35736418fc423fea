// No invitation code reaches a log line, end to end: the real brenlod with
// the command module and its log files, supervising the stand-in kvx-hipd,
// every log source of both at TRACE, and harbix as root running every
// command that takes or shows a code; and vornix taking invitations through
// harbix and brenlod, with codes holding blanks, quotes and "&".
#include <dirent.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Secrets.h"
#include "authverify.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/Grants.h"
#include "support/StandinRig.h"
#include "support/StrictJson.h"

namespace {

class SecretsInLogs : public ::testing::Test, protected e2e::StandinRig {
 protected:
  void SetUp() override {
    if (!standinBuilt() || e2e::programPath("harbix").empty()) GTEST_SKIP() << "programs not built";
    if (geteuid() != 0) GTEST_SKIP() << "profile commands need root";
    // The shipped tree first (the profile template); the rig's wiring and
    // harbix's actor file then replace the shipped ones.
    ASSERT_TRUE(m_inst.stage());
    prepareStandin();
    ASSERT_TRUE(e2e::installHarbix(m_inst, "stderr_emitter"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/profile-1/profile_name", "first\n"));
    startFakeApp();
    m_logFile = true;
    startDaemon(true, true);
    ASSERT_TRUE(waitStandinConnected());
  }
  void TearDown() override { stopStandin(); }

  // Waits until a last line of both programs is in every log they write.
  void flushLogs() {
    const std::string done = "done-" + std::to_string(getpid());
    ASSERT_EQ(0, harbix({"log", "write", "--ctld", "text=" + done}).status);
    ASSERT_EQ(0, harbix({"log", "write", "--hipd", "text=" + done}).status);
    ASSERT_TRUE(m_daemon.waitForLog("external log write: text=" + done, 20000)) << m_daemon.output();
    ASSERT_TRUE(e2e::waitFor([&] { return logFiles().find("external log write: text=" + done) != std::string::npos; },
                             20000));
    ASSERT_TRUE(e2e::waitFor([&] { return hipLogs().find("text=" + done) != std::string::npos; }, 20000)) << hipLogs();
  }

  e2e::Outcome harbix(const std::vector<std::string>& args) { return e2e::runHarbix(m_inst, args); }

  // Everything the files named by pick in folder hold.
  std::string filesIn(const std::string& folder, const std::function<std::string(const std::string&)>& pick) {
    std::string all;
    DIR* dir = opendir(m_inst.path(folder).c_str());
    if (dir == nullptr) return all;
    while (dirent* e = readdir(dir)) {
      const std::string file = pick(e->d_name);
      if (!file.empty()) all += e2e::readFile(m_inst.path(folder + "/" + file));
    }
    closedir(dir);
    return all;
  }
  // The daemon's log files in Logs/.
  std::string logFiles() {
    return filesIn("Logs", [](const std::string& name) { return name.rfind("brenlod-", 0) == 0 ? name : ""; });
  }
  // The stand-in's log in every profile it followed.
  std::string hipLogs() {
    return filesIn("Profiles", [](const std::string& name) { return name[0] == '.' ? "" : name + "/hip.log"; });
  }
};

TEST_F(SecretsInLogs, NoInvitationCodeInAnyLogLine) {
  ASSERT_EQ(0, harbix({"log", "set", "--ctld", "log_level=trace"}).status);
  const std::string code = "INVITE7Q" + std::to_string(getpid());
  // An invitation URL activates a new profile: the stand-in is restarted
  // and follows it. Then it logs at TRACE too.
  const size_t restarts = hipLogs().size();
  ASSERT_EQ("", harbix({"internal", "execURI", "kvx:/v1/activate?host=orvex.example&co%64e=" + code + "A&name=inv"}).out);
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        return e2e::readFile(m_inst.path("Profiles/.current")) != "profile-1\n" && hipLogs().size() > restarts &&
               harbix({"log", "set", "--hipd", "log_level=trace"}).out.empty();
      },
      30000));
  // Every command that takes or shows a code, the code in each of its forms.
  const std::vector<std::vector<std::string>> runs = {
      {"profile", "create", "home", "invitation=" + code + "B", "orvex=orvex.example:8096"},
      {"profile", "details", "home"},
      {"profile", "details", "home", "output=json"},
      {"profile", "modify", "home", "invitation=" + code + "C"},
      {"profile", "modify", "home", "invitation=" + code + "D", "output=json"},
      {"profile", "create", "other", "invitation=" + code + "E", "orvex=orvex.example", "--quiet"},
      {"profile", "details", "inv"},
      {"log", "write", "--ctld", "text=invitation=" + code + "F code=" + code + "G"},
      {"log", "write", "--ctld", "text={ \"rendering\":[ \"invitation: " + code + "H\" ] }"},
      {"support", "logwrite", "opening kvx:/v1/activate?code=" + code + "I and invitation: " + code + "J"},
      {"log", "write", "--hipd", "text=invitation=" + code + "K url https://u:" + code + "L@orvex.example/"},
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args.back());
    e2e::Outcome r = harbix(args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("status_code")) << r.out;
  }
  // The details that were shown do hold the code: the logs had it to hide.
  EXPECT_NE(std::string::npos, harbix({"profile", "details", "home"}).out.find("invitation: " + code + "D"));

  flushLogs();

  const std::string console = m_daemon.output(), files = logFiles(), hip = hipLogs();
  EXPECT_EQ(std::string::npos, console.find(code)) << console;
  EXPECT_EQ(std::string::npos, files.find(code)) << files;
  EXPECT_EQ(std::string::npos, hip.find(code)) << hip;
  // The replies and requests were logged, redacted.
  for (const char* shown : {"invitation: <redacted>", "\"invitation\":\"<redacted>\"", "invitation=<redacted>",
                            "co%64e=<redacted>", "code=<redacted>"}) {
    EXPECT_NE(std::string::npos, files.find(shown)) << shown;
  }
  EXPECT_NE(std::string::npos, hip.find("invitation=<redacted>")) << hip;
  // Every payload the daemon logged is still JSON.
  std::istringstream lines(files);
  int payloads = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" payload=");
    if (at == std::string::npos) continue;
    std::string payload = line.substr(at + 9);
    const size_t len = payload.rfind(" len=");
    if (len != std::string::npos) payload.resize(len);
    ++payloads;
    EXPECT_TRUE(testsupport::StrictJson::read(payload)) << line;
  }
  EXPECT_GT(payloads, 100);
}

// A caller who left a space after "invitation=" (or wrote a secret's name
// as a word of its own) is refused, and the reply names the secret as
// unused input; no log line carries any part of it, at the default level
// nor at TRACE.
TEST_F(SecretsInLogs, AMistypedInvitationReachesNoLogLine) {
  const std::string code = "MISTYPED" + std::to_string(getpid());
  // Each run's secret is code, the run's tag (the word at "at") and the
  // level; in a tag holding "%", each "%" is a part of its own (code, its
  // number and the level) that a rule would rewrite or keep. The reply
  // names it as unused input, or refuses a name without its value.
  const struct Run {
    std::vector<std::string> args;
    size_t at;
    bool namedInReply;
  } runs[] = {
      {{"profile", "create", "P", "orvex=orvex.example:443", "invitation=", "A", "activate"}, 5, true},
      {{"profile", "create", "P", "orvex=orvex.example:443", "invitation", "B"}, 5, false},
      {{"profile", "create", "P", "orvex=orvex.example:443", "invitation", "=", "C"}, 6, false},
      {{"service", "stop", "auth=authToken:", "D"}, 3, true},
      {{"settings", "write", "orvex.password", "E"}, 3, true},
      {{"settings", "read", "password", "F"}, 3, true},
      // A word that other rules would rewrite a part of: a URL's password.
      {{"profile", "modify", "first", "invitation=", "ftp://%:%@%"}, 4, true},
  };
  for (const char* level : {"info", "trace"}) {
    ASSERT_EQ(0, harbix({"log", "set", "--ctld", std::string("log_level=") + level}).status);
    for (const Run& run : runs) {
      std::vector<std::string> args = run.args;
      std::string secret;
      if (args[run.at].find('%') == std::string::npos) {
        secret = code + args[run.at] + level;
      } else {
        int part = 0;
        for (char c : args[run.at]) {
          secret += c == '%' ? code + "P" + std::to_string(part++) + level : std::string(1, c);
        }
      }
      args[run.at] = secret;
      const e2e::Outcome r = harbix(args);
      EXPECT_EQ(0, r.status) << r.err;
      if (run.namedInReply) {
        EXPECT_NE(std::string::npos, r.out.find("disregarding unused input: " + secret)) << r.out;
      }
    }
    // More secret words than are looked for: the request's log lines hide
    // every field whole.
    std::vector<std::string> many = {"settings", "read"};
    for (int i = 0; i <= kSecretWordsMax; ++i) {
      many.push_back("password");
      many.push_back(code + "M" + std::to_string(i) + level);
    }
    EXPECT_EQ(0, harbix(many).status);
  }
  flushLogs();
  const std::string console = m_daemon.output(), files = logFiles(), hip = hipLogs();
  EXPECT_EQ(std::string::npos, console.find(code)) << console;
  EXPECT_EQ(std::string::npos, files.find(code)) << files;
  EXPECT_EQ(std::string::npos, hip.find(code)) << hip;
  // The refusal was logged, at INFO, without the word.
  EXPECT_NE(std::string::npos, files.find("command arguments refused")) << files;
  EXPECT_NE(std::string::npos, files.find("details=disregarding unused input: <redacted>")) << files;
  EXPECT_NE(std::string::npos, files.find("] command arguments refused: method=<redacted> details=<redacted>")) << files;
}

// vornix with its administrator grant, for the invitations it takes.
class SecretsInLogsWithVornix : public SecretsInLogs {
 protected:
  void SetUp() override {
    SecretsInLogs::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_vornix = e2e::programPath("vornix");
    if (m_vornix.empty()) GTEST_SKIP() << "the build makes no vornix";
    ASSERT_GE(m_grants.fd(), 0);
    m_token = testsupport::plantGrant(m_grants.fd(), testsupport::grantFor(KVX_AUTH_RIGHT_NAME, 0));
  }
  e2e::Outcome vornix(const std::vector<std::string>& args, const std::string& input = "") {
    e2e::RunOptions opt;
    opt.input = input;
    return e2e::runProgram(m_vornix, args, m_inst.root(), opt);
  }

  testsupport::PrivateGrantStore m_grants{"kvx-secrets-grants"};
  std::string m_vornix, m_token;
};

// Every letter or digit as itself, every other byte as "%XX".
std::string percentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// vornix ("activate" and "exec_uri"), harbix and brenlod at TRACE take and
// show codes holding blanks, quotes, escaped quotes, "&" and "=": no part of
// any code is in a log line of any of them (brenlod's console and files,
// the stand-in's logs, helper.log, harbix's log on standard error), while
// "profile details" still shows the code to the administrator.
TEST_F(SecretsInLogsWithVornix, CodesWithBlanksQuotesAndAmpersandsReachNoLogLine) {
  ASSERT_EQ(0, harbix({"log", "set", "--ctld", "log_level=trace"}).status);
  ASSERT_EQ(0, harbix({"log", "set", "--hipd", "log_level=trace"}).status);
  const std::string tag = std::to_string(getpid());
  std::vector<std::string> parts;
  // A code whose every piece between the awkward bytes is a part to look for.
  auto codeOf = [&](char k) {
    const char* const glue[] = {" ", "\"", "'", "&", "\\\"", " = ", "&code="};
    std::string code;
    for (int i = 0; i < 8; ++i) {
      const std::string part = std::string(1, k) + std::to_string(i) + "x" + tag;
      parts.push_back(part);
      code += part;
      if (i < 7) code += glue[i];
    }
    return code;
  };
  const std::string activated = codeOf('A'), linked = codeOf('U'), created = codeOf('C'), modified = codeOf('M'),
                    json = codeOf('J'), internal = codeOf('I');

  std::string err;
  e2e::Outcome r = vornix({"activate", m_token},
                          "orvex.address=srv1.example\nactivation_code=" + activated + "\ninvite.profile_name=Lab1\n");
  EXPECT_EQ(0, r.status) << r.err;
  err += r.err;
  r = vornix({"exec_uri", m_token, "kvx:/v1/activate?host=srv2.example&code=" + percentEncoded(linked) + "&name=Lab2"});
  EXPECT_EQ(0, r.status) << r.err;
  err += r.err;
  // Taken again: the same server and code make nothing.
  r = vornix({"activate", m_token},
             "orvex.address=srv1.example\nactivation_code=" + activated + "\ninvite.profile_name=Lab1\n");
  EXPECT_EQ(0, r.status) << r.err;
  err += r.err;

  const std::vector<std::vector<std::string>> runs = {
      {"profile", "create", "home", "invitation=" + created, "orvex=orvex.example:8096"},
      {"profile", "details", "home"},
      {"profile", "details", "home", "output=json"},
      {"profile", "modify", "home", "invitation=" + modified},
      {"profile", "details", "home"},
      {"profile", "modify", "home", "invitation=" + json, "output=json"},
      {"profile", "details", "home", "output=json"},
      {"profile", "details", "Lab1"},
      {"profile", "details", "Lab2", "output=json"},
      {"internal", "execURI", "kvx:/v1/activate?host=srv3.example&code=" + percentEncoded(internal) + "&name=Lab3"},
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args.back());
    r = harbix(args);
    EXPECT_EQ(0, r.status) << r.err;
    err += r.err;
  }
  // The administrator still reads the codes whole.
  EXPECT_NE(std::string::npos, harbix({"profile", "details", "Lab1"}).out.find("invitation: " + activated + "\n"));
  EXPECT_NE(std::string::npos, harbix({"profile", "details", "home"}).out.find("invitation: " + json + "\n"));

  flushLogs();
  const std::string helper = e2e::readFile(m_inst.path("Resources/helper.log"));
  ASSERT_NE(std::string::npos, helper.find("incoming command")) << helper;
  struct Log {
    const char* name;
    std::string text;
  } logs[] = {{"brenlod console", m_daemon.output()}, {"brenlod files", logFiles()}, {"kvx-hipd", hipLogs()},
              {"helper.log", helper},                  {"harbix", err}};
  for (const Log& log : logs) {
    std::string shown;
    for (const std::string& part : parts) {
      if (log.text.find(part) != std::string::npos) shown += " " + part;
    }
    EXPECT_EQ("", shown) << log.name << ":\n" << log.text;
  }
  // The lines that carried the codes were logged, redacted.
  const std::string files = logFiles();
  for (const char* logged : {"binding command arguments", "accepted JSON message", "invitation=<redacted>"}) {
    EXPECT_NE(std::string::npos, files.find(logged)) << logged;
  }
  EXPECT_NE(std::string::npos, err.find("sending harbix command")) << err;
}

}  // namespace
