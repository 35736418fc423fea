// A stand-in for a program the tests need running under a shipped name
// ("kvx-hipd"): copied into place, it runs like sleep and writes down who
// signalled it.
//
//   signal_recorder [SECONDS [RECORD]]
//
// Runs for SECONDS (for ever without), then exits with 0. For SIGINT,
// SIGTERM and SIGHUP it appends "<signal> <sender pid> <sender's program
// name>" to RECORD (or to the file KVX_SIGNAL_RECORD names; no record when
// neither is given). A signal from a brenlod is recorded and otherwise
// ignored: any brenlod on the machine sweeps every process called
// "kvx-hipd" at its start and stop, and a test judges its own daemon from
// the record. So is one from outside the recorder's process namespace (the
// sender's pid reads 0 there), which the test's script in it cannot be.
// Any other sender's signal ends the program as the signal's default action
// would, so that a test sees the signal in the wait status.
//
// Exit status: 0 after SECONDS; 2 for a wrong command line.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace {

const char* g_record = nullptr;

// Writes v (0 for a negative one) in decimal, NUL-terminated, into the 24
// bytes before end; returns its first digit.
char* format_number(long v, char* end) {
  *--end = '\0';
  if (v < 0) v = 0;
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

// Appends text to line (capacity cap, kept NUL-terminated).
void append(char* line, size_t cap, const char* text) {
  size_t n = strlen(line);
  while (*text != '\0' && n + 1 < cap) line[n++] = *text++;
  line[n] = '\0';
}

// The base name of pid's executable into name (capacity cap); "" when it
// cannot be read (the sender has ended, or is not visible here).
void sender_name(pid_t pid, char* name, size_t cap) {
  name[0] = '\0';
  if (pid <= 0) return;
  char numbuf[24];
  char link[64] = "/proc/";
  append(link, sizeof link, format_number(pid, numbuf + sizeof numbuf));
  append(link, sizeof link, "/exe");
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = '\0';
  // A program replaced since it started reads "<path> (deleted)".
  const char deleted[] = " (deleted)";
  size_t len = static_cast<size_t>(n);
  if (len > sizeof deleted - 1 && strcmp(target + len - (sizeof deleted - 1), deleted) == 0) {
    target[len - (sizeof deleted - 1)] = '\0';
  }
  const char* base = strrchr(target, '/');
  append(name, cap, base != nullptr ? base + 1 : target);
}

// Only open, write, readlink, close, sigaction, raise and _exit: all
// async-signal-safe.
void on_signal(int sig, siginfo_t* info, void*) {
  const pid_t sender = info->si_pid;
  char name[256];
  sender_name(sender, name, sizeof name);
  if (g_record != nullptr) {
    char line[400] = "";
    char numbuf[24];
    append(line, sizeof line, format_number(sig, numbuf + sizeof numbuf));
    append(line, sizeof line, " ");
    append(line, sizeof line, format_number(sender, numbuf + sizeof numbuf));
    append(line, sizeof line, " ");
    append(line, sizeof line, name);
    append(line, sizeof line, "\n");
    int fd = open(g_record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // One write: lines of signals that come together stay whole.
      ssize_t ignored = write(fd, line, strlen(line));
      (void)ignored;
      close(fd);
    }
  }
  // si_code <= 0: sent by a process (kill, sigqueue, tgkill), not the kernel.
  const bool fromOutside = info->si_code <= 0 && sender == 0;
  if (strcmp(name, "brenlod") == 0 || fromOutside) return;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // delivered when the handler returns, as the signal is blocked in it
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  long seconds = argc > 1 ? strtol(argv[1], &end, 10) : -1;
  if (argc > 3 || (argc > 1 && (*argv[1] == '\0' || *end != '\0' || seconds < 0))) {
    fprintf(stderr, "usage: signal_recorder [SECONDS [RECORD]]\n");
    return 2;
  }
  g_record = argc > 2 ? argv[2] : getenv("KVX_SIGNAL_RECORD");
  if (g_record != nullptr && *g_record == '\0') g_record = nullptr;

  // Handled whatever the starter left: a background job of sh ignores
  // SIGINT, a test's runner may block signals.
  sigset_t handled;
  sigemptyset(&handled);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&sa.sa_mask, sig);
    sigaddset(&handled, sig);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  sigprocmask(SIG_UNBLOCK, &handled, nullptr);

  if (seconds < 0) {
    for (;;) pause();
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  // An ignored signal interrupts the wait; it goes on until the deadline.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  return 0;
}
