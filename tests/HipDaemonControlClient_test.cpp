// The HIP-daemon client against a scripted server: a thread in the test that
// listens on the control socket of a temporary installation folder
// (KVX_INSTALL_DIR), answers the handshake, answers the client's requests as
// each test scripts and sends the requests brenlod would send on
// "hipd_helpers".
#include "HipDaemonControlClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TimeUtils.h"
#include "support/LogCapture.h"
#include "support/ScriptedServer.h"
#include "support/Wait.h"

namespace {

using testsupport::InstallFolderTest;
using testsupport::ScriptedServer;
using testsupport::Seen;
using testsupport::waitFor;

// One capture serves the whole process, so a line logged by one test would still be found by the
// next. SetUp() clears it for that reason, and tests that repeat a check clear it again in
// between.
testsupport::LineCapture& collector() { return testsupport::lineCapture(); }

// The user's credentials as the daemon's delegate received them.
class RecordingDelegate : public HipDaemonControlClient::Delegate {
 public:
  struct Call {
    std::string authRequestID, username, password;
    bool flag;
  };
  void onUserAuthCredentials(const std::string& authRequestID, const std::string& username,
                             const std::string& password, bool flag) override {
    // Callbacks can arrive while the test body is polling calls(), so writing and reading share
    // this lock.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_calls.push_back({authRequestID, username, password, flag});
  }
  // Returns a copy taken under the lock, so a caller can walk the result while further callbacks
  // still append to m_calls.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_calls;
  }

 private:
  std::mutex m_mutex;
  std::vector<Call> m_calls;
};

// Each test with a temporary installation folder for the server's socket.
class HipDaemonControlClientTest : public InstallFolderTest {
 protected:
  void SetUp() override {
    // Checks use contains() over everything captured so far. A leftover line would let them pass
    // without the client having logged anything.
    collector().clear();
    InstallFolderTest::SetUp();
  }

  // Starts client and waits for its hello on server.
  void connect(HipDaemonControlClient& client, ScriptedServer& server, size_t hellos = 1) {
    ASSERT_TRUE(client.startup());
    // The count must match exactly and covers the whole life of the server object. With a server
    // that has already greeted one client, pass hellos = 2.
    ASSERT_TRUE(waitFor([&] { return server.hellos().size() == hellos; }, 5000));
    ASSERT_TRUE(waitFor([&] { return server.openConnections() == 1; }, 5000));
  }

  // The response to requestID, or "<none>" once the response to a later
  // marker request arrived without it (responses come in order).
  std::string responseTo(ScriptedServer& server, const std::string& requestID) {
    // Static, so the number goes on rising across tests and a marker ID never repeats within the
    // process.
    static int markers = 0;
    std::string marker = "MARK-" + std::to_string(++markers);
    // An empty write_log is answered but logs no "external log" line, so markers can be sent
    // freely without upsetting tests that count those lines.
    server.push("hipd_helpers", "write_log", "{}", "", marker);
    bool seen = waitFor(
        [&] {
          for (const Seen& r : server.responses())
            if (r.requestID == marker) return true;
          return false;
        },
        5000);
    if (!seen) return "<marker lost>";
    for (const Seen& r : server.responses())
      if (r.requestID == requestID) return r.payload;
    return "<none>";
  }
};

TEST_F(HipDaemonControlClientTest, HandshakeAndLifeCycle) {
  ScriptedServer server(socketPath());
  RecordingDelegate delegate;
  HipDaemonControlClient client(delegate);
  EXPECT_FALSE(client.is_running());
  connect(client, server);
  EXPECT_FALSE(client.startup());  // once only
  EXPECT_TRUE(client.is_running());
  // The hello carries the client's name and its interface joined by a slash, and comparing the
  // whole vector also proves that it was sent once.
  EXPECT_EQ(std::vector<std::string>{"kvx-hipd client/hipd_helpers"}, server.hellos());
  EXPECT_TRUE(waitFor([] { return collector().contains("established control-client domain socket connection"); }, 5000));
  client.begin_shutdown();
  // begin_shutdown() asks for the end, and the client's own work stops a little later, hence the
  // polling before finish_shutdown().
  EXPECT_TRUE(waitFor([&] { return !client.is_running(); }, 2000));
  client.finish_shutdown(0);

  // Shut down before it ever ran: never running, and it cannot start later.
  HipDaemonControlClient unused(delegate);
  unused.begin_shutdown();
  EXPECT_FALSE(unused.is_running());
  EXPECT_FALSE(unused.startup());
}

