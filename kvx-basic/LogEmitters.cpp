// Log emitters and the log line.
#include "LogEmitters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "FileUtils.h"
#include "ProfileUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "jsRender.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_BASICLIB)

namespace {

constexpr long long ONE_MINUTE = 60000000LL;
constexpr long long ONE_HOUR = 3600000000LL;
constexpr long long ONE_DAY = 86400000000LL;

const char* const LOG_SUFFIX = ".log";
// Room kept beside each line for a loss report written before it.
constexpr size_t kReportRoom = 256;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t digits_at(const std::string& s, size_t pos) {
  size_t n = 0;
  while (pos + n < s.size() && is_digit(s[pos + n])) ++n;
  return n;
}

// The length of the period stamp at pos: the date (8 digits), optionally "-"
// and 2, 4 or 6 digits of time; 0 when there is none.
size_t stamp_length(const std::string& s, size_t pos) {
  if (digits_at(s, pos) < 8) return 0;
  size_t n = 8;
  if (pos + n < s.size() && s[pos + n] == '-') {
    const size_t time = digits_at(s, pos + n + 1);
    if (time != 2 && time != 4 && time != 6) return 0;
    n += 1 + time;
  }
  return n;
}

// True when s ends with a period stamp (its date may follow other digits of
// the prefix).
bool ends_with_stamp(const std::string& s) {
  size_t d = 0;
  while (d < s.size() && is_digit(s[s.size() - 1 - d])) ++d;
  if (d >= 8) return true;
  if ((d != 2 && d != 4 && d != 6) || d + 9 > s.size()) return false;
  const size_t dash = s.size() - 1 - d;
  if (s[dash] != '-') return false;
  for (size_t i = dash - 8; i < dash; ++i) {
    if (!is_digit(s[i])) return false;
  }
  return true;
}

// The part number in what follows a period's name: 1 for ".log", n for
// ".n.log" (n at least 2, no leading zero); 0 for anything else.
long long part_of(const std::string& s, size_t pos) {
  if (s.compare(pos, std::string::npos, LOG_SUFFIX) == 0) return 1;
  if (pos >= s.size() || s[pos] != '.') return 0;
  const size_t n = digits_at(s, pos + 1);
  if (n == 0 || n > 9 || s[pos + 1] == '0') return 0;
  if (s.compare(pos + 1 + n, std::string::npos, LOG_SUFFIX) != 0) return 0;
  const long long part = atoll(s.c_str() + pos + 1);
  return part >= 2 ? part : 0;
}

// Splits a name this emitter gives its files: namePrefix, the stamp, then
// ".log" or ".n.log". False for any other name.
bool parse_own_logfile_name(const std::string& name, const std::string& namePrefix, std::string& stamp,
                            long long& part) {
  if (name.compare(0, namePrefix.size(), namePrefix) != 0) return false;
  const size_t n = stamp_length(name, namePrefix.size());
  if (n == 0) return false;
  part = part_of(name, namePrefix.size() + n);
  if (part == 0) return false;
  stamp = name.substr(namePrefix.size(), n);
  return true;
}

// The size bound as written in a setting: a decimal number of bytes,
// optionally followed by K, M or G (binary multiples, any case). False for
// anything else, for 0 and for a value past 2^62.
bool parse_size(long long& out, const std::string& text) {
  size_t n = digits_at(text, 0);
  if (n == 0 || n > 18) return false;
  long long value = atoll(text.substr(0, n).c_str());
  int shift = 0;
  if (n + 1 == text.size()) {
    switch (text[n]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return false;
    }
  } else if (n != text.size()) {
    return false;
  }
  if (value <= 0 || value > (1LL << (62 - shift))) return false;
  out = value << shift;
  return true;
}

// The most of a file count_lines reads.
constexpr long long kCountSampleBytes = 256 << 10;

// The number of lines in a file (a last line without a newline counts):
// exact for a file of up to kCountSampleBytes, else estimated from the lines
// in its first kCountSampleBytes and its size, so that a large file is never
// read whole.
long long count_lines(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct stat st;
  const long long size = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  long long lines = 0;
  long long seen = 0;
  char last = '\n';
  std::vector<char> buf(64 << 10);
  while (seen < kCountSampleBytes) {
    const size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(buf.size()), kCountSampleBytes - seen));
    ssize_t n = read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
    last = buf[n - 1];
    seen += n;
  }
  close(fd);
  if (seen < size && seen > 0) {
    // The rest is taken to hold lines of the same length.
    return std::max(lines, 1LL) * size / seen;
  }
  return lines + (last != '\n' ? 1 : 0);
}

}  // namespace

