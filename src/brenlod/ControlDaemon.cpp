// The daemon's socket server and its peer connection.
#include "ControlDaemon.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <system_error>

#include "BasicLog.h"
#include "ChildControl.h"
#include "ConsoleOwner.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "jsRender.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif
#else
constexpr bool kOwnAllocator = true;
#endif

// Hands the pages the C library's allocator keeps free back to the system;
// when atLeast is above 0, only once it keeps that many bytes free. Under
// AddressSanitizer another allocator serves the program, and the C
// library's must not be touched.
void release_free_memory(long long atLeast) {
  if (!kOwnAllocator) return;
  if (atLeast > 0) {
    const struct mallinfo2 info = mallinfo2();
    if (static_cast<long long>(info.fordblks) < atLeast) return;
  }
  malloc_trim(0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests and interface claims

OpenControlDaemonRequest::OpenControlDaemonRequest(ControlMessage::MessageRequest& message,
                                                   ControlDaemonModule* owner)
    : requestID(message.request),
      session(message.session),
      interface(message.interface),
      method(message.method),
      module(owner),
      chargedUser(BasicLog::OnBehalfOf::current()) {
  payload.take(message.data.detach());
  if (chargedUser == 0) chargedUser = BasicLog::NO_USER;
}

bool ControlDaemonModule::refuseMessageRequest(HipControlSender* sender, const std::string&,
                                               const std::string& requestID, const std::string& reason) {
  if (sender == nullptr) return false;
  ControlMessage::MessageResponse response;
  response.session = sender->sessionID();
  response.request = requestID;
  response.data.take(jsObject::alloc());
  response.data->add_string("error", "The request could not be processed (" + reason + ")");
  return sender->sendMessageResponse(response);
}

bool peer_may_claim(const std::string& interfaceName, long long uid, PeerClaimPolicy& policy) {
  if (interfaceName == CTLD_HIPD_HELPERS) {
    if (uid == 0) return true;
    return uid > 0 && uid == policy.supervisedUID();
  }
  if (interfaceName == CTLD_HIPD_USER) {
    if (uid == 0) return true;
    return uid > 0 && uid == policy.consoleOwnerUID();
  }
  return true;
}

// The supervisor's running child and the console-owner layer.
class ServerProcActor::DefaultClaimPolicy : public PeerClaimPolicy {
 public:
  explicit DefaultClaimPolicy(kxsvc::ActorContext& ctx) : m_context(ctx) {}
  long long supervisedUID() override {
    ProcessControlInterface* supervisor =
        dynamic_cast<ProcessControlInterface*>(m_context.findByInterface("process_control"));
    int pid = 0;
    int uid = -1;
    if (supervisor == nullptr || !supervisor->running_child(pid, uid)) return -1;
    return uid;
  }
  long long consoleOwnerUID() override { return system_console_owner().owner(nullptr); }

 private:
  kxsvc::ActorContext& m_context;
};

// ---------------------------------------------------------------------------
// Construction and configuration

ServerProcActor::ServerProcActor(kxsvc::ActorContext& ctx)
    : kxsvc::Actor(ctx),
      m_tagger("CTLD-"),
      m_fileEmitter(nullptr),
      m_sentMaxAge(SENT_REQUEST_MAX_AGE_USEC),
      m_helloTimeout(HELLO_TIMEOUT_USEC),
      m_writeStallTimeout(WRITE_STALL_USEC),
      m_idleLimit(IDLE_SESSION_USEC),
      m_refusedSinceWarn(0),
      m_lastRefusedWarn(0),
      m_shareRefusedSinceWarn(0),
      m_lastShareRefusedWarn(0),
      m_serverThread(),
      m_serverThreadKnown(false),
      m_claimPolicy(nullptr),
      m_stopping(false),
      m_jobsDone(0),
      m_lastTrim(0),
      m_trimDue(0),
      m_trimWanted(false) {
  m_defaultPolicy.take(new DefaultClaimPolicy(ctx));
}

ServerProcActor::~ServerProcActor() {
  // Work still running is waited for; work that has not started is dropped.
  {
    std::lock_guard<std::mutex> hold(m_jobMutex);
    m_stopping = true;
  }
  m_jobCond.notify_all();
  for (std::thread& worker : m_workers) worker.join();
  for (DetachedJob* job : m_jobs) {
    if (job->peerFD >= 0) ::close(job->peerFD);
    delete job->work;
    delete job;
  }
  m_jobs.clear();
  if (m_listener.get() != nullptr) m_listener->close();
  m_listener.clear();
  clear_vector(m_connections);
  clear_vector(m_retired);
  clear_vector(m_sent);
  clear_vector(m_queued);
  clear_vector(m_received);
}

int ServerProcActor::configProperty(const char* name, const char* value) {
  if (cased_equals(name, "server_path")) {
    m_serverPath = value != nullptr ? value : "";
    return kxsvc::CONFIG_ACCEPTED;
  }
  return kxsvc::CONFIG_UNKNOWN;
}

int ServerProcActor::configReference(const char* name, kxsvc::Actor* actor) {
  if (cased_equals(name, "modules")) {
    ControlDaemonModule* module = nullptr;
    if (actor == nullptr || !actor->findInterface(module, CTLD_MODULE_INTERFACE)) {
      KVX_LOG_WARN("ServerProcActor rejecting ref without correct interface")
          .add("target-item", actor != nullptr ? actor->getContext().getName() : std::string())
          .add("required", CTLD_MODULE_INTERFACE);
      return kxsvc::CONFIG_REJECTED;
    }
    m_modules.push_back(module);
    KVX_LOG_INFO("ServerProcActor connected to interface").add("name", module->getName());
    return kxsvc::CONFIG_ACCEPTED;
  }
  if (cased_equals(name, "logfile_emitter")) {
    BasicLog::FileEmitterInterface* emitter = nullptr;
    if (actor == nullptr || !actor->findInterface(emitter, "logfile_emitter")) {
      KVX_LOG_WARN("ServerProcActor cannot identify logfile emitter actor");
      return kxsvc::CONFIG_REJECTED;
    }
    m_fileEmitter = emitter;
    return kxsvc::CONFIG_ACCEPTED;
  }
  return kxsvc::CONFIG_UNKNOWN;
}

bool ServerProcActor::verifyConfig() { return !m_serverPath.empty(); }

kxsvc::ActorInterface* ServerProcActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, "ThreadReceiver")) return static_cast<ThreadReceiver*>(this);
  if (cased_equals(name, CTLD_AGENT_CONNECTION_INTERFACE)) return static_cast<AgentConnectionImpl*>(this);
  return nullptr;
}

bool ServerProcActor::implAsyncStartup(ScopedLock&) {
  m_listener.take(makeListenerDS(m_serverPath.c_str(), LISTEN_BACKLOG));
  return m_listener.get() != nullptr;
}

void ServerProcActor::setClaimPolicy(PeerClaimPolicy* policy) { m_claimPolicy = policy; }

void ServerProcActor::setSentRequestMaxAge(long long usec) {
  ScopedLock held(m_mutex);
  m_sentMaxAge = usec;
}

void ServerProcActor::setHelloTimeout(long long usec) {
  ScopedLock held(m_mutex);
  m_helloTimeout = usec;
}

