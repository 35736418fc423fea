// harbix and the daemon's command module end to end: the real brenlod runs
// against a temporary installation folder, and harbix runs as a program of
// its own from that folder's MacOS/ with KVX_INSTALL_DIR pointing there, as
// root or, through setpriv, as an ordinary user. A scripted stand-in for the
// daemon shows what harbix sends and how it prints each kind of reply.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HipControlProtocol.h"
#include "TimeUtils.h"
#include "jsParse.h"
#include "jsRender.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/Grants.h"
#include "support/ScriptedServer.h"

namespace {

using e2e::kAuthRefused;
using e2e::kNobody;

// 64 hexadecimal digits that no grant store knows.
const char kBogusToken[] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";


const char kUsagePage[] =
    "harbix usage:\n"
    "    <command name> <command-specific params> [--quiet | --verbose]\n"
    "    help\n"
    "    help <category>\n"
    "    help <command name>\n"
    "    reference\n"
    "    json <request object>\n";

using e2e::Outcome;

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

class Harbix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_inst.valid());
    ASSERT_TRUE(e2e::installHarbix(m_inst, "stderr_emitter"));
  }
  void TearDown() override {
    if (m_daemon.pid() > 0) {
      EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
    }
  }

  bool writeHarbixActors(const std::string& emitter) {
    return m_inst.writeActorFile(e2e::harbixActorFile(m_inst, emitter), "harbix.json");
  }

  // brenlod with the command module and the two controls it requires; the
  // supervised program and the application are stubs that are never started
  // (autostart off), with process names of their own.
  void startDaemon(const e2e::Daemon::Options& opt = e2e::Daemon::Options()) {
    const std::string tag = std::to_string(getpid());
    ASSERT_TRUE(m_inst.writeScript("MacOS/kvx-hipd", "#!/bin/sh\nexec sleep 600\n"));
    ASSERT_TRUE(e2e::writeQuietServices(m_inst));
    e2e::ActorFile::Wiring w = e2e::commandWiring(m_inst, m_inst.path("MacOS/kvx-hipd"), {"kvx-e2e-harbix-" + tag},
                                                  m_inst.root(), "kvx-e2e-app-" + tag);
    ASSERT_TRUE(e2e::startDaemon(m_daemon, m_inst, w, opt));
  }

  Outcome harbix(const std::vector<std::string>& args, int uid = -1) {
    return e2e::runHarbix(m_inst, args, e2e::RunOptions(uid));
  }

  e2e::Install m_inst;
  e2e::Daemon m_daemon;
};

// ---------------------------------------------------------------------------
// Without a daemon

TEST_F(Harbix, WithoutArgumentsPrintsUsage) {
  const std::string program = m_inst.path("MacOS/harbix");
  Outcome r = harbix({});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Usage: " + program + " json <command request object>\n" +
                "   or: " + program + " <command name> <command-specific params>\n" +
                "   or: " + program + " help   (for a command list and short summaries)\n" +
                "   or: " + program + " help <command name>   (for longer info about that command)\n",
            r.out);
  EXPECT_EQ("", r.err);
}

