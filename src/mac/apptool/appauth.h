// vornix's check of an administrator token: the system's one verifier
// (authverify.h) asked on behalf of the user who started the tool, with the
// tool's own two log lines. The token itself is never logged.
#pragma once

// Records the user the tool acts for: its real user ID at start, before
// anything changes it. Until then the caller counts as unknown (refused).
void set_auth_caller_uid(long long uid);

// 0 granted; 1 unusable token (null, not 64 hexadecimal digits, no safe
// grant), logged as "get_auth initial failure"; 2 refused (another right,
// another user, expired, requester ended), logged as "validate_auth failed,
// code=" and the verifier's answer.
int validate_auth(const char* token, const char* right);
