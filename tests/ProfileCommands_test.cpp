// The profile commands end to end: the real brenlod runs against a
// temporary installation folder with a factory template of the test's own,
// a stub kvx-hipd (a copy of sleep under a process name unique to the test
// process, which the supervisor is told, so that whether the service runs
// is judged by this stub alone), and harbix runs as a program of its own,
// as root or through setpriv as an ordinary user. The profile store is
// compared with the expected files byte for byte.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TimeUtils.h"
#include "jsCore.h"
#include "jsParse.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/SignalRecord.h"

namespace {

using e2e::kAppError;
using e2e::kAuthRefused;
using e2e::kInvalidArgument;
using e2e::kNobody;

const char kProfileBusy[] =
    "status_text: command cannot be executed while the profile is running\n"
    "status_code: 0x12001002\n";

using e2e::Outcome;

// Every file below root as relative path -> content; folders as "path/" ->
// "<dir>", links as "path" -> "<link>".
void snapshot(std::map<std::string, std::string>& out, const std::string& root, const std::string& rel = "") {
  DIR* d = opendir((root + rel).c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    std::string path = rel + name;
    struct stat st;
    if (lstat((root + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[path + "/"] = "<dir>";
      snapshot(out, root, path + "/");
    } else if (S_ISLNK(st.st_mode)) {
      out[path] = "<link>";
    } else {
      out[path] = e2e::readFile(root + path);
    }
  }
}

std::string describe(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& f : files) out += f.first + " = [" + f.second + "]\n";
  return out;
}

class ProfileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_inst.valid());
    m_profiles = m_inst.path("Profiles/");
    ASSERT_TRUE(e2e::installHarbix(m_inst));

    // The factory template.
    ASSERT_TRUE(m_inst.makeDir("Profiles/.factory"));
    ASSERT_TRUE(m_inst.makeDir("Profiles/.factory/ca-certs"));
    for (const auto& f : factoryFiles()) ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/" + f.first, f.second));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/ca-certs/root.pem", "ROOT CERT\n"));

    // The stub: the process table names it after its executable, and the
    // service test looks for the supervised program's name.
    m_stubName = "kvx-e2e-profiles-" + std::to_string(getpid());
    m_stub = m_inst.path("MacOS/" + m_stubName);
    ASSERT_TRUE(m_inst.writeFile("MacOS/" + m_stubName, e2e::readFile("/bin/sleep"), 0755));
  }

  void TearDown() override {
    if (m_daemon.pid() > 0) {
      EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
    }
    // kvx-hipd outlives the daemon; the stub must not outlive the test.
    for (pid_t pid : stubPids()) e2e::killProcess(pid);
  }

  static std::map<std::string, std::string> factoryFiles() {
    return {{"hip.conf", "master_interface=auto\n"},
            {"mapconfig.static", "map_uri=\n"},
            {"ostrel.conf", "# overlay settings\nlog_level=info\nhydrane.log_level=info\n"},
            {"profile_name", "factory\n"},
            {"firmware_revision", "2.2\n"}};
  }

  // brenlod with the command module, the supervisor of the stub (no
  // autostart, no keepalive; the stub's own process name, so that neither
  // the service test nor a stop's sweep sees another test's processes) and
  // an application control that is never started.
  void startDaemon() {
    const std::string tag = std::to_string(getpid());
    ASSERT_TRUE(e2e::writeQuietServices(m_inst));
    e2e::ActorFile::Wiring w =
        e2e::commandWiring(m_inst, m_stub, {m_stubName, "600"}, m_profiles, "kvx-e2e-profapp-" + tag);
    ASSERT_TRUE(e2e::startDaemon(m_daemon, m_inst, w));
  }

  Outcome harbix(const std::vector<std::string>& args, int uid = -1) {
    return e2e::runHarbix(m_inst, args, e2e::RunOptions(uid));
  }
  // The reply text of a command that must get a reply.
  std::string reply(const std::vector<std::string>& args, int uid = -1) {
    Outcome r = harbix(args, uid);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
  }

  // Processes running our stub.
  std::vector<pid_t> stubPids() {
    std::set<pid_t> pids = e2e::processesOf(m_stub);
    return std::vector<pid_t>(pids.begin(), pids.end());
  }
  // Waits until exactly one stub runs, other than `old`; its pid, or 0.
  pid_t waitNewStub(pid_t old) {
    pid_t found = 0;
    e2e::waitFor(
        [&] {
          std::vector<pid_t> pids = stubPids();
          found = pids.size() == 1 && pids[0] != old ? pids[0] : 0;
          return found != 0;
        },
        20000);
    return found;
  }

  std::string current() { return e2e::readFile(m_profiles + ".current"); }
  std::map<std::string, std::string> store() {
    std::map<std::string, std::string> files;
    snapshot(files, m_profiles);
    return files;
  }
  // The files of a profile made from the template by create.
  std::map<std::string, std::string> profileFiles(const std::string& folder, const std::string& caption,
                                                  const std::string& mapconfig, const std::string& hipconf,
                                                  const std::string& ostrel) {
    std::map<std::string, std::string> files;
    for (const auto& f : factoryFiles()) files[folder + "/" + f.first] = f.second;
    files[folder + "/"] = "<dir>";
    files[folder + "/ca-certs/"] = "<dir>";
    files[folder + "/ca-certs/root.pem"] = "ROOT CERT\n";
    files[folder + "/profile_name"] = caption + "\n";
    files[folder + "/mapconfig.static"] = mapconfig;
    files[folder + "/hip.conf"] = hipconf;
    if (!ostrel.empty()) files[folder + "/ostrel.conf"] = ostrel;
    return files;
  }
  std::map<std::string, std::string> factoryEntries() {
    std::map<std::string, std::string> files;
    files[".factory/"] = "<dir>";
    for (const auto& f : factoryFiles()) files[".factory/" + f.first] = f.second;
    files[".factory/ca-certs/"] = "<dir>";
    files[".factory/ca-certs/root.pem"] = "ROOT CERT\n";
    return files;
  }

  e2e::Install m_inst;
  e2e::Daemon m_daemon;
  std::string m_profiles;
  std::string m_stubName;
  std::string m_stub;
};