namespace BasicLog {

// ---------------------------------------------------------------------------
// Formatters

void levelonly_format_headers(std::string& out, const MessageHeaders& headers) {
  out = "[";
  out += loglevel_fullname(headers.level);
  out += "]";
}

void json_format_headers(std::string& out, const MessageHeaders& headers) {
  long long local = gmt_to_local(headers.time);
  std::string stamp;
  standard_timestamp(stamp, local, true, ' ');
  ScopedJson obj(jsObject::alloc());
  obj->add_string("level", loglevel_fullname(headers.level));
  obj->set_field("ticks", jsNumber::alloc(static_cast<double>(local)));
  obj->add_string("time", stamp);
  out.clear();
  jsTools::render_object(out, *obj.get());
}

void null_format_headers(std::string& out, const MessageHeaders&) { out.clear(); }

void json_format_content(std::string& out, const MessageContent& content) {
  ScopedJson obj(jsObject::alloc());
  obj->add_string("msg", content.text());
  if (content.names.size() > 0) {
    jsArray* params = jsArray::alloc();
    for (int i = 0; i < content.names.size(); ++i) {
      jsObject* field = params->appendObject();
      field->add_string(content.names[i].c_str(), content.values[i]);
    }
    obj->set_field("params", params);
  }
  out.clear();
  jsTools::render_object(out, *obj.get());
}

void null_format_content(std::string& out, const MessageContent&) { out.clear(); }

void logging_escape(std::string& text) {
  for (char& ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20) {
      ch = ' ';
    } else if (c > 0x7E) {
      ch = '?';
    }
  }
}

void make_log_line(std::string& out, const std::string& headers, const std::string& content) {
  out.clear();
  out.reserve(headers.size() + 1 + content.size() + 1);
  out += headers;
  out += ' ';
  out += content;
  logging_escape(out);
}

// ---------------------------------------------------------------------------
// Plain output functions

void null_emitter(const kvx_loglevel_impl*, const std::string&, const std::string&) {}

void stdout_emitter(const kvx_loglevel_impl*, const std::string& headers,
                    const std::string& content) {
  fprintf(stdout, "%s %s\n", headers.c_str(), content.c_str());
  fflush(stdout);
}

void stderr_emitter(const kvx_loglevel_impl*, const std::string& headers,
                    const std::string& content) {
  fprintf(stderr, "%s %s\n", headers.c_str(), content.c_str());
  fflush(stderr);
}

// ---------------------------------------------------------------------------
// Emergency emitter

void EmergencyEmitter::formatContent(std::string& out, const MessageContent& content) const {
  json_format_content(out, content);
}

void EmergencyEmitter::send_one_line(const kvx_loglevel_impl* level, const std::string& headers,
                                     const std::string& content) {
  stdout_emitter(level, headers, content);
}

// ---------------------------------------------------------------------------
// Emitter actors

EmitterActorBase::EmitterActorBase(kxsvc::ActorContext& ctx) : kxsvc::Actor(ctx) {}

int EmitterActorBase::configReference(const char*, kxsvc::Actor*) {
  return kxsvc::CONFIG_UNKNOWN;
}

kxsvc::ActorInterface* EmitterActorBase::findInterface(const KXSTR& name) {
  if (cased_equals(name, "log_emitter")) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<Emitter*>(this));
  }
  return nullptr;
}

bool EmitterActorBase::implAsyncStartup(ScopedLock&) { return true; }

int NullEmitterActor::configProperty(const char*, const char*) { return kxsvc::CONFIG_UNKNOWN; }

void NullEmitterActor::send_one_line(const kvx_loglevel_impl*, const std::string&,
                                     const std::string&) {}

int StdoutEmitterActor::configProperty(const char*, const char*) {
  return kxsvc::CONFIG_UNKNOWN;
}

