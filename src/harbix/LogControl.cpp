// Log commands.
#include "LogControl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

#include "../brenlod/ControlDaemon.h"
#include "BasicLog.h"
#include "FileUtils.h"
#include "HipControl.h"
#include "HipControlProtocol.h"
#include "ProfileControl.h"
#include "ProfileUtils.h"
#include "Secrets.h"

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

// The kept tail of a log file: every line (or 4095-byte piece of a longer
// one) at or above the minimum level, at most maxLines of the last ones.
// nofollow: a symbolic link at path is not followed (files of the profile
// store). A missing file adds missingLine and gives status 2.
void read_log_tail(CommandResult& result, StringVector& lines, const std::string& path, int maxLines,
                   const std::string& level, const char* missingLine, bool nofollow) {
  if (maxLines < 0) maxLines = kDefaultMaxLines;
  if (maxLines > kMaxMaxLines) maxLines = kMaxMaxLines;
  const int minimum = loglevel_index(parse_loglevel(level.c_str()));

  FILE* in = nullptr;
  if (!path.empty()) {
    // A FIFO or a folder in the log file's place is refused, never waited
    // on: the command thread serves every client.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0));
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      result.set(kStatusFileOpen);
      return;
    }
    if (fd >= 0) {
      in = fdopen(fd, "r");
      if (in == nullptr) close(fd);
    }
  }
  if (in == nullptr) {
    if (!path.empty() && FileUtils::fileExists(path)) {
      result.set(kStatusFileOpen);
      return;
    }
    lines.append(missingLine);
    result.set(kStatusSuccessWithWarnings);
    return;
  }
  // Only the tail is kept, however long the file is.
  std::deque<std::string> tail;
  char buf[kLineBufferBytes];
  while (fgets(buf, sizeof buf, in) != nullptr) {
    std::string piece(buf);
    trim_printable(piece);
    if (piece.empty()) continue;
    if (loglevel_index(parse_loglevel(piece.c_str())) < minimum) continue;
    tail.push_back(piece);
    while (static_cast<int>(tail.size()) > maxLines) tail.pop_front();
  }
  fclose(in);
  for (const std::string& line : tail) lines.append(line);
  result.set(HARBIX_STATUS_SUCCESS);
}

// The path of hip.log in a resolved profile's folder.
void hip_log_path(std::string& out, const ProfileInfo& profile) {
  if (!ProfileUtils::file_in_profile(out, profile.dirname, kHipLogFile) && !profile.path.empty()) {
    out = profile.path + "/" + kHipLogFile;
  }
}

}  // namespace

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
  read_log_tail(result, lines, path, maxLines, level.c_str(), "no logfile available for this profile", true);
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
    std::string id;
    result.set(agent->get_log_levels(loggers.lines, id, names.value) ? HARBIX_STATUS_SUCCESS
                                                                      : HARBIX_STATUS_APPLICATION_ERROR);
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
    if (names.value.empty()) {
      set_default_loglevel(level);
    } else {
      StringVector list;
      split_string(list, names.value, ',');
      for (int i = 0; i < list.size(); ++i) {
        std::string name;
        trim_control(name, list[i]);
        if (name.empty()) continue;
        BasicLog::Source* source = BasicLog::find_logsource(name.c_str());
        if (source != nullptr) source->setOwnLevel(level);
      }
    }
    result.set(HARBIX_STATUS_SUCCESS);
  } else if (app.value == kAppHipd) {
    if (agent == nullptr) {
      result.set(HARBIX_STATUS_INVALID_COMMAND);
      return;
    }
    std::string id;
    result.set(agent->set_log_levels(id, names.value, log_level.value) ? HARBIX_STATUS_SUCCESS
                                                                        : HARBIX_STATUS_APPLICATION_ERROR);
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
  bool inStore = false;
  if (app.value == kAppCtld) {
    if (agent == nullptr) {
      result.set(HARBIX_STATUS_INVALID_COMMAND);
      return;
    }
    agent->logfile_filename(path);
  } else if (app.value == kAppHipd) {
    ProfileInfo info;
    int resolved = resolve_profile(info, profile.value);
    if (!status_is_success(resolved)) {
      result.set(resolved);
      return;
    }
    hip_log_path(path, info);
    inStore = true;
  } else {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  read_log_tail(result, log.lines, path, max_lines.value, log_level.value, "no logfile available", inStore);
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
    // The text comes from outside; a secret in it must not reach the log.
    std::string loggable = text.value;
    secret_redact(loggable);
    KVX_LOG_INFO("external log write").add("text", loggable);
    result.set(HARBIX_STATUS_SUCCESS);
    return;
  }
  if (agent == nullptr) {
    result.set(HARBIX_STATUS_INVALID_COMMAND);
    return;
  }
  std::string id;
  result.set(agent->write_log(id, text.value) ? HARBIX_STATUS_SUCCESS : HARBIX_STATUS_APPLICATION_ERROR);
}

void Hipcmd_LogWrite::command_help(StringVector& lines) {
  command_help_page<Hipcmd_LogWrite>(lines, HELP, "dummy",
                                     static_cast<AgentConnectionImpl*>(nullptr));
}
