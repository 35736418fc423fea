#include "ConfigUtils.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <vector>

#include "Secrets.h"

namespace {

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// A key that is written must read back as the same key line; the reader
// trims white space around it.
bool valid_key(const std::string& key, char separator) {
  if (key.empty() || is_space(key.front()) || is_space(key.back())) return false;
  for (char c : key) {
    if (c == separator || c == '#' || c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// True for a value that the reader would not give back as it stands: white
// space at either end is trimmed, a pair of matching quotes is removed.
bool needs_quotes(const std::string& value) {
  if (value.empty()) return false;
  if (is_space(value.front()) || is_space(value.back())) return true;
  return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
}

// The value as written after the separator: between double quotes when it
// needs them (the reader removes exactly that pair again).
void append_value(std::string& out, const std::string& value) {
  if (needs_quotes(value)) {
    out.push_back('"');
    out.append(value).push_back('"');
  } else {
    out.append(value);
  }
}

// A value must not start a line of its own, and must read back whole: the
// reader keeps a "#" only as the first byte after the separator and takes
// any later one for the start of a comment (in a quoted value every "#" is
// a later one).
bool valid_value(const std::string& value) {
  const bool quoted = needs_quotes(value);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' || c == '\n' || c == '\0') return false;
    if (c == '#' && (i > 0 || quoted)) return false;
  }
  return true;
}

bool holds_lock_for(const ScopedFileLock& held, const std::string& path) {
  if (!held.held()) return false;
  std::string expected;
  ScopedFileLock::lockPathFor(expected, path);
  return !expected.empty() && expected == held.lockPath();
}

void add_key_line(std::string& line, ConfigUtils::ConfigMap& values, char separator) {
  std::string key, value, comment;
  if (ConfigUtils::parseConfigKeyValue(line, key, value, comment, separator)) values[key] = value;
}

// The text of the file once its settings equal values, and whether that
// differs from what the file holds; the caller holds the file's lock. False
// when a file that exists cannot be read or a key or value is refused.
bool render_locked(std::string& text, bool& changed, const std::string& path,
                   const ConfigUtils::ConfigMap& values, char separator) {
  text.clear();
  changed = false;
  std::vector<std::string> lines;
  if (FileUtils::readTextFile(lines, path).is_error()) {
    if (FileUtils::fileExists(path)) return false;
    lines.clear();
  }

  std::set<std::string> written;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    std::string key, value, comment;
    if (ConfigUtils::parseConfigKeyValue(line, key, value, comment, separator)) {
      auto it = values.find(key);
      if (it == values.end()) {
        changed = true;
        continue;
      }
      written.insert(key);
      if (it->second != value) {
        if (!valid_value(it->second)) return false;
        changed = true;
      }
      text.append(key).push_back(separator);
      append_value(text, it->second);
      text.append(comment).push_back('\n');
    } else {
      if (i + 1 == lines.size() && line.empty()) continue;
      text.append(line).push_back('\n');
    }
  }
  for (const auto& entry : values) {
    if (written.count(entry.first) != 0) continue;
    if (!valid_key(entry.first, separator) || !valid_value(entry.second)) return false;
    text.append(entry.first).push_back(separator);
    append_value(text, entry.second);
    text.push_back('\n');
    changed = true;
  }
  return true;
}

// Rewrites the file so that its settings equal values; the caller holds the
// file's lock. A file that exists but cannot be read is never rewritten.
bool rewrite_locked(const std::string& path, const ConfigUtils::ConfigMap& values, char separator) {
  std::string text;
  bool changed = false;
  if (!render_locked(text, changed, path, values, separator)) return false;
  if (!changed) return true;
  return FileUtils::writeBinaryFile(path, text.data(), static_cast<unsigned>(text.size()))
      .is_success();
}

// The separator of a key line whose key is secret, as this format reads a
// line; npos for any other line.
size_t secret_setting_separator(const char* line, size_t n) {
  size_t first = 0;
  while (first < n && is_space(line[first])) ++first;
  const void* at = memchr(line + first, '=', n - first);
  if (at == nullptr) return std::string::npos;
  const size_t sep = static_cast<size_t>(static_cast<const char*>(at) - line);
  if (memchr(line + first, '#', sep - first) != nullptr) return std::string::npos;
  size_t end = sep;
  while (end > first && is_space(line[end - 1])) --end;
  return secret_is_name(std::string(line + first, end - first)) ? sep : std::string::npos;
}

}  // namespace

namespace ConfigUtils {

bool parseConfigKeyValue(std::string& line, std::string& key, std::string& value,
                         std::string& comment, char separator) {
  string_ltrim(line);
  if (line.empty()) return false;
  size_t sep = line.find(separator);
  if (sep == std::string::npos) return false;
  size_t hash = line.find('#');
  if (hash != std::string::npos && hash < sep) return false;

  key = line.substr(0, sep);
  string_trim(key);

  // A "#" right after the separator belongs to the value ("color=#fff").
  size_t comment_at = line.size() > sep + 2 ? line.find('#', sep + 2) : std::string::npos;
  if (comment_at == std::string::npos) {
    comment.clear();
    value = line.substr(sep + 1);
  } else {
    comment = " " + line.substr(comment_at);
    value = line.substr(sep + 1, comment_at - sep - 1);
  }
  string_trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return true;
}

void renderConfigLine(std::string& out, const KXSTR& key, const KXSTR& value, char separator) {
  std::string result(key.c_str());
  result.push_back(separator);
  result.append(value.c_str());
  out.swap(result);
}

bool getConfig(const ScopedFileLock& held, const std::string& path, ConfigMap& values,
               char separator) {
  if (!holds_lock_for(held, path)) return false;
  std::vector<std::string> lines;
  if (FileUtils::readTextFile(lines, path).is_error()) return false;
  for (std::string& line : lines) add_key_line(line, values, separator);
  return true;
}

bool getConfig(const std::string& path, ConfigMap& values, char separator) {
  ScopedFileLock lock(path);
  return getConfig(lock, path, values, separator);
}

bool getConfig(std::istream& in, ConfigMap& values, char separator) {
  if (in.fail()) return false;
  std::string line;
  bool pending = false;
  for (;;) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) break;
    if (c == '\n') {
      add_key_line(line, values, separator);
      line.clear();
      pending = false;
      continue;
    }
    line.push_back(static_cast<char>(c));
    pending = true;
    if (static_cast<long long>(line.size()) >= FileUtils::MAX_LINE_BYTES) return false;
  }
  if (pending) add_key_line(line, values, separator);
  return true;
}

