// Actor core: the actor base class and its configuration contract, the
// interfaces actors offer each other, the entries of an actor file, the
// factories that turn a class name into an actor, and the manager that owns
// every actor of a process and configures, starts and shuts them down.
//
// Lock order: the manager's mutex before any actor's mutex. No mutex is
// recursive, so an actor never calls a task operation of the manager
// (requestShutdown included) from inside its own implAsyncStartup,
// implAsyncShutdown or implAsyncCheckComplete.
//
// Deleting actors: the manager frees actors only once none of them can still
// be touched by a thread. An actor whose work runs on a thread of its own must
// therefore report complete (or failed) only after that thread has stopped
// touching the actor and the actors it calls. When some actor has not
// finished within about 1 s after its shutdown, the manager frees no actor at
// all and leaves them to the end of the process.
#pragma once

#include <poll.h>

#include <atomic>
#include <string>
#include <vector>

#include "BasicLog.h"  // kxsvc::ActorInterface
#include "StringUtils.h"
#include "ThreadUtils.h"
#include "jsCore.h"  // ScopedPtr

namespace kxsvc {
class Actor;
class ActorConfig;
class ActorManager;
}  // namespace kxsvc

// Work on a thread runner's thread. Derive virtually from
// kxsvc::ActorInterface so an actor offering several interfaces converts to
// each without ambiguity.
//
// A runner waits instead of napping: it ticks a target when the target's
// next tick is due (threadNextTick, on the monotonic clock) or when a
// descriptor the target watches is ready (threadWatch). Both are asked on
// the runner's thread before every wait. A target that overrides neither
// keeps the plain cadence: a tick every THREAD_TICK_USEC.
class ThreadReceiver : public virtual kxsvc::ActorInterface {
 public:
  // The plain cadence.
  static constexpr long long THREAD_TICK_USEC = 200000;
  // threadNextTick's answer when only a watched descriptor calls for a tick.
  static constexpr long long THREAD_TICK_NEVER = 0x7fffffffffffffffLL;

  ~ThreadReceiver() override {}
  // Before the first tick; the result is not used.
  virtual bool threadStarted() = 0;
  // After the last tick.
  virtual void threadStopped() = 0;
  // One tick; the result is not used.
  virtual int threadIncrement() = 0;
  // When the next tick is due (monotonic microseconds), given when the last
  // one began (or when the runner started); THREAD_TICK_NEVER for none. A
  // time already past means at once. Default: lastTick + THREAD_TICK_USEC.
  virtual long long threadNextTick(long long lastTick);
  // Appends the descriptors whose readiness calls for a tick (fd and poll
  // events; revents is ignored). Default: none.
  virtual void threadWatch(std::vector<pollfd>& out);
};

// Signals delivered on an ordinary thread by a signal manager.
class SignalReceiver : public virtual kxsvc::ActorInterface {
 public:
  ~SignalReceiver() override {}
  virtual void receiveSignal(int signum, const char* signame) = 0;
  // A reaped child process; the default does nothing.
  virtual void onSIGCHLD(int pid, int exitcode, int signal);
};

namespace kxsvc {

using ::SignalReceiver;
using ::ThreadReceiver;

// Results of configProperty and configReference.
enum ConfigResult {
  CONFIG_ACCEPTED = 1,
  CONFIG_REJECTED = 2,  // known name, unacceptable value or actor
  CONFIG_UNKNOWN = 3    // no property or reference of that name
};

// The manager's lookups, reachable from every actor through its context.
class ManagerServices {
 public:
  virtual ~ManagerServices();
  // The actor of the first entry named name; null for an empty name or none.
  virtual Actor* findByName(const KXSTR& name) const = 0;
  // The first actor's implementation of the interface, in file order.
  virtual ActorInterface* findByInterface(const KXSTR& name) const = 0;
  // Empties out, then appends every actor's implementation, in file order.
  virtual void findAllByInterface(std::vector<ActorInterface*>& out,
                                  const KXSTR& name) const = 0;
  // Shuts the whole program's actors down (see ActorManager).
  virtual void requestShutdown() = 0;
  // True once that shutdown was asked for, before the actors hear of it in
  // turn: what an actor would start now would only outlive the program.
  virtual bool shutdownRequested() const { return false; }
};

// An actor's view of its entry and of the manager.
class ActorContext : public ManagerServices {
 public:
  virtual const std::string& getName() const = 0;
  virtual const std::string& getClass() const = 0;
};

// The base of every actor: an AsyncTask named after its entry, configured by
// text properties and references to other actors, offering named interfaces.
// Every actor class is constructed from nothing but its context.
class Actor : public AsyncTask {
 public:
  static constexpr unsigned MAGIC_LIVE = 0x24689753u;
  static constexpr unsigned MAGIC_DEAD = 0xBADBADu;

