// Threads, tasks, queues, signals and processes.
#include "ThreadUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Polls cond every 2 ms on the calling thread until it holds or the time is up. cond may run many
// times, so it must tolerate repeated calls.
template <typename F>
bool eventually(F cond, int timeout_ms = 5000) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Reports the flag it refers to and counts how often it was asked. The flag must outlive the
// predicate, since only a reference is kept. The counter is mutable because predicate0() is const.
class CountingPredicate : public Predicate0 {
 public:
  explicit CountingPredicate(std::atomic<bool>& flag) : m_flag(flag) {}
  bool predicate0() const override {
    ++calls;
    return m_flag.load();
  }
  mutable int calls = 0;

 private:
  std::atomic<bool>& m_flag;
};

// ---------------------------------------------------------------------------
// Waiting and sleeping

TEST(Waiting, WaitUntil) {
  std::atomic<bool> flag{true};
  CountingPredicate already(flag);
  auto t0 = Clock::now();
  // A timeout of 0 still evaluates the condition once. If it already holds, the result is true
  // after exactly one call.
  EXPECT_TRUE(waitUntil(already, 0));
  EXPECT_EQ(already.calls, 1);
  EXPECT_LT(elapsed_ms(t0), 500);

  flag = false;
  CountingPredicate never(flag);
  t0 = Clock::now();
  EXPECT_FALSE(waitUntil(never, 0));
  EXPECT_LT(elapsed_ms(t0), 500);

  t0 = Clock::now();
  // The timeout is in microseconds: 200000 gives the lower bound of 200 ms below.
  EXPECT_FALSE(waitUntil(never, 200000));
  EXPECT_GE(elapsed_ms(t0), 200);
  EXPECT_LT(elapsed_ms(t0), 2000);

  // Becomes true on another thread well before the timeout.
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    flag = true;
  });
  CountingPredicate later(flag);
  t0 = Clock::now();
  // The flag changes after about 50 ms while the timeout is 10 s. Finishing under 2 s therefore
  // shows that the wait ended on the change and not on the timeout.
  EXPECT_TRUE(waitUntil(later, 10000000));
  EXPECT_LT(elapsed_ms(t0), 2000);
  setter.join();
}

TEST(Waiting, AtomicValuePredicate) {
  AtomicValue<int> v(1);
  // The predicate holds once v equals 2. v starts at 1, so the wait cannot succeed before the
  // other thread has called set(2).
  AtomicEqualityTestPredicate<int> isTwo(v, 2);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    v.set(2);
  });
  EXPECT_TRUE(waitUntil(isTwo, 5000000));
  t.join();
}

TEST(Sleeping, NapAndSleepDurations) {
  // Input is in microseconds and bounds are in milliseconds: 30000 must take at least 30 ms. Zero
  // and negative times return at once.
  struct Case {
    void (*fn)(long long);
    long long usec;
    long long min_ms;
    long long max_ms;
  } cases[] = {
      // The upper bounds only tell "returns at once" from "waits", with room
      // for a loaded machine that runs the thread late.
      {&thread_nap, 0, 0, 500},      {&thread_nap, -5, 0, 500},
      {&thread_nap, 30000, 30, 2000}, {&thread_sleep, 0, 0, 500},
      {&thread_sleep, 1, 0, 500},    {&thread_sleep, 40000, 40, 2000},
  };
  for (const Case& c : cases) {
    auto t0 = Clock::now();
    c.fn(c.usec);
    long long ms = elapsed_ms(t0);
    EXPECT_GE(ms, c.min_ms) << c.usec;
    EXPECT_LE(ms, c.max_ms) << c.usec;
  }
}

// A real function is needed here: the default action of SIGURG is to ignore it, and an ignored
// signal does not interrupt a sleep.
void noop_handler(int) {}