// No daemon listens: one line on standard output, status 1, and the log lines
// of the failed start are written out before the exit (to standard error with
// a standard-error emitter, nowhere with a null emitter).
TEST_F(Harbix, NoDaemonPrintsItsLineAndWritesItsLog) {
  struct Case {
    const char* emitter;
    bool logged;
  } cases[] = {{"stderr_emitter", true}, {"null_emitter", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.emitter);
    ASSERT_TRUE(writeHarbixActors(c.emitter));
    Outcome r = harbix({"service", "status"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Could not connect with Korvane Networks control process\n", r.out);
    if (c.logged) {
      EXPECT_NE(std::string::npos, r.err.find("] KX harbix client starting: program=")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("] could not connect with listener")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("] ActorManager startup failed")) << r.err;
    } else {
      EXPECT_EQ("", r.err);
    }
  }
}

// Start-up failures before any connection: status 1, nothing on standard
// output, and the reason on standard error.
TEST_F(Harbix, StartupFailuresExitWithOne) {
  const std::string client = R"({"name": "harbix_client", "class": "harbix_client", "props": {"server_path": ")" +
                             m_inst.socketPath() + R"("}})";
  const std::string runner = R"({"name": "r", "class": "threadrunner", "refs": {"target": "harbix_client"}})";
  struct Case {
    const char* name;
    std::string actors;  // empty: no actor file at all
    const char* line;
  } cases[] = {
      {"no actor file", "", "abandoning application, could not configure"},
      {"broken actor file", "[{\"name\": \"x\",", "abandoning application, could not configure"},
      {"unknown class", "[" + client + ", {\"name\": \"x\", \"class\": \"no_such_class\"}]",
       "abandoning application, could not configure"},
      {"no client", R"([{"name": "log", "class": "stderr_emitter"}])", "no ClientProcActor configured"},
      {"client under another name",
       R"([{"name": "other", "class": "harbix_client", "props": {"server_path": "/nowhere"}},
           {"name": "log", "class": "stderr_emitter"}])",
       "no ClientProcActor configured"},
      {"no emitter", "[" + client + ", " + runner + "]", "no log emitter actor was configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(m_inst.path("Resources/harbix.json").c_str());
    if (!c.actors.empty()) {
      ASSERT_TRUE(m_inst.writeActorFile(c.actors, "harbix.json"));
    }
    Outcome r = harbix({"service", "status"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.line)) << r.err;
  }
}

// ---------------------------------------------------------------------------
// Through the daemon

// Replies are printed line by line ("rendering"), or as one line of JSON
// with output=json; the exit status is 0 whenever a reply arrived.
TEST_F(Harbix, PrintsTheReply) {
  startDaemon();
  const std::string noMatch = "The request could not be processed (invalid command name (no match))\n";
  const std::string verboseUsage =
      std::string("method: usage\nstatus_text: success\nstatus_code: 0x00000001\n") + kUsagePage;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"usage"}, kUsagePage},
      {{"usage", "--verbose"}, verboseUsage},
      {{"usage", "--verbose", "--quiet"}, kUsagePage},
      // A leading "harbix" is dropped for matching and for binding alike.
      {{"harbix", "usage", "--verbose"}, verboseUsage},
      {{"harbix", "service", "status", "extra"},
       "The request could not be processed (cannot process command arguments: disregarding unused input: extra)\n"},
      {{"Harbix", "usage"}, noMatch},
      {{"bogus", "words"}, noMatch},
      {{"service", "status", "extra"},
       "The request could not be processed (cannot process command arguments: disregarding unused input: extra)\n"},
      {{"internal", "shutdown", "confirm=true"}, "status_text: unimplemented\nstatus_code: 0x24000002\n"},
      {{"internal", "shutdown", "confirm=true", "--quiet"}, "status_code: 0x24000002\n"},
      // "json" and one object go as "jsonCLI", which the daemon refuses.
      {{"json", "{\"command\": \"usage\"}"}, "The request could not be processed.\n"},
      // "json" with more words is an ordinary command.
      {{"json", "a", "b"},
       "The request could not be processed (cannot process command arguments: disregarding unused input: b)\n"},
      // An unknown output form is logged and leaves text.
      {{"usage", "output=JSON"}, kUsagePage},
      {{"usage", "output=json", "output=text"}, kUsagePage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Outcome r = harbix(c.args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
  }
  EXPECT_TRUE(m_daemon.waitForLog("improper value for output param, json or text expected: param=output=JSON", 5000))
      << m_daemon.output();
}

