// What users other than root may put in the log: each user's budget, all
// users' together, the two kinds of lines, the kept lines and the reports.
#include "UserLogBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using BasicLog::UserLogBudget;

constexpr long long kBound = 64LL << 20;
constexpr long long kHour = UserLogBudget::HOUR_USEC;
constexpr long long kMinute = 60000000;
constexpr long long kStart = 1000000;  // a monotonic time to start from
constexpr long long kLine = 100;

// Takes lines of `line` bytes for uid, as many as the budget lets through,
// each second from `from` for `span`: the bytes that passed.
long long flood(UserLogBudget& b, long long uid, bool detail, long long from, long long span, long long line = kLine) {
  long long passed = 0;
  for (long long t = from; t < from + span; t += 1000000) {
    while (b.take(uid, detail, line, t)) passed += line;
  }
  return passed;
}

TEST(UserLogBudget, OffUntilABoundIsSetAndRootIsNeverHeld) {
  UserLogBudget b;
  EXPECT_FALSE(b.enabled());
  EXPECT_EQ(0, b.userHourly());
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(b.take(1000, false, 1 << 20, kStart));
  b.setBound(kBound, kStart);
  EXPECT_EQ(kBound / 128, b.userHourly());
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(b.take(0, false, 1 << 20, kStart)) << "root";
  EXPECT_TRUE(b.mayPass(0, false, kStart));
  b.setBound(0, kStart);
  EXPECT_TRUE(b.take(1000, false, 1LL << 40, kStart));
}

// Whatever the bound, in any hour one user writes at most bound/128 of each
// kind, and all users together at most bound/16 of each: an eighth of the
// bound in all. A burst of half an hour's worth passes at once.
TEST(UserLogBudget, UsersTogetherTurnOverAtMostAnEighthOfTheBoundAnHour) {
  for (const long long bound : {1LL << 20, 64LL << 20, 4LL << 30}) {
    SCOPED_TRACE(bound);
    const long long line = std::max(kLine, bound >> 16);
    UserLogBudget b;
    b.setBound(bound, kStart);
    const long long oneUser = flood(b, 1000, false, kStart, 1000000, line);
    EXPECT_GE(oneUser, bound / 256 - line) << "a burst passes at once";
    EXPECT_LE(oneUser, bound / 256);
    EXPECT_LE(oneUser + flood(b, 1000, false, kStart + 1000000, kHour, line), bound / 128) << "one user, one hour";

    UserLogBudget all;
    all.setBound(bound, kStart);
    long long total = 0;
    for (long long t = kStart; t < kStart + kHour; t += kMinute) {
      for (long long uid = 1000; uid < 1040; ++uid) {
        for (const bool detail : {false, true}) total += flood(all, uid, detail, t, 1000000, line);
      }
    }
    EXPECT_LE(total, bound / 8) << "forty users, both kinds, one hour";
    EXPECT_GE(total, bound / 8 - bound / 64) << "and they get about that much";
  }
}

// Detail lines (TRACE, DEBUG) have budgets of their own: a user's chatter at
// TRACE leaves that user's own text its room. Users are held apart too.
TEST(UserLogBudget, KindsAndUsersAreHeldApart) {
  const long long whole = kBound / 256;  // what one user's bucket holds
  UserLogBudget b;
  b.setBound(kBound, kStart);
  ASSERT_TRUE(b.take(1000, true, whole, kStart));
  EXPECT_FALSE(b.mayPass(1000, true, kStart));
  EXPECT_FALSE(b.take(1000, true, kLine, kStart));
  EXPECT_TRUE(b.mayPass(1000, false, kStart));
  ASSERT_TRUE(b.take(1000, false, whole, kStart));
  EXPECT_FALSE(b.mayPass(1000, false, kStart));
  EXPECT_TRUE(b.take(1001, false, kLine, kStart)) << "another user";
  EXPECT_TRUE(b.take(-1, false, kLine, kStart)) << "a peer of unknown identity is one more user";
  // It fills again over an hour: half of it after half an hour, all of it
  // after an hour.
  EXPECT_TRUE(b.take(1000, false, whole / 2 - kLine, kStart + kHour / 2));
  EXPECT_FALSE(b.take(1000, false, 2 * kLine, kStart + kHour / 2));
  EXPECT_TRUE(b.take(1000, false, kLine, kStart + kHour / 2)) << "what was left is kept";
  EXPECT_TRUE(b.take(1000, true, whole, kStart + kHour));
  // A line larger than what a user's bucket holds never passes.
  EXPECT_FALSE(b.take(1002, false, whole + 1, kStart + kHour));
}