TEST(Sleeping, SignalDoesNotCutANapShort) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = noop_handler;  // no SA_RESTART: nanosleep sees EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGURG, &sa, &old), 0);
  std::atomic<bool> started{false};
  long long napped_ms = 0;
  std::thread sleeper([&] {
    started = true;
    auto t0 = Clock::now();
    thread_nap(300000);
    napped_ms = elapsed_ms(t0);
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The flag is set just before the nap begins, so this pause gives the thread time to be inside
  // it when the signal comes.
  std::this_thread::sleep_for(50ms);
  // Aimed at the sleeping thread itself. It arrives roughly 50 ms into a 300 ms nap, so a nap that
  // ended on the signal would measure far below the 290 expected.
  pthread_kill(sleeper.native_handle(), SIGURG);
  sleeper.join();
  // Put back after the join, when no thread of this test can still receive the signal, so later
  // tests find the previous handling.
  sigaction(SIGURG, &old, nullptr);
  EXPECT_GE(napped_ms, 290);
}

// Linux limits a thread name to 16 bytes including the terminator, which leaves 15: "ThreadRunner:
// socket_server_runner" becomes "ThreadRunner: s". thread_getname() must still return the whole
// text. Null and empty names both give the placeholder.
TEST(ThreadNames, FullNameKeptKernelGetsFifteenBytes) {
  struct Case {
    const char* set;
    std::string full;
    std::string kernel;
  } cases[] = {
      {"logging_output", "logging_output", "logging_output"},
      {"ThreadRunner: socket_server_runner", "ThreadRunner: socket_server_runner",
       "ThreadRunner: s"},
      {"", "<anonymous thread>", "<anonymous thre"},
      {nullptr, "<anonymous thread>", "<anonymous thre"},
  };
  for (const Case& c : cases) {
    std::string full, kernel;
    // Each case gets a new thread, so no name carries over from the case before and the test's own
    // thread keeps its name. The join makes the captured strings readable here.
    std::thread t([&] {
      thread_setname(c.set);
      thread_getname(full);
      char buf[64] = {0};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      kernel = buf;
    });
    t.join();
    EXPECT_EQ(full, c.full);
    EXPECT_EQ(kernel, c.kernel);
  }
  // A thread never named reports the kernel's name.
  std::string unnamed;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "kernel-only");
    thread_getname(unnamed);
  });
  t.join();
  EXPECT_EQ(unnamed, "kernel-only");
}

// ---------------------------------------------------------------------------
// AsyncTask

class ProbeTask : public AsyncTask {
 public:
  ProbeTask() : AsyncTask("probe") {}
  // Returned by implAsyncStartup(), which decides between STATE_RUNNING and STATE_FAILED.
  bool startOk = true;
  bool completeOnCheck = false;
  int starts = 0, shutdowns = 0, checks = 0;
  // Starts with a value that the startup hook is not expected to see, so a hook that never ran
  // cannot pass for one that saw STATE_CREATED.
  STATE seenInStart = STATE_COMPLETE;

 protected:
  // The hook is handed the lock already held, so it reads the state through getStateLocked() with
  // that same lock.
  bool implAsyncStartup(ScopedLock& lock) override {
    ++starts;
    seenInStart = getStateLocked(lock);
    return startOk;
  }
  void implAsyncShutdown(ScopedLock&) override { ++shutdowns; }
  // Stands for work that finishes by itself. It moves the task to STATE_COMPLETE only from
  // STATE_SHUTTING_DOWN and only after the test has set completeOnCheck.
  void implAsyncCheckComplete(ScopedLock& lock) override {
    ++checks;
    if (completeOnCheck && getStateLocked(lock) == STATE_SHUTTING_DOWN) {
      setStateLocked(STATE_COMPLETE, lock);
    }
  }
};

