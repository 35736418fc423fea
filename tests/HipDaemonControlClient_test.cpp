// The HIP-daemon client against a scripted server: a thread in the test that
// listens on the control socket of a temporary installation folder
// (KVX_INSTALL_DIR), answers the handshake, answers the client's requests as
// each test scripts and sends the requests brenlod would send on
// "hipd_helpers".
#include "HipDaemonControlClient.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BasicLog.h"
#include "FileUtils.h"
#include "HipControlProtocol.h"
#include "TimeUtils.h"
#include "jsParse.h"
#include "jsRender.h"

namespace {

bool waitFor(const std::function<bool()>& pred, long long timeoutMs) {
  const long long end = get_monotonic_time() + timeoutMs * 1000;
  for (;;) {
    if (pred()) return true;
    if (get_monotonic_time() > end) return false;
    usleep(5000);
  }
}

jsObject* parseObject(const std::string& text) {
  jsNode* n = jsTools::parse(text.c_str(), static_cast<int>(text.size()));
  if (n != nullptr && n->is_object()) return n->as_object();
  jsNode::release(n);
  return jsObject::alloc();
}

std::string renderObject(const jsObject* o) {
  std::string out;
  if (o != nullptr) jsTools::render_object(out, *o);
  return out;
}

// Every log line's content, collected on the producing thread.
class LineCollector : public BasicLog::Emitter {
 public:
  void send_one_line(const kvx_loglevel_impl*, const std::string&, const std::string& content) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines.push_back(content);
  }
  const char* emitter_type() const override { return "test collector"; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lines;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines.clear();
  }
  bool contains(const std::string& text) {
    for (const std::string& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

LineCollector& collector() {
  static LineCollector* c = [] {
    LineCollector* made = new LineCollector;
    BasicLog::add_early_emitter(made);
    return made;
  }();
  return *c;
}

// A request or response as the server read it.
struct Seen {
  std::string session;  // the connection's session when it arrived
  std::string interface, method, requestID;
  std::string payload;  // one line of JSON
};

// The server end of the control socket on its own thread, built from the
// library's listener and dispatch. Session IDs are "S1", "S2", ... per
// server. reply decides the answer to each request: a JSON object text, or
// empty for none.
class ScriptedServer : private HipControlReceiver {
 public:
  explicit ScriptedServer(const std::string& path) : m_listener(makeListenerDS(path.c_str())) {
    m_thread = std::thread([this] { run(); });
  }
  ~ScriptedServer() override {
    m_stop = true;
    m_thread.join();
    for (HipControlSender* s : m_conns) delete s;
  }

  bool listening() const { return m_listener.get() != nullptr && m_listener->listeningFD() >= 0; }
  void setReply(std::function<std::string(const Seen&)> reply) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_reply = std::move(reply);
  }
  // Sends a request to every connection whose hello named target; the
  // request names interface (target when empty).
  void push(const std::string& target, const std::string& method, const std::string& payload,
            const std::string& interface = std::string(), const std::string& requestID = "CTLD-1") {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_outgoing.push_back({target, interface.empty() ? target : interface, method, requestID, payload});
  }
  // Closes every connection (the listener stays).
  void dropConnections() { m_drop = true; }

  std::vector<std::string> hellos() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_hellos;
  }
  std::vector<Seen> requests() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_requests;
  }
  std::vector<Seen> responses() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_responses;
  }
  int openConnections() { return m_open.load(); }

 private:
  struct Outgoing {
    std::string target, interface, method, requestID, payload;
  };

  void run() {
    while (!m_stop) {
      std::vector<HipControlSender*> fresh;
      if (m_listener.get() != nullptr) m_listener->accept_connections(fresh, 100);
      m_conns.insert(m_conns.end(), fresh.begin(), fresh.end());
      if (m_drop.exchange(false)) {
        for (HipControlSender* s : m_conns) delete s;
        m_conns.clear();
      }
      for (size_t i = 0; i < m_conns.size();) {
        if (hipcontrol_dispatch(this, m_conns[i]) == -4) {
          delete m_conns[i];
          m_conns.erase(m_conns.begin() + static_cast<long>(i));
          continue;
        }
        ++i;
      }
      std::vector<Outgoing> out;
      {
        std::lock_guard<std::mutex> hold(m_mutex);
        out.swap(m_outgoing);
      }
      for (const Outgoing& o : out) {
        for (HipControlSender* s : m_conns) {
          if (s->interfaceName() != o.target || !s->validSender()) continue;
          ControlMessage::MessageRequest msg;
          msg.interface = o.interface;
          msg.method = o.method;
          msg.request = o.requestID;
          msg.data.take(parseObject(o.payload));
          s->sendMessageRequest(msg);
        }
      }
      m_open = static_cast<int>(m_conns.size());
      usleep(2000);
    }
  }

  void onSessionHello(HipControlSender* sender, const ControlMessage::SessionHello& hello) override {
    std::string session = "S" + std::to_string(++m_sessions);
    sender->setSessionID(session);
    sender->setInterfaceName(hello.interface_name);
    ControlMessage::SessionReady ready;
    ready.session = session;
    ready.server_transmit = "tx";
    ready.server_receive = "rx";
    ready.server_name = "scripted";
    sender->sendSessionReady(ready);
    std::lock_guard<std::mutex> hold(m_mutex);
    m_hellos.push_back(hello.client_name + "/" + hello.interface_name);
  }
  void onMessageRequest(HipControlSender* sender, ControlMessage::MessageRequest& msg) override {
    Seen seen{sender->sessionID(), msg.interface, msg.method, msg.request, renderObject(msg.data.get())};
    std::function<std::string(const Seen&)> reply;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_requests.push_back(seen);
      reply = m_reply;
    }
    std::string answer = reply ? reply(seen) : std::string("{}");
    if (answer.empty()) return;
    ControlMessage::MessageResponse response;
    response.request = msg.request;
    response.data.take(parseObject(answer));
    sender->sendMessageResponse(response);
  }
  void onMessageResponse(HipControlSender* sender, ControlMessage::MessageResponse& msg) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_responses.push_back({sender->sessionID(), "", "", msg.request, renderObject(msg.data.get())});
  }

  ScopedPtr<DomainSocketListener> m_listener;
  std::vector<HipControlSender*> m_conns;  // server thread only
  int m_sessions = 0;                      // server thread only
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_drop{false};
  std::atomic<int> m_open{0};
  std::thread m_thread;
  std::mutex m_mutex;
  std::function<std::string(const Seen&)> m_reply;
  std::vector<Outgoing> m_outgoing;
  std::vector<std::string> m_hellos;
  std::vector<Seen> m_requests;
  std::vector<Seen> m_responses;
};

