// Profile configuration files and the commands that work on them: the file
// readers and writers in this process against a temporary profile store, and
// "profile modify", "support reset", "internal execURI", "internal
// messages", "list interfaces" and "list versions" end to end, through
// harbix and the real brenlod against a temporary installation folder.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigControl.h"
#include "FileUtils.h"
#include "ProfileUtils.h"
#include "TimeUtils.h"
#include "jsParse.h"
#include "support/E2E.h"

namespace {

typedef std::map<std::string, std::string> Files;

const std::string kHost = HARBIX_INVITATION_HOST;

std::string readAll(const std::string& path) { return e2e::readFile(path); }

bool isDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The folder names of the profile store (without "." names).
std::vector<std::string> profileFolders(const e2e::Install& inst) {
  FileUtils::DirectoryContents list(inst.path("Profiles"));
  std::vector<std::string> out;
  for (int i = 0; i < list.folders.size(); ++i) {
    if (list.folders[i][0] != '.') out.push_back(list.folders[i]);
  }
  return out;
}

// A profile folder with the given files (every file written anew; state
// files that are not listed are removed).
bool writeProfile(const e2e::Install& inst, const std::string& folder, const Files& files) {
  if (!inst.makeDir("Profiles/" + folder)) return false;
  for (const auto& f : files) {
    if (!inst.writeFile("Profiles/" + folder + "/" + f.first, f.second)) return false;
  }
  return true;
}

// Every file of a profile folder with its bytes.
Files profileFiles(const e2e::Install& inst, const std::string& folder) {
  FileUtils::DirectoryContents list(inst.path("Profiles/" + folder));
  Files out;
  for (int i = 0; i < list.files.size(); ++i) {
    out[list.files[i]] = readAll(inst.path("Profiles/" + folder + "/" + list.files[i]));
  }
  return out;
}

const Files kOffice = {
    {"profile_name", "office\n"},
    {"hip.conf", "# interface\nmaster_interface=eth7\n"},
    {"ostrel.conf",
     "# overlay\ndevice_ip=10.1.1.1\ndevice_mask=255.0.0.0\nlog_level=warning\nhydrane.log_level=warning\n"
     "activation_code=OLDCODE\n"},
    {"mapconfig.static", "map_uri=https://orvex.example:9000\n"},
    {"device_id", "dev-1\n"},
    {"hip.state", "s\n"},
    {"peers", "p\n"},
    {"hipvars.txt", "uptime.now=1\n"},
};

// ---------------------------------------------------------------------------
// File readers and writers, in this process

class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_inst.valid());
    setenv("KVX_INSTALL_DIR", m_inst.root().c_str(), 1);
  }
  void TearDown() override { unsetenv("KVX_INSTALL_DIR"); }

  std::string file(const std::string& rel) const { return readAll(m_inst.path("Profiles/" + rel)); }

  e2e::Install m_inst;
};

