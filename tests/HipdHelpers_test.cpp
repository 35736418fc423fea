// The relays between kvx-hipd and the application: the two modules against a
// fake agent connection and a fake application control (replies read back
// over a socket pair), then wired to the real socket server with clients on
// the real socket.
#include "HipdHelpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BasicLog.h"
#include "DatagramConnection.h"
#include "HipControlProtocol.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "jsParse.h"
#include "jsRender.h"
#include "support/ActorStubs.h"
#include "support/E2E.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

using e2e::parseObject;
using e2e::stringField;
using testsupport::capture;
using testsupport::LogEntry;
using testsupport::StubContext;
using testsupport::waitFor;

// ---------------------------------------------------------------------------
// Fakes

// The application control: the application runs from the start, or shows up
// after a number of looks once started, or never.
class FakeApp : public kxsvc::Actor, public AppControlInterface {
 public:
  explicit FakeApp(kxsvc::ActorContext& ctx) : kxsvc::Actor(ctx) {}
  int configProperty(const char*, const char*) override { return kxsvc::CONFIG_UNKNOWN; }
  int configReference(const char*, kxsvc::Actor*) override { return kxsvc::CONFIG_UNKNOWN; }
  bool verifyConfig() override { return true; }
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override {
    // Hands out the interface base of this object, found by exact name. That is what
    // configReference() of the relay modules tests for.
    return cased_equals(name, "application_control") ? static_cast<AppControlInterface*>(this) : nullptr;
  }

  bool is_process_running() override {
    ++looks;
    // Looks count only after a start and only if appearAfter is not negative. With appearAfter 3,
    // the first three looks after the start still say no and the fourth finds it running. Once
    // set, running stays true.
    if (started.load() && appearAfter.load() >= 0 && ++looksSinceStart > appearAfter.load()) running = true;
    return running.load();
  }
  bool start_process() override {
    // A refused start is counted as well, so starts tells how often the relay tried and not how
    // often it succeeded.
    ++starts;
    started = true;
    // The count begins anew with each start, so looks made before it don't bring the application
    // up sooner.
    looksSinceStart = 0;
    return startResult.load();
  }
  bool stop_process() override { return true; }
  void process_name(std::string& out) const override { out = "fake"; }
  bool bounce_process(bool) override { return true; }

  // Atomic because the server tests run the modules away from the test's own thread, while the
  // test body sets and reads these.
  std::atomic<bool> running{true};
  std::atomic<bool> startResult{true};
  std::atomic<int> appearAfter{-1};  // looks after the start before it runs; -1 never
  std::atomic<bool> started{false};
  std::atomic<int> looks{0};
  std::atomic<int> starts{0};
  std::atomic<int> looksSinceStart{0};

 protected:
  bool implAsyncStartup(ScopedLock&) override { return true; }
};

// The agent connection: records every forward as one line.
class FakeConn : public kxsvc::Actor, public AgentConnectionImpl {
 public:
  explicit FakeConn(kxsvc::ActorContext& ctx) : kxsvc::Actor(ctx) {}
  int configProperty(const char*, const char*) override { return kxsvc::CONFIG_UNKNOWN; }
  int configReference(const char*, kxsvc::Actor*) override { return kxsvc::CONFIG_UNKNOWN; }
  bool verifyConfig() override { return true; }
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override {
    return cased_equals(name, "agent_connection") ? static_cast<AgentConnectionImpl*>(this) : nullptr;
  }

  bool push_message(const char* category, const char* text) override {
    // The line is the method, a blank and the arguments joined by "|", as in "push_message
    // info|hello". Both arguments are appended to a std::string and so must not be null.
    calls.push_back(std::string("push_message ") + category + "|" + text);
    return true;
  }
  bool request_user_auth(const char* authRequestID, const char* requestID, bool isRequested) override {
    // Both IDs are kept in the line, so a test can see that the sign-in's ID and the request's ID
    // were not swapped or renewed.
    calls.push_back(std::string("request_user_auth ") + authRequestID + "|" + requestID + "|" +
                    (isRequested ? "true" : "false"));
    return true;
  }
  bool send_user_auth_results(const char* authRequestID, const char* requestID, bool isAuthorized) override {
    calls.push_back(std::string("user_auth_results ") + authRequestID + "|" + requestID + "|" +
                    (isAuthorized ? "true" : "false"));
    return true;
  }
  bool provide_user_auth(const char* authRequestID, const char* requestID, jsObject& credentials) override {
    // The fields are read during the call and nothing of the object is kept. An absent one shows
    // up as "<missing>", which tells it from an empty text.
    calls.push_back(std::string("provide_user_auth ") + authRequestID + "|" + requestID + "|" +
                    stringField(&credentials, "username") + "|" + stringField(&credentials, "password"));
    return true;
  }
  // These and the functions below answer false, empty or 0 and leave no line in calls, so an
  // unexpected use of them doesn't look like a forward.
  bool get_log_levels(StringVector&, std::string&, const std::string&, std::string&) override { return false; }
  bool set_log_levels(std::string&, const std::string&, const std::string&, std::string&) override { return false; }
  bool write_log(std::string&, const std::string&, std::string&) override { return false; }
  bool push_response(const char*, ControlMessage::MessageResponse&) override { return false; }
  void logfile_filename(std::string& out) override { out.clear(); }
  long long logfile_max_bytes() override { return 0; }

  // Not locked: the module tests call the relays directly on the test's own thread.
  std::vector<std::string> calls;

 protected:
  bool implAsyncStartup(ScopedLock&) override { return true; }
};

// Collects the messages that arrive on a connection.
class Collector : public HipControlReceiver {
 public:
  // Held by pointer and owned by the Collector. A pointer handed to a test stays good until
  // clear() or the end of the Collector.
  struct Message {
    std::string method;  // empty for a response
    std::string requestID;
    ScopedJson data;
  };
  ~Collector() override { clear(); }
  void onMessageResponse(HipControlSender*, ControlMessage::MessageResponse& msg) override {
    Message* m = new Message;
    m->requestID = msg.request;
    // Takes the JSON out of the incoming message, so that it outlives the dispatch that delivered
    // it.
    m->data.take(msg.data.detach());
    responses.push_back(m);
  }
  void onMessageRequest(HipControlSender*, ControlMessage::MessageRequest& msg) override {
    Message* m = new Message;
    m->method = msg.method;
    m->requestID = msg.request;
    m->data.take(msg.data.detach());
    requests.push_back(m);
  }
  void onSessionReady(HipControlSender* sender, const ControlMessage::SessionReady& msg) override {
    // Later requests are sent with sender->sessionID(), so the session announced by the server has
    // to be stored here.
    sender->setSessionID(msg.session);
  }
  // Frees the messages, so pointers from response(), waitResponse() or waitRequest() must not be
  // used afterwards.
  void clear() {
    for (Message* m : responses) delete m;
    for (Message* m : requests) delete m;
    responses.clear();
    requests.clear();
  }
  std::vector<Message*> responses;
  std::vector<Message*> requests;
};

