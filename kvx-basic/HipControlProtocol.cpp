// Control messages: envelope, sending, dispatch and payload redaction.
#include "HipControlProtocol.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include "BasicLog.h"
#include "Secrets.h"
#include "StringUtils.h"
#include "jsRender.h"

// Turns control records into JSON text written to a connection, and JSON objects read from a
// connection into records handed to a receiver's handlers. Each send builds an envelope with
// HipControlMessageBase_toJSON, adds its own fields, renders the result and writes it through the
// sender's connection; requests and responses splice in their data object as text. In the other
// direction hipcontrol_dispatch reads a batch, takes ownership of every object and passes them in
// turn to dispatch_one, which checks the envelope before it builds a record. Both directions share
// the sender's connection and session ID, so the ID must be set before session-bound messages can
// pass either way.
KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

static_assert(sizeof(HIPCONTROL_PROTOCOL_ID) - 1 == kHipControlProtocolIDLength,
              "the protocol identifier has 29 characters");

const char* const kHipControlProtocolID = HIPCONTROL_PROTOCOL_ID;

namespace {

// Gives a pointer as a number for the log's integer fields; the step through uintptr_t is needed
// because static_cast cannot turn a pointer into an integer.
long long ptr_id(const void* p) { return static_cast<long long>(reinterpret_cast<uintptr_t>(p)); }

// Lets a caller skip costly work, such as rendering a whole message, when this log source would
// not take a line of that level.
bool admits(kvx_loglevel level) { return BasicLog::source_admits(LOG(), level); }

// The text of a string node, or NULL when node is missing or not a string.
const std::string* string_value(const jsNode* node) {
  if (node == nullptr || !node->is_string()) return nullptr;
  return &node->as_string()->value();
}

// The result points into object and is valid only while that field stays there. A missing field
// and a field of another type both give NULL, but an empty string gives a pointer to an empty
// text, so callers that need content test for emptiness as well.
const std::string* string_field(const jsObject& object, const char* name) {
  return string_value(object.cased_value(name));
}

// An object on one line for a log field ("{ }" for none); the log redacts
// it as JSON.
std::string rendered(const jsObject* object) {
  std::string out = "{ }";
  if (object != nullptr) {
    // render_object appends to its target, so the placeholder must be removed first.
    out.clear();
    jsTools::render_object(out, *object);
  }
  return out;
}

// Renders object, drops its closing " }" and appends the data field, so that
// the caller's data object is written without copying it into the message.
void render_with_data(std::string& out, const jsObject& head, const jsObject* data) {
  // head must hold at least one field, because the comma before "data" is written unconditionally.
  // A head ending in "7" } with no data object becomes one ending in "7", "data":{ } }. The
  // envelope's protocol field meets this condition for both callers.
  out.clear();
  jsTools::render_object(out, head);
  // render_object ends an object holding fields with " }".
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, " }") == 0) out.resize(out.size() - 2);
  out += ", \"data\":";
  if (data != nullptr) {
    jsTools::render_object(out, *data);
  } else {
    // An absent data object is sent as an empty one, which is also what take_data makes of a
    // missing field on the reading side.
    out += "{ }";
  }
  // Puts back the closing brace that was cut from the head above.
  out += " }";
}

