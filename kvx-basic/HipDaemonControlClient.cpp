/*
 * Runs both directions of the daemon's traffic with brenlod over one background connection.
 * Outgoing calls build a JSON payload, hand it to IMPL::request, which waits for the response, and
 * reduce that response to a bool. Incoming requests arrive on the connection's thread in
 * IMPL::onMessageRequest, which picks a handler by method name. The log handlers answer through
 * respond, while credentials go to the Delegate and get no answer. The public class forwards to
 * IMPL, whose destructor stops the thread before anything that thread uses is torn down.
 */
#include "HipDaemonControlClient.h"

#include "BackgroundControlClient.h"
#include "BasicLog.h"
#include "HipControlProtocol.h"
#include "SimpleControlClient.h"
#include "StringUtils.h"
#include "TimeUtils.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

const char* const kInterfaceName = "hipd_helpers";

// The entries are matched to the fields by position alone. Several neighbours have the same type,
// so swapping two of them would still compile and quietly change the behaviour.
const BackgroundClientSettings kSettings = {
    "hipd_control_client",                                     // thread
    "kvx-hipd client",                                         // client name
    kInterfaceName,                                            // interface
    "HIPCLI-",                                                 // request IDs
    5000000,                                                   // 5 s after a failed handshake,
    5000000,                                                   // every time
    "HipDaemonControlClient cannot proceed, try reconnecting",  // closed connection
    "HipDaemonControlClient dtor",                             // destructor's close reason
    true,                                                      // log lines of the daemon side
};

// The payload's text field, or "" when it is missing or not a text.
std::string text_or_empty(const jsObject* payload, const char* name) {
  // A null payload ends up as a null node, so handlers can pass msg.data.get() without checking
  // it. A missing field, a number and an empty text all come back as ""; has_text tells the first
  // two from the last.
  const jsNode* n = payload != nullptr ? payload->cased_value(name) : nullptr;
  return n != nullptr && n->is_string() ? n->as_string()->value() : std::string();
}

// True when the payload has a text field of that name.
bool has_text(const jsObject* payload, const char* name) {
  // An empty text counts as present: {"text": ""} gives true, {"text": 5} and a null payload give
  // false.
  const jsNode* n = payload != nullptr ? payload->cased_value(name) : nullptr;
  return n != nullptr && n->is_string();
}

// A response that arrived reports success unless it carries "error", or a
// "status_code" that is not a success code. (brenlod answers relayed
// requests with {} or with {"error": ...}.)
bool response_reports_success(const jsObject* response) {
  if (response == nullptr) return false;
  // Presence alone decides here; the value of "error" is not looked at, and it outweighs even a
  // good "status_code".
  if (response->cased_value("error") != nullptr) return false;
  if (response->cased_value("status_code") != nullptr) return response_is_success(response);
  return true;
}

// The names of a "names" text: split at ",", each trimmed, empty ones skipped.
void split_names(StringVector& out, const jsObject* payload) {
  // Cleared before the first return, so a payload without names leaves an empty list and not the
  // caller's earlier content.
  out.clear();
  std::string trimmed;
  string_trim(trimmed, text_or_empty(payload, "names"));
  if (trimmed.empty()) return;
  // For example "a, ,b" splits into "a", " " and "b"; the middle piece trims to nothing and is
  // skipped, which leaves "a" and "b".
  StringVector pieces;
  split_string(pieces, trimmed, ',');
  for (int i = 0; i < pieces.size(); ++i) {
    std::string name;
    string_trim(name, pieces[i]);
    if (!name.empty()) out.append(name);
  }
}

}  // namespace

HipDaemonControlClient::Delegate::~Delegate() {}

// ---------------------------------------------------------------------------
// IMPL

class HipDaemonControlClient::IMPL : private HipControlReceiver {
 public:
  explicit IMPL(Delegate& delegate) : m_delegate(delegate), m_client(kSettings, *this) {}
  // A handler may be running on the client's thread and using this object and m_delegate, so that
  // thread has to be gone before destruction goes on.
  ~IMPL() override { m_client.shutdown_and_wait(); }

  BackgroundControlClient& client() { return m_client; }
  const BackgroundControlClient& client() const { return m_client; }

  // Sends one request and tells whether it succeeded (see the header).
  bool request(ScopedJson& payload, const char* method) {
    // The response lives only for this call and is examined only if execute returned true. Callers
    // therefore get one false for both "no response" and "response reports a failure".
    ScopedJson response;
    return m_client.execute(response, payload, method) && response_reports_success(response.get());
  }

