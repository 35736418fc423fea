// brenlod, the root control daemon: checks that it runs as root, builds its
// actors from "Resources/brenlod.json", hands the emitters to logging,
// starts the actors and waits until the actor manager has completed (after
// SIGINT or SIGTERM). Every exit is immediate: 0 after a normal end, 1 after
// a start-up failure, with the queued log written out first. Under systemd
// (Type=notify) it reports itself ready once its control socket listens.
//
// "brenlod --redact" is no daemon: it copies standard input to standard
// output with every secret cut out by the daemon's own rules (Secrets.h),
// for the support-bundle script. "brenlod --redact-settings" does the same
// for a settings file read as the daemon reads it (a secret setting loses
// all after its separator, its comment too, whatever quotes it holds;
// ConfigUtils.h). Both exit 0, or 1 when a read or write failed.
#include <malloc.h>
#include <string.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BasicLog.h"
#include "ChildControl.h"
#include "CommandModule.h"
#include "ConfigUtils.h"
#include "ControlDaemon.h"
#include "ErrorUtils.h"
#include "FileUtils.h"
#include "HipControl.h"
#include "HipdHelpers.h"
#include "LogEmitters.h"
#include "ProfileUtils.h"
#include "Secrets.h"
#include "ServiceActors.h"
#include "ServiceCore.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

// How long main waits for the logging output thread after "program complete".
constexpr long long kLoggingStopWaitUsec = 10000000;
constexpr long long kLoggingStopPollUsec = 100000;
// The main thread wakes on the actors' state changes (a shutdown); this is
// only the longest single wait.
constexpr long long kCompletionWaitUsec = 60000000;
// Blocks of this size and more are mapped on their own and handed back to
// the system as soon as they are freed. A fixed value also keeps the C
// library from raising it after the first large free, which would let every
// later long reply stay in the heap for good.
constexpr int kMmapThresholdBytes = 128 * 1024;
// A temporary of the profile store this old is a killed writer's leftover: a
// writer at work renames its own within moments.
constexpr long long kStaleTemporaryAgeSeconds = 2;

// Ends the process at once: no exit handlers, no static destructors, nothing
// flushed. Callers write out the log first.
[[noreturn]] void exit_with_code(int status) { _exit(status); }
[[noreturn]] void exit_init() { exit_with_code(1); }

// Writes out what is queued (no output thread runs yet) and ends with 1.
[[noreturn]] void abandon() {
  BasicLog::dump_log();
  exit_init();
}

// A root daemon takes its configuration only from files that no other user
// can change (FileUtils::requireTrustedFile logs the ERROR). A missing file
// passes: its reader reports that.
bool config_file_is_trusted(const std::string& path) {
  return FileUtils::requireTrustedFile(path).code != FileUtils::TRUST_UNSAFE;
}

// Removes what writers killed in the middle of replacing a file left behind
// (brenlod itself among them): the settings file's temporaries in
// Resources/ and the profile store's.
void remove_leftover_temporaries(const std::string& resources) {
  const int settings = ConfigUtils::removeStaleTemporaries(resources + "brenlod.conf");
  const int store = ProfileUtils::remove_stale_temporaries(kStaleTemporaryAgeSeconds);
  const int removed = (settings > 0 ? settings : 0) + store;
  if (removed > 0) KVX_LOG_INFO("removed temporary files left by interrupted writes").addInt("count", removed);
}

// The log's size bound in force: the first file emitter's, else the default.
long long log_size_bound(kxsvc::ActorManager& manager) {
  std::vector<kxsvc::ActorInterface*> found;
  manager.findAllByInterface(found, "logfile_emitter");
  for (kxsvc::ActorInterface* candidate : found) {
    BasicLog::FileEmitterInterface* logfile = dynamic_cast<BasicLog::FileEmitterInterface*>(candidate);
    if (logfile != nullptr) return logfile->maxBytes();
  }
  return BasicLog::RotatedFileEmitterActor::DEFAULT_MAX_BYTES;
}

