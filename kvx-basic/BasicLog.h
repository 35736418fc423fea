// Logging core: levels, named sources, entries with named fields, the
// process-wide queue and the output thread that hands entries to emitters.
//
// Every source file logs through its own private accessor LOG():
//
//   KVX_LOG_SOURCE(BasicLog::LOGGERNAME_BASICLIB)
//   ...
//   KVX_LOG_INFO("AsyncTask starting up").add("task", name);
//
// The level is checked before the entry is built; when the source does not
// admit the level, none of the field expressions is evaluated.
#pragma once

#include <string>

#include "Locking.h"
#include "Secrets.h"
#include "StringUtils.h"

// ---------------------------------------------------------------------------
// Levels

// One level record. Handles (kvx_loglevel) point into g_LogLevels and are
// ordered by their position there; code compares handles, never names.
struct kvx_loglevel_impl {
  int check;              // always KVX_LOGLEVEL_CHECK for a valid record
  const char* shortname;  // "T~" .. "F~"
  const char* fullname;   // the name written in log lines
  const char* altname;    // second accepted spelling, "" when none
  int syslog_priority;
};
typedef const kvx_loglevel_impl* kvx_loglevel;

constexpr int KVX_LOGLEVEL_CHECK = 12345;
extern const kvx_loglevel_impl g_LogLevels[7];

inline constexpr kvx_loglevel KVX_LOGLEVEL_TRACE = &g_LogLevels[0];
inline constexpr kvx_loglevel KVX_LOGLEVEL_DEBUG = &g_LogLevels[1];
inline constexpr kvx_loglevel KVX_LOGLEVEL_INFO = &g_LogLevels[2];
inline constexpr kvx_loglevel KVX_LOGLEVEL_NOTICE = &g_LogLevels[3];
inline constexpr kvx_loglevel KVX_LOGLEVEL_WARN = &g_LogLevels[4];
inline constexpr kvx_loglevel KVX_LOGLEVEL_ERROR = &g_LogLevels[5];
inline constexpr kvx_loglevel KVX_LOGLEVEL_FATAL = &g_LogLevels[6];
// No level of its own: follow the default.
inline constexpr kvx_loglevel KVX_LOGLEVEL_DEFAULT = nullptr;

// Position of a valid handle in g_LogLevels (0 = TRACE .. 6 = FATAL), -1 for
// KVX_LOGLEVEL_DEFAULT or any pointer that is not one of the seven.
int loglevel_index(kvx_loglevel level);
// True when level is one of the seven records.
bool loglevel_is_valid(kvx_loglevel level);

// Reads a level name in any case: the short forms "T~".."F~", the names and
// their aliases (WARN/WARNING, ERR/ERROR, FATAL/PANIC/EMERG/EMERGENCY/CRITICAL/
// ALERT), optionally after one "[" and followed by the end, a blank or "]".
// Anything else, an empty text or NULL gives KVX_LOGLEVEL_INFO.
kvx_loglevel parse_loglevel(const char* text);
// "TRACE".."FATAL"; "<log level>" (after reporting "invalid log level") for
// any other handle, KVX_LOGLEVEL_DEFAULT included.
const char* loglevel_fullname(kvx_loglevel level);
// "T~".."F~"; "X~" after reporting "invalid log level".
const char* loglevel_shortname(kvx_loglevel level);
// The level's syslog priority; 6 after reporting "invalid log level".
int loglevel_to_syslog(kvx_loglevel level);

// The process default level; KVX_LOGLEVEL_DEFAULT or an invalid handle means
// INFO. Also becomes the default of every existing source (own levels stay).
void set_default_loglevel(kvx_loglevel level);
// The same, set by user by (0, or BasicLog::NO_USER: root's, as above): the
// lines it lets through below the default root set are that user's, until
// root sets the default again (Source::chargeFor).
void set_default_loglevel(kvx_loglevel level, long long by);
// KVX_LOGLEVEL_DEFAULT until set_default_loglevel was first called.
kvx_loglevel get_default_loglevel();

// ---------------------------------------------------------------------------
// Assertions: reported through a replaceable hook, never fatal.

