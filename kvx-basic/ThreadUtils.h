// Threads, tasks, queues, signals and processes: timed waits on a condition,
// naps and precise sleeps, thread names, the start/stop life cycle of every
// actor (AsyncTask), a detached worker thread, a deferred signal catcher, an
// unbounded pointer queue in blocks of 30, process listing and stopping by
// name, and the immediate process exit.
//
// Every timeout and interval here is measured on the monotonic clock.
#pragma once

#include <string>
#include <vector>

#include "Locking.h"
#include "StringUtils.h"

// ---------------------------------------------------------------------------
// Waiting and sleeping

// True as soon as p holds (tested every 10 ms), false once timeout_usec has
// passed first. A predicate that already holds gives true without a wait.
bool waitUntil(const Predicate0& p, long long timeout_usec);

// Sleeps about usec microseconds: nothing for 0 or less; above 4,999,999 only
// the whole seconds are slept. A signal does not cut the nap short.
void thread_nap(long long usec);

// Sleeps usec microseconds precisely (at least 1 microsecond).
void thread_sleep(long long usec);

// Names the calling thread; a missing or empty name gives
// "<anonymous thread>". The kernel keeps the first 15 bytes; the full name is
// kept for thread_getname.
void thread_setname(const char* name);

// The calling thread's full name as set by thread_setname, else the kernel's
// name; "<error in pthread_getname>" when it cannot be read.
void thread_getname(std::string& out);

// ---------------------------------------------------------------------------
// Tasks

// Start-up, shutdown and completion of a long-running task. State changes
// happen only under the task's mutex, and the three impl operations run with
// it held (the ScopedLock& is that lock): they must not call back into
// asyncStartup, asyncShutdown or asyncIsComplete of the same task.
class AsyncTask {
 public:
  enum STATE {
    STATE_CREATED = 1,
    STATE_RUNNING = 2,
    STATE_SHUTTING_DOWN = 3,
    STATE_COMPLETE = 4,
    STATE_FAILED = 5
  };

  explicit AsyncTask(const KXSTR& name);
  virtual ~AsyncTask();
  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;

  // Starts the work: true when it started. A task not in state created, or
  // whose implAsyncStartup fails, becomes failed and the result is false.
  bool asyncStartup();
  // Running becomes shutting down (implAsyncShutdown is called); created
  // becomes complete without a call; other states stay.
  void asyncShutdown();
  // True when the task is complete or failed; a task shutting down is asked
  // first (implAsyncCheckComplete).
  bool asyncIsComplete();

  // The state, read under the task's mutex.
  STATE getState();
  const std::string& getTaskName() const { return m_taskName; }

  // Waiting for tasks to change state without polling: take the generation,
  // test what is wanted, and when it does not hold yet wait for the next
  // change. Every state change of any task counts, as does
  // notifyStateChange.
  static unsigned long long stateGeneration();
  // Returns once the generation differs from seen, or after timeout_usec.
  static void waitStateChange(unsigned long long seen, long long timeout_usec);
  // Wakes the waiters: for work that ends outside a state change (a task's
  // thread that has finished, which a completion check then reports).
  static void notifyStateChange();

 protected:
  // Starts the work; true on success.
  virtual bool implAsyncStartup(ScopedLock& lock) = 0;
  // Begins stopping the work.
  virtual void implAsyncShutdown(ScopedLock& lock) = 0;
  // Sets the state to complete once the work has ended (usually: shutting
  // down becomes complete).
  virtual void implAsyncCheckComplete(ScopedLock& lock) = 0;

  // State access for derived classes that hold the task's mutex.
  STATE getStateLocked(ScopedLock&) const { return m_state; }
  void setStateLocked(STATE state, ScopedLock&) {
    m_state = state;
    notifyStateChange();
  }
  // The task's mutex, for derived classes that guard their own fields with it.
  Lockable& taskMutex() { return m_taskMutex; }

 private:
  PortableMutex m_taskMutex;
  STATE m_state;
  std::string m_taskName;
};

// The work of a DetachedThread: step() is called again and again until it
// returns false or the thread is asked to stop.
class DetachedThreadTarget {
 public:
  virtual ~DetachedThreadTarget() {}
  virtual bool step() = 0;
};

