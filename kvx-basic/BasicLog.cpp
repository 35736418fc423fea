// Logging core: levels, sources, entries, the process-wide queue and the
// output thread.
#include "BasicLog.h"

#include <malloc.h>
#include <pthread.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "LogEmitters.h"  // EmergencyEmitter
#include "Secrets.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "UserLogBudget.h"

const kvx_loglevel_impl g_LogLevels[7] = {
    {KVX_LOGLEVEL_CHECK, "T~", "TRACE", "", 7},
    {KVX_LOGLEVEL_CHECK, "D~", "DEBUG", "", 7},
    {KVX_LOGLEVEL_CHECK, "I~", "INFO", "", 6},
    {KVX_LOGLEVEL_CHECK, "N~", "NOTICE", "", 5},
    {KVX_LOGLEVEL_CHECK, "W~", "WARNING", "WARN", 4},
    {KVX_LOGLEVEL_CHECK, "E~", "ERROR", "ERR", 3},
    {KVX_LOGLEVEL_CHECK, "F~", "FATAL", "", 2},
};

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_BASICLIB)

namespace {

std::atomic<kvx_assert_hook> g_AssertFailure{nullptr};

// How long the idle output thread waits before it looks at the queue again.
// Producers wake the idle thread (see entry_queued); the timeout is only a
// safety net, long so that an idle program does not wake for it.
constexpr long long OUTPUT_IDLE_USEC = 60000000;
// Upper bound of a logging stop, output of the remaining entries included.
constexpr long long SHUTDOWN_LIMIT_USEC = 30000000;
// How long write_out_reports waits for the output thread.
constexpr long long REPORTS_NOW_LIMIT_USEC = 5000000;
// Entries taken from the queue per batch.
constexpr int BATCH_SIZE = 20;
// Once this much has passed through the queue and it drains, the freed
// memory is handed back to the system, at most once per TRIM_GAP_USEC.
constexpr long long TRIM_AFTER_BYTES = 4LL << 20;
constexpr long long TRIM_GAP_USEC = 1000000;
constexpr long long TRIM_SETTLE_USEC = 5000000;

kvx_loglevel normalized_level(kvx_loglevel level) {
  return loglevel_is_valid(level) ? level : KVX_LOGLEVEL_INFO;
}

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Levels

int loglevel_index(kvx_loglevel level) {
  for (int i = 0; i < 7; ++i) {
    if (level == &g_LogLevels[i]) return i;
  }
  return -1;
}

bool loglevel_is_valid(kvx_loglevel level) {
  return loglevel_index(level) >= 0 && level->check == KVX_LOGLEVEL_CHECK;
}

kvx_loglevel parse_loglevel(const char* text) {
  if (text == nullptr) return KVX_LOGLEVEL_INFO;
  std::string t;
  string_trim(t, text);
  if (t.empty()) return KVX_LOGLEVEL_INFO;

  if (t.size() >= 2 && t[1] == '~') {
    static const char kShort[] = "TDINWEF";
    char c = char_toupper(t[0]);
    for (int i = 0; i < 7; ++i) {
      if (c == kShort[i]) return &g_LogLevels[i];
    }
  }

  struct Name {
    const char* name;
    kvx_loglevel level;
  };
  static const Name kNames[] = {
      {"TRACE", KVX_LOGLEVEL_TRACE},  {"DEBUG", KVX_LOGLEVEL_DEBUG},
      {"INFO", KVX_LOGLEVEL_INFO},    {"NOTICE", KVX_LOGLEVEL_NOTICE},
      {"WARN", KVX_LOGLEVEL_WARN},    {"WARNING", KVX_LOGLEVEL_WARN},
      {"ERR", KVX_LOGLEVEL_ERROR},    {"ERROR", KVX_LOGLEVEL_ERROR},
      {"FATAL", KVX_LOGLEVEL_FATAL},  {"PANIC", KVX_LOGLEVEL_FATAL},
      {"EMERG", KVX_LOGLEVEL_FATAL},  {"EMERGENCY", KVX_LOGLEVEL_FATAL},
      {"CRITICAL", KVX_LOGLEVEL_FATAL}, {"ALERT", KVX_LOGLEVEL_FATAL},
  };
  const char* p = t.c_str();
  if (*p == '[') ++p;
  for (const Name& n : kNames) {
    size_t len = strlen(n.name);
    if (strncasecmp(p, n.name, len) == 0) {
      char after = p[len];
      if (after == '\0' || after == ' ' || after == ']') return n.level;
    }
  }
  return KVX_LOGLEVEL_INFO;
}

const char* loglevel_fullname(kvx_loglevel level) {
  if (!loglevel_is_valid(level)) {
    invokeAssertFailure(__FILE__, __LINE__, "invalid log level");
    return "<log level>";
  }
  return level->fullname;
}

const char* loglevel_shortname(kvx_loglevel level) {
  if (!loglevel_is_valid(level)) {
    invokeAssertFailure(__FILE__, __LINE__, "invalid log level");
    return "X~";
  }
  return level->shortname;
}

int loglevel_to_syslog(kvx_loglevel level) {
  if (!loglevel_is_valid(level)) {
    invokeAssertFailure(__FILE__, __LINE__, "invalid log level");
    return KVX_LOGLEVEL_INFO->syslog_priority;
  }
  return level->syslog_priority;
}

// ---------------------------------------------------------------------------
// Assertions

void setAssertFailure(kvx_assert_hook hook) { g_AssertFailure.store(hook); }

void invokeAssertFailure(const char* file, int line, const char* text) {
  kvx_assert_hook hook = g_AssertFailure.load();
  if (hook != nullptr) {
    hook(file, line, text);
  } else {
    defaultAssertFailure(file, line, text);
  }
}

void defaultAssertFailure(const char* file, int line, const char* text) {
  char buf[256];
  snprintf(buf, sizeof buf, "assert error, %s line %d, \"%s\" \n",
           file != nullptr ? file : "<filename unknown>", line,
           text != nullptr ? text : "<no message>");
  fputs(buf, stderr);
  KVX_LOG_AT(LOG(), KVX_LOGLEVEL_ERROR, buf);
}

namespace BasicLog {

// ---------------------------------------------------------------------------
// Entries

namespace {

// Whether text holds a byte below 0x20: eight bytes at a time (a byte below
// 0x20 borrows when 0x20 is taken from it, and only it has its top bit set
// then while clear before), as every logged value is looked at.
bool has_control_byte(const std::string& text) {
  constexpr uint64_t kLow = 0x2020202020202020ULL, kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    memcpy(&word, text.data() + i, 8);
    if (((word - kLow) & ~word & kHigh) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20) return true;
  }
  return false;
}

// text redacted by redact as a log line shows it: the emitters write every
// byte below 0x20 as a blank, so what a line end or a tab kept apart
// ("password\t=x", a key's "-----BEGIN\tPRIVATE KEY-----") is looked at as
// the line will read. A text with nothing secret in it stays as given.
void redact_as_written(std::string& text, void (*redact)(std::string&)) {
  if (!has_control_byte(text)) {
    redact(text);
    return;
  }
  std::string blanked = text;
  for (char& c : blanked) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  std::string shown = blanked;
  redact(shown);
  if (shown != blanked) text.swap(shown);
}

}  // namespace

MessageContent::MessageContent(const KXSTR& text) {
  // Redacted whole before the cut, so a cut never splits a secret from its
  // name. The program's own text: a request's secret words are for the
  // fields.
  std::string shown = text.str();
  redact_as_written(shown, secret_redact_own);
  string_copy(m_text, sizeof m_text, shown);
}

void MessageContent::add(const KXSTR& name, const KXSTR& value) {
  names.append(name);
  values.append(value);
}

LogMessage::LogMessage(kvx_loglevel lvl, const KXSTR& text, const char* file_path,
                       const char* function_name, const char* source)
    : MessageContent(text) {
  level = lvl;
  time = current_time_usec1970();
  file = file_path != nullptr ? file_path : "";
  function = function_name != nullptr ? function_name : "";
  source_name = source != nullptr ? source : "";
}

// ---------------------------------------------------------------------------
// Sources

Source::Source(const char* name, LogMessageProcessor& processor, kvx_loglevel default_level)
    : m_name(name != nullptr ? name : ""),
      m_processor(processor),
      m_ownLevel(KVX_LOGLEVEL_DEFAULT),
      m_defaultLevel(normalized_level(default_level)),
      m_rootDefaultLevel(m_defaultLevel),
      m_ownSetBy(NO_USER),
      m_defaultSetBy(NO_USER) {}

namespace {
// A level set by this user is another's than root's.
bool set_by_user(long long by) { return by != NO_USER && by != 0; }
}  // namespace

kvx_loglevel Source::getOwnLevel() const {
  ScopedLock hold(m_mutex);
  return m_ownLevel;
}

void Source::setOwnLevel(kvx_loglevel level) { setOwnLevel(level, NO_USER); }

void Source::setOwnLevel(kvx_loglevel level, long long by) {
  ScopedLock hold(m_mutex);
  m_ownLevel = loglevel_is_valid(level) ? level : KVX_LOGLEVEL_DEFAULT;
  if (set_by_user(by)) {
    m_ownSetBy = by;
    return;
  }
  m_rootOwnLevel = m_ownLevel;
  m_ownSetBy = NO_USER;
}

kvx_loglevel Source::getDefaultLevel() const {
  ScopedLock hold(m_mutex);
  return m_defaultLevel;
}

void Source::setDefaultLevel(kvx_loglevel level) { setDefaultLevel(level, NO_USER); }

void Source::setDefaultLevel(kvx_loglevel level, long long by) {
  ScopedLock hold(m_mutex);
  m_defaultLevel = normalized_level(level);
  if (set_by_user(by)) {
    m_defaultSetBy = by;
    return;
  }
  m_rootDefaultLevel = m_defaultLevel;
  m_defaultSetBy = NO_USER;
}

long long Source::chargeFor(kvx_loglevel level) const {
  ScopedLock hold(m_mutex);
  const kvx_loglevel root = m_rootOwnLevel != KVX_LOGLEVEL_DEFAULT ? m_rootOwnLevel : m_rootDefaultLevel;
  if (loglevel_index(normalized_level(level)) >= loglevel_index(root)) return NO_USER;
  return m_ownLevel != KVX_LOGLEVEL_DEFAULT ? m_ownSetBy : m_defaultSetBy;
}

kvx_loglevel Source::getEffectiveLevel() const {
  ScopedLock hold(m_mutex);
  return m_ownLevel != KVX_LOGLEVEL_DEFAULT ? m_ownLevel : m_defaultLevel;
}

bool Source::admits(kvx_loglevel level) const {
  return loglevel_index(normalized_level(level)) >= loglevel_index(getEffectiveLevel());
}

bool source_admits(const Source* source, kvx_loglevel level) {
  return source != nullptr && source->admits(level);
}

namespace {
thread_local long long t_onBehalfOf = NO_USER;
}  // namespace

OnBehalfOf::OnBehalfOf(long long uid) : m_outer(t_onBehalfOf) { t_onBehalfOf = uid; }

OnBehalfOf::~OnBehalfOf() { t_onBehalfOf = m_outer; }

long long OnBehalfOf::current() { return t_onBehalfOf; }

namespace {

bool charges_a_user(long long uid) { return uid != NO_USER && uid != 0; }

// Lines below INFO are detail, with budgets of their own.
bool is_detail(kvx_loglevel level) { return loglevel_index(level) < loglevel_index(KVX_LOGLEVEL_INFO); }

typedef TypedWorkQueue<const LogMessage> LogQueue;

// What the queue holds and what it refused; guarded by the queue's lock.
struct QueueBudget {
  long long bytes = 0;      // the queued entries' memory, as entry_bytes counts it
  long long passed = 0;     // bytes taken out since the memory was last trimmed
  LogLossTally lost;        // entries refused for the bound, charged to no user
  UserLogBudget users;      // what users other than root may log
  RecordFolds records;      // users' records past their budgets
};

// About the memory one entry holds: the object and its fields' texts, with
// the allocator's overhead for each.
long long entry_bytes(const LogMessage& entry) {
  constexpr long long kPerAllocation = 32;
  long long bytes = static_cast<long long>(sizeof(LogMessage)) + kPerAllocation;
  for (int i = 0; i < entry.names.size(); ++i) {
    bytes += static_cast<long long>(entry.names[i].size() + entry.values[i].size()) +
             2 * (static_cast<long long>(sizeof(std::string)) + kPerAllocation);
  }
  return bytes;
}

// About the bytes an entry takes in a log file: the headers, the text and
// the fields as the standard line writes them.
long long line_bytes(const LogMessage& entry) {
  long long bytes = LINE_HEADER_BYTES + static_cast<long long>(strlen(entry.text())) + 1;
  if (entry.names.size() > 0) ++bytes;
  for (int i = 0; i < entry.names.size(); ++i) {
    bytes += 2 + static_cast<long long>(entry.names[i].size() + entry.values[i].size());
  }
  return bytes;
}

// Output side: the output thread and the queued emitters.
class LogOutput {
 public:
  enum EmitterState { STATE_STOPPED = 0, STATE_RUNNING = 1, STATE_STOPPING = 2 };

