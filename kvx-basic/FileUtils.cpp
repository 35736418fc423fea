/*
 * Does the program's file-system work: reading files whole or by lines, writing, copying and
 * removing them, listing folders, taking lock files and judging whether another user could change
 * a file. writeFile and writeBinaryFile go through replaceFileAt, which fills a hidden temporary
 * file beside the target and renames it into place, while line reads go through LineReader. The
 * temp and lock folders are chosen on first use and then kept for the process. A lock is an flock
 * on a file that is deleted on release, so fileutils_acquirelock and fileutils_releaselock depend
 * on each other's order of steps. The C functions near the end mostly wrap the C++ ones and turn
 * their results into ints.
 */
#include "FileUtils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "BasicLog.h"
#include "TimeUtils.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_BASICLIB)

#ifndef KVX_INSTALL_ROOT_DEFAULT
#define KVX_INSTALL_ROOT_DEFAULT "/opt/KorvaneNetworksHIP/"
#endif

namespace {

// The values from here to kErrGetcwd have rows in the table of ErrorUtils.cpp, so status_string
// has a text for them; 0x14000002, for example, reads "stdlib error: opendir".
constexpr int kSuccess = 1;
constexpr int kInvalidArgument = 0x10000003;
constexpr int kErrOpendir = 0x14000002;
constexpr int kErrStat = 0x14000004;
constexpr int kErrOpen = 0x14000005;
constexpr int kErrRead = 0x14000006;
constexpr int kErrWrite = 0x14000007;
constexpr int kErrChmod = 0x14000008;
constexpr int kErrUnlink = 0x1400000C;
constexpr int kErrRmdir = 0x1400000E;
constexpr int kErrMkdir = 0x1400000F;
constexpr int kErrRename = 0x14000010;
constexpr int kErrGetcwd = 0x14000012;

// Lines are taken in pieces of this many bytes at most (the fgets-sized
// unit the line rules are stated in).
constexpr size_t kLinePiece = 499;
constexpr size_t kCopyBlock = 4096;
constexpr int kUniqueAttempts = 11;
constexpr int kUniqueNameBuffer = 1024;
constexpr int kReplaceAttempts = 16;

const char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Fills n bytes of out with random letters and digits.
void random_letters(char* out, int n) {
  unsigned char raw[32];
  // A longer request is cut to 32 and the rest of out stays as it was. No NUL is written either,
  // so makeUniqueFile can fill in the middle of a finished string.
  if (n > static_cast<int>(sizeof raw)) n = static_cast<int>(sizeof raw);
  ssize_t got = getrandom(raw, static_cast<size_t>(n), 0);
  if (got != n) {
    // getrandom only fails before the pool is ready on very old kernels;
    // the O_EXCL open still keeps names unique.
    long long t = get_monotonic_time() ^ static_cast<long long>(getpid());
    for (int i = 0; i < n; ++i) {
      t = t * 6364136223846793005LL + 1442695040888963407LL;
      raw[i] = static_cast<unsigned char>(t >> 33);
    }
  }
  // The array's closing NUL is left out of the count, which makes 62 characters: byte 61 gives '9'
  // and byte 62 starts again at 'A'.
  for (int i = 0; i < n; ++i) out[i] = kNameChars[raw[i] % (sizeof kNameChars - 1)];
}

// The view's bytes up to its first NUL.
std::string cstr(const KXSTR& v) { return std::string(v.c_str()); }

// Links are followed, so a link whose target is gone counts as missing. st holds nothing usable
// when the result is false.
bool stat_path(const KXSTR& path, struct stat& st) {
  if (path.length() == 0) return false;
  return ::stat(path.c_str(), &st) == 0;
}

// Splits a path into its folder and last component ("." for a bare name).
void split_dir_base(const std::string& path, std::string& dir, std::string& base) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    // "/etc" splits into "/" and "etc", "a/b" into "a" and "b". "dir/" leaves an empty base, which
    // write_whole and fileutils_acquirelock refuse.
    dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

// O_DIRECTORY makes the open fail for anything but a folder. Callers that must not be led
// elsewhere by a link as the last component add O_NOFOLLOW.
int open_folder(const std::string& dir, int extra_flags) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads lines from a descriptor by the library's line rules.
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) {}

  // 1 with a line in out, 0 at the end of the file, -1 on a read error or a
  // line that reaches MAX_LINE_BYTES.
  int next(std::string& out) {
    // A line is put together from pieces. One of 600 bytes, newline included, comes as a full
    // piece of 499 and a second of 101, and the loop ends because that second piece ends in '\n'.
    // raw counts every byte consumed, also those that do not reach out.
    out.clear();
    long long raw = 0;
    bool any = false;
    for (;;) {
      size_t piece = 0;
      char last = 0;
      // Reset for each piece, so a NUL hides only the rest of its own piece; the next piece of the
      // same long line is appended again.
      bool nul_seen = false;
      bool line_end = false;
      while (piece < kLinePiece && !line_end) {
        // The buffer can run out in the middle of a piece. The piece then goes on after the
        // refill, so the 499-byte limits do not depend on how much each read returned.
        if (m_pos == m_len) {
          int f = fill();
          if (f < 0) return -1;
          if (f == 0) break;
        }
        const char* start = m_buf + m_pos;
        size_t avail = std::min(m_len - m_pos, kLinePiece - piece);
        const char* nl = static_cast<const char*>(memchr(start, '\n', avail));
        size_t take = nl != nullptr ? static_cast<size_t>(nl - start) + 1 : avail;
        if (!nul_seen) {
          const char* nul = static_cast<const char*>(memchr(start, '\0', take));
          out.append(start, nul != nullptr ? static_cast<size_t>(nul - start) : take);
          nul_seen = nul != nullptr;
        }
        piece += take;
        last = start[take - 1];
        m_pos += take;
        line_end = nl != nullptr;
      }
      // Nothing more could be read. If earlier pieces were full, they still form a line: a file of
      // exactly 499 bytes without a newline gives its line here, and the following call returns 0.
      if (piece == 0) {
        if (!any) return 0;
        break;
      }
      any = true;
      raw += static_cast<long long>(piece);
      if (raw >= FileUtils::MAX_LINE_BYTES) return -1;
      // A '\r' ends the line only as the last byte of a piece, which means the 499th byte or the
      // last one of the file. Elsewhere it stays in the text, unless it is among the line ends
      // stripped below.
      if (last == '\n' || last == '\r') break;
      if (piece < kLinePiece) break;  // the file ended inside this piece
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return 1;
  }

 private:
  // 1 with bytes in the buffer, 0 at the end of the file, -1 on a read error.
  int fill() {
    // The end is remembered, so a pipe or terminal that has reported it once is not read again.
    if (m_eof) return 0;
    ssize_t r;
    do {
      r = ::read(m_fd, m_buf, sizeof m_buf);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) {
      m_eof = true;
      return 0;
    }
    // The old contents are given up, which is right only because next() calls this when m_pos has
    // reached m_len.
    m_pos = 0;
    m_len = static_cast<size_t>(r);
    return 1;
  }

  // Borrowed: the reader does not close it, its callers do.
  int m_fd;
  char m_buf[8192];
  size_t m_pos = 0;
  size_t m_len = 0;
  bool m_eof = false;
};

