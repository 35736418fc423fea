// Child programs of the application: fork, execve and pipes, with every
// descriptor close-on-exec and the rest of the application's descriptors
// closed in the child.
#include "ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "FileUtils.h"

extern char** environ;

namespace {

using FileUtils::ScopedFd;

// Closes the pipe end held in fd (when open) and marks it closed.
void close_end(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// FileUtils::writeFully with SIGPIPE blocked for this thread alone: a child that ends
// without reading its input must not end the application. A SIGPIPE raised
// meanwhile is taken back before the mask is restored.
bool write_without_sigpipe(int fd, const std::string& text) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  bool ok = FileUtils::writeFully(fd, text.data(), text.size());
  if (!ok && errno == EPIPE) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Waits for pid: its exit status, 128 + signal, or -1.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, 0);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Forks and executes argv with stdinFD and stdoutFD as its standard input
// and output. Returns the child's pid, or -1.
pid_t start(const std::vector<std::string>& argv, int stdinFD, int stdoutFD) {
  if (argv.empty() || argv[0].empty()) return -1;
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;

  pid_t pid = fork();
  if (pid != 0) return pid;

  // The child.
  if (dup2(stdinFD, STDIN_FILENO) < 0 || dup2(stdoutFD, STDOUT_FILENO) < 0) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (close_range(3, UINT_MAX, 0) != 0) {
    for (long fd = 3; fd < limit; ++fd) close(static_cast<int>(fd));
  }
  execve(args[0], args.data(), environ);
  _exit(127);
}

}  // namespace

bool run_child(ChildOutcome& outcome, const std::vector<std::string>& argv, const std::string& input,
               size_t maxOut) {
  outcome.status = -1;
  outcome.out.clear();
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close_end(in[0]);
    close_end(in[1]);
    return false;
  }
  pid_t pid = start(argv, in[0], out[1]);
  close_end(in[0]);
  close_end(out[1]);
  if (pid < 0) {
    close_end(in[1]);
    close_end(out[0]);
    return false;
  }
  // The inputs are short and fit the pipe; a child that never reads its
  // input only makes the write fail.
  write_without_sigpipe(in[1], input);
  close_end(in[1]);
  ScopedFd reader(out[0]);
  char buf[4096];
  for (;;) {
    ssize_t n = read(reader.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = maxOut > outcome.out.size() ? maxOut - outcome.out.size() : 0;
    outcome.out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  outcome.status = reap(pid);
  return true;
}

bool spawn_child_detached(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  ScopedFd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devnull.get() < 0) {
    close_end(in[0]);
    close_end(in[1]);
    return false;
  }
  pid_t pid = start(argv, in[0], devnull.get());
  close_end(in[0]);
  if (pid < 0) {
    close_end(in[1]);
    return false;
  }
  // The input is small enough for the pipe's buffer, so this never blocks on
  // a child that has not read yet.
  int fd = in[1];
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  write_without_sigpipe(fd, input);
  close(fd);
  std::thread([pid] { reap(pid); }).detach();
  return true;
}