  LogOutput(LogQueue& queue, QueueBudget& budget) : m_queue(queue), m_budget(budget), m_state(STATE_STOPPED) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_wakeCond, &attr);
    pthread_cond_init(&m_stoppedCond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&m_wakeMutex, nullptr);
  }

  void add_emitter(Emitter* e) {
    if (e == nullptr) return;
    ScopedLock hold(m_state);
    m_emitters.push_back(e);
  }

  void replace_emitters(Emitter* e) {
    ScopedLock hold(m_state);
    m_emitters.clear();
    m_emitters.push_back(e);
  }

  bool startup() {
    ScopedLock hold(m_state);
    if (m_state.get(hold) != STATE_STOPPED) return false;
    m_state.set(STATE_RUNNING, hold);
    pthread_mutex_lock(&m_wakeMutex);
    m_stoppedFlag = false;
    pthread_mutex_unlock(&m_wakeMutex);
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&thread, &attr, &LogOutput::threadproc, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      m_state.set(STATE_STOPPED, hold);
      return false;
    }
    return true;
  }

  bool shutdown() {
    {
      ScopedLock hold(m_state);
      if (m_state.get(hold) == STATE_RUNNING) {
        m_state.set(STATE_STOPPING, hold);
        m_stopDeadline = get_monotonic_time() + SHUTDOWN_LIMIT_USEC;
      }
    }
    wake();
    if (complete()) return true;
    // The thread signals its end: no polling, so a program ends as soon as
    // its last line is written.
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += SHUTDOWN_LIMIT_USEC / 1000000;
    pthread_mutex_lock(&m_wakeMutex);
    while (!m_stoppedFlag) {
      if (pthread_cond_timedwait(&m_stoppedCond, &m_wakeMutex, &until) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&m_wakeMutex);
    return complete();
  }

  bool complete() { return m_state.get() == STATE_STOPPED; }

  // Has the output thread write out the queue and every pending report now
  // (see write_out_reports); on the calling thread when none runs.
  void write_reports_now() {
    if (m_state.get() != STATE_RUNNING) {
      write_all();
      return;
    }
    pthread_mutex_lock(&m_wakeMutex);
    const unsigned long long seen = m_reportsDone;
    m_reportsAsked = true;
    m_wakeFlag = true;
    pthread_cond_signal(&m_wakeCond);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += REPORTS_NOW_LIMIT_USEC / 1000000;
    while (m_reportsDone == seen && m_state.get() == STATE_RUNNING) {
      if (pthread_cond_timedwait(&m_stoppedCond, &m_wakeMutex, &until) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&m_wakeMutex);
  }

  // Called by producers after queueing an entry: wakes the output thread
  // when it idles, so a line reaches its emitters at once instead of after
  // the idle check. Only the first entry of a burst signals; a busy thread
  // costs the producer one atomic read.
  void entry_queued() {
    if (m_idle.load() && m_idle.exchange(false)) wake();
  }

  // One batch of up to BATCH_SIZE entries; returns how many were written.
  int write_messages() {
    const LogMessage* batch[BATCH_SIZE];
    int n;
    {
      ScopedLock hold(m_queue);
      n = m_queue.extract_some(batch, BATCH_SIZE, hold);
      for (int i = 0; i < n; ++i) {
        const long long bytes = entry_bytes(*batch[i]);
        m_budget.bytes -= bytes;
        m_budget.passed += bytes;
      }
    }
    if (n == 0) return 0;
    ScopedLock hold(m_state);
    for (int i = 0; i < n; ++i) {
      for (Emitter* e : m_emitters) e->processMessage(*batch[i]);
      delete batch[i];
    }
    return n;
  }

  void write_all() {
    while (write_messages() > 0) {
    }
    report_loss(true);
  }

  // Writes the report of entries the queue refused, and those of users'
  // entries dropped past their budgets (a few users' each, the rest
  // together), when one is due (or force):
  // straight to the emitters, since the queue may still be full. Returns how
  // long until a report that is still pending falls due (0 when none is
  // pending).
  long long report_loss(bool force) {
    const long long now = get_monotonic_time();
    bool queueDue = false;
    long long lost = 0, total = 0, pending = 0;
    std::vector<UserLogBudget::Report> users;
    UserLogBudget::Summary many;
    std::vector<LogMessage*> folded;
    long long userBudget = 0, allBudget = 0;
    {
      ScopedLock hold(m_queue);
      const long long due = m_budget.lost.dueIn(now, force);
      if (due == 0) {
        queueDue = true;
        lost = m_budget.lost.unreported;
        total = m_budget.lost.total;
        m_budget.lost.markReported(now);
      } else if (due > 0) {
        pending = due;
      }
      m_budget.users.dueReports(users, many, now, force);
      m_budget.records.due(folded, now, force);
      userBudget = m_budget.users.userHourly();
      allBudget = m_budget.users.allHourly();
      for (const long long due : {m_budget.users.nextReportIn(now), m_budget.records.nextDueIn(now)}) {
        if (due > 0 && (pending == 0 || due < pending)) pending = due;
      }
    }
    // The record of what was dropped or folded is the daemon's: written
    // whatever the levels in force.
    for (LogMessage* entry : folded) emit_entry(entry);
    if (queueDue) {
      emit_report("dropped log lines to keep the log queue within its memory bound",
                  {{"lines", lost}, {"total", total}, {"max_size", LOG_QUEUE_MAX_BYTES}});
    }
    for (const UserLogBudget::Report& r : users) {
      const bool own = r.why == UserLogBudget::Spent::OWN;
      emit_report(own ? "dropped log lines of a user past its budget"
                      : "dropped log lines of a user past the budget all users share",
                  {{"uid", r.uid}, {"lines", r.lines}, {"total", r.total}, {"budget", own ? userBudget : allBudget}});
    }
    if (many.users > 0) {
      LogMessage* report = make_report("dropped log lines of many users",
                                       {{"users", many.users},
                                        {"lines", many.own + many.shared},
                                        {"past_own", many.own},
                                        {"past_shared", many.shared}});
      if (report != nullptr) {
        report->add("uids", many.uids);
        emit_entry(report);
      }
    }
    return pending;
  }

  // Hands the emitters what is still theirs to write (an emitter's own
  // queue) when logging stops.
  void drain_emitters(long long deadline) {
    std::vector<Emitter*> emitters;
    {
      ScopedLock hold(m_state);
      emitters = m_emitters;
    }
    // Not under the state lock: a slow emitter must not hold up the looks
    // at whether logging has stopped.
    for (Emitter* e : emitters) e->drain(deadline);
  }

 private:
  // One WARN of the output's own (nullptr when out of memory).
  static LogMessage* make_report(const char* text,
                                 std::initializer_list<std::pair<const char*, long long>> fields) {
    LogMessage* report = new (std::nothrow) LogMessage(KVX_LOGLEVEL_WARN, text, __FILE__, __func__, LOG()->name());
    if (report == nullptr) return nullptr;
    for (const auto& f : fields) report->add(f.first, std::to_string(f.second));
    return report;
  }

  // The same, straight to the emitters.
  void emit_report(const char* text, std::initializer_list<std::pair<const char*, long long>> fields) {
    if (LogMessage* report = make_report(text, fields)) emit_entry(report);
  }

  // An entry straight to the emitters, then freed.
  void emit_entry(LogMessage* entry) {
    {
      ScopedLock hold(m_state);
      for (Emitter* e : m_emitters) e->processMessage(*entry);
    }
    delete entry;
  }

  static void* threadproc(void* arg) {
    static_cast<LogOutput*>(arg)->run();
    return nullptr;
  }

  void run() {
    thread_setname("logging_output");
    while (m_state.get() == STATE_RUNNING) {
      pthread_mutex_lock(&m_wakeMutex);
      const bool asked = m_reportsAsked;
      m_reportsAsked = false;
      pthread_mutex_unlock(&m_wakeMutex);
      if (asked) {
        write_all();
        pthread_mutex_lock(&m_wakeMutex);
        ++m_reportsDone;
        pthread_cond_broadcast(&m_stoppedCond);
        pthread_mutex_unlock(&m_wakeMutex);
      }
      const int written = write_messages();
      // Also while a flood goes on: the report tells of lines lost so far.
      const long long reportDue = report_loss(false);
      if (written > 0) continue;
      // Wake again for a report or a trim that is not due yet.
      long long wait = OUTPUT_IDLE_USEC;
      for (const long long due : {reportDue, trim_after_flood()}) {
        if (due > 0 && due < wait) wait = due;
      }
      idle_wait(wait);
    }
    // Stopping: write out what is still queued, so the last lines of a
    // program are never lost, within the stop limit. The losses so far are
    // reported first, so that the program's last line is also the last
    // written; then the emitters write out what they hold themselves.
    long long deadline;
    {
      ScopedLock hold(m_state);
      deadline = m_stopDeadline;
    }
    report_loss(true);
    while (get_monotonic_time() < deadline && write_messages() > 0) {
    }
    report_loss(true);
    drain_emitters(deadline);
    m_state.set(STATE_STOPPED);
    // Last action of the thread: from here on logging_complete() is true.
    pthread_mutex_lock(&m_wakeMutex);
    m_stoppedFlag = true;
    pthread_cond_broadcast(&m_stoppedCond);
    pthread_mutex_unlock(&m_wakeMutex);
  }

  // The queue has drained: after a flood, the memory its entries (and the
  // work that logged them) held goes back to the system; freed blocks would
  // otherwise stay with the process. A second trim follows once the log has
  // been quiet for TRIM_SETTLE_USEC, for what that work freed later (closed
  // sessions). Returns how long until a trim that is still pending may run
  // (0 when none is pending).
  long long trim_after_flood() {
    {
      ScopedLock hold(m_queue);
      const long long now = get_monotonic_time();
      if (m_budget.passed >= TRIM_AFTER_BYTES) {
        if (m_lastTrim != 0 && now - m_lastTrim < TRIM_GAP_USEC) return m_lastTrim + TRIM_GAP_USEC - now;
        m_budget.passed = 0;
        m_settleTrim = now + TRIM_SETTLE_USEC;
      } else if (m_settleTrim != 0 && now < m_settleTrim) {
        return m_settleTrim - now;
      } else if (m_settleTrim != 0) {
        m_settleTrim = 0;
      } else {
        return 0;
      }
      m_lastTrim = now;
    }
    malloc_trim(0);
    ScopedLock hold(m_queue);
    return m_settleTrim != 0 ? TRIM_SETTLE_USEC : 0;
  }

  // Waits up to usec for a wake-up (a queued entry or a stop request).
  void idle_wait(long long usec) {
    // Announce the idle wait before the last look at the queue: a producer
    // whose entry that look missed then sees the flag and wakes the thread.
    m_idle.store(true);
    bool pending;
    {
      ScopedLock hold(m_queue);
      pending = m_queue.has_data(hold);
    }
    if (pending) {
      m_idle.store(false);
      return;
    }
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += usec / 1000000;
    until.tv_nsec += (usec % 1000000) * 1000;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&m_wakeMutex);
    while (!m_wakeFlag) {
      if (pthread_cond_timedwait(&m_wakeCond, &m_wakeMutex, &until) == ETIMEDOUT) break;
    }
    m_wakeFlag = false;
    m_idle.store(false);
    pthread_mutex_unlock(&m_wakeMutex);
  }

  void wake() {
    pthread_mutex_lock(&m_wakeMutex);
    m_wakeFlag = true;
    pthread_cond_signal(&m_wakeCond);
    pthread_mutex_unlock(&m_wakeMutex);
  }

  LogQueue& m_queue;
  QueueBudget& m_budget;
  // The last memory trim (under the queue's lock).
  long long m_lastTrim = 0;
  long long m_settleTrim = 0;  // when the second trim is due; 0 for none
  // The state's lock also guards the emitter list and the stop deadline and
  // is held while entries are emitted.
  AtomicValue<EmitterState> m_state;
  std::vector<Emitter*> m_emitters;
  long long m_stopDeadline = 0;

  // The wake-up of the idle output thread; m_wakeMutex is a leaf lock, never
  // held while anything else is taken or emitted.
  pthread_mutex_t m_wakeMutex;
  pthread_cond_t m_wakeCond;
  bool m_wakeFlag = false;
  // The thread's end, for shutdown's wait, and the reports written when
  // asked, for write_reports_now's (under m_wakeMutex).
  pthread_cond_t m_stoppedCond;
  bool m_stoppedFlag = false;
  bool m_reportsAsked = false;
  unsigned long long m_reportsDone = 0;
  std::atomic<bool> m_idle{false};  // the output thread waits in idle_wait
};

