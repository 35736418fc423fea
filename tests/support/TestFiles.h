// Files and folders for tests: unique temporary folders that remove
// themselves, a private folder per test program (with the lock and
// temporary folders of the library inside it), and short helpers to read,
// write and inspect files.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "FileUtils.h"

namespace testsupport {

// ---------------------------------------------------------------------------
// Removing

// Removes path and everything below it, sockets and FIFOs included (the
// library's removeRecursively leaves those, as it must), never following a
// link. Test folders are gone after their test.
inline void removeTree(const std::string& path) {
  if (path.empty() || path[0] != '/') return;
  nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int type, struct FTW*) {
        if (type == FTW_DP) {
          rmdir(entry);
        } else {
          unlink(entry);
        }
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// ---------------------------------------------------------------------------
// Reading and writing

// Everything left to read from fd, up to its end (EINTR retried); the
// descriptor stays open.
inline std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The whole file (also /proc files, whose size reads as 0); empty when it
// cannot be read.
inline std::string readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string out = readAll(fd);
  close(fd);
  return out;
}

// Writes text to path (never through a link) with exactly the given mode
// (the umask plays no part).
inline bool writeFileMode(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = fchmod(fd, mode) == 0;
  return close(fd) == 0 && ok;
}

// The whole file, or "<missing>" when it cannot be opened (also, without
// followLinks, when path is a link).
inline std::string slurp(const std::string& path, bool followLinks = true) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Writes bytes to path (following links) and gives it mode; a failure fails
// the test.
inline void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  chmod(path.c_str(), mode);
}

// A Unix stream socket bound at path, not listening: its descriptor (the
// caller closes it), or -1 on failure and for a path too long for a socket
// address.
inline int bindUnixSocket(const std::string& path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket file at path that nothing listens on (bound, then closed).
inline bool makeSocketFile(const std::string& path) {
  int fd = bindUnixSocket(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ---------------------------------------------------------------------------
// Inspecting

inline ino_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline unsigned mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Reaps the child pid: its exit status, 128 + signal, or -1.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---------------------------------------------------------------------------
// Folders

// A unique folder "/tmp/<prefix>-XXXXXX" with the given mode, removed with
// everything in it when the object ends.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kvx-test", mode_t mode = 0700) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return;
    m_path = tmpl;
    chmod(m_path.c_str(), mode);
  }
  ~TempDir() {
    if (!m_path.empty()) removeTree(m_path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool valid() const { return !m_path.empty(); }
  // The folder, without a trailing "/".
  const std::string& dir() const { return m_path; }
  // dir() + "/" + name.
  std::string path(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// The folder private to this test program (set up before its first test by
// ProgramFolder).
inline std::string& programRoot() {
  static std::string root;
  return root;
}

// Gives the test program a private folder, "/tmp/<prefix>-XXXXXX", with
// KVX_LOCK_DIR and KVX_TMP_DIR inside it: the lock folder is fixed on first
// use, so it is set before any test runs, and parallel test programs never
// meet. Register it once per program:
//   const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testsupport::ProgramFolder("kvx-x"));
class ProgramFolder : public ::testing::Environment {
 public:
  explicit ProgramFolder(const std::string& prefix) : m_prefix(prefix) {}
  void SetUp() override {
    std::string tmpl = "/tmp/" + m_prefix + "-XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    programRoot() = tmpl;
    setenv("KVX_LOCK_DIR", (tmpl + "/lock").c_str(), 1);
    setenv("KVX_TMP_DIR", (tmpl + "/tmp").c_str(), 1);
  }
  void TearDown() override { removeTree(programRoot()); }

 private:
  std::string m_prefix;
};

// A path inside programRoot() named after the running test
// ("<suite>.<name>", "/" of parameterised names replaced by "_").
inline std::string caseFolder() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string& root = programRoot();
  std::string dir = root + "/" + info->test_suite_name() + "." + info->name();
  std::replace(dir.begin() + static_cast<long>(root.size()) + 1, dir.end(), '/', '_');
  return dir;
}

}  // namespace testsupport
