// The application's administrator right on Linux: the issuer kvx-authgrant,
// run as root through pkexec after an administrator's authentication, records
// a grant and prints its token (64 upper-case hexadecimal digits), which
// brenlod and the privileged tool verify. AuthRights holds that token for the
// 600 s the grant lives, and hands it back to the issuer's release mode when
// the user drops the rights.
//
// Not thread-safe: the application uses it from its main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "authverify.h"

// Status values of the rights operations.
constexpr int32_t kAuthStatusSuccess = 0;
// The administrator refused, or authentication failed (pkexec exit 127).
constexpr int32_t kAuthStatusDenied = -60005;
// The user dismissed the dialog (pkexec exit 126).
constexpr int32_t kAuthStatusCanceled = -60006;
// Anything else: programs missing, the issuer failing, a malformed token,
// a call off the main thread.
constexpr int32_t kAuthStatusInternal = -60008;

// How long an obtained right is used.
constexpr long long kAuthRightLifetimeSec = kAuthGrantLifetimeSec;
// A held right is used again (no dialog) while it has at least this long to
// live, so that a command does not reach brenlod with a lapsed grant.
constexpr long long kAuthRightReuseMarginSec = 30;

class AuthRights {
 public:
  // The programs run to obtain and release a right.
  struct Programs {
    std::string pkexec;  // run with the issuer's path and its mode
    std::string issuer;  // kvx-authgrant
  };
  // "/usr/bin/pkexec" and "<installation folder>MacOS/kvx-authgrant".
  static Programs system_programs();

  // clockSeconds gives the time on a clock that never goes back; the boot
  // clock (as the grant store counts) when none is given.
  explicit AuthRights(const Programs& programs, std::function<long long()> clockSeconds = nullptr);
  // Forgets (and wipes) a held token; the grant is left to expire.
  ~AuthRights();
  AuthRights(const AuthRights&) = delete;
  AuthRights& operator=(const AuthRights&) = delete;

  // 0 when pkexec and the issuer are both executable; kAuthStatusInternal
  // otherwise. Called again by acquire after a release or a failure.
  int32_t init();
  // 0 at once, without a dialog, while a held token has more than
  // kAuthRightReuseMarginSec to live (the right is already held; its time is
  // not extended, as its grant's is not). Otherwise runs "pkexec <issuer>
  // issue" (which shows the administrator dialog) and waits for it: 0 with a
  // token valid for kAuthRightLifetimeSec from now; otherwise the status of
  // status_for_exit (a token that is not 64 hexadecimal digits counts as
  // kAuthStatusInternal) and no token.
  int32_t acquire();
  // The token, or an empty text when none is held or its time has passed.
  // Points into this object, valid until the next call of any operation.
  const char* authString();
  // Forgets the token at once and hands it to "pkexec <issuer> release" in
  // the background, so the next protected action asks again.
  void release();

  // What an exit status of the issuer run through pkexec means: 0 success,
  // 126 kAuthStatusCanceled, 127 kAuthStatusDenied, anything else
  // kAuthStatusInternal.
  static int32_t status_for_exit(int exitStatus);

 private:
  void forget();

  Programs m_programs;
  std::function<long long()> m_clock;
  bool m_initialized;
  long long m_expires;  // 0: no valid right
  char m_token[kAuthTokenDigits + 1];
};