// Runs each list of operations on a new task and compares the state after every step. The counters
// then show which hooks were called. In "start then stop" there are four CHECK steps but only two
// hook calls: the hook is skipped while the task is running and once it is complete.
TEST(AsyncTaskStates, Transitions) {
  enum Op { START, STOP, CHECK, FINISH };  // FINISH: the work ends at the next check
  struct Step {
    Op op;
    // Not compared for STOP and FINISH, so the value in those rows has no effect.
    bool result;  // of START and CHECK
    AsyncTask::STATE state;
  };
  struct Case {
    const char* name;
    bool startOk;
    std::vector<Step> steps;
    int starts, shutdowns, checks;
  } cases[] = {
      {"start then stop",
       true,
       {{START, true, AsyncTask::STATE_RUNNING},
        {CHECK, false, AsyncTask::STATE_RUNNING},
        {STOP, false, AsyncTask::STATE_SHUTTING_DOWN},
        {CHECK, false, AsyncTask::STATE_SHUTTING_DOWN},
        {FINISH, false, AsyncTask::STATE_SHUTTING_DOWN},
        {CHECK, true, AsyncTask::STATE_COMPLETE},
        {CHECK, true, AsyncTask::STATE_COMPLETE},
        {STOP, false, AsyncTask::STATE_COMPLETE}},
       1, 1, 2},
      {"failed start",
       false,
       {{START, false, AsyncTask::STATE_FAILED},
        {CHECK, true, AsyncTask::STATE_FAILED},
        {STOP, false, AsyncTask::STATE_FAILED},
        {START, false, AsyncTask::STATE_FAILED}},
       1, 0, 0},
      {"stop before start",
       true,
       {{STOP, false, AsyncTask::STATE_COMPLETE},
        {CHECK, true, AsyncTask::STATE_COMPLETE},
        {START, false, AsyncTask::STATE_FAILED}},
       0, 0, 0},
      {"second start fails the task",
       true,
       {{START, true, AsyncTask::STATE_RUNNING},
        {START, false, AsyncTask::STATE_FAILED},
        {STOP, false, AsyncTask::STATE_FAILED},
        {CHECK, true, AsyncTask::STATE_FAILED}},
       1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTask task;
    task.startOk = c.startOk;
    EXPECT_EQ(task.getState(), AsyncTask::STATE_CREATED);
    for (const Step& s : c.steps) {
      switch (s.op) {
        case START:
          EXPECT_EQ(task.asyncStartup(), s.result);
          break;
        case STOP:
          task.asyncShutdown();
          break;
        case CHECK:
          EXPECT_EQ(task.asyncIsComplete(), s.result);
          break;
        case FINISH:
          // Changes only the probe. The task stays in STATE_SHUTTING_DOWN until the next CHECK
          // calls the hook.
          task.completeOnCheck = true;
          break;
      }
      EXPECT_EQ(task.getState(), s.state);
    }
    EXPECT_EQ(task.starts, c.starts);
    EXPECT_EQ(task.shutdowns, c.shutdowns);
    EXPECT_EQ(task.checks, c.checks);
    // In "stop before start" the hook never runs and seenInStart keeps its initial value, so there
    // is nothing to compare.
    if (c.starts > 0) {
      EXPECT_EQ(task.seenInStart, AsyncTask::STATE_CREATED);
    }
    EXPECT_EQ(task.getTaskName(), "probe");
  }
}

// ---------------------------------------------------------------------------
// DetachedThread

class CountingTarget : public DetachedThreadTarget {
 public:
  // With a limit of 25, calls 1 to 24 return true and call 25 returns false. The last call is
  // counted too, so steps ends equal to the limit.
  explicit CountingTarget(int limit) : m_limit(limit) {}
  bool step() override {
    int n = ++steps;
    if (m_limit > 0 && n >= m_limit) return false;
    // Keeps an unlimited target from spinning at full speed while a test waits.
    std::this_thread::sleep_for(100us);
    return true;
  }
  // Atomic because the tests read it while the worker thread is still stepping.
  std::atomic<int> steps{0};

 private:
  int m_limit;  // 0: run until stopped
};

TEST(DetachedThreads, RunsUntilTheStepEnds) {
  // Declared before the thread object, so it is destroyed after it.
  CountingTarget target(25);
  DetachedThread t(target);
  ASSERT_TRUE(t.startup());
  EXPECT_FALSE(t.startup()) << "started once only";
  EXPECT_TRUE(t.waitDone(10));
  EXPECT_EQ(t.getRunState(), DetachedThread::RUN_DONE);
  // Exactly 25: the thread must not call step() again once it has returned false.
  EXPECT_EQ(target.steps.load(), 25);
}

TEST(DetachedThreads, ShutdownStopsAndWaitGivesUp) {
  CountingTarget target(0);
  DetachedThread t(target);
  ASSERT_TRUE(t.startup());
  // Several finished steps prove that the thread is really running, so the failed wait below
  // cannot be put down to a slow start.
  ASSERT_TRUE(eventually([&] { return target.steps.load() > 3; }));
  auto t0 = Clock::now();
  EXPECT_FALSE(t.waitDone(0)) << "still running";
  EXPECT_LT(elapsed_ms(t0), 2000);
  t.shutdown();
  EXPECT_TRUE(t.waitDone(10));
  // Read only after the thread is done. In the 20 ms that follow, a live worker pausing 100 us per
  // step could add many steps, so an unchanged count means it has stopped.
  int after = target.steps.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(target.steps.load(), after);
}

TEST(DetachedThreads, ShutdownRightAfterStartupAlwaysEnds) {
  // A stop that comes before the thread runs must not be overridden by it.
  for (int i = 0; i < 200; ++i) {
    // A new target and thread for each round. Repeating it 200 times gives the two threads many
    // chances to interleave differently between startup() and shutdown().
    CountingTarget target(0);
    DetachedThread t(target);
    ASSERT_TRUE(t.startup());
    t.shutdown();
    // The target has no limit, so only the stop request can end it. If the new thread overwrote
    // that request with its own running state, this would time out.
    ASSERT_TRUE(eventually([&] { return t.getRunState() == DetachedThread::RUN_DONE; }, 3000))
        << "iteration " << i;
  }
}

// There is no thread to notice the request, so shutdown() itself has to set RUN_DONE. Otherwise
// waitDone() would have nothing to wait for.
TEST(DetachedThreads, NeverStartedStopsAtOnce) {
  CountingTarget target(0);
  DetachedThread t(target);
  t.shutdown();
  EXPECT_EQ(t.getRunState(), DetachedThread::RUN_DONE);
  EXPECT_TRUE(t.waitDone(0));
  EXPECT_EQ(target.steps.load(), 0);
}

// ---------------------------------------------------------------------------
// SignalManager

class RecordingSignals : public SignalManager {
 public:
  // Signal numbers in the order of delivery, repeats included.
  std::vector<int> got;
  // Raised from inside the delivery of the given signal.
  int raiseDuring = -1;
  std::vector<int> toRaise;

 protected:
  // Appending to a vector is not allowed inside a real signal handler. The manager therefore has
  // to call this from checkSignals(), in normal program flow.
  void handleSignal(int sig) override {
    got.push_back(sig);
    if (sig == raiseDuring) {
      // Cleared before raising, so the delivery of a re-raised signal at the next check does not
      // raise it yet again.
      raiseDuring = -1;
      for (int s : toRaise) raise(s);
    }
  }
};

TEST(Signals, FlagsDeliveredOncePerCheck) {
  RecordingSignals mgr;
  EXPECT_TRUE(mgr.catchSignal(SIGUSR1));
  EXPECT_TRUE(mgr.catchSignal(SIGUSR2));
  EXPECT_TRUE(mgr.catchSignal(SIGUSR1)) << "already installed";
  EXPECT_FALSE(mgr.catchSignal(-1));
  EXPECT_FALSE(mgr.catchSignal(32));
  // The system lets no process catch SIGKILL, so the refusal has to be passed on to the caller.
  EXPECT_FALSE(mgr.catchSignal(SIGKILL));

  mgr.checkSignals();
  EXPECT_TRUE(mgr.got.empty());

  // Raised in the reverse of number order, and SIGUSR1 twice. Arrivals between two checks merge
  // into one mark per signal, so neither the order nor the count survives.
  raise(SIGUSR2);
  raise(SIGUSR1);
  raise(SIGUSR1);
  mgr.checkSignals();
  EXPECT_EQ(mgr.got, (std::vector<int>{SIGUSR1, SIGUSR2})) << "in number order, once each";
  mgr.got.clear();
  mgr.checkSignals();
  EXPECT_TRUE(mgr.got.empty());
}

// Signals raised from within a delivery must wait for the next check and must not vanish. For the
// same signal this requires its mark to be cleared before handleSignal() runs, as clearing it
// afterwards would wipe out the new arrival.
TEST(Signals, ArrivalDuringDeliveryIsNotLost) {
  struct Case {
    const char* name;
    int during;
    std::vector<int> raised;
    std::vector<int> second;
  } cases[] = {
      {"same signal again", SIGUSR1, {SIGUSR1}, {SIGUSR1}},
      {"lower number during a higher one", SIGUSR2, {SIGUSR1}, {SIGUSR1}},
      {"both", SIGUSR2, {SIGUSR2, SIGUSR1}, {SIGUSR1, SIGUSR2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSignals mgr;
    ASSERT_TRUE(mgr.catchSignal(SIGUSR1));
    ASSERT_TRUE(mgr.catchSignal(SIGUSR2));
    mgr.raiseDuring = c.during;
    mgr.toRaise = c.raised;
    // raise() returns only after the handler has run in this thread, so the signal is already
    // marked when checkSignals() looks.
    raise(c.during);
    mgr.checkSignals();
    // The first check delivers just this one signal. Even SIGUSR1 raised during SIGUSR2 is held
    // back.
    EXPECT_EQ(mgr.got, std::vector<int>{c.during});
    mgr.got.clear();
    mgr.checkSignals();
    EXPECT_EQ(mgr.got, c.second);
  }
}

TEST(Signals, IgnoredWithoutAnInstance) {
  {
    RecordingSignals first;
    ASSERT_TRUE(first.catchSignal(SIGUSR1));
  }
  // The default action of SIGUSR1 ends the process, so the test would die here if the handler went
  // away with the instance.
  raise(SIGUSR1);  // handler stays installed, no instance: nothing recorded
  RecordingSignals second;
  second.checkSignals();
  EXPECT_TRUE(second.got.empty());
  // The second manager never called catchSignal(), yet it receives the signal through the handler
  // installed for the first.
  raise(SIGUSR1);
  second.checkSignals();
  EXPECT_EQ(second.got, std::vector<int>{SIGUSR1});
}

// ---------------------------------------------------------------------------
// Queues

std::vector<int> g_items(1000);
// Gives distinct non-null addresses to queue. The tests compare the addresses, not the values
// behind them. i must lie in 0 to 999.
void* item(int i) { return &g_items[static_cast<size_t>(i)]; }

TEST(PointerQueue, FifoAcrossBlocks) {
  struct Case {
    int n;
    // A block holds 30 pointers, so the count is n / 30 rounded up: 30 needs 1, 31 needs 2, and
    // 200 needs 7 (six full ones plus 20 pointers).
    int blocks;
  } cases[] = {{1, 1}, {29, 1}, {30, 1}, {31, 2}, {60, 2}, {61, 3}, {200, 7}};
  for (const Case& c : cases) {
    SimplePointerQueue q;
    // The queue is itself the lockable object, and each operation takes the held lock as an
    // argument. One lock covers the whole case.
    ScopedLock lock(q);
    EXPECT_FALSE(q.has_data(lock));
    for (int i = 0; i < c.n; ++i) ASSERT_TRUE(q.insert(item(i), lock));
    EXPECT_TRUE(q.has_data(lock));
    EXPECT_EQ(q.block_count(lock), c.blocks) << c.n;
    for (int i = 0; i < c.n; ++i) ASSERT_EQ(q.extract(lock), item(i)) << c.n << " at " << i;
    EXPECT_EQ(q.extract(lock), nullptr);
    EXPECT_FALSE(q.has_data(lock));
    EXPECT_EQ(q.block_count(lock), 0) << "an empty queue holds no block";
    EXPECT_TRUE(q.has_spare(lock)) << "one emptied block is kept as the spare";
    // Usable again after running dry.
    ASSERT_TRUE(q.insert(item(7), lock));
    EXPECT_EQ(q.extract(lock), item(7));
  }
}

TEST(PointerQueue, ThirtyOneUsesTwoBlocksAndKeepsASpare) {
  SimplePointerQueue q;
  ScopedLock lock(q);
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(q.insert(item(i), lock));
  EXPECT_EQ(q.block_count(lock), 2);
  // Filling alone leaves no spare; it appears only when extraction empties a block.
  EXPECT_FALSE(q.has_spare(lock));
  for (int i = 0; i < 31; ++i) ASSERT_EQ(q.extract(lock), item(i));
  EXPECT_TRUE(q.has_spare(lock));
}

TEST(PointerQueue, MatchesADequeUnderMixedUse) {
  SimplePointerQueue q;
  std::deque<void*> model;
  // A fixed seed repeats the same sequence in each run, so a failing "op" number can be
  // reproduced.
  std::mt19937 rng(12345);
  ScopedLock lock(q);
  for (int op = 0; op < 20000; ++op) {
    // Slightly more inserts than extracts: the queue gains about 10 entries per 100 operations. It
    // runs dry now and then early on and later spans many blocks.
    if (rng() % 100 < 55) {
      void* p = item(static_cast<int>(rng() % 1000));
      ASSERT_TRUE(q.insert(p, lock));
      model.push_back(p);
    } else {
      // On an empty queue extract() returns nullptr, so the model does the same.
      void* want = model.empty() ? nullptr : model.front();
      if (!model.empty()) model.pop_front();
      ASSERT_EQ(q.extract(lock), want) << "op " << op;
    }
    ASSERT_EQ(q.has_data(lock), !model.empty());
  }
}

TEST(PointerQueue, MissingPointersAndBulkOperations) {
  SimplePointerQueue q;
  ScopedLock lock(q);
  // A stored null would look the same as the "empty" result of extract(), so it is refused.
  EXPECT_FALSE(q.insert(nullptr, lock));
  EXPECT_FALSE(q.has_data(lock));

  void* in[5] = {item(1), nullptr, item(2), item(3), nullptr};
  // The result counts the slots handled, not the pointers stored: 5 slots here, of which 3 enter
  // the queue and 2 nulls are skipped.
  EXPECT_EQ(q.bulk_insert(in, 5, lock), 5);
  for (void* p : in) EXPECT_EQ(p, nullptr) << "inserted slots are cleared";

  // Filled with a non-null pointer first, so the nulls expected in the last two slots must have
  // been written by the call.
  void* out[5] = {item(9), item(9), item(9), item(9), item(9)};
  // Again the number of slots. Only three pointers were queued, and the rest of the array is
  // filled with null.
  EXPECT_EQ(q.bulk_extract(out, 5, lock), 5);
  EXPECT_EQ(out[0], item(1));
  EXPECT_EQ(out[1], item(2));
  EXPECT_EQ(out[2], item(3));
  EXPECT_EQ(out[3], nullptr);
  EXPECT_EQ(out[4], nullptr);
}

TEST(PointerQueue, TypedQueueAcrossThreads) {
  TypedWorkQueue<const int> q;
  const int kEach = 2000;
  std::vector<int> values(2 * kEach);
  for (int i = 0; i < 2 * kEach; ++i) values[static_cast<size_t>(i)] = i;
  // Takes the lock anew for each insert, so both producers and the consumer can alternate. A
  // failed ASSERT leaves only this lambda, and the total at the end then falls short.
  auto produce = [&](int base) {
    for (int i = 0; i < kEach; ++i) {
      ScopedLock lock(q);
      ASSERT_TRUE(q.insert(&values[static_cast<size_t>(base + i)], lock));
    }
  };
  std::thread a(produce, 0), b(produce, kEach);
  std::vector<int> lastSeen = {-1, -1};
  int received = 0;
  // With a lost entry the loop ends here and the count fails, instead of the test hanging.
  auto deadline = Clock::now() + 10s;
  while (received < 2 * kEach && Clock::now() < deadline) {
    const int* batch[16];
    int n;
    {
      ScopedLock lock(q);
      // Returns how many pointers were taken, which may be 0 while the producers lag behind. The
      // loop then simply tries again.
      n = q.extract_some(batch, 16, lock);
    }
    for (int i = 0; i < n; ++i) {
      int v = *batch[i];
      // Values 0 to 1999 come from the first producer and 2000 to 3999 from the second: 2500 /
      // 2000 gives 1. The queue promises order only within one producer, so each has its own last
      // value.
      int producer = v / kEach;
      EXPECT_GT(v, lastSeen[static_cast<size_t>(producer)]) << "per-producer order";
      lastSeen[static_cast<size_t>(producer)] = v;
    }
    received += n;
  }
  a.join();
  b.join();
  EXPECT_EQ(received, 2 * kEach);
}

// ---------------------------------------------------------------------------
// Processes

// A temporary copy of /bin/sleep under a long, unique name.
class RenamedSleep : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char dir[] = "/tmp/kvx-proc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    chmod(m_dir.c_str(), 0755);  // reachable for a child that drops its euid
    // Longer than the 15 bytes the kernel keeps as the short name, and made from the pid and a
    // random number so that no unrelated process matches.
    m_name = "kvx-renamed-sleeper-" + std::to_string(getpid()) + "-" +
             std::to_string(std::random_device()() % 100000);
    m_path = m_dir + "/" + m_name;
    std::ifstream src("/bin/sleep", std::ios::binary);
    std::ofstream dst(m_path, std::ios::binary);
    ASSERT_TRUE(src && dst);
    dst << src.rdbuf();
    // Closed before anything runs it: Linux refuses to execute a file that is still open for
    // writing.
    dst.close();
    ASSERT_EQ(chmod(m_path.c_str(), 0755), 0);
  }

  void TearDown() override {
    // Also runs after a failed ASSERT, so no sleeper is left behind. The pids in the list have not
    // been reaped, so the kernel cannot have given them to another process.
    for (pid_t pid : m_children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unlink(m_path.c_str());
    rmdir(m_dir.c_str());
  }

  // Starts a copy with a misleading argv[0]; euid < 0 keeps ours.
  pid_t spawn(int euid = -1) {
    pid_t pid = fork();
    if (pid == 0) {
      // -1 leaves the real and the saved user id alone, so only the effective one changes.
      if (euid >= 0 && setresuid(static_cast<uid_t>(-1), static_cast<uid_t>(euid),
                                 static_cast<uid_t>(-1)) != 0) {
        _exit(126);
      }
      char* argv[] = {const_cast<char*>("decoy-argv0"), const_cast<char*>("60"), nullptr};
      execv(m_path.c_str(), argv);
      // Reached only if execv() failed. _exit() skips the exit handlers and buffered output
      // inherited from the test process.
      _exit(127);
    }
    if (pid > 0) m_children.push_back(pid);
    return pid;
  }

  // Waits until pid runs our binary (the exec has happened).
  bool wait_exec(pid_t pid) {
    // Until the exec, this link of the child still points to the test program.
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    return eventually([&] {
      char buf[4096];
      // readlink() adds no terminator, so the string below is built from the returned length.
      ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
      return n > 0 && std::string(buf, static_cast<size_t>(n)).find(m_name) != std::string::npos;
    });
  }

  void reap(pid_t pid, int* status = nullptr) {
    waitpid(pid, status, 0);
    // Once reaped, the pid may be given to another process, so TearDown() must no longer signal
    // it.
    m_children.erase(std::remove(m_children.begin(), m_children.end(), pid), m_children.end());
  }

  // Returns pid and uid pairs sorted by pid, since the order of the process list is not part of
  // the check. The values are copied out before clear_processes() empties the list.
  std::vector<std::pair<int, int>> listed(const std::string& name) {
    std::vector<ProcessUtils::BasicProcessInfo*> list;
    EXPECT_TRUE(ProcessUtils::get_processes(list, name.c_str()));
    std::vector<std::pair<int, int>> out;
    for (auto* p : list) {
      EXPECT_EQ(p->name, name);
      out.push_back({p->pid, p->uid});
    }
    ProcessUtils::clear_processes(list);
    EXPECT_TRUE(list.empty());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string m_dir, m_name, m_path;
  std::vector<pid_t> m_children;
};

TEST_F(RenamedSleep, ListsBothCopiesWithTheirEffectiveUser) {
  // Needed for the prefix checks below: a name of 16 bytes or fewer would equal its own prefix.
  ASSERT_GT(m_name.size(), 16u);
  // Only root may switch to another user. Otherwise both copies run as the current one and just
  // the pids differ.
  const int otherUid = geteuid() == 0 ? 65534 : -1;
  pid_t a = spawn();
  pid_t b = spawn(otherUid);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_TRUE(wait_exec(a));
  ASSERT_TRUE(wait_exec(b));
  const int euidA = static_cast<int>(geteuid());
  const int euidB = otherUid >= 0 ? otherUid : euidA;
  std::vector<std::pair<int, int>> want = {{a, euidA}, {b, euidB}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed(m_name), want);

  // Only the full name matches: never the kernel's 15-byte short name or a
  // 16-byte prefix, never argv[0] when the executable is known.
  EXPECT_TRUE(listed(m_name.substr(0, 15)).empty());
  EXPECT_TRUE(listed(m_name.substr(0, 16)).empty());
  EXPECT_TRUE(listed("decoy-argv0").empty());
  EXPECT_TRUE(listed("").empty());

  // Appends to what the list already holds.
  std::vector<ProcessUtils::BasicProcessInfo*> list;
  ASSERT_TRUE(ProcessUtils::get_processes(list, m_name.c_str()));
  ASSERT_TRUE(ProcessUtils::get_processes(list, m_name.c_str()));
  // Two matches from each of the two calls.
  EXPECT_EQ(list.size(), 4u);
  ProcessUtils::clear_processes(list);
  EXPECT_TRUE(ProcessUtils::get_processes(list, nullptr));
  EXPECT_TRUE(list.empty());
}

TEST_F(RenamedSleep, DeletedBinaryStillListedZombieNot) {
  pid_t a = spawn();
  pid_t b = spawn();
  ASSERT_TRUE(wait_exec(a));
  ASSERT_TRUE(wait_exec(b));
  // The link now reads "<path> (deleted)".
  ASSERT_EQ(unlink(m_path.c_str()), 0);
  EXPECT_EQ(listed(m_name).size(), 2u);

  // b ends but is not reaped: a zombie, neither listed nor running.
  ASSERT_EQ(kill(b, SIGKILL), 0);
  std::string stat = "/proc/" + std::to_string(b) + "/stat";
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(stat);
    std::string s;
    std::getline(f, s);
    // In this file the state letter follows the name in brackets, as in "(name) Z". The search
    // runs from the end because the name may itself contain a closing bracket.
    size_t close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
  }));
  EXPECT_EQ(listed(m_name), (std::vector<std::pair<int, int>>{{a, static_cast<int>(geteuid())}}));
  // A zombie still has a pid that accepts signals, so testing with kill(pid, 0) alone would report
  // it as running.
  EXPECT_FALSE(ProcessUtils::process_is_running(b));
  EXPECT_TRUE(ProcessUtils::process_is_running(a));
  reap(b);
  EXPECT_FALSE(ProcessUtils::process_is_running(b));
}

