// Actor core: actor-file parsing, the manager's configure / start / shutdown
// life cycle with its log lines, lookups, inspect() and the factories.

#include "ServiceCore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BasicLog.h"
#include "FileUtils.h"

using kxsvc::Actor;
using kxsvc::ActorConfig;
using kxsvc::ActorContext;
using kxsvc::ActorInterface;
using kxsvc::ActorManager;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// ---------------------------------------------------------------------------
// Log capture: every "basiclib" entry of the actor core, as
// "LEVEL text: name=value ...". The task layer's own entries are left out.

class CoreLogCapture : public BasicLog::Emitter {
 public:
  void processMessage(const BasicLog::LogMessage& entry) override {
    // Entries from other log sources are dropped here, before any text is built. A log assertion
    // therefore sees only the "basiclib" ones, whatever else is logged in the meantime.
    if (std::string(entry.source_name) != "basiclib") return;
    std::string text = entry.text();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The same idiom is used for the level names and the journal prefixes below.
    if (text.rfind("AsyncTask", 0) == 0) return;
    std::string line = std::string(loglevel_fullname(entry.level)) + " " + text;
    // The colon appears only when name/value pairs follow. "INFO ActorManager startup complete"
    // has none and stays bare, while a failed start gives "ERROR an Actor failed to start up,
    // shutting down now: actor=d". Expected strings in the tests must follow this form exactly.
    if (entry.names.size() > 0) line += ":";
    for (int i = 0; i < entry.names.size(); ++i) {
      line += " " + entry.names[i] + "=" + entry.values[i];
    }
    // The line is finished in a local variable first, so the lock covers just the append. It is
    // needed because the "threaded" actors run beside the test's own thread.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines.push_back(line);
  }
  // Deliberately empty: the capture builds its own line from the structured entry in
  // processMessage, so the formatted one would only be a duplicate.
  void send_one_line(const kvx_loglevel_impl*, const std::string&, const std::string&) override {}
  const char* emitter_type() const override { return "CoreLogCapture"; }

