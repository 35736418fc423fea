// The notification client and the hipduser_ interface against a scripted
// server: a thread in the test that listens on the control socket of a
// temporary installation folder (KVX_INSTALL_DIR), answers the handshake,
// records what the client sends and pushes the requests each test scripts.
#include "HipdUserClient.h"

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
class HipdUserClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collector().clear();
    char buf[] = "/tmp/kvx-hu-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(buf));
    m_top = buf;
    ASSERT_EQ(0, mkdir((m_top + "/Resources").c_str(), 0755));
    setenv("KVX_INSTALL_DIR", (m_top + "/").c_str(), 1);
  }
  void TearDown() override { FileUtils::removeRecursively(m_top); }

  std::string socketPath() const { return m_top + "/Resources/brenlod.socket"; }

  // A started client connected to server.
  HipdUserClient* connected(ScriptedServer& server) {
    HipdUserClient* client = hipduser_connect();
    EXPECT_NE(nullptr, client);
    EXPECT_TRUE(waitFor([&] { return server.hellos().size() == 1; }, 5000));
    return client;
  }

  std::string m_top;
};

struct ClientDeleter {
  void operator()(HipdUserClient* c) const { delete c; }
};
using ClientPtr = std::unique_ptr<HipdUserClient, ClientDeleter>;

TEST_F(HipdUserClientTest, HandshakeNamesTheClientAndAnnouncesTheConnection) {
  ScriptedServer server(socketPath());
  ASSERT_TRUE(server.listening());
  testing::internal::CaptureStdout();
  ClientPtr client(connected(server));
  ASSERT_TRUE(waitFor([&] { return server.openConnections() == 1; }, 2000));
  client.reset();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::vector<std::string>{"hipd user/hipd_user"}, server.hellos());
  EXPECT_NE(std::string::npos, out.find("established hipd_user domain socket connection\n"));
}

TEST_F(HipdUserClientTest, NoticesAreKeptInArrivalOrderAndInvalidOnesDropped) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  struct Case {
    const char* payload;
    bool kept;
  } cases[] = {
      {R"({"category_name": "info", "message_text": "first"})", true},
      {R"({"category_name": "info", "message_text": ""})", false},
      {R"({"message_text": "no category"})", false},
      {R"({"category_name": "info"})", false},
      {R"({"category_name": 7, "message_text": "number category"})", false},
      {R"({})", false},
      {R"({"category_name": "warn", "message_text": "second", "authRequestID": "x"})", true},
  };
  for (const Case& c : cases) server.push("hipd_user", "push_message", c.payload);
  server.push("hipd_user", "push_message", R"({"category_name": "end", "message_text": "third"})");
  ASSERT_TRUE(waitFor([&] { return collector().contains("\"third\""); }, 5000));
  EXPECT_TRUE(collector().contains("onPushMessageRequest: invalid incoming payload"));

  // Texts handed out stay put while later notices arrive.
  const char* firstCategory = hipduser_pushed_message_category(client.get());
  const char* firstText = hipduser_pushed_message_content(client.get());
  ASSERT_NE(nullptr, firstText);
  for (int i = 0; i < 40; ++i)
    server.push("hipd_user", "push_message", R"({"category_name": "bulk", "message_text": "more"})");
  server.push("hipd_user", "push_message", R"({"category_name": "bulk", "message_text": "last-of-bulk"})");
  ASSERT_TRUE(waitFor([&] { return collector().contains("last-of-bulk"); }, 5000));
  EXPECT_EQ(firstCategory, hipduser_pushed_message_category(client.get()));
  EXPECT_STREQ("first", firstText);

  std::vector<std::string> got;
  while (hipduser_has_pushed_message(client.get())) {
    got.push_back(std::string(hipduser_pushed_message_category(client.get())) + ":" +
                  hipduser_pushed_message_content(client.get()));
    hipduser_remove_first_pushed_message(client.get());
  }
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ("info:first", got[0]);
  EXPECT_EQ("warn:second", got[1]);
  EXPECT_EQ("end:third", got[2]);
  EXPECT_EQ(nullptr, hipduser_pushed_message_category(client.get()));
  EXPECT_EQ(nullptr, hipduser_pushed_message_content(client.get()));
  hipduser_remove_first_pushed_message(client.get());  // nothing to remove: harmless
  // No request on hipd_user is ever answered.
  EXPECT_TRUE(server.responses().empty());
}

