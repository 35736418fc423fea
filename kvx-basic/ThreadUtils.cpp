// Threads, tasks, queues, signals and processes.
#include "ThreadUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "BasicLog.h"
#include "TimeUtils.h"

// Runs background work, carries signals out of handlers and stops other processes, using pthreads,
// eventfd and /proc. Starting or shutting down an AsyncTask raises one process-wide generation
// counter, on which waiters for any task sleep. A signal goes from the handler through atomic
// flags and a wake descriptor to checkSignals, which delivers it outside signal context. The
// pointer queue does no locking itself and takes the caller's ScopedLock as proof that the lock is
// held. Stopping by name goes from get_processes to shutdown_process, which sends SIGTERM first
// and SIGKILL only after a grace period.
KVX_LOG_SOURCE(BasicLog::LOGGERNAME_BASICLIB)

// ---------------------------------------------------------------------------
// Waiting and sleeping

namespace {
constexpr long long WAIT_POLL_USEC = 10000;
}

// Polls p about every 10 ms; false comes only after a check that followed the last nap. With a
// timeout of 25000 the checks fall near 0, 10, 20 and 30 ms, so the wait can overrun by about one
// poll step. Even a timeout of 0 can nap once.
bool waitUntil(const Predicate0& p, long long timeout_usec) {
  if (p.predicate0()) return true;
  long long start = get_monotonic_time();
  if (p.predicate0()) return true;
  // The cap keeps start + timeout_usec inside the signed 64-bit range, so a caller may pass a huge
  // value to mean "practically forever".
  if (timeout_usec > (1LL << 62)) timeout_usec = 1LL << 62;
  long long deadline = start + timeout_usec;
  for (;;) {
    long long now = get_monotonic_time();
    if (now < start) {
      // The clock went back: count the timeout from here.
      start = now;
      deadline = now + timeout_usec;
    } else {
      if (now > deadline) return false;
      thread_nap(WAIT_POLL_USEC);
    }
    if (p.predicate0()) return true;
  }
}

// Sleeps once for usec; 0 or less returns at once. For 1500000 it asks for 1 s and 500000000 ns,
// but 7250000 gives only 7 s, so callers that need the full time use thread_sleep.
void thread_nap(long long usec) {
  if (usec <= 0) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(usec / 1000000);
  // Long naps only count whole seconds.
  ts.tv_nsec = usec > 4999999 ? 0 : static_cast<long>((usec % 1000000) * 1000);
  // errno is put back afterwards, so a nap between a failed call and its error report does not
  // change what is reported.
  int saved = errno;
  // nanosleep writes the unslept rest back into ts, so a signal only interrupts the nap and the
  // next round continues with what is left.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  errno = saved;
}

// Sleeps the full time by repeating thread_nap against a fixed end: 7250000 becomes a 7 s nap,
// then one of about 250000 usec. Unlike thread_nap, 0 and negative values still sleep, for 1000
// ns.
void thread_sleep(long long usec) {
  if (usec <= 1) {
    struct timespec ts = {0, 1000};
    int saved = errno;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    errno = saved;
    return;
  }
  long long end = get_monotonic_time() + usec;
  for (;;) {
    long long left = end - get_monotonic_time();
    // Less than 5 usec left counts as done, as another system call would take about as long as the
    // rest.
    if (left < 5) break;
    thread_nap(left);
  }
}

namespace {
// Full name of this thread; the kernel keeps only 15 bytes.
thread_local std::string t_threadName;
// Tells a name set through thread_setname from none, so thread_getname knows when to ask the
// kernel instead.
thread_local bool t_threadNamed = false;
constexpr size_t KERNEL_THREAD_NAME_MAX = 15;
}  // namespace

// Names the calling thread only. The full text stays in thread-local storage for thread_getname,
// while the kernel gets a cut copy: "kvx-worker-pool-7" becomes "kvx-worker-pool". The cut is
// needed because pthread_setname_np rejects a longer name outright instead of shortening it.
void thread_setname(const char* name) {
  const char* full = (name != nullptr && *name != '\0') ? name : "<anonymous thread>";
  t_threadName = full;
  t_threadNamed = true;
  char shortname[KERNEL_THREAD_NAME_MAX + 1];
  size_t n = strnlen(full, KERNEL_THREAD_NAME_MAX);
  memcpy(shortname, full, n);
  shortname[n] = '\0';
  pthread_setname_np(pthread_self(), shortname);
}

