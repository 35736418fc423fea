// The built-in actors: thread runner, signal manager and shutdown processor.
#include "ServiceActors.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "BasicLog.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_BASICLIB)

namespace {

constexpr int SIGNAL_SLOTS = 32;

struct SignalNameEntry {
  int number;
  const char* name;
};

// The names the actor files use, with this host's numbers. Names this host
// does not have are left out (they are unknown reference names here).
const SignalNameEntry SIGNAL_NAMES[] = {
    {SIGHUP, "SIGHUP"},     {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
    {SIGILL, "SIGILL"},     {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
#ifdef SIGEMT
    {SIGEMT, "SIGEMT"},
#endif
    {SIGFPE, "SIGFPE"},     {SIGKILL, "SIGKILL"},     {SIGBUS, "SIGBUS"},
    {SIGSEGV, "SIGSEGV"},   {SIGSYS, "SIGSYS"},       {SIGPIPE, "SIGPIPE"},
    {SIGALRM, "SIGALRM"},   {SIGTERM, "SIGTERM"},     {SIGURG, "SIGURG"},
    {SIGSTOP, "SIGSTOP"},   {SIGTSTP, "SIGTSTP"},     {SIGCONT, "SIGCONT"},
    {SIGCHLD, "SIGCHLD"},   {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},
    {SIGIO, "SIGIO"},       {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},   {SIGWINCH, "SIGWINCH"},
#ifdef SIGINFO
    {SIGINFO, "SIGINFO"},
#endif
    {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},
};

// Process-wide flags shared by every signal manager: set by the handler,
// cleared by the delivering thread. Lock-free atomics, so the handler may
// touch them.
static_assert(std::atomic<int>::is_always_lock_free, "signal flags must be lock-free");
std::atomic<int> g_signalSeen[SIGNAL_SLOTS];
std::atomic<int> g_anySignalSeen{0};

void clear_signal_flags() {
  for (int i = 0; i < SIGNAL_SLOTS; ++i) g_signalSeen[i].store(0);
  g_anySignalSeen.store(0);
}

extern "C" void kvx_signal_flag_handler(int sig) {
  if (sig < 0 || sig >= SIGNAL_SLOTS) return;
  g_signalSeen[sig].store(1);
  g_anySignalSeen.store(1);
  signal_wake_notify();
}

bool install_signal_handler(int signum) {
  if (signum <= 0 || signum >= SIGNAL_SLOTS) return false;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = kvx_signal_flag_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(signum, &action, nullptr) == 0;
}

}  // namespace

namespace kxsvc {

const char* signal_name(int signum) {
  if (signum <= 0 || signum >= SIGNAL_SLOTS) return "";
  for (const SignalNameEntry& e : SIGNAL_NAMES) {
    if (e.number == signum) return e.name;
  }
  return "";
}

int signal_number(const char* name) {
  if (name == nullptr || name[0] == '\0') return -1;
  for (int n = 1; n < SIGNAL_SLOTS; ++n) {
    if (cased_equals(signal_name(n), name)) return n;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Factory

Actor* ServiceActorFactory::makeActor(ActorContext& ctx) {
  const std::string& cls = ctx.getClass();
  if (cased_equals(cls, "threadrunner")) return new ThreadRunnerActor(ctx);
  if (cased_equals(cls, "signalmanager")) return new SignalManagerActor(ctx);
  if (cased_equals(cls, "signal_shutdown")) return new ShutdownSignalProcessor(ctx);
  return nullptr;
}

void ServiceActorFactory::reportClasses(StringVector& out) {
  out.append("threadrunner");
  out.append("signalmanager");
  out.append("signal_shutdown");
}

ServiceActorFactory& service_actor_factory() {
  static ServiceActorFactory* const factory = new ServiceActorFactory();
  return *factory;
}

// ---------------------------------------------------------------------------
// Thread runner

ThreadRunnerActor::ThreadRunnerActor(ActorContext& ctx)
    : Actor(ctx),
      m_nameBase(ctx.getName()),
      m_thread(),
      m_threadCreated(false),
      m_threadEnded(false) {}

ThreadRunnerActor::~ThreadRunnerActor() {
  if (m_threadCreated) {
    if (pthread_equal(pthread_self(), m_thread)) {
      // Destroyed from one of its own targets: the thread cannot wait for
      // itself.
      pthread_detach(m_thread);
      return;
    }
    {
      ScopedLock lock(taskMutex());
      if (getStateLocked(lock) == STATE_RUNNING) setStateLocked(STATE_SHUTTING_DOWN, lock);
    }
    m_wake.notify();
    pthread_join(m_thread, nullptr);
  }
}

int ThreadRunnerActor::configProperty(const char*, const char*) { return CONFIG_UNKNOWN; }

int ThreadRunnerActor::configReference(const char* name, Actor* actor) {
  if (!cased_equals(name, "target")) return CONFIG_UNKNOWN;
  ThreadReceiver* receiver = nullptr;
  if (actor != nullptr && actor->findInterface<ThreadReceiver>(receiver, "ThreadReceiver")) {
    m_targets.push_back(ThreadRunnerTarget{receiver});
    return CONFIG_ACCEPTED;
  }
  KVX_LOG_WARN("ThreadRunner rejecting ref without correct interface")
      .add("target-item", actor != nullptr ? actor->getContext().getName() : std::string())
      .add("required", "ThreadReceiver");
  return CONFIG_REJECTED;
}

ActorInterface* ThreadRunnerActor::findInterface(const KXSTR&) { return nullptr; }

bool ThreadRunnerActor::implAsyncStartup(ScopedLock&) {
  if (m_threadCreated) return false;
  m_threadEnded = false;
  // Joinable, so that completion can wait for the thread's very end.
  if (pthread_create(&m_thread, nullptr, &ThreadRunnerActor::threadproc, this) != 0) {
    return false;
  }
  m_threadCreated = true;
  return true;
}

void ThreadRunnerActor::implAsyncShutdown(ScopedLock&) {
  KVX_LOG_INFO("ThreadRunnerActor::implAsyncShutdown");
  m_wake.notify();
}

void ThreadRunnerActor::implAsyncCheckComplete(ScopedLock& lock) {
  KVX_LOG_INFO("ThreadRunnerActor::checkComplete").addInt("state", getStateLocked(lock));
  if (!m_threadEnded) return;
  if (m_threadCreated) {
    // The thread has left everything but its own return; this wait is short.
    pthread_join(m_thread, nullptr);
    m_threadCreated = false;
  }
  setStateLocked(STATE_COMPLETE, lock);
}

void* ThreadRunnerActor::threadproc(void* arg) {
  static_cast<ThreadRunnerActor*>(arg)->run();
  return nullptr;
}

bool ThreadRunnerActor::isRunning() {
  ScopedLock lock(taskMutex());
  return getStateLocked(lock) == STATE_RUNNING;
}

void ThreadRunnerActor::run() {
  // The start-up still holds the task's mutex, so this first read sees the
  // task running, unless it was shut down before the thread got here.
  if (isRunning()) {
    std::string threadName = "ThreadRunner: " + m_nameBase;
    thread_setname(threadName.c_str());
    KVX_LOG_INFO("running new thread").add("name", threadName);
    for (ThreadRunnerTarget& t : m_targets) t.receiver->threadStarted();
    std::vector<long long> lastTick(m_targets.size(), get_monotonic_time());
    while (isRunning()) waitAndTick(lastTick);
    KVX_LOG_INFO("ThreadRunner actor exiting its loop").add("name", m_nameBase);
    for (ThreadRunnerTarget& t : m_targets) t.receiver->threadStopped();
  }
  KVX_LOG_INFO("ThreadRunner exiting its threadproc");
  // Last touch of the actor: from here on the next completion check may join
  // this thread and report the runner complete.
  ScopedLock lock(taskMutex());
  m_threadEnded = true;
  notifyStateChange();
}

void ThreadRunnerActor::waitAndTick(std::vector<long long>& lastTick) {
  const size_t count = m_targets.size();
  m_fds.clear();
  m_owners.clear();
  if (m_wake.fd() >= 0) {
    m_fds.push_back(pollfd{m_wake.fd(), POLLIN, 0});
    m_owners.push_back(count);
  }
  long long next = ThreadReceiver::THREAD_TICK_NEVER;
  std::vector<long long> due(count);
  for (size_t i = 0; i < count; ++i) {
    due[i] = m_targets[i].receiver->threadNextTick(lastTick[i]);
    if (due[i] < next) next = due[i];
    const size_t from = m_fds.size();
    m_targets[i].receiver->threadWatch(m_fds);
    for (size_t k = from; k < m_fds.size(); ++k) {
      m_fds[k].revents = 0;
      m_owners.push_back(i);
    }
  }
  // Without a wake-up descriptor a shutdown is noticed at the plain cadence.
  if (m_wake.fd() < 0 && next - get_monotonic_time() > TICK_NAP_USEC) next = get_monotonic_time() + TICK_NAP_USEC;

  int timeoutMs = -1;
  if (next != ThreadReceiver::THREAD_TICK_NEVER) {
    const long long left = next - get_monotonic_time();
    timeoutMs = left <= 0 ? 0 : static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX));
  }
  int ready = 0;
  if (timeoutMs != 0) {
    ready = poll(m_fds.data(), static_cast<nfds_t>(m_fds.size()), timeoutMs);
    if (ready < 0) ready = 0;  // a signal: the loop looks again
  }
  if (!isRunning()) return;

  std::vector<bool> woken(count, false);
  if (ready > 0) {
    for (size_t k = 0; k < m_fds.size(); ++k) {
      if (m_fds[k].revents == 0) continue;
      if (m_owners[k] < count) {
        woken[m_owners[k]] = true;
      } else {
        m_wake.drain();
      }
    }
  }
  const long long now = get_monotonic_time();
  for (size_t i = 0; i < count; ++i) {
    if (!woken[i] && due[i] > now) continue;
    lastTick[i] = now;
    m_targets[i].receiver->threadIncrement();
  }
}

// ---------------------------------------------------------------------------
// Signal manager

SignalManagerActor::SignalManagerActor(ActorContext& ctx) : Actor(ctx) { clear_signal_flags(); }

SignalManagerActor::~SignalManagerActor() {}

int SignalManagerActor::configProperty(const char*, const char*) { return CONFIG_UNKNOWN; }

int SignalManagerActor::configReference(const char* name, Actor* actor) {
  int signum = signal_number(name);
  if (signum < 0) return CONFIG_UNKNOWN;
  SignalReceiver* receiver = nullptr;
  if (actor == nullptr || !actor->findInterface<SignalReceiver>(receiver, "SignalReceiver")) {
    return CONFIG_REJECTED;
  }
  m_handlers.push_back(Handler{signum, receiver});
  return CONFIG_ACCEPTED;
}

ActorInterface* SignalManagerActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, "ThreadReceiver")) {
    return static_cast<ActorInterface*>(static_cast<ThreadReceiver*>(this));
  }
  return nullptr;
}