typedef void (*kvx_assert_hook)(const char* file, int line, const char* text);
// Stores the process-wide hook; NULL restores the default handler.
void setAssertFailure(kvx_assert_hook hook);
// Calls the hook, or defaultAssertFailure when none is set.
void invokeAssertFailure(const char* file, int line, const char* text);
// Writes "assert error, <file> line <n>, "<text>"" to standard error and, when
// the source "basiclib" admits ERROR, logs the same text as an ERROR entry.
void defaultAssertFailure(const char* file, int line, const char* text);

#define KVX_ASSERT(cond, text)                          \
  do {                                                  \
    if (!(cond)) invokeAssertFailure(__FILE__, __LINE__, (text)); \
  } while (0)

// ---------------------------------------------------------------------------
// Root of every interface an actor offers (the actor framework builds on it).
namespace kxsvc {
class ActorInterface {
 public:
  virtual ~ActorInterface() {}
};
}  // namespace kxsvc

namespace BasicLog {

// Fixed logger names; the sources are made in this order on first use.
inline constexpr const char* LOGGERNAME_CTLD = "control";
inline constexpr const char* LOGGERNAME_HARBIX = "harbix";
inline constexpr const char* LOGGERNAME_PLUGIN = "plugin";
inline constexpr const char* LOGGERNAME_HYDRANE = "hydrane";
inline constexpr const char* LOGGERNAME_BASICLIB = "basiclib";
inline constexpr const char* LOGGERNAME_MAP2 = "map2";
inline constexpr const char* LOGGERNAME_OSCOMMON = "oscommon";
inline constexpr const char* LOGGERNAME_IOS = "ios";
inline constexpr const char* LOGGERNAME_MAPCLIENT = "mapclient";
inline constexpr const char* LOGGERNAME_MAPSERVER = "mapserver";
inline constexpr const char* LOGGERNAME_TEST = "test";
inline constexpr const char* LOGGERNAME_OTHER = "other";

// About the bytes of a line's headers ("[WARNING 2019-03-07 05:06:07.123456] ").
constexpr long long LINE_HEADER_BYTES = 37;

// The text every secret is replaced with in a log entry.
inline constexpr const char* REDACTED = SECRET_REDACTED;

// Bytes of message text an entry keeps (plus the NUL).
constexpr int MESSAGE_TEXT_MAX = 599;
// A field of a record charged to a user (LogMessage::record) holds at most
// this much of its value, then " [<n> bytes cut]": a record a user's request
// makes is written past that user's budget, so what the user gave in it is
// kept short.
constexpr size_t RECORD_FIELD_MAX = 256;
// A dump of a message's payload (LogMessageBuilder::addJson) keeps at most
// this much of it, then " [<n> bytes cut]", whoever it is charged to: a
// peer's frame may hold a megabyte, and each message is dumped more than
// once at TRACE.
constexpr size_t PAYLOAD_DUMP_MAX = 2048;

class LogMessage;

// Receives finished entries; processMessage takes ownership of the entry.
class LogMessageProcessor {
 public:
  virtual ~LogMessageProcessor() {}
  virtual void processMessage(LogMessage* entry) = 0;
};

// Header part of an entry. file, function and source_name are not copied:
// they must outlive the entry (static texts, or the source's name).
struct MessageHeaders {
  kvx_loglevel level = nullptr;
  long long time = 0;  // ticks (UTC microseconds) when the entry was begun
  const char* file = "";
  const char* function = "";
  const char* source_name = "";
};

// Text and fields of an entry. Owns copies of everything it holds; the
// message text is cut to MESSAGE_TEXT_MAX bytes.
class MessageContent {
 public:
  explicit MessageContent(const KXSTR& text);
  // Appends copies of both texts.
  void add(const KXSTR& name, const KXSTR& value);
  const char* text() const { return m_text; }

  StringVector names;
  StringVector values;

 private:
  char m_text[MESSAGE_TEXT_MAX + 1];
};

// An entry charged to no user: the daemon's own, held to no user's budget.
constexpr long long NO_USER = -0x7fffffffffffffffLL - 1;

// One heap object per entry.
class LogMessage : public MessageHeaders, public MessageContent {
 public:
  LogMessage(kvx_loglevel level, const KXSTR& text, const char* file,
             const char* function, const char* source_name);
  const MessageHeaders& headers() const { return *this; }
  const MessageContent& content() const { return *this; }