// Details lines of a fresh profile as text output renders them.
std::string detailsText(const std::string& folder, const std::string& caption, const std::string& network,
                        const std::string& orvex, const std::string& invitation = "") {
  std::string out = "profile_dir: " + folder + "\nprofile_name: " + caption + "\nnetwork: " + network +
                    "\ndeviceID: \noverlay_device_ip: \noverlay_mask: \n";
  if (!invitation.empty()) out += "invitation: " + invitation + "\n";
  if (!orvex.empty()) out += "orvex: " + orvex + "\n";
  return out + "log_level: info\n";
}

// ---------------------------------------------------------------------------

// Protected commands refuse an ordinary user and change nothing; the rest
// answer anyone. Then, as root: create (captions office, office#2 and
// profile), list, details, rename; the store ends up exactly as expected.
TEST_F(ProfileCommands, CreateListDetailsRename) {
  startDaemon();
  const std::map<std::string, std::string> before = store();
  struct Refused {
    std::vector<std::string> args;
  } refused[] = {
      {{"profile", "create", "office", "orvex=orvex.example"}},
      {{"profile", "delete", ".factory"}},
      {{"profile", "rename", ".factory", "new_name=x"}},
  };
  for (const Refused& c : refused) {
    EXPECT_EQ(kAuthRefused, reply(c.args, kNobody)) << c.args[1];
  }
  EXPECT_EQ("current_name: \n", reply({"list", "profiles"}, kNobody));
  EXPECT_EQ(before, store()) << describe(store());

  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"profile", "create", "office", "orvex=orvex.example:9000"},
       detailsText("profile-123123", "office", "auto", "orvex.example:9000") + "profile_name: office\n"},
      {{"profile", "create", "office", "orvex=orvex.example", "network=eth1"},
       detailsText("profile-123124", "office#2", "eth1", "orvex.example:8096") + "profile_name: office#2\n"},
      // Without a name: "profile", which no folder took for itself first.
      {{"profile", "create", "", "orvex=h.example:7", "invitation=INV-7", "--quiet"}, "profile_name: profile\n"},
      {{"profile", "create", "office", "orvex=x", "allow_rename=false"}, kAppError},
      {{"profile", "create", "x", "orvex=x", "network=a\tb"}, "status_text: invalid argument (control character in network)\nstatus_code: 0x10000003\n"},
      {{"list", "profiles"}, "office\noffice#2\nprofile\ncurrent_name: \n"},
      {{"list", "profiles", "--verbose"},
       "method: list profiles\nstatus_text: success\nstatus_code: 0x00000001\n"
       "profile-123123\t'office'\nprofile-123124\t'office#2'\nprofile-123125\t'profile'\n"
       "current_dir: \ncurrent_name: \nroot_dir: " + m_profiles + "\n"},
      {{"profile", "details", "profile"},
       detailsText("profile-123125", "profile", "auto", "h.example:7", "INV-7")},
      {{"profile", "details", "dir=profile-123124"},
       detailsText("profile-123124", "office#2", "eth1", "orvex.example:8096")},
      {{"profile", "details", "dir=../Profiles/profile-123124"}, kInvalidArgument},
      {{"profile", "details", "nobody"}, "status_text: profile not found\nstatus_code: 0x12001001\n"},
      {{"profile", "rename", "office#2", "new_name=home"}, "profile_name: home\n"},
      {{"profile", "rename", "home", "new_name=office"},
       "status_text: invalid argument (invalid profile name)\nstatus_code: 0x10000003\n"},
      {{"profile", "rename", "home", "new_name=home"}, "profile_name: home\n"},
      {{"profile", "rename", ".factory", "new_name=x"}, kInvalidArgument},
      {{"list", "profiles"}, "home\noffice\nprofile\ncurrent_name: \n"},
  };
  for (const Step& s : steps) {
    std::string words;
    for (const std::string& w : s.args) words += w + " ";
    EXPECT_EQ(s.out, reply(s.args)) << words;
  }

  // JSON output of details: the fields as strings, "invitation" only when
  // set, no status fields on success.
  Outcome r = harbix({"profile", "details", "office", "output=json"});
  ASSERT_EQ(0, r.status);
  jsNode* node = jsTools::parse(r.out.c_str(), static_cast<int>(r.out.size()));
  ASSERT_TRUE(node != nullptr && node->is_object()) << r.out;
  ScopedJson parsed(node->as_object());
  const jsObject* o = parsed.get();
  EXPECT_EQ("profile-123123", e2e::stringField(o, "profile_dir"));
  EXPECT_EQ("office", e2e::stringField(o, "profile_name"));
  EXPECT_EQ("auto", e2e::stringField(o, "network"));
  EXPECT_EQ("", e2e::stringField(o, "deviceID"));
  EXPECT_EQ("orvex.example:9000", e2e::stringField(o, "orvex"));
  EXPECT_EQ("info", e2e::stringField(o, "log_level"));
  EXPECT_EQ("<missing>", e2e::stringField(o, "invitation"));
  EXPECT_EQ("<missing>", e2e::stringField(o, "status_code"));

  std::map<std::string, std::string> expected = factoryEntries();
  const std::string ostrel = factoryFiles()["ostrel.conf"];
  for (const auto& p : {profileFiles("profile-123123", "office", "map_uri=https://orvex.example:9000\n",
                                     "master_interface=auto\n", ""),
                        profileFiles("profile-123124", "home", "map_uri=https://orvex.example:8096\n",
                                     "master_interface=eth1\n", ""),
                        profileFiles("profile-123125", "profile", "map_uri=https://h.example:7\n",
                                     "master_interface=auto\n", ostrel + "activation_code=INV-7\n")}) {
    expected.insert(p.begin(), p.end());
  }
  EXPECT_EQ(expected, store()) << describe(store());
  EXPECT_TRUE(stubPids().empty());
}