 private:
  void onMessageRequest(HipControlSender* sender, ControlMessage::MessageRequest& msg) override;

  void onUserAuthCredentials(const jsObject* payload);
  void onGetLogLevels(HipControlSender* sender, const ControlMessage::MessageRequest& msg);
  void onSetLogLevels(HipControlSender* sender, const ControlMessage::MessageRequest& msg);
  void onWriteLog(HipControlSender* sender, const ControlMessage::MessageRequest& msg);
  void respond(HipControlSender* sender, const ControlMessage::MessageRequest& msg, jsObject* data);

  Delegate& m_delegate;
  BackgroundControlClient m_client;  // last: its thread calls back into this object
};

void HipDaemonControlClient::IMPL::onMessageRequest(HipControlSender* sender,
                                                    ControlMessage::MessageRequest& msg) {
  // The method names below have a meaning only within this interface. A request for another one is
  // logged and dropped, and its sender gets no answer.
  if (!cased_equals(msg.interface, kInterfaceName)) {
    KVX_LOG_WARN("HipDaemonControlClient received incorrect request").add("interface", msg.interface);
    return;
  }
  if (cased_equals(msg.method, "user_auth_credentials")) {
    onUserAuthCredentials(msg.data.get());
  } else if (cased_equals(msg.method, "get_log_levels")) {
    onGetLogLevels(sender, msg);
  } else if (cased_equals(msg.method, "set_log_levels")) {
    onSetLogLevels(sender, msg);
  } else if (cased_equals(msg.method, "write_log")) {
    onWriteLog(sender, msg);
  } else {
    KVX_LOG_WARN("HipDaemonControlClient received incorrect request").add("method", msg.method);
  }
}

void HipDaemonControlClient::IMPL::onUserAuthCredentials(const jsObject* payload) {
  std::string authRequestID = text_or_empty(payload, "authRequestID");
  std::string username = text_or_empty(payload, "username");
  std::string password = text_or_empty(payload, "password");
  // The delegate gets references to local strings that end with this function, so it must copy
  // what it needs before it returns.
  m_delegate.onUserAuthCredentials(authRequestID, username, password, true);
  // Overwrites the local copy, which is possible only now that the delegate's call has returned.
  // An empty password has no characters to overwrite and is skipped.
  if (!password.empty()) memzero(&password[0], static_cast<int>(password.size()));
  // brenlod waits for no answer to this one.
}

void HipDaemonControlClient::IMPL::onGetLogLevels(HipControlSender* sender,
                                                  const ControlMessage::MessageRequest& msg) {
  StringVector names;
  split_names(names, msg.data.get());
  // No usable name means the list is taken from BasicLog instead. This covers a missing field, a
  // blank text and one made of commas only, since split_names leaves the list empty for all three.
  if (names.is_empty()) BasicLog::logsource_instance_list(names);

  ScopedJson answer(jsObject::alloc());
  jsArray* loggers = jsArray::alloc();
  // The array is attached first and filled through the pointer afterwards, which relies on the
  // object keeping this very array. From here on answer owns it, so it is not freed separately.
  answer->set_field("loggers", loggers);
  for (int i = 0; i < names.size(); ++i) {
    std::string name;
    string_trim(name, names[i]);
    if (name.empty()) continue;
    const BasicLog::Source* source = BasicLog::find_logsource(name.c_str());
    std::string text;
    // An unknown name does not fail the request: it gets its own line, such as "abc: no such
    // logger", and the remaining names are still looked up.
    if (source == nullptr) {
      text = name + ": no such logger";
    } else {
      // Shows the level set on the source itself. A source without one reads "DEFAULT", not the
      // level that applies to it in effect.
      kvx_loglevel own = source->getOwnLevel();
      text = std::string(source->name()) + ":" +
             (own == KVX_LOGLEVEL_DEFAULT ? "DEFAULT" : loglevel_fullname(own));
    }
    loggers->appendString(text);
  }
  respond(sender, msg, answer.detach());
}