void thread_getname(std::string& out) {
  if (t_threadNamed) {
    out = t_threadName;
    return;
  }
  char buf[300];
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) {
    out = "<error in pthread_getname>";
    return;
  }
  out = buf;
}

// ---------------------------------------------------------------------------
// AsyncTask

namespace {
// The waiters on task state changes. Never destroyed: tasks may change
// state while the process ends.
struct StateChanges {
  std::mutex mutex;  // a leaf lock: nothing else is taken while it is held
  std::condition_variable changed;
  // Raised once per notification; waiters compare it with the value they saw earlier, so a change
  // made before they sleep is not lost.
  unsigned long long generation = 0;
};
StateChanges& state_changes() {
  static StateChanges* const changes = new StateChanges();
  return *changes;
}
}  // namespace

// Read this before looking at task states, then pass it to waitStateChange. If it gave 7 and a
// task changes during the look, the counter is 8 and the wait returns at once.
unsigned long long AsyncTask::stateGeneration() {
  StateChanges& c = state_changes();
  std::lock_guard<std::mutex> hold(c.mutex);
  return c.generation;
}

// Returns when the generation differs from seen or the time is up, without telling which, so the
// caller must look at its tasks again. The counter is shared by all tasks, so a change in an
// unrelated one also ends the wait.
void AsyncTask::waitStateChange(unsigned long long seen, long long timeout_usec) {
  if (timeout_usec <= 0) return;
  // About 12.7 days; the cap keeps the deadline from overflowing the clock's representation.
  if (timeout_usec > (1LL << 40)) timeout_usec = 1LL << 40;
  StateChanges& c = state_changes();
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_usec);
  std::unique_lock<std::mutex> hold(c.mutex);
  c.changed.wait_until(hold, until, [&] { return c.generation != seen; });
}

void AsyncTask::notifyStateChange() {
  StateChanges& c = state_changes();
  {
    // Raising the counter under the mutex closes the gap between a waiter's test of the generation
    // and its going to sleep; without it the notification could fall in between and be missed.
    std::lock_guard<std::mutex> hold(c.mutex);
    ++c.generation;
  }
  c.changed.notify_all();
}

AsyncTask::AsyncTask(const KXSTR& name) : m_state(STATE_CREATED), m_taskName(name.str()) {}

AsyncTask::~AsyncTask() {
  ScopedLock hold(m_taskMutex);
  if (m_state != STATE_FAILED) m_state = STATE_COMPLETE;
}

// Only a task in STATE_CREATED can start; a call in any other state marks it failed and returns
// false. The hook runs with the task mutex held, so other threads calling getState or
// asyncIsComplete block until it returns.
bool AsyncTask::asyncStartup() {
  KVX_LOG_INFO("AsyncTask starting up").add("task", m_taskName);
  ScopedLock hold(m_taskMutex);
  if (m_state != STATE_CREATED) {
    m_state = STATE_FAILED;
    notifyStateChange();
    return false;
  }
  const bool started = implAsyncStartup(hold);
  m_state = started ? STATE_RUNNING : STATE_FAILED;
  notifyStateChange();
  return started;
}

// Only begins the shutdown; completion is found later by asyncIsComplete. A task that was never
// started has nothing to stop and goes straight to complete, without a call to the hook.
void AsyncTask::asyncShutdown() {
  KVX_LOG_INFO("AsyncTask beginning shutdown").add("task", m_taskName);
  ScopedLock hold(m_taskMutex);
  if (m_state == STATE_RUNNING) {
    m_state = STATE_SHUTTING_DOWN;
    implAsyncShutdown(hold);
  } else if (m_state == STATE_CREATED) {
    m_state = STATE_COMPLETE;
  }
  notifyStateChange();
}

bool AsyncTask::asyncIsComplete() {
  ScopedLock hold(m_taskMutex);
  // The hook is polled only during shutdown, and m_state is read after it, so a change the hook
  // makes shows in this same call.
  if (m_state == STATE_SHUTTING_DOWN) implAsyncCheckComplete(hold);
  return m_state == STATE_COMPLETE || m_state == STATE_FAILED;
}

AsyncTask::STATE AsyncTask::getState() {
  ScopedLock hold(m_taskMutex);
  return m_state;
}

