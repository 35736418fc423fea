/*
 * Runs the file helpers against real files, folders, links, FIFOs and child processes, and checks
 * both the status code and what is left on disk. Each FileUtilsTest case works in a fresh folder
 * from SetUp; the path and lock tests use the program's root folder instead. Where a test needs a
 * resource limit, another user id or a rival for a lock, it forks, and the child reports through
 * its exit status. Environment variables, umask and working folder belong to the whole process, so
 * the order in which tests set and reset them matters.
 */
#include "FileUtils.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TimeUtils.h"
#include "support/TestFiles.h"
#include "support/Wait.h"

// Every folder listing of the library goes through fdopendir; this test
// program sees each descriptor handed to it and counts those that a child
// started meanwhile would inherit.
namespace {
// Tests compare these counts before and after a step, because earlier listings in the same process
// have already raised them.
std::atomic<int> g_fdopendirCalls{0};
std::atomic<int> g_fdopendirInheritable{0};
}  // namespace

// A definition in the program takes the place of the C library's for dynamically linked calls.
// dlsym with RTLD_NEXT finds the next definition in search order, so the call is passed on rather
// than coming back here. The lookup is done once, on the first call.
extern "C" DIR* fdopendir(int fd) {
  typedef DIR* (*Real)(int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdopendir"));
  g_fdopendirCalls.fetch_add(1);
  int flags = fcntl(fd, F_GETFD);
  // The flag is read before the real call, so this sees the descriptor as the caller made it. A
  // failed fcntl gives -1 and is left out of the inheritable count.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) g_fdopendirInheritable.fetch_add(1);
  if (real == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  return real(fd);
}

namespace {

// Every test program gets a private folder; the lock and temporary folders
// live inside it, so parallel test programs never meet.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new testsupport::ProgramFolder("kvx-fileutils"));

using testsupport::inode_of;
using testsupport::is_link;
using testsupport::mode_of;
using testsupport::put;
using testsupport::slurp;
using testsupport::wait_child;

const int kInvalid = 0x10000003;

// Sorted, because a folder listing comes in no fixed order; the result can then be compared with a
// literal list.
std::vector<std::string> names_of(const StringVector& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
  std::sort(out.begin(), out.end());
  return out;
}

// Puts the five lists of a folder into one, so a forgotten temporary file shows up whichever list
// it lands in. A dangling link is in none of the five and would not show.
std::vector<std::string> listing(const std::string& dir) {
  FileUtils::DirectoryContents dc(dir);
  std::vector<std::string> all;
  for (const StringVector* v : {&dc.folders, &dc.files, &dc.folder_links, &dc.file_links, &dc.others}) {
    for (int i = 0; i < v->size(); ++i) all.push_back((*v)[i]);
  }
  std::sort(all.begin(), all.end());
  return all;
}

// A fresh folder for one test.
class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::caseFolder();
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }

  std::string dir;
};

}  // namespace

// ---------------------------------------------------------------------------
// Path queries

TEST_F(FileUtilsTest, PathQueriesByKind) {
  put(at("file"), "abc");
  mkdir(at("folder").c_str(), 0755);
  mkfifo(at("fifo").c_str(), 0644);
  EXPECT_EQ(0, symlink(at("file").c_str(), at("link_to_file").c_str()));
  EXPECT_EQ(0, symlink(at("nowhere").c_str(), at("dangling").c_str()));

  // The four flags belong to one path and follow links: link_to_file is a file, while dangling
  // counts as not existing because its target is absent.
  struct Case {
    std::string name;
    bool exists, file, folder, fifo;
  } cases[] = {
      {"file", true, true, false, false},         {"folder", true, false, true, false},
      {"fifo", true, false, false, true},         {"link_to_file", true, true, false, false},
      {"dangling", false, false, false, false},   {"missing", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileUtils::pathExists(at(c.name)), c.exists);
    EXPECT_EQ(FileUtils::fileExists(at(c.name)), c.file);
    EXPECT_EQ(FileUtils::dirExists(at(c.name)), c.folder);
    EXPECT_EQ(FileUtils::fifoExists(at(c.name)), c.fifo);
  }
  EXPECT_FALSE(FileUtils::pathExists(""));
  EXPECT_FALSE(FileUtils::fileExists(KXSTR::empty()));
  EXPECT_EQ(fileutils_file_exists(at("file").c_str()), 1);
  EXPECT_EQ(fileutils_file_exists(at("folder").c_str()), 0);
}

TEST_F(FileUtilsTest, SizeDateAndRecency) {
  put(at("f"), std::string(123, 'x'));
  // Both times get a fixed second, so the date is known exactly: 1500000000 s is 1500000000000000
  // microseconds. The LL suffixes matter below, since that product does not fit in an int.
  struct timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(utimes(at("f").c_str(), times), 0);
  EXPECT_EQ(FileUtils::getFileSize(at("f")), 123);
  EXPECT_EQ(FileUtils::getFileModifiedDate(at("f")), 1500000000LL * 1000000LL);
  // An absent file gives -1 as size, because 0 is the size of an empty file, but 0 as date.
  EXPECT_EQ(FileUtils::getFileSize(at("missing")), -1);
  EXPECT_EQ(FileUtils::getFileModifiedDate(at("missing")), 0);

  // Modified an hour ago: recent within two hours, not within one minute.
  long long now_s = current_time_usec1970() / 1000000;
  // 3600 s lies inside the window of 7200 s and outside the one of 60 s, with ample room for a
  // slow test run.
  struct timeval hour_ago[2] = {{now_s - 3600, 0}, {now_s - 3600, 0}};
  ASSERT_EQ(utimes(at("f").c_str(), hour_ago), 0);
  EXPECT_TRUE(FileUtils::fileIsRecent(at("f"), 7200LL * 1000000));
  EXPECT_FALSE(FileUtils::fileIsRecent(at("f"), 60LL * 1000000));
  mkdir(at("d").c_str(), 0755);
  EXPECT_FALSE(FileUtils::fileIsRecent(at("d"), 7200LL * 1000000));
  EXPECT_FALSE(FileUtils::fileIsRecent(at("missing"), 7200LL * 1000000));
}

TEST_F(FileUtilsTest, FifoHasReaderOnlyWithAReader) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(FileUtils::fifoHasReader(at("fifo")));
  // O_NONBLOCK lets the read end open at once though nobody writes; without it the open would wait
  // for a writer.
  int reader = open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(FileUtils::fifoHasReader(at("fifo")));
  close(reader);
  EXPECT_FALSE(FileUtils::fifoHasReader(at("missing")));
}

