// What users other than root may put in the log.
#include "UserLogBudget.h"

#include <algorithm>

namespace BasicLog {

void UserLogBudget::Bucket::refill(long long now, double capacity) {
  if (now > at) {
    const long long elapsed = std::min(now - at, HOUR_USEC);
    bytes = std::min(capacity, bytes + capacity * static_cast<double>(elapsed) / static_cast<double>(HOUR_USEC));
  }
  at = now;
}

void UserLogBudget::setBound(long long bound, long long now) {
  m_bound = bound > 0 ? bound : 0;
  m_users.clear();
  m_unknown = User{-1, {}, {}, {}};
  for (Bucket* b : {&m_allOrdinary, &m_allDetail}) *b = Bucket{allCapacity(), now};
  for (Bucket* b : {&m_unknown.ordinary, &m_unknown.detail}) *b = Bucket{userCapacity(), now};
}

UserLogBudget::User* UserLogBudget::user(long long uid, long long now) {
  if (uid < 0) return &m_unknown;
  for (User& u : m_users) {
    if (u.uid == uid) return &u;
  }
  if (m_users.size() >= MAX_USERS) {
    // A user whose budgets are full again and who has nothing to report is
    // the same as one never seen.
    const double full = userCapacity();
    m_users.erase(std::remove_if(m_users.begin(), m_users.end(),
                                 [&](User& u) {
                                   u.ordinary.refill(now, full);
                                   u.detail.refill(now, full);
                                   return u.ordinary.bytes >= full && u.detail.bytes >= full &&
                                          u.lost.unreported == 0;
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

bool UserLogBudget::mayHold(long long uid, bool detail, long long bytes, long long now) {
  if (!enabled() || uid == 0) return true;
  const Buckets b = buckets(uid, detail, now);
  const double need = std::max(static_cast<double>(bytes), SMALLEST_LINE_BYTES);
  return b.mine->bytes >= need && b.all->bytes >= need;
}

bool UserLogBudget::take(long long uid, bool detail, long long bytes, long long now) {
  if (!enabled() || uid == 0) return true;
  const Buckets b = buckets(uid, detail, now);
  const double need = static_cast<double>(bytes);
  if (b.mine->bytes < need || b.all->bytes < need) return false;
  b.mine->bytes -= need;
  b.all->bytes -= need;
  return true;
}

bool UserLogBudget::dropped(long long uid, long long lines, long long now) {
  if (uid == 0 || lines <= 0) return false;
  LogLossTally& lost = user(uid, now)->lost;
  lost.add(lines);
  return lost.dueIn(now, false) == 0;
}

void UserLogBudget::dueReports(std::vector<Report>& out, long long now, bool force) {
  auto collect = [&](User& u) {
    if (u.lost.dueIn(now, force) != 0) return;
    out.push_back(Report{u.uid, u.lost.unreported, u.lost.total});
    u.lost.markReported(now);
  };
  collect(m_unknown);
  for (User& u : m_users) collect(u);
}

long long UserLogBudget::nextReportIn(long long now) const {
  long long next = -1;
  auto consider = [&](const User& u) {
    const long long due = u.lost.dueIn(now, false);
    if (due >= 0 && (next < 0 || due < next)) next = due;
  };
  consider(m_unknown);
  for (const User& u : m_users) consider(u);
  return next;
}

RecordFolds::~RecordFolds() {
  for (auto& f : m_folds) delete f.second.last;
}

bool RecordFolds::pass(long long uid, LogMessage* entry, long long now) {
  const auto key = std::make_pair(uid, std::string(entry->text()));
  if (m_folds.size() >= MAX_FOLDS && m_folds.find(key) == m_folds.end()) return true;
  Fold& f = m_folds[key];
  if (f.repeats == 0 && (f.since == 0 || now - f.since >= WINDOW_USEC)) {
    f.since = now;
    return true;
  }
  delete f.last;
  f.last = entry;
  ++f.repeats;
  return false;
}

void RecordFolds::due(std::vector<LogMessage*>& out, long long now, bool force) {
  for (auto it = m_folds.begin(); it != m_folds.end();) {
    Fold& f = it->second;
    if (!force && now - f.since < WINDOW_USEC) {
      ++it;
      continue;
    }
    if (f.last != nullptr) {
      if (f.last->foldState != nullptr) f.last->foldState(*f.last);
      f.last->add("repeats", std::to_string(f.repeats));
      out.push_back(f.last);
    }
    it = m_folds.erase(it);
  }
}

long long RecordFolds::nextDueIn(long long now) const {
  long long next = -1;
  for (const auto& entry : m_folds) {
    const Fold& f = entry.second;
    if (f.last == nullptr) continue;
    const long long due = std::max(0LL, f.since + WINDOW_USEC - now);
    if (next < 0 || due < next) next = due;
  }
  return next;
}

}  // namespace BasicLog
