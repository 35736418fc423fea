// The application's session with brenlod: the desktop platform it starts
// on, and end to end with the real programs: the real application, started
// as the console user (nobody) with the environment brenlod's launcher
// builds for the session, comes up against the real brenlod on a Wayland
// compositor (Debian's weston, headless), falls back to X (Xvfb) when the
// compositor cannot be used, and reaches an X server that wants the
// session's cookie; brenlod starts the application once with the shipped
// actor file and settings.
//
// The application runs from a copy under a name of the test's own: every
// brenlod with the shipped actor file stops all processes named like the
// shipped application.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DesktopPlatform.h"
#include "AppLauncher.h"
#include "FileUtils.h"
#include "TimeUtils.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/StandinRig.h"
#include "support/Xvfb.h"

namespace {

using e2e::kNobody;

// Replaces the one occurrence of from in text; false when there is not
// exactly one.
bool replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// Everything brenlod's log files in inst hold.
std::string daemonLog(const e2e::Install& inst) {
  FileUtils::DirectoryContents logs(inst.path("Logs"));
  std::string all;
  for (int i = 0; i < logs.files.size(); ++i) all += e2e::readFile(inst.path("Logs/") + logs.files[i]);
  return all;
}

// Runs an action at the end of the scope.
class Finally {
 public:
  explicit Finally(std::function<void()> action) : m_action(std::move(action)) {}
  ~Finally() { m_action(); }

 private:
  std::function<void()> m_action;
};

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}
int lineCount(const std::string& text) { return occurrences(text, "\n"); }

// A Unix socket at path: listening when listen is true, else bound and
// closed again (a compositor that has gone). -1 on failure; the caller
// closes a listening one.
int unixSocket(const std::string& path, bool listening) {
  if (!listening) return testsupport::makeSocketFile(path) ? 0 : -1;
  int fd = testsupport::bindUnixSocket(path);
  if (fd >= 0 && listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A compositor stand-in on its own thread: it answers every request of each
// connection with a 12-byte event, as a compositor answers wl_display.sync.
class AnsweringCompositor {
 public:
  explicit AnsweringCompositor(const std::string& path) : m_listen(unixSocket(path, true)) {
    if (m_listen >= 0) m_thread = std::thread([this] { run(); });
  }
  ~AnsweringCompositor() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_conns) close(fd);
    if (m_listen >= 0) close(m_listen);
  }
  bool ok() const { return m_listen >= 0; }

 private:
  void run() {
    while (!m_stop) {
      std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
      for (int fd : m_conns) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents != 0) {
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) m_conns.push_back(fd);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        char buf[64];
        if (fds[i].revents == 0 || read(fds[i].fd, buf, sizeof buf) <= 0) continue;
        const uint32_t done[3] = {2, 12u << 16, 1};
        EXPECT_EQ(12, send(fds[i].fd, done, sizeof done, MSG_NOSIGNAL));
      }
    }
  }
  int m_listen;
  std::vector<int> m_conns;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST(DesktopPlatform, WaylandWhenItsCompositorAnswersElseXElseAReason) {
  testsupport::TempDir dir("kvx-platform", 0700);
  ASSERT_TRUE(dir.valid());
  const std::string runtime = dir.path("");
  AnsweringCompositor live(runtime + "wayland-live");
  ASSERT_TRUE(live.ok());
  // Accepts (the kernel queues the connection) and never answers.
  const int silent = unixSocket(runtime + "wayland-silent", true);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(0, unixSocket(runtime + "wayland-gone", false));

  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* label;
    Env env;
    const char* platforms;
    const char* note;     // a part of the fallback note, or "" for none
    const char* failure;  // a part of the failure, or "" for none
  } cases[] = {
      {"wayland", {{"WAYLAND_DISPLAY", "wayland-live"}, {"XDG_RUNTIME_DIR", runtime}}, "wayland", "", ""},
      {"wayland by its path", {{"WAYLAND_DISPLAY", runtime + "wayland-live"}}, "wayland", "", ""},
      {"wayland, X behind it",
       {{"WAYLAND_DISPLAY", "wayland-live"}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ":5"}}, "wayland;xcb", "",
       ""},
      {"compositor silent: X",
       {{"WAYLAND_DISPLAY", "wayland-silent"}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ":5"}}, "xcb",
       "cannot be reached: no answer within 3000 ms; using the X display :5", ""},
      {"compositor silent, no X", {{"WAYLAND_DISPLAY", "wayland-silent"}, {"XDG_RUNTIME_DIR", runtime}}, "", "",
       "cannot be reached: no answer within 3000 ms, and DISPLAY is not set"},
      {"compositor gone: X",
       {{"WAYLAND_DISPLAY", "wayland-gone"}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ":5"}}, "xcb",
       "cannot be reached: Connection refused; using the X display :5", ""},
      {"no run-time folder: X", {{"WAYLAND_DISPLAY", "wayland-live"}, {"DISPLAY", ":5"}}, "xcb",
       "has no run-time folder", ""},
      {"X alone", {{"DISPLAY", ":5"}}, "xcb", "", ""},
      {"compositor missing, no X", {{"WAYLAND_DISPLAY", "wayland-none"}, {"XDG_RUNTIME_DIR", runtime}}, "", "",
       "cannot be reached: No such file or directory, and DISPLAY is not set"},
      {"nothing", {}, "", "", "neither WAYLAND_DISPLAY nor DISPLAY is set"},
      {"the user's choice stands", {{"QT_QPA_PLATFORM", "offscreen"}}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Env env = c.env;
    DesktopPlatformChoice choice = choose_desktop_platform([&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it != env.end() ? it->second.c_str() : nullptr;
    });
    EXPECT_EQ(c.platforms, choice.platforms);
    auto holds = [](const std::string& text, const char* part) {
      return *part == '\0' ? text.empty() : text.find(part) != std::string::npos;
    };
    EXPECT_TRUE(holds(choice.fallbackNote, c.note)) << choice.fallbackNote;
    EXPECT_TRUE(holds(choice.failure, c.failure)) << choice.failure;
  }
  close(silent);
}

