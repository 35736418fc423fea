/*
 * Holds what the menu-bar application asks about: a queue of notices and two sign-in flags, all
 * guarded by m_mutex. The thread of m_client fills them in onMessageRequest as brenlod relays
 * requests, and the application polls them through the C functions at the end, which add a null
 * check and forward. Credentials travel the other way through execute, which blocks the caller. A
 * notice is consumed in steps: read its category and content, then remove it to get at the next
 * one.
 */
#include "HipdUserClient.h"

#include "BasicLog.h"
#include "jsRender.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

const char* const kInterfaceName = "hipd_user";

const BackgroundClientSettings kSettings = {
    "hipduser_client",                                  // thread
    "hipd user",                                        // client name
    kInterfaceName,                                     // interface
    "HIPDUSER-CLI-",                                    // request IDs
    5000,                                               // 5 ms after a failed handshake,
    1200000,                                            // growing to 1.2 s while brenlod stays away
    "HipdUserClient cannot proceed, try reconnecting",  // closed connection
    "HipdUserClient dtor",                              // destructor's close reason
    false,                                              // announce on standard output
};

// The payload's bool field; missing or not a bool counts as false.
bool bool_field(const jsObject* payload, const char* name) {
  // The type is checked before as_bool is used. A number 1 or a text "true" counts as false, so a
  // malformed outcome cannot authorize the user.
  const jsNode* n = payload != nullptr ? payload->cased_value(name) : nullptr;
  return n != nullptr && n->is_bool() && n->as_bool()->value();
}

// The payload's non-empty text field, or null.
const std::string* text_field(const jsObject* payload, const char* name) {
  // The returned pointer refers to text inside the payload and is good only as long as the payload
  // is. Empty counts as missing, so a notice sent with "" as its category is refused by
  // onMessageRequest.
  const jsNode* n = payload != nullptr ? payload->cased_value(name) : nullptr;
  if (n == nullptr || !n->is_string() || n->as_string()->value().empty()) return nullptr;
  return &n->as_string()->value();
}

}  // namespace

HipdUserClient::HipdUserClient() : m_requested(false), m_authorized(false), m_client(kSettings, *this) {}

HipdUserClient::~HipdUserClient() {
  // The thread calls back into this object: it must be gone before anything
  // here is freed.
  m_client.shutdown_and_wait();
}

bool HipdUserClient::startup() { return m_client.startup(); }

void HipdUserClient::begin_shutdown() { m_client.begin_shutdown(); }

bool HipdUserClient::execute(ScopedJson& response, ScopedJson& payload, const char* method) {
  return m_client.execute(response, payload, method);
}

bool HipdUserClient::provide_user_auth_creds(const char* username, const char* password) {
  ScopedJson payload(jsObject::alloc());
  payload->add_string("username", username != nullptr ? username : "");
  payload->add_string("password", password != nullptr ? password : "");
  ScopedJson response;
  // True says only that a response came back; whether the credentials were accepted shows later,
  // through the authorized flag.
  return execute(response, payload, "user_auth_credentials");
}

void HipdUserClient::disconnect() { m_client.disconnect("hipduser_disconnect"); }

// ---------------------------------------------------------------------------
// Flags and notices

bool HipdUserClient::is_user_auth_requested() {
  ScopedLock held(m_mutex);
  return m_requested;
}

void HipdUserClient::set_auth_request(bool value) {
  ScopedLock held(m_mutex);
  m_requested = value;
  // A new or withdrawn request voids an earlier authorization. Both flags change under one lock,
  // so no reader finds the new request paired with the old outcome.
  m_authorized = false;
}

bool HipdUserClient::is_user_auth_authorized() {
  ScopedLock held(m_mutex);
  return m_authorized;
}

void HipdUserClient::set_user_auth_authorized(bool value) {
  ScopedLock held(m_mutex);
  m_authorized = value;
  // A refusal leaves the request standing: with requested = true, a value of false ends in
  // requested = true and authorized = false, so the application can still ask again.
  if (value) m_requested = false;
}

bool HipdUserClient::has_pushed_message() {
  ScopedLock held(m_mutex);
  // One list is enough to look at, because both grow and shrink together under the lock.
  return !m_texts.is_empty();
}

const char* HipdUserClient::pushed_message_category() {
  ScopedLock held(m_mutex);
  // The item is a heap string of its own: its text stays where it is while
  // later notices are appended.
  return m_categories.is_empty() ? nullptr : m_categories.get(0).c_str();
}

const char* HipdUserClient::pushed_message_content() {
  ScopedLock held(m_mutex);
  // The pointer is used after the lock is released. That works because incoming requests only
  // append, and the first notice goes away only through remove_first_pushed_message or the
  // destructor.
  return m_texts.is_empty() ? nullptr : m_texts.get(0).c_str();
}