// Lines are appended as they are read, so after kErrRead the list still holds those that came
// before the failure. The int codes turn into a StatusResult with empty detail and context.
template <typename List>
StatusResult read_lines(List& lines, const KXSTR& path) {
  if (path.length() == 0) return kInvalidArgument;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kErrOpen;
  LineReader reader(fd);
  std::string line;
  int r;
  while ((r = reader.next(line)) > 0) lines.push_back(line);
  ::close(fd);
  return r < 0 ? kErrRead : kSuccess;
}

// The folder is opened once and handed on as a descriptor, so the temporary file and the rename
// use the same folder even if its path changes meanwhile. The -1 asks replaceFileAt to keep the
// permissions of an existing file.
StatusResult write_whole(const KXSTR& path, const std::string& text) {
  if (path.length() == 0) return kInvalidArgument;
  std::string dir, base;
  split_dir_base(cstr(path), dir, base);
  if (base.empty()) return kErrOpen;
  int dfd = open_folder(dir, 0);
  if (dfd < 0) return kErrOpen;
  StatusResult r = FileUtils::replaceFileAt(dfd, base, text.data(), text.size(), -1);
  ::close(dfd);
  return r;
}

template <typename List>
StatusResult write_lines(const KXSTR& path, const List& lines, int count) {
  std::string text;
  // Each line is cut at its first NUL and gets a '\n', the last one too. An empty list writes an
  // empty file.
  for (int i = 0; i < count; ++i) {
    text.append(lines[i].c_str());
    text.push_back('\n');
  }
  return write_whole(path, text);
}

// Removes what the folder open as dfd holds: files and links first (with
// everyKind, every other entry too: FIFOs, sockets, device nodes), then
// sub-folders. Entries are unlinked by name, never opened; links are never
// followed. Results are ignored; whatever stays makes the final rmdir of the
// caller fail.
void remove_contents(int dfd, bool everyKind) {
  // The listing consumes its own descriptor; dup() would lose close-on-exec.
  int lfd = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (lfd < 0) return;
  // On success the listing owns lfd and closedir closes it. dfd stays the caller's and is still
  // needed for the removals below.
  DIR* d = ::fdopendir(lfd);
  if (d == nullptr) {
    ::close(lfd);
    return;
  }
  // The names are collected before anything is removed, because what readdir returns for a folder
  // that changes during the listing is not specified.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  ::closedir(d);

  std::vector<std::string> folders;
  for (const std::string& name : names) {
    struct stat st;
    // A link to a folder is seen as a link here, so it is unlinked and its target's contents stay
    // untouched.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(name);
    } else if (everyKind || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      ::unlinkat(dfd, name.c_str(), 0);
    }
  }
  for (const std::string& name : folders) {
    // O_NOFOLLOW covers the time since the fstatat: if the folder has been replaced by a link, the
    // open fails and the entry is skipped. One descriptor per level stays open while the recursion
    // goes down.
    int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd < 0) continue;
    remove_contents(cfd, everyKind);
    ::close(cfd);
    ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
  }
}

// One folder setting, made once per process and kept for its whole life.
std::string* folder_setting(const char* variable, const char* fallback) {
  // secure_getenv gives null when the process runs with raised privileges, such as set-user-ID, so
  // the fallback is used then, as it is for an empty value.
  const char* value = secure_getenv(variable);
  // Not deleted, so the reference temp_folder hands out stays valid even for destructors that run
  // at exit.
  std::string* s = new std::string((value != nullptr && *value != '\0') ? value : fallback);
  FileUtils::trailing_dirsep(*s);
  ::mkdir(s->c_str(), 0755);
  return s;
}

// Where lock files go and how that folder is made.
struct LockFolderChoice {
  std::string path;    // with a trailing "/"
  std::string parent;  // made first (0755) when not empty: root's run-time folder
  mode_t mode = 0755;
};

void choose_lock_folder(LockFolderChoice& out) {
  // Clears what an earlier use may have left, since the branches below set only the members they
  // need.
  out = LockFolderChoice();
  const char* value = secure_getenv("KVX_LOCK_DIR");
  // A folder named by the variable keeps the default mode 0755 and has no parent made for it.
  if (value != nullptr && *value != '\0') {
    out.path = value;
  } else if (geteuid() == 0) {
    // Not /tmp/lock/: another user could make that folder first and so
    // make every lock of root's fail.
    FileUtils::rundir_path(out.parent);
    // rundir_path ends its result with "/", so "/run/x/" becomes "/run/x/lock/".
    out.path = out.parent + "lock/";
    out.mode = 0700;
  } else {
    out.path = "/tmp/lock/";
  }
  FileUtils::trailing_dirsep(out.path);
}

// Makes the folder when missing; an existing one is left as it is (the
// lock itself refuses an unsafe one).
void make_lock_folder(const LockFolderChoice& choice) {
  // mkdir makes one level at a time, so the parent has to come first. Failures are ignored because
  // an existing folder is the usual case; a folder that is really missing shows when
  // fileutils_acquirelock tries to open it.
  if (!choice.parent.empty()) ::mkdir(choice.parent.c_str(), 0755);
  ::mkdir(choice.path.c_str(), choice.mode);
}

