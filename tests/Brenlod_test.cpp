// The control daemon's socket server (driven in this process over a real
// socket) and the brenlod program end to end (started against a temporary
// installation folder).
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BasicLog.h"
#include "ControlDaemon.h"
#include "FileUtils.h"
#include "ServiceCore.h"
#include "TimeUtils.h"
#include "jsRender.h"
#include "support/ActorStubs.h"
#include "support/E2E.h"
#include "support/LogCapture.h"

namespace {

using testsupport::StubContext;
using Entry = testsupport::NamedLogEntry;

// Log capture for the in-process server: every entry of the source "control".
testsupport::CaptureEmitter<Entry>& capture() { return testsupport::sourceCapture("control"); }

// A gate that detached work waits at until the test opens it, or lets one
// work of a user through; it records when each work started and ended, with
// its peer's user ID.
class Gate {
 public:
  void pass(long long uid) {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_events.push_back("start " + std::to_string(uid));
    m_cond.notify_all();
    m_cond.wait(hold, [&] {
      return m_open || std::find(m_tickets.begin(), m_tickets.end(), uid) != m_tickets.end();
    });
    if (!m_open) m_tickets.erase(std::find(m_tickets.begin(), m_tickets.end(), uid));
    m_events.push_back("end " + std::to_string(uid));
  }
  void open() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }
  void release(long long uid) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_tickets.push_back(uid);
    m_cond.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_events;
  }
  int started() {
    int n = 0;
    for (const std::string& e : events()) n += e.compare(0, 6, "start ") == 0 ? 1 : 0;
    return n;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;
  std::vector<long long> m_tickets;
  std::vector<std::string> m_events;
};

// A module that records what the server tells it. Its methods:
//   "sync"  : a synchronous request "ask" to peerInterface; replies
//             {"ok": result, "answer": the response payload or null}
//   "queue" : queues "notify" to peerInterface; replies {"queuedID": its ID}
//   "big"   : replies {"blob": 64 KiB of text}
//   "sized" : replies {"blob": the request's "bytes" of text}, or
//             {"refused": true} when that reply cannot be written;
//             "sized-detached" replies the blob from detached work
//   "detach": runs detached work that waits at the gate, then replies
//             {"detached": requestID} ({"inline": true} when not taken);
//             "answer" does the same with work that only answers (droppable),
//             "bundle" with droppable work of the exclusive kind "bundle"
//             ({"refused": "one waits"} when one of its user's waits)
//   other   : replies {"echo": method}
class TestModule : public kxsvc::Actor, public ControlDaemonModule {
 public:
  TestModule(kxsvc::ActorContext& ctx, const std::string& name) : kxsvc::Actor(ctx), m_name(name) {}

  int configProperty(const char*, const char*) override { return kxsvc::CONFIG_UNKNOWN; }
  int configReference(const char*, kxsvc::Actor*) override { return kxsvc::CONFIG_UNKNOWN; }
  bool verifyConfig() override { return true; }
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override {
    return cased_equals(name, CTLD_MODULE_INTERFACE) ? static_cast<ControlDaemonModule*>(this) : nullptr;
  }
  using kxsvc::Actor::findInterface;

  const char* getName() const override { return m_name.c_str(); }
  void closeRequest(HipControlSender*, const std::string& session, const std::string& requestID,
                    const std::string& method) override {
    note("closeRequest " + method + " " + requestID + " " + session);
  }
  void closeSession(HipControlSender*, const ControlMessage::SessionClose& close) override {
    note("closeSession " + close.session);
  }
  bool receiveMessageRequest(HipControlSender* sender, const std::string& method, const std::string& requestID,
                             jsObject& payload) override {
    note("request " + method + " " + requestID);
    ControlMessage::MessageResponse reply;
    reply.session = sender->sessionID();
    reply.request = requestID;
    reply.data.take(jsObject::alloc());
    const jsNode* bytes = payload.cased_value("bytes");
    const size_t size = bytes != nullptr && bytes->is_number() ? static_cast<size_t>(bytes->as_number()->value()) : 0;
    if (method == "detach" || method == "answer" || method == "bundle" || method == "sized-detached") {
      GatedWork* work = new GatedWork(*this, sender->getAuthUID(), requestID, method == "answer" || method == "bundle", size,
                                      method == "bundle" ? "bundle" : nullptr);
      const DetachedWorkRunner::Outcome outcome = server->runDetached(sender, work);
      if (outcome == DetachedWorkRunner::TAKEN) return true;
      delete work;
      if (outcome == DetachedWorkRunner::ONE_WAITS) {
        reply.data->add_string("refused", "one waits");
      } else {
        reply.data->set_field("inline", jsBool::alloc(true));
      }
    } else if (method == "sized") {
      reply.data->add_string("blob", std::string(size, 's'));
      const bool sent = sender->sendMessageResponse(reply);
      note("answered " + requestID);
      if (sent) return true;
      reply.data.take(jsObject::alloc());
      reply.data->set_field("refused", jsBool::alloc(true));
    } else if (method == "sync") {
      ControlMessage::MessageResponse answer;
      std::string id;
      bool ok = server->synchronousRequest(answer, id, peerInterface.c_str(), "ask", nullptr);
      reply.data->set_field("ok", jsBool::alloc(ok));
      reply.data->set_field("answer", answer.data.get() != nullptr ? jsTools::clone(*answer.data.get())
                                                                   : jsNull::alloc());
    } else if (method == "big") {
      reply.data->add_string("blob", std::string(64 * 1024, 'b'));
    } else if (method == "queue") {
      std::string id;
      server->queueRequest(id, peerInterface.c_str(), "notify", nullptr);
      reply.data->add_string("queuedID", id);
    } else {
      reply.data->add_string("echo", method);
    }
    sender->sendMessageResponse(reply);
    return true;
  }
  void receiveMessageResponse(jsObject& payload, const std::string& method, const std::string& requestID) override {
    note("response " + method + " " + requestID + " " + e2e::render(&payload));
  }
  void onRequestSent(const std::string& method, const std::string& requestID, long long) override {
    note("sent " + method + " " + requestID);
  }

  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_notes;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const std::string& s : notes()) n += s.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  bool waitNote(const std::string& prefix, long long timeoutMs) {
    return e2e::waitFor([&] { return count(prefix) > 0; }, timeoutMs);
  }

  ServerProcActor* server = nullptr;
  std::string peerInterface = "peer";
  Gate gate;

 protected:
  bool implAsyncStartup(ScopedLock&) override { return true; }

 private:
  // Waits at the gate on a worker; answers on the server's thread.
  class GatedWork : public DetachedWork {
   public:
    GatedWork(TestModule& module, long long uid, const std::string& requestID, bool droppable, size_t bytes,
              const char* kind)
        : m_module(module), m_uid(uid), m_requestID(requestID), m_droppable(droppable), m_bytes(bytes), m_kind(kind) {}
    void run() override { m_module.gate.pass(m_uid); }
    bool droppable() const override { return m_droppable; }
    const char* exclusiveKind() const override { return m_kind; }
    void finish(HipControlSender* sender) override {
      m_module.note("finish " + m_requestID + (sender == nullptr ? " gone" : ""));
      if (answer(sender, "detached", m_bytes)) m_module.note("answered " + m_requestID);
    }
    void refuse(HipControlSender* sender) override {
      m_module.note("refuse " + m_requestID);
      answer(sender, "refused", 0);
    }

   private:
    // {field: the request ID, "blob": bytes of filler when bytes > 0}.
    bool answer(HipControlSender* sender, const char* field, size_t bytes) {
      if (sender == nullptr) return false;
      ControlMessage::MessageResponse reply;
      reply.session = sender->sessionID();
      reply.request = m_requestID;
      reply.data.take(jsObject::alloc());
      reply.data->add_string(field, m_requestID);
      if (bytes > 0) reply.data->add_string("blob", std::string(bytes, 'd'));
      sender->sendMessageResponse(reply);
      return true;
    }

    TestModule& m_module;
    long long m_uid;
    std::string m_requestID;
    bool m_droppable;
    size_t m_bytes;
    const char* m_kind;
  };

  void note(const std::string& s) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_notes.push_back(s);
  }

  std::string m_name;
  std::mutex m_mutex;
  std::vector<std::string> m_notes;
};

class FixedPolicy : public PeerClaimPolicy {
 public:
  long long supervisedUID() override { return supervised; }
  long long consoleOwnerUID() override { return console; }
  long long supervised = -1;
  long long console = -1;
};

// A server on a temporary socket, ticked by its own thread like a runner
// would, with the modules "test_mod", "peer", "hipd_user" and "hipd_helpers".
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().clear();
    char buf[] = "/tmp/kvx-ctld-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(buf));
    m_dir = buf;
    chmod(m_dir.c_str(), 0755);  // clients connect as other users too
    m_socket = m_dir + "/s.sock";
    m_server = new ServerProcActor(m_serverCtx);
    m_module = new TestModule(m_moduleCtx, "test_mod");
    m_peerModule = new TestModule(m_peerCtx, "peer");
    m_userModule = new TestModule(m_userCtx, CTLD_HIPD_USER);
    m_helpersModule = new TestModule(m_helpersCtx, CTLD_HIPD_HELPERS);
    for (TestModule* m : {m_module, m_peerModule, m_userModule, m_helpersModule}) m->server = m_server;
    m_userModule->peerInterface = CTLD_HIPD_USER;
    ASSERT_EQ(1, m_server->configProperty("server_path", m_socket.c_str()));
    for (TestModule* m : {m_module, m_peerModule, m_userModule, m_helpersModule}) {
      ASSERT_EQ(1, m_server->configReference("modules", m));
    }
    ASSERT_TRUE(m_server->verifyConfig());
    m_server->setClaimPolicy(&m_policy);
    ASSERT_TRUE(m_server->asyncStartup());
    if (!m_autoTick) return;
    m_thread = std::thread([this] {
      m_server->threadStarted();
      while (!m_stop.load()) {
        m_server->threadIncrement();
        usleep(10000);
      }
    });
  }
  void TearDown() override {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_module != nullptr) m_module->gate.open();  // the server waits for work still running
    if (m_server != nullptr) m_server->asyncShutdown();
    delete m_server;
    delete m_module;
    delete m_peerModule;
    delete m_userModule;
    delete m_helpersModule;
    testsupport::removeTree(m_dir);
  }

  // A client with a session on interface (as uid when 0 or more).
  void connect(e2e::Client& c, const std::string& interface, int uid = -1) {
    ASSERT_EQ(e2e::Client::READY, c.connect(m_socket, "test", interface, uid)) << interface;
  }
  // One "harbix_CLI" peer for each of uids, in their order.
  void connectAs(std::vector<std::unique_ptr<e2e::Client>>& peers, const std::vector<int>& uids) {
    for (int uid : uids) {
      peers.emplace_back(new e2e::Client);
      connect(*peers.back(), "harbix_CLI", uid);
    }
  }
  // The requestID a "queue" request on test_mod made.
  std::string queueVia(e2e::Client& c, const std::string& tag) {
    ScopedJson reply;
    EXPECT_TRUE(c.request("test_mod", "queue", tag));
    EXPECT_TRUE(c.waitResponse(tag, reply, 5000));
    return e2e::stringField(reply.get(), "queuedID");
  }

  std::string m_dir;
  std::string m_socket;
  StubContext m_serverCtx{"server", "harbix_server"};
  StubContext m_moduleCtx{"mod", "test_module"};
  StubContext m_peerCtx{"peer_mod", "test_module"};
  StubContext m_userCtx{"user_mod", "test_module"};
  StubContext m_helpersCtx{"helpers_mod", "test_module"};
  FixedPolicy m_policy;
  ServerProcActor* m_server = nullptr;
  TestModule* m_module = nullptr;
  TestModule* m_peerModule = nullptr;
  TestModule* m_userModule = nullptr;
  TestModule* m_helpersModule = nullptr;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  bool m_autoTick = true;  // false: the test ticks the server itself
};

TEST_F(ServerTest, RequestsGoToTheModuleNamedByTheInterface) {
  e2e::Client c;
  connect(c, "harbix_CLI");
  ScopedJson reply;
  ASSERT_TRUE(c.request("test_mod", "hello", "R-1"));
  ASSERT_TRUE(c.waitResponse("R-1", reply, 5000));
  EXPECT_EQ("hello", e2e::stringField(reply.get(), "echo"));

  // Exact names only; no reply, one WARN naming the interface.
  for (const char* iface : {"TEST_MOD", "test_mod ", "nothing"}) {
    capture().clear();
    ASSERT_TRUE(c.request(iface, "hello", "R-2"));
    ASSERT_TRUE(e2e::waitFor(
        [&] { return !capture().find("WARN", "ignoring MessageRequest for unrecognized interface").empty(); }, 5000));
    EXPECT_EQ(iface, capture().find("WARN", "ignoring MessageRequest for unrecognized interface")[0].field("module"));
    EXPECT_FALSE(c.waitResponse("R-2", reply, 300)) << iface;
  }
}