// output=json: the reply object on one line, without "rendering".
TEST_F(Harbix, JsonOutputIsOneLine) {
  startDaemon();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fields;  // expected field names, in order
  } cases[] = {
      {{"usage", "output=json"}, {"_helptext"}},
      {{"usage", "output=text", "output=json"}, {"_helptext"}},
      {{"usage", "--verbose", "output=json"}, {"method", "status_text", "status_code", "_helptext"}},
      {{"internal", "shutdown", "confirm=true", "output=json"}, {"status_text", "status_code"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Outcome r = harbix(c.args);
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ('\n', r.out.back());
    EXPECT_EQ(r.out.size() - 1, r.out.find('\n')) << "more than one line: " << r.out;
    ScopedJson reply;
    jsNode* parsed = jsTools::parse(r.out.c_str(), static_cast<int>(r.out.size()) - 1);
    ASSERT_TRUE(parsed != nullptr && parsed->is_object()) << r.out;
    reply.take(parsed->as_object());
    std::vector<std::string> names;
    for (int i = 0; i < reply->size(); ++i) names.push_back(reply->name_at(i));
    EXPECT_EQ(c.fields, names) << r.out;
  }
}

// Exit status 1 when nothing could be sent; nothing is printed then.
TEST_F(Harbix, UnsendableJsonExitsWithOne) {
  startDaemon();
  struct Case {
    const char* text;
    const char* warning;
  } cases[] = {
      {"[1, 2]", "json input for the command was not an object"},
      {"{", "could not parse supposed json input"},
      {"", "could not parse supposed json input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome r = harbix({"json", c.text});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.warning)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("could not send command")) << r.err;
  }
}

// help and its pages come from the daemon.
TEST_F(Harbix, HelpThroughTheDaemon) {
  startDaemon();
  Outcome general = harbix({"help"});
  EXPECT_EQ(0, general.status);
  EXPECT_EQ(0u, general.out.find("harbix help for command: help\nLook up commands by category:\n")) << general.out;
  EXPECT_NE(std::string::npos, general.out.find("    'help profile' for managing your HIP profiles\n"));

  Outcome page = harbix({"help", "profile", "delete"});
  EXPECT_EQ(0, page.status);
  EXPECT_EQ(0u, page.out.find("\nNAME\nprofile delete - Removes a profile.\n\nUSAGE\n")) << page.out;

  Outcome reference = harbix({"reference"});
  EXPECT_EQ(0, reference.status);
  EXPECT_EQ(0u, reference.out.find("this is the help full reference page\n")) << reference.out;
}

// Protected commands: refused for a caller other than root, whatever "auth"
// it claims; a token never reaches a log in clear.
TEST_F(Harbix, ProtectedCommandsNeedRoot) {
  startDaemon();
  const std::string token = std::string("auth=authToken:") + kBogusToken;
  struct Case {
    const char* name;
    int uid;
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {"nobody", kNobody, {"profile", "delete", "no-such-profile"}, true},
      {"nobody claiming root", kNobody, {"profile", "delete", "no-such-profile", "auth=authUID:root"}, true},
      {"nobody with an unknown token", kNobody, {"profile", "delete", "no-such-profile", token}, true},
      {"nobody, another protected command", kNobody, {"service", "start"}, true},
      {"root", -1, {"profile", "delete", "no-such-profile"}, false},
      {"root claiming another user", -1, {"profile", "delete", "no-such-profile", "auth=authUID:0"}, false},
      {"root with an unknown token", -1, {"profile", "delete", "no-such-profile", token}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = harbix(c.args, c.uid);
    EXPECT_EQ(0, r.status) << r.err;
    if (c.refused) {
      EXPECT_EQ(kAuthRefused, r.out);
    } else {
      EXPECT_EQ(std::string::npos, r.out.find("0x12000002")) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("status_code: 0x")) << r.out;
    }
    EXPECT_EQ(std::string::npos, r.err.find(kBogusToken)) << r.err;
  }
  EXPECT_EQ(std::string::npos, m_daemon.output().find(kBogusToken));
}

// A reply that cannot be written out is a failure: status 1, with the reason
// in the log. The same run to /dev/null succeeds.
TEST_F(Harbix, UnwritableReplyExitsWithOne) {
  startDaemon();
  struct Case {
    const char* out;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"/dev/full", {"list", "profiles"}, 1},
      {"/dev/full", {"help"}, 1},
      {"/dev/full", {"service", "status", "output=json"}, 1},
      {"/dev/null", {"list", "profiles"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out) + " " + joined(c.args));
    e2e::RunOptions opt;
    opt.outFile = c.out;
    Outcome r = e2e::runHarbix(m_inst, c.args, opt);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.status != 0, r.err.find("] could not write the reply") != std::string::npos) << r.err;
  }
}

