// What users other than root may put in the log.
#include "UserLogBudget.h"

#include <algorithm>

namespace BasicLog {

void UserLogBudget::Bucket::refill(long long now, double capacity) {
  // An hour's worth is the most that can be added, since it fills the bucket from empty anyway.
  // With a bound of 12,800,000 a user's capacity is 50,000 bytes, so six minutes add 5,000. A now
  // that is not later adds nothing.
  if (now > at) {
    const long long elapsed = std::min(now - at, HOUR_USEC);
    bytes = std::min(capacity, bytes + capacity * static_cast<double>(elapsed) / static_cast<double>(HOUR_USEC));
  }
  at = now;
}

// Starts everything over: tracked users, their unreported losses and the report minute are
// dropped. m_bound must be stored first, because both capacities are computed from it.
void UserLogBudget::setBound(long long bound, long long now) {
  m_bound = bound > 0 ? bound : 0;
  m_users.clear();
  m_unknown = User{-1, {}, {}, {}};
  m_reportStart = 0;
  m_reportLines = 0;
  for (Bucket* b : {&m_allOrdinary, &m_allDetail}) *b = Bucket{allCapacity(), now};
  for (Bucket* b : {&m_unknown.ordinary, &m_unknown.detail}) *b = Bucket{userCapacity(), now};
}

// Finds the uid by a linear walk. The pointer is good until the next call, which may erase from or
// grow m_users and so move its elements.
UserLogBudget::User* UserLogBudget::user(long long uid, long long now) {
  if (uid < 0) return &m_unknown;
  for (User& u : m_users) {
    if (u.uid == uid) return &u;
  }
  if (m_users.size() >= MAX_USERS) {
    // A user whose budgets are full again and who has nothing to report is
    // the same as one never seen.
    const double full = userCapacity();
    // This sweep runs when a new uid meets a full table. refill caps at exactly full, so the >=
    // test holds for a bucket that has filled up again.
    m_users.erase(std::remove_if(m_users.begin(), m_users.end(),
                                 [&](User& u) {
                                   u.ordinary.refill(now, full);
                                   u.detail.refill(now, full);
                                   return u.ordinary.bytes >= full && u.detail.bytes >= full &&
                                          u.lost[0].unreported == 0 && u.lost[1].unreported == 0;
                                 }),
                  m_users.end());
    // Still full: counted with the peers of unknown identity.
    if (m_users.size() >= MAX_USERS) return &m_unknown;
  }
  m_users.push_back(User{uid, Bucket{userCapacity(), now}, Bucket{userCapacity(), now}, {}});
  return &m_users.back();
}

UserLogBudget::Buckets UserLogBudget::buckets(long long uid, bool detail, long long now) {
  User* u = user(uid, now);
  Bucket& mine = detail ? u->detail : u->ordinary;
  Bucket& all = detail ? m_allDetail : m_allOrdinary;
  mine.refill(now, userCapacity());
  all.refill(now, allCapacity());
  return Buckets{u, &mine, &all};
}

bool UserLogBudget::mayPass(long long uid, bool detail, long long now) {
  return mayHold(uid, detail, static_cast<long long>(SMALLEST_LINE_BYTES), now);
}

namespace {

// Whether a line of need bytes passes both buckets; when not, *why (if
// given) names the one that is short, the user's own first.
bool holds(double mine, double all, double need, UserLogBudget::Spent* why) {
  if (mine >= need && all >= need) return true;
  if (why != nullptr) *why = mine < need ? UserLogBudget::Spent::OWN : UserLogBudget::Spent::SHARED;
  return false;
}

}  // namespace

bool UserLogBudget::mayHold(long long uid, bool detail, long long bytes, long long now, Spent* why) {
  if (!enabled() || uid == 0) return true;
  const Buckets b = buckets(uid, detail, now);
  // take has no such floor: a line of 30 bytes needs 40 here but costs 30 there.
  const double need = std::max(static_cast<double>(bytes), SMALLEST_LINE_BYTES);
  return holds(b.mine->bytes, b.all->bytes, need, why);
}

bool UserLogBudget::take(long long uid, bool detail, long long bytes, long long now, Spent* why) {
  if (!enabled() || uid == 0) return true;
  const Buckets b = buckets(uid, detail, now);
  const double need = static_cast<double>(bytes);
  // Both buckets are tested before either is charged. With a bound of 12,800,000 the shared bucket
  // holds 400,000 bytes, so eight users spending full bursts of 50,000 empty it, and a ninth is
  // refused as SHARED with its own bytes untouched.
  if (!holds(b.mine->bytes, b.all->bytes, need, why)) return false;
  b.mine->bytes -= need;
  b.all->bytes -= need;
  return true;
}

bool UserLogBudget::dropped(long long uid, long long lines, long long now, Spent why) {
  if (uid == 0 || lines <= 0) return false;
  LogLossTally& lost = user(uid, now)->lost[static_cast<int>(why)];
  lost.add(lines);
  return lost.dueIn(now, false) == 0;
}

void UserLogBudget::dueReports(std::vector<Report>& out, Summary& many, long long now, bool force) {
  // The minute of single reports is over: those that waited for its end go
  // together, and a new minute's lines begin.
  const bool over = m_reportLines > 0 && now - m_reportStart >= LogLossTally::REPORT_GAP_USEC;
  // Taken before the count is reset, or the sign that the minute ran out of lines would be lost.
  // When set, this call puts every due report in many and writes none singly.
  const bool waited = over && m_reportLines >= REPORT_LINES;
  if (over) m_reportLines = 0;
  many = Summary();
  std::string uids;
  auto collect = [&](User& u) {
    bool counted = false;
    for (const Spent why : {Spent::OWN, Spent::SHARED}) {
      LogLossTally& lost = u.lost[static_cast<int>(why)];
      if (lost.dueIn(now, force) != 0) continue;
      if (!waited && m_reportLines < REPORT_LINES) {
        if (m_reportLines++ == 0) m_reportStart = now;
        out.push_back(Report{u.uid, why, lost.unreported, lost.total});
      } else if (waited || force) {
        (why == Spent::OWN ? many.own : many.shared) += lost.unreported;
        if (!counted) {
          ++many.users;
          uids += (uids.empty() ? "" : ",") + std::to_string(u.uid);
          counted = true;
        }
      } else {
        // Not marked reported, so it stays due for a later call. Of ten users with one kind due
        // each, eight get a line and two end up here.
        continue;  // waits for the minute's end
      }
      lost.markReported(now);
    }
  };
  collect(m_unknown);
  for (User& u : m_users) collect(u);
  many.uids = cut_with_mark(uids, SUMMARY_UIDS_MAX);
}

long long UserLogBudget::nextReportIn(long long now) const {
  // While the minute's single reports are spent, the due ones wait for its
  // end.
  const long long wait =
      m_reportLines >= REPORT_LINES ? std::max(0LL, m_reportStart + LogLossTally::REPORT_GAP_USEC - now) : 0;
  long long next = -1;
  auto consider = [&](const User& u) {
    for (const LogLossTally& lost : u.lost) {
      long long due = lost.dueIn(now, false);
      if (due < 0) continue;
      // Without this a due report would give 0 while dueReports still holds it back, and an owner
      // waiting by this value would wake for nothing.
      due = std::max(due, wait);
      if (next < 0 || due < next) next = due;
    }
  };
  consider(m_unknown);
  for (const User& u : m_users) consider(u);
  return next;
}

RecordFolds::~RecordFolds() {
  for (auto& f : m_folds) delete f.second.last;
  for (auto& o : m_overflow) delete o.second.fold.last;
}

bool RecordFolds::pass(long long uid, LogMessage* entry, long long now) {
  const auto key = std::make_pair(uid, std::string(entry->text()));
  // A user and kind that already has a fold keeps using it even when the table is full.
  if (m_folds.size() >= MAX_FOLDS && m_folds.find(key) == m_folds.end()) {
    overflow(uid, entry, now);
    return false;
  }
  Fold& f = m_folds[key];
  // since 0 marks a fold just made. When the window is over but repeats are still held, the record
  // joins them, so that it is not written ahead of the older ones.
  if (f.repeats == 0 && (f.since == 0 || now - f.since >= WINDOW_USEC)) {
    f.since = now;
    return true;
  }
  delete f.last;
  f.last = entry;
  ++f.repeats;
  return false;
}

void RecordFolds::overflow(long long uid, LogMessage* entry, long long now) {
  auto key = std::make_pair(false, std::string(entry->text()));
  if (m_overflow.size() >= MAX_OVERFLOW_KINDS && m_overflow.find(key) == m_overflow.end()) {
    // The flag keeps this fold apart from a kind whose text is itself empty.
    key = std::make_pair(true, std::string());
  }
  Overflow& o = m_overflow[key];
  if (o.fold.last == nullptr) o.fold.since = now;
  delete o.fold.last;
  o.fold.last = entry;
  ++o.fold.repeats;
  // A user seen in two folds takes two of the MAX_OVERFLOW_USERS places, as each fold has its own
  // set.
  if (o.users.count(uid) == 0) {
    if (m_overflowUsers < MAX_OVERFLOW_USERS) {
      o.users.insert(uid);
      ++m_overflowUsers;
    } else {
      o.moreUsers = true;
    }
  }
}

namespace {

// A fold's last record as it is written: with the state in force and how
// many records it stands for.
void finish_fold(LogMessage& last, long long repeats) {
  if (last.foldState != nullptr) last.foldState(last);
  last.add("repeats", std::to_string(repeats));
}

}  // namespace

void RecordFolds::due(std::vector<LogMessage*>& out, long long now, bool force) {
  for (auto it = m_folds.begin(); it != m_folds.end();) {
    Fold& f = it->second;
    if (!force && now - f.since < WINDOW_USEC) {
      ++it;
      continue;
    }
    // Without a last, the first record passed and none followed: the fold just ends and frees its
    // place.
    if (f.last != nullptr) {
      finish_fold(*f.last, f.repeats);
      out.push_back(f.last);
    }
    it = m_folds.erase(it);
  }
  for (auto it = m_overflow.begin(); it != m_overflow.end();) {
    Overflow& o = it->second;
    if (!force && now - o.fold.since < WINDOW_USEC) {
      ++it;
      continue;
    }
    LogMessage* last = o.fold.last;
    finish_fold(*last, o.fold.repeats);
    const std::string users = std::to_string(o.users.size());
    last->add("users", o.moreUsers ? "more than " + users : users);
    if (it->first.first) last->add("kinds", "mixed");
    out.push_back(last);
    // Gives the places back before the set goes away, or the cap would fill up for good.
    m_overflowUsers -= o.users.size();
    it = m_overflow.erase(it);
  }
}

long long RecordFolds::nextDueIn(long long now) const {
  long long next = -1;
  auto consider = [&](const Fold& f) {
    // Such a fold has no line to write, so it sets no due time; it is erased by the first due call
    // after its window.
    if (f.last == nullptr) return;
    const long long due = std::max(0LL, f.since + WINDOW_USEC - now);
    if (next < 0 || due < next) next = due;
  };
  for (const auto& entry : m_folds) consider(entry.second);
  for (const auto& entry : m_overflow) consider(entry.second.fold);
  return next;
}

}  // namespace BasicLog