TEST_F(RenamedSleep, KillallStopsEveryCopy) {
  pid_t a = spawn();
  pid_t b = spawn();
  ASSERT_TRUE(wait_exec(a));
  ASSERT_TRUE(wait_exec(b));
  // A stale entry shows that the call replaces the list, unlike get_processes(), which appends.
  std::vector<int> stopped = {42};
  auto t0 = Clock::now();
  // The test is the parent and has not reaped the children, so they turn into zombies. These must
  // count as stopped, or the call would keep waiting for them.
  EXPECT_TRUE(ProcessUtils::emulate_killall(m_name.c_str(), stopped));
  EXPECT_LT(elapsed_ms(t0), 5000) << "SIGTERM suffices for sleep";
  std::sort(stopped.begin(), stopped.end());
  std::vector<int> want = {a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stopped, want);
  for (pid_t pid : {a, b}) {
    int status = 0;
    reap(pid, &status);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << pid;
  }
  // Nothing left: success with an empty list.
  stopped = {42};
  EXPECT_TRUE(ProcessUtils::emulate_killall(m_name.c_str(), stopped));
  EXPECT_TRUE(stopped.empty());
}

TEST(Processes, RunningChecks) {
  EXPECT_TRUE(ProcessUtils::process_is_running(getpid()));
  // For kill(), zero and negative numbers address process groups, so they must be refused rather
  // than probed. The negated own pid below checks the same.
  EXPECT_FALSE(ProcessUtils::process_is_running(0));
  EXPECT_FALSE(ProcessUtils::process_is_running(-1));
  EXPECT_FALSE(ProcessUtils::process_is_running(-static_cast<int>(getpid())));
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessUtils::process_is_running(child));
  // Gone already counts as stopped.
  EXPECT_TRUE(ProcessUtils::shutdown_process(child));
}

