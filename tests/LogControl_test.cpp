// The tail of the log commands, read from the end of the log's files: the
// same lines, in the same order and with the same level filter, as reading
// every file from its start, and within the bytes a reply may carry.
#include "LogControl.h"

#include "DatagramConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BasicLog.h"
#include "support/TestFiles.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFileMode;

const long long kNoBudget = 1LL << 40;

// The tail as the commands once read it: each file (oldest first) from its
// start with fgets into a 4096-byte buffer, each piece trimmed, kept at or
// above the level, only the last maxLines held.
std::vector<std::string> full_read(const std::vector<std::string>& oldestFirst, int maxLines, const char* level) {
  if (maxLines < 0) maxLines = 50;
  const int minimum = loglevel_index(parse_loglevel(level));
  std::deque<std::string> tail;
  for (const std::string& path : oldestFirst) {
    FILE* in = fopen(path.c_str(), "re");
    if (in == nullptr) continue;
    char buf[4096];
    while (fgets(buf, sizeof buf, in) != nullptr) {
      std::string piece(buf);
      size_t b = 0, e = piece.size();
      auto keep = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; };
      while (b < e && !keep(piece[b])) ++b;
      while (e > b && !keep(piece[e - 1])) --e;
      piece = piece.substr(b, e - b);
      if (piece.empty() || loglevel_index(parse_loglevel(piece.c_str())) < minimum) continue;
      tail.push_back(piece);
      while (static_cast<int>(tail.size()) > maxLines) tail.pop_front();
    }
    fclose(in);
  }
  return std::vector<std::string>(tail.begin(), tail.end());
}

std::vector<std::string> as_vector(const StringVector& lines) {
  std::vector<std::string> out;
  for (int i = 0; i < lines.size(); ++i) out.push_back(lines[i]);
  return out;
}

// A log of pseudo-random lines: every level and none, blank lines, lines
// around and far past the 4095-byte pieces, CR before the newline, tabs,
// NUL and non-ASCII bytes, and maybe no final newline.
std::string random_log(unsigned seed) {
  std::mt19937 gen(seed);
  const char* const heads[] = {"[INFO 2024-01-01 10:00:00.000000] ", "[WARNING 2024-01-01 10:00:00.000000] ",
                               "[ERROR x] ", "[TRACE y] ", "DEBUG ", "FATAL ", "  [NOTICE] ", "", "\t", "plain "};
  const size_t lengths[] = {0, 1, 10, 80, 4094, 4095, 4096, 4097, 8190, 8191, 9000};
  std::string log;
  const int lines = 200 + static_cast<int>(gen() % 300);
  for (int i = 0; i < lines; ++i) {
    log += heads[gen() % 10];
    const size_t len = gen() % 4 == 0 ? lengths[gen() % 11] : gen() % 120;
    for (size_t j = 0; j < len; ++j) {
      const unsigned r = gen() % 100;
      log += r == 0 ? '\0' : r == 1 ? '\t' : r == 2 ? '\xc3' : static_cast<char>('a' + r % 26);
    }
    if (gen() % 10 == 0) log += '\r';
    log += '\n';
  }
  if (seed % 2 == 1) log += "WARN last line without a newline";
  return log;
}

class LogTail : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.valid()); }
  // Writes the files (oldest first) and gives their paths newest first.
  std::vector<std::string> files(const std::vector<std::string>& texts) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string path = tmp.path("log" + std::to_string(i) + "-" + std::to_string(++m_made) + ".log");
      EXPECT_TRUE(writeFileMode(path, texts[i], 0644));
      paths.insert(paths.begin(), path);
    }
    return paths;
  }
  TempDir tmp{"kvx-logtail"};

 private:
  int m_made = 0;
};

TEST_F(LogTail, SameLinesAsReadingFromTheStart) {
  std::string blocks;  // short lines over several read blocks
  for (int i = 0; i < 4000; ++i) blocks += "[INFO t] line " + std::to_string(i) + (i % 7 == 0 ? " warn" : "") + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // oldest first
  } cases[] = {
      {"empty", {""}},
      {"only newlines", {"\n\n\n"}},
      {"one line without a newline", {"[WARNING x] only"}},
      {"no final newline", {"[INFO a] one\n\n  \t\nplain two\n[ERROR b] three"}},
      {"levels", {"[INFO a] one\n[DEBUG b] two\n[WARNING c] three\n  [ERROR d] four  \n[TRACE e] five\nFATAL six\n"}},
      {"CRLF", {"[INFO a] one\r\n[WARNING b] two\r\n\r\n[ERROR c] three\r\n"}},
      {"NUL in a line", {std::string("[ERROR a] be\0fore\n[INFO b] af\0ter\n\0[ERROR c]\n", 42)}},
      {"lines around the piece size",
       {std::string(4094, 'a') + "\n" + std::string(4095, 'b') + "\n" + std::string(4096, 'c') + "\n" +
        std::string(8190, 'd') + "\n" + std::string(8191, 'e')}},
      {"lines longer than the read block",
       {"[WARNING a] " + std::string(70000, 'w') + "\nshort\n" + std::string(200000, 'x') + "\n[ERROR z] end\n"}},
      {"many blocks", {blocks}},
      {"parts of one period", {"[INFO a] first\n[WARNING a] part one", "", "[ERROR b] part three\nplain\n", blocks}},
      {"random, newline at the end", {random_log(2)}},
      {"random, no newline at the end", {random_log(3)}},
      {"random parts", {random_log(4), random_log(5), random_log(6)}},
  };
  const int limits[] = {-1, 0, 1, 3, 1000, 100000};
  const char* const levels[] = {"trace", "info", "warn", "fatal"};
  for (const Case& c : cases) {
    const std::vector<std::string> newestFirst = files(c.texts);
    const std::vector<std::string> oldestFirst(newestFirst.rbegin(), newestFirst.rend());
    for (int limit : limits) {
      for (const char* level : levels) {
        SCOPED_TRACE(std::string(c.name) + ", max_lines " + std::to_string(limit) + ", log_level " + level);
        CommandResult result;
        StringVector lines;
        log_tail(result, lines, newestFirst, limit, level, "missing", false, kNoBudget);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(full_read(oldestFirst, limit, level), as_vector(lines));
      }
    }
  }
  // An earlier part that is gone is passed over.
  std::vector<std::string> parts = files({"[INFO a] one\n", "[INFO b] two\n", "[INFO c] three\n"});
  ASSERT_EQ(0, unlink(parts[1].c_str()));
  CommandResult result;
  StringVector lines;
  log_tail(result, lines, parts, 50, "info", "missing", false, kNoBudget);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ((std::vector<std::string>{"[INFO a] one", "[INFO c] three"}), as_vector(lines));
}