// Producer side: makes sources and queues entries without waiting for output.
class LogInput : public LogMessageProcessor {
 public:
  LogInput(LogQueue& queue, QueueBudget& budget, LogOutput& output)
      : m_queue(queue), m_budget(budget), m_output(output) {}

  void processMessage(LogMessage* entry) override {
    if (entry == nullptr) return;
    // An early emitter that logs must not re-enter its own call.
    static thread_local bool t_inEarly = false;
    if (m_hasEarly.load() && !t_inEarly) {
      t_inEarly = true;
      {
        ScopedLock hold(m_mutex);
        for (Emitter* e : m_early) e->processMessage(*entry);
      }
      t_inEarly = false;
    }
    // Past the bound the entry is dropped and counted: a flood of entries
    // faster than the output writes them must not take the machine's
    // memory. An entry is always taken into an empty queue. A user's entry
    // must also pass that user's budget, and leaves the reserve to the
    // daemon's and root's, its warnings included.
    // A user's record is the daemon's too: it may take the reserve, and is
    // never dropped for its user's budget.
    const long long bytes = entry_bytes(*entry);
    const long long user = entry->chargedUser;
    const bool charged = charges_a_user(user);
    const long long room =
        charged && !entry->record ? LOG_QUEUE_MAX_BYTES - LOG_QUEUE_RESERVE_BYTES : LOG_QUEUE_MAX_BYTES;
    bool queued = false;
    bool reportDue = false;
    bool folded = false;
    {
      ScopedLock hold(m_queue);
      const bool fits = m_budget.bytes == 0 || m_budget.bytes + bytes <= room;
      const long long now = charged ? get_monotonic_time() : 0;
      // The room users' entries may take in the queue is one all users share.
      UserLogBudget::Spent why = UserLogBudget::Spent::SHARED;
      if (!fits) {
        if (charged && !entry->record) {
          reportDue = user_dropped(user, why, now, hold);
        } else {
          m_budget.lost.add(1);
        }
      } else if (!charged || m_budget.users.take(user, is_detail(entry->level), line_bytes(*entry), now, &why) ||
                 (entry->record && m_budget.records.pass(user, entry, now))) {
        queued = m_queue.insert(entry, hold);
        if (!queued) m_budget.lost.add(1);
      } else if (entry->record) {
        folded = true;  // the folds own it now
      } else {
        reportDue = user_dropped(user, why, now, hold);
      }
      if (queued) m_budget.bytes += bytes;
    }
    if (folded) {
      // Its line is due at the minute's end: the output thread's wait is
      // set anew.
      m_output.entry_queued();
      return;
    }
    if (!queued) {
      delete entry;
      // The first loss of a user is reported at once, also by an idle output.
      if (reportDue) m_output.entry_queued();
      return;
    }
    m_output.entry_queued();
  }

