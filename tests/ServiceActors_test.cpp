/*
 * Tests the actors that run targets on a thread of their own, turn caught signals into calls on
 * receivers, and ask for a shutdown on some of those signals. The runner tests let a real thread
 * call recording targets, while most signal tests call threadIncrement themselves, so that a
 * delivery happens exactly when the test asks for it. The last test starts a whole program from an
 * actor file, sends it signals and checks the order of its log lines. The event list, the captured
 * log and the signal handlers belong to the process, so a test that counts on them clears or
 * restores them.
 */
#include "ServiceActors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BasicLog.h"
#include "FileUtils.h"
#include "ServiceCore.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "support/ActorStubs.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/Wait.h"

namespace {

using testsupport::capture;
using testsupport::Fields;
using testsupport::StubContext;
using testsupport::waitFor;

// Calls of every ticker, in the order they happened, as "<name>:<event>".
std::mutex g_eventsMutex;
// One list for all tickers is what lets a test check the order between two targets. The runner's
// thread appends while the test thread reads, so every access takes g_eventsMutex.
std::vector<std::string> g_events;

// Entries of earlier tests stay in the list until this is called, so a test that checks events
// from the first one on has to call it before its runner starts.
void clear_events() {
  std::lock_guard<std::mutex> hold(g_eventsMutex);
  g_events.clear();
}
// Returns a copy made under the lock, so the caller can index it freely even if a runner is still
// appending.
std::vector<std::string> events() {
  std::lock_guard<std::mutex> hold(g_eventsMutex);
  return g_events;
}

// The actor side of the test targets: one integer property (its name given),
// no references, the interface "ThreadReceiver".
class TestTarget : public kxsvc::Actor, public ThreadReceiver {
 public:
  // The property name is kept as a pointer, not copied, so it must outlive the actor; the derived
  // classes pass string literals.
  TestTarget(kxsvc::ActorContext& ctx, const char* property) : Actor(ctx), m_property(property) {}
  // Answers 1 for the one name it knows and 3 for another, the same codes the tests expect from
  // the real actors. The value goes through atoll, so text that does not begin with a number sets
  // 0.
  int configProperty(const char* name, const char* value) override {
    if (strcmp(name, m_property) != 0) return 3;
    setProperty(atoll(value));
    return 1;
  }
  int configReference(const char*, kxsvc::Actor*) override { return 3; }
  bool verifyConfig() override { return true; }
  // The cast selects the ThreadReceiver base of an object that has two bases; a runner calls its
  // targets through that part.
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override {
    return cased_equals(name, "ThreadReceiver") ? static_cast<ThreadReceiver*>(this) : nullptr;
  }
  using kxsvc::Actor::findInterface;

 protected:
  // Called from configProperty with the parsed number. The unit is the derived class's affair:
  // Ticker keeps milliseconds, Watcher turns them into microseconds.
  virtual void setProperty(long long value) = 0;
  bool implAsyncStartup(ScopedLock&) override { return true; }

 private:
  const char* m_property;
};

// A ThreadReceiver that counts its calls. Property "stop_delay_ms" makes
// threadStopped take that long.
class Ticker : public TestTarget {
 public:
  explicit Ticker(kxsvc::ActorContext& ctx) : TestTarget(ctx, "stop_delay_ms"), m_name(ctx.getName()) {}

  // Runs on the runner's thread, so the name read here is the one the runner gave its thread. The
  // lock is needed because getThreadName is called from the test thread.
  bool threadStarted() override {
    std::string n;
    thread_getname(n);
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      threadName = n;
    }
    record("start");
    ++started;
    return true;
  }
  // The event is recorded before the counter rises, so a test that has seen ticks reach 3 will
  // find at least three tick entries of this target in the list.
  int threadIncrement() override {
    record("tick");
    ++ticks;
    return 0;
  }
  // stopFinished is set last, after the delay, so a runner that reports completion while its
  // thread is still in here is caught with the flag still false.
  void threadStopped() override {
    record("stop");
    if (stopDelayMs > 0) usleep(static_cast<useconds_t>(stopDelayMs) * 1000);
    ++stopped;
    stopFinished = true;
  }
  std::string getThreadName() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return threadName;
  }

  std::atomic<int> started{0};
  std::atomic<int> ticks{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> stopFinished{false};
  // Not atomic: it is set before the runner's thread exists, by the configuration or by the test,
  // and read on that thread. Changing it while a runner is going would be a data race.
  int stopDelayMs = 0;

 protected:
  void setProperty(long long value) override { stopDelayMs = static_cast<int>(value); }

 private:
  void record(const char* what) {
    std::lock_guard<std::mutex> hold(g_eventsMutex);
    g_events.push_back(m_name + ":" + what);
  }
  std::string m_name;
  std::mutex m_mutex;
  std::string threadName;
};

// A ThreadReceiver that asks for its ticks itself: when its descriptor is
// made readable (notify), and, with the property "interval_ms", on a cadence
// of its own. It records when each tick came, and each time the runner
// reports as the start of the last tick.
class Watcher : public TestTarget {
 public:
  explicit Watcher(kxsvc::ActorContext& ctx) : TestTarget(ctx, "interval_ms") {}

  bool threadStarted() override { return true; }
  void threadStopped() override {}
  // The wake-up is drained first. Left in place, it would keep the descriptor readable and bring
  // tick after tick; drained after the work, it could swallow a notify that came in between.
  int threadIncrement() override {
    m_event.drain();
    std::lock_guard<std::mutex> hold(m_mutex);
    m_ticks.push_back(get_monotonic_time());
    return 0;
  }
  // The runner may ask more than once between two ticks, so a start time equal to the last one
  // stored is not stored again. The next tick is counted from the start of the previous one: with
  // an interval of 50000 and a last tick at 1000000, it is due at 1050000. Without an interval the
  // target asks for no timed ticks at all.
  long long threadNextTick(long long lastTick) override {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (m_lastTicks.empty() || m_lastTicks.back() != lastTick) m_lastTicks.push_back(lastTick);
    }
    const long long interval = intervalUsec.load();
    return interval > 0 ? lastTick + interval : THREAD_TICK_NEVER;
  }
  // Polling for POLLIN on the event's descriptor is what lets notify, called from the test thread,
  // end the runner's wait.
  void threadWatch(std::vector<pollfd>& out) override { out.push_back(pollfd{m_event.fd(), POLLIN, 0}); }

  void notify() { m_event.notify(); }
  std::vector<long long> ticks() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_ticks;
  }
  // The runner's start, then the start of each tick, as the runner gave them.
  std::vector<long long> lastTicks() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lastTicks;
  }
  // In microseconds, and atomic because a test sets it back to 0 while the runner's thread is
  // reading it in threadNextTick.
  std::atomic<long long> intervalUsec{0};

 protected:
  // The property is in milliseconds, the runner's clock in microseconds: "50" becomes 50000.
  void setProperty(long long value) override { intervalUsec = value * 1000; }

 private:
  WakeupEvent m_event;
  std::mutex m_mutex;
  std::vector<long long> m_ticks;
  std::vector<long long> m_lastTicks;
};

