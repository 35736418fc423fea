// The tool's form of the token check.
#include "appauth.h"

#include <string>

#include "HelperLog.h"
#include "authverify.h"

namespace {
long long g_CallerUID = -1;
}  // namespace

void set_auth_caller_uid(long long uid) { g_CallerUID = uid; }

int validate_auth(const char* token, const char* right) {
  // The three-argument overload decides, so this is no recursion. It gets whatever ID
  // set_auth_caller_uid stored last, so that call has to come before the first check.
  int verdict = validate_auth(token, right, g_CallerUID);
  if (verdict == AUTH_GRANTED) return 0;
  if (verdict == AUTH_UNUSABLE) {
    emit_log("get_auth initial failure");
    return 1;
  }
  emit_log(("validate_auth failed, code=" + std::to_string(verdict)).c_str());
  return 2;
}
