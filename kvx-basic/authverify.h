// Administrator tokens and the grant store behind them.
//
// A token is 64 hexadecimal digits (either letter case) standing for 32
// random bytes. The issuer kvx-authgrant draws the bytes after an
// administrator authentication and records one grant per token in the store
// folder "<run dir>authgrants/", where the run dir is KVX_RUN_DIR (read with
// secure_getenv) or "/run/kvx-hip/". A grant file is named by the SHA-256 of
// the 32 bytes (64 lower-case digits), so the store never holds a usable
// token. The store folder belongs to root with mode 0700, each grant file to
// root with mode 0600; anything else counts as unsafe and grants nothing.
//
// A grant file is key=value text, one key a line, each key once:
//   right=<right name>
//   uid=<requesting user ID>
//   pid=<requesting process ID>
//   start=<that process's start time: field 22 of /proc/<pid>/stat>
//   expires=<end of validity, seconds on the boot clock (CLOCK_BOOTTIME)>
//
// validate_auth is the one verifier, used by brenlod and the privileged tool.
// The other functions are the store's building blocks, shared with the
// issuer. Nothing here logs; a token never leaves the caller's memory except
// as its digest.
#pragma once

#include <cstdint>
#include <string>

// The right that protected commands require.
#define KVX_AUTH_RIGHT_NAME "com.korvanenetworks.pellux.general"
// The store folder's name inside the run-time folder.
#define KVX_AUTHGRANT_STORE_NAME "authgrants"

constexpr int kAuthTokenBytes = 32;
constexpr int kAuthTokenDigits = 64;
// How long a grant stays valid after it was issued.
constexpr long long kAuthGrantLifetimeSec = 600;
// A grant file larger than this is not read (unusable).
constexpr int kAuthGrantMaxBytes = 4096;

// Results of validate_auth.
enum AuthCheckResult {
  AUTH_GRANTED = 0,   // a live grant of that right
  AUTH_UNUSABLE = 1,  // no token, a malformed token, or no safe grant for it
  AUTH_REFUSED = 2    // a grant for another right, expired, or whose requester ended
};

// The caller user ID that passes whatever user a grant was issued to.
constexpr long long kAuthCallerRoot = 0;

// Checks a token, presented by the user callerUID, against the grant store
// without any interaction: 0 when its grant holds rightName, was issued to
// callerUID (root, 0, passes for any user), has not expired and its
// requesting process (pid and start time) still runs; 1 for a null token,
// one that is not exactly 64 hexadecimal digits, a missing grant, or a grant
// that is not safely stored (a link, not owned by root, open to group or
// others, in an unsafe store folder, unreadable or malformed); 2 for a grant
// of another right (also a null or empty rightName), a grant of another user
// (also for an unknown, negative callerUID), an expired grant or a requester
// that has ended. brenlod passes the peer's user ID of the connection the
// token came on, the privileged tool the real user ID it started with.
int validate_auth(const char* token, const char* rightName, long long callerUID);

// One grant record.
struct AuthGrant {
  std::string right;
  long long uid = -1;
  long long pid = -1;
  long long startTime = -1;  // clock ticks after boot, as /proc/<pid>/stat gives it
  long long expires = 0;     // seconds on the boot clock
};

// Decodes exactly 64 hexadecimal digits (either case) into 32 bytes. False,
// with out zeroed, for a null text, another length or any other character.
bool authtoken_decode(uint8_t out[kAuthTokenBytes], const char* token);
// The 32 bytes as 64 upper-case digits; out is emptied first.
void authtoken_encode(std::string& out, const uint8_t bytes[kAuthTokenBytes]);
// The grant file name for a token's bytes: their SHA-256 in 64 lower-case
// digits; out is emptied first.
void authgrant_file_name(std::string& out, const uint8_t bytes[kAuthTokenBytes]);
// True for a text that has the form of a grant file name.
bool authgrant_is_file_name(const char* name);

// The run-time folder with a trailing slash (FileUtils::rundir_path:
// KVX_RUN_DIR when set and not empty, else "/run/kvx-hip/").
void authgrant_run_dir(std::string& out);
// Whole seconds of CLOCK_BOOTTIME (monotonic, counts suspend); -1 on failure.
long long authgrant_clock_now();

// The start time of a live process (field 22 of /proc/<pid>/stat). False for
// a pid of 0 or below, a process that does not exist or is a zombie, or an
// unreadable stat line.
bool process_start_time(long long& out, long long pid);
// The real user ID of a live process (/proc/<pid>/status); -1 when unknown.
long long process_real_uid(long long pid);
// True while the grant's requesting process runs with the recorded start time.
bool authgrant_requester_alive(const AuthGrant& grant);

// The grant's file text; out is emptied first.
void authgrant_render(std::string& out, const AuthGrant& grant);
// Reads a grant's file text. False when a key is missing, repeated or
// unknown, a number is malformed or negative, or the right is empty.
bool authgrant_parse(AuthGrant& out, const std::string& text);

// Opens the store folder (close-on-exec) and returns its descriptor, or -1
// when it is missing or unsafe (a link, not a folder, not owned by root, or
// with any group or other permission bit). With create, a missing run-time
// folder is made with mode 0755 and a missing store folder with 0700 first;
// an existing unsafe folder is never changed.
int authgrant_open_store(bool create);
// Reads the grant file name in the store. 0 with out filled; 1 when it is
// missing, a link, not a regular file, not owned by root, open to group or
// others, linked more than once, too large, unreadable or malformed.
int authgrant_read(AuthGrant& out, int storeFD, const std::string& name);
// Writes the grant for a token's bytes atomically (a new 0600 file renamed
// into place, never replacing an existing grant). False on any failure; no
// partial grant is left behind.
bool authgrant_write(int storeFD, const uint8_t bytes[kAuthTokenBytes], const AuthGrant& grant);
// Removes the grant file name; true when removed or already gone.
bool authgrant_remove(int storeFD, const std::string& name);