// The answer is waited for on the socket, within the deadline given; a
// compositor that hangs up gives a reason of its own.
TEST(DesktopPlatform, TheCompositorsAnswerIsAwaitedWithinItsDeadline) {
  testsupport::TempDir dir("kvx-platform", 0700);
  ASSERT_TRUE(dir.valid());
  const int silent = unixSocket(dir.path("silent"), true);
  ASSERT_GE(silent, 0);
  std::string error;
  const long long start = get_monotonic_time();
  EXPECT_FALSE(wayland_compositor_reachable(dir.path("silent"), error, 200));
  EXPECT_EQ("no answer within 200 ms", error);
  EXPECT_GE(get_monotonic_time() - start, 200000);

  // One that accepts and closes at once.
  const int hangup = unixSocket(dir.path("hangup"), true);
  ASSERT_GE(hangup, 0);
  std::thread closer([&] {
    int fd = accept4(hangup, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
  });
  EXPECT_FALSE(wayland_compositor_reachable(dir.path("hangup"), error, 20000));
  closer.join();
  EXPECT_EQ("it closed the connection", error);
  close(silent);
  close(hangup);
}

// The console user's desktop session against brenlod and the stand-in:
// the user's run-time folder lies in the test's installation
// ("run-user/65534"), where the launcher's environment finds it.
class AppSessionDesktop : public ::testing::Test, protected e2e::StandinRig {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the application and the compositor run as another user";
    const std::string app = e2e::programPath("KorvaneNetworksHIP");
    if (!standinBuilt() || app.empty()) GTEST_SKIP() << "programs not built";
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/weston", "/usr/bin/xauth"}) {
      ASSERT_EQ(0, access(tool, X_OK)) << tool << " is missing: run make deps";
    }
    prepareStandin();
    const std::string top = m_inst.root();
    m_tag = top.substr(top.size() - 16, 6);
    m_sessionApp = "KvxSession" + m_tag;
    ASSERT_TRUE(m_inst.writeScript("MacOS/" + m_sessionApp, e2e::readFile(app)));

    ASSERT_TRUE(m_inst.makeDir("x11", 0755));
    ASSERT_TRUE(m_inst.makeDir("run-user", 0755));
    ASSERT_TRUE(m_inst.makeDir("run-user/" + std::to_string(kNobody), 0700));
    m_runtime = m_inst.path("run-user/" + std::to_string(kNobody));
    ASSERT_EQ(0, chown(m_runtime.c_str(), kNobody, kNobody));
    ASSERT_TRUE(m_inst.writeFile("console", ""));
    ASSERT_EQ(0, chown(m_inst.path("console").c_str(), kNobody, kNobody));

    startFakeApp();
    startDaemon(false, true, {"KVX_CONSOLE_PATH=" + m_inst.path("console")});
  }

  void TearDown() override {
    if (m_app.pid() > 0) m_app.stop(20000);
    m_weston.stop(10000);
    m_xvfb.stop(10000);
    stopStandin();
  }

  // The environment brenlod's launcher builds for the console user in
  // session, with this installation's console stand-in.
  std::vector<std::string> launcherEnvironment(const std::string& type, const std::string& display) {
    UserAccount nobody;
    EXPECT_TRUE(account_by_uid(kNobody, nobody));
    ConsoleSession session;
    session.uid = kNobody;
    session.type = type;
    session.display = display;
    std::vector<std::string> env;
    // No X servers but the test's: others on this machine may run as nobody.
    SystemAppLauncher::buildEnvironment(env, nobody, session, m_inst.path("run-user/"), m_inst.path("x11/"));
    env.push_back("KVX_CONSOLE_PATH=" + m_inst.path("console"));
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }

  // An entry of env ("NAME=value"), empty when missing.
  static std::string entry(const std::vector<std::string>& env, const std::string& name) {
    for (const std::string& e : env) {
      if (e.compare(0, name.size() + 1, name + "=") == 0) return e;
    }
    return std::string();
  }

  void startApp(const std::vector<std::string>& env) {
    e2e::Daemon::Options opt;
    opt.program = m_inst.path("MacOS/" + m_sessionApp);
    opt.uid = opt.gid = kNobody;
    opt.cleanEnvironment = true;
    opt.env = env;
    ASSERT_TRUE(m_app.start(m_inst, opt));
  }

  // The application is up: past its launch checks (brenlod has its line)
  // and taking invitation URLs on its hand-over socket, still running.
  ::testing::AssertionResult appRunning() {
    const std::string handover = m_runtime + "/hip-" + std::to_string(kNobody) + ".url";
    if (!e2e::waitFor([&] { return FileUtils::pathExists(handover) || !m_app.running(); }, 60000) ||
        !m_app.running()) {
      return ::testing::AssertionFailure() << "the application did not come up: " << m_app.output();
    }
    if (!m_daemon.waitForLog("loading app, ourUID=65534 desiredUID=65534", 30000)) {
      return ::testing::AssertionFailure() << "brenlod never heard of it: " << m_daemon.output();
    }
    return ::testing::AssertionSuccess();
  }

  // weston, headless, as the user, its socket (name) in the user's
  // run-time folder.
  void startWeston(const std::string& name) {
    e2e::Daemon::Options opt;
    opt.program = "/usr/bin/weston";
    opt.args = {"--backend=headless-backend.so", "--socket=" + name, "--no-config"};
    opt.uid = opt.gid = kNobody;
    opt.cleanEnvironment = true;
    opt.env = {"XDG_RUNTIME_DIR=" + m_runtime, "HOME=" + m_runtime, "PATH=/usr/bin:/bin"};
    ASSERT_TRUE(m_weston.start(m_inst, opt));
    ASSERT_TRUE(e2e::waitFor([&] { return FileUtils::pathExists(m_runtime + "/" + name) || !m_weston.running(); },
                             30000));
    ASSERT_TRUE(m_weston.running()) << m_weston.output();
  }

  // Xvfb on a free display, with more arguments; the display's name.
  std::string startXvfb(const std::vector<std::string>& more = {}) {
    const std::string display = e2e::startXvfb(m_xvfb, m_inst, more);
    EXPECT_FALSE(display.empty()) << m_xvfb.output();
    return display;
  }

  std::string m_tag, m_sessionApp, m_runtime;
  e2e::Daemon m_app, m_weston, m_xvfb;
};