  // The user on whose behalf it was logged (UserLogBudget): NO_USER, 0 for
  // root, -1 for a peer of unknown identity, else the user ID.
  long long chargedUser = NO_USER;
  // It records what the daemon did (a program stopped or started, a level
  // changed, a protected command refused): counted against its user's
  // budget, but never dropped for it (RecordFolds). Charged to a user other
  // than root, it names that user ("requester") and its fields are cut to
  // RECORD_FIELD_MAX.
  bool record = false;
  // For a record: appends the state now in force of what it records (the
  // log levels for a level change), when it is written as the fold of its
  // repeats; called on the output thread. Null: nothing to add.
  void (*foldState)(LogMessage& entry) = nullptr;
};

// While it lives, the entries begun on this thread are charged to uid: the
// server holds one while it works for a connection, so that every line a
// user's actions cause is held to that user's budget. Scopes nest; the
// inner one counts. Root (0) and NO_USER charge nobody.
class OnBehalfOf {
 public:
  explicit OnBehalfOf(long long uid);
  ~OnBehalfOf();
  OnBehalfOf(const OnBehalfOf&) = delete;
  OnBehalfOf& operator=(const OnBehalfOf&) = delete;
  // The user this thread's entries are charged to now.
  static long long current();

 private:
  long long m_outer;
};

// A named logger with its own level. Sources live until the process ends
// (never destroyed), so code keeps plain pointers to them.
class Source {
 public:
  Source(const char* name, LogMessageProcessor& processor, kvx_loglevel default_level);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const char* name() const { return m_name.c_str(); }
  LogMessageProcessor& processor() const { return m_processor; }

  // Own level; KVX_LOGLEVEL_DEFAULT when the source follows the default.
  kvx_loglevel getOwnLevel() const;
  // An invalid handle counts as KVX_LOGLEVEL_DEFAULT. Root's (and the
  // program's own) setting.
  void setOwnLevel(kvx_loglevel level);
  // The same, set by user by (0 or NO_USER: root's, as setOwnLevel): the
  // lines it lets through below the level root set are that user's
  // (chargeFor), until root sets this source again.
  void setOwnLevel(kvx_loglevel level, long long by);
  kvx_loglevel getDefaultLevel() const;
  void setDefaultLevel(kvx_loglevel level);
  // The default as set_default_loglevel(level, by) sets it.
  void setDefaultLevel(kvx_loglevel level, long long by);
  // The own level unless it is KVX_LOGLEVEL_DEFAULT, else the default level.
  kvx_loglevel getEffectiveLevel() const;
  // True when an entry of this level would be logged (one locked read).
  bool admits(kvx_loglevel level) const;
  // Whom an entry of level is charged to because a user other than root
  // lowered this source's level (its own, or the default it follows): that
  // user when level lies below the level root set, so that a user's lowered
  // level makes nobody else's lines pass uncharged; NO_USER otherwise (the
  // entry is charged as usual).
  long long chargeFor(kvx_loglevel level) const;