// ---------------------------------------------------------------------------
// DetachedThread

DetachedThread::DetachedThread(DetachedThreadTarget& target)
    : m_state(RUN_STARTING), m_target(target), m_started(false), m_threadGone(false) {}

// Blocks until the thread has let go of this object, with no overall limit: a step() that does not
// return holds the destructor up. The 1 s waits are simply repeated.
DetachedThread::~DetachedThread() {
  if (!m_started) return;
  shutdown();
  // The thread refers to this object until its very last action, which can
  // come after the state became done (a stop before the thread ran).
  AtomicEqualityTestPredicate<bool> gone(m_threadGone, true);
  while (!waitUntil(gone, 1000000)) {
  }
}

// Works once per object: m_started stays set after success, so a finished thread cannot be started
// again. After a failed pthread_create it stays false and the destructor has nothing to wait for.
bool DetachedThread::startup() {
  if (m_started) return false;
  m_state.set(RUN_STARTING);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &DetachedThread::threadproc, this) != 0) {
    KVX_LOG_ERROR("failed to create thread").addErrno();
    return false;
  }
  pthread_detach(thread);
  m_started = true;
  return true;
}

void* DetachedThread::threadproc(void* arg) {
  DetachedThread* self = static_cast<DetachedThread*>(arg);
  bool run;
  {
    // A shutdown before the thread got going has already made it done.
    ScopedLock hold(self->m_state);
    // Test and change happen under one lock, so a concurrent shutdown() comes either before, and
    // step() is never called, or after, and it finds RUN_RUNNING and can ask for a stop.
    run = self->m_state.get(hold) == RUN_STARTING;
    if (run) self->m_state.set(RUN_RUNNING, hold);
  }
  if (run) {
    // The state is looked at only between steps, so a stop request takes effect once the current
    // step() returns.
    while (self->m_state.get() == RUN_RUNNING && self->m_target.step()) {
    }
    self->m_state.set(RUN_DONE);
  }
  // Last access to self: the owner may be destroyed right after this.
  self->m_threadGone.set(true);
  return nullptr;
}

// Requests a stop and returns without waiting. A running thread is moved to stopping and sets done
// itself; one still starting is marked done here, as threadproc will then skip its loop. Follow
// with waitDone to wait for the end.
void DetachedThread::shutdown() {
  ScopedLock hold(m_state);
  RunState s = m_state.get(hold);
  if (s == RUN_RUNNING) {
    m_state.set(RUN_STOPPING, hold);
  } else if (s == RUN_STARTING) {
    m_state.set(RUN_DONE, hold);
  }
}

// Looks every half second, so the result can come up to about 0.5 s late. True means the work is
// over, not that the thread has made its last access to this object; the destructor waits for
// that.
bool DetachedThread::waitDone(int seconds) {
  long long start = get_monotonic_time();
  for (;;) {
    if (m_state.get() == RUN_DONE) return true;
    // The cast makes the product 64-bit; 3000 seconds in microseconds would already exceed an int.
    if (get_monotonic_time() - start > static_cast<long long>(seconds) * 1000000) return false;
    thread_nap(500000);
  }
}

// ---------------------------------------------------------------------------
// SignalManager

namespace {
// Both bits share one int per signal: the first records that the handler is in place, the second
// that a signal awaits delivery. Atomic or/and operations change one without disturbing the other.
constexpr int SIGNAL_INSTALLED = 1;
constexpr int SIGNAL_SEEN = 2;
constexpr int SIGNAL_SLOTS = 32;

// Process-wide flags, touched by the handler; lock-free atomics are safe to
// use in signal context.
std::atomic<int> g_signalFlags[SIGNAL_SLOTS];
std::atomic<int> g_anySignalSeen{0};
std::atomic<SignalManager*> g_SignalManager{nullptr};
static_assert(std::atomic<int>::is_always_lock_free, "signal flags must be lock-free");
static_assert(std::atomic<SignalManager*>::is_always_lock_free, "instance must be lock-free");

extern "C" void kvx_signal_handler(int sig) {
  if (sig < 0 || sig >= SIGNAL_SLOTS) return;
  // Without a live SignalManager the signal is dropped, since the handler stays installed after
  // the manager is gone.
  if (g_SignalManager.load() == nullptr) return;
  // The order matters: per-signal flag, then summary flag, then wake-up. checkSignals goes the
  // opposite way, so whatever it sees first already has its details behind it.
  g_signalFlags[sig].fetch_or(SIGNAL_SEEN);
  g_anySignalSeen.store(1);
  signal_wake_notify();
}

// The descriptor of signal_wake_fd; read by handlers, so lock-free.
std::atomic<int> g_signalWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the wake descriptor must be lock-free");
}  // namespace

