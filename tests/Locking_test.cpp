/*
 * Checks that the lock types exclude other threads, that timed mutexes report slow waits and long
 * holds to process-wide hooks, and that values and predicates built on those locks stay
 * consistent. Reporting is tested by replacing the hooks, either with recorders guarded by a mutex
 * of their own or with a probe that tries the lock from another thread. Two helpers, one holding a
 * mutex and one making a thread wait for it, supply the delays, and thresholds far above or below
 * those delays select which report appears. Hooks are set before the locking starts and reset
 * afterwards, because a hook left in place would receive reports from later tests.
 */
#include "Locking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ThreadUtils.h"
#include "TimeUtils.h"

namespace {

// Polls cond every millisecond until it holds or timeout_ms pass.
template <typename Cond>
bool pollFor(Cond cond, long long timeout_ms) {
    // The clock counts microseconds, so a timeout of 200 ms is added as 200000.
    long long deadline = get_monotonic_time() + timeout_ms * 1000;
    while (!cond()) {
        // The clock is read only after the condition has failed, so even a zero timeout tests the
        // condition once.
        if (get_monotonic_time() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One call of a hook. The names are copied into strings, so a report does not depend on how long
// the hook's pointers stay valid. Both times are in microseconds.
struct Report {
    std::string mutex;
    std::string thread;
    long long threshold;
    long long measured;
};

// Captures what the slow-lock hooks report. The hooks are process-wide, so
// the fixture installs them and restores the defaults afterwards.
class SlowLockTest : public ::testing::Test {
protected:
    // Static because a hook receives only names and times, with nothing that leads back to the
    // fixture object.
    static std::vector<Report> s_acquired;
    static std::vector<Report> s_released;
    // Guards both vectors, as a hook runs on whichever thread locked or unlocked the slow mutex.
    static BasicMutex s_guard;

    static void onAcquire(const char* m, const char* t, long long threshold, long long measured) {
        ScopedLock hold(s_guard);
        s_acquired.push_back(Report{m, t, threshold, measured});
    }
    static void onRelease(const char* m, const char* t, long long threshold, long long measured) {
        ScopedLock hold(s_guard);
        s_released.push_back(Report{m, t, threshold, measured});
    }
    // Returns a copy made under the guard, so a test can inspect it without holding the lock.
    static std::vector<Report> acquired() {
        ScopedLock hold(s_guard);
        return s_acquired;
    }
    static std::vector<Report> released() {
        ScopedLock hold(s_guard);
        return s_released;
    }

    void SetUp() override {
        // Static vectors still hold the previous test's reports, so they are emptied before the
        // hooks can add new ones.
        s_acquired.clear();
        s_released.clear();
        setLockingSlowAcquire(onAcquire);
        setLockingSlowRelease(onRelease);
    }
    void TearDown() override {
        setLockingSlowAcquire(nullptr);
        setLockingSlowRelease(nullptr);
    }
};

std::vector<Report> SlowLockTest::s_acquired;
std::vector<Report> SlowLockTest::s_released;
BasicMutex SlowLockTest::s_guard;

// Holds m for about ms milliseconds on the calling thread.
void holdFor(Lockable& m, int ms) {
    // A due release report is made within the unlock that ends this block, so it is complete when
    // the function returns.
    ScopedLock hold(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Makes another thread wait on m for about ms milliseconds: the calling
// thread holds m until that thread is about to lock it.
void contendFor(Lockable& m, int ms, const char* waiter_name) {
    std::atomic<bool> waiting(false);
    // Locked before the waiter exists, so the waiter cannot get in first.
    m.lock();
    std::thread waiter([&] {
        // The name must be set before locking, because the acquire report carries it.
        thread_setname(waiter_name);
        // Says only that the lock call comes next. A waiter delayed between the two steps waits
        // less than ms, which is why callers accept somewhat shorter times than they ask for.
        waiting = true;
        m.lock();
        m.unlock();
    });
    ASSERT_TRUE(pollFor([&] { return waiting.load(); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    m.unlock();
    // After the join, the waiter's acquire report has been made and can be read.
    waiter.join();
}

TEST_F(SlowLockTest, PortableMutexIsTimedOnlyWithBothThresholds) {
    struct Case {
        const char* name;
        long long acquire;
        long long hold;
        bool timed;
    };
    const Case cases[] = {
        {"x", 0, 5000, false},    {"x", 5000, -1, false}, {"x", -5, -5, false},
        {"x", 0, 0, false},       {"x", 1, 1, true},      {"x", 5000, 5000, true},
        {nullptr, 5000, 5000, true},
    };
    // Both thresholds must be above zero for timing: 1/1 is timed, while 5000/-1 and 0/5000 are
    // not. A null name makes no difference.
    for (const Case& c : cases) {
        PortableMutex m(c.name, c.acquire, c.hold);
        EXPECT_EQ(c.timed, m.isTimed()) << c.acquire << "/" << c.hold;
        // A plain mutex never reports, however long it is held or waited for.
        if (!c.timed) {
            holdFor(m, 5);
            contendFor(m, 5, "contender");
        }
    }
    EXPECT_TRUE(acquired().empty());
    EXPECT_TRUE(released().empty());
    EXPECT_FALSE(PortableMutex().isTimed());
}

TEST_F(SlowLockTest, ReportsLongHoldAfterRelease) {
    // The acquire threshold of 10 seconds keeps the other hook silent.
    PortableMutex m("config", 10000000, 1000);  // hold threshold 1 ms
    ASSERT_TRUE(m.isTimed());
    // A separate thread takes the name, so the test's own thread keeps its own.
    std::thread([&] {
        thread_setname("slow holder");
        holdFor(m, 20);
    }).join();

    std::vector<Report> r = released();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("config", r[0].mutex);
    EXPECT_EQ("slow holder", r[0].thread);
    EXPECT_EQ(1000, r[0].threshold);
    EXPECT_GE(r[0].measured, 20000);
    // The upper bound catches a wrong unit: 20 ms is 20000 in microseconds but would be 20000000
    // in nanoseconds, above this limit.
    EXPECT_LT(r[0].measured, 5000000);
    EXPECT_TRUE(acquired().empty());
}

TEST_F(SlowLockTest, ReportsContendedAcquire) {
    PortableMutex m("queue", 1000, 10000000);  // acquire threshold 1 ms
    contendFor(m, 30, "waiter");

    std::vector<Report> r = acquired();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("queue", r[0].mutex);
    EXPECT_EQ("waiter", r[0].thread);
    EXPECT_EQ(1000, r[0].threshold);
    // The wait is about 30000 microseconds; the lower bound leaves 10 ms for a waiter that reaches
    // its lock call late.
    EXPECT_GE(r[0].measured, 20000);
    EXPECT_TRUE(released().empty());
}

TEST_F(SlowLockTest, QuickLocksAreNotReported) {
    PortableMutex m("fast", 2000000, 2000000);
    for (int i = 0; i < 100; ++i) {
        ScopedLock hold(m);
    }
    EXPECT_TRUE(acquired().empty());
    EXPECT_TRUE(released().empty());
}

TEST_F(SlowLockTest, MissingNameReportsAsUnnamed) {
    const char* names[] = {nullptr, ""};
    for (const char* name : names) {
        // With a hold threshold of 1 microsecond, each 5 ms hold is reported, giving one report
        // for the null name and one for the empty name.
        TimedMutex m(name, 10000000, 1);
        EXPECT_EQ("<unnamed mutex>", m.name());
        holdFor(m, 5);
    }
    std::vector<Report> r = released();
    ASSERT_EQ(2u, r.size());
    for (const Report& rep : r) EXPECT_EQ("<unnamed mutex>", rep.mutex);
}

TEST_F(SlowLockTest, NegativeThresholdsStoredAsZero) {
    // Built directly as a TimedMutex, since a PortableMutex with these thresholds would stay
    // untimed and report nothing.
    TimedMutex m("neg", -7, -7);
    holdFor(m, 2);
    std::vector<Report> r = released();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(0, r[0].threshold);
}

// The release report must come after the lock is free (a reporter may be
// slow or log), and the acquire report while it is held.
std::atomic<Lockable*> g_probeTarget(nullptr);
// It stays -1 if no report came at all, which fails the check for 1 as well as the check for 0.
std::atomic<int> g_probeResult(-1);  // 1: another thread got the lock during the report
std::atomic<bool> g_probeGot(false);
std::thread g_prober;  // a prober still blocked when the report returned

// Finds out whether the reporting thread still holds the lock: a second thread tries to take it
// and gets 200 ms to succeed.
void probeOtherThread(const char*, const char*, long long, long long) {
    // Taking the target out in one step disarms the probe. The probing thread's own lock and
    // unlock may be slow enough to be reported too, and that nested call then finds null and
    // returns.
    Lockable* target = g_probeTarget.exchange(nullptr);
    if (target == nullptr) return;  // only the first report probes
    g_probeGot = false;
    // The pointer is captured by value because this thread can outlive the call.
    std::thread other([target] {
        target->lock();
        g_probeGot = true;
        target->unlock();
    });
    bool acquired = pollFor([] { return g_probeGot.load(); }, 200);
    g_probeResult = acquired ? 1 : 0;
    // Joining a thread that is still blocked would deadlock: the caller keeps the lock until this
    // hook returns.
    if (acquired)
        other.join();
    else
        g_prober = std::move(other);  // finishes once the caller releases the lock
}

TEST(SlowLockOrder, ReleaseReportRunsUnlockedAndAcquireReportLocked) {
    {
        TimedMutex m("order", 10000000, 1);
        setLockingSlowRelease(probeOtherThread);
        g_probeResult = -1;
        g_probeTarget = &m;
        holdFor(m, 3);
        setLockingSlowRelease(nullptr);
        EXPECT_EQ(1, g_probeResult.load());
        // A leftover prober still uses m, so it must finish before m is destroyed.
        if (g_prober.joinable()) g_prober.join();
    }
    {
        TimedMutex m("order", 1, 100000000);
        setLockingSlowAcquire(probeOtherThread);
        g_probeResult = -1;
        g_probeTarget = &m;
        // The calling thread's own lock may pass the 1 microsecond threshold before the waiter's
        // does. Either way the reporting thread holds m, so the result is 0.
        contendFor(m, 5, "waiter");
        EXPECT_EQ(0, g_probeResult.load());
        if (g_prober.joinable()) g_prober.join();
        // Shows that the prober was held up only by the lock and got it once it was released.
        EXPECT_TRUE(g_probeGot.load());
        setLockingSlowAcquire(nullptr);
    }
}

TEST(SlowLockDefault, ReportsOnStandardError) {
    setLockingSlowAcquire(nullptr);
    setLockingSlowRelease(nullptr);
    PortableMutex held("db", 1000000000, 1000);
    PortableMutex contended("db", 1000, 1000000000);

    ::testing::internal::CaptureStderr();
    holdFor(held, 25);
    std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(::testing::internal::RE::FullMatch(text, "lock warning, 'db' held for [0-9]+ms\n"))
        << text;
    // The match above ensures that digits follow this prefix; atoi stops at "ms".
    EXPECT_GE(atoi(text.c_str() + strlen("lock warning, 'db' held for ")), 25);

    // The holder's own uncontended lock may also pass the 1 ms threshold when
    // the machine is busy, adding a short line: every line must be a
    // contention warning, and one of them must show the 25 ms wait.
    ::testing::internal::CaptureStderr();
    contendFor(contended, 25, "w");
    text = ::testing::internal::GetCapturedStderr();
    const char* const prefix = "lock contention warning, 'db' took ";
    bool sawWait = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The newline is kept in the line because the pattern below requires it.
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        start = end == std::string::npos ? text.size() : end + 1;
        EXPECT_TRUE(
            ::testing::internal::RE::FullMatch(line, "lock contention warning, 'db' took [0-9]+ms to acquire\n"))
            << line;
        // Accepts 20 for a 25 ms wait, as the waiter may start late; shorter lines are passed
        // over.
        if (line.compare(0, strlen(prefix), prefix) == 0 && atoi(line.c_str() + strlen(prefix)) >= 20) {
            sawWait = true;
        }
    }
    EXPECT_TRUE(sawWait) << text;
}

// ---- exclusion and values ----

TEST(Mutexes, ExcludeOtherThreads) {
    struct Case {
        const char* what;
        Lockable* mutex;
    };
    PortableMutex plain;
    PortableMutex timed("counter", 100000000, 100000000);
    BasicMutex basic;
    const Case cases[] = {{"plain", &plain}, {"timed", &timed}, {"basic", &basic}};
    for (const Case& c : cases) {
        long long counter = 0;  // deliberately not atomic
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                for (int n = 0; n < 5000; ++n) {
                    ScopedLock hold(*c.mutex);
                    // Reading and writing in separate steps makes a lost update likely if the lock
                    // fails to exclude, and the sum then falls short of 4 times 5000.
                    long long v = counter;
                    counter = v + 1;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(20000, counter) << c.what;
    }
}

// Records the order of lock and unlock calls.
class RecordingLockable : public Lockable {
public:
    // Both lockables append to the same string, so it shows their calls in one common order.
    RecordingLockable(std::string& log, char id) : m_log(log), m_id(id) {}
    int lock() override {
        m_log += '+';
        m_log += m_id;
        return 0;
    }
    int unlock() override {
        m_log += '-';
        m_log += m_id;
        return 0;
    }

private:
    std::string& m_log;
    char m_id;
};

TEST(ScopedLockTest, LocksForTheBlockAndUnlocksInReverse) {
    std::string log;
    RecordingLockable a(log, 'a'), b(log, 'b');
    {
        ScopedLock la(a);
        EXPECT_EQ("+a", log);
        {
            ScopedLock lb(b);
            EXPECT_EQ("+a+b", log);
        }
        EXPECT_EQ("+a+b-b", log);
    }
    EXPECT_EQ("+a+b-b-a", log);
}

TEST(AtomicValueTest, ReadsAndWrites) {
    AtomicValue<int> v(3);
    EXPECT_EQ(3, v.get());
    v.set(-8);
    EXPECT_EQ(-8, v.get());

    AtomicValue<std::string> s("start");
    s.set("next");
    EXPECT_EQ("next", s.get());
    {
        ScopedLock hold(s);
        // The overloads that take the ScopedLock use the lock already held; a plain set would try
        // to lock the value again.
        s.set(s.get(hold) + "!", hold);
    }
    EXPECT_EQ("next!", s.get());
}

TEST(AtomicValueTest, ReadModifyWriteUnderScopedLockIsIndivisible) {
    AtomicValue<long long> v(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&v] {
            for (int n = 0; n < 5000; ++n) {
                ScopedLock hold(v);
                v.set(v.get(hold) + 1, hold);
            }
        });
    }
    // Plain reads run alongside and never see a value going back.
    long long last = 0;
    bool monotonic = true;
    while (last < 20000) {
        long long now = v.get();
        if (now < last) monotonic = false;
        last = now;
        std::this_thread::yield();
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(20000, v.get());
}

TEST(AtomicValueTest, LockingTheValueExcludesWriters) {
    AtomicValue<int> v(1);
    std::atomic<bool> written(false);
    // Declared outside the block so that it can be joined after the lock is released; joining
    // inside would wait forever for a blocked writer.
    std::thread writer;
    {
        ScopedLock hold(v);
        writer = std::thread([&] {
            v.set(2);
            written = true;
        });
        // The writer must wait for this lock.
        EXPECT_FALSE(pollFor([&] { return written.load(); }, 50));
        EXPECT_EQ(1, v.get(hold));
    }
    writer.join();
    EXPECT_EQ(2, v.get());
}

TEST(EqualityPredicate, ComparesCurrentValue) {
    enum State { CREATED = 1, RUNNING = 2, STOPPED = 3 };
    AtomicValue<State> state(CREATED);
    struct Case {
        State expected;
        bool holds;
    };
    const Case cases[] = {{CREATED, true}, {RUNNING, false}, {STOPPED, false}};
    for (const Case& c : cases) {
        AtomicEqualityTestPredicate<State> p(state, c.expected);
        EXPECT_EQ(c.holds, p.predicate0()) << c.expected;
    }

    // The predicate refers to the value, not a copy of it.
    AtomicEqualityTestPredicate<State> running(state, RUNNING);
    // Calls go through the base class, the way code that knows only Predicate0 would make them.
    const Predicate0& asBase = running;
    EXPECT_FALSE(asBase.predicate0());
    state.set(RUNNING);
    EXPECT_TRUE(asBase.predicate0());
}

TEST(EqualityPredicate, SeesChangeFromAnotherThread) {
    AtomicValue<int> state(0);
    AtomicEqualityTestPredicate<int> done(state, 4);
    std::thread worker([&] {
        // The awaited 4 is the last value written and stays, so polling cannot miss it as it might
        // an intermediate one.
        for (int s = 1; s <= 4; ++s) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            state.set(s);
        }
    });
    EXPECT_TRUE(pollFor([&] { return done.predicate0(); }, 5000));
    worker.join();
}

TEST(MemZero, ClearsExactlyTheGivenBytes) {
    struct Case {
        bool null_buf;
        int len;
        const char* expected;  // 8 bytes, '0' for a zero byte
    };
    const Case cases[] = {
        {false, 5, "00000fgh"}, {false, 8, "00000000"}, {false, 1, "0bcdefgh"},
        {false, 0, "abcdefgh"}, {false, -1, "abcdefgh"}, {false, -100, "abcdefgh"},
        {true, 8, "abcdefgh"},
    };
    for (const Case& c : cases) {
        char buf[8];
        memcpy(buf, "abcdefgh", 8);
        // Only the first len bytes change: 5 turns "abcdefgh" into "00000fgh". A zero or negative
        // length must change nothing, and a null pointer must simply return, leaving buf as it
        // was.
        memzero(c.null_buf ? nullptr : buf, c.len);
        std::string seen;
        for (char ch : buf) seen += ch == '\0' ? '0' : ch;
        EXPECT_EQ(c.expected, seen) << c.len;
    }
}

}  // namespace
