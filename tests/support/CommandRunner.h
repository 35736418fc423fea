// Command tests end to end: harbix laid out in an installation folder from
// E2E.h as staging lays it out, run as a program of its own (as root or,
// through setpriv, as an ordinary user), against brenlod wired with the
// command module.
//
// A test program including this header also includes "support/E2E.h" by
// that very line: tests/CMakeLists.txt looks for it to give the program the
// built programs.
//
//   ASSERT_TRUE(e2e::installHarbix(m_inst));
//   ASSERT_TRUE(e2e::writeQuietServices(m_inst));
//   e2e::ActorFile::Wiring w = e2e::commandWiring(m_inst, m_inst.path("MacOS/kvx-hipd"),
//                                                 {"kvx-e2e-x-" + tag}, m_inst.root(), "kvx-e2e-xapp-" + tag);
//   ASSERT_TRUE(e2e::startDaemon(m_daemon, m_inst, w));
//   e2e::Outcome r = e2e::runHarbix(m_inst, {"service", "status"}, e2e::RunOptions(kNobody));
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2E.h"

namespace e2e {

// An ordinary user for runs that drop root (nobody).
constexpr int kNobody = 65534;

// harbix's text replies for the statuses many commands answer.
inline constexpr char kAuthRefused[] =
    "status_text: authentication error (harbix requires sudo for this command)\n"
    "status_code: 0x12000002\n";
inline constexpr char kInvalidArgument[] = "status_text: invalid argument\nstatus_code: 0x10000003\n";
inline constexpr char kAppError[] = "status_text: application error\nstatus_code: 0x12000001\n";

// ---------------------------------------------------------------------------
// Running a program

// What a program run left behind.
struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  std::string out;  // standard output
  std::string err;  // standard error (when collected)
};

struct RunOptions {
  explicit RunOptions(int asUid = -1) : uid(asUid) {}

  // When 0 or more, the program runs through setpriv as that user (group
  // likewise, no supplementary groups).
  int uid = -1;
  // The program is killed after this long.
  long long limitMs = 90000;
  // False: standard error goes to /dev/null instead of Outcome::err.
  bool collectErr = true;
  // True: the environment holds only KVX_INSTALL_DIR and PATH, instead of
  // this process's environment with KVX_INSTALL_DIR replaced.
  bool cleanEnv = false;
  // When set, standard output goes to this file (such as "/dev/full")
  // instead of Outcome::out.
  std::string outFile;
  // Standard input; /dev/null when empty. Kept short: it must fit a pipe.
  std::string input;
  // When 0 or more (and uid is not set), the program runs through setpriv
  // with only its real user ID changed, the effective one staying root's.
  int realUid = -1;
};

