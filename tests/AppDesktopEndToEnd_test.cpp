// End to end on a desktop: the real KorvaneNetworksHIP under a virtual X
// server (Xvfb) with a tray host (trayer, started after the application, so
// the icon has to wait for it), against the real brenlod and the stand-in
// kvx-hipd in a temporary installation. The application runs as an
// ordinary user (nobody), as brenlod starts it for the console user; its
// pkexec is the test's stand-in (tests/progs/pkexec_standin, mounted over
// /usr/bin/pkexec for the application alone), which has the real token
// issuer run as root.
//
// Everything is observed from outside: the X windows (xdotool, xwininfo),
// their pixels (ImageMagick's import), brenlod's output (the application's
// log lines reach it), the profile store and the stand-in's state. The
// screenshots of the open menu and of the configuration window are saved
// under <build>/desktop-shots/.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/PolkitStandin.h"
#include "support/ScriptedServer.h"
#include "support/StandinRig.h"
#include "support/Xvfb.h"

namespace {

using e2e::kNobody;

constexpr const char* kAppClass = "KorvaneNetworksHIP";
constexpr long long kPollMs = 100;

// Polls pred every kPollMs until it holds or timeoutMs passed (each look
// runs X tools, so not every few milliseconds).
bool eventually(const std::function<bool()>& pred, long long timeoutMs = 30000) {
  const long long end = get_monotonic_time() + timeoutMs * 1000;
  for (;;) {
    if (pred()) return true;
    if (get_monotonic_time() > end) return false;
    usleep(kPollMs * 1000);
  }
}

// One mapped window, with its place on the screen.
struct Window {
  std::string id;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(const Window& other) const {
    return other.x >= x && other.y >= y && other.x + other.width <= x + width && other.y + other.height <= y + height;
  }
};

// An RGB picture as ImageMagick's PPM gives it.
struct Pixels {
  int width = 0, height = 0;
  std::string rgb;  // width * height * 3 bytes
};

bool parse_ppm(const std::string& data, Pixels& out) {
  std::istringstream in(data);
  std::string magic;
  int maxval = 0;
  in >> magic >> out.width >> out.height >> maxval;
  if (magic != "P6" || maxval != 255 || out.width <= 0 || out.height <= 0) return false;
  in.get();
  const size_t size = static_cast<size_t>(out.width) * out.height * 3;
  const size_t at = static_cast<size_t>(in.tellg());
  if (data.size() < at + size) return false;
  out.rgb = data.substr(at, size);
  return true;
}

// The colour of the lamp in a picture of the status icon: the hue most of
// its strongly coloured pixels share, or "gray" when hardly any pixel is
// coloured.
std::string lamp_colour(const Pixels& p) {
  int counts[6] = {0};  // red, orange, yellow, green, blue, other
  int coloured = 0;
  for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
    const int r = static_cast<unsigned char>(p.rgb[i]), g = static_cast<unsigned char>(p.rgb[i + 1]),
              b = static_cast<unsigned char>(p.rgb[i + 2]);
    const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
    if (hi - lo < 90) continue;
    ++coloured;
    if (b == hi) {
      ++counts[4];
    } else if (r == hi && g < 90) {
      ++counts[0];
    } else if (r == hi && g < 170) {
      ++counts[1];
    } else if (r >= g - 30 && b < 90) {
      ++counts[2];
    } else if (g == hi) {
      ++counts[3];
    } else {
      ++counts[5];
    }
  }
  if (coloured < 12) return "gray";
  const char* names[] = {"red", "orange", "yellow", "green", "blue", "other"};
  return names[std::max_element(counts, counts + 6) - counts];
}