TEST_F(AppSessionDesktop, OnAWaylandCompositorTheApplicationComesUp) {
  const std::string socket = "wayland-kvx" + m_tag;
  startWeston(socket);
  const std::vector<std::string> env = launcherEnvironment("wayland", "");
  ASSERT_EQ("WAYLAND_DISPLAY=" + socket, entry(env, "WAYLAND_DISPLAY"));
  ASSERT_EQ("", entry(env, "DISPLAY")) << "only Wayland: nothing else to come up on";
  startApp(env);
  EXPECT_TRUE(appRunning());
}

// The session's compositor has gone (its socket is left), but the session
// has an X display: the application comes up there and says why.
TEST_F(AppSessionDesktop, WhenWaylandCannotBeUsedItFallsBackToX) {
  const std::string socket = "wayland-kvx" + m_tag;
  ASSERT_EQ(0, unixSocket(m_runtime + "/" + socket, false));
  ASSERT_EQ(0, chown((m_runtime + "/" + socket).c_str(), kNobody, kNobody));
  const std::string display = startXvfb();
  const std::vector<std::string> env = launcherEnvironment("wayland", display);
  ASSERT_EQ("WAYLAND_DISPLAY=" + socket, entry(env, "WAYLAND_DISPLAY"));
  startApp(env);
  EXPECT_TRUE(appRunning());
  EXPECT_TRUE(m_daemon.waitForLog("cannot be reached: Connection refused; using the X display " + display, 10000))
      << m_daemon.output();
}

