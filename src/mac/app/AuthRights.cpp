// Obtaining and dropping the administrator right through pkexec and the
// token issuer.
#include "AuthRights.h"

#include <string.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "Locking.h"
#include "ProfileUtils.h"
#include "StringUtils.h"

namespace {

// The issuer prints one line; anything longer is not a token.
constexpr size_t kMaxIssuerOutput = 1024;

// pkexec itself exits with these two when the program was not run; otherwise it passes on the
// program's own status.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

bool executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

}  // namespace

// The issuer's name is appended without a separator, so the installation path has to end in "/".
AuthRights::Programs AuthRights::system_programs() {
  Programs p;
  p.pkexec = "/usr/bin/pkexec";
  ProfileUtils::installation_path(p.issuer);
  p.issuer += "MacOS/kvx-authgrant";
  return p;
}

// A zero expiry or an empty token means that no right is held; both start that way.
AuthRights::AuthRights(const Programs& programs, std::function<long long()> clockSeconds)
    : m_programs(programs), m_clock(std::move(clockSeconds)), m_initialized(false), m_expires(0) {
  if (!m_clock) m_clock = [] { return authgrant_clock_now(); };
  memset(m_token, 0, sizeof m_token);
}

AuthRights::~AuthRights() { forget(); }

// Overwrites the token and clears the expiry together, because the readers test both.
void AuthRights::forget() {
  memzero(m_token, sizeof m_token);
  m_expires = 0;
}

int32_t AuthRights::status_for_exit(int exitStatus) {
  if (exitStatus == 0) return kAuthStatusSuccess;
  if (exitStatus == kPkexecDismissed) return kAuthStatusCanceled;
  if (exitStatus == kPkexecNotAuthorized) return kAuthStatusDenied;
  return kAuthStatusInternal;
}

// Checks only that both programs can be executed; it asks the user for nothing.
int32_t AuthRights::init() {
  m_initialized = executable(m_programs.pkexec) && executable(m_programs.issuer);
  return m_initialized ? kAuthStatusSuccess : kAuthStatusInternal;
}

int32_t AuthRights::acquire() {
  if (!m_initialized) {
    int32_t status = init();
    if (status != kAuthStatusSuccess) return status;
  }
  // A token too close to its end is replaced early, so the caller does not receive one about to
  // lapse.
  if (m_expires != 0 && m_token[0] != '\0' && m_clock() + kAuthRightReuseMarginSec < m_expires) {
    return kAuthStatusSuccess;
  }
  // Dropped before asking, so a cancelled or failed request leaves no old token behind.
  forget();
  ChildOutcome outcome;
  if (!run_child(outcome, {m_programs.pkexec, m_programs.issuer, "issue"}, std::string(), kMaxIssuerOutput)) {
    return kAuthStatusInternal;
  }
  int32_t status = status_for_exit(outcome.status);
  if (status == kAuthStatusSuccess) {
    std::string line;
    string_trim(line, outcome.out);
    uint8_t bytes[kAuthTokenBytes];
    // Decoding checks the line, and encoding the bytes again stores the token in the encoder's own
    // form.
    if (authtoken_decode(bytes, line.c_str())) {
      std::string digits;
      authtoken_encode(digits, bytes);
      memcpy(m_token, digits.c_str(), kAuthTokenDigits);
      m_token[kAuthTokenDigits] = '\0';
      // Counted from after the child ended, so time spent in the password dialog does not shorten
      // it.
      m_expires = m_clock() + kAuthRightLifetimeSec;
      memzero(&digits[0], static_cast<int>(digits.size()));
    } else {
      status = kAuthStatusInternal;
    }
    memzero(bytes, sizeof bytes);
    if (!line.empty()) memzero(&line[0], static_cast<int>(line.size()));
  }
  // Wiped whatever the status was, since a failed issuer may have printed something too.
  if (!outcome.out.empty()) memzero(&outcome.out[0], static_cast<int>(outcome.out.size()));
  return status;
}

// Points into this object: forget() blanks the text, so copy it if it must outlast the next
// acquire() or release(). Expiry is exact here, without the margin acquire() uses.
const char* AuthRights::authString() {
  if (m_expires == 0 || m_token[0] == '\0') return "";
  if (m_clock() >= m_expires) {
    forget();
    return "";
  }
  return m_token;
}

void AuthRights::release() {
  if (m_expires != 0 && m_token[0] != '\0') {
    std::string input(m_token);
    input += '\n';
    // The token travels as input, not as an argument, which process listings could show.
    spawn_child_detached({m_programs.pkexec, m_programs.issuer, "release"}, input);
    memzero(&input[0], static_cast<int>(input.size()));
  }
  forget();
  // Makes the next acquire() check the programs again.
  m_initialized = false;
}
