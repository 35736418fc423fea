// The message layer of the control protocol: the envelope every message
// carries, the records that hold the ten message kinds, the sending end of a
// connection (HipControlSender), the handler set (HipControlReceiver) and the
// dispatch that reads a connection's messages, checks them and calls the
// handlers. Also the one redaction helper that every module logging payloads
// uses.
//
// All log lines of this module go to the log source "control".
#pragma once

#include <string>
#include <vector>

#include "DatagramConnection.h"
#include "Secrets.h"
#include "jsCore.h"

// The protocol identifier carried in every message's "protocol" field, the
// same in every program. A reader accepts a message only when the field is a
// string of exactly this length whose bytes all match.
#define HIPCONTROL_PROTOCOL_ID "com.korvanenetworks.kxcontrol"
constexpr int kHipControlProtocolIDLength = 29;
extern const char* const kHipControlProtocolID;

// Message kinds ("control").
#define HIPCONTROL_SESSION_HELLO "session.hello"
#define HIPCONTROL_SESSION_READY "session.ready"
#define HIPCONTROL_SESSION_CLOSE "session.close"
#define HIPCONTROL_MESSAGE_REQUEST "message.request"
#define HIPCONTROL_MESSAGE_RESPONSE "message.response"
#define HIPCONTROL_FLOW_PAUSE "flow.pause"
#define HIPCONTROL_FLOW_RESUME "flow.resume"
#define HIPCONTROL_FLOW_PROBE "flow.probe"
#define HIPCONTROL_ECHO_REQUEST "echo.request"
#define HIPCONTROL_ECHO_REPLY "echo.reply"

// The records in which a program holds one message. Every member is a text
// except data, a JSON object owned by the record (it may hold none). Dispatch
// fills session only for "session.ready"; senders never read it (they write
// their own session ID).
namespace ControlMessage {
struct SessionHello {
  std::string client_transmit;
  std::string client_receive;
  std::string client_name;
  std::string interface_name;
};
struct SessionReady {
  std::string session;
  std::string server_transmit;
  std::string server_receive;
  std::string server_name;
};
struct SessionClose {
  std::string session;
};
struct MessageRequest {
  std::string session;
  std::string interface;
  std::string method;
  std::string request;
  ScopedJson data;
  // Why the request's frame was refused (too many values): it is to be
  // answered with an error, and data is empty. Empty for a request read
  // whole; senders ignore it.
  std::string refused;
};
struct MessageResponse {
  std::string session;
  std::string request;
  ScopedJson data;
};
struct FlowPause {
  std::string session;
  std::string interface;
};
struct FlowResume {
  std::string session;
  std::string interface;
};
struct FlowProbe {
  std::string session;
  std::string interface;
};
struct EchoRequest {
  std::string session;
  std::string key;
};
struct EchoReply {
  std::string session;
  std::string key;
};
}  // namespace ControlMessage

// One end of one connection: the connection (owned, may be absent), the
// session ID (empty until a session exists) and the interface name (the one
// the peer named in "session.hello" on the server side, or this client's own).
// No lock of its own: the session ID and interface name are written only by
// the thread that dispatches its messages.
class HipControlSender {
 public:
  HipControlSender();
  // Takes ownership of conn (may be null); empty session ID and interface.
  explicit HipControlSender(MessageConnectionBase* conn);
  // Closes the connection with "HipControlSender dtor" and deletes it.
  virtual ~HipControlSender();

  // The connection, still owned by the sender; null when there is none.
  MessageConnectionBase* connection() const { return m_conn.get(); }
  // Replaces the connection (the old one is closed with "connection replaced"
  // and deleted) and takes ownership of conn.
  void adoptConnection(MessageConnectionBase* conn);
  const std::string& sessionID() const { return m_sessionID; }
  void setSessionID(const std::string& id) { m_sessionID = id; }
  const std::string& interfaceName() const { return m_interfaceName; }
  void setInterfaceName(const std::string& name) { m_interfaceName = name; }
  // The peer's user ID from the connection, -1 without one or when unknown.
  long long getAuthUID() const;
  // The peer's process ID from the connection, -1 when unknown.
  long long getAuthPID() const;
  // Whom the lines about this connection are charged to
  // (MessageConnectionBase::chargedUID), -1 without a connection.
  long long chargedUID() const;

  // True with a connection that is open and a non-empty session ID.
  bool validSender() const;
  // True with a connection that is open; the session ID does not count.
  bool validReceiver() const;
  // True when the peer has gone: no connection any more, or a session whose
  // connection is closed. A send then fails with DEBUG lines, not ERROR ones.
  bool peerGone() const;
  // Closes and deletes the connection, if any. Session ID and interface stay.
  void close(const char* reason);
  // The connection's readConnectionMessages, or -4 without a connection.
  int readMessages(std::vector<jsObject*>& out, int limit);
  // Waits at most timeoutMs for input on the connection (see
  // MessageConnectionBase::waitForInput). True at once without a connection,
  // so that the caller's next dispatch reports -4.
  bool waitForInput(int timeoutMs);

