// The plain rights functions over the process-wide AuthRights.
#include "auth.h"

#include "AuthRights.h"

// Forwards the four plain functions to one AuthRights, created on first use and never deleted, so
// it stays usable while static objects are destroyed at exit.
AuthRights& app_auth_rights() {
  static AuthRights* const rights = new AuthRights(AuthRights::system_programs());
  return *rights;
}

int32_t app_init_auth(void) { return app_auth_rights().init(); }

int32_t app_acquire_right(void) { return app_auth_rights().acquire(); }

const char* app_auth_string(void) { return app_auth_rights().authString(); }

void app_release_right(void) { app_auth_rights().release(); }