void StdoutEmitterActor::send_one_line(const kvx_loglevel_impl*, const std::string& headers,
                                       const std::string& content) {
  std::string line;
  make_log_line(line, headers, content);
  puts(line.c_str());
  // Programs end with _exit, which would drop whatever stdio still holds.
  fflush(stdout);
}

int StderrEmitterActor::configProperty(const char*, const char*) {
  return kxsvc::CONFIG_UNKNOWN;
}

void StderrEmitterActor::send_one_line(const kvx_loglevel_impl*, const std::string& headers,
                                       const std::string& content) {
  std::string line;
  make_log_line(line, headers, content);
  fprintf(stderr, "%s\n", line.c_str());
}

// The sending thread of a syslog emitter and the lines waiting for it.
struct SyslogEmitterActor::Sender {
  struct Line {
    int priority;
    std::string text;
  };

  Sender() : thread([this] { run(); }) {}
  ~Sender() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      stopping = true;
    }
    wake.notify_one();
    thread.join();
  }

  // Queues one line, or drops and counts it when the queue is full.
  void push(int priority, std::string&& text) {
    const long long bytes = lineBytes(text);
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (!pending.empty() && pendingBytes + bytes > MAX_PENDING_BYTES) {
        lost.add(1);
        return;
      }
      pendingBytes += bytes;
      pending.push_back(Line{priority, std::move(text)});
    }
    wake.notify_one();
  }

  static long long lineBytes(const std::string& text) { return static_cast<long long>(text.size() + sizeof(Line)) + 32; }

  void run() {
    thread_setname("syslog_output");
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      reportLoss(hold);
      if (!pending.empty()) {
        Line line = std::move(pending.front());
        pending.pop_front();
        pendingBytes -= lineBytes(line.text);
        sending = true;
        hold.unlock();
        syslog(line.priority, "%s", line.text.c_str());
        hold.lock();
        sending = false;
        if (pending.empty()) sent.notify_all();
        continue;
      }
      if (stopping) return;
      const long long due = lost.dueIn(get_monotonic_time(), false);
      if (due >= 0) {
        wake.wait_for(hold, std::chrono::microseconds(due));
      } else {
        wake.wait(hold);
      }
    }
  }

  // Waits until every queued line is sent, or until deadline (monotonic
  // microseconds).
  void drain(long long deadline) {
    std::unique_lock<std::mutex> hold(mutex);
    while (!pending.empty() || sending) {
      const long long left = deadline - get_monotonic_time();
      if (left <= 0) return;
      sent.wait_for(hold, std::chrono::microseconds(left));
    }
  }

  // Logs the WARN about dropped lines when one is due; it reaches the system
  // log too, through the queue like any entry.
  void reportLoss(std::unique_lock<std::mutex>& hold) {
    const long long now = get_monotonic_time();
    if (lost.dueIn(now, false) != 0) return;
    const long long lines = lost.unreported;
    const long long total = lost.total;
    lost.markReported(now);
    hold.unlock();
    KVX_LOG_WARN("dropped system log lines to keep their queue within its memory bound")
        .addInt("lines", lines)
        .addInt("total", total)
        .addInt("max_size", MAX_PENDING_BYTES);
    hold.lock();
  }

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::condition_variable sent;  // the queue has been sent out
  std::deque<Line> pending;
  long long pendingBytes = 0;
  bool sending = false;  // a line is on its way, outside the lock
  LogLossTally lost;  // lines dropped for the bound
  bool stopping = false;
  std::thread thread;  // last: starts once the rest is built
};

SyslogEmitterActor::SyslogEmitterActor(kxsvc::ActorContext& ctx) : EmitterActorBase(ctx) {}

// Here, where the sender is a whole type.
SyslogEmitterActor::~SyslogEmitterActor() {}

int SyslogEmitterActor::configProperty(const char* name, const char* value) {
  if (cased_equals(name, "subsystem")) {
    m_subsystem = value != nullptr ? value : "";
    return kxsvc::CONFIG_ACCEPTED;
  }
  if (cased_equals(name, "category")) {
    m_category = value != nullptr ? value : "";
    return kxsvc::CONFIG_ACCEPTED;
  }
  return kxsvc::CONFIG_UNKNOWN;
}