// A SignalReceiver that records what it is given.
class SigRecorder : public kxsvc::Actor, public SignalReceiver {
 public:
  // The arguments of one onSIGCHLD call. A child that exits with 3 gives exitcode 3 and signal 0;
  // one ended by SIGKILL gives exitcode 0 and signal SIGKILL. An exitcode of 0 means a normal end
  // only when signal is 0 too.
  struct Child {
    int pid;
    int exitcode;
    int signal;
  };
  explicit SigRecorder(kxsvc::ActorContext& ctx) : Actor(ctx) {}
  int configProperty(const char*, const char*) override { return 3; }
  int configReference(const char*, kxsvc::Actor*) override { return 3; }
  bool verifyConfig() override { return true; }
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override {
    return cased_equals(name, "SignalReceiver") ? static_cast<SignalReceiver*>(this) : nullptr;
  }
  using kxsvc::Actor::findInterface;

  // The name is copied into a string, so the record does not depend on how long the caller's
  // pointer stays valid.
  void receiveSignal(int signum, const char* signame) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    signals.emplace_back(signum, signame);
  }
  void onSIGCHLD(int pid, int exitcode, int signal) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    children.push_back(Child{pid, exitcode, signal});
  }
  std::vector<Child> getChildren() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return children;
  }
  std::vector<std::pair<int, std::string>> getSignals() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return signals;
  }

 protected:
  bool implAsyncStartup(ScopedLock&) override { return true; }

 private:
  std::mutex m_mutex;
  std::vector<Child> children;
  std::vector<std::pair<int, std::string>> signals;
};

// The built-in classes plus the test actors.
kxsvc::ActorFactory& test_factory() {
  // Built on the first call and kept until the process ends, so actors of different tests come
  // from the same factory and no manager can outlive it.
  static kxsvc::MultiActorFactory* f = [] {
    kxsvc::MultiActorFactory* m = new kxsvc::MultiActorFactory();
    m->addFactory(&kxsvc::service_actor_factory());
    m->addFactory(new kxsvc::BasicActorFactory<Ticker>("ticker"));
    m->addFactory(new kxsvc::BasicActorFactory<Watcher>("watcher"));
    m->addFactory(new kxsvc::BasicActorFactory<SigRecorder>("sigrecorder"));
    return m;
  }();
  return *f;
}

// False means either that the text did not parse or that the manager refused the configuration.
// The test of a target with the wrong interface therefore also looks for the warning, which tells
// the two apart.
bool configure_from(kxsvc::ActorManager& manager, const char* json) {
  std::vector<kxsvc::ActorConfig*> configs;
  if (!kxsvc::ActorConfig::fromJSON(configs, json)) return false;
  return manager.configure(test_factory(), configs);
}

// Puts the default action back for the signals a test caught.
class SignalTest : public ::testing::Test {
 protected:
  // A handler belongs to the process and stays installed after the actor that asked for it is
  // gone. Without this, later tests and the children they fork would start with it in place.
  void TearDown() override {
    for (int s : {SIGCHLD, SIGUSR1, SIGUSR2, SIGHUP, SIGPIPE, SIGTERM, SIGINT}) signal(s, SIG_DFL);
  }
};

// ---------------------------------------------------------------------------
// Factory and signal names

TEST(ServiceActorFactory, MakesTheThreeClassesByExactName) {
  struct Case {
    const char* cls;
    bool made;
    const char* offered;  // the one interface the class offers, or nullptr
  } cases[] = {
      {"threadrunner", true, nullptr},        {"signalmanager", true, "ThreadReceiver"},
      {"signal_shutdown", true, "SignalReceiver"}, {"ThreadRunner", false, nullptr},
      {"file_emitter", false, nullptr},       {"", false, nullptr},
  };
  // A class with no offered interface must answer null for all four names. The last name differs
  // from a real one in case alone, so it shows that interface names are compared exactly.
  for (const Case& c : cases) {
    StubContext ctx("a", c.cls);
    kxsvc::Actor* actor = kxsvc::service_actor_factory().makeActor(ctx);
    EXPECT_EQ(c.made, actor != nullptr) << c.cls;
    if (actor == nullptr) continue;
    for (const char* name : {"ThreadReceiver", "SignalReceiver", "log_emitter", "threadreceiver"}) {
      bool expected = c.offered != nullptr && strcmp(c.offered, name) == 0;
      EXPECT_EQ(expected, actor->findInterface(name) != nullptr) << c.cls << " " << name;
    }
    // None of the three classes takes properties, and each accepts a configuration without
    // references.
    EXPECT_EQ(3, actor->configProperty("interval", "1"));
    EXPECT_TRUE(actor->verifyConfig());
    delete actor;
  }
  StringVector classes;
  kxsvc::service_actor_factory().reportClasses(classes);
  ASSERT_EQ(3, classes.size());
  EXPECT_EQ("threadrunner", classes[0]);
  EXPECT_EQ("signalmanager", classes[1]);
  EXPECT_EQ("signal_shutdown", classes[2]);
}

