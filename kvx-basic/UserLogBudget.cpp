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
  m_unknown = User{-1, {}, {}, {}, -1};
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
  m_users.push_back(User{uid, Bucket{userCapacity(), now}, Bucket{userCapacity(), now}, {}, -1});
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

bool UserLogBudget::take(long long uid, bool detail, long long bytes, bool kept, long long now) {
  if (!enabled() || uid == 0) return true;
  const Buckets b = buckets(uid, detail, now);
  User* u = b.user;
  Bucket& mine = *b.mine;
  Bucket& all = *b.all;
  const double need = static_cast<double>(bytes);
  // What is left after a refusal is less than a line: dropped, so that the
  // look before the next line is built says no until a line's worth is back.
  if (all.bytes < need) {
    all.bytes = 0;
    return false;
  }
  if (mine.bytes < need) {
    if (!kept || (u->lastKept >= 0 && now - u->lastKept < KEPT_LINE_GAP_USEC)) {
      mine.bytes = 0;
      return false;
    }
    u->lastKept = now;
    mine.bytes = 0;
  } else {
    mine.bytes -= need;
  }
  all.bytes -= need;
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

}  // namespace BasicLog