  // Swapping hands the stored lines to the caller and leaves the store empty in one locked step.
  // Each call therefore returns only what arrived since the previous one, and tests also call it
  // just to throw away earlier lines.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<std::string> out;
    out.swap(m_lines);
    return out;
  }
  // Lines at WARN or above.
  std::vector<std::string> takeProblems() {
    // This goes through take(), so lines of lower levels are removed as well and a later take()
    // won't find them. A test that wants INFO lines must call take() directly.
    std::vector<std::string> out;
    for (const std::string& line : take()) {
      if (line.rfind("WARNING ", 0) == 0 || line.rfind("ERROR ", 0) == 0) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

CoreLogCapture& logs() {
  // The lambda runs on the first call only, so the emitter is registered once however many tests
  // run. The object is never deleted, which keeps the registered pointer valid for entries logged
  // while the process is ending.
  static CoreLogCapture* const capture = [] {
    CoreLogCapture* c = new CoreLogCapture();
    BasicLog::add_early_emitter(c);
    return c;
  }();
  return *capture;
}

// ---------------------------------------------------------------------------
// Journal of what the test actors are asked to do.

std::mutex g_journalMutex;
// Shared by the test actors, their detached threads and the test body, so access goes through the
// functions below, which hold g_journalMutex. The order of the lines is what most life cycle tests
// compare.
std::vector<std::string> g_journal;

void note(const std::string& what) {
  std::lock_guard<std::mutex> hold(g_journalMutex);
  g_journal.push_back(what);
}

std::vector<std::string> journal() {
  // Returning a copy lets the caller walk the lines without the lock while an actor thread may
  // still append.
  std::lock_guard<std::mutex> hold(g_journalMutex);
  return g_journal;
}

// Journal lines that start with prefix.
std::vector<std::string> journal(const std::string& prefix) {
  std::vector<std::string> out;
  // Works on the copy from journal(), so the mutex is not held while filtering and the original
  // order is kept. Callers pass the colon too, as in "shutdown:", to match the whole event word.
  for (const std::string& line : journal()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

void clearJournal() {
  std::lock_guard<std::mutex> hold(g_journalMutex);
  g_journal.clear();
}

// Two interfaces, so that an actor offering both must convert to each.
class AlphaIface : public virtual ActorInterface {
 public:
  virtual const char* alpha() = 0;
};
class BetaIface : public virtual ActorInterface {
 public:
  virtual const char* beta() = 0;
};

// Releases the "threaded" actors' threads once set; the "stuck" actors never
// complete.
std::atomic<int> g_threadExtraMs{0};

// A test actor; its behaviour follows its class:
//   "rec"       accepts properties and references, except the names "bad"
//               (rejected, 2) and "unknown" (3);
//   "failstart" fails its start;
//   "noverify"  rejects its configuration in verifyConfig;
//   "threaded"  runs a detached thread that completes the task itself, some
//               time after the shutdown began;
//   "stuck"     never completes after its shutdown.
// It offers "alpha" and "beta" (both itself) and "ThreadReceiver".
class TestActor : public Actor, public AlphaIface, public BetaIface, public ThreadReceiver {
 public:
  // The class text is copied because it steers the behaviour in several methods. The name is not
  // copied but asked of the context each time.
  explicit TestActor(ActorContext& ctx) : Actor(ctx), m_class(ctx.getClass()) {
    note("new:" + ctx.getName());
  }
  // Reads the name through the context, so the context has to outlive the actor. Tests that build
  // an actor on the stack declare the context first, since locals are destroyed in reverse order.
  ~TestActor() override { note("destroy:" + getContext().getName()); }

  int configProperty(const char* name, const char* value) override {
    // The call is noted before it is answered, so a refused property shows up as well:
    // "prop:a:unknown=2" is in the journal although the answer is CONFIG_UNKNOWN.
    note("prop:" + getContext().getName() + ":" + name + "=" + value);
    return answer(name);
  }
  int configReference(const char* name, Actor* actor) override {
    // The referenced actor is used without a check, so it must not be null. Its name is read from
    // its own context, which shows which actor the configured name was resolved to, as in
    // "ref:a:next->b".
    note("ref:" + getContext().getName() + ":" + name + "->" + actor->getContext().getName());
    return answer(name);
  }
  bool verifyConfig() override {
    // Noted before the verdict, so the actor that refuses is the last one in the journal: with
    // "noverify" as the second of three, the lines are "verify:a" and "verify:b".
    note("verify:" + getContext().getName());
    return m_class != "noverify";
  }
  ActorInterface* findInterface(const KXSTR& name) override {
    // Names are compared exactly, so "Alpha" and the empty name both fall through to the null
    // result. The casts choose which base the object is offered through. ActorInterface is a
    // virtual base of AlphaIface and BetaIface, so getting back from it to either one takes a
    // run-time conversion, not a static_cast.
    std::string n = name.str();
    if (n == "alpha") return static_cast<AlphaIface*>(this);
    if (n == "beta") return static_cast<BetaIface*>(this);
    if (n == "ThreadReceiver") return static_cast<ThreadReceiver*>(this);
    return nullptr;
  }
  using Actor::findInterface;

  const char* alpha() override { return "alpha"; }
  const char* beta() override { return "beta"; }
  // Constant answers that make the class concrete. No assertion in these tests depends on them;
  // "ThreadReceiver" is offered just to have an interface beside the two local ones.
  bool threadStarted() override { return true; }
  void threadStopped() override {}
  int threadIncrement() override { return 0; }

 protected:
  bool implAsyncStartup(ScopedLock&) override {
    // Noted before the outcome is known, so an actor that fails its start still has a "start:"
    // line. The rollback tests rely on this to show how far start-up got.
    note("start:" + getContext().getName());
    if (m_class == "failstart") return false;
    if (m_class == "threaded") {
      // Nobody joins this thread, and it uses the actor through this. The actor must therefore
      // stay alive until the thread has set STATE_COMPLETE, which is what the destruction and
      // rollback tests check of the manager. An actor that was never started has no such thread.
      std::thread(&TestActor::threadLoop, this).detach();
    }
    return true;
  }
  // Only records the request. Completion comes later, from implAsyncCheckComplete or from the
  // actor's own thread.
  void implAsyncShutdown(ScopedLock&) override { note("shutdown:" + getContext().getName()); }
  void implAsyncCheckComplete(ScopedLock& lock) override {
    // Leaving out the base call means a completion check never changes the state of these two
    // classes. A "threaded" actor then becomes complete only through threadLoop, and a "stuck" one
    // stays in STATE_SHUTTING_DOWN. The other classes get the default, which completes at the
    // first check after a shutdown.
    if (m_class == "threaded" || m_class == "stuck") return;
    Actor::implAsyncCheckComplete(lock);
  }

 private:
  static int answer(const char* name) {
    // The answer depends on the name alone, never on the value or the referenced actor, and is the
    // same for properties and references. A test provokes a refusal simply by naming a field "bad"
    // or "unknown".
    std::string n = name;
    if (n == "bad") return kxsvc::CONFIG_REJECTED;
    if (n == "unknown") return kxsvc::CONFIG_UNKNOWN;
    return kxsvc::CONFIG_ACCEPTED;
  }

  // Runs until the shutdown began, lingers a little, then completes the
  // task; touches nothing of the actor afterwards.
  void threadLoop() {
    for (;;) {
      // The sleep comes before the lock is taken, and the lock ends with each round. The mutex is
      // thus free during the waits, and whoever shuts the actor down can change the state. The
      // change is noticed after about 10 ms at the latest, plus scheduling delay.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ScopedLock hold(taskMutex());
      if (getStateLocked(hold) != STATE_RUNNING) break;
    }
    // The delay is read at this moment, so a test has to store it before it requests the shutdown.
    // It widens the window in which the actor is shutting down but not complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_threadExtraMs.load()));
    // This has to come before the state change. Once the task is complete its owner may delete the
    // actor, and the context must not be asked through it any more. It also guarantees that
    // "thread-exit:t" stands before "destroy:t" in the journal.
    note("thread-exit:" + getContext().getName());
    ScopedLock hold(taskMutex());
    setStateLocked(STATE_COMPLETE, hold);
  }

  std::string m_class;
};

class TestFactory : public kxsvc::ActorFactory {
 public:
  Actor* makeActor(ActorContext& ctx) override {
    // An unlisted class gives null, which the "unknown class" case uses with "nosuch". The same
    // five names are repeated in reportClasses, so a new class has to be added in both places. The
    // caller owns the returned actor.
    for (const char* c : {"rec", "failstart", "noverify", "threaded", "stuck"}) {
      if (ctx.getClass() == c) return new TestActor(ctx);
    }
    return nullptr;
  }
  void reportClasses(StringVector& out) override {
    for (const char* c : {"rec", "failstart", "noverify", "threaded", "stuck"}) out.append(c);
  }
};

// A stand-alone context for actors made outside a manager.
class FakeContext : public ActorContext {
 public:
  // Takes copies of both texts, so temporaries and literals may be passed. The lookups of this
  // context find nothing, which lets an actor be tested with no manager behind it.
  FakeContext(const std::string& name, const std::string& cls) : m_name(name), m_class(cls) {}
  const std::string& getName() const override { return m_name; }
  const std::string& getClass() const override { return m_class; }
  Actor* findByName(const KXSTR&) const override { return nullptr; }
  ActorInterface* findByInterface(const KXSTR&) const override { return nullptr; }
  void findAllByInterface(std::vector<ActorInterface*>& out, const KXSTR&) const override {
    // Clearing keeps the rule that the result replaces what the caller had in the vector, even
    // when nothing is found. The manager's own lookup is tested for the same rule.
    out.clear();
  }
  void requestShutdown() override {}

 private:
  std::string m_name;
  std::string m_class;
};

void freeAll(std::vector<ActorConfig*>& list) {
  // Emptying the list after deleting leaves no dangling pointers in the caller's vector, so a
  // second call would do nothing. Needed only for lists that were not handed to configure, because
  // configure empties the list itself.
  for (ActorConfig* c : list) delete c;
  list.clear();
}

// An entry as "name/class props=[n=v,...] refs=[n=v,...]".
std::string describe(const ActorConfig& c) {
  std::string out = c.name + "/" + c.className + " props=[";
  // Names and values are parallel lists joined by index, so a name given twice appears twice:
  // "list":["a",1] becomes "list=a,list=1.000000". The comma goes before each item except the
  // first, and an empty list leaves "props=[]".
  for (int i = 0; i < c.propNames.size(); ++i) {
    out += (i > 0 ? "," : "") + c.propNames[i] + "=" + c.propValues[i];
  }
  out += "] refs=[";
  for (int i = 0; i < c.refNames.size(); ++i) {
    out += (i > 0 ? "," : "") + c.refNames[i] + "=" + c.refValues[i];
  }
  return out + "]";
}

std::vector<std::string> describeAll(const std::vector<ActorConfig*>& list) {
  std::vector<std::string> out;
  // Entries are only read here; ownership stays with the list passed in.
  for (const ActorConfig* c : list) out.push_back(describe(*c));
  return out;
}

class ServiceCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines left from the previous test, including those logged while its manager was destroyed,
    // are dropped here. The call also makes sure the emitter is registered before the test body
    // creates a manager.
    logs().take();
    clearJournal();
    g_threadExtraMs.store(0);
  }

  // Parses text into fresh entries; fails the test when parsing fails.
  std::vector<ActorConfig*> entries(const std::string& text) {
    std::vector<ActorConfig*> out;
    // A non-fatal check, because GoogleTest's fatal assertions return without a value and can't be
    // used in a function that returns one. The caller owns the entries and normally passes them on
    // to configure.
    EXPECT_TRUE(ActorConfig::fromJSON(out, text)) << text;
    return out;
  }

  // A manager configured from text (false when configure failed).
  bool configure(ActorManager& manager, const std::string& text) {
    std::vector<ActorConfig*> list = entries(text);
    // The factory is destroyed when this helper returns, while the manager lives on in the test.
    // Tests using the helper thus rely on the factory being needed only during configure.
    TestFactory factory;
    bool ok = manager.configure(factory, list);
    // The list must come back empty whether configure succeeded or not: the manager takes over the
    // entries in both cases, and the caller has nothing to free.
    EXPECT_THAT(list, IsEmpty());
    return ok;
  }
};

// ---------------------------------------------------------------------------
// The actor file

struct ParseCase {
  const char* what;
  const char* text;
  // True does not mean that no problems are logged: a value of an unusable type is dropped with a
  // warning, and the entry is still accepted.
  bool ok;
  // Expected new entries in the form given by describe(), in file order. Rows with ok set to false
  // expect none, even where a valid entry comes before the faulty one.
  std::vector<std::string> entries;
  // Expected WARNING and ERROR lines, compared in the order logged.
  std::vector<std::string> problems;
};

TEST_F(ServiceCoreTest, ActorFileParsing) {
  // Values end up as text. Numbers get six decimals, so 5 becomes "5.000000"; null becomes an
  // empty value; an array gives one property for each usable element. In
  // "nested":["b",[1],{"c":1},"d"] the inner array and the inner object each cost one warning,
  // while b and d are kept. An empty array adds nothing and logs nothing. References are stricter:
  // only non-empty strings count, and in an array the empty string is passed over without a
  // warning but the number 3 is not.
  const std::vector<ParseCase> cases = {
      {"one object", R"({"name":"a","class":"rec"})", true, {"a/rec props=[] refs=[]"}, {}},
      {"array keeps order",
       R"([{"name":"a","class":"x"},{"name":"b","class":"y"}])",
       true,
       {"a/x props=[] refs=[]", "b/y props=[] refs=[]"},
       {}},
      {"objects one after another",
       R"({"name":"a","class":"x"}
          {"name":"b","class":"y"})",
       true,
       {"a/x props=[] refs=[]", "b/y props=[] refs=[]"},
       {}},
      {"lenient syntax: bare names and trailing commas",
       R"([{name:"a", class:"x", props:{p:1,},},])",
       true,
       {"a/x props=[p=1.000000] refs=[]"},
       {}},
      {"empty array", "[]", true, {}, {}},
      {"comment without name is skipped silently",
       R"([{"class":"comment","status":"bogus","text":"hi"},{"name":"a","class":"x"}])",
       true,
       {"a/x props=[] refs=[]"},
       {}},
      {"disabled entry is skipped",
       R"([{"name":"a","class":"x","status":"disabled"},{"name":"b","class":"y","status":"enabled"}])",
       true,
       {"b/y props=[] refs=[]"},
       {}},
      {"status that is not a string is ignored",
       R"({"name":"a","class":"x","status":false})",
       true,
       {"a/x props=[] refs=[]"},
       {}},
      {"empty name and class texts are not missing", R"({"name":"","class":""})", true,
       {"/ props=[] refs=[]"}, {}},
      {"property value kinds",
       R"({"name":"a","class":"x","props":{"port":5,"on":true,"off":false,"none":null,
           "s":"text","neg":-2.5,"big":1e20,"list":["a",1],"obj":{},"nested":["b",[1],{"c":1},"d"],
           "empty":[]}})",
       true,
       {"a/x props=[port=5.000000,on=true,off=false,none=,s=text,neg=-2.500000,"
        "big=100000000000000000000.000000,list=a,list=1.000000,nested=b,nested=d] refs=[]"},
       {"WARNING rejecting property value of invalid json type: actor=a property-name=obj",
        "WARNING rejecting property value of invalid json type: actor=a property-name=nested",
        "WARNING rejecting property value of invalid json type: actor=a property-name=nested"}},
      {"reference value kinds",
       R"({"name":"a","class":"x","refs":{"target":["p","q"],"one":"r","blank":"",
           "num":5,"mixed":["s",3,"","t"],"obj":{"k":"v"}}})",
       true,
       {"a/x props=[] refs=[target=p,target=q,one=r,mixed=s,mixed=t]"},
       {"WARNING rejecting config reference name, not a string or array: actor=a ref_name=blank",
        "WARNING rejecting config reference name, not a string or array: actor=a ref_name=num",
        "WARNING rejecting config reference array element, not a string: actor=a ref_name=mixed",
        "WARNING rejecting config reference name, not a string or array: actor=a ref_name=obj"}},
      {"mac_ lists come after the plain ones; repeated names kept",
       R"({"name":"a","class":"x","mac_props":{"m":"2"},"props":{"p":"1","m":"0"},
           "mac_refs":{"r":"y"},"refs":{"r":"z"}})",
       true,
       {"a/x props=[p=1,m=0,m=2] refs=[r=z,r=y]"},
       {}},
      {"props and refs of another type are ignored",
       R"({"name":"a","class":"x","props":"p=1","refs":["b"]})",
       true,
       {"a/x props=[] refs=[]"},
       {}},
      {"keys are case-sensitive",
       R"({"Name":"a","name":"b","class":"x","Props":{"p":"1"}})",
       true,
       {"b/x props=[] refs=[]"},
       {}},
      {"blank text gives no entries", "  \n ", true, {}, {}},
      {"field with an empty name is dropped",
       R"({"name":"a","class":"x","props":{"":{"k":1},"p":"1","":2},"refs":{"r":"b","":"c"}})",
       true,
       {"a/x props=[p=1] refs=[r=b]"},
       {}},

      {"invalid status fails the whole file",
       R"([{"name":"a","class":"x"},{"name":"b","class":"y","status":"Disabled"}])",
       false,
       {},
       {"ERROR error configuring actor, invalid status setting: name=b status=Disabled"}},
      {"invalid status of an entry without name",
       R"({"class":"y","status":"on"})",
       false,
       {},
       {"ERROR error configuring actor, invalid status setting: name=<missing> status=on"}},
      {"missing name fails the whole file",
       R"({"name":"a","class":"x"} {"class":"y"})",
       false,
       {},
       {"ERROR cannot create actor config, missing field: name=<missing> class=y"}},
      {"name of another type counts as missing",
       R"([{"name":7,"class":"x"}])",
       false,
       {},
       {"ERROR cannot create actor config, missing field: name=<missing> class=x"}},
      {"missing class", R"({"name":"a"})", false, {},
       {"ERROR cannot create actor config, missing field: name=a class=<missing>"}},
      {"array element that is not an object", R"([{"name":"a","class":"x"}, 5])", false, {}, {}},
      {"top level that is neither array nor object", "42", false, {},
       {"ERROR parsed JSON config, but it was not an array or an object"}},
      {"empty text", "", false, {}, {"ERROR could not parse JSON config"}},
      {"truncated array", R"([{"name":"a","class":"x"},{"name":"b","class":)", false, {},
       {"ERROR could not parse JSON config"}},
      {"truncated sequence", R"({"name":"a","class":"x"} {"name":"b","cl)", false, {},
       {"ERROR could not parse JSON config"}},
      {"unclosed last object", R"({"name":"a","class":"x"} {"name":"b","class":"y")", false, {},
       {"ERROR could not parse JSON config"}},
      {"corrupt byte inside an entry",
       R"({"name":"a","class":"x","props":{"p":#,"q":"1"}})", false, {},
       {"ERROR could not parse JSON config"}},
      {"corrupt byte between objects",
       R"({"name":"a","class":"x"} @ {"name":"b","class":"y"})", false, {},
       {"ERROR could not parse JSON config"}},
      {"sequence holding a non-object", R"({"name":"a","class":"x"} 5)", false, {},
       {"ERROR could not parse JSON config"}},
      {"missing comma", R"([{"name":"a","class":"x"} {"name":"b","class":"y"}])", false, {},
       {"ERROR could not parse JSON config"}},
      {"fields after an unnamed plain value would be lost",
       R"({"props":{"":2,"p":"1"},"name":"a","class":"x","status":"disabled"})", false, {},
       {"ERROR could not parse JSON config"}},
      {"stray closing bracket", R"({"name":"a","class":"x"}])", false, {},
       {"ERROR could not parse JSON config"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps lines of the previous row out of this row's comparison, even if that row failed.
    logs().take();
    // A failing file must leave entries already in the list alone.
    std::vector<ActorConfig*> out;
    out.push_back(new ActorConfig("earlier", "rec"));
    EXPECT_EQ(ActorConfig::fromJSON(out, std::string(c.text)), c.ok);
    // Fatal on purpose: the next lines use the first element, which would be undefined on an empty
    // vector.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(describe(*out[0]), "earlier/rec props=[] refs=[]");
    // Skips the entry put in beforehand, so only what the parser added is compared. The pointers
    // are borrowed; freeAll(out) below frees each entry once.
    std::vector<ActorConfig*> added(out.begin() + 1, out.end());
    EXPECT_THAT(describeAll(added), ElementsAreArray(c.entries));
    EXPECT_THAT(logs().takeProblems(), ElementsAreArray(c.problems));
    freeAll(out);
  }
}