// Two ends of a socket pair: the daemon's end (the sender a module answers
// on) and the peer's, both in session "5".
class PeerPair {
 public:
  PeerPair() {
    int fds[2];
    // If no pair can be made, both senders stay without a connection and no reply will ever be
    // received.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
    ScopedPtr<DomainSocketConnection> a, b;
    DomainSocketConnection::from_listener(a, fds[0]);
    DomainSocketConnection::from_listener(b, fds[1]);
    // detach() gives up ownership, and from here each sender owns its end of the pair.
    daemon.adoptConnection(a.detach());
    peer.adoptConnection(b.detach());
    // No handshake runs over this pair, so both ends are given the same session by hand.
    daemon.setSessionID("5");
    peer.setSessionID("5");
  }
  // Reads what reached the peer within waitMs.
  void pump(int waitMs) {
    peer.waitForInput(waitMs);
    // Dispatching sorts what has arrived into received, as a request or a response.
    hipcontrol_dispatch(&received, &peer);
  }
  // The one response that reached the peer, or null (after waiting up to 1 s).
  Collector::Message* response() {
    // An older response still in received ends the wait at once, so tests that relay more than
    // once on a pair clear received first.
    waitFor(
        [&] {
          pump(10);
          return !received.responses.empty();
        },
        1000);
    return received.responses.empty() ? nullptr : received.responses.back();
  }

  HipControlSender daemon;
  HipControlSender peer;
  Collector received;
};

// True for the success reply {}; false for anything else.
bool is_success_reply(const Collector::Message* m) {
  return m != nullptr && m->data.get() != nullptr && m->data->size() == 0;
}
// True for exactly {"error": "The request could not be processed."}.
bool is_error_reply(const Collector::Message* m) {
  // The size check matters: a reply with the right error text and a further field is not the fixed
  // error reply.
  return m != nullptr && m->data.get() != nullptr && m->data->size() == 1 &&
         stringField(m->data.get(), "error") == "The request could not be processed.";
}

// ---------------------------------------------------------------------------
// The modules alone

class RelayModuleTest : public ::testing::Test {
 protected:
  RelayModuleTest()
      : appCtx("agent_app", "fake_app"),
        connCtx("server", "fake_conn"),
        helpersCtx("hipd_helpers", "hipd_helpers"),
        userCtx("hipd_user", "hipd_user"),
        app(appCtx),
        conn(connCtx),
        helpers(helpersCtx),
        user(userCtx) {}
  void SetUp() override {
    capture();
    // The helpers module needs both the application control and the connection, the user module
    // just the connection. The fakes stand in for either.
    ASSERT_EQ(kxsvc::CONFIG_ACCEPTED, helpers.configReference("agent_app", &app));
    ASSERT_EQ(kxsvc::CONFIG_ACCEPTED, helpers.configReference("agent_conn", &conn));
    ASSERT_TRUE(helpers.verifyConfig());
    ASSERT_EQ(kxsvc::CONFIG_ACCEPTED, user.configReference("agent_conn", &conn));
    ASSERT_TRUE(user.verifyConfig());
    // Lines logged while wiring would otherwise count in tests that expect an exact number of
    // them.
    capture().clear();
  }

  // Sends one request to a module; the reply is read back on the peer end.
  Collector::Message* relay(ControlDaemonModule& module, const std::string& method, const std::string& requestID,
                            const std::string& payload) {
    ScopedJson data(parseObject(payload));
    // The module handles the request within this call, waiting for the application included, and
    // answers on the daemon end. The timing tests rely on that when they measure around relay().
    module.receiveMessageRequest(&pair.daemon, method, requestID, *data.get());
    return pair.response();
  }

  // Contexts are declared before the actors built from them, since members are made in this order
  // and destroyed in reverse.
  StubContext appCtx, connCtx, helpersCtx, userCtx;
  FakeApp app;
  FakeConn conn;
  HipdHelpersActor helpers;
  HipdUserActor user;
  PeerPair pair;
};