// Earlier versions read the log's size bound from "log.max_size" in the
// settings file; a line left there is read no longer, and the first start
// may have removed old files down to the actor file's bound. Says so once
// at each start while the line is there.
void note_old_size_setting(const std::string& settingsPath, long long bound) {
  ConfigUtils::ConfigMap settings;
  if (!ConfigUtils::getConfig(settingsPath, settings, '=')) return;
  const auto old = settings.find("log.max_size");
  if (old == settings.end()) return;
  KVX_LOG_NOTICE("log.max_size in brenlod.conf is no longer read, the log size bound is the max_size of the file emitter in brenlod.json")
      .add("file", settingsPath)
      .add("setting", old->second)
      .addInt("max_size", bound);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--redact") == 0) {
    exit_with_code(secret_redact_stream(STDIN_FILENO, STDOUT_FILENO) ? 0 : 1);
  }
  if (argc == 2 && strcmp(argv[1], "--redact-settings") == 0) {
    exit_with_code(ConfigUtils::redactSettingsStream(STDIN_FILENO, STDOUT_FILENO) ? 0 : 1);
  }
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "brenlod";
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);

  register_status_translator(1, harbixStatusTranslator);
  KVX_LOG_NOTICE("KX Control Daemon starting").add("program", program);

  // Protected commands: a root peer or a valid authorization token.
  HipControl::setAuthMode(AUTHMODE_ROOT_OR_TOKEN);

  if (getuid() != 0 || geteuid() != 0) {
    KVX_LOG_ERROR("service must be run as root")
        .addInt("uid", static_cast<long long>(getuid()))
        .addInt("euid", static_cast<long long>(geteuid()));
    abandon();
  }

  if (chdir("/") != 0) {
    // Not fatal: nothing resolves relative paths.
  }

  // The factories live until the process ends; the process ends with _exit.
  static kxsvc::BasicActorFactory<ServerProcActor> serverFactory("harbix_server");
  kxsvc::MultiActorFactory* factories = new kxsvc::MultiActorFactory();
  factories->addFactory(&serverFactory);
  factories->addFactory(command_module_actor_factory());  // "harbix_CLI"
  // "process_control", "login_watcher" and "application_control".
  factories->addFactory(childcontrol_actor_factory());
  factories->addFactory(&kxsvc::service_actor_factory());
  factories->addFactory(&BasicLog::emitter_factory());
  factories->addFactory(hipd_helpers_actor_factory());
  factories->addFactory(hipd_user_actor_factory());

  std::string resources;
  ProfileUtils::installation_path(resources);
  resources += "Resources/";
  if (!config_file_is_trusted(resources + "brenlod.json") || !config_file_is_trusted(resources + "brenlod.conf")) {
    KVX_LOG_ERROR("abandoning service, could not configure");
    abandon();
  }
  remove_leftover_temporaries(resources);

  kxsvc::ActorManager* manager = new kxsvc::ActorManager();
  std::vector<kxsvc::ActorConfig*> entries;
  kxsvc::actors_from_json(entries, *manager, "brenlod.json");
  if (!manager->configure(*factories, entries)) {
    KVX_LOG_ERROR("abandoning service, could not configure");
    abandon();
  }

  std::vector<kxsvc::ActorInterface*> found;
  manager->findAllByInterface(found, "log_emitter");
  int attached = 0;
  for (kxsvc::ActorInterface* candidate : found) {
    BasicLog::Emitter* emitter = dynamic_cast<BasicLog::Emitter*>(candidate);
    if (emitter == nullptr) {
      KVX_LOG_WARN("an actor incorrectly reported that it provides the log emitter interface");
      continue;
    }
    BasicLog::add_queued_emitter(emitter);
    ++attached;
  }
  if (attached == 0) {
    KVX_LOG_WARN("no log emitter actor was configured");
    abandon();
  }

  set_default_loglevel(KVX_LOGLEVEL_INFO);

  if (!manager->asyncStartup()) {
    KVX_LOG_ERROR("ActorManager startup failed");
    abandon();
  }
  // What users other than root put in the log is held to budgets derived
  // from the log's bound, settled by the file emitter's start-up.
  const long long bound = log_size_bound(*manager);
  BasicLog::set_users_log_bound(bound);
  note_old_size_setting(resources + "brenlod.conf", bound);
  BasicLog::logging_startup();

  // The server's start-up made the control socket listen: clients started
  // after `systemctl start` returns reach the daemon. The variable goes
  // with it, so that the programs started later do not inherit it.
  sd_notify(1, "READY=1");

  while (!manager->waitComplete(kCompletionWaitUsec)) {
  }

  // A stop of kvx-hipd still waiting for its child (the server gave the
  // request's work its time) ends with the program: its record says how.
  std::vector<kxsvc::ActorInterface*> supervisors;
  manager->findAllByInterface(supervisors, "process_control");
  for (kxsvc::ActorInterface* supervisor : supervisors) {
    if (auto* actor = dynamic_cast<ProcessControlActor*>(supervisor)) actor->cutStopShort();
  }

  // The last line of every stop, floods included: the reports of lines
  // dropped and the folded records go out first, and the line itself is
  // written whatever the levels a user set.
  BasicLog::write_out_reports();
  KVX_RECORD_AT(LOG(), KVX_LOGLEVEL_NOTICE, "program complete").addOwn("name", program);
  BasicLog::logging_shutdown();
  const long long start = get_monotonic_time();
  while (!BasicLog::logging_complete() && get_monotonic_time() - start < kLoggingStopWaitUsec) {
    thread_nap(kLoggingStopPollUsec);
  }
  exit_with_code(0);
}
