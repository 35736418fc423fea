/*
 * Relays requests that arrive on the daemon's two modules. HipdHelpersActor checks a payload's
 * required fields, tries to bring the application up, hands the values to the agent connection and
 * then replies to the sender; HipdUserActor does the same for credentials, without the application
 * step. Both depend on configReference having stored the actors they call, which verifyConfig
 * checks. HipdHelpersActor also keeps a list of the daemon's own requests, filled by
 * onRequestSent, emptied by responses and closes, and trimmed by age and count from the thread
 * tick. That list is shared between threads and is used under m_mutex.
 */
#include "HipdHelpers.h"

#include "BasicLog.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

// The text of field name; false when it is missing, not a text or empty (an
// empty text carries nothing to relay).
bool text_field(std::string& out, const jsObject& payload, const char* name) {
  // Clearing first means a failed lookup leaves an empty text, not what the caller's string held
  // before.
  out.clear();
  const jsNode* node = payload.cased_value(name);
  // The order of the tests matters: as_string() is dereferenced unchecked, so the null and type
  // tests have to come before it.
  if (node == nullptr || !node->is_string() || node->as_string()->length() == 0) return false;
  out = node->as_string()->value();
  return true;
}

// The bool field name; false when it is missing or not a bool.
bool bool_field(bool& out, const jsObject& payload, const char* name) {
  out = false;
  const jsNode* node = payload.cased_value(name);
  if (node == nullptr || !node->is_bool()) return false;
  out = node->as_bool()->value();
  return true;
}

// Lets the warnings about a rejected reference name their target even when the actor is null,
// which gives an empty name.
std::string entry_name(kxsvc::Actor* actor) {
  return actor != nullptr ? actor->getContext().getName() : std::string();
}

}  // namespace

bool hipdrelay_reply(HipControlSender* sender, const std::string& requestID, bool ok) {
  if (sender == nullptr) return false;
  ControlMessage::MessageResponse response;
  response.session = sender->sessionID();
  response.request = requestID;
  // The object is made for both outcomes: on success it stays empty and is the {} reply, and the
  // error text below needs it to exist.
  response.data.take(jsObject::alloc());
  if (!ok) response.data->add_string("error", HIPDRELAY_ERROR_TEXT);
  return sender->sendMessageResponse(response);
}

// ---------------------------------------------------------------------------
// HipdHelpersActor

HipdHelpersActor::HipdHelpersActor(kxsvc::ActorContext& ctx)
    : kxsvc::Actor(ctx), m_app(nullptr), m_conn(nullptr), m_now(get_monotonic_time) {}

// The records are owned through raw pointers, so each is deleted here. No lock is taken, so
// handlers and ticks must have ended by now.
HipdHelpersActor::~HipdHelpersActor() {
  for (ControlDaemonRequestInfo* record : m_records) delete record;
  m_records.clear();
}

int HipdHelpersActor::configProperty(const char*, const char*) { return kxsvc::CONFIG_UNKNOWN; }

// A pointer is stored only after its interface was found, so a rejected actor leaves an earlier
// accepted reference in place.
int HipdHelpersActor::configReference(const char* name, kxsvc::Actor* actor) {
  if (cased_equals(name, "agent_app")) {
    AppControlInterface* app = nullptr;
    if (actor != nullptr && actor->findInterface<AppControlInterface>(app, "application_control")) {
      m_app = app;
      KVX_LOG_INFO("HipdHelpersActor connected to app control actor");
      return kxsvc::CONFIG_ACCEPTED;
    }
    KVX_LOG_WARN("HipdHelpersActor rejecting ref without correct interface")
        .add("target-item", entry_name(actor))
        .add("required", "application_control");
    return kxsvc::CONFIG_REJECTED;
  }
  if (cased_equals(name, "agent_conn")) {
    AgentConnectionImpl* conn = nullptr;
    if (actor != nullptr && actor->findInterface<AgentConnectionImpl>(conn, CTLD_AGENT_CONNECTION_INTERFACE)) {
      m_conn = conn;
      KVX_LOG_INFO("HipdHelpersActor connected to agent socket connection");
      return kxsvc::CONFIG_ACCEPTED;
    }
    KVX_LOG_WARN("HipdHelpersActor rejecting ref without correct interface")
        .add("target-item", entry_name(actor))
        .add("required", CTLD_AGENT_CONNECTION_INTERFACE);
    return kxsvc::CONFIG_REJECTED;
  }
  return kxsvc::CONFIG_UNKNOWN;
}