// The rows of a menu's items in a picture of it: the vertical centres of
// the bands of rows that hold text (pixels well darker than the menu's
// background, disabled items included), in order. Separators are thinner
// than any item and are left out.
std::vector<int> item_rows(const Pixels& p) {
  constexpr int kMargin = 4, kMinBand = 6;
  auto luma = [&](int x, int y) {
    const size_t i = (static_cast<size_t>(y) * p.width + x) * 3;
    return (299 * static_cast<unsigned char>(p.rgb[i]) + 587 * static_cast<unsigned char>(p.rgb[i + 1]) +
            114 * static_cast<unsigned char>(p.rgb[i + 2])) / 1000;
  };
  const int background = luma(p.width / 2, kMargin / 2 + 1);
  std::vector<int> centres;
  int start = -1;
  for (int y = kMargin; y <= p.height - kMargin; ++y) {
    bool text = false;
    for (int x = kMargin; y < p.height - kMargin && x < p.width - kMargin && !text; ++x) {
      text = luma(x, y) < background - 40;
    }
    if (text && start < 0) start = y;
    if (!text && start >= 0) {
      if (y - start >= kMinBand) centres.push_back((start + y) / 2);
      start = -1;
    }
  }
  return centres;
}

class AppDesktopEndToEnd : public ::testing::Test, protected e2e::StandinRig {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the application runs as another user, the issuer as root";
    m_app = e2e::programPath("KorvaneNetworksHIP");
    if (!standinBuilt() || m_app.empty() || e2e::programPath("kvx-authgrant").empty()) {
      GTEST_SKIP() << "programs not built";
    }
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool", "/usr/bin/xwininfo",
                             "/usr/bin/import", "/usr/bin/convert", "/usr/bin/pkexec"}) {
      ASSERT_EQ(0, access(tool, X_OK)) << tool << " is missing: run make deps";
    }
    // A staged installation: invitations make profiles from its factory
    // template.
    ASSERT_TRUE(m_inst.stage());
    prepareStandin();
    ASSERT_TRUE(m_inst.writeFile("Profiles/profile-1/profile_name", "Home\n"));
    // The application under a name of its own: brenlods of other tests stop
    // every process named like the shipped application. Should this
    // daemon ever start the application itself, that start runs the same
    // copy: no process here bears the shipped name.
    const std::string top = m_inst.root();
    m_appName = "KvxDesktop" + top.substr(top.size() - 16, 6);
    ASSERT_TRUE(m_inst.writeScript("MacOS/" + m_appName, e2e::readFile(m_app)));
    ASSERT_TRUE(m_inst.writeScript("MacOS/KorvaneNetworksHIP",
                                   "#!/bin/sh\nexec '" + m_inst.path("MacOS/" + m_appName) + "' \"$@\"\n"));

    // The console user's world: home, private run-time folder, console.
    for (const char* dir : {"home", "run-user"}) {
      ASSERT_TRUE(m_inst.makeDir(dir, 0700));
      ASSERT_EQ(0, chown(m_inst.path(dir).c_str(), kNobody, kNobody));
    }
    ASSERT_TRUE(m_inst.writeFile("console", ""));
    ASSERT_EQ(0, chown(m_inst.path("console").c_str(), kNobody, kNobody));

    // Grants go to a store of this test's own; the issuer runs through the
    // test's polkit.
    ASSERT_TRUE(m_inst.makeDir("run", 0700));
    const std::string runDir = m_inst.path("run/");
    setenv("KVX_RUN_DIR", runDir.c_str(), 1);
    ASSERT_TRUE(m_polkit.start(m_inst.path("polkit.socket"), m_inst.path("MacOS/kvx-authgrant"), kNobody,
                               {"PATH=/usr/bin:/bin", "KVX_RUN_DIR=" + runDir}));
    ASSERT_TRUE(m_inst.writeScript("MacOS/kvx-authgrant", e2e::readFile(e2e::programPath("kvx-authgrant"))));

    // brenlod lets only the console user take the notices.
    startFakeApp();
    m_daemonEnv = {"KVX_RUN_DIR=" + runDir, "KVX_CONSOLE_PATH=" + m_inst.path("console")};
    startDaemon(false, true, m_daemonEnv);
    startDisplay();
  }

  void TearDown() override {
    if (m_appProcess.pid() > 0) m_appProcess.stop(20000);
    m_trayer.stop(10000);
    m_xvfb.stop(10000);
    m_polkit.stop();
    stopStandin();
    unsetenv("KVX_RUN_DIR");
  }

  // Xvfb on a free display.
  void startDisplay() {
    m_display = e2e::startXvfb(m_xvfb, m_inst);
    ASSERT_FALSE(m_display.empty()) << m_xvfb.output();
  }

  // The tray host.
  void startTray() {
    e2e::Daemon::Options tray;
    tray.program = "/usr/bin/trayer";
    tray.args = {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                 "--transparent", "false", "--tint", "0xdddddd", "--SetDockType", "true"};
    tray.env = {"DISPLAY=" + m_display};
    ASSERT_TRUE(m_trayer.start(m_inst, tray));
    ASSERT_TRUE(eventually([&] { return xtool({"xwininfo", "-root", "-tree"}).out.find("\"panel\"") != std::string::npos; }))
        << m_trayer.output();
  }

  // The application's environment as brenlod's launcher builds it for the
  // console user, plus the test's installation and polkit.
  std::vector<std::string> appEnvironment() {
    return {"DISPLAY=" + m_display,
            "HOME=" + m_inst.path("home"),
            "USER=nobody",
            "LOGNAME=nobody",
            "PATH=/usr/bin:/bin",
            "XDG_RUNTIME_DIR=" + m_inst.path("run-user"),
            "KVX_CONSOLE_PATH=" + m_inst.path("console"),
            "KVX_TEST_POLKIT_SOCKET=" + m_inst.path("polkit.socket"),
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  void startApp(const std::vector<std::string>& args = {}) {
    e2e::Daemon::Options opt;
    opt.program = m_inst.path("MacOS/" + m_appName);
    opt.args = args;
    opt.uid = opt.gid = kNobody;
    opt.cleanEnvironment = true;
    opt.env = appEnvironment();
    opt.binds = {{KVX_PKEXEC_STANDIN, "/usr/bin/pkexec"}};
    ASSERT_TRUE(m_appProcess.start(m_inst, opt));
  }

  // A second start of the application with url, as the desktop makes it
  // for an invitation, to its end.
  e2e::Outcome startWithURL(const std::string& url) {
    std::vector<std::string> second{m_inst.path("MacOS/" + m_appName), url};
    std::vector<std::string> env = appEnvironment();
    second.insert(second.begin(), env.begin(), env.end());
    e2e::RunOptions asUser(kNobody);
    asUser.cleanEnv = true;
    asUser.limitMs = 30000;
    return e2e::runProgram("/usr/bin/env", second, m_inst.root(), asUser);
  }

  // An X tool run against the test's display.
  e2e::Outcome xtool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"DISPLAY=" + m_display};
    all.insert(all.end(), args.begin(), args.end());
    e2e::RunOptions opt;
    opt.limitMs = 20000;
    return e2e::runProgram("/usr/bin/env", all, m_inst.root(), opt);
  }

  // The application's mapped windows.
  std::vector<Window> appWindows() {
    std::vector<Window> out;
    std::istringstream ids(xtool({"xdotool", "search", "--onlyvisible", "--class", kAppClass}).out);
    for (std::string id; std::getline(ids, id);) {
      const std::string info = xtool({"xwininfo", "-id", id}).out;
      Window w;
      w.id = id;
      size_t q = info.find('"');
      if (q != std::string::npos) w.name = info.substr(q + 1, info.find('"', q + 1) - q - 1);
      auto number = [&](const char* label) {
        size_t at = info.find(label);
        return at == std::string::npos ? -1 : atoi(info.c_str() + at + strlen(label));
      };
      w.x = number("Absolute upper-left X:");
      w.y = number("Absolute upper-left Y:");
      w.width = number("Width:");
      w.height = number("Height:");
      if (info.find("Map State: IsViewable") != std::string::npos && w.width > 0) out.push_back(w);
    }
    return out;
  }

  // The status icon: the application's small window inside the tray.
  bool trayIcon(Window& out) {
    for (const Window& w : appWindows()) {
      if (w.width <= 64 && w.height <= 64) {
        out = w;
        return true;
      }
    }
    return false;
  }
  // The application's windows titled title (alerts are titled "pellux").
  std::vector<Window> windowsNamed(const std::string& title) {
    std::vector<Window> found;
    for (const Window& w : appWindows()) {
      if (w.name == title && w.width > 64) found.push_back(w);
    }
    return found;
  }

  std::string iconColour() {
    Window icon;
    if (!trayIcon(icon)) return "none";
    Pixels p;
    if (!parse_ppm(xtool({"import", "-window", icon.id, "-depth", "8", "ppm:-"}).out, p)) return "unreadable";
    return lamp_colour(p);
  }
  bool waitIconColour(const std::string& colour, long long timeoutMs = 40000) {
    return eventually([&] { return iconColour() == colour; }, timeoutMs);
  }

  // Opens the status menu with a click on the icon; the menu's window.
  bool openMenu(Window& menu) {
    Window icon;
    if (!trayIcon(icon)) return false;
    xtool({"xdotool", "mousemove", "--sync", std::to_string(icon.x + icon.width / 2),
           std::to_string(icon.y + icon.height / 2), "click", "1"});
    return eventually(
        [&] {
          for (const Window& w : appWindows()) {
            if (w.width > 64 && w.y < 100 && w.name != "pellux") {
              menu = w;
              return true;
            }
          }
          return false;
        },
        20000);
  }

  // Clicks item `index` (separators not counted) of the open menu, found in
  // a picture of it; count is the number of items it must show.
  ::testing::AssertionResult clickMenuItem(const Window& menu, size_t index, size_t count) {
    // A menu just mapped may not be drawn yet.
    std::vector<int> rows;
    if (!eventually(
            [&] {
              Pixels p;
              rows.clear();
              if (parse_ppm(xtool({"import", "-window", menu.id, "-depth", "8", "ppm:-"}).out, p)) rows = item_rows(p);
              return rows.size() == count;
            },
            20000)) {
      return ::testing::AssertionFailure() << "the menu shows " << rows.size() << " items, not " << count;
    }
    xtool({"xdotool", "mousemove", "--sync", std::to_string(menu.x + menu.width / 2),
           std::to_string(menu.y + rows[index]), "click", "1"});
    return ::testing::AssertionSuccess();
  }

  // Waits for exactly one alert, answers it with Return.
  ::testing::AssertionResult dismissAlert() {
    std::vector<Window> alerts;
    if (!eventually([&] { return !(alerts = windowsNamed("pellux")).empty(); })) {
      return ::testing::AssertionFailure() << "no alert came up";
    }
    if (alerts.size() != 1) return ::testing::AssertionFailure() << alerts.size() << " alerts at once";
    xtool({"xdotool", "windowfocus", "--sync", alerts[0].id, "key", "Return"});
    if (!eventually([&] { return windowsNamed("pellux").empty(); }, 20000)) {
      return ::testing::AssertionFailure() << "the alert stayed";
    }
    return ::testing::AssertionSuccess();
  }

  // Saves a screenshot (of a window, or of a part of the screen) and checks
  // that it shows something.
  void screenshot(const std::vector<std::string>& importArgs, const std::string& name) {
    const std::string dir = std::string(KVX_BINARY_DIR) + "/desktop-shots";
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    std::vector<std::string> args{"import"};
    args.insert(args.end(), importArgs.begin(), importArgs.end());
    args.push_back(path);
    // A window just mapped may not be drawn yet: blank for a moment.
    int colours = 0;
    EXPECT_TRUE(eventually(
        [&] {
          colours = xtool(args).status == 0 ? atoi(xtool({"convert", path, "-format", "%k", "info:"}).out.c_str()) : 0;
          return colours > 8;
        },
        20000))
        << path << " is blank: " << colours << " colours";
  }

  // The first line of a file.
  std::string firstLine(const std::string& rel) {
    const std::string text = e2e::readFile(m_inst.path(rel));
    return text.substr(0, text.find('\n'));
  }
  // The caption of the active profile.
  std::string activeCaption() {
    const std::string folder = firstLine("Profiles/.current");
    return folder.empty() ? std::string() : firstLine("Profiles/" + folder + "/profile_name");
  }

  std::string m_app, m_appName, m_display;
  std::vector<std::string> m_daemonEnv;
  e2e::Daemon m_xvfb, m_trayer, m_appProcess;
  testsupport::PolkitStandin m_polkit;
};