// Invitation codes are secrets like tokens: with every log source of both
// programs at TRACE, no line carries one, in an invitation URL's query, as
// an "invitation" argument or inside a logged text.
TEST_F(Harbix, InvitationCodesNeverReachTheLog) {
  startDaemon();
  ASSERT_EQ("", harbix({"log", "set", "--ctld", "log_level=trace"}).out);
  ASSERT_EQ("", harbix({"log", "set", "--ctld", "names=control,harbix,basiclib", "log_level=trace"}).out);
  const std::string code = "INVITE-" + std::to_string(getpid());
  const std::vector<std::vector<std::string>> runs = {
      {"internal", "execURI", "kvx://elsewhere.example/activate?host=orvex.example&code=" + code + "&name=home"},
      {"internal", "execURI", "kvx:/v1/activate?co%64e=" + code},
      {"profile", "create", "home", "invitation=" + code},
      {"profile", "modify", "home", "invitation=" + code, "output=json"},
      {"log", "write", "--ctld", "text=opening kvx://x/activate?code=" + code + " now"},
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(joined(args));
    Outcome r = harbix(args, kNobody);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find(code)) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find(code)) << r.out;
  }
  const size_t mark = m_daemon.mark();
  EXPECT_EQ("", harbix({"log", "write", "--ctld", "text=done"}).out);
  ASSERT_TRUE(m_daemon.waitForLog("external log write: text=done", 10000, mark)) << m_daemon.output();
  EXPECT_EQ(std::string::npos, m_daemon.output().find(code)) << m_daemon.output();
  EXPECT_NE(std::string::npos, m_daemon.output().find("code=<redacted>")) << m_daemon.output();
  EXPECT_NE(std::string::npos, m_daemon.output().find("invitation=<redacted>")) << m_daemon.output();
}

// "support logwrite" lands in the daemon's log; nothing is printed.
TEST_F(Harbix, SupportLogwriteReachesTheDaemonLog) {
  startDaemon();
  const std::string text = "note-" + std::to_string(getpid());
  size_t mark = m_daemon.mark();
  Outcome r = harbix({"support", "logwrite", text});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(m_daemon.waitForLog("] log text from external source: text=" + text, 5000, mark)) << m_daemon.output();
}

// The staged installation: the shipped harbix.json logs nowhere, so standard
// error stays empty and standard output holds the reply alone.
TEST_F(Harbix, StagedInstallationWorks) {
  ASSERT_TRUE(m_inst.stage());
  startDaemon();
  Outcome r = harbix({"usage"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kUsagePage, r.out);
  EXPECT_EQ("", r.err);
}

// ---------------------------------------------------------------------------
// Sharing the control socket

// Requests sent in one burst on one session are all answered, in order.
TEST_F(Harbix, PipelinedRequestsAreAnsweredInOrder) {
  startDaemon();
  e2e::Client c;
  ASSERT_EQ(e2e::Client::READY, c.connect(m_inst.socketPath(), "test", "harbix_CLI"));
  std::string bytes;
  std::vector<std::string> sent;
  for (int i = 1; i <= 100; ++i) {
    sent.push_back("L-" + std::to_string(i));
    bytes += c.requestFrame("harbix_CLI", "flatCLI", sent.back(), R"({"command_args": ["list", "versions"]})");
  }
  ASSERT_TRUE(c.sendBytes(bytes));
  ASSERT_TRUE(e2e::waitFor([&] { return c.pump(50) >= 0 && c.responseIDs().size() >= sent.size(); }, 30000))
      << c.responseIDs().size();
  EXPECT_EQ(sent, c.responseIDs());
  ScopedJson last;
  ASSERT_TRUE(c.waitResponse("L-100", last, 1000));
  EXPECT_NE(std::string::npos, e2e::render(last.get()).find("harbix_version"));
}

// A peer that keeps asking and never reads its replies does not hold anyone
// up: harbix is answered as usual, long before the daemon gives up on the
// peer and closes it with a WARN.
TEST_F(Harbix, PeerThatNeverReadsDoesNotDelayOthers) {
  startDaemon();
  e2e::Client stuck;
  ASSERT_EQ(e2e::Client::READY, stuck.connect(m_inst.socketPath(), "test", "harbix_CLI"));
  // Far more reply text than a socket holds.
  std::string bytes;
  for (int i = 0; i < 400; ++i) {
    bytes += stuck.requestFrame("harbix_CLI", "flatCLI", "S-" + std::to_string(i), R"({"command_args": ["reference"]})");
  }
  const size_t mark = m_daemon.mark();
  ASSERT_TRUE(stuck.sendBytes(bytes));
  const char* const stalled = "closing connection, its peer has not read for too long";
  const char* const overBound = "closing connection, its peer does not read what is sent to it";
  for (int i = 0; i < 3; ++i) {
    const long long start = get_monotonic_time();
    Outcome r = harbix({"list", "versions"});
    // Well inside the 5 s the daemon gives the peer.
    EXPECT_LT(get_monotonic_time() - start, 4000000);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("harbix_version")) << r.out;
  }
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        std::string out = m_daemon.since(mark);
        return out.find(stalled) != std::string::npos || out.find(overBound) != std::string::npos;
      },
      30000))
      << m_daemon.since(mark);
}

