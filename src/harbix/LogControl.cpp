// Log commands.
#include "LogControl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../brenlod/ControlDaemon.h"
#include "BasicLog.h"
#include "DatagramConnection.h"
#include "FileUtils.h"
#include "HipControl.h"
#include "HipControlProtocol.h"
#include "LogEmitters.h"
#include "ProfileControl.h"
#include "ProfileUtils.h"
#include "Secrets.h"
#include "jsParse.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_HARBIX)

namespace {
// The default number of lines a log read returns, and the most it returns.
constexpr int kDefaultMaxLines = 50;
constexpr int kMaxMaxLines = 100000;
// A log line longer than this is read in pieces.
constexpr int kLineBufferBytes = 4096;
// "stdlib error: file open" and "success with warnings".
constexpr int kStatusFileOpen = 0x14000005;
constexpr int kStatusSuccessWithWarnings = 2;

const char* const kAppCtld = "--ctld";
const char* const kAppHipd = "--hipd";
const char* const kHipLogFile = "hip.log";

// Trims, at both ends, every byte that is not a printable non-blank ASCII
// character (0x21 to 0x7E).
void trim_printable(std::string& s) {
  auto keep = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; };
  size_t b = 0, e = s.size();
  while (b < e && !keep(s[b])) ++b;
  while (e > b && !keep(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

// Trims bytes at or below 32 and the byte 127 at both ends.
void trim_control(std::string& out, const std::string& text) {
  size_t b = 0, e = text.size();
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  out = text.substr(b, e - b);
}

// The levels a fold of "log set" records tells: every source not at the
// default level, of the daemon (read when the fold is written) and of
// kvx-hipd (as kvx-hipd reported them after each change: the daemon cannot
// ask it from the output thread). Only names kvx-hipd has are kept, so a
// change of made-up names never pushes a real one out.
class LevelsSet {
 public:
  static constexpr size_t kMaxHipdNames = 64;

  // What kvx-hipd reported after a change: its default level when
  // defaultLevel is not empty, and each name's own level ("DEFAULT" when it
  // follows the default).
  void hipd(const std::string& defaultLevel, const std::vector<std::pair<std::string, std::string>>& reported) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!defaultLevel.empty()) set(kHipdDefault, defaultLevel == "INFO" ? std::string() : defaultLevel);
    for (const auto& r : reported) set(r.first, r.second == "DEFAULT" ? std::string() : r.second);
  }
  // "control=FATAL default=DEBUG; kvx-hipd: other=ERROR", the more severe
  // first: FATAL and ERROR survive a cut of the field.
  std::string inForce() {
    std::vector<std::pair<std::string, kvx_loglevel>> daemon;
    const kvx_loglevel fallback = get_default_loglevel();
    if (loglevel_is_valid(fallback) && fallback != KVX_LOGLEVEL_INFO) daemon.emplace_back("default", fallback);
    StringVector names;
    BasicLog::logsource_instance_list(names);
    for (int i = 0; i < names.size(); ++i) {
      const BasicLog::Source* source = BasicLog::find_logsource(names[i].c_str());
      const kvx_loglevel own = source != nullptr ? source->getOwnLevel() : KVX_LOGLEVEL_DEFAULT;
      if (own != KVX_LOGLEVEL_DEFAULT && own != source->getDefaultLevel()) daemon.emplace_back(names[i], own);
    }
    std::vector<std::pair<std::string, kvx_loglevel>> hipd;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      for (const auto& e : m_hipd) hipd.emplace_back(e.first, parse_loglevel(e.second.c_str()));
    }
    std::string out = listed(daemon);
    if (!hipd.empty()) out += (out.empty() ? "kvx-hipd: " : "; kvx-hipd: ") + listed(hipd);
    return out;
  }

 private:
  static constexpr const char* kHipdDefault = "default";