// Creates the descriptor on first use and returns the same one from then on, or -1 on failure. If
// two threads race, the loser closes its own and returns the winner's, which
// compare_exchange_strong has stored in expected.
int signal_wake_fd() {
  int fd = g_signalWakeFd.load();
  if (fd >= 0) return fd;
  int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;
  int expected = -1;
  if (!g_signalWakeFd.compare_exchange_strong(expected, made)) {
    close(made);  // another thread was first
    return expected;
  }
  return made;
}

void signal_wake_notify() { WakeupEvent::notify(g_signalWakeFd.load()); }

void signal_wake_drain() { WakeupEvent::drain(g_signalWakeFd.load()); }

WakeupEvent::WakeupEvent() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeupEvent::~WakeupEvent() {
  if (m_fd >= 0) close(m_fd);
}

// Adds 1 to the eventfd counter, which makes fd readable for a poller. It runs inside signal
// handlers, so errno is restored for the interrupted code. The write result can be ignored: a full
// counter refuses the write, but is readable already.
void WakeupEvent::notify(int fd) {
  if (fd < 0) return;
  int saved = errno;
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
  errno = saved;
}

void WakeupEvent::drain(int fd) {
  if (fd < 0) return;
  int saved = errno;
  uint64_t value;
  // One read returns the whole counter and resets it, so many notifications collapse into one
  // wake-up. The next read fails because the descriptor is non-blocking, which ends the loop; a
  // blocking descriptor would hang here.
  while (read(fd, &value, sizeof value) > 0) {
  }
  errno = saved;
}

SignalManager::SignalManager() {
  // Drops signals seen before this manager existed but keeps the installed bits, as the handlers
  // belong to the process and outlive a manager.
  for (auto& f : g_signalFlags) f.fetch_and(~SIGNAL_SEEN);
  g_anySignalSeen.store(0);
  g_SignalManager.store(this);
}

SignalManager::~SignalManager() {
  SignalManager* self = this;
  // Clears the pointer only if it still names this object, so destroying an older manager does not
  // unregister a newer one. The exchange may overwrite its first argument, hence the local copy.
  g_SignalManager.compare_exchange_strong(self, nullptr);
}

// Accepts 0 to 31 only, so real-time signals are refused. Repeating a call for an installed signal
// returns true without touching the handler.
bool SignalManager::catchSignal(int sig) {
  if (sig < 0 || sig >= SIGNAL_SLOTS) return false;
  if (g_signalFlags[sig].load() & SIGNAL_INSTALLED) return true;
  // The descriptor must exist before the handler can run, because the handler only reads it and
  // does not create it.
  signal_wake_fd();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = kvx_signal_handler;
  sigemptyset(&sa.sa_mask);
  // Lets many interrupted system calls resume instead of failing with EINTR, so a waiting loop
  // should watch the wake descriptor to notice signals.
  sa.sa_flags = SA_RESTART;
  if (sigaction(sig, &sa, nullptr) != 0) {
    KVX_LOG_ERROR("failed to register signal handler").addInt("signum", sig).addErrno();
    return false;
  }
  g_signalFlags[sig].fetch_or(SIGNAL_INSTALLED);
  return true;
}

void SignalManager::checkSignals() {
  // Each flag is taken before its delivery, so a signal arriving meanwhile
  // sets it again and is delivered by the next check.
  signal_wake_drain();
  if (g_anySignalSeen.exchange(0) == 0) return;
  for (int sig = 0; sig < SIGNAL_SLOTS; ++sig) {
    // A signal that arrived several times since the last check is delivered once, and pending
    // signals go out in ascending number, not in order of arrival.
    if (g_signalFlags[sig].fetch_and(~SIGNAL_SEEN) & SIGNAL_SEEN) handleSignal(sig);
  }
}

// ---------------------------------------------------------------------------
// SimplePointerQueue

SimplePointerQueue::SimplePointerQueue() : m_first(nullptr), m_last(nullptr), m_spare(nullptr) {}