// brenlod answers relayed requests with {} or {"error": ...}; a response
// with an "error" or a failing "status_code" is no success.
TEST_F(HipDaemonControlClientTest, OperationsSucceedOnlyOnAResponseReportingNoFailure) {
  ScriptedServer server(socketPath());
  RecordingDelegate delegate;
  HipDaemonControlClient client(delegate);
  connect(client, server);
  // The presence of "error" decides, not its text: {"error": ""} still fails. A status code fails
  // by its value and not just by being nonzero: 1 and "0x00000002" succeed while "0x12000001" does
  // not.
  struct Case {
    const char* reply;
    bool success;
  } cases[] = {
      {"{}", true},
      {R"({"error": "The request could not be processed."})", false},
      {R"({"error": ""})", false},
      {R"({"status_code": "0x12000001"})", false},
      {R"({"status_code": 1})", true},
      {R"({"status_code": "0x00000002", "note": "x"})", true},
  };
  int requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The reply function runs later, when a request arrives at the server, so it captures its own
    // copy of the text.
    std::string reply = c.reply;
    server.setReply([reply](const Seen&) { return reply; });
    // Without this the success lines of an earlier case would still be found in a failing one,
    // where their absence is expected.
    collector().clear();
    EXPECT_EQ(c.success, client.push_message("info", "hello there"));
    EXPECT_EQ(c.success, collector().contains("control-client pushed message: category=info message=hello there"));
    std::string id = "caller's";
    // The ID is an in-out argument. The client replaces the text with its own ID, so the log check
    // below looks for the value as it stands after the call.
    EXPECT_EQ(c.success, client.request_user_auth(id, true));
    EXPECT_EQ(c.success, collector().contains("control-client requested user auth: requestID=" + id));
    std::string resultID = "42";
    EXPECT_EQ(c.success, client.push_user_auth_results(resultID, false));
    // Unlike request_user_auth(), sending results keeps the caller's ID, which has to name the
    // sign-in that was asked for.
    EXPECT_EQ("42", resultID);
    EXPECT_EQ(c.success, collector().contains("control-client sending user auth results: requestID=42"));
    // Refused requests count too, since the refusal comes from the reply and the request has been
    // sent by then. Six cases make 18 requests.
    requests += 3;
  }

  std::vector<Seen> seen = server.requests();
  ASSERT_EQ(static_cast<size_t>(requests), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    // One counter numbers requests of all three methods, starting at 1: the six cases give
    // HIPCLI-1 to HIPCLI-18.
    EXPECT_EQ("HIPCLI-" + std::to_string(i + 1), seen[i].requestID);
    EXPECT_EQ("hipd_helpers", seen[i].interface);
    EXPECT_EQ("S1", seen[i].session);
  }
  // Requests 0 and 2 are the first and third call of the first case. Request 1 carries a
  // time-based ID, so its payload is checked in the next test, where that ID is known.
  EXPECT_EQ("push_message", seen[0].method);
  EXPECT_EQ(R"({ "category_name":"info", "message_text":"hello there" })", seen[0].payload);
  EXPECT_EQ("user_auth_results", seen[2].method);
  EXPECT_EQ(R"({ "authRequestID":"42", "isAuthorized":false })", seen[2].payload);
}