// Stops at the first missing reference, so with both absent only the one to the application is
// logged.
bool HipdHelpersActor::verifyConfig() {
  if (m_app == nullptr) {
    KVX_LOG_WARN("HipdHelpers actor invalid, reference to agent app required");
    return false;
  }
  if (m_conn == nullptr) {
    KVX_LOG_WARN("HipdHelpers actor invalid, reference to agent connection required");
    return false;
  }
  return true;
}

kxsvc::ActorInterface* HipdHelpersActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, CTLD_MODULE_INTERFACE)) {
    // The inner cast chooses the base through which ActorInterface is reached. ThreadReceiver
    // leads to an ActorInterface as well, so the path has to be spelled out here and below.
    return static_cast<kxsvc::ActorInterface*>(static_cast<ControlDaemonModule*>(this));
  }
  if (cased_equals(name, "ThreadReceiver")) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<ThreadReceiver*>(this));
  }
  return nullptr;
}

bool HipdHelpersActor::implAsyncStartup(ScopedLock&) { return true; }

// Null brings back the monotonic clock, so m_now can be called without a check.
void HipdHelpersActor::setClock(long long (*now)()) { m_now = now != nullptr ? now : get_monotonic_time; }

int HipdHelpersActor::recordCount() {
  ScopedLock held(m_mutex);
  return static_cast<int>(m_records.size());
}

void HipdHelpersActor::closeRequest(HipControlSender*, const std::string&, const std::string& requestID,
                                    const std::string& method) {
  // The record may already be gone through a response or its age; that is normal here, so the
  // result is ignored.
  removeRecord(method, requestID);
}

void HipdHelpersActor::closeSession(HipControlSender*, const ControlMessage::SessionClose&) {
  // The server hands each of the session's requests to closeRequest.
}

// A handler that returns true has already sent its own reply, and one that returns false has sent
// none, so the error reply at the end is the only one for that request. A new handler must keep to
// this, or the sender gets two replies or none.
bool HipdHelpersActor::receiveMessageRequest(HipControlSender* sender, const std::string& method,
                                             const std::string& requestID, jsObject& payload) {
  if (cased_equals(method, "push_message")) {
    if (requestPushMessage(sender, requestID, payload)) return true;
  } else if (cased_equals(method, "request_user_auth")) {
    if (requestUserAuth(sender, requestID, payload)) return true;
  } else if (cased_equals(method, "user_auth_results")) {
    if (sendUserAuthResults(sender, requestID, payload)) return true;
  }
  return hipdrelay_reply(sender, requestID, false);
}

bool HipdHelpersActor::requestPushMessage(HipControlSender* sender, const std::string& requestID,
                                          const jsObject& payload) {
  std::string category, text;
  if (!text_field(category, payload, "category_name")) {
    KVX_LOG_WARN("HipdHelpersActor::requestPushMessage did not receive category_name field");
    return false;
  }
  if (!text_field(text, payload, "message_text")) {
    KVX_LOG_WARN("HipdHelpersActor::requestPushMessage did not receive mesage_text field");
    return false;
  }
  // Runs after the field checks, so a malformed request does not start the application. It can
  // hold this thread for about five seconds, and its result is not used: the message is passed on
  // and {} sent either way. The {} therefore tells the sender that the fields were accepted, not
  // that the application showed anything.
  ensureAgentApp();
  if (m_conn != nullptr) m_conn->push_message(category.c_str(), text.c_str());
  hipdrelay_reply(sender, requestID, true);
  return true;
}