// The static makes the choice once, even when threads arrive together. Later changes to the
// environment have no effect here, whereas prepareLockFolder chooses anew on each call.
const LockFolderChoice& lock_choice() {
  static const LockFolderChoice* const choice = [] {
    LockFolderChoice* c = new LockFolderChoice();
    choose_lock_folder(*c);
    make_lock_folder(*c);
    return c;
  }();
  return *choice;
}

const std::string& lock_folder() { return lock_choice().path; }

const std::string& temp_folder() {
  static const std::string* const folder = folder_setting("KVX_TMP_DIR", "/tmp/");
  return *folder;
}

// The result is 1 when string_copy reports less than the whole text, so that callers of the C
// functions can tell a cut path from a complete one.
int copy_out(char* buf, int size, const std::string& text) {
  int n = string_copy(buf, size, text);
  return n < static_cast<int>(text.size()) ? 1 : 0;
}

std::string octal(unsigned mode) {
  char buf[16];
  // The mask drops the file type bits: a regular file's 0100644 is shown as 0644.
  snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

// ---- the trust walk ----

// As many links as the kernel follows in one path lookup.
constexpr int kMaxTrustLinks = 40;

// "dir/name" without doubling the "/" after "/".
std::string child_text(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The folder holding path (lexically); "/" for "/" and its entries.
std::string parent_text(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Appends the components of text (split at "/", empty ones dropped) to out.
void split_components(std::vector<std::string>& out, const std::string& text) {
  size_t at = 0;
  // "/opt//a/" yields "opt" and "a". The components "." and ".." are kept, because TrustWalk
  // handles them itself.
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    if (slash > at) out.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
}

// Both cases get TRUST_MISSING and differ only in the context text, so requireTrustedFile does not
// log either of them.
StatusResult trust_missing(const std::string& shown, int err) {
  return StatusResult(FileUtils::TRUST_MISSING, shown,
                      err == ENOENT ? std::string("does not exist")
                                    : std::string("cannot be examined: ") + strerror(err));
}

// Whether another user could change what st describes.
StatusResult judge_owner_and_mode(const struct stat& st, const std::string& shown) {
  // Root and the process's own effective user are accepted as owners. The sticky bit is not
  // considered below, so a folder with mode 1777, as /tmp commonly has, is judged unsafe.
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return StatusResult(FileUtils::TRUST_UNSAFE, shown,
                        "owned by user " + std::to_string(static_cast<long long>(st.st_uid)) + ", not root");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return StatusResult(FileUtils::TRUST_UNSAFE, shown,
                        "writable by group or others (mode " + octal(static_cast<unsigned>(st.st_mode)) + ")");
  }
  return kSuccess;
}

// Walks a path from its start folder down, one component at a time and
// without letting the system follow any link, judging each folder on the
// way and the file at the end. The folders are held open (O_PATH), so each
// step looks into the very folder that was judged.
class TrustWalk {
 public:
  explicit TrustWalk(const std::string& top) : m_top(top) {}
  ~TrustWalk() { closeAll(); }
  // A copy would hold the same descriptors and close them a second time.
  TrustWalk(const TrustWalk&) = delete;
  TrustWalk& operator=(const TrustWalk&) = delete;

  StatusResult run(const std::string& path) {
    // Works as a stack. With the top "/opt/" and the path "/opt/a/b", restart opens "/opt" and
    // leaves b, a, so that a is taken first.
    std::vector<std::string> pending;  // components still to walk, next last
    StatusResult r = restart(path, pending);
    int links = 0;
    // True from the start, so a path that names the start folder itself ends as "not a regular
    // file".
    bool lastWasFolder = true;
    while (r.is_success() && !pending.empty()) {
      std::string name = pending.back();
      pending.pop_back();
      if (name == ".") continue;
      const int dir = m_fds.back();
      const std::string here = m_shown.back();
      // Going up follows the folders really walked, not the text of the path. After a link, ".."
      // therefore leads to the parent of the link's target, as it does in the system's own lookup.
      if (name == "..") {
        r = up();
        continue;
      }
      const std::string shown = child_text(here, name);
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return trust_missing(shown, errno);
      if (S_ISLNK(st.st_mode)) {
        // Judged by where it leads; the link itself can only be replaced
        // through its folder, which has been judged.
        if (++links > kMaxTrustLinks) return StatusResult(FileUtils::TRUST_UNSAFE, shown, "too many symbolic links");
        char target[4096];
        ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
        // readlinkat does not report a cut target, so a result that fills the buffer is treated as
        // unreadable instead of being walked in part.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return trust_missing(shown, n < 0 ? errno : EINVAL);
        std::string text(target, static_cast<size_t>(n));
        if (text[0] == '/') {
          r = restart(text, pending);
        } else {
          std::vector<std::string> more;
          split_components(more, text);
          // Reversed, so the target's first component ends up on top. If b is still pending and
          // the link reads "../x", the stack becomes b, x, ".." and ".." is walked next, from the
          // folder that holds the link.
          pending.insert(pending.end(), more.rbegin(), more.rend());
        }
        continue;
      }
      // Folders and the final file are judged alike, so one component with another owner or a
      // group-writable mode ends the walk, however strict the file itself is.
      r = judge_owner_and_mode(st, shown);
      if (r.is_error()) return r;
      const bool last = only_dots(pending);
      if (S_ISDIR(st.st_mode)) {
        // O_PATH needs no read permission on the folder. O_NOFOLLOW makes the open fail if a link
        // has taken the name since the fstatat.
        int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return trust_missing(shown, errno);
        push(fd, shown);
        lastWasFolder = true;
        continue;
      }
      // Something that is not a folder can only be the end of the path, apart from a trailing "."
      // that only_dots lets pass.
      if (!last) return StatusResult(FileUtils::TRUST_UNSAFE, shown, "not a folder");
      if (!S_ISREG(st.st_mode)) return StatusResult(FileUtils::TRUST_UNSAFE, shown, "not a regular file");
      lastWasFolder = false;
      pending.clear();
    }
    if (r.is_error()) return r;
    if (lastWasFolder) return StatusResult(FileUtils::TRUST_UNSAFE, m_shown.back(), "not a regular file");
    return kSuccess;
  }

 private:
  // True when nothing but "." is left to walk.
  static bool only_dots(const std::vector<std::string>& pending) {
    for (const std::string& c : pending) {
      if (c != ".") return false;
    }
    return true;
  }

  // Starts over at the top (for a path below it) or at "/", with the rest
  // of path walked before what is pending.
  StatusResult restart(const std::string& path, std::vector<std::string>& pending) {
    // With the top "/opt/k/", "/opt/k/bin/a" starts at "/opt/k" with "bin/a" left to walk, and the
    // folders above the top are not judged. "/opt/kx/a" does not match because of the top's
    // trailing "/", so it is walked from "/". The top itself, with or without its "/", leaves
    // nothing to walk.
    std::string start = "/";
    std::string rest = path;
    std::string asFolder = path;
    FileUtils::trailing_dirsep(asFolder);
    // The top "/" is excluded because cutting off its slash would leave an empty start; the
    // defaults above already suit it.
    if (m_top != "/" && asFolder.compare(0, m_top.size(), m_top) == 0) {
      start = m_top.substr(0, m_top.size() - 1);
      rest = path.size() > m_top.size() ? path.substr(m_top.size()) : std::string();
    }
    StatusResult r = startFolder(AT_FDCWD, start.c_str(), start);
    if (r.is_error()) return r;
    std::vector<std::string> more;
    split_components(more, rest);
    // Added at the end, so these are walked first. When a link caused the restart, the components
    // that followed the link stay beneath them.
    pending.insert(pending.end(), more.rbegin(), more.rend());
    return kSuccess;
  }

  // ".." of the current folder: back to the folder walked before, or, at
  // the start folder, its parent, which thereby joins the chain.
  StatusResult up() {
    // The folder underneath was judged on the way down and is still open, so it needs no second
    // look.
    if (m_fds.size() > 1) {
      ::close(m_fds.back());
      m_fds.pop_back();
      m_shown.pop_back();
      return kSuccess;
    }
    // ".." is opened from the held descriptor and so gives the real parent. At "/" it gives "/"
    // again.
    return startFolder(m_fds.back(), "..", parent_text(m_shown.back()));
  }

  // Opens name (relative to dirfd) as the one folder the walk goes on from,
  // and judges it. Links in name are followed: it is the top, "/" or "..".
  StatusResult startFolder(int dirfd, const char* name, const std::string& shown) {
    int fd = ::openat(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return trust_missing(shown, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return trust_missing(shown, err);
    }
    // Must come after the open, because dirfd can be one of the descriptors closed here.
    closeAll();
    push(fd, shown);
    // The folder is pushed before the verdict, so the destructor closes it even when the walk ends
    // here.
    return judge_owner_and_mode(st, shown);
  }

  void push(int fd, const std::string& shown) {
    m_fds.push_back(fd);
    m_shown.push_back(shown);
  }

  void closeAll() {
    for (int fd : m_fds) ::close(fd);
    m_fds.clear();
    m_shown.clear();
  }

  const std::string m_top;  // absolute, with a trailing "/"
  // Runs in step with m_shown: entry i of that list is the path text of descriptor i, and the last
  // entry is the current folder.
  std::vector<int> m_fds;
  std::vector<std::string> m_shown;
};

}  // namespace

namespace FileUtils {

// The folder is neither created nor checked here. checkTrustedFile with one argument uses it as
// the top of its walk.
StatusResult getBinariesDirectory(std::string& out) {
  const char* value = secure_getenv("KVX_INSTALL_DIR");
  out = (value != nullptr && *value != '\0') ? value : KVX_INSTALL_ROOT_DEFAULT;
  trailing_dirsep(out);
  return kSuccess;
}

StatusResult getWorkingDirectory(std::string& out) {
  // A working directory too long for this buffer gives kErrGetcwd and an empty out.
  char buf[1024];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    out.clear();
    return kErrGetcwd;
  }
  out = buf;
  return kSuccess;
}

long long getFileModifiedDate(const KXSTR& path) {
  struct stat st;
  // 0 stands for a path that cannot be examined as well as for a file dated exactly 1970.
  // getFileSize returns -1 for its failures, so an empty file stays distinct there.
  if (!stat_path(path, st)) return 0;
  return static_cast<long long>(st.st_mtime) * 1000000LL;
}

long long getFileSize(const KXSTR& path) {
  struct stat st;
  if (!stat_path(path, st)) return -1;
  return static_cast<long long>(st.st_size);
}

bool pathExists(const KXSTR& path) {
  struct stat st;
  return stat_path(path, st);
}

bool fileExists(const KXSTR& path) {
  struct stat st;
  return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool dirExists(const KXSTR& path) {
  struct stat st;
  return stat_path(path, st) && S_ISDIR(st.st_mode);
}

bool fifoExists(const KXSTR& path) {
  struct stat st;
  return stat_path(path, st) && S_ISFIFO(st.st_mode);
}

bool fifoHasReader(const KXSTR& path) {
  if (path.length() == 0) return false;
  // Opening a FIFO for writing with O_NONBLOCK fails while nobody has it open for reading, so the
  // open itself is the answer. Without the flag the call would wait for a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool fileIsRecent(const KXSTR& path, long long usec) {
  struct stat st;
  if (!stat_path(path, st) || !S_ISREG(st.st_mode)) return false;
  // Modification times count in whole seconds here. With usec 5000000, a file dated second 100 is
  // recent until second 105 begins; a date in the future counts as recent too.
  return static_cast<long long>(st.st_mtime) * 1000000LL + usec > current_time_usec1970();
}

StatusResult writeFile(const KXSTR& path, const KXSTR& text, bool newline) {
  // The text ends at its first NUL or at the view's length, whichever comes first. writeBinaryFile
  // is the one that keeps NUL bytes.
  std::string body(text.data(), strnlen(text.data(), static_cast<size_t>(text.length())));
  if (newline) body.push_back('\n');
  return write_whole(path, body);
}

StatusResult writeFile(const KXSTR& path, const std::vector<std::string>& lines) {
  return write_lines(path, lines, static_cast<int>(lines.size()));
}

StatusResult writeFile(const KXSTR& path, const StringVector& lines) {
  return write_lines(path, lines, lines.size());
}

StatusResult writeBinaryFile(const KXSTR& path, const char* data, unsigned n) {
  if (data == nullptr && n > 0) return kInvalidArgument;
  // data may be null when n is 0, and a string must not be built from a null pointer; the result
  // is an empty file.
  return write_whole(path, n > 0 ? std::string(data, n) : std::string());
}

// Puts the new contents in place in one step, so a reader who opens the name gets either the old
// file or the finished new one. The temporary file has to be in the same folder because a rename
// cannot cross file systems.
StatusResult replaceFileAt(int dirfd, const KXSTR& name, const char* data, size_t n, int mode) {
  std::string base = cstr(name);
  // A "/" in the name would lead out of the folder that dirfd stands for.
  if (dirfd < 0 || base.empty() || base.find('/') != std::string::npos) return kInvalidArgument;
  if (data == nullptr && n > 0) return kInvalidArgument;

  struct stat old;
  // Only a regular file hands down its mode and owner. If the name is a link, the rename replaces
  // the link and leaves its target alone.
  bool have_old = ::fstatat(dirfd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(old.st_mode);
  // A replacement starts as 0600, so the new contents are not readable more widely than the old
  // file allowed before its mode is copied. A new file gets 0666 less the umask.
  int create_mode = mode >= 0 ? (mode & 07777) : (have_old ? 0600 : 0666);

  // The new file is hidden and named after the old one (cut so that the
  // name stays within the file system's limit).
  std::string stem = "." + base.substr(0, 200) + ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kReplaceAttempts && fd < 0; ++attempt) {
    char suffix[6];
    random_letters(suffix, 6);
    // "a.conf" becomes ".a.conf." and six random characters. The longest name is 1 + 200 + 1 + 6 =
    // 208 bytes.
    tmp = stem + std::string(suffix, 6);
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  create_mode);
    // A taken name or an interrupted call is worth another try with new letters; other errors
    // would come back each time.
    if (fd < 0 && errno != EEXIST && errno != EINTR) return kErrOpen;
  }
  if (fd < 0) return kErrOpen;

  int code = kSuccess;
  if (mode >= 0) {
    // Needed even though the mode was given at creation, because the umask may have taken bits
    // from it.
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) code = kErrChmod;
  } else if (have_old) {
    if (geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0)) {
      // Root keeps another user's file theirs; a failure leaves it root's.
      if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      }
    }
    // Has to follow the fchown, since a change of owner can clear the set-user-ID and set-group-ID
    // bits.
    if (::fchmod(fd, old.st_mode & 07777) != 0) code = kErrChmod;
  }
  if (code == kSuccess && !writeFully(fd, data, n)) code = kErrWrite;
  // The data must reach the disk before the rename, or a crash could leave the name pointing at an
  // empty or partly written file.
  if (code == kSuccess && ::fsync(fd) != 0) code = kErrWrite;
  // The descriptor is closed whatever happened before, and the first error is kept. Some file
  // systems report a failed write only at close.
  if (::close(fd) != 0 && code == kSuccess) code = kErrWrite;
  if (code == kSuccess && ::renameat(dirfd, tmp.c_str(), dirfd, base.c_str()) != 0) {
    code = kErrRename;
  }
  // Up to the rename the old file has not been touched, so removing the temporary file restores
  // the earlier state.
  if (code != kSuccess) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return code;
  }
  ::fsync(dirfd);  // makes the rename itself durable; the data already is
  return kSuccess;
}