TEST_F(RelayModuleTest, HipdHelpersForwardsOrRefusesEachRequest) {
  // A required field must be present and of the right JSON type: 17 is no authRequestID, and
  // neither "yes" nor 1 is a boolean. An empty authRequestID passes, an empty message_text does
  // not. Method names are matched with their case, so "Push_Message" is unknown.
  struct Case {
    const char* method;
    const char* payload;
    bool ok;
    const char* forward;  // the expected forward, "" for none
    const char* warn;     // the expected WARN, "" for none
  } cases[] = {
      {"push_message", R"({"category_name": "info", "message_text": "Connected to orvex"})", true,
       "push_message info|Connected to orvex", ""},
      {"push_message", R"({"category_name": "info"})", false, "",
       "HipdHelpersActor::requestPushMessage did not receive mesage_text field"},
      {"push_message", R"({"message_text": "hello"})", false, "",
       "HipdHelpersActor::requestPushMessage did not receive category_name field"},
      {"push_message", R"({"category_name": 3, "message_text": "hello"})", false, "",
       "HipdHelpersActor::requestPushMessage did not receive category_name field"},
      // An empty text would be dropped on the way; the sender must learn of it.
      {"push_message", R"({"category_name": "info", "message_text": ""})", false, "",
       "HipdHelpersActor::requestPushMessage did not receive mesage_text field"},
      {"request_user_auth", R"({"authRequestID": "1700000000123456", "isRequested": true})", true,
       "request_user_auth 1700000000123456|HIPCLI-7|true", ""},
      {"request_user_auth", R"({"authRequestID": "", "isRequested": false})", true,
       "request_user_auth |HIPCLI-7|false", ""},
      {"request_user_auth", R"({"isRequested": true})", false, "",
       "HipdHelpersActor::requestUserAuth did not receive authRequestID field"},
      {"request_user_auth", R"({"authRequestID": 17, "isRequested": true})", false, "",
       "HipdHelpersActor::requestUserAuth did not receive authRequestID field"},
      {"request_user_auth", R"({"authRequestID": "17"})", false, "",
       "HipdHelpersActor::requestUserAuth did not receive isRequested field"},
      {"request_user_auth", R"({"authRequestID": "17", "isRequested": "yes"})", false, "",
       "HipdHelpersActor::requestUserAuth did not receive isRequested field"},
      {"user_auth_results", R"({"authRequestID": "1700000000123456", "isAuthorized": true})", true,
       "user_auth_results 1700000000123456|HIPCLI-7|true", ""},
      {"user_auth_results", R"({"authRequestID": "9", "isAuthorized": false})", true,
       "user_auth_results 9|HIPCLI-7|false", ""},
      {"user_auth_results", R"({"isAuthorized": true})", false, "",
       "HipdHelpersActor::sendUserAuthResults did not receive authRequestID field"},
      {"user_auth_results", R"({"authRequestID": "9", "isAuthorized": 1})", false, "",
       "HipdHelpersActor::sendUserAuthResults did not receive isAuthorized field"},
      {"user_auth_credentials", R"({"username": "u", "password": "p"})", false, "", ""},
      {"Push_Message", R"({"category_name": "info", "message_text": "x"})", false, "", ""},
      {"", "{}", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.payload);
    conn.calls.clear();
    // Each recorder is emptied for each case. With an old reply left in place, relay() would
    // return without waiting for the new one.
    pair.received.clear();
    capture().clear();
    Collector::Message* reply = relay(helpers, c.method, "HIPCLI-7", c.payload);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ("HIPCLI-7", reply->requestID);
    // Checked together with the next line so that the reply must have one of the two exact shapes
    // and not merely fail to be the other.
    EXPECT_EQ(c.ok, is_success_reply(reply));
    EXPECT_EQ(!c.ok, is_error_reply(reply));
    if (c.forward[0] != 0) {
      ASSERT_EQ(1u, conn.calls.size());
      EXPECT_EQ(c.forward, conn.calls[0]);
    } else {
      // A refused request must leave the application untouched, since the sender has been told
      // that it was not processed.
      EXPECT_TRUE(conn.calls.empty());
    }
    if (c.warn[0] != 0) {
      // The expected text is looked up as the module logs it, spelling included, so rewording the
      // log message means changing the table. Cases with an empty warn leave the log unchecked.
      std::vector<LogEntry> found = capture().find(c.warn);
      ASSERT_EQ(1u, found.size());
      EXPECT_EQ(KVX_LOGLEVEL_WARN, found[0].level);
    }
    // One request gets one answer, refused or not. A second reply under the same ID would confuse
    // the sender's matching.
    EXPECT_EQ(1u, pair.received.responses.size());
  }
  // Every forward found the application running and started nothing.
  EXPECT_EQ(0, app.starts.load());
}

