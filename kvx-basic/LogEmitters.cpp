// Log emitters and the log line.
#include "LogEmitters.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "FileUtils.h"
#include "ProfileUtils.h"
#include "TimeUtils.h"
#include "jsRender.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_BASICLIB)

namespace {

constexpr long long ONE_MINUTE = 60000000LL;
constexpr long long ONE_HOUR = 3600000000LL;
constexpr long long ONE_DAY = 86400000000LL;

const char* const LOG_SUFFIX = ".log";

bool all_digits(const std::string& s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// True for the names this emitter gives its files: namePrefix, the date
// (8 digits), optionally "-" and 2, 4 or 6 digits of time, then ".log".
bool is_own_logfile_name(const std::string& name, const std::string& namePrefix) {
  if (name.compare(0, namePrefix.size(), namePrefix) != 0) return false;
  size_t pos = namePrefix.size();
  if (!all_digits(name, pos, 8)) return false;
  pos += 8;
  if (pos < name.size() && name[pos] == '-') {
    ++pos;
    size_t digits = 0;
    while (pos + digits < name.size() && name[pos + digits] >= '0' && name[pos + digits] <= '9') {
      ++digits;
    }
    if (digits != 2 && digits != 4 && digits != 6) return false;
    pos += digits;
  }
  return name.compare(pos, std::string::npos, LOG_SUFFIX) == 0;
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
  // setlogmask(0) reads the mask without changing it.
  if ((setlogmask(0) & LOG_MASK(pri)) == 0) return;
  std::string text(content);
  logging_escape(text);
  syslog(pri, "%s", text.c_str());
}

// ---------------------------------------------------------------------------
// Rotated file emitter

UnbufferedFileWriter::~UnbufferedFileWriter() {
  if (fd >= 0) close(fd);
}

RotatedFileEmitterActor::RotatedFileEmitterActor(kxsvc::ActorContext& ctx)
    : EmitterActorBase(ctx), m_interval(DEFAULT_INTERVAL), m_periodStart(0) {
  ProfileUtils::installation_path(m_dir);
}

RotatedFileEmitterActor::~RotatedFileEmitterActor() {}

int RotatedFileEmitterActor::configProperty(const char* name, const char* value) {
  if (cased_equals(name, "interval")) {
    m_interval = parse_interval(value);
    return kxsvc::CONFIG_ACCEPTED;
  }
  if (cased_equals(name, "prefix")) {
    m_prefix = value != nullptr ? value : "";
    return kxsvc::CONFIG_ACCEPTED;
  }
  if (cased_equals(name, "dir")) {
    m_dir = value != nullptr ? value : "";
    return kxsvc::CONFIG_ACCEPTED;
  }
  return kxsvc::CONFIG_UNKNOWN;
}

bool RotatedFileEmitterActor::verifyConfig() { return m_interval >= MIN_INTERVAL; }

kxsvc::ActorInterface* RotatedFileEmitterActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, "logfile_emitter")) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<FileEmitterInterface*>(this));
  }
  return EmitterActorBase::findInterface(name);
}

long long RotatedFileEmitterActor::currentTicks() const { return current_time_usec1970(); }

bool RotatedFileEmitterActor::implAsyncStartup(ScopedLock& lock) {
  closeFile(lock);
  long long local = gmt_to_local(currentTicks());
  m_periodStart = m_interval > 0 ? local - (local % m_interval) : local;
  return true;
}

void RotatedFileEmitterActor::implAsyncShutdown(ScopedLock& lock) { closeFile(lock); }

void RotatedFileEmitterActor::closeFile(ScopedLock&) {
  m_writer.clear();
  m_currentName.clear();
}

void RotatedFileEmitterActor::fileNameFor(std::string& out, long long p) const {
  const char* prefix = m_prefix.c_str();
  if (m_interval == ONE_HOUR) {
    filename_by_hour(out, prefix, p, LOG_SUFFIX);
  } else if (m_interval == ONE_DAY) {
    filename_by_day(out, prefix, p, LOG_SUFFIX);
  } else if (m_interval == ONE_MINUTE) {
    filename_by_minute(out, prefix, p, LOG_SUFFIX);
  } else {
    filename_by_second(out, prefix, p, LOG_SUFFIX);
  }
}

bool RotatedFileEmitterActor::ensureOpen(ScopedLock& lock) {
  long long local = gmt_to_local(currentTicks());
  long long p = m_interval > 0 ? local - (local % m_interval) : local;
  if (m_writer.get() != nullptr && m_writer->fd >= 0 && p == m_periodStart) return true;

  closeFile(lock);
  scrubOldFiles(lock);
  m_periodStart = p;
  FileUtils::makeDir(m_dir, 0755);

  std::string name;
  fileNameFor(name, p);
  // The name follows dir directly, as the file names have always been made.
  std::string path = m_dir + name;
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_CREAT | O_APPEND | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  m_writer.take(new UnbufferedFileWriter(fd));
  m_currentName = path;
  return true;
}

void RotatedFileEmitterActor::scrubOldFiles(ScopedLock&) {
  // Without a prefix nothing tells this emitter's files from any other file
  // in the folder.
  if (m_prefix.empty()) return;

  // The files lie where dir + name puts them: in dir when it ends with "/",
  // else beside it, their names starting with dir's last part.
  std::string full = m_dir + m_prefix;
  size_t slash = full.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : full.substr(0, slash + 1);
  std::string namePrefix = slash == std::string::npos ? full : full.substr(slash + 1);

  long long limit = currentTicks() - KEEP_USEC;
  FileUtils::DirectoryContents listing(folder);
  for (int i = 0; i < listing.files.size(); ++i) {
    const std::string& name = listing.files[i];
    if (!is_own_logfile_name(name, namePrefix)) continue;
    std::string path;
    FileUtils::join_filename(path, folder, name);
    long long modified = FileUtils::getFileModifiedDate(path);
    if (modified != 0 && modified < limit) {
      KVX_LOG_INFO("removing outdated logfile").add("filename", path);
      FileUtils::removeFile(path);
    }
  }
}

void RotatedFileEmitterActor::send_one_line(const kvx_loglevel_impl*, const std::string& headers,
                                            const std::string& content) {
  ScopedLock lock(taskMutex());
  if (!ensureOpen(lock)) return;
  std::string line;
  make_log_line(line, headers, content);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(m_writer->fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The rest of the line is lost; the next line opens the file again.
      closeFile(lock);
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void RotatedFileEmitterActor::getCurrentFilename(std::string& out) const {
  RotatedFileEmitterActor* self = const_cast<RotatedFileEmitterActor*>(this);
  ScopedLock lock(self->taskMutex());
  out = m_currentName;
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
