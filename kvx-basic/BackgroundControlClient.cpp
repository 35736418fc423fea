#include "BackgroundControlClient.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

#include "BasicLog.h"
#include "ProfileUtils.h"
#include "TimeUtils.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {
// The control socket, relative to the installation folder.
const char* const kControlSocketName = "Resources/brenlod.socket";
}  // namespace

void BackgroundControlClient::socket_path(std::string& out) {
  ProfileUtils::installation_path(out);
  out += kControlSocketName;
}

BackgroundControlClient::BackgroundControlClient(const BackgroundClientSettings& settings,
                                                 HipControlReceiver& requestHandler)
    : m_settings(settings),
      m_requestHandler(requestHandler),
      m_tagger(settings.requestPrefix),
      m_named(false),
      m_retryUsec(settings.handshakeRetryUsec),
      m_state(AsyncTask::STATE_CREATED),
      m_closeReason(nullptr),
      m_waitGeneration(0) {}

BackgroundControlClient::~BackgroundControlClient() {
  shutdown_and_wait();
  m_sender.close(m_settings.destructorReason);
  {
    ScopedLock held(m_state);
    free_queue(held);
    free_responses(held);
  }
}

void BackgroundControlClient::wake() { m_wakeup.notify(); }

void BackgroundControlClient::notify_waiters() {
  {
    std::lock_guard<std::mutex> hold(m_waitMutex);
    ++m_waitGeneration;
  }
  m_waitCond.notify_all();
}

// ---------------------------------------------------------------------------
// Life cycle

bool BackgroundControlClient::startup() {
  {
    ScopedLock held(m_state);
    if (m_state.get(held) != AsyncTask::STATE_CREATED) return false;
    ScopedPtr<DetachedThread> thread(new DetachedThread(*this));
    // The thread's first round reads the state under this lock, so it sees
    // running once it gets going.
    if (!thread->startup()) return false;
    m_thread.take(thread.detach());
    m_state.set(AsyncTask::STATE_RUNNING, held);
  }
  if (m_settings.daemonStyle) KVX_LOG_DEBUG("completed control-client startup");
  return true;
}

void BackgroundControlClient::begin_shutdown() {
  {
    ScopedLock held(m_state);
    AsyncTask::STATE s = m_state.get(held);
    if (s == AsyncTask::STATE_RUNNING) {
      m_state.set(AsyncTask::STATE_SHUTTING_DOWN, held);
    } else if (s == AsyncTask::STATE_CREATED) {
      m_state.set(AsyncTask::STATE_COMPLETE, held);
    }
  }
  wake();
  notify_waiters();
}

void BackgroundControlClient::shutdown_and_wait() {
  begin_shutdown();
  // Destroying the thread handle waits until the thread has made its last
  // access to this object.
  m_thread.clear();
  ScopedLock held(m_state);
  m_state.set(AsyncTask::STATE_COMPLETE, held);
}

bool BackgroundControlClient::is_running() const {
  AsyncTask::STATE s = m_state.get();
  return s == AsyncTask::STATE_RUNNING || s == AsyncTask::STATE_SHUTTING_DOWN;
}

bool BackgroundControlClient::still_running() { return m_state.get() == AsyncTask::STATE_RUNNING; }

bool BackgroundControlClient::wait_while_running(long long usec) {
  const long long end = get_monotonic_time() + usec;
  for (;;) {
    if (!still_running()) return false;
    long long left = end - get_monotonic_time();
    if (left <= 0) return true;
    if (m_wakeup.fd() < 0) {
      // Without a wake-up descriptor a shutdown is noticed every 50 ms.
      thread_nap(std::min(left, 50000LL));
      continue;
    }
    pollfd p = {m_wakeup.fd(), POLLIN, 0};
    // A wake-up (a queued request) does not cut the wait short: the request
    // goes out once connected. Only a shutdown ends it, checked above.
    if (poll(&p, 1, static_cast<int>(std::min((left + 999) / 1000, static_cast<long long>(INT_MAX)))) > 0) {
      m_wakeup.drain();
    }
  }
}