// The daemon's own requests carry "CTLD-" IDs and go to the first peer that
// named the interface; without one they are dropped at once.
TEST_F(ServerTest, OutgoingRequestsAndTheirIDs) {
  e2e::Client cli, first, second;
  connect(cli, "harbix_CLI");

  std::string lost = queueVia(cli, "Q-0");
  EXPECT_EQ("CTLD-1", lost);
  ASSERT_TRUE(e2e::waitFor(
      [] { return !capture().find("WARN", "discarding outgoing request, no connection").empty(); }, 5000));
  EXPECT_EQ("peer", capture().find("WARN", "discarding outgoing request, no connection")[0].field("interface"));

  connect(first, "peer");
  connect(second, "peer");
  // A request dropped earlier is not sent later.
  ScopedJson got;
  std::string id;
  EXPECT_FALSE(first.waitRequest("notify", got, id, 300));

  std::string sent = queueVia(cli, "Q-1");
  EXPECT_EQ("CTLD-2", sent);
  ASSERT_TRUE(first.waitRequest("notify", got, id, 5000));
  EXPECT_EQ(sent, id);
  EXPECT_FALSE(second.waitRequest("notify", got, id, 300));
  EXPECT_TRUE(m_peerModule->waitNote("sent notify " + sent, 5000));
}

// The relay operations: their payloads, and their request IDs: a forwarded
// sign-in request or result keeps the ID of the message that caused it, every
// other request gets one of the daemon's own.
TEST_F(ServerTest, AgentConnectionRequests) {
  e2e::Client app;
  connect(app, CTLD_HIPD_USER);
  EXPECT_FALSE(m_server->push_message("", "text"));
  EXPECT_FALSE(m_server->push_message("info", nullptr));
  EXPECT_TRUE(m_server->push_message("info", "hello"));
  EXPECT_TRUE(m_server->request_user_auth("auth-1", "PEER-7", true));
  EXPECT_TRUE(m_server->send_user_auth_results(nullptr, "", false));

  struct Expect {
    const char* method;
    const char* payload;
    const char* id;  // null: a "CTLD-" ID
  } expects[] = {
      {"push_message", R"({ "category_name":"info", "message_text":"hello" })", nullptr},
      {"request_user_auth", R"({ "authRequestID":"auth-1", "isRequested":true })", "PEER-7"},
      {"user_auth_results", R"({ "authRequestID":"", "isAuthorized":false })", nullptr},
  };
  std::vector<std::string> ids;
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.method);
    ScopedJson got;
    std::string id;
    ASSERT_TRUE(app.waitRequest(e.method, got, id, 5000));
    EXPECT_EQ(e.payload, e2e::render(got.get()));
    if (e.id != nullptr) {
      EXPECT_EQ(e.id, id);
    } else {
      EXPECT_EQ(0u, id.find("CTLD-")) << id;
    }
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.end(), std::unique(ids.begin(), ids.end()));
}

// The requests to kvx-hipd: credentials queued, log requests waited for
// (here from a thread other than the server's, which brings the response in).
TEST_F(ServerTest, AgentConnectionRequestsToHipd) {
  e2e::Client hipd;
  connect(hipd, CTLD_HIPD_HELPERS);
  ScopedJson credentials(jsObject::alloc());
  credentials->add_string("username", "alice");
  credentials->set_field("password", jsNumber::alloc(7));  // not a text: sent empty
  EXPECT_TRUE(m_server->provide_user_auth("userauth", "APP-1", *credentials.get()));
  ScopedJson got;
  std::string id;
  ASSERT_TRUE(hipd.waitRequest("user_auth_credentials", got, id, 5000));
  EXPECT_EQ(R"({ "authRequestID":"userauth", "username":"alice", "password":"" })", e2e::render(got.get()));
  // Forwarded under the application's request ID.
  EXPECT_EQ("APP-1", id);

  StringVector levels;
  std::string levelsID = "CLI-4", refused;
  std::atomic<int> outcome{-1};
  std::thread waiter([&] { outcome.store(m_server->get_log_levels(levels, levelsID, "all", refused) ? 1 : 0); });
  ASSERT_TRUE(hipd.waitRequest("get_log_levels", got, id, 5000));
  EXPECT_EQ(R"({ "names":"all" })", e2e::render(got.get()));
  ASSERT_TRUE(hipd.respond(id, R"({"loggers": ["a", {"name": "b"}, 3]})"));
  waiter.join();
  EXPECT_EQ(1, outcome.load());
  EXPECT_EQ(id, levelsID);
  ASSERT_EQ(3, levels.size());
  EXPECT_EQ("\"a\"", levels[0]);
  EXPECT_EQ("{ \"name\":\"b\" }", levels[1]);
  EXPECT_EQ("3", levels[2]);
  EXPECT_EQ(0, m_helpersModule->count("response "));

  // A response without "loggers" is a failure; write_log only needs one.
  std::string writeID;
  std::thread writer([&] { outcome.store(m_server->write_log(writeID, "line", refused) ? 1 : 0); });
  ASSERT_TRUE(hipd.waitRequest("write_log", got, id, 5000));
  EXPECT_EQ(R"({ "text":"line" })", e2e::render(got.get()));
  ASSERT_TRUE(hipd.respond(id, "{}"));
  writer.join();
  EXPECT_EQ(1, outcome.load());
  levelsID.clear();
  std::thread lister([&] { outcome.store(m_server->get_log_levels(levels, levelsID, "x", refused) ? 1 : 0); });
  ASSERT_TRUE(hipd.waitRequest("get_log_levels", got, id, 5000));
  ASSERT_TRUE(hipd.respond(id, R"({"loggers": "none"})"));
  lister.join();
  EXPECT_EQ(0, outcome.load());

  // Credentials forwarded under an application's ID that equals the
  // daemon's next own one: the request waited for still gets its answer.
  ASSERT_EQ(0u, id.find("CTLD-")) << id;
  const std::string next = "CTLD-" + std::to_string(std::stoll(id.substr(5)) + 1);
  EXPECT_TRUE(m_server->provide_user_auth("userauth", next.c_str(), *credentials.get()));
  ASSERT_TRUE(hipd.waitRequest("user_auth_credentials", got, id, 5000));
  EXPECT_EQ(next, id);
  levelsID.clear();
  const long long asked = get_monotonic_time();
  std::thread again([&] { outcome.store(m_server->get_log_levels(levels, levelsID, "y", refused) ? 1 : 0); });
  ASSERT_TRUE(hipd.waitRequest("get_log_levels", got, id, 5000));
  EXPECT_EQ(next, id);
  ASSERT_TRUE(hipd.respond(id, R"({"loggers": []})"));
  again.join();
  EXPECT_EQ(1, outcome.load());
  EXPECT_LT(get_monotonic_time() - asked, ServerProcActor::SYNC_TIMEOUT_USEC);
}

// A response reaches the module only from the connection the request went
// out on, and only once.
TEST_F(ServerTest, ResponseMatchedByConnectionAndRequestID) {
  e2e::Client cli, peer, other;
  connect(cli, "harbix_CLI");
  connect(peer, "peer");
  connect(other, "harbix_CLI");
  std::string sent = queueVia(cli, "Q-1");
  ScopedJson got;
  std::string id;
  ASSERT_TRUE(peer.waitRequest("notify", got, id, 5000));

  ASSERT_TRUE(other.respond(id, R"({"from": "other"})"));
  ASSERT_TRUE(cli.respond(id, R"({"from": "cli"})"));
  usleep(300000);
  EXPECT_EQ(0, m_peerModule->count("response "));
  EXPECT_EQ(1, m_server->sentRequestCount());

  ASSERT_TRUE(peer.respond(id, R"({"from": "peer"})"));
  ASSERT_TRUE(peer.respond(id, R"({"from": "peer again"})"));
  ASSERT_TRUE(m_peerModule->waitNote("response notify " + id, 5000));
  usleep(300000);
  std::vector<std::string> responses;
  for (const std::string& n : m_peerModule->notes()) {
    if (n.compare(0, 9, "response ") == 0) responses.push_back(n);
  }
  ASSERT_EQ(1u, responses.size());
  EXPECT_NE(std::string::npos, responses[0].find("\"from\":\"peer\"")) << responses[0];
  EXPECT_NE(std::string::npos, responses[0].find("\"requestID\":\"" + id + "\"")) << responses[0];
  EXPECT_EQ(0, m_server->sentRequestCount());
  EXPECT_EQ(0, m_server->receivedResponseCount());
}

// A frame of more values than a frame may hold: a peer's response is dropped
// (WARN) and the request it answers waits on for a proper one; a request
// gets the module's refusal, the default one here, without reaching the
// module. Neither closes its connection.
TEST_F(ServerTest, FramesOfTooManyValues) {
  e2e::Client cli, peer;
  connect(cli, "harbix_CLI");
  connect(peer, "peer");
  std::string words = "[";
  for (int i = 0; i <= kMaxFrameValuesServer; ++i) words += i > 0 ? ",\"a\"" : "\"a\"";
  words += "]";
  auto raw = [](const e2e::Client& c, const std::string& fields, const std::string& data) {
    return std::string(R"({"protocol":")") + HIPCONTROL_PROTOCOL_ID + R"(","session":")" + c.session() + "\"," +
           fields + R"(,"data":{"loggers":)" + data + "}}";
  };
  const std::string reason = "more than " + std::to_string(kMaxFrameValuesServer) + " values in one message";

  queueVia(cli, "Q-1");
  ScopedJson got;
  std::string id;
  ASSERT_TRUE(peer.waitRequest("notify", got, id, 5000));
  capture().clear();
  ASSERT_TRUE(peer.sendFrame(raw(peer, R"("control":"message.response","request":")" + id + "\"", words)));
  ASSERT_TRUE(e2e::waitFor(
      [&] { return !capture().find("WARN", "dropping a HipControl message whose frame was refused").empty(); }, 5000));
  const auto dropped = capture().find("WARN", "dropping a HipControl message whose frame was refused")[0];
  EXPECT_EQ("message.response", dropped.field("control"));
  EXPECT_EQ(reason, dropped.field("reason"));
  EXPECT_EQ(std::to_string(getpid()), dropped.field("pid"));
  EXPECT_EQ(0, m_peerModule->count("response "));
  EXPECT_EQ(1, m_server->sentRequestCount());
  ASSERT_TRUE(peer.respond(id, R"({"from": "peer"})"));
  ASSERT_TRUE(m_peerModule->waitNote("response notify " + id, 5000));

  capture().clear();
  ASSERT_TRUE(cli.sendFrame(
      raw(cli, R"("control":"message.request","interface":"test_mod","method":"hello","request":"BIG-1")", words)));
  ScopedJson reply;
  ASSERT_TRUE(cli.waitResponse("BIG-1", reply, 10000));
  EXPECT_EQ("The request could not be processed (" + reason + ")", e2e::stringField(reply.get(), "error"));
  EXPECT_EQ(0, m_module->count("request hello BIG-1"));
  const auto refused = capture().find("WARN", "refusing a MessageRequest whose frame holds too many values");
  ASSERT_EQ(1u, refused.size());
  EXPECT_EQ("test_mod", refused[0].field("module"));
  EXPECT_EQ(std::to_string(kMaxFrameValuesServer), refused[0].field("limit"));
  EXPECT_EQ(std::to_string(getuid()), refused[0].field("uid"));
  ASSERT_TRUE(cli.request("test_mod", "hello", "R-2"));
  ASSERT_TRUE(cli.waitResponse("R-2", reply, 5000));
  EXPECT_EQ("hello", e2e::stringField(reply.get(), "echo"));
}

// Sent requests of a connection are handed back to their module and dropped
// when it goes, whether it says "session.close" or simply disconnects.
TEST_F(ServerTest, SentRequestsDroppedWhenTheirConnectionCloses) {
  struct Case {
    const char* name;
    bool sayClose;
  } cases[] = {{"session.close", true}, {"socket closed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Client cli, peer;
    connect(cli, "harbix_CLI");
    connect(peer, "peer");
    const std::string session = peer.session();
    std::string sent = queueVia(cli, "Q-1");
    ScopedJson got;
    std::string id;
    ASSERT_TRUE(peer.waitRequest("notify", got, id, 5000));
    ASSERT_EQ(1, m_server->sentRequestCount());
    if (c.sayClose) {
      ASSERT_TRUE(peer.closeSession());
    }
    peer.disconnect();
    ASSERT_TRUE(m_peerModule->waitNote("closeRequest notify " + sent + " " + session, 5000));
    EXPECT_TRUE(m_peerModule->waitNote("closeSession " + session, 5000));
    EXPECT_TRUE(e2e::waitFor([&] { return m_server->sentRequestCount() == 0; }, 5000));
    EXPECT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == 1; }, 5000));
  }
}

