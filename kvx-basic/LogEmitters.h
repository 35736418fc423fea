// Log emitters and the log line: the formatters, the byte scrubbing applied
// before output, the plain output functions, the five emitter actor classes
// an actor file can declare ("null_emitter", "stdout_emitter",
// "stderr_emitter", "syslog_emitter", "file_emitter"), their factory, and the
// emergency emitter (standard headers, JSON content, standard output).
//
// The standard log line of the stdout, stderr and file emitters is
//   "[" LEVEL " " YYYY-MM-DD hh:mm:ss.uuuuuu "]" " " text [":" " name=value"...]
// with the time at the fixed local offset, scrubbed by logging_escape.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BasicLog.h"
#include "ServiceCore.h"
#include "StringUtils.h"
#include "jsCore.h"

namespace BasicLog {

// The current log file of a file emitter, offered as "logfile_emitter".
// (Derives from ActorInterface the way Emitter does.)
class FileEmitterInterface : public virtual kxsvc::ActorInterface {
 public:
  ~FileEmitterInterface() override {}
  // The full path of the file being written; empty when none is open.
  virtual void getCurrentFilename(std::string& out) const = 0;
  // The bound on what the emitter's files hold together, in bytes.
  virtual long long maxBytes() const = 0;
};

// ---- formatters (each replaces out) ----

// "[" full level name "]".
void levelonly_format_headers(std::string& out, const MessageHeaders& headers);
// {"level": full name, "ticks": local ticks, "time": the time text} on one line.
void json_format_headers(std::string& out, const MessageHeaders& headers);
// Empty.
void null_format_headers(std::string& out, const MessageHeaders& headers);
// {"msg": text} plus, when fields exist, "params": [{name: value}, ...] in
// field order, on one line.
void json_format_content(std::string& out, const MessageContent& content);
// Empty.
void null_format_content(std::string& out, const MessageContent& content);

// Scrubs text in place so a line never holds a control or non-ASCII byte:
// bytes below 0x20 become a blank, bytes above 0x7E become "?". The length
// stays the same; a text of printable ASCII is left untouched.
void logging_escape(std::string& text);

// headers, one blank, content, scrubbed: the standard log line without its
// newline.
void make_log_line(std::string& out, const std::string& headers, const std::string& content);

// ---- plain output functions (no scrubbing) ----

// Does nothing.
void null_emitter(const kvx_loglevel_impl* level, const std::string& headers,
                  const std::string& content);
// "%s %s\n" (headers, content) on standard output, flushed.
void stdout_emitter(const kvx_loglevel_impl* level, const std::string& headers,
                    const std::string& content);
// "%s %s\n" (headers, content) on standard error, flushed.
void stderr_emitter(const kvx_loglevel_impl* level, const std::string& headers,
                    const std::string& content);


// Standard headers, JSON content, written to standard output and flushed at
// every line, without scrubbing. Not an actor.
class EmergencyEmitter : public Emitter {
 public:
  void formatContent(std::string& out, const MessageContent& content) const override;
  void send_one_line(const kvx_loglevel_impl* level, const std::string& headers,
                     const std::string& content) override;
  const char* emitter_type() const override { return "EmergencyEmitter"; }
};

// ---- emitter actors ----

// Life cycle shared by the emitter actors: no references, start-up succeeds,
// shutdown does nothing and the actor completes at the next check.
class EmitterActorBase : public kxsvc::Actor, public Emitter {
 public:
  explicit EmitterActorBase(kxsvc::ActorContext& ctx);
  // 3 (unknown) for every name: emitters take no references.
  int configReference(const char* name, kxsvc::Actor* actor) override;
  // The emitter for "log_emitter", else null.
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override;
  using kxsvc::Actor::findInterface;

