// The helper.log writer.
#include "HelperLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "FileUtils.h"

namespace {

// ctime's text without its line feed.
constexpr size_t kCtimeLength = 24;

void append_line(const std::string& message) {
  if (message.empty()) return;
  std::string line;
  helper_log_line(line, time(nullptr), message);
  line += '\n';
  std::string path;
  helper_log_path(path);
  // Never through a link: the log sits in a folder only root may change,
  // and root must not be led to append elsewhere.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  FileUtils::writeFully(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

void helper_log_path(std::string& out) {
  FileUtils::getBinariesDirectory(out);
  out += "Resources/helper.log";
}

void helper_log_line(std::string& out, time_t when, const std::string& message) {
  char stamp[32] = "";
  if (ctime_r(&when, stamp) == nullptr) stamp[0] = '\0';
  out.assign(stamp, strnlen(stamp, kCtimeLength));
  out += "  ";
  out += message;
}

void emit_log(const char* message) {
  if (message == nullptr) return;
  append_line(message);
}

void emit_log(const char* message, const std::string& text) {
  if (message == nullptr || *message == '\0') return;
  append_line(std::string(message) + " " + text);
}

void emit_log(const char* message, const logarg& a, const logarg& b) {
  if (message == nullptr || *message == '\0') return;
  append_line(std::string(message) + " " + a.name + "=" + a.value + " " + b.name + "=" + b.value);
}