// A request that stays unanswered is dropped after its age limit instead of
// staying for the life of the connection.
TEST_F(ServerTest, UnansweredRequestsExpire) {
  m_server->setSentRequestMaxAge(300000);
  e2e::Client cli, peer;
  connect(cli, "harbix_CLI");
  connect(peer, "peer");
  std::string sent = queueVia(cli, "Q-1");
  ASSERT_TRUE(m_peerModule->waitNote("sent notify " + sent, 5000));
  ASSERT_TRUE(m_peerModule->waitNote("closeRequest notify " + sent, 5000));
  EXPECT_EQ(0, m_server->sentRequestCount());
  EXPECT_EQ(2, m_server->connectionCount());  // both connections stay
  // A response after that is dropped silently.
  ScopedJson got;
  std::string id;
  ASSERT_TRUE(peer.waitRequest("notify", got, id, 5000));
  ASSERT_TRUE(peer.respond(id));
  usleep(300000);
  EXPECT_EQ(0, m_peerModule->count("response "));
}

// A command waiting in a synchronous request: answered, peer gone, no peer.
TEST_F(ServerTest, SynchronousRequestOutcomes) {
  e2e::Client cli;
  connect(cli, "harbix_CLI");

  // No peer: fails at once instead of holding the thread for 30 s.
  long long start = get_monotonic_time();
  ScopedJson reply;
  ASSERT_TRUE(cli.request("test_mod", "sync", "S-1"));
  ASSERT_TRUE(cli.waitResponse("S-1", reply, 10000));
  EXPECT_LT(get_monotonic_time() - start, 5000000LL);
  EXPECT_EQ("{ \"ok\":false, \"answer\":null, \"requestID\":\"S-1\" }", e2e::render(reply.get()));

  // Answered: the response goes to the waiter, not to the module.
  e2e::Client peer, other;
  connect(peer, "peer");
  connect(other, "harbix_CLI");
  ASSERT_TRUE(cli.request("test_mod", "sync", "S-2"));
  ScopedJson got;
  std::string id;
  ASSERT_TRUE(peer.waitRequest("ask", got, id, 5000));
  EXPECT_EQ(0u, id.find("CTLD-")) << id;
  // Meanwhile the other connections are served.
  ASSERT_TRUE(other.request("test_mod", "hello", "H-1"));
  ASSERT_TRUE(other.waitResponse("H-1", reply, 5000));
  ASSERT_TRUE(peer.respond(id, R"({"answer": 42})"));
  ASSERT_TRUE(cli.waitResponse("S-2", reply, 5000));
  EXPECT_EQ(R"({ "ok":true, "answer":{ "answer":42, "requestID":")" + id + R"(" }, "requestID":"S-2" })",
            e2e::render(reply.get()));
  EXPECT_EQ(0, m_peerModule->count("response "));
  EXPECT_EQ(0, m_server->sentRequestCount());

  // The peer goes away during the wait: the waiter gives up at once.
  capture().clear();
  ASSERT_TRUE(cli.request("test_mod", "sync", "S-3"));
  ASSERT_TRUE(peer.waitRequest("ask", got, id, 5000));
  start = get_monotonic_time();
  peer.disconnect();
  ASSERT_TRUE(cli.waitResponse("S-3", reply, 10000));
  EXPECT_LT(get_monotonic_time() - start, 5000000LL);
  EXPECT_EQ("{ \"ok\":false, \"answer\":null, \"requestID\":\"S-3\" }", e2e::render(reply.get()));
  EXPECT_EQ(1u, capture().find("WARN", "synchronous request abandoned, its connection closed").size());
  EXPECT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == 2; }, 5000));
}

// The requesting connection itself closes while its command waits: its
// sender stays allocated until the command has returned (its reply then
// fails quietly), and the server goes on serving.
TEST_F(ServerTest, RequesterClosesDuringSynchronousWait) {
  for (bool sayClose : {false, true}) {
    SCOPED_TRACE(sayClose ? "session.close" : "socket closed");
    e2e::Client cli, peer;
    connect(cli, "harbix_CLI");
    connect(peer, "peer");
    ASSERT_TRUE(cli.request("test_mod", "sync", "S-1"));
    ScopedJson got;
    std::string id;
    ASSERT_TRUE(peer.waitRequest("ask", got, id, 5000));
    if (sayClose) {
      ASSERT_TRUE(cli.closeSession());
    }
    cli.disconnect();
    // Let the waiting command's dispatch notice the close before the answer.
    ASSERT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == 1; }, 5000));
    ASSERT_TRUE(peer.respond(id, "{}"));
    ScopedJson reply;
    e2e::Client fresh;
    connect(fresh, "harbix_CLI");
    ASSERT_TRUE(fresh.request("test_mod", "hello", "H-1"));
    ASSERT_TRUE(fresh.waitResponse("H-1", reply, 5000));
    // The waiting command takes its answer in the pass that may also serve
    // the fresh client: look until it has.
    EXPECT_TRUE(e2e::waitFor([&] { return m_server->sentRequestCount() == 0; }, 5000));
  }
}

// While a command waits for its answer, a connection that ends (its session
// closed on an open socket, or its socket closed) is released at once, its
// descriptor and its memory: otherwise one user could pile up connections
// beyond its share for as long as the wait lasts.
TEST_F(ServerTest, ConnectionsEndedDuringASynchronousWaitAreReleasedAtOnce) {
  e2e::Client cli, peer;
  connect(cli, "harbix_CLI");
  connect(peer, "peer");
  ASSERT_TRUE(cli.request("test_mod", "sync", "S-1"));
  ScopedJson got;
  std::string id;
  ASSERT_TRUE(peer.waitRequest("ask", got, id, 5000));

  for (int i = 0; i < 3; ++i) {
    e2e::Client closer;
    connect(closer, "harbix_CLI");
    ASSERT_TRUE(closer.closeSession());
    EXPECT_TRUE(closer.waitClosed(10000)) << i;
  }
  for (int i = 0; i < 20; ++i) {
    e2e::Client gone;
    connect(gone, "harbix_CLI");
    gone.disconnect();
  }
  EXPECT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == 2; }, 10000));
  // Only the requester's dispatch is still on the way; the ended ones are freed.
  EXPECT_TRUE(e2e::waitFor([&] { return m_server->retiredCount() == 0; }, 10000)) << m_server->retiredCount();

  ASSERT_TRUE(peer.respond(id, R"({"answer": 1})"));
  ScopedJson reply;
  ASSERT_TRUE(cli.waitResponse("S-1", reply, 5000));
  EXPECT_EQ(R"({ "ok":true, "answer":{ "answer":1, "requestID":")" + id + R"(" }, "requestID":"S-1" })",
            e2e::render(reply.get()));
}

// Each waiting command serves the other connections, where the next request
// may wait in turn: beyond a fixed depth a waiter serves only its own peer,
// so requests that keep arriving cannot nest without bound.
TEST_F(ServerTest, NestedSynchronousRequestsAreBounded) {
  e2e::Client cli, peer;
  connect(cli, "harbix_CLI");
  connect(peer, "peer");
  std::vector<std::string> asks;
  ScopedJson got;
  std::string id;
  const int total = ServerProcActor::MAX_DISPATCH_NESTING + 3;
  // One request at a time, each sent once the previous one waits.
  int sent = 0;
  for (; sent < total; ++sent) {
    ASSERT_TRUE(cli.request("test_mod", "sync", "S-" + std::to_string(sent)));
    if (!peer.waitRequest("ask", got, id, 1000)) {
      ++sent;
      break;
    }
    asks.push_back(id);
  }
  EXPECT_EQ(ServerProcActor::MAX_DISPATCH_NESTING, static_cast<int>(asks.size()));
  for (; sent < total; ++sent) ASSERT_TRUE(cli.request("test_mod", "sync", "S-" + std::to_string(sent)));

  // Answering unwinds the waits; the rest are served in turn, all answered.
  int answered = 0;
  const long long end = get_monotonic_time() + 20000000LL;
  while (answered < total && get_monotonic_time() < end) {
    for (const std::string& a : asks) ASSERT_TRUE(peer.respond(a, "{}"));
    asks.clear();
    while (peer.waitRequest("ask", got, id, 100)) asks.push_back(id);
    for (int i = 0; i < total; ++i) {
      ScopedJson reply;
      if (!cli.waitResponse("S-" + std::to_string(i), reply, 0)) continue;
      const jsNode* ok = reply->cased_value("ok");
      EXPECT_TRUE(ok != nullptr && ok->is_bool() && ok->as_bool()->value()) << e2e::render(reply.get());
      ++answered;
    }
  }
  EXPECT_EQ(total, answered);
}

// Interface claims at "session.hello" against the peer's user ID.
TEST_F(ServerTest, InterfaceClaimsCheckedAgainstPeerCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root";
  struct Case {
    int uid;  // -1: this process (root)
    const char* interface;
    long long supervised;
    long long console;
    bool accepted;
  } cases[] = {
      {-1, "hipd_helpers", -1, -1, true},
      {65534, "hipd_helpers", 65534, -1, true},
      {65533, "hipd_helpers", 65534, 65533, false},
      {65534, "hipd_helpers", -1, -1, false},
      {-1, "hipd_user", -1, -1, true},
      {65533, "hipd_user", 65534, 65533, true},
      {65534, "hipd_user", 65534, 65533, false},
      {65534, "hipd_user", -1, 0, false},
      {65532, "harbix_CLI", -1, -1, true},
      {65532, "anything_else", -1, -1, true},
  };
  std::vector<std::unique_ptr<e2e::Client>> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface) + " uid " + std::to_string(c.uid));
    capture().clear();
    m_policy.supervised = c.supervised;
    m_policy.console = c.console;
    clients.emplace_back(new e2e::Client);
    e2e::Client::Result r = clients.back()->connect(m_socket, "test", c.interface, c.uid, c.uid, 5000);
    std::vector<Entry> refused = capture().find("WARN", "refusing session.hello, peer may not claim the interface");
    if (c.accepted) {
      EXPECT_EQ(e2e::Client::READY, r);
      EXPECT_TRUE(refused.empty());
    } else {
      EXPECT_EQ(e2e::Client::CLOSED, r);
      ASSERT_EQ(1u, refused.size());
      EXPECT_EQ(c.interface, refused[0].field("interface"));
      EXPECT_EQ(std::to_string(c.uid), refused[0].field("uid"));
    }
  }
  EXPECT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == 6; }, 5000));
}

// Relayed traffic: only a connection whose hello claimed the interface gets
// the daemon's requests for it or may send requests on it.
TEST_F(ServerTest, RelayInterfaceOnlyForItsClaimant) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root";
  m_policy.console = 65533;
  e2e::Client cli, impostor;
  connect(cli, "harbix_CLI");
  ASSERT_EQ(e2e::Client::CLOSED, impostor.connect(m_socket, "test", CTLD_HIPD_USER, 65534, 65534, 5000));

  // Requests for "hipd_user" find no connection.
  ScopedJson reply;
  ASSERT_TRUE(cli.request(CTLD_HIPD_USER, "queue", "Q-1"));
  ASSERT_FALSE(cli.waitResponse("Q-1", reply, 500));
  EXPECT_EQ(1u, capture().find("WARN", "ignoring MessageRequest for an interface the session did not claim").size());
  EXPECT_EQ(0, m_userModule->count("request "));

  e2e::Client app;
  connect(app, CTLD_HIPD_USER, 65533);
  ASSERT_TRUE(app.request(CTLD_HIPD_USER, "queue", "Q-2"));
  ASSERT_TRUE(app.waitResponse("Q-2", reply, 5000));
  std::string sent = e2e::stringField(reply.get(), "queuedID");
  ScopedJson got;
  std::string id;
  ASSERT_TRUE(app.waitRequest("notify", got, id, 5000));
  EXPECT_EQ(sent, id);
}

