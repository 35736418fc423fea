// The relays between kvx-hipd and the menu-bar application. Both programs
// talk only to the daemon's socket server; two modules carry their messages
// across:
//   - HipdHelpersActor ("hipd_helpers") takes the notices, sign-in requests
//     and sign-in results of kvx-hipd, makes sure the application runs, and
//     forwards each to the application on "hipd_user";
//   - HipdUserActor ("hipd_user") takes the application's credentials and
//     forwards them to kvx-hipd on "hipd_helpers".
// Each module also owns the requests the daemon sends on its name, so their
// responses come back to it. A relayed request is answered at once: {} when
// its required fields are present, else {"error": "The request could not be
// processed."} without forwarding it. Payloads are never logged (they carry
// passwords and credential envelopes).
//
// All handlers run on the socket server's thread. All log lines go to the
// log source "control".
#pragma once

#include <string>
#include <vector>

#include "ChildControl.h"
#include "ControlDaemon.h"
#include "Locking.h"
#include "ServiceCore.h"

// The payload text of the relays' error reply.
#define HIPDRELAY_ERROR_TEXT "The request could not be processed."
// The sign-in request ID of forwarded credentials that name none.
#define HIPDRELAY_DEFAULT_AUTH_ID "userauth"

// Sends the relays' reply to requestID on sender: {} when ok, else the error
// object. The result is whether it was written (false without a sender).
bool hipdrelay_reply(HipControlSender* sender, const std::string& requestID, bool ok);

// One request that the daemon sent on "hipd_helpers".
struct ControlDaemonRequestInfo {
  std::string method;
  std::string requestID;
  long long sentAt = 0;      // ticks (UTC microseconds), as the server reported it
  long long recordedAt = 0;  // monotonic microseconds, for dropping stale records
};

// "hipd_helpers": relays kvx-hipd's messages to the application and keeps a
// record of the daemon's own requests to kvx-hipd until they are answered,
// closed or stale. The records are guarded by the module's mutex (taken
// after the server's).
class HipdHelpersActor : public kxsvc::Actor, public ControlDaemonModule, public ThreadReceiver {
 public:
  // How long ensureAgentApp waits for a started application, and how often
  // it looks.
  static constexpr long long APP_START_WAIT_USEC = 5000000;
  static constexpr long long APP_START_POLL_USEC = 100000;
  // A record older than this can no longer be answered: the server drops
  // unanswered requests after the same age (synchronously answered ones
  // never reach the module at all).
  static constexpr long long RECORD_MAX_AGE_USEC = ServerProcActor::SENT_REQUEST_MAX_AGE_USEC;
  // Records kept at most; the oldest goes first beyond it.
  static constexpr size_t RECORD_LIMIT = ServerProcActor::SENT_REQUEST_LIMIT;

  explicit HipdHelpersActor(kxsvc::ActorContext& ctx);
  ~HipdHelpersActor() override;

  // 3 for every name.
  int configProperty(const char* name, const char* value) override;
  // "agent_app" (an actor offering "application_control") and "agent_conn"
  // (one offering "agent_connection"): 1, or 2 (logged) for a wrong actor;
  // other names 3.
  int configReference(const char* name, kxsvc::Actor* actor) override;
  // False (logged) without either reference.
  bool verifyConfig() override;
  // "harbix_module" and "ThreadReceiver".
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override;
  using kxsvc::Actor::findInterface;

  // ControlDaemonModule.
  const char* getName() const override { return CTLD_HIPD_HELPERS; }
  // Drops the request's record.
  void closeRequest(HipControlSender* sender, const std::string& session, const std::string& requestID,
                    const std::string& method) override;
  void closeSession(HipControlSender* sender, const ControlMessage::SessionClose& close) override;
  // "push_message", "request_user_auth" and "user_auth_results" are
  // forwarded and answered {}; a missing field or another method gets the
  // error reply. The result is whether the request was relayed; for the error
  // reply, whether it was written.
  bool receiveMessageRequest(HipControlSender* sender, const std::string& method, const std::string& requestID,
                             jsObject& payload) override;
  void receiveMessageResponse(jsObject& payload, const std::string& method, const std::string& requestID) override;
  // Records the request (and drops stale records).
  void onRequestSent(const std::string& method, const std::string& requestID, long long sentAt) override;

  // ThreadReceiver: each tick drops stale records; a tick is due when the
  // oldest record comes of age.
  bool threadStarted() override { return true; }
  void threadStopped() override {}
  int threadIncrement() override;
  long long threadNextTick(long long lastTick) override;

  // Starts the application when it does not run and waits up to
  // APP_START_WAIT_USEC for it, looking every APP_START_POLL_USEC. True when
  // it runs; false when the start failed or it did not appear in time.
  bool ensureAgentApp();

  // Test seams: the number of records, and the monotonic clock in
  // microseconds used for their age (set before use).
  int recordCount();
  void setClock(long long (*now)());

 protected:
  bool implAsyncStartup(ScopedLock& lock) override;

 private:
  bool requestPushMessage(HipControlSender* sender, const std::string& requestID, const jsObject& payload);
  bool requestUserAuth(HipControlSender* sender, const std::string& requestID, const jsObject& payload);
  bool sendUserAuthResults(HipControlSender* sender, const std::string& requestID, const jsObject& payload);
  // Removes the record of method and requestID; true when there was one.
  bool removeRecord(const std::string& method, const std::string& requestID);
  void dropStaleRecords(ScopedLock& held);

  AppControlInterface* m_app;    // not owned: another actor
  AgentConnectionImpl* m_conn;   // not owned: another actor
  long long (*m_now)();
  PortableMutex m_mutex;
  std::vector<ControlDaemonRequestInfo*> m_records;  // owned, oldest first
};

// "hipd_user": forwards the application's credentials to kvx-hipd.
class HipdUserActor : public kxsvc::Actor, public ControlDaemonModule {
 public:
  explicit HipdUserActor(kxsvc::ActorContext& ctx);
  ~HipdUserActor() override;

  // 3 for every name.
  int configProperty(const char* name, const char* value) override;
  // "agent_conn" (an actor offering "agent_connection"): 1, or 2 (logged);
  // other names 3.
  int configReference(const char* name, kxsvc::Actor* actor) override;
  // False (logged) without "agent_conn".
  bool verifyConfig() override;
  // "harbix_module" only.
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override;
  using kxsvc::Actor::findInterface;

  const char* getName() const override { return CTLD_HIPD_USER; }
  void closeRequest(HipControlSender*, const std::string&, const std::string&, const std::string&) override {}
  void closeSession(HipControlSender*, const ControlMessage::SessionClose&) override {}
  // "user_auth_credentials" is forwarded to kvx-hipd under the application's
  // request ID, with the payload's text "authRequestID" or "userauth", and
  // answered {}; another method gets the error reply.
  bool receiveMessageRequest(HipControlSender* sender, const std::string& method, const std::string& requestID,
                             jsObject& payload) override;
  void receiveMessageResponse(jsObject& payload, const std::string& method, const std::string& requestID) override;
  void onRequestSent(const std::string&, const std::string&, long long) override {}

 protected:
  bool implAsyncStartup(ScopedLock& lock) override;

 private:
  AgentConnectionImpl* m_conn;  // not owned: another actor
};

// Process-wide factories (made on first call, never destroyed): the class
// "hipd_helpers", the class "hipd_user", and both together for the daemon's
// start-up.
kxsvc::ActorFactory* hipd_helpers_actor_factory();
kxsvc::ActorFactory* hipd_user_actor_factory();
kxsvc::ActorFactory* hipdhelpers_actor_factory();