TEST_F(FileUtilsTest, WorkingAndBinariesDirectory) {
  std::string cwd;
  EXPECT_EQ(FileUtils::getWorkingDirectory(cwd).code, 1);
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(cwd, buf);

  std::string install;
  // The value has no final slash and the result has one, so callers can append a name directly.
  setenv("KVX_INSTALL_DIR", "/opt/kvx", 1);
  EXPECT_EQ(FileUtils::getBinariesDirectory(install).code, 1);
  EXPECT_EQ(install, "/opt/kvx/");
  setenv("KVX_INSTALL_DIR", "", 1);
  FileUtils::getBinariesDirectory(install);
  EXPECT_EQ(install, KVX_INSTALL_ROOT_DEFAULT);
  unsetenv("KVX_INSTALL_DIR");
  FileUtils::getBinariesDirectory(install);
  EXPECT_EQ(install, KVX_INSTALL_ROOT_DEFAULT);
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(FileUtilsTest, WriteFormsProduceExactBytes) {
  // The zero byte inside the second element cuts that line to "tw", and the empty third element
  // still yields a line, so three elements give three line ends.
  std::vector<std::string> lines = {"one", std::string("tw\0o", 4), ""};
  StringVector svec;
  svec.append("a");
  svec.append("b");
  const std::string with_nul("ab\0cd", 5);
  // write is a plain function pointer, so the lambdas below capture nothing. What a case writes
  // may come through arg, and the lambda casts it back to the type its own row supplies.
  struct Case {
    const char* name;
    StatusResult (*write)(const std::string& path, const void* arg);
    const void* arg;
    std::string expected;
  } cases[] = {
      {"text+newline",
       [](const std::string& p, const void*) { return FileUtils::writeFile(p, "hello", true); },
       nullptr, "hello\n"},
      {"text",
       [](const std::string& p, const void*) { return FileUtils::writeFile(p, "hello", false); },
       nullptr, "hello"},
      {"text stops at NUL",
       [](const std::string& p, const void* a) {
         return FileUtils::writeFile(p, *static_cast<const std::string*>(a), true);
       },
       &with_nul, "ab\n"},
      {"empty text",
       [](const std::string& p, const void*) { return FileUtils::writeFile(p, "", false); },
       nullptr, ""},
      {"vector lines",
       [](const std::string& p, const void* a) {
         return FileUtils::writeFile(p, *static_cast<const std::vector<std::string>*>(a));
       },
       &lines, "one\ntw\n\n"},
      {"StringVector lines",
       [](const std::string& p, const void* a) {
         return FileUtils::writeFile(p, *static_cast<const StringVector*>(a));
       },
       &svec, "a\nb\n"},
      {"binary keeps NULs",
       [](const std::string& p, const void* a) {
         // The size travels with the pointer here, so all five bytes are written, whereas the text
         // form above stops after "ab".
         const std::string& s = *static_cast<const std::string*>(a);
         return FileUtils::writeBinaryFile(p, s.data(), static_cast<unsigned>(s.size()));
       },
       &with_nul, with_nul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old contents are longer than what each case writes, so a file overwritten without being
    // cut would keep a visible tail.
    put(at("target"), "old contents that are longer than the new ones\n");
    EXPECT_EQ(c.write(at("target"), c.arg).code, 1);
    EXPECT_EQ(slurp(at("target")), c.expected);
  }
  EXPECT_EQ(FileUtils::writeFile("", "x", true).code, kInvalid);
  EXPECT_EQ(FileUtils::writeFile(at("no/such/folder/f"), "x", true).code, 0x14000005);
}

TEST_F(FileUtilsTest, WriteReplacesAtomicallyAndKeepsMode) {
  // An existing file keeps its permission bits; the file is a new inode
  // (replaced, not rewritten in place) and no temporary file is left over.
  put(at("conf"), "old\n", 0640);
  // A changed inode number tells a rename over the old name from a rewrite in place. The temporary
  // file exists beside the old one until the rename, so the two cannot have the same number.
  ino_t before = inode_of(at("conf"));
  ASSERT_EQ(FileUtils::writeFile(at("conf"), "new", true).code, 1);
  EXPECT_EQ(slurp(at("conf")), "new\n");
  EXPECT_EQ(mode_of(at("conf")), 0640u);
  EXPECT_NE(inode_of(at("conf")), before);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"conf"});

  // A new file gets 0666 less the umask, and the umask is left alone.
  mode_t old_mask = umask(027);
  ASSERT_EQ(FileUtils::writeFile(at("fresh"), "x", false).code, 1);
  // umask can only be read by setting it, so this one call puts the old mask back and returns the
  // one writeFile left. 0666 without the bits of 027 is 0640, the mode expected next.
  EXPECT_EQ(umask(old_mask), 027u);
  EXPECT_EQ(mode_of(at("fresh")), 0640u);
}

TEST_F(FileUtilsTest, WriteReplacesALinkInsteadOfWritingThroughIt) {
  put(at("outside"), "precious\n");
  ASSERT_EQ(symlink(at("outside").c_str(), at("conf").c_str()), 0);
  // The replacement acts on the name conf itself, so the link goes away and its target keeps its
  // bytes. Opening conf for writing would have followed the link and changed outside.
  ASSERT_EQ(FileUtils::writeFile(at("conf"), "mine", true).code, 1);
  EXPECT_FALSE(is_link(at("conf")));
  EXPECT_EQ(slurp(at("conf")), "mine\n");
  EXPECT_EQ(slurp(at("outside")), "precious\n");
}

TEST_F(FileUtilsTest, FailedWriteLeavesOriginalAndReportsFailure) {
  // Over a folder: the rename fails, the folder stays, nothing is left over.
  mkdir(at("folder").c_str(), 0755);
  // The new text goes to a temporary file first, so the failure comes only at the rename, hence
  // 0x14000010 and not the open code. The listing afterwards shows that the temporary file is
  // removed again.
  EXPECT_EQ(FileUtils::writeFile(at("folder"), "x", true).code, 0x14000010);
  EXPECT_TRUE(FileUtils::dirExists(at("folder")));
  EXPECT_EQ(listing(dir), std::vector<std::string>{"folder"});

  // A write that runs out of room (file size limit) fails in the middle:
  // the old file must be untouched and the result a failure.
  put(at("conf"), "original\n");
  // The limit is set in a child, because an unprivileged process cannot raise a hard limit again
  // and later tests write larger files.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ would kill the child at the limit; ignored, it lets write fail with
    // EFBIG, so the error path runs. With 1000 bytes allowed and 5001 to write, the first part can
    // succeed and the rest cannot.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string big(5000, 'z');
    StatusResult r = FileUtils::writeFile(at("conf"), big, true);
    // _exit leaves without running the exit handlers and stdio flushes that the child has copied
    // from the test program.
    _exit(r.code == 0x14000007 ? 0 : 1);
  }
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_EQ(slurp(at("conf")), "original\n");
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"conf", "folder"}));
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(FileUtilsTest, ReadOneLine) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  } cases[] = {
      {"first non-blank line, trimmed", "\n  \n  value  \nnext\n", "value"},
      {"no line end", "solo", "solo"},
      {"crlf", "\r\nx\r\n", "x"},
      {"empty file", "", ""},
      {"only blanks", " \n\t\n", ""},
      {"nul ends the text", std::string("ab\0cd\n", 6), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(at("f"), c.content);
    std::string out = "stale";
    EXPECT_EQ(FileUtils::readOneLine(out, at("f")).code, 1);
    EXPECT_EQ(out, c.expected);
  }
  std::string out = "stale";
  // For this reader an absent file is a success with an empty text, while a path that goes through
  // a plain file is an open error. readTextFile below treats an absent file as a failure.
  EXPECT_EQ(FileUtils::readOneLine(out, at("missing")).code, 1);
  EXPECT_EQ(out, "");
  put(at("plain"), "x");
  EXPECT_EQ(FileUtils::readOneLine(out, at("plain") + "/below").code, 0x14000005);
  EXPECT_EQ(FileUtils::readOneLine(out, "").code, kInvalid);
}