// A session ends with "session.close"; what follows it in the same read is
// not handled.
TEST_F(ServerTest, NothingHandledAfterSessionClose) {
  e2e::Client c;
  connect(c, "harbix_CLI");
  std::string session = c.session();
  std::string hdr = std::string(R"({"protocol":")") + HIPCONTROL_PROTOCOL_ID + R"(", "session":")" + session + "\", ";
  std::string bytes;
  for (const std::string& payload :
       {hdr + R"("control":"session.close"})",
        hdr + R"("control":"message.request", "interface":"test_mod", "method":"late", "request":"L-1", "data":{}})"}) {
    char head[16];
    snprintf(head, sizeof head, "0x%08x\n", static_cast<unsigned>(payload.size()));
    bytes += head + payload;
  }
  ASSERT_TRUE(c.sendBytes(bytes));
  ASSERT_TRUE(m_module->waitNote("closeSession " + session, 5000));
  usleep(300000);
  EXPECT_EQ(0, m_module->count("request late"));
  EXPECT_EQ(1u, capture().find("INFO", "ServerProcActor::onSessionClose completed closing session").size());
  EXPECT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == 0; }, 5000));
}

// Connections beyond the cap are closed as soon as they are taken over, with
// one WARN however many come; the connections held go on being served, and
// a place that frees up is taken again.
TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  const int cap = static_cast<int>(ServerProcActor::MAX_CONNECTIONS);
  const char* const warning = "closing new connection, too many connections";
  // The held connections never say hello: keep them past a slow run.
  m_server->setHelloTimeout(600000000);
  // The listen backlog is short: a connect finding it full is tried again
  // once the server has taken some over.
  auto connectSoon = [&](e2e::Client& c) { return e2e::waitFor([&] { return c.connectRaw(m_socket); }, 10000); };
  e2e::Client first;
  connect(first, "harbix_CLI");
  std::vector<std::unique_ptr<e2e::Client>> held;
  for (int i = 1; i < cap; ++i) {
    held.emplace_back(new e2e::Client);
    ASSERT_TRUE(connectSoon(*held.back())) << i;
  }
  ASSERT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == cap; }, 20000));
  EXPECT_TRUE(capture().find("WARN", warning).empty());

  // A burst beyond the cap: each is closed without a session.
  auto expectClosed = [&](e2e::Client& c) {
    EXPECT_TRUE(c.waitClosed(10000));
    EXPECT_TRUE(c.session().empty());
  };
  std::vector<std::unique_ptr<e2e::Client>> extra;
  for (int i = 0; i < 20; ++i) {
    extra.emplace_back(new e2e::Client);
    ASSERT_TRUE(connectSoon(*extra.back())) << i;
  }
  for (auto& c : extra) expectClosed(*c);
  EXPECT_EQ(cap, m_server->connectionCount());
  std::vector<Entry> warned = capture().find("WARN", warning);
  ASSERT_EQ(1u, warned.size());
  EXPECT_EQ(std::to_string(cap), warned[0].field("limit"));
  EXPECT_EQ(std::to_string(geteuid()), warned[0].field("uid"));

  // The held connections are still served.
  ScopedJson reply;
  ASSERT_TRUE(first.request("test_mod", "hello", "C-1"));
  ASSERT_TRUE(first.waitResponse("C-1", reply, 5000));
  EXPECT_EQ("hello", e2e::stringField(reply.get(), "echo"));

  // A freed place is taken by the next client; the one after it is closed
  // again, without another line so soon after the last.
  held.back()->disconnect();
  ASSERT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == cap - 1; }, 10000));
  e2e::Client next;
  connect(next, "harbix_CLI");
  ASSERT_TRUE(next.request("test_mod", "hello", "C-2"));
  ASSERT_TRUE(next.waitResponse("C-2", reply, 5000));
  e2e::Client late;
  ASSERT_TRUE(connectSoon(late));
  expectClosed(late);
  EXPECT_EQ(cap, m_server->connectionCount());
  EXPECT_EQ(1u, capture().find("WARN", warning).size());
}

// Requests sent in one burst on one session are all answered, in the order
// they were sent, although each pass over the connections takes only a share
// of them.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  e2e::Client c;
  connect(c, "harbix_CLI");
  const int count = 5 * ServerProcActor::DISPATCH_PER_PASS + 7;
  std::string bytes;
  std::vector<std::string> sent;
  for (int i = 1; i <= count; ++i) {
    sent.push_back("P-" + std::to_string(i));
    bytes += c.requestFrame("test_mod", "hello", sent.back());
  }
  ASSERT_TRUE(c.sendBytes(bytes));
  ASSERT_TRUE(e2e::waitFor([&] { return c.pump(50) >= 0 && c.responseIDs().size() >= sent.size(); }, 20000));
  EXPECT_EQ(sent, c.responseIDs());
}

// Requests a peer sent before closing its socket are all handled, not only
// the share of the pass that found the end.
TEST_F(ServerTest, RequestsSentBeforeThePeerLeftAreAllHandled) {
  e2e::Client c;
  connect(c, "harbix_CLI");
  const int count = 2 * ServerProcActor::DISPATCH_PER_PASS + 5;
  std::string bytes;
  for (int i = 1; i <= count; ++i) bytes += c.requestFrame("test_mod", "gone", "G-" + std::to_string(i));
  ASSERT_TRUE(c.sendBytes(bytes));
  c.disconnect();
  EXPECT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == 0; }, 10000));
  EXPECT_TRUE(e2e::waitFor([&] { return m_module->count("request gone ") == count; }, 10000))
      << m_module->count("request gone ");
}

// A peer that sends requests and never reads the replies holds no one up:
// what its socket does not take is queued, its further requests wait in its
// socket, and it is closed with a WARN once its queue passes the bound or
// makes no progress for the stall time. Another client is served meanwhile.
TEST_F(ServerTest, PeerThatNeverReadsIsClosedWhileOthersAreServed) {
  struct Case {
    const char* name;
    int requests;         // each answered with 64 KiB
    const char* warning;  // why it is closed
  } cases[] = {
      {"replies beyond the socket, within the bound", 8, "closing connection, its peer has not read for too long"},
      {"replies beyond the bound", 40, "closing connection, its peer does not read what is sent to it"},
  };
  m_server->setWriteStallTimeout(1000000);
  e2e::Client other;
  connect(other, "harbix_CLI");
  int asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture().clear();
    e2e::Client stuck;
    connect(stuck, "harbix_CLI");
    std::string bytes;
    for (int i = 0; i < c.requests; ++i) bytes += stuck.requestFrame("test_mod", "big", "B-" + std::to_string(i));
    ASSERT_TRUE(stuck.sendBytes(bytes));
    ASSERT_TRUE(m_module->waitNote("request big", 5000));
    for (int i = 0; i < 3; ++i) {
      const std::string id = "O-" + std::to_string(++asked);
      ScopedJson reply;
      ASSERT_TRUE(other.request("test_mod", "hello", id));
      ASSERT_TRUE(other.waitResponse(id, reply, 5000));
    }
    ASSERT_TRUE(e2e::waitFor([&] { return !capture().find("WARN", c.warning).empty(); }, 15000));
    EXPECT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == 1; }, 5000));
  }
  ScopedJson reply;
  ASSERT_TRUE(other.request("test_mod", "hello", "O-last"));
  EXPECT_TRUE(other.waitResponse("O-last", reply, 5000));
}

// Connections that never complete their hello, silent or with half a frame,
// are closed at the hello deadline (WARN each), while a client with a
// session goes on being served; a session is never closed for idling.
TEST_F(ServerTest, ConnectionsWithoutAHelloAreClosedAtTheDeadline) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root";
  m_server->setHelloTimeout(500000);
  e2e::Client served;
  connect(served, "harbix_CLI");
  e2e::Client idle, halfOpen;
  ASSERT_TRUE(idle.connectRaw(m_socket, 65534));
  ASSERT_TRUE(halfOpen.connectRaw(m_socket, 65534));
  const std::string hello = testsupport::frame(std::string(R"({"protocol":")") + HIPCONTROL_PROTOCOL_ID +
                                               R"(", "control":"session.hello", "client_name":"x", "interface_name":"harbix_CLI"})");
  ASSERT_TRUE(halfOpen.sendBytes(hello.substr(0, hello.size() / 2)));
  ScopedJson reply;
  ASSERT_TRUE(served.request("test_mod", "hello", "H-1"));
  ASSERT_TRUE(served.waitResponse("H-1", reply, 5000));
  EXPECT_TRUE(idle.waitClosed(10000));
  EXPECT_TRUE(halfOpen.waitClosed(10000));
  std::vector<Entry> warned = capture().find("WARN", "closing connection, no session.hello in time");
  ASSERT_EQ(2u, warned.size());
  EXPECT_EQ("65534", warned[0].field("uid"));
  EXPECT_EQ("500", warned[0].field("timeout_ms"));
  ASSERT_TRUE(served.request("test_mod", "hello", "H-2"));
  EXPECT_TRUE(served.waitResponse("H-2", reply, 5000));
  EXPECT_EQ(1, m_server->connectionCount());
}

// One user other than root holds at most its share of the connections, and
// all of them together leave the reserve to root: the connections beyond are
// closed at once (one WARN each kind), while root and other users connect.
TEST_F(ServerTest, UserShareAndRootReserve) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root";
  const int share = static_cast<int>(ServerProcActor::USER_SHARE);
  const int others = static_cast<int>(ServerProcActor::MAX_CONNECTIONS - ServerProcActor::ROOT_RESERVE);
  m_server->setHelloTimeout(600000000);
  std::vector<int> held;
  auto hold = [&](int uid, int n) {
    std::vector<int> fds = e2e::connectManyAsUser(m_socket, uid, uid, n);
    held.insert(held.end(), fds.begin(), fds.end());
    return static_cast<int>(fds.size());
  };
  auto warnings = [&](const char* message) { return capture().find("WARN", message); };
  const char* const shareWarning = "closing new connection, its user holds its share of connections";
  const char* const capWarning = "closing new connection, too many connections";

  ASSERT_EQ(share + 5, hold(65534, share + 5));
  ASSERT_TRUE(e2e::waitFor([&] { return !warnings(shareWarning).empty(); }, 10000));
  EXPECT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == share; }, 10000));
  std::vector<Entry> warned = warnings(shareWarning);
  ASSERT_EQ(1u, warned.size());
  EXPECT_EQ("65534", warned[0].field("uid"));
  EXPECT_EQ(std::to_string(share), warned[0].field("limit"));

  // Other users fill what root does not keep; one more is closed.
  int filled = share;
  for (int uid = 65533; filled < others; --uid) filled += hold(uid, std::min(share, others - filled));
  ASSERT_TRUE(e2e::waitFor([&] { return m_server->connectionCount() == others; }, 10000));
  EXPECT_TRUE(warnings(capWarning).empty());
  e2e::Client late;
  ASSERT_EQ(e2e::Client::CLOSED, late.connect(m_socket, "test", "harbix_CLI", 65000, 65000, 5000));
  warned = warnings(capWarning);
  ASSERT_EQ(1u, warned.size());
  EXPECT_EQ(std::to_string(others), warned[0].field("limit"));

  // Root still gets in, and is served.
  e2e::Client root;
  connect(root, "harbix_CLI");
  ScopedJson reply;
  ASSERT_TRUE(root.request("test_mod", "hello", "R-1"));
  EXPECT_TRUE(root.waitResponse("R-1", reply, 5000));
  for (int fd : held) close(fd);
}

// What the connections hold for their peers stays within the bound, the reply
// being written included: a reply longer than the bound is refused (the
// module answers otherwise) and the connection goes on; a reply within it is
// held until the peer reads it whole.
TEST_F(ServerTest, OutputHeldForAPeerStaysWithinTheBound) {
  struct Case {
    const char* name;
    int bytes;       // asked of "sized"
    bool refused;    // the module's fallback answer arrives instead
  } cases[] = {
      {"a reply within the bound", kMaxFrameLengthDefault - 4096, false},
      {"a reply three times the bound", 3 * kMaxFrameLengthDefault, true},
  };
  m_server->setWriteStallTimeout(600000000);  // the client reads late on purpose
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Client cli;
    connect(cli, "harbix_CLI");
    const std::string id = "S-" + std::to_string(++n);
    ASSERT_TRUE(cli.request("test_mod", "sized", id, "{\"bytes\": " + std::to_string(c.bytes) + "}"));
    ASSERT_TRUE(m_module->waitNote("answered " + id, 5000));
    EXPECT_LE(m_server->heldOutputBytes(), kOutgoingQueueLimit);
    ScopedJson reply;
    ASSERT_TRUE(cli.waitResponse(id, reply, 10000));
    if (c.refused) {
      EXPECT_EQ("{ \"refused\":true, \"requestID\":\"" + id + "\" }", e2e::render(reply.get()));
    } else {
      EXPECT_EQ(static_cast<size_t>(c.bytes), e2e::stringField(reply.get(), "blob").size());
    }
    EXPECT_TRUE(e2e::waitFor([&] { return m_server->heldOutputBytes() == 0; }, 5000));
  }
}

