// Files and folders: path tests, whole-file reads and writes, removal,
// folder listings, permissions, moving and copying, the lock-file and
// temporary folders, and the exclusive lock file that guards the key=value
// settings files.
//
// Every path is taken as a view; an empty path is always an invalid argument
// (0x10000003). Operations that can fail return a StatusResult: only
// copyFile fills its detail and context, every other operation sets the code
// alone. Every descriptor opened here is close-on-exec, and no operation
// changes the process umask: new files get their mode from open and fchmod.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "ErrorUtils.h"
#include "StringUtils.h"

namespace FileUtils {

// Permission bits as chmod takes them (0755, 0644, ...).
typedef unsigned int ACCESSMODE;

// Lines longer than this make a text read fail.
constexpr long long MAX_LINE_BYTES = 9999500;

// ---- installation folder ----

// Code 1 always; out = the installation folder with a trailing "/": the
// environment variable KVX_INSTALL_DIR (read with secure_getenv, so ignored
// in set-uid programs) when set and not empty, else the built-in default.
StatusResult getBinariesDirectory(std::string& out);

// ---- path queries (a missing path or a failing stat gives the "no" answer) ----

// Code 1 with the current folder; on failure out is empty and the code is
// 0x14000012.
StatusResult getWorkingDirectory(std::string& out);
// Modification time in ticks (whole seconds * 1e6); 0 when it cannot be read.
long long getFileModifiedDate(const KXSTR& path);
// Size in bytes; -1 when it cannot be read.
long long getFileSize(const KXSTR& path);
bool pathExists(const KXSTR& path);   // stat succeeds
bool fileExists(const KXSTR& path);   // a regular file
bool dirExists(const KXSTR& path);    // a folder
bool fifoExists(const KXSTR& path);   // a FIFO
// True when the path opens write-only without blocking (a FIFO with a
// reader); the descriptor is closed at once.
bool fifoHasReader(const KXSTR& path);
// True for a regular file whose modification ticks plus usec are later than now.
bool fileIsRecent(const KXSTR& path, long long usec);

// ---- writing ----
// Each write replaces the file atomically: the text goes into a new file in
// the same folder, is flushed with fsync, and is renamed over the path. A
// file that existed keeps its permission bits (and, for root, its owner); a
// new file gets 0666 less the umask. A symbolic link at the path is replaced,
// never written through. On any failure the old file is left as it was.
// Codes: 1; 0x10000003 empty path; 0x14000005 the new file cannot be made;
// 0x14000007 a write, fsync or close failed; 0x14000010 the rename failed.

// The text up to its first NUL, then "\n" when newline is true.
StatusResult writeFile(const KXSTR& path, const KXSTR& text, bool newline);
// Each line (up to its first NUL) followed by "\n".
StatusResult writeFile(const KXSTR& path, const std::vector<std::string>& lines);
StatusResult writeFile(const KXSTR& path, const StringVector& lines);
// Exactly n bytes.
StatusResult writeBinaryFile(const KXSTR& path, const char* data, unsigned n);

// ---- removing and folders ----

// 1 when removed or when there is no such file; else 0x1400000C (also for a folder).
StatusResult removeFile(const KXSTR& path);
// 1 when removed or missing; else 0x1400000E (a folder that is not empty fails).
StatusResult removeDir(const KXSTR& path);
// removeFile; when that fails, the result of removeDir.
StatusResult removeFileOrDir(const KXSTR& path);
// Removes a folder tree. 0x10000003 for a path that is empty or does not
// begin with "/". Symbolic links are never followed, not even at the top:
// every link (dangling, relative or to a folder elsewhere) is removed as a
// link. Entries that are neither files, folders nor links are left, so their
// folder stays and the result is 0x1400000E. A path that is not a folder
// gives the result of removeFile.
StatusResult removeRecursively(const KXSTR& path);
// Removes a folder tree with every kind of entry in it: files, links,
// FIFOs, sockets, device nodes and folders. Entries are unlinked by name and
// never opened (only folders are, without following links); links are never
// followed, not even at the top. 0x10000003 for a path that is empty or does
// not begin with "/"; 1 when nothing is left; 0x1400000E when something
// could not be removed. A path that is not a folder gives the result of
// removeFile.
StatusResult removeTree(const KXSTR& path);
// One folder level; 1 when made or when the path already exists, else 0x1400000F.
StatusResult makeDir(const KXSTR& path, ACCESSMODE mode);
// 1 when chmod succeeds, or when it fails but the permission bits already
// equal mode; else 0x14000008.
StatusResult setAccess(const KXSTR& path, ACCESSMODE mode);
// 0x10000003 when either path is empty; 0x14000010 when overwrite is false
// and `to` is an existing regular file, or when rename fails; else 1.
StatusResult moveFile(const KXSTR& from, const KXSTR& to, bool overwrite);

// ---- reading ----
// Lines are split after "\n" (or after a 499-byte piece that ends in "\r");
// a NUL ends the text of its piece, and each line loses its trailing "\r",
// "\n" and NUL bytes. A line of MAX_LINE_BYTES or more makes the read fail
// with 0x14000006, as does a read error.

// out is emptied first; then the first line that is not empty once trimmed,
// trimmed. A missing file gives 1 and an empty out; a file that cannot be
// opened gives 0x14000005.
StatusResult readOneLine(std::string& out, const KXSTR& path);
// lines are emptied first; every line of the file. 0x14000005 when the file
// cannot be opened.
StatusResult readTextFile(StringVector& lines, const KXSTR& path);
StatusResult readTextFile(std::vector<std::string>& lines, const KXSTR& path);
// The whole file, as many bytes as stat gave its size (fewer when it shrank
// meanwhile): 0x14000004 stat failed, 0x14000005 open failed, 0x14000006
// read error; an empty file gives an empty vector and 1.
StatusResult readBinaryFile(std::vector<char>& bytes, const KXSTR& path);
// Copies a file into `to` (created or truncated, then mode 0644). Codes:
// 0x10000003 (empty path, source stat fails, or `to` is the source itself;
// the last with detail = target), else detail = the path concerned and
// context "copyFile": 0x14000005 open, 0x14000006 read, 0x14000007 write or
// close. The bool is not used.
StatusResult copyFile(const KXSTR& from, const KXSTR& to, bool unused = false);

// ---- small files read whole, never through a link ----
// For files that a user other than the caller may have placed or replaced
// (the profile store, command folders, certificates): the name is opened
// without following a symbolic link and without waiting on a FIFO, must be a
// regular file, and is read whole with a bound on its size. Nothing is
// logged; each caller reports a failure its own way.

// Codes of readSmallFileAt besides 1 (read) and 0x10000003 (an empty name).
// SMALL_FILE_MISSING: no such file, nor perhaps its folder (ENOENT at open).
// SMALL_FILE_REFUSED: it is a symbolic link (even a dangling one), no regular
//   file (folder, FIFO, device, socket), or cannot be opened or examined for
//   any other reason (permission, a part of the way that is no folder, ...).
// SMALL_FILE_UNREADABLE: a read failed, or it holds more than maxBytes, by
//   its size when opened or by what was read (a file that grew meanwhile).
constexpr int SMALL_FILE_MISSING = 0x14000004;
constexpr int SMALL_FILE_REFUSED = 0x14000005;
constexpr int SMALL_FILE_UNREADABLE = 0x14000006;

// Reads the whole file `name` in the folder open as dirfd (AT_FDCWD: name is
// a path as open takes it) into out, which is emptied first and stays empty
// on every failure. A file of exactly maxBytes is read; an empty file gives 1
// and an empty out. Reads are retried on EINTR.
StatusResult readSmallFileAt(int dirfd, const KXSTR& name, long long maxBytes, std::string& out);
// readSmallFileAt(AT_FDCWD, path, maxBytes, out).
StatusResult readSmallFile(const KXSTR& path, long long maxBytes, std::string& out);

// ---- descriptor forms, for callers that open files themselves ----

// Owns one descriptor and closes it when the holder ends; a negative value
// holds nothing. Not copyable.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : m_fd(fd) {}
  ~ScopedFd();
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  // The descriptor, still owned here; negative when none.
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// readOneLine on an open descriptor (which stays open).
StatusResult readOneLineFd(std::string& out, int fd);
// Reads from fd until size bytes, the end of the input or an error (EINTR
// is retried): the number of bytes read into buf.
size_t readFully(int fd, void* buf, size_t size);
// Writes all n bytes of data to fd (EINTR is retried); false when a write
// fails or writes nothing.
bool writeFully(int fd, const char* data, size_t n);
// Replaces the file `name` in the folder open as dirfd, atomically as the
// writes above. mode >= 0 gives the new file exactly those permission bits;
// -1 keeps those of the old file, or 0666 less the umask for a new one.
StatusResult replaceFileAt(int dirfd, const KXSTR& name, const char* data, size_t n, int mode);

// ---- unique files ----

// Makes a new file "<base>.XXXXXX" (X random letters and digits) with
// O_CREAT|O_EXCL and mode 0644, up to 11 attempts, and returns a "w+" stream
// on that very descriptor; path receives the name. NULL when no file could be
// made (or base is empty or too long).
FILE* makeUniqueFile(const KXSTR& base, std::string& path);

// ---- folder listing ----

// One folder listed into folders, files, links to folders, links to files
// and others: entry names (not paths) in the order the system lists them,
// never "." or "..". A link is classified by what it points at, a relative
// target taken relative to the listed folder; a link whose target cannot be
// examined is not listed.
class DirectoryContents {
 public:
  explicit DirectoryContents(const KXSTR& path);