TEST_F(ProfileFiles, LineWritersReplaceAppendAndRemove) {
  struct Case {
    const char* name;
    const char* file;
    const char* before;  // NULL: the file does not exist
    int (*op)(const char* folder);
    int status;
    const char* after;
  } cases[] = {
      {"level replaces both lines, keeps the rest", "ostrel.conf",
       "# c\nlog_level=info\nx=1\nhydrane.log_level=info\n",
       [](const char* f) { return HipControl::writeLogLevel(f, " debug "); }, 1,
       "# c\nlog_level=debug\nx=1\nhydrane.log_level=debug\n"},
      {"level into a missing file", "ostrel.conf", nullptr,
       [](const char* f) { return HipControl::writeLogLevel(f, "trace"); }, 1,
       "log_level=trace\nhydrane.log_level=trace\n"},
      {"a last line without line feed gets one", "ostrel.conf", "a=1",
       [](const char* f) { return HipControl::writeLogLevel(f, "info"); }, 1,
       "a=1\nlog_level=info\nhydrane.log_level=info\n"},
      {"an empty level changes nothing", "ostrel.conf", "log_level=info",
       [](const char* f) { return HipControl::writeLogLevel(f, "  "); }, 1, "log_level=info"},
      {"a code replaces every code line", "ostrel.conf", "activation_code=A\nk=v\nactivation_code=B\n",
       [](const char* f) { return HipControl::writeInvitationCode(f, " NEW "); }, 1,
       "activation_code=NEW\nk=v\nactivation_code=NEW\n"},
      {"### removes every code line", "ostrel.conf", "activation_code=A\nk=v\nactivation_code=B\n",
       [](const char* f) { return HipControl::writeInvitationCode(f, "###"); }, 1, "k=v\n"},
      {"an empty code changes nothing", "ostrel.conf", "activation_code=A",
       [](const char* f) { return HipControl::writeInvitationCode(f, ""); }, 1, "activation_code=A"},
      {"a code with a line feed is refused", "ostrel.conf", "activation_code=A\n",
       [](const char* f) { return HipControl::writeInvitationCode(f, "X\nlog_level=trace"); }, 0x10000003,
       "activation_code=A\n"},
      {"a level with a control byte is refused", "ostrel.conf", "log_level=info\n",
       [](const char* f) { return HipControl::writeLogLevel(f, "de\x1b" "bug"); }, 0x10000003,
       "log_level=info\n"},
      {"erase keeps other lines", "hip.conf", "master_interface=a\n#x\nmaster_interface=b\n",
       [](const char* f) { return erase_config_key(f, "hip.conf", "master_interface="); }, 1, "#x\n"},
      {"an indented key is not replaced but appended", "hip.conf", " master_interface=eth0\n",
       [](const char* f) {
         CommandResult r;
         ProfileInfo p;
         p.dirname = f;
         HipControl::writeMasterInterface(r, p, "eth1");
         return r.status;
       },
       1, " master_interface=eth0\nmaster_interface=eth1\n"},
      {"an empty interface is refused", "hip.conf", "master_interface=a\n",
       [](const char* f) {
         CommandResult r;
         ProfileInfo p;
         p.dirname = f;
         HipControl::writeMasterInterface(r, p, "");
         return r.status;
       },
       0x10000003, "master_interface=a\n"},
      {"server address", "mapconfig.static", "map_uri=\n",
       [](const char* f) { return write_orvex_address("orvex.example", 7000, f); }, 1,
       "map_uri=https://orvex.example:7000\n"},
      {"server port out of range", "mapconfig.static", "map_uri=\n",
       [](const char* f) { return write_orvex_address("orvex.example", 70000, f); }, 0x10000003, "map_uri=\n"},
      {"server without host", "mapconfig.static", "map_uri=https://h:1\n",
       [](const char* f) { return write_orvex_address("", 7000, f); }, 0x10000003, "map_uri=https://h:1\n"},
      {"no server", "mapconfig.static", "map_uri=https://h:1\n",
       [](const char* f) {
         CommandResult r;
         ProfileInfo p;
         p.dirname = f;
         HipControl::writeOrvexAddress(r, p, "", -1);
         return r.status;
       },
       1, "map_uri=\n"},
      {"server host that would read back as another", "mapconfig.static", "map_uri=https://h:1\n",
       [](const char* f) {
         CommandResult r;
         ProfileInfo p;
         p.dirname = f;
         HipControl::writeOrvexAddress(r, p, "a/b", 80);
         return r.status;
       },
       0x10000003, "map_uri=https://h:1\n"},
      {"server with a bad port for a created profile", "mapconfig.static", "map_uri=\n",
       [](const char* f) {
         CommandResult r;
         ProfileInfo p;
         p.dirname = f;
         HipControl::writeOrvexAddress(r, p, "h", 0);
         return r.status;
       },
       0x10000003, "map_uri=\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "profile-" + std::to_string(++n);
    ASSERT_TRUE(m_inst.makeDir("Profiles/" + folder));
    if (c.before != nullptr) {
      ASSERT_TRUE(m_inst.writeFile("Profiles/" + folder + "/" + c.file, c.before));
    }
    EXPECT_EQ(c.status, c.op(folder.c_str()));
    EXPECT_EQ(c.after, file(folder + "/" + c.file));
    // Nothing is left behind besides the file itself.
    FileUtils::DirectoryContents list(m_inst.path("Profiles/" + folder));
    EXPECT_EQ(c.before == nullptr && c.status != 1 ? 0 : 1, list.files.size());
  }
}

// A rewrite that cannot complete leaves what was there and says so.
TEST_F(ProfileFiles, FailedRewriteLeavesTheOldFile) {
  ASSERT_TRUE(m_inst.makeDir("Profiles/profile-1"));
  // ostrel.conf is a folder: it cannot be read as a file.
  ASSERT_TRUE(m_inst.makeDir("Profiles/profile-1/ostrel.conf"));
  int status = HipControl::writeLogLevel("profile-1", "debug");
  EXPECT_FALSE(status_is_success(status)) << std::hex << status;
  EXPECT_TRUE(isDir(m_inst.path("Profiles/profile-1/ostrel.conf")));

  // A file too large to be a profile file is not rewritten.
  const std::string big = "activation_code=A\n" + std::string(2 * 1024 * 1024, '#') + "\n";
  ASSERT_TRUE(m_inst.writeFile("Profiles/profile-1/hip.conf", big));
  CommandResult r;
  ProfileInfo p;
  p.dirname = "profile-1";
  HipControl::writeMasterInterface(r, p, "eth0");
  EXPECT_FALSE(r.is_success());
  EXPECT_TRUE(readAll(m_inst.path("Profiles/profile-1/hip.conf")) == big);

  // The profile folder is gone.
  EXPECT_FALSE(status_is_success(HipControl::writeInvitationCode("profile-9", "X")));
  EXPECT_FALSE(exists(m_inst.path("Profiles/profile-9")));
}

// Folder names that are not one plain component, and links, are refused:
// nothing outside the store is read or written.
TEST_F(ProfileFiles, OnlyPlainFoldersAndNoLinks) {
  ASSERT_TRUE(m_inst.makeDir("outside"));
  ASSERT_TRUE(m_inst.writeFile("outside/ostrel.conf", "log_level=info\n"));
  ASSERT_TRUE(m_inst.writeFile("outside/mapconfig.static", "map_uri=https://evil.example:1\n"));
  ASSERT_EQ(0, symlink(m_inst.path("outside").c_str(), m_inst.path("Profiles/profile-link").c_str()));
  for (const char* folder : {"../outside", ".factory", "", "profile-link", "a/b"}) {
    SCOPED_TRACE(folder);
    EXPECT_FALSE(status_is_success(HipControl::writeLogLevel(folder, "debug")));
    EXPECT_FALSE(status_is_success(write_orvex_address("h", 1, folder)));
    std::string host, port;
    EXPECT_FALSE(read_orvex(host, port, folder));
  }
  EXPECT_EQ("log_level=info\n", readAll(m_inst.path("outside/ostrel.conf")));
  EXPECT_EQ("map_uri=https://evil.example:1\n", readAll(m_inst.path("outside/mapconfig.static")));

  // A file that is a link is neither read nor written through: the writer
  // puts a file in its place.
  ASSERT_TRUE(m_inst.makeDir("Profiles/profile-1"));
  ASSERT_EQ(0, symlink(m_inst.path("outside/mapconfig.static").c_str(),
                       m_inst.path("Profiles/profile-1/mapconfig.static").c_str()));
  std::string host, port;
  EXPECT_FALSE(read_orvex(host, port, "profile-1"));
  EXPECT_EQ(1, write_orvex_address("orvex.example", 8096, "profile-1"));
  EXPECT_EQ("map_uri=https://evil.example:1\n", readAll(m_inst.path("outside/mapconfig.static")));
  EXPECT_EQ("map_uri=https://orvex.example:8096\n", file("profile-1/mapconfig.static"));
}

TEST_F(ProfileFiles, Readers) {
  ASSERT_TRUE(writeProfile(m_inst, "profile-1",
                           {{"hip.conf", "# master_interface=no\n  master_interface=en1  \nmaster_interface=en2\n"},
                            {"ostrel.conf",
                             "device_ip=10.0.0.1\n#activation_code=commented\nactivation_code= A1 \n"
                             "device_mask=255.255.0.0\nactivation_code=B2\ndevice_ip=10.0.0.2\n"
                             "log_level = 'debug' # note\n"},
                            {"mapconfig.static", "# none\nnot a line\nmap_uri=https://orvex.example:\n"},
                            {"device_id", "\n  \n \tdev-42 \n"}}));
  std::string value;
  EXPECT_TRUE(read_master_interface(value, "profile-1"));
  EXPECT_EQ("en1", value);
  std::string ip, mask, code;
  read_ostrel(ip, mask, code, "profile-1");
  EXPECT_EQ("10.0.0.2", ip);
  EXPECT_EQ("255.255.0.0", mask);
  EXPECT_EQ("B2", code);
  std::string host, port;
  EXPECT_TRUE(read_orvex(host, port, "profile-1"));
  EXPECT_EQ("orvex.example", host);
  EXPECT_EQ("", port);
  EXPECT_TRUE(read_deviceID(value, "profile-1"));
  EXPECT_EQ("dev-42", value);
  ProfileInfo p;
  p.dirname = "profile-1";
  EXPECT_TRUE(HipControl::readLogLevel(value, p));
  EXPECT_EQ("debug", value);

  // A folder without the files reads as not found, outputs emptied.
  ASSERT_TRUE(m_inst.makeDir("Profiles/profile-2"));
  value = "stale";
  EXPECT_FALSE(read_master_interface(value, "profile-2"));
  EXPECT_EQ("", value);
  EXPECT_FALSE(read_deviceID(value, "profile-2"));
  EXPECT_FALSE(read_orvex(host, port, "profile-2"));
  EXPECT_EQ("", host + port);
  read_ostrel(ip, mask, code, "profile-2");
  EXPECT_EQ("", ip + mask + code);
  p.dirname = "profile-2";
  EXPECT_FALSE(HipControl::readLogLevel(value, p));
  EXPECT_FALSE(read_deviceID(value, ".current"));
}

// ---------------------------------------------------------------------------
// End to end: harbix and brenlod

struct Reply {
  int exit = -1;
  int status = -1;  // status_code of the reply, -1 when there was none
  std::string text;
  std::shared_ptr<jsObject> json;  // the parsed reply
};

class ConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_inst.valid());
    ASSERT_TRUE(m_inst.stage());
    ASSERT_TRUE(m_inst.makeDir("Profiles", 0755));
    // A stand-in for kvx-hipd that notes its process ID and sleeps.
    ASSERT_TRUE(m_inst.writeScript(
        "MacOS/kvx-hipd", "#!/bin/sh\necho $$ >> '" + m_inst.path("hipd.pids") + "'\nexec sleep 600\n"));
    ASSERT_TRUE(m_inst.writeScript("MacOS/KorvaneNetworksHIP", "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(m_inst.writeSettings("hipd.autostart=false\nhipd.keepalive=false\nagent.autostart=false\n"));
    const std::string tag = std::to_string(getpid());
    e2e::ActorFile::Wiring w;
    w.modules = {"cli"};
    w.sigchld = "hipd";
    w.entries = {
        R"({"name": "hipd", "class": "process_control", "props": {"process": ")" + m_inst.path("MacOS/kvx-hipd") +
            R"(", "args": ["kvx-e2e-cfg-)" + tag + R"("], "runas": "root", "dir": ")" + m_inst.root() +
            R"(", "prefix": "hipd"}})",
        R"({"name": "agent", "class": "application_control", "props": {"process": ")" +
            m_inst.path("MacOS/KorvaneNetworksHIP") + R"(", "appname": "kvx-e2e-cfgapp-)" + tag +
            R"(", "prefix": "agent"}})",
        R"({"name": "cli", "class": "harbix_CLI", "refs": {"hipd": "hipd", "agent": "agent", "agent_conn": "server"}})",
    };
    ASSERT_TRUE(m_inst.writeActorFile(e2e::ActorFile::standard(m_inst.socketPath(), w).text()));
    e2e::Daemon::Options opt;
    opt.env = {"KVX_LOCK_DIR=" + m_inst.path("lock/")};
    ASSERT_TRUE(m_daemon.start(m_inst, opt));
    ASSERT_TRUE(m_daemon.waitForSocket(m_inst.socketPath(), 30000)) << m_daemon.output();
  }

  void TearDown() override {
    m_clients.clear();
    if (m_daemon.pid() > 0) {
      EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
    }
    for (pid_t pid : stubPids()) e2e::killProcess(pid);
  }

  std::vector<pid_t> stubPids() const {
    std::vector<pid_t> out;
    std::string text = readAll(m_inst.path("hipd.pids"));
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      long v = strtol(text.substr(at, nl - at).c_str(), nullptr, 10);
      if (v > 0) out.push_back(static_cast<pid_t>(v));
      at = nl + 1;
    }
    return out;
  }

  // Runs harbix with the words (as root, or as uid) and reads its reply as
  // JSON ("--verbose output=json" added, so the status is always there).
  Reply harbix(std::vector<std::string> words, int uid = -1) {
    words.push_back("--verbose");
    words.push_back("output=json");
    std::vector<std::string> argvText;
    if (uid >= 0) {
      argvText = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                  "--clear-groups", "--"};
    }
    argvText.push_back(m_inst.path("MacOS/harbix"));
    argvText.insert(argvText.end(), words.begin(), words.end());
    std::vector<std::string> envText = {"KVX_INSTALL_DIR=" + m_inst.root(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (std::string& s : argvText) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    for (std::string& s : envText) envp.push_back(&s[0]);
    envp.push_back(nullptr);

    Reply reply;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return reply;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 2);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      return reply;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    reply.exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    jsNode* parsed = jsTools::parse(reply.text.c_str(), static_cast<int>(reply.text.size()));
    if (parsed != nullptr && parsed->is_object()) {
      reply.json.reset(parsed->as_object(), [](jsObject* o) { jsNode::release(o); });
      std::string code = e2e::stringField(reply.json.get(), "status_code");
      if (code.compare(0, 2, "0x") == 0) reply.status = static_cast<int>(strtoul(code.c_str() + 2, nullptr, 16));
    } else {
      jsNode::release(parsed);
    }
    return reply;
  }

  // The same through a raw connection to the daemon's "harbix_CLI" module
  // (as this process, or as uid): quicker for long tables of refusals.
  Reply ask(std::vector<std::string> words, int uid = -1) {
    words.push_back("--verbose");
    words.push_back("output=json");
    std::string payload = "{\"command_args\": [";
    for (size_t i = 0; i < words.size(); ++i) {
      payload += i ? ", \"" : "\"";
      for (unsigned char ch : words[i]) {
        char esc[8];
        if (ch < 0x20 || ch == '"' || ch == '\\') {
          snprintf(esc, sizeof esc, "\\u%04x", ch);
          payload += esc;
        } else {
          payload += static_cast<char>(ch);
        }
      }
      payload += "\"";
    }
    payload += "]}";
    Reply reply;
    std::unique_ptr<e2e::Client>& held = m_clients[uid];
    if (!held) {
      held.reset(new e2e::Client);
      if (held->connect(m_inst.socketPath(), "test", "harbix_CLI", uid) != e2e::Client::READY) {
        held.reset();
        return reply;
      }
    }
    e2e::Client& client = *held;
    const std::string id = "CFG-" + std::to_string(++m_requests);
    ScopedJson answer;
    if (!client.request("harbix_CLI", "flatCLI", id, payload) || !client.waitResponse(id, answer, 60000)) {
      return reply;
    }
    reply.exit = 0;
    reply.text = e2e::render(answer.get());
    std::string code = e2e::stringField(answer.get(), "status_code");
    if (code.compare(0, 2, "0x") == 0) reply.status = static_cast<int>(strtoul(code.c_str() + 2, nullptr, 16));
    reply.json.reset(answer.detach(), [](jsObject* o) { jsNode::release(o); });
    return reply;
  }

  std::string field(const Reply& r, const char* name) const { return e2e::stringField(r.json.get(), name); }

  std::vector<std::string> lines(const Reply& r, const char* name) const {
    std::vector<std::string> out;
    const jsNode* n = r.json.get() != nullptr ? r.json->cased_value(name) : nullptr;
    if (n == nullptr || !n->is_array()) return {"<missing>"};
    StringVector v;
    jsTools::render_vector(v, *n->as_array());
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
  }

  std::string dotCurrent() const { return readAll(m_inst.path("Profiles/.current")); }

  e2e::Install m_inst;
  e2e::Daemon m_daemon;
  int m_requests = 0;
  std::map<int, std::unique_ptr<e2e::Client>> m_clients;  // by uid, -1 for this process
};

