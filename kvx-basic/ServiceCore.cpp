/*
 * Turns a JSON text into a set of connected actors and takes them through one life cycle.
 * ActorConfig::fromJSON checks the syntax, then builds entries; ActorManager wraps each in an
 * ActorRoot, makes all actors, configures them, verifies them and later starts and stops them.
 * Each actor sees its root as its context, and the root forwards lookups to the manager or, once
 * detached, to a substitute that finds nothing. The atomic m_rootCount tells lookups how much of
 * m_roots they may read, so it is set after the list is filled and cleared before it is emptied.
 * Roots are freed together, once all their actors have finished.
 */
#include "ServiceCore.h"

#include <cstdio>
#include <mutex>

#include "BasicLog.h"
#include "ErrorUtils.h"
#include "FileUtils.h"
#include "ProfileUtils.h"
#include "TimeUtils.h"
#include "jsParse.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_BASICLIB)

void SignalReceiver::onSIGCHLD(int, int, int) {}

// A receiver that does not override this is due one fixed period after the lastTick it is given;
// no clock is read and no state is kept.
long long ThreadReceiver::threadNextTick(long long lastTick) { return lastTick + THREAD_TICK_USEC; }

// Leaves the wait set as it is, so by default no descriptor brings a tick forward.
void ThreadReceiver::threadWatch(std::vector<pollfd>&) {}

namespace kxsvc {

namespace {

const char* const MISSING = "<missing>";

// How long a shut-down actor gets to complete before it is left undeleted.
const long long FINISH_WAIT_USEC = 1000000;

// Stands in for a manager that is gone: finds nothing, ignores shutdown.
class InertServices : public ManagerServices {
 public:
  Actor* findByName(const KXSTR&) const override { return nullptr; }
  ActorInterface* findByInterface(const KXSTR&) const override { return nullptr; }
  void findAllByInterface(std::vector<ActorInterface*>& out, const KXSTR&) const override {
    // Cleared just as the manager's own version does, so a caller reusing its vector never reads
    // results of an earlier lookup.
    out.clear();
  }
  void requestShutdown() override {}
};

InertServices& inert_services() {
  // Never destroyed: orphaned actors may use it until the process ends.
  static InertServices* const services = new InertServices();
  return *services;
}

// Roots whose actors may still be touched by a thread. They stay reachable
// here until the process ends.
void keep_orphans(std::vector<ActorRoot*>& roots) {
  // Both statics are allocated once and never freed, so no destructor runs at process exit while a
  // leftover thread still uses an orphan. The mutex covers managers that give up their roots on
  // different threads.
  static std::mutex* const guard = new std::mutex();
  static std::vector<ActorRoot*>* const orphans = new std::vector<ActorRoot*>();
  std::lock_guard<std::mutex> hold(*guard);
  for (ActorRoot* root : roots) {
    if (root == nullptr) continue;
    // The manager behind the root is about to drop it and may soon be gone, so the actor's later
    // lookups must no longer reach it.
    root->detachServices();
    orphans->push_back(root);
  }
  // The caller's list ends up empty, so it cannot delete roots that now belong to the orphan list.
  roots.clear();
}

// True when no thread of the actor can still run: never started, complete
// or failed. Asking drives the actor's completion check.
bool actor_finished(Actor* actor) {
  // A root whose actor could not be made has nothing to wait for.
  if (actor == nullptr) return true;
  // An actor that was never started has no completion to reach. Without this case, giving up after
  // a failed configure would wait out the full time limit.
  if (actor->getState() == AsyncTask::STATE_CREATED) return true;
  return actor->asyncIsComplete();
}

// The condition that waits for actors to end. It keeps a reference to the list, not a copy, so the
// list must outlive the wait and stay unchanged during it.
class AllFinished : public Predicate0 {
 public:
  explicit AllFinished(const std::vector<ActorRoot*>& roots) : m_roots(roots) {}
  bool predicate0() const override {
    // There is no early exit: every evaluation asks every actor, because asking is what moves an
    // actor's completion check forward.
    bool all = true;
    for (ActorRoot* root : m_roots) {
      if (root != nullptr && !actor_finished(root->actor())) all = false;
    }
    return all;
  }