TEST_F(HipDaemonControlClientTest, SignInRequestGetsAFreshTimeBasedID) {
  ScriptedServer server(socketPath());
  RecordingDelegate delegate;
  HipDaemonControlClient client(delegate);
  connect(client, server);
  // Two clock readings around the call bracket the ID, so the test can check a value it can't
  // predict.
  long long before = current_time_usec1970();
  std::string id = "anything";
  ASSERT_TRUE(client.request_user_auth(id, false));
  long long after = current_time_usec1970();
  long long value = 0;
  ASSERT_TRUE(parse_decimal64(value, id)) << id;
  // Parsing alone might accept other spellings of a number. Printing the value back and comparing
  // rules out a leading zero, a sign or blanks.
  EXPECT_EQ(std::to_string(value), id);  // plain digits
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("request_user_auth", server.requests()[0].method);
  EXPECT_EQ(R"({ "authRequestID":")" + id + R"(", "isRequested":false })", server.requests()[0].payload);
  // Missing texts go out as "".
  ASSERT_TRUE(client.push_message(nullptr, nullptr));
  EXPECT_EQ(R"({ "category_name":"", "message_text":"" })", server.requests()[1].payload);
}

TEST_F(HipDaemonControlClientTest, CredentialsReachTheDelegateUnansweredAndUnlogged) {
  ScriptedServer server(socketPath());
  RecordingDelegate delegate;
  HipDaemonControlClient client(delegate);
  connect(client, server);
  // The most talkative level makes the check for leaked passwords below meaningful: messages
  // hidden at INFO are captured as well.
  set_default_loglevel(KVX_LOGLEVEL_TRACE);
  // A field that is missing or not a text reaches the delegate as "". The username 5 arrives empty
  // while the password beside it still gets through.
  struct Case {
    const char* payload;
    const char* id;
    const char* user;
    const char* password;
  } cases[] = {
      {R"({"authRequestID": "userauth", "username": "alice", "password": "s3cret-envelope"})", "userauth", "alice",
       "s3cret-envelope"},
      {R"({"authRequestID": "17", "username": "bob"})", "17", "bob", ""},
      {R"({"username": 5, "password": "other-s3cret"})", "", "", "other-s3cret"},
      {R"({})", "", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    server.push("hipd_helpers", "user_auth_credentials", c.payload, "", "CRED-" + std::to_string(++n));
  }
  ASSERT_TRUE(waitFor([&] { return delegate.calls().size() == 4; }, 5000));
  set_default_loglevel(KVX_LOGLEVEL_INFO);
  std::vector<RecordingDelegate::Call> calls = delegate.calls();
  // Comparing by index also checks that the calls come in the order in which the requests were
  // pushed.
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(cases[i].id, calls[i].authRequestID);
    EXPECT_EQ(cases[i].user, calls[i].username);
    EXPECT_EQ(cases[i].password, calls[i].password);
    EXPECT_TRUE(calls[i].flag);
  }
  EXPECT_EQ("<none>", responseTo(server, "CRED-1"));
  EXPECT_EQ("<none>", responseTo(server, "CRED-4"));
  // This fragment occurs in both passwords, "s3cret-envelope" and "other-s3cret", so one search
  // covers them.
  EXPECT_FALSE(collector().contains("s3cret"));
}