  // The look before a user's entry is built: false (counted as dropped)
  // when that user's budget has no room left for a line of level.
  bool userMayLog(long long user, kvx_loglevel level) {
    return userMayHold(user, level, static_cast<long long>(UserLogBudget::SMALLEST_LINE_BYTES));
  }

  // The same for a line of bytes as given, before its texts are redacted.
  bool userMayHold(long long user, kvx_loglevel level, long long bytes) {
    bool reportDue = false;
    {
      ScopedLock hold(m_queue);
      const long long now = get_monotonic_time();
      UserLogBudget::Spent why = UserLogBudget::Spent::OWN;
      if (m_budget.users.mayHold(user, is_detail(level), bytes, now, &why)) return true;
      reportDue = user_dropped(user, why, now, hold);
    }
    if (reportDue) m_output.entry_queued();
    return false;
  }

  void setUsersBound(long long bound) {
    ScopedLock hold(m_queue);
    m_budget.users.setBound(bound, get_monotonic_time());
  }

  // Counts a dropped entry of user, for why: true when its report is due
  // now.
  bool user_dropped(long long user, UserLogBudget::Spent why, long long now, ScopedLock&) {
    return m_budget.users.dropped(user, 1, now, why);
  }

  Source* make_source(const char* name_or_path) {
    std::string name;
    if (name_or_path == nullptr || *name_or_path == '\0') {
      name = "<anonymous logger>";
    } else {
      const char* slash = strrchr(name_or_path, '/');
      name = slash != nullptr ? slash + 1 : name_or_path;
      static const char* const kEndings[] = {".c", ".cc", ".cpp", ".cxx",
                                             ".m", ".h",  ".hpp", ".hxx"};
      for (const char* ending : kEndings) {
        if (ends_with(name, ending)) name.resize(name.size() - strlen(ending));
      }
      if (name.empty()) name = "<anonymous logger>";  // a path ending in "/"
    }
    ScopedLock hold(m_mutex);
    for (Source* s : m_sources) {
      if (name == s->name()) return s;
    }
    Source* s = new (std::nothrow) Source(name.c_str(), *this, m_rootDefault);
    if (s == nullptr) {
      invokeAssertFailure(__FILE__, __LINE__, "failed to create a logger object");
      return nullptr;
    }
    if (m_defaultSetBy != NO_USER) s->setDefaultLevel(m_default, m_defaultSetBy);
    m_sources.push_back(s);
    return s;
  }

