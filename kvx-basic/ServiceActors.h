// The framework's built-in actors: the thread runner, which gives other
// actors a thread and ticks each when its work is due or a descriptor it
// watches is ready; the signal manager, which
// catches process signals and hands them, on the thread of the runner that
// ticks it, to the actors that asked for them (reaping every ended child on
// SIGCHLD); and the shutdown processor, which turns SIGINT and SIGTERM into
// a shutdown of the whole program. One factory makes all three:
// "threadrunner", "signalmanager" and "signal_shutdown".
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "ServiceCore.h"
#include "StringUtils.h"

namespace kxsvc {

// The name of a signal number of this host ("SIGINT", "SIGCHLD", ...); the
// empty text for 0, for numbers outside 1..31 and for numbers that have no
// name here.
const char* signal_name(int signum);
// The number of a signal named exactly (case-sensitive) name, among the
// numbers 1..31 of this host; -1 when there is none.
int signal_number(const char* name);

// Makes "threadrunner", "signalmanager" and "signal_shutdown"; null for any
// other class.
class ServiceActorFactory : public ActorFactory {
 public:
  Actor* makeActor(ActorContext& ctx) override;
  // "threadrunner", "signalmanager", "signal_shutdown", in this order.
  void reportClasses(StringVector& out) override;
};

// The process-wide factory, made on first use.
ServiceActorFactory& service_actor_factory();

// "threadrunner": owns one thread named "ThreadRunner: <entry name>" that
// calls threadStarted on every target, then, until the runner is shut down,
// waits in poll for the earliest tick due among its targets
// (ThreadReceiver::threadNextTick), a descriptor one of them watches
// (threadWatch) or its own wake-up, and ticks in target order each target
// that is due or whose descriptor is ready; finally it calls threadStopped on
// every target. A shutdown wakes the thread at once. The runner reports
// complete (at a completion check) only after its thread has ended, so the
// manager never frees it, or its targets, while the thread could still touch
// them. Offers no interface.
class ThreadRunnerActor : public Actor {
 public:
  // The cadence of targets that keep the default.
  static constexpr long long TICK_NAP_USEC = ThreadReceiver::THREAD_TICK_USEC;

  explicit ThreadRunnerActor(ActorContext& ctx);
  // Stops the thread (if it still runs) and waits for it to end.
  ~ThreadRunnerActor() override;

  // 3 for every name.
  int configProperty(const char* name, const char* value) override;
  // "target": 1 when the actor offers "ThreadReceiver", else 2 (logged);
  // other names 3.
  int configReference(const char* name, Actor* actor) override;
  bool verifyConfig() override { return true; }
  // Null for every name.
  ActorInterface* findInterface(const KXSTR& name) override;
  using Actor::findInterface;

  int targetCount() const { return static_cast<int>(m_targets.size()); }

 protected:
  // Starts the thread; false when it cannot be made.
  bool implAsyncStartup(ScopedLock& lock) override;
  // Logs only: the state change ends the loop at its next check.
  void implAsyncShutdown(ScopedLock& lock) override;
  // Complete once the thread has ended.
  void implAsyncCheckComplete(ScopedLock& lock) override;

 private:
  struct ThreadRunnerTarget {
    ThreadReceiver* receiver;  // not owned: another actor
  };

  static void* threadproc(void* arg);
  void run();
  bool isRunning();
  // Waits for the earliest due time, a ready watched descriptor or a wake-up;
  // then ticks every target that is due or ready.
  void waitAndTick(std::vector<long long>& lastTick);

  std::string m_nameBase;
  std::vector<ThreadRunnerTarget> m_targets;
  pthread_t m_thread;
  bool m_threadCreated;  // a thread was made and not yet joined
  bool m_threadEnded;    // the thread has finished its work (task mutex)
  WakeupEvent m_wake;    // ends the thread's wait
  std::vector<pollfd> m_fds;     // the thread's wait set
  std::vector<size_t> m_owners;  // target of each entry of m_fds (size() for the runner's own)
};

// "signalmanager": references named like signals ("SIGINT", "SIGCHLD", ...)
// route a signal to an actor offering "SignalReceiver". Its start installs
// the handlers (which only set flags); each tick (as a "ThreadReceiver" of a
// runner) delivers the flagged signals. On SIGCHLD every ended child process
// of the program is reaped and reported through onSIGCHLD.
class SignalManagerActor : public Actor, public ThreadReceiver {
 public:
  static constexpr int TICK_RESULT = 500000;

  explicit SignalManagerActor(ActorContext& ctx);
  ~SignalManagerActor() override;

  // 3 for every name.
  int configProperty(const char* name, const char* value) override;
  // A signal name: 1 when the actor offers "SignalReceiver", else 2; any
  // other name 3.
  int configReference(const char* name, Actor* actor) override;
  bool verifyConfig() override { return true; }
  // "ThreadReceiver": itself; else null.
  ActorInterface* findInterface(const KXSTR& name) override;
  using Actor::findInterface;

  // Routes signum to receiver directly (a missing receiver is ignored).
  void injectHandler(int signum, SignalReceiver* receiver);

  bool threadStarted() override { return true; }
  void threadStopped() override {}
  // Delivers every signal flagged since the last tick; returns 500000.
  int threadIncrement() override;
  // Ticked only when a signal was flagged: at once while one waits, else
  // never (the process-wide signal wake-up descriptor is watched).
  long long threadNextTick(long long lastTick) override;
  void threadWatch(std::vector<pollfd>& out) override;

  // Decodes a waitpid status: an exit gives (code, 0), a kill (0, signal), a
  // stop report (0, stop signal), a continue report (255, 0).
  static void decodeWaitStatus(int status, int& exitcode, int& signal);

 protected:
  bool implAsyncStartup(ScopedLock& lock) override;

 private:
  struct Handler {
    int signum;
    SignalReceiver* receiver;  // not owned: another actor
  };

  void reapChildren();

  std::vector<Handler> m_handlers;
};

// "signal_shutdown": SIGINT and SIGTERM request the shutdown of every actor;
// SIGPIPE prints "ignoring SIGPIPE, failed write"; every signal is logged.
class ShutdownSignalProcessor : public Actor, public SignalReceiver {
 public:
  explicit ShutdownSignalProcessor(ActorContext& ctx);

  // 3 for every name.
  int configProperty(const char* name, const char* value) override;
  // 3 for every name.
  int configReference(const char* name, Actor* actor) override;
  bool verifyConfig() override { return true; }
  // "SignalReceiver": itself; else null.
  ActorInterface* findInterface(const KXSTR& name) override;
  using Actor::findInterface;

  void receiveSignal(int signum, const char* signame) override;

 protected:
  bool implAsyncStartup(ScopedLock& lock) override;
  void implAsyncShutdown(ScopedLock& lock) override;
};

}  // namespace kxsvc
