// The handlers of vornix's command words. Each takes the whole argument
// count and vector (argv[1] is the word; a protected word's token is
// argv[2], its own arguments follow) and returns the tool's exit status.
#pragma once

#include <string>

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

// Unless a profile has the same server and invitation code (an empty port
// counting as 8096), replaces the tool with harbix "profile create" for them,
// activating the new profile. 0 when a profile matched; 2 when harbix could
// not be executed.
int implActivate(const std::string& host, const std::string& port, const std::string& code,
                 const std::string& name);

// Logs "about to read config, could not get wd" when the working folder
// cannot be told.
void emit_wd();