// The session's compositor accepts the connection and never answers (hung):
// the application gives it a few seconds, then comes up on the X display and
// says why; without an X display it ends with the reason and status 1. The
// limits are loose: without the deadline it waits for ever.
TEST_F(AppSessionDesktop, ACompositorThatNeverAnswersIsGivenUpForXInTime) {
  const std::string socket = "wayland-kvx" + m_tag;
  const std::string path = m_runtime + "/" + socket;
  const int silent = unixSocket(path, true);
  ASSERT_GE(silent, 0);
  Finally closeSilent([silent] { close(silent); });
  ASSERT_EQ(0, chown(path.c_str(), kNobody, kNobody));
  const std::string display = startXvfb();

  long long start = get_monotonic_time();
  startApp(launcherEnvironment("wayland", display));
  EXPECT_TRUE(appRunning());
  EXPECT_TRUE(m_daemon.waitForLog("cannot be reached: no answer within 3000 ms; using the X display " + display, 10000))
      << m_daemon.output();
  EXPECT_LT(get_monotonic_time() - start, 60000000LL) << "the fallback took too long";
  EXPECT_EQ(0, m_app.stop(20000));

  start = get_monotonic_time();
  startApp(launcherEnvironment("wayland", ""));
  EXPECT_EQ(1, m_app.waitExit(60000)) << m_app.output();
  EXPECT_LT(get_monotonic_time() - start, 60000000LL);
  EXPECT_NE(std::string::npos,
            m_app.output().find("no display to show the status icon on: the Wayland compositor at " + path +
                                " cannot be reached: no answer within 3000 ms, and DISPLAY is not set"))
      << m_app.output();
}

// Neither can be used: a reason and status 1, no abort.
TEST_F(AppSessionDesktop, WithoutAnyUsableDisplayItSaysWhyAndEndsWithAnError) {
  const std::string socket = "wayland-kvx" + m_tag;
  ASSERT_EQ(0, unixSocket(m_runtime + "/" + socket, false));
  ASSERT_EQ(0, chown((m_runtime + "/" + socket).c_str(), kNobody, kNobody));
  startApp(launcherEnvironment("wayland", ""));
  EXPECT_EQ(1, m_app.waitExit(60000)) << m_app.output();
  EXPECT_NE(std::string::npos, m_app.output().find("no display to show the status icon on")) << m_app.output();
}