bool HipdHelpersActor::requestUserAuth(HipControlSender* sender, const std::string& requestID,
                                       const jsObject& payload) {
  const jsNode* id = payload.cased_value("authRequestID");
  // Only the type is checked, so unlike the fields of requestPushMessage an empty text is accepted
  // and forwarded.
  if (id == nullptr || !id->is_string()) {
    KVX_LOG_WARN("HipdHelpersActor::requestUserAuth did not receive authRequestID field");
    return false;
  }
  bool isRequested = false;
  // The result says whether the field was there, not what it holds: isRequested = false is
  // forwarded like true, while a text such as "true" is refused.
  if (!bool_field(isRequested, payload, "isRequested")) {
    KVX_LOG_WARN("HipdHelpersActor::requestUserAuth did not receive isRequested field");
    return false;
  }
  const std::string authRequestID = id->as_string()->value();
  ensureAgentApp();
  if (m_conn != nullptr) m_conn->request_user_auth(authRequestID.c_str(), requestID.c_str(), isRequested);
  hipdrelay_reply(sender, requestID, true);
  return true;
}

// Follows the same steps as requestUserAuth. A negative result is still a result, so isAuthorized
// = false is relayed and answered with {}.
bool HipdHelpersActor::sendUserAuthResults(HipControlSender* sender, const std::string& requestID,
                                           const jsObject& payload) {
  const jsNode* id = payload.cased_value("authRequestID");
  if (id == nullptr || !id->is_string()) {
    KVX_LOG_WARN("HipdHelpersActor::sendUserAuthResults did not receive authRequestID field");
    return false;
  }
  bool isAuthorized = false;
  if (!bool_field(isAuthorized, payload, "isAuthorized")) {
    KVX_LOG_WARN("HipdHelpersActor::sendUserAuthResults did not receive isAuthorized field");
    return false;
  }
  const std::string authRequestID = id->as_string()->value();
  ensureAgentApp();
  if (m_conn != nullptr) m_conn->send_user_auth_results(authRequestID.c_str(), requestID.c_str(), isAuthorized);
  hipdrelay_reply(sender, requestID, true);
  return true;
}

bool HipdHelpersActor::ensureAgentApp() {
  if (m_app == nullptr) return false;
  if (m_app->is_process_running()) return true;
  if (!m_app->start_process()) return false;
  // Reads the real clock, not m_now, so a replaced clock that stands still cannot keep the loop
  // from ending.
  const long long start = get_monotonic_time();
  // Looks before it naps, so an application that is up at once costs no delay. With 5000000
  // microseconds in steps of 100000 there are about 50 looks.
  while (get_monotonic_time() - start < APP_START_WAIT_USEC) {
    if (m_app->is_process_running()) return true;
    thread_nap(APP_START_POLL_USEC);
  }
  return false;
}

void HipdHelpersActor::receiveMessageResponse(jsObject&, const std::string& method, const std::string& requestID) {
  if (cased_equals(method, "get_log_levels")) {
    if (removeRecord(method, requestID)) {
      KVX_LOG_ERROR("code disabled, please fix");
    } else {
      KVX_LOG_WARN("HipdHelpers could not match incoming response to any request").add("method", method);
    }
    return;
  }
  // Nothing in these responses is needed, so only the record goes. A response that comes after its
  // record was dropped passes silently.
  if (cased_equals(method, "set_log_levels") || cased_equals(method, "write_log")) {
    removeRecord(method, requestID);
    return;
  }
  // The record of any other method is not touched here; it stays until closeRequest or
  // dropStaleRecords removes it.
  KVX_LOG_WARN("HipdHelpers received surprising response").add("method", method);
}