// Activation starts, keeps or restarts the stub; a ".current" that cannot be
// written leaves the running profile alone; deletion refuses the template
// and the running profile by every form of reference.
TEST_F(ProfileCommands, ActivateAndDelete) {
  startDaemon();
  ASSERT_EQ(detailsText("profile-123123", "office", "auto", "o.example:1") + "profile_name: office\n",
            reply({"profile", "create", "office", "orvex=o.example:1"}));
  ASSERT_EQ("profile_name: home\n", reply({"profile", "create", "home", "orvex=h.example:2", "--quiet"}));
  ASSERT_TRUE(stubPids().empty());

  // No root needed; the stopped service is started for the new profile.
  EXPECT_EQ("profile_name: office\n", reply({"profile", "activate", "office"}, kNobody));
  EXPECT_EQ("profile-123123\n", current());
  pid_t first = waitNewStub(0);
  ASSERT_NE(0, first);

  // The active, running profile: nothing changes.
  EXPECT_EQ("profile_name: office\n", reply({"profile", "activate", ".current"}));
  EXPECT_EQ("profile_name: office\n", reply({"profile", "activate", "dir=profile-123123"}));
  EXPECT_EQ(std::vector<pid_t>{first}, stubPids());

  // Another profile: the running stub is stopped and a new one started.
  EXPECT_EQ("profile_name: home\n", reply({"profile", "activate", "home"}));
  EXPECT_EQ("profile-123124\n", current());
  EXPECT_TRUE(e2e::waitFor([&] { return !e2e::processAlive(first); }, 20000));
  pid_t second = waitNewStub(first);
  ASSERT_NE(0, second);

  EXPECT_EQ(kInvalidArgument, reply({"profile", "activate", ".factory"}));
  EXPECT_EQ(kInvalidArgument, reply({"profile", "activate", "dir=.factory"}));

  // ".current" cannot be replaced (a folder stands in its place): refused,
  // and the running stub is left alone.
  ASSERT_EQ(0, unlink((m_profiles + ".current").c_str()));
  ASSERT_EQ(0, mkdir((m_profiles + ".current").c_str(), 0755));
  EXPECT_EQ(kAppError, reply({"profile", "activate", "office"}));
  EXPECT_EQ(std::vector<pid_t>{second}, stubPids());
  // The same for a create that would activate: its folder goes again and the
  // service it stopped runs again.
  EXPECT_EQ(kAppError, reply({"profile", "create", "work", "orvex=w.example", "activate"}));
  pid_t third = waitNewStub(second);
  ASSERT_NE(0, third);
  EXPECT_FALSE(e2e::processAlive(second));
  ASSERT_EQ(0, rmdir((m_profiles + ".current").c_str()));
  ASSERT_TRUE(m_inst.writeFile("Profiles/.current", "profile-123124\n"));

  // Deletion guards: nothing is removed.
  struct Guard {
    std::string ref;
    std::string out;
  } guards[] = {
      {".factory", kInvalidArgument},   {"dir=.factory", kInvalidArgument}, {".current", kInvalidArgument},
      {"--active", kInvalidArgument},   {"", kInvalidArgument},             {"dir=..", kInvalidArgument},
      {"home", kProfileBusy},           {"dir=profile-123124", kProfileBusy},
  };
  const std::map<std::string, std::string> before = store();
  for (const Guard& g : guards) {
    EXPECT_EQ(g.out, reply({"profile", "delete", g.ref})) << "'" << g.ref << "'";
  }
  EXPECT_EQ(before, store());
  EXPECT_EQ(std::vector<pid_t>{third}, stubPids());

  // A profile that is not running goes, with everything in it.
  ASSERT_TRUE(m_inst.makeDir("Profiles/profile-123123/peer_certs"));
  ASSERT_TRUE(m_inst.writeFile("Profiles/profile-123123/peer_certs/p.pem", "P\n"));
  ASSERT_EQ(0, symlink(m_profiles.c_str(), (m_profiles + "profile-123123/peer_certs/store").c_str()));
  EXPECT_EQ("", reply({"profile", "delete", "office"}));

  // Create with activate while the service runs: stopped, switched, started.
  EXPECT_EQ("profile_name: work\n", reply({"profile", "create", "work", "orvex=w.example", "activate", "--quiet"}));
  EXPECT_EQ("profile-123123\n", current());  // the freed number is taken again
  pid_t fourth = waitNewStub(third);
  ASSERT_NE(0, fourth);
  EXPECT_EQ("home\nwork\ncurrent_name: work\n", reply({"list", "profiles"}));

  std::map<std::string, std::string> expected = factoryEntries();
  expected[".current"] = "profile-123123\n";
  for (const auto& p : {profileFiles("profile-123123", "work", "map_uri=https://w.example:8096\n",
                                     "master_interface=auto\n", ""),
                        profileFiles("profile-123124", "home", "map_uri=https://h.example:2\n",
                                     "master_interface=auto\n", "")}) {
    expected.insert(p.begin(), p.end());
  }
  EXPECT_EQ(expected, store()) << describe(store());
}