 protected:
  bool implAsyncStartup(ScopedLock& lock) override;
};

// "null_emitter": discards every line; takes no properties.
class NullEmitterActor : public EmitterActorBase {
 public:
  explicit NullEmitterActor(kxsvc::ActorContext& ctx) : EmitterActorBase(ctx) {}
  int configProperty(const char* name, const char* value) override;  // 3
  bool verifyConfig() override { return true; }
  void send_one_line(const kvx_loglevel_impl* level, const std::string& headers,
                     const std::string& content) override;
  const char* emitter_type() const override { return "NullEmitter"; }
};

// "stdout_emitter": the scrubbed line on standard output, flushed so that a
// program ending with _exit loses nothing.
class StdoutEmitterActor : public EmitterActorBase {
 public:
  explicit StdoutEmitterActor(kxsvc::ActorContext& ctx) : EmitterActorBase(ctx) {}
  int configProperty(const char* name, const char* value) override;  // 3
  bool verifyConfig() override { return true; }
  void send_one_line(const kvx_loglevel_impl* level, const std::string& headers,
                     const std::string& content) override;
  const char* emitter_type() const override { return "StdoutEmitter"; }
};

// "stderr_emitter": the scrubbed line on standard error.
class StderrEmitterActor : public EmitterActorBase {
 public:
  explicit StderrEmitterActor(kxsvc::ActorContext& ctx) : EmitterActorBase(ctx) {}
  int configProperty(const char* name, const char* value) override;  // 3
  bool verifyConfig() override { return true; }
  void send_one_line(const kvx_loglevel_impl* level, const std::string& headers,
                     const std::string& content) override;
  const char* emitter_type() const override { return "StderrEmitter"; }
};

// "syslog_emitter": the content alone, scrubbed, to syslog(3) opened with
// the category as identity (LOG_PID, LOG_DAEMON), at the level's own priority
// (kvx_syslog_priority), so that NOTICE goes out as notice and WARN as
// warning. Properties "subsystem" and "category" are both required.
//
// The lines are sent by a thread of the emitter's own, so that a slow or
// missing system log never holds up the other emitters: send_one_line only
// queues the line. What waits holds at most MAX_PENDING_BYTES; lines past it
// are dropped and counted, and one WARN "dropped system log lines to keep
// their queue within its memory bound" (fields "lines", "total",
// "max_size") says so, at once and then at most once a minute. When logging
// stops, what is still queued is sent before the stop's deadline (drain),
// since programs end with _exit and never destroy the emitter; the thread
// also ends with the emitter, after sending what is still queued.
class SyslogEmitterActor : public EmitterActorBase {
 public:
  static constexpr long long MAX_PENDING_BYTES = 1LL << 20;

  explicit SyslogEmitterActor(kxsvc::ActorContext& ctx);
  ~SyslogEmitterActor() override;
  // "subsystem" or "category": stored (1); anything else 3.
  int configProperty(const char* name, const char* value) override;
  // False (ERROR "required config field not present") when either is empty;
  // otherwise opens the system log and succeeds. The sending thread starts
  // with the first line.
  bool verifyConfig() override;
  void send_one_line(const kvx_loglevel_impl* level, const std::string& headers,
                     const std::string& content) override;
  const char* emitter_type() const override { return "SyslogEmitter"; }
  // Waits until the lines still queued are sent, or until deadline.
  void drain(long long deadline) override;

  const std::string& subsystem() const { return m_subsystem; }
  const std::string& category() const { return m_category; }

 private:
  struct Sender;

  std::string m_subsystem;
  std::string m_category;
  // The identity handed to openlog (kept until the process ends); null until
  // verified.
  const char* m_ident = nullptr;
  // The sending thread and its queue; null until the first line.
  std::unique_ptr<Sender> m_sender;
};

// Closes its descriptor (when 0 or more) when released.
struct UnbufferedFileWriter {
  explicit UnbufferedFileWriter(int f) : fd(f) {}
  ~UnbufferedFileWriter();
  UnbufferedFileWriter(const UnbufferedFileWriter&) = delete;
  UnbufferedFileWriter& operator=(const UnbufferedFileWriter&) = delete;
  int fd;
};

// "file_emitter": lines appended to files that change with the time period
// ("interval", default one day) and are named by "prefix" and the local
// date, in "dir" (default the installation folder). Each time a new file is
// opened, this emitter's own files older than 30 days are removed.
//
// Together this emitter's files hold at most a size bound (default 64 MiB):
// the period's file is written in parts of an eighth of the bound ("name.log",
// then "name.2.log", "name.3.log", ...), and when a line would pass the bound
// the oldest files go first, as whole files. Lines lost that way are reported
// in the file itself by one WARN line at most once a minute (and when the
// emitter shuts down); the file holding the newest such line is kept until a
// newer one is written, so the report survives a flood. The bound is the
// property "max_size" (bytes, or with K, M or G), given by the actor file
// that only root may change. When files are removed for the bound before the
// first line after start-up, one NOTICE says how many.
class RotatedFileEmitterActor : public EmitterActorBase, public FileEmitterInterface {
 public:
  static constexpr long long DEFAULT_INTERVAL = 86400000000LL;  // one day
  static constexpr long long MIN_INTERVAL = 1000;
  static constexpr long long KEEP_USEC = 2592000000000LL;  // 30 days
  // The size bound: its default, and the least and most it can be set to.
  // The most is also held to a tenth of the file system that holds the
  // files (as the system journal does).
  static constexpr long long DEFAULT_MAX_BYTES = 64LL << 20;
  static constexpr long long MIN_MAX_BYTES = 1LL << 20;
  static constexpr long long MAX_MAX_BYTES = 4LL << 30;
  // A file part holds at most this fraction of the bound.
  static constexpr int PARTS_PER_BOUND = 8;

