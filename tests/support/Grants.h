// Administrator grants for tests: a grant store opened in a chosen run-time
// folder, and grants planted in it as the issuer writes them. The store
// belongs to root, so the tests that use these run as root.
#pragma once

#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "TestFiles.h"
#include "authverify.h"

namespace testsupport {

// A grant of right for the user uid, requested by the process pid (this
// process by default, which stays alive for the test), valid for lifetime
// seconds from now (a negative lifetime gives an expired grant).
inline AuthGrant grantFor(const char* right, long long uid, long long lifetime = kAuthGrantLifetimeSec,
                          long long pid = getpid()) {
  AuthGrant g;
  g.right = right;
  g.uid = uid;
  g.pid = pid;
  EXPECT_TRUE(process_start_time(g.startTime, pid));
  g.expires = authgrant_clock_now() + lifetime;
  return g;
}

// Writes g into the open store for fresh random bytes and returns their
// token in upper-case digits; nameOut receives the grant file's name.
inline std::string plantGrant(int store, const AuthGrant& g, std::string* nameOut = nullptr) {
  uint8_t bytes[kAuthTokenBytes];
  EXPECT_EQ(ssize_t(sizeof(bytes)), getrandom(bytes, sizeof(bytes), 0));
  EXPECT_TRUE(authgrant_write(store, bytes, g));
  std::string token;
  authtoken_encode(token, bytes);
  if (nameOut != nullptr) authgrant_file_name(*nameOut, bytes);
  return token;
}

// Opens the store of the run-time folder runDir, making both when missing;
// -1 on failure. KVX_RUN_DIR names runDir only while the store is opened.
inline int openGrantStore(const std::string& runDir) {
  const char* before = getenv("KVX_RUN_DIR");
  const std::string saved = before != nullptr ? before : "";
  setenv("KVX_RUN_DIR", runDir.c_str(), 1);
  int store = authgrant_open_store(true);
  if (before != nullptr) {
    setenv("KVX_RUN_DIR", saved.c_str(), 1);
  } else {
    unsetenv("KVX_RUN_DIR");
  }
  return store;
}

// A private run-time folder with its grant store, opened (made) at once;
// KVX_RUN_DIR names the folder while the object lives, since validate_auth
// reads it at every call. The folder goes with everything in it at the end.
class PrivateGrantStore {
 public:
  explicit PrivateGrantStore(const std::string& prefix) : m_dir(prefix) {
    if (!m_dir.valid()) return;
    setenv("KVX_RUN_DIR", m_dir.dir().c_str(), 1);
    m_store = authgrant_open_store(true);
  }
  ~PrivateGrantStore() {
    if (m_store >= 0) close(m_store);
    unsetenv("KVX_RUN_DIR");
  }
  PrivateGrantStore(const PrivateGrantStore&) = delete;
  PrivateGrantStore& operator=(const PrivateGrantStore&) = delete;

  // The store's descriptor, -1 when it could not be opened.
  int fd() const { return m_store; }
  // The run-time folder, without a trailing "/".
  const std::string& runDir() const { return m_dir.dir(); }
  // Closes the descriptor and opens the store again (making it when missing).
  int reopen() {
    if (m_store >= 0) close(m_store);
    m_store = authgrant_open_store(true);
    return m_store;
  }

 private:
  TempDir m_dir;
  int m_store = -1;
};

}  // namespace testsupport
