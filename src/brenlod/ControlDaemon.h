// The daemon's socket server (actor class "harbix_server"): it listens on the
// control socket, holds every peer connection, hands each incoming request to
// the daemon module named like the request's interface, and sends the
// daemon's own requests to the peer whose "session.hello" named the target
// interface. Modules offer ControlDaemonModule ("harbix_module"); the other
// actors reach the peers through AgentConnectionImpl ("agent_connection").
//
// Everything runs on the thread of the runner that ticks the server, so
// every module handler and every command runs there too, except the work a
// module hands to the server's workers (DetachedWork: commands that wait
// long), whose connection is read no further until that work has answered.
// The runner ticks the server as soon as a connection waits to be accepted, a
// peer's bytes arrive, a full socket has room again, another thread queues a
// request or finishes detached work, or one of the server's deadlines comes;
// it never naps in between. Writes never wait: what a peer's socket does not
// take is queued on its connection (at most kOutgoingQueueLimit) and sent
// when there is room, and a peer that stops reading is no longer read from
// (its requests stay in its socket) until it does; so are all connections of
// a user whose unread output reaches its budget. Lock order: the server's
// mutex before a module's own, and before the workers' job mutex.
// closeRequest, closeSession and receiveMessageResponse are called with the
// server's mutex held: a module must not call back into the server (queue,
// send or wait) from them.
//
// Every line logged while the server works for a connection (its accept,
// its messages and the commands they run, detached work included, its
// close) is charged to the connection's user (BasicLog::OnBehalfOf), so that
// a user's actions count against that user's budget in the log.
//
// All log lines go to the log source "control".
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HipControlProtocol.h"
#include "LogEmitters.h"
#include "ServiceCore.h"
#include "SimpleControlClient.h"
#include "StringUtils.h"
#include "jsCore.h"

// Interface names and the privileged peer interfaces.
#define CTLD_MODULE_INTERFACE "harbix_module"
#define CTLD_AGENT_CONNECTION_INTERFACE "agent_connection"
#define CTLD_HIPD_HELPERS "hipd_helpers"
#define CTLD_HIPD_USER "hipd_user"

// A named handler of requests and responses on the server. Interface name
// "harbix_module".
class ControlDaemonModule : public virtual kxsvc::ActorInterface {
 public:
  ~ControlDaemonModule() override {}
  // The fixed module name that incoming and outgoing requests are matched
  // against (exact comparison).
  virtual const char* getName() const = 0;
  // A request this module sent will get no response: its connection closed
  // (by "session.close" or by going away), or it stayed unanswered past
  // ServerProcActor::SENT_REQUEST_MAX_AGE_USEC or past the record limit.
  // Called with the server's mutex held.
  virtual void closeRequest(HipControlSender* sender, const std::string& session,
                            const std::string& requestID, const std::string& method) = 0;
  // A peer's session ended (its "session.close", or its connection went
  // away; close.session holds its session ID). Called with the server's
  // mutex held.
  virtual void closeSession(HipControlSender* sender, const ControlMessage::SessionClose& close) = 0;
  // One request for this module; the module answers on sender itself. The
  // result is not used by the server.
  virtual bool receiveMessageRequest(HipControlSender* sender, const std::string& method,
                                     const std::string& requestID, jsObject& payload) = 0;
  // One request for this module whose frame was refused (reason: why); the
  // module answers it with its error reply. The default answers
  // {"error": "The request could not be processed (<reason>)"}. True when
  // the reply was written.
  virtual bool refuseMessageRequest(HipControlSender* sender, const std::string& method,
                                    const std::string& requestID, const std::string& reason);
  // The response to a request this module sent (payload carries "requestID").
  // Called with the server's mutex held.
  virtual void receiveMessageResponse(jsObject& payload, const std::string& method,
                                      const std::string& requestID) = 0;
  // A request of this module was written; sentAt in ticks (UTC microseconds).
  // Called with the server's mutex held.
  virtual void onRequestSent(const std::string& method, const std::string& requestID, long long sentAt) = 0;
};