TEST_F(AppDesktopEndToEnd, TrayMenuAlertsAndInvitationsAgainstBrenlodAndTheStandin) {
  startApp();
  ASSERT_TRUE(m_daemon.waitForLog("loading app, ourUID=65534 desiredUID=65534 verifyUID=true", 60000))
      << m_daemon.output() << m_appProcess.output();

  // No tray yet: said once; the icon comes when a tray host starts.
  const std::string noTray = "text=no status area to show the status icon in; it appears when one starts";
  ASSERT_TRUE(m_daemon.waitForLog(noTray, 30000)) << m_daemon.output();
  startTray();

  // The icon appears in the tray, gray: nothing runs.
  Window icon;
  ASSERT_TRUE(eventually([&] { return trayIcon(icon); }, 60000)) << m_appProcess.output();
  ASSERT_TRUE(waitIconColour("gray")) << iconColour();

  // "Start HIP service" from the menu (About, Start, Stop, Reset,
  // Configure...): a token from the real issuer, and the icon turns red
  // (running, no tunnel).
  constexpr size_t kItems = 5, kStart = 1, kStop = 2, kConfigure = 4;
  Window menu;
  ASSERT_TRUE(openMenu(menu)) << m_appProcess.output();
  ASSERT_TRUE(clickMenuItem(menu, kStart, kItems));
  ASSERT_TRUE(waitIconColour("red")) << iconColour() << m_daemon.output();
  EXPECT_EQ(std::vector<std::string>{"issue uid=65534 status=0"}, m_polkit.requests())
      << "the issuer ran once, as root, for the application's user";
  EXPECT_TRUE(m_daemon.waitForLog("text=processing command: start daemon", 10000));
  EXPECT_EQ(0, m_daemon.countLog("protected command refused")) << m_daemon.output();
  ASSERT_TRUE(waitStandinConnected()) << hipLog();

  // A notice pushed by the stand-in: one alert. Then a longer one: the
  // first never comes back, and the second is alone when it shows.
  EXPECT_NE(std::string::npos, command("push warning Disk almost full").find("push ok")) << results();
  std::vector<Window> alerts;
  ASSERT_TRUE(eventually([&] { return !(alerts = windowsNamed("pellux")).empty(); })) << m_daemon.output();
  ASSERT_EQ(1u, alerts.size());
  const int firstWidth = alerts[0].width;
  ASSERT_TRUE(dismissAlert());
  EXPECT_NE(std::string::npos,
            command("push warning The second notice is a good deal longer than the first one was").find("push ok"));
  ASSERT_TRUE(eventually([&] {
    alerts = windowsNamed("pellux");
    EXPECT_TRUE(alerts.empty() || alerts[0].width != firstWidth) << "the first notice came back";
    return !alerts.empty();
  }));
  ASSERT_TRUE(dismissAlert());

  // The open menu while the service runs, saved; "Stop HIP service"
  // reaches brenlod with the token obtained for Start.
  ASSERT_TRUE(openMenu(menu));
  ASSERT_TRUE(eventually([&] { return trayIcon(icon); }));
  {
    // The menu and the tray above it.
    const int left = std::max(0, menu.x - 12);
    const int bottom = menu.y + menu.height + 12;
    screenshot({"-window", "root", "-crop",
                std::to_string(640 - left) + "x" + std::to_string(bottom) + "+" + std::to_string(left) + "+0"},
               "menu.png");
  }
  const pid_t standin = standinPid();
  ASSERT_TRUE(clickMenuItem(menu, kStop, kItems));
  EXPECT_TRUE(m_daemon.waitForLog("text=processing command: stop daemon", 20000)) << m_daemon.output();
  ASSERT_TRUE(waitIconColour("gray")) << iconColour();
  EXPECT_TRUE(e2e::waitFor([&] { return !e2e::processAlive(standin); }, 20000)) << "brenlod stopped kvx-hipd";
  EXPECT_EQ(0, m_daemon.countLog("protected command refused")) << m_daemon.output();
  EXPECT_EQ((std::vector<std::string>{"issue uid=65534 status=0"}), m_polkit.requests())
      << "the right obtained for Start still holds: Stop asks no second time";

  // "Configure...": the configuration window, saved.
  ASSERT_TRUE(openMenu(menu));
  ASSERT_TRUE(clickMenuItem(menu, kConfigure, kItems));
  std::vector<Window> config;
  ASSERT_TRUE(eventually([&] { return !(config = windowsNamed("pellux Profiles")).empty(); }));
  screenshot({"-window", config[0].id}, "configure.png");
  xtool({"xdotool", "windowfocus", "--sync", config[0].id, "key", "Escape"});
  EXPECT_TRUE(eventually([&] { return windowsNamed("pellux Profiles").empty(); }, 20000));

  // An invitation handed to a second start: it ends with 0 at once, and the
  // running instance has brenlod make and activate the profile.
  e2e::Outcome handed =
      startWithURL("kvxhip:/v1/activate?host=orvex.invited.example&port=8096&code=INV-4711&name=Invited");
  EXPECT_EQ(0, handed.status) << handed.err;
  ASSERT_TRUE(eventually([&] { return activeCaption() == "Invited"; }, 60000))
      << firstLine("Profiles/.current") << "\n" << m_daemon.output();
  EXPECT_TRUE(dismissAlert()) << "Activated profile for: orvex.invited.example";
  EXPECT_EQ(std::string::npos, m_daemon.output().find("INV-4711")) << "the invitation code is a secret";
  EXPECT_EQ(1, m_daemon.countLog(noTray));

  // brenlod stops the application by signal: it ends normally.
  EXPECT_EQ(0, m_appProcess.stop(20000));
  EXPECT_TRUE(m_daemon.waitForLog("text=pellux: terminating normally", 10000));

  // Started with an invitation while none runs, it becomes the application
  // and opens the URL once it runs.
  const size_t mark = m_daemon.mark();
  startApp({"kvxhip:/v1/activate?host=orvex.later.example&code=INV-4712&name=Later"});
  ASSERT_TRUE(eventually([&] { return activeCaption() == "Later"; }, 60000)) << m_daemon.since(mark);
  EXPECT_TRUE(dismissAlert()) << "Activated profile for: orvex.later.example";
  EXPECT_EQ(1, m_daemon.countLog("loading app", mark)) << "one instance";
}

