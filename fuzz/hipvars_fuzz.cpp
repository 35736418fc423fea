// Fuzzes the reader of "hipvars.txt", the state file that the HIP daemon
// publishes in the active profile's folder and "service status" reads (any
// local process running as the daemon's user could write it). The input is
// the file's content; the harness's own process stands in for the running
// kvx-hipd, so "service status" reads the file on every input.
//
// Properties: the reader gives unique, non-empty, trimmed keys and as many
// values, with or without a comment byte. "service status" answers success
// or "application error", never claims the links are up while the daemon
// is not running, and gives the answer that the file's values call for.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ChildControl.h"
#include "CommandCore.h"
#include "FuzzSupport.h"
#include "ProfileUtils.h"
#include "ServiceControl.h"
#include "TimeUtils.h"

namespace {

// Gives this process's own name, so the harness counts as the running kvx-hipd.
class SelfAsService : public ProcessControlInterface {
 public:
  explicit SelfAsService(const std::string& name) : m_name(name) {}
  bool is_process_running(int& pid) override {
    pid = getpid();
    return true;
  }
  bool start_process(int& pid) override { return is_process_running(pid); }
  bool stop_process() override { return false; }
  void process_name(std::string& out) const override { out = m_name; }
  bool bounce_process(int& pid, bool) override { return is_process_running(pid); }
  bool running_child(int& pid, int& uid) override {
    pid = 0;
    uid = -1;
    return false;
  }

 private:
  std::string m_name;
};

std::string own_name() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path.substr(path.rfind('/') + 1);
}

bool trimmed(const std::string& text) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; };
  return text.empty() || (!blank(text.front()) && !blank(text.back()));
}

void check_reader(const std::string& path, char comment) {
  ConfigUtils::KeyValueConfig vars;
  FUZZ_CHECK(vars.fromFile(path, '=', comment));
  FUZZ_CHECK(vars.keys.size() == vars.values.size());
  FUZZ_CHECK(vars.keys.size() <= ConfigUtils::KeyValueConfig::MAX_LINES);
  for (int i = 0; i < vars.keys.size(); ++i) {
    const std::string& key = vars.keys[i];
    FUZZ_CHECK(!key.empty() && trimmed(key) && trimmed(vars.values[i]));
    FUZZ_CHECK(key.find('=') == std::string::npos);
    FUZZ_CHECK(vars.find(key) == i);
    if (comment != 0) FUZZ_CHECK(vars.values[i].find(comment) == std::string::npos);
  }
}

// The leading decimal number of a text, as strtoll reads it (clamped).
long long leading(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }

// What "service status" should answer for these values at the time now:
// 0 application error, else bit 1 running, 2 orvex, 4 tunnel (plus 8).
int expected_status(const ConfigUtils::KeyValueConfig& vars, long long now) {
  int nowAt = vars.find("uptime.now");
  int startedAt = vars.find("uptime.started");
  if (nowAt < 0 || startedAt < 0) return 0;
  const __int128 published = leading(vars.values[nowAt]);
  const __int128 started = leading(vars.values[startedAt]);
  if (static_cast<__int128>(now) - published >= 6) return 8;
  int answer = 8 | 1;
  if (published - started >= 5 && vars.find("hipd_state") >= 0) {
    int peersAt = vars.find("peers.count");
    if (peersAt >= 0 && leading(vars.values[peersAt]) > 0) answer |= 4;
    int orvexAt = vars.find("orvex.up");
    if (orvexAt >= 0 && vars.values[orvexAt] == "true") answer |= 2;
  }
  return answer;
}

std::string g_hipvars;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& folder = fuzzsupport::install_folder();
  fuzzsupport::quiet_logging();
  mkdir((folder + "Profiles/profile-1").c_str(), 0755);
  FUZZ_CHECK(ProfileUtils::write_dot_current("profile-1"));
  FUZZ_CHECK(ProfileUtils::file_in_current(g_hipvars, "hipvars.txt"));
  HipControl::setServiceControlParent(new SelfAsService(own_name()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  FUZZ_CHECK(fuzzsupport::write_file(g_hipvars, std::string(reinterpret_cast<const char*>(data), size)));
  check_reader(g_hipvars, 0);
  check_reader(g_hipvars, '#');

  ConfigUtils::KeyValueConfig vars;
  FUZZ_CHECK(vars.fromFile(g_hipvars, '=', 0));
  const long long before = current_time_usec1970() / 1000000;
  Hipcmd_ShowStatus status;
  status.impl_exec(status.status.result);
  const long long after = current_time_usec1970() / 1000000;

  const int code = status.status.result.status;
  FUZZ_CHECK(code == HARBIX_STATUS_SUCCESS || code == HARBIX_STATUS_APPLICATION_ERROR);
  FUZZ_CHECK(!status.orvex.value || status.running.value);
  FUZZ_CHECK(!status.tunnel.value || status.running.value);
  if (before == after) {
    const int expected = expected_status(vars, before);
    if (expected == 0) {
      FUZZ_CHECK(code == HARBIX_STATUS_APPLICATION_ERROR);
    } else {
      FUZZ_CHECK(code == HARBIX_STATUS_SUCCESS);
      FUZZ_CHECK(status.running.value == ((expected & 1) != 0));
      FUZZ_CHECK(status.orvex.value == ((expected & 2) != 0));
      FUZZ_CHECK(status.tunnel.value == ((expected & 4) != 0));
    }
  }

  StringVector lines;
  StringVectorValueBinder text(&lines);
  status.render_response(text);
  FUZZ_CHECK(lines.size() == (code == HARBIX_STATUS_SUCCESS ? 3 : 2));
  fuzzsupport::drain_logging();
  return 0;
}
