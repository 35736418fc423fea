// The HIP daemon's side of the interface "hipd_helpers": a background
// connection to brenlod (thread "hipd_control_client") through which the HIP
// daemon pushes notices for the logged-in user, asks for the user's sign-in
// and reports its outcome. brenlod sends back the user's credentials, handed
// to the daemon's Delegate, and the log requests of its log commands, which
// the client answers from the log sources of its own process.
//
// All log lines of this module go to the log source "control".
#pragma once

#include <string>

#include "jsCore.h"

class HipDaemonControlClient {
 public:
  // Implemented by the HIP daemon.
  class Delegate {
   public:
    virtual ~Delegate();
    // The user's credentials for the sign-in request authRequestID (the ID
    // the application gave, or "userauth"); flag is always true. Called on
    // the client's thread, which dispatches nothing else meanwhile: return
    // quickly. The password must never be logged or kept in clear.
    virtual void onUserAuthCredentials(const std::string& authRequestID, const std::string& username,
                                       const std::string& password, bool flag) = 0;
  };

  class IMPL;

  // delegate is referenced, not owned, and must outlive the client.
  explicit HipDaemonControlClient(Delegate& delegate);
  // Stops the thread and waits for it, then closes the connection with
  // "HipDaemonControlClient dtor" and frees what the client holds.
  ~HipDaemonControlClient();

  // Starts the thread; true when it was started by this call.
  bool startup();
  // True while the thread runs or is shutting down; false once it has left
  // its loop or when it never started.
  bool is_running() const;
  // Asks the thread to end; it notices at once, also while brenlod cannot
  // be reached (a handshake under way finishes first: at most 10 s).
  void begin_shutdown();
  // Does nothing.
  void finish_shutdown(long long);

  // The three requests below block the calling thread until the response
  // arrives, 30 s pass, or the client is shut down. Each is true only when a
  // response arrived that reports no failure: it holds no "error" field and,
  // when it holds a "status_code", that code is a success. Missing texts are
  // sent as "".

  // "push_message" {"category_name", "message_text"}.
  bool push_message(const char* category, const char* text);
  // "request_user_auth" {"authRequestID", "isRequested"}; authRequestID is
  // first replaced by a new sign-in request ID (the current time in
  // microseconds since 1970, as decimal digits), which is the one sent.
  bool request_user_auth(std::string& authRequestID, bool isRequested);
  // "user_auth_results" {"authRequestID", "isAuthorized"} with the caller's ID.
  bool push_user_auth_results(std::string& authRequestID, bool isAuthorized);

  HipDaemonControlClient(const HipDaemonControlClient&) = delete;
  HipDaemonControlClient& operator=(const HipDaemonControlClient&) = delete;

 private:
  IMPL* m_impl;  // owned
};