void HipdHelpersActor::onRequestSent(const std::string& method, const std::string& requestID, long long sentAt) {
  ControlDaemonRequestInfo* record = new ControlDaemonRequestInfo;
  record->method = method;
  record->requestID = requestID;
  record->sentAt = sentAt;
  // Ageing uses this time and not sentAt, so a change of the system's wall clock does not affect
  // it.
  record->recordedAt = m_now();
  ScopedLock held(m_mutex);
  // Appending keeps the list oldest first, which threadNextTick and dropStaleRecords rely on.
  // Trimming under the same lock means recordCount does not see the list above its limit.
  m_records.push_back(record);
  dropStaleRecords(held);
}

int HipdHelpersActor::threadIncrement() {
  ScopedLock held(m_mutex);
  dropStaleRecords(held);
  return 0;
}

// Only the front record matters, being the oldest. The extra 1 matches the strict comparison in
// dropStaleRecords: at exactly the maximum age a record is still kept, and a tick then would drop
// nothing. For example, a record 500 microseconds short of that age gives a tick 501 microseconds
// from now. An overdue record gives a time in the past.
long long HipdHelpersActor::threadNextTick(long long) {
  ScopedLock held(m_mutex);
  if (m_records.empty()) return THREAD_TICK_NEVER;
  // The age runs on the module's own clock; the runner's is the monotonic one.
  return get_monotonic_time() + (m_records.front()->recordedAt + RECORD_MAX_AGE_USEC + 1 - m_now());
}

// Compares both texts exactly and removes the first match, so of two equal records the older one
// goes. Search and removal share one lock, so when a response and a close race for a record only
// one of them gets true.
bool HipdHelpersActor::removeRecord(const std::string& method, const std::string& requestID) {
  ScopedLock held(m_mutex);
  for (size_t i = 0; i < m_records.size(); ++i) {
    ControlDaemonRequestInfo* record = m_records[i];
    if (record->method == method && record->requestID == requestID) {
      m_records.erase(m_records.begin() + static_cast<long>(i));
      delete record;
      return true;
    }
  }
  return false;
}

// The unused parameter makes callers show that they hold the lock; the function does not take it
// itself.
void HipdHelpersActor::dropStaleRecords(ScopedLock&) {
  // Requests answered while a synchronous wait held them, and requests that
  // are never answered (credentials), would otherwise stay for good.
  const long long now = m_now();
  size_t drop = 0;
  // Counts how many records to drop from the front and stops at the first that is within both
  // limits. The size test comes first and guards the index. With RECORD_LIMIT + 2 fresh records,
  // drop goes to 1 and then 2, where the remaining count equals the limit and the loop ends.
  while (drop < m_records.size() &&
         (m_records.size() - drop > RECORD_LIMIT || now - m_records[drop]->recordedAt > RECORD_MAX_AGE_USEC)) {
    ++drop;
  }
  // Erasing removes only the pointers, so the records themselves have to be deleted first.
  for (size_t i = 0; i < drop; ++i) delete m_records[i];
  m_records.erase(m_records.begin(), m_records.begin() + static_cast<long>(drop));
}

// ---------------------------------------------------------------------------
// HipdUserActor

HipdUserActor::HipdUserActor(kxsvc::ActorContext& ctx) : kxsvc::Actor(ctx), m_conn(nullptr) {}

HipdUserActor::~HipdUserActor() {}

int HipdUserActor::configProperty(const char*, const char*) { return kxsvc::CONFIG_UNKNOWN; }

int HipdUserActor::configReference(const char* name, kxsvc::Actor* actor) {
  if (!cased_equals(name, "agent_conn")) return kxsvc::CONFIG_UNKNOWN;
  AgentConnectionImpl* conn = nullptr;
  if (actor != nullptr && actor->findInterface<AgentConnectionImpl>(conn, CTLD_AGENT_CONNECTION_INTERFACE)) {
    m_conn = conn;
    KVX_LOG_INFO("HipdUserActor connected to agent socket connection");
    return kxsvc::CONFIG_ACCEPTED;
  }
  KVX_LOG_WARN("HipdUserActor rejecting ref without correct interface")
      .add("target-item", entry_name(actor))
      .add("required", CTLD_AGENT_CONNECTION_INTERFACE);
  return kxsvc::CONFIG_REJECTED;
}

