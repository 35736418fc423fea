// The application's session with brenlod: the desktop platform it starts
// on, and end to end with the real programs, brenlod starting the
// application once with the shipped actor file and settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DesktopPlatform.h"
#include "FileUtils.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"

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
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && listen(fd, 4) != 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  if (listening) return fd;
  close(fd);
  return 0;
}

TEST(DesktopPlatform, WaylandWhenItsCompositorAnswersElseXElseAReason) {
  testsupport::TempDir dir("kvx-platform", 0700);
  ASSERT_TRUE(dir.valid());
  const std::string runtime = dir.path("");
  const int live = unixSocket(runtime + "wayland-live", true);
  ASSERT_GE(live, 0);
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
  close(live);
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