void BackgroundControlClient::wait_for_work() {
  MessageConnectionBase* conn = m_sender.connection();
  // A frame already buffered, or a closed connection: the next round at once.
  if (conn == nullptr || conn->getFD() < 0 || conn->hasBufferedFrame()) return;
  pollfd p[2] = {{conn->getFD(), POLLIN, 0}, {m_wakeup.fd(), POLLIN, 0}};
  // Without a wake-up descriptor a queued request waits at most 50 ms.
  const int count = m_wakeup.fd() >= 0 ? 2 : 1;
  if (poll(p, static_cast<nfds_t>(count), m_wakeup.fd() >= 0 ? -1 : 50) < 0 && errno != EINTR) thread_nap(50000);
}

bool BackgroundControlClient::leave_loop() {
  if (m_settings.daemonStyle) KVX_LOG_DEBUG("exiting control-client thread loop");
  m_state.set(AsyncTask::STATE_COMPLETE);
  notify_waiters();
  return false;
}

// ---------------------------------------------------------------------------
// The thread

bool BackgroundControlClient::step() {
  if (!m_named) {
    m_named = true;
    thread_setname(m_settings.threadName);
    if (!still_running()) return leave_loop();
    if (m_settings.daemonStyle) KVX_LOG_DEBUG("running control-client thread loop");
  }

  // Drained before the queue and the pending close are looked at: whatever
  // comes after this wakes the next wait.
  m_wakeup.drain();

  // A close asked for by another thread happens here, where nothing else
  // uses the connection.
  const char* closeReason = nullptr;
  {
    ScopedLock held(m_state);
    closeReason = m_closeReason;
    m_closeReason = nullptr;
  }
  if (closeReason != nullptr) m_sender.close(closeReason);

  if (!m_sender.validSender()) {
    if (!still_running()) return leave_loop();
    std::string path;
    socket_path(path);
    if (!m_sender.connectStreamsDS(path.c_str(), m_settings.clientName, m_settings.interfaceName)) {
      const long long wait = m_retryUsec;
      m_retryUsec = std::min(m_retryUsec * 2, m_settings.handshakeRetryMaxUsec);
      if (!wait_while_running(wait)) return leave_loop();
      return true;
    }
    m_retryUsec = m_settings.handshakeRetryUsec;
    m_sessionCopy = m_sender.sessionID();
    if (m_settings.daemonStyle) {
      KVX_LOG_INFO("established control-client domain socket connection");
    } else {
      printf("established %s domain socket connection\n", m_settings.interfaceName);
      fflush(stdout);
    }
  }

  std::vector<QueuedRequest> taken;
  bool leave = false;
  {
    ScopedLock held(m_state);
    if (m_state.get(held) == AsyncTask::STATE_RUNNING) {
      taken.swap(m_queue);
    } else {
      leave = true;  // requests still queued are freed with the client
    }
  }
  if (leave) return leave_loop();

  for (size_t i = 0; i < taken.size(); ++i) {
    taken[i].request->session = m_sessionCopy;
    if (m_sender.sendMessageRequest(*taken[i].request)) continue;
    // The connection is gone (brenlod restarted): what was not sent goes out,
    // in order, after the next handshake instead of being lost. A request
    // that failed on a fresh connection too is given up.
    size_t resend = i;
    if (++taken[i].failedSends >= kMaxFailedSends) {
      KVX_LOG_WARN("control-client dropping request that could not be sent")
          .add("requestID", taken[i].request->request)
          .add("method", taken[i].request->method);
      delete taken[i].request;
      taken[i].request = nullptr;
      resend = i + 1;
    }
    ScopedLock held(m_state);
    m_queue.insert(m_queue.begin(), taken.begin() + static_cast<long>(resend), taken.end());
    taken.resize(i);
    break;
  }
  for (QueuedRequest& sent : taken) delete sent.request;

  if (hipcontrol_dispatch(this, &m_sender) == -4) {
    KVX_LOG_WARN(m_settings.closedWarning);
    return true;  // the next round connects again at once
  }

  if (!still_running()) return leave_loop();
  wait_for_work();
  return true;
}