// An X server that wants a cookie (as a display manager starts it): the
// launcher passes the cookie file the display manager keeps in the user's
// run-time folder, and the application comes up. Without it, the server
// refuses the application, which then says so and ends with status 1.
TEST_F(AppSessionDesktop, AnXServerThatWantsTheSessionsCookieTakesTheApplication) {
  ASSERT_TRUE(m_inst.makeDir("run-user/" + std::to_string(kNobody) + "/gdm", 0700));
  ASSERT_EQ(0, chown((m_runtime + "/gdm").c_str(), kNobody, kNobody));
  const std::string cookies = m_runtime + "/gdm/Xauthority";
  const std::string cookie = "0123456789abcdef0123456789abcdef";
  // The server reads every cookie of its file; the entry for the display
  // number the client looks up is added once the number is known.
  e2e::Outcome made = e2e::runProgram("/usr/bin/xauth", {"-q", "-f", cookies, "add", ":0", ".", cookie}, m_inst.root());
  ASSERT_EQ(0, made.status) << made.err;
  const std::string display = startXvfb({"-auth", cookies});
  made = e2e::runProgram("/usr/bin/xauth", {"-q", "-f", cookies, "add", display, ".", cookie}, m_inst.root());
  ASSERT_EQ(0, made.status) << made.err;
  ASSERT_EQ(0, chown(cookies.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, chmod(cookies.c_str(), 0600));

  std::vector<std::string> env = launcherEnvironment("x11", display);
  ASSERT_EQ("XAUTHORITY=" + cookies, entry(env, "XAUTHORITY"));
  startApp(env);
  EXPECT_TRUE(appRunning());
  EXPECT_EQ(0, m_app.stop(20000));

  // The same without the cookie: refused.
  env.erase(std::remove(env.begin(), env.end(), "XAUTHORITY=" + cookies), env.end());
  startApp(env);
  EXPECT_EQ(1, m_app.waitExit(60000)) << m_app.output();
  EXPECT_NE(std::string::npos, m_app.output().find("could not connect to display " + display)) << m_app.output();
}

// brenlod with the shipped actor file and the shipped settings (the
// application and kvx-hipd start with the daemon, the login watcher follows
// the console): a user at the console gets one application, not two. The
// supervised programs carry names of this test's own, so nothing else on
// the machine is stopped by name; the application is a counting stand-in,
// a copy of the shell under the application's name that notes every start.
TEST(AppSessionStart, TheShippedActorFileAndSettingsStartTheApplicationOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "brenlod starts the application as another user";
  e2e::Install inst;
  ASSERT_TRUE(inst.stage());
  const std::string tag = inst.root().substr(inst.root().size() - 16, 6);
  const std::string appName = "KvxOnceApp" + tag, hipdName = "kvx-hipd-once" + tag;

  std::string actors = e2e::readFile(inst.path("Resources/brenlod.json"));
  ASSERT_TRUE(replaceOnce(actors, "\"appname\": \"KorvaneNetworksHIP\"", "\"appname\": \"" + appName + "\""))
      << actors;
  ASSERT_TRUE(replaceOnce(actors, "MacOS/kvx-hipd\"", "MacOS/" + hipdName + "\""));
  ASSERT_TRUE(replaceOnce(actors, "[\"kvx-hipd\"]", "[\"" + hipdName + "\"]"));
  ASSERT_TRUE(inst.writeActorFile(actors));
  ASSERT_TRUE(inst.writeScript("MacOS/" + hipdName, e2e::readFile(inst.path("MacOS/kvx-hipd"))));
  const std::string settings = e2e::readFile(inst.settingsPath());
  ASSERT_NE(std::string::npos, settings.find("\nagent.autostart=true")) << settings;

  ASSERT_TRUE(inst.writeScript("MacOS/" + appName, e2e::readFile("/bin/sh")));
  ASSERT_TRUE(inst.makeDir("starts", 0777));
  const std::string starts = inst.path("starts/log");
  ASSERT_TRUE(inst.writeScript("MacOS/KorvaneNetworksHIP", "#!" + inst.path("MacOS/" + appName) + "\necho $$ >> " +
                                                               starts + "\nwhile :; do sleep 1; done\n"));
  ASSERT_TRUE(inst.writeFile("console", ""));
  ASSERT_EQ(0, chown(inst.path("console").c_str(), kNobody, kNobody));

  e2e::Daemon daemon;
  e2e::Daemon::Options opt;
  opt.env = {"KVX_CONSOLE_PATH=" + inst.path("console")};
  ASSERT_TRUE(daemon.start(inst, opt));
  // Whatever happens: the daemon, then the programs that outlive it.
  Finally cleanup([&] {
    daemon.stop(30000);
    for (const std::string& name : {appName, hipdName}) {
      for (pid_t pid : e2e::processesOf(inst.path("MacOS/" + name))) e2e::killProcess(pid);
    }
  });
  // The watcher's first look either keeps what the start-up started or
  // starts it anew.
  std::string log;
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        log = daemonLog(inst);
        return log.find("kept the agent process instance started with the daemon: owner=nobody") !=
                   std::string::npos ||
               log.find("started new agent process instance") != std::string::npos;
      },
      30000))
      << daemon.output() << log;
  EXPECT_EQ(1, lineCount(e2e::readFile(starts))) << log;
  EXPECT_EQ(1, occurrences(log, "started the application for the console user"));
  EXPECT_EQ(1u, e2e::processesOf(inst.path("MacOS/" + appName)).size());

  // Root at the console: the application is stopped by its name.
  ASSERT_EQ(0, chown(inst.path("console").c_str(), 0, 0));
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        return daemonLog(inst).find("stopped agent process instance (root login)") != std::string::npos &&
               e2e::processesOf(inst.path("MacOS/" + appName)).empty();
      },
      30000))
      << daemonLog(inst);
  EXPECT_EQ(1, lineCount(e2e::readFile(starts)));
}

}  // namespace