bool writeConfig(const ScopedFileLock& held, const std::string& path, const ConfigMap& values,
                 char separator) {
  if (!holds_lock_for(held, path)) return false;
  return rewrite_locked(path, values, separator);
}

long long configTextSize(const ScopedFileLock& held, const std::string& path, const ConfigMap& values,
                         char separator) {
  if (!holds_lock_for(held, path)) return -1;
  std::string text;
  bool changed = false;
  if (!render_locked(text, changed, path, values, separator)) return -1;
  if (changed) return static_cast<long long>(text.size());
  // Nothing to change: the file stays as it is (or missing).
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

bool writeConfig(const std::string& path, const ConfigMap& values, char separator) {
  ScopedFileLock lock(path);
  return writeConfig(lock, path, values, separator);
}

bool setConfigValue(const std::string& path, const std::string& key, const std::string& value) {
  const char separator = '=';
  if (!valid_key(key, separator) || !valid_value(value)) return false;
  ScopedFileLock lock(path);
  if (!lock.held()) return false;
  ConfigMap values;
  if (!getConfig(lock, path, values, separator)) {
    if (FileUtils::fileExists(path)) return false;
    values.clear();
  }
  auto it = values.find(key);
  const std::string& current = it == values.end() ? std::string() : it->second;
  if (current == value) return true;
  values[key] = value;
  return rewrite_locked(path, values, separator);
}

bool removeConfigValue(const std::string& path, const std::string& key, char separator) {
  if (!valid_key(key, separator)) return false;
  ScopedFileLock lock(path);
  ConfigMap values;
  if (!getConfig(lock, path, values, separator)) return false;
  if (values.erase(key) == 0) return true;
  return rewrite_locked(path, values, separator);
}

std::string getConfigValue(const std::string& path, const std::string& key) {
  ConfigMap values;
  if (!getConfig(path, values, '=')) return std::string();
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

int getConfigValue(const std::string& path, const std::string& key, int fallback) {
  std::string text = getConfigValue(path, key);
  if (text.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX) return fallback;
  return static_cast<int>(v);
}

void redactSettingsLines(std::string& text, bool& key_body) {
  secret_redact_setting_lines(text, key_body, secret_setting_separator);
}

bool redactSettingsStream(int in_fd, int out_fd) { return secret_redact_stream(in_fd, out_fd, redactSettingsLines); }

bool isRewriteTemporary(const std::string& name, const char* base) {
  // "." + base + "." + the suffix, base holding at least one byte.
  const size_t fixed = 2 + TEMPORARY_SUFFIX_LENGTH;
  if (name.size() <= fixed || name[0] != '.') return false;
  const size_t dot = name.size() - TEMPORARY_SUFFIX_LENGTH - 1;
  if (name[dot] != '.') return false;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  if (base == nullptr || *base == '\0') return true;
  return name.compare(1, dot - 1, base) == 0 && strlen(base) == dot - 1;
}

int removeStaleTemporariesAt(int dirfd, const char* base, long long minAgeSeconds) {
  if (dirfd < 0) return 0;
  // The listing gets a descriptor of its own; dirfd stays the caller's.
  int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listfd < 0) return 0;
  DIR* dir = ::fdopendir(listfd);
  if (dir == nullptr) {
    ::close(listfd);
    return 0;
  }
  std::vector<std::string> found;
  while (struct dirent* entry = ::readdir(dir)) {
    if (isRewriteTemporary(entry->d_name, base)) found.push_back(entry->d_name);
  }
  ::closedir(dir);
  const long long now = static_cast<long long>(::time(nullptr));
  int removed = 0;
  for (const std::string& name : found) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<long long>(st.st_mtime) < minAgeSeconds) continue;
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

int removeStaleTemporaries(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (path.empty() || cut == path.size() - 1) return -1;
  // No trailing "/": it would make the open follow a link to a folder.
  const std::string folder = cut == std::string::npos ? std::string(".") : cut == 0 ? "/" : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  ScopedFileLock lock(path);
  if (!lock.held()) return -1;
  FileUtils::ScopedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  return removeStaleTemporariesAt(dir.get(), name.c_str(), 0);
}

}  // namespace ConfigUtils

extern "C" {

int configutils_writeconfig(const char* path, const char* key, const char* value) {
  if (path == nullptr || key == nullptr) return 0;
  return ConfigUtils::setConfigValue(path, key, value != nullptr ? value : "") ? 1 : 0;
}

int configutils_readconfig(char* buf, int size, const char* path, const char* key) {
  std::string value;
  if (path != nullptr && key != nullptr) value = ConfigUtils::getConfigValue(path, key);
  int n = string_copy(buf, size, value);
  return n == static_cast<int>(value.size()) ? 1 : 0;
}

int configutils_removeconfig(const char* path, const char* key, int separator) {
  if (path == nullptr || key == nullptr) return 0;
  return ConfigUtils::removeConfigValue(path, key, static_cast<char>(separator)) ? 1 : 0;
}

}  // extern "C"
