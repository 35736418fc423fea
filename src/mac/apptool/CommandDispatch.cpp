// The command table and the tool's main sequence.
#include "CommandDispatch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HelperLog.h"
#include "ProfileStore.h"
#include "Secrets.h"
#include "StringUtils.h"
#include "ToolCommands.h"
#include "URI.h"
#include "appauth.h"
#include "authverify.h"

namespace {
constexpr const char* R = KVX_AUTH_RIGHT_NAME;
constexpr const char* kNoRight = "";

// In a word holding a URL, the value of every query pair whose name is
// secret becomes "<redacted>" up to the next "&" or "#", whatever bytes it
// holds: a word of the command line may hold blanks and quotes, where the
// library's rule for free text ends a value.
void redact_query_values(std::string& word) {
  const size_t query = word.find('?');
  if (query == std::string::npos) return;
  const size_t end = std::min(word.find('#', query), word.size());
  StringVector pairs;
  URI_Encoding::split_string(pairs, word.substr(query + 1, end - query - 1), '&');
  std::string out = word.substr(0, query + 1);
  for (int i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    std::string name, value, decoded;
    const bool paired = URI_Encoding::divide_string(name, value, pairs[i], '=');
    URI_Encoding::percent_decode(decoded, name);
    out += paired && secret_is_name(decoded) ? name + "=" SECRET_REDACTED : pairs[i];
  }
  word = out + word.substr(end);
}

}  // namespace

// "hardreset" stops the HIP daemon and every application and starts the
// service as root: it needs the right like "start" and "stop".
const CommandDispatch g_Commands[kCommandCount] = {
    {"status", 0, kNoRight, cmdGetDaemonStatus},
    {"read", 0, kNoRight, cmdReadConfig},
    {"readloglevel", 0, kNoRight, cmdReadLogLevel},
    {"hipapp", 0, kNoRight, cmdClientApp},
    {"respawn", 0, kNoRight, cmdRespawn},
    {"start", 0, R, cmdStartDaemon},
    {"stop", 0, R, cmdStopDaemon},
    {"bounce", 0, kNoRight, cmdBounceDaemon},
    {"hardreset", 0, R, cmdHardReset},
    {"profilereset", 4, kNoRight, cmdProfileReset},
    {"newprofile", 4, R, cmdNewProfile},
    {"deleteprofile", 4, R, cmdDeleteProfile},
    {"renameprofile", 5, R, cmdRenameProfile},
    {"selectprofile", 4, R, cmdSelectProfile},
    {"write", 0, R, cmdWriteConfig},
    {"setlog", 4, R, cmdWriteLogLevel},
    {"reset", 0, R, cmdFactoryReset},
    {"nodevice", 0, R, cmdNoDevice},
    {"activate", 0, R, cmdActivate},
    {"uninstall", 4, R, cmdUninstall},
    {"exec_uri", 4, R, cmdExecURI},
};

int CommandDispatch::exec(int argc, const char** argv) const {
  if (!is_protected()) return handler(argc, argv);
  if (argc < 3 || validate_auth(argv[2], right) != 0) return kExitRefused;
  return handler(argc, argv);
}

const CommandDispatch* find_command(int argc, const char** argv) {
  if (argc < 2 || argv[1] == nullptr) return nullptr;
  for (const CommandDispatch& row : g_Commands) {
    if (argc >= row.minArgs && strcmp(argv[1], row.name) == 0) return &row;
  }
  return nullptr;
}

bool names_protected_word(const char* word) {
  if (word == nullptr) return false;
  for (const CommandDispatch& row : g_Commands) {
    if (row.is_protected() && equals_nocase(word, row.name)) return true;
  }
  return false;
}

void incoming_command_text(std::string& out, int argc, const char** argv) {
  out = "vornix(argc=" + std::to_string(argc) + ")";
  const bool masked = argc >= 2 && names_protected_word(argv[1]);
  for (int i = 1; i < argc; ++i) {
    out += ' ';
    if (i == 2 && masked) {
      out += "<auth>";
      continue;
    }
    std::string text = argv[i] != nullptr ? argv[i] : "";
    redact_query_values(text);
    std::string word;
    secret_redact_word(word, text);
    out += word;
  }
}

int tool_main(int argc, const char** argv) {
  // The user a grant must belong to, before anything changes the IDs.
  set_auth_caller_uid(static_cast<long long>(getuid()));
  // The tool waits for the programs it runs: with SIGCHLD ignored, as a
  // caller may leave it, they would be reaped unseen and their results lost.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
  // Whatever umask root ran it with, nothing the tool makes in the store is
  // writable by group or others.
  umask(022);
  select_profile_directory(nullptr);
  if (getuid() != geteuid() && setuid(geteuid()) != 0) {
    emit_log("could not take the effective user ID as the real one:", logarg("uid", getuid()),
             logarg("errno", errno));
  }
  const bool status = argc >= 2 && argv[1] != nullptr && strcmp(argv[1], "status") == 0;
  if (!status) {
    std::string text;
    incoming_command_text(text, argc, argv);
    emit_log("incoming command: ", text);
  }
  const CommandDispatch* row = find_command(argc, argv);
  if (row == nullptr) {
    emit_log("failed to match any command");
    return kExitNoMatch;
  }
  int result = row->exec(argc, argv);
  fflush(stdout);
  if (!status && result != 0) emit_log("returning exit code", std::to_string(result));
  return result;
}