// The connections of one user together hold at most its output budget (and
// one reply more) for peers that do not read, whether the replies are made on
// the server's thread or by detached work: beyond it the user's requests wait
// in their sockets and its work waits to start, while other users and root
// are served; a peer that reads lets the next reply through, and nothing is
// held once they have gone.
TEST_F(ServerTest, OneUsersUnreadRepliesAreBoundedTogether) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root";
  m_server->setWriteStallTimeout(600000000);
  m_module->gate.open();
  const int count = 12;
  const std::string ask = "{\"bytes\": " + std::to_string(kMaxFrameLengthDefault - 4096) + "}";
  for (const char* method : {"sized", "sized-detached"}) {
    SCOPED_TRACE(method);
    const std::string tag = std::string(method) + "-";
    auto answered = [&] { return m_module->count("answered " + tag); };
    std::vector<std::unique_ptr<e2e::Client>> readers;
    for (int i = 0; i < count; ++i) {
      readers.emplace_back(new e2e::Client);
      connect(*readers.back(), "harbix_CLI", 65534);
    }
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(readers[i]->request("test_mod", method, tag + std::to_string(i), ask));
    }
    ASSERT_TRUE(e2e::waitFor([&] { return m_server->heldOutputBytes(65534) >= ServerProcActor::USER_OUTPUT_BUDGET; },
                             10000));

    // Others are served meanwhile, each within its own budget.
    e2e::Client other, root;
    connect(other, "harbix_CLI", 65533);
    connect(root, "harbix_CLI");
    ScopedJson reply;
    ASSERT_TRUE(other.request("test_mod", method, "O-1", ask));
    ASSERT_TRUE(other.waitResponse("O-1", reply, 10000));
    ASSERT_TRUE(root.request("test_mod", "hello", "R-1"));
    ASSERT_TRUE(root.waitResponse("R-1", reply, 5000));

    const int handled = answered();
    EXPECT_LT(handled, count);
    EXPECT_LE(m_server->heldOutputBytes(65534), ServerProcActor::USER_OUTPUT_BUDGET + kOutgoingQueueLimit);

    // One peer whose reply was made reads it: the next one is made.
    const std::vector<std::string> notes = m_module->notes();
    int taken = -1;
    for (int i = 0; i < count && taken < 0; ++i) {
      if (std::find(notes.begin(), notes.end(), "answered " + tag + std::to_string(i)) != notes.end()) taken = i;
    }
    ASSERT_GE(taken, 0);
    ASSERT_TRUE(readers[taken]->waitResponse(tag + std::to_string(taken), reply, 10000));
    EXPECT_TRUE(e2e::waitFor([&] { return answered() > handled; }, 10000));

    readers.clear();
    other.disconnect();
    root.disconnect();
    EXPECT_TRUE(e2e::waitFor(
        [&] {
          return m_server->heldOutputBytes() == 0 && m_server->connectionCount() == 0 && m_server->detachedCount() == 0;
        },
        20000));
  }
}

// Detached work holds up only its own connection: others are served while it
// runs, the requests its peer sent behind it are answered after it, in order,
// and the work of one user other than root runs one at a time.
TEST_F(ServerTest, DetachedWorkHoldsUpOnlyItsOwnConnection) {
  e2e::Client waiting, other;
  connect(waiting, "harbix_CLI");
  connect(other, "harbix_CLI");
  ASSERT_TRUE(waiting.sendBytes(waiting.requestFrame("test_mod", "detach", "D-1") +
                                waiting.requestFrame("test_mod", "hello", "D-2")));
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->gate.started() == 1; }, 5000));
  ScopedJson reply;
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "O-" + std::to_string(i);
    ASSERT_TRUE(other.request("test_mod", "hello", id));
    ASSERT_TRUE(other.waitResponse(id, reply, 5000));
  }
  EXPECT_EQ(0, m_module->count("request hello D-2"));
  EXPECT_EQ(1, m_server->detachedCount());

  m_module->gate.open();
  ASSERT_TRUE(e2e::waitFor([&] { return waiting.pump(10) >= 0 && waiting.responseIDs().size() == 2; }, 10000));
  EXPECT_EQ((std::vector<std::string>{"D-1", "D-2"}), waiting.responseIDs());
  EXPECT_EQ(0, m_server->detachedCount());
}

// Detached work of one user other than root runs one at a time, and users
// take turns: a user's later requests wait behind another's first, even when
// they came earlier.
TEST_F(ServerTest, DetachedWorkOfOneUserRunsOneAtATimeAndUsersTakeTurns) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root";
  const int A = 65534, B = 65533, C = 65532;
  std::vector<int> uids = {A, A, A, B, C};
  std::vector<std::unique_ptr<e2e::Client>> peers;
  connectAs(peers, uids);
  if (HasFatalFailure()) return;
  auto ask = [&](size_t i) { ASSERT_TRUE(peers[i]->request("test_mod", "detach", "W-" + std::to_string(i))); };
  // A's three first: its first runs, the others wait behind it.
  for (size_t i = 0; i < 3; ++i) ask(i);
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->count("request detach") == 3; }, 5000));
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->gate.started() == 1; }, 5000));
  // B's takes the second worker; C's waits for one, behind A's two.
  ask(3);
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->gate.started() == ServerProcActor::DETACHED_WORKERS; }, 5000));
  ask(4);
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->count("request detach") == 5; }, 5000));
  // A's first ends: C's turn comes before A's second.
  m_module->gate.release(A);
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->gate.started() == 3; }, 5000));

  m_module->gate.open();
  ScopedJson reply;
  for (size_t i = 0; i < peers.size(); ++i) {
    ASSERT_TRUE(peers[i]->waitResponse("W-" + std::to_string(i), reply, 10000)) << i;
  }
  std::vector<std::string> starts;
  int running = 0;
  for (const std::string& e : m_module->gate.events()) {
    if (e.compare(0, 6, "start ") == 0) starts.push_back(e.substr(6));
    if (e == "start " + std::to_string(A)) {
      EXPECT_EQ(0, running++) << testing::PrintToString(m_module->gate.events());
    }
    if (e == "end " + std::to_string(A)) --running;
  }
  const std::string a = std::to_string(A), b = std::to_string(B), c = std::to_string(C);
  EXPECT_EQ((std::vector<std::string>{a, b, c, a, a}), starts) << testing::PrintToString(m_module->gate.events());
}

// Root's detached work has a lane of its own: with every user's slot held by
// work that waits, root's starts at once, as many at a time as its lane has,
// and users keep taking turns behind theirs.
TEST_F(ServerTest, RootsDetachedWorkNeverWaitsForUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root";
  const int A = 70001, B = 70002, C = 70003;
  std::vector<int> uids = {A, B, C};
  for (int i = 0; i < ServerProcActor::ROOT_WORKERS + 1; ++i) uids.push_back(0);
  std::vector<std::unique_ptr<e2e::Client>> peers;
  connectAs(peers, uids);
  if (HasFatalFailure()) return;
  auto ask = [&](size_t i) { ASSERT_TRUE(peers[i]->request("test_mod", "detach", "R-" + std::to_string(i))); };
  // A's and B's hold every user's slot; C's waits.
  for (size_t i = 0; i < 3; ++i) ask(i);
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->gate.started() == ServerProcActor::DETACHED_WORKERS; }, 5000));
  ASSERT_TRUE(e2e::waitFor([&] { return m_server->detachedCount() == 3; }, 5000));
  // Root's start beside them, up to its lane's width; one more waits for its
  // own lane, not for a user's.
  for (size_t i = 3; i < peers.size(); ++i) ask(i);
  ASSERT_TRUE(e2e::waitFor(
      [&] { return m_module->gate.started() == ServerProcActor::DETACHED_WORKERS + ServerProcActor::ROOT_WORKERS; },
      5000))
      << testing::PrintToString(m_module->gate.events());
  ASSERT_TRUE(e2e::waitFor([&] { return m_server->detachedCount() == static_cast<int>(peers.size()); }, 5000));
  m_module->gate.release(0);
  ScopedJson reply;
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->gate.started() == ServerProcActor::DETACHED_WORKERS +
                                                                        ServerProcActor::ROOT_WORKERS + 1; },
                           5000))
      << testing::PrintToString(m_module->gate.events());
  // Still no room for C while A and B hold theirs.
  const std::string c = std::to_string(C);
  for (const std::string& e : m_module->gate.events()) EXPECT_NE("start " + c, e);
  m_module->gate.release(A);
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->gate.events().back() == "start " + c; }, 5000))
      << testing::PrintToString(m_module->gate.events());

  m_module->gate.open();
  for (size_t i = 0; i < peers.size(); ++i) {
    ASSERT_TRUE(peers[i]->waitResponse("R-" + std::to_string(i), reply, 10000)) << i;
  }
  EXPECT_TRUE(e2e::waitFor([&] { return m_server->detachedCount() == 0; }, 5000));
}

// Work of an exclusive kind (a support bundle) runs one at a time in each
// lane, beside other work; each user has at most one waiting (another is
// refused at once); one whose peer hangs up before it starts is never run
// and frees that user's place; root's starts at once beside users'.
TEST_F(ServerTest, ExclusiveWorkRunsOneAtATimePerLaneAndOneWaitsPerUser) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root";
  const int A = 70001, B = 70002, C = 70003;
  std::vector<int> uids = {A, A, A, B, C, 0, 0, 0, A};
  std::vector<std::unique_ptr<e2e::Client>> peers;
  connectAs(peers, uids);
  if (HasFatalFailure()) return;
  enum { A1, A2, A3, B1, C1, R1, R2, R3, A4 };
  auto id = [](int i) { return "X-" + std::to_string(i); };
  auto ask = [&](int i, const char* method) { ASSERT_TRUE(peers[i]->request("test_mod", method, id(i))); };
  auto starts = [&](long long uid) {
    int n = 0;
    for (const std::string& e : m_module->gate.events()) n += e == "start " + std::to_string(uid) ? 1 : 0;
    return n;
  };
  ScopedJson reply;

  // A's bundle runs; B's waits for it, though a user's worker is free: C's
  // other work, asked for later, takes that worker first.
  ask(A1, "bundle");
  ASSERT_TRUE(e2e::waitFor([&] { return starts(A) == 1; }, 5000));
  ask(B1, "bundle");
  ASSERT_TRUE(e2e::waitFor([&] { return m_server->detachedCount() == 2; }, 5000));
  ask(C1, "detach");
  ASSERT_TRUE(e2e::waitFor([&] { return starts(C) == 1; }, 5000));
  EXPECT_EQ(0, starts(B));

  // A's second waits; a third is refused at once while that one waits.
  ask(A2, "bundle");
  ASSERT_TRUE(e2e::waitFor([&] { return m_server->detachedCount() == 4; }, 5000));
  ask(A3, "bundle");
  ASSERT_TRUE(peers[A3]->waitResponse(id(A3), reply, 5000));
  EXPECT_EQ("one waits", e2e::stringField(reply.get(), "refused"));

  // Root's starts beside them; its second waits for its first, its third is
  // refused.
  ask(R1, "bundle");
  ASSERT_TRUE(e2e::waitFor([&] { return starts(0) == 1; }, 5000));
  ask(R2, "bundle");
  ask(R3, "bundle");
  ASSERT_TRUE(peers[R3]->waitResponse(id(R3), reply, 5000));
  EXPECT_EQ("one waits", e2e::stringField(reply.get(), "refused"));
  EXPECT_EQ(1, starts(0));

  // A's waiting one loses its peer: it is dropped, and A may ask again.
  peers[A2]->disconnect();
  ASSERT_TRUE(m_module->waitNote("finish " + id(A2) + " gone", 5000));
  ask(A4, "bundle");
  ASSERT_TRUE(e2e::waitFor([&] { return m_server->detachedCount() == 6; }, 5000));

  // In turn: B's after A's first, then A's new one; root's second after its
  // first. A's dropped one never ran.
  m_module->gate.release(A);
  ASSERT_TRUE(e2e::waitFor([&] { return starts(B) == 1; }, 5000)) << testing::PrintToString(m_module->gate.events());
  m_module->gate.release(0);
  ASSERT_TRUE(e2e::waitFor([&] { return starts(0) == 2; }, 5000)) << testing::PrintToString(m_module->gate.events());
  m_module->gate.release(B);
  ASSERT_TRUE(e2e::waitFor([&] { return starts(A) == 2; }, 5000)) << testing::PrintToString(m_module->gate.events());
  m_module->gate.open();
  for (int i : {A1, B1, C1, R1, R2, A4}) EXPECT_TRUE(peers[i]->waitResponse(id(i), reply, 10000)) << i;
  EXPECT_TRUE(e2e::waitFor([&] { return m_server->detachedCount() == 0; }, 5000));
  EXPECT_EQ(2, starts(A));
  EXPECT_EQ(0, m_module->count("finish " + id(A3)));
}