// Each pair is checked in both directions. The numbers come from the host's own constants because
// they differ between systems: SIGUSR1 is 10 on most Linux machines and 30 on macOS.
TEST(SignalNames, HostNumbers) {
  struct Case {
    int number;
    const char* name;
  } cases[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGKILL, "SIGKILL"},
      {SIGPIPE, "SIGPIPE"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"}, {SIGSTOP, "SIGSTOP"},
      {SIGCONT, "SIGCONT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGWINCH, "SIGWINCH"},
      {SIGBUS, "SIGBUS"},   {SIGSYS, "SIGSYS"},   {SIGURG, "SIGURG"},   {SIGIO, "SIGIO"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.name, kxsvc::signal_name(c.number)) << c.number;
    EXPECT_EQ(c.number, kxsvc::signal_number(c.name)) << c.name;
  }
  // Exact names only; names this host lacks are unknown.
  for (const char* unknown : {"sigint", "SIGINT ", "", "INT", "SIGRTMIN"
#ifndef SIGEMT
                              , "SIGEMT"
#endif
#ifndef SIGINFO
                              , "SIGINFO"
#endif
       }) {
    EXPECT_EQ(-1, kxsvc::signal_number(unknown)) << unknown;
  }
  // A null name counts as unknown, like a misspelt one.
  EXPECT_EQ(-1, kxsvc::signal_number(nullptr));
  // A number without a name gives an empty string and not null; EXPECT_STREQ tells the two apart.
  for (int n : {0, -1, 32, 64}) EXPECT_STREQ("", kxsvc::signal_name(n)) << n;
}

// ---------------------------------------------------------------------------
// Thread runner

TEST(ThreadRunner, TicksTargetsInOrderUntilShutdown) {
  capture().clear();
  clear_events();
  kxsvc::ActorManager manager;
  // The runner is listed before the targets it names, so a reference must also work when its actor
  // comes later in the text. The order inside "target" is the order in which the events are
  // expected below.
  ASSERT_TRUE(configure_from(manager, R"([
      {"name": "runner", "class": "threadrunner", "refs": {"target": ["t1", "t2"]}},
      {"name": "t1", "class": "ticker"},
      {"name": "t2", "class": "ticker"}])"));
  Ticker* t1 = dynamic_cast<Ticker*>(manager.findByName("t1"));
  Ticker* t2 = dynamic_cast<Ticker*>(manager.findByName("t2"));
  ASSERT_NE(nullptr, t1);
  ASSERT_NE(nullptr, t2);
  // Read before the start, so that the span covers each nap up to the third tick. The check then
  // asks for at least 580000 microseconds, which is three naps less 20 ms of slack.
  long long begin = get_monotonic_time();
  ASSERT_TRUE(manager.asyncStartup());
  ASSERT_TRUE(waitFor([&] { return t2->ticks.load() >= 3; }, 5000));
  // Three naps of 200 ms came before the third tick.
  EXPECT_GE(get_monotonic_time() - begin, 3 * 200000 - 20000);
  EXPECT_EQ("ThreadRunner: runner", t1->getThreadName());
  EXPECT_EQ(kxsvc::Actor::STATE_RUNNING, manager.findByName("runner")->getState());

  manager.requestShutdown();
  ASSERT_TRUE(waitFor([&] { return manager.asyncIsComplete(); }, 5000));
  EXPECT_EQ(kxsvc::Actor::STATE_COMPLETE, manager.findByName("runner")->getState());
  EXPECT_EQ(1, t1->started.load());
  EXPECT_EQ(1, t1->stopped.load());
  EXPECT_EQ(1, t2->stopped.load());

  std::vector<std::string> ev = events();
  // Two starts, three rounds of two ticks and two stops make ten events, the least there can be
  // once t2 has ticked three times.
  ASSERT_GE(ev.size(), 10u);
  std::vector<std::string> head(ev.begin(), ev.begin() + 4);
  EXPECT_EQ((std::vector<std::string>{"t1:start", "t2:start", "t1:tick", "t2:tick"}), head);
  std::vector<std::string> tail(ev.end() - 2, ev.end());
  EXPECT_EQ((std::vector<std::string>{"t1:stop", "t2:stop"}), tail);
  // Every tick pairs t1 with t2.
  for (size_t i = 2; i + 2 < ev.size(); i += 2) {
    // With ten events i takes the values 2, 4 and 6, which leaves out the two starts at the front
    // and the two stops at the end. A shutdown must not cut a round in half, or the pairs would
    // shift.
    EXPECT_EQ("t1:tick", ev[i]) << i;
    EXPECT_EQ("t2:tick", ev[i + 1]) << i;
  }

  auto running = capture().find("running new thread");
  ASSERT_EQ(1u, running.size());
  EXPECT_EQ((Fields{{"name", "ThreadRunner: runner"}}), running[0].fields);
  auto exiting = capture().find("ThreadRunner actor exiting its loop");
  ASSERT_EQ(1u, exiting.size());
  EXPECT_EQ((Fields{{"name", "runner"}}), exiting[0].fields);
  EXPECT_EQ(1u, capture().find("ThreadRunner exiting its threadproc").size());
  EXPECT_EQ(1u, capture().find("ThreadRunnerActor::implAsyncShutdown").size());
  auto checks = capture().find("ThreadRunnerActor::checkComplete");
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ((Fields{{"state", "3"}}), checks[0].fields);
}

// A runner waits instead of napping: a target that wants no ticks gets none
// until its descriptor is ready, one with a cadence of its own is ticked on
// it (never sooner), and a shutdown ends the wait at once.
TEST(ThreadRunner, TicksWhatIsDueOrReadyAndNothingElse) {
  kxsvc::ActorManager manager;
  ASSERT_TRUE(configure_from(manager, R"([
      {"name": "idle", "class": "watcher"},
      {"name": "cadence", "class": "watcher", "props": {"interval_ms": "50"}},
      {"name": "runner", "class": "threadrunner", "refs": {"target": ["idle", "cadence"]}}])"));
  Watcher* idle = dynamic_cast<Watcher*>(manager.findByName("idle"));
  Watcher* cadence = dynamic_cast<Watcher*>(manager.findByName("cadence"));
  ASSERT_NE(nullptr, idle);
  ASSERT_NE(nullptr, cadence);
  ASSERT_TRUE(manager.asyncStartup());

  // Six ticks at 50 ms take about 300 ms. The idle target hangs on the same runner all that time,
  // so a runner that ticked all its targets whenever one was due would show up in the next check.
  ASSERT_TRUE(waitFor([&] { return cadence->ticks().size() >= 6; }, 10000));
  EXPECT_TRUE(idle->ticks().empty());
  // Measured on the runner's own clock readings: a delay between a reading
  // and the target's tick must not count.
  std::vector<long long> times = cadence->lastTicks();
  // The runner's start and the starts of the first five ticks must have been reported before the
  // sixth tick could be due, hence at least six entries.
  ASSERT_GE(times.size(), 6u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 50000) << i;

  idle->notify();
  ASSERT_TRUE(waitFor([&] { return !idle->ticks().empty(); }, 5000));
  // The tick took the wake-up: no more ticks without another one.
  const size_t afterOne = idle->ticks().size();
  // This wait is meant to run out. A descriptor left readable would bring further ticks well
  // within the 300 ms.
  EXPECT_FALSE(waitFor([&] { return idle->ticks().size() > afterOne; }, 300));
  idle->notify();
  EXPECT_TRUE(waitFor([&] { return idle->ticks().size() > afterOne; }, 5000));

  cadence->intervalUsec = 0;  // from now on only the descriptors call for ticks
  // Neither target has a cadence now, so the runner may be in a wait with no tick due; the
  // shutdown has to wake it by itself.
  manager.requestShutdown();
  EXPECT_TRUE(manager.waitComplete(5000000));
}

// The actors are used here without a manager, so the test plays its part and polls
// asyncIsComplete. The ticker is declared before the runner and so destroyed after it, as the
// runner's thread calls into it.
TEST(ThreadRunner, CompletesOnlyAfterItsThreadHasEnded) {
  StubContext tctx("slow", "ticker");
  Ticker slow(tctx);
  slow.stopDelayMs = 300;
  StubContext rctx("runner", "threadrunner");
  kxsvc::ThreadRunnerActor runner(rctx);
  ASSERT_EQ(1, runner.configReference("target", &slow));
  ASSERT_TRUE(runner.asyncStartup());
  ASSERT_TRUE(waitFor([&] { return slow.ticks.load() >= 1; }, 5000));
  // Returns while the thread still has the 300 ms of threadStopped ahead of it, which is why the
  // state right afterwards is shutting down and not complete.
  runner.asyncShutdown();
  EXPECT_EQ(kxsvc::Actor::STATE_SHUTTING_DOWN, runner.getState());
  bool complete = false;
  ASSERT_TRUE(waitFor(
      [&] {
        complete = runner.asyncIsComplete();
        // Never complete while the thread is still inside its last target.
        if (complete) {
          EXPECT_TRUE(slow.stopFinished.load());
        }
        return complete;
      },
      5000));
  EXPECT_EQ(1, slow.stopped.load());
}

// Ten short-lived runners share one ticker, so its counters add up over the rounds. Whether a
// thread got into its loop or not, each start must have been matched by a stop; the counters are
// compared after the delete, when no thread can change them.
TEST(ThreadRunner, ShutDownRightAfterStartStillCompletes) {
  StubContext tctx("t", "ticker");
  Ticker t(tctx);
  for (int i = 0; i < 10; ++i) {
    StubContext rctx("quick", "threadrunner");
    kxsvc::ThreadRunnerActor* runner = new kxsvc::ThreadRunnerActor(rctx);
    ASSERT_EQ(1, runner->configReference("target", &t));
    ASSERT_TRUE(runner->asyncStartup());
    runner->asyncShutdown();  // usually before the thread first reads the state
    EXPECT_TRUE(waitFor([&] { return runner->asyncIsComplete(); }, 3000)) << "round " << i;
    delete runner;
    // Targets of a thread that never ran its loop were not called at all.
    EXPECT_EQ(t.started.load(), t.stopped.load());
  }
}

// No shutdown is requested here, so the destructor alone has to end the loop, let the target hear
// threadStopped and wait for the thread.
TEST(ThreadRunner, DeletingARunningRunnerStopsItsThreadFirst) {
  StubContext tctx("t", "ticker");
  Ticker t(tctx);
  StubContext rctx("doomed", "threadrunner");
  kxsvc::ThreadRunnerActor* runner = new kxsvc::ThreadRunnerActor(rctx);
  ASSERT_EQ(1, runner->configReference("target", &t));
  ASSERT_TRUE(runner->asyncStartup());
  ASSERT_TRUE(waitFor([&] { return t.ticks.load() >= 1; }, 5000));
  delete runner;
  // The thread has finished before the runner was freed.
  EXPECT_EQ(1, t.stopped.load());
  int ticks = t.ticks.load();
  // Longer than the 200 ms between two rounds, so a thread that had survived the delete would tick
  // at least once more in this time.
  thread_nap(250000);
  EXPECT_EQ(ticks, t.ticks.load());
}

TEST(ThreadRunner, ReferenceChecks) {
  capture().clear();
  {
    // A target without "ThreadReceiver" fails the configuration.
    kxsvc::ActorManager manager;
    // The stopper is a real actor, but the interface it offers is "SignalReceiver", which a runner
    // cannot tick.
    EXPECT_FALSE(configure_from(manager, R"([
        {"name": "runner", "class": "threadrunner", "refs": {"target": "stopper"}},
        {"name": "stopper", "class": "signal_shutdown"}])"));
    auto warn = capture().find("ThreadRunner rejecting ref without correct interface");
    ASSERT_EQ(1u, warn.size());
    EXPECT_EQ(KVX_LOGLEVEL_WARN, warn[0].level);
    EXPECT_EQ((Fields{{"target-item", "stopper"}, {"required", "ThreadReceiver"}}), warn[0].fields);
  }
  {
    // Properties are refused.
    kxsvc::ActorManager manager;
    EXPECT_FALSE(configure_from(manager, R"({"name": "r", "class": "threadrunner",
                                             "props": {"nap": "1"}})"));
  }
  {
    // No targets: the thread only naps; shutdown still completes.
    kxsvc::ActorManager manager;
    ASSERT_TRUE(configure_from(manager, R"({"name": "idle", "class": "threadrunner"})"));
    ASSERT_TRUE(manager.asyncStartup());
    manager.requestShutdown();
    EXPECT_TRUE(waitFor([&] { return manager.asyncIsComplete(); }, 5000));
  }
  StubContext rctx("r", "threadrunner");
  kxsvc::ThreadRunnerActor runner(rctx);
  StubContext tctx("t", "ticker");
  Ticker t(tctx);
  // Reference names are matched exactly, so neither a plural nor a capital letter is accepted.
  EXPECT_EQ(3, runner.configReference("targets", &t));
  EXPECT_EQ(3, runner.configReference("Target", &t));
  EXPECT_EQ(1, runner.configReference("target", &t));
  EXPECT_EQ(1, runner.configReference("target", &t));
  // The same target given twice is kept twice: the runner does not look for duplicates.
  EXPECT_EQ(2, runner.targetCount());
}

// ---------------------------------------------------------------------------
// Signal manager

TEST_F(SignalTest, ReferenceNamesAndInterfaces) {
  StubContext mctx("signals", "signalmanager");
  kxsvc::SignalManagerActor manager(mctx);
  StubContext rctx("rec", "sigrecorder");
  SigRecorder rec(rctx);
  StubContext tctx("t", "ticker");
  Ticker t(tctx);
  // The results are 1 for an accepted reference, 2 for a known signal whose actor offers no
  // "SignalReceiver", and 3 for a name that is no signal of this host. The ticker row shows the 2:
  // "SIGTERM" is known, but a ticker can receive no signals.
  struct Case {
    const char* name;
    kxsvc::Actor* actor;
    int result;
  } cases[] = {
      {"SIGINT", &rec, 1}, {"SIGCHLD", &rec, 1}, {"sigint", &rec, 3}, {"target", &rec, 3},
      {"SIGTERM", &t, 2},  {"SIGINFO2", &rec, 3}, {"", &rec, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, manager.configReference(c.name, c.actor)) << c.name;
  }
  EXPECT_EQ(3, manager.configProperty("SIGINT", "x"));
  EXPECT_TRUE(manager.threadStarted());
  // The same value comes back whether or not a signal was delivered, as the next test shows, so it
  // says nothing about what the call did.
  EXPECT_EQ(500000, manager.threadIncrement());

  StubContext sctx("stop", "signal_shutdown");
  kxsvc::ShutdownSignalProcessor stop(sctx);
  EXPECT_EQ(3, stop.configReference("SIGINT", &rec));
  EXPECT_EQ(3, stop.configProperty("x", "y"));
}

TEST_F(SignalTest, DeliversEachCaughtSignalOnceInRecordOrder) {
  capture().clear();
  StubContext mctx("signals", "signalmanager");
  kxsvc::SignalManagerActor manager(mctx);
  StubContext r1ctx("rec1", "sigrecorder");
  SigRecorder rec1(r1ctx);
  StubContext r2ctx("rec2", "sigrecorder");
  SigRecorder rec2(r2ctx);
  // SIGUSR2 is registered first and has two receivers, so that the order of the records, the order
  // of the signals and the number of receivers can be told apart in the checks.
  ASSERT_EQ(1, manager.configReference("SIGUSR2", &rec2));
  ASSERT_EQ(1, manager.configReference("SIGUSR1", &rec1));
  ASSERT_EQ(1, manager.configReference("SIGUSR2", &rec1));
  ASSERT_TRUE(manager.asyncStartup());
  auto registered = capture().find("SignalManager registered to catch a signal");
  // One line for each reference, not for each signal: SIGUSR2 is reported for rec2 and again for
  // rec1.
  ASSERT_EQ(3u, registered.size());
  EXPECT_EQ((Fields{{"signame", "SIGUSR2"}}), registered[0].fields);
  EXPECT_EQ((Fields{{"signame", "SIGUSR1"}}), registered[1].fields);

  // Nothing caught yet.
  EXPECT_EQ(500000, manager.threadIncrement());
  EXPECT_TRUE(rec1.getSignals().empty());

  // raise returns after the handler has run in this thread, so all three signals are noted before
  // the next tick and no wait is needed. SIGUSR1 is raised twice and must still arrive once.
  raise(SIGUSR2);
  raise(SIGUSR1);
  raise(SIGUSR1);
  EXPECT_EQ(500000, manager.threadIncrement());
  typedef std::vector<std::pair<int, std::string>> Got;
  // In number order, each once; rec1 has two records.
  std::vector<std::pair<int, std::string>> want1;
  // Delivery goes by signal number and not by the order of the raises. Which of the two numbers is
  // lower depends on the host, so the expectation is built from the constants.
  if (SIGUSR1 < SIGUSR2) {
    want1 = {{SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};
  } else {
    want1 = {{SIGUSR2, "SIGUSR2"}, {SIGUSR1, "SIGUSR1"}};
  }
  EXPECT_EQ(want1, rec1.getSignals());
  EXPECT_EQ((Got{{SIGUSR2, "SIGUSR2"}}), rec2.getSignals());
  auto received = capture().find("SignalManager received a signal");
  // Two signals were caught, so there are two lines, although SIGUSR2 went to two receivers.
  EXPECT_EQ(2u, received.size());

  // Delivered signals are not delivered again.
  manager.threadIncrement();
  EXPECT_EQ(2u, rec1.getSignals().size());
}

TEST_F(SignalTest, UncatchableSignalIsLoggedAndStartStillSucceeds) {
  capture().clear();
  StubContext mctx("signals", "signalmanager");
  kxsvc::SignalManagerActor manager(mctx);
  StubContext rctx("rec", "sigrecorder");
  SigRecorder rec(rctx);
  // The name is a known one, so the reference is accepted. It is the system that refuses a handler
  // for SIGKILL, and that comes to light at the start.
  ASSERT_EQ(1, manager.configReference("SIGKILL", &rec));
  ASSERT_EQ(1, manager.configReference("SIGUSR1", &rec));
  EXPECT_TRUE(manager.asyncStartup());
  auto failed = capture().find("failed to register signal handler");
  ASSERT_EQ(1u, failed.size());
  EXPECT_EQ(KVX_LOGLEVEL_ERROR, failed[0].level);
  EXPECT_EQ((Fields{{"signame", "SIGKILL"}}), failed[0].fields);
  // The other handler is in place.
  raise(SIGUSR1);
  manager.threadIncrement();
  EXPECT_EQ(1u, rec.getSignals().size());
}

// Raises its signal once more from inside the first delivery.
class ReRaiser : public SigRecorder {
 public:
  explicit ReRaiser(kxsvc::ActorContext& ctx) : SigRecorder(ctx) {}
  void receiveSignal(int signum, const char* signame) override {
    SigRecorder::receiveSignal(signum, signame);
    // Raises after the first delivery alone; without the condition each tick would leave a new
    // signal for the next one. getSignals has released its lock by the time the handler runs.
    if (getSignals().size() == 1) raise(signum);
  }
};

// A caught signal must be marked as taken before its receivers are called. Were the mark cleared
// afterwards, the signal raised in the middle of the delivery would be lost. The counts after
// three ticks are therefore 1, 2 and 2.
TEST_F(SignalTest, SignalArrivingDuringItsDeliveryIsDeliveredNextTick) {
  StubContext mctx("signals", "signalmanager");
  kxsvc::SignalManagerActor manager(mctx);
  StubContext rctx("rec", "sigrecorder");
  ReRaiser rec(rctx);
  ASSERT_EQ(1, manager.configReference("SIGUSR1", &rec));
  ASSERT_TRUE(manager.asyncStartup());
  raise(SIGUSR1);
  manager.threadIncrement();
  EXPECT_EQ(1u, rec.getSignals().size());
  manager.threadIncrement();
  EXPECT_EQ(2u, rec.getSignals().size());
  manager.threadIncrement();
  EXPECT_EQ(2u, rec.getSignals().size());
}

// Forks a child that runs fn and ends with _exit (fn itself may end it).
pid_t fork_child(const std::function<void()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    // _exit skips the exit handlers and the flushing of stdio buffers, so the child neither
    // repeats output that the parent had buffered nor runs the test program's clean-up.
    _exit(0);
  }
  return pid;
}

// How one child ends and what must be reported for it. The body runs in the child and gets the
// read end of the release pipe.
struct ChildCase {
  const char* what;
  std::function<void(int releaseFd)> body;
  int exitcode;
  int signal;
};

TEST_F(SignalTest, ReapsAndDecodesEveryChild) {
  capture().clear();
  StubContext mctx("signals", "signalmanager");
  kxsvc::SignalManagerActor manager(mctx);
  StubContext r1ctx("rec1", "sigrecorder");
  SigRecorder rec1(r1ctx);
  StubContext r2ctx("rec2", "sigrecorder");
  SigRecorder rec2(r2ctx);
  ASSERT_EQ(1, manager.configReference("SIGCHLD", &rec1));
  ASSERT_EQ(1, manager.configReference("SIGCHLD", &rec2));
  ASSERT_TRUE(manager.asyncStartup());
  // The first tick also collects children that ended before the start, as a later test shows.
  // Taking it now leaves the children below to the ticks that follow.
  manager.threadIncrement();

  // Children that wait for the release pipe end together.
  int release[2];
  ASSERT_EQ(0, pipe2(release, O_CLOEXEC));
  // Nothing is ever written to the pipe: read returns 0 once all write ends are closed, and that
  // is the release. The loop goes round again only if a signal interrupted the read.
  auto wait_release = [&](int fd) {
    char c;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
  };
  std::vector<ChildCase> cases = {
      {"exit 3", [&](int fd) { wait_release(fd); _exit(3); }, 3, 0},
      {"exit 0", [&](int fd) { wait_release(fd); _exit(0); }, 0, 0},
      {"exit 255", [&](int fd) { wait_release(fd); _exit(255); }, 255, 0},
      {"SIGKILL", [&](int fd) { wait_release(fd); kill(getpid(), SIGKILL); }, 0, SIGKILL},
      {"SIGTERM",
       [&](int fd) {
         // The child inherits the parent's signal settings, so the default action is put back to
         // make sure that SIGTERM ends it.
         signal(SIGTERM, SIG_DFL);
         wait_release(fd);
         kill(getpid(), SIGTERM);
       },
       0, SIGTERM},
      {"exit 10", [&](int fd) { wait_release(fd); _exit(10); }, 10, 0},
      {"exit 11", [&](int fd) { wait_release(fd); _exit(11); }, 11, 0},
      {"exit 12", [&](int fd) { wait_release(fd); _exit(12); }, 12, 0},
  };
  // Holds pointers into the vector of cases, which must not grow or shrink while the map is in
  // use.
  std::map<int, const ChildCase*> byPid;
  std::map<std::string, long long> chargedTo;  // pid -> the user its end is charged to
  for (const ChildCase& c : cases) {
    pid_t pid = fork_child([&] {
      // A child holds a copy of the write end as well. If it kept that open, its own read and that
      // of its siblings would not end when the parent closes the pipe.
      close(release[1]);
      c.body(release[0]);
    });
    ASSERT_GT(pid, 0);
    byPid[pid] = &c;
    // Every other child was started for a user's request.
    const long long uid = byPid.size() % 2 == 0 ? 70000 + static_cast<long long>(byPid.size()) : BasicLog::NO_USER;
    // The child is still blocked on the pipe here, so its charge is known before it can be reaped.
    // With eight children the second, fourth, sixth and eighth are charged to 70002, 70004, 70006
    // and 70008, the others to no user.
    BasicLog::charge_child(pid, uid);
    chargedTo[std::to_string(pid)] = uid;
  }
  close(release[0]);
  close(release[1]);  // every child ends at about the same moment

  ASSERT_TRUE(waitFor(
      [&] {
        // Pending SIGCHLDs merge into one, so eight children ending together may raise fewer than
        // eight signals. A tick must collect all that have ended, not one for each signal.
        manager.threadIncrement();
        return rec2.getChildren().size() >= cases.size();
      },
      10000));
  auto reported1 = rec1.getChildren();
  auto reported2 = rec2.getChildren();
  ASSERT_EQ(cases.size(), reported1.size());
  ASSERT_EQ(cases.size(), reported2.size());
  for (size_t i = 0; i < reported1.size(); ++i) {
    // Both records get each child, in the same order.
    EXPECT_EQ(reported1[i].pid, reported2[i].pid);
    auto it = byPid.find(reported1[i].pid);
    ASSERT_NE(byPid.end(), it) << reported1[i].pid;
    EXPECT_EQ(it->second->exitcode, reported1[i].exitcode) << it->second->what;
    EXPECT_EQ(it->second->signal, reported1[i].signal) << it->second->what;
    byPid.erase(it);  // each child is reported once
  }
  EXPECT_TRUE(byPid.empty());

  // No zombie is left: every child has been collected.
  for (const auto& r : reported1) {
    errno = 0;
    // waitpid fails with ECHILD when the process is no longer a child to wait for. A zombie would
    // have returned its pid instead.
    EXPECT_EQ(-1, waitpid(r.pid, nullptr, WNOHANG)) << r.pid;
    EXPECT_EQ(ECHILD, errno);
  }

  std::map<std::string, std::string> logged;  // pid -> exitcode
  for (const auto& e : capture().find("SignalManager received SIGCHLD")) {
    ASSERT_EQ(2u, e.fields.size());
    EXPECT_EQ("pid", e.fields[0].first);
    EXPECT_EQ("exitcode", e.fields[1].first);
    logged[e.fields[0].second] = e.fields[1].second;
    EXPECT_EQ(chargedTo[e.fields[0].second], e.charged) << "the line about a user's child is that user's";
  }
  for (const auto& c : chargedTo) {
    // Process ids are used again by the system, so a charge left behind could be put on an
    // unrelated child later.
    EXPECT_EQ(BasicLog::NO_USER, BasicLog::take_child_charge(atoll(c.first.c_str()))) << "forgotten once reaped";
  }
  ASSERT_EQ(cases.size(), logged.size());
  for (const auto& r : reported1) {
    // The log has one number for both kinds of end: a child that exits with 255 is logged as 255,
    // one ended by SIGKILL, which is 9, as -9.
    std::string want = r.signal > 0 ? std::to_string(-r.signal) : std::to_string(r.exitcode);
    EXPECT_EQ(want, logged[std::to_string(r.pid)]) << r.pid;
  }
}

TEST_F(SignalTest, ChildrenEndingWhileDeliveryRunsAreNeverLost) {
  StubContext mctx("signals", "signalmanager");
  kxsvc::SignalManagerActor manager(mctx);
  StubContext rctx("rec", "sigrecorder");
  SigRecorder rec(rctx);
  ASSERT_EQ(1, manager.configReference("SIGCHLD", &rec));
  ASSERT_TRUE(manager.asyncStartup());

  // Exits spaced closely, so that some land while an earlier one is being
  // delivered.
  const int kChildren = 24;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork_child([i] {
      // Child i ends about 20 ms + i * 0.4 ms after its fork, the last one after 29.2 ms. Its exit
      // code is its place in pids, so a report can be matched to the right child below.
      usleep(20000 + static_cast<useconds_t>(i) * 400);
      _exit(i);
    });
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  // Deliver as fast as possible, so that exits race the delivery.
  EXPECT_TRUE(waitFor(
      [&] {
        // Fifty ticks for each poll keep the delivery busy, so that exits fall inside it and not
        // into the pauses of waitFor.
        for (int k = 0; k < 50; ++k) manager.threadIncrement();
        return static_cast<int>(rec.getChildren().size()) >= kChildren;
      },
      10000));
  auto reported = rec.getChildren();
  // The wait ends at 24 or more, so this is the check that no child was reported twice.
  EXPECT_EQ(static_cast<size_t>(kChildren), reported.size());
  for (const auto& r : reported) {
    auto it = std::find(pids.begin(), pids.end(), r.pid);
    ASSERT_NE(pids.end(), it);
    EXPECT_EQ(static_cast<int>(it - pids.begin()), r.exitcode);
    EXPECT_EQ(0, r.signal);
  }
}

TEST_F(SignalTest, ChildEndedBeforeStartIsReapedAtFirstTick) {
  pid_t pid = fork_child([] { _exit(7); });
  ASSERT_GT(pid, 0);
  siginfo_t info;
  memset(&info, 0, sizeof info);
  // Wait until it is a zombie, without collecting it.
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));

  StubContext mctx("signals", "signalmanager");
  kxsvc::SignalManagerActor manager(mctx);
  StubContext rctx("rec", "sigrecorder");
  SigRecorder rec(rctx);
  ASSERT_EQ(1, manager.configReference("SIGCHLD", &rec));
  ASSERT_TRUE(manager.asyncStartup());
  // The SIGCHLD of this child came before the handler was installed and was dropped by the default
  // action. No signal will announce the zombie any more, so the first tick has to look for ended
  // children unasked.
  manager.threadIncrement();
  auto reported = rec.getChildren();
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ(pid, reported[0].pid);
  EXPECT_EQ(7, reported[0].exitcode);
  EXPECT_EQ(0, reported[0].signal);
}