// Whether the active profile runs is judged by the supervised program only:
// a process that is merely called "kvx-hipd" neither keeps the active
// profile from being deleted nor is swept by the stop. The decoy is the
// signal recorder: any other brenlod on the machine may signal it, ours
// never.
TEST_F(ProfileCommands, OnlyTheSupervisedProgramMakesTheProfileRun) {
  startDaemon();
  ASSERT_EQ("profile_name: office\n", reply({"profile", "create", "office", "orvex=o.example", "--quiet"}));
  ASSERT_EQ("profile_name: home\n", reply({"profile", "create", "home", "orvex=h.example", "--quiet"}));
  const std::string record = signalrecord::decoyRecord(m_inst);
  e2e::Daemon decoy;
  ASSERT_NO_FATAL_FAILURE(signalrecord::startDecoy(m_inst, decoy));

  ASSERT_EQ("profile_name: office\n", reply({"profile", "activate", "office"}));
  ASSERT_NE(0, waitNewStub(0));
  EXPECT_EQ(kProfileBusy, reply({"profile", "delete", "office"}));

  EXPECT_EQ("", reply({"service", "stop"}));
  EXPECT_TRUE(e2e::waitFor([&] { return stubPids().empty(); }, 20000));
  // A sweep that took the decoy would have waited for it to end, so its
  // signal is recorded by now.
  EXPECT_FALSE(signalrecord::signalledBy(record, m_daemon.pid())) << signalrecord::describe(record);
  EXPECT_EQ("", reply({"profile", "delete", "office"}));
  EXPECT_EQ("home\ncurrent_name: home\n", reply({"list", "profiles"}));
  EXPECT_TRUE(stubPids().empty());
}

}  // namespace