// A line that does not fit is dropped alone: its user's budget and all
// users' keep what they held, so the next line that fits still passes, the
// same user's or another's.
TEST(UserLogBudget, ALineThatDoesNotFitTakesNothing) {
  const long long whole = kBound / 256;  // what one user's bucket holds
  UserLogBudget b;
  b.setBound(kBound, kStart);
  ASSERT_TRUE(b.take(1000, false, whole - 2 * kLine, kStart));
  EXPECT_FALSE(b.take(1000, false, 3 * kLine, kStart));
  EXPECT_TRUE(b.mayPass(1000, false, kStart));
  EXPECT_TRUE(b.take(1000, false, 2 * kLine, kStart)) << "what was left is still there";
  EXPECT_FALSE(b.take(1000, false, kLine, kStart));

  // One user's line larger than all users' budget holds takes none of it.
  UserLogBudget all;
  all.setBound(1LL << 20, kStart);
  const long long allHolds = (1LL << 20) / 32;
  EXPECT_FALSE(all.take(1000, false, allHolds + 1, kStart));
  for (long long uid = 1001; uid < 1009; ++uid) {
    EXPECT_TRUE(all.take(uid, false, allHolds / 8 - kLine, kStart)) << uid;
  }
}

// Each user's dropped lines are reported at once, then at most once a minute
// (or when forced), each report with that user's count since the last one
// and the total.
TEST(UserLogBudget, DroppedLinesAreReportedPerUserAtOnceThenOnceAMinute) {
  UserLogBudget b;
  b.setBound(kBound, kStart);
  std::vector<UserLogBudget::Report> got;
  EXPECT_EQ(-1, b.nextReportIn(kStart));
  EXPECT_TRUE(b.dropped(1000, 3, kStart)) << "its first report is due at once";
  EXPECT_FALSE(b.dropped(0, 5, kStart)) << "root's are never counted here";
  EXPECT_TRUE(b.dropped(-1, 1, kStart));
  EXPECT_EQ(0, b.nextReportIn(kStart));
  b.dueReports(got, kStart, false);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(-1, got[0].uid);
  EXPECT_EQ(1, got[0].lines);
  EXPECT_EQ(1000, got[1].uid);
  EXPECT_EQ(3, got[1].lines);
  EXPECT_EQ(3, got[1].total);
  got.clear();

  EXPECT_FALSE(b.dropped(1000, 2, kStart + 1000));
  EXPECT_EQ(kMinute - 1000, b.nextReportIn(kStart + 1000));
  b.dueReports(got, kStart + 1000, false);
  EXPECT_TRUE(got.empty()) << "not twice in a minute";
  b.dropped(1001, 4, kStart + 2000);
  b.dueReports(got, kStart + 2000, false);
  ASSERT_EQ(1u, got.size()) << "another user's first report is due at once";
  EXPECT_EQ(1001, got[0].uid);
  got.clear();
  b.dueReports(got, kStart + kMinute, false);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(1000, got[0].uid);
  EXPECT_EQ(2, got[0].lines);
  EXPECT_EQ(5, got[0].total);
  got.clear();
  b.dropped(1000, 1, kStart + kMinute + 1);
  b.dueReports(got, kStart + kMinute + 1, true);
  ASSERT_EQ(1u, got.size()) << "a stop forces it";
  EXPECT_EQ(6, got[0].total);
}

// The table of users stays bounded: users whose budgets are full again and
// who have nothing to report make room; while none can, the lines of new
// users count as a peer of unknown identity's.
TEST(UserLogBudget, TheTableOfUsersStaysBounded) {
  UserLogBudget b;
  b.setBound(kBound, kStart);
  const long long most = static_cast<long long>(UserLogBudget::MAX_USERS);
  for (long long uid = 1; uid <= most; ++uid) {
    ASSERT_TRUE(b.take(uid, false, kLine, kStart));
    b.dropped(uid, 1, kStart);
  }
  // Full, every one with a report pending: the next user is held as the
  // unknown peer, whose budget it spends.
  EXPECT_TRUE(b.take(most + 1, false, kBound / 256, kStart));
  EXPECT_FALSE(b.take(-1, false, kLine, kStart));
  std::vector<UserLogBudget::Report> got;
  b.dueReports(got, kStart, false);
  EXPECT_EQ(static_cast<size_t>(most), got.size());
  // Reported and refilled, they give way.
  EXPECT_TRUE(b.take(most + 2, false, kLine, kStart + kHour));
  EXPECT_TRUE(b.take(most + 2, false, kBound / 256 - kLine, kStart + kHour));
  EXPECT_FALSE(b.take(most + 2, false, kLine, kStart + kHour)) << "a budget of its own";
}