TEST_F(RelayModuleTest, ApplicationIsStartedBeforeForwarding) {
  // The third case spans at least three waits of about 100 ms, as the first three looks after the
  // start fail, so it can't end before 250 ms. The other two must not wait: one needs no start,
  // and after a refused one there is nothing to wait for.
  struct Case {
    const char* label;
    bool running;
    bool startResult;
    int appearAfter;
    bool expectEnsure;
    int expectStarts;
    long long minMs, maxMs;
  } cases[] = {
      {"already running", true, true, -1, true, 0, 0, 500},
      {"start refused", false, false, -1, false, 1, 0, 500},
      {"appears after three looks", false, true, 3, true, 1, 250, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    app.running = c.running;
    app.startResult = c.startResult;
    app.appearAfter = c.appearAfter;
    // start_process() leaves this set, even when refused. Left over from an earlier case, it would
    // let the application appear without a new start.
    app.started = false;
    app.starts = 0;
    long long start = get_monotonic_time();
    EXPECT_EQ(c.expectEnsure, helpers.ensureAgentApp());
    // The clock counts microseconds and the table milliseconds.
    long long ms = (get_monotonic_time() - start) / 1000;
    EXPECT_EQ(c.expectStarts, app.starts.load());
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
  }
  // A refused start still forwards the message.
  app.running = false;
  // The result of ensureAgentApp() doesn't hold the message back: the reply is {} and the forward
  // is made although no application could be started.
  app.startResult = false;
  app.started = false;
  conn.calls.clear();
  Collector::Message* reply =
      relay(helpers, "request_user_auth", "HIPCLI-8", R"({"authRequestID": "5", "isRequested": true})");
  EXPECT_TRUE(is_success_reply(reply));
  ASSERT_EQ(1u, conn.calls.size());
  EXPECT_EQ("request_user_auth 5|HIPCLI-8|true", conn.calls[0]);
}

TEST_F(RelayModuleTest, ApplicationThatNeverAppearsIsWaitedForFiveSeconds) {
  app.running = false;
  // A negative value keeps is_process_running() from ever switching to running, however often it
  // is asked.
  app.appearAfter = -1;
  long long start = get_monotonic_time();
  Collector::Message* reply =
      relay(helpers, "push_message", "HIPCLI-9", R"({"category_name": "warning", "message_text": "Sign-in failed"})");
  long long ms = (get_monotonic_time() - start) / 1000;
  // Running out of time is treated like a refused start: the message is forwarded and the sender
  // hears of success.
  EXPECT_TRUE(is_success_reply(reply));
  ASSERT_EQ(1u, conn.calls.size());
  EXPECT_EQ("push_message warning|Sign-in failed", conn.calls[0]);
  // One start for the whole wait; the relay doesn't try again while it is looking.
  EXPECT_EQ(1, app.starts.load());
  // The lower bound leaves 100 ms for timer slack and the upper one 2 s for a busy machine.
  EXPECT_GE(ms, 4900);
  EXPECT_LE(ms, 7000);
  // It looked about every 100 ms meanwhile.
  EXPECT_GE(app.looks.load(), 30);
  // Five seconds at 100 ms each make about 50 looks. Slow naps can lower the number, while a loop
  // without naps would go far beyond 60.
  EXPECT_LE(app.looks.load(), 60);
}

TEST_F(RelayModuleTest, CredentialsKeepTheApplicationsIDs) {
  // Without a text in authRequestID the relay fills in "userauth". That holds for a missing field,
  // a number and null alike. The request ID is passed on unchanged in each case.
  struct Case {
    const char* payload;
    const char* forward;
  } cases[] = {
      {R"({"authRequestID": "1700000000123456", "username": "alice", "password": "MIIB-envelope"})",
       "provide_user_auth 1700000000123456|HIPDUSER-CLI-4|alice|MIIB-envelope"},
      {R"({"username": "alice", "password": "MIIB-envelope"})",
       "provide_user_auth userauth|HIPDUSER-CLI-4|alice|MIIB-envelope"},
      {R"({"authRequestID": 42, "username": "alice", "password": "p"})",
       "provide_user_auth userauth|HIPDUSER-CLI-4|alice|p"},
      {R"({"authRequestID": null, "username": "alice", "password": "p"})",
       "provide_user_auth userauth|HIPDUSER-CLI-4|alice|p"},
      // An empty text is still the application's own ID.
      {R"({"authRequestID": "", "username": "alice", "password": "p"})",
       "provide_user_auth |HIPDUSER-CLI-4|alice|p"},
      {R"({})", "provide_user_auth userauth|HIPDUSER-CLI-4|<missing>|<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    conn.calls.clear();
    pair.received.clear();
    Collector::Message* reply = relay(user, "user_auth_credentials", "HIPDUSER-CLI-4", c.payload);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ("HIPDUSER-CLI-4", reply->requestID);
    EXPECT_TRUE(is_success_reply(reply));
    ASSERT_EQ(1u, conn.calls.size());
    EXPECT_EQ(c.forward, conn.calls[0]);
  }
  // The application is never started for credentials.
  EXPECT_EQ(0, app.looks.load());
}

TEST_F(RelayModuleTest, HipdUserRefusesEveryOtherMethod) {
  // The first three are methods that the helpers module serves, so this also shows that the two
  // modules don't share their methods. The fourth differs from the accepted name just in its case.
  for (const char* method : {"push_message", "request_user_auth", "user_auth_results", "User_Auth_Credentials", ""}) {
    SCOPED_TRACE(method);
    conn.calls.clear();
    pair.received.clear();
    // The payload would be valid for request_user_auth, so the refusal there must come from the
    // method and not from a missing field.
    Collector::Message* reply = relay(user, method, "HIPDUSER-CLI-5", R"({"authRequestID": "1", "isRequested": true})");
    EXPECT_TRUE(is_error_reply(reply));
    EXPECT_EQ("HIPDUSER-CLI-5", reply != nullptr ? reply->requestID : "");
    EXPECT_TRUE(conn.calls.empty());
  }
  ScopedJson payload(jsObject::alloc());
  // This module keeps no records of sent requests, so a response has nothing to be matched with
  // and is just logged.
  user.receiveMessageResponse(*payload.get(), "push_message", "CTLD-1");
  EXPECT_EQ(1u, capture().find("HipdUserActor received a message response").size());
}

TEST_F(RelayModuleTest, ResponsesMatchTheirRecords) {
  // Each sent request leaves one record, found again by method and request ID. The responses below
  // use those records up.
  helpers.onRequestSent("get_log_levels", "CTLD-1", 100);
  helpers.onRequestSent("set_log_levels", "CTLD-2", 100);
  helpers.onRequestSent("write_log", "CTLD-3", 100);
  helpers.onRequestSent("user_auth_credentials", "HIPDUSER-CLI-1", 100);
  ASSERT_EQ(4, helpers.recordCount());
  ScopedJson payload(jsObject::alloc());

  // A late "get_log_levels" response is matched once.
  helpers.receiveMessageResponse(*payload.get(), "get_log_levels", "CTLD-1");
  EXPECT_EQ(1u, capture().find("code disabled, please fix").size());
  EXPECT_EQ(3, helpers.recordCount());
  // The first response has removed the record, so the same one again counts as unknown and is
  // reported with its method.
  helpers.receiveMessageResponse(*payload.get(), "get_log_levels", "CTLD-1");
  std::vector<LogEntry> unmatched = capture().find("HipdHelpers could not match incoming response to any request");
  ASSERT_EQ(1u, unmatched.size());
  EXPECT_EQ("get_log_levels", unmatched[0].field("method"));

  // The other log requests go silently; a wrong ID removes nothing.
  int before = capture().count();
  // There is no record for CTLD-9. For this method that passes without a log line, unlike for
  // get_log_levels above.
  helpers.receiveMessageResponse(*payload.get(), "set_log_levels", "CTLD-9");
  EXPECT_EQ(3, helpers.recordCount());
  helpers.receiveMessageResponse(*payload.get(), "set_log_levels", "CTLD-2");
  helpers.receiveMessageResponse(*payload.get(), "write_log", "CTLD-3");
  EXPECT_EQ(1, helpers.recordCount());
  // An unchanged line count proves that all three responses were handled silently, the unmatched
  // one included.
  EXPECT_EQ(before, capture().count());

  // A response nobody expects is reported and changes nothing.
  helpers.receiveMessageResponse(*payload.get(), "user_auth_credentials", "HIPDUSER-CLI-1");
  std::vector<LogEntry> surprising = capture().find("HipdHelpers received surprising response");
  ASSERT_EQ(1u, surprising.size());
  EXPECT_EQ("user_auth_credentials", surprising[0].field("method"));
  // The record stays although method and ID fit, because no answer is expected for this method. It
  // goes when the connection closes.
  EXPECT_EQ(1, helpers.recordCount());

  // A request that will never be answered is dropped when its connection closes.
  helpers.closeRequest(nullptr, "3", "HIPDUSER-CLI-1", "user_auth_credentials");
  // The ID and method given to closeRequest() are those of the last record, so nothing is left.
  EXPECT_EQ(0, helpers.recordCount());
}

// setClock() is given a plain function, which can't capture anything, so the time it reports lives
// in a global.
std::atomic<long long> g_fakeNow{0};
long long fake_now() { return g_fakeNow.load(); }

TEST_F(RelayModuleTest, StaleRecordsDoNotPileUp) {
  // Set before the first record is made, as records are stamped when sent and their age is
  // measured by the same clock.
  helpers.setClock(fake_now);
  g_fakeNow = 1000;
  helpers.onRequestSent("get_log_levels", "CTLD-1", 0);
  // The second record is half the maximum age younger, which lets the sweeps below remove them one
  // at a time.
  g_fakeNow = 1000 + HipdHelpersActor::RECORD_MAX_AGE_USEC / 2;
  helpers.onRequestSent("user_auth_credentials", "HIPDUSER-CLI-1", 0);
  EXPECT_EQ(2, helpers.recordCount());
  // Past the age of the first only.
  g_fakeNow = 1000 + HipdHelpersActor::RECORD_MAX_AGE_USEC + 1;
  // The sweep happens here and not on a timer. The first record is now one microsecond over the
  // limit and goes, while the second has used up about half of it and stays.
  helpers.threadIncrement();
  EXPECT_EQ(1, helpers.recordCount());
  // Now the second record is one and a half times the maximum age old, so the next sweep removes
  // it too.
  g_fakeNow = 1000 + HipdHelpersActor::RECORD_MAX_AGE_USEC * 2;
  helpers.threadIncrement();
  EXPECT_EQ(0, helpers.recordCount());

  // Beyond the limit the oldest go first.
  for (size_t i = 0; i <= HipdHelpersActor::RECORD_LIMIT; ++i) {
    // The loop includes its bound, so RECORD_LIMIT + 1 records are sent, CTLD-0 up to CTLD-
    // followed by the limit. The last one pushes out the first.
    helpers.onRequestSent("write_log", "CTLD-" + std::to_string(i), 0);
  }
  EXPECT_EQ(static_cast<int>(HipdHelpersActor::RECORD_LIMIT), helpers.recordCount());
  ScopedJson payload(jsObject::alloc());
  // The record of CTLD-0 was pushed out, so its response finds nothing and the count stays at the
  // limit.
  helpers.receiveMessageResponse(*payload.get(), "write_log", "CTLD-0");
  EXPECT_EQ(static_cast<int>(HipdHelpersActor::RECORD_LIMIT), helpers.recordCount());
  // CTLD-1 is still there and is removed by its response, which shows that a single record made
  // room and not a whole batch.
  helpers.receiveMessageResponse(*payload.get(), "write_log", "CTLD-1");
  EXPECT_EQ(static_cast<int>(HipdHelpersActor::RECORD_LIMIT) - 1, helpers.recordCount());
}

TEST_F(RelayModuleTest, ConfigurationNeedsTheRightActors) {
  StubContext ctx("relay", "hipd_helpers");
  HipdHelpersActor fresh(ctx);
  StubContext uctx("relay2", "hipd_user");
  HipdUserActor freshUser(uctx);
  capture().clear();

  // With both references missing, the application control is reported first. The connection is
  // named further down, once the application is set.
  EXPECT_FALSE(fresh.verifyConfig());
  EXPECT_EQ(1u, capture().find("HipdHelpers actor invalid, reference to agent app required").size());
  EXPECT_FALSE(freshUser.verifyConfig());
  EXPECT_EQ(1u, capture().find("HipdUserActor invalid, reference to agent connection required").size());

  // A known reference name with an actor that lacks the interface is rejected and logged, and so
  // is a null actor. An unknown name is passed over in silence as CONFIG_UNKNOWN, whatever actor
  // comes with it.
  struct Case {
    kxsvc::Actor* target;
    const char* ref;
    int expected;
    const char* required;
  } cases[] = {
      {&conn, "agent_app", kxsvc::CONFIG_REJECTED, "application_control"},
      {&app, "agent_conn", kxsvc::CONFIG_REJECTED, "agent_connection"},
      {nullptr, "agent_app", kxsvc::CONFIG_REJECTED, "application_control"},
      {&app, "agent", kxsvc::CONFIG_UNKNOWN, ""},
  };
  for (const Case& c : cases) {
    capture().clear();
    EXPECT_EQ(c.expected, fresh.configReference(c.ref, c.target)) << c.ref;
    std::vector<LogEntry> warn = capture().find("HipdHelpersActor rejecting ref without correct interface");
    if (c.required[0] != 0) {
      ASSERT_EQ(1u, warn.size()) << c.ref;
      EXPECT_EQ(c.required, warn[0].field("required"));
      // For a null actor the log entry carries an empty name, so building the message must not
      // touch the target.
      EXPECT_EQ(c.target != nullptr ? c.target->getContext().getName() : "", warn[0].field("target-item"));
    } else {
      EXPECT_TRUE(warn.empty());
    }
  }
  EXPECT_EQ(kxsvc::CONFIG_ACCEPTED, fresh.configReference("agent_app", &app));
  EXPECT_FALSE(fresh.verifyConfig());
  EXPECT_EQ(1u, capture().find("HipdHelpers actor invalid, reference to agent connection required").size());
  EXPECT_EQ(kxsvc::CONFIG_ACCEPTED, fresh.configReference("agent_conn", &conn));
  EXPECT_TRUE(fresh.verifyConfig());
  EXPECT_EQ(kxsvc::CONFIG_UNKNOWN, fresh.configProperty("agent_app", "x"));

  capture().clear();
  EXPECT_EQ(kxsvc::CONFIG_REJECTED, freshUser.configReference("agent_conn", &app));
  EXPECT_EQ(1u, capture().find("HipdUserActor rejecting ref without correct interface").size());
  EXPECT_EQ(kxsvc::CONFIG_UNKNOWN, freshUser.configReference("agent_app", &app));

  kxsvc::Actor& h = fresh;
  kxsvc::Actor& u = freshUser;
  EXPECT_NE(nullptr, h.findInterface("harbix_module"));
  // The helpers module has to be driven by a runner, because its stale records are swept in
  // threadIncrement(). The user module keeps none and doesn't offer this interface.
  EXPECT_NE(nullptr, h.findInterface("ThreadReceiver"));
  EXPECT_EQ(nullptr, h.findInterface("agent_connection"));
  EXPECT_NE(nullptr, u.findInterface("harbix_module"));
  EXPECT_EQ(nullptr, u.findInterface("ThreadReceiver"));
  EXPECT_STREQ("hipd_helpers", fresh.getName());
  EXPECT_STREQ("hipd_user", freshUser.getName());
}

TEST(HipdRelayFactory, MakesBothClasses) {
  StringVector classes;
  hipdhelpers_actor_factory()->reportClasses(classes);
  ASSERT_EQ(2, classes.size());
  EXPECT_EQ("hipd_helpers", classes[0]);
  EXPECT_EQ("hipd_user", classes[1]);
  // The third class name lacks the final "s": names must match in full, and anything else gives
  // null.
  StubContext h("a", "hipd_helpers"), u("b", "hipd_user"), other("c", "hipd_helper");
  // The factory hands over ownership, hence the scoped pointers for the two actors it makes.
  ScopedPtr<kxsvc::Actor> helpers(hipdhelpers_actor_factory()->makeActor(h));
  ScopedPtr<kxsvc::Actor> user(hipdhelpers_actor_factory()->makeActor(u));
  EXPECT_NE(nullptr, dynamic_cast<HipdHelpersActor*>(helpers.get()));
  EXPECT_NE(nullptr, dynamic_cast<HipdUserActor*>(user.get()));
  EXPECT_EQ(nullptr, hipdhelpers_actor_factory()->makeActor(other));
  // The factories differ: the first makes both classes, while this one turns down the helpers
  // class.
  EXPECT_EQ(nullptr, hipd_user_actor_factory()->makeActor(h));
}

// ---------------------------------------------------------------------------
// With the real socket server

// One peer on the real socket: connects with the handshake, sends requests
// and collects what the daemon sends back.
class SocketPeer {
 public:
  bool connect(const std::string& path, const char* interface) {
    return sender.connectStreamsDS(path.c_str(), "relay-test", interface);
  }
  bool request(const char* interface, const char* method, const std::string& requestID, const std::string& payload) {
    ControlMessage::MessageRequest msg;
    // The session comes from the handshake, so connect() has to succeed before anything is sent.
    msg.session = sender.sessionID();
    msg.interface = interface;
    msg.method = method;
    msg.request = requestID;
    msg.data.take(parseObject(payload));
    // True tells that the message was sent. The daemon's verdict arrives separately and is read
    // with waitResponse().
    return sender.sendMessageRequest(msg);
  }
  bool closeSession() {
    ControlMessage::SessionClose msg;
    msg.session = sender.sessionID();
    return sender.sendSessionClose(msg);
  }
  void pump(int waitMs) {
    // This peer has no thread of its own. Messages stay unread on the socket until one of the wait
    // functions or a test calls pump().
    sender.waitForInput(waitMs);
    hipcontrol_dispatch(&received, &sender);
  }
  // Returns null on timeout. Responses with other IDs are kept in received, so answers may be
  // waited for in an order other than that of their arrival.
  Collector::Message* waitResponse(const std::string& requestID, long long timeoutMs) {
    Collector::Message* found = nullptr;
    waitFor(
        [&] {
          pump(10);
          for (Collector::Message* m : received.responses) {
            if (m->requestID == requestID) found = m;
          }
          return found != nullptr;
        },
        timeoutMs);
    return found;
  }
  // Searches everything received so far, so an earlier request of the same method ends the wait at
  // once. Clear received to wait for a further one.
  Collector::Message* waitRequest(const std::string& method, long long timeoutMs) {
    Collector::Message* found = nullptr;
    waitFor(
        [&] {
          pump(10);
          for (Collector::Message* m : received.requests) {
            if (m->method == method) found = m;
          }
          return found != nullptr;
        },
        timeoutMs);
    return found;
  }

  HipControlSender sender;
  Collector received;
};

class RelayServerTest : public ::testing::Test {
 protected:
  RelayServerTest()
      : appCtx("agent_app", "fake_app"),
        serverCtx("server", "harbix_server"),
        helpersCtx("hipd_helpers", "hipd_helpers"),
        userCtx("hipd_user", "hipd_user"),
        app(appCtx),
        server(serverCtx),
        helpers(helpersCtx),
        user(userCtx) {}

  void SetUp() override {
    capture();
    ASSERT_TRUE(m_temp.valid());
    m_dir = m_temp.dir();
    // The socket lies in a temporary folder of this test, so it can't collide with a running
    // daemon or another test.
    m_socket = m_dir + "/brenlod.socket";
    ASSERT_EQ(kxsvc::CONFIG_ACCEPTED, server.configProperty("server_path", m_socket.c_str()));
    // "modules" takes several references, one call for each module.
    ASSERT_EQ(kxsvc::CONFIG_ACCEPTED, server.configReference("modules", &helpers));
    ASSERT_EQ(kxsvc::CONFIG_ACCEPTED, server.configReference("modules", &user));
    ASSERT_EQ(kxsvc::CONFIG_ACCEPTED, helpers.configReference("agent_app", &app));
    // The server plays both parts here: it hands incoming requests to the modules and is also the
    // connection they forward through.
    ASSERT_EQ(kxsvc::CONFIG_ACCEPTED, helpers.configReference("agent_conn", &server));
    ASSERT_EQ(kxsvc::CONFIG_ACCEPTED, user.configReference("agent_conn", &server));
    // The wiring is checked for all three before the first one starts, as the server may receive a
    // request as soon as it listens.
    ASSERT_TRUE(server.verifyConfig() && helpers.verifyConfig() && user.verifyConfig());
    ASSERT_TRUE(server.asyncStartup());
    ASSERT_TRUE(helpers.asyncStartup());
    ASSERT_TRUE(user.asyncStartup());
    // The server's runner: the server and the relay module, every 5 ms.
    m_runner = std::thread([this] {
      // Called once on the runner's own thread, ahead of the first increment.
      server.threadStarted();
      while (!m_stop.load()) {
        server.threadIncrement();
        // Gives the module its turn to sweep stale records, in the same round as the server.
        helpers.threadIncrement();
        thread_nap(5000);
      }
    });
  }
  void TearDown() override {
    // The runner uses server and helpers, so it must have ended before they are destroyed. It
    // isn't joinable if SetUp() failed before starting it.
    m_stop = true;
    if (m_runner.joinable()) m_runner.join();
  }

  StubContext appCtx, serverCtx, helpersCtx, userCtx;
  FakeApp app;
  ServerProcActor server;
  HipdHelpersActor helpers;
  HipdUserActor user;
  testsupport::TempDir m_temp{"kvx-relay"};
  std::string m_dir, m_socket;
  std::thread m_runner;
  std::atomic<bool> m_stop{false};
};

TEST_F(RelayServerTest, HipdMessagesReachTheApplication) {
  SocketPeer hipd, application;
  // The interface named in the handshake decides which forwards a peer gets, so the two
  // connections play kvx-hipd and the application.
  ASSERT_TRUE(hipd.connect(m_socket, "hipd_helpers"));
  ASSERT_TRUE(application.connect(m_socket, "hipd_user"));

  ASSERT_TRUE(hipd.request("hipd_helpers", "push_message", "HIPCLI-1",
                           R"({"category_name": "info", "message_text": "Connected"})"));
  EXPECT_TRUE(is_success_reply(hipd.waitResponse("HIPCLI-1", 5000)));
  Collector::Message* push = application.waitRequest("push_message", 5000);
  ASSERT_NE(nullptr, push);
  // A notice goes out under a new ID made by the daemon. The sign-in requests below keep the ID
  // given by the sender, HIPCLI-2 for one.
  EXPECT_EQ(0u, push->requestID.find("CTLD-")) << push->requestID;
  EXPECT_EQ("info", stringField(push->data.get(), "category_name"));
  EXPECT_EQ("Connected", stringField(push->data.get(), "message_text"));

  ASSERT_TRUE(hipd.request("hipd_helpers", "request_user_auth", "HIPCLI-2",
                           R"({"authRequestID": "1700000000000001", "isRequested": true})"));
  EXPECT_TRUE(is_success_reply(hipd.waitResponse("HIPCLI-2", 5000)));
  Collector::Message* ask = application.waitRequest("request_user_auth", 5000);
  ASSERT_NE(nullptr, ask);
  EXPECT_EQ("HIPCLI-2", ask->requestID);
  EXPECT_EQ("1700000000000001", stringField(ask->data.get(), "authRequestID"));
  // The flag must still be a JSON boolean after the relay and not a text that reads the same.
  const jsNode* flag = ask->data->cased_value("isRequested");
  ASSERT_TRUE(flag != nullptr && flag->is_bool());
  EXPECT_TRUE(flag->as_bool()->value());

  // A refused request is not forwarded: the next forward the application
  // sees is the valid one sent after it.
  ASSERT_TRUE(hipd.request("hipd_helpers", "user_auth_results", "HIPCLI-3", R"({"isAuthorized": true})"));
  EXPECT_TRUE(is_error_reply(hipd.waitResponse("HIPCLI-3", 5000)));
  ASSERT_TRUE(hipd.request("hipd_helpers", "user_auth_results", "HIPCLI-4",
                           R"({"authRequestID": "1700000000000001", "isAuthorized": false})"));
  EXPECT_TRUE(is_success_reply(hipd.waitResponse("HIPCLI-4", 5000)));
  Collector::Message* result = application.waitRequest("user_auth_results", 5000);
  ASSERT_NE(nullptr, result);
  EXPECT_EQ("HIPCLI-4", result->requestID);
  // Allows a stray second forward 50 ms to arrive before the forwards are counted.
  application.pump(50);
  int results = 0;
  // The comparison adds 0 or 1 for each request. A total of 1 proves that the refused HIPCLI-3 was
  // never passed on.
  for (Collector::Message* m : application.received.requests) results += m->method == "user_auth_results";
  EXPECT_EQ(1, results);
}

TEST_F(RelayServerTest, CredentialsReachHipdWithoutBeingLogged) {
  BasicLog::Source* control = BasicLog::find_logsource(BasicLog::LOGGERNAME_CTLD);
  ASSERT_NE(nullptr, control);
  kvx_loglevel saved = control->getOwnLevel();
  // Opens the logger to its most detailed level, so that the message traffic is logged and a
  // password in it would show. The former level is put back before the checks.
  control->setOwnLevel(KVX_LOGLEVEL_TRACE);
  capture().clear();

  SocketPeer hipd, application;
  ASSERT_TRUE(hipd.connect(m_socket, "hipd_helpers"));
  ASSERT_TRUE(application.connect(m_socket, "hipd_user"));
  const std::string envelope = "MIIBrzCCAZ0GCSqGSIb3DQEHA6CCAZ4wggGaAgEAMYIBYDCCAVwC-secret";
  ASSERT_TRUE(application.request("hipd_user", "user_auth_credentials", "HIPDUSER-CLI-1",
                                  R"({"username": "alice", "password": ")" + envelope + R"("})"));
  EXPECT_TRUE(is_success_reply(application.waitResponse("HIPDUSER-CLI-1", 5000)));
  Collector::Message* creds = hipd.waitRequest("user_auth_credentials", 5000);
  ASSERT_NE(nullptr, creds);
  // Forwarded under the application's request ID; the sign-in is tied
  // together by authRequestID.
  EXPECT_EQ("HIPDUSER-CLI-1", creds->requestID);
  // The application sent no authRequestID here, so the relay's own "userauth" takes its place.
  EXPECT_EQ("userauth", stringField(creds->data.get(), "authRequestID"));
  EXPECT_EQ("alice", stringField(creds->data.get(), "username"));
  EXPECT_EQ(envelope, stringField(creds->data.get(), "password"));

  ASSERT_TRUE(application.request("hipd_user", "user_auth_credentials", "HIPDUSER-CLI-2",
                                  R"({"authRequestID": "1700000000000002", "username": "alice", "password": "x"})"));
  EXPECT_TRUE(is_success_reply(application.waitResponse("HIPDUSER-CLI-2", 5000)));
  // Without this the next wait would return the first credentials again. The second forward isn't
  // lost: nothing has read from this connection since, so it is still on the socket. creds is
  // invalid until it is assigned again.
  hipd.received.clear();
  creds = hipd.waitRequest("user_auth_credentials", 5000);
  ASSERT_NE(nullptr, creds);
  EXPECT_EQ("1700000000000002", stringField(creds->data.get(), "authRequestID"));

  control->setOwnLevel(saved);
  EXPECT_FALSE(capture().mentions(envelope));
  // The beginning is searched for as well, since a log line that cuts the value short would escape
  // the search for the whole.
  EXPECT_FALSE(capture().mentions("MIIBrzCC"));
  // The traffic itself was logged (redacted), so the check above means something.
  EXPECT_TRUE(capture().mentions("<redacted>"));
}

TEST_F(RelayServerTest, RecordsOfAClosedConnectionAreDropped) {
  struct Case {
    const char* label;
    bool sessionClose;  // else the socket just goes away
  } cases[] = {{"session.close", true}, {"connection gone", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both peers are made anew for each case, as the first case leaves its session closed.
    SocketPeer hipd, application;
    ASSERT_TRUE(hipd.connect(m_socket, "hipd_helpers"));
    ASSERT_TRUE(application.connect(m_socket, "hipd_user"));
    // Credentials are never answered by kvx-hipd.
    for (int i = 0; i < 3; ++i) {
      std::string id = "HIPDUSER-CLI-" + std::to_string(i);
      ASSERT_TRUE(application.request("hipd_user", "user_auth_credentials", id, R"({"username": "a", "password": "b"})"));
      // Waiting for each reply makes sure that the module has handled the request before the next
      // one is sent.
      ASSERT_NE(nullptr, application.waitResponse(id, 5000));
    }
    // Each forwarded credentials request leaves a record that no response removes, so three
    // requests leave three.
    EXPECT_TRUE(waitFor([&] { return helpers.recordCount() == 3; }, 5000)) << helpers.recordCount();
    if (c.sessionClose) {
      ASSERT_TRUE(hipd.closeSession());
    } else {
      hipd.sender.close("test peer gone");
    }
    // The receiving side's connection is what counts: the application is still connected here, and
    // its requests are dropped all the same. The server notices the close on its own thread, hence
    // the polling.
    EXPECT_TRUE(waitFor([&] { return helpers.recordCount() == 0; }, 5000)) << helpers.recordCount();
  }
}

TEST_F(RelayServerTest, RelaysAreAnsweredWhenThePeerIsAway) {
  SocketPeer hipd;
  ASSERT_TRUE(hipd.connect(m_socket, "hipd_helpers"));
  capture().clear();
  ASSERT_TRUE(hipd.request("hipd_helpers", "push_message", "HIPCLI-1", R"({"category_name": "info", "message_text": "x"})"));
  // The success reply says that the request was well formed and handed on. It is no promise that
  // an application received it.
  EXPECT_TRUE(is_success_reply(hipd.waitResponse("HIPCLI-1", 5000)));
  EXPECT_TRUE(waitFor([] { return !capture().find("discarding outgoing request, no connection").empty(); }, 5000));
  // When the application connects later the notice is not sent after all.
  SocketPeer application;
  ASSERT_TRUE(application.connect(m_socket, "hipd_user"));
  // Waits 300 ms for something that must not come. A notice held back for later delivery would
  // arrive right after the handshake.
  EXPECT_EQ(nullptr, application.waitRequest("push_message", 300));
}

// ---------------------------------------------------------------------------
// Through the real daemon

TEST(HipdRelayEndToEnd, SignInTravelsBetweenHipdAndTheApplication) {
  e2e::Install inst;
  ASSERT_TRUE(inst.valid());
  // The application control's program, and a running process of that name
  // so that no start is attempted.
  std::string sleepBinary = e2e::readFile("/bin/sleep");
  ASSERT_FALSE(sleepBinary.empty());
  ASSERT_TRUE(inst.writeScript("MacOS/KvxRelayApp", sleepBinary));
  pid_t appPid = fork();
  if (appPid == 0) {
    std::string prog = inst.path("MacOS/KvxRelayApp");
    // The argument makes the process end by itself after 120 s, should it ever outlive the test.
    execl(prog.c_str(), "KvxRelayApp", "120", static_cast<char*>(nullptr));
    // Reached when exec fails. _exit() leaves out the exit handlers and buffered output that the
    // child inherited from the test process.
    _exit(127);
  }
  ASSERT_GT(appPid, 0);
  // Ends the process on each way out of the test, a failed assertion included, and collects it so
  // that no zombie remains. Declared before the daemon, it is destroyed after it.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{appPid};

  ASSERT_TRUE(inst.writeSettings("agent.autostart=off\n"));
  e2e::ActorFile::Wiring w;
  // These are the names of the entries below, by which the server refers to its modules. The
  // entries refer back to the server as "agent_conn".
  w.modules = {"hipd_helpers", "hipd_user"};
  w.entries = {
      R"({"name": "agent_app", "class": "application_control", "props": {"process": ")" +
          inst.path("MacOS/KvxRelayApp") + R"(", "appname": "KvxRelayApp", "prefix": "agent"}})",
      R"({"name": "hipd_helpers", "class": "hipd_helpers", "refs": {"agent_app": "agent_app", "agent_conn": "server"}})",
      R"({"name": "hipd_user", "class": "hipd_user", "refs": {"agent_conn": "server"}})",
  };
  // Just the helpers module is listed, since the user module has no ThreadReceiver interface for a
  // runner to drive.
  w.serverRunnerTargets = {"hipd_helpers"};
  ASSERT_TRUE(inst.writeActorFile(e2e::ActorFile::standard(inst.socketPath(), w).text()));
  e2e::Daemon daemon;
  ASSERT_TRUE(daemon.start(inst));
  // The daemon is a separate process, so its socket appears some time after start(). Its output
  // goes into the failure message, as nothing else would explain a daemon that didn't come up.
  ASSERT_TRUE(daemon.waitForSocket(inst.socketPath(), 20000)) << daemon.output();

  SocketPeer hipd, application;
  ASSERT_TRUE(hipd.connect(inst.socketPath(), "hipd_helpers")) << daemon.output();
  ASSERT_TRUE(application.connect(inst.socketPath(), "hipd_user")) << daemon.output();

  // kvx-hipd asks for a sign-in; the application gets it under the same ID.
  ASSERT_TRUE(hipd.request("hipd_helpers", "request_user_auth", "HIPCLI-1",
                           R"({"authRequestID": "1700000000000003", "isRequested": true})"));
  // A reply comes back promptly because the process started above is found running. Otherwise the
  // module would first try to start it and wait.
  EXPECT_TRUE(is_success_reply(hipd.waitResponse("HIPCLI-1", 10000))) << daemon.output();
  Collector::Message* forwarded = application.waitRequest("request_user_auth", 10000);
  ASSERT_NE(nullptr, forwarded) << daemon.output();
  EXPECT_EQ("HIPCLI-1", forwarded->requestID);
  EXPECT_EQ("1700000000000003", stringField(forwarded->data.get(), "authRequestID"));

  // A request without its fields is refused with the error reply.
  ASSERT_TRUE(hipd.request("hipd_helpers", "push_message", "HIPCLI-2", R"({"category_name": "info"})"));
  // This shows that the error reply keeps its exact form over the real daemon too.
  EXPECT_TRUE(is_error_reply(hipd.waitResponse("HIPCLI-2", 10000)));

  // The application answers with credentials; kvx-hipd gets them.
  const std::string envelope = "MIIBrzCCAZ0GCSqGSIb3DQEHA6CCAZ4w-e2e-secret";
  ASSERT_TRUE(application.request("hipd_user", "user_auth_credentials", "HIPDUSER-CLI-1",
                                  R"({"authRequestID": "1700000000000003", "username": "alice", "password": ")" +
                                      envelope + R"("})"));
  EXPECT_TRUE(is_success_reply(application.waitResponse("HIPDUSER-CLI-1", 10000)));
  forwarded = hipd.waitRequest("user_auth_credentials", 10000);
  ASSERT_NE(nullptr, forwarded) << daemon.output();
  EXPECT_EQ("HIPDUSER-CLI-1", forwarded->requestID);
  // The application sent the ID it was given by the sign-in request, so kvx-hipd can tie the
  // credentials to its question although the two request IDs differ.
  EXPECT_EQ("1700000000000003", stringField(forwarded->data.get(), "authRequestID"));
  EXPECT_EQ(envelope, stringField(forwarded->data.get(), "password"));

  hipd.closeSession();
  application.closeSession();
  // Expects exit status 0, so a daemon that crashed or had to be killed fails the test.
  EXPECT_EQ(0, daemon.stop(20000)) << daemon.output();
  // Searched after the daemon has ended, so what it printed while shutting down is covered as
  // well.
  EXPECT_EQ(std::string::npos, daemon.output().find(envelope));
}

}  // namespace