  // The client handshake: connects to the socket at path, sends
  // "session.hello" and waits up to kHandshakeTimeoutMs on the socket for
  // "session.ready". True with the connection and session ID in place;
  // messages that came behind "session.ready" stay queued for dispatch.
  // False when the connect fails, the server closes the connection, the
  // ready message carries an empty session, or the time runs out (ERROR
  // "connectDS timed out"). Built in DatagramConnection.cpp.
  bool connectStreamsDS(const char* path, const char* clientName, const char* interfaceName);
  // The next session ID of this process: "1", "2", ...
  static void makeSessionID(std::string& out);

  // Send one message of that kind; true when the frame was written.
  bool sendSessionHello(const char* unused1, const char* unused2, const ControlMessage::SessionHello& msg);
  bool sendSessionReady(const ControlMessage::SessionReady& msg);
  bool sendSessionClose(const ControlMessage::SessionClose& msg);
  bool sendMessageRequest(const ControlMessage::MessageRequest& msg);
  bool sendMessageResponse(const ControlMessage::MessageResponse& msg);
  bool sendFlowPause(const ControlMessage::FlowPause& msg);
  bool sendFlowResume(const ControlMessage::FlowResume& msg);
  bool sendFlowProbe(const ControlMessage::FlowProbe& msg);
  bool sendEchoRequest(const ControlMessage::EchoRequest& msg);
  bool sendEchoReply(const ControlMessage::EchoReply& msg);

  HipControlSender(const HipControlSender&) = delete;
  HipControlSender& operator=(const HipControlSender&) = delete;

 private:
  ScopedPtr<MessageConnectionBase> m_conn;
  std::string m_sessionID;
  std::string m_interfaceName;
};

// The handler set. Every handler's default does nothing; the first argument
// is the sender on which the message arrived.
class HipControlReceiver {
 public:
  virtual ~HipControlReceiver();
  virtual void onSessionHello(HipControlSender*, const ControlMessage::SessionHello&) {}
  virtual void onSessionReady(HipControlSender*, const ControlMessage::SessionReady&) {}
  virtual void onSessionClose(HipControlSender*, const ControlMessage::SessionClose&) {}
  // Not constant: the handler may take the data object over.
  virtual void onMessageRequest(HipControlSender*, ControlMessage::MessageRequest&) {}
  virtual void onMessageResponse(HipControlSender*, ControlMessage::MessageResponse&) {}
  virtual void onFlowPause(HipControlSender*, const ControlMessage::FlowPause&) {}
  virtual void onFlowResume(HipControlSender*, const ControlMessage::FlowResume&) {}
  virtual void onFlowProbe(HipControlSender*, const ControlMessage::FlowProbe&) {}
  virtual void onEchoRequest(HipControlSender*, const ControlMessage::EchoRequest&) {}
  virtual void onEchoReply(HipControlSender*, const ControlMessage::EchoReply&) {}
};

// Reads every complete message of the sender's connection (up to 1000 per
// call) and calls the receiver's handlers on the calling thread, in arrival
// order. A message that fails a check reaches no handler. Of the messages
// whose frames the connection refused for holding too many values, a request
// reaches onMessageRequest with its refused member set; any other kind is
// dropped with a WARN. Returns -4 when
// sender is null, has no connection or its connection is closed; otherwise
// the number of objects read (0 when none), accepted or not.
int hipcontrol_dispatch(HipControlReceiver* receiver, HipControlSender* sender);
// The same with at most limit messages (above 0) handled in this call; the
// frames behind them stay buffered for the next (hasBufferedFrame), unless
// the peer's end was read in this call (then all are handled).
int hipcontrol_dispatch(HipControlReceiver* receiver, HipControlSender* sender, int limit);

// ---- building blocks shared with the handshake ----

// True when value is a string equal to the protocol identifier (same length,
// same bytes).
bool hipcontrol_protocol_matches(const jsNode* value);
// Replaces out's object with a new one holding the envelope of that kind.
void HipControlMessageBase_toJSON(ScopedJson& out, const char* kind, const char* session);
// The envelope of "session.hello" and its four fields.
void SessionHello_toJSON(ScopedJson& out, const ControlMessage::SessionHello& msg);
// Renders message on one line, logs it at TRACE (redacted) and writes it as
// one frame. Returns the write result.
bool sendJSON(MessageConnectionBase& connection, const jsObject& message);
// Reads a "session.ready": "session" must be a string, "server_transmit" and
// "server_receive" non-empty strings; server_name falls back to
// server_receive. False when a check fails.
bool SessionReady_jsonparse(ControlMessage::SessionReady& out, const jsObject& message);

// ---- redaction of secrets in logged payloads ----

// The text that stands in for a secret.
#define HIPCONTROL_REDACTED SECRET_REDACTED

// Redacts a message's text in place as the log does (secret_redact_json of
// Secrets.h; LogMessageBuilder::addJson logs a payload so): the values of
// secret fields and pairs, wherever they stand (named fields, "name=value"
// and "name: value" inside strings, where a value goes to the string's end,
// URL queries and a URL's password), and private-key blocks; JSON stays
// JSON.
void hipcontrol_redact_text(std::string& text);
