// A small program assembled from an actor file, the way the daemon and the
// command-line client are: used by the tests of the built-in actors.
//
//   actor_prog <actor file name in the installation's Resources/ folder>
//
// Exit status: 0 after the actors have completed, 1 when they cannot be
// configured or started, 2 for a wrong command line.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "BasicLog.h"
#include "LogEmitters.h"
#include "ServiceActors.h"
#include "ServiceCore.h"
#include "ThreadUtils.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_TEST)

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: actor_prog <actor file>\n");
    return 2;
  }
  kxsvc::MultiActorFactory factory;
  factory.addFactory(&kxsvc::service_actor_factory());
  factory.addFactory(&BasicLog::emitter_factory());

  // Never destroyed: the process ends with _exit.
  kxsvc::ActorManager* manager = new kxsvc::ActorManager();
  std::vector<kxsvc::ActorConfig*> configs;
  kxsvc::actors_from_json(configs, *manager, argv[1]);
  if (!manager->configure(factory, configs)) {
    KVX_LOG_ERROR("abandoning service, could not configure");
    BasicLog::dump_log();
    _exit(1);
  }
  std::vector<kxsvc::ActorInterface*> emitters;
  manager->findAllByInterface(emitters, "log_emitter");
  for (kxsvc::ActorInterface* i : emitters) {
    BasicLog::add_queued_emitter(dynamic_cast<BasicLog::Emitter*>(i));
  }
  set_default_loglevel(KVX_LOGLEVEL_INFO);
  if (!manager->asyncStartup()) {
    KVX_LOG_ERROR("ActorManager startup failed");
    BasicLog::dump_log();
    _exit(1);
  }
  BasicLog::logging_startup();
  while (!manager->asyncIsComplete()) thread_nap(100000);
  KVX_LOG_NOTICE("program complete").add("name", "actor_prog");
  BasicLog::logging_shutdown();
  exit_process(EXIT_PROCESS_NORMAL);
}
