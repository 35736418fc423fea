// KorvaneNetworksHIP: the menu-bar application of the console user, on a
// Qt 6 desktop. brenlod starts it for the user at the console; the desktop
// starts it with an invitation URL (its .desktop file registers the
// "kvxhip" scheme), and a start with a URL while an instance runs hands the
// URL to that instance and ends with status 0.
//
// The main function chooses the desktop platform (Wayland, else X, else it
// ends with a reason and status 1; DesktopPlatform.h), makes the ports (the
// command connection first, then the notification connection), the Qt
// desktop layer and the core, runs the core's launch checks, takes
// invitation URLs on the hand-over socket, and runs the Qt event loop as
// the core's main queue until the core, SIGTERM or SIGINT ends it.
#include <clocale>

#include <QApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AppSystem.h"
#include "DesktopPlatform.h"
#include "QtAppUI.h"
#include "QtDispatcher.h"
#include "TimeUtils.h"
#include "UrlHandover.h"

namespace {

// How often a start with a URL looks for the hand-over socket of an
// instance that is still starting.
constexpr useconds_t kHandoverRetryUs = 100 * 1000;

// The preferences of the user the process runs as when they are read (after
// the launch checks may have changed it).
class UserPreferences : public Preferences {
 public:
  bool value(const std::string& key, std::string& out) override {
    return IniPreferences(IniPreferences::files_for_user(geteuid())).value(key, out);
  }
};

// While the toolkit starts: a platform that cannot be initialized ends the
// process with a reason and status 1 instead of the toolkit's abort.
QtMessageHandler g_toolkitHandler = nullptr;
void platform_start_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    fprintf(stderr, "KorvaneNetworksHIP: the desktop could not be used (platform %s): %s\n",
            qgetenv("QT_QPA_PLATFORM").constData(), message.toLocal8Bit().constData());
    _exit(1);
  }
  if (g_toolkitHandler != nullptr) {
    g_toolkitHandler(type, context, message);
  } else {
    fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
  }
}

std::string lock_path_of(uid_t uid) {
  LinuxAppSystem system;
  return system.lockFolder(uid) + "hip-" + std::to_string(static_cast<unsigned long>(uid)) + ".lock";
}

// Hands url to the running instance. True when the process is done (the URL
// went over, or could not and that was reported); false when there is no
// instance and this process is to become it.
bool hand_over(const std::string& url, int& status) {
  const uid_t uid = geteuid();
  const std::string path = handover_socket_path(uid);
  const long long deadline = get_monotonic_time() + static_cast<long long>(kHandoverClientWaitMs) * 1000;
  for (;;) {
    std::string error;
    HandoverResult result = handover_send(path, url, error);
    if (result == HandoverResult::Delivered) {
      status = 0;
      return true;
    }
    if (result == HandoverResult::Failed) {
      fprintf(stderr, "KorvaneNetworksHIP: could not hand the URL to the running instance: %s\n", error.c_str());
      status = 1;
      return true;
    }
    // No listener: an instance that holds the lock is still starting.
    if (get_monotonic_time() >= deadline || !instance_lock_held(lock_path_of(uid))) return false;
    usleep(kHandoverRetryUs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string url;
  const bool haveUrl = url_argument(args, url);
  if (haveUrl) {
    int status = 0;
    if (hand_over(url, status)) return status;
  }

  // The desktop platform, chosen before the toolkit starts (which would
  // abort without one): the session's Wayland compositor when it answers,
  // else its X display.
  const DesktopPlatformChoice desktop = choose_desktop_platform([](const char* name) { return getenv(name); });
  if (!desktop.failure.empty()) {
    fprintf(stderr, "KorvaneNetworksHIP: %s\n", desktop.failure.c_str());
    return 1;
  }
  if (!desktop.platforms.empty()) setenv("QT_QPA_PLATFORM", desktop.platforms.c_str(), 1);

  // SIGTERM (how brenlod stops the application) and SIGINT end the event
  // loop, so the core terminates normally. Blocked before any thread starts,
  // read from a descriptor in the loop.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  const int endingFd = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);

  g_toolkitHandler = qInstallMessageHandler(platform_start_handler);
  QApplication qapp(argc, argv);
  qInstallMessageHandler(g_toolkitHandler);
  // Qt sets the user's locale; numbers in texts for the daemon keep a point.
  setlocale(LC_NUMERIC, "C");
  QApplication::setOrganizationName(QStringLiteral("KorvaneNetworks"));
  QApplication::setApplicationName(QStringLiteral("KorvaneNetworksHIP"));
  QGuiApplication::setDesktopFileName(QStringLiteral("KorvaneNetworksHIP"));
  // Only the status item stays when every window is closed.
  QApplication::setQuitOnLastWindowClosed(false);

  CtldCommandPort commands;
  HipdUserNotificationPort notices;
  AppRightsPort rights;
  QtAppUI ui;
  QtDispatcher dispatch;
  // A command waits for brenlod (up to its reply limit) off the GUI thread.
  commands.setCallRunner([&dispatch](const std::function<void()>& call) { dispatch.runWhileHandlingEvents(call); });
  StoreProfileFiles files;
  UserPreferences prefs;
  LinuxAppSystem system;
  AppDelegate app(AppPorts{commands, notices, rights, ui, dispatch, files, prefs, system});
  ui.connectTo(app);
  if (!desktop.fallbackNote.empty()) app.context().log(desktop.fallbackNote);

  // Before the event loop runs (an alert of the launch checks), a signal
  // ends the process at once: there is nothing to finish yet.
  bool looping = false;
  std::unique_ptr<QSocketNotifier> signalWatch;
  if (endingFd >= 0) {
    signalWatch.reset(new QSocketNotifier(endingFd, QSocketNotifier::Read));
    QObject::connect(signalWatch.get(), &QSocketNotifier::activated, [endingFd, &looping] {
      struct signalfd_siginfo info;
      while (read(endingFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      if (!looping) _exit(0);
      QCoreApplication::quit();
    });
  }

  if (!app.applicationWillFinishLaunching(args)) return 0;

  // Invitation URLs from later starts, once this instance holds the lock.
  HandoverServer handover;
  std::unique_ptr<QSocketNotifier> handoverWatch;
  const std::string handoverPath = handover_socket_path(geteuid());
  std::string error;
  if (handoverPath.empty()) {
    app.context().log("no private run-time folder: invitation URLs of later starts are not taken");
  } else if (!handover.listen(handoverPath, error)) {
    app.context().log("invitation URLs of later starts are not taken: " + error);
  } else {
    handoverWatch.reset(new QSocketNotifier(handover.fd(), QSocketNotifier::Read));
    QObject::connect(handoverWatch.get(), &QSocketNotifier::activated, [&] {
      handover.takeWaiting([&](const char* url) { app.onEventURL(url); },
                           [&](long long uid) {
                             app.context().log("refused an invitation URL handed over by user " + std::to_string(uid));
                           });
    });
  }

  QObject::connect(&qapp, &QCoreApplication::aboutToQuit, [&] {
    handoverWatch.reset();
    handover.close();
    app.applicationWillTerminate();
  });

  app.applicationDidFinishLaunching();
  // A URL this instance was started with is handled once it runs.
  if (haveUrl) dispatch.postMain([&app, url] { app.onEventURL(url.c_str()); });

  looping = true;
  QApplication::exec();
  dispatch.stopBackground();
  signalWatch.reset();
  if (endingFd >= 0) close(endingFd);
  return 0;
}
