// Fuzzes the actor-file reader: any text as "Resources/brenlod.json" of a
// temporary installation folder, read with actors_from_json and configured
// (constructed, configured, verified) with the daemon's own actor classes,
// without starting anything.
//
// Properties: every entry has a name list and a value list of equal length
// for its properties and its references, no empty property or reference
// name and no empty reference target; there are never more entries than
// objects in the text. Configuring starts nothing: no thread and no open
// descriptor is left behind. A configuration that succeeds finds every
// entry's actor by its name (an entry may have an empty name, which nothing
// finds).
#include <dirent.h>

#include <string>
#include <vector>

#include "ChildControl.h"
#include "CommandModule.h"
#include "ControlDaemon.h"
#include "FuzzSupport.h"
#include "HipdHelpers.h"
#include "LogEmitters.h"
#include "ServiceActors.h"
#include "ServiceCore.h"

namespace {

kxsvc::MultiActorFactory* g_factories = nullptr;

// The daemon's actor classes, as its start-up registers them.
kxsvc::MultiActorFactory* daemon_factories() {
  static kxsvc::BasicActorFactory<ServerProcActor> serverFactory("harbix_server");
  kxsvc::MultiActorFactory* factories = new kxsvc::MultiActorFactory();
  factories->addFactory(&serverFactory);
  factories->addFactory(command_module_actor_factory());
  factories->addFactory(childcontrol_actor_factory());
  factories->addFactory(&kxsvc::service_actor_factory());
  factories->addFactory(&BasicLog::emitter_factory());
  factories->addFactory(hipd_helpers_actor_factory());
  factories->addFactory(hipd_user_actor_factory());
  return factories;
}

int count_entries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::install_folder();
  fuzzsupport::quiet_logging();
  g_factories = daemon_factories();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(fuzzsupport::write_file(fuzzsupport::install_folder() + "Resources/brenlod.json", text));

  // Actors may hold descriptors of their own (a runner's wake-up event):
  // configuring them starts nothing, and freeing them leaves none behind.
  const int threads = count_entries("/proc/self/task");
  const int descriptors = count_entries("/proc/self/fd");
  kxsvc::ActorManager* manager = new kxsvc::ActorManager();
  std::vector<kxsvc::ActorConfig*> entries;
  kxsvc::actors_from_json(entries, *manager, "brenlod.json");

  // The reader stops at the first zero byte.
  const std::string read = text.substr(0, text.find('\0'));
  size_t objects = 0;
  for (char c : read) objects += c == '{' ? 1 : 0;
  FUZZ_CHECK(entries.size() <= objects);
  std::vector<std::string> names;
  for (const kxsvc::ActorConfig* entry : entries) {
    FUZZ_CHECK(entry != nullptr);
    FUZZ_CHECK(entry->propNames.size() == entry->propValues.size());
    FUZZ_CHECK(entry->refNames.size() == entry->refValues.size());
    for (int i = 0; i < entry->propNames.size(); ++i) FUZZ_CHECK(!entry->propNames[i].empty());
    for (int i = 0; i < entry->refNames.size(); ++i) {
      FUZZ_CHECK(!entry->refNames[i].empty());
      FUZZ_CHECK(!entry->refValues[i].empty());
    }
    FUZZ_CHECK(entry->className != "comment");
    names.push_back(entry->name);
  }

  bool configured = manager->configure(*g_factories, entries);
  FUZZ_CHECK(entries.empty());
  FUZZ_CHECK(count_entries("/proc/self/task") == threads);
  if (configured) {
    // An empty name is allowed, but nothing finds it.
    for (const std::string& name : names) FUZZ_CHECK(name.empty() || manager->findByName(name) != nullptr);
  }
  delete manager;
  fuzzsupport::drain_logging();
  FUZZ_CHECK(count_entries("/proc/self/fd") == descriptors);
  return 0;
}