void ServerProcActor::setWriteStallTimeout(long long usec) {
  ScopedLock held(m_mutex);
  m_writeStallTimeout = usec;
}

void ServerProcActor::setIdleSessionLimit(long long usec) {
  ScopedLock held(m_mutex);
  m_idleLimit = usec;
}

PeerClaimPolicy& ServerProcActor::claimPolicy() {
  return m_claimPolicy != nullptr ? *m_claimPolicy : *m_defaultPolicy.get();
}

int ServerProcActor::connectionCount() {
  ScopedLock held(m_mutex);
  return static_cast<int>(m_connections.size());
}

int ServerProcActor::sentRequestCount() {
  ScopedLock held(m_mutex);
  return static_cast<int>(m_sent.size());
}

int ServerProcActor::retiredCount() {
  ScopedLock held(m_mutex);
  return static_cast<int>(m_retired.size());
}

int ServerProcActor::receivedResponseCount() {
  ScopedLock held(m_mutex);
  return static_cast<int>(m_received.size());
}

long long ServerProcActor::heldOutputBytes() {
  ScopedLock held(m_mutex);
  long long bytes = 0;
  for (const auto& user : heldOutput(held).byUser) bytes += user.second;
  return bytes;
}

long long ServerProcActor::heldOutputBytes(long long uid) {
  ScopedLock held(m_mutex);
  return heldOutput(held).of(uid);
}

int ServerProcActor::detachedCount() {
  std::lock_guard<std::mutex> hold(m_jobMutex);
  return static_cast<int>(m_jobs.size());
}

// ---------------------------------------------------------------------------
// Lookups

int ServerProcActor::moduleByName(const char* name) const {
  if (name == nullptr || *name == '\0') return -1;
  for (size_t i = 0; i < m_modules.size(); ++i) {
    if (cased_equals(m_modules[i]->getName(), name)) return static_cast<int>(i);
  }
  return -1;
}

