// The helper.log writer.
#include "HelperLog.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  // and root must not be led to append elsewhere. Without blocking, and a
  // regular file only: a FIFO planted there must neither hold the tool nor
  // receive its lines.
  FileUtils::ScopedFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  FileUtils::writeFully(fd.get(), line.data(), line.size());
}

}  // namespace

void helper_log_path(std::string& out) {
  FileUtils::getBinariesDirectory(out);
  out += "Resources/helper.log";
}

void helper_log_escape(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out.clear();
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
}

void helper_log_line(std::string& out, time_t when, const std::string& message) {
  char stamp[32] = "";
  if (ctime_r(&when, stamp) == nullptr) stamp[0] = '\0';
  out.assign(stamp, strnlen(stamp, kCtimeLength));
  out += "  ";
  std::string escaped;
  helper_log_escape(escaped, message);
  out += escaped;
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