// Runs program with args and KVX_INSTALL_DIR=installDir, standard input
// from /dev/null, collecting standard output and standard error apart.
inline Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& installDir, const RunOptions& opt = RunOptions()) {
  Outcome result;
  std::vector<std::string> argvText;
  if (opt.uid >= 0) {
    argvText = {"/usr/bin/setpriv", "--reuid=" + std::to_string(opt.uid), "--regid=" + std::to_string(opt.uid),
                "--clear-groups", "--"};
  } else if (opt.realUid >= 0) {
    argvText = {"/usr/bin/setpriv", "--ruid=" + std::to_string(opt.realUid), "--"};
  }
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText;
  if (opt.cleanEnv) {
    envText.push_back("PATH=/usr/bin:/bin");
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "KVX_INSTALL_DIR=", 16) != 0) envText.push_back(*e);
    }
  }
  envText.push_back("KVX_INSTALL_DIR=" + installDir);
  std::vector<char*> argv, envp;
  for (std::string& s : argvText) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  for (std::string& s : envText) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  // The input waits in the pipe before the program starts: it fits, and no
  // write can meet a reader that has gone.
  int input[2] = {-1, -1};
  if (!opt.input.empty()) {
    if (pipe2(input, O_CLOEXEC) != 0) return result;
    bool written = write(input[1], opt.input.data(), opt.input.size()) == static_cast<ssize_t>(opt.input.size());
    close(input[1]);
    if (!written) {
      close(input[0]);
      return result;
    }
  }
  // pipes[0]: standard output; pipes[1]: standard error when collected.
  const int count = opt.collectErr ? 2 : 1;
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  for (int i = 0; i < count; ++i) {
    if (pipe2(pipes[i], O_CLOEXEC) != 0) {
      for (int j = 0; j < i; ++j) {
        close(pipes[j][0]);
        close(pipes[j][1]);
      }
      if (input[0] >= 0) close(input[0]);
      return result;
    }
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int outFd = opt.outFile.empty() ? pipes[0][1] : open(opt.outFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (outFd < 0) _exit(126);
    dup2(outFd, 1);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (input[0] >= 0) {
      dup2(input[0], 0);
    } else if (devnull >= 0) {
      dup2(devnull, 0);
    }
    dup2(opt.collectErr ? pipes[1][1] : devnull, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  for (int i = 0; i < count; ++i) close(pipes[i][1]);
  if (input[0] >= 0) close(input[0]);
  if (pid < 0) {
    for (int i = 0; i < count; ++i) close(pipes[i][0]);
    return result;
  }
  const long long end = get_monotonic_time() + opt.limitMs * 1000;
  pollfd fds[2] = {{pipes[0][0], POLLIN, 0}, {pipes[1][0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = count;
  bool killed = false;
  while (open > 0) {
    long long left = (end - get_monotonic_time()) / 1000;
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int rc = poll(fds, static_cast<nfds_t>(count), static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    for (int i = 0; i < count; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!killed) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// ---------------------------------------------------------------------------
// harbix and the daemon

// Runs the MacOS/harbix of inst (see installHarbix) with args.
inline Outcome runHarbix(const Install& inst, const std::vector<std::string>& args,
                         const RunOptions& opt = RunOptions()) {
  return runProgram(inst.path("MacOS/harbix"), args, inst.root(), opt);
}

// The shipped actor file of harbix, as staging writes it for inst, with the
// emitter class replaced when emitter is not empty.
inline std::string harbixActorFile(const Install& inst, const std::string& emitter = "") {
  std::string text = readFile(std::string(KVX_TEST_DATA_DIR) + "/../../src/harbix/harbix/resources/harbix.json");
  for (size_t at = text.find("@KVX_CONTENTS@"); at != std::string::npos; at = text.find("@KVX_CONTENTS@", at)) {
    text.replace(at, 14, inst.root());
  }
  if (!emitter.empty()) {
    size_t at = text.find("\"null_emitter\"");
    if (at != std::string::npos) text.replace(at, 14, "\"" + emitter + "\"");
  }
  return text;
}

// harbix as staging lays it out in inst: MacOS/harbix and
// Resources/harbix.json (its emitter replaced when emitter is not empty).
inline ::testing::AssertionResult installHarbix(const Install& inst, const std::string& emitter = "") {
  const std::string program = programPath("harbix");
  if (program.empty()) return ::testing::AssertionFailure() << "the build makes no harbix";
  const std::string bytes = readFile(program);
  if (bytes.empty()) return ::testing::AssertionFailure() << "cannot read " << program;
  if (!inst.writeFile("MacOS/harbix", bytes, 0755)) return ::testing::AssertionFailure() << "cannot copy harbix";
  if (!inst.writeActorFile(harbixActorFile(inst, emitter), "harbix.json")) {
    return ::testing::AssertionFailure() << "cannot write harbix.json";
  }
  return ::testing::AssertionSuccess();
}

// What the daemon of a command test needs besides its supervised program:
// an application that exits at once, and settings that start nothing on
// their own.
inline ::testing::AssertionResult writeQuietServices(const Install& inst) {
  if (!inst.writeScript("MacOS/KorvaneNetworksHIP", "#!/bin/sh\nexit 0\n")) {
    return ::testing::AssertionFailure() << "cannot write the application stub";
  }
  if (!inst.writeSettings("hipd.autostart=false\nhipd.keepalive=false\nagent.autostart=false\n")) {
    return ::testing::AssertionFailure() << "cannot write the settings";
  }
  return ::testing::AssertionSuccess();
}

// A folder for the daemon with the command module: harbix installed, a
// kvx-hipd at MacOS/ that only sleeps, and the quiet services' settings.
inline ::testing::AssertionResult prepareCommandFolder(const Install& inst) {
  if (!inst.valid()) return ::testing::AssertionFailure() << "no installation folder";
  ::testing::AssertionResult harbix = installHarbix(inst);
  if (!harbix) return harbix;
  if (!inst.writeScript("MacOS/kvx-hipd", "#!/bin/sh\nexec sleep 600\n")) {
    return ::testing::AssertionFailure() << "cannot write the stand-in";
  }
  return writeQuietServices(inst);
}

// The daemon's wiring with the command module: "hipd" supervises
// hipdProgram (started with hipdArgs, whose first names the process, in
// hipdDir), "agent" controls MacOS/KorvaneNetworksHIP under appName, and
// "cli" serves the commands on both. Process and application names of
// their own keep parallel tests apart.
inline ActorFile::Wiring commandWiring(const Install& inst, const std::string& hipdProgram,
                                       const std::vector<std::string>& hipdArgs, const std::string& hipdDir,
                                       const std::string& appName) {
  ActorFile::Wiring w;
  w.modules = {"cli"};
  w.sigchld = "hipd";
  w.entries = {
      R"({"name": "hipd", "class": "process_control", "props": {"process": ")" + hipdProgram +
          R"(", "args": )" + ActorFile::list(hipdArgs) + R"(, "runas": "root", "dir": ")" + hipdDir +
          R"(", "prefix": "hipd"}})",
      R"({"name": "agent", "class": "application_control", "props": {"process": ")" +
          inst.path("MacOS/KorvaneNetworksHIP") + R"(", "appname": ")" + appName + R"(", "prefix": "agent"}})",
      R"({"name": "cli", "class": "harbix_CLI", "refs": {"hipd": "hipd", "agent": "agent", "agent_conn": "server"}})",
  };
  return w;
}

// Writes the actor file for w, starts the daemon and waits for its socket.
inline ::testing::AssertionResult startDaemon(Daemon& daemon, const Install& inst, const ActorFile::Wiring& w,
                                              const Daemon::Options& opt = Daemon::Options()) {
  if (!inst.writeActorFile(ActorFile::standard(inst.socketPath(), w).text())) {
    return ::testing::AssertionFailure() << "cannot write the actor file";
  }
  if (!daemon.start(inst, opt)) return ::testing::AssertionFailure() << "cannot start the daemon";
  if (!daemon.waitForSocket(inst.socketPath(), 30000)) {
    return ::testing::AssertionFailure() << "no socket; the daemon wrote:\n" << daemon.output();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace e2e
