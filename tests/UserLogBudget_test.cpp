// What users other than root may put in the log: each user's budget, all
// users' together, the two kinds of lines, the kept lines and the reports.
#include "UserLogBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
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
  UserLogBudget::Summary many;
  EXPECT_EQ(-1, b.nextReportIn(kStart));
  EXPECT_TRUE(b.dropped(1000, 3, kStart)) << "its first report is due at once";
  EXPECT_FALSE(b.dropped(0, 5, kStart)) << "root's are never counted here";
  EXPECT_TRUE(b.dropped(-1, 1, kStart));
  EXPECT_EQ(0, b.nextReportIn(kStart));
  b.dueReports(got, many, kStart, false);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(-1, got[0].uid);
  EXPECT_EQ(1, got[0].lines);
  EXPECT_EQ(1000, got[1].uid);
  EXPECT_EQ(3, got[1].lines);
  EXPECT_EQ(3, got[1].total);
  got.clear();

  EXPECT_FALSE(b.dropped(1000, 2, kStart + 1000));
  EXPECT_EQ(kMinute - 1000, b.nextReportIn(kStart + 1000));
  b.dueReports(got, many, kStart + 1000, false);
  EXPECT_TRUE(got.empty()) << "not twice in a minute";
  b.dropped(1001, 4, kStart + 2000);
  b.dueReports(got, many, kStart + 2000, false);
  ASSERT_EQ(1u, got.size()) << "another user's first report is due at once";
  EXPECT_EQ(1001, got[0].uid);
  got.clear();
  b.dueReports(got, many, kStart + kMinute, false);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(1000, got[0].uid);
  EXPECT_EQ(2, got[0].lines);
  EXPECT_EQ(5, got[0].total);
  got.clear();
  b.dropped(1000, 1, kStart + kMinute + 1);
  b.dueReports(got, many, kStart + kMinute + 1, true);
  ASSERT_EQ(1u, got.size()) << "a stop forces it";
  EXPECT_EQ(6, got[0].total);
  EXPECT_EQ(0, many.users) << "a few users' reports are each their own";
}

