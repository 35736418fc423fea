// The desktop platform for the Qt layer: Wayland when its compositor
// answers, else X, else a reason.
#include "DesktopPlatform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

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
  return runtime + (runtime.back() == '/' ? "" : "/") + display;
}

bool wayland_compositor_reachable(const std::string& path, std::string& error) {
  error.clear();
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "no usable socket path";
    return false;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) error = strerror(errno);
  close(fd);
  return rc == 0;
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
    if (path.empty()) {
      waylandProblem = "the Wayland display " + waylandDisplay + " has no run-time folder (XDG_RUNTIME_DIR)";
    } else if (!wayland_compositor_reachable(path, error)) {
      waylandProblem = "the Wayland compositor at " + path + " cannot be reached: " + error;
    } else {
      choice.platforms = "wayland";
    }
  }
  if (!xDisplay.empty()) {
    choice.platforms += choice.platforms.empty() ? "xcb" : ";xcb";
    if (!waylandProblem.empty()) choice.fallbackNote = waylandProblem + "; using the X display " + xDisplay;
  }
  if (choice.platforms.empty()) {
    choice.failure = waylandProblem.empty() ? "no display to show the status icon on: neither WAYLAND_DISPLAY nor DISPLAY is set"
                                            : "no display to show the status icon on: " + waylandProblem +
                                                  ", and DISPLAY is not set";
  }
  return choice;
}