  std::string path;
  int status;  // 1; 0x10000003 empty path; 0x14000002 the folder cannot be opened
  StringVector folders;
  StringVector files;
  StringVector folder_links;
  StringVector file_links;
  StringVector others;
};

// ---- files that root relies on ----
// A program running as root must not run code or take configuration from a
// file that another user can change. Such a file is trusted when it, and
// every folder from the top folder down to it, belongs to root (or to the
// process's effective user) and is writable by neither group nor others. A
// symbolic link on the way counts for where it leads: its target and the
// folders down to the target pass the same checks, from the top when the
// target lies below it, else from "/". Folders above the top are not
// checked: the top is where trust starts.

// Verdicts besides 1 (trusted) and 0x10000003 (an empty or relative path).
constexpr int TRUST_MISSING = 0x14000004;  // a part does not exist or cannot be examined
constexpr int TRUST_UNSAFE = 0x14000001;   // a part another user could change, or of the wrong kind

// The verdict on the regular file path below the folder top (links are
// resolved at most 40 times). On failure detail = the offending path and
// context = what is wrong with it ("does not exist", "owned by user 1000,
// not root", "writable by group or others (mode 0777)", "not a folder",
// "not a regular file", "too many symbolic links", ...).
StatusResult checkTrustedFile(const KXSTR& top, const KXSTR& path);
// checkTrustedFile below the installation folder (getBinariesDirectory).
StatusResult checkTrustedFile(const KXSTR& path);
// checkTrustedFile(path), with an ERROR "refusing a file that a user other
// than root could change" (fields "file", "path", "problem") when the
// verdict is TRUST_UNSAFE; a missing file is left to the caller.
StatusResult requireTrustedFile(const KXSTR& path);

// ---- run-time, lock and temporary folders ----

// Run-time folder used when KVX_RUN_DIR is not set (trailing slash).
#define KVX_RUN_DIR_DEFAULT "/run/kvx-hip/"

// The run-time folder with a trailing "/": KVX_RUN_DIR (read with
// secure_getenv on each call) when set and not empty, else
// KVX_RUN_DIR_DEFAULT. Nothing is made.
void rundir_path(std::string& out);

// The lock folder as the environment and the effective user give it now,
// made when missing: KVX_LOCK_DIR (secure_getenv) when set and not empty
// (made with mode 0755); else, for root, "<run-time folder>lock/" (the
// run-time folder made with 0755, the lock folder with 0700), since any user
// could make a folder in /tmp first; else "/tmp/lock/" (made with 0755). A
// "/" is added when missing. An existing folder is never changed: one that
// is a link, not a folder, not the user's or writable by group or others is
// refused when a lock is taken in it (fileutils_acquirelock).
void prepareLockFolder(std::string& out);

// The lock folder (prepareLockFolder on first use, then kept for the
// process's life) and the temporary folder (KVX_TMP_DIR when set and not
// empty, else "/tmp/"; a "/" is added when missing; made with mode 0755,
// result ignored; computed once).
void lockdir_path(std::string& out);
void tempdir_path(std::string& out);
// The lock folder followed by name.
void makeLockFilename(std::string& out, const KXSTR& name);
// The temporary folder followed by name.
void makeTempFilename(std::string& out, const KXSTR& name);

// ---- path texts ----

// out = the non-empty parts in order; before each part after the first a "/"
// is added unless out already ends with one.
void join_filename(std::string& out, const KXSTR& p1, const KXSTR& p2 = KXSTR::empty(),
                   const KXSTR& p3 = KXSTR::empty(), const KXSTR& p4 = KXSTR::empty(),
                   const KXSTR& p5 = KXSTR::empty(), const KXSTR& p6 = KXSTR::empty(),
                   const KXSTR& p7 = KXSTR::empty(), const KXSTR& p8 = KXSTR::empty(),
                   const KXSTR& p9 = KXSTR::empty(), const KXSTR& p10 = KXSTR::empty());
// Adds a "/" to a non-empty text that does not end with one.
void trailing_dirsep(std::string& s);

}  // namespace FileUtils