  // Sets name's level, or forgets it for an empty level; a new name past
  // the bound is not kept.
  void set(const std::string& name, const std::string& level) {
    auto at = std::find_if(m_hipd.begin(), m_hipd.end(), [&](const auto& e) { return e.first == name; });
    if (level.empty()) {
      if (at != m_hipd.end()) m_hipd.erase(at);
    } else if (at != m_hipd.end()) {
      at->second = level;
    } else if (m_hipd.size() < kMaxHipdNames) {
      m_hipd.emplace_back(name, level);
    }
  }
  static std::string listed(std::vector<std::pair<std::string, kvx_loglevel>> levels) {
    std::stable_sort(levels.begin(), levels.end(),
                     [](const auto& a, const auto& b) { return loglevel_index(a.second) > loglevel_index(b.second); });
    std::string out;
    for (const auto& e : levels) out += (out.empty() ? "" : " ") + e.first + "=" + loglevel_fullname(e.second);
    return out;
  }

  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_hipd;  // name, level as kvx-hipd gave it
};

LevelsSet& levels_set() {
  static LevelsSet* const levels = new LevelsSet();  // never destroyed: the output thread reads it
  return *levels;
}

// The state a fold of level changes tells: the levels in force that are not
// the default, so that no fold can say INFO while a source is at FATAL.
// Redacted as every field is.
void append_levels_in_force(BasicLog::LogMessage& entry) {
  std::string levels = levels_set().inForce();
  secret_redact(levels);
  entry.add("levels", BasicLog::cut_with_mark(levels, 4 * BasicLog::RECORD_FIELD_MAX));
}

// Asks kvx-hipd the levels of the names a change named and keeps those it
// has for the folds (its default as asked, when no name was given).
void learn_hipd_levels(AgentConnectionImpl* agent, const std::string& names, const std::string& level) {
  std::string trimmed;
  trim_control(trimmed, names);
  if (trimmed.empty()) {
    levels_set().hipd(loglevel_fullname(parse_loglevel(level.c_str())), {});
    return;
  }
  StringVector lines;
  std::string id, refused;
  if (!agent->get_log_levels(lines, id, names, refused)) return;
  std::vector<std::pair<std::string, std::string>> reported;
  static const std::string kNoSuch = ": no such logger";
  for (int i = 0; i < lines.size(); ++i) {
    // Each line is a JSON text: "name:LEVEL".
    jsNode* parsed = jsTools::parse(lines[i].c_str(), static_cast<int>(lines[i].size()));
    const std::string text = parsed != nullptr && parsed->is_string() ? parsed->as_string()->value() : std::string();
    jsNode::release(parsed);
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        (text.size() >= kNoSuch.size() && text.compare(text.size() - kNoSuch.size(), kNoSuch.size(), kNoSuch) == 0)) {
      continue;
    }
    reported.emplace_back(text.substr(0, colon), text.substr(colon + 1));
  }
  levels_set().hipd(std::string(), reported);
}

// A change of the log level is recorded whatever the levels in force let
// through: NOTICE "log level set" with who made it ("uid", -1 when unknown),
// the program ("app"), the level and the sources named, if any. It counts
// against the user's budget like the user's other lines, but is a record,
// never dropped for it (past a spent budget, repeats within a minute are
// folded into one line with the levels then in force), so that a flood
// cannot hide it.
void record_level_change(long long uid, const char* app, const std::string& level, const std::string& names) {
  BasicLog::LogMessageBuilder entry(LOG(), KVX_LOGLEVEL_NOTICE, "log level set", __FILE__, __func__);
  entry.chargeTo(uid).record().foldState(&append_levels_in_force);
  // The program and the level are the daemon's own texts (a level as its
  // name once bound): only the names are the user's.
  entry.addInt("uid", uid).addOwn("app", app).addOwn("level", level);
  if (!names.empty()) entry.add("names", names);
}

// The tail is read backwards in blocks of this size.
constexpr long long kTailBlockBytes = 64 * 1024;
// Room in a reply frame for everything but the "_log" lines.
constexpr long long kReplyHeadroomBytes = 64 * 1024;

// The bytes a line adds to a reply's JSON at most: its quotes and the ", "
// before the next, and each byte as rendered (an escape for a control byte,
// a quote or a backslash).
long long json_line_cost(const std::string& line) {
  long long n = 4;
  for (char ch : line) {
    const unsigned char c = static_cast<unsigned char>(ch);
    n += (c < 0x20 || c == 0x7F) ? 6 : (c == '"' || c == '\\') ? 2 : 1;
  }
  return n;
}