// The daemon's shutdown ends the server's thread (threadStopped): work under
// way is waited for and answered, work still waiting is refused, and both
// replies reach their peers.
TEST_F(ServerTest, TheServersStopAnswersWorkUnderWayAndRefusesWorkWaiting) {
  std::vector<std::unique_ptr<e2e::Client>> peers;
  connectAs(peers, std::vector<int>(ServerProcActor::ROOT_WORKERS + 1, -1));
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < peers.size(); ++i) ASSERT_TRUE(peers[i]->request("test_mod", "detach", "W-" + std::to_string(i)));
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        return m_module->gate.started() == ServerProcActor::ROOT_WORKERS &&
               m_server->detachedCount() == static_cast<int>(peers.size());
      },
      5000));
  m_stop.store(true);
  m_thread.join();
  std::thread opener([&] { m_module->gate.open(); });
  m_server->threadStopped();
  opener.join();
  // Whichever came last to the server waited.
  int answered = 0, refused = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    const std::string id = "W-" + std::to_string(i);
    ScopedJson reply;
    ASSERT_TRUE(peers[i]->waitResponse(id, reply, 5000)) << id;
    answered += e2e::stringField(reply.get(), "detached") == id ? 1 : 0;
    refused += e2e::stringField(reply.get(), "refused") == id ? 1 : 0;
  }
  EXPECT_EQ(ServerProcActor::ROOT_WORKERS, answered);
  EXPECT_EQ(1, refused);
  EXPECT_EQ(1, m_module->count("refuse "));
}

// A peer that leaves (closing its session, or its socket) while its work
// runs: the work ends without it, and its connection is let go.
TEST_F(ServerTest, PeerGoneWhileItsWorkRuns) {
  e2e::Client leaving, other;
  connect(leaving, "harbix_CLI");
  connect(other, "harbix_CLI");
  const std::string close = testsupport::frame(std::string(R"({"protocol":")") + HIPCONTROL_PROTOCOL_ID +
                                               R"(", "control":"session.close", "session":")" + leaving.session() +
                                               R"("})");
  ASSERT_TRUE(leaving.sendBytes(leaving.requestFrame("test_mod", "detach", "G-1") + close));
  leaving.disconnect();
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->gate.started() == 1; }, 5000));
  m_module->gate.open();
  EXPECT_TRUE(m_module->waitNote("finish G-1", 5000));
  EXPECT_TRUE(e2e::waitFor(
      [&] { return m_server->connectionCount() == 1 && m_server->retiredCount() == 0 && m_server->detachedCount() == 0; },
      5000));
  ScopedJson reply;
  ASSERT_TRUE(other.request("test_mod", "hello", "O-1"));
  EXPECT_TRUE(other.waitResponse("O-1", reply, 5000));
}

// Work that only answers and has not started yet is dropped once its peer
// has hung up; work that must run runs all the same.
TEST_F(ServerTest, WaitingWorkOfAPeerThatHungUpIsDropped) {
  e2e::Client first, second, answer, must, other;
  for (e2e::Client* c : {&first, &second, &answer, &must, &other}) connect(*c, "harbix_CLI");
  // Both workers wait at the gate; the next two wait for a worker.
  ASSERT_TRUE(first.request("test_mod", "detach", "F-1"));
  ASSERT_TRUE(second.request("test_mod", "detach", "F-2"));
  ASSERT_TRUE(e2e::waitFor([&] { return m_module->gate.started() == ServerProcActor::DETACHED_WORKERS; }, 5000));
  ASSERT_TRUE(answer.request("test_mod", "answer", "A-1"));
  ASSERT_TRUE(must.request("test_mod", "detach", "M-1"));
  ASSERT_TRUE(e2e::waitFor([&] { return m_server->detachedCount() == 4; }, 5000));
  answer.disconnect();
  must.disconnect();
  // Any later pass looks at the waiting work's peers.
  ScopedJson reply;
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        const std::string id = "O-" + std::to_string(m_module->count("request hello"));
        return other.request("test_mod", "hello", id) && other.waitResponse(id, reply, 5000) &&
               m_module->count("finish A-1 gone") == 1;
      },
      5000));
  m_module->gate.open();
  ASSERT_TRUE(first.waitResponse("F-1", reply, 5000));
  ASSERT_TRUE(second.waitResponse("F-2", reply, 5000));
  EXPECT_TRUE(m_module->waitNote("finish M-1", 5000));
  EXPECT_TRUE(e2e::waitFor([&] { return m_server->detachedCount() == 0; }, 5000));
  EXPECT_EQ(3, m_module->gate.started());
}

// Seven users holding their whole share of idle sessions fill every place
// but root's. A session that has sent nothing for the idle limit then gives
// its place to a new peer (one WARN); while none has been idle that long,
// the new peer is closed at once.
TEST_F(ServerTest, IdleSessionsGiveWayToNewPeersAtTheCap) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other users need root";
  const int share = static_cast<int>(ServerProcActor::USER_SHARE);
  const int others = static_cast<int>(ServerProcActor::MAX_CONNECTIONS - ServerProcActor::ROOT_RESERVE);
  const std::string hello = testsupport::frame(std::string(R"({"protocol":")") + HIPCONTROL_PROTOCOL_ID +
                                               R"(", "control":"session.hello", "client_transmit":"tx", "client_receive":"rx",)"
                                               R"( "client_name":"idle", "interface_name":"harbix_CLI"})");
  std::vector<int> held;
  for (int uid = 65534; static_cast<int>(held.size()) < others; --uid) {
    std::vector<int> fds = e2e::connectManyAsUser(m_socket, uid, uid, share);
    ASSERT_EQ(share, static_cast<int>(fds.size()));
    for (int fd : fds) ASSERT_EQ(static_cast<ssize_t>(hello.size()), send(fd, hello.data(), hello.size(), MSG_NOSIGNAL));
    held.insert(held.end(), fds.begin(), fds.end());
  }
  // Every one has its session once its "session.ready" has arrived.
  std::vector<bool> ready(held.size(), false);
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        bool all = true;
        for (size_t i = 0; i < held.size(); ++i) {
          char buf[512];
          if (!ready[i] && recv(held[i], buf, sizeof buf, MSG_DONTWAIT) > 0) ready[i] = true;
          all = all && ready[i];
        }
        return all;
      },
      20000)) << std::count(ready.begin(), ready.end(), true) << " ready, " << m_server->connectionCount() << " held";
  ASSERT_EQ(others, m_server->connectionCount());
  const char* const evicted = "closing an idle session to make room for a new connection";

  e2e::Client refused;
  EXPECT_EQ(e2e::Client::CLOSED, refused.connect(m_socket, "test", "harbix_CLI", 65000, 65000, 5000));
  EXPECT_TRUE(capture().find("WARN", evicted).empty());

  m_server->setIdleSessionLimit(1);
  e2e::Client newcomer;
  ASSERT_EQ(e2e::Client::READY, newcomer.connect(m_socket, "test", "harbix_CLI", 65000, 65000, 5000));
  ScopedJson reply;
  ASSERT_TRUE(newcomer.request("test_mod", "hello", "N-1"));
  EXPECT_TRUE(newcomer.waitResponse("N-1", reply, 5000));
  std::vector<Entry> warned = capture().find("WARN", evicted);
  ASSERT_EQ(1u, warned.size());
  EXPECT_EQ("65000", warned[0].field("new_uid"));
  EXPECT_EQ(others, m_server->connectionCount());
  // Exactly one held session was closed.
  int closed = 0;
  for (int fd : held) {
    char buf[512];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    closed += n == 0 ? 1 : 0;
  }
  EXPECT_EQ(1, closed);
  for (int fd : held) close(fd);
}

// ---------------------------------------------------------------------------
// Ticks driven by the test itself

// The same server, ticked only by the test's own calls on its thread (the
// server's thread), each measured.
class ServerTickTest : public ServerTest {
 protected:
  void SetUp() override {
    m_autoTick = false;
    ServerTest::SetUp();
    if (!HasFatalFailure()) m_server->threadStarted();
  }
  // One tick; its duration in milliseconds.
  long long tick() {
    const long long start = get_monotonic_time();
    m_server->threadIncrement();
    return (get_monotonic_time() - start) / 1000;
  }
  // What the runner would watch: (events) per descriptor.
  std::vector<pollfd> watched() {
    std::vector<pollfd> fds;
    m_server->threadWatch(fds);
    return fds;
  }
  // Ticks until pred holds (false after timeoutMs).
  bool tickUntil(const std::function<bool()>& pred, long long timeoutMs) {
    return e2e::waitFor(
        [&] {
          tick();
          return pred();
        },
        timeoutMs);
  }
};

// The runner is told what to wait for: with nothing to do the server needs
// no tick at all; a connection without a session brings its hello deadline;
// work queued by another thread calls for a tick at once and wakes the
// runner's wait.
TEST_F(ServerTickTest, NextTickFollowsWorkAndDeadlines) {
  const long long helloMs = 4000;
  m_server->setHelloTimeout(helloMs * 1000);
  EXPECT_EQ(ThreadReceiver::THREAD_TICK_NEVER, m_server->threadNextTick(0));
  std::vector<pollfd> idle = watched();
  ASSERT_EQ(2u, idle.size());  // the wake-up descriptor and the listener
  for (const pollfd& p : idle) EXPECT_EQ(POLLIN, p.events);

  e2e::Client cli;
  ASSERT_TRUE(cli.connectRaw(m_socket));
  const long long connected = get_monotonic_time();
  ASSERT_TRUE(tickUntil([&] { return m_server->connectionCount() == 1; }, 5000));
  const long long due = m_server->threadNextTick(0);
  EXPECT_GE(due, connected);
  EXPECT_LE(due, get_monotonic_time() + helloMs * 1000);
  EXPECT_EQ(3u, watched().size());

  std::atomic<bool> greeted{false};
  std::thread client([&] { greeted.store(cli.hello("test", "harbix_CLI", 5000) == e2e::Client::READY); });
  EXPECT_TRUE(tickUntil([&] { return greeted.load(); }, 5000));
  client.join();
  EXPECT_EQ(ThreadReceiver::THREAD_TICK_NEVER, m_server->threadNextTick(0));

  // A request queued by another thread: due at once, and the wake-up
  // descriptor (the first watched) is readable.
  std::thread other([&] {
    std::string id;
    m_server->queueRequest(id, "peer", "notify", nullptr);
  });
  other.join();
  EXPECT_EQ(0, m_server->threadNextTick(0));
  std::vector<pollfd> fds = watched();
  ASSERT_FALSE(fds.empty());
  EXPECT_EQ(1, poll(&fds[0], 1, 0));
  tick();  // sends it (no peer: dropped with a WARN)
  EXPECT_EQ(ThreadReceiver::THREAD_TICK_NEVER, m_server->threadNextTick(0));
  cli.disconnect();
}

// A tick does only what has arrived: new peers that say nothing, or send a
// request piece by piece, never hold it, and the next client is served as
// usual.
TEST_F(ServerTickTest, TicksNeverWaitForPeers) {
  // A tick that waited for any of these peers would take seconds.
  const long long allowanceMs = 2000;
  struct Case {
    const char* name;
    bool greet;    // the peer says hello (and waits for the greeting)
    bool trickle;  // then sends all but the last byte of a request, one per step
  } cases[] = {
      {"connected, silent", false, false},
      {"greeted, silent", true, false},
      {"greeted, request trickling in", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Client peer;
    ASSERT_TRUE(peer.connectRaw(m_socket));
    std::atomic<bool> greeted{false};
    std::atomic<bool> stop{false};
    std::thread client([&] {
      if (!c.greet) return;
      if (peer.hello("test", "harbix_CLI", 10000) != e2e::Client::READY) return;
      greeted.store(true);
      if (!c.trickle) return;
      const std::string payload = std::string(R"({"protocol":")") + HIPCONTROL_PROTOCOL_ID +
                                  R"(", "session":")" + peer.session() +
                                  R"(", "control":"message.request", "interface":"test_mod", "method":"slow",)"
                                  R"( "request":"S-1", "data":{}})";
      char head[16];
      snprintf(head, sizeof head, "0x%08x\n", static_cast<unsigned>(payload.size()));
      const std::string bytes = head + payload;
      for (size_t i = 0; i + 1 < bytes.size() && !stop.load(); ++i) {
        if (!peer.sendBytes(bytes.substr(i, 1))) return;
        usleep(20000);
      }
    });
    EXPECT_LT(tick(), allowanceMs);
    if (c.greet) {
      EXPECT_TRUE(tickUntil([&] { return greeted.load(); }, 10000));
    }
    long long slowest = 0;
    for (int i = 0; i < 10; ++i) slowest = std::max(slowest, tick());
    EXPECT_LT(slowest, allowanceMs);
    stop.store(true);
    client.join();
    EXPECT_EQ(0, m_module->count("request slow"));

    e2e::Client next;
    ASSERT_TRUE(next.connectRaw(m_socket));
    std::atomic<bool> done{false};
    std::atomic<bool> answered{false};
    std::thread nextClient([&] {
      ScopedJson reply;
      answered.store(next.hello("test", "harbix_CLI", 10000) == e2e::Client::READY &&
                     next.request("test_mod", "hello", "N-1") && next.waitResponse("N-1", reply, 10000));
      done.store(true);
    });
    EXPECT_TRUE(tickUntil([&] { return done.load(); }, 20000));
    nextClient.join();
    EXPECT_TRUE(answered.load());
    peer.disconnect();
    next.disconnect();
    tick();
  }
}