 private:
  const std::string m_name;
  LogMessageProcessor& m_processor;
  mutable PortableMutex m_mutex;  // guards the levels and who set them
  kvx_loglevel m_ownLevel;
  kvx_loglevel m_defaultLevel;
  // The levels root (or the program) last set, and the user other than
  // root who set the level in force since (NO_USER when it is root's).
  kvx_loglevel m_rootOwnLevel = nullptr;
  kvx_loglevel m_rootDefaultLevel;
  long long m_ownSetBy;
  long long m_defaultSetBy;
};

// Null-safe form of Source::admits (a missing source admits nothing).
bool source_admits(const Source* source, kvx_loglevel level);
// source_admits, and, when the entry is charged to a user (this thread's
// OnBehalfOf, or Source::chargeFor), that user's budget has room left for a
// line of that level (one that has none is counted as dropped): the check
// of the logging statements, before anything is built.
bool entry_admitted(const Source* source, kvx_loglevel level);

// value cut to max bytes (never within a UTF-8 character) with
// " [<n> bytes cut]" after it; unchanged when it fits.
std::string cut_with_mark(const std::string& value, size_t max);

// Finds or makes the source for a name or a source file's path: the text after
// the last "/", less one of the endings .c .cc .cpp .cxx .m .h .hpp .hxx;
// "<anonymous logger>" for an empty text. NULL only when out of memory.
Source* make_logsource_instance(const char* name_or_path);
// Exact, case-sensitive match of the whole name; NULL when there is none.
Source* find_logsource(const char* name);
// Appends every source name in creation order (the twelve fixed names first).
void logsource_instance_list(StringVector& out);

// One argument as it may appear in a log (secret_redact_word of Secrets.h):
// "name=value" with a secret name becomes "name=<redacted>", and so does the
// token after "authToken:", a URL query's secret value and a URL's
// password; anything else is copied unchanged.
void redact_argument(std::string& out, const KXSTR& arg);
// The arguments, each redacted as above, joined by single blanks; an
// argument after a secret name with an empty value ("invitation=", then the
// code as a word of its own) is its value and becomes "<redacted>" whole.
void redact_arguments(std::string& out, const StringVector& args);

// Builds one entry; when the builder ends, the entry goes to the processor
// (ownership passes). Each add appends one field, in call order.
class LogMessageBuilder {
 public:
  LogMessageBuilder(LogMessageProcessor& processor, const char* source_name,
                    kvx_loglevel level, const KXSTR& text, const char* file,
                    const char* function);
  // The source's processor and name; a missing source logs to the process
  // queue as "<anonymous logger>".
  LogMessageBuilder(const Source* source, kvx_loglevel level, const KXSTR& text,
                    const char* file, const char* function);
  ~LogMessageBuilder();
  LogMessageBuilder(const LogMessageBuilder&) = delete;
  LogMessageBuilder& operator=(const LogMessageBuilder&) = delete;

  // Charges the entry to uid (in place of this thread's OnBehalfOf): a line
  // a user's own action puts in the log. Called before the fields are
  // added, which the user's budget decides on as they come.
  LogMessageBuilder& chargeTo(long long uid);
  // The entry records what the daemon did (LogMessage::record): past its
  // user's spent budget it is still written, or folded with others of its
  // kind (RecordFolds). Called before the fields are added.
  LogMessageBuilder& record();
  // The state a fold of this record tells when written
  // (LogMessage::foldState).
  LogMessageBuilder& foldState(void (*state)(LogMessage& entry));

  // The text with every secret in it redacted (secret_redact of Secrets.h),
  // or "<redacted>" whole when secret_is_name(name). The entry's message
  // text is redacted the same way.
  LogMessageBuilder& add(const char* name, const KXSTR& value);
  // A text of the program's own (a program's path, an actor's, a level's or
  // an account's name): redacted by the program's own rules only
  // (secret_redact_own), or "<redacted>" whole when secret_is_name(name),
  // and never cut. The words a request declared secret (ScopedSecretWords)
  // are not looked for in it: however many a request declares, a record
  // still tells what was done and to what. What a user gave goes by add.
  LogMessageBuilder& addOwn(const char* name, const KXSTR& value);
  // Numbers are facts, never a user's text: written as they are (but
  // "<redacted>" when secret_is_name(name)), whatever words a request
  // declared. Decimal.
  LogMessageBuilder& addInt(const char* name, long long value);
  // Eight lower-case hexadecimal digits, no prefix.
  LogMessageBuilder& addHex(const char* name, unsigned value);
  // "true" or "false".
  LogMessageBuilder& addBool(const char* name, bool value);
  // host ":" port.
  LogMessageBuilder& addHost(const char* name, const KXSTR& host, int port);
  // "errmsg" = strerror(errno) (addOwn), then "errno" = errno in decimal.
  LogMessageBuilder& addErrno();
  // Nothing for a missing or empty text, else the text as ASCII ("?" for
  // characters outside 32..126).
  LogMessageBuilder& addWide(const char* name, const wchar_t* value);
  // name = "<redacted>": for a secret whose presence is worth logging.
  LogMessageBuilder& addRedacted(const char* name);
  // The same as add: kept for callers that say the name may be secret.
  LogMessageBuilder& addChecked(const char* name, const KXSTR& value);
  // An argument list, redacted with redact_arguments, then as a text.
  LogMessageBuilder& addArgs(const char* name, const StringVector& args);
  // JSON text (a dump of a message or payload), redacted as JSON
  // (secret_redact_json of Secrets.h) and only so, or "<redacted>" whole
  // when secret_is_name(name), then cut to PAYLOAD_DUMP_MAX bytes with a
  // mark: a payload that is JSON stays JSON in the line up to the cut. A
  // user's budget is charged for what the line keeps.
  LogMessageBuilder& addJson(const char* name, const KXSTR& json);