TEST_F(HipDaemonControlClientTest, LogRequestsAreAnsweredFromTheProcessLogSources) {
  ScriptedServer server(socketPath());
  RecordingDelegate delegate;
  HipDaemonControlClient client(delegate);
  connect(client, server);
  BasicLog::Source* control = BasicLog::find_logsource("control");
  ASSERT_NE(nullptr, control);
  BasicLog::Source* test = BasicLog::make_logsource_instance("test");
  test->setOwnLevel(KVX_LOGLEVEL_ERROR);
  StringVector all;
  // Listed after "test" was made, so the expected text includes it. The case that compares against
  // this text runs before the first set_log_levels.
  BasicLog::logsource_instance_list(all);
  std::string everyLogger;
  for (int i = 0; i < all.size(); ++i) {
    BasicLog::Source* s = BasicLog::find_logsource(all[i].c_str());
    kvx_loglevel own = s->getOwnLevel();
    everyLogger += std::string(everyLogger.empty() ? "" : ", ") + "\"" + all[i] + ":" +
                   (own == KVX_LOGLEVEL_DEFAULT ? "DEFAULT" : loglevel_fullname(own)) + "\"";
  }

  // Cases run in order and build on each other. "default" gives the named source KVX_LOGLEVEL_INFO
  // as its own level, not KVX_LOGLEVEL_DEFAULT. A names field holding just commas and blanks
  // changes nothing, while a missing one changes the process default. Without a usable log_level
  // there is no answer.
  struct Case {
    const char* method;
    const char* payload;
    const char* response;  // "<none>" when unanswered
    std::function<bool()> check;
  } cases[] = {
      {"get_log_levels", R"({"names": " control , no-such "})",
       R"({ "loggers":[ "control:DEFAULT", "no-such: no such logger" ] })", nullptr},
      {"get_log_levels", R"({"names": "test,,"})", R"({ "loggers":[ "test:ERROR" ] })", nullptr},
      {"get_log_levels", R"({"names": "  "})", nullptr, nullptr},  // every source, below
      {"set_log_levels", R"({"log_level": "warn", "names": "control"})", "{ }",
       [control] { return control->getOwnLevel() == KVX_LOGLEVEL_WARN; }},
      {"set_log_levels", R"({"log_level": "default", "names": "control, no-such"})", "{ }",
       [control] { return control->getOwnLevel() == KVX_LOGLEVEL_INFO; }},
      {"set_log_levels", R"({"log_level": "debug", "names": " , ,"})", "{ }",
       [control] { return control->getOwnLevel() == KVX_LOGLEVEL_INFO; }},
      {"set_log_levels", R"({"log_level": "error"})", "{ }",
       [] { return get_default_loglevel() == KVX_LOGLEVEL_ERROR; }},
      {"set_log_levels", R"({"log_level": "default"})", "{ }",
       [] { return get_default_loglevel() == KVX_LOGLEVEL_INFO; }},
      {"set_log_levels", R"({"names": "control"})", "<none>", nullptr},
      {"set_log_levels", R"({"log_level": ""})", "<none>", nullptr},
      {"write_log", R"({"text": "note password=hunter2 end"})", "{ }",
       [] { return collector().contains("external log: text=note password=<redacted>"); }},
      {"write_log", R"({"text": "token authToken:ABCDEF0123 \"password\": \"pw-x9\""})", "{ }",
       [] {
         return collector().contains("external log: text=token authToken:<redacted> \"password\": \"<redacted>\"");
       }},
      {"write_log", R"({"text": 5})", "{ }", nullptr},
      {"frobnicate", R"({})", "<none>",
       [] { return collector().contains("HipDaemonControlClient received incorrect request: method=frobnicate"); }},
  };
  control->setOwnLevel(KVX_LOGLEVEL_DEFAULT);
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "CTLD-" + std::to_string(++n);
    SCOPED_TRACE(std::string(c.method) + " " + c.payload);
    server.push("hipd_helpers", c.method, c.payload, "", id);
    std::string got = responseTo(server, id);
    // A null response stands for the full listing, whose text is known only at run time.
    if (c.response != nullptr) {
      EXPECT_EQ(c.response, got);
    } else {
      EXPECT_EQ("{ \"loggers\":[ " + everyLogger + " ] }", got);
    }
    // Calling an empty std::function throws, so cases without a check must be skipped here.
    if (c.check) {
      EXPECT_TRUE(c.check());
    }
  }
  EXPECT_FALSE(collector().contains("hunter2"));
  EXPECT_FALSE(collector().contains("ABCDEF0123"));
  EXPECT_FALSE(collector().contains("pw-x9"));
  // One line for each of the two write_log cases with a text. The case with "text": 5 and the
  // markers from responseTo() add none.
  EXPECT_EQ(2, [&] {
    int lines = 0;
    for (const std::string& l : collector().lines()) lines += l.find("external log") != std::string::npos;
    return lines;
  }());

  // A request naming another interface is not answered either.
  server.push("hipd_helpers", "get_log_levels", "{}", "hipd_user", "CTLD-WRONG");
  EXPECT_EQ("<none>", responseTo(server, "CTLD-WRONG"));
  EXPECT_TRUE(collector().contains("HipDaemonControlClient received incorrect request: interface=hipd_user"));
  // Levels belong to the process and not to the client, so they would carry over into later tests.
  control->setOwnLevel(KVX_LOGLEVEL_DEFAULT);
  test->setOwnLevel(KVX_LOGLEVEL_DEFAULT);
  set_default_loglevel(KVX_LOGLEVEL_INFO);
}