// Takes "data" out of message: a missing field or null gives a new empty
// object, an object is used as it is. NULL (after releasing the value) for
// any other type.
jsObject* take_data(jsObject& message) {
  // Detaching moves the value out of message, so from here on it must be released or handed to the
  // caller on every path, and message can no longer show it in a log line.
  jsNode* data = message.detach_field("data");
  if (data == nullptr || data->is_null()) {
    jsNode::release(data);
    return jsObject::alloc();
  }
  // Ownership passes to the caller here; both callers put the result into a ScopedJson at once.
  if (data->is_object()) return data->as_object();
  jsNode::release(data);
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building and writing

bool hipcontrol_protocol_matches(const jsNode* value) {
  const std::string* text = string_value(value);
  // The length is compared first, so memcmp never reads past the end of a shorter text, and a
  // longer text that merely begins with the identifier is refused too.
  return text != nullptr && text->size() == static_cast<size_t>(kHipControlProtocolIDLength) &&
         memcmp(text->data(), kHipControlProtocolID, kHipControlProtocolIDLength) == 0;
}

// Adds only the common fields; callers append their own to the object left in out. Whatever out
// held before is replaced, and out holds an object on every path, so callers can add fields
// without a null check.
void HipControlMessageBase_toJSON(ScopedJson& out, const char* kind, const char* session) {
  out.take(jsObject::alloc());
  jsObject* message = out.get();
  // Without a kind the message gets a protocol text that differs from the identifier, so
  // hipcontrol_protocol_matches refuses it at the reading end.
  if (kind == nullptr || *kind == '\0') {
    KVX_LOG_WARN("constructing invalid HipControl message");
    message->add_string("protocol", "<invalid HipControl message>");
    return;
  }
  message->add_string("protocol", kHipControlProtocolID);
  message->add_string("control", kind);
  bool hasSession = session != nullptr && *session != '\0';
  // A hello is sent before a session exists, so it never carries a session field; an ID passed in
  // by mistake is logged and left out.
  if (strcmp(kind, HIPCONTROL_SESSION_HELLO) == 0) {
    if (hasSession) KVX_LOG_WARN("unexpected session ID in SessionHello message").add("session", session);
    return;
  }
  // A missing ID is not reported to the caller: the placeholder text goes into the field and only
  // the log line tells of it. Callers that must not send without a session check validSender
  // first.
  if (!hasSession) {
    KVX_LOG_WARN("no session ID provided when constructing HipControl message");
    session = "<invalid session>";
  }
  message->add_string("session", session);
}

void SessionHello_toJSON(ScopedJson& out, const ControlMessage::SessionHello& msg) {
  if (msg.interface_name.empty() && admits(KVX_LOGLEVEL_WARN)) {
    invokeAssertFailure(__FILE__, __LINE__, "cannot send session.hello without an interface name");
  }
  HipControlMessageBase_toJSON(out, HIPCONTROL_SESSION_HELLO, "");
  out->add_string("client_transmit", msg.client_transmit);
  out->add_string("client_receive", msg.client_receive);
  out->add_string("client_name", msg.client_name);
  out->add_string("interface_name", msg.interface_name);
}

bool sendJSON(MessageConnectionBase& connection, const jsObject& message) {
  std::string text;
  jsTools::render_object(text, message);
  KVX_LOG_TRACE("sent JSON message").addJson("payload", text);
  // The length is passed explicitly and counts the JSON text alone, without a terminating zero.
  return connection.sendConnectionBytes(text.data(), static_cast<int>(text.size()));
}

// out is filled as the checks proceed, so after a false return it may already hold the session and
// must not be used.
bool SessionReady_jsonparse(ControlMessage::SessionReady& out, const jsObject& message) {
  const std::string* session = string_field(message, "session");
  if (session == nullptr) return false;
  // An empty session is accepted at this point; only the type is checked, and the caller has to
  // judge the value.
  out.session = *session;
  const std::string* tx = string_field(message, "server_transmit");
  const std::string* rx = string_field(message, "server_receive");
  if (tx == nullptr || rx == nullptr || tx->empty() || rx->empty()) return false;
  out.server_transmit = *tx;
  out.server_receive = *rx;
  const std::string* name = string_field(message, "server_name");
  // A missing, non-string or empty name is replaced: with server_receive "rx1" and no server_name,
  // the record's name becomes "rx1".
  out.server_name = (name != nullptr && !name->empty()) ? *name : *rx;
  return true;
}

// ---------------------------------------------------------------------------
// HipControlSender

HipControlSender::HipControlSender() {}

HipControlSender::HipControlSender(MessageConnectionBase* conn) : m_conn(conn) {}

HipControlSender::~HipControlSender() { close("HipControlSender dtor"); }

void HipControlSender::adoptConnection(MessageConnectionBase* conn) {
  // Adopting the connection already held must not close it, since close would delete the very
  // object that is about to be taken.
  if (m_conn.get() != nullptr && m_conn.get() != conn) close("connection replaced");
  m_conn.take(conn);
}

long long HipControlSender::getAuthUID() const {
  return m_conn.get() != nullptr ? m_conn->getAuthUID() : -1;
}

long long HipControlSender::chargedUID() const { return m_conn.get() != nullptr ? m_conn->chargedUID() : -1; }

long long HipControlSender::getAuthPID() const {
  return m_conn.get() != nullptr ? m_conn->getAuthPID() : -1;
}

// The null test comes first because the last test calls through the connection. All three must
// hold, so an open connection is not enough until setSessionID has been given a non-empty ID.
bool HipControlSender::validSender() const {
  return m_conn.get() != nullptr && !m_sessionID.empty() && m_conn->validSender();
}

// Not the opposite of validSender: a connection with an empty session ID is neither a valid sender
// nor a gone peer. That case marks a caller that sends too early, and the send methods log it as
// an error. With session "1" and a closed connection the result is true.
bool HipControlSender::peerGone() const {
  return m_conn.get() == nullptr || (!m_sessionID.empty() && !m_conn->validSender());
}

bool HipControlSender::validReceiver() const {
  return m_conn.get() != nullptr && m_conn->validReceiver();
}

// The connection is told the reason before clear deletes it. A second call finds no connection and
// does nothing, so the destructor may run after an explicit close.
void HipControlSender::close(const char* reason) {
  if (m_conn.get() == nullptr) return;
  m_conn->close(reason);
  m_conn.clear();
}

int HipControlSender::readMessages(std::vector<jsObject*>& out, int limit) {
  // The same value that hipcontrol_dispatch returns for a sender without a connection.
  if (m_conn.get() == nullptr) return -4;
  return m_conn->readConnectionMessages(out, limit);
}

bool HipControlSender::waitForInput(int timeoutMs) {
  if (m_conn.get() == nullptr) return true;
  return m_conn->waitForInput(timeoutMs);
}

// The two unnamed arguments are ignored; all content comes from msg.
bool HipControlSender::sendSessionHello(const char*, const char*, const ControlMessage::SessionHello& msg) {
  if (msg.interface_name.empty() && admits(KVX_LOGLEVEL_WARN)) {
    invokeAssertFailure(__FILE__, __LINE__, "cannot send session.hello without an interface");
  }
  // Tests only for a connection, not validSender, because a hello goes out before there is a
  // session ID.
  if (m_conn.get() == nullptr) return false;
  ScopedJson message;
  SessionHello_toJSON(message, msg);
  return sendJSON(*m_conn.get(), *message.get());
}

// setSessionID must come before this call, otherwise it returns false and writes nothing. The ID
// written is the sender's own; msg.session is not read.
bool HipControlSender::sendSessionReady(const ControlMessage::SessionReady& msg) {
  if (!validSender()) return false;
  ScopedJson message;
  HipControlMessageBase_toJSON(message, HIPCONTROL_SESSION_READY, m_sessionID.c_str());
  message->add_string("server_transmit", msg.server_transmit);
  message->add_string("server_receive", msg.server_receive);
  message->add_string("server_name", msg.server_name);
  return sendJSON(*m_conn.get(), *message.get());
}

// Sends the notice only; the connection stays open until close is called.
bool HipControlSender::sendSessionClose(const ControlMessage::SessionClose&) {
  if (!validSender()) return false;
  ScopedJson message;
  HipControlMessageBase_toJSON(message, HIPCONTROL_SESSION_CLOSE, m_sessionID.c_str());
  return sendJSON(*m_conn.get(), *message.get());
}

bool HipControlSender::sendMessageRequest(const ControlMessage::MessageRequest& msg) {
  if (!validSender()) {
    // A peer that has gone is no fault of the sender's: DEBUG lines then,
    // ERROR ones for a sender that never had a session.
    const kvx_loglevel level = peerGone() ? KVX_LOGLEVEL_DEBUG : KVX_LOGLEVEL_ERROR;
    KVX_LOG_AT(LOG(), level, "cannot sendMessageRequest, not valid sender");
    // Follows the order of the tests in validSender, so a single reason is logged, the first
    // condition that failed. The connection may be used in the last branch because the first has
    // ruled out null.
    if (m_conn.get() == nullptr) {
      KVX_LOG_AT(LOG(), level, "reason: no _conn");
    } else if (m_sessionID.empty()) {
      KVX_LOG_AT(LOG(), level, "reason: no sessionID");
    } else {
      KVX_LOG_AT(LOG(), level, "reason: no validSender").addInt("ptr", ptr_id(m_conn.get())).addInt("fd", m_conn->getFD());
    }
    KVX_LOG_DEBUG("details of failed sendMessageRequest")
        .add("interface", msg.interface)
        .add("method", msg.method)
        .addJson("payload", rendered(msg.data.get()));
    return false;
  }
  ScopedJson head;
  HipControlMessageBase_toJSON(head, HIPCONTROL_MESSAGE_REQUEST, m_sessionID.c_str());
  head->add_string("interface", msg.interface);
  head->add_string("method", msg.method);
  head->add_string("request", msg.request);
  std::string text;
  render_with_data(text, *head.get(), msg.data.get());
  // The write comes before the log line so that the line can report its result.
  bool ok = m_conn->sendConnectionBytes(text.data(), static_cast<int>(text.size()));
  KVX_LOG_DEBUG("HipControlSender::sendMessageRequest sending message")
      .addJson("payload", text)
      .addInt("len", static_cast<long long>(text.size()))
      .addBool("ok", ok);
  return ok;
}

bool HipControlSender::sendMessageResponse(const ControlMessage::MessageResponse& msg) {
  if (!validSender()) {
    // A peer that has gone before its answer was ready is no fault of the
    // sender's.
    KVX_LOG_AT(LOG(), peerGone() ? KVX_LOGLEVEL_DEBUG : KVX_LOGLEVEL_ERROR,
               "cannot sendMessageResponse, not valid sender");
    return false;
  }
  ScopedJson head;
  HipControlMessageBase_toJSON(head, HIPCONTROL_MESSAGE_RESPONSE, m_sessionID.c_str());
  // Apart from the envelope and the data, the request ID is all that a response carries; interface
  // and method are not repeated.
  head->add_string("request", msg.request);
  std::string text;
  render_with_data(text, *head.get(), msg.data.get());
  KVX_LOG_DEBUG("HipControlSender::sendMessageResponse sending message").addJson("payload", text);
  return m_conn->sendConnectionBytes(text.data(), static_cast<int>(text.size()));
}

namespace {
// Builds a message with one field beside the envelope. Only a connection is required here: an
// empty session ID is not refused but reaches HipControlMessageBase_toJSON, which warns and writes
// its placeholder.
bool send_simple(MessageConnectionBase* conn, const char* kind, const std::string& session,
                 const char* field, const std::string& value) {
  if (conn == nullptr) return false;
  ScopedJson message;
  HipControlMessageBase_toJSON(message, kind, session.c_str());
  message->add_string(field, value);
  return sendJSON(*conn, *message.get());
}
}  // namespace

bool HipControlSender::sendFlowPause(const ControlMessage::FlowPause& msg) {
  return send_simple(m_conn.get(), HIPCONTROL_FLOW_PAUSE, m_sessionID, "interface", msg.interface);
}

bool HipControlSender::sendFlowResume(const ControlMessage::FlowResume& msg) {
  return send_simple(m_conn.get(), HIPCONTROL_FLOW_RESUME, m_sessionID, "interface", msg.interface);
}

bool HipControlSender::sendFlowProbe(const ControlMessage::FlowProbe& msg) {
  return send_simple(m_conn.get(), HIPCONTROL_FLOW_PROBE, m_sessionID, "interface", msg.interface);
}

bool HipControlSender::sendEchoRequest(const ControlMessage::EchoRequest& msg) {
  return send_simple(m_conn.get(), HIPCONTROL_ECHO_REQUEST, m_sessionID, "key", msg.key);
}

bool HipControlSender::sendEchoReply(const ControlMessage::EchoReply& msg) {
  return send_simple(m_conn.get(), HIPCONTROL_ECHO_REPLY, m_sessionID, "key", msg.key);
}

// ---------------------------------------------------------------------------
// Dispatch

HipControlReceiver::~HipControlReceiver() {}

namespace {

// Runs without a session comparison, since dispatch_one exempts this kind. Both transport names
// and the interface name must be non-empty strings, otherwise the message is dropped and no
// handler is called.
void dispatch_hello(HipControlReceiver* receiver, HipControlSender* sender, const jsObject& message) {
  const std::string* tx = string_field(message, "client_transmit");
  const std::string* rx = string_field(message, "client_receive");
  const std::string* name = string_field(message, "client_name");
  const std::string* iface = string_field(message, "interface_name");
  if (iface == nullptr || iface->empty()) KVX_LOG_WARN("received SessionHello without an interface name");
  if (tx == nullptr || rx == nullptr || iface == nullptr || tx->empty() || rx->empty() || iface->empty()) return;
  ControlMessage::SessionHello record;
  record.client_transmit = *tx;
  record.client_receive = *rx;
  // The client name is optional and falls back to client_receive, as SessionReady_jsonparse does
  // for the server's name.
  record.client_name = (name != nullptr && !name->empty()) ? *name : *rx;
  record.interface_name = *iface;
  KVX_LOG_DEBUG("dispatching onSessionHello")
      .add("client-tx", record.client_transmit)
      .add("client-rx", record.client_receive)
      .add("client-name", record.client_name);
  // Set before the handler runs, so that the handler already finds the new name through
  // sender->interfaceName().
  sender->setInterfaceName(record.interface_name);
  receiver->onSessionHello(sender, record);
}

// refused: why the connection refused the message's frame, or NULL.
void dispatch_request(HipControlReceiver* receiver, HipControlSender* sender, jsObject& message,
                      const std::string* refused) {
  // Must stay ahead of take_data, which removes the data from message; a later line would show the
  // request without it. The level test avoids rendering the message for nothing.
  if (admits(KVX_LOGLEVEL_DEBUG)) {
    KVX_LOG_DEBUG("processing payload message").addJson("msg", rendered(&message));
  }
  const std::string* iface = string_field(message, "interface");
  const std::string* method = string_field(message, "method");
  const std::string* request = string_field(message, "request");
  // Held by a ScopedJson from the start, so the object is released when one of the text fields
  // turns out to be bad and the function returns early.
  ScopedJson data(take_data(message));
  // data may be missing or null, which take_data turns into an empty object, but any other
  // non-object makes the request fail: "data":{} and "data":null pass, "data":[1] is dropped.
  if (iface == nullptr || method == nullptr || request == nullptr || iface->empty() || method->empty() ||
      request->empty() || data.get() == nullptr) {
    KVX_LOG_WARN("could not parse MessageRequest payload object");
    return;
  }
  ControlMessage::MessageRequest record;
  record.interface = *iface;
  record.method = *method;
  record.request = *request;
  // detach gives up the first owner before the record becomes the next, so there is one owner at a
  // time. The record releases the object after the handler returns, unless the handler took it
  // over.
  record.data.take(data.detach());
  if (refused != nullptr) record.refused = *refused;
  KVX_LOG_DEBUG("calling onMessageRequest").add("interface", record.interface).add("method", record.method);
  receiver->onMessageRequest(sender, record);
}

// Works like dispatch_request but needs only the request ID and the data. It takes no refusal
// reason, because dispatch_one has already dropped refused messages of this kind.
void dispatch_response(HipControlReceiver* receiver, HipControlSender* sender, jsObject& message) {
  if (admits(KVX_LOGLEVEL_DEBUG)) {
    KVX_LOG_DEBUG("processing payload message").addJson("msg", rendered(&message));
  }
  const std::string* request = string_field(message, "request");
  ScopedJson data(take_data(message));
  if (request == nullptr || request->empty() || data.get() == nullptr) {
    KVX_LOG_WARN("could not parse MessageResponse payload object");
    return;
  }
  ControlMessage::MessageResponse record;
  record.request = *request;
  record.data.take(data.detach());
  KVX_LOG_DEBUG("calling onMessageResponse").add("requestID", record.request);
  receiver->onMessageResponse(sender, record);
}

// Serves the three flow records, which all have an interface member. On false the record is
// unchanged and the caller drops the message without a log line.
template <typename Record>
bool flow_record(Record& record, const jsObject& message) {
  const std::string* iface = string_field(message, "interface");
  if (iface == nullptr || iface->empty()) return false;
  record.interface = *iface;
  return true;
}

// Unlike flow_record this cannot fail: a missing or non-string key becomes an empty one, and the
// handler is still called.
template <typename Record>
void echo_record(Record& record, const jsObject& message) {
  const std::string* key = string_field(message, "key");
  record.key = key != nullptr ? *key : std::string();
}

// The checks run from general to specific: protocol, kind, session, refusal, and then the fields
// of the kind. A record is built only after the first four have passed.
void dispatch_one(HipControlReceiver* receiver, HipControlSender* sender, jsObject& message) {
  if (admits(KVX_LOGLEVEL_TRACE)) {
    KVX_LOG_TRACE("hipcontrol_dispatch").addJson("payload", rendered(&message));
  }
  // A foreign or missing protocol is dropped with no warning; only the TRACE line above shows that
  // it arrived.
  if (!hipcontrol_protocol_matches(message.cased_value("protocol"))) return;
  const std::string* controlp = string_field(message, "control");
  if (controlp == nullptr) return;
  // A copy, so that the kind does not depend on message, which the request and response paths
  // modify.
  const std::string control = *controlp;

  // A hello is the one kind accepted without a session field, since it opens the exchange that
  // leads to a session.
  if (control != HIPCONTROL_SESSION_HELLO) {
    const std::string* session = string_field(message, "session");
    if (session == nullptr) {
      KVX_LOG_WARN("received HipControl message without sessionID");
      return;
    }
    // The sender's ID is read anew for each message, so a handler that changes it affects the rest
    // of the same batch. With "3" set on the sender, a message for session "2" goes no further.
    if (*session != sender->sessionID()) {
      KVX_LOG_WARN("received HipControl message whose sessionID did not match the connection")
          .add("message-session", *session)
          .add("connection-session", sender->sessionID());
      return;
    }
  }

  // Only the connection sets this field (it removes a peer's own).
  const std::string* refused = string_field(message, CONTROL_FRAME_REFUSED_FIELD);
  // A refused request is let through because its handler still has to answer it; the other kinds
  // have nothing useful left to deliver.
  if (refused != nullptr && control != HIPCONTROL_MESSAGE_REQUEST) {
    KVX_LOG_WARN("dropping a HipControl message whose frame was refused")
        .add("control", control)
        .add("reason", *refused)
        .addInt("uid", sender->getAuthUID())
        .addInt("pid", sender->getAuthPID());
    return;
  }

  if (control == HIPCONTROL_SESSION_HELLO) {
    dispatch_hello(receiver, sender, message);
  } else if (control == HIPCONTROL_SESSION_READY) {
    ControlMessage::SessionReady record;
    // A ready message that fails to parse is dropped without a log line.
    if (SessionReady_jsonparse(record, message)) receiver->onSessionReady(sender, record);
  } else if (control == HIPCONTROL_SESSION_CLOSE) {
    // The record stays empty, so the handler must learn which session is meant from the sender,
    // not from record.session.
    ControlMessage::SessionClose record;
    receiver->onSessionClose(sender, record);
  } else if (control == HIPCONTROL_MESSAGE_REQUEST) {
    dispatch_request(receiver, sender, message, refused);
  } else if (control == HIPCONTROL_MESSAGE_RESPONSE) {
    dispatch_response(receiver, sender, message);
  } else if (control == HIPCONTROL_FLOW_PAUSE) {
    ControlMessage::FlowPause record;
    if (flow_record(record, message)) receiver->onFlowPause(sender, record);
  } else if (control == HIPCONTROL_FLOW_RESUME) {
    ControlMessage::FlowResume record;
    if (flow_record(record, message)) receiver->onFlowResume(sender, record);
  } else if (control == HIPCONTROL_FLOW_PROBE) {
    ControlMessage::FlowProbe record;
    if (flow_record(record, message)) receiver->onFlowProbe(sender, record);
  } else if (control == HIPCONTROL_ECHO_REQUEST) {
    ControlMessage::EchoRequest record;
    echo_record(record, message);
    receiver->onEchoRequest(sender, record);
  } else if (control == HIPCONTROL_ECHO_REPLY) {
    ControlMessage::EchoReply record;
    echo_record(record, message);
    receiver->onEchoReply(sender, record);
  } else {
    KVX_LOG_WARN("received HipControl message with invalid field").add("control", control);
  }
}

}  // namespace

int hipcontrol_dispatch(HipControlReceiver* receiver, HipControlSender* sender) {
  return hipcontrol_dispatch(receiver, sender, 1000);
}

int hipcontrol_dispatch(HipControlReceiver* receiver, HipControlSender* sender, int limit) {
  if (sender == nullptr || sender->connection() == nullptr) return -4;
  std::vector<jsObject*> list;
  int n = sender->connection()->readConnectionMessages(list, limit);
  // Only this value counts as a failure here; otherwise the size of list decides what is handled
  // and returned.
  if (n == -4) return -4;
  // Every object is released here, also when a handler is missing.
  std::vector<ScopedJson> held(list.size());
  // The whole batch gets its owners before the first handler runs, so objects not yet dispatched
  // are released however the loop is left.
  for (size_t i = 0; i < list.size(); ++i) held[i].take(list[i]);
  if (receiver != nullptr) {
    for (ScopedJson& message : held) {
      // The lines about a response to a request relayed for a user are
      // that user's (MessageConnectionBase::chargeResponse).
      long long charge = BasicLog::OnBehalfOf::current();
      // Fetched again for each message because a handler may have closed or replaced the sender's
      // connection. The remaining messages are dispatched even then, so a handler must not delete
      // the sender while messages of the batch are left.
      MessageConnectionBase* conn = sender->connection();
      // Has to see the message before dispatch_one, which may detach its data. The charge already
      // in force remains the starting value, and it stays when there is no connection to ask.
      if (conn != nullptr) conn->messageCharge(*message.get(), true, charge);
      // Lives for one pass of the loop, so it covers every line that dispatch_one and the handler
      // log for this message and ends before the next one is charged.
      BasicLog::OnBehalfOf forMessage(charge);
      dispatch_one(receiver, sender, *message.get());
    }
  }
  // Counts dropped messages too, so a result above 0 does not show that a handler was called.
  return static_cast<int>(list.size());
}

// ---------------------------------------------------------------------------
// Redaction (the rules are the Secrets module's)

void hipcontrol_redact_text(std::string& text) { secret_redact_json(text); }
