// The administrator rights as the core sees them: the four app_ functions.
// Tests give it a fake.
#pragma once

#include <cstdint>
#include <string>

class RightsPort {
 public:
  virtual ~RightsPort();
  // As app_init_auth, app_acquire_right, app_auth_string, app_release_right.
  virtual int32_t init_auth() = 0;
  virtual int32_t acquire_right() = 0;
  virtual std::string auth_string() = 0;
  virtual void release_right() = 0;
};

// The port over the process-wide app_ functions (pkexec and the issuer).
class AppRightsPort : public RightsPort {
 public:
  int32_t init_auth() override;
  int32_t acquire_right() override;
  std::string auth_string() override;
  void release_right() override;
};