// Here the test collects the children itself and passes the raw status on, so no manager is
// started and no handler takes part.
TEST(SignalManager, DecodesWaitStatus) {
  struct Case {
    const char* what;
    std::function<void()> child;
    int exitcode;
    int signal;
  } cases[] = {
      {"exit 42", [] { _exit(42); }, 42, 0},
      {"SIGABRT", [] { signal(SIGABRT, SIG_DFL); abort(); }, 0, SIGABRT},
  };
  for (const Case& c : cases) {
    pid_t pid = fork_child(c.child);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // Neither start value is a valid result, so an output that is left unset fails the checks.
    int code = -1, sig = -1;
    kxsvc::SignalManagerActor::decodeWaitStatus(status, code, sig);
    EXPECT_EQ(c.exitcode, code) << c.what;
    EXPECT_EQ(c.signal, sig) << c.what;
  }
  // A stop report and a continue report.
  pid_t pid = fork_child([] { pause(); });
  ASSERT_GT(pid, 0);
  // waitpid reports a stopped child only with WUNTRACED and a continued one only with WCONTINUED,
  // and each report has to be taken before the next signal is sent.
  kill(pid, SIGSTOP);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, WUNTRACED));
  int code = -1, sig = -1;
  kxsvc::SignalManagerActor::decodeWaitStatus(status, code, sig);
  EXPECT_EQ(0, code);
  // A stop is decoded like an end by a signal: exit code 0 and the number of the stopping signal.
  EXPECT_EQ(SIGSTOP, sig);
  kill(pid, SIGCONT);
  ASSERT_EQ(pid, waitpid(pid, &status, WCONTINUED));
  kxsvc::SignalManagerActor::decodeWaitStatus(status, code, sig);
  // A continued child has neither an exit code nor a signal; it is given as 255 and 0, the same
  // pair as an exit with 255. The variables still held 0 and SIGSTOP, so both must have been set
  // anew.
  EXPECT_EQ(255, code);
  EXPECT_EQ(0, sig);
  // The child would pause for good, so it is ended and collected before the test returns.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// ---------------------------------------------------------------------------