// A user's records past a spent budget: the first of each kind in a minute
// passes in full, the rest of that minute are folded into one line written
// at its end, the last of them with how many were folded; each user and
// each kind apart.
TEST(RecordFolds, TheFirstOfAKindInAMinutePassesTheRestFold) {
  using BasicLog::LogMessage;
  using BasicLog::RecordFolds;
  auto record = [](const char* text, const char* level) {
    LogMessage* entry = new LogMessage(KVX_LOGLEVEL_NOTICE, text, "", "", "src");
    entry->add("level", level);
    return entry;
  };
  RecordFolds folds;
  std::vector<LogMessage*> due;
  EXPECT_EQ(-1, folds.nextDueIn(kStart));
  LogMessage* first = record("log level set", "INFO");
  ASSERT_TRUE(folds.pass(1000, first, kStart));
  delete first;  // passed: the caller's
  EXPECT_FALSE(folds.pass(1000, record("log level set", "DEBUG"), kStart + 1));
  EXPECT_FALSE(folds.pass(1000, record("log level set", "FATAL"), kStart + 2));
  LogMessage* other = record("sending SIGINT to stop child process", "-");
  EXPECT_TRUE(folds.pass(1000, other, kStart + 3)) << "another kind";
  delete other;
  LogMessage* otherUser = record("log level set", "TRACE");
  EXPECT_TRUE(folds.pass(1001, otherUser, kStart + 4)) << "another user";
  delete otherUser;

  EXPECT_EQ(kMinute - 10, folds.nextDueIn(kStart + 10));
  folds.due(due, kStart + 10, false);
  EXPECT_TRUE(due.empty()) << "not before the minute's end";
  folds.due(due, kStart + kMinute, false);
  ASSERT_EQ(1u, due.size());
  EXPECT_STREQ("log level set", due[0]->text());
  ASSERT_EQ(2, due[0]->names.size());
  EXPECT_EQ("FATAL", due[0]->values[0]) << "the state then in force";
  EXPECT_EQ("repeats", due[0]->names[1]);
  EXPECT_EQ("2", due[0]->values[1]);
  delete due[0];
  due.clear();

  // The next minute begins with a line in full again; a stop writes out
  // what is folded at once.
  LogMessage* again = record("log level set", "WARNING");
  EXPECT_TRUE(folds.pass(1000, again, kStart + kMinute + 1));
  delete again;
  EXPECT_FALSE(folds.pass(1000, record("log level set", "ERROR"), kStart + kMinute + 2));
  folds.due(due, kStart + kMinute + 3, true);
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ("1", due[0]->values[1]);
  delete due[0];
  EXPECT_EQ(-1, folds.nextDueIn(kStart + kMinute + 3));
  // What is still folded when the folds end is freed with them.
  LogMessage* x = record("x", "1");
  ASSERT_TRUE(folds.pass(1002, x, kStart));
  delete x;
  EXPECT_FALSE(folds.pass(1002, record("x", "2"), kStart + 1));
}

// Many users' folds: past MAX_FOLDS a record of a new user or kind passes at
// once instead of being kept, so the folds hold a bounded number of (cut)
// entries. A fold tells the state in force when it is written, not only its
// last record's fields.
TEST(RecordFolds, FoldsAreBoundedAndTellTheStateWhenWritten) {
  using BasicLog::LogMessage;
  using BasicLog::RecordFolds;
  static int written = 0;
  auto record = [](long long uid) {
    LogMessage* entry = new LogMessage(KVX_LOGLEVEL_NOTICE, "log level set", "", "", "src");
    entry->add("uid", std::to_string(uid));
    entry->foldState = [](LogMessage& e) { e.add("levels", "control=FATAL #" + std::to_string(++written)); };
    return entry;
  };
  RecordFolds folds;
  long long uid = 80000;
  for (size_t i = 0; i < RecordFolds::MAX_FOLDS; ++i, ++uid) {
    LogMessage* first = record(uid);
    ASSERT_TRUE(folds.pass(uid, first, kStart));
    delete first;
    EXPECT_FALSE(folds.pass(uid, record(uid), kStart + 1));
  }
  for (int i = 0; i < 2; ++i) {
    LogMessage* beyond = record(uid);
    EXPECT_TRUE(folds.pass(uid, beyond, kStart + 2)) << "no room to keep it: written at once";
    delete beyond;
  }
  std::vector<LogMessage*> due;
  folds.due(due, kStart + 3, true);
  ASSERT_EQ(RecordFolds::MAX_FOLDS, due.size());
  EXPECT_EQ(static_cast<int>(RecordFolds::MAX_FOLDS), written) << "the state is read as each is written";
  ASSERT_EQ(3, due[0]->names.size());
  EXPECT_EQ("levels", due[0]->names[1]);
  EXPECT_EQ("repeats", due[0]->names[2]);
  for (LogMessage* entry : due) delete entry;
}

}  // namespace