// The messages the daemon sends to its peers. Interface name
// "agent_connection". Queued requests go out in the server's next tick;
// synchronous ones are sent at once and waited for (on the server's thread
// the other connections are served meanwhile). A forwarded sign-in request,
// result or credentials keep the request ID of the message that caused them
// (the requestID argument; a new "CTLD-" ID when it is empty); every request
// the daemon originates itself carries a new "CTLD-" ID of its own, which a
// std::string& requestID argument receives.
class AgentConnectionImpl : public virtual kxsvc::ActorInterface {
 public:
  ~AgentConnectionImpl() override {}
  // "hipd_user"/"push_message" {"category_name", "message_text"}, queued
  // with a new "CTLD-" ID. False, nothing sent, when either text is missing
  // or empty; else true.
  virtual bool push_message(const char* category, const char* text) = 0;
  // "hipd_user"/"request_user_auth" {"authRequestID", "isRequested"},
  // queued. True.
  virtual bool request_user_auth(const char* authRequestID, const char* requestID, bool isRequested) = 0;
  // "hipd_user"/"user_auth_results" {"authRequestID", "isAuthorized"},
  // queued as above. True.
  virtual bool send_user_auth_results(const char* authRequestID, const char* requestID, bool isAuthorized) = 0;
  // "hipd_helpers"/"user_auth_credentials" {"authRequestID", "username",
  // "password"} (texts of credentials; a missing one is sent empty), queued
  // under the application's request ID. True.
  virtual bool provide_user_auth(const char* authRequestID, const char* requestID, jsObject& credentials) = 0;
  // Synchronous "hipd_helpers"/"get_log_levels" {"names"}; requestID
  // receives the request's ID. True when a response with a "loggers" array
  // arrived: each element's one-line JSON text is appended to out. False
  // with refused set when the request was refused before it was sent (its
  // text too long, its user's relays in flight, kvx-hipd's connection busy:
  // see ServerProcActor::RELAY_TEXT_MAX); refused stays empty otherwise.
  virtual bool get_log_levels(StringVector& out, std::string& requestID, const std::string& names,
                              std::string& refused) = 0;
  // Synchronous "hipd_helpers"/"set_log_levels" {"names", "log_level"}.
  // True when a response with a payload arrived; refused as above.
  virtual bool set_log_levels(std::string& requestID, const std::string& names, const std::string& level,
                              std::string& refused) = 0;
  // Synchronous "hipd_helpers"/"write_log" {"text"}. True when a response
  // with a payload arrived; refused as above.
  virtual bool write_log(std::string& requestID, const std::string& text, std::string& refused) = 0;
  // Sends response at once on the first connection whose peer named
  // interface; false when there is none.
  virtual bool push_response(const char* interface, ControlMessage::MessageResponse& response) = 0;
  // out = the file emitter's current file, or empty without one.
  virtual void logfile_filename(std::string& out) = 0;
  // The file emitter's size bound in bytes, or 0 without one.
  virtual long long logfile_max_bytes() = 0;
};

// Work a module hands to the server to run off the server's thread, so that a
// command that waits long (for a script, or over a long file) holds up no
// other connection. The server runs run() on a worker thread and then
// finish() on its own thread. Until finish() has run nothing more is read
// from the connection the work came on, so its replies keep the order of its
// requests.
class DetachedWork {
 public:
  virtual ~DetachedWork() {}
  // On a worker thread. Must not call into the server.
  virtual void run() = 0;
  // On the server's thread once run() has returned (or instead of it, see
  // droppable). sender: the connection the work came on, or null when it has
  // gone meanwhile.
  virtual void finish(HipControlSender* sender) = 0;
  // True for work that only answers its peer: when the peer has hung up
  // before the work started, it is dropped unstarted (finish(null) alone).
  virtual bool droppable() const { return false; }
  // On the server's thread instead of run() and finish(), when the daemon
  // shuts down before the work started: tells the peer it was not done.
  // sender as for finish().
  virtual void refuse(HipControlSender* sender) { finish(sender); }
  // A name for work of which each lane (root's, the other users') runs one
  // at a time and each user has at most one waiting, such as a support
  // bundle (each fills a share of one budget in Logs/); null for other work.
  // Compared by text.
  virtual const char* exclusiveKind() const { return nullptr; }
};

// Offered by the server beside AgentConnectionImpl.
class DetachedWorkRunner {
 public:
  enum Outcome {
    TAKEN,      // taken over: run as DetachedWork says
    NOT_TAKEN,  // not on the server's thread for a connection it holds: the caller does the work itself
    ONE_WAITS,  // not taken: work of the same exclusive kind of the same user waits already
  };
  virtual ~DetachedWorkRunner() {}
  // Takes work over (TAKEN) or leaves it to the caller.
  virtual Outcome runDetached(HipControlSender* sender, DetachedWork* work) = 0;
};