// Shutdown processor

TEST(ShutdownSignalProcessor, ActsOnSignals) {
  struct Case {
    int signum;
    int shutdowns;
    const char* printed;
    bool beginsShutdown;
  } cases[] = {
      {SIGINT, 1, "", true},
      {SIGTERM, 1, "", true},
      {SIGPIPE, 0, "ignoring SIGPIPE, failed write\n", false},
      {SIGHUP, 0, "", false},
      {SIGUSR1, 0, "", false},
  };
  for (const Case& c : cases) {
    // Each round counts its own log lines, so those of the round before have to go.
    capture().clear();
    StubContext ctx("stop", "signal_shutdown");
    kxsvc::ShutdownSignalProcessor stop(ctx);
    ASSERT_TRUE(stop.asyncStartup());

    char name[] = "/tmp/kvx-sigout-XXXXXX";
    int tmp = mkstemp(name);
    ASSERT_GE(tmp, 0);
    // Text buffered before the switch would otherwise be written to the temporary file and be
    // taken for output of the actor.
    fflush(stdout);
    int saved = dup(1);
    dup2(tmp, 1);
    stop.receiveSignal(c.signum, kxsvc::signal_name(c.signum));
    // No fflush here: the line must already be out.
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    // Standard output is put back before the first check on the result, so that a failure message
    // does not end up in the temporary file.
    dup2(saved, 1);
    close(saved);
    close(tmp);
    unlink(name);

    EXPECT_EQ(c.printed, ss.str()) << c.signum;
    // The processor asks for the shutdown through its context, where the stub merely counts. That
    // is why the actor itself is still running and is shut down by hand below.
    EXPECT_EQ(c.shutdowns, ctx.shutdownRequests.load()) << c.signum;
    auto processing = capture().find("ShutdownSignalProcessor processing a signal");
    ASSERT_EQ(1u, processing.size());
    EXPECT_EQ((Fields{{"signum", std::to_string(c.signum)}}), processing[0].fields);
    EXPECT_EQ(c.beginsShutdown ? 1u : 0u,
              capture().find("received signal, beginning shutdown now").size());
    stop.asyncShutdown();
    EXPECT_TRUE(stop.asyncIsComplete());
  }
}

