// The application's administrator rights as four plain functions over one
// process-wide AuthRights (the issuer run through pkexec). Main thread only.
#pragma once

#include <cstdint>

class AuthRights;

extern "C" {
// 0 when pkexec and the token issuer are executable, else -60008.
int32_t app_init_auth(void);
// Obtains the right (the administrator dialog): 0 with a token for 600 s;
// -60006 dismissed, -60005 refused, -60008 anything else.
int32_t app_acquire_right(void);
// The token (64 upper-case hexadecimal digits), or "" when none is held or
// its 600 s have passed. Overwritten by the next call.
const char* app_auth_string(void);
// Forgets the token and releases its grant in the background.
void app_release_right(void);
}

// The process-wide rights behind the functions (never destroyed).
AuthRights& app_auth_rights();
