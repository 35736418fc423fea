// Fuzzes vornix's word "status": its reader of the working profile's
// "hipvars.txt" (written by kvx-hipd, or by any process that can write the
// profile folder) and the state it judges from it, together with the notices
// it hands out from brenlod.conf. The word runs in this process against a
// temporary installation folder with one active profile.
//
// The input: one flag byte, then brenlod.conf's text up to the byte 0xFF,
// then the text of hipvars.txt. Flag bits 0-1: hipvars.txt is a file, is
// missing, is a link to a file with that text, or is a FIFO; bit 2:
// brenlod.conf exists; bit 3: every "%T" in hipvars.txt becomes the current
// time in seconds, so that the edges of the time rules are reachable.
//
// Properties: the reader gives exactly the pairs a plain reading of the
// file gives; the exit status is the one the file's values call for under
// the rules of the word, read afresh here (a link, a FIFO or a missing file
// counts as no values); the notices printed are the sorted, distinct,
// non-empty values of brenlod.conf's "notice." keys, which are gone from
// the file afterwards while every other setting stays (or, when the other
// settings cannot be written back, none is handed out and the file stays).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ConfigControl.h"
#include "ConfigUtils.h"
#include "FuzzSupport.h"
#include "HipConfig.h"
#include "ProfileStore.h"
#include "ProfileUtils.h"
#include "ToolCommands.h"

