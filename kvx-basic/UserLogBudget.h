// What users other than root may put in the log: a budget for each user and
// one for all of them together, both derived from the log's size bound, so
// that users' floods turn over only a small part of the log and never wipe
// root's record.
//
// Lines come in two kinds, each with budgets of its own: detail lines
// (TRACE and DEBUG, written only while someone debugs) and the rest, so that
// a user's connection chatter at TRACE never takes the room of that user's
// own text. Each budget is a bucket of bytes that holds half its hourly
// amount (a burst passes at once) and fills again over an hour, so that in
// any hour a user writes at most bound / USER_DIVISOR of each kind, and all
// users together at most bound / ALL_USERS_DIVISOR of each kind, an eighth
// of the bound in all.
//
// Not thread-safe: its owner (the logging queue) guards it. Times are
// monotonic microseconds, passed in.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BasicLog.h"

namespace BasicLog {

class UserLogBudget {
 public:
  static constexpr long long HOUR_USEC = 3600000000LL;
  // Each user may write bound / USER_DIVISOR an hour of each kind.
  static constexpr long long USER_DIVISOR = 128;
  // All users together may write bound / ALL_USERS_DIVISOR an hour of each
  // kind.
  static constexpr long long ALL_USERS_DIVISOR = 16;
  // The least a line takes (its headers): the look before a line is built
  // passes only with that much left.
  static constexpr double SMALLEST_LINE_BYTES = 40;
  // Users tracked at once; a user whose budgets are full again and whose
  // losses are reported is forgotten to make room. Beyond it (a table of
  // busy users), lines count as those of a peer of unknown identity.
  static constexpr size_t MAX_USERS = 4096;

  // Why a user's line was refused: that user's own budget is spent, or
  // only the budget all users share. Lines refused for want of room in the
  // log's queue count as the latter: the room users' lines may take there is
  // shared by them all too.
  enum class Spent { OWN = 0, SHARED = 1 };

  // Lines reporting single users' drops, all users together, in a minute
  // (from the first of them); past them, the users whose reports fall due
  // wait for the minute's end (or a forced report) and are written together
  // as one Summary. So a crowd of users past the shared budget costs the
  // log a few lines a minute, not one or two a user.
  static constexpr int REPORT_LINES = 8;
  // Bytes of a Summary's list of uids; the rest is cut with a mark.
  static constexpr size_t SUMMARY_UIDS_MAX = 512;

  // A user's dropped lines that are due to be reported.
  struct Report {
    long long uid;
    Spent why;
    long long lines;  // since the last report
    long long total;  // since the budget was set
  };
  // The reports that waited past the minute's report lines, together.
  struct Summary {
    long long users = 0;
    long long own = 0;     // lines dropped past the users' own budgets
    long long shared = 0;  // lines dropped past the budget all users share
    std::string uids;      // "1001,1002", cut to SUMMARY_UIDS_MAX with a mark
  };

  // bound: the log's size bound in bytes. Until it is set (or with 0 or
  // less) every line passes. Setting it fills every budget.
  void setBound(long long bound, long long now);
  long long bound() const { return m_bound; }
  bool enabled() const { return m_bound > 0; }
  // The bytes an hour one user may write of each kind (0 while off).
  long long userHourly() const { return m_bound > 0 ? m_bound / USER_DIVISOR : 0; }
  // The bytes an hour all users together may write of each kind.
  long long allHourly() const { return m_bound > 0 ? m_bound / ALL_USERS_DIVISOR : 0; }

  // True when a line of uid of that kind may pass at all now (a smallest
  // line's worth is left): for a look before the line is built. Takes
  // nothing; root always passes.
  bool mayPass(long long uid, bool detail, long long now);
  // The same for a line of bytes (at least a smallest line's worth). When
  // false, *why (if given) tells which budget is spent.
  bool mayHold(long long uid, bool detail, long long bytes, long long now, Spent* why = nullptr);
  // Takes bytes for a line of uid: true when both its user's and all users'
  // budgets of that kind hold them; false when not, and then the line is
  // dropped alone: both budgets keep what they hold, and *why (if given)
  // tells which was short (the user's own when both were). Root (uid 0)
  // always passes; a negative uid counts as one unknown user.
  bool take(long long uid, bool detail, long long bytes, long long now, Spent* why = nullptr);
  // Counts lines of uid that were dropped for why: true when that user's
  // report of them is due now.
  bool dropped(long long uid, long long lines, long long now, Spent why = Spent::OWN);
  // Appends the reports of dropped lines that are due, each user's of each
  // kind apart: at once, then at most once a minute, or now when force; each
  // is marked reported. Past the minute's REPORT_LINES, the due ones wait
  // for the minute's end, then (or when force) are told together in many
  // (set anew by each call; users 0 when none).
  void dueReports(std::vector<Report>& out, Summary& many, long long now, bool force);
  // How long until the next report falls due: 0 when one is due now, -1
  // when none is pending.
  long long nextReportIn(long long now) const;