  Source* find(const char* name) {
    if (name == nullptr) return nullptr;
    ScopedLock hold(m_mutex);
    for (Source* s : m_sources) {
      if (strcmp(name, s->name()) == 0) return s;
    }
    return nullptr;
  }

  void list(StringVector& out) {
    ScopedLock hold(m_mutex);
    for (Source* s : m_sources) out.append(s->name());
  }

  void setDefault(kvx_loglevel level, long long by) {
    level = normalized_level(level);
    ScopedLock hold(m_mutex);
    m_default = level;
    if (set_by_user(by)) {
      m_defaultSetBy = by;
    } else {
      m_rootDefault = level;
      m_defaultSetBy = NO_USER;
    }
    for (Source* s : m_sources) s->setDefaultLevel(level, by);
  }

  kvx_loglevel getDefault() {
    ScopedLock hold(m_mutex);
    return m_default;
  }

  void addEarly(Emitter* e) {
    if (e == nullptr) return;
    ScopedLock hold(m_mutex);
    m_early.push_back(e);
    m_hasEarly.store(true);
  }

 private:
  LogQueue& m_queue;
  QueueBudget& m_budget;
  LogOutput& m_output;
  PortableMutex m_mutex;
  std::vector<Source*> m_sources;  // never freed: sources live until exit
  kvx_loglevel m_default = KVX_LOGLEVEL_DEFAULT;
  // The default root last set, and the user other than root who set the
  // one in force since (NO_USER when it is root's).
  kvx_loglevel m_rootDefault = KVX_LOGLEVEL_DEFAULT;
  long long m_defaultSetBy = NO_USER;
  std::vector<Emitter*> m_early;
  std::atomic<bool> m_hasEarly{false};
};