// brenlod restarts under the running application (the fake application
// keeps the daemon's application control from starting another): within a
// few seconds the icon shows the new daemon's service, the menu's Stop is
// enabled and reaches the new daemon, and so do the application's log lines.
TEST_F(AppDesktopEndToEnd, IconAndMenuFollowARestartedBrenlod) {
  startApp();
  ASSERT_TRUE(m_daemon.waitForLog("loading app, ourUID=65534", 60000)) << m_daemon.output() << m_appProcess.output();
  startTray();
  Window icon;
  ASSERT_TRUE(eventually([&] { return trayIcon(icon); }, 60000)) << m_appProcess.output();
  ASSERT_TRUE(waitIconColour("gray")) << iconColour();

  // The new daemon starts kvx-hipd: running, no tunnel, red.
  const pid_t app = m_appProcess.pid();
  ASSERT_EQ(0, m_daemon.stop(30000)) << m_daemon.output();
  startDaemon(true, true, m_daemonEnv);
  ASSERT_TRUE(waitStandinConnected()) << hipLog();
  EXPECT_TRUE(waitIconColour("red", 15000)) << iconColour() << m_daemon.output();
  ASSERT_TRUE(m_appProcess.running()) << m_appProcess.output();
  EXPECT_EQ(app, m_appProcess.pid()) << "the same application, not a new one";

  constexpr size_t kItems = 5, kStop = 2;
  Window menu;
  ASSERT_TRUE(openMenu(menu)) << m_appProcess.output();
  ASSERT_TRUE(clickMenuItem(menu, kStop, kItems));
  EXPECT_TRUE(m_daemon.waitForLog("text=processing command: stop daemon", 20000)) << m_daemon.output();
  EXPECT_TRUE(waitIconColour("gray")) << iconColour();
  EXPECT_EQ(0, m_daemon.countLog("protected command refused")) << m_daemon.output();
}