// Opens a log file for reading without waiting on it: a FIFO or a folder in
// its place is refused (the command thread serves every client). -1 with
// errno, or -2 when it opened but is no regular file.
int open_log_file(const std::string& path, bool nofollow) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -2;
  }
  return fd;
}

// Collects the kept lines, newest first, until the line limit or the byte
// budget is reached.
class TailCollector {
 public:
  TailCollector(int maxLines, int minimum, long long budget)
      : m_maxLines(maxLines), m_minimum(minimum), m_budget(budget) {}

  // Takes one piece of a line (the newest not yet offered); false once the
  // tail is complete.
  bool offer(const char* data, size_t size) {
    std::string piece(data, strnlen(data, size));
    trim_printable(piece);
    if (piece.empty()) return true;
    if (loglevel_index(parse_loglevel(piece.c_str())) < m_minimum) return true;
    const long long cost = json_line_cost(piece);
    if (m_bytes + cost > m_budget) {
      m_cut = true;
      return false;
    }
    m_bytes += cost;
    m_kept.push_back(std::move(piece));
    return static_cast<int>(m_kept.size()) < m_maxLines;
  }
  bool complete() const { return m_cut || static_cast<int>(m_kept.size()) >= m_maxLines; }
  bool cut() const { return m_cut; }
  // Appends the kept lines, oldest first.
  void appendTo(StringVector& lines) const {
    for (auto it = m_kept.rbegin(); it != m_kept.rend(); ++it) lines.append(*it);
  }

 private:
  const int m_maxLines;
  const int m_minimum;
  const long long m_budget;
  long long m_bytes = 0;
  bool m_cut = false;
  std::vector<std::string> m_kept;  // newest first
};

// Reads one open file from its end and offers its line pieces to the
// collector, newest first. The pieces are those of a reading from the start
// with a 4096-byte buffer: 4095 bytes at a time from each line's start, the
// newline going with the last piece.
class BackwardReader {
 public:
  BackwardReader(int fd, long long size) : m_fd(fd), m_size(size) {}

  void offerAll(TailCollector& tail) {
    long long end = m_size;
    while (end > 0 && !tail.complete()) {
      long long start = 0;
      if (!lineStart(end, start)) return;
      const long long pieces = (end - start + kPieceBytes - 1) / kPieceBytes;
      for (long long i = pieces - 1; i >= 0; --i) {
        const long long a = start + i * kPieceBytes;
        const long long b = std::min(a + kPieceBytes, end);
        const char* data = bytes(a, b);
        if (data == nullptr || !tail.offer(data, static_cast<size_t>(b - a))) return;
      }
      end = start;
    }
  }

 private:
  static constexpr long long kPieceBytes = kLineBufferBytes - 1;

  // Where the line that ends at end starts: after the last newline before
  // its own last byte. False on a read error.
  bool lineStart(long long end, long long& start) {
    long long pos = end - 1;  // the newline is looked for in [0, pos)
    while (pos > 0) {
      if (pos <= m_winStart || pos > m_winStart + static_cast<long long>(m_win.size())) {
        // The block before pos, and enough after it that a short line
        // needs no read of its own.
        if (!load(std::max(0LL, pos - kTailBlockBytes), std::min(m_size, pos + kPieceBytes + 1))) return false;
      }
      const void* nl = memrchr(m_win.data(), '\n', static_cast<size_t>(pos - m_winStart));
      if (nl != nullptr) {
        start = m_winStart + (static_cast<const char*>(nl) - m_win.data()) + 1;
        return true;
      }
      pos = m_winStart;
    }
    start = 0;
    return true;
  }

  // The bytes [a, b), from the window when it holds them; null on a read
  // error.
  const char* bytes(long long a, long long b) {
    if (a >= m_winStart && b <= m_winStart + static_cast<long long>(m_win.size())) {
      return m_win.data() + (a - m_winStart);
    }
    return readAt(m_piece, a, b) ? m_piece.data() : nullptr;
  }

  bool load(long long a, long long b) {
    if (!readAt(m_win, a, b)) return false;
    m_winStart = a;
    return true;
  }

