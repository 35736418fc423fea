// Who sits at the graphical console: the user the menu-bar application is
// started for (and checks itself for at start-up), and the user "*" stands
// for as the HIP daemon's run-as user. Shared by brenlod and the application.
//
// The system answer comes from systemd-logind: the active session of
// "seat0". A greeter (login screen) session and a session without a display
// (a text console) count as nobody. When the environment variable
// KVX_CONSOLE_PATH is set and not empty, the file owner of that path is the
// answer instead, so tests can simulate logins by changing a file's owner.
#pragma once

#include <string>

// The console's active session as far as it is known. In path mode only
// uid is known.
struct ConsoleSession {
  int uid = -1;         // as ConsoleOwner::owner() answers
  std::string type;     // logind session type ("x11", "wayland", ...) or empty
  std::string display;  // the session's X11 display (":0"), empty when none
};

// The console-owner layer. Fakes for tests derive from it.
class ConsoleOwner {
 public:
  virtual ~ConsoleOwner();
  // The user ID at the graphical console: 0 for nobody or the login screen,
  // -1 when it cannot be told. When session is given it receives the same
  // uid and what is known of the session.
  virtual int owner(ConsoleSession* session) = 0;
};

// The Linux implementation: logind, or the owner of KVX_CONSOLE_PATH (read
// with secure_getenv on each call).
class SystemConsoleOwner : public ConsoleOwner {
 public:
  int owner(ConsoleSession* session) override;
};

// The process-wide system console owner (never destroyed).
ConsoleOwner& system_console_owner();

// The file owner's user ID of path (following links, as stat does); -1 when
// it cannot be read or path is missing or empty.
int path_owner_uid(const char* path);

// The logind answer alone (no KVX_CONSOLE_PATH): as ConsoleOwner::owner.
int logind_console_owner(ConsoleSession* session);