// A temporary installation folder that KVX_INSTALL_DIR points at.
// The user's credentials as the daemon's delegate received them.
class RecordingDelegate : public HipDaemonControlClient::Delegate {
 public:
  struct Call {
    std::string authRequestID, username, password;
    bool flag;
  };
  void onUserAuthCredentials(const std::string& authRequestID, const std::string& username,
                             const std::string& password, bool flag) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_calls.push_back({authRequestID, username, password, flag});
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_calls;
  }

 private:
  std::mutex m_mutex;
  std::vector<Call> m_calls;
};

class HipDaemonControlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collector().clear();
    char buf[] = "/tmp/kvx-hd-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(buf));
    m_top = buf;
    ASSERT_EQ(0, mkdir((m_top + "/Resources").c_str(), 0755));
    setenv("KVX_INSTALL_DIR", (m_top + "/").c_str(), 1);
  }
  void TearDown() override { FileUtils::removeRecursively(m_top); }

  std::string socketPath() const { return m_top + "/Resources/brenlod.socket"; }

  // Starts client and waits for its hello on server.
  void connect(HipDaemonControlClient& client, ScriptedServer& server, size_t hellos = 1) {
    ASSERT_TRUE(client.startup());
    ASSERT_TRUE(waitFor([&] { return server.hellos().size() == hellos; }, 5000));
    ASSERT_TRUE(waitFor([&] { return server.openConnections() == 1; }, 5000));
  }

  // The response to requestID, or "<none>" once the response to a later
  // marker request arrived without it (responses come in order).
  std::string responseTo(ScriptedServer& server, const std::string& requestID) {
    static int markers = 0;
    std::string marker = "MARK-" + std::to_string(++markers);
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

  std::string m_top;
};

