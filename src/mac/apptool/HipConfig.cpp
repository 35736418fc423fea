// The tool's profile-file readers and writers.
#include "HipConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "CommandCore.h"
#include "ConfigControl.h"
#include "FileUtils.h"
#include "ProfileStore.h"
#include "ProfileUtils.h"
#include "StringUtils.h"

namespace HipConfig {

namespace {

using FileUtils::ScopedFd;

// Lines of hipvars.txt and of the profile files are read in pieces of at
// most this many bytes.
constexpr size_t kHipvarsLineBytes = 8000;
// Standard input lines likewise.
constexpr size_t kInputLineBytes = 4096;
// hipvars.txt is small; a larger one is read only this far.
constexpr size_t kMaxHipvarsBytes = 1024 * 1024;

ProfileInfo working_info() {
  ProfileInfo info;
  info.dirname = working_profile();
  return info;
}

const char* working() { return working_profile().c_str(); }

// The file of a profile folder of the store, never through a link; false
// when missing.
bool read_folder_file(std::string& out, const std::string& folder, const char* name) {
  out.clear();
  if (!ProfileUtils::is_profile_dirname(folder)) return false;
  ScopedFd dir(ProfileUtils::open_store_folder(folder));
  if (dir.get() < 0) return false;
  ScopedFd fd(openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // As large as the file, not the bound: "status" runs every few seconds.
  out.resize(std::min(static_cast<size_t>(st.st_size), kMaxHipvarsBytes));
  if (!out.empty()) out.resize(FileUtils::readFully(fd.get(), &out[0], out.size()));
  return true;
}

// The file of the working profile; false when missing or there is none.
bool read_working_file(std::string& out, const char* name) { return read_folder_file(out, working_profile(), name); }

// The lines of text as a reader sees them: split after each line feed, a
// longer line in pieces of at most kHipvarsLineBytes - 1 bytes.
void split_lines(std::vector<std::string>& lines, const std::string& text) {
  lines.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (end - pos > kHipvarsLineBytes - 1) end = pos + kHipvarsLineBytes - 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
}

// The rest of the first trimmed line of the folder's file that begins with
// key (bytes kept as they are): true; false when no line does.
bool first_keyed_value(std::string& value, const std::string& folder, const char* file, const char* key) {
  value.clear();
  std::string text;
  if (!read_folder_file(text, folder, file)) return false;
  std::vector<std::string> lines;
  split_lines(lines, text);
  const size_t n = strlen(key);
  for (const std::string& raw : lines) {
    std::string line = raw;
    trim_string(line);
    if (line.compare(0, n, key) == 0) {
      value = line.substr(n);
      return true;
    }
  }
  return false;
}

// The first non-empty value of key wins.
void take_value(std::string& value, const std::string& line, const char* key) {
  if (value.empty()) extractKeyedValue(value, line.c_str(), key);
}

}  // namespace

const char* trim_string(std::string& out, const char* text) {
  out = text != nullptr ? text : "";
  return trim_string(out).c_str();
}

std::string& trim_string(std::string& text) {
  auto keep = [](char c) { return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E; };
  size_t b = 0, e = text.size();
  while (b < e && !keep(text[b])) ++b;
  while (e > b && !keep(text[e - 1])) --e;
  text = text.substr(b, e - b);
  return text;
}

void load_hipvars(URI::QueryString& query) {
  query.names.clear();
  query.values.clear();
  std::string text;
  if (!read_working_file(text, "hipvars.txt")) return;
  std::vector<std::string> lines;
  split_lines(lines, text);
  for (const std::string& raw : lines) {
    // A line ends at a NUL byte, as for the daemon's reader of this file:
    // bytes after it never name or continue a key.
    std::string line;
    string_trim(line, KXSTR(raw.substr(0, raw.find('\0'))));
    if (line.empty() || line[0] == '#') continue;
    std::string key, value;
    if (!split_string_pair(key, value, line, '=')) {
      key = line;
      value.clear();
    }
    query.addQueryPair(key, value);
  }
}

bool read_deviceID(std::string& value) { return ::read_deviceID(value, working_profile()); }

bool read_orvex(std::string& host, std::string& port) { return ::read_orvex(host, port, working_profile()); }

bool read_master_interface(std::string& value) { return ::read_master_interface(value, working_profile()); }

void read_ostrel(std::string& ip, std::string& mask, std::string& code) {
  ::read_ostrel(ip, mask, code, working_profile());
}

bool read_logLevel(std::string& level) {
  return first_keyed_value(level, working_profile(), HARBIX_OSTREL_CONF, "log_level=");
}

bool get_profile_orvex(std::string& host, std::string& port, const char* folder) {
  host.clear();
  port.clear();
  std::string text;
  if (!read_folder_file(text, folder != nullptr ? folder : "", HARBIX_MAPCONFIG)) return false;
  std::vector<std::string> lines;
  split_lines(lines, text);
  for (const std::string& line : lines) {
    if (parseURL(host, port, line.c_str())) return true;
  }
  host.clear();
  port.clear();
  return false;
}

bool get_profile_activation(std::string& code, const char* folder) {
  code.clear();
  std::string text;
  if (!read_folder_file(text, folder != nullptr ? folder : "", HARBIX_OSTREL_CONF)) return false;
  std::vector<std::string> lines;
  split_lines(lines, text);
  // Trimmed of white space alone, as the code was when it was written: a
  // code that begins or ends with bytes above 0x7F matches itself, and
  // only itself.
  static const char kKey[] = "activation_code=";
  for (const std::string& raw : lines) {
    std::string line;
    string_trim(line, KXSTR(raw));
    if (line.compare(0, sizeof kKey - 1, kKey) == 0) {
      string_trim(code, KXSTR(line.substr(sizeof kKey - 1)));
      break;
    }
  }
  return !code.empty();
}

int write_orvex(const char* host, const char* port) {
  std::string h, p;
  string_trim(h, host);
  string_trim(p, port);
  if (working_profile().empty()) return HARBIX_STATUS_INVALID_ARGUMENT;
  std::string uri = "map_uri=";
  if (!h.empty()) {
    int number = HARBIX_DEFAULT_ORVEX_PORT;
    if (!p.empty() && !parse_decimal32(number, p)) number = 0;
    if (!orvex_host_is_valid(h) || !orvex_port_is_valid(number)) {
      return HARBIX_STATUS_INVALID_ARGUMENT;
    }
    uri += "https://" + h + ":" + std::to_string(number);
  }
  FileWriterByLine writer(working_profile(), HARBIX_MAPCONFIG);
  bool replaced = false;
  std::string line, lineHost, linePort;
  while (writer.next(line)) {
    if (parseURL(lineHost, linePort, line.c_str())) {
      writer.write(uri);
      replaced = true;
    } else {
      writer.write(line);
    }
  }
  if (!replaced) writer.write(uri);
  return writer.accept();
}

int write_master_interface(const char* value) {
  if (working_profile().empty()) return HARBIX_STATUS_INVALID_ARGUMENT;
  CommandResult result;
  HipControl::writeMasterInterface(result, working_info(), value);
  return result.status;
}

int write_activation(const char* code) {
  if (working_profile().empty()) return HARBIX_STATUS_INVALID_ARGUMENT;
  return HipControl::writeInvitationCode(working(), code);
}

int write_log_level(const char* level) {
  if (working_profile().empty()) return HARBIX_STATUS_INVALID_ARGUMENT;
  return HipControl::writeLogLevel(working(), level);
}

void read_input_settings(InputSettings& out, FILE* in) {
  out = InputSettings();
  if (in == nullptr) return;
  char buf[kInputLineBytes];
  while (fgets(buf, sizeof buf, in) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    take_value(out.host, line, "orvex.address");
    take_value(out.port, line, "orvex.port");
    take_value(out.code, line, "activation_code");
    take_value(out.master, line, "network.master");
    take_value(out.profileName, line, "invite.profile_name");
    take_value(out.caption, line, "invite.caption");
  }
}

}  // namespace HipConfig

int erase_config_key(const char* path, const char* prefix) {
  // A file of the working profile itself, named by a plain file name.
  if (path == nullptr || *path == '\0' || strchr(path, '/') != nullptr || working_profile().empty()) {
    return HARBIX_STATUS_INVALID_ARGUMENT;
  }
  return erase_config_key(working_profile().c_str(), path, prefix);
}

bool extractKeyedValue(std::string& value, const char* line, const char* key) {
  if (line == nullptr || key == nullptr) return false;
  const size_t n = strlen(key);
  if (strncmp(line, key, n) != 0 || line[n] != '=') return false;
  string_trim(value, KXSTR(line + n + 1));
  return true;
}