// A refused line tells which budget was short: the user's own, or only the
// one all users share (spent by others). Their drops are counted and
// reported apart.
TEST(UserLogBudget, ARefusalTellsWhetherTheUsersOwnOrTheSharedBudgetIsSpent) {
  using Spent = UserLogBudget::Spent;
  constexpr long long kSmall = 1LL << 20;
  constexpr long long kOwn = kSmall / 256, kShared = kSmall / 32;  // what the buckets hold
  struct Case {
    const char* name;
    long long othersSpend;  // taken by other users first, a user's bucket at most each
    long long mineSpent;    // taken by this user first
    long long line;
    bool passes;
    Spent why;
  } const cases[] = {
      {"within both", 0, 0, kLine, true, Spent::OWN},
      {"own spent", 0, kOwn, kLine, false, Spent::OWN},
      {"own short of the line", 0, kOwn - kLine, 2 * kLine, false, Spent::OWN},
      {"only the shared one spent", kShared, 0, kLine, false, Spent::SHARED},
      {"the shared one short of the line", kShared - 2 * kLine, 0, 3 * kLine, false, Spent::SHARED},
      {"both spent", kShared - kOwn, kOwn, kLine, false, Spent::OWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLogBudget b;
    b.setBound(kSmall, kStart);
    for (long long left = c.othersSpend, uid = 2000; left > 0; left -= kOwn, ++uid) {
      ASSERT_TRUE(b.take(uid, false, std::min(left, kOwn), kStart));
    }
    if (c.mineSpent > 0) {
      ASSERT_TRUE(b.take(1000, false, c.mineSpent, kStart));
    }
    Spent held = Spent::OWN, taken = Spent::OWN;
    EXPECT_EQ(c.passes, b.mayHold(1000, false, c.line, kStart, &held));
    EXPECT_EQ(c.passes, b.take(1000, false, c.line, kStart, &taken));
    if (!c.passes) {
      EXPECT_EQ(c.why, held);
      EXPECT_EQ(c.why, taken);
    }
  }

  // One user's drops of both kinds: two reports, each with its own count.
  UserLogBudget b;
  b.setBound(kSmall, kStart);
  EXPECT_TRUE(b.dropped(1000, 2, kStart, Spent::OWN));
  EXPECT_TRUE(b.dropped(1000, 3, kStart, Spent::SHARED)) << "its first report of that kind is due at once";
  std::vector<UserLogBudget::Report> got;
  UserLogBudget::Summary many;
  b.dueReports(got, many, kStart, false);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(Spent::OWN, got[0].why);
  EXPECT_EQ(2, got[0].lines);
  EXPECT_EQ(Spent::SHARED, got[1].why);
  EXPECT_EQ(3, got[1].lines);
  EXPECT_EQ(3, got[1].total);
  EXPECT_FALSE(b.dropped(1000, 1, kStart + 1, Spent::SHARED)) << "then once a minute";
}

// Many users past the shared budget: the first REPORT_LINES reports of a
// minute are written at once, each its own line; the rest wait for the
// minute's end and go as one line naming how many users and lines, its list
// of uids cut to size. Every dropped line is counted once; a stop forces
// what waits.
TEST(UserLogBudget, ManyUsersReportsStayAFewLinesAMinute) {
  using Spent = UserLogBudget::Spent;
  constexpr long long kUsers = 300;
  const size_t kLines = static_cast<size_t>(UserLogBudget::REPORT_LINES);
  UserLogBudget b;
  b.setBound(1LL << 20, kStart);
  std::vector<UserLogBudget::Report> got;
  UserLogBudget::Summary many;
  long long reported = 0, dropped = 0, lines = 0;
  size_t bytes = 0;
  // Each report as the output writes it: its fields and about 100 bytes more.
  auto take = [&](long long now, bool force) {
    got.clear();
    b.dueReports(got, many, now, force);
    for (const UserLogBudget::Report& r : got) {
      reported += r.lines;
      bytes += 100 + std::to_string(r.uid).size() + 2 * std::to_string(r.lines).size();
    }
    if (many.users > 0) {
      reported += many.own + many.shared;
      bytes += 120 + many.uids.size();
    }
    lines += static_cast<long long>(got.size()) + (many.users > 0 ? 1 : 0);
  };
  for (long long i = 0; i < kUsers; ++i) {
    const long long now = kStart + i * 100000;  // one every 0.1 s
    const bool due = b.dropped(5000 + i, 1 + i % 3, now, i % 2 == 0 ? Spent::SHARED : Spent::OWN);
    dropped += 1 + i % 3;
    EXPECT_TRUE(due) << "each user's first loss is due";
    take(now, false);
    if (i < static_cast<long long>(kLines)) {
      ASSERT_EQ(1u, got.size()) << "at once, while the minute's lines last: " << i;
      EXPECT_EQ(5000 + i, got[0].uid);
      EXPECT_EQ(i % 2 == 0 ? Spent::SHARED : Spent::OWN, got[0].why);
    } else {
      ASSERT_TRUE(got.empty()) << i;
      ASSERT_EQ(0, many.users) << i;
    }
  }
  const long long last = kStart + (kUsers - 1) * 100000;
  EXPECT_EQ(kStart + kMinute - last, b.nextReportIn(last)) << "what waits is due at the minute's end";
  take(kStart + kMinute, false);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(kUsers - static_cast<long long>(kLines), many.users);
  EXPECT_EQ(dropped, reported) << "every line counted once";
  EXPECT_NE(std::string::npos, many.uids.find("5008,5009,")) << many.uids;
  EXPECT_NE(std::string::npos, many.uids.find(" bytes cut]")) << many.uids;
  EXPECT_LE(many.uids.size(), UserLogBudget::SUMMARY_UIDS_MAX + 20);
  EXPECT_EQ(static_cast<long long>(kLines) + 1, lines);
  EXPECT_LE(bytes, 4096u) << "the minute's reports in a few KiB";
  EXPECT_EQ(-1, b.nextReportIn(kStart + kMinute));

  // A new minute: its lines at once again; once spent, a stop forces the
  // rest together at once.
  for (long long i = 0; i <= static_cast<long long>(kLines); ++i) {
    b.dropped(5000 + i, 1, kStart + 2 * kMinute, Spent::SHARED);
    dropped += 1;
  }
  take(kStart + 2 * kMinute, false);
  EXPECT_EQ(kLines, got.size());
  EXPECT_EQ(0, many.users);
  take(kStart + 2 * kMinute + 1, true);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(1, many.users);
  EXPECT_EQ(std::to_string(5000 + kLines), many.uids);
  EXPECT_EQ(dropped, reported);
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
  UserLogBudget::Summary many;
  b.dueReports(got, many, kStart, true);
  EXPECT_EQ(static_cast<size_t>(UserLogBudget::REPORT_LINES), got.size());
  EXPECT_EQ(most - UserLogBudget::REPORT_LINES, many.users) << "the rest together";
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

// Many users' folds: past MAX_FOLDS a record of a new user or kind is not
// kept apart but folded with its kind's overflow, so the folds hold a
// bounded number of (cut) entries. A fold tells the state in force when it
// is written, not only its last record's fields.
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
    EXPECT_FALSE(folds.pass(uid, record(uid), kStart + 2)) << "no room of its own: folded with its kind";
  }
  std::vector<LogMessage*> due;
  folds.due(due, kStart + 3, true);
  ASSERT_EQ(RecordFolds::MAX_FOLDS + 1, due.size());
  EXPECT_EQ(static_cast<int>(RecordFolds::MAX_FOLDS) + 1, written) << "the state is read as each is written";
  ASSERT_EQ(3, due[0]->names.size());
  EXPECT_EQ("levels", due[0]->names[1]);
  EXPECT_EQ("repeats", due[0]->names[2]);
  ASSERT_EQ(4, due.back()->names.size());
  EXPECT_EQ("levels", due.back()->names[1]);
  EXPECT_EQ("2", due.back()->values[2]);
  EXPECT_EQ("users", due.back()->names[3]);
  EXPECT_EQ("1", due.back()->values[3]);
  for (LogMessage* entry : due) delete entry;
}