// One request the daemon sends. Owns its payload; the module is not owned.
struct OpenControlDaemonRequest {
  // Takes the payload out of message.
  OpenControlDaemonRequest(ControlMessage::MessageRequest& message, ControlDaemonModule* owner);

  std::string requestID;
  std::string session;  // session ID of the connection it went out on; empty until sent
  std::string interface;
  std::string method;
  ScopedJson payload;
  ControlDaemonModule* module;  // not owned

  // The user other than root it is relayed for (the thread's
  // BasicLog::OnBehalfOf when it was made), BasicLog::NO_USER for the
  // daemon's own: the lines about it and its response are that user's.
  long long chargedUser;
  // Bookkeeping of the server (monotonic microseconds; flags).
  long long sentAtMono = 0;
  bool awaited = false;   // a synchronous request is waiting for the response
  bool answered = false;  // a response for it has been received

  OpenControlDaemonRequest(const OpenControlDaemonRequest&) = delete;
  OpenControlDaemonRequest& operator=(const OpenControlDaemonRequest&) = delete;
};

// Who may claim the two privileged interfaces in "session.hello": root
// always; "hipd_helpers" also the user the supervised kvx-hipd runs as,
// "hipd_user" also the console owner. Every other claim is refused and the
// connection closed. Tests replace the source of the two user IDs.
class PeerClaimPolicy {
 public:
  virtual ~PeerClaimPolicy() {}
  // The user ID of the running supervised child, -1 when none or unknown.
  virtual long long supervisedUID() = 0;
  // The console owner's user ID (0 for nobody), -1 when unknown.
  virtual long long consoleOwnerUID() = 0;
};

// True when a peer of uid may claim interfaceName (any uid for an interface
// other than the two privileged ones).
bool peer_may_claim(const std::string& interfaceName, long long uid, PeerClaimPolicy& policy);