struct LoggerGlobals {
  LoggerGlobals() : output(queue, budget), input(queue, budget, output) {
    static const char* const kFixed[] = {
        LOGGERNAME_CTLD,     LOGGERNAME_HARBIX,   LOGGERNAME_PLUGIN,    LOGGERNAME_HYDRANE,
        LOGGERNAME_BASICLIB, LOGGERNAME_MAP2,     LOGGERNAME_OSCOMMON,  LOGGERNAME_IOS,
        LOGGERNAME_MAPCLIENT, LOGGERNAME_MAPSERVER, LOGGERNAME_TEST,   LOGGERNAME_OTHER};
    for (const char* name : kFixed) input.make_source(name);
  }
  LogQueue queue;
  QueueBudget budget;
  LogOutput output;
  LogInput input;
};

// Built on first use and never destroyed: threads may still log while the
// process exits.
LoggerGlobals& globals() {
  static LoggerGlobals* const g = new LoggerGlobals();
  return *g;
}

}  // namespace

Source* make_logsource_instance(const char* name_or_path) {
  return globals().input.make_source(name_or_path);
}

Source* find_logsource(const char* name) { return globals().input.find(name); }

void logsource_instance_list(StringVector& out) { globals().input.list(out); }

// ---------------------------------------------------------------------------
// Redaction

void redact_argument(std::string& out, const KXSTR& arg) { secret_redact_word(out, arg); }

void redact_arguments(std::string& out, const StringVector& args) {
  std::string joined, one;
  SecretValueWords values;
  for (int i = 0; i < args.size(); ++i) {
    if (values.next(args[i])) {
      one = REDACTED;
    } else {
      redact_argument(one, args[i]);
    }
    if (i > 0) joined += " ";
    joined += one;
  }
  out.swap(joined);
}

// ---------------------------------------------------------------------------
// Builder

LogMessageBuilder::LogMessageBuilder(LogMessageProcessor& processor, const char* source_name,
                                     kvx_loglevel level, const KXSTR& text, const char* file,
                                     const char* function)
    : m_processor(processor),
      m_entry(new (std::nothrow)
                  LogMessage(normalized_level(level), text, file, function, source_name)),
      m_rawBytes(LINE_HEADER_BYTES + text.length()) {
  if (m_entry != nullptr) m_entry->chargedUser = OnBehalfOf::current();
}

LogMessageBuilder::LogMessageBuilder(const Source* source, kvx_loglevel level,
                                     const KXSTR& text, const char* file, const char* function)
    : m_processor(source != nullptr ? source->processor()
                                    : static_cast<LogMessageProcessor&>(globals().input)),
      m_entry(new (std::nothrow)
                  LogMessage(normalized_level(level), text, file, function,
                             source != nullptr ? source->name() : "<anonymous logger>")),
      m_rawBytes(LINE_HEADER_BYTES + text.length()) {
  if (m_entry == nullptr) return;
  m_entry->chargedUser = OnBehalfOf::current();
  const long long lowered = source != nullptr ? source->chargeFor(m_entry->level) : NO_USER;
  if (lowered != NO_USER) {
    m_entry->chargedUser = lowered;
    m_chargedForLevel = true;
  }
}

LogMessageBuilder::~LogMessageBuilder() {
  if (m_entry == nullptr) return;
  // A record says whose request it was, so that past the budget the log
  // still tells who restarted a service or was refused (unless its own
  // "uid" names that user already).
  const long long user = m_entry->chargedUser;
  if (m_entry->record && charges_a_user(user)) {
    const std::string uid = std::to_string(user);
    bool named = false;
    for (int i = 0; i < m_entry->names.size(); ++i) {
      named = named || (m_entry->names[i] == "uid" && m_entry->values[i] == uid);
    }
    if (!named) m_entry->MessageContent::add("requester", uid);
  }
  m_processor.processMessage(m_entry);
}

LogMessageBuilder& LogMessageBuilder::chargeTo(long long uid) {
  if (m_entry != nullptr) m_entry->chargedUser = uid;
  m_chargedForLevel = false;
  return *this;
}

LogMessageBuilder& LogMessageBuilder::record() {
  if (m_entry == nullptr) return *this;
  m_entry->record = true;
  // A record names whose request it was, whatever levels let it through.
  if (m_chargedForLevel) m_entry->chargedUser = OnBehalfOf::current();
  m_chargedForLevel = false;
  return *this;
}

LogMessageBuilder& LogMessageBuilder::foldState(void (*state)(LogMessage& entry)) {
  if (m_entry != nullptr) m_entry->foldState = state;
  return *this;
}