bool SyslogEmitterActor::verifyConfig() {
  if (m_subsystem.empty()) {
    KVX_LOG_ERROR("required config field not present")
        .add("actor", getContext().getName())
        .add("field", "subsystem");
    return false;
  }
  if (m_category.empty()) {
    KVX_LOG_ERROR("required config field not present")
        .add("actor", getContext().getName())
        .add("field", "category");
    return false;
  }
  if (m_ident == nullptr) {
    m_ident = syslog_ident(m_category);
    openlog(m_ident, LOG_PID, LOG_DAEMON);
  }
  return true;
}

void SyslogEmitterActor::send_one_line(const kvx_loglevel_impl* level, const std::string&,
                                       const std::string& content) {
  if (m_ident == nullptr) return;  // not verified: the log was never opened
  const int pri = kvx_syslog_priority(level);
  if (pri < 0) return;
  // Made with the first line (emitters are called one at a time), so that
  // configuring an actor file starts no thread.
  if (m_sender == nullptr) m_sender.reset(new Sender());
  // No setlogmask(0) here: it waits for syslog(3)'s lock, which a send to a
  // slow system log holds. syslog(3) itself skips what the mask excludes.
  std::string text(content);
  logging_escape(text);
  m_sender->push(pri, std::move(text));
}

void SyslogEmitterActor::drain(long long deadline) {
  if (m_sender != nullptr) m_sender->drain(deadline);
}

// ---------------------------------------------------------------------------
// Rotated file emitter

UnbufferedFileWriter::~UnbufferedFileWriter() {
  if (fd >= 0) close(fd);
}

RotatedFileEmitterActor::RotatedFileEmitterActor(kxsvc::ActorContext& ctx)
    : EmitterActorBase(ctx),
      m_interval(DEFAULT_INTERVAL),
      m_periodStart(0),
      m_maxBytes(DEFAULT_MAX_BYTES),
      m_part(1),
      m_openBytes(0),
      m_otherBytes(0),
      m_removedFiles(0),
      m_starting(false),
      m_ignoredSettings(false) {
  ProfileUtils::installation_path(m_dir);
}

RotatedFileEmitterActor::~RotatedFileEmitterActor() {}

int RotatedFileEmitterActor::configProperty(const char* name, const char* value) {
  const char* v = value != nullptr ? value : "";
  if (cased_equals(name, "interval")) {
    m_interval = parse_interval(value);
  } else if (cased_equals(name, "prefix")) {
    m_prefix = v;
  } else if (cased_equals(name, "dir")) {
    m_dir = v;
  } else if (cased_equals(name, "max_size")) {
    m_sizeText = v;
  } else if (cased_equals(name, "settings_file") || cased_equals(name, "size_setting")) {
    // An older actor file's: the bound was read from a file that any user
    // may change. Taken and ignored, so that such a file still works.
    m_ignoredSettings = true;
  } else {
    return kxsvc::CONFIG_UNKNOWN;
  }
  return kxsvc::CONFIG_ACCEPTED;
}

bool RotatedFileEmitterActor::verifyConfig() {
  if (m_ignoredSettings) {
    KVX_LOG_NOTICE("log size bound is read from the actor file only, ignoring its settings_file and size_setting")
        .add("actor", getContext().getName());
    m_ignoredSettings = false;
  }
  return m_interval >= MIN_INTERVAL;
}

kxsvc::ActorInterface* RotatedFileEmitterActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, "logfile_emitter")) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<FileEmitterInterface*>(this));
  }
  return EmitterActorBase::findInterface(name);
}

long long RotatedFileEmitterActor::currentTicks() const { return current_time_usec1970(); }

long long RotatedFileEmitterActor::monotonicTicks() const { return get_monotonic_time(); }

long long RotatedFileEmitterActor::maxBytes() const {
  RotatedFileEmitterActor* self = const_cast<RotatedFileEmitterActor*>(this);
  ScopedLock lock(self->taskMutex());
  return m_maxBytes;
}

bool RotatedFileEmitterActor::implAsyncStartup(ScopedLock& lock) {
  closeFile(lock);
  long long local = gmt_to_local(currentTicks());
  m_periodStart = m_interval > 0 ? local - (local % m_interval) : local;
  readBound(lock);
  m_removedFiles = 0;
  m_starting = true;
  return true;
}