// Only the settings given change; every other byte stays, and the state
// files go.
TEST_F(ConfigCommands, ModifyWritesOnlyTheGivenSettings) {
  struct Case {
    std::vector<std::string> args;
    Files changed;  // files expected to differ from kOffice, with their bytes
  } cases[] = {
      {{"log_level=debug"},
       {{"ostrel.conf",
         "# overlay\ndevice_ip=10.1.1.1\ndevice_mask=255.0.0.0\nlog_level=debug\nhydrane.log_level=debug\n"
         "activation_code=OLDCODE\n"}}},
      {{"log_level=warn"},  // "warning" already: nothing but the state files changes
       {}},
      {{"orvex=new.example:7000"}, {{"mapconfig.static", "map_uri=https://new.example:7000\n"}}},
      {{"orvex=new.example"}, {{"mapconfig.static", "map_uri=https://new.example:8096\n"}}},
      {{"orvex=:7100"}, {{"mapconfig.static", "map_uri=https://orvex.example:7100\n"}}},
      {{"network=eth1"}, {{"hip.conf", "# interface\nmaster_interface=eth1\n"}}},
      {{"invitation=NEWCODE"},
       {{"ostrel.conf",
         "# overlay\ndevice_ip=10.1.1.1\ndevice_mask=255.0.0.0\nlog_level=warning\nhydrane.log_level=warning\n"
         "activation_code=NEWCODE\n"}}},
      {{"new_name=home"}, {{"profile_name", "home\n"}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"profile", "modify", "office"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "(nothing)" : c.args[0]);
    ASSERT_TRUE(writeProfile(m_inst, "profile-1", kOffice));
    Reply r = harbix(words);
    ASSERT_EQ(0, r.exit);
    EXPECT_EQ(1, r.status) << r.text;
    Files expected = kOffice;
    for (const char* state : {"hip.state", "peers", "hipvars.txt"}) expected.erase(state);
    for (const auto& f : c.changed) expected[f.first] = f.second;
    Files actual = profileFiles(m_inst, "profile-1");
    for (const auto& f : expected) EXPECT_EQ(f.second, actual[f.first]) << f.first;
    EXPECT_EQ(expected.size(), actual.size());
    // The reply carries the details as they now are.
    EXPECT_EQ("profile-1", field(r, "profile_dir"));
    EXPECT_EQ(expected["profile_name"], field(r, "profile_name") + "\n");
  }
}

// A refused modify changes nothing at all.
TEST_F(ConfigCommands, RefusedModifyChangesNothing) {
  const Files noServer = {{"profile_name", "spare\n"}, {"mapconfig.static", "map_uri=\n"}, {"peers", "p\n"}};
  struct Case {
    std::string profile;
    std::vector<std::string> args;
    int status;
    int uid;
  } cases[] = {
      {"office", {"log_level=notice"}, 0x12000001, -1},
      {"office", {"orvex=new.example:7000", "log_level=notice"}, 0x12000001, -1},
      {"office", {"invitation=A\nlog_level=trace"}, 0x10000003, -1},
      {"office", {"network=eth\t1"}, 0x10000003, -1},
      {"office", {"network="}, 0x10000003, -1},
      {"office", {"new_name=spare"}, 0x10000003, -1},  // another profile's caption
      {"office", {"new_name=office"}, 0x10000003, -1},  // its own caption
      {"office", {"new_name=a\nb"}, 0x10000003, -1},
      {"office", {"log_level=debug"}, 0x12000002, 65534},
      // No host to keep: no "map_uri=https://:7000".
      {"spare", {"orvex=:7000"}, 0x12000001, -1},
      // "a/b" would read back as the server "a": refused when the words are
      // bound, like a bad port (an error reply without a status).
      {"office", {"orvex=a/b:7000"}, -1, -1},
      {".factory", {"log_level=debug"}, 0x10000003, -1},
      {"dir=../Resources", {"log_level=debug"}, 0x10000003, -1},
      {"nobody", {"log_level=debug"}, 0x12001001, -1},
  };
  ASSERT_TRUE(writeProfile(m_inst, "profile-1", kOffice));
  ASSERT_TRUE(writeProfile(m_inst, "profile-2", noServer));
  const Files factory = profileFiles(m_inst, ".factory");
  for (const Case& c : cases) {
    std::vector<std::string> words = {"profile", "modify", c.profile};
    words.insert(words.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.profile + " " + c.args[0]);
    Reply r = ask(words, c.uid);
    ASSERT_EQ(0, r.exit);
    EXPECT_EQ(c.status, r.status) << r.text;
    EXPECT_EQ("<missing>", field(r, "profile_dir"));
    EXPECT_EQ(kOffice, profileFiles(m_inst, "profile-1"));
    EXPECT_EQ(noServer, profileFiles(m_inst, "profile-2"));
    EXPECT_EQ(factory, profileFiles(m_inst, ".factory"));
  }
}

// With "activate" another profile becomes the active one and the service is
// started for it.
TEST_F(ConfigCommands, ModifyWithActivateSwitchesTheActiveProfile) {
  ASSERT_TRUE(writeProfile(m_inst, "profile-1", kOffice));
  ASSERT_TRUE(writeProfile(m_inst, "profile-2", {{"profile_name", "home\n"}, {"mapconfig.static", "map_uri=\n"}}));
  ASSERT_TRUE(m_inst.writeFile("Profiles/.current", "profile-2\n"));
  Reply r = harbix({"profile", "modify", "office", "log_level=error", "activate"});
  ASSERT_EQ(0, r.exit);
  EXPECT_EQ(1, r.status) << r.text;
  EXPECT_EQ("profile-1\n", dotCurrent());
  EXPECT_EQ("error", field(r, "log_level"));
  EXPECT_TRUE(e2e::waitFor([&] { return !stubPids().empty(); }, 10000));

  // A refused modify with "activate" leaves the active profile alone.
  r = harbix({"profile", "modify", "home", "log_level=notice", "activate"});
  EXPECT_EQ(0x12000001, r.status) << r.text;
  EXPECT_EQ("profile-1\n", dotCurrent());
}

// A modify that fails while writing is a failure, also when the service is
// started afterwards; another profile does not become the active one.
TEST_F(ConfigCommands, FailedModifyIsReportedAfterTheServiceStarts) {
  ASSERT_TRUE(writeProfile(m_inst, "profile-1", {{"profile_name", "office\n"}}));
  ASSERT_TRUE(m_inst.makeDir("Profiles/profile-1/ostrel.conf"));
  ASSERT_TRUE(writeProfile(m_inst, "profile-2", {{"profile_name", "home\n"}}));
  ASSERT_TRUE(m_inst.makeDir("Profiles/profile-2/ostrel.conf"));
  ASSERT_TRUE(m_inst.writeFile("Profiles/.current", "profile-1\n"));

  Reply r = harbix({"profile", "modify", "home", "log_level=debug", "activate"});
  ASSERT_EQ(0, r.exit);
  EXPECT_NE(-1, r.status) << r.text;
  EXPECT_FALSE(status_is_success(r.status)) << r.text;
  EXPECT_EQ("profile-1\n", dotCurrent());

  r = harbix({"profile", "modify", "office", "log_level=debug", "activate"});
  EXPECT_NE(-1, r.status) << r.text;
  EXPECT_FALSE(status_is_success(r.status)) << r.text;
  EXPECT_TRUE(e2e::waitFor([&] { return !stubPids().empty(); }, 10000));
  EXPECT_TRUE(isDir(m_inst.path("Profiles/profile-1/ostrel.conf")));
}

TEST_F(ConfigCommands, SupportResetRemovesOnlyStateFiles) {
  Files withState = kOffice;
  for (const char* state : {"m2_cache", "sadb.state", "map.state"}) withState[state] = "x\n";
  ASSERT_TRUE(writeProfile(m_inst, "profile-1", withState));
  ASSERT_TRUE(writeProfile(m_inst, "profile-2", {{"profile_name", "bare\n"}}));
  Reply r = harbix({"support", "reset", "office"});
  ASSERT_EQ(0, r.exit);
  EXPECT_EQ(1, r.status) << r.text;
  EXPECT_EQ("office", field(r, "support reset"));
  Files expected = kOffice;
  for (const char* state : {"hip.state", "peers", "hipvars.txt"}) expected.erase(state);
  EXPECT_EQ(expected, profileFiles(m_inst, "profile-1"));

  // Without state files, by folder, and the refusals.
  struct Case {
    const char* profile;
    int status;
  } cases[] = {{"bare", 1}, {"dir=profile-2", 1}, {"nobody", 0x12001001}, {".factory", 0x10000003},
               {"dir=../Resources", 0x10000003}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    r = ask({"support", "reset", c.profile});
    EXPECT_EQ(c.status, r.status) << r.text;
  }
  EXPECT_TRUE(exists(m_inst.path("Profiles/.factory/hip.conf")));
}

// Both URL forms make and activate a profile; applying the same invitation
// again changes nothing.
TEST_F(ConfigCommands, ExecUriActivates) {
  const size_t before = profileFolders(m_inst).size();
  Reply r = harbix({"internal", "execURI",
                    "kvx://" + kHost + "/activate?host=orvex.example&port=9000&code=INV1&name=My%20Office"});
  ASSERT_EQ(0, r.exit);
  EXPECT_EQ(1, r.status) << r.text;
  std::vector<std::string> folders = profileFolders(m_inst);
  ASSERT_EQ(before + 1, folders.size());
  const std::string made = folders.back();
  EXPECT_EQ("My Office\n", readAll(m_inst.path("Profiles/" + made + "/profile_name")));
  EXPECT_EQ("map_uri=https://orvex.example:9000\n", readAll(m_inst.path("Profiles/" + made + "/mapconfig.static")));
  std::string ip, mask, code;
  setenv("KVX_INSTALL_DIR", m_inst.root().c_str(), 1);
  read_ostrel(ip, mask, code, made);
  EXPECT_EQ("INV1", code);
  EXPECT_EQ(made + "\n", dotCurrent());
  EXPECT_TRUE(e2e::waitFor([&] { return !stubPids().empty(); }, 10000));

  // The same server and code again, also under another name: nothing new.
  r = harbix({"internal", "execURI", "kvx:/v1/activate?host=orvex.example&port=9000&code=INV1&name=Other"});
  EXPECT_EQ(1, r.status) << r.text;
  EXPECT_EQ(before + 1, profileFolders(m_inst).size());

  // Hostless form, empty port (8096), no name: captioned with the host.
  r = harbix({"internal", "execURI", "kvx:/v1/activate?host=second.example&code=INV2"});
  EXPECT_EQ(1, r.status) << r.text;
  ASSERT_EQ(before + 2, profileFolders(m_inst).size());
  std::string current = dotCurrent();
  ASSERT_FALSE(current.empty());
  current.pop_back();
  EXPECT_EQ("second.example\n", readAll(m_inst.path("Profiles/" + current + "/profile_name")));
  EXPECT_EQ("map_uri=https://second.example:8096\n",
            readAll(m_inst.path("Profiles/" + current + "/mapconfig.static")));

  // An empty port matches the stored 8096: applied once only.
  r = harbix({"internal", "execURI", "kvx:/v1/activate?host=second.example&port=&code=INV2"});
  EXPECT_EQ(1, r.status) << r.text;
  r = harbix({"internal", "execURI", "kvx:/v1/activate?host=second.example&port=8096&code=INV2"});
  EXPECT_EQ(1, r.status) << r.text;
  EXPECT_EQ(before + 2, profileFolders(m_inst).size());
}

TEST_F(ConfigCommands, ExecUriRefusalsChangeNothing) {
  ASSERT_TRUE(writeProfile(m_inst, "profile-1", kOffice));
  ASSERT_TRUE(m_inst.writeFile("Profiles/.current", "profile-1\n"));
  struct Case {
    std::string uri;
    int status;
    int uid;
  } cases[] = {
      {"kvx:///v1/activate?host=h.example&code=C", 0x10000003, -1},
      {"kvx:v1/activate?host=h.example&code=C", 0x10000003, -1},
      {"kvx://other.example.net/activate?host=h.example&code=C", 0x10000003, -1},
      {"kvx://" + kHost + "/unknown?host=h.example", 0x10000003, -1},
      {"kvx:/v1/activate?host=h.example&code=A%0Alog_level=trace", 0x10000003, -1},
      {"kvx:/v1/activate?host=h.example&name=a%0Db", 0x10000003, -1},
      {"kvx:/v1/activate?host=h.example&port=70000", 0x10000003, -1},
      {"kvx:/v1/activate?host=h.example&port=nine", 0x10000003, -1},
      {"no-scheme-here", 0x10000003, -1},
      {"kvx:/v1/activate?host=h.example&code=C", 0x12000002, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Reply r = ask({"internal", "execURI", c.uri}, c.uid);
    ASSERT_EQ(0, r.exit);
    EXPECT_EQ(c.status, r.status) << r.text;
    EXPECT_EQ(std::vector<std::string>{"profile-1"}, profileFolders(m_inst));
    EXPECT_EQ(kOffice, profileFiles(m_inst, "profile-1"));
    EXPECT_EQ("profile-1\n", dotCurrent());
  }
  EXPECT_TRUE(stubPids().empty());
}

// A creation that fails is reported, not answered with success.
TEST_F(ConfigCommands, ExecUriReportsAFailedCreation) {
  ASSERT_EQ(0, rename(m_inst.path("Profiles/.factory").c_str(), m_inst.path("factory-away").c_str()));
  Reply r = harbix({"internal", "execURI", "kvx:/v1/activate?host=h.example&code=C"});
  ASSERT_EQ(0, r.exit);
  EXPECT_NE(-1, r.status) << r.text;
  EXPECT_FALSE(status_is_success(r.status)) << r.text;
  EXPECT_EQ("", dotCurrent());
}

// "bounce" restarts the service and touches no profile.
TEST_F(ConfigCommands, ExecUriBounceRestartsTheService) {
  ASSERT_TRUE(writeProfile(m_inst, "profile-1", kOffice));
  Reply r = harbix({"internal", "execURI", "kvx://" + kHost + "/bounce"});
  ASSERT_EQ(0, r.exit);
  EXPECT_EQ(1, r.status) << r.text;
  EXPECT_TRUE(e2e::waitFor([&] { return !stubPids().empty(); }, 10000));
  EXPECT_EQ(kOffice, profileFiles(m_inst, "profile-1"));
  EXPECT_EQ(std::vector<std::string>{"profile-1"}, profileFolders(m_inst));
}

// Notices are handed out once, in byte order, without repeats; other keys
// and comments stay.
TEST_F(ConfigCommands, InternalMessagesHandsOutNoticesOnce) {
  const std::string settings =
      "# daemon settings\nhipd.autostart=false\nnotice.b=second text\nhipd.keepalive=false\n"
      "notice.a=first text\nNotice.x=capital\nnotice.c=first text\nnotice.empty=\nagent.autostart=false\n";
  ASSERT_TRUE(m_inst.writeSettings(settings));
  Reply r = harbix({"internal", "messages"});
  ASSERT_EQ(0, r.exit);
  EXPECT_EQ(1, r.status) << r.text;
  EXPECT_EQ((std::vector<std::string>{"first text", "second text"}), lines(r, "_notices"));
  EXPECT_EQ("# daemon settings\nhipd.autostart=false\nhipd.keepalive=false\nNotice.x=capital\nagent.autostart=false\n",
            readAll(m_inst.settingsPath()));

  r = harbix({"internal", "messages"});
  EXPECT_EQ(1, r.status) << r.text;
  EXPECT_EQ(std::vector<std::string>{}, lines(r, "_notices"));

  // A later notice is handed out by the next call.
  ASSERT_TRUE(m_inst.writeSettings("notice.z=later\n"));
  r = harbix({"internal", "messages"});
  EXPECT_EQ(std::vector<std::string>{"later"}, lines(r, "_notices"));
}

TEST_F(ConfigCommands, ListInterfacesAndVersions) {
  // The interfaces that can carry the overlay, as the system lists them.
  std::vector<std::string> expected;
  struct ifaddrs* list = nullptr;
  ASSERT_EQ(0, getifaddrs(&list));
  for (struct ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET) continue;
    std::string name = e->ifa_name;
    uint32_t a = ntohl(reinterpret_cast<struct sockaddr_in*>(e->ifa_addr)->sin_addr.s_addr);
    if (name.compare(0, 3, "tap") == 0 || (e->ifa_flags & IFF_LOOPBACK) || (a >> 16) == 0xA9FE) continue;
    expected.push_back(name);
  }
  freeifaddrs(list);
  Reply r = harbix({"list", "interfaces"});
  ASSERT_EQ(0, r.exit);
  EXPECT_EQ(1, r.status) << r.text;
  EXPECT_EQ(expected, lines(r, "_interfaces"));
  for (const std::string& name : lines(r, "_interfaces")) EXPECT_NE("lo", name);

  struct Case {
    const char* revision;  // NULL: no file
    const char* app;
  } cases[] = {{"\n  3.1.4  \nx\n", "3.1.4"}, {nullptr, "2.2"}, {"\n", "2.2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    unlink(m_inst.path("Profiles/.factory/firmware_revision").c_str());
    if (c.revision != nullptr) {
      ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/firmware_revision", c.revision));
    }
    r = harbix({"show", "versions"});
    EXPECT_EQ(1, r.status) << r.text;
    EXPECT_EQ(c.app, field(r, "hipapp_version"));
    EXPECT_EQ("2.2", field(r, "harbix_version"));
  }
}

}  // namespace
