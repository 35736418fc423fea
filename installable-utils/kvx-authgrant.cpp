// kvx-authgrant: issues and releases administrator tokens. Installed owned by
// root and run as root through pkexec under the polkit action
// "com.korvanenetworks.pellux.general" (administrator authentication).
//
//   kvx-authgrant issue     draws 32 random bytes, records their grant in the
//                           store and prints the token (64 upper-case
//                           hexadecimal digits and a newline)
//   kvx-authgrant release   reads a token from standard input and deletes its
//                           grant when it belongs to the requesting user
//
// The requester is the user pkexec names in PKEXEC_UID and the process that
// ran pkexec (our parent, since pkexec replaces itself with this program). Its
// real user ID must be that user. Only when root runs the program directly
// (not under pkexec) may "--uid N" and "--pid P" name another requester.
//
// The token goes to standard output only, never to a file or a message: the
// store keeps its SHA-256 alone. Tokens are taken on standard input, never as
// arguments, which every user could read from the process table.
//
// Exit status: 0 done; 1 usage; 2 not permitted (not root, or an unacceptable
// requester); 3 the store or the random source failed; 4 the token is
// malformed or its grant belongs to another user.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Locking.h"  // memzero
#include "StringUtils.h"
#include "authverify.h"

namespace {

enum ExitStatus {
  EXIT_DONE = 0,
  EXIT_USAGE = 1,
  EXIT_NOT_PERMITTED = 2,
  EXIT_STORE_FAILED = 3,
  EXIT_BAD_TOKEN = 4
};

// Longest line accepted on standard input for a token.
constexpr size_t kMaxTokenLine = 256;

int fail(int status, const char* message) {
  fprintf(stderr, "kvx-authgrant: %s\n", message);
  return status;
}

int usage() {
  fprintf(stderr,
          "usage: kvx-authgrant issue\n"
          "       kvx-authgrant release   (token on standard input)\n");
  return EXIT_USAGE;
}

struct Requester {
  long long uid = -1;
  long long pid = -1;
};

// Works out the requester. Returns EXIT_DONE or the status to exit with.
int find_requester(Requester& out, int argc, char** argv, bool wantPid) {
  const char* pkexecUID = getenv("PKEXEC_UID");
  bool underPkexec = pkexecUID != nullptr;
  if (underPkexec) {
    if (argc > 2) return fail(EXIT_USAGE, "no requester may be named under pkexec");
    if (!parse_decimal64(out.uid, pkexecUID) || out.uid < 0) {
      return fail(EXIT_NOT_PERMITTED, "PKEXEC_UID is not a user ID");
    }
    out.pid = getppid();
    return EXIT_DONE;
  }
  out.uid = getuid();
  out.pid = getppid();
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    long long value = -1;
    if (!parse_decimal64(value, argv[i + 1]) || value < 0) return usage();
    if (strcmp(argv[i], "--uid") == 0) {
      out.uid = value;
    } else if (strcmp(argv[i], "--pid") == 0 && wantPid) {
      out.pid = value;
    } else {
      return usage();
    }
  }
  return EXIT_DONE;
}

// Removes grants that can never be used again (expired, requester ended,
// unreadable) and leftovers of interrupted writes.
void sweep_store(int storeFD) {
  int listFD = fcntl(storeFD, F_DUPFD_CLOEXEC, 0);
  if (listFD < 0) return;
  DIR* dir = fdopendir(listFD);
  if (dir == nullptr) {
    close(listFD);
    return;
  }
  long long now = authgrant_clock_now();
  std::vector<std::string> doomed;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (authgrant_is_file_name(name.c_str())) {
      AuthGrant grant;
      if (authgrant_read(grant, storeFD, name) != 0 || now >= grant.expires ||
          !authgrant_requester_alive(grant)) {
        doomed.push_back(name);
      }
      continue;
    }
    // ".<name>.tmp<pid>": an unfinished write whose writer has gone.
    size_t tmp = name.rfind(".tmp");
    long long writer = 0, start = 0;
    if (name.size() > 1 && name[0] == '.' && tmp != std::string::npos &&
        authgrant_is_file_name(name.substr(1, tmp - 1).c_str()) &&
        parse_decimal64(writer, name.substr(tmp + 4)) && !process_start_time(start, writer)) {
      doomed.push_back(name);
    }
  }
  closedir(dir);
  for (const std::string& name : doomed) unlinkat(storeFD, name.c_str(), 0);
}