void RotatedFileEmitterActor::implAsyncShutdown(ScopedLock& lock) {
  // What is still unreported would be lost with the process.
  if (m_lost.unreported > 0 && ensureOpen(lock)) reportLoss(lock, true);
  closeFile(lock);
}

void RotatedFileEmitterActor::closeFile(ScopedLock&) {
  m_writer.clear();
  m_currentName.clear();
}

void RotatedFileEmitterActor::fileNameFor(std::string& out, long long p, long long part) const {
  const char* prefix = m_prefix.c_str();
  const std::string suffix = part > 1 ? "." + std::to_string(part) + LOG_SUFFIX : std::string(LOG_SUFFIX);
  if (m_interval == ONE_HOUR) {
    filename_by_hour(out, prefix, p, suffix.c_str());
  } else if (m_interval == ONE_DAY) {
    filename_by_day(out, prefix, p, suffix.c_str());
  } else if (m_interval == ONE_MINUTE) {
    filename_by_minute(out, prefix, p, suffix.c_str());
  } else {
    filename_by_second(out, prefix, p, suffix.c_str());
  }
}

void RotatedFileEmitterActor::ownFolder(std::string& folder, std::string& namePrefix) const {
  // The files lie where dir + name puts them: in dir when it ends with "/",
  // else beside it, their names starting with dir's last part.
  const std::string full = m_dir + m_prefix;
  const size_t slash = full.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : full.substr(0, slash + 1);
  namePrefix = slash == std::string::npos ? full : full.substr(slash + 1);
}

void RotatedFileEmitterActor::listOwnFiles(std::vector<OwnFile>& out) const {
  out.clear();
  std::string folder, namePrefix;
  ownFolder(folder, namePrefix);
  FileUtils::DirectoryContents listing(folder);
  for (int i = 0; i < listing.files.size(); ++i) {
    OwnFile f;
    if (!parse_own_logfile_name(listing.files[i], namePrefix, f.stamp, f.part)) continue;
    FileUtils::join_filename(f.path, folder, listing.files[i]);
    f.bytes = FileUtils::getFileSize(f.path);
    if (f.bytes < 0) f.bytes = 0;
    out.push_back(f);
  }
  std::sort(out.begin(), out.end(), [](const OwnFile& a, const OwnFile& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.part < b.part;
  });
}

bool RotatedFileEmitterActor::ensureOpen(ScopedLock& lock) {
  long long local = gmt_to_local(currentTicks());
  long long p = m_interval > 0 ? local - (local % m_interval) : local;
  if (m_writer.get() != nullptr && m_writer->fd >= 0 && p == m_periodStart) return true;

  closeFile(lock);
  scrubOldFiles(lock);
  m_periodStart = p;
  FileUtils::makeDir(m_dir, 0755);
  readBound(lock);

  // Lines go on in the period's newest part, as before a restart.
  std::string name, stamp;
  fileNameFor(name, p, 1);
  const std::string path = m_dir + name;
  std::string folder, namePrefix;
  ownFolder(folder, namePrefix);
  long long part = 1, newest = 1;
  if (parse_own_logfile_name(path.substr(path.rfind('/') + 1), namePrefix, stamp, part)) {
    std::vector<OwnFile> files;
    listOwnFiles(files);
    for (const OwnFile& f : files) {
      if (f.stamp == stamp && f.part > newest) newest = f.part;
    }
  }
  return openPart(lock, newest);
}

bool RotatedFileEmitterActor::openPart(ScopedLock& lock, long long part) {
  closeFile(lock);
  std::string name;
  fileNameFor(name, m_periodStart, part);
  // The name follows dir directly, as the file names have always been made.
  std::string path = m_dir + name;
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_CREAT | O_APPEND | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st;
  m_openBytes = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  m_writer.take(new UnbufferedFileWriter(fd));
  m_currentName = path;
  m_part = part;

  // Stock of the other files, for the bound.
  std::vector<OwnFile> files;
  listOwnFiles(files);
  m_others.clear();
  m_otherBytes = 0;
  for (const OwnFile& f : files) {
    if (f.path == path) continue;
    m_others.push_back(f);
    m_otherBytes += f.bytes;
  }
  return true;
}

