// The desktop platform for the Qt layer: Wayland when its compositor
// answers, else X, else a reason.
#include "DesktopPlatform.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "TimeUtils.h"

namespace {

// Makes an unset variable and one set to nothing look the same, so the callers need only test for
// empty.
std::string value_of(const EnvironmentLookup& lookup, const char* name) {
  const char* value = lookup(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string wayland_socket_path(const EnvironmentLookup& lookup) {
  const std::string display = value_of(lookup, "WAYLAND_DISPLAY");
  if (display.empty()) return std::string();
  if (display[0] == '/') return display;
  const std::string runtime = value_of(lookup, "XDG_RUNTIME_DIR");
  if (runtime.empty()) return std::string();
  // With XDG_RUNTIME_DIR=/run/user/1000 and WAYLAND_DISPLAY=wayland-0 this gives
  // /run/user/1000/wayland-0; a slash already at the end of the folder is not doubled.
  return runtime + (runtime.back() == '/' ? "" : "/") + display;
}

bool wayland_compositor_reachable(const std::string& path, std::string& error, int answerMs) {
  error.clear();
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  // A path as long as sun_path is refused too, because the zeroed buffer must keep one byte as the
  // terminator: with Linux's 108 bytes the longest path is 107.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "no usable socket path";
    return false;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking: a compositor whose listen queue is full would hold a
  // blocking connect.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // For a non-blocking Unix socket, EAGAIN from connect means the listen queue is full, which
    // strerror would describe misleadingly.
    error = errno == EAGAIN ? "it takes no more connections" : strerror(errno);
    close(fd);
    return false;
  }
  // wl_display.sync (object 1, opcode 0, new callback 2): a compositor that
  // works answers with the callback's done event at once.
  const uint32_t sync[3] = {1, (12u << 16) | 0u, 2};
  // The request is 12 bytes, the size its second word carries in the upper 16 bits. MSG_NOSIGNAL
  // turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
  if (send(fd, sync, sizeof sync, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof sync)) {
    error = errno == EPIPE || errno == ECONNRESET ? "it closed the connection" : strerror(errno);
    close(fd);
    return false;
  }
  // In microseconds: the default 3000 ms becomes 3,000,000. A fixed deadline keeps interrupted
  // waits from extending the total.
  const long long deadline = get_monotonic_time() + static_cast<long long>(answerMs) * 1000;
  bool answered = false;
  for (;;) {
    const long long left = deadline - get_monotonic_time();
    if (left <= 0) {
      error = "no answer within " + std::to_string(answerMs) + " ms";
      break;
    }
    pollfd p = {fd, POLLIN, 0};
    // Rounded up to whole milliseconds: with 1 microsecond left, (1 + 999) / 1000 waits 1 ms,
    // where plain division would give 0 and make the loop spin until the deadline.
    int ready = poll(&p, 1, static_cast<int>((left + 999) / 1000));
    if (ready < 0 && errno != EINTR) {
      error = strerror(errno);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (ready <= 0) continue;
    char reply[64];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    // The bytes are not parsed; whatever arrives counts as an answer.
    if (n > 0) {
      answered = true;
      break;
    }
    // The order matters: recv does not set errno when it returns 0, so errno is consulted only for
    // a negative result.
    if (n == 0 || errno == ECONNRESET) {
      error = "it closed the connection";
      break;
    }
    if (errno != EINTR && errno != EAGAIN) {
      error = strerror(errno);
      break;
    }
  }
  close(fd);
  return answered;
}

DesktopPlatformChoice choose_desktop_platform(const EnvironmentLookup& lookup) {
  DesktopPlatformChoice choice;
  // The user's own choice stands; the toolkit's failure is then caught
  // like any other.
  if (!value_of(lookup, "QT_QPA_PLATFORM").empty()) return choice;

  const std::string waylandDisplay = value_of(lookup, "WAYLAND_DISPLAY");
  const std::string xDisplay = value_of(lookup, "DISPLAY");
  std::string waylandProblem;
  if (!waylandDisplay.empty()) {
    const std::string path = wayland_socket_path(lookup);
    std::string error;
    // The display name is not empty here, so an empty path can only mean a relative name without
    // XDG_RUNTIME_DIR, as the message says.
    if (path.empty()) {
      waylandProblem = "the Wayland display " + waylandDisplay + " has no run-time folder (XDG_RUNTIME_DIR)";
    } else if (!wayland_compositor_reachable(path, error)) {
      waylandProblem = "the Wayland compositor at " + path + " cannot be reached: " + error;
    } else {
      choice.platforms = "wayland";
    }
  }
  if (!xDisplay.empty()) {
    // Appended after Wayland so that it is tried second: both usable gives "wayland;xcb", X alone
    // gives "xcb".
    choice.platforms += choice.platforms.empty() ? "xcb" : ";xcb";
    if (!waylandProblem.empty()) choice.fallbackNote = waylandProblem + "; using the X display " + xDisplay;
  }
  // Reached with nothing chosen only when DISPLAY is empty, so both messages can say that it is
  // not set.
  if (choice.platforms.empty()) {
    choice.failure = waylandProblem.empty() ? "no display to show the status icon on: neither WAYLAND_DISPLAY nor DISPLAY is set"
                                            : "no display to show the status icon on: " + waylandProblem +
                                                  ", and DISPLAY is not set";
  }
  return choice;
}