// ---------------------------------------------------------------------------
// brenlod end to end

// True when the output holds a log line with this message, in either the
// standard form ("] message" ...) or the JSON form of the written-out queue.
bool hasLine(const std::string& output, const std::string& message) {
  return output.find("] " + message) != std::string::npos ||
         output.find("\"msg\":\"" + message + "\"") != std::string::npos;
}

class Brenlod : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "brenlod runs only as root";
  }
  void writeActors(const e2e::ActorFile::Wiring& w) {
    ASSERT_TRUE(m_inst.writeActorFile(e2e::ActorFile::standard(m_inst.socketPath(), w).text()));
  }
  void startServing(const e2e::Daemon::Options& opt = e2e::Daemon::Options()) {
    ASSERT_TRUE(m_daemon.start(m_inst, opt));
    ASSERT_TRUE(m_daemon.waitForSocket(m_inst.socketPath(), 30000)) << m_daemon.output();
  }
  // A stub kvx-hipd that records its pid and sleeps; the supervisor entry
  // "hipd" runs it as runas with a process name of its own, so that the
  // sweep of leftover copies touches nothing else on the machine.
  std::string supervisorEntry(const std::string& runas) {
    m_inst.makeDir("run", 0777);
    m_inst.writeScript("MacOS/kvx-hipd", "#!/bin/sh\necho $$ > " + m_inst.path("run/hipd.pid") +
                                             "\nexec >/dev/null 2>&1 </dev/null\nwhile :; do sleep 1; done\n");
    return R"({"name": "hipd", "class": "process_control", "props": {"process": ")" + m_inst.path("MacOS/kvx-hipd") +
           R"(", "args": ["kvx-e2e-hipd-)" + std::to_string(getpid()) + R"("], "runas": ")" + runas +
           R"(", "dir": ")" + m_inst.root() + R"(", "prefix": "hipd"}})";
  }
  pid_t waitStub() {
    pid_t pid = 0;
    e2e::waitFor(
        [&] {
          pid = e2e::readPidFile(m_inst.path("run/hipd.pid"));
          return e2e::processAlive(pid);
        },
        20000);
    m_stub = pid;
    return pid;
  }
  void TearDown() override { e2e::killProcess(m_stub); }

  e2e::Install m_inst;
  e2e::Daemon m_daemon;
  pid_t m_stub = 0;
};

// Not root, or only one of the two user IDs root: two lines, status 1, and
// no actor file is read.
TEST_F(Brenlod, RefusesToRunUnlessRoot) {
  struct Case {
    const char* name;
    int uid, realOnly, effectiveOnly;
    const char* uidField;
    const char* euidField;
  } cases[] = {
      {"both", 65534, -1, -1, "65534", "65534"},
      {"real", -1, 65534, -1, "65534", "0"},
      {"effective", -1, -1, 65534, "0", "65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Daemon d;
    e2e::Daemon::Options opt;
    opt.uid = c.uid;
    opt.realUidOnly = c.realOnly;
    opt.effectiveUidOnly = c.effectiveOnly;
    ASSERT_TRUE(d.start(m_inst, opt));
    EXPECT_EQ(1, d.waitExit(20000)) << d.output();
    std::string out = d.output();
    EXPECT_TRUE(hasLine(out, "KX Control Daemon starting")) << out;
    EXPECT_TRUE(hasLine(out, "service must be run as root")) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("{ \"uid\":\"") + c.uidField + "\" }")) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("{ \"euid\":\"") + c.euidField + "\" }")) << out;
    EXPECT_EQ(2u, d.lines().size()) << out;
  }
}

TEST_F(Brenlod, StartupFailuresExitWithOne) {
  struct Case {
    const char* name;
    std::function<void(e2e::Install&)> setup;
    std::vector<std::string> lines;
    bool actorFileRead;
    // The path the refusal names, relative to the installation folder ("."
    // for the folder itself); NULL when nothing is refused.
    const char* refused = nullptr;
    const char* problem = nullptr;
  };
  auto standard = [](e2e::Install& inst, const e2e::ActorFile::Wiring& w) {
    ASSERT_TRUE(inst.writeActorFile(e2e::ActorFile::standard(inst.socketPath(), w).text()));
  };
  // The actor file with a supervisor of MacOS/kvx-hipd (safe, 0755) that
  // starts nothing.
  auto supervised = [&](e2e::Install& inst) {
    ASSERT_TRUE(inst.writeFile("MacOS/kvx-hipd", "#!/bin/sh\nexit 0\n", 0755));
    e2e::ActorFile::Wiring w;
    w.entries = {R"({"name": "hipd", "class": "process_control", "props": {"process": ")" +
                 inst.path("MacOS/kvx-hipd") + R"(", "args": ["kvx-e2e-unsafe-)" + std::to_string(getpid()) +
                 R"("], "runas": "root", "prefix": "hipd"}})"};
    w.sigchld = "hipd";
    standard(inst, w);
    inst.writeSettings("hipd.autostart=false\n");
  };
  const std::string refusal = "refusing a file that a user other than root could change";
  const std::string abandon = "abandoning service, could not configure";
  auto chownNobody = [](const std::string& path) { ASSERT_EQ(0, lchown(path.c_str(), 65534, 65534)) << path; };
  std::vector<Case> cases = {
      {"missing actor file", [](e2e::Install&) {},
       {"could not read config file", "abandoning service, could not configure"}, true},
      {"empty actor file", [](e2e::Install& inst) { inst.writeActorFile(""); },
       {"could not parse JSON config", "could not parse config file", "abandoning service, could not configure"},
       true},
      {"unknown class",
       [](e2e::Install& inst) {
         inst.writeActorFile(R"([{"name": "console", "class": "stdout_emitter"}, {"name": "x", "class": "nope"}])");
       },
       {"failed to construct an Actor object, shutting down now", "abandoning service, could not configure"}, true},
      {"server without socket path",
       [](e2e::Install& inst) {
         inst.writeActorFile(R"([{"name": "console", "class": "stdout_emitter"},
                                 {"name": "server", "class": "harbix_server"}])");
       },
       {"an Actor object rejected its configuration, shutting down now", "abandoning service, could not configure"},
       true},
      {"module that is no module",
       [&](e2e::Install& inst) {
         e2e::ActorFile::Wiring w;
         w.modules = {"console"};
         standard(inst, w);
       },
       {"ServerProcActor rejecting ref without correct interface", "Actor object rejected a config reference",
        "abandoning service, could not configure"},
       true},
      {"no emitter",
       [&](e2e::Install& inst) {
         e2e::ActorFile::Wiring w;
         w.emitter = "";
         standard(inst, w);
       },
       {"no log emitter actor was configured"}, true},
      {"actor file writable by group",
       [&](e2e::Install& inst) {
         standard(inst, e2e::ActorFile::Wiring());
         chmod(inst.path("Resources/brenlod.json").c_str(), 0664);
       },
       {refusal, abandon}, false, "Resources/brenlod.json", "writable by group or others (mode 0664)"},
      {"actor file owned by nobody",
       [&](e2e::Install& inst) {
         standard(inst, e2e::ActorFile::Wiring());
         chownNobody(inst.path("Resources/brenlod.json"));
       },
       {refusal, abandon}, false, "Resources/brenlod.json", "owned by user 65534, not root"},
      {"actor file a link to a file nobody owns",
       [&](e2e::Install& inst) {
         standard(inst, e2e::ActorFile::Wiring());
         ASSERT_EQ(0, rename(inst.path("Resources/brenlod.json").c_str(), inst.path("Logs/actors.json").c_str()));
         chownNobody(inst.path("Logs/actors.json"));
         ASSERT_EQ(0, symlink("../Logs/actors.json", inst.path("Resources/brenlod.json").c_str()));
       },
       {refusal, abandon}, false, "Logs/actors.json", "owned by user 65534, not root"},
      {"Resources writable by everybody",
       [&](e2e::Install& inst) {
         standard(inst, e2e::ActorFile::Wiring());
         chmod(inst.path("Resources").c_str(), 0777);
       },
       {refusal, abandon}, false, "Resources", "writable by group or others (mode 0777)"},
      {"installation folder writable by group",
       [&](e2e::Install& inst) {
         standard(inst, e2e::ActorFile::Wiring());
         chmod(inst.root().c_str(), 0775);
       },
       {refusal, abandon}, false, ".", "writable by group or others (mode 0775)"},
      {"settings file writable by others",
       [&](e2e::Install& inst) {
         standard(inst, e2e::ActorFile::Wiring());
         inst.writeSettings("hipd.autostart=false\n");
         chmod(inst.settingsPath().c_str(), 0646);
       },
       {refusal, abandon}, false, "Resources/brenlod.conf", "writable by group or others (mode 0646)"},
      {"settings file owned by nobody",
       [&](e2e::Install& inst) {
         standard(inst, e2e::ActorFile::Wiring());
         inst.writeSettings("hipd.autostart=false\n");
         chownNobody(inst.settingsPath());
       },
       {refusal, abandon}, false, "Resources/brenlod.conf", "owned by user 65534, not root"},
      {"supervised program writable by others",
       [&](e2e::Install& inst) {
         supervised(inst);
         chmod(inst.path("MacOS/kvx-hipd").c_str(), 0757);
       },
       {refusal, abandon}, true, "MacOS/kvx-hipd", "writable by group or others (mode 0757)"},
      {"supervised program owned by nobody",
       [&](e2e::Install& inst) {
         supervised(inst);
         chownNobody(inst.path("MacOS/kvx-hipd"));
       },
       {refusal, abandon}, true, "MacOS/kvx-hipd", "owned by user 65534, not root"},
      {"MacOS writable by everybody",
       [&](e2e::Install& inst) {
         supervised(inst);
         chmod(inst.path("MacOS").c_str(), 0777);
       },
       {refusal, abandon}, true, "MacOS", "writable by group or others (mode 0777)"},
      {"application program a link to a file nobody owns",
       [&](e2e::Install& inst) {
         ASSERT_TRUE(inst.writeFile("Logs/app", "#!/bin/sh\nexit 0\n", 0755));
         chownNobody(inst.path("Logs/app"));
         ASSERT_EQ(0, symlink(inst.path("Logs/app").c_str(), inst.path("MacOS/KorvaneNetworksHIP").c_str()));
         e2e::ActorFile::Wiring w;
         w.entries = {R"({"name": "agent", "class": "application_control", "props": {"process": ")" +
                      inst.path("MacOS/KorvaneNetworksHIP") +
                      R"(", "appname": "kvx-e2e-unsafe-app", "prefix": "agent"}})"};
         standard(inst, w);
         inst.writeSettings("agent.autostart=false\n");
       },
       {refusal, abandon}, true, "Logs/app", "owned by user 65534, not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Install inst;
    c.setup(inst);
    e2e::Daemon d;
    ASSERT_TRUE(d.start(inst));
    EXPECT_EQ(1, d.waitExit(20000)) << d.output();
    std::string out = d.output();
    for (const std::string& line : c.lines) EXPECT_TRUE(hasLine(out, line)) << line << "\n" << out;
    if (c.refused != nullptr) {
      std::string path = std::string(c.refused) == "." ? inst.root().substr(0, inst.root().size() - 1)
                                                       : inst.path(c.refused);
      EXPECT_NE(std::string::npos, out.find("{ \"path\":\"" + path + "\" }")) << out;
      EXPECT_NE(std::string::npos, out.find(std::string("{ \"problem\":\"") + c.problem + "\" }")) << out;
    }
    EXPECT_EQ(c.actorFileRead, hasLine(out, "ActorManager constructed")) << out;
    EXPECT_FALSE(hasLine(out, "program complete")) << out;
  }
}