TEST(Processes, PidZeroIsNeverSignalled) {
  // In a child of its own session, so a stray signal to "process group 0"
  // could only reach the child itself.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    // Blocked with the default action: a SIGTERM would stay pending.
    signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    bool refused = !ProcessUtils::shutdown_process(0);
    sigset_t pending;
    sigpending(&pending);
    // The blocked signal cannot act, but it would show up as pending. The answer is 'y' only if
    // the call refused and no SIGTERM reached this process.
    char result = refused && !sigismember(&pending, SIGTERM) ? 'y' : 'n';
    if (write(fds[1], &result, 1) != 1) _exit(2);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  // With the parent's write end closed, a child that dies early makes read() return 0 and the test
  // fails instead of blocking.
  close(fds[1]);
  char result = '?';
  ASSERT_EQ(read(fds[0], &result, 1), 1);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(result, 'y');
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Processes, ShutdownEscalatesToKillAfterTenSeconds) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    signal(SIGTERM, SIG_IGN);
    char ready = 'r';
    // Sent only after SIGTERM is ignored. Without this handshake an early SIGTERM could end the
    // child and the escalation would not be tested.
    if (write(fds[1], &ready, 1) != 1) _exit(2);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  close(fds[1]);
  char ready = 0;
  ASSERT_EQ(read(fds[0], &ready, 1), 1);
  close(fds[0]);

  auto t0 = Clock::now();
  EXPECT_TRUE(ProcessUtils::shutdown_process(child));
  long long ms = elapsed_ms(t0);
  // The full waiting period has to pass before SIGKILL is sent, since the child ignores SIGTERM.
  EXPECT_GE(ms, 10000);
  EXPECT_LT(ms, 15000);
  int status = 0;
  // Still succeeds, so shutdown_process() has to leave the exit status for the parent to collect.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// ---------------------------------------------------------------------------
// Process exit

TEST(ProcessExit, StatusByReason) {
  struct Case {
    ExitReason reason;
    int status;
  } cases[] = {
      {EXIT_PROCESS_NORMAL, 0}, {EXIT_PROCESS_SHUTDOWN, 0}, {EXIT_PROCESS_USAGE, 0},
      {EXIT_PROCESS_INIT, 101}, {EXIT_PROCESS_ERROR, 101}, {nullptr, 101},
  };
  // A handle is compared by identity, not by the value it points at.
  static const short lookalike = 6789;
  for (const Case& c : cases) {
    pid_t child = fork();
    // exit_process() ends the calling process, so each reason gets its own child.
    if (child == 0) exit_process(c.reason);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Rules out a crash or abort, which would also end the child but without an exit status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
  // The address matches none of the known reasons, so it gets 101 just like a null reason.
  EXPECT_EQ(exit_process_status(&lookalike), 101);
}

}  // namespace