TEST_F(ServiceCoreTest, ActorConfigAdders) {
  ActorConfig c("a", "rec");
  // An accepted item returns its index and a refused one returns -1. Properties and references are
  // counted apart, so the first reference gets 0 although two properties exist.
  EXPECT_EQ(c.add_property("p", "1"), 0);
  EXPECT_EQ(c.add_property("p", ""), 1);  // empty value allowed, name repeatable
  EXPECT_EQ(c.add_property("", "x"), -1);
  EXPECT_EQ(c.add_reference("r", "b"), 0);
  EXPECT_EQ(c.add_reference("r", ""), -1);
  EXPECT_EQ(c.add_reference("", "b"), -1);
  // The index is 1, not 3: the two refused references above left no gap in the list.
  EXPECT_EQ(c.add_reference("s", "c"), 1);
  EXPECT_EQ(describe(c), "a/rec props=[p=1,p=] refs=[r=b,s=c]");
}

// actors_from_json reads from the installation's Resources folder.
class ActorFileTest : public ServiceCoreTest {
 protected:
  void SetUp() override {
    ServiceCoreTest::SetUp();
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal. The finished name is then copied to m_dir.
    char tmpl[] = "/tmp/kvx-servicecore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    ASSERT_EQ(mkdir((m_dir + "/Resources").c_str(), 0755), 0);
    const char* old = getenv("KVX_INSTALL_DIR");
    // An unset variable and an empty one are different, so the flag is kept beside the value to
    // let TearDown restore either. The text is copied because the pointer from getenv may become
    // invalid with the setenv below.
    m_hadOld = old != nullptr;
    if (m_hadOld) m_old = old;
    // Changes the environment of the whole process, so it has to be undone in TearDown or later
    // tests would look in a deleted folder. The value ends with a slash.
    setenv("KVX_INSTALL_DIR", (m_dir + "/").c_str(), 1);
  }
  void TearDown() override {
    if (m_hadOld) {
      setenv("KVX_INSTALL_DIR", m_old.c_str(), 1);
    } else {
      unsetenv("KVX_INSTALL_DIR");
    }
    std::string cmd = "rm -rf '" + m_dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void write(const std::string& name, const std::string& bytes) {
    // Binary mode and an explicit length write the bytes exactly as given, including a zero byte.
    // The stream is closed when the function returns, so the content is on file before the test
    // reads it.
    std::ofstream f(m_dir + "/Resources/" + name, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string path(const std::string& name) { return m_dir + "/Resources/" + name; }

  std::string m_dir;
  std::string m_old;
  bool m_hadOld = false;
};

TEST_F(ActorFileTest, ReadsTheFileUpToAZeroByte) {
  // The zero is added as a single char, because a literal with an embedded zero would be cut off
  // there when turned into a string. The text after it is not valid JSON, so parsing can succeed
  // only if reading stops at the zero.
  write("ok.json", std::string(R"([{"name":"a","class":"rec"}])") + '\0' + "garbage");
  ActorManager manager;
  std::vector<ActorConfig*> out;
  EXPECT_TRUE(kxsvc::actors_from_json(out, manager, "ok.json"));
  EXPECT_THAT(describeAll(out), ElementsAre("a/rec props=[] refs=[]"));
  EXPECT_THAT(logs().takeProblems(), IsEmpty());
  // These entries never reach configure, so the test has to free them.
  freeAll(out);
}

TEST_F(ActorFileTest, FailuresLogTheirLinesAndAddNothing) {
  struct Case {
    const char* file;
    const char* bytes;  // null: no such file
    // The "@" stands for the folder of the file, whose name is known only at run time; the loop
    // below fills it in.
    std::vector<std::string> problems;
  };
  // A file that can't be read gives one line. A file that is read but not accepted gives two:
  // first the parser's own reason, then the line naming the file. "bad.json" also shows that the
  // valid entry a is not handed out when b is faulty.
  const std::vector<Case> cases = {
      {"missing.json", nullptr, {"ERROR could not read config file: filename=@missing.json"}},
      {"empty.json", "",
       {"ERROR could not parse JSON config",
        "ERROR could not parse config file: filename=@empty.json"}},
      {"cut.json", R"([{"name":"a","class":"rec"},{"name":"b",)",
       {"ERROR could not parse JSON config",
        "ERROR could not parse config file: filename=@cut.json"}},
      {"bad.json", R"([{"name":"a","class":"rec"},{"name":"b","class":"rec","status":"no"}])",
       {"ERROR error configuring actor, invalid status setting: name=b status=no",
        "ERROR could not parse config file: filename=@bad.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Skipping the write is what makes the file missing; an empty string, in contrast, creates a
    // file of length zero.
    if (c.bytes != nullptr) write(c.file, c.bytes);
    ActorManager manager;
    logs().take();
    std::vector<ActorConfig*> out;
    EXPECT_FALSE(kxsvc::actors_from_json(out, manager, c.file));
    EXPECT_THAT(out, IsEmpty());
    std::vector<std::string> expected;
    // Each line is taken by value because it is edited: "filename=@cut.json" becomes the full path
    // below m_dir. Parser lines contain no "@" and go through unchanged.
    for (std::string line : c.problems) {
      size_t at = line.find('@');
      if (at != std::string::npos) line.replace(at, 1, m_dir + "/Resources/");
      expected.push_back(line);
    }
    EXPECT_THAT(logs().takeProblems(), ElementsAreArray(expected));
    // Nothing read means nothing to configure.
    TestFactory factory;
    EXPECT_FALSE(manager.configure(factory, out));
  }
}

// ---------------------------------------------------------------------------
// Configuring

TEST_F(ServiceCoreTest, ConfigureRunsConstructConfigureVerifyInPhases) {
  ActorManager manager;
  // Entry a refers to b, which comes later in the file, and b refers to itself and back to a. This
  // works only because all actors are constructed before any is configured. Within one actor,
  // properties come before references, and verification starts after the last actor is configured.
  ASSERT_TRUE(configure(manager, R"([
      {"name":"a","class":"rec","props":{"p":"1","q":["x","y"]},"refs":{"next":"b"}},
      {"name":"b","class":"rec","refs":{"self":"b","back":"a"}}])"));
  EXPECT_THAT(journal(), ElementsAre("new:a", "new:b", "prop:a:p=1", "prop:a:q=x", "prop:a:q=y",
                                     "ref:a:next->b", "ref:b:self->b", "ref:b:back->a",
                                     "verify:a", "verify:b"));
  EXPECT_EQ(manager.rootCount(), 2);
  // Configuring starts nothing; the manager still waits for asyncStartup.
  EXPECT_EQ(manager.getState(), AsyncTask::STATE_CREATED);
  EXPECT_THAT(logs().takeProblems(), IsEmpty());

  // The roots are filled once: a second list is refused (and freed).
  clearJournal();
  std::vector<ActorConfig*> again = entries(R"({"name":"z","class":"rec"})");
  TestFactory factory;
  // The refusal comes before the factory is used: the journal has no "new:z" line. The first two
  // roots stay as they were.
  EXPECT_FALSE(manager.configure(factory, again));
  EXPECT_THAT(again, IsEmpty());
  EXPECT_THAT(journal(), IsEmpty());
  EXPECT_EQ(manager.rootCount(), 2);
  EXPECT_EQ(manager.findByName("z"), nullptr);
}

TEST_F(ServiceCoreTest, ConfigureFailuresLogAndDeleteEveryActor) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> problems;
    std::vector<std::string> configured;  // journal lines of props, refs and verifies
  };
  // The journal column shows where each failure stops. With "unknown" as the second property of a,
  // the calls for p and unknown are noted, but q, the reference r and the whole of b are not
  // reached. In the unresolved reference row nothing is noted, because the name is looked up
  // before the actor is asked. A verification failure at b leaves c unverified.
  const std::vector<Case> cases = {
      {"unknown class",
       R"([{"name":"a","class":"rec","props":{"p":"1"}},{"name":"b","class":"nosuch"},
           {"name":"c","class":"rec"}])",
       {"ERROR failed to construct an Actor object, shutting down now: name=b class=nosuch"},
       {}},
      {"unknown property stops the rest",
       R"([{"name":"a","class":"rec","props":{"p":"1","unknown":"2","q":"3"},"refs":{"r":"b"}},
           {"name":"b","class":"rec","props":{"p":"4"}}])",
       {"ERROR Actor object rejected a config property: actor=a property-name=unknown",
        "ERROR failed to configure an Actor object, shutting down now: actor=a"},
       {"prop:a:p=1", "prop:a:unknown=2"}},
      {"rejected property",
       R"([{"name":"a","class":"rec"},{"name":"b","class":"rec","props":{"bad":"v"}}])",
       {"ERROR Actor object rejected a config property: actor=b property-name=bad",
        "ERROR failed to configure an Actor object, shutting down now: actor=b"},
       {"prop:b:bad=v"}},
      {"unresolved reference",
       R"([{"name":"a","class":"rec","refs":{"peer":"ghost","other":"a"}}])",
       {"ERROR Actor config could not resolve a reference name: actor=a ref-name=peer "
        "ref-item=ghost",
        "ERROR failed to configure an Actor object, shutting down now: actor=a"},
       {}},
      {"reference names are exact",
       R"([{"name":"a","class":"rec","refs":{"peer":"A"}}])",
       {"ERROR Actor config could not resolve a reference name: actor=a ref-name=peer "
        "ref-item=A",
        "ERROR failed to configure an Actor object, shutting down now: actor=a"},
       {}},
      {"rejected reference",
       R"([{"name":"a","class":"rec","refs":{"ok":"b","bad":"b"}},{"name":"b","class":"rec"}])",
       {"ERROR Actor object rejected a config reference: actor=a ref-name=bad ref-item=b",
        "ERROR failed to configure an Actor object, shutting down now: actor=a"},
       {"ref:a:ok->b", "ref:a:bad->b"}},
      {"rejected configuration",
       R"([{"name":"a","class":"rec"},{"name":"b","class":"noverify"},{"name":"c","class":"rec"}])",
       {"ERROR an Actor object rejected its configuration, shutting down now: actor=b"},
       {"verify:a", "verify:b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearJournal();
    std::vector<ActorConfig*> list = entries(c.text);
    // Taken now because configure empties the list.
    size_t count = list.size();
    logs().take();
    {
      // The manager lives in its own block, and the checks are made before it ends. The "destroy:"
      // lines counted here therefore can't come from its destructor.
      ActorManager manager;
      TestFactory factory;
      EXPECT_FALSE(manager.configure(factory, list));
      EXPECT_THAT(list, IsEmpty());
      EXPECT_THAT(logs().takeProblems(), ElementsAreArray(c.problems));
      EXPECT_EQ(manager.rootCount(), 0);
      EXPECT_EQ(manager.findByName("a"), nullptr);
      std::vector<std::string> configured;
      for (const std::string& line : journal()) {
        // Leaves out the construction and destruction lines, which are compared by number further
        // down.
        if (line.rfind("prop:", 0) == 0 || line.rfind("ref:", 0) == 0 ||
            line.rfind("verify:", 0) == 0) {
          configured.push_back(line);
        }
      }
      EXPECT_THAT(configured, ElementsAreArray(c.configured));
      // Every actor made is deleted by the failure itself, none started.
      EXPECT_EQ(journal("new:").size(), journal("destroy:").size());
      EXPECT_THAT(journal("start:"), IsEmpty());
    }
    // Failures after construction must have made one actor per entry. The unknown class row is
    // exempt because b could not be made. The conversion to std::string makes this compare the
    // text and not two pointers.
    if (std::string(c.what) != "unknown class") {
      EXPECT_EQ(journal("new:").size(), count);
    }
  }
}

TEST_F(ServiceCoreTest, ConfigureWithNoEntriesFailsSilently) {
  ActorManager manager;
  // Drops the manager's construction line, so that the full take() below can prove that nothing is
  // logged at any level.
  logs().take();
  std::vector<ActorConfig*> none;
  TestFactory factory;
  EXPECT_FALSE(manager.configure(factory, none));
  EXPECT_THAT(logs().take(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Start-up, shutdown and completion

TEST_F(ServiceCoreTest, StartupFailureShutsStartedActorsDownInReverse) {
  {
    ActorManager manager;
    ASSERT_TRUE(configure(manager, R"([{"name":"a","class":"rec"},{"name":"b","class":"rec"},
        {"name":"c","class":"rec"},{"name":"d","class":"failstart"},{"name":"e","class":"rec"}])"));
    clearJournal();
    logs().take();
    // Actors a, b and c start and d fails. The three started ones are shut down from last to
    // first; d gets no shutdown because its start failed, and e was never started. All five are
    // then deleted in file order, before asyncStartup returns.
    EXPECT_FALSE(manager.asyncStartup());
    EXPECT_EQ(manager.getState(), AsyncTask::STATE_FAILED);
    EXPECT_THAT(journal(), ElementsAre("start:a", "start:b", "start:c", "start:d", "shutdown:c",
                                       "shutdown:b", "shutdown:a", "destroy:a", "destroy:b",
                                       "destroy:c", "destroy:d", "destroy:e"));
    EXPECT_THAT(logs().takeProblems(),
                ElementsAre("ERROR an Actor failed to start up, shutting down now: actor=d"));
    EXPECT_EQ(manager.rootCount(), 0);
    // A failed manager stays failed; a later shutdown request changes nothing.
    manager.requestShutdown();
    EXPECT_EQ(manager.getState(), AsyncTask::STATE_FAILED);
    // A failed task counts as complete, so code that waits for completion doesn't hang after a
    // failed start.
    EXPECT_TRUE(manager.asyncIsComplete());
  }
  // Counted again after the manager is gone: still five, so its destructor deleted nothing a
  // second time.
  EXPECT_EQ(journal("destroy:").size(), 5u);
}

TEST_F(ServiceCoreTest, StartupFailureOfTheFirstActorShutsNothingDown) {
  ActorManager manager;
  ASSERT_TRUE(configure(manager, R"([{"name":"a","class":"failstart"},{"name":"b","class":"rec"}])"));
  clearJournal();
  EXPECT_FALSE(manager.asyncStartup());
  // With nothing started before the failure there is no "shutdown:" line, yet both actors are
  // deleted, including b, which was never asked to start.
  EXPECT_THAT(journal(), ElementsAre("start:a", "destroy:a", "destroy:b"));
}

TEST_F(ServiceCoreTest, StartupAndShutdownInFileOrder) {
  ActorManager manager;
  ASSERT_TRUE(configure(manager, R"([{"name":"a","class":"rec"},{"name":"b","class":"rec"},
      {"name":"c","class":"rec"}])"));
  clearJournal();
  logs().take();
  ASSERT_TRUE(manager.asyncStartup());
  EXPECT_EQ(manager.getState(), AsyncTask::STATE_RUNNING);
  // Uses take() and not takeProblems(), so any extra line of the actor core would make this fail.
  EXPECT_THAT(logs().take(), ElementsAre("INFO ActorManager startup complete"));
  EXPECT_FALSE(manager.asyncIsComplete());

  // Through an actor's own context, as the shutdown processor does; every
  // actor's context tells of it.
  Actor* b = manager.findByName("b");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->getContext().shutdownRequested());
  // The request is made on b but reaches the manager and through it all three actors. A normal
  // shutdown goes in file order, a, b, c, unlike the reverse order after a failed start.
  b->getContext().requestShutdown();
  EXPECT_TRUE(b->getContext().shutdownRequested());
  EXPECT_TRUE(manager.findByName("a")->getContext().shutdownRequested());
  // Requesting a shutdown doesn't complete anything by itself. The move to STATE_COMPLETE happens
  // in the asyncIsComplete call below, so the order of these checks matters.
  EXPECT_EQ(manager.getState(), AsyncTask::STATE_SHUTTING_DOWN);
  EXPECT_THAT(journal(), ElementsAre("start:a", "start:b", "start:c", "shutdown:a",
                                     "shutdown:b", "shutdown:c"));
  // A second request changes nothing.
  manager.requestShutdown();
  EXPECT_EQ(journal("shutdown:").size(), 3u);

  // Default completion: complete at the first check.
  EXPECT_TRUE(manager.asyncIsComplete());
  EXPECT_EQ(manager.getState(), AsyncTask::STATE_COMPLETE);
  // The manager's check also advanced the actors: b was never asked directly, and is complete now.
  EXPECT_EQ(b->getState(), AsyncTask::STATE_COMPLETE);
  // Asking again gives the same answer and logs nothing more, as the single line expected next
  // shows.
  EXPECT_TRUE(manager.asyncIsComplete());
  EXPECT_THAT(logs().take(), ElementsAre("INFO ActorManager task is complete"));
}

TEST_F(ServiceCoreTest, CompletionWaitsForEveryActor) {
  // Keeps the thread of t busy for at least 150 ms after it notices the shutdown, so the first
  // completion check can be expected to find it unfinished.
  g_threadExtraMs.store(150);
  ActorManager manager;
  ASSERT_TRUE(configure(manager, R"([{"name":"a","class":"rec"},{"name":"t","class":"threaded"}])"));
  ASSERT_TRUE(manager.asyncStartup());
  manager.requestShutdown();
  EXPECT_FALSE(manager.asyncIsComplete());
  // The check that returned false still completed a. One slow actor holds back the manager, not
  // the other actors.
  EXPECT_EQ(manager.findByName("a")->getState(), AsyncTask::STATE_COMPLETE);
  // Polling with a limit ends as soon as the thread is done and can't hang. If five seconds pass,
  // the loop simply ends and the state check below reports the failure. The steady clock is not
  // affected by changes of the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!manager.asyncIsComplete() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(manager.getState(), AsyncTask::STATE_COMPLETE);
  EXPECT_THAT(journal("thread-exit:"), ElementsAre("thread-exit:t"));
}

TEST_F(ServiceCoreTest, ShutdownOfAManagerNeverStarted) {
  ActorManager manager;
  ASSERT_TRUE(configure(manager, R"({"name":"a","class":"rec"})"));
  manager.requestShutdown();
  // Complete at once, with no asyncIsComplete call in between: no actor was started, so none has
  // to be shut down or waited for.
  EXPECT_EQ(manager.getState(), AsyncTask::STATE_COMPLETE);
  EXPECT_THAT(journal("shutdown:"), IsEmpty());
}

TEST_F(ServiceCoreTest, ManagerWithoutRootsStartsAndCompletes) {
  ActorManager manager;
  logs().take();
  // Starting without actors succeeds, although configuring with an empty list is a failure. The
  // two cases are kept apart on purpose.
  EXPECT_TRUE(manager.asyncStartup());
  manager.requestShutdown();
  EXPECT_TRUE(manager.asyncIsComplete());
  EXPECT_THAT(logs().take(), ElementsAre("INFO ActorManager startup complete",
                                         "INFO ActorManager task is complete"));
}

TEST_F(ServiceCoreTest, ConstructionAndDestructionAreLogged) {
  {
    ActorManager manager;
    EXPECT_EQ(manager.getTaskName(), "ActorManager");
    // Also empties the log, so the check after the block covers everything logged from here on. It
    // expects only the destruction line, which means a successful configure logs nothing.
    EXPECT_THAT(logs().take(), ElementsAre("INFO ActorManager constructed"));
    ASSERT_TRUE(configure(manager, R"([{"name":"a","class":"rec"},{"name":"b","class":"rec"}])"));
    clearJournal();
  }
  EXPECT_THAT(logs().take(), ElementsAre("INFO ActorManager destroyed"));
  // The actors were never started, so they are deleted without any "shutdown:" line.
  EXPECT_THAT(journal(), ElementsAre("destroy:a", "destroy:b"));
}

// No actor is freed while its thread may still touch it.
TEST_F(ServiceCoreTest, DestroyingARunningManagerWaitsForActorThreads) {
  // The long delay makes an early deletion visible: "destroy:t" would then stand before
  // "thread-exit:t".
  g_threadExtraMs.store(200);
  {
    ActorManager manager;
    ASSERT_TRUE(configure(manager, R"([{"name":"t","class":"threaded"},{"name":"a","class":"rec"}])"));
    ASSERT_TRUE(manager.asyncStartup());
    clearJournal();
  }
  // The destructor shuts both actors down, waits for the thread of t, and only then deletes. Actor
  // a has no thread but waits too, since t could still call it.
  EXPECT_THAT(journal(), ElementsAre("shutdown:t", "shutdown:a", "thread-exit:t", "destroy:t",
                                     "destroy:a"));
}

TEST_F(ServiceCoreTest, StartupRollbackWaitsForActorThreads) {
  g_threadExtraMs.store(200);
  ActorManager manager;
  ASSERT_TRUE(configure(manager, R"([{"name":"t","class":"threaded"},{"name":"f","class":"failstart"}])"));
  clearJournal();
  EXPECT_FALSE(manager.asyncStartup());
  // The rollback keeps the same rule as the destructor: asyncStartup returns only after the thread
  // of t has ended. Actor f failed its start, so it is deleted without being shut down.
  EXPECT_THAT(journal(), ElementsAre("start:t", "start:f", "shutdown:t", "thread-exit:t",
                                     "destroy:t", "destroy:f"));
}

TEST_F(ServiceCoreTest, AnActorThatNeverCompletesIsNotFreed) {
  Actor* stuck = nullptr;
  // Taken before the manager exists, so the measured time includes the set-up. The limits are wide
  // for that reason: the lower one shows that the destructor waited for the stuck actor, the upper
  // one that it gave up.
  auto begun = std::chrono::steady_clock::now();
  {
    ActorManager manager;
    ASSERT_TRUE(configure(manager, R"([{"name":"a","class":"rec"},{"name":"s","class":"stuck"}])"));
    ASSERT_TRUE(manager.asyncStartup());
    // The pointer is used after the manager is gone, which is valid only because the actor is left
    // alive in this case.
    stuck = manager.findByName("s");
    clearJournal();
  }
  auto waited = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  // Neither the stuck actor nor the one it might call is freed.
  EXPECT_THAT(journal("destroy:"), IsEmpty());
  ASSERT_NE(stuck, nullptr);
  EXPECT_EQ(stuck->getMagic(), Actor::MAGIC_LIVE);
  EXPECT_EQ(stuck->getState(), AsyncTask::STATE_SHUTTING_DOWN);
  // Its context outlives the manager and answers like an empty one.
  EXPECT_EQ(stuck->getContext().getName(), "s");
  EXPECT_EQ(stuck->getContext().findByName("a"), nullptr);
  EXPECT_EQ(stuck->getContext().findByInterface("alpha"), nullptr);
  // Starts with a stale element, so an empty result proves that the call cleared the vector and
  // did not just leave it alone.
  std::vector<ActorInterface*> all{nullptr};
  stuck->getContext().findAllByInterface(all, "alpha");
  EXPECT_THAT(all, IsEmpty());
  // The manager behind this context no longer exists. There is nothing to compare; the call only
  // has to return without reaching for it.
  stuck->getContext().requestShutdown();
}

// ---------------------------------------------------------------------------
// Lookups and interfaces

TEST_F(ServiceCoreTest, Lookups) {
  ActorManager manager;
  // The name a is used twice, which configure accepts. Lookups by name give the first one; the
  // second is reachable only through the interface lookups below.
  ASSERT_TRUE(configure(manager, R"([{"name":"a","class":"rec"},{"name":"b","class":"rec"},
      {"name":"a","class":"rec"}])"));
  Actor* a = manager.findByName("a");
  Actor* b = manager.findByName("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->getContext().getName(), "a");
  EXPECT_EQ(a->getContext().getClass(), "rec");
  EXPECT_EQ(a->getTaskName(), "a");
  EXPECT_EQ(a->getMagic(), Actor::MAGIC_LIVE);

  struct NameCase {
    const char* name;
    Actor* expected;
  };
  for (const NameCase& c : std::vector<NameCase>{{"a", a}, {"b", b}, {"A", nullptr},
                                                 {"", nullptr}, {"ab", nullptr}}) {
    SCOPED_TRACE(c.name);
    // The manager and an actor's context must agree on each name, including the ones not found.
    // "A" and "ab" show that neither case folding nor prefix matching takes place.
    EXPECT_EQ(manager.findByName(c.name), c.expected);
    EXPECT_EQ(b->getContext().findByName(c.name), c.expected);
  }

  ActorInterface* alphaOfA = a->findInterface(KXSTR("alpha"));
  // All three actors offer "alpha", and the first in file order is returned.
  EXPECT_EQ(manager.findByInterface("alpha"), alphaOfA);
  EXPECT_EQ(b->getContext().findByInterface("alpha"), alphaOfA);
  EXPECT_EQ(manager.findByInterface("gamma"), nullptr);
  EXPECT_EQ(manager.findByInterface(""), nullptr);
  EXPECT_EQ(manager.findByInterface("Alpha"), nullptr);

  // Two stale elements are put in first. The size of 3 below, one for each actor and not 5, shows
  // that the results replace the old content.
  std::vector<ActorInterface*> all{nullptr, nullptr};
  manager.findAllByInterface(all, "beta");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], a->findInterface(KXSTR("beta")));
  EXPECT_EQ(all[1], b->findInterface(KXSTR("beta")));
  manager.findAllByInterface(all, "");
  EXPECT_THAT(all, IsEmpty());
  all.push_back(nullptr);
  a->getContext().findAllByInterface(all, "gamma");
  EXPECT_THAT(all, IsEmpty());
}

TEST_F(ServiceCoreTest, TypedInterfaceConversion) {
  // Declared before the actor and so destroyed after it; the actor's destructor still asks this
  // context for its name.
  FakeContext ctx("x", "rec");
  TestActor actor(ctx);
  Actor& base = actor;

  AlphaIface* alpha = nullptr;
  // The target's type and the interface name are both given: the name selects what the actor
  // offers, and the result is then converted to the type of the variable. Calling a method on it
  // shows that the pointer was adjusted to the right base.
  ASSERT_TRUE(base.findInterface(alpha, "alpha"));
  EXPECT_STREQ(alpha->alpha(), "alpha");
  BetaIface* beta = nullptr;
  ASSERT_TRUE(base.findInterface(beta, "beta"));
  EXPECT_STREQ(beta->beta(), "beta");
  ThreadReceiver* receiver = nullptr;
  ASSERT_TRUE(base.findInterface(receiver, "ThreadReceiver"));
  EXPECT_EQ(receiver, static_cast<ThreadReceiver*>(&actor));

  // The named interface is not of the asked type, unknown, or the name empty.
  SignalReceiver* signals = reinterpret_cast<SignalReceiver*>(&actor);
  EXPECT_FALSE(base.findInterface(signals, "alpha"));
  EXPECT_EQ(signals, nullptr);
  alpha = reinterpret_cast<AlphaIface*>(&actor);
  EXPECT_FALSE(base.findInterface(alpha, "gamma"));
  EXPECT_EQ(alpha, nullptr);
  beta = reinterpret_cast<BetaIface*>(&actor);
  EXPECT_FALSE(base.findInterface(beta, ""));
  EXPECT_EQ(beta, nullptr);
  // A cross conversion from one offered interface to another.
  EXPECT_TRUE(base.findInterface(beta, "alpha"));
  EXPECT_EQ(beta, static_cast<BetaIface*>(&actor));
}

TEST_F(ServiceCoreTest, ActorDefaults) {
  // A bare actor that keeps the framework's shutdown and completion.
  class Plain : public Actor {
   public:
    using Actor::Actor;
    int configProperty(const char*, const char*) override { return kxsvc::CONFIG_UNKNOWN; }
    int configReference(const char*, Actor*) override { return kxsvc::CONFIG_UNKNOWN; }
    bool verifyConfig() override { return true; }
    ActorInterface* findInterface(const KXSTR&) override { return nullptr; }

   protected:
    // The one start-up hook this class provides. Shutdown and completion are left to the base,
    // whose behaviour is checked step by step below.
    bool implAsyncStartup(ScopedLock&) override { return true; }
  };
  FakeContext ctx("plain", "p");
  Plain actor(ctx);
  EXPECT_EQ(actor.getState(), AsyncTask::STATE_CREATED);
  EXPECT_EQ(actor.getTaskName(), "plain");
  // A task that was never started is not complete, and neither is a running one.
  EXPECT_FALSE(actor.asyncIsComplete());
  ASSERT_TRUE(actor.asyncStartup());
  EXPECT_FALSE(actor.asyncIsComplete());
  actor.asyncShutdown();
  EXPECT_EQ(actor.getState(), AsyncTask::STATE_SHUTTING_DOWN);
  // The check itself performs the last step: the state was STATE_SHUTTING_DOWN on the line before
  // and is STATE_COMPLETE after it.
  EXPECT_TRUE(actor.asyncIsComplete());
  EXPECT_EQ(actor.getState(), AsyncTask::STATE_COMPLETE);

  // The default child report does nothing.
  struct Receiver : SignalReceiver {
    void receiveSignal(int, const char*) override {}
  } r;
  // The values are arbitrary. The call goes to the inherited version, and returning is all that is
  // expected of it.
  r.onSIGCHLD(1, 0, 0);
}

TEST_F(ServiceCoreTest, InspectWritesEveryRoot) {
  ActorManager manager;
  ASSERT_TRUE(configure(manager, R"([{"name":"a","class":"rec"},{"name":"b","class":"rec"}])"));
  ASSERT_TRUE(manager.asyncStartup());
  // Shuts down b alone, so that the two roots report different states: 2 for the running a and 3
  // for b, while the manager itself stays at 2. The 3 also shows that inspect() only reports and
  // doesn't complete b along the way.
  manager.findByName("b")->asyncShutdown();
  // Capture starts right before the call and ends right after it, so log output of the set-up
  // can't get into the text, which is compared exactly.
  testing::internal::CaptureStderr();
  manager.inspect();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "ActorManager state: 2\n"
            "root 0 has actor in state 2, name=a class=rec\n"
            "root 1 has actor in state 3, name=b class=rec\n");

  // Created before the capture starts, for the same reason. State 1 is that of a manager not yet
  // started, and no root lines follow.
  ActorManager empty;
  testing::internal::CaptureStderr();
  empty.inspect();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ActorManager state: 1\n");
}

// ---------------------------------------------------------------------------
// Factories

class OtherActor : public Actor {
 public:
  // A type unrelated to TestActor, so that a dynamic_cast can tell which factory made an actor.
  explicit OtherActor(ActorContext& ctx) : Actor(ctx) {}
  int configProperty(const char*, const char*) override { return kxsvc::CONFIG_UNKNOWN; }
  int configReference(const char*, Actor*) override { return kxsvc::CONFIG_UNKNOWN; }
  bool verifyConfig() override { return true; }
  ActorInterface* findInterface(const KXSTR&) override { return nullptr; }