  bool readAt(std::string& out, long long a, long long b) {
    out.resize(static_cast<size_t>(b - a));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = pread(m_fd, &out[done], out.size() - done, static_cast<off_t>(a + static_cast<long long>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an error, or the file was cut short
      done += static_cast<size_t>(n);
    }
    return true;
  }

  const int m_fd;
  const long long m_size;
  std::string m_win;  // the bytes from m_winStart on
  long long m_winStart = 0;
  std::string m_piece;
};

// The path of hip.log in a resolved profile's folder.
void hip_log_path(std::string& out, const ProfileInfo& profile) {
  if (!ProfileUtils::file_in_profile(out, profile.dirname, kHipLogFile) && !profile.path.empty()) {
    out = profile.path + "/" + kHipLogFile;
  }
}

}  // namespace

// A reply is one frame, and the daemon sends no frame longer than the ones
// it takes (its output for one peer holds one such frame at most). The
// lines travel twice in it: as the result and in its text rendering.
const long long LOG_REPLY_BYTES = (kMaxFrameLengthDefault - kReplyHeadroomBytes) / 2;
const char* const LOG_REPLY_CUT_LINE = "earlier lines left out: the reply holds the newest lines that fit";

void log_tail(CommandResult& result, StringVector& lines, const std::vector<std::string>& files, int maxLines,
              const std::string& level, const char* missingLine, bool nofollow, long long replyBytes) {
  if (maxLines < 0) maxLines = kDefaultMaxLines;
  if (maxLines > kMaxMaxLines) maxLines = kMaxMaxLines;
  const int minimum = loglevel_index(parse_loglevel(level.c_str()));

  const std::string first = files.empty() ? std::string() : files[0];
  int fd = first.empty() ? -1 : open_log_file(first, nofollow);
  if (fd == -2 || (fd < 0 && !first.empty() && FileUtils::fileExists(first))) {
    result.set(kStatusFileOpen);
    return;
  }
  if (fd < 0) {
    lines.append(missingLine);
    result.set(kStatusSuccessWithWarnings);
    return;
  }
  // The cut line itself must fit beside what is kept.
  TailCollector tail(maxLines, minimum, replyBytes - json_line_cost(LOG_REPLY_CUT_LINE));
  for (size_t i = 0;;) {
    if (fd >= 0) {
      struct stat st;
      if (!tail.complete() && fstat(fd, &st) == 0) {
        BackwardReader(fd, static_cast<long long>(st.st_size)).offerAll(tail);
      }
      close(fd);
    }
    if (++i >= files.size() || tail.complete()) break;
    // An earlier part of the period that is gone is passed over.
    fd = open_log_file(files[i], nofollow);
  }
  if (tail.cut()) {
    lines.append(LOG_REPLY_CUT_LINE);
    tail.appendTo(lines);
    result.set(kStatusSuccessWithWarnings);
    return;
  }
  tail.appendTo(lines);
  result.set(HARBIX_STATUS_SUCCESS);
}

// ---- list log ----

const CommandHelpText Hipcmd_GetHipLog::HELP = {
    "", "Displays an extract from the hip.log file for the given profile.",
    "displays an excerpt of the active HIP log"};

Hipcmd_GetHipLog::Hipcmd_GetHipLog(const char* positional)
    : HarbixCommandInstance("list log"),
      profile(params, positional),
      max_lines(params, "max_lines", kDefaultMaxLines),
      log_level(params),
      log(results, "_log"),
      profile_name(results, "profile_name") {
  profile.hidden = true;
}

void Hipcmd_GetHipLog::impl_exec(CommandResult& result) {
  doShowLog(result, profile.value, max_lines.value, log_level.value, log.lines, profile_name.value);
}

void Hipcmd_GetHipLog::doShowLog(CommandResult& result, const KXSTR& profileRef, int maxLines, const KXSTR& level,
                                 StringVector& lines, std::string& profileName) {
  ProfileInfo info;
  int resolved = resolve_profile(info, profileRef);
  if (!status_is_success(resolved)) {
    result.set(resolved);
    return;
  }
  profileName = info.caption;
  std::string path;
  hip_log_path(path, info);
  log_tail(result, lines, {path}, maxLines, level.c_str(), "no logfile available for this profile", true,
           LOG_REPLY_BYTES - json_line_cost(profileName));
}