// brenlod away for a while under the running application (its socket taken
// by a listener that hangs up on every connection, counting them), then back:
// both of the application's connections, commands and notifications, are
// made again soon, though its retries have slowed to about one a second.
// The limit is loose; make bench measures the time (goal: 2 s).
TEST_F(AppDesktopEndToEnd, BothConnectionsReturnSoonAfterBrenlodWasAway) {
  startApp();
  ASSERT_TRUE(m_daemon.waitForLog("loading app, ourUID=65534", 60000)) << m_daemon.output() << m_appProcess.output();
  const pid_t app = m_appProcess.pid();
  const std::string socket = m_inst.socketPath();
  ASSERT_TRUE(e2e::waitFor([&] { return e2e::connectionsTo(app, socket) == 2; }, 30000))
      << e2e::connectionsTo(app, socket);

  ASSERT_EQ(0, m_daemon.stop(30000)) << m_daemon.output();
  {
    testsupport::HangupServer away(socket);
    ASSERT_TRUE(away.listening());
    // The notification client's waits grow 5 ms, 10 ms, ... 640 ms, 1 s:
    // with a dozen attempts (some are the status poll's) they have reached
    // a second.
    ASSERT_TRUE(e2e::waitFor([&] { return away.attempts() >= 12; }, 60000)) << away.attempts();
  }
  startDaemon(false, true, m_daemonEnv);
  const long long back = get_monotonic_time();
  EXPECT_TRUE(e2e::waitFor([&] { return e2e::connectionsTo(app, socket) == 2; }, 15000))
      << e2e::connectionsTo(app, socket) << " connections after "
      << (get_monotonic_time() - back) / 1000 << " ms";
  ASSERT_TRUE(m_appProcess.running()) << m_appProcess.output();
  EXPECT_EQ(app, m_appProcess.pid());
}