// Connections of another user that never finish their hello, silent or with
// half a frame, are closed at the 10 s deadline; root's harbix is served
// meanwhile.
TEST_F(Harbix, IdleAndHalfOpenConnectionsAreClosedAtTheirDeadline) {
  startDaemon();
  e2e::Client idle, halfOpen;
  ASSERT_TRUE(idle.connectRaw(m_inst.socketPath(), kNobody));
  ASSERT_TRUE(halfOpen.connectRaw(m_inst.socketPath(), kNobody));
  const std::string hello = testsupport::frame(std::string(R"({"protocol":")") + HIPCONTROL_PROTOCOL_ID +
                                               R"(", "control":"session.hello", "client_name":"x", "interface_name":"harbix_CLI"})");
  ASSERT_TRUE(halfOpen.sendBytes(hello.substr(0, hello.size() / 2)));
  Outcome r = harbix({"list", "versions"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("harbix_version")) << r.out;
  EXPECT_TRUE(idle.waitClosed(30000));
  EXPECT_TRUE(halfOpen.waitClosed(30000));
  EXPECT_TRUE(e2e::waitFor([&] { return m_daemon.countLog("closing connection, no session.hello in time") == 2; }, 5000))
      << m_daemon.output();
  r = harbix({"list", "versions"});
  EXPECT_EQ(0, r.status) << r.err;
}

// A client that finds the listen queue full waits (within its handshake
// time) instead of failing: with the daemon stopped and its queue filled,
// harbix keeps trying, and is answered once the daemon runs again.
TEST_F(Harbix, FullListenQueueDelaysAClientInsteadOfFailingIt) {
  const int backlog = listen_backlog_max();
  struct rlimit files;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  const rlim_t needed = static_cast<rlim_t>(backlog) + 512;
  if (files.rlim_cur < needed) {
    if (files.rlim_max < needed) GTEST_SKIP() << "the descriptor limit is below the listen queue";
    files.rlim_cur = needed;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
  }
  startDaemon();
  ASSERT_TRUE(m_daemon.signal(SIGSTOP));
  struct Resume {
    e2e::Daemon& daemon;
    ~Resume() { daemon.signal(SIGCONT); }
  } resume{m_daemon};
  // Until it has stopped, the daemon may still take connections off the queue.
  ASSERT_TRUE(e2e::waitFor([&] { return e2e::processStopped(m_daemon.pid()); }, 10000));

  std::vector<int> fillers;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, m_inst.socketPath().c_str(), sizeof addr.sun_path - 1);
  int refusal = 0;
  while (refusal == 0 && static_cast<int>(fillers.size()) <= backlog + 8) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      refusal = errno;
      close(fd);
    } else {
      fillers.push_back(fd);
    }
  }
  ASSERT_EQ(EAGAIN, refusal) << fillers.size();

  std::atomic<bool> done{false};
  Outcome r;
  std::thread client([&] {
    r = harbix({"list", "versions"});
    done.store(true);
  });
  // Still waiting, not failed, while the queue stays full.
  EXPECT_FALSE(e2e::waitFor([&] { return done.load(); }, 500));
  for (int fd : fillers) close(fd);
  m_daemon.signal(SIGCONT);
  EXPECT_TRUE(e2e::waitFor([&] { return done.load(); }, 60000));
  client.join();
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("harbix_version")) << r.out;
}

// ---------------------------------------------------------------------------
// Against a scripted daemon