TEST_F(HipdUserClientTest, SignInFlagsFollowRequestsResultsAndLocalCalls) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  HipdUserClient* c = client.get();
  // Each step is either a request from brenlod or a local call, then the
  // flags expected afterwards.
  struct Step {
    const char* method;   // request method, or null for the local call
    const char* payload;  // request payload
    std::function<void()> local;
    bool requested, authorized;
  } steps[] = {
      {"request_user_auth", R"({"authRequestID": "1", "isRequested": true})", nullptr, true, false},
      {"user_auth_results", R"({"authRequestID": "1", "isAuthorized": false})", nullptr, true, false},
      {"user_auth_results", R"({"authRequestID": "1", "isAuthorized": true})", nullptr, false, true},
      {"request_user_auth", R"({"isRequested": true})", nullptr, true, false},
      {nullptr, nullptr, [c] { hipduser_set_user_auth_authorized(c, true); }, false, true},
      {nullptr, nullptr, [c] { hipduser_set_auth_request(c, true); }, true, false},
      {nullptr, nullptr, [c] { hipduser_set_user_auth_authorized(c, false); }, true, false},
      {"user_auth_results", R"({"isAuthorized": "true"})", nullptr, true, false},
      {"request_user_auth", R"({"authRequestID": "2"})", nullptr, false, false},
      {"request_user_auth", R"({"isRequested": 1})", nullptr, false, false},
      {"user_auth_results", R"({"isAuthorized": true})", nullptr, false, true},
      {"request_user_auth", R"({"isRequested": false})", nullptr, false, false},
      {nullptr, nullptr, [c] { hipduser_set_auth_request(c, false); }, false, false},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    if (s.method != nullptr) {
      server.push("hipd_user", s.method, s.payload);
      // A notice pushed behind the request is handled after it.
      server.push("hipd_user", "push_message", R"({"category_name": "sync", "message_text": "sync"})");
      ASSERT_TRUE(waitFor([&] { return hipduser_has_pushed_message(c); }, 5000));
      hipduser_remove_first_pushed_message(c);
    } else {
      s.local();
    }
    EXPECT_EQ(s.requested, hipduser_is_user_auth_requested(c));
    EXPECT_EQ(s.authorized, hipduser_is_user_auth_authorized(c));
  }
}

TEST_F(HipdUserClientTest, RequestsForAnotherInterfaceOrMethodAreIgnored) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  struct Case {
    const char* interface;
    const char* method;
    const char* warning;
  } cases[] = {
      {"hipd_helpers", "push_message", "interface=hipd_helpers"},
      {"hipd_user", "user_auth_credentials", "method=user_auth_credentials"},
      {"hipd_user", "Push_Message", "method=Push_Message"},
  };
  for (const Case& c : cases) {
    server.push("hipd_user", c.method, R"({"category_name": "a", "message_text": "b", "isRequested": true})",
                c.interface);
    EXPECT_TRUE(waitFor([&] { return collector().contains(c.warning); }, 5000)) << c.warning;
  }
  EXPECT_TRUE(collector().contains("HipdUserClient received incorrect request"));
  EXPECT_FALSE(hipduser_has_pushed_message(client.get()));
  EXPECT_FALSE(hipduser_is_user_auth_requested(client.get()));
  EXPECT_TRUE(server.responses().empty());
}

TEST_F(HipdUserClientTest, CredentialsAreSentOnTheSessionWithTaggedIDs) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  set_default_loglevel(KVX_LOGLEVEL_TRACE);
  EXPECT_TRUE(hipduser_provide_user_auth_creds(client.get(), "alice", "MIIB-envelope-secret"));
  EXPECT_TRUE(hipduser_provide_user_auth_creds(client.get(), nullptr, nullptr));
  set_default_loglevel(KVX_LOGLEVEL_INFO);

  std::vector<Seen> seen = server.requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("S1", seen[0].session);
  EXPECT_EQ("hipd_user", seen[0].interface);
  EXPECT_EQ("user_auth_credentials", seen[0].method);
  EXPECT_EQ("HIPDUSER-CLI-1", seen[0].requestID);
  EXPECT_EQ(R"({ "username":"alice", "password":"MIIB-envelope-secret" })", seen[0].payload);
  EXPECT_EQ("HIPDUSER-CLI-2", seen[1].requestID);
  EXPECT_EQ(R"({ "username":"", "password":"" })", seen[1].payload);
  // Not even at TRACE does a log line show the password.
  EXPECT_FALSE(collector().contains("MIIB-envelope-secret"));
  EXPECT_TRUE(collector().contains("<redacted>"));
}

TEST_F(HipdUserClientTest, ReconnectsAfterTheServerRestartsAndSendsWhatWasQueued) {
  ClientPtr client;
  {
    ScriptedServer first(socketPath());
    client.reset(connected(first));
  }
  // brenlod gone: credentials wait in the queue until it is back.
  std::atomic<int> result{-1};
  std::thread sender([&] { result = hipduser_provide_user_auth_creds(client.get(), "bob", "pw") ? 1 : 0; });
  usleep(300000);
  EXPECT_EQ(-1, result.load());
  ScriptedServer second(socketPath());
  bool done = waitFor([&] { return result.load() != -1; }, 10000);
  sender.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(1, result.load());
  ASSERT_EQ(1u, second.hellos().size());
  ASSERT_EQ(1u, second.requests().size());
  EXPECT_EQ("S1", second.requests()[0].session);
  EXPECT_EQ("HIPDUSER-CLI-1", second.requests()[0].requestID);
  EXPECT_TRUE(collector().contains("HipdUserClient cannot proceed, try reconnecting"));

  // A connection the server drops is made again at once.
  second.dropConnections();
  ASSERT_TRUE(waitFor([&] { return second.hellos().size() == 2; }, 5000));
  second.push("hipd_user", "push_message", R"({"category_name": "c", "message_text": "after"})");
  ASSERT_TRUE(waitFor([&] { return hipduser_has_pushed_message(client.get()); }, 5000));
  EXPECT_STREQ("after", hipduser_pushed_message_content(client.get()));
}