// Ends the life of the pointers handed out for this notice, so the caller must be done with them
// or have copied the text.
void HipdUserClient::remove_first_pushed_message() {
  ScopedLock held(m_mutex);
  if (m_texts.is_empty()) return;
  // Both lists lose their first entry under the same lock; otherwise a category would be paired
  // with the text of another notice.
  m_categories.remove(0);
  m_texts.remove(0);
}

// ---------------------------------------------------------------------------
// Requests relayed by brenlod

void HipdUserClient::onMessageRequest(HipControlSender*, ControlMessage::MessageRequest& msg) {
  const jsObject* payload = msg.data.get();
  // Rendering the payload costs work, so it is done only if the line would be logged. This comes
  // before the interface check, so misdirected requests show up in the log too.
  if (source_admits(LOG(), KVX_LOGLEVEL_INFO)) {
    std::string shown = "<empty payload>";
    if (payload != nullptr) {
      shown.clear();
      jsTools::render_object(shown, *payload);
    }
    KVX_LOG_INFO("control-client received incoming request")
        .add("interface", msg.interface)
        .add("method", msg.method)
        .addJson("payload", shown);
  }
  if (!cased_equals(msg.interface, kInterfaceName)) {
    KVX_LOG_WARN("HipdUserClient received incorrect request").add("interface", msg.interface);
    return;
  }
  if (cased_equals(msg.method, "push_message")) {
    const std::string* category = text_field(payload, "category_name");
    const std::string* text = text_field(payload, "message_text");
    // A notice lacking either half is dropped whole, which keeps the two lists the same length.
    if (category == nullptr || text == nullptr) {
      KVX_LOG_WARN("onPushMessageRequest: invalid incoming payload");
      return;
    }
    // Taken only after the payload has been checked, so the application's polling is not held up
    // by parsing or logging. The texts are copied into the lists, since the payload belongs to
    // msg.
    ScopedLock held(m_mutex);
    m_categories.append(*category);
    m_texts.append(*text);
  } else if (cased_equals(msg.method, "request_user_auth")) {
    // {"isRequested": false} withdraws a pending request, and so does a payload without the field.
    // Either way an earlier authorization is void.
    bool requested = bool_field(payload, "isRequested");
    ScopedLock held(m_mutex);
    m_requested = requested;
    m_authorized = false;
  } else if (cased_equals(msg.method, "user_auth_results")) {
    bool authorized = bool_field(payload, "isAuthorized");
    ScopedLock held(m_mutex);
    // Follows the rule of set_user_auth_authorized: true settles the pending request, false leaves
    // it pending.
    m_authorized = authorized;
    if (authorized) m_requested = false;
  } else {
    KVX_LOG_WARN("HipdUserClient received incorrect request").add("method", msg.method);
  }
  // brenlod waits for no answer to these.
}

// ---------------------------------------------------------------------------
// C interface

extern "C" {

HipdUserClient* hipduser_connect(void) {
  HipdUserClient* client = new HipdUserClient();
  // If no thread was started the client could never receive anything, so the caller gets null
  // instead of a dead handle.
  if (!client->startup()) {
    delete client;
    return nullptr;
  }
  return client;
}

bool hipduser_is_user_auth_requested(HipdUserClient* client) {
  return client != nullptr && client->is_user_auth_requested();
}

void hipduser_set_auth_request(HipdUserClient* client, bool value) {
  if (client != nullptr) client->set_auth_request(value);
}

bool hipduser_is_user_auth_authorized(HipdUserClient* client) {
  return client != nullptr && client->is_user_auth_authorized();
}

void hipduser_set_user_auth_authorized(HipdUserClient* client, bool value) {
  if (client != nullptr) client->set_user_auth_authorized(value);
}

bool hipduser_has_pushed_message(HipdUserClient* client) {
  return client != nullptr && client->has_pushed_message();
}

const char* hipduser_pushed_message_category(HipdUserClient* client) {
  return client != nullptr ? client->pushed_message_category() : nullptr;
}

const char* hipduser_pushed_message_content(HipdUserClient* client) {
  return client != nullptr ? client->pushed_message_content() : nullptr;
}

void hipduser_remove_first_pushed_message(HipdUserClient* client) {
  if (client != nullptr) client->remove_first_pushed_message();
}

bool hipduser_provide_user_auth_creds(HipdUserClient* client, const char* username, const char* password) {
  // False can mean a null handle or no response in time; it does not mean that the credentials
  // were rejected.
  return client != nullptr && client->provide_user_auth_creds(username, password);
}

void hipduser_disconnect(HipdUserClient* client) {
  // The handle is not freed, and the notices and flags collected so far are kept.
  if (client != nullptr) client->disconnect();
}

}  // extern "C"