int ServerProcActor::connectionByInterface(const std::string& interface, ScopedLock&) const {
  if (interface.empty()) return -1;
  for (size_t i = 0; i < m_connections.size(); ++i) {
    const HipControlSender* c = m_connections[i];
    if (c->interfaceName() == interface && !c->sessionID().empty() && c->validReceiver()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool ServerProcActor::connectionListed(const HipControlSender* sender, ScopedLock&) const {
  return std::find(m_connections.begin(), m_connections.end(), sender) != m_connections.end();
}

bool ServerProcActor::busy(const HipControlSender* sender, ScopedLock&) const {
  return std::find(m_busy.begin(), m_busy.end(), sender) != m_busy.end();
}

long long& ServerProcActor::HeldOutput::of(long long uid) {
  for (auto& user : byUser) {
    if (user.first == uid) return user.second;
  }
  byUser.emplace_back(uid, 0);
  return byUser.back().second;
}

bool ServerProcActor::HeldOutput::overBudget(long long uid) { return uid != 0 && of(uid) >= USER_OUTPUT_BUDGET; }

ServerProcActor::HeldOutput ServerProcActor::heldOutput(ScopedLock&) {
  HeldOutput output;
  for (HipControlSender* sender : m_connections) {
    MessageConnectionBase* conn = sender->connection();
    output.of(sender->getAuthUID()) += conn != nullptr ? conn->outgoingBytes() : 0;
  }
  return output;
}

bool ServerProcActor::readable(HipControlSender* sender, HeldOutput& output, ScopedLock& held) {
  if (busy(sender, held)) return false;
  MessageConnectionBase* conn = sender->connection();
  if (conn != nullptr && conn->outgoingBytes() > 0) return false;  // its peer does not read: its requests wait
  return !output.overBudget(sender->getAuthUID());
}

int ServerProcActor::findSent(const std::string& session, const std::string& requestID, ScopedLock&) const {
  if (session.empty() || requestID.empty()) return -1;
  // A forwarded request keeps a peer's ID, which may equal the ID of a
  // synchronous request of ours to the same peer: the waiting one comes
  // first, so a borrowed ID can never hold a wait up to its time-out.
  int found = -1;
  for (size_t i = 0; i < m_sent.size(); ++i) {
    if (m_sent[i]->requestID != requestID || m_sent[i]->session != session) continue;
    if (m_sent[i]->awaited) return static_cast<int>(i);
    if (found < 0) found = static_cast<int>(i);
  }
  return found;
}

// ---------------------------------------------------------------------------
// The tick

bool ServerProcActor::threadStarted() {
  ScopedLock held(m_mutex);
  m_serverThread = pthread_self();
  m_serverThreadKnown = true;
  return true;
}

bool ServerProcActor::onServerThread() {
  ScopedLock held(m_mutex);
  return m_serverThreadKnown && pthread_equal(m_serverThread, pthread_self()) != 0;
}

void ServerProcActor::wake() { m_wake.notify(); }

int ServerProcActor::threadIncrement() {
  m_wake.drain();
  {
    ScopedLock held(m_mutex);
    if (!m_serverThreadKnown) {
      m_serverThread = pthread_self();
      m_serverThreadKnown = true;
    }
  }
  servePass(true);

  // Send what was queued.
  std::vector<OpenControlDaemonRequest*> queued;
  {
    ScopedLock held(m_mutex);
    queued.swap(m_queued);
  }
  for (OpenControlDaemonRequest* request : queued) {
    ScopedLock held(m_mutex);
    sendRequest(request, held, false, nullptr);
  }

  matchResponses();
  {
    ScopedLock held(m_mutex);
    expireSentRequests(held);
  }
  releaseRetired();
  trimFreedMemory();
  return 0;
}

void ServerProcActor::servePass(bool accept) {
  dropAbandonedWork();
  finishDetached();
  if (accept) {
    ScopedLock held(m_mutex);
    acceptConnections(held);
  }
  dispatchConnections();
  flushAndExpireConnections();
  releaseRetired();
  publishOutputBudgets();
}

long long ServerProcActor::threadNextTick(long long) {
  {
    ScopedLock held(m_mutex);
    if (!m_queued.empty()) return 0;
  }
  return nextDeadline();
}

void ServerProcActor::trimFreedMemory() {
  // A long reply is made of many small blocks (its lines), freed together
  // once it is written or its connection is gone; without handing those
  // pages back the daemon would keep its peak size for good. At most once
  // per interval: a later call is put off to the interval's end.
  if (!m_trimWanted) return;
  const long long now = get_monotonic_time();
  if (now < m_lastTrim + TRIM_INTERVAL_USEC) {
    m_trimDue = m_lastTrim + TRIM_INTERVAL_USEC;
    return;
  }
  m_trimWanted = false;
  m_trimDue = 0;
  m_lastTrim = now;
  release_free_memory(TRIM_FREE_BYTES);
}

void ServerProcActor::threadWatch(std::vector<pollfd>& out) {
  if (m_wake.fd() >= 0) out.push_back(pollfd{m_wake.fd(), POLLIN, 0});
  watchConnections(out, true);
}

void ServerProcActor::watchConnections(std::vector<pollfd>& out, bool withListener) {
  if (withListener && m_listener.get() != nullptr) {
    int fd = m_listener->watchFD();
    if (fd >= 0) out.push_back(pollfd{fd, POLLIN, 0});
  }
  ScopedLock held(m_mutex);
  HeldOutput output = heldOutput(held);
  for (HipControlSender* sender : m_connections) {
    MessageConnectionBase* conn = sender->connection();
    const int fd = conn != nullptr ? conn->getFD() : -1;
    if (fd < 0) continue;  // nextDeadline asks for a pass that retires it
    // A peer that does not take what is written to it is not read from
    // until it does: its requests wait in its own socket. So do those of a
    // connection whose work runs detached, or whose user holds its output
    // budget.
    if (conn->outgoingBytes() > 0) {
      out.push_back(pollfd{fd, POLLOUT, 0});
    } else if (readable(sender, output, held)) {
      out.push_back(pollfd{fd, POLLIN, 0});
    }
  }
}

long long ServerProcActor::nextDeadline() {
  if (m_jobsDone.load() > 0) return 0;
  long long next = m_trimDue != 0 ? m_trimDue : ThreadReceiver::THREAD_TICK_NEVER;
  ScopedLock held(m_mutex);
  HeldOutput output = heldOutput(held);
  for (HipControlSender* sender : m_connections) {
    MessageConnectionBase* conn = sender->connection();
    if (conn == nullptr || conn->getFD() < 0) {
      if (busy(sender, held)) continue;  // retired once its work is done
      return 0;
    }
    const long long progress = conn->outgoingProgressAt();
    if (progress != 0) {
      next = std::min(next, progress + m_writeStallTimeout);
    } else if (conn->hasBufferedFrame() && readable(sender, output, held)) {
      return 0;  // left over from a pass that took its share of messages
    }
    if (sender->sessionID().empty()) next = std::min(next, conn->connectedAt() + m_helloTimeout);
  }
  for (const OpenControlDaemonRequest* request : m_sent) {
    if (!request->awaited) next = std::min(next, request->sentAtMono + m_sentMaxAge + 1);
  }
  if (m_listener.get() != nullptr) {
    const long long paused = m_listener->acceptPausedUntil();
    if (paused != 0) next = std::min(next, paused);
  }
  return next;
}

void ServerProcActor::acceptConnections(ScopedLock& held) {
  if (m_listener.get() == nullptr) return;
  std::vector<HipControlSender*> fresh;
  m_listener->accept_connections(fresh, ACCEPT_PER_TICK);
  for (HipControlSender* sender : fresh) {
    const long long uid = sender->getAuthUID();
    BasicLog::OnBehalfOf onBehalf(sender->chargedUID());
    // Other users leave the reserve to root, and each holds at most its
    // share, so that no one user can keep the others out.
    const size_t cap = uid == 0 ? MAX_CONNECTIONS : MAX_CONNECTIONS - ROOT_RESERVE;
    if (uid != 0) {
      size_t held_by_user = 0;
      for (const HipControlSender* c : m_connections) held_by_user += c->getAuthUID() == uid ? 1 : 0;
      if (held_by_user >= USER_SHARE) {
        refuseConnection(sender, true, USER_SHARE, held);
        continue;
      }
    }
    if (m_connections.size() >= cap) {
      // Several users' idle sessions would keep everyone else out for good:
      // at the cap the newcomer takes the place of the longest idle one.
      HipControlSender* idle = idlestSession(held);
      if (idle == nullptr) {
        refuseConnection(sender, false, cap, held);
        continue;
      }
      MessageConnectionBase* idleConn = idle->connection();
      const long long last = std::max(idleConn->lastFrameAt(), idleConn->connectedAt());
      KVX_LOG_WARN("closing an idle session to make room for a new connection")
          .add("session", idle->sessionID())
          .addInt("idle_ms", (get_monotonic_time() - last) / 1000)
          .addInt("uid", idle->getAuthUID())
          .addInt("pid", idle->getAuthPID())
          .addInt("new_uid", uid)
          .addInt("new_pid", sender->getAuthPID());
      idle->close("idle session gave its place");
      retireConnection(idle, nullptr, held);
    }
    m_connections.push_back(sender);
  }
}

HipControlSender* ServerProcActor::idlestSession(ScopedLock& held) {
  const long long now = get_monotonic_time();
  HipControlSender* idlest = nullptr;
  long long longest = 0;
  for (HipControlSender* c : m_connections) {
    // Root's sessions, the relay sessions (which may rightly wait long for
    // something to relay), connections without a session (they have their
    // hello deadline) and those the server is working for are kept.
    if (c->getAuthUID() == 0 || c->sessionID().empty()) continue;
    if (c->interfaceName() == CTLD_HIPD_HELPERS || c->interfaceName() == CTLD_HIPD_USER) continue;
    if (busy(c, held) || std::find(m_inDispatch.begin(), m_inDispatch.end(), c) != m_inDispatch.end()) continue;
    MessageConnectionBase* conn = c->connection();
    if (conn == nullptr || conn->getFD() < 0 || conn->outgoingBytes() > 0) continue;
    const long long idle = now - std::max(conn->lastFrameAt(), conn->connectedAt());
    if (idle >= m_idleLimit && (idlest == nullptr || idle > longest)) {
      idlest = c;
      longest = idle;
    }
  }
  return idlest;
}

void ServerProcActor::refuseConnection(HipControlSender* sender, bool shareReached, size_t limit, ScopedLock&) {
  // Nothing of it has been read yet: closing it now holds no memory.
  long long& count = shareReached ? m_shareRefusedSinceWarn : m_refusedSinceWarn;
  long long& last = shareReached ? m_lastShareRefusedWarn : m_lastRefusedWarn;
  ++count;
  const long long now = get_monotonic_time();
  if (last == 0 || now - last >= REFUSED_WARN_INTERVAL_USEC) {
    KVX_LOG_WARN(shareReached ? "closing new connection, its user holds its share of connections"
                              : "closing new connection, too many connections")
        .addInt("limit", static_cast<long long>(limit))
        .addInt("closed", count)
        .addInt("uid", sender->getAuthUID())
        .addInt("pid", sender->getAuthPID());
    count = 0;
    last = now;
  }
  sender->close(shareReached ? "connection share reached" : "too many connections");
  delete sender;
}

void ServerProcActor::dispatchConnections() {
  HeldOutput output;
  {
    ScopedLock held(m_mutex);
    output = heldOutput(held);
  }
  for (size_t i = 0;;) {
    HipControlSender* sender = nullptr;
    {
      ScopedLock held(m_mutex);
      if (i >= m_connections.size()) break;
      sender = m_connections[i];
      if (!readable(sender, output, held)) {
        ++i;
        continue;
      }
    }
    const int result = dispatchOne(sender);
    ScopedLock held(m_mutex);
    if (result == -4) {
      retireConnection(sender, nullptr, held);
    } else if (result > 0 && connectionListed(sender, held) && sender->connection() != nullptr) {
      output.of(sender->getAuthUID()) += sender->connection()->outgoingBytes();
    }
    // A connection retired meanwhile (this one, or one a command closed)
    // moved the next one into this place.
    if (i < m_connections.size() && m_connections[i] == sender) ++i;
  }
}

void ServerProcActor::flushAndExpireConnections() {
  std::vector<HipControlSender*> list;
  long long helloTimeout, stallTimeout;
  {
    ScopedLock held(m_mutex);
    list = m_connections;
    helloTimeout = m_helloTimeout;
    stallTimeout = m_writeStallTimeout;
  }
  // Connections are freed only on this thread, by releaseRetired, which this
  // step never reaches: every one taken here stays valid until it ends.
  const long long now = get_monotonic_time();
  for (HipControlSender* sender : list) {
    MessageConnectionBase* conn = sender->connection();
    if (conn == nullptr) continue;
    BasicLog::OnBehalfOf onBehalf(sender->chargedUID());
    if (conn->outgoingBytes() > 0 && conn->flushOutgoing() > 0) {
      const long long progress = conn->outgoingProgressAt();
      if (progress != 0 && now - progress > stallTimeout) {
        KVX_LOG_WARN("closing connection, its peer has not read for too long")
            .add("session", sender->sessionID())
            .addInt("queued", conn->outgoingBytes())
            .addInt("timeout_ms", stallTimeout / 1000)
            .addInt("uid", sender->getAuthUID())
            .addInt("pid", sender->getAuthPID());
        dropConnection(sender, "write stalled");
        continue;
      }
    }
    if (sender->sessionID().empty() && conn->getFD() >= 0 && now - conn->connectedAt() > helloTimeout) {
      KVX_LOG_WARN("closing connection, no session.hello in time")
          .addInt("timeout_ms", helloTimeout / 1000)
          .addInt("uid", sender->getAuthUID())
          .addInt("pid", sender->getAuthPID());
      dropConnection(sender, "no session.hello in time");
    }
  }
}

void ServerProcActor::dropConnection(HipControlSender* sender, const char* reason) {
  // Under the mutex: another thread may be writing on it (push_response).
  ScopedLock held(m_mutex);
  sender->close(reason);
  retireConnection(sender, nullptr, held);
}

void ServerProcActor::dispatchSession(const std::string& session) {
  HipControlSender* sender = nullptr;
  {
    ScopedLock held(m_mutex);
    for (HipControlSender* c : m_connections) {
      if (c->sessionID() == session) sender = c;
    }
  }
  if (sender != nullptr && dispatchOne(sender) == -4) {
    ScopedLock held(m_mutex);
    retireConnection(sender, nullptr, held);
  }
}

int ServerProcActor::dispatchOne(HipControlSender* sender) {
  // Whatever its messages make the daemon log is the peer's doing, held to
  // that user's budget (root's is not held).
  BasicLog::OnBehalfOf onBehalf(sender->chargedUID());
  // One message at a time: one that hands its work to a worker stops the
  // pass, and those behind it wait in the connection until that work is done.
  m_inDispatch.push_back(sender);
  int handled = 0;
  int result = 0;
  while (handled < DISPATCH_PER_PASS) {
    result = hipcontrol_dispatch(this, sender, 1);
    if (result <= 0) break;
    handled += result;
    ScopedLock held(m_mutex);
    if (busy(sender, held) || !connectionListed(sender, held)) break;
  }
  m_inDispatch.pop_back();
  return result == -4 ? -4 : handled;
}

void ServerProcActor::releaseRetired() {
  // A sender whose messages a dispatch further up this thread's stack still
  // handles (a command waiting in a synchronous request) stays until that
  // dispatch returns; every other one goes now, also during such a wait.
  std::vector<HipControlSender*> done;
  {
    ScopedLock held(m_mutex);
    for (size_t i = 0; i < m_retired.size();) {
      if (std::find(m_inDispatch.begin(), m_inDispatch.end(), m_retired[i]) != m_inDispatch.end()) {
        ++i;
        continue;
      }
      done.push_back(m_retired[i]);
      m_retired.erase(m_retired.begin() + static_cast<long>(i));
    }
  }
  clear_vector(done);
}

void ServerProcActor::retireConnection(HipControlSender* sender, const ControlMessage::SessionClose* close,
                                       ScopedLock& held) {
  auto it = std::find(m_connections.begin(), m_connections.end(), sender);
  if (it == m_connections.end()) return;
  BasicLog::OnBehalfOf onBehalf(sender->chargedUID());
  m_connections.erase(it);
  m_retired.push_back(sender);
  MessageConnectionBase* conn = sender->connection();
  if (conn != nullptr && conn->outgoingBytes() >= TRIM_WORTH_BYTES) m_trimWanted = true;
  // Its detached work goes on, but finishes without it.
  if (busy(sender, held)) {
    m_busy.erase(std::remove(m_busy.begin(), m_busy.end(), sender), m_busy.end());
    std::lock_guard<std::mutex> hold(m_jobMutex);
    for (DetachedJob* job : m_jobs) {
      if (job->sender != sender) continue;
      job->sender = nullptr;
      if (job->peerFD >= 0) ::close(job->peerFD);
      job->peerFD = -1;
    }
  }
  const std::string session = sender->sessionID();
  if (!session.empty()) {
    dropRequestsOfSession(sender, session, held);
    ControlMessage::SessionClose gone;
    gone.session = session;
    for (ControlDaemonModule* module : m_modules) module->closeSession(sender, close != nullptr ? *close : gone);
  }
  // Only the sender must outlive the dispatches that may still refer to it;
  // its descriptor and buffered bytes go now. A synchronous wait can keep
  // those dispatches running for long, and retired connections count against
  // no share.
  sender->close("connection retired");
}

void ServerProcActor::dropRequestsOfSession(HipControlSender* sender, const std::string& session, ScopedLock&) {
  // Queued requests have no session yet; only sent ones can belong to it.
  for (size_t i = 0; i < m_sent.size();) {
    OpenControlDaemonRequest* request = m_sent[i];
    if (request->session != session) {
      ++i;
      continue;
    }
    m_sent.erase(m_sent.begin() + static_cast<long>(i));
    if (request->module != nullptr) request->module->closeRequest(sender, session, request->requestID, request->method);
    delete request;
  }
  for (size_t i = 0; i < m_received.size();) {
    if (m_received[i]->session == session) {
      delete m_received[i];
      m_received.erase(m_received.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void ServerProcActor::expireSentRequests(ScopedLock&) {
  const long long now = get_monotonic_time();
  for (size_t i = 0; i < m_sent.size();) {
    OpenControlDaemonRequest* request = m_sent[i];
    bool tooOld = now - request->sentAtMono > m_sentMaxAge;
    bool tooMany = m_sent.size() > SENT_REQUEST_LIMIT;
    if (request->awaited || (!tooOld && !tooMany)) {
      ++i;
      continue;
    }
    m_sent.erase(m_sent.begin() + static_cast<long>(i));
    HipControlSender* sender = nullptr;
    for (HipControlSender* c : m_connections) {
      if (c->sessionID() == request->session) sender = c;
    }
    KVX_LOG_INFO("dropping unanswered outgoing request")
        .add("interface", request->interface)
        .add("method", request->method)
        .add("requestID", request->requestID);
    if (request->module != nullptr) {
      request->module->closeRequest(sender, request->session, request->requestID, request->method);
    }
    for (size_t j = 0; j < m_received.size(); ++j) {
      if (m_received[j]->session == request->session && m_received[j]->requestID == request->requestID) {
        delete m_received[j];
        m_received.erase(m_received.begin() + static_cast<long>(j));
        break;
      }
    }
    delete request;
  }
}

void ServerProcActor::matchResponses() {
  ScopedLock held(m_mutex);
  for (size_t i = 0; i < m_received.size();) {
    ReceivedResponse* response = m_received[i];
    int at = findSent(response->session, response->requestID, held);
    if (at >= 0 && m_sent[static_cast<size_t>(at)]->awaited) {
      ++i;  // a synchronous request takes it
      continue;
    }
    m_received.erase(m_received.begin() + static_cast<long>(i));
    if (at >= 0) {
      OpenControlDaemonRequest* request = m_sent[static_cast<size_t>(at)];
      m_sent.erase(m_sent.begin() + at);
      if (request->module != nullptr) {
        request->module->receiveMessageResponse(*response->payload.get(), request->method, request->requestID);
      }
      delete request;
    }
    delete response;
  }
}

// ---------------------------------------------------------------------------
// Message handlers

void ServerProcActor::onSessionHello(HipControlSender* sender, const ControlMessage::SessionHello& hello) {
  {
    ScopedLock held(m_mutex);
    if (!connectionListed(sender, held)) return;
  }
  const long long uid = sender->getAuthUID();
  if (!peer_may_claim(hello.interface_name, uid, claimPolicy())) {
    KVX_LOG_WARN("refusing session.hello, peer may not claim the interface")
        .add("interface", hello.interface_name)
        .addInt("uid", uid)
        .addInt("pid", sender->getAuthPID());
    ScopedLock held(m_mutex);
    sender->close("interface claim refused");
    retireConnection(sender, nullptr, held);
    sender->setInterfaceName(std::string());
    sender->setSessionID(std::string());
    return;
  }

  std::string session;
  HipControlSender::makeSessionID(session);
  {
    // A second hello starts a new session: the old one's requests can no
    // longer be answered. Other threads read the session under the mutex.
    ScopedLock held(m_mutex);
    if (!sender->sessionID().empty()) dropRequestsOfSession(sender, sender->sessionID(), held);
    sender->setSessionID(session);
    sender->setInterfaceName(hello.interface_name);
  }

  ControlMessage::SessionReady ready;
  ready.server_transmit = "now-unused-stx";
  ready.server_receive = "now-unused-srx";
  ready.server_name = "";
  bool sent = sender->sendSessionReady(ready);
  KVX_LOG_DEBUG("sent SessionReady from ServerProcActor").add("status", sent ? "ok" : "failed");
  // What users ask of kvx-hipd never costs the daemon its connection: a
  // frame it cannot queue is refused, the connection stays.
  if (hello.interface_name == CTLD_HIPD_HELPERS && sender->connection() != nullptr) {
    sender->connection()->setKeepWhenFull(true);
  }
  // A kvx-hipd that a user's restart started has its session: what it does
  // from now on is its own.
  if (MessageConnectionBase* conn = sender->connection()) conn->endStartCharge();
}

void ServerProcActor::onSessionClose(HipControlSender* sender, const ControlMessage::SessionClose& close) {
  ScopedLock held(m_mutex);
  const std::string session = sender->sessionID();
  if (session.empty() || !connectionListed(sender, held)) {
    KVX_LOG_INFO("ServerProcActor::onSessionClose has no such session").add("id", session);
    return;
  }
  ControlMessage::SessionClose record;
  record.session = close.session.empty() ? session : close.session;
  retireConnection(sender, &record, held);
  KVX_LOG_INFO("ServerProcActor::onSessionClose completed closing session").add("id", session);
}

void ServerProcActor::onMessageRequest(HipControlSender* sender, ControlMessage::MessageRequest& request) {
  {
    // Messages read behind a "session.close" or a refused hello are not
    // handled.
    ScopedLock held(m_mutex);
    if (!connectionListed(sender, held)) return;
  }
  if (!request.refused.empty()) {
    KVX_LOG_WARN("refusing a MessageRequest whose frame holds too many values")
        .add("module", request.interface)
        .add("method", request.method)
        .add("reason", request.refused)
        .addInt("limit", kMaxFrameValuesServer)
        .addInt("uid", sender->getAuthUID())
        .addInt("pid", sender->getAuthPID());
  }
  int index = moduleByName(request.interface.c_str());
  if (index < 0) {
    KVX_LOG_WARN("ignoring MessageRequest for unrecognized interface").add("module", request.interface);
    return;
  }
  // The relay interfaces are claimed at hello against the peer's identity;
  // only a connection that made that claim may use them.
  if ((request.interface == CTLD_HIPD_HELPERS || request.interface == CTLD_HIPD_USER) &&
      sender->interfaceName() != request.interface) {
    KVX_LOG_WARN("ignoring MessageRequest for an interface the session did not claim")
        .add("module", request.interface)
        .add("session-interface", sender->interfaceName());
    return;
  }
  ControlDaemonModule* module = m_modules[static_cast<size_t>(index)];
  if (!request.refused.empty()) {
    module->refuseMessageRequest(sender, request.method, request.request, request.refused);
    return;
  }
  ScopedJson payload(request.data.detach());
  if (payload.get() == nullptr) payload.take(jsObject::alloc());
  module->receiveMessageRequest(sender, request.method, request.request, *payload.get());
}

void ServerProcActor::onMessageResponse(HipControlSender* sender, ControlMessage::MessageResponse& response) {
  if (response.data.get() == nullptr) return;
  ScopedLock held(m_mutex);
  if (!connectionListed(sender, held)) return;
  // Only the connection a request went out on can answer it, and only once;
  // anything else could never be matched and is dropped here.
  int at = findSent(sender->sessionID(), response.request, held);
  if (at < 0 || m_sent[static_cast<size_t>(at)]->answered) return;
  m_sent[static_cast<size_t>(at)]->answered = true;
  ReceivedResponse* received = new ReceivedResponse;
  received->session = sender->sessionID();
  received->requestID = response.request;
  received->payload.take(response.data.detach());
  received->payload->set_field("requestID", jsString::alloc(response.request));
  m_received.push_back(received);
}

// ---------------------------------------------------------------------------
// Outgoing requests

OpenControlDaemonRequest* ServerProcActor::prepRequest(std::string& requestID, const char* interface,
                                                       const char* method, jsObject* payload, bool keepGivenID) {
  // An ID of the daemon's own unless a forwarded message keeps its cause's.
  // A peer's ID may equal one of ours; findSent lets a waiting synchronous
  // request take its answer first.
  if (!keepGivenID || requestID.empty()) m_tagger.next(requestID);
  ControlMessage::MessageRequest message;
  message.interface = interface != nullptr ? interface : "";
  message.method = method != nullptr ? method : "";
  message.request = requestID;
  message.data.take(payload != nullptr ? payload : jsObject::alloc());
  int index = moduleByName(interface);
  if (index < 0) return nullptr;
  return new OpenControlDaemonRequest(message, m_modules[static_cast<size_t>(index)]);
}

bool ServerProcActor::queueRequest(std::string& requestID, const char* interface, const char* method,
                                   jsObject* payload, bool keepGivenID) {
  OpenControlDaemonRequest* request = prepRequest(requestID, interface, method, payload, keepGivenID);
  {
    ScopedLock held(m_mutex);
    if (request != nullptr) m_queued.push_back(request);
    KVX_LOG_INFO("ServerProcActor queued request")
        .add("interface", interface != nullptr ? interface : "")
        .add("method", method != nullptr ? method : "");
  }
  // The next tick sends it; the runner may be waiting.
  if (request != nullptr) wake();
  return true;
}

bool ServerProcActor::sendRequest(OpenControlDaemonRequest* request, ScopedLock& held, bool awaited,
                                  std::string* sessionOut, bool* busy) {
  // A request relayed for a user is that user's doing, also when it is sent
  // later by the server's tick.
  BasicLog::OnBehalfOf onBehalf(request->chargedUser != BasicLog::NO_USER ? request->chargedUser
                                                                          : BasicLog::OnBehalfOf::current());
  int index = connectionByInterface(request->interface, held);
  if (index < 0) {
    KVX_LOG_WARN("discarding outgoing request, no connection").add("interface", request->interface);
    delete request;
    return false;
  }
  HipControlSender* connection = m_connections[static_cast<size_t>(index)];
  MessageConnectionBase* conn = connection->connection();
  if (request->chargedUser != BasicLog::NO_USER && conn != nullptr) {
    conn->chargeResponse(request->requestID, request->chargedUser);
  }
  ControlMessage::MessageRequest message;
  message.session = connection->sessionID();
  message.interface = request->interface;
  message.method = request->method;
  message.request = request->requestID;
  message.data.take(request->payload.detach());
  bool written = connection->sendMessageRequest(message);
  request->payload.take(message.data.detach());
  if (!written) {
    KVX_LOG_WARN("discarding outgoing request, the write failed")
        .add("interface", request->interface)
        .add("method", request->method);
    // A connection that refused the frame for want of room stays open.
    if (busy != nullptr) *busy = connection->validSender();
    delete request;
    return false;
  }
  request->session = connection->sessionID();
  request->sentAtMono = get_monotonic_time();
  request->awaited = awaited;
  if (sessionOut != nullptr) *sessionOut = request->session;
  m_sent.push_back(request);
  if (request->module != nullptr) {
    request->module->onRequestSent(request->method, request->requestID, current_time_usec1970());
  }
  return true;
}

bool ServerProcActor::synchronousRequest(ControlMessage::MessageResponse& response, std::string& requestID,
                                         const char* interface, const char* method, jsObject* payload,
                                         bool* busy) {
  response.session.clear();
  response.request.clear();
  response.data.clear();
  if (busy != nullptr) *busy = false;
  OpenControlDaemonRequest* request = prepRequest(requestID, interface, method, payload);
  if (request == nullptr) return false;
  const std::string id = request->requestID;
  std::string session;
  bool dispatching = true;
  {
    ScopedLock held(m_mutex);
    // Only the server's thread serves the connections; another caller waits
    // for the server's ticks to bring the response in.
    dispatching = !m_serverThreadKnown || pthread_equal(m_serverThread, pthread_self()) != 0;
    // No peer to ask: fail now rather than hold the caller for the timeout.
    if (!sendRequest(request, held, true, &session, busy)) return false;
  }
  // What the socket did not take is written by the server's thread.
  if (!dispatching) wake();

  const long long start = get_monotonic_time();
  std::vector<pollfd> fds;
  for (;;) {
    // Served meanwhile: every connection (new ones included), or, deeply
    // nested, only the one that is to answer. The dispatch depth belongs to
    // the server's thread: another caller does not look at it.
    const bool serveAll = dispatching && static_cast<int>(m_inDispatch.size()) < MAX_DISPATCH_NESTING;
    if (serveAll) m_wake.drain();  // what woke it is served in this pass
    if (dispatching) {
      if (serveAll) {
        servePass(true);
      } else {
        dispatchSession(session);
        flushAndExpireConnections();
      }
    }
    {
      ScopedLock held(m_mutex);
      for (size_t i = 0; i < m_received.size(); ++i) {
        ReceivedResponse* received = m_received[i];
        if (received->session != session || received->requestID != id) continue;
        m_received.erase(m_received.begin() + static_cast<long>(i));
        int at = findSent(session, id, held);
        if (at >= 0) {
          delete m_sent[static_cast<size_t>(at)];
          m_sent.erase(m_sent.begin() + at);
        }
        response.session = session;
        response.request = id;
        response.data.take(received->payload.detach());
        delete received;
        return true;
      }
      int at = findSent(session, id, held);
      if (at < 0) {
        KVX_LOG_WARN("synchronous request abandoned, its connection closed")
            .add("interface", interface != nullptr ? interface : "")
            .add("method", method != nullptr ? method : "")
            .add("requestID", id);
        return false;
      }
      if (get_monotonic_time() - start > SYNC_TIMEOUT_USEC) {
        // A late response now goes to the owning module.
        m_sent[static_cast<size_t>(at)]->awaited = false;
        return false;
      }
    }
    if (!dispatching) {
      thread_nap(SYNC_NAP_USEC);
      continue;
    }
    // Wait on the sockets until something arrives, a deadline comes, or the
    // request's own time is up.
    fds.clear();
    if (serveAll) {
      // Detached work that has finished, or a request queued by another
      // thread, ends the wait too.
      if (m_wake.fd() >= 0) fds.push_back(pollfd{m_wake.fd(), POLLIN, 0});
      watchConnections(fds, true);
    } else {
      ScopedLock held(m_mutex);
      for (HipControlSender* c : m_connections) {
        MessageConnectionBase* conn = c->connection();
        if (c->sessionID() != session || conn == nullptr || conn->getFD() < 0) continue;
        fds.push_back(pollfd{conn->getFD(), static_cast<short>(conn->outgoingBytes() > 0 ? POLLOUT : POLLIN), 0});
      }
    }
    const long long now = get_monotonic_time();
    const long long until = std::min(start + SYNC_TIMEOUT_USEC + 1, serveAll ? nextDeadline() : now + SYNC_NAP_USEC);
    const long long left = until - now;
    if (left > 0) {
      const int ms = static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX));
      if (poll(fds.data(), static_cast<nfds_t>(fds.size()), ms) < 0 && errno != EINTR) thread_nap(SYNC_NAP_USEC);
    }
  }
}

// ---------------------------------------------------------------------------
// AgentConnectionImpl

namespace {

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The text of field name, or "" when it is missing or not a text.
std::string string_field_or_empty(const jsObject& object, const char* name) {
  const jsNode* node = object.cased_value(name);
  return node != nullptr && node->is_string() ? node->as_string()->value() : std::string();
}

}  // namespace

bool ServerProcActor::push_message(const char* category, const char* text) {
  if (category == nullptr || *category == '\0' || text == nullptr || *text == '\0') return false;
  jsObject* payload = jsObject::alloc();
  payload->add_string("category_name", category);
  payload->add_string("message_text", text);
  std::string requestID;
  return queueRequest(requestID, CTLD_HIPD_USER, "push_message", payload);
}

bool ServerProcActor::request_user_auth(const char* authRequestID, const char* requestID, bool isRequested) {
  jsObject* payload = jsObject::alloc();
  payload->add_string("authRequestID", text_or_empty(authRequestID));
  payload->set_field("isRequested", jsBool::alloc(isRequested));
  std::string id = text_or_empty(requestID);
  return queueRequest(id, CTLD_HIPD_USER, "request_user_auth", payload, true);
}

bool ServerProcActor::send_user_auth_results(const char* authRequestID, const char* requestID, bool isAuthorized) {
  jsObject* payload = jsObject::alloc();
  payload->add_string("authRequestID", text_or_empty(authRequestID));
  payload->set_field("isAuthorized", jsBool::alloc(isAuthorized));
  std::string id = text_or_empty(requestID);
  return queueRequest(id, CTLD_HIPD_USER, "user_auth_results", payload, true);
}

bool ServerProcActor::provide_user_auth(const char* authRequestID, const char* requestID, jsObject& credentials) {
  jsObject* payload = jsObject::alloc();
  payload->add_string("authRequestID", text_or_empty(authRequestID));
  payload->add_string("username", string_field_or_empty(credentials, "username"));
  payload->add_string("password", string_field_or_empty(credentials, "password"));
  std::string id = text_or_empty(requestID);
  return queueRequest(id, CTLD_HIPD_HELPERS, "user_auth_credentials", payload, true);
}

bool ServerProcActor::relayToHipd(ControlMessage::MessageResponse& response, std::string& requestID,
                                  const char* method, jsObject* payload, size_t textBytes, std::string& refused) {
  static const char* const kBusy = "kvx-hipd has not read the requests before it yet, try again later";
  refused.clear();
  const long long user = BasicLog::OnBehalfOf::current();
  if (textBytes > RELAY_TEXT_MAX) {
    refused = "the text for kvx-hipd is too long, at most " + std::to_string(RELAY_TEXT_MAX) + " bytes";
  } else if (user != BasicLog::NO_USER && user != 0) {
    ScopedLock held(m_mutex);
    int waiting = 0;
    for (const OpenControlDaemonRequest* sent : m_sent) {
      if (sent->awaited && sent->chargedUser == user && sent->interface == CTLD_HIPD_HELPERS) ++waiting;
    }
    const int index = connectionByInterface(CTLD_HIPD_HELPERS, held);
    MessageConnectionBase* conn = index >= 0 ? m_connections[static_cast<size_t>(index)]->connection() : nullptr;
    // About the frame's bytes: the text, its envelope and escapes.
    const long long frame = static_cast<long long>(textBytes) * 2 + 1024;
    if (waiting >= RELAYS_IN_FLIGHT) {
      refused = "this user's earlier requests to kvx-hipd are still waiting for its answer";
    } else if (conn != nullptr && conn->outgoingBytes() + frame > kOutgoingQueueLimit / 2) {
      refused = kBusy;
    }
  }
  if (!refused.empty()) {
    jsNode::release(payload);
    KVX_LOG_INFO("refusing a request to kvx-hipd").add("method", method).add("reason", refused);
    return false;
  }
  bool busy = false;
  if (synchronousRequest(response, requestID, CTLD_HIPD_HELPERS, method, payload, &busy)) return true;
  if (busy) refused = kBusy;
  return false;
}

bool ServerProcActor::get_log_levels(StringVector& out, std::string& requestID, const std::string& names,
                                     std::string& refused) {
  jsObject* payload = jsObject::alloc();
  payload->add_string("names", names);
  ControlMessage::MessageResponse response;
  if (!relayToHipd(response, requestID, "get_log_levels", payload, names.size(), refused)) return false;
  if (response.data.get() == nullptr) return false;
  const jsNode* loggers = response.data->cased_value("loggers");
  if (loggers == nullptr || !loggers->is_array()) return false;
  const jsArray* list = loggers->as_array();
  for (int i = 0; i < list->size(); ++i) {
    std::string line;
    jsTools::render(line, list->at(i));
    out.append(line);
  }
  return true;
}

bool ServerProcActor::set_log_levels(std::string& requestID, const std::string& names, const std::string& level,
                                     std::string& refused) {
  jsObject* payload = jsObject::alloc();
  payload->add_string("names", names);
  payload->add_string("log_level", level);
  ControlMessage::MessageResponse response;
  return relayToHipd(response, requestID, "set_log_levels", payload, names.size() + level.size(), refused) &&
         response.data.get() != nullptr;
}

bool ServerProcActor::write_log(std::string& requestID, const std::string& text, std::string& refused) {
  jsObject* payload = jsObject::alloc();
  payload->add_string("text", text);
  ControlMessage::MessageResponse response;
  return relayToHipd(response, requestID, "write_log", payload, text.size(), refused) &&
         response.data.get() != nullptr;
}

bool ServerProcActor::push_response(const char* interface, ControlMessage::MessageResponse& response) {
  const bool elsewhere = !onServerThread();
  {
    ScopedLock held(m_mutex);
    int index = connectionByInterface(text_or_empty(interface), held);
    if (index < 0) return false;
    m_connections[static_cast<size_t>(index)]->sendMessageResponse(response);
  }
  if (elsewhere) wake();
  return true;
}

void ServerProcActor::logfile_filename(std::string& out) {
  out.clear();
  if (m_fileEmitter != nullptr) m_fileEmitter->getCurrentFilename(out);
}

long long ServerProcActor::logfile_max_bytes() { return m_fileEmitter != nullptr ? m_fileEmitter->maxBytes() : 0; }

// ---------------------------------------------------------------------------
// Detached work

DetachedWorkRunner::Outcome ServerProcActor::runDetached(HipControlSender* sender, DetachedWork* work) {
  if (sender == nullptr || work == nullptr || !onServerThread()) return NOT_TAKEN;
  {
    ScopedLock held(m_mutex);
    if (!connectionListed(sender, held)) return NOT_TAKEN;
    const long long uid = sender->getAuthUID();
    std::lock_guard<std::mutex> hold(m_jobMutex);
    if (const char* kind = work->exclusiveKind()) {
      // Work whose peer has gone waits no more.
      dropAbandonedJobs();
      for (const DetachedJob* job : m_jobs) {
        const char* other = job->work->exclusiveKind();
        if (!job->running && !job->done && job->uid == uid && other != nullptr && strcmp(other, kind) == 0) {
          return ONE_WAITS;
        }
      }
    }
    try {
      while (m_workers.size() < static_cast<size_t>(DETACHED_WORKERS + ROOT_WORKERS)) {
        m_workers.emplace_back([this] { workerLoop(); });
      }
    } catch (const std::system_error& e) {
      KVX_LOG_WARN("could not start a worker thread").add("error", e.what());
    }
    if (m_workers.empty()) return NOT_TAKEN;
    MessageConnectionBase* conn = sender->connection();
    const int fd = conn != nullptr ? conn->getFD() : -1;
    DetachedJob* job = new DetachedJob{sender, uid, work};
    job->peerFD = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    m_jobs.push_back(job);
    m_busy.push_back(sender);
  }
  m_jobCond.notify_all();
  return TAKEN;
}

int ServerProcActor::dropAbandonedJobs() {
  // A busy connection is not read, so its end is not seen there: a look at
  // whether its peer has hung up (without reading) lets the work nobody can
  // receive go. Only a peer that has closed both ways has gone; one that
  // only stopped sending may still read its answer.
  std::vector<DetachedJob*> gone, asked;
  std::vector<pollfd> fds;
  for (DetachedJob* job : m_jobs) {
    if (job->running || job->done || !job->work->droppable()) continue;
    if (job->sender == nullptr) {
      gone.push_back(job);
    } else if (job->peerFD >= 0) {
      asked.push_back(job);
      fds.push_back(pollfd{job->peerFD, 0, 0});
    }
  }
  if (!fds.empty() && poll(fds.data(), static_cast<nfds_t>(fds.size()), 0) > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) gone.push_back(asked[i]);
    }
  }
  for (DetachedJob* job : gone) {
    job->done = true;
    job->dropped = true;
    ++m_jobsDone;
  }
  return static_cast<int>(gone.size());
}

bool ServerProcActor::kindRunsInLane(const DetachedJob* job) const {
  const char* kind = job->work->exclusiveKind();
  if (kind == nullptr) return false;
  for (const DetachedJob* other : m_jobs) {
    const char* otherKind = other->work->exclusiveKind();
    if (other->running && (other->uid == 0) == (job->uid == 0) && otherKind != nullptr &&
        strcmp(otherKind, kind) == 0) {
      return true;
    }
  }
  return false;
}

ServerProcActor::DetachedJob* ServerProcActor::nextRunnableJob() {
  // Work dropped here (its peer hung up while it waited) is never started:
  // the server's thread hands it to finish().
  if (dropAbandonedJobs() > 0) wake();
  // A slot stays taken until the work has answered: the replies of finished
  // work never pile up behind a busy server thread. Root's slots are its
  // own, and there are workers for every slot of both lanes.
  int usersTaken = 0, rootTaken = 0;
  for (const DetachedJob* job : m_jobs) {
    if (job->running || (job->done && !job->dropped)) ++(job->uid == 0 ? rootTaken : usersTaken);
  }
  DetachedJob* next = nullptr;
  long long nextTurn = 0;
  for (DetachedJob* job : m_jobs) {
    if (job->running || job->done || kindRunsInLane(job)) continue;
    if (job->uid == 0) {
      if (rootTaken < ROOT_WORKERS) return job;
      continue;
    }
    if (usersTaken >= DETACHED_WORKERS) continue;
    bool userTaken = false;
    for (const DetachedJob* other : m_jobs) {
      if ((other->running || (other->done && !other->dropped)) && other->uid == job->uid) userTaken = true;
    }
    if (userTaken || std::find(m_overBudget.begin(), m_overBudget.end(), job->uid) != m_overBudget.end()) continue;
    long long turn = 0;
    for (const auto& t : m_turns) {
      if (t.first == job->uid) turn = t.second;
    }
    // The user whose turn is the oldest goes first; so one user's many
    // requests never hold another's up for more than one turn each.
    if (next == nullptr || turn < nextTurn) {
      next = job;
      nextTurn = turn;
    }
  }
  if (next != nullptr) {
    bool known = false;
    for (auto& t : m_turns) {
      if (t.first == next->uid) {
        t.second = ++m_turnCounter;
        known = true;
      }
    }
    if (!known) m_turns.emplace_back(next->uid, ++m_turnCounter);
  }
  return next;
}

std::vector<long long> ServerProcActor::usersOverBudget() {
  std::vector<long long> over;
  ScopedLock held(m_mutex);
  HeldOutput output = heldOutput(held);
  for (const auto& user : output.byUser) {
    if (output.overBudget(user.first)) over.push_back(user.first);
  }
  return over;
}

void ServerProcActor::publishOutputBudgets() {
  {
    std::lock_guard<std::mutex> hold(m_jobMutex);
    if (m_jobs.empty() && m_overBudget.empty()) return;
  }
  std::vector<long long> over = usersOverBudget();
  {
    std::lock_guard<std::mutex> hold(m_jobMutex);
    if (over == m_overBudget) return;
    m_overBudget.swap(over);
  }
  m_jobCond.notify_all();  // a user's work may start again
}

void ServerProcActor::dropAbandonedWork() {
  int dropped = 0;
  {
    std::lock_guard<std::mutex> hold(m_jobMutex);
    dropped = dropAbandonedJobs();
  }
  if (dropped > 0) m_jobCond.notify_all();  // their places are free
}

void ServerProcActor::workerLoop() {
  thread_setname("brenlod-work");
  std::unique_lock<std::mutex> hold(m_jobMutex);
  for (;;) {
    DetachedJob* job = nullptr;
    m_jobCond.wait(hold, [&] { return m_stopping || (job = nextRunnableJob()) != nullptr; });
    if (m_stopping) return;
    job->running = true;
    hold.unlock();
    {
      BasicLog::OnBehalfOf onBehalf(job->uid);
      job->work->run();
    }
    // What the work made and freed on this thread (a long reply, the lines
    // it was made of) goes back to the system here, off the server's thread.
    release_free_memory(0);
    hold.lock();
    job->running = false;
    job->done = true;
    ++m_jobsDone;
    // The next work of the same user may start now, and the server's thread
    // hands this one to finish().
    m_jobCond.notify_all();
    wake();
  }
}

void ServerProcActor::threadStopped() {
  {
    std::unique_lock<std::mutex> hold(m_jobMutex);
    m_stopping = true;  // the workers take nothing more
    m_jobCond.notify_all();
    const auto running = [this] {
      return std::any_of(m_jobs.begin(), m_jobs.end(), [](const DetachedJob* job) { return job->running; });
    };
    m_jobCond.wait_for(hold, std::chrono::microseconds(SHUTDOWN_WORK_WAIT_USEC), [&] { return !running(); });
    for (DetachedJob* job : m_jobs) {
      if (job->running || job->done) continue;
      job->done = true;
      job->refused = true;
      ++m_jobsDone;
    }
  }
  finishDetached();
  flushAndExpireConnections();
}

void ServerProcActor::finishDetached() {
  if (m_jobsDone.load() == 0) return;
  std::vector<DetachedJob*> done;
  {
    ScopedLock held(m_mutex);
    std::lock_guard<std::mutex> hold(m_jobMutex);
    for (DetachedJob* job : m_jobs) {
      if (!job->done || job->finishing) continue;
      job->finishing = true;
      done.push_back(job);
      if (job->sender != nullptr) {
        auto at = std::find(m_busy.begin(), m_busy.end(), job->sender);
        if (at != m_busy.end()) m_busy.erase(at);
      }
    }
    m_jobsDone -= static_cast<int>(done.size());
  }
  if (done.empty()) return;
  // Each user's dropped work is that user's line.
  std::map<long long, int> dropped;  // uid, count
  for (const DetachedJob* job : done) {
    if (job->dropped) ++dropped[job->uid];
  }
  for (const auto& d : dropped) {
    BasicLog::OnBehalfOf onBehalf(d.first);
    KVX_LOG_INFO("dropping detached work, its peer has hung up").addInt("count", d.second);
  }
  // Nothing runs on this thread between taking them and finishing them, so
  // each sender is still the connection it was.
  for (DetachedJob* job : done) {
    BasicLog::OnBehalfOf onBehalf(job->uid);
    if (job->refused) {
      job->work->refuse(job->sender);
    } else {
      job->work->finish(job->dropped ? nullptr : job->sender);
    }
  }
  // Only now that their replies are queued do their places go, with the
  // users' budgets as those replies leave them: so a user's next work never
  // starts on a budget that has just been spent.
  std::vector<long long> over = usersOverBudget();
  {
    std::lock_guard<std::mutex> hold(m_jobMutex);
    for (DetachedJob* job : done) m_jobs.erase(std::find(m_jobs.begin(), m_jobs.end(), job));
    m_overBudget.swap(over);
  }
  m_jobCond.notify_all();
  for (DetachedJob* job : done) {
    if (job->peerFD >= 0) ::close(job->peerFD);
    delete job->work;
    delete job;
  }
}