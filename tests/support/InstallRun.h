// Installation tests: the build's install rules run into a temporary
// DESTDIR, the staging script run with the installation settings of a test,
// a listing of a tree with each entry's kind and mode, and shell scripts run
// in private mount and process namespaces (so that a script which touches
// /opt or /run touches only the test's own tmpfs there, and one that stops
// programs by their path sees only the processes started in it).
//
// A test program including this header also includes "support/E2E.h" (through
// CommandRunner.h), which gives it the built programs as build dependencies.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "CommandRunner.h"

namespace installrun {

// The installation folder the build configures, with a trailing "/".
inline std::string installRoot() { return KVX_INSTALL_ROOT_DEFAULT; }

// Quotes text for sh as one word.
inline std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command line (as root, with this process's environment).
inline e2e::Outcome shell(const std::string& line, long long limitMs = 120000) {
  e2e::RunOptions opt;
  opt.limitMs = limitMs;
  return e2e::runProgram("/bin/sh", {"-c", line}, "", opt);
}

// `cmake --install` of this build into destdir (which it creates), with a
// umask that takes nothing away, so that every mode in the tree is one the
// install rules set and none depends on the umask of whoever installs.
inline e2e::Outcome installInto(const std::string& destdir) {
  return shell("umask 000 && DESTDIR=" + shellQuote(destdir) + " cmake --install " + shellQuote(KVX_BINARY_DIR));
}

// The staging script, as `make stage` and the end-to-end tests run it, into
// folder (with a trailing "/"); defs ("-DNAME=value") come after the
// build's own settings and so replace them.
inline e2e::Outcome stageInto(const std::string& folder, const std::vector<std::string>& defs = {}) {
  std::string line = std::string(KVX_E2E_STAGE_COMMAND);
  for (const std::string& d : defs) line += " " + shellQuote(d);
  line += " " + shellQuote("-DKVX_STAGE_DIR=" + folder) + " -P " + shellQuote(KVX_E2E_STAGE_SCRIPT);
  return shell(line);
}

// One entry of a tree: its kind ('d' folder, 'f' file, 'l' link, '?' other),
// its permission bits and its owner.
struct Entry {
  char kind = '?';
  unsigned mode = 0;
  uid_t uid = 0;
  bool operator==(const Entry& o) const { return kind == o.kind && mode == o.mode && uid == o.uid; }
};

// Every entry below top (never through a link), by its path relative to
// top ("" for top itself).
inline std::map<std::string, Entry> listTree(const std::string& top) {
  std::map<std::string, Entry> out;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    const std::string path = rel.empty() ? top : top + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    Entry e;
    e.kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l' : '?';
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    out[rel] = e;
    if (e.kind != 'd') continue;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) continue;
    while (struct dirent* d = readdir(dir)) {
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      pending.push_back(rel.empty() ? name : rel + "/" + name);
    }
    closedir(dir);
  }
  return out;
}

// A shell command line that runs body in a new private mount namespace
// whose /opt and /run are empty tmpfs folders of its own, and a new process
// namespace (with its own /proc) whose processes all end with body.
inline std::string inPrivateMounts(const std::string& body) {
  return "unshare --mount --propagation private --pid --fork --mount-proc sh -c " +
         shellQuote("mount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs /run && " + body);
}

// True when this machine lets the tests make private mount namespaces.
// The installation folder must lie in /opt, whose tmpfs hides it: a build
// configured for another folder would have the scripts touch the real one.
inline bool privateMountsWork() {
  if (installRoot().compare(0, 5, "/opt/") != 0) return false;
  return shell(inPrivateMounts("true"), 20000).status == 0;
}

// A folder of stand-ins for outside commands: each records its arguments as
// one line ("name arg arg ...") in log and exits with its status. Also links
// the ordinary tools a script needs (link() adds more), so that PATH may
// name this folder alone.
class CommandStubs {
 public:
  explicit CommandStubs(const std::string& folder) : m_dir(folder) {
    mkdir(m_dir.c_str(), 0755);
    chmod(m_dir.c_str(), 0755);
    m_log = m_dir + "/calls.log";
    testsupport::writeFileMode(m_log, "", 0666);
    for (const char* tool : {"sh", "rm", "sed", "rmdir", "readlink", "kill", "sleep", "grep", "cat", "mkdir",
                             "dirname", "id", "env", "head", "tail", "ls", "printf", "echo", "test", "ln"}) {
      link(tool);
    }
  }
  // Makes the ordinary tool name (from /bin or /usr/bin) available here;
  // one missing on this machine stays missing.
  void link(const std::string& tool) const {
    std::string target = "/bin/" + tool;
    if (access(target.c_str(), X_OK) != 0) target = "/usr/bin/" + tool;
    if (access(target.c_str(), X_OK) != 0) return;
    EXPECT_EQ(0, symlink(target.c_str(), (m_dir + "/" + tool).c_str())) << tool;
  }
  // A stub named name that records its call and exits with status, after
  // running extra (shell text) when given.
  void add(const std::string& name, int status = 0, const std::string& extra = "") const {
    testsupport::writeFileMode(m_dir + "/" + name,
                               "#!/bin/sh\necho \"" + name + " $*\" >> " + shellQuote(m_log) + "\n" + extra +
                                   "\nexit " + std::to_string(status) + "\n",
                               0755);
  }
  const std::string& dir() const { return m_dir; }
  // The recorded calls, one a line.
  std::string calls() const { return testsupport::readFile(m_log); }

 private:
  std::string m_dir;
  std::string m_log;
};

}  // namespace installrun