 protected:
  bool implAsyncStartup(ScopedLock&) override { return true; }
};

TEST_F(ServiceCoreTest, Factories) {
  // The factories are locals, so the MultiActorFactory must only borrow the pointers. They are
  // declared before it and therefore outlive it.
  kxsvc::BasicActorFactory<TestActor> recFactory("rec");
  kxsvc::BasicActorFactory<OtherActor> otherFactory("other");
  kxsvc::BasicActorFactory<TestActor> shadowFactory("other");  // never reached
  kxsvc::MultiActorFactory multi;
  multi.addFactory(&recFactory);
  // A null factory is accepted and skipped: the class list below has one earlier entry and three
  // reported ones, with nothing for this call.
  multi.addFactory(nullptr);
  multi.addFactory(&otherFactory);
  multi.addFactory(&shadowFactory);

  StringVector classes;
  classes.append("earlier");
  multi.reportClasses(classes);
  // Reporting appends to what is there and doesn't remove duplicates: "other" is listed for both
  // factories that claim it.
  ASSERT_EQ(classes.size(), 4);
  EXPECT_EQ(classes[0], "earlier");
  EXPECT_EQ(classes[1], "rec");
  EXPECT_EQ(classes[2], "other");
  EXPECT_EQ(classes[3], "other");

  struct Case {
    const char* cls;
    bool made;
    bool isTestActor;
  };
  // Class names must match exactly, so another case or a trailing blank finds nothing. For "other"
  // the result must not be a TestActor, which proves that the factory added first wins.
  for (const Case& c : std::vector<Case>{{"rec", true, true},
                                         {"other", true, false},
                                         {"Rec", false, false},
                                         {"rec ", false, false},
                                         {"", false, false}}) {
    SCOPED_TRACE(c.cls);
    FakeContext ctx("n", c.cls);
    Actor* actor = multi.makeActor(ctx);
    EXPECT_EQ(actor != nullptr, c.made);
    if (actor != nullptr) {
      EXPECT_EQ(dynamic_cast<TestActor*>(actor) != nullptr, c.isTestActor);
      // Compares addresses: the actor refers to the very context it was given, not to a copy.
      EXPECT_EQ(&actor->getContext(), &ctx);
    }
    // The caller owns what makeActor returns. Deleting null does nothing, so rows without an actor
    // need no special case, and the context above is still alive for the destructor.
    delete actor;
  }

  // The manager uses whatever factory it is given.
  ActorManager manager;
  std::vector<ActorConfig*> list = entries(R"([{"name":"x","class":"other"},{"name":"y","class":"rec"}])");
  // configure takes over the entries, so nothing is freed here. The classes are given in the
  // opposite order to the factories, which shows that each entry is matched by class and not by
  // position.
  ASSERT_TRUE(manager.configure(multi, list));
  EXPECT_NE(dynamic_cast<OtherActor*>(manager.findByName("x")), nullptr);
  EXPECT_NE(dynamic_cast<TestActor*>(manager.findByName("y")), nullptr);
}

}  // namespace