// The HIP daemon ends on SIGINT by shutting its client down: that must not
// wait for brenlod to come back (the 5 s between handshakes included).
TEST_F(HipDaemonControlClientTest, ShutdownIsPromptWhileBrenlodIsUnreachable) {
  RecordingDelegate delegate;
  HipDaemonControlClient client(delegate);
  ASSERT_TRUE(client.startup());
  usleep(300000);  // well inside the nap after the failed handshake
  // -1 means that the call has not returned; 0 and 1 hold its result.
  std::atomic<int> pushed{-1};
  // push_message() blocks until it has an outcome, and here there is no server to give one, so it
  // needs a thread of its own.
  std::thread caller([&] { pushed = client.push_message("c", "t") ? 1 : 0; });
  usleep(100000);
  const long long start = get_monotonic_time();
  client.begin_shutdown();
  bool stopped = waitFor([&] { return !client.is_running(); }, 5000);
  long long took = get_monotonic_time() - start;
  // Shutdown must release the waiting caller with a failure, or this join would hang. It comes
  // before the expectations on the result so that pushed is final.
  caller.join();
  EXPECT_TRUE(stopped);
  // Times are in microseconds. One second is well below the 5 s nap, so a client that slept the
  // nap out would fail here.
  EXPECT_LT(took, 1000000);
  EXPECT_EQ(0, pushed.load());
  EXPECT_LT(get_monotonic_time() - start, 2000000);
}

TEST_F(HipDaemonControlClientTest, ReconnectsAfterBrenlodRestartsAndSendsWhatWasQueued) {
  RecordingDelegate delegate;
  HipDaemonControlClient client(delegate);
  {
    // The inner scope ends the first server while the client is connected, which is the restart
    // seen from the client's side.
    ScriptedServer first(socketPath());
    connect(client, first);
  }
  // Pushing before the client has noticed the loss could hand the message to the old connection,
  // and the test would no longer be about queueing.
  ASSERT_TRUE(waitFor([&] { return collector().contains("HipDaemonControlClient cannot proceed, try reconnecting"); },
                      5000));
  std::atomic<int> pushed{-1};
  std::thread caller([&] { pushed = client.push_message("while", "away") ? 1 : 0; });
  ScriptedServer second(socketPath());
  // The next handshake comes after the 5 s nap.
  bool back = waitFor([&] { return pushed.load() != -1; }, 10000);
  // Joined before the assertion below: leaving the test with a joinable std::thread would end the
  // process.
  caller.join();
  ASSERT_TRUE(back);
  EXPECT_EQ(1, pushed.load());
  EXPECT_EQ(1u, second.hellos().size());
  // Exactly one request: what was queued is sent once, on the new connection and with the session
  // of the new handshake.
  ASSERT_EQ(1u, second.requests().size());
  EXPECT_EQ("push_message", second.requests()[0].method);
  EXPECT_EQ("S1", second.requests()[0].session);
  EXPECT_TRUE(client.is_running());
}

}  // namespace