namespace {

const char kSep = static_cast<char>(0xFF);

enum HipvarsKind { kFile = 0, kMissing = 1, kLink = 2, kFifo = 3 };

std::string g_profile;   // the profile folder, with a trailing "/"
std::string g_hipvars;   // its hipvars.txt
std::string g_linked;    // the file a link points to, outside the store
std::string g_settings;  // brenlod.conf

typedef std::vector<std::pair<std::string, std::string>> Pairs;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// hipvars.txt read plainly: lines of at most 7999 bytes (as fgets gives
// them, each ending at its first NUL), trimmed of white space, empty and
// "#" lines skipped, split at the first "=".
Pairs plain_pairs(const std::string& file) {
  const std::string text = file.substr(0, 1024 * 1024);
  Pairs pairs;
  for (std::string line : fuzzsupport::fgets_lines(text, 8000)) {
    while (!line.empty() && blank(line.back())) line.pop_back();
    while (!line.empty() && blank(line.front())) line.erase(0, 1);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      pairs.emplace_back(line, std::string());
    } else {
      pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return pairs;
}

// The first pair of a key.
bool lookup(const Pairs& pairs, const std::string& key, std::string& value) {
  for (const auto& pair : pairs) {
    if (pair.first == key) {
      value = pair.second;
      return true;
    }
  }
  value.clear();
  return false;
}

// The leading decimal digits of a text as a number, held at LLONG_MAX when
// larger; 0 without digits.
__int128 leading_number(const std::string& text) {
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = std::min<__int128>(value * 10 + (c - '0'), LLONG_MAX);
  }
  return value;
}

// The whole text as a signed decimal number (white space before it and a
// sign allowed, nothing after it, within 64 bits).
bool whole_number(const std::string& text, long long& out) {
  if (text.find('\0') != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  out = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  const char* p = text.c_str();
  while (blank(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  return *p >= '0' && *p <= '9';
}

// The exit status the rules give for these pairs at the time now.
int expected_status(const Pairs& pairs, long long now) {
  std::string text;
  lookup(pairs, "uptime.now", text);
  const __int128 published = leading_number(text);
  lookup(pairs, "uptime.started", text);
  const __int128 started = leading_number(text);
  if (static_cast<__int128>(now) - published > 5) return kExitStatusStale;
  if (published - started < 5 || !lookup(pairs, "hipd_state", text)) return kExitStatusYoung;
  long long count = 0;
  lookup(pairs, "peers.count", text);
  const bool peers = whole_number(text, count) && count > 0;
  lookup(pairs, "orvex.up", text);
  if (text == "true") return peers ? kExitStatusUpPeers : kExitStatusUpNoPeers;
  return peers ? kExitStatusDownPeers : kExitStatusDownNoPeers;
}

std::string replace_time(const std::string& text, long long now) {
  std::string out;
  const std::string stamp = std::to_string(now);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "%T") == 0) {
      out += stamp;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void place_hipvars(HipvarsKind kind, const std::string& text) {
  unlink(g_hipvars.c_str());
  switch (kind) {
    case kFile:
      FUZZ_CHECK(fuzzsupport::write_file(g_hipvars, text));
      break;
    case kMissing:
      break;
    case kLink:
      FUZZ_CHECK(fuzzsupport::write_file(g_linked, text));
      FUZZ_CHECK(symlink(g_linked.c_str(), g_hipvars.c_str()) == 0);
      break;
    case kFifo:
      FUZZ_CHECK(mkfifo(g_hipvars.c_str(), 0600) == 0);
      break;
  }
}

// Runs the word with standard output caught: its exit status and output.
int run_status(std::string& out) {
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int caught = memfd_create("toolstatus-out", MFD_CLOEXEC);
  FUZZ_CHECK(saved >= 0 && caught >= 0);
  FUZZ_CHECK(dup2(caught, STDOUT_FILENO) == STDOUT_FILENO);
  const char* argv[] = {"vornix", "status", nullptr};
  const int status = cmdGetDaemonStatus(2, argv);
  fflush(stdout);
  FUZZ_CHECK(dup2(saved, STDOUT_FILENO) == STDOUT_FILENO);
  close(saved);
  out.clear();
  char buf[4096];
  ssize_t n;
  FUZZ_CHECK(lseek(caught, 0, SEEK_SET) == 0);
  while ((n = read(caught, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(caught);
  return status;
}

bool read_settings(ConfigUtils::ConfigMap& values) {
  values.clear();
  struct stat st;
  if (stat(g_settings.c_str(), &st) != 0) return false;
  return ConfigUtils::getConfig(g_settings, values, '=');
}

// Whether the settings writer takes these settings in place of a file
// holding text.
bool writable(const std::string& text, const ConfigUtils::ConfigMap& values) {
  const std::string scratch = fuzzsupport::install_folder() + "tmp/settings-scratch.conf";
  FUZZ_CHECK(fuzzsupport::write_file(scratch, text));
  const bool ok = ConfigUtils::writeConfig(scratch, values, '=');
  unlink(scratch.c_str());
  return ok;
}

bool is_notice(const std::string& key) { return key.compare(0, 7, "notice.") == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& folder = fuzzsupport::install_folder();
  fuzzsupport::quiet_logging();
  g_profile = folder + "Profiles/profile-1/";
  g_hipvars = g_profile + "hipvars.txt";
  g_linked = folder + "tmp/hipvars-elsewhere.txt";
  ctld_config_filename(g_settings);
  FUZZ_CHECK(mkdir(g_profile.c_str(), 0755) == 0);
  FUZZ_CHECK(ProfileUtils::write_dot_current("profile-1"));
  // The tool works in the profile's folder; libFuzzer needs its own.
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  select_profile_directory(nullptr);
  FUZZ_CHECK(working_profile() == "profile-1");
  FUZZ_CHECK(here >= 0 && fchdir(here) == 0);
  close(here);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  fuzzsupport::InputReader in(data, size);
  const uint8_t flags = in.byte();
  const std::string settings = in.text(kSep);
  std::string hipvars = in.rest();
  const HipvarsKind kind = static_cast<HipvarsKind>(flags & 3);
  const bool haveSettings = (flags & 4) != 0;

  const long long before = static_cast<long long>(time(nullptr));
  if ((flags & 8) != 0) hipvars = replace_time(hipvars, before);
  place_hipvars(kind, hipvars);
  unlink(g_settings.c_str());
  if (haveSettings) FUZZ_CHECK(fuzzsupport::write_file(g_settings, settings));

  // The reader on its own.
  const Pairs pairs = kind == kFile ? plain_pairs(hipvars) : Pairs();
  URI::QueryString vars;
  vars.names.append("left over");
  vars.values.append("from before");
  HipConfig::load_hipvars(vars);
  FUZZ_CHECK(vars.names.size() == static_cast<int>(pairs.size()) && vars.values.size() == vars.names.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    FUZZ_CHECK(vars.names[static_cast<int>(i)] == pairs[i].first);
    FUZZ_CHECK(vars.values[static_cast<int>(i)] == pairs[i].second);
  }

  ConfigUtils::ConfigMap settingsBefore;
  const bool settingsRead = read_settings(settingsBefore);
  std::string out;
  const int status = run_status(out);
  const long long after = static_cast<long long>(time(nullptr));

  FUZZ_CHECK(status == kExitStatusStale || (status >= kExitStatusYoung && status <= kExitStatusDownNoPeers));
  if (before == after) FUZZ_CHECK(status == expected_status(pairs, before));
  if (kind != kFile) FUZZ_CHECK(status == kExitStatusStale);

  // The notices: handed out once, in byte order, without repeats or empties.
  std::vector<std::string> notices;
  ConfigUtils::ConfigMap kept;
  bool noticeKeys = false;
  for (const auto& entry : settingsBefore) {
    if (!is_notice(entry.first)) {
      kept.insert(entry);
    } else {
      noticeKeys = true;
      if (!entry.second.empty()) notices.push_back(entry.second);
    }
  }
  std::sort(notices.begin(), notices.end());
  notices.erase(std::unique(notices.begin(), notices.end()), notices.end());
  std::string printed;
  for (const std::string& notice : notices) printed += notice + "\n";
  ConfigUtils::ConfigMap settingsAfter;
  FUZZ_CHECK(read_settings(settingsAfter) == settingsRead);
  if (noticeKeys && !writable(settings, kept)) {
    // The other settings cannot be written back (a value the writer
    // refuses): the notices stay in the file and none is handed out.
    FUZZ_CHECK(out.empty());
    FUZZ_CHECK(settingsAfter == settingsBefore);
  } else {
    FUZZ_CHECK(out == printed);
    FUZZ_CHECK(settingsAfter == kept);
    if (!printed.empty()) {
      std::string again;
      run_status(again);
      FUZZ_CHECK(again.empty());
    }
  }
  unlink(g_linked.c_str());
  fuzzsupport::drain_logging();
  return 0;
}