int issue(const Requester& requester) {
  if (requester.pid <= 1) return fail(EXIT_NOT_PERMITTED, "the requesting process has ended");
  if (process_real_uid(requester.pid) != requester.uid) {
    return fail(EXIT_NOT_PERMITTED, "the requesting process does not belong to the requesting user");
  }
  AuthGrant grant;
  grant.right = KVX_AUTH_RIGHT_NAME;
  grant.uid = requester.uid;
  grant.pid = requester.pid;
  if (!process_start_time(grant.startTime, requester.pid)) {
    return fail(EXIT_NOT_PERMITTED, "the requesting process has ended");
  }
  long long now = authgrant_clock_now();
  if (now < 0) return fail(EXIT_STORE_FAILED, "the boot clock cannot be read");
  grant.expires = now + kAuthGrantLifetimeSec;

  int store = authgrant_open_store(true);
  if (store < 0) return fail(EXIT_STORE_FAILED, "the grant store is missing or unsafe");
  sweep_store(store);

  uint8_t bytes[kAuthTokenBytes];
  size_t have = 0;
  while (have < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + have, sizeof(bytes) - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(store);
      memzero(bytes, sizeof(bytes));
      return fail(EXIT_STORE_FAILED, "no random bytes");
    }
    have += static_cast<size_t>(n);
  }
  bool written = authgrant_write(store, bytes, grant);
  std::string token, name;
  if (written) {
    authtoken_encode(token, bytes);
    authgrant_file_name(name, bytes);
  }
  memzero(bytes, sizeof(bytes));
  if (!written) {
    close(store);
    return fail(EXIT_STORE_FAILED, "the grant cannot be written");
  }
  token += '\n';
  bool printed = fwrite(token.data(), 1, token.size(), stdout) == token.size() && fflush(stdout) == 0;
  memzero(&token[0], static_cast<int>(token.size()));
  if (!printed) {
    // Nobody received the token: its grant must not stay usable.
    authgrant_remove(store, name);
    close(store);
    return fail(EXIT_STORE_FAILED, "the token cannot be written out");
  }
  close(store);
  return EXIT_DONE;
}

int release(const Requester& requester) {
  char line[kMaxTokenLine + 2];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, line + used, sizeof(line) - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used >= sizeof(line) - 1) break;
  }
  line[used] = 0;
  while (used > 0 && (line[used - 1] == '\n' || line[used - 1] == '\r' || line[used - 1] == ' ')) {
    line[--used] = 0;
  }
  uint8_t bytes[kAuthTokenBytes];
  bool decoded = authtoken_decode(bytes, line);
  memzero(line, sizeof(line));
  if (!decoded) return fail(EXIT_BAD_TOKEN, "the token is malformed");
  std::string name;
  authgrant_file_name(name, bytes);
  memzero(bytes, sizeof(bytes));

  int store = authgrant_open_store(false);
  if (store < 0) {
    // No store, no grant: nothing to release.
    std::string runDir;
    authgrant_run_dir(runDir);
    struct stat st;
    if (lstat((runDir + KVX_AUTHGRANT_STORE_NAME).c_str(), &st) != 0 && errno == ENOENT) {
      return EXIT_DONE;
    }
    return fail(EXIT_STORE_FAILED, "the grant store is unsafe");
  }
  AuthGrant grant;
  int status = EXIT_DONE;
  if (authgrant_read(grant, store, name) != 0) {
    struct stat st;
    if (!(fstatat(store, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)) {
      status = fail(EXIT_STORE_FAILED, "the grant is unsafe or unreadable");
    }
  } else if (grant.uid != requester.uid) {
    status = fail(EXIT_BAD_TOKEN, "the grant belongs to another user");
  } else if (!authgrant_remove(store, name)) {
    status = fail(EXIT_STORE_FAILED, "the grant cannot be removed");
  }
  close(store);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  umask(077);
  if (argc < 2) return usage();
  bool isIssue = strcmp(argv[1], "issue") == 0;
  if (!isIssue && strcmp(argv[1], "release") != 0) return usage();
  if (getuid() != 0 || geteuid() != 0) return fail(EXIT_NOT_PERMITTED, "must run as root");
  Requester requester;
  int status = find_requester(requester, argc, argv, isIssue);
  if (status != EXIT_DONE) return status;
  return isIssue ? issue(requester) : release(requester);
}