StatusResult removeFile(const KXSTR& path) {
  if (path.length() == 0) return kInvalidArgument;
  // A missing file counts as success because the wanted state is already there. unlink acts on a
  // link itself, not on its target.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return kSuccess;
  return kErrUnlink;
}

StatusResult removeDir(const KXSTR& path) {
  if (path.length() == 0) return kInvalidArgument;
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return kSuccess;
  return kErrRmdir;
}

StatusResult removeFileOrDir(const KXSTR& path) {
  // unlink refuses a folder, which leads on to rmdir. When both fail the caller sees kErrRmdir,
  // even if the path is a file that could not be deleted.
  StatusResult r = removeFile(path);
  if (r.is_success()) return r;
  return removeDir(path);
}

namespace {

// removeRecursively and removeTree: they differ only in the entries they
// leave.
StatusResult remove_tree(const KXSTR& path, bool everyKind) {
  if (path.length() == 0 || path.data()[0] != '/') return kInvalidArgument;
  // "dir/link/" would name the link's target; the link itself is meant.
  std::string p = cstr(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();

  struct stat st;
  // Anything that is not a folder is handled by removeFile: a link is removed itself, and a
  // missing path is a success.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return removeFile(p);
  int dfd = open_folder(p, O_NOFOLLOW);
  // If the folder cannot be opened, the rmdir below is still tried and succeeds when the folder is
  // empty.
  if (dfd >= 0) {
    remove_contents(dfd, everyKind);
    ::close(dfd);
  }
  // This rmdir decides the result, since failures inside were ignored: it fails as long as
  // anything is left, such as a FIFO that removeRecursively skips.
  return removeDir(p);
}

}  // namespace

StatusResult removeRecursively(const KXSTR& path) { return remove_tree(path, false); }

StatusResult removeTree(const KXSTR& path) { return remove_tree(path, true); }

StatusResult makeDir(const KXSTR& path, ACCESSMODE mode) {
  if (path.length() == 0) return kInvalidArgument;
  // An existing entry is a success and keeps its mode. For a new folder the umask still narrows
  // the mode given.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) return kSuccess;
  return kErrMkdir;
}

StatusResult setAccess(const KXSTR& path, ACCESSMODE mode) {
  if (path.length() == 0) return kInvalidArgument;
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0) return kSuccess;
  struct stat st;
  // chmod fails on a file of another owner even when nothing would change, so permissions that
  // already match count as success. Only the lower nine bits are compared.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == mode) return kSuccess;
  return kErrChmod;
}