  explicit Actor(ActorContext& context);
  ~Actor() override;

  // One property of the entry: a ConfigResult.
  virtual int configProperty(const char* name, const char* value) = 0;
  // One reference of the entry, resolved to another actor: a ConfigResult.
  virtual int configReference(const char* name, Actor* actor) = 0;
  // Called once after every property and reference; false rejects the whole
  // configuration.
  virtual bool verifyConfig() = 0;
  // The named interface (exact comparison), or null when the actor offers
  // none of that name.
  virtual ActorInterface* findInterface(const KXSTR& name) = 0;

  // The named interface converted to T with a run-time type test. On success
  // sets out and returns true; otherwise out becomes null and the result is
  // false. An empty name gives false at once. (A class that overrides
  // findInterface hides this template; call it through an Actor pointer or
  // bring it in with `using kxsvc::Actor::findInterface;`.)
  template <typename T>
  bool findInterface(T*& out, const KXSTR& name) {
    out = nullptr;
    if (name.is_empty()) return false;
    ActorInterface* found = findInterface(name);
    if (found == nullptr) return false;
    out = dynamic_cast<T*>(found);
    return out != nullptr;
  }

  ActorContext& getContext() const { return m_context; }
  unsigned getMagic() const { return m_magic; }

 protected:
  // Defaults: shutdown does nothing; a check turns shutting down into
  // complete and leaves every other state alone.
  void implAsyncShutdown(ScopedLock& lock) override;
  void implAsyncCheckComplete(ScopedLock& lock) override;

 private:
  volatile unsigned m_magic;
  ActorContext& m_context;
};

// One entry of an actor file: name, class, properties and references (each a
// pair of equally long lists; one name may occur several times, every
// occurrence is applied in list order).
class ActorConfig {
 public:
  ActorConfig(const KXSTR& name, const KXSTR& className);

  // Appends copies of both and returns the new position; an empty name adds
  // nothing and gives -1. An empty value is allowed.
  int add_property(const KXSTR& name, const KXSTR& value);
  // As add_property; an empty name or value adds nothing and gives -1.
  int add_reference(const KXSTR& name, const KXSTR& value);

  // Parses an actor file's text and appends its entries (owned by the
  // caller). False when the text is not an actor file or an entry is
  // invalid; out is then left as it was: nothing of a bad file is used.
  static bool fromJSON(std::vector<ActorConfig*>& out, const KXSTR& text);

  std::string name;
  std::string className;
  StringVector propNames;
  StringVector propValues;
  StringVector refNames;
  StringVector refValues;
};

// One entry of the manager and the context of its actor. Owns the entry and
// the actor; destroying it deletes the actor first, then the entry. The
// lookups are passed on to the manager.
class ActorRoot : public ActorContext {
 public:
  // Takes ownership of config.
  ActorRoot(ManagerServices& services, ActorConfig* config);
  ~ActorRoot() override;

  const std::string& getName() const override;
  const std::string& getClass() const override;
  Actor* findByName(const KXSTR& name) const override;
  ActorInterface* findByInterface(const KXSTR& name) const override;
  void findAllByInterface(std::vector<ActorInterface*>& out, const KXSTR& name) const override;
  void requestShutdown() override;
  bool shutdownRequested() const override;

  // Applies the entry's properties, then its references, to the actor;
  // false at the first one not accepted (logged).
  bool configure();