void Hipcmd_GetHipLog::command_help(StringVector& lines) {
  command_help_page<Hipcmd_GetHipLog>(lines, HELP, "");
}

void Hipcmd_GetHipLog::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_GetHipLog>(lines, "list log <profile name>", "");
}

// ---- log levels ----

const CommandHelpText Hipcmd_LogLevels::HELP = {"", "Returns logger names and levels",
                                                "fetch logger names and levels"};

Hipcmd_LogLevels::Hipcmd_LogLevels(const char* positional, AgentConnectionImpl* agentConnection)
    : HarbixCommandInstance("log levels"),
      app(params, "app", positional),
      names(params, "names", ""),
      loggers(results, "loggers"),
      agent(agentConnection) {}

void Hipcmd_LogLevels::impl_exec(CommandResult& result) {
  loggers.lines.clear();
  if (app.value == kAppCtld) {
    StringVector list;
    if (names.value.empty()) {
      BasicLog::logsource_instance_list(list);
    } else {
      split_string(list, names.value, ',');
    }
    for (int i = 0; i < list.size(); ++i) process_loglevel(loggers.lines, list[i].c_str());
    result.set(HARBIX_STATUS_SUCCESS);
  } else if (app.value == kAppHipd) {
    if (agent == nullptr) {
      result.set(HARBIX_STATUS_INVALID_COMMAND);
      return;
    }
    // The daemon's own request ID: the client's is unique only to that client.
    std::string id, refused;
    const bool got = agent->get_log_levels(loggers.lines, id, names.value, refused);
    result.set(got ? HARBIX_STATUS_SUCCESS : HARBIX_STATUS_APPLICATION_ERROR, refused);
  } else {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
  }
}

void Hipcmd_LogLevels::process_loglevel(StringVector& lines, const char* name) {
  std::string trimmed;
  trim_control(trimmed, name != nullptr ? name : "");
  if (trimmed.empty()) return;
  const BasicLog::Source* source = BasicLog::find_logsource(trimmed.c_str());
  if (source == nullptr) {
    lines.append(trimmed + ": no such logger");
    return;
  }
  kvx_loglevel own = source->getOwnLevel();
  lines.append(std::string(source->name()) + ":" +
               (own == KVX_LOGLEVEL_DEFAULT ? "DEFAULT" : loglevel_fullname(own)));
}

void Hipcmd_LogLevels::command_help(StringVector& lines) {
  command_help_page<Hipcmd_LogLevels>(lines, HELP, "--ctld",
                                      static_cast<AgentConnectionImpl*>(nullptr));
}

// ---- log set ----

const CommandHelpText Hipcmd_LogSet::HELP = {"", "Sets logger levels", "set log levels"};

Hipcmd_LogSet::Hipcmd_LogSet(const char* positional, AgentConnectionImpl* agentConnection)
    : HarbixCommandInstance("log set"),
      app(params, "app", positional),
      names(params, "names", ""),
      log_level(params),
      agent(agentConnection) {
  log_level.required = true;
}

void Hipcmd_LogSet::impl_exec(CommandResult& result) {
  if (app.value == kAppCtld) {
    kvx_loglevel level = parse_loglevel(log_level.value.c_str());
    // A level a user other than root lowers makes the lines it lets
    // through that user's (BasicLog::Source::chargeFor).
    if (names.value.empty()) {
      set_default_loglevel(level, auth.peerUID);
    } else {
      StringVector list;
      split_string(list, names.value, ',');
      for (int i = 0; i < list.size(); ++i) {
        std::string name;
        trim_control(name, list[i]);
        if (name.empty()) continue;
        BasicLog::Source* source = BasicLog::find_logsource(name.c_str());
        if (source == nullptr) continue;
        source->setOwnLevel(level, auth.peerUID);
      }
    }
    record_level_change(auth.peerUID, kAppCtld, loglevel_fullname(level), names.value);
    result.set(HARBIX_STATUS_SUCCESS);
  } else if (app.value == kAppHipd) {
    if (agent == nullptr) {
      result.set(HARBIX_STATUS_INVALID_COMMAND);
      return;
    }
    std::string id, refused;
    const bool set = agent->set_log_levels(id, names.value, log_level.value, refused);
    if (set) {
      learn_hipd_levels(agent, names.value, log_level.value);
      record_level_change(auth.peerUID, kAppHipd, log_level.value, names.value);
    }
    result.set(set ? HARBIX_STATUS_SUCCESS : HARBIX_STATUS_APPLICATION_ERROR, refused);
  } else {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
  }
}

