// The handlers of vornix's command words. Each takes the whole argument
// count and vector (argv[1] is the word; a protected word's token is
// argv[2], its own arguments follow) and returns the tool's exit status.
#pragma once

#include <string>

class URI;
struct InvitationRequest;

// Exit statuses of the tool.
constexpr int kExitDone = 0;
constexpr int kExitNoMatch = 1;    // no word matched; "newprofile" without a source
constexpr int kExitFailed = 2;     // the word's operation failed
constexpr int kExitRefused = 5;    // a protected word without an accepted token
// "status": the HIP daemon's state.
constexpr int kExitStatusStale = 10;        // hipvars.txt not refreshed
constexpr int kExitStatusYoung = 15;        // too young to judge
constexpr int kExitStatusUpNoPeers = 16;
constexpr int kExitStatusUpPeers = 17;
constexpr int kExitStatusDownPeers = 18;
constexpr int kExitStatusDownNoPeers = 19;

int cmdGetDaemonStatus(int argc, const char** argv);
int cmdReadConfig(int argc, const char** argv);
int cmdReadLogLevel(int argc, const char** argv);
int cmdClientApp(int argc, const char** argv);
int cmdRespawn(int argc, const char** argv);
int cmdStartDaemon(int argc, const char** argv);
int cmdStopDaemon(int argc, const char** argv);
int cmdBounceDaemon(int argc, const char** argv);
int cmdHardReset(int argc, const char** argv);
int cmdProfileReset(int argc, const char** argv);
int cmdNewProfile(int argc, const char** argv);
int cmdDeleteProfile(int argc, const char** argv);
int cmdRenameProfile(int argc, const char** argv);
int cmdSelectProfile(int argc, const char** argv);
int cmdWriteConfig(int argc, const char** argv);
int cmdWriteLogLevel(int argc, const char** argv);
int cmdFactoryReset(int argc, const char** argv);
int cmdNoDevice(int argc, const char** argv);
int cmdActivate(int argc, const char** argv);
int cmdUninstall(int argc, const char** argv);
int cmdExecURI(int argc, const char** argv);

// Reads the invitation URL text into uri and out as "exec_uri" takes it
// (parse_invitation_url); "" when it is taken, else why it is refused, as
// helper.log says it (never a value of the URL): "not a URL", "not an
// invitation's host or path", "a control byte in the host" (port, code or
// name; a NUL, "%00", anywhere in a value too) or "the port is not a number
// from 1 to 65535". out is empty when the URL is refused.
std::string invitation_url_refusal(InvitationRequest& out, URI& uri, const char* text);

// What became of an invitation.
enum class Activation {
  MATCHED,  // a profile has its server and code: nothing made
  MADE,     // a new profile was made and activated
  FAILED,   // harbix could not run, or brenlod made nothing (logged)
};

// Unless a profile has the same server and invitation code (an empty port
// counting as 8096), runs harbix "profile create" with the caption name (the
// host when empty) as its positional word, "orvex=<host>[:<port>]",
// "invitation=<code>", "activate" and "output=json", and reads its reply:
// brenlod makes, fills and activates the profile. A refusal is logged with
// the reply's status ("none" when the daemon answered with its error reply)
// and its text, the invitation code never in clear.
Activation activate_invitation(const std::string& host, const std::string& port, const std::string& code,
                               const std::string& name);

// activate_invitation as an exit status: 0 matched or made, 2 failed.
int implActivate(const std::string& host, const std::string& port, const std::string& code,
                 const std::string& name);

// harbix's reply to "profile create ... output=json", as vornix judges it.
struct CreateReply {
  bool made = false;           // a reply of the command, with a success status
  std::string status = "none";  // its "status_code" as given, "none" without
  std::string text;            // its "status_text", or the first line of any other reply
};
// Reads harbix's output: one JSON object is the command's reply (a missing
// "status_code" is a success); anything else (the daemon's error reply, no
// reply) made nothing.
void read_create_reply(CreateReply& out, const std::string& reply);

// text as it may be logged: the secrets the library knows (Secrets.h)
// redacted, and every occurrence of the invitation code too.
void redact_invitation(std::string& text, const std::string& code);

// Logs "about to read config, could not get wd" when the working folder
// cannot be told.
void emit_wd();