TEST_F(HipDaemonControlClientTest, HandshakeAndLifeCycle) {
  ScriptedServer server(socketPath());
  RecordingDelegate delegate;
  HipDaemonControlClient client(delegate);
  EXPECT_FALSE(client.is_running());
  connect(client, server);
  EXPECT_FALSE(client.startup());  // once only
  EXPECT_TRUE(client.is_running());
  EXPECT_EQ(std::vector<std::string>{"kvx-hipd client/hipd_helpers"}, server.hellos());
  EXPECT_TRUE(waitFor([] { return collector().contains("established control-client domain socket connection"); }, 5000));
  client.begin_shutdown();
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
    std::string reply = c.reply;
    server.setReply([reply](const Seen&) { return reply; });
    collector().clear();
    EXPECT_EQ(c.success, client.push_message("info", "hello there"));
    EXPECT_EQ(c.success, collector().contains("control-client pushed message: category=info message=hello there"));
    std::string id = "caller's";
    EXPECT_EQ(c.success, client.request_user_auth(id, true));
    EXPECT_EQ(c.success, collector().contains("control-client requested user auth: requestID=" + id));
    std::string resultID = "42";
    EXPECT_EQ(c.success, client.push_user_auth_results(resultID, false));
    EXPECT_EQ("42", resultID);
    EXPECT_EQ(c.success, collector().contains("control-client sending user auth results: requestID=42"));
    requests += 3;
  }

  std::vector<Seen> seen = server.requests();
  ASSERT_EQ(static_cast<size_t>(requests), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ("HIPCLI-" + std::to_string(i + 1), seen[i].requestID);
    EXPECT_EQ("hipd_helpers", seen[i].interface);
    EXPECT_EQ("S1", seen[i].session);
  }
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
  long long before = current_time_usec1970();
  std::string id = "anything";
  ASSERT_TRUE(client.request_user_auth(id, false));
  long long after = current_time_usec1970();
  long long value = 0;
  ASSERT_TRUE(parse_decimal64(value, id)) << id;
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
  set_default_loglevel(KVX_LOGLEVEL_TRACE);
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
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(cases[i].id, calls[i].authRequestID);
    EXPECT_EQ(cases[i].user, calls[i].username);
    EXPECT_EQ(cases[i].password, calls[i].password);
    EXPECT_TRUE(calls[i].flag);
  }
  EXPECT_EQ("<none>", responseTo(server, "CRED-1"));
  EXPECT_EQ("<none>", responseTo(server, "CRED-4"));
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
  BasicLog::logsource_instance_list(all);
  std::string everyLogger;
  for (int i = 0; i < all.size(); ++i) {
    BasicLog::Source* s = BasicLog::find_logsource(all[i].c_str());
    kvx_loglevel own = s->getOwnLevel();
    everyLogger += std::string(everyLogger.empty() ? "" : ", ") + "\"" + all[i] + ":" +
                   (own == KVX_LOGLEVEL_DEFAULT ? "DEFAULT" : loglevel_fullname(own)) + "\"";
  }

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
       [] { return collector().contains("external log: text=token <redacted>"); }},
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
    if (c.response != nullptr) {
      EXPECT_EQ(c.response, got);
    } else {
      EXPECT_EQ("{ \"loggers\":[ " + everyLogger + " ] }", got);
    }
    if (c.check) {
      EXPECT_TRUE(c.check());
    }
  }
  EXPECT_FALSE(collector().contains("hunter2"));
  EXPECT_FALSE(collector().contains("ABCDEF0123"));
  EXPECT_FALSE(collector().contains("pw-x9"));
  EXPECT_EQ(2, [&] {
    int lines = 0;
    for (const std::string& l : collector().lines()) lines += l.find("external log") != std::string::npos;
    return lines;
  }());

  // A request naming another interface is not answered either.
  server.push("hipd_helpers", "get_log_levels", "{}", "hipd_user", "CTLD-WRONG");
  EXPECT_EQ("<none>", responseTo(server, "CTLD-WRONG"));
  EXPECT_TRUE(collector().contains("HipDaemonControlClient received incorrect request: interface=hipd_user"));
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
  std::atomic<int> pushed{-1};
  std::thread caller([&] { pushed = client.push_message("c", "t") ? 1 : 0; });
  usleep(100000);
  const long long start = get_monotonic_time();
  client.begin_shutdown();
  bool stopped = waitFor([&] { return !client.is_running(); }, 5000);
  long long took = get_monotonic_time() - start;
  caller.join();
  EXPECT_TRUE(stopped);
  EXPECT_LT(took, 1000000);
  EXPECT_EQ(0, pushed.load());
  EXPECT_LT(get_monotonic_time() - start, 2000000);
}

TEST_F(HipDaemonControlClientTest, ReconnectsAfterBrenlodRestartsAndSendsWhatWasQueued) {
  RecordingDelegate delegate;
  HipDaemonControlClient client(delegate);
  {
    ScriptedServer first(socketPath());
    connect(client, first);
  }
  ASSERT_TRUE(waitFor([&] { return collector().contains("HipDaemonControlClient cannot proceed, try reconnecting"); },
                      5000));
  std::atomic<int> pushed{-1};
  std::thread caller([&] { pushed = client.push_message("while", "away") ? 1 : 0; });
  ScriptedServer second(socketPath());
  // The next handshake comes after the 5 s nap.
  bool back = waitFor([&] { return pushed.load() != -1; }, 10000);
  caller.join();
  ASSERT_TRUE(back);
  EXPECT_EQ(1, pushed.load());
  EXPECT_EQ(1u, second.hellos().size());
  ASSERT_EQ(1u, second.requests().size());
  EXPECT_EQ("push_message", second.requests()[0].method);
  EXPECT_EQ("S1", second.requests()[0].session);
  EXPECT_TRUE(client.is_running());
}

}  // namespace