TEST_F(FileUtilsTest, ReadTextFileLines) {
  // The last row depends on reading in pieces: 498 letters and the "\r" fill one of 499 bytes,
  // which is then taken as a complete line, leaving "y" as the next. In the zero byte row "b" is
  // lost because the text of a piece stops at the zero, yet the newline after it still ends the
  // line.
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> expected;
  } cases[] = {
      {"crlf", "a\r\nb", {"a", "b"}},
      {"trailing newline", "a\n", {"a"}},
      {"empty", "", {}},
      {"blank lines", "\n\n", {"", ""}},
      {"inner cr stays", "a\rb\n", {"a\rb"}},
      {"nul ends the piece", std::string("a\0b\nc", 5), {"a", "c"}},
      {"long line", std::string(1200, 'q') + "\nz", {std::string(1200, 'q'), "z"}},
      // A 499-byte piece that ends in "\r" ends its line.
      {"piece ends in cr", std::string(498, 'x') + "\ry\n", {std::string(498, 'x'), "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(at("f"), c.content);
    std::vector<std::string> lines = {"stale"};
    EXPECT_EQ(FileUtils::readTextFile(lines, at("f")).code, 1);
    EXPECT_EQ(lines, c.expected);
    StringVector svec;
    svec.append("stale");
    EXPECT_EQ(FileUtils::readTextFile(svec, at("f")).code, 1);
    EXPECT_EQ(names_of(svec).size(), c.expected.size());
  }
  std::vector<std::string> lines;
  EXPECT_EQ(FileUtils::readTextFile(lines, at("missing")).code, 0x14000005);
}

TEST_F(FileUtilsTest, OverlongLineIsAReadFailure) {
  // One line of the limit's length, then a normal line: neither read may
  // pretend the file ended early.
  put(at("big"), std::string(static_cast<size_t>(FileUtils::MAX_LINE_BYTES), 'a') + "\nafter\n");
  std::vector<std::string> lines;
  EXPECT_EQ(FileUtils::readTextFile(lines, at("big")).code, 0x14000006);
  std::string out;
  // The first line is blank, so readOneLine goes on to the second, whose blanks alone reach the
  // limit before the x. Taking it for one more blank line would give an empty text with a success
  // code.
  put(at("big1"), "\n" + std::string(static_cast<size_t>(FileUtils::MAX_LINE_BYTES), ' ') + "x\n");
  EXPECT_EQ(FileUtils::readOneLine(out, at("big1")).code, 0x14000006);
  EXPECT_EQ(out, "");

  // Just under the limit is fine.
  put(at("ok"), std::string(static_cast<size_t>(FileUtils::MAX_LINE_BYTES) - 2, 'b') + "\n");
  EXPECT_EQ(FileUtils::readTextFile(lines, at("ok")).code, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), static_cast<size_t>(FileUtils::MAX_LINE_BYTES) - 2);
}

TEST_F(FileUtilsTest, ReadBinaryFile) {
  std::string data;
  // The values run from 0 to 250, so zero bytes, newlines and bytes above 127 are in the data. 251
  // does not divide the usual block sizes, so a lost or doubled block would break the pattern.
  for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>(i % 251));
  put(at("bin"), data);
  std::vector<char> bytes;
  EXPECT_EQ(FileUtils::readBinaryFile(bytes, at("bin")).code, 1);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);

  put(at("empty"), "");
  bytes.assign(3, 'x');
  EXPECT_EQ(FileUtils::readBinaryFile(bytes, at("empty")).code, 1);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(FileUtils::readBinaryFile(bytes, at("missing")).code, 0x14000004);
  EXPECT_EQ(FileUtils::readBinaryFile(bytes, "").code, kInvalid);
}

TEST_F(FileUtilsTest, ReadSmallFileTakesOnlyARegularFileWithinTheLimit) {
  const std::string binary("ab\0cd\n", 6);
  put(at("file"), binary);
  put(at("empty"), "");
  put(at("ten"), "0123456789");
  mkdir(at("folder").c_str(), 0755);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);  // no writer: an open that waits would hang here
  ASSERT_EQ(0, symlink(at("file").c_str(), at("link_to_file").c_str()));
  ASSERT_EQ(0, symlink(at("nowhere").c_str(), at("dangling").c_str()));

  struct Case {
    std::string name;
    // The limit is in bytes and inclusive: ten bytes pass at 10, and at 9 the call fails with an
    // empty text instead of giving the first nine.
    long long limit;
    int code;
    std::string content;
  } cases[] = {
      {"file", 100, 1, binary},
      {"empty", 0, 1, ""},
      {"ten", 10, 1, "0123456789"},  // exactly at the limit
      {"ten", 9, FileUtils::SMALL_FILE_UNREADABLE, ""},
      {"link_to_file", 100, FileUtils::SMALL_FILE_REFUSED, ""},
      {"dangling", 100, FileUtils::SMALL_FILE_REFUSED, ""},  // a link, not a missing file
      {"fifo", 100, FileUtils::SMALL_FILE_REFUSED, ""},
      {"folder", 100, FileUtils::SMALL_FILE_REFUSED, ""},
      {"missing", 100, FileUtils::SMALL_FILE_MISSING, ""},
      {"missing/file", 100, FileUtils::SMALL_FILE_MISSING, ""},
      {"file/below", 100, FileUtils::SMALL_FILE_REFUSED, ""},  // ENOTDIR
  };
  // The names in the table are relative, so readSmallFileAt resolves them against this descriptor,
  // and readSmallFile gets the same names as full paths. Both must agree on each row.
  FileUtils::ScopedFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " limit " + std::to_string(c.limit));
    std::string out = "stale";
    EXPECT_EQ(FileUtils::readSmallFileAt(folder.get(), c.name, c.limit, out).code, c.code);
    EXPECT_EQ(out, c.content);
    out = "stale";
    EXPECT_EQ(FileUtils::readSmallFile(at(c.name), c.limit, out).code, c.code);
    EXPECT_EQ(out, c.content);
  }
  std::string out = "stale";
  EXPECT_EQ(FileUtils::readSmallFileAt(folder.get(), "", 100, out).code, kInvalid);
  EXPECT_EQ(FileUtils::readSmallFile(KXSTR::empty(), 100, out).code, kInvalid);
  EXPECT_EQ(out, "");
}