void RotatedFileEmitterActor::readBound(ScopedLock&) {
  long long bound = DEFAULT_MAX_BYTES;
  long long value = 0;
  if (parse_size(value, m_sizeText)) {
    bound = value;
  } else if (!m_sizeText.empty() && m_sizeText != m_unusableSize) {
    KVX_LOG_WARN("unusable log size setting, using the default")
        .add("actor", getContext().getName())
        .add("property", "max_size")
        .add("value", m_sizeText)
        .addInt("default", DEFAULT_MAX_BYTES);
    m_unusableSize = m_sizeText;
  }
  // No more than a tenth of the file system, and never below the floor.
  long long most = MAX_MAX_BYTES;
  std::string folder, namePrefix;
  ownFolder(folder, namePrefix);
  struct statvfs fs;
  if (statvfs(folder.c_str(), &fs) == 0 && fs.f_blocks > 0) {
    const long long tenth = static_cast<long long>(fs.f_blocks / 10) * static_cast<long long>(fs.f_frsize);
    if (tenth > 0 && tenth < most) most = tenth;
  }
  if (bound > most) bound = most;
  if (bound < MIN_MAX_BYTES) bound = MIN_MAX_BYTES;
  m_maxBytes = bound;
}

void RotatedFileEmitterActor::scrubOldFiles(ScopedLock&) {
  // Without a prefix nothing tells this emitter's files from any other file
  // in the folder.
  if (m_prefix.empty()) return;

  std::vector<OwnFile> files;
  listOwnFiles(files);
  const long long limit = currentTicks() - KEEP_USEC;
  for (const OwnFile& f : files) {
    long long modified = FileUtils::getFileModifiedDate(f.path);
    if (modified != 0 && modified < limit) {
      KVX_LOG_INFO("removing outdated logfile").add("filename", f.path);
      FileUtils::removeFile(f.path);
    }
  }
}

bool RotatedFileEmitterActor::removeOldest(ScopedLock&) {
  if (m_others.empty()) return false;
  // The newest loss report goes last, so that it outlives the lines it
  // reports.
  size_t victim = 0;
  while (victim < m_others.size() && m_others[victim].path == m_reportFile) ++victim;
  if (victim == m_others.size()) {
    victim = 0;
    m_reportFile.clear();
  }
  const OwnFile f = m_others[victim];
  m_others.erase(m_others.begin() + static_cast<long>(victim));
  const long long lines = count_lines(f.path);
  if (unlink(f.path.c_str()) == 0) {
    m_otherBytes -= f.bytes;
    m_lost.add(lines);
    ++m_removedFiles;
  } else if (errno == ENOENT) {
    m_otherBytes -= f.bytes;  // gone already: its lines were not ours to count
  }
  // A file that stays is still part of the bound: newer files go instead.
  return true;
}

bool RotatedFileEmitterActor::makeRoom(ScopedLock& lock, size_t bytes) {
  const long long need = static_cast<long long>(bytes);
  const long long partBytes = m_maxBytes / PARTS_PER_BOUND;
  if (m_openBytes > 0 && m_openBytes + need > partBytes) {
    // The next part; a restart that finds the newest part full goes on too.
    if (!openPart(lock, m_part + 1)) return false;
  }
  while (m_otherBytes + m_openBytes + need > m_maxBytes && removeOldest(lock)) {
  }
  return true;
}

bool RotatedFileEmitterActor::writeOut(ScopedLock& lock, const std::string& bytes) {
  if (!FileUtils::writeFully(m_writer->fd, bytes.data(), bytes.size())) {
    // The rest is lost; the next line opens the file again (and reads its
    // size afresh).
    closeFile(lock);
    return false;
  }
  m_openBytes += static_cast<long long>(bytes.size());
  return true;
}