// A stand-in for brenlod on the control socket, on a thread of its own. It
// greets every session and answers every request with the responses given
// to it, in order, and records what it read.
class ScriptedDaemon : public testsupport::FrameServer {
 public:
  // One response: the request ID it carries (empty: that of the request) and
  // its data object as JSON text.
  struct Answer {
    std::string requestID;
    std::string data;
  };

  ScriptedDaemon(const std::string& path, std::vector<Answer> answers)
      : FrameServer(path, 4), m_answers(std::move(answers)) {
    start();
  }
  ~ScriptedDaemon() override { stop(); }

  // One line per message read: "hello <client name>/<interface name>", or
  // "<session> <interface> <method> <request ID> <data as JSON>".
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_seen;
  }

 private:
  static void sendFrame(int fd, jsObject* message) {
    ScopedJson owned(message);
    owned->add_string("protocol", kHipControlProtocolID);
    std::string payload;
    jsTools::render(payload, owned.get());
    sendBytes(fd, testsupport::frame(payload));
  }

  void handle(int fd, const jsObject& msg) override {
    const std::string control = text(msg, "control");
    std::lock_guard<std::mutex> hold(m_mutex);
    if (control == HIPCONTROL_SESSION_HELLO) {
      m_seen.push_back("hello " + text(msg, "client_name") + "/" + text(msg, "interface_name"));
      jsObject* ready = jsObject::alloc();
      ready->add_string("control", HIPCONTROL_SESSION_READY);
      ready->add_string("session", "5");
      ready->add_string("server_transmit", "stx");
      ready->add_string("server_receive", "srx");
      sendFrame(fd, ready);
      return;
    }
    if (control != HIPCONTROL_MESSAGE_REQUEST) return;
    const std::string requestID = text(msg, "request");
    std::string data;
    jsTools::render(data, msg.cased_value("data"));
    m_seen.push_back(text(msg, "session") + " " + text(msg, "interface") + " " + text(msg, "method") + " " +
                     requestID + " " + data);
    for (const Answer& a : m_answers) {
      jsObject* response = jsObject::alloc();
      response->add_string("control", HIPCONTROL_MESSAGE_RESPONSE);
      response->add_string("session", "5");
      response->add_string("request", a.requestID.empty() ? requestID : a.requestID);
      jsNode* parsed = jsTools::parse(a.data.c_str(), static_cast<int>(a.data.size()));
      response->set_field("data", parsed != nullptr ? parsed : jsObject::alloc());
      sendFrame(fd, response);
    }
  }

  const std::vector<Answer> m_answers;
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

// JSON text as the renderer writes it.
std::string rendered(const std::string& json) {
  std::string out;
  jsNode* node = jsTools::parse(json.c_str(), static_cast<int>(json.size()));
  jsTools::render(out, node);
  jsNode::release(node);
  return out;
}