// An exclusive lock file in the lock folder, held for a block by every
// program that edits the same file: "<lock folder><name>.lock", where name is
// the part of the guarded path after its last "/" or "\". The lock serialises
// programs and threads alike and is not re-entrant: a second ScopedFileLock
// on the same name in the same process, while the first is held, waits
// forever. When the lock cannot be taken (lock folder missing, not ours or
// writable by others) nothing is held and descriptor() is -1; callers check.
class ScopedFileLock {
 public:
  explicit ScopedFileLock(const std::string& path);
  ~ScopedFileLock();
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;

  // Releases the lock (removing the lock file) when one is held.
  void release();

  bool held() const { return m_fd >= 0; }
  int descriptor() const { return m_fd; }
  const std::string& lockPath() const { return m_lockPath; }

  // The lock file path that guards `path`; empty when path names no file.
  static void lockPathFor(std::string& out, const std::string& path);

 private:
  std::string m_lockPath;
  int m_fd;
};

extern "C" {
// 1 for a regular file, else 0.
int fileutils_file_exists(const char* path);
// 1 when the operation failed, 0 on success.
int fileutils_remove_file(const char* path);
int fileutils_remove_dir(const char* path);
int fileutils_remove_fileordir(const char* path);
int fileutils_remove_recursively(const char* path);
int fileutils_move_file(const char* from, const char* to, int overwrite);
// 1 on success, 0 when it failed.
int fileutils_copy_file(const char* from, const char* to);
// makeUniqueFile; *path receives a malloc'd copy of the name that the caller
// frees. NULL (the file closed and removed) when that copy cannot be made.
FILE* fileutils_mkunique(const char* base, char** path);
// The text copied into buf, cut to size - 1 bytes and NUL-terminated;
// 1 when it had to be cut, 0 when it fit.
int fileutils_tempdir_path(char* buf, int size);
int fileutils_lockdir_path(char* buf, int size);
int fileutils_maketempfilename(char* buf, int size, const char* name);
int fileutils_makelockfilename(char* buf, int size, const char* name);
// Opens (creating, mode 0600, never through a link) and locks the lock file
// at path; waits for the lock when wait is non-zero. The lock file's folder
// must belong to the process's effective user and not be writable by group
// or others. The locked descriptor (close-on-exec), or -1.
int fileutils_acquirelock(const char* path, int wait);
// Removes the lock file while the lock is still held, then closes fd (which
// releases it). Nothing for a negative fd.
void fileutils_releaselock(int fd, const char* path);
}