// "harbix_server". Owns the listener, the connections, the queued and sent
// requests and the received responses; the modules and the file emitter are
// other actors.
class ServerProcActor : public kxsvc::Actor,
                        public HipControlReceiver,
                        public ThreadReceiver,
                        public AgentConnectionImpl,
                        public DetachedWorkRunner {
 public:
  // Connections taken over from the listener in one tick.
  static constexpr int ACCEPT_PER_TICK = 100;
  // The listen queue, shared by every local user: kept short, so that a
  // connect of root's never waits behind thousands of another user's
  // (a client finding it full waits its turn for room instead,
  // DomainSocketConnection::client_connect_within), and at least one tick's
  // worth of accepts.
  static constexpr int LISTEN_BACKLOG = 128;
  // Peer connections held at once. Real use needs a few: harbix calls, the
  // application, kvx-hipd. Each may buffer up to a frame (1 MiB) and hold
  // output for its peer (kOutgoingQueueLimit), so without a cap one local
  // user could make the daemon hold memory bounded only by the descriptor
  // limit. A connection accepted beyond it is closed at once, unless an idle
  // session gives it its place (IDLE_SESSION_USEC).
  static constexpr size_t MAX_CONNECTIONS = 256;
  // Places that only root's connections may take: other users together hold
  // at most MAX_CONNECTIONS - ROOT_RESERVE.
  static constexpr size_t ROOT_RESERVE = 32;
  // Connections one user other than root holds at most (peers of unknown
  // identity count as one such user); one beyond it is closed at once.
  static constexpr size_t USER_SHARE = 32;
  // A connection that has not completed its "session.hello" this long after
  // it was made is closed (WARN).
  static constexpr long long HELLO_TIMEOUT_USEC = 10000000;
  // A connection whose queued writes make no progress this long is closed
  // (WARN).
  static constexpr long long WRITE_STALL_USEC = 5000000;
  // Messages handled per connection in one pass over the connections, so that
  // one peer's flood of requests cannot hold the others up.
  static constexpr int DISPATCH_PER_PASS = 32;
  // The warning about connections closed at the cap is written at most this
  // often (monotonic); the ones closed in between are counted in the next.
  static constexpr long long REFUSED_WARN_INTERVAL_USEC = 60000000;
  // How long a synchronous request waits, and how often it looks.
  static constexpr long long SYNC_TIMEOUT_USEC = 30000000;
  static constexpr long long SYNC_NAP_USEC = 50000;
  // A sent request without a response is dropped after this long (peers
  // that never answer, such as the application's notification client).
  static constexpr long long SENT_REQUEST_MAX_AGE_USEC = 120000000;
  // Sent requests kept at most; the oldest goes first beyond it.
  static constexpr size_t SENT_REQUEST_LIMIT = 1000;
  // Synchronous requests waiting inside each other's commands: from this
  // depth on a waiting request serves only its own peer's connection, so a
  // stream of waiting commands cannot exhaust the thread's stack.
  static constexpr int MAX_DISPATCH_NESTING = 8;
  // Detached work of users other than root running at once, its reply not
  // yet written included (each may hold a long reply while it is made), and
  // per user one at a time; of the rest, the work of the user whose turn is
  // the oldest starts first.
  static constexpr int DETACHED_WORKERS = 2;
  // Root's detached work runs in a lane of its own, this much at once in
  // arrival order, so that it never waits for a user's (a support bundle
  // takes seconds). In each lane work of one exclusive kind runs one at a
  // time (DetachedWork::exclusiveKind).
  static constexpr int ROOT_WORKERS = 2;
  // Output that the connections of one user other than root hold together
  // (each at most kOutgoingQueueLimit): from this much on they are read no
  // further, and none of the user's detached work starts, until their peers
  // have taken some. Peers of unknown identity count as one such user.
  static constexpr long long USER_OUTPUT_BUDGET = 4LL << 20;
  // While the connections are at their cap, a new peer takes the place of
  // the session of a user other than root that has sent nothing for this
  // long (the longest idle first). The application polls every second; the
  // relay sessions and connections with work in progress are never taken.
  static constexpr long long IDLE_SESSION_USEC = 60000000;
  // After a connection holding at least TRIM_WORTH_BYTES for its peer is
  // gone, freed memory is handed back to the system when the allocator keeps
  // at least TRIM_FREE_BYTES free; at most once per TRIM_INTERVAL_USEC.
  // (Detached work hands back its own on its worker.)
  static constexpr long long TRIM_WORTH_BYTES = 64 * 1024;
  static constexpr long long TRIM_FREE_BYTES = 1LL << 20;
  static constexpr long long TRIM_INTERVAL_USEC = 1000000;
  // When the daemon shuts down, detached work under way (a restart waiting
  // for kvx-hipd's end) is given this long to answer; work not started yet
  // is refused.
  static constexpr long long SHUTDOWN_WORK_WAIT_USEC = 10000000;
  // What a request relayed to kvx-hipd ("log levels", "log set" and "log
  // write" with --hipd) may carry: its text at most this long, so that
  // kvx-hipd's answer (a line for each name asked) fits in a frame towards
  // the daemon; each user other than root at most RELAYS_IN_FLIGHT of them
  // waiting at once; and users' relays together never fill more than half
  // of what kvx-hipd's connection queues, so the daemon's own requests
  // (sign-in credentials) always find room. Past these a request is refused
  // at once with the reason, and kvx-hipd's connection is never closed for
  // what users ask (it refuses a frame it cannot queue instead).
  static constexpr size_t RELAY_TEXT_MAX = 64 * 1024;
  static constexpr int RELAYS_IN_FLIGHT = 2;

  explicit ServerProcActor(kxsvc::ActorContext& ctx);
  ~ServerProcActor() override;

  // "server_path": 1; other names 3.
  int configProperty(const char* name, const char* value) override;
  // "modules" (an actor offering "harbix_module"), "logfile_emitter" (one
  // offering "logfile_emitter"): 1, or 2 (logged) for a wrong actor; other
  // names 3.
  int configReference(const char* name, kxsvc::Actor* actor) override;
  // True when the server path is not empty.
  bool verifyConfig() override;
  // "ThreadReceiver" and "agent_connection".
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override;
  using kxsvc::Actor::findInterface;

  // ThreadReceiver: one tick accepts, dispatches every connection (at most
  // DISPATCH_PER_PASS messages each), writes queued bytes, closes the
  // connections past a deadline, sends the queued requests and hands matched
  // responses to their modules.
  bool threadStarted() override;
  // The daemon is shutting down: detached work is answered (see
  // SHUTDOWN_WORK_WAIT_USEC) and what the peers are owed is written once
  // more; nothing is read any more.
  void threadStopped() override;
  int threadIncrement() override;
  // At once while work waits (queued requests, buffered frames, a closed
  // connection to retire, detached work to finish); else the earliest
  // deadline (the connections', the sent requests', handing back freed
  // memory); else never.
  long long threadNextTick(long long lastTick) override;
  // The wake-up descriptor, the listener, and each connection: readable
  // while it is read from, writable while bytes wait for it.
  void threadWatch(std::vector<pollfd>& out) override;

  // HipControlReceiver.
  void onSessionHello(HipControlSender* sender, const ControlMessage::SessionHello& hello) override;
  void onSessionClose(HipControlSender* sender, const ControlMessage::SessionClose& close) override;
  void onMessageRequest(HipControlSender* sender, ControlMessage::MessageRequest& request) override;
  void onMessageResponse(HipControlSender* sender, ControlMessage::MessageResponse& response) override;

  // AgentConnectionImpl.
  bool push_message(const char* category, const char* text) override;
  bool request_user_auth(const char* authRequestID, const char* requestID, bool isRequested) override;
  bool send_user_auth_results(const char* authRequestID, const char* requestID, bool isAuthorized) override;
  bool provide_user_auth(const char* authRequestID, const char* requestID, jsObject& credentials) override;
  bool get_log_levels(StringVector& out, std::string& requestID, const std::string& names,
                      std::string& refused) override;
  bool set_log_levels(std::string& requestID, const std::string& names, const std::string& level,
                      std::string& refused) override;
  bool write_log(std::string& requestID, const std::string& text, std::string& refused) override;
  bool push_response(const char* interface, ControlMessage::MessageResponse& response) override;
  void logfile_filename(std::string& out) override;
  long long logfile_max_bytes() override;

  // DetachedWorkRunner.
  Outcome runDetached(HipControlSender* sender, DetachedWork* work) override;

  // A request for interface/method (payload taken over; null means {}),
  // owned by the module named like interface. requestID receives its new
  // "CTLD-" ID. Null, the payload released, when no module bears that name.
  OpenControlDaemonRequest* prepRequest(std::string& requestID, const char* interface, const char* method,
                                        jsObject* payload,
                                        bool keepGivenID = false);
  // Makes the request and queues it for the next tick (logged). True.
  // keepGivenID: a forwarded sign-in request, result or credentials keep the
  // request ID of the message that caused them; every other request gets a
  // "CTLD-" ID.
  bool queueRequest(std::string& requestID, const char* interface, const char* method, jsObject* payload,
                    bool keepGivenID = false);
  // Sends the request at once and waits up to SYNC_TIMEOUT_USEC for its
  // response, serving the other connections meanwhile when called on the
  // server's thread. True with response filled; false at once when no module
  // or no connection takes the request or its connection closes, else after
  // the time-out.
  // busy (when given) is set when the connection could not queue the
  // request (see sendRequest).
  bool synchronousRequest(ControlMessage::MessageResponse& response, std::string& requestID,
                          const char* interface, const char* method, jsObject* payload, bool* busy = nullptr);
  // Index of the first module named name exactly, or -1 (also for "").
  int moduleByName(const char* name) const;
  // Index of the first connection whose peer named interface in its hello
  // and holds a session, or -1 (also for ""). Call with the mutex held.
  int connectionByInterface(const std::string& interface, ScopedLock& held) const;

  // Replaces the source of the privileged peers' user IDs (not owned; null
  // restores the default, which asks the supervisor and the console-owner
  // layer). Set before the server starts.
  void setClaimPolicy(PeerClaimPolicy* policy);
  // For tests: how long a sent request may stay unanswered.
  void setSentRequestMaxAge(long long usec);
  // For tests: the hello and write-stall deadlines (defaults
  // HELLO_TIMEOUT_USEC and WRITE_STALL_USEC).
  void setHelloTimeout(long long usec);
  void setWriteStallTimeout(long long usec);
  // For tests: how long a session must have sent nothing before a new peer
  // may take its place at the cap (default IDLE_SESSION_USEC).
  void setIdleSessionLimit(long long usec);

  // For tests: counts under the mutex.
  int connectionCount();
  int sentRequestCount();
  int receivedResponseCount();
  // Connections taken out of service and not freed yet.
  int retiredCount();
  // Bytes the connections hold for their peers, in all and of one user.
  long long heldOutputBytes();
  long long heldOutputBytes(long long uid);
  // Detached work taken and not finished yet.
  int detachedCount();
  const std::string& serverPath() const { return m_serverPath; }

 protected:
  // Makes the listener; true when an object was made (a listener whose
  // set-up failed never accepts).
  bool implAsyncStartup(ScopedLock& lock) override;

 private:
  class DefaultClaimPolicy;

  // One received response, kept until its request's owner takes it.
  struct ReceivedResponse {
    std::string session;
    std::string requestID;
    ScopedJson payload;
  };

  // Detached work and the connection it came on.
  struct DetachedJob {
    HipControlSender* sender;  // null once its connection has gone
    long long uid;
    DetachedWork* work;  // owned
    // A descriptor of its own on the connection's socket (-1 once that has
    // gone), so that any thread can see the peer hang up (job mutex).
    int peerFD = -1;
    bool running = false;
    bool done = false;       // run (or dropped); finish() is due
    bool finishing = false;  // finish() is being called
    bool dropped = false;    // its peer hung up before it started
    bool refused = false;    // the daemon shut down before it started: refuse() is due
  };
  // Output held per user, to compare with USER_OUTPUT_BUDGET.
  struct HeldOutput {
    std::vector<std::pair<long long, long long>> byUser;  // (uid, bytes)
    long long& of(long long uid);
    bool overBudget(long long uid);
  };

  // Takes over the connections the listener accepted, closing those beyond
  // MAX_CONNECTIONS, the reserve or the user's share (the tick's first step).
  // At the cap a new peer takes the place of an idle session.
  void acceptConnections(ScopedLock& held);
  // The session to give up for a new peer at the cap: the one of a user
  // other than root idle longest, for at least the idle limit; null when
  // there is none.
  HipControlSender* idlestSession(ScopedLock& held);
  // Whether a connection may be read now: no detached work of its own, no
  // output waiting for its peer, and its user within its output budget.
  bool readable(HipControlSender* sender, HeldOutput& output, ScopedLock& held);
  HeldOutput heldOutput(ScopedLock& held);
  bool busy(const HipControlSender* sender, ScopedLock& held) const;
  // Closes a new connection that found no place; warns at most once per
  // REFUSED_WARN_INTERVAL_USEC for each kind of refusal.
  void refuseConnection(HipControlSender* sender, bool shareReached, size_t limit, ScopedLock& held);
  // Dispatches every connection once, except those whose peer does not take
  // what is written to it (the tick's second step).
  void dispatchConnections();
  // Writes what the sockets take of the queued bytes, and closes the
  // connections past the write-stall or hello deadline.
  void flushAndExpireConnections();
  // One pass of serving: accepting (when asked), dispatching, writing.
  void servePass(bool accept);
  // The descriptors of the connections (and of the listener when asked).
  void watchConnections(std::vector<pollfd>& out, bool withListener);
  // The earliest deadline of the connections and the sent requests; 0 when
  // a connection needs a pass at once.
  long long nextDeadline();
  // Closes and retires a connection the server gives up on.
  void dropConnection(HipControlSender* sender, const char* reason);
  // True on the thread that ticks the server.
  bool onServerThread();
  // Ends the runner's wait (another thread queued or wrote something).
  void wake();
  // Runs hipcontrol_dispatch on one connection, noting it in m_inDispatch.
  int dispatchOne(HipControlSender* sender);
  // Dispatches only the connection holding session (a deeply nested wait).
  void dispatchSession(const std::string& session);
  // Frees the retired connections that no dispatch up this thread's stack
  // still handles.
  void releaseRetired();
  // Takes sender out of the connection list (when still there), tells the
  // modules, drops its requests and closes its connection at once; the
  // sender itself is freed once no dispatch of its messages runs.
  void retireConnection(HipControlSender* sender, const ControlMessage::SessionClose* close, ScopedLock& held);
  // Hands every request of session to its module's closeRequest and drops it.
  void dropRequestsOfSession(HipControlSender* sender, const std::string& session, ScopedLock& held);
  // Drops sent requests past their age or beyond the limit.
  void expireSentRequests(ScopedLock& held);
  // Sends one request on the first connection that claimed its interface;
  // it becomes a sent request (owned by the list; awaited marks a waiting
  // synchronous request) or is freed. True when written; sessionOut (when
  // given) receives the connection's session ID.
  // busy (when given) is set when the request was refused because the
  // connection could not queue it (the connection stays).
  bool sendRequest(OpenControlDaemonRequest* request, ScopedLock& held, bool awaited, std::string* sessionOut,
                   bool* busy = nullptr);
  // A synchronous request to kvx-hipd for get_log_levels, set_log_levels or
  // write_log, whose text is textBytes long: refused (false, refused set)
  // past the bounds of RELAY_TEXT_MAX.
  bool relayToHipd(ControlMessage::MessageResponse& response, std::string& requestID, const char* method,
                   jsObject* payload, size_t textBytes, std::string& refused);
  // Index of the sent request of that session and request ID, or -1; of
  // several (a forwarded request keeps a peer's ID), a waited-for one first.
  int findSent(const std::string& session, const std::string& requestID, ScopedLock& held) const;
  bool connectionListed(const HipControlSender* sender, ScopedLock& held) const;
  // The tick's fourth step.
  void matchResponses();
  PeerClaimPolicy& claimPolicy();
  // Hands the work that has run to finish() (the server's thread).
  void finishDetached();
  // A worker thread: runs the next work that its lane has room for.
  void workerLoop();
  // The waiting job that may run now (m_jobMutex held), or null: root's
  // first while its lane has room, else a user's by turns. Drops abandoned
  // work first.
  DetachedJob* nextRunnableJob();
  // Drops the droppable work that has not started and whose peer has hung up
  // or whose connection has gone (m_jobMutex held): finish(null) alone is
  // due for it. The number dropped.
  int dropAbandonedJobs();
  // Whether work of job's exclusive kind runs in its lane (m_jobMutex held).
  bool kindRunsInLane(const DetachedJob* job) const;
  // The server's look at the abandoned work (dropAbandonedJobs).
  void dropAbandonedWork();
  // Tells the workers which users hold their output budget: their work does
  // not start until their peers have taken some.
  void publishOutputBudgets();
  std::vector<long long> usersOverBudget();
  // Returns freed memory to the system when the allocator keeps much of it.
  void trimFreedMemory();

  std::string m_serverPath;
  std::vector<ControlDaemonModule*> m_modules;  // not owned
  ScopedPtr<ConnectionListener<HipControlSender>> m_listener;
  PortableMutex m_mutex;
  std::vector<HipControlSender*> m_connections;  // owned
  std::vector<HipControlSender*> m_retired;      // owned; freed once not in m_inDispatch
  RequestTagger m_tagger;
  BasicLog::FileEmitterInterface* m_fileEmitter;  // not owned
  std::vector<OpenControlDaemonRequest*> m_sent;    // owned
  std::vector<OpenControlDaemonRequest*> m_queued;  // owned
  std::vector<ReceivedResponse*> m_received;        // owned, arrival order
  long long m_sentMaxAge;
  long long m_helloTimeout;
  long long m_writeStallTimeout;
  long long m_idleLimit;
  // Connections closed at the cap (or at a user's share) since the last
  // warning, and when that warning was written (monotonic; 0 before the
  // first).
  long long m_refusedSinceWarn;
  long long m_lastRefusedWarn;
  long long m_shareRefusedSinceWarn;
  long long m_lastShareRefusedWarn;
  WakeupEvent m_wake;  // watched by the runner
  // The connections whose messages are being handled, outermost first; its
  // size is the dispatch depth (server thread only).
  std::vector<HipControlSender*> m_inDispatch;
  pthread_t m_serverThread;
  bool m_serverThreadKnown;
  PeerClaimPolicy* m_claimPolicy;  // not owned
  ScopedPtr<PeerClaimPolicy> m_defaultPolicy;

  // Connections whose detached work has not finished (server's mutex).
  std::vector<HipControlSender*> m_busy;
  // Detached work in arrival order, and the workers that run it. The job
  // mutex comes after the server's mutex and guards the jobs and m_stopping.
  std::mutex m_jobMutex;
  std::condition_variable m_jobCond;
  std::vector<DetachedJob*> m_jobs;  // owned
  // Users whose connections hold their output budget (see
  // publishOutputBudgets).
  std::vector<long long> m_overBudget;
  // When each user's work last started (a counter), for taking turns.
  std::vector<std::pair<long long, long long>> m_turns;
  long long m_turnCounter = 0;
  std::vector<std::thread> m_workers;
  bool m_stopping;
  std::atomic<int> m_jobsDone;  // jobs whose run() has returned
  // When freed memory was last handed back, and when it is next to be
  // looked at (monotonic; 0: nothing pending). Server's thread only.
  long long m_lastTrim;
  long long m_trimDue;
  bool m_trimWanted;  // much was freed since the last trim (server's thread)
};