// With the folds full of other users' records, a user's records are never
// written at once: each kind's, all users together, fold into one line
// written a minute after its first record: the last of them, with
// "repeats" (all it stands for) and "users". The overflow is bounded too:
// past MAX_OVERFLOW_KINDS kinds the rest share one fold that says so, and
// past MAX_OVERFLOW_USERS users the count says "more than".
TEST(RecordFolds, AFullTableFoldsEveryNewRecordOneLineAMinutePerKind) {
  using BasicLog::LogMessage;
  using BasicLog::RecordFolds;
  auto record = [](const std::string& text, long long uid) {
    LogMessage* entry = new LogMessage(KVX_LOGLEVEL_INFO, text, "", "", "src");
    entry->add("requester", std::to_string(uid));
    return entry;
  };
  // Each other user's first record takes a fold (for its minute).
  auto fill = [&](RecordFolds& folds, long long now) {
    for (size_t i = 0; i < RecordFolds::MAX_FOLDS; ++i) {
      LogMessage* first = record("log level set", 80000 + static_cast<long long>(i));
      ASSERT_TRUE(folds.pass(80000 + static_cast<long long>(i), first, now));
      delete first;
    }
  };
  auto field = [](const LogMessage& e, const std::string& name) {
    for (int i = 0; i < e.names.size(); ++i) {
      if (e.names[i] == name) return e.values[i];
    }
    return std::string("<missing>");
  };
  const std::string refused = "protected command refused, caller is not root";
  const std::string sigint = "sending SIGINT to stop child process";
  struct Sent {
    long long uid;
    const std::string* text;
    int times;
  } const sent[] = {{90001, &refused, 100}, {90002, &refused, 5}, {90001, &sigint, 3}, {90003, &refused, 1}};
  struct Line {
    const std::string* text;
    const char* repeats;
    const char* users;
    const char* requester;  // the last record's
  } const lines[] = {{&refused, "106", "3", "90003"}, {&sigint, "3", "1", "90001"}};

  RecordFolds folds;
  fill(folds, kStart);
  long long t = kStart + 1000;
  for (const Sent& s : sent) {
    for (int i = 0; i < s.times; ++i) {
      ASSERT_FALSE(folds.pass(s.uid, record(*s.text, s.uid), t++)) << "never written at once";
    }
  }
  std::vector<LogMessage*> due;
  EXPECT_EQ(kMinute, folds.nextDueIn(kStart + 1000)) << "a minute after its first record";
  folds.due(due, kStart + 1000 + kMinute - 1, false);
  EXPECT_TRUE(due.empty());
  folds.due(due, t + kMinute, false);
  ASSERT_EQ(std::size(lines), due.size());
  for (size_t i = 0; i < due.size(); ++i) {
    SCOPED_TRACE(*lines[i].text);
    EXPECT_EQ(*lines[i].text, due[i]->text());
    EXPECT_EQ(lines[i].repeats, field(*due[i], "repeats"));
    EXPECT_EQ(lines[i].users, field(*due[i], "users"));
    EXPECT_EQ(lines[i].requester, field(*due[i], "requester"));
    EXPECT_EQ("<missing>", field(*due[i], "kinds"));
    delete due[i];
  }
  due.clear();
  EXPECT_EQ(-1, folds.nextDueIn(t + kMinute)) << "the others' folds ended with their minute";
  LogMessage* again = record(refused, 90001);
  EXPECT_TRUE(folds.pass(90001, again, t + kMinute)) << "room again: its first passes";
  delete again;

  // Bounded: kinds past MAX_OVERFLOW_KINDS share one fold; users past
  // MAX_OVERFLOW_USERS are not counted one by one.
  RecordFolds many;
  fill(many, kStart);
  const size_t kinds = RecordFolds::MAX_OVERFLOW_KINDS + 3;
  for (size_t k = 0; k < kinds; ++k) {
    ASSERT_FALSE(many.pass(90000, record("kind " + std::to_string(1000 + k), 90000), kStart + 1));
  }
  for (long long uid = 100000; uid < 100000 + static_cast<long long>(RecordFolds::MAX_OVERFLOW_USERS); ++uid) {
    ASSERT_FALSE(many.pass(uid, record("kind 1000", uid), kStart + 2));
  }
  many.due(due, kStart + 3, true);
  ASSERT_EQ(RecordFolds::MAX_OVERFLOW_KINDS + 1, due.size());
  EXPECT_EQ("kind 1000", std::string(due[0]->text()));
  EXPECT_EQ(std::to_string(RecordFolds::MAX_OVERFLOW_USERS + 1), field(*due[0], "repeats"));
  EXPECT_EQ("more than " + std::to_string(RecordFolds::MAX_OVERFLOW_USERS - RecordFolds::MAX_OVERFLOW_KINDS),
            field(*due[0], "users"));
  EXPECT_EQ("mixed", field(*due.back(), "kinds"));
  EXPECT_EQ("3", field(*due.back(), "repeats"));
  EXPECT_EQ("kind " + std::to_string(1000 + kinds - 1), std::string(due.back()->text()));
  for (LogMessage* entry : due) delete entry;
  due.clear();
  // Counted users are given back with their folds.
  fill(many, kStart + kMinute);
  ASSERT_FALSE(many.pass(90000, record("kind 1000", 90000), kStart + kMinute + 1));
  ASSERT_FALSE(many.pass(90001, record("kind 1000", 90001), kStart + kMinute + 1));
  many.due(due, kStart + kMinute + 2, true);
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ("2", field(*due[0], "users"));
  delete due[0];
}

}  // namespace