 private:
  // A value that has had its one redaction; a user's text (usersText) in a
  // user's record is cut to RECORD_FIELD_MAX.
  LogMessageBuilder& addShown(const char* name, const std::string& shown, bool usersText = true);
  // A number's text (addInt, addHex, addBool): no redaction but a secret
  // name's.
  LogMessageBuilder& addFact(const char* name, const std::string& text);
  // Counts a field of bytes (name and value as given) into the line: false,
  // with the entry dropped and counted, when the line is a user's and that
  // user's budget cannot hold it. The budget decides on the raw size, so a
  // line that will not be written costs no redaction.
  bool holds(const char* name, size_t bytes);

  LogMessageProcessor& m_processor;
  LogMessage* m_entry;  // owned until the builder ends
  long long m_rawBytes;  // the line's bytes so far, as given
  // The entry is charged to the user who lowered its source's level
  // (Source::chargeFor) rather than to this thread's: a record keeps the
  // thread's.
  bool m_chargedForLevel = false;
};

// Lets the logging macros discard the builder expression.
struct LogVoidify {
  void operator&(const LogMessageBuilder&) const {}
};

// ---------------------------------------------------------------------------
// Emitters

// Turns entries into output. Called on the logging output thread (or on the
// thread of dump_log/logger_dump) with the output lock held, one entry at a
// time. An emitter may log; its entries appear in a later batch.
class Emitter : public virtual kxsvc::ActorInterface {
 public:
  ~Emitter() override;
  // Default: standard_format_headers.
  virtual void formatHeaders(std::string& out, const MessageHeaders& headers) const;
  // Default: standard_format_content.
  virtual void formatContent(std::string& out, const MessageContent& content) const;
  // Default: format both parts, then send_one_line with the entry's level.
  virtual void processMessage(const LogMessage& entry);
  virtual void send_one_line(const kvx_loglevel_impl* level, const std::string& headers,
                             const std::string& content) = 0;
  virtual const char* emitter_type() const = 0;
  // Called on the output thread when logging stops, after the queue is
  // written out: writes out what the emitter itself still holds, by
  // deadline (monotonic microseconds). Default: nothing.
  virtual void drain(long long deadline);
};

// "[" full level name " " local time "]" where the time is
// "YYYY-MM-DD hh:mm:ss.uuuuuu" at the fixed local offset.
void standard_format_headers(std::string& out, const MessageHeaders& headers);
// The message text; with fields, ":" and " name=value" per field.
void standard_format_content(std::string& out, const MessageContent& content);

// Lines a log lost on their way (to a queue's or a file's bound) and when
// the loss was last reported: a report is due at once, then at most once a
// minute, or whenever it is forced (a stop). Guarded by its owner's lock.
struct LogLossTally {
  static constexpr long long REPORT_GAP_USEC = 60000000LL;

  long long unreported = 0;
  long long total = 0;
  bool reported = false;
  long long lastReport = 0;  // monotonic microseconds; valid when reported