// The newest lines that fit in a reply are kept, after a line that says so.
TEST_F(LogTail, ReplyKeepsTheNewestLinesThatFit) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "[INFO a] line " + std::to_string(i) + " \"quoted\" \\ " + "\n";
  const std::vector<std::string> paths = files({text});
  const std::vector<std::string> all = full_read(paths, 100000, "info");
  // What a kept line adds to a reply: the line escaped, quotes, ", ".
  auto cost = [](const std::string& line) {
    long long n = 4;
    for (char c : line) n += (c == '"' || c == '\\') ? 2 : 1;
    return n;
  };
  const long long cutCost = cost(LOG_REPLY_CUT_LINE);
  for (long long budget : {cutCost + 100, 2000LL, 5000LL}) {
    SCOPED_TRACE(budget);
    std::vector<std::string> expected{LOG_REPLY_CUT_LINE};
    long long used = cutCost;
    size_t first = all.size();
    while (first > 0 && used + cost(all[first - 1]) <= budget) used += cost(all[--first]);
    expected.insert(expected.end(), all.begin() + static_cast<long>(first), all.end());
    CommandResult result;
    StringVector lines;
    log_tail(result, lines, paths, 100000, "info", "missing", false, budget);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ(expected, as_vector(lines));
  }
  // Enough room, or a line limit that is reached first: nothing is left out.
  long long whole = cutCost;
  for (const std::string& line : all) whole += cost(line);
  for (int limit : {100000, 10}) {
    CommandResult result;
    StringVector lines;
    log_tail(result, lines, paths, limit, "info", "missing", false, limit == 10 ? 2000 : whole);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(std::vector<std::string>(all.end() - std::min<long>(limit, static_cast<long>(all.size())), all.end()),
              as_vector(lines));
  }
  // The lines, twice, leave room in the longest frame the daemon sends.
  EXPECT_LT(2 * LOG_REPLY_BYTES, static_cast<long long>(kMaxFrameLengthDefault));
  EXPECT_GT(2 * LOG_REPLY_BYTES, static_cast<long long>(kMaxFrameLengthDefault) * 9 / 10);
}

TEST_F(LogTail, FilesThatCannotBeRead) {
  const std::string folder = tmp.path("folder.log");
  const std::string fifo = tmp.path("fifo.log");
  const std::string link = tmp.path("link.log");
  const std::string real = tmp.path("real.log");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  ASSERT_TRUE(writeFileMode(real, "[INFO a] x\n", 0644));
  ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
  struct Case {
    std::vector<std::string> files;
    bool nofollow;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, false, 2, {"missing"}},
      {{""}, false, 2, {"missing"}},
      {{tmp.path("none.log")}, false, 2, {"missing"}},
      {{tmp.path("none.log"), real}, false, 2, {"missing"}},
      {{folder}, false, 0x14000005, {}},
      {{fifo}, false, 0x14000005, {}},
      {{link}, true, 0x14000005, {}},
      {{link}, false, 1, {"[INFO a] x"}},
      // Earlier parts that are no files are passed over.
      {{real, folder, fifo, link}, true, 1, {"[INFO a] x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.empty() ? "none" : c.files[0]);
    CommandResult result;
    StringVector lines;
    log_tail(result, lines, c.files, 50, "info", "missing", c.nofollow, kNoBudget);
    EXPECT_EQ(c.status, result.status);
    EXPECT_EQ(c.lines, as_vector(lines));
  }
}

// The work follows the lines asked for, not the file's size: the last lines
// of a file of a terabyte (a sparse one) come back at once, where reading
// it from its start would not end for hours.
TEST_F(LogTail, HugeFileIsReadFromItsEnd) {
  const std::string path = tmp.path("huge.log");
  const std::string end = "\n[INFO a] next to last\n[WARNING b] last\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const off_t size = static_cast<off_t>(1) << 40;
  if (ftruncate(fd, size) != 0) {
    close(fd);
    GTEST_SKIP() << "no sparse file of 1 TiB here";
  }
  ASSERT_EQ(static_cast<ssize_t>(end.size()), pwrite(fd, end.data(), end.size(), size));
  close(fd);
  CommandResult result;
  StringVector lines;
  log_tail(result, lines, {path}, 2, "info", "missing", false, kNoBudget);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ((std::vector<std::string>{"[INFO a] next to last", "[WARNING b] last"}), as_vector(lines));
}

}  // namespace
