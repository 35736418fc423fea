// Control messages: the envelope, the message texts, dispatch and its checks,
// and the redaction of secrets in logged payloads.
#include "HipControlProtocol.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BasicLog.h"
#include "jsParse.h"
#include "jsRender.h"
#include "support/LogCapture.h"
#include "support/Messages.h"

namespace {

using testsupport::frame;
using testsupport::renderObject;
using Captured = testsupport::NamedLogEntry;

// Log capture: every entry of the source "control", with its fields.
testsupport::CaptureEmitter<Captured>& capture() { return testsupport::sourceCapture("control"); }

// Texts of failed assertions, shared by all tests in this file. SetUp empties the list, so each
// fixture test sees only its own.
std::vector<std::string> g_asserts;
// Stands in for the assertion handler. It returns normally, so the code under test carries on
// after a failed assertion and a test can check what it does next.
void record_assert(const char*, int, const char* text) { g_asserts.push_back(text); }

// Returns an object that the caller owns, or null when the text does not parse or holds something
// other than an object. Callers hand the result to a ScopedJson or to the data of a message.
jsObject* parse_object(const std::string& text) {
  jsNode* n = jsTools::parse(text.c_str(), static_cast<int>(text.size()));
  if (n == nullptr) return nullptr;
  if (!n->is_object()) {
    // The parsed node belongs to this function until it is returned, so a value of the wrong type
    // has to be released here.
    jsNode::release(n);
    return nullptr;
  }
  return n->as_object();
}

const std::string P = kHipControlProtocolID;

// Records every handler call as one line of text.
class Recorder : public HipControlReceiver {
 public:
  void onSessionHello(HipControlSender* s, const ControlMessage::SessionHello& m) override {
    // Also notes the interface name of the sender at the time of the call. This shows that
    // dispatch stores the name from the hello on the sender before it calls the handler.
    calls.push_back("hello " + m.client_transmit + "|" + m.client_receive + "|" + m.client_name + "|" +
                    m.interface_name + " sender-iface=" + s->interfaceName());
  }
  void onSessionReady(HipControlSender*, const ControlMessage::SessionReady& m) override {
    calls.push_back("ready " + m.session + "|" + m.server_transmit + "|" + m.server_receive + "|" + m.server_name);
  }
  void onSessionClose(HipControlSender*, const ControlMessage::SessionClose& m) override {
    // The brackets make an empty session visible in the recorded text.
    calls.push_back("close [" + m.session + "]");
  }
  // The message is not const, since a handler may take its data away. Refusal text is added only
  // when there is some, so ordinary requests keep a short form.
  void onMessageRequest(HipControlSender*, ControlMessage::MessageRequest& m) override {
    calls.push_back("request [" + m.session + "] " + m.interface + "|" + m.method + "|" + m.request + "|" +
                    renderObject(m.data.get()) + (m.refused.empty() ? "" : " refused: " + m.refused));
  }
  void onMessageResponse(HipControlSender*, ControlMessage::MessageResponse& m) override {
    calls.push_back("response [" + m.session + "] " + m.request + "|" + renderObject(m.data.get()));
  }
  void onFlowPause(HipControlSender*, const ControlMessage::FlowPause& m) override {
    calls.push_back("pause " + m.interface);
  }
  void onFlowResume(HipControlSender*, const ControlMessage::FlowResume& m) override {
    calls.push_back("resume " + m.interface);
  }
  void onFlowProbe(HipControlSender*, const ControlMessage::FlowProbe& m) override {
    calls.push_back("probe " + m.interface);
  }
  void onEchoRequest(HipControlSender*, const ControlMessage::EchoRequest& m) override {
    calls.push_back("echo-request [" + m.key + "]");
  }
  void onEchoReply(HipControlSender*, const ControlMessage::EchoReply& m) override {
    calls.push_back("echo-reply [" + m.key + "]");
  }
  std::vector<std::string> calls;
};

// Two senders joined by a socketpair: "a" (our side) and "b" (the peer).
class ProtocolTest : public ::testing::Test {
 protected:
  // The log source, its level and the assertion handler are global, so each test sets them anew.
  // The level is TRACE because several tests look for DEBUG and TRACE entries, which a higher
  // level would suppress.
  void SetUp() override {
    capture().clear();
    g_asserts.clear();
    setAssertFailure(record_assert);
    BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_TRACE);
    int sv[2];
    // The sockets do not block, so reading an idle connection returns at once. drain_b and the
    // dispatch of an empty connection depend on this.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv));
    ScopedPtr<DomainSocketConnection> ca, cb;
    // Each sender gets one end of the pair as if a listener had accepted it.
    ASSERT_TRUE(DomainSocketConnection::from_listener(ca, sv[0]));
    ASSERT_TRUE(DomainSocketConnection::from_listener(cb, sv[1]));
    // detach gives the connection up, so the ScopedPtr does not release what the sender now holds.
    a.adoptConnection(ca.detach());
    b.adoptConnection(cb.detach());
    // Drops what creating the connections logged. Tests count entries and have to start from none.
    capture().clear();
  }
  void TearDown() override {
    // Undoes the global settings. Otherwise later tests would run with this recorder as their
    // assertion handler and with the control source at TRACE.
    setAssertFailure(nullptr);
    BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_DEFAULT);
    BasicLog::logger_dump();
  }
  // Writes raw bytes from b's side into a's connection.
  void inject(const std::string& bytes) {
    // Writes to the socket directly and passes by the message building of the sender, so a test
    // can send texts that the sender would never produce.
    int fd = b.connection()->getFD();
    // The whole text has to fit in one send, because a partial write is not continued.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a signal that ends the test
    // program.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // Everything b received, raw.
  std::string drain_b() {
    // Reads the socket past the connection object of b, so the result still includes the framing.
    // These bytes are then gone for a later dispatch on b.
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(b.connection()->getFD(), buf, sizeof(buf), 0);
      // Ends on a closed peer as well as on "nothing more to read", which a socket that does not
      // block reports as an error.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Members of the fixture, so each test starts with fresh senders that have no session ID.
  HipControlSender a, b;
};

// ---------------------------------------------------------------------------
// The protocol identifier

TEST(ProtocolID, IsOneDomainNameOf29LowerCaseLettersAndDots) {
  const std::string id = kHipControlProtocolID;
  ASSERT_EQ(29u, id.size());
  // The separately declared length must agree with the text, or a comparison based on it would
  // cover too little or too much.
  EXPECT_EQ(static_cast<size_t>(kHipControlProtocolIDLength), id.size());
  EXPECT_NE('.', id.front());
  EXPECT_NE('.', id.back());
  // Two dots in a row would mean an empty label in the domain name.
  EXPECT_EQ(std::string::npos, id.find(".."));
  EXPECT_NE(std::string::npos, id.find('.'));
  for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '.') << c;
}