  explicit RotatedFileEmitterActor(kxsvc::ActorContext& ctx);
  ~RotatedFileEmitterActor() override;

  // "interval" (parse_interval; a number without a unit gives 0), "prefix",
  // "dir" and "max_size": 1. "settings_file" and "size_setting" (of older
  // actor files) are taken and ignored: 1. Anything else 3. An unusable
  // "max_size" gives the default, with one WARN.
  int configProperty(const char* name, const char* value) override;
  // True when the interval is at least 1000 microseconds.
  bool verifyConfig() override;
  // "log_emitter" and "logfile_emitter".
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override;
  using kxsvc::Actor::findInterface;

  void send_one_line(const kvx_loglevel_impl* level, const std::string& headers,
                     const std::string& content) override;
  const char* emitter_type() const override { return "RotatedFileEmitter"; }
  void getCurrentFilename(std::string& out) const override;

  long long interval() const { return m_interval; }
  const std::string& dir() const { return m_dir; }
  const std::string& prefix() const { return m_prefix; }
  // The size bound in force (settled at start-up and with each new file).
  long long maxBytes() const override;

 protected:
  bool implAsyncStartup(ScopedLock& lock) override;
  void implAsyncShutdown(ScopedLock& lock) override;
  // Wall-clock UTC ticks; tests replace it to move through periods.
  virtual long long currentTicks() const;
  // Monotonic ticks, for the pace of the loss reports; tests replace it.
  virtual long long monotonicTicks() const;

 private:
  // One of this emitter's files in its folder.
  struct OwnFile {
    std::string path;
    std::string stamp;  // the period's date and time as in the name
    long long part;     // 1 for "name.log", n for "name.n.log"
    long long bytes;
  };

  // The file name for period start p (local ticks) and part number.
  void fileNameFor(std::string& out, long long p, long long part) const;
  // Where the files lie and what their names begin with.
  void ownFolder(std::string& folder, std::string& namePrefix) const;
  // This emitter's files, oldest first.
  void listOwnFiles(std::vector<OwnFile>& out) const;
  // True when a file for the current period is open (opening it when needed).
  bool ensureOpen(ScopedLock& lock);
  // Opens the given part of the current period and takes stock of the other
  // files; false when it cannot be opened.
  bool openPart(ScopedLock& lock, long long part);
  void closeFile(ScopedLock& lock);
  void scrubOldFiles(ScopedLock& lock);
  // Settles the size bound from "max_size", the floor and the ceiling.
  void readBound(ScopedLock& lock);
  // Makes room for bytes more: a new part when the open one would pass its
  // share, then the oldest files out until the bound holds. False when no
  // file is open afterwards.
  bool makeRoom(ScopedLock& lock, size_t bytes);
  // Removes the oldest file (the newest report's file last); false when
  // there is none but the open one.
  bool removeOldest(ScopedLock& lock);
  // Writes the report of lost lines when one is due (or force).
  void reportLoss(ScopedLock& lock, bool force);
  // Writes bytes to the open file; on failure the file is closed and false.
  bool writeOut(ScopedLock& lock, const std::string& bytes);

  long long m_interval;
  std::string m_dir;
  std::string m_prefix;
  std::string m_sizeText;  // "max_size" as given
  long long m_periodStart;
  ScopedPtr<UnbufferedFileWriter> m_writer;
  std::string m_currentName;

  long long m_maxBytes;
  std::string m_unusableSize;  // the last unusable setting reported
  long long m_part;            // the open file's part number
  long long m_openBytes;       // the open file's size
  std::vector<OwnFile> m_others;  // the other files, oldest first
  long long m_otherBytes;
  std::string m_reportFile;  // the file holding the newest loss report
  LogLossTally m_lost;  // lines removed for the bound
  long long m_removedFiles;  // files removed for the bound since start-up
  bool m_starting;           // no line written since start-up
  bool m_ignoredSettings;    // "settings_file" or "size_setting" was given
};

// The files of the log period that current (a file emitter's file) belongs
// to, newest first: current itself, then the earlier parts of the same
// period found in its folder. Just current when its name shows no period.
void logfile_period_files(std::vector<std::string>& out, const std::string& current);

// Makes the five emitter classes; other class names give null.
class EmitterFactory : public kxsvc::ActorFactory {
 public:
  kxsvc::Actor* makeActor(kxsvc::ActorContext& ctx) override;
  // "null_emitter", "stdout_emitter", "stderr_emitter", "syslog_emitter",
  // "file_emitter", in this order.
  void reportClasses(StringVector& out) override;
};

// The process-wide factory, made on first use.
EmitterFactory& emitter_factory();

}  // namespace BasicLog