void Hipcmd_LogSet::command_help(StringVector& lines) {
  command_help_page<Hipcmd_LogSet>(lines, HELP, "--ctld",
                                   static_cast<AgentConnectionImpl*>(nullptr));
}

// ---- log read ----

const CommandHelpText Hipcmd_LogRead::HELP = {"", "Reads from the log file",
                                              "read from the logfile"};

Hipcmd_LogRead::Hipcmd_LogRead(const char* positional, AgentConnectionImpl* agentConnection)
    : HarbixCommandInstance("log read"),
      app(params, "app", positional),
      profile(params, "profile"),
      max_lines(params, "max_lines", kDefaultMaxLines),
      log_level(params),
      log(results, "_log"),
      agent(agentConnection) {
  profile.hidden = true;
}

void Hipcmd_LogRead::impl_exec(CommandResult& result) {
  log.lines.clear();
  std::string path;
  std::vector<std::string> files;
  bool inStore = false;
  if (app.value == kAppCtld) {
    if (agent == nullptr) {
      result.set(HARBIX_STATUS_INVALID_COMMAND);
      return;
    }
    agent->logfile_filename(path);
    // The daemon's file of the day may come in parts.
    BasicLog::logfile_period_files(files, path);
  } else if (app.value == kAppHipd) {
    ProfileInfo info;
    int resolved = resolve_profile(info, profile.value);
    if (!status_is_success(resolved)) {
      result.set(resolved);
      return;
    }
    hip_log_path(path, info);
    files.push_back(path);
    inStore = true;
  } else {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  log_tail(result, log.lines, files, max_lines.value, log_level.value, "no logfile available", inStore,
           LOG_REPLY_BYTES);
}

void Hipcmd_LogRead::command_help(StringVector& lines) {
  command_help_page<Hipcmd_LogRead>(lines, HELP, "dummy",
                                    static_cast<AgentConnectionImpl*>(nullptr));
}

// ---- log write ----

const CommandHelpText Hipcmd_LogWrite::HELP = {"", "Writes to the log file",
                                               "write to the logfile"};

Hipcmd_LogWrite::Hipcmd_LogWrite(const char* positional, AgentConnectionImpl* agentConnection)
    : HarbixCommandInstance("log write"),
      app(params, "app", positional),
      text(params, "text", nullptr, true),
      agent(agentConnection) {}

void Hipcmd_LogWrite::impl_exec(CommandResult& result) {
  if (text.value.empty()) {
    result.set(HARBIX_STATUS_SUCCESS);
    return;
  }
  if (app.value != kAppCtld && app.value != kAppHipd) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  if (app.value == kAppCtld) {
    // The text comes from outside; the log redacts a secret in it. It is
    // the caller's own line, held to the caller's budget.
    KVX_LOG_INFO("external log write").chargeTo(auth.peerUID).add("text", text.value);
    result.set(HARBIX_STATUS_SUCCESS);
    return;
  }
  if (agent == nullptr) {
    result.set(HARBIX_STATUS_INVALID_COMMAND);
    return;
  }
  std::string id, refused;
  const bool written = agent->write_log(id, text.value, refused);
  result.set(written ? HARBIX_STATUS_SUCCESS : HARBIX_STATUS_APPLICATION_ERROR, refused);
}

void Hipcmd_LogWrite::command_help(StringVector& lines) {
  command_help_page<Hipcmd_LogWrite>(lines, HELP, "dummy",
                                     static_cast<AgentConnectionImpl*>(nullptr));
}