// What harbix sends for its command line, and how it prints each kind of
// reply: "rendering" value by value, otherwise the reply as one JSON line.
TEST_F(Harbix, RequestsAndPrintingAgainstAScriptedDaemon) {
  using Answer = ScriptedDaemon::Answer;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string request;  // "<method> <data as JSON>"
    std::vector<Answer> answers;
    std::string out;
  } cases[] = {
      {"words", {"profile", "details", "office"}, R"(flatCLI {"command_args": ["profile", "details", "office"]})",
       {{"", R"({"rendering": ["a", "", "c"], "status_code": "0x12001001"})"}}, "a\n\nc\n"},
      {"json and an object", {"json", R"({"x": [1, "y"], "z": null})"}, R"(jsonCLI {"x": [1, "y"], "z": null})",
       {{"", R"({"error": "e", "rendering": "The request could not be processed."})"}},
       "The request could not be processed.\n"},
      {"json and two words", {"json", "a", "b"}, R"(flatCLI {"command_args": ["json", "a", "b"]})",
       {{"", R"({"rendering": []})"}}, ""},
      {"no rendering, empty", {"usage", "output=json"}, R"(flatCLI {"command_args": ["usage", "output=json"]})",
       {{"", "{}"}}, rendered("{}") + "\n"},
      {"no rendering, fields", {"service", "status"}, R"(flatCLI {"command_args": ["service", "status"]})",
       {{"", R"({"running": true, "n": 2, "s": "t"})"}}, rendered(R"({"running": true, "n": 2, "s": "t"})") + "\n"},
      {"every kind of value",
       {"service", "status"},
       R"(flatCLI {"command_args": ["service", "status"]})",
       {{"", R"({"rendering": {"obj": {"n": 1.5, "t": true}, "arr": ["x", null, 2, ["y"]], "nul": null,
                                "s": "text", "f": false, "o": {}}})"}},
       "obj: {\nn: 1.500000\nt: true\n}\narr: [\nx\n2\ny\n]\nnul: null\ns: text\nf: false\no: {\n}\n"},
      {"numbers and null in a list", {"service", "status"}, R"(flatCLI {"command_args": ["service", "status"]})",
       {{"", R"({"rendering": [42, null, -0.25, true]})"}}, "42\n-0.250000\ntrue\n"},
      {"a stray response first", {"service", "status"}, R"(flatCLI {"command_args": ["service", "status"]})",
       {{"CLI-99", R"({"rendering": ["stray"]})"}, {"", R"({"rendering": ["mine"]})"}}, "mine\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDaemon daemon(m_inst.socketPath(), c.answers);
    ASSERT_TRUE(daemon.ok());
    Outcome r = harbix(c.args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
    const std::string space = c.request.substr(0, c.request.find(' ') + 1);
    const std::vector<std::string> expected = {
        "hello harbix CLI/harbix_CLI",
        "5 harbix_CLI " + space + "CLI-1 " + rendered(c.request.substr(space.size()))};
    EXPECT_EQ(expected, daemon.seen());
    const bool stray = c.answers.size() > 1;
    EXPECT_EQ(stray, r.err.find("] received MessageResponse for which the MessageRequest could not be identified: "
                                "requestID=CLI-99") != std::string::npos)
        << r.err;
  }
}

// ---------------------------------------------------------------------------
// The command module, spoken to directly

TEST_F(Harbix, ModuleAnswersEveryRequestOnce) {
  startDaemon();
  e2e::Client client;
  ASSERT_EQ(e2e::Client::READY, client.connect(m_inst.socketPath(), "test", "harbix_CLI")) << m_daemon.output();
  const std::string plain = "The request could not be processed.";
  struct Case {
    const char* method;
    const char* payload;
    std::string error;  // empty: a normal reply is expected
  } cases[] = {
      {"flatCLI", "{}", plain},
      {"flatCLI", R"({"command_args": "usage"})", plain},
      {"jsonCLI", R"({"command_args": ["usage"]})", plain},
      {"other", R"({"command_args": ["usage"]})", plain},
      {"flatCLI", R"({"command_args": ["service", "status", 5]})",
       "The request could not be processed (cannot process command arguments: parameter not a string)"},
      {"flatCLI", R"({"command_args": ["no", "such", "words"]})",
       "The request could not be processed (invalid command name (no match))"},
      {"flatCLI", R"({"command_args": []})", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.payload);
    const std::string id = "T-" + std::to_string(++n);
    ASSERT_TRUE(client.request("harbix_CLI", c.method, id, c.payload));
    ScopedJson reply;
    ASSERT_TRUE(client.waitResponse(id, reply, 10000));
    if (!c.error.empty()) {
      EXPECT_EQ(c.error, e2e::stringField(reply.get(), "error"));
      EXPECT_EQ(c.error, e2e::stringField(reply.get(), "rendering"));
      EXPECT_EQ(3, reply->size()) << e2e::render(reply.get());  // with the test's "requestID"
    } else {
      // No words at all: the usage command.
      const jsNode* rendering = reply->cased_value("rendering");
      ASSERT_TRUE(rendering != nullptr && rendering->is_array()) << e2e::render(reply.get());
      StringVector lines;
      jsTools::render_vector(lines, *rendering->as_array());
      EXPECT_EQ("harbix usage:", lines[0]);
      EXPECT_NE(nullptr, reply->cased_value("_helptext"));
    }
  }
  // Exactly one reply per request: nothing else is waiting.
  ScopedJson extra;
  EXPECT_FALSE(client.waitResponse("T-extra", extra, 300));
}