// ---------------------------------------------------------------------------
// Messages

void BackgroundControlClient::onMessageRequest(HipControlSender* sender, ControlMessage::MessageRequest& msg) {
  m_requestHandler.onMessageRequest(sender, msg);
}

void BackgroundControlClient::onMessageResponse(HipControlSender*, ControlMessage::MessageResponse& msg) {
  jsObject* payload = msg.data.detach();
  if (payload == nullptr) {
    KVX_LOG_WARN("control-client received response without payload");
    return;
  }
  payload->set_field("requestID", jsString::alloc(msg.request));
  KVX_LOG_DEBUG("control-client received response").add("requestID", msg.request);
  {
    ScopedLock held(m_state);
    m_responses.push_back(payload);
  }
  notify_waiters();
}

// ---------------------------------------------------------------------------
// Synchronous requests

bool BackgroundControlClient::execute(ScopedJson& response, ScopedJson& payload, const char* method) {
  response.clear();
  if (payload.get() == nullptr) return false;

  // The session is filled in by the thread when it sends the request: only
  // that thread reads or writes the sender's session ID.
  ControlMessage::MessageRequest* request = new ControlMessage::MessageRequest;
  m_tagger.next(request->request);
  request->interface = m_settings.interfaceName;
  request->method = method != nullptr ? method : "";
  request->data.take(payload.detach());
  const std::string requestID = request->request;
  {
    ScopedLock held(m_state);
    m_queue.push_back(QueuedRequest{request, 0});
  }
  KVX_LOG_DEBUG("control-client queued request").add("requestID", requestID);
  wake();

  const long long deadline = get_monotonic_time() + kBackgroundRequestTimeoutMs * 1000LL;
  for (;;) {
    // Taken before the look: a response that comes after it ends the wait.
    unsigned long long seen;
    {
      std::lock_guard<std::mutex> hold(m_waitMutex);
      seen = m_waitGeneration;
    }
    bool stopping = false;
    {
      ScopedLock held(m_state);
      for (size_t i = 0; i < m_responses.size(); ++i) {
        jsObject* r = m_responses[i];
        const jsNode* id = r->cased_value("requestID");
        if (id == nullptr || !id->is_string()) {
          m_responses.erase(m_responses.begin() + static_cast<long>(i));
          jsNode::release(r);
          break;
        }
        if (id->as_string()->value() == requestID) {
          m_responses.erase(m_responses.begin() + static_cast<long>(i));
          response.take(r);
          break;
        }
      }
      AsyncTask::STATE s = m_state.get(held);
      stopping = s == AsyncTask::STATE_SHUTTING_DOWN || s == AsyncTask::STATE_COMPLETE;
    }
    if (response.get() != nullptr) {
      KVX_LOG_DEBUG("control-client completed synchronous execution").add("requestID", requestID);
      return true;
    }
    const long long left = deadline - get_monotonic_time();
    if (stopping || left <= 0) {
      KVX_LOG_WARN("control-client abandoning synchronous execution, no response received")
          .add("requestID", requestID);
      return false;
    }
    std::unique_lock<std::mutex> hold(m_waitMutex);
    m_waitCond.wait_for(hold, std::chrono::microseconds(left), [&] { return m_waitGeneration != seen; });
  }
}

void BackgroundControlClient::disconnect(const char* reason) {
  ScopedLock held(m_state);
  free_responses(held);
  AsyncTask::STATE s = m_state.get(held);
  if (s == AsyncTask::STATE_RUNNING || s == AsyncTask::STATE_SHUTTING_DOWN) {
    m_closeReason = reason;
    wake();
  } else {
    // Before startup, and once the thread has left its loop, nothing else
    // uses the sender; holding the lock keeps startup out meanwhile.
    m_sender.close(reason);
  }
}

void BackgroundControlClient::free_queue(ScopedLock&) {
  for (QueuedRequest& queued : m_queue) delete queued.request;
  m_queue.clear();
}

void BackgroundControlClient::free_responses(ScopedLock&) {
  for (jsObject* r : m_responses) jsNode::release(r);
  m_responses.clear();
}