// Frees the blocks only; pointers still queued are not deleted and remain the caller's concern.
SimplePointerQueue::~SimplePointerQueue() {
  Block* b = m_first;
  while (b != nullptr) {
    Block* next = b->next;
    delete b;
    b = next;
  }
  delete m_spare;
}

// Hands out the spare block if there is one, which saves an allocation when the queue keeps
// filling and draining. Old slot contents may remain; only start and count say which slots are
// valid.
SimplePointerQueue::Block* SimplePointerQueue::take_block() {
  Block* b = m_spare;
  if (b != nullptr) {
    m_spare = nullptr;
  } else {
    b = new (std::nothrow) Block;
    if (b == nullptr) return nullptr;
  }
  b->start = 0;
  b->count = 0;
  b->next = nullptr;
  return b;
}

// Adds at the tail; false for NULL, which extract uses to mean "empty", or when no block can be
// allocated. In either case the queue is unchanged.
bool SimplePointerQueue::insert(void* p, ScopedLock&) {
  if (p == nullptr) return false;
  if (m_last != nullptr) {
    // A drained tail is rewound to slot 0, so a queue that is emptied between inserts stays within
    // one block.
    if (m_last->count == 0) {
      m_last->start = 0;
      m_last->count = 1;
      m_last->slots[0] = p;
      return true;
    }
    // Slots freed at the front are not reused while the block holds data: in a block of 4 with
    // start 3 and count 1 the tail is full, and a new block follows.
    if (m_last->start + m_last->count < BLOCK_SLOTS) {
      m_last->slots[m_last->start + m_last->count] = p;
      m_last->count += 1;
      return true;
    }
    Block* b = take_block();
    if (b == nullptr) return false;
    b->slots[0] = p;
    b->count = 1;
    m_last->next = b;
    m_last = b;
    return true;
  }
  if (m_first != nullptr) {
    invokeAssertFailure(__FILE__, __LINE__, "internal linked-list error");
    return false;
  }
  Block* b = take_block();
  if (b == nullptr) return false;
  b->slots[0] = p;
  b->count = 1;
  m_first = b;
  m_last = b;
  return true;
}

// Takes the oldest pointer, or returns NULL when empty. A drained block stays linked until the
// next call reaches it, then becomes the spare or is deleted.
void* SimplePointerQueue::extract(ScopedLock&) {
  while (m_first != nullptr) {
    Block* b = m_first;
    if (b->count > 0) {
      void* p = b->slots[b->start];
      b->slots[b->start] = nullptr;
      b->start += 1;
      b->count -= 1;
      return p;
    }
    m_first = b->next;
    if (m_spare == nullptr) {
      m_spare = b;
    } else {
      delete b;
    }
  }
  // All blocks are unlinked by now, so m_last must be reset too; otherwise insert would write into
  // a block that is spare or deleted.
  m_last = nullptr;
  return nullptr;
}

bool SimplePointerQueue::has_data(ScopedLock&) {
  for (Block* b = m_first; b != nullptr; b = b->next) {
    if (b->count > 0) return true;
  }
  return false;
}

// Moves pointers in and clears their slots; NULL entries are skipped but counted. On a failed
// insert it returns that index, and the caller still owns the items from there on. {a, NULL, b}
// gives 3 when all fits.
int SimplePointerQueue::bulk_insert(void** items, int n, ScopedLock& lock) {
  for (int i = 0; i < n; ++i) {
    if (items[i] == nullptr) continue;
    if (!insert(items[i], lock)) return i;
    items[i] = nullptr;
  }
  return n < 0 ? 0 : n;
}

// The result is n, not the number of pointers found: with two queued and n of 4, items becomes a,
// b, NULL, NULL and 4 is returned. Callers must test the entries.
int SimplePointerQueue::bulk_extract(void** items, int n, ScopedLock& lock) {
  for (int i = 0; i < n; ++i) items[i] = extract(lock);
  return n < 0 ? 0 : n;
}