void HipDaemonControlClient::IMPL::onSetLogLevels(HipControlSender* sender,
                                                  const ControlMessage::MessageRequest& msg) {
  const jsObject* payload = msg.data.get();
  std::string levelText = text_or_empty(payload, "log_level");
  // Nothing to apply: no answer either, as for an unknown request.
  if (levelText.empty()) return;
  // Only the exact lower-case text "default" is handled here, and it selects the info level; other
  // texts are left to parse_loglevel.
  kvx_loglevel level = levelText == "default" ? KVX_LOGLEVEL_INFO : parse_loglevel(levelText.c_str());

  std::string trimmed;
  string_trim(trimmed, text_or_empty(payload, "names"));
  // Without names the process-wide default level changes; with names only the listed sources do. A
  // text of just commas is not blank, so it takes the second branch, yields no names and changes
  // nothing.
  if (!has_text(payload, "names") || trimmed.empty()) {
    set_default_loglevel(level);
  } else {
    StringVector names;
    split_names(names, payload);
    for (int i = 0; i < names.size(); ++i) {
      BasicLog::Source* source = BasicLog::find_logsource(names[i].c_str());
      // Unknown names are passed over and the answer is {} all the same, so the requester cannot
      // tell from it which sources were found.
      if (source != nullptr) source->setOwnLevel(level);
    }
  }
  respond(sender, msg, jsObject::alloc());
}

void HipDaemonControlClient::IMPL::onWriteLog(HipControlSender* sender, const ControlMessage::MessageRequest& msg) {
  const jsObject* payload = msg.data.get();
  if (has_text(payload, "text")) {
    KVX_LOG_INFO("external log").add("text", text_or_empty(payload, "text"));
  }
  // Sent whether or not there was a text to log, so the requester is not left waiting.
  respond(sender, msg, jsObject::alloc());
}

// Takes over data: callers pass a detached or newly allocated object and must not free or use it
// afterwards. Session and request are copied from msg so that the answer can be matched to its
// request.
void HipDaemonControlClient::IMPL::respond(HipControlSender* sender, const ControlMessage::MessageRequest& msg,
                                           jsObject* data) {
  ControlMessage::MessageResponse response;
  response.session = msg.session;
  response.request = msg.request;
  response.data.take(data);
  sender->sendMessageResponse(response);
}

// ---------------------------------------------------------------------------
// HipDaemonControlClient

HipDaemonControlClient::HipDaemonControlClient(Delegate& delegate) : m_impl(new IMPL(delegate)) {}

HipDaemonControlClient::~HipDaemonControlClient() {
  delete m_impl;
  m_impl = nullptr;
}

bool HipDaemonControlClient::startup() { return m_impl->client().startup(); }

bool HipDaemonControlClient::is_running() const { return m_impl->client().is_running(); }

void HipDaemonControlClient::begin_shutdown() { m_impl->client().begin_shutdown(); }

// Waiting for the thread is left to the destructor, so a return from here does not mean that the
// thread has ended.
void HipDaemonControlClient::finish_shutdown(long long) {}

bool HipDaemonControlClient::push_message(const char* category, const char* text) {
  ScopedJson payload(jsObject::alloc());
  payload->add_string("category_name", category != nullptr ? category : "");
  payload->add_string("message_text", text != nullptr ? text : "");
  if (!m_impl->request(payload, "push_message")) return false;
  KVX_LOG_INFO("control-client pushed message")
      .add("category", category != nullptr ? category : "")
      .add("message", text != nullptr ? text : "");
  return true;
}

bool HipDaemonControlClient::request_user_auth(std::string& authRequestID, bool isRequested) {
  // The caller's string is replaced before anything is sent, so it holds the new ID even if the
  // request then fails. A time of 1700000000 s gives "1700000000000000".
  render_decimal64(authRequestID, current_time_usec1970());
  ScopedJson payload(jsObject::alloc());
  payload->add_string("authRequestID", authRequestID);
  payload->set_field("isRequested", jsBool::alloc(isRequested));
  if (!m_impl->request(payload, "request_user_auth")) return false;
  KVX_LOG_INFO("control-client requested user auth").add("requestID", authRequestID);
  return true;
}

// The result tells whether brenlod accepted the report, not how the sign-in went: isAuthorized =
// false with a good response still returns true. The ID is sent as given and left unchanged.
bool HipDaemonControlClient::push_user_auth_results(std::string& authRequestID, bool isAuthorized) {
  ScopedJson payload(jsObject::alloc());
  payload->add_string("authRequestID", authRequestID);
  payload->set_field("isAuthorized", jsBool::alloc(isAuthorized));
  if (!m_impl->request(payload, "user_auth_results")) return false;
  KVX_LOG_INFO("control-client sending user auth results").add("requestID", authRequestID);
  return true;
}