TEST(FileUtilsPaths, ReadSmallFileStopsAtTheLimitWhateverTheSizeSaid) {
  // A /proc file gives size 0 when opened and more bytes when read, as a
  // file that grows while it is read does.
  std::string out;
  // 1 << 20 allows 1048576 bytes, far more than this file holds. The check after it makes sure
  // that a limit of 16 is really too small.
  ASSERT_EQ(FileUtils::readSmallFile("/proc/self/status", 1 << 20, out).code, 1);
  ASSERT_GT(out.size(), 16u);
  EXPECT_EQ(FileUtils::readSmallFile("/proc/self/status", 16, out).code, FileUtils::SMALL_FILE_UNREADABLE);
  EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------
// Copying and moving

TEST_F(FileUtilsTest, CopyFileCopiesAndSetsMode) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  put(at("src"), data, 0600);
  // Source and target both start as 0600, so the 0644 found afterwards comes from neither of them;
  // copyFile sets it.
  put(at("dst"), "previous, longer than nothing", 0600);
  StatusResult r = FileUtils::copyFile(at("src"), at("dst"), false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(slurp(at("dst")), data);
  EXPECT_EQ(mode_of(at("dst")), 0644u);
  EXPECT_EQ(fileutils_copy_file(at("src").c_str(), at("dst2").c_str()), 1);
  EXPECT_EQ(slurp(at("dst2")), data);
}

TEST_F(FileUtilsTest, CopyFileErrors) {
  put(at("src"), "source bytes\n");
  EXPECT_EQ(0, symlink(at("src").c_str(), at("alias").c_str()));
  // A hard link has another name but the same inode, so comparing paths would not notice it.
  // Opening such a target for writing with truncation would empty the source, which is why each
  // case reads src again.
  EXPECT_EQ(0, link(at("src").c_str(), at("hard").c_str()));
  struct Case {
    const char* name;
    std::string from, to;
    int code;
    std::string detail, context;
  } cases[] = {
      {"empty source", "", at("x"), kInvalid, "", ""},
      {"missing source", at("missing"), at("x"), kInvalid, "", ""},
      {"onto itself", at("src"), at("src"), kInvalid, at("src"), "copyFile"},
      {"onto a link to itself", at("src"), at("alias"), kInvalid, at("alias"), "copyFile"},
      {"onto a hard link of itself", at("src"), at("hard"), kInvalid, at("hard"), "copyFile"},
      {"target folder missing", at("src"), at("no/such"), 0x14000005, at("no/such"), "copyFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusResult r = FileUtils::copyFile(c.from, c.to);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.context, c.context);
    EXPECT_EQ(slurp(at("src")), "source bytes\n");
  }
  // This C form returns 1 for success and 0 for failure; the move and remove forms tested below
  // return 0 for success.
  EXPECT_EQ(fileutils_copy_file(at("src").c_str(), at("src").c_str()), 0);
}

TEST_F(FileUtilsTest, MoveFile) {
  struct Case {
    const char* name;
    bool target_exists;
    bool overwrite;
    int code;
    std::string from_after, to_after;
  } cases[] = {
      {"refuses to overwrite", true, false, 0x14000010, "A", "B"},
      {"renames to a new name", false, false, 1, "<missing>", "A"},
      {"overwrites when asked", true, true, 1, "<missing>", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful move takes "a" away, so it is made again for each case, and "b" is removed to
    // let target_exists alone decide whether it is there.
    put(at("a"), "A");
    unlink(at("b").c_str());
    if (c.target_exists) put(at("b"), "B");
    EXPECT_EQ(FileUtils::moveFile(at("a"), at("b"), c.overwrite).code, c.code);
    EXPECT_EQ(slurp(at("a")), c.from_after);
    EXPECT_EQ(slurp(at("b")), c.to_after);
  }
  EXPECT_EQ(FileUtils::moveFile("", at("b"), true).code, kInvalid);
  EXPECT_EQ(FileUtils::moveFile(at("b"), "", true).code, kInvalid);
  EXPECT_EQ(fileutils_move_file(at("missing").c_str(), at("c").c_str(), 1), 1);
  // "b" still holds the file moved in the last case, and "c" does not exist yet, so this succeeds
  // even without permission to overwrite.
  EXPECT_EQ(fileutils_move_file(at("b").c_str(), at("c").c_str(), 0), 0);
}

// ---------------------------------------------------------------------------
// Removing, folders, permissions

TEST_F(FileUtilsTest, RemoveAndMakeCodes) {
  put(at("file"), "x");
  mkdir(at("empty").c_str(), 0755);
  mkdir(at("full").c_str(), 0755);
  put(at("full/inner"), "x");
  // The rows depend on their order. removeFile must leave the folder "empty" alone so that
  // removeFileOrDir can delete it later, and "full" has to keep its inner file until the C calls
  // at the end take first the file, then the folder.
  struct Case {
    const char* name;
    StatusResult (*op)(const KXSTR&);
    std::string path;
    int code;
    bool exists_after;
  } cases[] = {
      {"removeFile missing", FileUtils::removeFile, at("missing"), 1, false},
      {"removeFile folder", FileUtils::removeFile, at("empty"), 0x1400000C, true},
      {"removeDir full", FileUtils::removeDir, at("full"), 0x1400000E, true},
      {"removeDir missing", FileUtils::removeDir, at("missing"), 1, false},
      {"removeFileOrDir empty folder", FileUtils::removeFileOrDir, at("empty"), 1, false},
      {"removeFileOrDir file", FileUtils::removeFileOrDir, at("file"), 1, false},
      {"removeFile empty path", FileUtils::removeFile, "", kInvalid, false},
      {"removeDir empty path", FileUtils::removeDir, "", kInvalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(c.path).code, c.code);
    if (!c.path.empty()) {
      EXPECT_EQ(FileUtils::pathExists(c.path), c.exists_after);
    }
  }
  EXPECT_EQ(FileUtils::makeDir(at("made"), 0750).code, 1);
  EXPECT_TRUE(FileUtils::dirExists(at("made")));
  // Making a folder that already exists counts as success, so callers need not look first.
  EXPECT_EQ(FileUtils::makeDir(at("made"), 0750).code, 1);
  EXPECT_EQ(FileUtils::makeDir(at("no/such/parent"), 0755).code, 0x1400000F);
  EXPECT_EQ(FileUtils::makeDir("", 0755).code, kInvalid);
  EXPECT_EQ(fileutils_remove_file(at("full/inner").c_str()), 0);
  EXPECT_EQ(fileutils_remove_dir(at("full").c_str()), 0);
  EXPECT_EQ(fileutils_remove_dir(at("made").c_str()), 0);
  EXPECT_EQ(fileutils_remove_fileordir(at("made").c_str()), 0);
}

TEST_F(FileUtilsTest, SetAccess) {
  put(at("f"), "x", 0600);
  EXPECT_EQ(FileUtils::setAccess(at("f"), 0640).code, 1);
  EXPECT_EQ(mode_of(at("f")), 0640u);
  EXPECT_EQ(FileUtils::setAccess(at("missing"), 0640).code, 0x14000008);
  EXPECT_EQ(FileUtils::setAccess("", 0640).code, kInvalid);
}

TEST_F(FileUtilsTest, RemoveRecursivelyNeverFollowsLinks) {
  // Outside the tree: a folder and a file that links inside point at.
  std::string outside = at("outside");
  mkdir(outside.c_str(), 0755);
  put(outside + "/keep.txt", "keep");
  mkdir((outside + "/keep_dir").c_str(), 0755);
  put(outside + "/keep_dir/x", "x");

  std::string tree = at("tree");
  mkdir(tree.c_str(), 0755);
  put(tree + "/file", "f");
  mkdir((tree + "/sub").c_str(), 0755);
  mkdir((tree + "/sub/nested").c_str(), 0755);
  put(tree + "/sub/nested/deep", "d");
  // A relative target counts from the folder that holds the link, so sub/rel_to_file climbs from
  // tree/sub through tree to reach outside. The dangling rows check that a link whose target is
  // absent is removed as well; a leftover link would keep its folder from being deleted.
  struct Link {
    std::string target, name;
  } links[] = {
      {outside, "abs_to_folder"},
      {"../outside", "rel_to_folder"},
      {outside + "/keep.txt", "abs_to_file"},
      {"../../outside/keep.txt", "sub/rel_to_file"},
      {"/nonexistent/target", "dangling_abs"},
      {"no_such_sibling", "dangling_rel"},
      {"../file", "sub/rel_to_sibling"},
      {"../outside/keep_dir", "sub/nested/rel_deep"},
  };
  for (const Link& l : links) ASSERT_EQ(symlink(l.target.c_str(), (tree + "/" + l.name).c_str()), 0);

  EXPECT_EQ(FileUtils::removeRecursively(tree).code, 1);
  EXPECT_FALSE(FileUtils::pathExists(tree));
  EXPECT_EQ(slurp(outside + "/keep.txt"), "keep");
  EXPECT_EQ(slurp(outside + "/keep_dir/x"), "x");
}

TEST_F(FileUtilsTest, FolderDescriptorsAreCloseOnExec) {
  std::string tree = at("tree");
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/sub").c_str(), 0755);
  mkdir((tree + "/sub/nested").c_str(), 0755);
  put(tree + "/sub/nested/deep", "d");
  int callsBefore = g_fdopendirCalls.load();
  int inheritableBefore = g_fdopendirInheritable.load();

  FileUtils::DirectoryContents dc(tree);
  EXPECT_EQ(dc.status, 1);
  EXPECT_EQ(FileUtils::removeRecursively(tree).code, 1);
  EXPECT_FALSE(FileUtils::pathExists(tree));

  // One listing, then one for each of the three folders removed.
  EXPECT_GE(g_fdopendirCalls.load() - callsBefore, 4);
  EXPECT_EQ(g_fdopendirInheritable.load() - inheritableBefore, 0);
}

TEST_F(FileUtilsTest, RemoveRecursivelyOfALinkRemovesOnlyTheLink) {
  std::string outside = at("outside");
  mkdir(outside.c_str(), 0755);
  put(outside + "/keep.txt", "keep");
  // A final slash makes the system resolve the link to its folder, so the suffix must not decide
  // whether the link or the folder behind it is removed. The link is made again in each round.
  for (const char* form : {"", "/", "//"}) {
    SCOPED_TRACE(std::string("path suffix '") + form + "'");
    ASSERT_EQ(symlink(outside.c_str(), at("top").c_str()), 0);
    EXPECT_EQ(FileUtils::removeRecursively(at("top") + form).code, 1);
    EXPECT_FALSE(is_link(at("top")));
    EXPECT_EQ(slurp(outside + "/keep.txt"), "keep");
  }
  ASSERT_EQ(symlink("dangling", at("dangling").c_str()), 0);
  EXPECT_EQ(FileUtils::removeRecursively(at("dangling")).code, 1);
  EXPECT_FALSE(is_link(at("dangling")));
}

TEST_F(FileUtilsTest, RemoveRecursivelyRefusesRelativePathsAndKeepsOthers) {
  mkdir(at("victim").c_str(), 0755);
  put(at("victim/f"), "x");
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // From here "victim" names an existing folder, so the refusal is due to the relative path and
  // not to an absent one.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(FileUtils::removeRecursively("victim").code, kInvalid);
  EXPECT_EQ(FileUtils::removeRecursively("./victim").code, kInvalid);
  EXPECT_EQ(fileutils_remove_recursively("victim"), 1);
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_EQ(slurp(at("victim/f")), "x");
  EXPECT_EQ(FileUtils::removeRecursively("").code, kInvalid);

  // A FIFO is neither file, folder nor link: it stays, and so does its folder.
  mkdir(at("victim/sub").c_str(), 0755);
  ASSERT_EQ(mkfifo(at("victim/sub/pipe").c_str(), 0600), 0);
  put(at("victim/sub/other"), "x");
  // The removal goes on past what it cannot delete: "f" and "other" are gone afterwards, and only
  // the pipe and the folders above it remain. The result is the rmdir code, because a folder that
  // still holds something cannot be deleted.
  EXPECT_EQ(FileUtils::removeRecursively(at("victim")).code, 0x1400000E);
  EXPECT_EQ(listing(at("victim")), std::vector<std::string>{"sub"});
  EXPECT_EQ(listing(at("victim/sub")), std::vector<std::string>{"pipe"});

  EXPECT_EQ(FileUtils::removeRecursively(at("missing")).code, 1);
  put(at("plain"), "x");
  EXPECT_EQ(FileUtils::removeRecursively(at("plain")).code, 1);
  EXPECT_FALSE(FileUtils::pathExists(at("plain")));
}

// ---------------------------------------------------------------------------
// Listing

TEST_F(FileUtilsTest, DirectoryContentsClassifiesLinksRelativeToTheFolder) {
  std::string d = at("list");
  mkdir(d.c_str(), 0755);
  put(d + "/file", "x");
  mkdir((d + "/folder").c_str(), 0755);
  mkfifo((d + "/fifo").c_str(), 0600);
  // Relative targets resolve against d, not against the process's folder.
  EXPECT_EQ(0, symlink("folder", (d + "/rel_folder").c_str()));
  EXPECT_EQ(0, symlink("file", (d + "/rel_file").c_str()));
  EXPECT_EQ(0, symlink("fifo", (d + "/rel_fifo").c_str()));
  EXPECT_EQ(0, symlink((d + "/folder").c_str(), (d + "/abs_folder").c_str()));
  EXPECT_EQ(0, symlink("missing", (d + "/dangling").c_str()));

  FileUtils::DirectoryContents dc(d);
  EXPECT_EQ(dc.status, 1);
  EXPECT_EQ(dc.path, d);
  EXPECT_EQ(names_of(dc.folders), std::vector<std::string>{"folder"});
  EXPECT_EQ(names_of(dc.files), std::vector<std::string>{"file"});
  EXPECT_EQ(names_of(dc.folder_links), (std::vector<std::string>{"abs_folder", "rel_folder"}));
  EXPECT_EQ(names_of(dc.file_links), std::vector<std::string>{"rel_file"});
  // The dangling link is expected in none of the five lists. A link to something that is neither
  // file nor folder joins others, next to the FIFO itself.
  EXPECT_EQ(names_of(dc.others), (std::vector<std::string>{"fifo", "rel_fifo"}));

  EXPECT_EQ(FileUtils::DirectoryContents("").status, kInvalid);
  EXPECT_EQ(FileUtils::DirectoryContents(at("missing")).status, 0x14000002);
  EXPECT_EQ(FileUtils::DirectoryContents(d + "/file").status, 0x14000002);
}

// ---------------------------------------------------------------------------
// Unique files

TEST_F(FileUtilsTest, MakeUniqueFileUsesItsOwnDescriptor) {
  std::string base = at("report");
  std::string p1, p2;
  FILE* f1 = FileUtils::makeUniqueFile(base, p1);
  FILE* f2 = FileUtils::makeUniqueFile(base, p2);
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  EXPECT_NE(p1, p2);
  for (const std::string& p : {p1, p2}) {
    // Seven characters are added to the base: a dot and the six that take the place of the X's.
    ASSERT_EQ(p.size(), base.size() + 7);
    EXPECT_EQ(p.compare(0, base.size() + 1, base + "."), 0);
    EXPECT_NE(p.substr(base.size() + 1), "XXXXXX");
  }
  // The stream is the descriptor made with O_EXCL: same file, close-on-exec.
  struct stat by_fd, by_path;
  ASSERT_EQ(fstat(fileno(f1), &by_fd), 0);
  ASSERT_EQ(stat(p1.c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
  EXPECT_NE(fcntl(fileno(f1), F_GETFD) & FD_CLOEXEC, 0);
  fputs("written through the stream", f1);
  fclose(f1);
  fclose(f2);
  EXPECT_EQ(slurp(p1), "written through the stream");

  // With the suffix this base would be 1027 characters in one name, longer than common file
  // systems take. The call must give null, as it does for an empty base and an absent folder.
  EXPECT_EQ(FileUtils::makeUniqueFile(std::string(1020, 'a'), p1), nullptr);
  EXPECT_EQ(FileUtils::makeUniqueFile("", p1), nullptr);
  EXPECT_EQ(FileUtils::makeUniqueFile(at("no/such/dir/x"), p1), nullptr);

  char* heap = nullptr;
  // The C form gives the path in memory of its own, which the caller releases with free, apart
  // from closing the stream.
  FILE* f3 = fileutils_mkunique(base.c_str(), &heap);
  ASSERT_NE(f3, nullptr);
  ASSERT_NE(heap, nullptr);
  EXPECT_TRUE(FileUtils::fileExists(heap));
  fclose(f3);
  free(heap);
}

// ---------------------------------------------------------------------------
// Path texts and folder settings

TEST(FileUtilsPaths, JoinFilename) {
  struct Case {
    std::vector<std::string> parts;
    std::string expected;
  } cases[] = {
      {{"dir", "sub/", "file"}, "dir/sub/file"},
      {{"", "a", "", "b"}, "a/b"},
      {{"/", "etc"}, "/etc"},
      {{"a/", "/b"}, "a//b"},
      {{"", ""}, ""},
      {{"only"}, "only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> p = c.parts;
    // join_filename takes ten parts, so the unused ones are filled with empty strings, which it
    // skips. A separator is added only where the text so far does not end in one; "a/" and "/b"
    // therefore keep both slashes.
    p.resize(10);
    std::string out = "stale";
    FileUtils::join_filename(out, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9]);
    EXPECT_EQ(out, c.expected);
  }
  struct Sep {
    std::string in, out;
  } seps[] = {{"", ""}, {"a", "a/"}, {"a/", "a/"}, {"/", "/"}};
  // An empty path stays empty; adding a slash would turn it into the root folder.
  for (const Sep& s : seps) {
    std::string v = s.in;
    FileUtils::trailing_dirsep(v);
    EXPECT_EQ(v, s.out);
  }
}

TEST(FileUtilsPaths, LockAndTempFolders) {
  std::string lock, tmp, name;
  FileUtils::lockdir_path(lock);
  FileUtils::tempdir_path(tmp);
  EXPECT_EQ(lock, testsupport::programRoot() + "/lock/");
  EXPECT_EQ(tmp, testsupport::programRoot() + "/tmp/");
  EXPECT_TRUE(FileUtils::dirExists(lock));
  EXPECT_TRUE(FileUtils::dirExists(tmp));
  FileUtils::makeLockFilename(name, "x.lock");
  EXPECT_EQ(name, lock + "x.lock");
  FileUtils::makeTempFilename(name, "y");
  EXPECT_EQ(name, tmp + "y");

  // Five bytes hold four characters and the zero, so the path is cut to "/tmp" and the call
  // returns 1, with the text still ended by a zero. A result of 0 means that the whole path
  // fitted.
  char small[5];
  EXPECT_EQ(fileutils_lockdir_path(small, sizeof small), 1);
  EXPECT_STREQ(small, "/tmp");
  char big[4096];
  EXPECT_EQ(fileutils_lockdir_path(big, sizeof big), 0);
  EXPECT_EQ(big, lock);
  EXPECT_EQ(fileutils_tempdir_path(big, sizeof big), 0);
  EXPECT_EQ(big, tmp);
  EXPECT_EQ(fileutils_maketempfilename(big, sizeof big, "z"), 0);
  EXPECT_EQ(big, tmp + "z");
  // The size passed is 3, not that of the array, so only "/t" and the zero may be written.
  EXPECT_EQ(fileutils_makelockfilename(big, 3, "z"), 1);
  EXPECT_STREQ(big, "/t");
}

// ---------------------------------------------------------------------------
// Files that root relies on

// One tree per case below "<dir>/caseN/top": "Resources/" holding "conf"
// (0644), "MacOS/" holding "prog" (0755), "Logs/" (0755), every folder 0755
// and root's. Each case changes the tree, then the verdict on
// "top/Resources/conf" must name the offending path (relative to the case
// folder) and start with the problem.
TEST_F(FileUtilsTest, TrustedFileChecksTheFileAndEveryFolderFromTheTop) {
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  const int kUnsafe = FileUtils::TRUST_UNSAFE;
  const int kMissing = FileUtils::TRUST_MISSING;
  struct Case {
    const char* name;
    std::function<void(const std::string& top)> change;
    int code;
    const char* offending;  // relative to the case folder ("top/...")
    const char* problem;
    // Giving a file to another user takes root, so rows that change the owner are left out for
    // other users.
    bool needsRoot;
  };
  // lchown changes a link itself rather than its target. A failed ASSERT inside a lambda ends only
  // the lambda, so the case goes on and its own checks run as well.
  auto chownTo = [](const std::string& path, uid_t uid) { ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path; };
  auto relink = [](const std::string& target, const std::string& link) {
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  };
  std::vector<Case> cases = {
      {"safe tree", [](const std::string&) {}, 1, "", "", false},
      {"file 0600", [](const std::string& t) { chmod((t + "/Resources/conf").c_str(), 0600); }, 1, "", "", false},
      {"file set-uid 04755", [](const std::string& t) { chmod((t + "/Resources/conf").c_str(), 04755); }, 1, "", "",
       false},
      {"file writable by group", [](const std::string& t) { chmod((t + "/Resources/conf").c_str(), 0664); },
       kUnsafe, "top/Resources/conf", "writable by group or others (mode 0664)", false},
      {"file writable by others", [](const std::string& t) { chmod((t + "/Resources/conf").c_str(), 0646); },
       kUnsafe, "top/Resources/conf", "writable by group or others (mode 0646)", false},
      {"folder writable by everybody", [](const std::string& t) { chmod((t + "/Resources").c_str(), 0777); },
       kUnsafe, "top/Resources", "writable by group or others (mode 0777)", false},
      {"sticky folder writable by everybody", [](const std::string& t) { chmod((t + "/Resources").c_str(), 01777); },
       kUnsafe, "top/Resources", "writable by group or others (mode 1777)", false},
      {"top writable by group", [](const std::string& t) { chmod(t.c_str(), 0775); }, kUnsafe, "top",
       "writable by group or others (mode 0775)", false},
      {"file owned by nobody", [&](const std::string& t) { chownTo(t + "/Resources/conf", nobody); }, kUnsafe,
       "top/Resources/conf", "owned by user 65534, not root", true},
      {"folder owned by nobody", [&](const std::string& t) { chownTo(t + "/Resources", nobody); }, kUnsafe,
       "top/Resources", "owned by user 65534, not root", true},
      {"top owned by nobody", [&](const std::string& t) { chownTo(t, nobody); }, kUnsafe, "top",
       "owned by user 65534, not root", true},
      {"file missing", [](const std::string& t) { unlink((t + "/Resources/conf").c_str()); }, kMissing,
       "top/Resources/conf", "does not exist", false},
      {"folder missing", [](const std::string& t) { FileUtils::removeRecursively(t + "/Resources"); }, kMissing,
       "top/Resources", "does not exist", false},
      {"a folder in place of the file",
       [](const std::string& t) {
         unlink((t + "/Resources/conf").c_str());
         mkdir((t + "/Resources/conf").c_str(), 0755);
       },
       kUnsafe, "top/Resources/conf", "not a regular file", false},
      {"a FIFO in place of the file",
       [](const std::string& t) {
         // Nobody writes to this FIFO, so a check that opened it with a plain blocking read would
         // wait here.
         unlink((t + "/Resources/conf").c_str());
         mkfifo((t + "/Resources/conf").c_str(), 0644);
       },
       kUnsafe, "top/Resources/conf", "not a regular file", false},
      {"a file in place of the folder",
       [](const std::string& t) {
         FileUtils::removeRecursively(t + "/Resources");
         put(t + "/Resources", "x");
       },
       kUnsafe, "top/Resources", "not a folder", false},
      // Links count for where they lead.
      {"relative link to a safe file", [&](const std::string& t) { relink("../MacOS/prog", t + "/Resources/conf"); },
       1, "", "", false},
      {"absolute link to a safe file", [&](const std::string& t) { relink(t + "/MacOS/prog", t + "/Resources/conf"); },
       1, "", "", false},
      {"folder link to a safe folder", [&](const std::string& t) {
         // The path asked for stays top/Resources/conf; with Resources as a link to Logs it ends
         // at top/Logs/conf, so that file has to be made.
         FileUtils::removeRecursively(t + "/Resources");
         relink("Logs", t + "/Resources");
         put(t + "/Logs/conf", "x");
       },
       1, "", "", false},
      {"link to a file nobody owns",
       [&](const std::string& t) {
         // The link lies in a folder that passes, so the owner of its target is what fails, and
         // the verdict names the target's path, not the link's.
         put(t + "/Logs/theirs", "x");
         chownTo(t + "/Logs/theirs", nobody);
         relink("../Logs/theirs", t + "/Resources/conf");
       },
       kUnsafe, "top/Logs/theirs", "owned by user 65534, not root", true},
      {"link into a folder everybody may write",
       [&](const std::string& t) {
         // The folder that holds the target counts too: whoever may write there can replace the
         // file behind the link.
         chmod((t + "/Logs").c_str(), 0777);
         put(t + "/Logs/conf", "x");
         relink(t + "/Logs/conf", t + "/Resources/conf");
       },
       kUnsafe, "top/Logs", "writable by group or others (mode 0777)", false},
      {"folder link to a folder nobody owns",
       [&](const std::string& t) {
         FileUtils::removeRecursively(t + "/Resources");
         relink("Logs", t + "/Resources");
         put(t + "/Logs/conf", "x");
         chownTo(t + "/Logs", nobody);
       },
       kUnsafe, "top/Logs", "owned by user 65534, not root", true},
      {"link leading above the top into a safe folder",
       [&](const std::string& t) {
         // From top/Resources the target climbs two levels to the case folder, one above the top.
         // That folder is then judged as well, but not /tmp further up, which everybody may write,
         // or this row could not pass.
         put(t + "/../beside", "x");
         relink("../../beside", t + "/Resources/conf");
       },
       1, "", "", false},
      {"link leading above the top into a folder everybody may write",
       [&](const std::string& t) {
         put(t + "/../beside", "x");
         // This opens the case folder itself, which the empty offending path stands for.
         chmod((t + "/..").c_str(), 0777);
         relink("../../beside", t + "/Resources/conf");
       },
       kUnsafe, "", "writable by group or others (mode 0777)", false},
      {"dangling link", [&](const std::string& t) { relink("nothing", t + "/Resources/conf"); }, kMissing,
       "top/Resources/nothing", "does not exist", false},
      {"link loop", [&](const std::string& t) { relink("conf", t + "/Resources/conf"); }, kUnsafe,
       "top/Resources/conf", "too many symbolic links", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    // Each case gets a tree of its own, so modes and owners changed by one cannot reach the next;
    // skipped cases use no number.
    const std::string base = at("case" + std::to_string(++n));
    const std::string top = base + "/top";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    for (const char* sub : {"Resources", "MacOS", "Logs"}) ASSERT_EQ(mkdir((top + "/" + sub).c_str(), 0755), 0);
    put(top + "/Resources/conf", "key=value\n", 0644);
    put(top + "/MacOS/prog", "#!/bin/sh\n", 0755);
    c.change(top);
    StatusResult v = FileUtils::checkTrustedFile(top, top + "/Resources/conf");
    EXPECT_EQ(v.code, c.code);
    if (c.code != 1) {
      EXPECT_EQ(v.detail, std::string(c.offending).empty() ? base : base + "/" + c.offending);
      EXPECT_EQ(v.context, c.problem);
    }
  }
}

TEST_F(FileUtilsTest, TrustedFileLimitsAndTheInstallationFolder) {
  put(at("file"), "x", 0644);
  // A link whose absolute target leaves the top is checked from "/": the
  // test folders lie in /tmp, which everybody may write.
  mkdir(at("top").c_str(), 0755);
  EXPECT_EQ(0, symlink(at("file").c_str(), at("top/outside").c_str()));
  // The link sits inside the top, yet its absolute target starts again at the root, so /tmp is the
  // first folder on the way that fails.
  StatusResult v = FileUtils::checkTrustedFile(at("top"), at("top/outside"));
  EXPECT_EQ(v.code, FileUtils::TRUST_UNSAFE);
  EXPECT_EQ(v.detail, "/tmp");
  // A file outside the top is checked from "/" too.
  EXPECT_EQ(FileUtils::checkTrustedFile(at("top"), at("file")).detail, "/tmp");

  struct Case {
    std::string top, path;
    int code;
  } cases[] = {
      {dir, "", kInvalid},
      {dir, "file", kInvalid},
      {"", at("file"), kInvalid},
      {"relative", at("file"), kInvalid},
      {dir, dir, FileUtils::TRUST_UNSAFE},  // a folder is no file
      {dir, at("file"), 1},
      {dir + "/", at("./file"), 1},
  };
  // The last row has a final slash on the top and a "." inside the path and must still pass, so
  // the two cannot simply be compared as raw text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top + " " + c.path);
    EXPECT_EQ(FileUtils::checkTrustedFile(c.top, c.path).code, c.code);
  }

  // Without a top: the installation folder.
  setenv("KVX_INSTALL_DIR", dir.c_str(), 1);
  // The form with one argument takes KVX_INSTALL_DIR as the top. Only the mode of the file changes
  // between the two calls, so the second verdict must come from looking at the file again.
  EXPECT_EQ(FileUtils::checkTrustedFile(at("file")).code, 1);
  chmod(at("file").c_str(), 0666);
  EXPECT_EQ(FileUtils::checkTrustedFile(at("file")).code, FileUtils::TRUST_UNSAFE);
  unsetenv("KVX_INSTALL_DIR");
}

// Root's lock folder is a folder of its own under the run-time folder (any
// user could make "/tmp/lock/" first); other users keep "/tmp/lock/", and
// KVX_LOCK_DIR still wins.
TEST(FileUtilsPaths, LockFolderByUserAndSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "root's lock folder needs root";
  const std::string saved = getenv("KVX_LOCK_DIR") != nullptr ? getenv("KVX_LOCK_DIR") : "";
  const std::string run = testsupport::programRoot() + "/run-lock";
  setenv("KVX_RUN_DIR", run.c_str(), 1);

  // KVX_LOCK_DIR set: that folder, with a "/".
  setenv("KVX_LOCK_DIR", (testsupport::programRoot() + "/chosen").c_str(), 1);
  std::string out;
  FileUtils::prepareLockFolder(out);
  EXPECT_EQ(out, testsupport::programRoot() + "/chosen/");
  EXPECT_TRUE(FileUtils::dirExists(out));

  // Root without it: "<run dir>lock/", made 0700 in a 0755 run-time folder.
  unsetenv("KVX_LOCK_DIR");
  FileUtils::prepareLockFolder(out);
  EXPECT_EQ(out, run + "/lock/");
  EXPECT_EQ(mode_of(run), 0755u);
  EXPECT_EQ(mode_of(run + "/lock"), 0700u);
  int fd = fileutils_acquirelock((out + "a.lock").c_str(), 0);
  EXPECT_GE(fd, 0);
  fileutils_releaselock(fd, (out + "a.lock").c_str());

  // An existing folder that is not safe is left as it is, and no lock is
  // taken in it.
  struct Case {
    const char* name;
    std::function<void(const std::string& lock)> make;
  } cases[] = {
      {"writable by everybody",
       [](const std::string& l) {
         mkdir(l.c_str(), 0700);
         // mkdir applies the umask, so the open mode is set with chmod afterwards.
         chmod(l.c_str(), 0777);
       }},
      {"owned by nobody",
       [](const std::string& l) {
         mkdir(l.c_str(), 0700);
         ASSERT_EQ(chown(l.c_str(), 65534, 65534), 0);
       }},
      {"a link to a safe folder",
       [](const std::string& l) {
         // The target alone would pass, so the refusal must come from lock being a link.
         mkdir((l + "-real").c_str(), 0700);
         EXPECT_EQ(0, symlink((l + "-real").c_str(), l.c_str()));
       }},
      {"a file", [](const std::string& l) { put(l, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round rebuilds the run-time folder, which also takes away what the round before put
    // there.
    FileUtils::removeRecursively(run);
    mkdir(run.c_str(), 0755);
    c.make(run + "/lock");
    struct stat before;
    // lstat looks at the entry itself, so in the link row it is the link that must stay unchanged,
    // not the folder behind it.
    ASSERT_EQ(lstat((run + "/lock").c_str(), &before), 0);
    FileUtils::prepareLockFolder(out);
    EXPECT_EQ(out, run + "/lock/");
    struct stat after;
    ASSERT_EQ(lstat((run + "/lock").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(fileutils_acquirelock((out + "a.lock").c_str(), 0), -1);
  }

  // Another user keeps "/tmp/lock/".
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // All three user ids change, so the child cannot become root again; that is why this runs in a
    // fork. KVX_RUN_DIR is still set here, and the answer must be "/tmp/lock/" all the same. Exit
    // status 2 tells a failed change of user from a wrong folder.
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    std::string theirs;
    FileUtils::prepareLockFolder(theirs);
    _exit(theirs == "/tmp/lock/" ? 0 : 1);
  }
  EXPECT_EQ(wait_child(pid), 0);

  unsetenv("KVX_RUN_DIR");
  setenv("KVX_LOCK_DIR", saved.c_str(), 1);
}

// ---------------------------------------------------------------------------
// Lock files

TEST(ScopedFileLockTest, LockPathNaming) {
  std::string lock;
  FileUtils::lockdir_path(lock);
  // The part after the last slash or backslash gets ".lock" added, inside the lock folder. The
  // folder of the guarded file is dropped, so two files with the same name in different folders
  // share one lock.
  struct Case {
    std::string guarded, expected;
  } cases[] = {
      {"/Applications/X/Resources/brenlod.conf", lock + "brenlod.conf.lock"},
      {"C:\\dir\\hip.conf", lock + "hip.conf.lock"},
      {"bare.conf", lock + "bare.conf.lock"},
      {"/dir/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guarded);
    std::string out = "stale";
    ScopedFileLock::lockPathFor(out, c.guarded);
    EXPECT_EQ(out, c.expected);
    // Without a file name there is no lock path, so the object holds nothing and its descriptor is
    // -1; callers must ask held() before they rely on the lock.
    if (c.expected.empty()) {
      ScopedFileLock none(c.guarded);
      EXPECT_FALSE(none.held());
      EXPECT_EQ(none.descriptor(), -1);
    }
  }
}

TEST(ScopedFileLockTest, HeldLockFileIsPrivateAndRemovedOnRelease) {
  ScopedFileLock lock("/some/where/held.conf");
  ASSERT_TRUE(lock.held());
  struct stat st;
  ASSERT_EQ(lstat(lock.lockPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_NE(fcntl(lock.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  // Held: nobody else gets it without waiting.
  EXPECT_EQ(fileutils_acquirelock(lock.lockPath().c_str(), 0), -1);
  std::string path = lock.lockPath();
  lock.release();
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(FileUtils::pathExists(path));
  lock.release();  // a second release does nothing
  int fd = fileutils_acquirelock(path.c_str(), 0);
  EXPECT_GE(fd, 0);
  fileutils_releaselock(fd, path.c_str());
  // A failed acquire returns -1, so handing that to the release function has to do no harm.
  fileutils_releaselock(-1, path.c_str());
}

TEST(ScopedFileLockTest, SecondProcessWaitsUntilRelease) {
  std::string marks = testsupport::programRoot() + "/contend";
  mkdir(marks.c_str(), 0755);
  // Held through a pointer, so that reset can end the lock in the middle of the test.
  auto lock = std::make_unique<ScopedFileLock>(marks + "/shared.conf");
  ASSERT_TRUE(lock->held());
  const std::string path = lock->lockPath();

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The inherited copy shares the parent's lock; only the parent's counts.
    close(lock->descriptor());
    // The last argument 0 asks without waiting and 1 waits. The first call has to fail while the
    // parent holds the lock; then the mark "tried" tells the parent that the waiting call comes
    // next.
    if (fileutils_acquirelock(path.c_str(), 0) != -1) _exit(1);
    FileUtils::writeFile(marks + "/tried", "", false);
    int fd = fileutils_acquirelock(path.c_str(), 1);
    if (fd < 0) _exit(2);
    FileUtils::writeFile(marks + "/got", "", false);
    fileutils_releaselock(fd, path.c_str());
    _exit(0);
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return FileUtils::fileExists(marks + "/tried"); }));
  // Leaves the child 50 ms to get through if the lock does not hold; "got" showing up in that time
  // means the wait did not work. A pause that is too short can only miss an error, not cause one.
  usleep(50000);
  EXPECT_FALSE(FileUtils::fileExists(marks + "/got"));
  lock.reset();
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_TRUE(FileUtils::fileExists(marks + "/got"));
  // Parent and child each remove the lock file on release. A process that waits during such a
  // removal must end up with a lock on the file the path then names, or a third could take the
  // lock as well.
  EXPECT_FALSE(FileUtils::pathExists(path));
}

TEST(ScopedFileLockTest, NeverTwoHoldersAtOnce) {
  // Several processes take and release the same lock as fast as they can;
  // inside it each makes a marker with O_EXCL (which fails if another
  // holder is inside) and bumps a counter without any other protection.
  std::string area = testsupport::programRoot() + "/exclusion";
  mkdir(area.c_str(), 0755);
  const std::string guarded = area + "/counted.conf";
  const std::string counter = area + "/counter";
  const std::string inside = area + "/inside";
  FileUtils::writeFile(counter, "0", false);
  const int kProcs = 4, kRounds = 150;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        // The lock lives for one round; it is released at the end of the loop body, after the
        // marker is unlinked, so the next holder can make the marker again.
        ScopedFileLock lock(guarded);
        // Each kind of failure in the loop has its own exit status, 3 to 6, so the parent's check
        // tells which step broke.
        if (!lock.held()) _exit(3);
        int mark = open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (mark < 0) _exit(4);
        close(mark);
        int fd = open(counter.c_str(), O_RDWR | O_CLOEXEC);
        // read takes at most 31 bytes, so the last byte stays zero and atoi finds an end.
        char buf[32] = {0};
        if (fd < 0 || read(fd, buf, sizeof buf - 1) < 0) _exit(5);
        std::string next = std::to_string(atoi(buf) + 1);
        // Writing over the old number without cutting the file works because the count only grows,
        // so the new text is at least as long: "9" becomes "10".
        if (lseek(fd, 0, SEEK_SET) != 0 || write(fd, next.data(), next.size()) < 0) _exit(6);
        close(fd);
        unlink(inside.c_str());
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) EXPECT_EQ(wait_child(pid), 0);
  // 4 processes with 150 rounds make 600; two holders reading the same value would lose a step and
  // end below that.
  EXPECT_EQ(slurp(counter), std::to_string(kProcs * kRounds));
}

TEST(ScopedFileLockTest, UnsafeLockFoldersAndFilesAreRefused) {
  std::string area = testsupport::programRoot() + "/unsafe";
  mkdir(area.c_str(), 0700);
  std::string outside = area + "/outside";
  put(outside, "untouched");

  std::string open_folder = area + "/world_writable";
  mkdir(open_folder.c_str(), 0700);
  chmod(open_folder.c_str(), 0777);
  std::string group_folder = area + "/group_writable";
  mkdir(group_folder.c_str(), 0700);
  chmod(group_folder.c_str(), 0770);
  std::string real = area + "/real";
  mkdir(real.c_str(), 0755);
  std::string linked_folder = area + "/linked";
  EXPECT_EQ(0, symlink(real.c_str(), linked_folder.c_str()));
  EXPECT_EQ(0, symlink(outside.c_str(), (real + "/planted.lock").c_str()));
  // Following this link while creating the lock file would make area/nothing, which the checks
  // after the loop look for.
  EXPECT_EQ(0, symlink((area + "/nothing").c_str(), (real + "/dangling.lock").c_str()));

  struct Case {
    const char* name;
    std::string lock_path;
  } cases[] = {
      {"folder writable by others", open_folder + "/a.lock"},
      {"folder writable by group", group_folder + "/a.lock"},
      {"folder is a link", linked_folder + "/a.lock"},
      {"lock file is a link", real + "/planted.lock"},
      {"lock file is a dangling link", real + "/dangling.lock"},
      {"folder missing", area + "/missing/a.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked to wait on purpose: a refusal has to come back at once and not be treated as a busy
    // lock.
    EXPECT_EQ(fileutils_acquirelock(c.lock_path.c_str(), 1), -1);
  }
  EXPECT_FALSE(FileUtils::pathExists(open_folder + "/a.lock"));
  EXPECT_FALSE(FileUtils::pathExists(area + "/nothing"));
  EXPECT_EQ(slurp(outside), "untouched");

  if (geteuid() == 0) {
    // A folder that belongs to another user.
    std::string foreign = area + "/foreign";
    mkdir(foreign.c_str(), 0755);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(fileutils_acquirelock((foreign + "/a.lock").c_str(), 1), -1);
    // A lock file that belongs to another user, in our own folder.
    put(real + "/theirs.lock", "");
    ASSERT_EQ(chown((real + "/theirs.lock").c_str(), 65534, 65534), 0);
    EXPECT_EQ(fileutils_acquirelock((real + "/theirs.lock").c_str(), 1), -1);
  }
  // The same folder made safe works.
  int fd = fileutils_acquirelock((real + "/fine.lock").c_str(), 0);
  // This is the folder that held the refused links, so those refusals came from the entries and
  // not from the folder.
  EXPECT_GE(fd, 0);
  fileutils_releaselock(fd, (real + "/fine.lock").c_str());
}