bool HipdUserActor::verifyConfig() {
  if (m_conn == nullptr) {
    KVX_LOG_WARN("HipdUserActor invalid, reference to agent connection required");
    return false;
  }
  return true;
}

// Offers no "ThreadReceiver", since this module keeps no records that would need a tick.
kxsvc::ActorInterface* HipdUserActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, CTLD_MODULE_INTERFACE)) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<ControlDaemonModule*>(this));
  }
  return nullptr;
}

bool HipdUserActor::implAsyncStartup(ScopedLock&) { return true; }

bool HipdUserActor::receiveMessageRequest(HipControlSender* sender, const std::string& method,
                                          const std::string& requestID, jsObject& payload) {
  if (!cased_equals(method, "user_auth_credentials")) return hipdrelay_reply(sender, requestID, false);
  KVX_LOG_TRACE("UAuth: user auth credentials received in hip ctld, attempting to forward to hipd");
  KVX_LOG_TRACE("UAuth: provideUserAuth called");
  // The default stands when the field is missing or not a text: a number 7 gives "userauth". An
  // empty text does replace it and is forwarded as it is.
  std::string authRequestID = HIPDRELAY_DEFAULT_AUTH_ID;
  const jsNode* id = payload.cased_value("authRequestID");
  if (id != nullptr && id->is_string()) authRequestID = id->as_string()->value();
  // The whole payload is handed over without a check of its other fields, so missing credentials
  // are not noticed here and the sender still gets {}.
  if (m_conn != nullptr) m_conn->provide_user_auth(authRequestID.c_str(), requestID.c_str(), payload);
  hipdrelay_reply(sender, requestID, true);
  return true;
}

void HipdUserActor::receiveMessageResponse(jsObject&, const std::string&, const std::string&) {
  KVX_LOG_INFO("HipdUserActor received a message response");
}

// ---------------------------------------------------------------------------
// Factories

namespace {

// Joins the two factories by asking the helpers' one first and the user's one when that yields
// null. A further relay class has to be added to both methods, or it would be reported but not
// made, or the reverse.
class HipdRelayActorFactory : public kxsvc::ActorFactory {
 public:
  kxsvc::Actor* makeActor(kxsvc::ActorContext& ctx) override {
    kxsvc::Actor* actor = hipd_helpers_actor_factory()->makeActor(ctx);
    return actor != nullptr ? actor : hipd_user_actor_factory()->makeActor(ctx);
  }
  void reportClasses(StringVector& out) override {
    hipd_helpers_actor_factory()->reportClasses(out);
    hipd_user_actor_factory()->reportClasses(out);
  }
};

}  // namespace

kxsvc::ActorFactory* hipd_helpers_actor_factory() {
  // A function-level static is initialised once even when threads make the first call together. As
  // the object is never deleted, the pointer stays usable while the process shuts down.
  static kxsvc::ActorFactory* const factory = new kxsvc::BasicActorFactory<HipdHelpersActor>(CTLD_HIPD_HELPERS);
  return factory;
}

kxsvc::ActorFactory* hipd_user_actor_factory() {
  static kxsvc::ActorFactory* const factory = new kxsvc::BasicActorFactory<HipdUserActor>(CTLD_HIPD_USER);
  return factory;
}

kxsvc::ActorFactory* hipdhelpers_actor_factory() {
  // Creating this object does not touch the other two factories; it fetches them on use, so the
  // three functions can be called in any order.
  static kxsvc::ActorFactory* const factory = new HipdRelayActorFactory();
  return factory;
}