void SignalManagerActor::injectHandler(int signum, SignalReceiver* receiver) {
  if (receiver == nullptr) return;
  m_handlers.push_back(Handler{signum, receiver});
}

bool SignalManagerActor::implAsyncStartup(ScopedLock&) {
  clear_signal_flags();
  // Made before any handler can want it.
  signal_wake_fd();
  bool reapAtFirstTick = false;
  for (const Handler& h : m_handlers) {
    KVX_LOG_INFO("SignalManager registered to catch a signal").add("signame", signal_name(h.signum));
    if (!install_signal_handler(h.signum)) {
      KVX_LOG_ERROR("failed to register signal handler").add("signame", signal_name(h.signum));
    } else if (h.signum == SIGCHLD) {
      reapAtFirstTick = true;
    }
  }
  if (reapAtFirstTick) {
    // A child that ended before the handler was in place left no flag; the
    // first tick reaps it too.
    g_signalSeen[SIGCHLD].store(1);
    g_anySignalSeen.store(1);
  }
  return true;
}

void SignalManagerActor::decodeWaitStatus(int status, int& exitcode, int& signal) {
  if (WIFEXITED(status)) {
    exitcode = WEXITSTATUS(status);
    signal = 0;
  } else if (WIFSIGNALED(status)) {
    exitcode = 0;
    signal = WTERMSIG(status);
  } else if (WIFSTOPPED(status)) {
    exitcode = 0;
    signal = WSTOPSIG(status);
  } else if (WIFCONTINUED(status)) {
    exitcode = 255;
    signal = 0;
  } else {
    exitcode = 0;
    signal = 0;
  }
}

