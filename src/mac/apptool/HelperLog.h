// vornix's own log, "helper.log" in the installation's Resources/ folder.
// Each entry is one line: the local time as ctime(3) writes it (24
// characters, without its line feed), two blanks, the message. The file is
// opened for appending for every line and closed again; a line that cannot
// be written is dropped, and so is every line while helper.log is not a
// regular file (a FIFO, a device). A message never spans two lines: its
// control bytes are escaped (helper_log_escape).
#pragma once

#include <ctime>
#include <string>

// One name/value pair of emit_log's third form.
struct logarg {
  logarg(const char* n, const std::string& v) : name(n), value(v) {}
  logarg(const char* n, long long v) : name(n), value(std::to_string(v)) {}
  const char* name;
  std::string value;
};

// The log file: the installation folder followed by "Resources/helper.log".
void helper_log_path(std::string& out);

// Writes one line; nothing for a null or empty message.
void emit_log(const char* message);
// The message, a blank and text.
void emit_log(const char* message, const std::string& text);
// The message, then for each pair a blank, its name, "=" and its value.
void emit_log(const char* message, const logarg& a, const logarg& b);

// text as one log line shows it: a backslash doubled; line feed, carriage
// return and tab as "\n", "\r" and "\t"; every other control byte (below
// 0x20, and 0x7F) as "\x" and two lower-case hexadecimal digits; all other
// bytes as they are.
void helper_log_escape(std::string& out, const std::string& text);

// The line emit_log writes at the time when, without the line feed: the
// message escaped.
void helper_log_line(std::string& out, time_t when, const std::string& message);