TEST(ProtocolID, MatchesOnlyTheExactText) {
  std::string changed = P;
  // Picks a letter that differs from the present one whatever that is, so the changed text is
  // different but has the same length.
  changed[5] = changed[5] == 'q' ? 'r' : 'q';
  struct Case {
    jsNode* node;
    bool match;
  };
  // The wrong texts differ in one letter or in length. The one with a zero byte at the end has 30
  // bytes but equals the identifier when read as a C string, so the length must be compared too.
  // The last node has the wrong type.
  const std::vector<Case> cases = {
      {jsString::alloc(P), true},
      {jsString::alloc(changed), false},
      {jsString::alloc(P.substr(0, 28)), false},
      {jsString::alloc(P + "x"), false},
      {jsString::alloc(std::string(P.c_str(), 29) + std::string(1, '\0')), false},
      {jsNumber::alloc(29), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.match, hipcontrol_protocol_matches(c.node));
    // The table holds plain pointers, so each node is released after its one use.
    jsNode::release(c.node);
  }
  EXPECT_FALSE(hipcontrol_protocol_matches(nullptr));
}

// ---------------------------------------------------------------------------
// Building messages

TEST(Envelope, FieldsAndWarnings) {
  capture().clear();
  struct Case {
    const char* kind;
    const char* session;
    std::string text;
    const char* warn;  // "" for none
  };
  // A hello is the one kind shown without a session: an ID given for it is dropped with a warning.
  // Another kind with an empty ID gets the placeholder "<invalid session>", also with a warning.
  // With an empty kind, the text holds only a protocol value that no receiver will match, and the
  // session is left out.
  const std::vector<Case> cases = {
      {"message.request", "12", "{ \"protocol\":\"" + P + "\", \"control\":\"message.request\", \"session\":\"12\" }", ""},
      {"session.hello", "", "{ \"protocol\":\"" + P + "\", \"control\":\"session.hello\" }", ""},
      {"session.hello", "5", "{ \"protocol\":\"" + P + "\", \"control\":\"session.hello\" }",
       "unexpected session ID in SessionHello message"},
      {"session.close", "",
       "{ \"protocol\":\"" + P + "\", \"control\":\"session.close\", \"session\":\"<invalid session>\" }",
       "no session ID provided when constructing HipControl message"},
      {"", "3", "{ \"protocol\":\"<invalid HipControl message>\" }", "constructing invalid HipControl message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    capture().clear();
    ScopedJson out(jsObject::alloc());
    // A field from earlier use must not reach the message: the expected texts show that the object
    // is emptied first.
    out->add_string("stale", "x");
    HipControlMessageBase_toJSON(out, c.kind, c.session);
    EXPECT_EQ(c.text, renderObject(out.get()));
    auto warns = capture().warnings();
    if (*c.warn == '\0') {
      EXPECT_TRUE(warns.empty());
    } else {
      // Stops when the number is wrong, because the next line reads the first entry.
      ASSERT_EQ(1u, warns.size());
      EXPECT_EQ(c.warn, warns[0].text);
    }
  }
}

TEST_F(ProtocolTest, RequestAndResponseTextsAreExact) {
  // Requests and responses are refused without a session ID. The value is also written into the
  // envelope, which is why "5" appears in the texts below.
  a.setSessionID("5");
  ControlMessage::MessageRequest req;
  req.interface = "harbix_CLI";
  req.method = "flatCLI";
  req.request = "CLI-1";
  ASSERT_TRUE(a.sendMessageRequest(req));
  std::string expect = "{ \"protocol\":\"" + P +
                       "\", \"control\":\"message.request\", \"session\":\"5\", \"interface\":\"harbix_CLI\", "
                       "\"method\":\"flatCLI\", \"request\":\"CLI-1\", \"data\":{ } }";
  // Compares bytes, so the order of the fields and the spacing are part of the expectation. A
  // request without data is sent with an empty object, not with null and not without the field.
  EXPECT_EQ(frame(expect), drain_b());

  // The record now owns the parsed object, and the second send uses the same record with only its
  // data changed.
  req.data.take(parse_object("{\"command_args\":[\"service\",\"status\"], \"n\":1}"));
  ASSERT_TRUE(a.sendMessageRequest(req));
  expect = "{ \"protocol\":\"" + P +
           "\", \"control\":\"message.request\", \"session\":\"5\", \"interface\":\"harbix_CLI\", "
           "\"method\":\"flatCLI\", \"request\":\"CLI-1\", \"data\":{ \"command_args\":[ \"service\", \"status\" ], "
           "\"n\":1 } }";
  EXPECT_EQ(frame(expect), drain_b());
  // The record keeps its data.
  EXPECT_TRUE(req.data.get() != nullptr);

  // A response names just the request it answers. Interface and method are not repeated, so the
  // request ID is what ties the two together.
  ControlMessage::MessageResponse resp;
  resp.request = "CTLD-7";
  ASSERT_TRUE(a.sendMessageResponse(resp));
  EXPECT_EQ(frame("{ \"protocol\":\"" + P +
                  "\", \"control\":\"message.response\", \"session\":\"5\", \"request\":\"CTLD-7\", \"data\":{ } }"),
            drain_b());
}

// All ten messages are written first and then read in a single dispatch, so this also covers
// several frames waiting at once and their order.
TEST_F(ProtocolTest, EveryKindTravelsToItsHandler) {
  // Both ends need the same ID: a writes its own into each envelope, and b compares it with the
  // one it holds.
  a.setSessionID("9");
  b.setSessionID("9");
  // The server name stays empty on purpose. The handler then gets the value of server_receive in
  // its place, as the expected text shows.
  ControlMessage::SessionReady ready;
  ready.server_transmit = "now-unused-stx";
  ready.server_receive = "now-unused-srx";
  ASSERT_TRUE(a.sendSessionReady(ready));
  ASSERT_TRUE(a.sendSessionClose(ControlMessage::SessionClose()));
  ControlMessage::MessageRequest req;
  req.interface = "hipd_user";
  req.method = "push_message";
  // Quotes and a backslash must come back unchanged, which checks escaping on one side against
  // parsing on the other.
  req.request = "id \"quoted\" \\ back";
  req.data.take(parse_object("{\"text\":\"line\\nbreak\"}"));
  ASSERT_TRUE(a.sendMessageRequest(req));
  ControlMessage::MessageResponse resp;
  resp.request = "HIPCLI-3";
  resp.data.take(parse_object("{\"ok\":true}"));
  ASSERT_TRUE(a.sendMessageResponse(resp));
  ControlMessage::FlowPause pause;
  pause.interface = "p";
  ControlMessage::FlowResume resume;
  resume.interface = "r";
  ControlMessage::FlowProbe probe;
  probe.interface = "q";
  ControlMessage::EchoRequest ereq;
  ereq.key = "k1";
  ControlMessage::EchoReply erep;
  erep.key = "k2";
  ASSERT_TRUE(a.sendFlowPause(pause));
  ASSERT_TRUE(a.sendFlowResume(resume));
  ASSERT_TRUE(a.sendFlowProbe(probe));
  ASSERT_TRUE(a.sendEchoRequest(ereq));
  ASSERT_TRUE(a.sendEchoReply(erep));
  ControlMessage::SessionHello hello;
  hello.client_transmit = "ctx";
  hello.client_receive = "crx";
  hello.client_name = "tester";
  hello.interface_name = "harbix_CLI";
  // The first two arguments leave no trace in what arrives: the handler sees ctx and crx from the
  // record.
  ASSERT_TRUE(a.sendSessionHello("unused", "unused", hello));

  Recorder r;
  // The result is the number of messages handled in this call.
  EXPECT_EQ(10, hipcontrol_dispatch(&r, &b));
  // Only the ready message hands its session to the handler. Close, request and response show an
  // empty one although "9" was sent, since for them dispatch uses the session just for its check.
  const std::vector<std::string> expect = {
      "ready 9|now-unused-stx|now-unused-srx|now-unused-srx",
      "close []",
      "request [] hipd_user|push_message|id \"quoted\" \\ back|{ \"text\":\"line\\nbreak\" }",
      "response [] HIPCLI-3|{ \"ok\":true }",
      "pause p",
      "resume r",
      "probe q",
      "echo-request [k1]",
      "echo-reply [k2]",
      "hello ctx|crx|tester|harbix_CLI sender-iface=harbix_CLI",
  };
  EXPECT_EQ(expect, r.calls);
  EXPECT_TRUE(capture().warnings().empty());
  EXPECT_TRUE(g_asserts.empty());
}

// Goes through three states: a connection without a session ID, a closed connection, and no
// connection. The first is logged as an error, because the caller sent too early. The other two
// are logged at DEBUG only, as a peer may leave at any time. Each send returns false in all three.
TEST_F(ProtocolTest, SendingRefusedWithoutAValidSender) {
  ControlMessage::MessageRequest req;
  req.interface = "harbix_CLI";
  req.method = "flatCLI";
  req.request = "CLI-1";
  ControlMessage::MessageResponse resp;
  resp.request = "CLI-1";

  // No session ID.
  EXPECT_FALSE(a.sendMessageRequest(req));
  EXPECT_EQ(1u, capture().find("ERROR", "cannot sendMessageRequest, not valid sender").size());
  EXPECT_EQ(1u, capture().find("ERROR", "reason: no sessionID").size());
  // What was to be sent goes into a separate DEBUG entry, with absent data written as "{ }".
  auto details = capture().find("DEBUG", "details of failed sendMessageRequest");
  ASSERT_EQ(1u, details.size());
  EXPECT_EQ("{ }", details[0].field("payload"));
  EXPECT_EQ("flatCLI", details[0].field("method"));
  EXPECT_FALSE(a.sendMessageResponse(resp));
  EXPECT_EQ(1u, capture().find("ERROR", "cannot sendMessageResponse, not valid sender").size());
  EXPECT_FALSE(a.sendSessionReady(ControlMessage::SessionReady()));
  EXPECT_FALSE(a.sendSessionClose(ControlMessage::SessionClose()));

  // A closed connection: its peer has gone, which is no error.
  capture().clear();
  // With an ID set, the connection is the only reason left for the refusal.
  a.setSessionID("4");
  // Closes the connection object while the sender still holds it. That is why the log entry below
  // has a pointer but a descriptor of -1.
  a.connection()->close("test");
  EXPECT_FALSE(a.sendMessageRequest(req));
  EXPECT_TRUE(capture().warnings().empty());
  EXPECT_EQ(1u, capture().find("DEBUG", "cannot sendMessageRequest, not valid sender").size());
  auto reason = capture().find("DEBUG", "reason: no validSender");
  ASSERT_EQ(1u, reason.size());
  EXPECT_EQ("-1", reason[0].field("fd"));
  EXPECT_NE("<missing>", reason[0].field("ptr"));
  EXPECT_FALSE(a.sendSessionReady(ControlMessage::SessionReady()));

  // No connection at all.
  capture().clear();
  // Closing the sender itself lets go of the connection but keeps the session ID, so the ID alone
  // does not say whether the sender is usable.
  a.close("gone");
  EXPECT_EQ(nullptr, a.connection());
  EXPECT_EQ("4", a.sessionID());
  EXPECT_FALSE(a.sendMessageRequest(req));
  EXPECT_EQ(1u, capture().find("DEBUG", "reason: no _conn").size());
  EXPECT_FALSE(a.sendMessageResponse(resp));
  EXPECT_EQ(1u, capture().find("DEBUG", "cannot sendMessageResponse, not valid sender").size());
  EXPECT_TRUE(capture().warnings().empty()) << "a peer that has gone is no error";
  EXPECT_FALSE(a.sendFlowPause(ControlMessage::FlowPause()));
  EXPECT_FALSE(a.sendEchoRequest(ControlMessage::EchoRequest()));
  EXPECT_FALSE(a.sendSessionHello(nullptr, nullptr, ControlMessage::SessionHello()));
  std::vector<jsObject*> none;
  // Reading without a connection gives -4, the same value that dispatch returns in
  // DispatchResults.
  EXPECT_EQ(-4, a.readMessages(none, 0));
}

// The missing interface raises two assertions but does not hold the message back. No session ID is
// set here either: a hello is sent before a session exists and does not need one.
TEST_F(ProtocolTest, HelloWithoutInterfaceIsReportedAndStillSent) {
  ControlMessage::SessionHello hello;
  hello.client_transmit = "ctx";
  hello.client_receive = "crx";
  ASSERT_TRUE(a.sendSessionHello(nullptr, nullptr, hello));
  const std::vector<std::string> expect = {"cannot send session.hello without an interface",
                                           "cannot send session.hello without an interface name"};
  EXPECT_EQ(expect, g_asserts);
  EXPECT_EQ(frame("{ \"protocol\":\"" + P +
                  "\", \"control\":\"session.hello\", \"client_transmit\":\"ctx\", \"client_receive\":\"crx\", "
                  "\"client_name\":\"\", \"interface_name\":\"\" }"),
            drain_b());
  // Only while the source passes WARN.
  g_asserts.clear();
  // The check of the names depends on the log level, so at ERROR the same call raises no
  // assertion. TearDown sets the level back.
  BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_ERROR);
  ASSERT_TRUE(a.sendSessionHello(nullptr, nullptr, hello));
  EXPECT_TRUE(g_asserts.empty());
}

