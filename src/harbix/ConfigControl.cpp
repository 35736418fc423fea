// Profile configuration commands, versions, interfaces, notices and
// invitation URLs.
#include "ConfigControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "BasicLog.h"
#include "ConfigUtils.h"
#include "FileUtils.h"
#include "HipControl.h"
#include "ParseURI.h"
#include "ServiceControl.h"

// Reads and rewrites the small text files of a profile folder and runs the commands built on them,
// from changing or resetting a profile to listing notices and applying an invitation URL. Readers
// load a whole file through read_profile_file, cut it with reader_lines and match key prefixes,
// while the line-based writers gather their output in FileWriterByLine and leave the disk alone
// until accept. A profile change goes through cmdModifyProfile, which checks the given values,
// stops the service where needed, writes the files one after another and starts the service again.
// An invitation is parsed into an InvitationRequest and creates a profile only when no stored one
// has the same server and code.
KVX_LOG_SOURCE(BasicLog::LOGGERNAME_HARBIX)

namespace {

constexpr int kSuccess = HARBIX_STATUS_SUCCESS;
constexpr int kInvalidArgument = HARBIX_STATUS_INVALID_ARGUMENT;
constexpr int kAppError = HARBIX_STATUS_APPLICATION_ERROR;
constexpr int kErrFolder = 0x14000002;     // the profile folder cannot be opened
constexpr int kErrOpen = 0x14000005;       // a file cannot be opened
constexpr int kErrRead = 0x14000006;       // a file cannot be read (or is too large)
constexpr int kErrInterfaces = 0x14000009; // the interface list cannot be read

// Readers see a long line in pieces of at most this many bytes.
constexpr size_t kReaderPieceBytes = 7999;
// Profile files are small; a larger one is not read (a bound on the work a
// planted file can cause).
constexpr size_t kMaxProfileFileBytes = 1024 * 1024;

constexpr const char* kFactoryFolder = ".factory";
// Reported as the tool's version, and also as the application's version when the factory template
// yields no usable revision line.
constexpr const char* kToolVersion = "2.2";

// State files that kvx-hipd keeps in a profile folder, in removal order.
const char* const kStateFiles[] = {"m2_cache", "sadb.state", "hip.state", "peers", "map.state", "hipvars.txt"};

using FileUtils::ScopedFd;

// A folder the writers may change: a plain profile folder name.
bool writable_folder(const std::string& folder) { return ProfileUtils::is_profile_dirname(folder); }

// A folder the readers may look into: a plain name or the factory template.
bool readable_folder(const std::string& folder) {
  // The factory template is let in here and not in writable_folder, so a reader such as
  // doClientVersion can look into it while the writers apply the plain-name test alone.
  return writable_folder(folder) || folder == kFactoryFolder;
}

// Reads the regular file name in the folder open as dirfd, never through a
// link: 1 with exists and its bytes; 1 with exists false and no bytes when it
// is missing; kErrOpen when it cannot be opened or is no regular file;
// kErrRead when reading fails or it exceeds kMaxProfileFileBytes.
int read_file_at(int dirfd, const char* name, std::string& out, bool& exists) {
  StatusResult got = FileUtils::readSmallFileAt(dirfd, name, kMaxProfileFileBytes, out);
  exists = got.is_success();
  // A missing file counts as success with exists false. This lets FileWriterByLine start from
  // empty input and create the file, while read_profile_file has to test exists as well as the
  // code.
  if (exists || got.code == FileUtils::SMALL_FILE_MISSING) return kSuccess;
  return got.code == FileUtils::SMALL_FILE_REFUSED ? kErrOpen : kErrRead;
}

// The content of a profile file for the readers; false when the folder is
// not readable, or the file is missing or unreadable.
bool read_profile_file(std::string& out, const std::string& folder, const char* name) {
  out.clear();
  if (!readable_folder(folder)) return false;
  // The file is looked up relative to this descriptor rather than through a joined path, and
  // ScopedFd closes it on every return.
  ScopedFd dir(ProfileUtils::open_store_folder(folder));
  if (dir.get() < 0) return false;
  bool exists = false;
  return read_file_at(dir.get(), name, out, exists) == kSuccess && exists;
}

// The lines of a file as the readers see them: split after each line feed,
// a longer line in pieces of kReaderPieceBytes; line feeds are kept.
void reader_lines(std::vector<std::string>& lines, const std::string& text) {
  lines.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // The piece size counts the line feed too. A line of 8000 bytes plus its line feed is 8001
    // bytes long, so it yields a piece of 7999 and one of 2. Callers treat the second piece as a
    // line of its own, and key matching starts afresh on it.
    if (end - pos > kReaderPieceBytes) end = pos + kReaderPieceBytes;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
}

// Removes at both ends every byte that is not printable, non-blank ASCII.
std::string trim_string(const std::string& text) {
  auto keep = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Blanks, tabs, CR, LF and bytes from 0x80 up all fall outside this range, so they are
    // stripped at the ends but kept inside. A tab, "a b" and CR LF come back as "a b"; text made
    // up of such bytes alone comes back empty.
    return u >= 0x21 && u <= 0x7E;
  };
  size_t b = 0;
  size_t e = text.size();
  while (b < e && !keep(text[b])) ++b;
  while (e > b && !keep(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Each byte 0x80 and above becomes "?".
std::string ascii_only(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return out;
}

bool starts_with(const std::string& text, const char* prefix) {
  // A text shorter than the prefix compares unequal, so no length test is needed first.
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// The lines of a profile file, trimmed and made ASCII; comments (empty or
// "#" first) left out.
bool read_setting_lines(std::vector<std::string>& out, const std::string& folder, const char* file) {
  out.clear();
  std::string text;
  // On failure out is already empty, so a caller that ignores the answer, as read_master_interface
  // and read_ostrel do, just finds no lines.
  if (!read_profile_file(text, folder, file)) return false;
  std::vector<std::string> lines;
  reader_lines(lines, text);
  for (const std::string& raw : lines) {
    // Trimming comes first, so bytes from 0x80 up at either end vanish and only those inside the
    // line turn into "?". The comment test below also relies on it: an indented "#" is the first
    // byte by then.
    std::string line = ascii_only(trim_string(raw));
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return true;
}

// One key and its replacement line for the line-replacing writers.
struct KeyLine {
  const char* key;
  std::string line;
};

// Replaces every line that begins with one of the keys (untrimmed) by that
// key's line and appends, in order, the lines of keys that never matched.
int replace_key_lines(const std::string& folder, const char* file, const std::vector<KeyLine>& keys) {
  // If the file is missing or the writer failed to open it, next answers false at once. In the
  // first case the appended lines become the new file; in the second accept returns the stored
  // error and writes nothing.
  FileWriterByLine writer(folder, file);
  std::vector<bool> matched(keys.size(), false);
  std::string line;
  while (writer.next(line)) {
    bool replaced = false;
    // The loop ends at the first key that matches, so one input line gives one output line. A key
    // found on several lines has each of them replaced, which leaves no older value behind.
    // "log_level=" does not catch a "hydrane.log_level=" line, because the match is at the start
    // of the line.
    for (size_t i = 0; i < keys.size() && !replaced; ++i) {
      if (starts_with(line, keys[i].key)) {
        writer.write(keys[i].line);
        matched[i] = true;
        replaced = true;
      }
    }
    if (!replaced) writer.write(line);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    // A key counts as matched after one hit, so this adds a line only for settings that the file
    // did not hold at all.
    if (!matched[i]) writer.write(keys[i].line);
  }
  return writer.accept();
}

// Replaces a whole profile file with text, atomically.
int replace_profile_file(const std::string& folder, const char* file, const std::string& text) {
  // The folder name is checked before it is opened, so a refused name gives an argument error and
  // not a folder error.
  if (!writable_folder(folder)) return kInvalidArgument;
  ScopedFd dir(ProfileUtils::open_store_folder(folder));
  if (dir.get() < 0) return kErrFolder;
  return FileUtils::replaceFileAt(dir.get(), file, text.data(), text.size(), -1).code;
}

// Removes the state files of a profile folder; a missing file counts as
// removed, other outcomes are ignored (kvx-hipd rebuilds its state).
void remove_state_files(const std::string& folder) {
  if (!writable_folder(folder)) return;
  ScopedFd dir(ProfileUtils::open_store_folder(folder));
  if (dir.get() < 0) return;
  // With flags 0 unlinkat removes a file or a link itself and fails on a directory. The names are
  // fixed and relative to dir, so nothing outside this folder is touched.
  for (const char* name : kStateFiles) ::unlinkat(dir.get(), name, 0);
}

// The accepted form of a log level for ostrel.conf, or false.
bool normalize_log_level(std::string& out, const std::string& level) {
  static const char* const kAccepted[] = {"error", "warning", "info", "debug", "trace", "fatal", "warn", "err"};
  out.clear();
  for (const char* name : kAccepted) {
    // The match ignores letter case but the stored form is the table's lower-case one, so "INFO"
    // gives "info". The two short forms are then widened: "WARN" gives "warning" and "Err" gives
    // "error". Empty text matches no entry and is refused.
    if (equals_nocase(level, name)) {
      out = name;
      if (out == "warn") out = "warning";
      if (out == "err") out = "error";
      return true;
    }
  }
  return false;
}

// A port text as compared between an invitation and a stored profile:
// empty means 8096; false for anything but a decimal number 1..65535.
bool port_number(int& out, const std::string& text) {
  // Zero is what the caller sees after a refusal, and it is outside the valid port range.
  out = 0;
  if (text.empty()) {
    out = HARBIX_DEFAULT_ORVEX_PORT;
    return true;
  }
  int v = 0;
  // "0" and "70000" parse as numbers but fail the range test, while a text such as "80a" already
  // fails the parse.
  if (!parse_decimal32(v, text) || !orvex_port_is_valid(v)) return false;
  out = v;
  return true;
}

}  // namespace

// ---- value checks ----

bool config_value_is_clean(const KXSTR& text) {
  for (int i = 0; i < text.length(); ++i) {
    unsigned char c = static_cast<unsigned char>(text.data()[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool orvex_port_is_valid(int port) { return port >= 1 && port <= 65535; }

bool orvex_host_is_valid(const KXSTR& host) {
  // parseURL cuts the address at the first "/" and then at the first ":", so a host holding either
  // would not read back unchanged. Host "a:b" with port 8096 would be written as "a:b:8096" and
  // read as host "a" and port "b:8096". An empty host passes here and is handled by the callers.
  return config_value_is_clean(host) && string_findchar(host, ':') < 0 && string_findchar(host, '/') < 0;
}

// ---- readers ----

bool read_master_interface(std::string& value, const std::string& folder) {
  value.clear();
  std::vector<std::string> lines;
  read_setting_lines(lines, folder, HARBIX_HIP_CONF);
  // The first matching line decides, unlike in read_ostrel, where the last one does. A line with
  // nothing after the "=" still answers true, with an empty value.
  for (const std::string& line : lines) {
    if (starts_with(line, "master_interface=")) {
      value = line.substr(strlen("master_interface="));
      return true;
    }
  }
  return false;
}

bool read_deviceID(std::string& value, const std::string& folder) {
  value.clear();
  // These two names do not stand for a particular profile folder, so they are refused before any
  // lookup.
  if (folder.empty() || folder == ".current") return false;
  std::string text;
  if (!read_profile_file(text, folder, HARBIX_DEVICE_ID)) return false;
  std::vector<std::string> lines;
  reader_lines(lines, text);
  for (const std::string& raw : lines) {
    // The identifier is the first line that still holds something after trimming. Unlike the
    // setting readers, this one does not skip "#" lines and does not replace bytes inside the
    // line.
    std::string line = trim_string(raw);
    if (!line.empty()) {
      value = line;
      return true;
    }
  }
  return false;
}

void read_ostrel(std::string& device_ip, std::string& device_mask, std::string& activation_code,
                 const std::string& folder) {
  device_ip.clear();
  device_mask.clear();
  activation_code.clear();
  std::vector<std::string> lines;
  read_setting_lines(lines, folder, HARBIX_OSTREL_CONF);
  // Each later line for a key overwrites the earlier one, so the last wins. A key that is absent
  // leaves its text empty, which looks the same as a key with an empty value.
  for (const std::string& line : lines) {
    if (starts_with(line, "device_ip=")) {
      device_ip = line.substr(strlen("device_ip="));
    } else if (starts_with(line, "device_mask=")) {
      device_mask = line.substr(strlen("device_mask="));
    } else if (starts_with(line, "activation_code=")) {
      // The line as a whole is trimmed already; this second trim removes blanks between the "="
      // and the code, so that the code compares equal to one taken from an invitation.
      activation_code = trim_string(line.substr(strlen("activation_code=")));
    }
  }
}

bool parseURL(std::string& host, std::string& port, const char* line) {
  host.clear();
  port.clear();
  std::string rest = trim_string(line != nullptr ? line : "");
  if (rest.empty() || !starts_with(rest, "map_uri=")) return false;
  rest.erase(0, strlen("map_uri="));
  if (starts_with(rest, "http://")) {
    rest.erase(0, strlen("http://"));
  } else if (starts_with(rest, "https://")) {
    rest.erase(0, strlen("https://"));
  }
  size_t slash = rest.find('/');
  // The path is dropped before the colon is searched, so a ":" inside the path cannot be taken for
  // the port separator.
  if (slash != std::string::npos) rest.erase(slash);
  size_t colon = rest.find(':');
  if (colon == std::string::npos) {
    host = rest;
    port = std::to_string(HARBIX_DEFAULT_ORVEX_PORT);
  } else {
    host = rest.substr(0, colon);
    // The port is passed on as text and not checked: "host1:" gives an empty port. Callers that
    // compare ports run it through port_number, which reads empty as 8096.
    port = rest.substr(colon + 1);
  }
  // A bare "map_uri=" also ends up here, with an empty host and port 8096. True therefore means
  // that the line was found, not that a server is configured.
  return true;
}

bool read_orvex(std::string& host, std::string& port, const std::string& folder) {
  host.clear();
  port.clear();
  if (folder.empty() || folder == ".current") return false;
  std::string text;
  if (!read_profile_file(text, folder, HARBIX_MAPCONFIG)) return false;
  std::vector<std::string> lines;
  reader_lines(lines, text);
  for (const std::string& raw : lines) {
    std::string line = ascii_only(trim_string(raw));
    // The first "map_uri=" line ends the search, even if its host is empty. That is why
    // implModifyHost and check_modify test the host in addition to this answer.
    if (parseURL(host, port, line.c_str())) return true;
  }
  host.clear();
  port.clear();
  return false;
}

bool read_networks(StringVector& names) {
  names.clear();
  struct ifaddrs* list = nullptr;
  int rc = ::getifaddrs(&list);
  if (rc != 0 || list == nullptr) {
    KVX_LOG_WARN("could not getifaddrs").addInt("status", rc);
    if (list != nullptr) ::freeifaddrs(list);
    return false;
  }
  for (struct ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    // getifaddrs lists one entry per address, not per interface, so the check is made for each
    // address and an interface qualifies through any one that passes.
    if (e->ifa_name != nullptr && overlay_interface_address(e)) names.append(e->ifa_name);
  }
  ::freeifaddrs(list);
  return true;
}

bool overlay_interface_address(const struct ifaddrs* e) {
  // Entries without an address do occur in the getifaddrs list, so the pointer is tested before
  // the family. The family test must also precede the cast to sockaddr_in below.
  if (e == nullptr || e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET) return false;
  if (e->ifa_name != nullptr && strncmp(e->ifa_name, "tap", 3) == 0) return false;
  if ((e->ifa_flags & IFF_LOOPBACK) != 0) return false;
  const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(e->ifa_addr);
  uint32_t addr = ntohl(in->sin_addr.s_addr);
  return (addr & 0xFFFF0000u) != 0xA9FE0000u;  // 169.254.0.0/16
}

namespace HipControl {

bool readLogLevel(std::string& level, const ProfileInfo& profile) {
  level.clear();
  std::string text;
  // This reader goes through ConfigUtils instead of read_setting_lines, and it answers false both
  // for a missing key and for an empty value.
  if (!read_profile_file(text, profile.dirname, HARBIX_OSTREL_CONF)) return false;
  std::istringstream in(text);
  ConfigUtils::ConfigMap values;
  ConfigUtils::getConfig(in, values, '=');
  ConfigUtils::ConfigMap::const_iterator it = values.find("log_level");
  if (it != values.end()) level = it->second;
  return !level.empty();
}

}  // namespace HipControl

// ---- writers ----

FileWriterByLine::FileWriterByLine(const std::string& folder, const char* file)
    : m_folder(folder), m_file(file != nullptr ? file : ""), m_status(kSuccess) {
  // The file must be a bare name, because a "/" would let it point outside the folder. m_status
  // keeps the first error: next then yields no lines, and accept returns the error without
  // writing.
  if (!writable_folder(folder) || m_file.empty() || m_file.find('/') != std::string::npos) {
    m_status = kInvalidArgument;
    return;
  }
  ScopedFd dir(ProfileUtils::open_store_folder(folder));
  if (dir.get() < 0) {
    m_status = kErrFolder;
    return;
  }
  bool exists = false;
  // The whole input is held in memory from here on, so the lines handed out by next do not depend
  // on later changes to the file.
  m_status = read_file_at(dir.get(), m_file.c_str(), m_input, exists);
  if (m_status != kSuccess) m_input.clear();
}

FileWriterByLine::~FileWriterByLine() = default;

bool FileWriterByLine::next(std::string& line) {
  line.clear();
  // The position test means that a final line feed does not produce an extra empty line: "a\nb\n"
  // yields "a" and "b". Empty lines in the middle are still handed out.
  if (m_status != kSuccess || m_pos >= m_input.size()) return false;
  size_t nl = m_input.find('\n', m_pos);
  if (nl == std::string::npos) {
    line = m_input.substr(m_pos);
    m_pos = m_input.size();
  } else {
    line = m_input.substr(m_pos, nl - m_pos);
    m_pos = nl + 1;
  }
  return true;
}

// A line feed follows every line, so a last input line that had none gains one when it is copied
// through.
void FileWriterByLine::write(const KXSTR& line) {
  m_output.append(line.data(), static_cast<size_t>(line.length()));
  m_output.push_back('\n');
}

int FileWriterByLine::accept() {
  // Must be called once all lines are written. Without it the collected output is simply dropped
  // with the writer, and with no lines written an empty file takes the old one's place.
  if (m_status != kSuccess) return m_status;
  // The folder is opened anew: the file is replaced where it was read.
  ScopedFd dir(ProfileUtils::open_store_folder(m_folder));
  if (dir.get() < 0) return kErrFolder;
  return FileUtils::replaceFileAt(dir.get(), m_file, m_output.data(), m_output.size(), -1).code;
}

int erase_config_key(const char* folder, const char* file, const char* prefix) {
  // An empty prefix matches every line and would empty the file, so it is refused. The NULL test
  // on folder has to come before the writer is built, which takes a std::string.
  if (folder == nullptr || prefix == nullptr || *prefix == '\0') return kInvalidArgument;
  FileWriterByLine writer(folder, file);
  std::string line;
  while (writer.next(line)) {
    if (!starts_with(line, prefix)) writer.write(line);
  }
  return writer.accept();
}

int write_orvex_address(const char* host, int port, const char* folder) {
  // An empty host is refused here because orvex_host_is_valid lets it through. Clearing the server
  // is a separate case, handled in writeOrvexAddress.
  if (host == nullptr || *host == '\0' || folder == nullptr) return kInvalidArgument;
  if (!orvex_host_is_valid(host) || !orvex_port_is_valid(port)) return kInvalidArgument;
  // The new text is the entire file, so any other line that was in it is gone afterwards. The form
  // has to stay one that parseURL can take apart.
  std::string text = std::string("map_uri=https://") + host + ":" + std::to_string(port) + "\n";
  return replace_profile_file(folder, HARBIX_MAPCONFIG, text);
}

namespace HipControl {

void writeMasterInterface(CommandResult& result, const ProfileInfo& profile, const KXSTR& value) {
  if (value.is_empty() || !config_value_is_clean(value)) {
    result.set(kInvalidArgument);
    return;
  }
  int code = replace_key_lines(profile.dirname, HARBIX_HIP_CONF,
                               {{"master_interface=", "master_interface=" + value.str()}});
  result.set(code);
}

int writeInvitationCode(const char* folder, const char* code) {
  if (folder == nullptr || code == nullptr) return kInvalidArgument;
  // The check runs on the text as given, before trimming, so a control byte at an end is refused
  // rather than dropped.
  if (!config_value_is_clean(code)) return kInvalidArgument;
  std::string trimmed;
  string_trim(trimmed, code);
  // Blank text means "leave the stored code alone" and counts as success. Removing the code takes
  // the explicit text "###", which deletes every line beginning with "activation_code=".
  if (trimmed.empty()) return kSuccess;
  if (trimmed == "###") return erase_config_key(folder, HARBIX_OSTREL_CONF, "activation_code=");
  return replace_key_lines(folder, HARBIX_OSTREL_CONF, {{"activation_code=", "activation_code=" + trimmed}});
}

int writeLogLevel(const char* folder, const char* level) {
  if (folder == nullptr || *folder == '\0') return kInvalidArgument;
  std::string l;
  string_trim(l, level != nullptr ? level : "");
  if (l.empty()) return kSuccess;
  if (!config_value_is_clean(l)) return kInvalidArgument;
  // Both keys get the same level in one rewrite, so the file cannot end up with only one of them
  // changed. A key that is not there yet is appended.
  return replace_key_lines(folder, HARBIX_OSTREL_CONF,
                           {{"log_level=", "log_level=" + l}, {"hydrane.log_level=", "hydrane.log_level=" + l}});
}

void writeOrvexAddress(CommandResult& result, const ProfileInfo& profile, const KXSTR& host, int port) {
  if (profile.dirname.empty()) {
    result.set(kInvalidArgument);
    return;
  }
  if (host.is_empty()) {
    // An empty host clears the server, and the given port is ignored. read_orvex then still finds
    // the line, but with an empty host.
    result.set(replace_profile_file(profile.dirname, HARBIX_MAPCONFIG, "map_uri=\n"));
    return;
  }
  if (!orvex_host_is_valid(host) || !orvex_port_is_valid(port)) {
    result.set(kInvalidArgument, "invalid orvex address", "writeOrvexAddress");
    return;
  }
  result.set(write_orvex_address(host.c_str(), port, profile.dirname.c_str()));
}

}  // namespace HipControl

namespace {

// The settings that one "profile modify" changes; a NULL text was not given.
struct ModifyRequest {
  // Needed beside orvex_host, because an empty host is a meaningful request: keep the stored host
  // and change only the port.
  bool orvex_given = false;
  std::string orvex_host;
  int orvex_port = HARBIX_DEFAULT_ORVEX_PORT;
  // This pointer and the next borrow the caller's text, so a request must not outlive the call
  // that filled it.
  const char* network = nullptr;
  const char* invitation = nullptr;
  std::string log_level;  // the form written; empty when not given
  std::string new_name;   // accepted new caption; empty when not given
};

// The steps of one modify's file changes, each leaving its status in
// result (1 when done or nothing to do).
namespace ProfileModifyHelpers {

// The server, when one was given: its own host, or with an empty host the
// current one (which must exist and not be empty), with the given port.
void implModifyHost(CommandResult& result, const ProfileInfo& profile, const ModifyRequest& req) {
  // Set first because a CommandResult starts out as an error; without this a step with nothing to
  // do would stop implModify.
  result.set(kSuccess);
  if (!req.orvex_given) return;
  const std::string& folder = profile.dirname;
  std::string host = req.orvex_host;
  int code = kSuccess;
  if (host.empty()) {
    std::string port;
    if (!read_orvex(host, port, folder) || host.empty()) code = kAppError;
  }
  if (code == kSuccess) code = write_orvex_address(host.c_str(), req.orvex_port, folder.c_str());
  if (!status_is_success(code)) {
    result.set(code, code == kAppError ? "no orvex host to keep" : "", "doModifyProfile");
  }
}

// The log level, when one was given (already in its written form).
void implSetLogLevel(CommandResult& result, const ProfileInfo& profile, const std::string& level) {
  result.set(kSuccess);
  if (level.empty()) return;
  int code = HipControl::writeLogLevel(profile.dirname.c_str(), level.c_str());
  if (!status_is_success(code)) result.set(code, "", "doModifyProfile");
}

// The new caption, when one was accepted; caption becomes it.
void implSetProfileName(CommandResult& result, std::string& caption, const CallerAuth& auth, const ProfileInfo& profile,
                        const std::string& new_name) {
  result.set(kSuccess);
  if (new_name.empty()) return;
  std::string renamed;
  // The profile is named by its folder, which the rename addresses regardless of the present
  // caption. The call writes the outcome straight into result, and caption is replaced only when
  // that is a success.
  HipControl::wrapRenameProfile(renamed, result, auth, ("dir=" + profile.dirname).c_str(), new_name.c_str());
  if (result.is_success()) caption = renamed;
}

// The file changes of one modify, stopping at the first failure.
void implModify(CommandResult& result, std::string& caption, const CallerAuth& auth, const ProfileInfo& profile,
                const ModifyRequest& req) {
  const std::string& folder = profile.dirname;
  implModifyHost(result, profile, req);
  if (!result.is_success()) return;
  implSetLogLevel(result, profile, req.log_level);
  if (!result.is_success()) return;
  // The cached state goes once the server and level are written, also when neither was given, so
  // each modify that gets this far discards it.
  remove_state_files(folder);
  if (req.network != nullptr) {
    HipControl::writeMasterInterface(result, profile, req.network);
    if (!result.is_success()) return;
  }
  if (req.invitation != nullptr) {
    int code = HipControl::writeInvitationCode(folder.c_str(), req.invitation);
    if (!status_is_success(code)) {
      result.set(code, "", "doModifyProfile");
      return;
    }
  }
  // The rename is the last step, so caption changes only when all the file writes before it
  // succeeded. Files replaced by earlier steps are not put back if a later step fails.
  implSetProfileName(result, caption, auth, profile, req.new_name);
  if (!result.is_success()) return;
  result.set(kSuccess);
}

}  // namespace ProfileModifyHelpers

// Checks every given value before anything changes: 1, or the refusal.
void check_modify(CommandResult& result, ModifyRequest& req, const ProfileInfo& profile, const char* new_name,
                  bool orvex_given, const char* orvex_host, int orvex_port, const char* network,
                  const char* invitation, const char* log_level) {
  result.set(kSuccess);
  // An empty name or level counts as not given, since the command passes an unset name as empty
  // text. An empty network is refused further down, while an empty invitation passes and later
  // leaves the stored code as it is.
  if (new_name != nullptr && *new_name != '\0') {
    if (!HipControl::verify_new_profile_name(req.new_name, new_name)) {
      req.new_name.clear();
      result.set(kInvalidArgument, "invalid profile name", "profile modify");
      return;
    }
  }
  if (log_level != nullptr && *log_level != '\0' && !normalize_log_level(req.log_level, log_level)) {
    result.set(kAppError, "invalid log_level value", "doModifyProfile");
    return;
  }
  req.orvex_given = orvex_given;
  if (orvex_given) {
    req.orvex_host = orvex_host != nullptr ? orvex_host : "";
    req.orvex_port = orvex_port;
    if (!config_value_is_clean(req.orvex_host) || !orvex_port_is_valid(orvex_port)) {
      result.set(kInvalidArgument, "invalid orvex value", "profile modify");
      return;
    }
    // Tests for the host to keep while the service is still running, so a request that cannot be
    // met does not interrupt it. implModifyHost reads the host again when it writes.
    if (req.orvex_host.empty()) {
      std::string host;
      std::string port;
      if (!read_orvex(host, port, profile.dirname) || host.empty()) {
        result.set(kAppError, "no orvex host to keep", "doModifyProfile");
        return;
      }
    }
  }
  if (network != nullptr && (*network == '\0' || !config_value_is_clean(network))) {
    result.set(kInvalidArgument, "invalid network value", "profile modify");
    return;
  }
  if (invitation != nullptr && !config_value_is_clean(invitation)) {
    result.set(kInvalidArgument, "invalid invitation value", "profile modify");
    return;
  }
  req.network = network;
  req.invitation = invitation;
}

}  // namespace

namespace HipControl {

void cmdModifyProfile(std::string& caption, CommandResult& result, const CallerAuth& auth, const char* sys,
                      const ProfileInfo& profile, const char* new_name, bool orvex_given,
                      const char* orvex_host, int orvex_port, const char* network, const char* invitation,
                      const char* log_level, bool activate) {
  // Comes before everything else, so a refused caller gets neither the caption nor any hint
  // whether the profile or the values were valid.
  if (!authHasRoot(auth)) {
    result.set(HARBIX_STATUS_AUTH_ERROR);
    return;
  }
  caption = profile.caption;
  // Only a plain profile folder; never the factory template.
  if (!ProfileUtils::is_profile_dirname(profile.dirname)) {
    result.set(kInvalidArgument, "invalid profile", "profile modify");
    return;
  }
  ModifyRequest req;
  check_modify(result, req, profile, new_name, orvex_given, orvex_host, orvex_port, network, invitation,
               log_level);
  if (!result.is_success()) return;

  ProfileUtils::DotCurrentProfile current;
  // An unreadable or empty marker means that no profile counts as active, so the change then
  // touches only files unless activation is asked for.
  const bool active = current.valid && !current.dirname.empty() && current.dirname == profile.dirname;
  if (!active && !activate) {
    ProfileModifyHelpers::implModify(result, caption, auth, profile, req);
    return;
  }
  const TRISTATE state = wrapIsServiceOn();
  // Files alone are changed when nothing running can be using them: the profile is inactive, or it
  // is active with the service off. Every other case goes through the service. An active profile
  // with the service on is stopped, changed and started, even without activate.
  if (active && state == TRISTATE_NO && !activate) {
    ProfileModifyHelpers::implModify(result, caption, auth, profile, req);
    return;
  }
  // The service is stopped while the files change; a failed stop changes
  // nothing.
  bool stopped = false;
  // Only a definite "no" skips the stop; an undetermined state is treated like a running service.
  if (state != TRISTATE_NO) {
    cmdServiceStop(result, auth, sys);
    if (!result.is_success()) return;
    stopped = true;
  }
  // Kept apart from result, so that the outcome of the restart below cannot replace the reason why
  // the change failed.
  CommandResult modified;
  ProfileModifyHelpers::implModify(modified, caption, auth, profile, req);
  if (!modified.is_success()) {
    // The service runs again (the active profile's, or the one stopped
    // here), and the failure is the answer; another profile does not
    // become the active one.
    if (active || stopped) {
      CommandResult restarted;
      cmdServiceStart(restarted, auth, sys);
    }
    result = modified;
    return;
  }
  bool current_written = true;
  // The start call is given no profile, so the marker has to name the new one before it runs. For
  // a profile that is already active there is nothing to write.
  if (!active) current_written = ProfileUtils::write_dot_current(profile.dirname);
  cmdServiceStart(result, auth, sys);
  // Applied after the start, so a marker that could not be written is reported even when the start
  // itself succeeded.
  if (!current_written) result.set(kAppError, "could not write .current", "profile modify");
}

void cmdResetProfile(CommandResult& result, const char* profile, std::string& caption) {
  caption.clear();
  ProfileInfo info;
  int status = resolve_profile(info, profile != nullptr ? profile : "");
  if (!status_is_success(status)) {
    result.set(status);
    return;
  }
  caption = info.caption;
  if (!ProfileUtils::is_profile_dirname(info.dirname)) {
    result.set(kInvalidArgument, "invalid profile", "support reset");
    return;
  }
  // resolve_profile reports a running profile through a success code of its own, which is why it
  // passes the test above and needs this one. The files belong to the running process at that
  // point, so they are left in place. The caption is filled in already and accompanies the
  // refusal.
  if (status == HARBIX_STATUS_PROFILE_RUNNING) {
    result.set(HARBIX_STATUS_PROFILE_BUSY);
    return;
  }
  remove_state_files(info.dirname);
  result.set(kSuccess);
}

}  // namespace HipControl

void ctld_config_filename(std::string& path) {
  ProfileUtils::installation_path(path);
  // Appended without a separator, so the installation path must end in "/".
  path += "Resources/brenlod.conf";
}

// ---- profile modify ----

const CommandHelpText Hipcmd_ModifyProfile::HELP = {
    " <profile name>", "Changes one or more of the configured properties of the profile.",
    "changes any of the profile details"};

Hipcmd_ModifyProfile::Hipcmd_ModifyProfile(const char* positional)
    : HarbixCommandInstance("profile modify"),
      profile(params, positional),
      new_name(params, "new_name", ""),
      orvex(params, false),
      network(params),
      invitation(params),
      log_level(params),
      sys(params),
      activate(params, "activate"),
      details(results) {
  // The usage texts spell out the profile name themselves, so the parameter is left out of the
  // generated list; it can still be bound by name.
  profile.hidden = true;
}

void Hipcmd_ModifyProfile::impl_exec(CommandResult& result) {
  ProfileInfo info;
  int status = resolve_profile(info, profile.value);
  if (!status_is_success(status)) {
    result.set(status);
    return;
  }
  std::string caption;
  HipControl::cmdModifyProfile(caption, result, auth.caller(), sys.value.c_str(), info, new_name.c_str(),
                               orvex.set, orvex.host.c_str(), orvex.port,
                               network.set ? network.value.c_str() : nullptr,
                               invitation.set ? invitation.value.c_str() : nullptr,
                               log_level.set ? log_level.value.c_str() : nullptr, activate.is_present());
  if (!result.is_success()) return;
  CommandResult shown;
  // The profile is looked up by folder because its caption may just have changed. If it cannot be
  // shown, only the details are left out and the modify still counts as a success.
  HipControl::wrapShowProfile(shown, details.details, ("dir=" + info.dirname).c_str());
  if (!shown.is_success()) details.present = false;
}

void Hipcmd_ModifyProfile::command_help(StringVector& lines) {
  command_help_page<Hipcmd_ModifyProfile>(lines, HELP, "");
}

void Hipcmd_ModifyProfile::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_ModifyProfile>(lines, "profile modify <profile name>", "");
}

// ---- support reset ----

const CommandHelpText Hipcmd_ProfileReset::HELP = {
    " <profile name>",
    "Removes various temporary files associated with the profile, giving it a clean restart.",
    "clean temporary data from a profile"};

Hipcmd_ProfileReset::Hipcmd_ProfileReset(const char* positional)
    : HarbixCommandInstance("support reset"),
      profile(params, positional),
      caption(results, "support reset") {
  profile.hidden = true;
}

void Hipcmd_ProfileReset::impl_exec(CommandResult& result) {
  HipControl::cmdResetProfile(result, profile.value.c_str(), caption.value);
}

void Hipcmd_ProfileReset::command_help(StringVector& lines) {
  command_help_page<Hipcmd_ProfileReset>(lines, HELP, "");
}

void Hipcmd_ProfileReset::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_ProfileReset>(lines, "support reset <profile name>", "");
}

// ---- list interfaces ----

const CommandHelpText Hipcmd_GetInterfaces::HELP = {
    "",
    "Reports the names of network interfaces on the system that are suitable for selection as "
    "the HIP underlay.",
    "displays network interfaces available on the machine"};

Hipcmd_GetInterfaces::Hipcmd_GetInterfaces()
    : HarbixCommandInstance("list interfaces"), interfaces(results, "_interfaces") {}

void Hipcmd_GetInterfaces::impl_exec(CommandResult& result) {
  result.set(read_networks(interfaces.lines) ? kSuccess : kErrInterfaces);
}

void Hipcmd_GetInterfaces::command_help(StringVector& lines) {
  command_help_page<Hipcmd_GetInterfaces>(lines, HELP);
}

void Hipcmd_GetInterfaces::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_GetInterfaces>(lines, "list interfaces");
}

// ---- list versions ----

const CommandHelpText Hipcmd_GetVersions::HELP = {
    "", "Displays version numbers for various pieces of the installed HIP application.",
    "displays version numbers for the software"};

Hipcmd_GetVersions::Hipcmd_GetVersions()
    : HarbixCommandInstance("list versions"),
      hipapp_version(results, "hipapp_version"),
      harbix_version(results, "harbix_version") {}

void Hipcmd_GetVersions::impl_exec(CommandResult& result) {
  result.set(doClientVersion(hipapp_version.value, harbix_version.value));
}

int Hipcmd_GetVersions::doClientVersion(std::string& app_version, std::string& tool_version) {
  tool_version = kToolVersion;
  app_version.clear();
  std::string text;
  // The first line that is not blank after trimming is the version. A missing file, or one with
  // blank lines only, leaves the text empty and leads to the fallback below, so this command has
  // no failing outcome.
  if (read_profile_file(text, kFactoryFolder, "firmware_revision")) {
    std::vector<std::string> lines;
    reader_lines(lines, text);
    for (const std::string& raw : lines) {
      std::string line = ascii_only(trim_string(raw));
      if (!line.empty()) {
        app_version = line;
        break;
      }
    }
  }
  if (app_version.empty()) app_version = kToolVersion;
  return kSuccess;
}

void Hipcmd_GetVersions::command_help(StringVector& lines) {
  command_help_page<Hipcmd_GetVersions>(lines, HELP);
}

void Hipcmd_GetVersions::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_GetVersions>(lines, "list versions");
}

// ---- internal messages ----

const CommandHelpText Hipcmd_InternalMessages::HELP = {
    "", "Extracts messages to be displayed by the HIP application.",
    "extract messages reported by the HIP process"};

Hipcmd_InternalMessages::Hipcmd_InternalMessages()
    : HarbixCommandInstance("internal messages"), notices(results, "_notices") {}

void Hipcmd_InternalMessages::impl_exec(CommandResult& result) { doClientNotices(result, notices.lines); }

void Hipcmd_InternalMessages::doClientNotices(CommandResult& result, StringVector& notices) {
  static const char kNoticePrefix[] = "notice.";
  notices.clear();
  std::string path;
  ctld_config_filename(path);
  // One hold of the lock for the read and the rewrite: a notice written by
  // another program in between is neither lost nor handed out twice.
  ScopedFileLock lock(path);
  ConfigUtils::ConfigMap values;
  // The lock is passed to the read and later to the write, so both work under this one hold. If it
  // was not obtained the file is not read at all.
  if (!lock.held() || !ConfigUtils::getConfig(lock, path, values, '=')) {
    result.set(kAppError);
    return;
  }
  StringVector texts;
  for (ConfigUtils::ConfigMap::iterator it = values.begin(); it != values.end();) {
    // The length is 7, the array size without its terminating zero. Matching entries leave the map
    // as they are collected, and erase returns the next position, so the loop must not advance a
    // second time.
    if (it->first.compare(0, sizeof kNoticePrefix - 1, kNoticePrefix) == 0) {
      texts.append(it->second);
      it = values.erase(it);
    } else {
      ++it;
    }
  }
  // With nothing to hand out the file is not rewritten.
  if (texts.is_empty()) {
    result.set(kSuccess);
    return;
  }
  // Handed out only once they are gone from the file.
  if (!ConfigUtils::writeConfig(lock, path, values, '=')) {
    result.set(kAppError, "could not remove the notices", "internal messages");
    return;
  }
  // Sorting puts equal texts next to each other, so comparing with the previous one is enough to
  // drop repeats: "b", "", "a", "a" becomes "", "a", "a", "b" and gives "a", "b". Empty notices
  // are removed from the file as well, just not reported.
  texts.sort_strings();
  for (int i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    if (i > 0 && texts[i] == texts[i - 1]) continue;
    notices.append(texts[i]);
  }
  result.set(kSuccess);
}

void Hipcmd_InternalMessages::command_help(StringVector& lines) {
  command_help_page<Hipcmd_InternalMessages>(lines, HELP);
}

// ---- internal execURI ----

const CommandHelpText Hipcmd_ExecURI::HELP = {
    " <URI>", "Executes the request from an incoming kvx- event.", "execute a kvx-hip URL"};

Hipcmd_ExecURI::Hipcmd_ExecURI(const char* positional)
    : HarbixCommandInstance("internal execURI"), uri(params, "URI", positional) {
  uri.hidden = true;
}

void Hipcmd_ExecURI::impl_exec(CommandResult& result) { cmdExecURI(result, auth.caller(), uri.c_str()); }

void Hipcmd_ExecURI::cmdExecURI(CommandResult& result, const CallerAuth& auth, const char* uri) {
  if (uri == nullptr || *uri == '\0') {
    result.set(kInvalidArgument);
    return;
  }
  // The check has to be made here because the bounce call below is not given the caller. It also
  // comes before parsing, so an unauthorized caller learns nothing about the URL.
  if (!HipControl::authHasRoot(auth)) {
    result.set(HARBIX_STATUS_AUTH_ERROR);
    return;
  }
  InvitationRequest request;
  int status = parse_invitation_url(request, uri);
  if (!status_is_success(status)) {
    result.set(status);
    return;
  }
  if (request.action == InvitationRequest::BOUNCE) {
    HipControl::wrapServiceBounce(result, "", false);
    return;
  }
  implActivate(result, auth, request);
}

void Hipcmd_ExecURI::implActivate(CommandResult& result, const CallerAuth& auth, const InvitationRequest& request) {
  // Already applied: a profile with the same server and code. The list is
  // read without rewriting any caption file.
  StringVector captions;
  StringVector folders;
  HipControl::read_profile_list(captions, folders);
  for (int i = 0; i < folders.size(); ++i) {
    std::string host;
    std::string port;
    // The host must be equal byte for byte, while the port is compared as a number: a stored
    // address without a port and a request without one both count as 8096.
    if (!read_orvex(host, port, folders[i]) || host != request.host) continue;
    int stored = 0;
    if (!port_number(stored, port) || stored != request.port) continue;
    std::string ip;
    std::string mask;
    std::string code;
    read_ostrel(ip, mask, code, folders[i]);
    // An absent code reads as empty, so a request without a code matches a profile that has none
    // stored. A match ends the command as a success with nothing written, which makes opening the
    // same link twice harmless.
    if (code != request.code) continue;
    result.set(kSuccess);
    return;
  }
  // The new profile is captioned with the server's host when the invitation carries no name.
  const std::string& caption = request.name.empty() ? request.host : request.name;
  ProfileInfo created;
  HipControl::cmdCreateProfile(created, result, auth, "", caption.c_str(), true, request.host.c_str(),
                               request.port, "", request.code.c_str(), true);
}

int parse_invitation_url(InvitationRequest& out, const char* uri) {
  out = InvitationRequest();
  if (uri == nullptr || *uri == '\0') return kInvalidArgument;
  ParseURI parsed;
  if (!parsed.doParse(uri, -1)) return kInvalidArgument;
  const int status = parse_invitation_url(out, parsed);
  // The second look works on the raw text and covers each pair in the query, so a repeated field
  // is checked in all its occurrences and not just in the one that was picked out. A bounce
  // carries no values and skips it.
  if (status == kSuccess && out.action == InvitationRequest::ACTIVATE &&
      invitation_value_with_control_byte(uri) != nullptr) {
    out = InvitationRequest();
    return kInvalidArgument;
  }
  return status;
}

const char* invitation_value_with_control_byte(const std::string& uri) {
  const size_t colon = uri.find(':');
  // The search for "?" starts at the scheme's colon; without a colon or a "?" there is no query to
  // check. In "x:/v1/activate?code=A%0AB#f" the "?" is at 14 and the "#" at 25, so the 10
  // characters "code=A%0AB" are examined.
  const size_t question = colon == std::string::npos ? colon : uri.find('?', colon);
  if (question == std::string::npos) return nullptr;
  const size_t hash = uri.find('#', question);
  StringVector pairs;
  split_string(pairs, uri.substr(question + 1, hash == std::string::npos ? hash : hash - question - 1), '&');
  std::string name, value, decoded;
  for (int i = 0; i < pairs.size(); ++i) {
    split_string_pair(name, value, pairs[i], '=');
    // The name is decoded before it is compared, so "c%6Fde" is recognized as "code". The
    // comparison is exact in letter case.
    percent_decode(decoded, name);
    for (const char* checked : {"host", "port", "code", "name"}) {
      if (decoded != checked) continue;
      std::string decodedValue;
      percent_decode(decodedValue, value);
      // The answer points to one of the literals in the list, so it stays valid after the return.
      // In the example above the decoded value contains byte 0x0A and the answer is "code".
      if (!config_value_is_clean(decodedValue)) return checked;
    }
  }
  return nullptr;
}

int parse_invitation_url(InvitationRequest& out, const ParseURI& parsed) {
  out = InvitationRequest();
  const StringVector& segments = parsed.path.segments;
  if (!parsed.authority.host.empty()) {
    // With a host present it must be the invitation host, and the first path segment selects the
    // action. Segments after that one are not looked at.
    if (parsed.authority.host != HARBIX_INVITATION_HOST || segments.is_empty()) return kInvalidArgument;
    if (segments[0] == "activate") {
      out.action = InvitationRequest::ACTIVATE;
    } else if (segments[0] == "bounce") {
      out.action = InvitationRequest::BOUNCE;
      // A bounce returns before the query is read, so its values stay at their defaults.
      return kSuccess;
    } else {
      return kInvalidArgument;
    }
  } else {
    // Without an authority: a single "/" right after the scheme's ":", then
    // "v1/activate". "x:///v1/activate" has an empty authority and a
    // relative path after it; "x:v1/activate" is relative.
    if (!parsed.path.absolute || segments.size() < 2 || segments[0] != "v1" || segments[1] != "activate") {
      return kInvalidArgument;
    }
    out.action = InvitationRequest::ACTIVATE;
  }
  // The port is collected as text so that port_number can tell a missing one, which becomes 8096,
  // from an invalid one, which refuses the whole URL.
  std::string port;
  parsed.query.findCasedValue(out.host, "host");
  parsed.query.findCasedValue(port, "port");
  parsed.query.findCasedValue(out.code, "code");
  parsed.query.findCasedValue(out.caption, "caption");
  parsed.query.findCasedValue(out.name, "name");
  // The values go into profile files: no control bytes, a real port.
  if (!config_value_is_clean(out.host) || !config_value_is_clean(out.code) ||
      !config_value_is_clean(out.name) || !port_number(out.port, port)) {
    out = InvitationRequest();
    return kInvalidArgument;
  }
  // Trimmed to the form in which the code is stored, so that the comparison in implActivate can be
  // a plain equality.
  string_trim(out.code);
  return kSuccess;
}

void Hipcmd_ExecURI::command_help(StringVector& lines) {
  command_help_page<Hipcmd_ExecURI>(lines, HELP, "");
}