  ActorConfig* config() const { return m_config.get(); }
  Actor* actor() const { return m_actor.get(); }
  // Takes ownership of actor (replacing any held one).
  void setActor(Actor* actor) { m_actor.take(actor); }

  // Points the lookups at an inert stand-in that finds nothing and ignores
  // shutdown requests: for roots that outlive their manager.
  void detachServices();

 private:
  std::atomic<ManagerServices*> m_services;
  ScopedPtr<ActorConfig> m_config;
  ScopedPtr<Actor> m_actor;
};

// Makes actors from class names.
class ActorFactory {
 public:
  virtual ~ActorFactory();
  // A new actor for ctx (owned by the caller), or null when ctx's class is
  // not one of this factory's classes.
  virtual Actor* makeActor(ActorContext& ctx) = 0;
  // Appends the names of the classes this factory makes.
  virtual void reportClasses(StringVector& out) = 0;
};

// Asks several factories in the order they were added; does not own them.
class MultiActorFactory : public ActorFactory {
 public:
  // Appends factory (null is ignored).
  void addFactory(ActorFactory* factory);
  Actor* makeActor(ActorContext& ctx) override;
  void reportClasses(StringVector& out) override;

 private:
  std::vector<ActorFactory*> m_factories;
};

// Makes a T from the context when the entry's class equals className exactly.
template <typename T>
class BasicActorFactory : public ActorFactory {
 public:
  explicit BasicActorFactory(const KXSTR& className) : m_className(className.str()) {}
  Actor* makeActor(ActorContext& ctx) override {
    if (ctx.getClass() != m_className) return nullptr;
    return new T(ctx);
  }
  void reportClasses(StringVector& out) override { out.append(m_className); }

 private:
  std::string m_className;
};

// Owns every actor of a process. Task name "ActorManager".
class ActorManager : public AsyncTask, public ManagerServices {
 public:
  ActorManager();
  ~ActorManager() override;

  // Takes the entries over (configs is left empty), then constructs every
  // actor, configures every actor and verifies every actor, in file order.
  // False (every actor deleted) at the first failure or with no entries.
  bool configure(ActorFactory& factory, std::vector<ActorConfig*>& configs);

  Actor* findByName(const KXSTR& name) const override;
  ActorInterface* findByInterface(const KXSTR& name) const override;
  void findAllByInterface(std::vector<ActorInterface*>& out, const KXSTR& name) const override;
  // The manager's asyncShutdown.
  void requestShutdown() override;
  bool shutdownRequested() const override { return m_shutdownRequested.load(); }
  // Waits at most timeoutUsec, without polling, for asyncIsComplete to turn
  // true; returns it.
  bool waitComplete(long long timeoutUsec);

  // Writes the manager's state and each root to standard error.
  void inspect() const;

  // Number of entries configured (for diagnostics and tests).
  int rootCount() const;

 protected:
  // Starts every actor in file order; on a failure shuts the started ones
  // down in reverse order and deletes every actor.
  bool implAsyncStartup(ScopedLock& lock) override;
  // Shuts every actor down in file order.
  void implAsyncShutdown(ScopedLock& lock) override;
  // Complete once every actor is.
  void implAsyncCheckComplete(ScopedLock& lock) override;

 private:
  // Empties the roots. They are deleted when no actor can still be touched
  // by a thread (waiting up to waitUsec for started actors to complete);
  // otherwise they are left to the end of the process, detached from this
  // manager.
  void releaseRoots(long long waitUsec);

  // Filled once by configure. The lookups read up to m_rootCount without a
  // lock; the count drops to 0 before the list is changed.
  std::vector<ActorRoot*> m_roots;
  std::atomic<size_t> m_rootCount;
  std::atomic<bool> m_shutdownRequested{false};
};

// Reads fileName from the installation's "Resources/" folder and appends its
// entries to out (owned by the caller). False when the file cannot be read
// or is not a valid actor file; nothing is appended then. The manager is not
// used.
bool actors_from_json(std::vector<ActorConfig*>& out, ActorManager& manager,
                      const KXSTR& fileName);

}  // namespace kxsvc