  void add(long long lines) {
    unreported += lines;
    total += lines;
  }
  // How long from now until a report falls due: 0 when one is due now, -1
  // when nothing is unreported.
  long long dueIn(long long now, bool force) const {
    if (unreported <= 0) return -1;
    if (force || !reported || now - lastReport >= REPORT_GAP_USEC) return 0;
    return lastReport + REPORT_GAP_USEC - now;
  }
  void markReported(long long now) {
    unreported = 0;
    reported = true;
    lastReport = now;
  }
};

// The most memory (about) that entries waiting for the output thread may
// hold. An entry that would pass it is dropped and counted; the output
// writes one WARN "dropped log lines to keep the log queue within its memory
// bound" (fields "lines" since the last report, "total", "max_size") at once
// and then at most once a minute, and at every stop or dump. A single entry
// is always taken into an empty queue.
constexpr long long LOG_QUEUE_MAX_BYTES = 16LL << 20;
// The part of the queue's bound that only entries charged to no user may
// fill (the daemon's and root's, its warnings included): an entry charged to
// a user other than root, at any level, is taken only while the queue holds
// less than LOG_QUEUE_MAX_BYTES - LOG_QUEUE_RESERVE_BYTES, so a user's flood
// never takes the room of root's lines.
constexpr long long LOG_QUEUE_RESERVE_BYTES = 4LL << 20;

// Holds the entries charged to users other than root to their budgets
// (UserLogBudget), derived from the log's size bound in bytes; 0 turns the
// budgets off (the default). Past its budget a user's entries are dropped
// and counted (records are folded instead, RecordFolds), and the output
// writes one WARN "dropped log lines of a user past its budget" (fields
// "uid", "lines" since the last report, "total", "budget" in bytes an hour)
// per user at once and then at most once a minute, and at every stop; past
// the budget all users share (or the room users' entries may take in the
// queue), the same as "dropped log lines of a user past the budget all users
// share" ("budget" being all users'). Past UserLogBudget::REPORT_LINES such
// lines in a minute, the users whose reports fall due are told at the
// minute's end (and at a stop) in one WARN "dropped log lines of many users"
// (fields "users", "lines", "past_own", "past_shared", "uids" cut to size).
// These reports, like the folded records, are written whatever the levels in
// force.
void set_users_log_bound(long long bound);

// A child process started or stopped for a user's request (pid, uid as
// OnBehalfOf takes it): the lines its end makes the daemon write, on the
// thread that reaps it, are that user's.
void charge_child(long long pid, long long uid);
// The user charged for the end of child pid (NO_USER when none), forgotten
// as it is read, together with its start's charge.
long long take_child_charge(long long pid);
// A child process started for a user's request that will connect to the
// daemon (the supervised kvx-hipd): the lines of its connection, up to its
// session, are that user's.
void charge_child_start(long long pid, long long uid);
// The user charged for the start of child pid (NO_USER when none).
long long child_start_charge(long long pid);
// Ends the charge of child pid's start (its session is set up).
void end_child_start_charge(long long pid);
// A child process stopped for a user's request (the supervised kvx-hipd):
// the lines of its connection to the daemon, from now to the connection's
// end, are that user's.
void charge_child_connection(long long pid, long long uid);
// The user charged for the connection of child pid (NO_USER when none).
long long child_connection_charge(long long pid);
// Ends that charge (its connection is gone).
void end_child_connection_charge(long long pid);

// Appends an emitter served by the output thread (NULL is ignored). The
// emitter is not owned and must live while logging may use it.
void add_queued_emitter(Emitter* emitter);
// Appends an emitter called on the producer's thread (NULL is ignored).
void add_early_emitter(Emitter* emitter);

// Starts the output thread "logging_output". False when it is already
// running or stopping, or when the thread cannot be made. An idle output
// thread is woken as soon as an entry is queued, so lines reach the emitters
// at once (it also looks at the queue once a second on its own).
bool logging_startup();
// Asks the output thread to stop; it writes out every entry still queued and
// then ends. Waits at most 30 s: true when the thread has ended (also when it
// never ran), false when it is still at work.
bool logging_shutdown();
// True when no output thread runs: never started, or ended after a stop.
bool logging_complete();
// Replaces the emitters by the emergency emitter (standard headers, JSON
// content, standard output, flushed) and writes out the queue on the calling
// thread. From then on the process logs only to standard output.
void dump_log();
// Writes out the queue on the calling thread through the current emitters.
void logger_dump();
// Writes out, by the output thread, the queue and at once every pending
// report of lost lines and every folded record, as a stop would; waits at
// most 5 s. A program's closing line logged after it is then the last
// written, though the reports are otherwise at most once a minute.
void write_out_reports();

// The identity text for openlog(3) for a category: one copy per category,
// kept until the process ends, since syslog keeps the pointer it is given.
const char* syslog_ident(const std::string& category);

}  // namespace BasicLog

