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

  // A user's dropped lines that are due to be reported.
  struct Report {
    long long uid;
    long long lines;  // since the last report
    long long total;  // since the budget was set
  };

  // bound: the log's size bound in bytes. Until it is set (or with 0 or
  // less) every line passes. Setting it fills every budget.
  void setBound(long long bound, long long now);
  long long bound() const { return m_bound; }
  bool enabled() const { return m_bound > 0; }
  // The bytes an hour one user may write of each kind (0 while off).
  long long userHourly() const { return m_bound > 0 ? m_bound / USER_DIVISOR : 0; }

  // True when a line of uid of that kind may pass at all now (a smallest
  // line's worth is left): for a look before the line is built. Takes
  // nothing; root always passes.
  bool mayPass(long long uid, bool detail, long long now);
  // The same for a line of bytes (at least a smallest line's worth).
  bool mayHold(long long uid, bool detail, long long bytes, long long now);
  // Takes bytes for a line of uid: true when both its user's and all users'
  // budgets of that kind hold them; false when not, and then the line is
  // dropped alone: both budgets keep what they hold. Root (uid 0) always
  // passes; a negative uid counts as one unknown user.
  bool take(long long uid, bool detail, long long bytes, long long now);
  // Counts lines of uid that were dropped (by the budget, or for want of
  // room in the queue): true when that user's report is due now.
  bool dropped(long long uid, long long lines, long long now);
  // Appends the users whose report of dropped lines is due: at once, then at
  // most once a minute, or now when force; each is marked reported.
  void dueReports(std::vector<Report>& out, long long now, bool force);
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
    LogLossTally lost;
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
};

// The records (LogMessage::record: what the daemon did) that a user's
// requests make past that user's spent budget. They are never dropped: the
// first of each kind (its message text) of each user in a minute passes in
// full; the later ones of that minute are folded into one line, written at
// the minute's end: the last of them, with the state in force then
// (LogMessage::foldState) and a field "repeats", how many were folded. So a
// user's loop of such requests writes two lines of each kind a minute at
// most. A record's fields are already cut to size (RECORD_FIELD_MAX), so a
// fold holds little; past MAX_FOLDS folds a new kind passes at once instead
// of being kept.
//
// Not thread-safe: its owner (the logging queue) guards it. Owns the
// entries it holds.
class RecordFolds {
 public:
  static constexpr long long WINDOW_USEC = 60000000LL;
  // Folds held at once (each user and kind, a minute at most).
  static constexpr size_t MAX_FOLDS = 1024;

  RecordFolds() = default;
  RecordFolds(const RecordFolds&) = delete;
  RecordFolds& operator=(const RecordFolds&) = delete;
  ~RecordFolds();

  // True when entry, a record of uid past its budget, passes now in full;
  // false when it was folded (the folds then own it).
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
  std::map<std::pair<long long, std::string>, Fold> m_folds;
};

}  // namespace BasicLog