 private:
  const std::vector<ActorRoot*>& m_roots;
};

// ---------------------------------------------------------------------------
// Strict syntax check of an actor file. The tree builders recover from a bad
// token by skipping to the end of its container, which would quietly turn a
// corrupt file into a shorter one; an actor file must be whole. For the same
// reason a plain value under an empty field name (which the tree builder
// drops together with every later field of its object) is accepted only as
// the last field of its object.

class SyntaxCheck : public TokenReceiver {
 public:
  // The text must also end between top-level values: {"a":1 without its closing brace raises no
  // error on the way but leaves one container on the stack. Empty text passes here with a count of
  // 0.
  bool ok() const { return m_ok && m_stack.empty() && m_state == TOP; }
  int topCount() const { return m_topCount; }
  bool allTopObjects() const { return m_allTopObjects; }

  void onError(const char*) override { m_ok = false; }
  void onLeftBracket() override { open('['); }
  void onLeftCurly() override { open('{'); }
  void onRightBracket() override { close('['); }
  void onRightCurly() override { close('{'); }
  void onComma() override {
    // A comma needs an open container and a value before it, so top-level values follow one
    // another without commas. Afterwards the state is the same as just after the opening bracket,
    // so [1,] passes and [1,,2] does not.
    if (m_state != AFTER_VALUE || m_stack.empty()) {
      m_ok = false;
      return;
    }
    m_state = m_stack.back() == '[' ? VALUE_OR_CLOSE : NAME_OR_CLOSE;
  }
  void onColon() override {
    if (m_state != COLON) {
      m_ok = false;
      return;
    }
    m_state = VALUE;
  }
  void onNumber(double) override { scalar(); }
  void onString(const std::string& text) override {
    // Only the state tells a field name from a string value, since both arrive as the same token.
    if (m_state == NAME_OR_CLOSE) {
      fieldName(text.empty());
    } else {
      scalar();
    }
  }
  void onNull() override { scalar(); }
  void onBoolean(bool) override { scalar(); }
  // An unquoted word can only be a field name, as in {a:1}; in the place of a value it fails the
  // check.
  void onName(const std::string& word) override {
    if (m_state == NAME_OR_CLOSE) {
      fieldName(word.empty());
    } else {
      m_ok = false;
    }
  }

 private:
  // What may come next. For {"a":[1]} the states run TOP, NAME_OR_CLOSE, COLON, VALUE,
  // VALUE_OR_CLOSE, then AFTER_VALUE for both the 1 and the closing bracket, and TOP again after
  // the brace.
  enum State { TOP, VALUE, VALUE_OR_CLOSE, NAME_OR_CLOSE, COLON, AFTER_VALUE };

  bool expectsValue() const {
    return m_state == TOP || m_state == VALUE || m_state == VALUE_OR_CLOSE;
  }
  // Called when a value is whole. A container must be popped first, so that it counts as a value
  // of its parent, or as a top-level value when the stack is empty.
  void completed(bool isObject) {
    if (m_stack.empty()) {
      ++m_topCount;
      if (!isObject) m_allTopObjects = false;
      m_state = TOP;
    } else {
      m_state = AFTER_VALUE;
    }
  }
  void fieldName(bool empty) {
    // A field after a dropped one would be lost with it.
    if (m_lostRest.back()) m_ok = false;
    m_emptyName = empty;
    m_state = COLON;
  }
  void scalar() {
    if (!expectsValue()) {
      m_ok = false;
      return;
    }
    // The state is VALUE only right after a colon, so array elements never set the mark.
    // {"":1,"b":2} fails when b arrives, {"b":2,"":1} passes, and so does {"":[1],"b":2}, since
    // the value there is not a plain one.
    if (m_state == VALUE && m_emptyName) m_lostRest.back() = true;
    completed(false);
  }
  void open(char kind) {
    // An opening bracket is refused once kJsonMaxDepth containers are already open, which also
    // bounds the two stacks.
    if (!expectsValue() || m_stack.size() >= static_cast<size_t>(kJsonMaxDepth)) {
      m_ok = false;
      return;
    }
    m_stack.push_back(kind);
    m_lostRest.push_back(false);
    m_state = kind == '[' ? VALUE_OR_CLOSE : NAME_OR_CLOSE;
  }
  void close(char kind) {
    if (m_stack.empty() || m_stack.back() != kind) {
      m_ok = false;
      return;
    }
    // Closing is allowed after a value or where the next element or name could start. {"a"} is
    // refused because the state is still COLON, and {"a":} because it is VALUE.
    bool allowed = m_state == AFTER_VALUE ||
                   (kind == '[' ? m_state == VALUE_OR_CLOSE : m_state == NAME_OR_CLOSE);
    if (!allowed) {
      m_ok = false;
      return;
    }
    m_stack.pop_back();
    m_lostRest.pop_back();
    completed(kind == '{');
  }