// brenlod frozen (SIGSTOP) while the user opens an invitation with the
// configuration window up: the window still answers (Escape closes it at
// once, not when the command gives up); once brenlod goes on, the
// invitation's outcome shows once and the profile is there.
TEST_F(AppDesktopEndToEnd, TheWindowsAnswerWhileBrenlodIsFrozen) {
  startApp();
  ASSERT_TRUE(m_daemon.waitForLog("loading app, ourUID=65534", 60000)) << m_daemon.output() << m_appProcess.output();
  startTray();
  Window icon;
  ASSERT_TRUE(eventually([&] { return trayIcon(icon); }, 60000)) << m_appProcess.output();
  constexpr size_t kItems = 5, kConfigure = 4;
  Window menu;
  ASSERT_TRUE(openMenu(menu)) << m_appProcess.output();
  ASSERT_TRUE(clickMenuItem(menu, kConfigure, kItems));
  std::vector<Window> config;
  ASSERT_TRUE(eventually([&] { return !(config = windowsNamed("pellux Profiles")).empty(); }));

  e2e::Freeze freeze(m_daemon);
  ASSERT_TRUE(freeze.frozen());

  // The invitation, handed over by a second start: the running instance
  // takes it, obtains the token and sends the command, which waits.
  e2e::Outcome handed = startWithURL("kvxhip:/v1/activate?host=orvex.frozen.example&code=INV-4713&name=Frozen");
  EXPECT_EQ(0, handed.status) << handed.err;
  ASSERT_TRUE(eventually([&] { return !m_polkit.requests().empty(); }, 20000)) << "the token was asked for";

  // The command waits up to 30 s for its reply; the window closes well
  // before that.
  const long long pressed = get_monotonic_time();
  xtool({"xdotool", "windowfocus", "--sync", config[0].id, "key", "Escape"});
  EXPECT_TRUE(eventually([&] { return windowsNamed("pellux Profiles").empty(); }, 15000))
      << "the window waited for brenlod";
  EXPECT_LT(get_monotonic_time() - pressed, 20000000LL);

  freeze.resume();
  ASSERT_TRUE(eventually([&] { return activeCaption() == "Frozen"; }, 60000))
      << firstLine("Profiles/.current") << "\n" << m_daemon.output();
  EXPECT_TRUE(dismissAlert()) << "the invitation's outcome";
  EXPECT_TRUE(windowsNamed("pellux").empty());
  EXPECT_TRUE(m_appProcess.running()) << m_appProcess.output();
}

}  // namespace