void SignalManagerActor::reapChildren() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) break;
    int exitcode = 0;
    int sig = 0;
    decodeWaitStatus(status, exitcode, sig);
    // A child started for a user's request: what its end makes the daemon
    // write is that user's.
    BasicLog::OnBehalfOf onBehalf(BasicLog::take_child_charge(pid));
    KVX_LOG_INFO("SignalManager received SIGCHLD")
        .addInt("pid", pid)
        .addInt("exitcode", sig > 0 ? -sig : exitcode);
    for (const Handler& h : m_handlers) {
      if (h.signum == SIGCHLD) h.receiver->onSIGCHLD(static_cast<int>(pid), exitcode, sig);
    }
  }
}

long long SignalManagerActor::threadNextTick(long long lastTick) {
  if (g_anySignalSeen.load() == 1) return 0;
  // Without the wake-up descriptor the flags are looked at on the cadence.
  return signal_wake_fd() >= 0 ? ThreadReceiver::THREAD_TICK_NEVER : lastTick + ThreadReceiver::THREAD_TICK_USEC;
}

void SignalManagerActor::threadWatch(std::vector<pollfd>& out) {
  int fd = signal_wake_fd();
  if (fd >= 0) out.push_back(pollfd{fd, POLLIN, 0});
}

int SignalManagerActor::threadIncrement() {
  // Drained before the flags are read: a signal flagged after this leaves
  // the descriptor readable for the next wait.
  signal_wake_drain();
  if (g_anySignalSeen.exchange(0) != 1) return TICK_RESULT;
  for (int s = 0; s < SIGNAL_SLOTS; ++s) {
    // Cleared before delivery: a signal arriving meanwhile flags it again and
    // is delivered at a later tick instead of being lost.
    if (g_signalSeen[s].exchange(0) == 0) continue;
    if (s == SIGCHLD) {
      reapChildren();
      continue;
    }
    const char* name = signal_name(s);
    KVX_LOG_INFO("SignalManager received a signal").add("signame", name);
    for (const Handler& h : m_handlers) {
      if (h.signum == s) h.receiver->receiveSignal(s, name);
    }
  }
  return TICK_RESULT;
}