// SIGTERM: "program complete" is the last line, status 0, and the
// supervised child keeps running.
TEST_F(Brenlod, SigtermEndsTheDaemonButNotItsChild) {
  e2e::ActorFile::Wiring w;
  w.entries = {supervisorEntry("root")};
  w.sigchld = "hipd";
  writeActors(w);
  ASSERT_TRUE(m_inst.writeSettings("hipd.autostart=true\nhipd.keepalive=true\n"));
  startServing();
  pid_t stub = waitStub();
  ASSERT_TRUE(e2e::processAlive(stub)) << m_daemon.output();

  EXPECT_EQ(0, m_daemon.stop(30000)) << m_daemon.output();
  std::vector<std::string> lines = m_daemon.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(hasLine(lines.back(), "program complete")) << m_daemon.output();
  EXPECT_TRUE(e2e::processAlive(stub));
}

TEST_F(Brenlod, HandshakeAndRouting) {
  writeActors(e2e::ActorFile::Wiring());
  startServing();

  e2e::Client a, b;
  ASSERT_EQ(e2e::Client::READY, a.connect(m_inst.socketPath(), "test-a", "harbix_CLI"));
  ASSERT_EQ(e2e::Client::READY, b.connect(m_inst.socketPath(), "test-b", "harbix_CLI"));
  long long sa = 0, sb = 0;
  ASSERT_TRUE(parse_decimal64(sa, a.session())) << a.session();
  ASSERT_TRUE(parse_decimal64(sb, b.session())) << b.session();
  EXPECT_GE(sa, 1);
  EXPECT_GT(sb, sa);

  // No module bears the interface: a WARN, no reply.
  size_t mark = m_daemon.mark();
  ASSERT_TRUE(a.request("no_such_module", "m", "R-1"));
  EXPECT_TRUE(m_daemon.waitForLog("ignoring MessageRequest for unrecognized interface: module=no_such_module",
                                  10000, mark))
      << m_daemon.output();
  ScopedJson reply;
  EXPECT_FALSE(a.waitResponse("R-1", reply, 500));

  // A message with another session is dropped with a WARN.
  mark = m_daemon.mark();
  std::string wrong = std::string(R"({"protocol":")") + HIPCONTROL_PROTOCOL_ID +
                      R"(", "session":"999999", "control":"message.request", "interface":"x", "method":"m",
                         "request":"R-2", "data":{}})";
  ASSERT_TRUE(a.sendFrame(wrong));
  EXPECT_TRUE(m_daemon.waitForLog("sessionID did not match", 10000, mark)) << m_daemon.output();

  EXPECT_EQ(0, m_daemon.stop(30000)) << m_daemon.output();
}

// Claims of the privileged interfaces against real peer credentials: the
// supervised child runs as nobody, the console belongs to uid 65533.
TEST_F(Brenlod, InterfaceClaims) {
  e2e::ActorFile::Wiring w;
  w.entries = {supervisorEntry("nobody")};
  w.sigchld = "hipd";
  writeActors(w);
  ASSERT_TRUE(m_inst.writeSettings("hipd.autostart=true\nhipd.keepalive=false\n"));
  ASSERT_TRUE(m_inst.writeFile("console", ""));
  ASSERT_EQ(0, chown(m_inst.path("console").c_str(), 65533, 65533));
  e2e::Daemon::Options opt;
  opt.env = {"KVX_CONSOLE_PATH=" + m_inst.path("console")};
  startServing(opt);
  ASSERT_GT(waitStub(), 0) << m_daemon.output();

  struct Case {
    int uid;
    const char* interface;
    bool accepted;
  } cases[] = {
      {-1, "hipd_helpers", true},  {65534, "hipd_helpers", true}, {65533, "hipd_helpers", false},
      {65533, "hipd_user", true},  {65534, "hipd_user", false},   {-1, "hipd_user", true},
      {65532, "harbix_CLI", true},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface) + " uid " + std::to_string(c.uid));
    e2e::Client client;
    EXPECT_EQ(c.accepted ? e2e::Client::READY : e2e::Client::CLOSED,
              client.connect(m_inst.socketPath(), "test", c.interface, c.uid, c.uid));
    refused += c.accepted ? 0 : 1;
  }
  EXPECT_TRUE(e2e::waitFor(
      [&] { return m_daemon.countLog("refusing session.hello, peer may not claim the interface") == refused; },
      5000))
      << m_daemon.output();
  EXPECT_EQ(0, m_daemon.stop(30000)) << m_daemon.output();
}

// The daemon's own requests travel only to a connected peer of their
// interface: a notice from kvx-hipd while the application is not connected
// is dropped with a WARN (and not sent later); once it is, it gets the next.
TEST_F(Brenlod, RelayedRequestsNeedAConnectedPeer) {
  ASSERT_TRUE(m_inst.writeScript("MacOS/app-stub", "#!/bin/sh\nexit 0\n"));
  ASSERT_TRUE(m_inst.writeFile("console", ""));  // root at the console: never start the application
  e2e::ActorFile::Wiring w;
  w.entries = {
      R"({"name": "agent_app", "class": "application_control", "props": {"process": ")" +
          m_inst.path("MacOS/app-stub") + R"(", "appname": "kvx-e2e-app-)" + std::to_string(getpid()) +
          R"(", "prefix": "agent"}})",
      R"({"name": "helpers", "class": "hipd_helpers", "refs": {"agent_app": "agent_app", "agent_conn": "server"}})",
      R"({"name": "user", "class": "hipd_user", "refs": {"agent_conn": "server"}})",
  };
  w.modules = {"helpers", "user"};
  w.serverRunnerTargets = {"helpers"};
  writeActors(w);
  ASSERT_TRUE(m_inst.writeSettings("agent.autostart=false\n"));
  e2e::Daemon::Options opt;
  opt.env = {"KVX_CONSOLE_PATH=" + m_inst.path("console")};
  startServing(opt);

  e2e::Client hipd;
  ASSERT_EQ(e2e::Client::READY, hipd.connect(m_inst.socketPath(), "kvx-hipd", "hipd_helpers"));
  const std::string notice = R"({"category_name": "info", "message_text": "hello"})";
  size_t mark = m_daemon.mark();
  ASSERT_TRUE(hipd.request("hipd_helpers", "push_message", "N-1", notice));
  ScopedJson reply;
  ASSERT_TRUE(hipd.waitResponse("N-1", reply, 15000)) << m_daemon.output();
  EXPECT_EQ(R"({ "requestID":"N-1" })", e2e::render(reply.get()));
  EXPECT_TRUE(m_daemon.waitForLog("discarding outgoing request, no connection: interface=hipd_user", 10000, mark))
      << m_daemon.output();

  e2e::Client app;
  ASSERT_EQ(e2e::Client::READY, app.connect(m_inst.socketPath(), "app", "hipd_user"));
  ScopedJson got;
  std::string id;
  EXPECT_FALSE(app.waitRequest("push_message", got, id, 500));  // the dropped one stays dropped
  ASSERT_TRUE(hipd.request("hipd_helpers", "push_message", "N-2", notice));
  ASSERT_TRUE(app.waitRequest("push_message", got, id, 15000)) << m_daemon.output();
  EXPECT_EQ(0u, id.find("CTLD-")) << id;
  EXPECT_EQ("hello", e2e::stringField(got.get(), "message_text"));
  EXPECT_EQ(0, m_daemon.stop(30000)) << m_daemon.output();
}

// The shipped resources, staged into a temporary folder, make a working
// daemon: every module answers on its interface and the log file fills.
TEST_F(Brenlod, ShippedResourcesStart) {
  ASSERT_TRUE(m_inst.stage());
  for (const char* program : {"MacOS/kvx-hipd", "MacOS/KorvaneNetworksHIP"}) {
    if (!FileUtils::fileExists(m_inst.path(program))) {
      ASSERT_TRUE(m_inst.writeScript(program, "#!/bin/sh\nexit 0\n"));
    }
  }
  // Start nothing and stop nothing by name on the test machine.
  ASSERT_TRUE(m_inst.writeSettings("hipd.autostart=false\nagent.autostart=false\n"));
  ASSERT_TRUE(m_inst.writeFile("console", ""));
  e2e::Daemon::Options opt;
  opt.env = {"KVX_CONSOLE_PATH=" + m_inst.path("console")};
  startServing(opt);

  e2e::Client cli, hipd;
  ASSERT_EQ(e2e::Client::READY, cli.connect(m_inst.socketPath(), "test", "harbix_CLI"));
  ASSERT_TRUE(cli.request("harbix_CLI", "help", "H-1"));
  ScopedJson reply;
  ASSERT_TRUE(cli.waitResponse("H-1", reply, 15000));
  const jsNode* text = reply->cased_value("text");
  EXPECT_TRUE(text != nullptr && text->is_array() && text->as_array()->size() > 0) << e2e::render(reply.get());

  ASSERT_EQ(e2e::Client::READY, hipd.connect(m_inst.socketPath(), "kvx-hipd", "hipd_helpers"));
  ASSERT_TRUE(hipd.request("hipd_helpers", "push_message", "N-1", R"({"category_name": "c", "message_text": "t"})"));
  ASSERT_TRUE(hipd.waitResponse("N-1", reply, 15000));
  ASSERT_TRUE(hipd.request("hipd_helpers", "no_such_method", "N-2"));
  ASSERT_TRUE(hipd.waitResponse("N-2", reply, 15000));
  EXPECT_EQ("The request could not be processed.", e2e::stringField(reply.get(), "error"));

  EXPECT_EQ(0, m_daemon.stop(30000)) << m_daemon.output();
  FileUtils::DirectoryContents logs(m_inst.path("Logs"));
  ASSERT_EQ(1, logs.files.size());
  std::string log = e2e::readFile(m_inst.path("Logs/") + logs.files[0]);
  EXPECT_EQ(0u, logs.files[0].find("brenlod-")) << logs.files[0];
  EXPECT_TRUE(hasLine(log, "discarding outgoing request, no connection")) << log;
  EXPECT_TRUE(hasLine(log, "program complete")) << log;
}

// Hostile frames: the JSONTestSuite corpus and very deep JSON, as whole
// payloads and inside a request's data; then oversized frames. The daemon
// keeps answering and ends normally.
TEST_F(Brenlod, HostilePayloadsNeverStopTheDaemon) {
  writeActors(e2e::ActorFile::Wiring());
  startServing();

  std::vector<std::string> payloads;
  const std::string corpus = std::string(KVX_TEST_DATA_DIR) + "/JSONTestSuite/test_parsing";
  FileUtils::DirectoryContents dir(corpus);
  ASSERT_GT(dir.files.size(), 100);
  for (int i = 0; i < dir.files.size(); ++i) payloads.push_back(e2e::readFile(corpus + "/" + dir.files[i]));
  payloads.push_back(std::string(100000, '[') + std::string(100000, ']'));
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "{\"a\":";
  deep += "1" + std::string(600, '}');
  payloads.push_back(deep);

  e2e::Client client;
  int reconnects = 0;
  auto ensure = [&] {
    if (client.sender().validReceiver()) return;
    ++reconnects;
    client.disconnect();
    ASSERT_EQ(e2e::Client::READY, client.connect(m_inst.socketPath(), "hostile", "harbix_CLI"));
  };
  const std::string envelope = std::string(R"({"protocol":")") + HIPCONTROL_PROTOCOL_ID + R"(", "session":")";
  for (size_t i = 0; i < payloads.size(); ++i) {
    ensure();
    client.sendFrame(payloads[i]);
    client.sendFrame(envelope + client.session() +
                     R"(", "control":"message.request", "interface":"nobody", "method":"m", "request":"P", "data":)" +
                     payloads[i] + "}");
    client.pump(0);
    if (i % 64 == 0) {
      e2e::Client probe;
      ASSERT_EQ(e2e::Client::READY, probe.connect(m_inst.socketPath(), "probe", "harbix_CLI")) << i;
    }
  }

  // Frame headers announcing too much, or nonsense: that connection closes.
  for (const std::string& header : {std::string("0x00100001\n"), std::string("0xffffffff\n"), std::string("0x!!\n")}) {
    e2e::Client c;
    ASSERT_EQ(e2e::Client::READY, c.connect(m_inst.socketPath(), "big", "harbix_CLI"));
    ASSERT_TRUE(c.sendBytes(header + std::string(4096, ' ')));
    EXPECT_TRUE(c.waitClosed(10000)) << header;
  }

  e2e::Client last;
  EXPECT_EQ(e2e::Client::READY, last.connect(m_inst.socketPath(), "last", "harbix_CLI"));
  EXPECT_EQ(0, m_daemon.stop(30000)) << m_daemon.since(m_daemon.output().size() > 20000 ? m_daemon.output().size() - 20000 : 0);
}

}  // namespace