// Runs a target's step on a detached thread. The target is not owned and
// must outlive the thread. Destroying a started DetachedThread asks it to
// stop and waits until it has ended (so the step must return).
class DetachedThread {
 public:
  enum RunState { RUN_STARTING = 1, RUN_RUNNING = 2, RUN_STOPPING = 3, RUN_DONE = 4 };

  explicit DetachedThread(DetachedThreadTarget& target);
  ~DetachedThread();
  DetachedThread(const DetachedThread&) = delete;
  DetachedThread& operator=(const DetachedThread&) = delete;

  // False when the thread cannot be made (the state stays starting) or when
  // it was started before.
  bool startup();
  // Running becomes stopping; starting becomes done.
  void shutdown();
  // Polls every 500 ms: true once done, false after more than `seconds`.
  bool waitDone(int seconds);
  RunState getRunState() const { return m_state.get(); }

 private:
  static void* threadproc(void* arg);

  AtomicValue<RunState> m_state;
  DetachedThreadTarget& m_target;
  bool m_started;
  AtomicValue<bool> m_threadGone;  // set by the thread as its last action
};

// ---------------------------------------------------------------------------
// Signals

// Process-wide deferred signal catcher. The handler only sets flags; the
// real work happens in checkSignals on an ordinary thread, which calls
// handleSignal once for each signal number seen since the last check. A
// signal that arrives while others are being delivered is kept for the next
// check. Making one registers it as the single process-wide instance;
// destroying it clears that.
class SignalManager {
 public:
  SignalManager();
  virtual ~SignalManager();
  SignalManager(const SignalManager&) = delete;
  SignalManager& operator=(const SignalManager&) = delete;

  // Installs the handler for sig (0..31) once. False when sig is out of
  // range or cannot be caught (the failure is logged); true when installed
  // now or before.
  bool catchSignal(int sig);
  // Delivers every signal seen since the last call, in number order.
  void checkSignals();
  // See signal_wake_fd: a wait on it ends when a signal needs checking.

 protected:
  virtual void handleSignal(int sig) = 0;
};

// An event descriptor that another thread (or a signal handler) makes
// readable to end a wait in poll on it. Owns the descriptor (close-on-exec,
// non-blocking); fd() is -1 when it could not be made.
class WakeupEvent {
 public:
  WakeupEvent();
  ~WakeupEvent();
  WakeupEvent(const WakeupEvent&) = delete;
  WakeupEvent& operator=(const WakeupEvent&) = delete;

  int fd() const { return m_fd; }
  // Makes the descriptor readable. Safe in a signal handler.
  void notify() { notify(m_fd); }
  // Reads it empty; later notifications make it readable again.
  void drain() { drain(m_fd); }

  // The same for any event descriptor (nothing for -1).
  static void notify(int fd);
  static void drain(int fd);

 private:
  int m_fd;
};

// A process-wide descriptor (made on first use, close-on-exec, non-blocking;
// -1 when it cannot be made) that turns readable whenever a signal handler of
// this library has flagged a signal, so that a thread waiting in poll learns
// of it at once. Make it before installing handlers; drain it before looking
// at the flags, so that a signal arriving meanwhile leaves it readable.
int signal_wake_fd();
// Makes signal_wake_fd readable. Safe in a signal handler.
void signal_wake_notify();
// Reads signal_wake_fd empty.
void signal_wake_drain();

// ---------------------------------------------------------------------------
// Queues

// Unbounded queue of pointers, kept in blocks of 30 slots, with one emptied
// block kept as a spare. It does not own what the pointers point at. Every
// operation but lock/unlock needs the caller to hold the queue's own lock,
// proven by the ScopedLock& on this queue.
class SimplePointerQueue : public Lockable {
 public:
  static constexpr int BLOCK_SLOTS = 30;

  SimplePointerQueue();
  ~SimplePointerQueue() override;  // frees the blocks, not the items
  SimplePointerQueue(const SimplePointerQueue&) = delete;
  SimplePointerQueue& operator=(const SimplePointerQueue&) = delete;

  int lock() override { return m_mutex.lock(); }
  int unlock() override { return m_mutex.unlock(); }

