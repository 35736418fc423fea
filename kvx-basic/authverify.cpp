/*
 * Stores authorization grants and checks tokens against them. A token's bytes are hashed to name a
 * small text record in a private folder owned by root, so a listing shows digests and not tokens.
 * authgrant_open_store gives the folder's descriptor, which the read, write and remove calls work
 * relative to. validate_auth runs the whole path: decode, hash, open the store without creating
 * it, read and parse the record, then compare right, caller, expiry and requester. The requester
 * is identified by pid plus the start time found in /proc.
 */
#include "authverify.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FileUtils.h"
#include "Locking.h"  // memzero
#include "Sha256.h"
#include "StringUtils.h"

namespace {

// Closes a descriptor when the block ends.
class ScopedFD {
 public:
  explicit ScopedFD(int fd) : m_fd(fd) {}
  ~ScopedFD() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  ScopedFD(const ScopedFD&) = delete;
  ScopedFD& operator=(const ScopedFD&) = delete;

 private:
  int m_fd;
};

// Reads at most max bytes of a descriptor; false on a read error or when the
// descriptor holds more than max bytes.
bool read_all(std::string& out, int fd, size_t max) {
  out.clear();
  char buf[1024];
  // Reads to the end instead of going by a size: files under /proc report a size of 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) return false;
  }
}

// Folder and file modes must leave group and others without any permission.
bool mode_is_private(mode_t mode) { return (mode & 077) == 0; }