 private:
  struct Bucket {
    double bytes = 0;
    long long at = 0;  // when it was last refilled
    // Refills for the time since at, up to capacity.
    void refill(long long now, double capacity);
  };
  struct User {
    long long uid;
    Bucket ordinary, detail;
    LogLossTally lost[2];  // by Spent
  };

  // The record of uid (made when missing); that of the unknown peers for a
  // negative uid or when the table is full.
  User* user(long long uid, long long now);
  // The record of uid and its and all users' buckets of that kind, refilled.
  struct Buckets {
    User* user;
    Bucket* mine;
    Bucket* all;
  };
  Buckets buckets(long long uid, bool detail, long long now);
  double userCapacity() const { return static_cast<double>(m_bound / USER_DIVISOR) / 2; }
  double allCapacity() const { return static_cast<double>(m_bound / ALL_USERS_DIVISOR) / 2; }

  long long m_bound = 0;
  Bucket m_allOrdinary, m_allDetail;
  std::vector<User> m_users;
  User m_unknown{-1, {}, {}, {}};  // peers of unknown identity (uid -1)
  // The minute of single reports: when its first was written, and how many.
  long long m_reportStart = 0;
  int m_reportLines = 0;
};

// The records (LogMessage::record: what the daemon did) that a user's
// requests make past that user's spent budget. They are never dropped: the
// first of each kind (its message text) of each user in a minute passes in
// full; the later ones of that minute are folded into one line, written at
// the minute's end: the last of them, with the state in force then
// (LogMessage::foldState) and a field "repeats", how many were folded. So a
// user's loop of such requests writes two lines of each kind a minute at
// most. A record's fields are already cut to size (RECORD_FIELD_MAX), so a
// fold holds little. Past MAX_FOLDS folds, a record of a user and kind that
// has none is never written at once: it joins the overflow fold of its kind,
// all users together, written a minute after its first record as the last
// of them with "repeats" and "users", how many users' records it holds.
//
// Not thread-safe: its owner (the logging queue) guards it. Owns the
// entries it holds.
class RecordFolds {
 public:
  static constexpr long long WINDOW_USEC = 60000000LL;
  // Folds held at once (each user and kind, a minute at most).
  static constexpr size_t MAX_FOLDS = 1024;
  // Kinds the overflow folds hold apart (records' texts are the program's
  // own, far fewer); past them, one more fold takes every other kind, and
  // tells so ("kinds" "mixed").
  static constexpr size_t MAX_OVERFLOW_KINDS = 64;
  // Users the overflow folds count apart, all together; past them a fold
  // tells "more than" its count.
  static constexpr size_t MAX_OVERFLOW_USERS = 1024;

  RecordFolds() = default;
  RecordFolds(const RecordFolds&) = delete;
  RecordFolds& operator=(const RecordFolds&) = delete;
  ~RecordFolds();

  // True when entry, a record of uid past its budget, passes now in full;
  // false when it was folded (the folds then own it), its own user's and
  // kind's fold or, while the folds are full, the overflow.
  bool pass(long long uid, LogMessage* entry, long long now);
  // Appends the folded lines that are due (their minute is over, or all of
  // them when force), each with the state in force and its "repeats"
  // field; ownership passes.
  void due(std::vector<LogMessage*>& out, long long now, bool force);
  // How long until a folded line falls due: 0 when one is due now, -1 when
  // none is pending.
  long long nextDueIn(long long now) const;

 private:
  struct Fold {
    long long since = 0;    // when the minute began (its first record passed)
    long long repeats = 0;  // folded since
    LogMessage* last = nullptr;
  };
  // A kind's records that found the folds full, all users together.
  struct Overflow {
    Fold fold;
    std::set<long long> users;
    bool moreUsers = false;  // some were not counted (MAX_OVERFLOW_USERS)
  };
  void overflow(long long uid, LogMessage* entry, long long now);

  std::map<std::pair<long long, std::string>, Fold> m_folds;
  // By kind; (true, "") is the fold of every kind past MAX_OVERFLOW_KINDS.
  std::map<std::pair<bool, std::string>, Overflow> m_overflow;
  size_t m_overflowUsers = 0;                  // users counted in m_overflow
};

}  // namespace BasicLog