  // Appends p; false for a missing p or when no block can be allocated (the
  // queue is unchanged then).
  bool insert(void* p, ScopedLock& lock);
  // The oldest item, or NULL when the queue is empty.
  void* extract(ScopedLock& lock);
  // True when any item is queued.
  bool has_data(ScopedLock& lock);
  // Inserts each non-missing item in order and sets its slot to NULL; returns
  // the index of the first item that could not be inserted, or n.
  int bulk_insert(void** items, int n, ScopedLock& lock);
  // Fills all n slots from extract (slots past the end get NULL); returns n.
  int bulk_extract(void** items, int n, ScopedLock& lock);

  // Number of blocks in use and whether a spare is kept (for tests).
  int block_count(ScopedLock&) const;
  bool has_spare(ScopedLock&) const { return m_spare != nullptr; }

 private:
  struct Block {
    int start;
    int count;
    void* slots[BLOCK_SLOTS];
    Block* next;
  };
  Block* take_block();

  PortableMutex m_mutex;
  Block* m_first;
  Block* m_last;
  Block* m_spare;
};

// A SimplePointerQueue of T*; its lock is that of the inner queue. Does not
// own the items.
template <typename T>
class TypedWorkQueue : public Lockable {
 public:
  int lock() override { return m_queue.lock(); }
  int unlock() override { return m_queue.unlock(); }

  bool insert(T* p, ScopedLock& lock) {
    return m_queue.insert(const_cast<void*>(static_cast<const void*>(p)), lock);
  }
  T* extract(ScopedLock& lock) { return static_cast<T*>(m_queue.extract(lock)); }
  bool has_data(ScopedLock& lock) { return m_queue.has_data(lock); }
  // Up to n items into out, in queue order; returns how many were taken.
  int extract_some(T** out, int n, ScopedLock& lock) {
    int taken = 0;
    while (taken < n) {
      T* p = extract(lock);
      if (p == nullptr) break;
      out[taken++] = p;
    }
    return taken;
  }

 private:
  SimplePointerQueue m_queue;
};

// ---------------------------------------------------------------------------
// Processes

namespace ProcessUtils {

// One process of the process table.
struct BasicProcessInfo {
  int pid = 0;
  int uid = -1;  // effective user ID
  std::string name;
};

// Appends (does not clear) one heap BasicProcessInfo, owned by the caller
// and freed by clear_processes, for every live process whose name equals name
// exactly. A process's name is the last path component of its executable
// (" (deleted)" stripped), else that of its argv[0]. Zombies and processes
// that vanish while being read are skipped. False when the process table
// cannot be read (nothing is added); true otherwise, also when none matched.
bool get_processes(std::vector<BasicProcessInfo*>& out, const char* name);

// Frees every entry and empties the list.
void clear_processes(std::vector<BasicProcessInfo*>& list);

// True while the process exists and is not a zombie; always false for a pid
// of 0 or below.
bool process_is_running(int pid);

// Stops a process: SIGTERM, then SIGKILL once 10 s have passed, giving up 15 s
// after the start. True when the process is gone (also when it was gone
// already); false when a signal cannot be sent (other than ESRCH), when it
// outlives 15 s, or for a pid of 0 or below (never signalled).
bool shutdown_process(int pid);

// Stops every process named name, one after another, appending each stopped
// pid to stopped (emptied first). False when the listing fails or at the
// first process that cannot be stopped (the rest are not tried); true
// otherwise, also when none was found. Blocks up to 15 s per process.
bool emulate_killall(const char* name, std::vector<int>& stopped);

}  // namespace ProcessUtils

// ---------------------------------------------------------------------------
// Process exit

// Exit reasons, constant handles compared by identity.
extern const short g_ExitReasons[5];
typedef const short* ExitReason;
inline constexpr ExitReason EXIT_PROCESS_NORMAL = &g_ExitReasons[0];
inline constexpr ExitReason EXIT_PROCESS_SHUTDOWN = &g_ExitReasons[1];
inline constexpr ExitReason EXIT_PROCESS_USAGE = &g_ExitReasons[2];
inline constexpr ExitReason EXIT_PROCESS_INIT = &g_ExitReasons[3];
inline constexpr ExitReason EXIT_PROCESS_ERROR = &g_ExitReasons[4];

// The status exit_process ends with: 0 for normal, shutdown and usage; 101
// for init, error and anything else.
int exit_process_status(ExitReason reason);

// Ends the process at once with _exit(exit_process_status(reason)); nothing is
// flushed or destroyed.
[[noreturn]] void exit_process(ExitReason reason);
