// Locking primitives: the lock interface, mutexes, the block guard, values
// guarded by their own mutex and the condition objects that waits test.
// No lock here is recursive: a thread must never lock a mutex it holds.
#pragma once

#include <pthread.h>

#include <string>

// The one interface behind every lock. lock() and unlock() answer 0 on
// success or the error number of the underlying mutex; callers may ignore it.
class Lockable {
public:
    virtual ~Lockable();
    virtual int lock() = 0;
    virtual int unlock() = 0;
};

// Reporters for slow locks: (mutex name, thread name, threshold in
// microseconds, measured microseconds). An empty hook means the default
// reporter on standard error. The hooks are not synchronized: set them before
// other threads start.
typedef void (*LockingSlowHook)(const char* mutex_name, const char* thread_name,
                                long long threshold_usec, long long measured_usec);
extern LockingSlowHook g_OnSlowAcquire;
extern LockingSlowHook g_OnSlowRelease;

// Stores a hook; passing none (nullptr) restores the default reporter.
void setLockingSlowAcquire(LockingSlowHook fn);
void setLockingSlowRelease(LockingSlowHook fn);

// A plain, non-recursive POSIX mutex.
class BasicMutex : public Lockable {
public:
    BasicMutex();
    ~BasicMutex() override;
    int lock() override;
    int unlock() override;

    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

private:
    pthread_mutex_t m_mutex;
};

// A named, non-recursive mutex that reports an acquisition that waited longer
// than its acquire threshold (reported with the lock held) and a hold longer
// than its hold threshold (reported after release). Durations are measured on
// the monotonic clock.
class TimedMutex : public Lockable {
public:
    // A missing or empty name becomes "<unnamed mutex>"; a negative threshold
    // is stored as 0.
    TimedMutex(const char* name, long long acquire_usec, long long hold_usec);
    ~TimedMutex() override;
    int lock() override;
    int unlock() override;

    const std::string& name() const { return m_name; }

    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

private:
    pthread_mutex_t m_mutex;
    std::string m_name;
    long long m_acquireThreshold;
    long long m_holdThreshold;
    long long m_acquiredAt;   // monotonic microseconds of this acquisition, 0 while free
    std::string m_holder;     // name of the holding thread
};

// A mutex that hides its implementation. Owns exactly one BasicMutex or
// TimedMutex, chosen at construction.
class PortableMutex : public Lockable {
public:
    // A plain mutex.
    PortableMutex();
    // A TimedMutex when both thresholds are greater than 0, else a plain
    // mutex (and the name is not kept).
    PortableMutex(const char* name, long long acquire_usec, long long hold_usec);
    ~PortableMutex() override;
    int lock() override;
    int unlock() override;

    // True when this mutex measures and reports its lock timing.
    bool isTimed() const { return m_timed; }

    PortableMutex(const PortableMutex&) = delete;
    PortableMutex& operator=(const PortableMutex&) = delete;

private:
    Lockable* m_impl;
    bool m_timed;
};

// Holds one Lockable for a block: locks it when made, unlocks it when it
// ends. Operations that must run under a lock take a ScopedLock& as proof
// that the caller holds it. Does not own the Lockable.
class ScopedLock {
public:
    explicit ScopedLock(Lockable& l) : m_lockable(l) { m_lockable.lock(); }
    ~ScopedLock() { m_lockable.unlock(); }

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable& m_lockable;
};

// A value of T guarded by its own mutex. get() and set() each lock for one
// access; a read-then-write that must be indivisible holds a ScopedLock on
// the AtomicValue and uses the overloads that take it.
template <typename T>
class AtomicValue : public Lockable {
public:
    explicit AtomicValue(const T& initial) : m_value(initial) {}
    ~AtomicValue() override {}

    int lock() override { return m_mutex.lock(); }
    int unlock() override { return m_mutex.unlock(); }

    // One locked read / write. Must not be called while this thread holds
    // the value's lock.
    T get() const {
        ScopedLock hold(m_mutex);
        return m_value;
    }
    void set(const T& v) {
        ScopedLock hold(m_mutex);
        m_value = v;
    }

    // Access while the caller holds this value's lock.
    T get(ScopedLock&) const { return m_value; }
    void set(const T& v, ScopedLock&) { m_value = v; }

    AtomicValue(const AtomicValue&) = delete;
    AtomicValue& operator=(const AtomicValue&) = delete;

private:
    mutable PortableMutex m_mutex;
    T m_value;
};

// A condition, tested by waits.
class Predicate0 {
public:
    virtual ~Predicate0();
    virtual bool predicate0() const = 0;
};

// True while an AtomicValue equals the expected value (compared with ==
// under the value's lock). Refers to the value; does not own it.
template <typename T>
class AtomicEqualityTestPredicate : public Predicate0 {
public:
    AtomicEqualityTestPredicate(const AtomicValue<T>& value, const T& expected)
        : m_value(value), m_expected(expected) {}
    bool predicate0() const override { return m_value.get() == m_expected; }

private:
    const AtomicValue<T>& m_value;
    T m_expected;
};

// Sets len bytes at buf to zero; does nothing for a missing buf or len <= 0.
// The writes are not optimised away, so it serves to wipe secrets.
void memzero(void* buf, int len);