// ---------------------------------------------------------------------------
// The system log (syslog(3)) for one category, apart from the emitters.
// Nothing in the system calls these.

// One open system log. Owned by the caller until kvx_syslog_close.
struct kvx_syslog_record;
typedef kvx_syslog_record* kvx_syslog_handle;

// Opens the system log with openlog(category, LOG_PID, LOG_DAEMON), the
// category being app_name or "<appname unavailable>" when that is NULL or
// empty. NULL only when out of memory.
kvx_syslog_handle kvx_syslog_open(const char* app_name);
// Sends text, scrubbed (BasicLog::logging_escape), at kvx_syslog_priority
// (level) as syslog(pri, "%s", text): the text is never read as a format.
// Nothing for a NULL handle, a NULL or empty text, or a priority of -1.
void kvx_syslog_send(kvx_syslog_handle handle, kvx_loglevel level, const char* text);
// Frees the handle record (NULL is ignored).
void kvx_syslog_close(kvx_syslog_handle handle);
// The one mapping from levels to syslog(3) priorities, used by the syslog
// emitter too: each level has its own (the levels' table): TRACE and DEBUG
// LOG_DEBUG, INFO LOG_INFO, NOTICE LOG_NOTICE, WARN LOG_WARNING, ERROR
// LOG_ERR, FATAL LOG_CRIT. KVX_LOGLEVEL_DEFAULT counts as INFO; -1 (nothing
// is sent) for any other handle.
int kvx_syslog_priority(kvx_loglevel level);

// ---------------------------------------------------------------------------
// Logging statements

// Defines this file's private accessor LOG() for one of the fixed logger names.
#define KVX_LOG_SOURCE(loggername)                                              \
  namespace {                                                                  \
  [[maybe_unused]] BasicLog::Source* LOG() {                                   \
    static BasicLog::Source* const kvx_file_source =                           \
        BasicLog::make_logsource_instance(loggername);                         \
    return kvx_file_source;                                                    \
  }                                                                            \
  }

// Logs text at level through source; the fields chained after it with .add...
// are evaluated only when the source admits the level.
#define KVX_LOG_AT(source, level, text)                                         \
  !BasicLog::entry_admitted((source), (level))                                 \
      ? (void)0                                                                \
      : BasicLog::LogVoidify() &                                               \
            BasicLog::LogMessageBuilder((source), (level), (text), __FILE__, __func__)

// Logs a record of what the daemon did at level through source, never
// dropped for a user's budget (LogMessageBuilder::record). Unlike every
// other line it is written whatever the levels in force, as the level
// changes and the budget's reports are: any local user may set the levels,
// and none may silence the record of what the daemon did.
#define KVX_RECORD_AT(source, level, text)                                      \
  BasicLog::LogVoidify() &                                                     \
      BasicLog::LogMessageBuilder((source), (level), (text), __FILE__, __func__).record()

#define KVX_RECORD_INFO(text) KVX_RECORD_AT(LOG(), KVX_LOGLEVEL_INFO, text)
#define KVX_RECORD_WARN(text) KVX_RECORD_AT(LOG(), KVX_LOGLEVEL_WARN, text)
#define KVX_RECORD_ERROR(text) KVX_RECORD_AT(LOG(), KVX_LOGLEVEL_ERROR, text)

#define KVX_LOG_TRACE(text) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_TRACE, text)
#define KVX_LOG_DEBUG(text) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_DEBUG, text)
#define KVX_LOG_INFO(text) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_INFO, text)
#define KVX_LOG_NOTICE(text) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, text)
#define KVX_LOG_WARN(text) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_WARN, text)
#define KVX_LOG_ERROR(text) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_ERROR, text)
#define KVX_LOG_FATAL(text) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_FATAL, text)
