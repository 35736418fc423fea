// Catching what a process sends to the system log: the sending code runs in
// a forked child whose private /dev (a new mount namespace, as root) holds a
// datagram socket of its own at /dev/log, so nothing reaches the machine's
// log and the test sees each datagram as syslog(3) wrote it ("<pri>" first).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <syslog.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BasicLog.h"

namespace testsupport {

// The priority each level must reach the system log with, so that a filter
// by priority (journalctl -p warning) sees what it should.
struct LevelPriority {
  kvx_loglevel level;
  int priority;
};
inline const LevelPriority kLevelPriorities[] = {
    {KVX_LOGLEVEL_TRACE, LOG_DEBUG},   {KVX_LOGLEVEL_DEBUG, LOG_DEBUG},  {KVX_LOGLEVEL_INFO, LOG_INFO},
    {KVX_LOGLEVEL_NOTICE, LOG_NOTICE}, {KVX_LOGLEVEL_WARN, LOG_WARNING}, {KVX_LOGLEVEL_ERROR, LOG_ERR},
    {KVX_LOGLEVEL_FATAL, LOG_CRIT},
};

// What captureSyslog gives back.
struct SyslogCapture {
  bool skipped = false;  // no private mount namespace here
  pid_t child = 0;       // the sender's process ID (it appears as "[pid]")
  std::vector<std::string> lines;  // one per datagram, in arrival order
};

// Runs send in a child and collects up to expected datagrams (waiting up to
// 5 s for each), then up to 200 ms for any more than that, so that an extra
// datagram shows up in lines too.
inline SyslogCapture captureSyslog(const std::function<void()>& send, size_t expected) {
  SyslogCapture out;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return out;
  pid_t pid = fork();
  if (pid < 0) return out;
  if (pid == 0) {
    close(pipeFds[0]);
    std::string report;
    int sock = -1;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      report = "skip";
    } else {
      sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      strcpy(addr.sun_path, "/dev/log");
      if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) report = "skip";
    }
    if (report.empty()) {
      send();
      for (size_t i = 0; i <= expected; ++i) {
        pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, i < expected ? 5000 : 200) != 1) break;
        char buf[2048];
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) break;
        report.append(buf, static_cast<size_t>(n));
        report += '\n';
      }
    }
    if (write(pipeFds[1], report.data(), report.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  out.child = pid;
  if (report == "skip") {
    out.skipped = true;
    return out;
  }
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) out.lines.push_back(line);
  return out;
}

}  // namespace testsupport