TEST(SessionReadyParse, Table) {
  struct Case {
    const char* json;
    bool ok;
    const char* expect;  // session|tx|rx|name
  };
  // The session must be present as text but may be empty. The transmit name must not be empty, and
  // the receive name must be there. A missing or empty server name is replaced by the receive
  // name, so "r" appears twice in those rows.
  const std::vector<Case> cases = {
      {"{\"session\":\"3\",\"server_transmit\":\"t\",\"server_receive\":\"r\",\"server_name\":\"n\"}", true, "3|t|r|n"},
      {"{\"session\":\"3\",\"server_transmit\":\"t\",\"server_receive\":\"r\",\"server_name\":\"\"}", true, "3|t|r|r"},
      {"{\"session\":\"3\",\"server_transmit\":\"t\",\"server_receive\":\"r\"}", true, "3|t|r|r"},
      {"{\"session\":\"\",\"server_transmit\":\"t\",\"server_receive\":\"r\"}", true, "|t|r|r"},
      {"{\"server_transmit\":\"t\",\"server_receive\":\"r\"}", false, ""},
      {"{\"session\":3,\"server_transmit\":\"t\",\"server_receive\":\"r\"}", false, ""},
      {"{\"session\":\"3\",\"server_transmit\":\"\",\"server_receive\":\"r\"}", false, ""},
      {"{\"session\":\"3\",\"server_transmit\":\"t\"}", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Frees the parsed object at the end of each round.
    ScopedJson msg(parse_object(c.json));
    ASSERT_TRUE(msg.get() != nullptr);
    ControlMessage::SessionReady out;
    ASSERT_EQ(c.ok, SessionReady_jsonparse(out, *msg.get()));
    // After a failed parse the record is not looked at, so the test promises nothing about its
    // content in that case.
    if (c.ok) {
      EXPECT_EQ(c.expect, out.session + "|" + out.server_transmit + "|" + out.server_receive + "|" + out.server_name);
    }
  }
}

// ---------------------------------------------------------------------------
// Dispatch checks

struct DispatchCase {
  // Shown by SCOPED_TRACE to tell which row failed.
  const char* name;
  std::string connectionSession;  // a's session ID
  std::string message;            // the JSON text injected
  std::string call;               // the one handler call expected, "" for none
  std::string warn;               // the one WARN expected, "" for none
  std::vector<std::pair<std::string, std::string>> warnFields;
  int maxValues = 0;  // a's bound on a frame's values, 0: none
};

// Puts the right protocol in front of the given fields. The fields are raw JSON text and may not
// be empty, or the comma before them would leave the message invalid.
std::string msg(const std::string& fields) { return "{\"protocol\":\"" + P + "\"," + fields + "}"; }

TEST_F(ProtocolTest, DispatchChecksEachMessage) {
  std::string oneOff = P;
  // Replaces one letter by another, so the length stays right and only the content of the
  // identifier is wrong.
  oneOff[10] = oneOff[10] == 'a' ? 'b' : 'a';
  // Foreign protocols and a missing or unreadable kind are dropped without a warning. Sessions are
  // compared as text, so "7" does not match "07", and a hello is exempt. The bound counts each
  // value, containers included: in the row with bound 12, the outer object, six texts, data,
  // command_args and three empty objects make 12. With a bound of 11 the same request still
  // reaches the handler, with empty data and a reason, whereas a refused response or hello is
  // dropped. The session is checked even for a refused request.
  const std::vector<DispatchCase> cases = {
      {"protocol with one character changed", "1",
       "{\"protocol\":\"" + oneOff + "\",\"control\":\"session.close\",\"session\":\"1\"}", "", "", {}},
      {"protocol of 28 characters", "1",
       "{\"protocol\":\"" + P.substr(0, 28) + "\",\"control\":\"session.close\",\"session\":\"1\"}", "", "", {}},
      {"protocol not a string", "1", "{\"protocol\":29,\"control\":\"session.close\",\"session\":\"1\"}", "", "", {}},
      {"control missing", "1", msg("\"session\":\"1\""), "", "", {}},
      {"control not a string", "1", msg("\"control\":5,\"session\":\"1\""), "", "", {}},
      {"session missing", "1", msg("\"control\":\"session.close\""), "",
       "received HipControl message without sessionID", {}},
      {"session 7 on a connection 07", "07",
       msg("\"control\":\"message.request\",\"session\":\"7\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"r\""), "",
       "received HipControl message whose sessionID did not match the connection",
       {{"message-session", "7"}, {"connection-session", "07"}}},
      {"new connection, session 1", "",
       msg("\"control\":\"message.request\",\"session\":\"1\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"r\""), "",
       "received HipControl message whose sessionID did not match the connection",
       {{"message-session", "1"}, {"connection-session", ""}}},
      {"new connection, empty session", "",
       msg("\"control\":\"message.request\",\"session\":\"\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"r\""),
       "request [] i|m|r|{ }", "", {}},
      {"hello without client_name", "",
       msg("\"control\":\"session.hello\",\"client_transmit\":\"tx\",\"client_receive\":\"rx\",\"interface_name\":\"hipd_user\""),
       "hello tx|rx|rx|hipd_user sender-iface=hipd_user", "", {}},
      {"hello ignores a session field", "4",
       msg("\"control\":\"session.hello\",\"session\":\"99\",\"client_transmit\":\"tx\",\"client_receive\":\"rx\","
           "\"client_name\":\"n\",\"interface_name\":\"x\""),
       "hello tx|rx|n|x sender-iface=x", "", {}},
      {"hello with an empty interface", "",
       msg("\"control\":\"session.hello\",\"client_transmit\":\"tx\",\"client_receive\":\"rx\",\"interface_name\":\"\""),
       "", "received SessionHello without an interface name", {}},
      {"hello without client_transmit", "",
       msg("\"control\":\"session.hello\",\"client_receive\":\"rx\",\"interface_name\":\"i\""), "", "", {}},
      {"request without data", "2",
       msg("\"control\":\"message.request\",\"session\":\"2\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"r\""),
       "request [] i|m|r|{ }", "", {}},
      {"request with data null", "2",
       msg("\"control\":\"message.request\",\"session\":\"2\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"r\","
           "\"data\":null"),
       "request [] i|m|r|{ }", "", {}},
      {"request with data 5", "2",
       msg("\"control\":\"message.request\",\"session\":\"2\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"r\","
           "\"data\":5"),
       "", "could not parse MessageRequest payload object", {}},
      {"request with an empty request ID", "2",
       msg("\"control\":\"message.request\",\"session\":\"2\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"\""), "",
       "could not parse MessageRequest payload object", {}},
      {"request without a method", "2",
       msg("\"control\":\"message.request\",\"session\":\"2\",\"interface\":\"i\",\"request\":\"r\""), "",
       "could not parse MessageRequest payload object", {}},
      {"response with data", "2",
       msg("\"control\":\"message.response\",\"session\":\"2\",\"request\":\"CLI-4\",\"data\":{\"a\":[1]}"),
       "response [] CLI-4|{ \"a\":[ 1 ] }", "", {}},
      {"response with request ID as a number", "2",
       msg("\"control\":\"message.response\",\"session\":\"2\",\"request\":4"), "",
       "could not parse MessageResponse payload object", {}},
      {"response with data as text", "2",
       msg("\"control\":\"message.response\",\"session\":\"2\",\"request\":\"r\",\"data\":\"x\""), "",
       "could not parse MessageResponse payload object", {}},
      {"ready with empty server_name", "2",
       msg("\"control\":\"session.ready\",\"session\":\"2\",\"server_transmit\":\"stx\",\"server_receive\":\"srx\","
           "\"server_name\":\"\""),
       "ready 2|stx|srx|srx", "", {}},
      {"ready without server_transmit", "2",
       msg("\"control\":\"session.ready\",\"session\":\"2\",\"server_receive\":\"srx\""), "", "", {}},
      {"flow.pause without interface", "2", msg("\"control\":\"flow.pause\",\"session\":\"2\""), "", "", {}},
      {"flow.probe", "2", msg("\"control\":\"flow.probe\",\"session\":\"2\",\"interface\":\"z\""), "probe z", "", {}},
      {"echo.request without key", "2", msg("\"control\":\"echo.request\",\"session\":\"2\""), "echo-request []", "",
       {}},
      {"echo.reply with a numeric key", "2", msg("\"control\":\"echo.reply\",\"session\":\"2\",\"key\":3"),
       "echo-reply []", "", {}},
      {"unknown kind", "2", msg("\"control\":\"bogus.kind\",\"session\":\"2\""), "",
       "received HipControl message with invalid field", {{"control", "bogus.kind"}}},
      {"request at the value bound", "2",
       msg("\"control\":\"message.request\",\"session\":\"2\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"r\","
           "\"data\":{\"command_args\":[{},{},{}]}"),
       "request [] i|m|r|{ \"command_args\":[ { }, { }, { } ] }", "", {}, 12},
      {"request past the value bound", "2",
       msg("\"control\":\"message.request\",\"session\":\"2\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"r\","
           "\"data\":{\"command_args\":[{},{},{}]}"),
       "request [] i|m|r|{ } refused: more than 11 values in one message", "", {}, 11},
      {"a peer's own refusal field means nothing", "2",
       msg("\"control\":\"message.request\",\"session\":\"2\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"r\","
           "\"frame_refused\":\"mine\""),
       "request [] i|m|r|{ }", "", {}, 10},
      {"refused request with another session", "2",
       msg("\"control\":\"message.request\",\"session\":\"3\",\"interface\":\"i\",\"method\":\"m\",\"request\":\"r\","
           "\"data\":[1,2,3,4,5]"),
       "", "received HipControl message whose sessionID did not match the connection", {}, 8},
      {"response past the value bound", "2",
       msg("\"control\":\"message.response\",\"session\":\"2\",\"request\":\"CTLD-1\",\"data\":{\"loggers\":[\"a\",\"b\"]}"),
       "", "dropping a HipControl message whose frame was refused",
       {{"control", "message.response"}, {"reason", "more than 7 values in one message"}}, 7},
      {"hello past the value bound", "",
       msg("\"control\":\"session.hello\",\"client_transmit\":\"tx\",\"client_receive\":\"rx\",\"interface_name\":\"i\","
           "\"x\":[1,2]"),
       "", "dropping a HipControl message whose frame was refused", {{"control", "session.hello"}}, 6},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    capture().clear();
    // All rows run over the same connection, so session, interface name and bound are set again
    // for each. A hello in one row would otherwise leave its interface name for the next.
    a.setSessionID(c.connectionSession);
    a.setInterfaceName("");
    // The cast is valid because SetUp gave the sender a DomainSocketConnection. A bound of 0 lifts
    // the one set by an earlier row.
    static_cast<DomainSocketConnection*>(a.connection())->setMaxFrameValues(c.maxValues);
    inject(frame(c.message));
    Recorder r;
    // A message that is dropped still counts as one handled, so the return value does not tell
    // whether a handler ran.
    ASSERT_EQ(1, hipcontrol_dispatch(&r, &a));
    if (c.call.empty()) {
      EXPECT_TRUE(r.calls.empty()) << (r.calls.empty() ? "" : r.calls[0]);
    } else {
      // Exactly one call is allowed, and the size check protects the access to the first.
      ASSERT_EQ(1u, r.calls.size());
      EXPECT_EQ(c.call, r.calls[0]);
    }
    auto warns = capture().warnings();
    if (c.warn.empty()) {
      EXPECT_TRUE(warns.empty()) << (warns.empty() ? "" : warns[0].all());
    } else {
      ASSERT_EQ(1u, warns.size());
      EXPECT_EQ("WARN", warns[0].level);
      EXPECT_EQ(c.warn, warns[0].text);
      // Compares only the fields listed in the row; others in the entry are ignored.
      for (const auto& f : c.warnFields) EXPECT_EQ(f.second, warns[0].field(f.first)) << f.first;
    }
  }
}

TEST_F(ProtocolTest, ProtocolMismatchLogsNothingAboveTrace) {
  std::string oneOff = P;
  oneOff[0] = 'x';
  // The session is empty like that of the new connection, so the protocol is the only thing that
  // can stop this message.
  inject(frame("{\"protocol\":\"" + oneOff + "\",\"control\":\"session.close\",\"session\":\"\"}"));
  Recorder r;
  EXPECT_EQ(1, hipcontrol_dispatch(&r, &a));
  EXPECT_TRUE(r.calls.empty());
  // Another program's messages on the socket must not fill the log, so each entry of this exchange
  // has to stay at TRACE.
  for (const Captured& c : capture().lines()) EXPECT_EQ("TRACE", c.level) << c.all();
}

// A wrong session costs only the message that carries it. The one after it is still delivered, the
// connection stays in use, and all three are counted.
TEST_F(ProtocolTest, ThreeMessagesOneWithAWrongSession) {
  a.setSessionID("3");
  inject(frame(msg("\"control\":\"echo.request\",\"session\":\"3\",\"key\":\"first\"")) +
         frame(msg("\"control\":\"echo.request\",\"session\":\"4\",\"key\":\"second\"")) +
         frame(msg("\"control\":\"echo.request\",\"session\":\"3\",\"key\":\"third\"")));
  Recorder r;
  EXPECT_EQ(3, hipcontrol_dispatch(&r, &a));
  const std::vector<std::string> expect = {"echo-request [first]", "echo-request [third]"};
  EXPECT_EQ(expect, r.calls);
  EXPECT_EQ(1u, capture().warnings().size());
}

// Dispatch returns -4 when there is nothing to read from: no sender, a sender without a
// connection, or a peer that has closed. An open connection with no input returns 0, so a caller
// can tell idle from ended.
TEST_F(ProtocolTest, DispatchResults) {
  Recorder r;
  EXPECT_EQ(-4, hipcontrol_dispatch(&r, nullptr));
  HipControlSender empty;
  EXPECT_EQ(-4, hipcontrol_dispatch(&r, &empty));
  EXPECT_EQ(0, hipcontrol_dispatch(&r, &a));
  b.close("peer leaves");
  // The end of the stream is noticed while reading, and from then on the sender no longer counts
  // as a valid receiver.
  EXPECT_EQ(-4, hipcontrol_dispatch(&r, &a));
  EXPECT_FALSE(a.validReceiver());
  EXPECT_TRUE(r.calls.empty());
}

// The message record belongs to the dispatch, so a handler that needs the data later has to detach
// it. The check after dispatch has returned shows that the object lives on with its new owner.
TEST_F(ProtocolTest, HandlerMayTakeTheDataOver) {
  class Taker : public HipControlReceiver {
   public:
    // detach ends the ownership of the message and take begins that of kept, so the object is
    // released once.
    void onMessageRequest(HipControlSender*, ControlMessage::MessageRequest& m) override { kept.take(m.data.detach()); }
    ScopedJson kept;
  } taker;
  a.setSessionID("1");
  inject(frame(msg("\"control\":\"message.request\",\"session\":\"1\",\"interface\":\"i\",\"method\":\"m\","
                   "\"request\":\"r\",\"data\":{\"big\":[1,2,3]}")));
  EXPECT_EQ(1, hipcontrol_dispatch(&taker, &a));
  EXPECT_EQ("{ \"big\":[ 1, 2, 3 ] }", renderObject(taker.kept.get()));
}

// Receiving needs only a connection, while sending also needs a session ID. The order of the calls
// shows the difference: the sender becomes valid for sending only after setSessionID.
TEST_F(ProtocolTest, SenderStateAndClose) {
  EXPECT_TRUE(a.validReceiver());
  EXPECT_FALSE(a.validSender());
  a.setSessionID("8");
  EXPECT_TRUE(a.validSender());
  // Both ends of the pair were made by this process, so the peer's user is its own effective user.
  // Without a connection the result is -1.
  EXPECT_EQ(static_cast<long long>(geteuid()), a.getAuthUID());
  a.close("done");
  EXPECT_FALSE(a.validReceiver());
  EXPECT_FALSE(a.validSender());
  EXPECT_EQ(-1, a.getAuthUID());
  EXPECT_EQ("8", a.sessionID());
  // The reason given to the sender must arrive in the log entry of the connection, which is
  // searched for among all entries.
  bool sawReason = false;
  for (const Captured& c : capture().lines()) {
    if (c.text == "DomainSocketConnection::close" && c.field("reason") == "done") sawReason = true;
  }
  EXPECT_TRUE(sawReason);
  std::vector<jsObject*> none;
  EXPECT_EQ(-4, a.readMessages(none, 0));
  // Without a connection the wait returns true, and a caller that then reads gets the -4 checked
  // above.
  EXPECT_TRUE(a.waitForInput(1000));
}

// ---------------------------------------------------------------------------
// Redaction

TEST(Redaction, TextTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The key "password" matches in any case, with or without quotes, and its value is replaced
  // whole, even a nested object or a number. Inside other strings, "password=", "auth=" and
  // "authToken:" hide what follows. In plain text the value ends at the next space, so "and more"
  // stays. A text that is cut off is redacted up to its end. The key must match fully:
  // "passwords_changed" is left alone, as is a value "authToken" with no colon after it.
  const std::vector<Case> cases = {
      {"{ \"username\":\"ann\", \"password\":\"hunter2\" }", "{ \"username\":\"ann\", \"password\":\"<redacted>\" }"},
      {"{ \"Password\":\"a \\\" b, c\" , \"x\":1 }", "{ \"Password\":\"<redacted>\" , \"x\":1 }"},
      {"{ \"password\":{ \"env\":[ \"MIIB\", 3 ] }, \"x\":1 }", "{ \"password\":\"<redacted>\", \"x\":1 }"},
      {"{ \"password\":12345 }", "{ \"password\":\"<redacted>\" }"},
      {"{ password: \"bare\" }", "{ password: \"<redacted>\" }"},
      {"{ \"command_args\":[ \"service\", \"start\", \"auth=authToken:ABCDEF0123\" ] }",
       "{ \"command_args\":[ \"service\", \"start\", \"auth=<redacted>\" ] }"},
      // Within a JSON string a value goes to the string's end.
      {"{ \"note\":\"x authToken:SECRET y\", \"z\":2 }", "{ \"note\":\"x authToken:<redacted>\", \"z\":2 }"},
      {"{ \"note\":\"AUTHTOKEN:SECRET\" }", "{ \"note\":\"AUTHTOKEN:<redacted>\" }"},
      {"{ \"a\":\"password=letmein\" }", "{ \"a\":\"password=<redacted>\" }"},
      {"plain auth=authToken:SECRET and more", "plain auth=<redacted> and more"},
      {"{ \"unterminated\":\"authToken:SECR", "{ \"unterminated\":\"authToken:<redacted>"},
      {"{ \"password\":\"unterminated", "{ \"password\":\"<redacted>"},
      {"{ \"auth\":\"authUID:501\" }", "{ \"auth\":\"<redacted>\" }"},
      {"{ \"passwords_changed\":3, \"user\":\"authToken\" }", "{ \"passwords_changed\":3, \"user\":\"authToken\" }"},
      {"{ \"profile\":\"home\", \"n\":[ 1, 2 ] }", "{ \"profile\":\"home\", \"n\":[ 1, 2 ] }"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The function changes its argument in place, so it works on a copy and the input stays
    // available for the failure message.
    std::string s = c.in;
    hipcontrol_redact_text(s);
    EXPECT_EQ(c.out, s) << c.in;
  }
}

// Sends secrets through each path that logs a payload: sending, receiving, a frame that does not
// parse, and a refused send. Each secret contains the word SECRET, so one search finds whichever
// of them slips through. A new log entry with a payload should get its own step here.
TEST_F(ProtocolTest, NoLogLineShowsASecretAtAnyLevel) {
  a.setSessionID("6");
  ControlMessage::MessageRequest req;
  req.interface = "hipd_user";
  req.method = "user_auth_credentials";
  req.request = "CLI-9";
  // One secret is the value of a key, the other sits inside an argument string, so both ways of
  // redacting are used.
  req.data.take(parse_object(
      "{\"username\":\"ann\",\"password\":\"hunter2-SECRET\","
      "\"command_args\":[\"profile\",\"delete\",\"x\",\"auth=authToken:00AA11BB-SECRET\"]}"));
  ASSERT_TRUE(a.sendMessageRequest(req));
  ControlMessage::MessageResponse resp;
  resp.request = "CLI-9";
  resp.data.take(parse_object("{\"password\":\"echoed-SECRET\"}"));
  ASSERT_TRUE(a.sendMessageResponse(resp));
  // The receiving side logs every payload at TRACE and DEBUG.
  b.setSessionID("6");
  Recorder r;
  // Reading on b produces the log entries of the receiving side, in the same capture as those of
  // a.
  EXPECT_EQ(2, hipcontrol_dispatch(&r, &b));
  ASSERT_EQ(2u, r.calls.size());
  // The handler itself gets the real values.
  EXPECT_NE(std::string::npos, r.calls[0].find("hunter2-SECRET"));
  // A payload that cannot be parsed is logged raw, redacted too.
  inject(frame("{\"password\":\"raw-SECRET\" \"broken"));
  // Here the brackets do not match, and the key is written without quotes, so the text must be
  // redacted without a parsed object to go by.
  inject(frame("{ command_args: [ \"auth=authToken:FF-SECRET\" ] ]]"));
  a.setSessionID("");
  // A frame that cannot be parsed is not counted as a message, and it does not end the connection:
  // the result is 0, not -4.
  EXPECT_EQ(0, hipcontrol_dispatch(&r, &a));
  EXPECT_EQ(0, hipcontrol_dispatch(&r, &a));
  // And the failure path of an invalid sender.
  a.close("gone");
  // The request still holds its data, so the entry with the details of the failed send contains
  // the secrets as well and has to be redacted.
  EXPECT_FALSE(a.sendMessageRequest(req));

  // Counts the redacted fields. Without a minimum the test would also pass if no payload were
  // logged at all. The entries listed below add up to 13, so the bound of 10 leaves room for small
  // changes in logging.
  int payloadLines = 0;
  for (const Captured& c : capture().lines()) {
    for (const auto& f : c.fields) {
      // Searches every field of every entry at all levels, and prints the whole entry when a
      // secret is found.
      EXPECT_EQ(std::string::npos, f.second.find("SECRET")) << c.all();
      if (f.second.find("<redacted>") != std::string::npos) ++payloadLines;
    }
  }
  // sent x2, request debug, response debug, accepted x2, dispatch x2,
  // processing x2, parse failures x2, failed-request details.
  EXPECT_GE(payloadLines, 10);
  // Proves that the broken frames really took the path of the parse failure, so that its log entry
  // was among those searched.
  EXPECT_FALSE(capture().find("ERROR", "received JSON message but could not parse it").empty());
}

}  // namespace
