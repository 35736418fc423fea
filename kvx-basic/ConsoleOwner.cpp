// Console owner through systemd-logind, or through the owner of a file.
#include "ConsoleOwner.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Takes a string that libsystemd allocated into out and frees it.
void take_sd_string(std::string& out, char* s) {
  out.clear();
  if (s == nullptr) return;
  out = s;
  free(s);
}

}  // namespace

ConsoleOwner::~ConsoleOwner() {}

int path_owner_uid(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return static_cast<int>(st.st_uid);
}

int logind_console_owner(ConsoleSession* session) {
  ConsoleSession found;
  char* sessionId = nullptr;
  uid_t uid = 0;
  int rc = sd_seat_get_active("seat0", &sessionId, &uid);
  if (rc < 0) {
    free(sessionId);
    // No seat or no active session on a systemd host means nobody is at the
    // console; without systemd (or on any other error) nobody can tell.
    bool nobody = (rc == -ENXIO || rc == -ENODATA || rc == -ENOENT) && sd_booted() > 0;
    found.uid = nobody ? 0 : -1;
    if (session != nullptr) *session = found;
    return found.uid;
  }
  std::string sessionClass;
  char* text = nullptr;
  if (sessionId != nullptr && sd_session_get_class(sessionId, &text) >= 0) take_sd_string(sessionClass, text);
  text = nullptr;
  if (sessionId != nullptr && sd_session_get_type(sessionId, &text) >= 0) take_sd_string(found.type, text);
  text = nullptr;
  if (sessionId != nullptr && sd_session_get_display(sessionId, &text) >= 0) take_sd_string(found.display, text);
  free(sessionId);

  bool graphical = found.type == "x11" || found.type == "wayland" || found.type == "mir";
  if (sessionClass == "greeter" || !graphical) {
    found.uid = 0;
  } else {
    found.uid = static_cast<int>(uid);
  }
  if (session != nullptr) *session = found;
  return found.uid;
}

int SystemConsoleOwner::owner(ConsoleSession* session) {
  const char* path = secure_getenv("KVX_CONSOLE_PATH");
  if (path != nullptr && path[0] != '\0') {
    int uid = path_owner_uid(path);
    if (session != nullptr) {
      *session = ConsoleSession();
      session->uid = uid;
    }
    return uid;
  }
  return logind_console_owner(session);
}

ConsoleOwner& system_console_owner() {
  static SystemConsoleOwner* const instance = new SystemConsoleOwner();
  return *instance;
}