StatusResult moveFile(const KXSTR& from, const KXSTR& to, bool overwrite) {
  if (from.length() == 0 || to.length() == 0) return kInvalidArgument;
  // Only a regular file, or a link to one, stops the move here. Other existing targets are left
  // for rename to accept or refuse.
  if (!overwrite && fileExists(to)) return kErrRename;
  // rename does not work across file systems. That case ends as kErrRename too, with no attempt to
  // copy instead.
  if (::rename(from.c_str(), to.c_str()) != 0) return kErrRename;
  return kSuccess;
}

ScopedFd::~ScopedFd() {
  if (m_fd >= 0) ::close(m_fd);
}

bool writeFully(int fd, const char* data, size_t n) {
  // write may take less than it was given, so the rest is offered again. With n at 0 nothing is
  // written and the result is true, which replaceFileAt needs for empty files with null data.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

size_t readFully(int fd, void* buf, size_t size) {
  size_t have = 0;
  while (have < size) {
    ssize_t n = ::read(fd, static_cast<char*>(buf) + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file and a read error both stop here, so a result below size does not tell
    // which of them happened.
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  return have;
}

StatusResult readSmallFileAt(int dirfd, const KXSTR& name, long long maxBytes, std::string& out) {
  out.clear();
  if (name.length() == 0) return kInvalidArgument;
  // O_NONBLOCK: opening a FIFO planted under the name must not hang.
  ScopedFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // With O_NOFOLLOW a link under the name makes the open fail with an error other than ENOENT, so
  // it is refused and not reported as missing.
  if (fd.get() < 0) return errno == ENOENT ? SMALL_FILE_MISSING : SMALL_FILE_REFUSED;
  struct stat st;
  // Examined through the open descriptor, so the file judged is the very one that is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return SMALL_FILE_REFUSED;
  if (st.st_size > maxBytes) return SMALL_FILE_UNREADABLE;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return kSuccess;
    // The limit is checked again because a file can grow after the fstat or report a size of 0, as
    // files in /proc do. With a limit of 10000, a file grown to 12000 passes at 8192 bytes and
    // fails at the next block; the part already read is dropped.
    if (n < 0 || static_cast<long long>(out.size()) + n > maxBytes) {
      out.clear();
      return SMALL_FILE_UNREADABLE;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// AT_FDCWD makes a relative path start from the working directory. Links in the folders of the
// path are followed; only the last component must not be one.
StatusResult readSmallFile(const KXSTR& path, long long maxBytes, std::string& out) {
  return readSmallFileAt(AT_FDCWD, path, maxBytes, out);
}

StatusResult readOneLineFd(std::string& out, int fd) {
  out.clear();
  if (fd < 0) return kInvalidArgument;
  // The reader fetches blocks of up to 8192 bytes, so afterwards the descriptor usually stands
  // well past the line returned.
  LineReader reader(fd);
  std::string line;
  int r;
  while ((r = reader.next(line)) > 0) {
    string_trim(out, line);
    // Lines that are empty after trimming are skipped. A file with nothing else gives success with
    // an empty out, so callers have to look at out as well.
    if (!out.empty()) return kSuccess;
  }
  out.clear();
  return r < 0 ? kErrRead : kSuccess;
}

StatusResult readOneLine(std::string& out, const KXSTR& path) {
  out.clear();
  if (path.length() == 0) return kInvalidArgument;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is treated like an empty one; other open errors are reported.
  if (fd < 0) return errno == ENOENT ? kSuccess : kErrOpen;
  StatusResult r = readOneLineFd(out, fd);
  ::close(fd);
  return r;
}

StatusResult readTextFile(StringVector& lines, const KXSTR& path) {
  lines.clear();
  return read_lines(lines, path);
}

StatusResult readTextFile(std::vector<std::string>& lines, const KXSTR& path) {
  lines.clear();
  return read_lines(lines, path);
}

StatusResult readBinaryFile(std::vector<char>& bytes, const KXSTR& path) {
  bytes.clear();
  if (path.length() == 0) return kInvalidArgument;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return kErrStat;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kErrOpen;
  // The size from stat is the most that is read. Bytes added later are left out, and a file that
  // reports size 0 gives an empty result.
  size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // The nothrow form returns null when memory is short, which becomes kErrRead below instead of an
  // exception.
  char* buf = size > 0 ? new (std::nothrow) char[size] : nullptr;
  if (size > 0 && buf == nullptr) {
    ::close(fd);
    return kErrRead;
  }
  size_t have = 0;
  int code = kSuccess;
  while (have < size) {
    ssize_t r = ::read(fd, buf + have, size - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      code = kErrRead;
      break;
    }
    if (r == 0) break;  // the file shrank since stat: what it now holds
    have += static_cast<size_t>(r);
  }
  ::close(fd);
  if (code == kSuccess && have > 0) bytes.assign(buf, buf + have);
  delete[] buf;
  return code;
}

// The unnamed third argument has no effect: an existing target is overwritten either way. The
// target is written in place, not through replaceFileAt, so a copy that fails midway leaves a
// partial target behind.
StatusResult copyFile(const KXSTR& from, const KXSTR& to, bool) {
  if (from.length() == 0 || to.length() == 0) return kInvalidArgument;
  struct stat src_st;
  if (::stat(from.c_str(), &src_st) != 0) return kInvalidArgument;
  const std::string src = cstr(from);
  const std::string dst = cstr(to);
  const char* context = "copyFile";

  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return StatusResult(kErrOpen, src, context);
  struct stat in_st;
  struct stat dst_st;
  // Comparing device and inode also finds the same file behind a hard link, a symbolic link or a
  // differently spelled path.
  if (::fstat(in, &in_st) == 0 && ::stat(dst.c_str(), &dst_st) == 0 &&
      in_st.st_dev == dst_st.st_dev && in_st.st_ino == dst_st.st_ino) {
    // Opening the target would truncate the source.
    ::close(in);
    return StatusResult(kInvalidArgument, dst, context);
  }
  // The 0644 applies only to a new file and is narrowed by the umask, so fchmod sets it again
  // after the copy.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return StatusResult(kErrOpen, dst, context);
  }

  const long long size = static_cast<long long>(src_st.st_size);
  long long done = 0;
  char block[kCopyBlock];
  while (done < size) {
    // A source of 10000 bytes is copied in blocks of 4096, 4096 and 1808. What is added to it
    // after the stat is not copied.
    size_t want = static_cast<size_t>(std::min<long long>(size - done, kCopyBlock));
    ssize_t r = ::read(in, block, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(in);
      ::close(out);
      return StatusResult(kErrRead, src, context);
    }
    if (r == 0) break;  // the source shrank since stat
    if (!writeFully(out, block, static_cast<size_t>(r))) {
      ::close(in);
      ::close(out);
      return StatusResult(kErrWrite, dst, context);
    }
    done += r;
  }
  ::close(in);
  ::fchmod(out, 0644);
  if (::close(out) != 0) return StatusResult(kErrWrite, dst, context);
  return kSuccess;
}

FILE* makeUniqueFile(const KXSTR& base, std::string& path) {
  if (base.length() == 0) return nullptr;
  char name[kUniqueNameBuffer];
  int len = snprintf(name, sizeof name, "%s.XXXXXX", base.c_str());
  if (len < 0 || len >= kUniqueNameBuffer) return nullptr;
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    // Overwrites the six X in place and leaves the NUL behind them. For the base "/tmp/a" len is
    // 13, so the letters go to positions 7 to 12.
    random_letters(name + len - 6, 6);
    int fd = ::open(name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Any failed open is retried under a new name, so a folder that does not exist uses up all 11
    // attempts before null is returned.
    if (fd < 0) continue;
    FILE* stream = ::fdopen(fd, "w+");
    if (stream == nullptr) {
      ::close(fd);
      ::unlink(name);
      return nullptr;
    }
    // path is set only on success. From here the caller has to close the stream and remove the
    // file.
    path = name;
    return stream;
  }
  return nullptr;
}

DirectoryContents::DirectoryContents(const KXSTR& folder) : path(cstr(folder)), status(kSuccess) {
  if (path.empty()) {
    status = kInvalidArgument;
    return;
  }
  int dfd = open_folder(path, 0);
  DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (d == nullptr) {
    // fdopendir takes the descriptor over only when it succeeds, so after a failure it must be
    // closed here. On success dfd stays usable for the fstatat calls until closedir.
    if (dfd >= 0) ::close(dfd);
    status = kErrOpendir;
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    unsigned char type = e->d_type;
    // Some file systems do not fill in the type, so it is worked out with fstatat. Kinds other
    // than folder, file and link stay DT_UNKNOWN and land in others.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                          : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      folders.append(name);
    } else if (type == DT_REG) {
      files.append(name);
    } else if (type == DT_LNK) {
      // Examined through the listed folder, so a relative target is taken
      // relative to it.
      struct stat target;
      // A link whose target is gone or cannot be examined appears in none of the lists.
      if (::fstatat(dfd, name, &target, 0) != 0) continue;
      if (S_ISDIR(target.st_mode)) {
        folder_links.append(name);
      } else if (S_ISREG(target.st_mode)) {
        file_links.append(name);
      } else {
        others.append(name);
      }
    } else {
      others.append(name);
    }
  }
  ::closedir(d);
}

StatusResult checkTrustedFile(const KXSTR& top, const KXSTR& path) {
  std::string t = cstr(top);
  std::string p = cstr(path);
  // Both paths must be absolute, because the walk compares them as text and starts from the top or
  // from "/". Bad input gives kInvalidArgument, not one of the TRUST_ codes.
  if (t.empty() || t[0] != '/' || p.empty() || p[0] != '/') return kInvalidArgument;
  trailing_dirsep(t);
  TrustWalk walk(t);
  return walk.run(p);
}

StatusResult checkTrustedFile(const KXSTR& path) {
  std::string top;
  getBinariesDirectory(top);
  // For a path inside the install folder the walk starts at that folder, so the folders above it
  // are not judged.
  return checkTrustedFile(top, path);
}

StatusResult requireTrustedFile(const KXSTR& path) {
  StatusResult verdict = checkTrustedFile(path);
  // Only the unsafe verdict is logged. A missing file comes back without a message, and in both
  // cases it is up to the caller to stop.
  if (verdict.code == TRUST_UNSAFE) {
    KVX_LOG_ERROR("refusing a file that a user other than root could change")
        .add("file", cstr(path))
        .add("path", verdict.detail)
        .add("problem", verdict.context);
  }
  return verdict;
}

void rundir_path(std::string& out) {
  const char* value = secure_getenv("KVX_RUN_DIR");
  out = (value != nullptr && *value != '\0') ? value : KVX_RUN_DIR_DEFAULT;
  trailing_dirsep(out);
}

void prepareLockFolder(std::string& out) {
  LockFolderChoice choice;
  // Reads the environment anew, so the folder can differ from the one that lock_folder fixed at
  // its first use.
  choose_lock_folder(choice);
  make_lock_folder(choice);
  out = choice.path;
}

void lockdir_path(std::string& out) { out = lock_folder(); }

void tempdir_path(std::string& out) { out = temp_folder(); }

void makeLockFilename(std::string& out, const KXSTR& name) {
  std::string n = cstr(name);
  out = lock_folder() + n;
}

void makeTempFilename(std::string& out, const KXSTR& name) {
  std::string n = cstr(name);
  out = temp_folder() + n;
}

void join_filename(std::string& out, const KXSTR& p1, const KXSTR& p2, const KXSTR& p3,
                   const KXSTR& p4, const KXSTR& p5, const KXSTR& p6, const KXSTR& p7,
                   const KXSTR& p8, const KXSTR& p9, const KXSTR& p10) {
  const KXSTR* parts[] = {&p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8, &p9, &p10};
  // Built separately and swapped in at the end, so a part may refer to the text that out holds
  // now.
  std::string result;
  for (const KXSTR* part : parts) {
    if (part->length() <= 0) continue;
    // "/opt/", "a" and "b" give "/opt/a/b", and an empty part adds no "/". A leading "/" in a
    // later part is kept, so "a" and "/b" give "a//b".
    if (!result.empty() && result.back() != '/') result.push_back('/');
    result.append(part->data(), static_cast<size_t>(part->length()));
  }
  out.swap(result);
}

void trailing_dirsep(std::string& s) {
  // An empty string stays empty; a "/" added to it would turn a missing folder into the root.
  if (!s.empty() && s.back() != '/') s.push_back('/');
}

}  // namespace FileUtils

// ---- the lock file ----

void ScopedFileLock::lockPathFor(std::string& out, const std::string& path) {
  // Only the last component is used, cut at either kind of slash. "/x/data.db" and "/y/data.db"
  // therefore share the lock "data.db.lock".
  size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty()) {
    out.clear();
    return;
  }
  out = lock_folder() + name + ".lock";
}

ScopedFileLock::ScopedFileLock(const std::string& path) : m_fd(-1) {
  lockPathFor(m_lockPath, path);
  // A path without a last component leaves m_fd at -1, which means that no lock is held.
  if (m_lockPath.empty()) return;
  // Made again in case a cleaner removed the empty folder since start-up.
  make_lock_folder(lock_choice());
  // The 1 makes the call wait until a current holder lets go. m_fd is still -1 when the folder or
  // the lock file was refused.
  m_fd = fileutils_acquirelock(m_lockPath.c_str(), 1);
}

ScopedFileLock::~ScopedFileLock() { release(); }

void ScopedFileLock::release() {
  if (m_fd < 0) return;
  fileutils_releaselock(m_fd, m_lockPath.c_str());
  // Lets release() be called early: the destructor then finds nothing to do and does not close a
  // descriptor number that may have been reused.
  m_fd = -1;
}

extern "C" {

int fileutils_file_exists(const char* path) { return FileUtils::fileExists(path) ? 1 : 0; }

int fileutils_remove_file(const char* path) {
  return FileUtils::removeFile(path).is_success() ? 0 : 1;
}

int fileutils_remove_dir(const char* path) {
  return FileUtils::removeDir(path).is_success() ? 0 : 1;
}

int fileutils_remove_fileordir(const char* path) {
  return FileUtils::removeFileOrDir(path).is_success() ? 0 : 1;
}

int fileutils_remove_recursively(const char* path) {
  return FileUtils::removeRecursively(path).is_success() ? 0 : 1;
}

int fileutils_move_file(const char* from, const char* to, int overwrite) {
  return FileUtils::moveFile(from, to, overwrite != 0).is_success() ? 0 : 1;
}

int fileutils_copy_file(const char* from, const char* to) {
  // Here 1 means success, the reverse of the remove and move functions above, which return 0 for
  // it.
  return FileUtils::copyFile(from, to, false).is_success() ? 1 : 0;
}

FILE* fileutils_mkunique(const char* base, char** path) {
  std::string name;
  FILE* stream = FileUtils::makeUniqueFile(base, name);
  if (stream == nullptr) return nullptr;
  // Allocated with strdup, so the caller frees it. A null path is handled like a failed
  // allocation: the new file is removed again, since nobody would know its name.
  char* copy = path != nullptr ? strdup(name.c_str()) : nullptr;
  if (copy == nullptr) {
    fclose(stream);
    ::unlink(name.c_str());
    return nullptr;
  }
  *path = copy;
  return stream;
}

int fileutils_tempdir_path(char* buf, int size) { return copy_out(buf, size, temp_folder()); }

int fileutils_lockdir_path(char* buf, int size) { return copy_out(buf, size, lock_folder()); }

int fileutils_maketempfilename(char* buf, int size, const char* name) {
  std::string out;
  FileUtils::makeTempFilename(out, name);
  return copy_out(buf, size, out);
}

int fileutils_makelockfilename(char* buf, int size, const char* name) {
  std::string out;
  FileUtils::makeLockFilename(out, name);
  return copy_out(buf, size, out);
}

int fileutils_acquirelock(const char* path, int wait) {
  if (path == nullptr || *path == '\0') return -1;
  std::string dir, base;
  split_dir_base(path, dir, base);
  if (base.empty()) return -1;

  // dir carries no trailing "/" here, so O_NOFOLLOW applies to the lock folder itself and a link
  // in its place is refused.
  int dfd = open_folder(dir, O_NOFOLLOW);
  if (dfd < 0) {
    KVX_LOG_WARN("could not open lock folder").add("path", dir).addErrno();
    return -1;
  }
  struct stat dst;
  if (::fstat(dfd, &dst) != 0 || dst.st_uid != geteuid() || (dst.st_mode & (S_IWGRP | S_IWOTH))) {
    // Another user could remove or replace the lock files there.
    KVX_LOG_ERROR("lock folder is not safe")
        .add("path", dir)
        .addInt("owner", static_cast<long long>(dst.st_uid))
        .add("mode", octal(dst.st_mode));
    ::close(dfd);
    return -1;
  }

  for (;;) {
    // A file left behind by an earlier holder is simply opened again: the lock is the flock on it,
    // not its existence.
    int fd = ::openat(dfd, base.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EINTR) continue;
      KVX_LOG_WARN("could not open lock file").add("path", path).addErrno();
      break;
    }
    struct stat held;
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != geteuid()) {
      KVX_LOG_ERROR("lock file is not safe").add("path", path);
      ::close(fd);
      break;
    }
    int rc;
    do {
      // flock belongs to the open file, so two calls within one process also exclude each other.
      // With wait at 0 a lock held elsewhere fails at once, and an interrupted call is not
      // repeated.
      rc = ::flock(fd, LOCK_EX | (wait != 0 ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR && wait != 0);
    if (rc != 0) {
      ::close(fd);
      break;
    }
    // A holder that released meanwhile removed the file we waited on; only
    // the file the name still gives counts.
    struct stat now;
    // If A holds inode 10 and B waits on it, A's release removes the name and B then locks a file
    // nobody else can find. The name now gives nothing, or inode 11 made by C, so B closes its
    // file and starts over.
    if (::fstatat(dfd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
      ::close(dfd);
      // The lock lasts as long as this descriptor is open. It is meant to go to
      // fileutils_releaselock together with the same path.
      return fd;
    }
    ::close(fd);
  }
  ::close(dfd);
  return -1;
}

void fileutils_releaselock(int fd, const char* path) {
  if (fd < 0) return;
  // Removed while still held, so nobody can lock this name's old file after
  // a new one has been made under the same name.
  struct stat held;
  struct stat named;
  // The name is removed only while it still leads to the locked file. If that file was deleted and
  // another process has locked a new one under the name, the new one stays. The lock is given up
  // by the close in either case.
  if (path != nullptr && *path != '\0' && ::fstat(fd, &held) == 0 &&
      ::lstat(path, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    ::unlink(path);
  }
  ::close(fd);
}

}  // extern "C"
