/*
 * Supplies a plain pthread mutex and a timed one that reports long waits and long holds, with
 * PortableMutex choosing between them at construction and forwarding to its choice. Reports go to
 * process-wide hooks, or to stderr while no hook is set. memzero is separate from the locks and
 * clears memory.
 */
#include "Locking.h"

#include <climits>
#include <cstdio>
#include <string.h>

#include "ThreadUtils.h"
#include "TimeUtils.h"

Lockable::~Lockable() {}

Predicate0::~Predicate0() {}

LockingSlowHook g_OnSlowAcquire = nullptr;
LockingSlowHook g_OnSlowRelease = nullptr;

// Passing null brings back the built-in stderr report, since the hook is looked up anew for each
// slow lock.
void setLockingSlowAcquire(LockingSlowHook fn) { g_OnSlowAcquire = fn; }

void setLockingSlowRelease(LockingSlowHook fn) { g_OnSlowRelease = fn; }

namespace {

const char* const UNNAMED_MUTEX = "<unnamed mutex>";

int whole_millis(long long usec) {
    // Division drops the fraction, so 1999 microseconds show as 1 ms. The limits keep the result
    // within the int that the "%d" of the reports expects.
    long long ms = usec / 1000;
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

void default_slow_acquire(const char* mutex_name, const char*, long long, long long measured_usec) {
    fprintf(stderr, "lock contention warning, '%s' took %dms to acquire\n", mutex_name,
            whole_millis(measured_usec));
}

void default_slow_release(const char* mutex_name, const char*, long long, long long measured_usec) {
    fprintf(stderr, "lock warning, '%s' held for %dms\n", mutex_name, whole_millis(measured_usec));
}

}  // namespace

BasicMutex::BasicMutex() { pthread_mutex_init(&m_mutex, nullptr); }

BasicMutex::~BasicMutex() { pthread_mutex_destroy(&m_mutex); }

int BasicMutex::lock() { return pthread_mutex_lock(&m_mutex); }

int BasicMutex::unlock() { return pthread_mutex_unlock(&m_mutex); }

TimedMutex::TimedMutex(const char* name, long long acquire_usec, long long hold_usec)
    : m_name(name != nullptr && name[0] != '\0' ? name : UNNAMED_MUTEX),
      m_acquireThreshold(acquire_usec < 0 ? 0 : acquire_usec),
      m_holdThreshold(hold_usec < 0 ? 0 : hold_usec),
      m_acquiredAt(0) {
    pthread_mutex_init(&m_mutex, nullptr);
}

TimedMutex::~TimedMutex() { pthread_mutex_destroy(&m_mutex); }

int TimedMutex::lock() {
    std::string me;
    // Fetched before locking, so that looking up the name does not lengthen the time the mutex is
    // held.
    thread_getname(me);

    long long t0 = get_monotonic_time();
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc != 0) return rc;
    long long t1 = get_monotonic_time();

    // Written only once the mutex is held, so the mutex itself guards both fields; a failed lock
    // leaves them untouched.
    m_acquiredAt = t1;
    m_holder.swap(me);

    long long waited = t1 - t0;
    // Strictly greater: with a threshold of 5000, a wait of 5000 stays silent and 5001 is
    // reported. The hook runs with the mutex held, so its own time counts towards the hold.
    if (waited > m_acquireThreshold) {
        LockingSlowHook hook = g_OnSlowAcquire != nullptr ? g_OnSlowAcquire : default_slow_acquire;
        hook(m_name.c_str(), m_holder.c_str(), m_acquireThreshold, waited);
    }
    return 0;
}

int TimedMutex::unlock() {
    std::string holder;
    holder.swap(m_holder);
    long long t2 = get_monotonic_time();
    long long held = t2 - m_acquiredAt;
    m_acquiredAt = 0;

    // Another thread may take the mutex and destroy this object as soon as it
    // is released, so copy what the report needs first.
    bool report = held > m_holdThreshold;
    std::string name;
    long long threshold = m_holdThreshold;
    if (report) name = m_name;

    int rc = pthread_mutex_unlock(&m_mutex);
    if (rc != 0) return rc;

    // Runs after the release, so a slow hook does not keep other threads waiting, and uses local
    // copies only.
    if (report) {
        LockingSlowHook hook = g_OnSlowRelease != nullptr ? g_OnSlowRelease : default_slow_release;
        hook(name.c_str(), holder.c_str(), threshold, held);
    }
    return 0;
}

PortableMutex::PortableMutex() : m_impl(new BasicMutex()), m_timed(false) {}

// Timing needs both thresholds above zero. With 1000 and 0 the result is a plain mutex, and the
// name is not used.
PortableMutex::PortableMutex(const char* name, long long acquire_usec, long long hold_usec)
    : m_impl(nullptr), m_timed(acquire_usec > 0 && hold_usec > 0) {
    if (m_timed)
        m_impl = new TimedMutex(name, acquire_usec, hold_usec);
    else
        m_impl = new BasicMutex();
}

PortableMutex::~PortableMutex() { delete m_impl; }

int PortableMutex::lock() { return m_impl->lock(); }

int PortableMutex::unlock() { return m_impl->unlock(); }

void memzero(void* buf, int len) {
    if (buf == nullptr || len <= 0) return;
    // Unlike a plain memset, this call is not optimized away when the buffer is never read again.
    explicit_bzero(buf, static_cast<size_t>(len));
}