  // Once false it never becomes true again, so tokens after a mistake cannot repair the result,
  // whatever state they lead to.
  bool m_ok = true;
  State m_state = TOP;
  std::vector<char> m_stack;
  std::vector<bool> m_lostRest;  // per open container
  bool m_emptyName = false;
  int m_topCount = 0;
  bool m_allTopObjects = true;
};

// ---------------------------------------------------------------------------
// Entries

void number_text(std::string& out, double value) {
  // The first call has no buffer and only measures; the second writes into a text one byte longer,
  // for the closing zero that the last resize removes. The format gives six decimals, so a JSON 5
  // reaches the actor as "5.000000".
  int n = format_double_c(nullptr, 0, "%lf", value);
  if (n <= 0) {
    out.clear();
    return;
  }
  out.assign(static_cast<size_t>(n) + 1, '\0');
  format_double_c(&out[0], out.size(), "%lf", value);
  out.resize(static_cast<size_t>(n));
}

// The text of a scalar property value; false for an array or an object.
bool scalar_text(std::string& out, const jsNode* value) {
  switch (value->type()) {
    // A JSON null is an accepted value: the property is still set, with an empty text.
    case JSTYPE_NULL:
      out.clear();
      return true;
    case JSTYPE_BOOL:
      out = value->as_bool()->value() ? "true" : "false";
      return true;
    case JSTYPE_NUMBER:
      number_text(out, value->as_number()->value());
      return true;
    case JSTYPE_STRING:
      out = value->as_string()->value();
      return true;
    default:
      return false;
  }
}

void reject_property(const ActorConfig& config, const std::string& name) {
  KVX_LOG_WARN("rejecting property value of invalid json type")
      .add("actor", config.name)
      .add("property-name", name);
}

void add_properties(ActorConfig& config, const jsNode* field) {
  // A missing field, or one that is not an object, adds nothing and is not an error.
  if (field == nullptr || !field->is_object()) return;
  const jsObject* props = field->as_object();
  std::string text;
  for (int i = 0; i < props->size(); ++i) {
    const std::string& name = props->name_string_at(i);
    const jsNode* value = props->value_at(i);
    if (name.empty() || value == nullptr) continue;
    if (value->is_array()) {
      const jsArray* items = value->as_array();
      // An array becomes one property per element, all under the same name and in array order:
      // "a":[true,"x"] gives a=true, then a=x. A nested array or object is skipped with a warning
      // while its neighbours are kept.
      for (int k = 0; k < items->size(); ++k) {
        if (scalar_text(text, items->at(k))) {
          config.add_property(name, text);
        } else {
          reject_property(config, name);
        }
      }
    } else if (scalar_text(text, value)) {
      config.add_property(name, text);
    } else {
      reject_property(config, name);
    }
  }
}

void add_references(ActorConfig& config, const jsNode* field) {
  if (field == nullptr || !field->is_object()) return;
  const jsObject* refs = field->as_object();
  for (int i = 0; i < refs->size(); ++i) {
    const std::string& name = refs->name_string_at(i);
    const jsNode* value = refs->value_at(i);
    if (name.empty() || value == nullptr) continue;
    if (value->is_string() && !value->as_string()->value().empty()) {
      config.add_reference(name, value->as_string()->value());
    } else if (value->is_array()) {
      const jsArray* items = value->as_array();
      // Several targets under one name become separate references, handed to the actor in array
      // order. An element that is not a string costs only itself, not the entry.
      for (int k = 0; k < items->size(); ++k) {
        const jsNode* item = items->at(k);
        if (!item->is_string()) {
          KVX_LOG_WARN("rejecting config reference array element, not a string")
              .add("actor", config.name)
              .add("ref_name", name);
        } else if (!item->as_string()->value().empty()) {
          config.add_reference(name, item->as_string()->value());
        }
      }
    } else {
      KVX_LOG_WARN("rejecting config reference name, not a string or array")
          .add("actor", config.name)
          .add("ref_name", name);
    }
  }
}

// The result points into the parsed tree, so it must not be used after the tree is released. A
// field that is not a string counts as missing.
const std::string* string_field(const jsObject* object, const char* key) {
  const jsNode* value = object->cased_value(key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->as_string()->value();
}

// Reads one entry; appends it unless it is a comment or disabled.
bool read_entry(std::vector<ActorConfig*>& out, const jsNode* node) {
  if (node == nullptr || !node->is_object()) return false;
  const jsObject* entry = node->as_object();
  const std::string* name = string_field(entry, "name");
  const std::string* className = string_field(entry, "class");
  // Tested before anything else is required, so a comment entry needs no name and may hold any
  // status.
  if (className != nullptr && *className == "comment") return true;
  const std::string* status = string_field(entry, "status");
  if (status != nullptr) {
    // A disabled entry is also skipped before the required fields are checked, so it may be
    // incomplete. An entry without a status counts as enabled.
    if (*status == "disabled") return true;
    if (*status != "enabled") {
      KVX_LOG_ERROR("error configuring actor, invalid status setting")
          .add("name", name != nullptr ? KXSTR(*name) : KXSTR(MISSING))
          .add("status", *status);
      return false;
    }
  }
  if (name == nullptr || className == nullptr) {
    KVX_LOG_ERROR("cannot create actor config, missing field")
        .add("name", name != nullptr ? KXSTR(*name) : KXSTR(MISSING))
        .add("class", className != nullptr ? KXSTR(*className) : KXSTR(MISSING));
    return false;
  }
  // Made only after the last check that can fail, so no early return has a config to free.
  ActorConfig* config = new ActorConfig(*name, *className);
  add_properties(*config, entry->cased_value("props"));
  add_references(*config, entry->cased_value("refs"));
  // These are appended after the plain lists and replace nothing: a name present in both is given
  // to the actor twice, with the mac_props value second.
  add_properties(*config, entry->cased_value("mac_props"));
  add_references(*config, entry->cased_value("mac_refs"));
  out.push_back(config);
  return true;
}

// Reads every element as an entry, stopping at the first failure.
bool read_entries(std::vector<ActorConfig*>& out, const jsArray* entries) {
  for (int i = 0; i < entries->size(); ++i) {
    if (!read_entry(out, entries->at(i))) return false;
  }
  return true;
}

bool parse_entries(std::vector<ActorConfig*>& out, const KXSTR& text) {
  SyntaxCheck check;
  // More than one top-level value is accepted only as a run of objects: {...} {...} is a list of
  // entries, while [...] {...} is refused.
  if (!js_tokenize(check, text.data(), text.length()) || !check.ok() ||
      (check.topCount() > 1 && !check.allTopObjects())) {
    KVX_LOG_ERROR("could not parse JSON config");
    return false;
  }
  jsNode* root = jsTools::parse(text.data(), text.length());
  if (root != nullptr) {
    bool result;
    if (root->is_object()) {
      // A lone object is one entry, so a file with a single actor needs no array around it.
      result = read_entry(out, root);
    } else if (root->is_array()) {
      result = read_entries(out, root->as_array());
    } else {
      KVX_LOG_ERROR("parsed JSON config, but it was not an array or an object");
      result = false;
    }
    jsNode::release(root);
    return result;
  }
  // Reached when the text did not parse as one value; each top-level object is then read as an
  // entry.
  jsArray* sequence = jsTools::parseSequence(text.data(), text.length());
  if (sequence == nullptr) {
    KVX_LOG_ERROR("could not parse JSON config");
    return false;
  }
  bool result = read_entries(out, sequence);
  jsNode::release(sequence);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interfaces and bases

ManagerServices::~ManagerServices() {}

ActorFactory::~ActorFactory() {}

// The context is kept by reference, so it must outlive the actor; ActorRoot sees to that by
// clearing its actor first.
Actor::Actor(ActorContext& context)
    : AsyncTask(context.getName()), m_magic(MAGIC_LIVE), m_context(context) {}

Actor::~Actor() { m_magic = MAGIC_DEAD; }

void Actor::implAsyncShutdown(ScopedLock&) {}

// Completes at the first check after a shutdown was asked for, and never from another state, so
// merely asking a running actor does not end it. An actor with a thread of its own has to override
// this and wait for the thread.
void Actor::implAsyncCheckComplete(ScopedLock& lock) {
  if (getStateLocked(lock) == STATE_SHUTTING_DOWN) setStateLocked(STATE_COMPLETE, lock);
}

// ---------------------------------------------------------------------------
// ActorConfig

ActorConfig::ActorConfig(const KXSTR& entryName, const KXSTR& entryClass)
    : name(entryName.str()), className(entryClass.str()) {}

// Name and value go in at the same index, and configure relies on the two lists staying in step.
// Repeated names are kept and an empty value is allowed; an empty name adds nothing and gives -1.
int ActorConfig::add_property(const KXSTR& propName, const KXSTR& value) {
  if (propName.is_empty()) return -1;
  propNames.append(propName);
  propValues.append(value);
  return propNames.size() - 1;
}

// Unlike a property, a reference also needs a value, since an empty name could not be looked up.
int ActorConfig::add_reference(const KXSTR& refName, const KXSTR& value) {
  if (refName.is_empty() || value.is_empty()) return -1;
  refNames.append(refName);
  refValues.append(value);
  return refNames.size() - 1;
}

bool ActorConfig::fromJSON(std::vector<ActorConfig*>& out, const KXSTR& text) {
  // A file that fails anywhere contributes nothing, not the entries before
  // the failure.
  size_t before = out.size();
  if (parse_entries(out, text)) return true;
  // Only what this call added is removed: with 2 configs on entry and 3 read before the failure,
  // the last 3 are deleted and the size returns to 2.
  for (size_t i = before; i < out.size(); ++i) delete out[i];
  out.resize(before);
  return false;
}

// ---------------------------------------------------------------------------
// ActorRoot

ActorRoot::ActorRoot(ManagerServices& services, ActorConfig* config)
    : m_services(&services), m_config(config) {}

ActorRoot::~ActorRoot() {
  // The actor goes first: its destructor may still ask this root for its name, which is held in
  // the config.
  m_actor.clear();
  m_config.clear();
}

const std::string& ActorRoot::getName() const {
  static const std::string* const none = new std::string();
  return m_config.get() != nullptr ? m_config->name : *none;
}

const std::string& ActorRoot::getClass() const {
  static const std::string* const none = new std::string();
  return m_config.get() != nullptr ? m_config->className : *none;
}

Actor* ActorRoot::findByName(const KXSTR& name) const {
  // The pointer is loaded atomically on each call, because detachServices may replace it while the
  // actor's thread is still running.
  return m_services.load()->findByName(name);
}

ActorInterface* ActorRoot::findByInterface(const KXSTR& name) const {
  return m_services.load()->findByInterface(name);
}

void ActorRoot::findAllByInterface(std::vector<ActorInterface*>& out, const KXSTR& name) const {
  m_services.load()->findAllByInterface(out, name);
}

void ActorRoot::requestShutdown() { m_services.load()->requestShutdown(); }

bool ActorRoot::shutdownRequested() const { return m_services.load()->shutdownRequested(); }

void ActorRoot::detachServices() { m_services.store(&inert_services()); }

bool ActorRoot::configure() {
  ActorConfig* config = m_config.get();
  Actor* actor = m_actor.get();
  if (config == nullptr || actor == nullptr) return false;
  // Properties are given before references, each in file order, so an actor knows its settings
  // when its first target arrives. The first one not accepted ends the whole configuration.
  for (int i = 0; i < config->propNames.size(); ++i) {
    const std::string& name = config->propNames[i];
    if (actor->configProperty(name.c_str(), config->propValues[i].c_str()) != CONFIG_ACCEPTED) {
      KVX_LOG_ERROR("Actor object rejected a config property")
          .add("actor", getName())
          .add("property-name", name);
      return false;
    }
  }
  for (int i = 0; i < config->refNames.size(); ++i) {
    const std::string& name = config->refNames[i];
    const std::string& item = config->refValues[i];
    // The lookup covers the manager's full list, so a target may stand later in the file, but it
    // may not have been configured itself yet.
    Actor* target = findByName(item);
    if (target == nullptr) {
      KVX_LOG_ERROR("Actor config could not resolve a reference name")
          .add("actor", getName())
          .add("ref-name", name)
          .add("ref-item", item);
      return false;
    }
    if (actor->configReference(name.c_str(), target) != CONFIG_ACCEPTED) {
      KVX_LOG_ERROR("Actor object rejected a config reference")
          .add("actor", getName())
          .add("ref-name", name)
          .add("ref-item", item);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Factories

void MultiActorFactory::addFactory(ActorFactory* factory) {
  if (factory != nullptr) m_factories.push_back(factory);
}

Actor* MultiActorFactory::makeActor(ActorContext& ctx) {
  // Order matters: the first factory that returns an actor wins, so an earlier one hides a later
  // one for the same class.
  for (ActorFactory* factory : m_factories) {
    Actor* actor = factory->makeActor(ctx);
    if (actor != nullptr) return actor;
  }
  return nullptr;
}

void MultiActorFactory::reportClasses(StringVector& out) {
  for (ActorFactory* factory : m_factories) factory->reportClasses(out);
}

// ---------------------------------------------------------------------------
// ActorManager

ActorManager::ActorManager() : AsyncTask("ActorManager"), m_rootCount(0) {
  KVX_LOG_INFO("ActorManager constructed");
}

ActorManager::~ActorManager() {
  KVX_LOG_INFO("ActorManager destroyed");
  // Started actors are asked to stop first, so that a thread still ticking
  // one of them ends before its actor is freed.
  // The wait happens before the manager's mutex is taken, so that an actor
  // thread asking for a shutdown meanwhile is not held up by it.
  size_t count = m_rootCount.load();
  // Only running actors are asked; the others never started or are already on their way down.
  for (size_t i = 0; i < count; ++i) {
    Actor* actor = m_roots[i]->actor();
    if (actor != nullptr && actor->getState() == STATE_RUNNING) actor->asyncShutdown();
  }
  bool finished = waitUntil(AllFinished(m_roots), FINISH_WAIT_USEC);
  ScopedLock hold(taskMutex());
  // If the wait above succeeded, the check here succeeds too. If it timed out, no second full wait
  // is spent and the roots go to the orphan list unless they have finished just now.
  releaseRoots(finished ? FINISH_WAIT_USEC : 0);
}

// Takes over the configs whatever the outcome and leaves the caller's list empty. A failure after
// the roots were made empties m_roots again, so another attempt is possible while the manager has
// not been started.
bool ActorManager::configure(ActorFactory& factory, std::vector<ActorConfig*>& configs) {
  if (!m_roots.empty() || getState() != STATE_CREATED) {
    // Configured once already: the list is not changed again.
    for (ActorConfig* config : configs) delete config;
    configs.clear();
    return false;
  }
  for (ActorConfig* config : configs) {
    if (config != nullptr) m_roots.push_back(new ActorRoot(*this, config));
  }
  configs.clear();
  // Published only once the list is full, as lookups index m_roots up to this count. Until the
  // next loop has run, they can meet roots with a null actor.
  m_rootCount.store(m_roots.size());
  if (m_roots.empty()) return false;

  // Making, configuring and verifying are three separate passes: every actor exists before a
  // reference is resolved, and all of them are configured before verifyConfig is called on the
  // first.
  for (ActorRoot* root : m_roots) {
    root->setActor(factory.makeActor(*root));
    if (root->actor() == nullptr) {
      KVX_LOG_ERROR("failed to construct an Actor object, shutting down now")
          .add("name", root->getName())
          .add("class", root->getClass());
      releaseRoots(FINISH_WAIT_USEC);
      return false;
    }
  }
  for (ActorRoot* root : m_roots) {
    if (!root->configure()) {
      KVX_LOG_ERROR("failed to configure an Actor object, shutting down now")
          .add("actor", root->getName());
      releaseRoots(FINISH_WAIT_USEC);
      return false;
    }
  }
  for (ActorRoot* root : m_roots) {
    if (!root->actor()->verifyConfig()) {
      KVX_LOG_ERROR("an Actor object rejected its configuration, shutting down now")
          .add("actor", root->getName());
      releaseRoots(FINISH_WAIT_USEC);
      return false;
    }
  }
  return true;
}

void ActorManager::releaseRoots(long long waitUsec) {
  // Hide the roots from the lookups before the list changes.
  m_rootCount.store(0);
  std::vector<ActorRoot*> roots;
  // The swap empties m_roots in every case, and the wait below then works on a list that nothing
  // else can reach.
  roots.swap(m_roots);
  if (waitUntil(AllFinished(roots), waitUsec)) {
    for (ActorRoot* root : roots) delete root;
  } else {
    // Some actor may still be touched by its thread: free none of them, since
    // a running actor may call any other.
    keep_orphans(roots);
  }
}

bool ActorManager::implAsyncStartup(ScopedLock&) {
  size_t count = m_rootCount.load();
  for (size_t k = 0; k < count; ++k) {
    Actor* actor = m_roots[k]->actor();
    if (actor != nullptr && actor->asyncStartup()) continue;
    KVX_LOG_ERROR("an Actor failed to start up, shutting down now")
        .add("actor", m_roots[k]->getName());
    // Stops the actors already started, last one first: if index 2 fails, 1 and then 0 are
    // stopped; if index 0 fails, the loop does not run.
    for (size_t j = k; j-- > 0;) {
      Actor* started = m_roots[j]->actor();
      if (started != nullptr) started->asyncShutdown();
    }
    releaseRoots(FINISH_WAIT_USEC);
    return false;
  }
  KVX_LOG_INFO("ActorManager startup complete");
  return true;
}

void ActorManager::implAsyncShutdown(ScopedLock&) {
  // Raised before any actor is told to stop, so it is already set while they wind down.
  m_shutdownRequested.store(true);
  size_t count = m_rootCount.load();
  for (size_t i = 0; i < count; ++i) {
    Actor* actor = m_roots[i]->actor();
    if (actor != nullptr) actor->asyncShutdown();
  }
}

void ActorManager::implAsyncCheckComplete(ScopedLock& lock) {
  // Every actor is asked even after one says no, since the question drives its completion check.
  // If one is unfinished, the state stays as it is and the next check tries again.
  bool all = true;
  size_t count = m_rootCount.load();
  for (size_t i = 0; i < count; ++i) {
    Actor* actor = m_roots[i]->actor();
    if (actor != nullptr && !actor->asyncIsComplete()) all = false;
  }
  if (!all) return;
  KVX_LOG_INFO("ActorManager task is complete");
  setStateLocked(STATE_COMPLETE, lock);
}

Actor* ActorManager::findByName(const KXSTR& name) const {
  if (name.is_empty()) return nullptr;
  size_t count = m_rootCount.load();
  for (size_t i = 0; i < count; ++i) {
    ActorRoot* root = m_roots[i];
    // With duplicate names the first entry wins. The result can be null even for a known name,
    // while the actors are still being made.
    if (root->config() != nullptr && cased_equals(root->getName(), name)) return root->actor();
  }
  return nullptr;
}

ActorInterface* ActorManager::findByInterface(const KXSTR& name) const {
  if (name.is_empty()) return nullptr;
  size_t count = m_rootCount.load();
  for (size_t i = 0; i < count; ++i) {
    Actor* actor = m_roots[i]->actor();
    if (actor == nullptr) continue;
    // Actors are asked in list order and the first that offers the interface is returned, so the
    // order in the file decides between several.
    ActorInterface* found = actor->findInterface(name);
    if (found != nullptr) return found;
  }
  return nullptr;
}

void ActorManager::findAllByInterface(std::vector<ActorInterface*>& out, const KXSTR& name) const {
  // Cleared before the name is tested, so an empty name also leaves an empty result. Each actor
  // adds at most one interface.
  out.clear();
  if (name.is_empty()) return;
  size_t count = m_rootCount.load();
  for (size_t i = 0; i < count; ++i) {
    Actor* actor = m_roots[i]->actor();
    if (actor == nullptr) continue;
    ActorInterface* found = actor->findInterface(name);
    if (found != nullptr) out.push_back(found);
  }
}

// Only begins the shutdown; waiting for its end is left to waitComplete.
void ActorManager::requestShutdown() { asyncShutdown(); }

bool ActorManager::waitComplete(long long timeoutUsec) {
  // A fixed deadline keeps repeated wake-ups from stretching the timeout. Zero or a negative
  // timeout still gets one completion check before false is returned.
  const long long deadline = get_monotonic_time() + (timeoutUsec > 0 ? timeoutUsec : 0);
  for (;;) {
    // The generation is taken first: a change after it ends the wait below.
    const unsigned long long seen = stateGeneration();
    if (asyncIsComplete()) return true;
    const long long left = deadline - get_monotonic_time();
    if (left <= 0) return false;
    waitStateChange(seen, left);
  }
}

void ActorManager::inspect() const {
  // Taking the task mutex needs a non-const manager; the cast serves only that, and the state is
  // then read through the locked getter because the mutex is already held.
  ActorManager* self = const_cast<ActorManager*>(this);
  ScopedLock hold(self->taskMutex());
  std::fprintf(stderr, "ActorManager state: %d\n", static_cast<int>(getStateLocked(hold)));
  size_t count = m_rootCount.load();
  for (size_t i = 0; i < count; ++i) {
    ActorRoot* root = m_roots[i];
    int index = static_cast<int>(i);
    if (root == nullptr) {
      std::fprintf(stderr, "root %d was null\n", index);
    } else if (root->actor() != nullptr) {
      std::fprintf(stderr, "root %d has actor in state %d, name=%s class=%s\n", index,
                   static_cast<int>(root->actor()->getState()), root->getName().c_str(),
                   root->getClass().c_str());
    } else {
      std::fprintf(stderr, "root %d has null actor, name=%s class=%s\n", index,
                   root->getName().c_str(), root->getClass().c_str());
    }
  }
}

int ActorManager::rootCount() const { return static_cast<int>(m_rootCount.load()); }

// ---------------------------------------------------------------------------
// Reading the actor file

bool actors_from_json(std::vector<ActorConfig*>& out, ActorManager&, const KXSTR& fileName) {
  std::string path;
  ProfileUtils::installation_path(path);
  // No separator is added in between, so the installation path has to end with one.
  path += "Resources/";
  path += fileName.str();
  std::vector<char> bytes;
  StatusResult read = FileUtils::readBinaryFile(bytes, path);
  if (read.is_error()) {
    KVX_LOG_ERROR("could not read config file").add("filename", path);
    return false;
  }
  // The text ends at the end of the file or at its first zero byte.
  std::string text(bytes.begin(), bytes.end());
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  // On failure out is left as it was on entry, so the caller has nothing to clean up.
  if (!ActorConfig::fromJSON(out, text)) {
    KVX_LOG_ERROR("could not parse config file").add("filename", path);
    return false;
  }
  return true;
}

}  // namespace kxsvc