int SimplePointerQueue::block_count(ScopedLock&) const {
  int n = 0;
  for (Block* b = m_first; b != nullptr; b = b->next) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Processes

namespace ProcessUtils {

namespace {

constexpr long long TERM_GRACE_USEC = 10000000;  // SIGKILL after this
constexpr long long STOP_LIMIT_USEC = 15000000;  // give up after this
constexpr long long STOP_POLL_USEC = 100000;
constexpr size_t PROC_FILE_MAX = 64 * 1024;

// Reads at most max bytes of a /proc file; false when it cannot be opened.
bool read_proc_file(const std::string& path, std::string& out, size_t max) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // An interrupted read is retried; any other error ends the text like end of file, and what was
    // read so far is kept.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= max) break;
  }
  close(fd);
  return true;
}

std::string proc_path(int pid, const char* leaf) {
  std::string p = "/proc/";
  p += std::to_string(pid);
  p += "/";
  p += leaf;
  return p;
}

// State letter and effective uid from /proc/P/status; false when the process
// is gone or the file has neither.
bool read_status(int pid, char& state, int& euid) {
  std::string text;
  if (!read_proc_file(proc_path(pid, "status"), text, PROC_FILE_MAX)) return false;
  bool haveState = false, haveUid = false;
  size_t pos = 0;
  while (pos < text.size() && !(haveState && haveUid)) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const char* line = text.c_str() + pos;
    if (strncmp(line, "State:", 6) == 0) {
      const char* q = line + 6;
      while (*q == ' ' || *q == '\t') ++q;
      if (*q != '\n' && *q != '\0') {
        state = *q;
        haveState = true;
      }
    } else if (strncmp(line, "Uid:", 4) == 0) {
      // real, effective, saved, filesystem
      char* end = nullptr;
      // The first call only steps over the real uid. For "Uid: 1000 0 0 0" the second call,
      // starting at end, yields the effective uid 0.
      strtol(line + 4, &end, 10);
      long e = strtol(end, &end, 10);
      euid = static_cast<int>(e);
      haveUid = true;
    }
    pos = eol + 1;
  }
  return haveState && haveUid;
}

// A zombie keeps its /proc entry and its pid until its parent reaps it, so it must count as dead
// or waiting for its end could run into the time limit.
bool is_dead_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Name of a process: basename of its executable, else of its argv[0].
bool process_name(int pid, std::string& name) {
  char buf[4096];
  // readlink adds no NUL, so the name is built from the returned length. It fails for processes
  // this user may not inspect, and the command line is tried instead.
  ssize_t n = readlink(proc_path(pid, "exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    static const char kDeleted[] = " (deleted)";
    const size_t dl = sizeof kDeleted - 1;
    // Linux adds this suffix when the executable was unlinked while running: "/opt/kvx/tool
    // (deleted)" must still give "tool" to match by name.
    if (target.size() > dl && target.compare(target.size() - dl, dl, kDeleted) == 0) {
      target.resize(target.size() - dl);
    }
    name = base_name(target);
    if (!name.empty()) return true;
  }
  std::string cmdline;
  if (!read_proc_file(proc_path(pid, "cmdline"), cmdline, PROC_FILE_MAX)) return false;
  std::string argv0(cmdline.c_str());  // up to the first NUL
  name = base_name(argv0);
  return !name.empty();
}

// Positive decimal pid from a /proc entry name, else 0.
int pid_from_entry(const char* s) {
  if (*s == '\0') return 0;
  long v = 0;
  for (const char* q = s; *q != '\0'; ++q) {
    if (*q < '0' || *q > '9') return 0;
    v = v * 10 + (*q - '0');
    // Checked after each digit, so an overlong number is refused before v can overflow a 64-bit
    // long. Names such as "self" already gave 0 above.
    if (v > 0x7fffffffL) return 0;
  }
  return static_cast<int>(v);
}

}  // namespace

// Appends to out only on success, and the caller then owns the entries and frees them with
// clear_processes. The match is on the whole, case-sensitive name; a missing name succeeds with
// nothing added.
bool get_processes(std::vector<BasicProcessInfo*>& out, const char* name) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) {
    KVX_LOG_ERROR("failed to read the process table").add("path", "/proc").addErrno();
    return false;
  }
  if (name == nullptr || *name == '\0') {
    closedir(dir);
    return true;
  }
  std::vector<BasicProcessInfo*> found;
  bool ok = true;
  while (struct dirent* ent = readdir(dir)) {
    int pid = pid_from_entry(ent->d_name);
    if (pid <= 0) continue;
    std::string pname;
    if (!process_name(pid, pname) || pname != name) continue;
    char state = '?';
    int euid = -1;
    // Vanished meanwhile, or a zombie: not a running process.
    if (!read_status(pid, state, euid) || is_dead_state(state)) continue;
    BasicProcessInfo* info = new (std::nothrow) BasicProcessInfo;
    if (info == nullptr) {
      ok = false;
      break;
    }
    info->pid = pid;
    info->uid = euid;
    info->name = pname;
    found.push_back(info);
  }
  closedir(dir);
  if (!ok) {
    clear_processes(found);
    return false;
  }
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

