// Which desktop platform the Qt layer starts on. The session's environment
// (as brenlod's launcher builds it, or as the desktop gives it) may name a
// Wayland compositor (WAYLAND_DISPLAY), an X display (DISPLAY) or both.
// Wayland is preferred when its compositor answers in time; otherwise the X
// display (XWayland or a plain X server) is used; with neither there is
// nothing to show the status icon on, and the application says so and ends
// with an error status instead of letting the toolkit abort.
//
// Plain POSIX, no toolkit: the choice is made before the toolkit starts.
#pragma once

#include <functional>
#include <string>

struct DesktopPlatformChoice {
  // For QT_QPA_PLATFORM: the platforms to try in order ("wayland;xcb",
  // "xcb", "wayland"); empty when the user chose one (QT_QPA_PLATFORM is
  // set) or when there is none (failure says why).
  std::string platforms;
  // Why the session's Wayland compositor is passed over for X; empty when
  // it is not.
  std::string fallbackNote;
  // Why no platform can be tried; empty when one can.
  std::string failure;
};

// Looks up an environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The choice for the environment that lookup gives.
DesktopPlatformChoice choose_desktop_platform(const EnvironmentLookup& lookup);

// The path of the Wayland compositor socket that WAYLAND_DISPLAY names (an
// absolute path, or a name in XDG_RUNTIME_DIR); empty when it cannot be
// formed.
std::string wayland_socket_path(const EnvironmentLookup& lookup);

// How long the session's compositor has to answer before X is used: the
// toolkit would wait for it without end.
constexpr int kWaylandAnswerMs = 3000;

// Whether a compositor answers on the socket at path within answerMs: it
// accepts the connection and answers a first request (a round trip of the
// Wayland protocol). error receives the reason when not.
bool wayland_compositor_reachable(const std::string& path, std::string& error, int answerMs = kWaylandAnswerMs);