// A request brenlod closes the connection on (a frame above its 1 MiB limit)
// is sent again once after reconnecting and then dropped; it must not hold
// up the requests queued behind it.
TEST_F(HipdUserClientTest, ARequestBrenlodRefusesIsDroppedAndLaterOnesStillGoOut) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  std::atomic<int> big{-1};
  std::thread oversize([&] {
    big = client->provide_user_auth_creds("u", std::string(2 << 20, 'x').c_str()) ? 1 : 0;
  });
  // The first failed send made the client connect again.
  ASSERT_TRUE(waitFor([&] { return server.hellos().size() >= 2; }, 10000));
  long long start = get_monotonic_time();
  EXPECT_TRUE(hipduser_provide_user_auth_creds(client.get(), "alice", "small"));
  EXPECT_LT(get_monotonic_time() - start, 10000000);
  EXPECT_TRUE(waitFor(
      [&] { return collector().contains("control-client dropping request that could not be sent"); }, 5000));
  std::vector<Seen> seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(R"({ "username":"alice", "password":"small" })", seen[0].payload);
  // The reconnecting has stopped: the first connection and at most two more.
  usleep(300000);
  EXPECT_LE(server.hellos().size(), 3u);
  EXPECT_EQ(1, server.openConnections());
  client->begin_shutdown();
  oversize.join();
  EXPECT_EQ(0, big.load());
}

// hipduser_disconnect from other threads while the client's thread reads and
// sends on the connection: run under AddressSanitizer, a connection freed
// under the running thread is caught here.
TEST_F(HipdUserClientTest, DisconnectWhileTheThreadRunsIsSafeAndReconnects) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop) {
      server.push("hipd_user", "push_message", R"({"category_name": "c", "message_text": "t"})");
      usleep(1000);
    }
  });
  std::thread creds([&] {
    while (!stop) hipduser_provide_user_auth_creds(client.get(), "u", "p");
  });
  const long long end = get_monotonic_time() + 1000000;
  while (get_monotonic_time() < end) {
    hipduser_disconnect(client.get());
    usleep(200);
  }
  stop = true;
  pusher.join();
  // The last disconnect is carried out at the thread's next round: wait for
  // the reconnecting to settle (no new hello for three rounds).
  size_t hellos = 0;
  long long quietSince = get_monotonic_time();
  EXPECT_TRUE(waitFor(
      [&] {
        size_t now = server.hellos().size();
        if (now != hellos) {
          hellos = now;
          quietSince = get_monotonic_time();
        }
        return server.openConnections() == 1 && get_monotonic_time() - quietSince > 150000;
      },
      5000));
  EXPECT_GE(server.hellos().size(), 2u);
  // Still working after all that.
  while (hipduser_has_pushed_message(client.get())) hipduser_remove_first_pushed_message(client.get());
  server.push("hipd_user", "request_user_auth", R"({"isRequested": true})");
  EXPECT_TRUE(waitFor([&] { return hipduser_is_user_auth_requested(client.get()); }, 5000));
  // A credentials call whose response a disconnect threw away would wait
  // its full 30 s; the shutdown ends that wait.
  client->begin_shutdown();
  creds.join();
}

TEST_F(HipdUserClientTest, ShutdownIsPromptWhileTheServerIsUnreachable) {
  HipdUserClient* client = hipduser_connect();
  ASSERT_NE(nullptr, client);
  usleep(100000);
  // A request waiting for brenlod gives up once the client shuts down.
  std::atomic<int> result{-1};
  std::thread sender([&] { result = client->provide_user_auth_creds("u", "p") ? 1 : 0; });
  usleep(100000);
  long long start = get_monotonic_time();
  client->begin_shutdown();
  sender.join();
  delete client;
  EXPECT_EQ(0, result.load());
  EXPECT_LT(get_monotonic_time() - start, 2000000);
}

TEST(HipdUserClientNull, EveryFunctionToleratesANullClient) {
  hipduser_set_auth_request(nullptr, true);
  hipduser_set_user_auth_authorized(nullptr, true);
  hipduser_remove_first_pushed_message(nullptr);
  hipduser_disconnect(nullptr);
  EXPECT_FALSE(hipduser_is_user_auth_requested(nullptr));
  EXPECT_FALSE(hipduser_is_user_auth_authorized(nullptr));
  EXPECT_FALSE(hipduser_has_pushed_message(nullptr));
  EXPECT_EQ(nullptr, hipduser_pushed_message_category(nullptr));
  EXPECT_EQ(nullptr, hipduser_pushed_message_content(nullptr));
  EXPECT_FALSE(hipduser_provide_user_auth_creds(nullptr, "u", "p"));
}

}  // namespace