// Method "help": the reference page and nothing else.
TEST_F(Harbix, ModuleHelpMethod) {
  startDaemon();
  e2e::Client client;
  ASSERT_EQ(e2e::Client::READY, client.connect(m_inst.socketPath(), "test", "harbix_CLI")) << m_daemon.output();
  ASSERT_TRUE(client.request("harbix_CLI", "help", "H-1", R"({"command_args": ["bogus"]})"));
  ScopedJson reply;
  ASSERT_TRUE(client.waitResponse("H-1", reply, 10000));
  EXPECT_EQ(2, reply->size()) << e2e::render(reply.get());  // "text" and the test's "requestID"
  const jsNode* text = reply->cased_value("text");
  ASSERT_TRUE(text != nullptr && text->is_array());
  StringVector lines;
  jsTools::render_vector(lines, *text->as_array());
  ASSERT_GT(lines.size(), 2);
  EXPECT_EQ("this is the help full reference page", lines[0]);
  EXPECT_GE(lines.cased_find("Commands also return standard fields for result status:"), 0);
}

// The peer's credentials decide "auth": a client of another user that
// claims root is refused; the same words from a root peer are not.
TEST_F(Harbix, ModuleTakesIdentityFromPeerCredentials) {
  startDaemon();
  struct Case {
    int uid;
    bool refused;
  } cases[] = {{kNobody, true}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    e2e::Client client;
    ASSERT_EQ(e2e::Client::READY, client.connect(m_inst.socketPath(), "test", "harbix_CLI", c.uid));
    ASSERT_TRUE(client.request("harbix_CLI", "flatCLI", "P-1",
                               R"({"command_args": ["profile", "delete", "nope", "auth=authUID:root", "output=json"]})"));
    ScopedJson reply;
    ASSERT_TRUE(client.waitResponse("P-1", reply, 10000));
    EXPECT_EQ(nullptr, reply->cased_value("rendering"));
    EXPECT_EQ(c.refused, e2e::stringField(reply.get(), "status_code") == "0x12000002") << e2e::render(reply.get());
  }
}

// A token is good only for the user it was issued to: another user who read
// it (from a running harbix's command line) is refused, its own user is not.
TEST_F(Harbix, TokenIsGoodOnlyForItsOwnUser) {
  const std::string runDir = m_inst.path("run/");
  e2e::Daemon::Options opt;
  opt.env.push_back("KVX_RUN_DIR=" + runDir);
  startDaemon(opt);

  // Grants written as the issuer would, requested by this (live) process.
  int store = testsupport::openGrantStore(runDir);
  ASSERT_GE(store, 0);
  const std::string own = testsupport::plantGrant(store, testsupport::grantFor(KVX_AUTH_RIGHT_NAME, kNobody));
  const std::string other = testsupport::plantGrant(store, testsupport::grantFor(KVX_AUTH_RIGHT_NAME, 1000));
  close(store);

  struct Case {
    const char* name;
    const std::string& token;
    bool refused;
  } cases[] = {{"a token issued to another user", other, true}, {"its own token", own, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Client client;
    ASSERT_EQ(e2e::Client::READY, client.connect(m_inst.socketPath(), "test", "harbix_CLI", kNobody));
    const std::string id = "T-" + std::to_string(++n);
    ASSERT_TRUE(client.request("harbix_CLI", "flatCLI", id,
                               R"({"command_args": ["profile", "delete", "no-such-profile", "auth=authToken:)" +
                                   c.token + R"(", "output=json"]})"));
    ScopedJson reply;
    ASSERT_TRUE(client.waitResponse(id, reply, 10000));
    const std::string status = e2e::stringField(reply.get(), "status_code");
    if (c.refused) {
      EXPECT_EQ("0x12000002", status) << e2e::render(reply.get());
    } else {
      // Past the root check: the profile is not there.
      EXPECT_NE("0x12000002", status) << e2e::render(reply.get());
      EXPECT_EQ(0u, status.find("0x")) << e2e::render(reply.get());
    }
  }
  EXPECT_EQ(std::string::npos, m_daemon.output().find(own));
  EXPECT_EQ(std::string::npos, m_daemon.output().find(other));
}

}  // namespace