bool LogMessageBuilder::holds(const char* name, size_t bytes) {
  if (m_entry == nullptr) return false;
  m_rawBytes += static_cast<long long>(strlen(name) + bytes) + 2;
  const long long user = m_entry->chargedUser;
  if (!charges_a_user(user) || m_entry->record ||
      globals().input.userMayHold(user, m_entry->level, m_rawBytes)) {
    return true;
  }
  delete m_entry;
  m_entry = nullptr;
  return false;
}

LogMessageBuilder& LogMessageBuilder::add(const char* name, const KXSTR& value) {
  if (!holds(name, static_cast<size_t>(value.length()))) return *this;
  if (secret_is_name(name)) {
    m_entry->MessageContent::add(name, REDACTED);
    return *this;
  }
  // Any text may carry a secret (a notice, a rendered line, a URL).
  std::string shown = value.str();
  redact_as_written(shown, secret_redact);
  return addShown(name, shown);
}

std::string cut_with_mark(const std::string& value, size_t max) {
  if (value.size() <= max) return value;
  // Not within a character: back to the start of a UTF-8 sequence.
  size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
  return value.substr(0, keep) + " [" + std::to_string(value.size() - keep) + " bytes cut]";
}

LogMessageBuilder& LogMessageBuilder::addShown(const char* name, const std::string& shown, bool usersText) {
  if (m_entry == nullptr) return *this;
  if (usersText && m_entry->record && charges_a_user(m_entry->chargedUser) && shown.size() > RECORD_FIELD_MAX) {
    m_entry->MessageContent::add(name, cut_with_mark(shown, RECORD_FIELD_MAX));
    return *this;
  }
  m_entry->MessageContent::add(name, shown);
  return *this;
}

LogMessageBuilder& LogMessageBuilder::addJson(const char* name, const KXSTR& json) {
  // The budget is charged for what the line keeps: about the cut and its mark.
  constexpr size_t kCutMarkBytes = 24;
  if (!holds(name, std::min(static_cast<size_t>(json.length()), PAYLOAD_DUMP_MAX + kCutMarkBytes))) return *this;
  if (secret_is_name(name)) return addShown(name, REDACTED);
  // Redacted whole before the cut, so that no cut splits a secret from what
  // tells it is one.
  std::string shown = json.str();
  redact_as_written(shown, secret_redact_json);
  return addShown(name, cut_with_mark(shown, PAYLOAD_DUMP_MAX));
}

LogMessageBuilder& LogMessageBuilder::addOwn(const char* name, const KXSTR& value) {
  if (!holds(name, static_cast<size_t>(value.length()))) return *this;
  if (secret_is_name(name)) return addShown(name, REDACTED, false);
  std::string shown = value.str();
  redact_as_written(shown, secret_redact_own);
  return addShown(name, shown, false);
}

LogMessageBuilder& LogMessageBuilder::addFact(const char* name, const std::string& text) {
  if (!holds(name, text.size())) return *this;
  return addShown(name, secret_is_name(name) ? std::string(REDACTED) : text, false);
}

LogMessageBuilder& LogMessageBuilder::addInt(const char* name, long long value) {
  std::string s;
  render_decimal64(s, value);
  return addFact(name, s);
}

LogMessageBuilder& LogMessageBuilder::addHex(const char* name, unsigned value) {
  std::string s;
  render_hex32(s, value, true);
  return addFact(name, s);
}

LogMessageBuilder& LogMessageBuilder::addBool(const char* name, bool value) {
  return addFact(name, value ? "true" : "false");
}

LogMessageBuilder& LogMessageBuilder::addHost(const char* name, const KXSTR& host, int port) {
  std::string s = host.str();
  s += ":";
  s += std::to_string(port);
  return add(name, s);
}

LogMessageBuilder& LogMessageBuilder::addErrno() {
  int e = errno;
  char buf[256];
  const char* msg = strerror_r(e, buf, sizeof buf);
  addOwn("errmsg", msg);
  addInt("errno", e);
  errno = e;
  return *this;
}

LogMessageBuilder& LogMessageBuilder::addWide(const char* name, const wchar_t* value) {
  if (value == nullptr || *value == L'\0') return *this;
  std::string s;
  widechar_to_ascii(s, value);
  return add(name, s);
}

LogMessageBuilder& LogMessageBuilder::addRedacted(const char* name) {
  return add(name, REDACTED);
}

LogMessageBuilder& LogMessageBuilder::addChecked(const char* name, const KXSTR& value) {
  return add(name, value);
}

LogMessageBuilder& LogMessageBuilder::addArgs(const char* name, const StringVector& args) {
  size_t raw = 0;
  for (int i = 0; i < args.size(); ++i) raw += args[i].size() + 1;
  if (!holds(name, raw)) return *this;
  std::string s;
  redact_arguments(s, args);
  // Joined, the words are a text too ("Authorization:", "Bearer", "x").
  return add(name, s);
}

// ---------------------------------------------------------------------------
// Emitters and output

Emitter::~Emitter() {}

void Emitter::drain(long long) {}

void Emitter::formatHeaders(std::string& out, const MessageHeaders& headers) const {
  standard_format_headers(out, headers);
}

void Emitter::formatContent(std::string& out, const MessageContent& content) const {
  standard_format_content(out, content);
}

void Emitter::processMessage(const LogMessage& entry) {
  std::string headers, content;
  formatHeaders(headers, entry.headers());
  formatContent(content, entry.content());
  send_one_line(entry.level, headers, content);
}

void standard_format_headers(std::string& out, const MessageHeaders& headers) {
  std::string stamp;
  standard_timestamp(stamp, gmt_to_local(headers.time), true, ' ');
  out = "[";
  out += loglevel_fullname(headers.level);
  out += " ";
  out += stamp;
  out += "]";
}

void standard_format_content(std::string& out, const MessageContent& content) {
  out = content.text();
  if (content.names.size() == 0) return;
  out += ":";
  for (int i = 0; i < content.names.size(); ++i) {
    out += " ";
    out += content.names[i];
    out += "=";
    out += content.values[i];
  }
}

void add_queued_emitter(Emitter* emitter) { globals().output.add_emitter(emitter); }

void add_early_emitter(Emitter* emitter) { globals().input.addEarly(emitter); }

bool logging_startup() { return globals().output.startup(); }

bool logging_shutdown() { return globals().output.shutdown(); }

bool logging_complete() { return globals().output.complete(); }