void clear_processes(std::vector<BasicProcessInfo*>& list) { clear_vector(list); }

// Only ESRCH proves that the pid is unused; with any other result the status file decides, as it
// alone shows a zombie.
bool process_is_running(int pid) {
  if (pid <= 0) return false;
  if (getpgid(pid) < 0 && errno == ESRCH) return false;
  char state = '?';
  int euid = -1;
  if (read_status(pid, state, euid)) return !is_dead_state(state);
  // No status to read: gone, unless the process table is not visible at all.
  return access("/proc/self/status", R_OK) != 0 && getpgid(pid) >= 0;
}

namespace {
// Sends sig; true when sent or the process is already gone (*gone set).
bool send_signal(int pid, int sig, bool& gone) {
  gone = false;
  if (kill(pid, sig) == 0) return true;
  if (errno == ESRCH) {
    gone = true;
    return true;
  }
  KVX_LOG_WARN("failed to signal process").addInt("pid", pid).addInt("signal", sig).addErrno();
  return false;
}
}  // namespace

// Returns true once the process is gone or a zombie, and false if it cannot be signalled or
// outlives both limits. It blocks the caller for about 15 s at worst.
bool shutdown_process(int pid) {
  // kill gives 0 and negative numbers a group meaning, -1 even nearly every process, so they must
  // not reach it.
  if (pid <= 0) {
    KVX_LOG_WARN("refusing to signal an invalid process id").addInt("pid", pid);
    return false;
  }
  bool gone = false;
  if (!send_signal(pid, SIGTERM, gone)) return false;
  if (gone) return true;
  long long start = get_monotonic_time();
  // A short first nap lets a process that exits quickly be noticed without waiting a full 100 ms
  // poll.
  thread_nap(5000);
  while (process_is_running(pid)) {
    if (get_monotonic_time() - start > TERM_GRACE_USEC) {
      if (!send_signal(pid, SIGKILL, gone)) return false;
      if (gone) return true;
      while (process_is_running(pid)) {
        // Measured from the SIGTERM, not from the SIGKILL, so after the 10 s grace about 5 s
        // remain for the kill to take effect.
        if (get_monotonic_time() - start > STOP_LIMIT_USEC) {
          KVX_LOG_WARN("process did not stop").addInt("pid", pid);
          return false;
        }
        thread_nap(STOP_POLL_USEC);
      }
      return true;
    }
    thread_nap(STOP_POLL_USEC);
  }
  return true;
}

// Stops the matches one after another, so the waits add up. At the first failure it returns false,
// leaves the rest alone, and stopped lists those already ended. Processes started after the
// listing are not touched.
bool emulate_killall(const char* name, std::vector<int>& stopped) {
  stopped.clear();
  std::vector<BasicProcessInfo*> list;
  if (!get_processes(list, name)) return false;
  for (BasicProcessInfo* p : list) {
    if (!shutdown_process(p->pid)) {
      clear_processes(list);
      return false;
    }
    stopped.push_back(p->pid);
  }
  clear_processes(list);
  return true;
}

}  // namespace ProcessUtils

// ---------------------------------------------------------------------------
// Process exit

const short g_ExitReasons[5] = {6789, 6789, 6789, 6789, 6789};

// Maps normal, shutdown and usage exits to status 0 and every other reason to 101, so a parent can
// tell a failure from an intended end.
int exit_process_status(ExitReason reason) {
  if (reason == EXIT_PROCESS_NORMAL || reason == EXIT_PROCESS_SHUTDOWN ||
      reason == EXIT_PROCESS_USAGE) {
    return 0;
  }
  return 101;
}

// _exit ends the process at once: no atexit handlers, no static destructors and no flush of stdio
// buffers, so output must be flushed before this call.
void exit_process(ExitReason reason) { _exit(exit_process_status(reason)); }
