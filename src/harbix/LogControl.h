// Log commands: "log read", "log write", "log levels" and "log set" for the
// daemon ("--ctld") or the HIP daemon ("--hipd"), and "list log" (also "show
// log"), the tail of a profile's hip.log.
#pragma once

#include <string>
#include <vector>

#include "CommandCore.h"
#include "HelpControl.h"

// The bytes of "_log" lines a reply may carry (as rendered in JSON, where
// they appear twice: as the result and in its text rendering), so that a
// reply frame never passes the limit a client accepts.
extern const long long LOG_REPLY_BYTES;
// The first line of a reply whose older lines were left out to keep it
// within LOG_REPLY_BYTES (its status is then 2, "success with warnings").
extern const char* const LOG_REPLY_CUT_LINE;

// The tail of a log, read from its end. files: the log's files, newest
// first (the earlier parts of one period); the first one decides the
// outcome. lines gets the last maxLines (50 when negative, at most 100000)
// lines at or above level, oldest first, as reading the files from their
// start would give them: a line longer than 4095 bytes counts as pieces of
// 4095 bytes from its start, each piece is trimmed of every byte that is not
// a printable non-blank character at both ends (and ends at a NUL byte),
// and empty pieces are skipped. Status 1; 2 with LOG_REPLY_CUT_LINE first
// when more would pass replyBytes; 2 with the one line missingLine when the
// first file does not exist (or files is empty, or its first name is);
// 0x14000005 when it exists but cannot be opened, or is no regular file.
// nofollow: a symbolic link in a file's place is not followed. The work is
// in proportion to the lines read from the end, not to the files' size.
void log_tail(CommandResult& result, StringVector& lines, const std::vector<std::string>& files, int maxLines,
              const std::string& level, const char* missingLine, bool nofollow, long long replyBytes);

// "list log <profile name>".
class Hipcmd_GetHipLog : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_GetHipLog(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  OptionalProfileParam profile;     // "profile" = positional, hidden
  IntParam max_lines;               // "max_lines", 50
  OptionalLogLevelParam log_level;  // "log_level", "info"
  StringVectorResultField log;      // "_log"
  StringResult profile_name;        // "profile_name"

  // Resolves the profile reference (its error status becomes the result),
  // profile_name = its caption, lines = the tail of its hip.log: at most
  // max_lines lines (a negative count 50, at most 100000) at or above
  // level. Status 1; 2 with the line "no logfile available for this
  // profile" when there is no hip.log; 0x14000005 when it cannot be opened.
  static void doShowLog(CommandResult& result, const KXSTR& profile, int max_lines, const KXSTR& level,
                        StringVector& lines, std::string& profile_name);
};

// The four "log" commands keep the daemon's agent connection they were made
// with (not owned, may be NULL) for the requests to the HIP daemon.

// "log levels <app>".
class Hipcmd_LogLevels : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_LogLevels(const char* positional, AgentConnectionImpl* agent);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);

  StringParam app;                  // "app" = positional
  StringParam names;                // "names", empty
  StringVectorResultField loggers;  // "loggers"
  AgentConnectionImpl* agent;

  // Appends "<name>:<level>" for the daemon's log source of that name
  // (trimmed; "DEFAULT" when it follows the default level), or
  // "<name>: no such logger"; nothing for an empty name.
  static void process_loglevel(StringVector& lines, const char* name);
};

// "log set <app> log_level=<level>".
class Hipcmd_LogSet : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_LogSet(const char* positional, AgentConnectionImpl* agent);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);

  StringParam app;                  // "app" = positional
  StringParam names;                // "names", empty
  OptionalLogLevelParam log_level;  // "log_level", required
  AgentConnectionImpl* agent;
};

// "log read <app>".
class Hipcmd_LogRead : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_LogRead(const char* positional, AgentConnectionImpl* agent);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);

  StringParam app;                  // "app" = positional
  OptionalProfileParam profile;     // "profile" = "profile", hidden
  IntParam max_lines;               // "max_lines", 50
  OptionalLogLevelParam log_level;  // "log_level", "info"
  StringVectorResultField log;      // "_log"
  AgentConnectionImpl* agent;
};

// "log write <app> text=<text>".
class Hipcmd_LogWrite : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_LogWrite(const char* positional, AgentConnectionImpl* agent);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);

  StringParam app;   // "app" = positional
  StringParam text;  // "text", required
  AgentConnectionImpl* agent;
};