void dump_log() {
  static EmergencyEmitter* const emergency = new EmergencyEmitter();
  LogOutput& out = globals().output;
  out.replace_emitters(emergency);
  out.write_all();
}

void logger_dump() { globals().output.write_all(); }

void write_out_reports() { globals().output.write_reports_now(); }

void set_users_log_bound(long long bound) { globals().input.setUsersBound(bound); }

namespace {

// The children started or stopped for users' requests and the user of each,
// for their end, their start and their connection; a few at a time (the
// daemon runs two bundles at once, and one kvx-hipd), the oldest forgotten
// past the limit.
struct ChildCharges {
  static constexpr size_t MAX_CHILDREN = 64;
  enum Kind { END, START, CONNECTION };
  struct Charge {
    long long pid;
    long long uid;
    Kind kind;
  };
  std::mutex mutex;
  std::vector<Charge> children;
  // Connection charges held: while there are none, a connection's look
  // costs no lock (it is made for every line of every connection).
  std::atomic<int> connections{0};

  void add(long long pid, long long uid, Kind kind) {
    if (pid <= 0 || !charges_a_user(uid)) return;
    std::lock_guard<std::mutex> hold(mutex);
    remove(pid, kind);
    if (children.size() >= MAX_CHILDREN) {
      if (children.front().kind == CONNECTION) --connections;
      children.erase(children.begin());
    }
    children.push_back(Charge{pid, uid, kind});
    if (kind == CONNECTION) ++connections;
  }
  // The charge of pid of that kind, NO_USER when none; with mutex held.
  long long find(long long pid, Kind kind) const {
    for (const Charge& c : children) {
      if (c.pid == pid && c.kind == kind) return c.uid;
    }
    return NO_USER;
  }
  void remove(long long pid, Kind kind) {
    const auto gone = [&](const Charge& c) { return c.pid == pid && c.kind == kind; };
    if (kind == CONNECTION) connections -= static_cast<int>(std::count_if(children.begin(), children.end(), gone));
    children.erase(std::remove_if(children.begin(), children.end(), gone), children.end());
  }
  long long lookup(long long pid, Kind kind) {
    std::lock_guard<std::mutex> hold(mutex);
    return find(pid, kind);
  }
  void forget(long long pid, Kind kind) {
    std::lock_guard<std::mutex> hold(mutex);
    remove(pid, kind);
  }
};

ChildCharges& child_charges() {
  static ChildCharges* const charges = new ChildCharges();  // never destroyed, as the logging globals
  return *charges;
}

}  // namespace

void charge_child(long long pid, long long uid) { child_charges().add(pid, uid, ChildCharges::END); }

long long take_child_charge(long long pid) {
  ChildCharges& c = child_charges();
  std::lock_guard<std::mutex> hold(c.mutex);
  const long long uid = c.find(pid, ChildCharges::END);
  // An ended process's ID may come again: nothing of it is kept but the
  // charge of its connection, which may end after it (its connection
  // forgets it).
  c.remove(pid, ChildCharges::END);
  c.remove(pid, ChildCharges::START);
  return uid;
}

void charge_child_start(long long pid, long long uid) { child_charges().add(pid, uid, ChildCharges::START); }

long long child_start_charge(long long pid) { return child_charges().lookup(pid, ChildCharges::START); }

void end_child_start_charge(long long pid) { child_charges().forget(pid, ChildCharges::START); }

void charge_child_connection(long long pid, long long uid) {
  child_charges().add(pid, uid, ChildCharges::CONNECTION);
}

long long child_connection_charge(long long pid) {
  ChildCharges& c = child_charges();
  if (c.connections.load() <= 0) return NO_USER;
  return c.lookup(pid, ChildCharges::CONNECTION);
}

void end_child_connection_charge(long long pid) { child_charges().forget(pid, ChildCharges::CONNECTION); }

bool entry_admitted(const Source* source, kvx_loglevel level) {
  if (!source_admits(source, level)) return false;
  long long user = source->chargeFor(level);
  if (user == NO_USER) user = OnBehalfOf::current();
  return !charges_a_user(user) || globals().input.userMayLog(user, normalized_level(level));
}

// ---------------------------------------------------------------------------
// System log

const char* syslog_ident(const std::string& category) {
  // Never freed: openlog keeps the pointer for as long as the process runs.
  static std::mutex* const mutex = new std::mutex();
  static std::vector<std::string*>* const idents = new std::vector<std::string*>();
  std::lock_guard<std::mutex> hold(*mutex);
  for (const std::string* ident : *idents) {
    if (*ident == category) return ident->c_str();
  }
  idents->push_back(new std::string(category));
  return idents->back()->c_str();
}

}  // namespace BasicLog

void set_default_loglevel(kvx_loglevel level) { BasicLog::globals().input.setDefault(level, BasicLog::NO_USER); }

void set_default_loglevel(kvx_loglevel level, long long by) { BasicLog::globals().input.setDefault(level, by); }

kvx_loglevel get_default_loglevel() { return BasicLog::globals().input.getDefault(); }

// ---------------------------------------------------------------------------
// System log handles

struct kvx_syslog_record {
  const char* ident;  // BasicLog::syslog_ident's copy, not owned
};

kvx_syslog_handle kvx_syslog_open(const char* app_name) {
  const char* category = app_name != nullptr && app_name[0] != 0 ? app_name : "<appname unavailable>";
  kvx_syslog_record* record = new (std::nothrow) kvx_syslog_record;
  if (record == nullptr) return nullptr;
  record->ident = BasicLog::syslog_ident(category);
  openlog(record->ident, LOG_PID, LOG_DAEMON);
  return record;
}

int kvx_syslog_priority(kvx_loglevel level) {
  if (level == KVX_LOGLEVEL_DEFAULT) level = KVX_LOGLEVEL_INFO;
  return loglevel_is_valid(level) ? level->syslog_priority : -1;
}

void kvx_syslog_send(kvx_syslog_handle handle, kvx_loglevel level, const char* text) {
  if (handle == nullptr || text == nullptr || text[0] == 0) return;
  const int pri = kvx_syslog_priority(level);
  if (pri < 0) return;
  std::string scrubbed(text);
  BasicLog::logging_escape(scrubbed);
  syslog(pri, "%s", scrubbed.c_str());
}

void kvx_syslog_close(kvx_syslog_handle handle) { delete handle; }
