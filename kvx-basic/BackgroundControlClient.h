// The background connection shared by the notification client (HipdUserClient)
// and the HIP-daemon client (HipDaemonControlClient): a thread of its own that
// keeps one session with brenlod on a fixed interface, reconnects when the
// connection is lost, sends the requests other threads queue, and keeps the
// responses it receives until the waiting request claims them. The thread
// waits on its socket and on a wake-up descriptor (a queued request, a
// disconnect, a shutdown), so an idle client costs nothing and a message is
// handled as soon as it arrives.
//
// Requests that brenlod sends on the interface go to the owner's
// HipControlReceiver::onMessageRequest, called on the client's thread with
// the connection's sender (answers are sent on it from there).
//
// All log lines of this module go to the log source "control".
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "HipControlProtocol.h"
#include "Locking.h"
#include "SimpleControlClient.h"
#include "ThreadUtils.h"
#include "jsCore.h"

// How long a synchronous request waits for its response.
constexpr int kBackgroundRequestTimeoutMs = 30000;

// What tells the two clients apart. The texts are static (not copied).
struct BackgroundClientSettings {
  const char* threadName;        // e.g. "hipduser_client"
  const char* clientName;        // "client_name" of the handshake
  const char* interfaceName;     // the interface claimed and used for requests
  const char* requestPrefix;     // request IDs: this prefix and a counter from 1
  // Wait after a failed handshake: the first, doubled after each further
  // failure up to the most, and the first again once connected (so a
  // brenlod that is down costs little, and one that returns is found soon).
  // The notification client's most, 1.2 s, keeps the application (whose
  // status poll tries the command connection once a second) under two
  // attempts a second, and both connections back within 2 s.
  long long handshakeRetryUsec;
  long long handshakeRetryMaxUsec;
  const char* closedWarning;     // WARN when the connection is found closed
  const char* destructorReason;  // close reason when the client is destroyed
  // true: DEBUG lines at startup and at the loop's start and end, INFO after
  // each handshake. false: after each handshake the line
  // "established <interface> domain socket connection" on standard output.
  bool daemonStyle;
};

// Owns the sender and its connection, the queued requests and the responses
// not yet claimed; the owner's receiver is referenced, not owned, and must
// outlive the thread (the owner's destructor calls shutdown_and_wait first).
class BackgroundControlClient : private HipControlReceiver, private DetachedThreadTarget {
 public:
  BackgroundControlClient(const BackgroundClientSettings& settings, HipControlReceiver& requestHandler);
  // Stops the thread and waits until it has ended, then closes the sender
  // with the destructor reason and frees the queue and the responses.
  ~BackgroundControlClient() override;

  // Starts the thread (state created becomes running): true only when it was
  // started by this call.
  bool startup();
  // Running becomes shutting down, created becomes complete. The thread
  // notices it at once, also while it waits to try brenlod again (a
  // handshake under way finishes first: at most 10 s).
  void begin_shutdown();
  // begin_shutdown, then waits until the thread has ended.
  void shutdown_and_wait();
  // True while the thread state is running or shutting down.
  bool is_running() const;
  AsyncTask::STATE state() const { return m_state.get(); }

  // Queues a request of method with payload (taken from its holder) and waits
  // up to kBackgroundRequestTimeoutMs for its response. True with response
  // holding the response's payload (with "requestID"); false with response
  // empty for a missing payload, when the time ran out, or once the client
  // is shutting down (nothing more will be sent). A request not sent yet when
  // the wait ends stays queued and goes out when the thread connects. A
  // request whose send fails is sent once more after the next handshake
  // (brenlod may have restarted); when that fails too it is dropped, so that
  // one request brenlod refuses (a frame above its limit) cannot hold up
  // every later one.
  bool execute(ScopedJson& response, ScopedJson& payload, const char* method);

  // Frees the responses nobody claimed and has the thread close the
  // connection with reason (a static text) at the start of its next round;
  // the round after connects again. When the thread does not run the
  // connection is closed at once.
  void disconnect(const char* reason);

  // The control socket the thread connects to: the installation folder
  // followed by "Resources/brenlod.socket".
  static void socket_path(std::string& out);

  BackgroundControlClient(const BackgroundControlClient&) = delete;
  BackgroundControlClient& operator=(const BackgroundControlClient&) = delete;

 private:
  // One round of the loop; false once the thread is to end.
  bool step() override;
  bool leave_loop();
  // Waits usec, or until a wake-up; false as soon as the state is no longer
  // running.
  bool wait_while_running(long long usec);
  // Waits until the connection has input or a wake-up comes.
  void wait_for_work();
  bool still_running();
  // Ends the thread's wait.
  void wake();
  // Tells the waiting requests that a response came or the state changed.
  void notify_waiters();

  void onMessageRequest(HipControlSender* sender, ControlMessage::MessageRequest& msg) override;
  void onMessageResponse(HipControlSender* sender, ControlMessage::MessageResponse& msg) override;

  void free_queue(ScopedLock& held);
  void free_responses(ScopedLock& held);

  const BackgroundClientSettings m_settings;
  HipControlReceiver& m_requestHandler;
  RequestTagger m_tagger;

  // Used only by the client's thread (or by anyone once it has ended).
  HipControlSender m_sender;
  std::string m_sessionCopy;
  bool m_named;
  long long m_retryUsec;  // the wait after the next failed handshake

  // A request waiting for the thread, with the number of its failed sends.
  struct QueuedRequest {
    ControlMessage::MessageRequest* request;  // owned
    int failedSends;
  };
  // Sends that may fail before a request is dropped.
  static constexpr int kMaxFailedSends = 2;

  // The state's mutex also guards the queue, the responses and the pending
  // close.
  AtomicValue<AsyncTask::STATE> m_state;
  std::vector<QueuedRequest> m_queue;  // oldest first
  std::vector<jsObject*> m_responses;  // owned, oldest first
  const char* m_closeReason;           // pending close, or null

  WakeupEvent m_wakeup;  // ends the thread's wait
  // Waiting requests sleep on this until a response arrives (leaf lock).
  std::mutex m_waitMutex;
  std::condition_variable m_waitCond;
  unsigned long long m_waitGeneration;

  ScopedPtr<DetachedThread> m_thread;
};