bool dir_is_safe(int fd) {
  struct stat st;
  // Asked of the open descriptor, so the answer is about the folder that is then used, not
  // whatever its path names later.
  if (fstat(fd, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && mode_is_private(st.st_mode);
}


}  // namespace

// ---------------------------------------------------------------------------
// Tokens and names

bool authtoken_decode(uint8_t out[kAuthTokenBytes], const char* token) {
  memset(out, 0, kAuthTokenBytes);
  if (token == nullptr) return false;
  // strnlen keeps an over-long text from being walked to its end.
  if (strnlen(token, kAuthTokenDigits + 1) != size_t(kAuthTokenDigits)) return false;
  for (int i = 0; i < kAuthTokenBytes; ++i) {
    int high = hex_to_decimal(token[2 * i]);
    int low = hex_to_decimal(token[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Leaves no part of a token behind: out is all zeros after each failure.
      memzero(out, kAuthTokenBytes);
      return false;
    }
    // "4F" gives 4 and 15, so the byte is 4 * 16 + 15 = 79.
    out[i] = uint8_t((high << 4) | low);
  }
  return true;
}

void authtoken_encode(std::string& out, const uint8_t bytes[kAuthTokenBytes]) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.clear();
  out.reserve(kAuthTokenDigits);
  for (int i = 0; i < kAuthTokenBytes; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
}

void authgrant_file_name(std::string& out, const uint8_t bytes[kAuthTokenBytes]) {
  sha256_hex(out, bytes, kAuthTokenBytes);
}

bool authgrant_is_file_name(const char* name) {
  // Lower-case hex digits and a fixed length shut out "/", ".." and the dotted temporary names of
  // authgrant_write, so a name passed on to openat or unlinkat stays inside the store.
  if (name == nullptr || strlen(name) != size_t(kSha256DigestBytes * 2)) return false;
  for (const char* p = name; *p != 0; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

void authgrant_run_dir(std::string& out) { FileUtils::rundir_path(out); }

long long authgrant_clock_now() {
  struct timespec ts;
  // This clock runs on from boot through suspend and does not move when the wall clock is set.
  // expires must be on the same clock, in whole seconds.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return -1;
  return static_cast<long long>(ts.tv_sec);
}

// ---------------------------------------------------------------------------
// Processes

bool process_start_time(long long& out, long long pid) {
  out = -1;
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%lld/stat", pid);
  ScopedFD fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string text;
  if (!read_all(text, fd.get(), 8192)) return false;
  // The name in parentheses may hold blanks and ")": the fields follow the
  // last ")".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> fields;
  // For "42 (a) b) S 1 ..." the cut leaves "S 1 ...".
  split_string_by_ws(text.substr(close + 1), fields);
  // fields[0] is field 3 (the state), so field 22 is fields[19].
  if (fields.size() < 20) return false;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return false;
  long long start = 0;
  if (!parse_decimal64(start, fields[19]) || start < 0) return false;
  out = start;
  return true;
}

long long process_real_uid(long long pid) {
  if (pid <= 0) return -1;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%lld/status", pid);
  ScopedFD fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  std::string text;
  if (!read_all(text, fd.get(), 65536)) return -1;
  // The leading newline ties the match to a line's start; together with "Uid:" it makes the 5
  // characters skipped below. The first number on the line is the real uid.
  size_t at = text.find("\nUid:");
  if (at == std::string::npos) return -1;
  std::vector<std::string> fields;
  split_string_by_ws(text.substr(at + 5, text.find('\n', at + 1) - (at + 5)), fields);
  long long uid = -1;
  if (fields.empty() || !parse_decimal64(uid, fields[0]) || uid < 0) return -1;
  return uid;
}

bool authgrant_requester_alive(const AuthGrant& grant) {
  long long start = -1;
  // A pid can be reused by a later process; its start time then differs.
  return process_start_time(start, grant.pid) && start == grant.startTime;
}

// ---------------------------------------------------------------------------
// Grant records

void authgrant_render(std::string& out, const AuthGrant& grant) {
  out = "right=" + grant.right + "\n";
  out += "uid=" + std::to_string(grant.uid) + "\n";
  out += "pid=" + std::to_string(grant.pid) + "\n";
  out += "start=" + std::to_string(grant.startTime) + "\n";
  out += "expires=" + std::to_string(grant.expires) + "\n";
}

bool authgrant_parse(AuthGrant& out, const std::string& text) {
  out = AuthGrant();
  AuthGrant grant;
  // Same order as numberKeys, with seen shifted by one: "expires=900" stops at k = 3, marks
  // seen[4] and fills grant.expires.
  long long* numbers[] = {&grant.uid, &grant.pid, &grant.startTime, &grant.expires};
  const char* numberKeys[] = {"uid", "pid", "start", "expires"};
  bool seen[5] = {false, false, false, false, false};  // right, then numberKeys
  std::vector<std::string> lines;
  split_string(text, '\n', lines);
  for (const std::string& line : lines) {
    std::string key, value;
    // One malformed, unknown or repeated line refuses the whole record, and out keeps its defaults
    // since grant is copied at the very end.
    if (!split_string_pair(key, value, line, '=')) return false;
    if (key == "right") {
      if (seen[0] || value.empty()) return false;
      seen[0] = true;
      grant.right = value;
      continue;
    }
    int k = 0;
    while (k < 4 && key != numberKeys[k]) ++k;
    if (k == 4 || seen[k + 1]) return false;
    seen[k + 1] = true;
    if (!parse_decimal64(*numbers[k], value) || *numbers[k] < 0) return false;
  }
  for (bool s : seen) {
    if (!s) return false;
  }
  out = grant;
  return true;
}

// ---------------------------------------------------------------------------
// The store

int authgrant_open_store(bool create) {
  std::string runDir;
  authgrant_run_dir(runDir);
  bool madeRunDir = false;
  if (create) {
    madeRunDir = ::mkdir(runDir.c_str(), 0755) == 0;
    if (!madeRunDir && errno != EEXIST) return -1;
  }
  // The configured path may run through links; the store folder itself may not.
  ScopedFD runFD(::open(runDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (runFD.get() < 0) return -1;
  if (madeRunDir) ::fchmod(runFD.get(), 0755);  // whatever the umask
  if (create && ::mkdirat(runFD.get(), KVX_AUTHGRANT_STORE_NAME, 0700) != 0 && errno != EEXIST) {
    return -1;
  }
  int fd = ::openat(runFD.get(), KVX_AUTHGRANT_STORE_NAME,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // mkdirat may have found a folder already there, so owner and mode are checked on what was
  // opened. On success the caller owns the descriptor.
  if (!dir_is_safe(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int authgrant_read(AuthGrant& out, int storeFD, const std::string& name) {
  out = AuthGrant();
  if (storeFD < 0 || !authgrant_is_file_name(name.c_str())) return 1;
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  ScopedFD fd(::openat(storeFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return 1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return 1;
  // The tests run on the open descriptor, so a swap of the name cannot put another file in place
  // after them.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || !mode_is_private(st.st_mode) ||
      st.st_nlink != 1 || st.st_size > kAuthGrantMaxBytes) {
    return 1;
  }
  std::string text;
  if (!read_all(text, fd.get(), kAuthGrantMaxBytes)) return 1;
  return authgrant_parse(out, text) ? 0 : 1;
}

bool authgrant_write(int storeFD, const uint8_t bytes[kAuthTokenBytes], const AuthGrant& grant) {
  if (storeFD < 0) return false;
  std::string name, text;
  authgrant_file_name(name, bytes);
  authgrant_render(text, grant);
  // The leading dot makes authgrant_is_file_name refuse it, so a half-written record is not read
  // as a grant; the pid keeps writers in different processes apart.
  std::string temp = "." + name + ".tmp" + std::to_string(static_cast<long long>(getpid()));
  int fd = ::openat(storeFD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  if (fd < 0) return false;
  // The mode is set again in case the umask cut it, and the data is synced before the rename, so
  // that the final name does not appear ahead of its contents after a crash.
  bool ok = ::fchmod(fd, 0600) == 0 && FileUtils::writeFully(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  // Never replaces a grant: two tokens with one digest would be the same token.
  if (ok) ok = ::renameat2(storeFD, temp.c_str(), storeFD, name.c_str(), RENAME_NOREPLACE) == 0;
  if (!ok) {
    ::unlinkat(storeFD, temp.c_str(), 0);
    return false;
  }
  ::fsync(storeFD);
  return true;
}

bool authgrant_remove(int storeFD, const std::string& name) {
  if (storeFD < 0 || !authgrant_is_file_name(name.c_str())) return false;
  // A grant already gone counts as removed, so a repeated call succeeds.
  return ::unlinkat(storeFD, name.c_str(), 0) == 0 || errno == ENOENT;
}

// ---------------------------------------------------------------------------
// The verifier

int validate_auth(const char* token, const char* rightName, long long callerUID) {
  uint8_t bytes[kAuthTokenBytes];
  // AUTH_UNUSABLE means no valid record was found for the token; AUTH_REFUSED means one was, but
  // it does not fit this request. The grant is left in place, so the same token passes again until
  // it expires or its requester ends.
  if (!authtoken_decode(bytes, token)) return AUTH_UNUSABLE;
  std::string name;
  authgrant_file_name(name, bytes);
  memzero(bytes, sizeof(bytes));

  ScopedFD store(authgrant_open_store(false));
  if (store.get() < 0) return AUTH_UNUSABLE;
  AuthGrant grant;
  if (authgrant_read(grant, store.get(), name) != 0) return AUTH_UNUSABLE;

  if (rightName == nullptr || rightName[0] == 0 || grant.right != rightName) return AUTH_REFUSED;
  // A token read by another user (from a process's command line, say) is
  // worth nothing to that user.
  if (callerUID != kAuthCallerRoot && callerUID != grant.uid) return AUTH_REFUSED;
  long long now = authgrant_clock_now();
  // expires is the first second that no longer counts: a grant with 900 passes at 899 and fails at
  // 900. A clock that cannot be read refuses too.
  if (now < 0 || now >= grant.expires) return AUTH_REFUSED;
  if (!authgrant_requester_alive(grant)) return AUTH_REFUSED;
  return AUTH_GRANTED;
}
