// A /dev/log of a program's own, for tests and benchmarks that watch what a
// program sends to the system log (or what it does without one) while
// nothing reaches the machine's log. Header-only; used in a forked child
// before exec, as root.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>

namespace testsupport {

// In a mount namespace of the calling process's own, /dev becomes the
// machine's /dev seen through an overlay kept on a tmpfs at scratch (an
// empty folder), and its "log" the datagram socket bound at socketPath, or
// none at all when socketPath is empty. The machine's /dev is not changed.
// False when a step failed (not root, no overlay).
inline bool use_private_dev_log(const std::string& scratch, const std::string& socketPath) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) return false;
  const std::string upper = scratch + "/upper";
  const std::string work = scratch + "/work";
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0700) != 0) return false;
  const std::string options = "lowerdir=/dev,upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", "/dev", "overlay", 0, options.c_str()) != 0) return false;
  unlink("/dev/log");  // the machine's, when it has one: hidden here only
  if (socketPath.empty()) return true;
  const int fd = open("/dev/log", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return mount(socketPath.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace testsupport