void RotatedFileEmitterActor::reportLoss(ScopedLock& lock, bool force) {
  const long long now = monotonicTicks();
  if (m_lost.dueIn(now, force) != 0) return;
  MessageHeaders headers;
  headers.level = KVX_LOGLEVEL_WARN;
  headers.time = currentTicks();
  MessageContent content("removed the oldest log lines to keep the log files within their size bound");
  content.add("lines", std::to_string(m_lost.unreported));
  content.add("total", std::to_string(m_lost.total));
  content.add("max_size", std::to_string(m_maxBytes));
  std::string h, c, line;
  standard_format_headers(h, headers);
  standard_format_content(c, content);
  make_log_line(line, h, c);
  line += '\n';
  if (!makeRoom(lock, line.size()) || !writeOut(lock, line)) return;
  m_reportFile = m_currentName;
  m_lost.markReported(now);
}

void RotatedFileEmitterActor::send_one_line(const kvx_loglevel_impl*, const std::string& headers,
                                            const std::string& content) {
  ScopedLock lock(taskMutex());
  if (!ensureOpen(lock)) return;
  std::string line;
  make_log_line(line, headers, content);
  // A line never passes a part's share of the bound (its end is cut), with
  // room left for a loss report beside it.
  const size_t most = static_cast<size_t>(m_maxBytes / PARTS_PER_BOUND) - kReportRoom;
  if (line.size() + 1 > most) line.resize(most - 1);
  line += '\n';
  if (!makeRoom(lock, line.size() + kReportRoom)) return;
  if (m_starting) {
    // Old files removed for the bound before the first line: fewer days may
    // be kept than the files' age limit allows, so say so once.
    m_starting = false;
    if (m_removedFiles > 0) {
      KVX_LOG_NOTICE("removed old log files at start to keep the log files within their size bound")
          .addInt("files", m_removedFiles)
          .addInt("max_size", m_maxBytes);
    }
  }
  reportLoss(lock, false);
  if (m_writer.get() == nullptr) return;
  writeOut(lock, line);
}

void RotatedFileEmitterActor::getCurrentFilename(std::string& out) const {
  RotatedFileEmitterActor* self = const_cast<RotatedFileEmitterActor*>(this);
  ScopedLock lock(self->taskMutex());
  out = m_currentName;
}

void logfile_period_files(std::vector<std::string>& out, const std::string& current) {
  out.clear();
  if (current.empty()) return;
  out.push_back(current);
  const size_t slash = current.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : current.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
  const size_t suffix = strlen(LOG_SUFFIX);
  if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, LOG_SUFFIX) != 0) return;

  // name is base ".log" or base ".n.log", where base ends with the stamp.
  std::string base = name.substr(0, name.size() - suffix);
  long long part = 1;
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && part_of(name, dot) >= 2 && ends_with_stamp(base.substr(0, dot))) {
    part = part_of(name, dot);
    base.resize(dot);
  }
  if (part < 2 || !ends_with_stamp(base)) return;

  std::vector<std::pair<long long, std::string>> earlier;
  FileUtils::DirectoryContents listing(folder);
  for (int i = 0; i < listing.files.size(); ++i) {
    const std::string& other = listing.files[i];
    if (other.compare(0, base.size(), base) != 0) continue;
    const long long n = part_of(other, base.size());
    if (n >= 1 && n < part) earlier.emplace_back(n, other);
  }
  std::sort(earlier.begin(), earlier.end());
  for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
    std::string path;
    FileUtils::join_filename(path, folder, it->second);
    out.push_back(path);
  }
}

// ---------------------------------------------------------------------------
// Factory

kxsvc::Actor* EmitterFactory::makeActor(kxsvc::ActorContext& ctx) {
  const std::string& cls = ctx.getClass();
  if (cased_equals(cls, "null_emitter")) return new NullEmitterActor(ctx);
  if (cased_equals(cls, "stdout_emitter")) return new StdoutEmitterActor(ctx);
  if (cased_equals(cls, "stderr_emitter")) return new StderrEmitterActor(ctx);
  if (cased_equals(cls, "syslog_emitter")) return new SyslogEmitterActor(ctx);
  if (cased_equals(cls, "file_emitter")) return new RotatedFileEmitterActor(ctx);
  return nullptr;
}

void EmitterFactory::reportClasses(StringVector& out) {
  out.append("null_emitter");
  out.append("stdout_emitter");
  out.append("stderr_emitter");
  out.append("syslog_emitter");
  out.append("file_emitter");
}

EmitterFactory& emitter_factory() {
  static EmitterFactory* const factory = new EmitterFactory();
  return *factory;
}

}  // namespace BasicLog