// ---------------------------------------------------------------------------
// Shutdown processor

ShutdownSignalProcessor::ShutdownSignalProcessor(ActorContext& ctx) : Actor(ctx) {}

int ShutdownSignalProcessor::configProperty(const char*, const char*) { return CONFIG_UNKNOWN; }

int ShutdownSignalProcessor::configReference(const char*, Actor*) { return CONFIG_UNKNOWN; }

ActorInterface* ShutdownSignalProcessor::findInterface(const KXSTR& name) {
  if (cased_equals(name, "SignalReceiver")) {
    return static_cast<ActorInterface*>(static_cast<SignalReceiver*>(this));
  }
  return nullptr;
}

bool ShutdownSignalProcessor::implAsyncStartup(ScopedLock&) { return true; }

void ShutdownSignalProcessor::implAsyncShutdown(ScopedLock&) {}

void ShutdownSignalProcessor::receiveSignal(int signum, const char*) {
  KVX_LOG_INFO("ShutdownSignalProcessor processing a signal").addInt("signum", signum);
  if (signum == SIGINT || signum == SIGTERM) {
    KVX_LOG_INFO("received signal, beginning shutdown now");
    getContext().requestShutdown();
  } else if (signum == SIGPIPE) {
    puts("ignoring SIGPIPE, failed write");
    // Programs end with _exit, which would drop the buffered line.
    fflush(stdout);
  }
}

}  // namespace kxsvc