// ---------------------------------------------------------------------------
// A program assembled from an actor file, stopped by SIGINT or SIGTERM

class ActorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[] = "/tmp/kvx-actorprog-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(buf));
    m_root = buf;
    ASSERT_EQ(0, mkdir((m_root + "/Resources").c_str(), 0755));
  }
  // m_pid is still set here if a test stopped before waitExit saw the end of the program. It is
  // killed and collected first, so that it cannot write into the folder while this is being
  // removed.
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    testsupport::removeTree(m_root);
  }
  // Opening the stream empties the file, so a second call replaces the text of the first.
  void writeActorFile(const char* text) {
    std::ofstream f(m_root + "/Resources/actors.json");
    f << text;
  }
  // Both pipe ends close on exec, but the copy that dup2 makes on descriptor 1 does not, so the
  // program keeps just its standard output. Once the parent has closed its own write end, the end
  // of the program shows as the end of the pipe. A failed execl ends the child with 127.
  void start() {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    std::string install = m_root + "/";
    m_pid = fork();
    ASSERT_GE(m_pid, 0);
    if (m_pid == 0) {
      dup2(p[1], 1);
      setenv("KVX_INSTALL_DIR", install.c_str(), 1);
      execl(KVX_ACTOR_PROG, KVX_ACTOR_PROG, "actors.json", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    m_out = p[0];
  }
  // Reads output until it holds text or the time is up.
  bool readUntil(const std::string& text, long long timeout_ms) {
    long long end = get_monotonic_time() + timeout_ms * 1000;
    while (m_output.find(text) == std::string::npos) {
      // Whole milliseconds, rounded down, so less than one left counts as time up. It is worked
      // out anew in each round, so interruptions and small pieces of output do not stretch the
      // limit.
      long long left = (end - get_monotonic_time()) / 1000;
      if (left <= 0) return false;
      struct pollfd pfd = {m_out, POLLIN, 0};
      int n = poll(&pfd, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char buf[4096];
      ssize_t got = read(m_out, buf, sizeof buf);
      // The pipe has ended, so no more text can come and waiting for the rest of the time would be
      // pointless.
      if (got <= 0) return m_output.find(text) != std::string::npos;
      m_output.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  // Waits for the program's end; its exit status, or -1.
  int waitExit(long long timeout_ms) {
    long long end = get_monotonic_time() + timeout_ms * 1000;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        // The pid is free for the system to use again from here on, so TearDown must not send a
        // signal to it.
        m_pid = -1;
        readUntil("\x01never", 200);  // drain what is left
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (get_monotonic_time() > end) return -1;
      // The text is one the program is not expected to print, so this reads for up to 20 ms. It
      // serves as the pause between two looks at the child and also empties the pipe, where a full
      // one would block the program before it could exit.
      readUntil("\x01never", 20);
    }
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream ss(m_output);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
  }

  std::string m_root;
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_output;
};

// The runner ticks "signals", which hands the three signals to "shutdown". The emitter puts the
// log on standard output, the stream the test reads.
const char* const PROGRAM_ACTORS = R"([
  {"name": "console", "class": "stdout_emitter"},
  {"name": "shutdown", "class": "signal_shutdown"},
  {"name": "signals", "class": "signalmanager",
   "refs": {"SIGINT": "shutdown", "SIGTERM": "shutdown", "SIGPIPE": "shutdown"}},
  {"name": "sigrunner", "class": "threadrunner", "refs": {"target": "signals"}}
])";

TEST_F(ActorProgram, StopsOnSigintAndSigterm) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(kxsvc::signal_name(sig));
    // readUntil searches everything read so far, so lines of the first program would satisfy the
    // waits for the second.
    m_output.clear();
    writeActorFile(PROGRAM_ACTORS);
    start();
    // The handlers are registered before this line is logged, as the sequence below checks, so a
    // signal sent from now on is caught and does not end the program by its default action.
    ASSERT_TRUE(readUntil("running new thread: name=ThreadRunner: sigrunner", 20000)) << m_output;

    // SIGPIPE only prints its line, which must reach the pipe at once.
    kill(m_pid, SIGPIPE);
    ASSERT_TRUE(readUntil("ignoring SIGPIPE, failed write\n", 10000)) << m_output;

    // Sent after the SIGPIPE line has been seen. Caught in the same tick, the two would be
    // delivered in number order, and SIGINT, which is 2, would come before SIGPIPE, which is 13.
    kill(m_pid, sig);
    ASSERT_EQ(0, waitExit(20000)) << m_output;
    close(m_out);
    // Keeps TearDown from closing the descriptor a second time.
    m_out = -1;

    // Every log line has the standard form; collect the messages in order.
    const std::regex form(
        R"(^\[(TRACE|DEBUG|INFO|NOTICE|WARNING|ERROR|FATAL) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] (.*)$)");
    std::vector<std::string> messages;
    for (const std::string& line : lines()) {
      // This line is printed directly and not through the log, so it has no level and time in
      // front.
      if (line == "ignoring SIGPIPE, failed write") continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << line;
      messages.push_back(m[2]);
    }
    auto index_of = [&](const std::string& msg) {
      auto it = std::find(messages.begin(), messages.end(), msg);
      return it == messages.end() ? -1 : static_cast<int>(it - messages.begin());
    };
    std::string signum = std::to_string(sig);
    // Other messages may come between these; what counts is that the first appearance of each lies
    // after that of the one before.
    const std::string sequence[] = {
        "SignalManager registered to catch a signal: signame=SIGINT",
        "running new thread: name=ThreadRunner: sigrunner",
        "SignalManager received a signal: signame=SIGPIPE",
        "ShutdownSignalProcessor processing a signal: signum=" + std::to_string(SIGPIPE),
        std::string("SignalManager received a signal: signame=") + kxsvc::signal_name(sig),
        "ShutdownSignalProcessor processing a signal: signum=" + signum,
        "received signal, beginning shutdown now",
        "ThreadRunnerActor::implAsyncShutdown",
        "ThreadRunner actor exiting its loop: name=sigrunner",
        "ThreadRunner exiting its threadproc",
        "ActorManager task is complete",
        "program complete: name=actor_prog",
    };
    int previous = -1;
    for (const std::string& msg : sequence) {
      int at = index_of(msg);
      // A missing message gives -1, which is not greater than any earlier position, so it fails
      // here. previous then starts again from -1, and the messages after it are not failed as
      // well.
      EXPECT_GT(at, previous) << msg << "\n" << m_output;
      previous = at;
    }
    EXPECT_EQ(1, std::count(messages.begin(), messages.end(),
                            "received signal, beginning shutdown now"));
  }
}

}  // namespace
