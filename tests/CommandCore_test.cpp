// Command framework: binding (flat words and JSON), every parameter kind,
// result rendering into JSON fields and text lines, the standard flags, the
// status result, the caller identity and the root check.
#include "CommandCore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "BasicLog.h"
#include "Locking.h"
#include "authverify.h"
#include "jsParse.h"
#include "jsRender.h"
#include "support/Grants.h"
#include "support/LogCapture.h"

namespace {

// A command with one parameter of every kind and one result of every kind.
class KitchenSink : public HarbixCommandInstance {
 public:
  // The base class is built before the members, so `params` and `results` already exist when each
  // member registers itself in them. `pos` becomes the default of the profile parameter and may be
  // null, which the text-kind test relies on.
  explicit KitchenSink(const char* pos = "pos")
      : HarbixCommandInstance("kitchen sink"),
        name(params, "name"),
        maxLines(params, "max_lines", 50),
        allowRename(params, "allow_rename", true),
        activate(params, "activate"),
        sys(params),
        orvex(params, false),
        logLevel(params),
        network(params),
        profile(params, pos),
        invitation(params),
        caption(results, "profile_name"),
        running(results, "running"),
        loggers(results, "loggers"),
        log(results, "_log") {}

  // Copies the whole prepared result, so a test picks the outcome by changing `outcome` first.
  // Until this runs, the status keeps its initial error value 0x12000001.
  void impl_exec(CommandResult& result) override { result = outcome; }

  // Members are constructed in declaration order, whatever the initializer list says, and each
  // registers itself then. Moving a line here therefore changes the positions that CommandLayout
  // checks and the order of results in rendered output.
  StringParam name;
  IntParam maxLines;
  BoolParam allowRename;
  SingleWordParam activate;
  SysImplParam sys;
  OrvexParam orvex;
  OptionalLogLevelParam logLevel;
  OptionalNetworkParam network;
  OptionalProfileParam profile;
  OptionalActivationParam invitation;

  StringResult caption;
  BoolResult running;
  StringVectorResultField loggers;
  StringVectorResultField log;

  // Starts as success so that a test which does not care about the outcome sees its results
  // rendered. An error code set here hides them.
  CommandResult outcome{HARBIX_STATUS_SUCCESS};
};

// A command with required parameters.
class Strict : public HarbixCommandInstance {
 public:
  // `extra` stays optional while the last two pass true as the required flag. Registration order
  // matters: when both are missing, the failure names `new_name`, the earlier one.
  Strict()
      : HarbixCommandInstance("strict"),
        extra(params, "extra"),
        newName(params, "new_name", nullptr, true),
        confirm(params, "confirm", false, true) {}
  void impl_exec(CommandResult& result) override { result.set(HARBIX_STATUS_SUCCESS); }

  StringParam extra;
  StringParam newName;
  BoolParam confirm;
};

// A parameter that is neither single-word nor key=value.
class OddParam : public InputParamBase {
 public:
  explicit OddParam(InputParamSet& set) : InputParamBase(set, "odd") {}
  void render_input(std::string& out) const override { out += "odd"; }
  const char* help_description() const override { return "odd"; }
  bool is_keyvaluepair() const override { return false; }
  // Sets the flag and accepts whatever it gets, so a `set` that is still false afterwards proves
  // that binding never got as far as this call.
  bool bind_from_string(const char*) override { return set = true; }
};

class OddCommand : public HarbixCommandInstance {
 public:
  OddCommand() : HarbixCommandInstance("odd"), odd(params) {}
  void impl_exec(CommandResult& result) override { result.set(HARBIX_STATUS_SUCCESS); }
  OddParam odd;
};

// A word array (texts only), held as the field "w" of an object.
class Words : public ScopedJson {
 public:
  // Goes through a vector so that tests can pass either a braced list or the word column of a case
  // table to the same building code.
  Words(std::initializer_list<const char*> words) : Words(std::vector<const char*>(words)) {}
  // The holder owns the object and the object holds the array under "w", so the words live exactly
  // as long as this instance.
  explicit Words(const std::vector<const char*>& words) : ScopedJson(jsObject::alloc()) {
    jsArray* array = jsArray::alloc();
    for (const char* w : words) array->appendString(w);
    get()->set_field("w", array);
  }
};

// Returns a reference into the holder, which must outlive its use. Nothing is checked on the way,
// so the holder needs a field "w" that is an array.
const jsArray& words_in(const ScopedJson& holder) { return *holder->cased_value("w")->as_array(); }

// The word array is gone once this returns. Tests read parameter values afterwards, so a bound
// parameter must not depend on the array staying alive.
CommandResult bind_words(HarbixCommandInstance& cmd, std::initializer_list<const char*> words, int first) {
  Words holder(words);
  return bind_flat_args(cmd, words_in(holder), first);
}

// Binds a JSON object text.
CommandResult bind_json_text(HarbixCommandInstance& cmd, const char* text) {
  jsNode* node = jsTools::parse(text, -1);
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns a result.
  EXPECT_NE(nullptr, node) << text;
  EXPECT_TRUE(node != nullptr && node->is_object()) << text;
  // When parsing gives no node, an empty object stands in. The test has already been marked failed
  // by then, and binding can still go on without dereferencing null.
  ScopedJson holder(node != nullptr ? node->as_object() : jsObject::alloc());
  return cmd.bind_json_args(*holder.get());
}

// The binder writes into `payload` as the command renders, and the finished object is then turned
// into text. Field order in that text is part of what the tests compare.
std::string render_json(const HarbixCommandInstance& cmd) {
  ScopedJson payload(jsObject::alloc());
  JsonObjectValueBinder binder(payload.get());
  cmd.render_response(binder);
  std::string out;
  jsTools::render(out, payload.get());
  return out;
}

// Copies the lines into a standard vector, so that a whole reply can be compared in one
// expectation and gtest can print it on a mismatch.
std::vector<std::string> render_text(const HarbixCommandInstance& cmd) {
  StringVector lines;
  StringVectorValueBinder binder(&lines);
  cmd.render_response(binder);
  std::vector<std::string> out;
  for (int i = 0; i < lines.size(); ++i) out.push_back(lines[i]);
  return out;
}

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Binding failures: the exact details the reply carries.

struct FlatFailureCase {
  std::vector<const char*> words;
  // Number of leading words that belong to the command, not counting one leading "harbix". With
  // {"harbix", "profile", "details", "X", "extra"} and 3, the three words after "harbix" are the
  // command and "extra" is the first argument.
  int first;
  int status;
  const char* details;  // nullptr: success expected
  const char* context;
};

// Each case checks status, details and context together. A first index beyond the end, such as 7
// for two words, leaves no arguments and succeeds, while -1 is refused with the other context,
// "binding input args".
TEST(CommandBinding, FlatWordsGiveExactResults) {
  // The port 4294975392 equals 4294967296 + 8096. Cut to 32 bits it would become the valid port
  // 8096, so this case proves that the range is checked before narrowing. An empty word and a word
  // with an empty name are passed over without an error.
  const FlatFailureCase cases[] = {
      {{"service", "status", "extra"}, 2, 0x10000003, "disregarding unused input: extra", "bind_json_args"},
      {{"a", "b", "max_lines=abc"}, 2, 0x10000003, "illegal value presented: \"abc\"", "bind_json_args"},
      {{"a", "b", "max_lines=99999999999"}, 2, 0x10000003, "illegal value presented: \"99999999999\"",
       "bind_json_args"},
      {{"a", "b", "activate=yes"}, 2, 0x10000003, "illegal single-word input: \"yes\"", "bind_json_args"},
      {{"a", "b", "network"}, 2, 0x10000003, "parameter value required", "bind_json_args"},
      {{"a", "b", "network=<single-word-command-absent>"}, 2, 0x10000003, "parameter value required",
       "bind_json_args"},
      {{"a", "b", "allow_rename=1"}, 2, 0x10000003, "illegal value presented: \"1\"", "bind_json_args"},
      {{"a", "b", "orvex="}, 2, 0x10000003, "illegal value presented: \"\"", "bind_json_args"},
      {{"a", "b", "orvex=host:99999"}, 2, 0x10000003, "illegal value presented: \"host:99999\"",
       "bind_json_args"},
      {{"a", "b", "orvex=host:"}, 2, 0x10000003, "illegal value presented: \"host:\"", "bind_json_args"},
      {{"a", "b", "orvex=host:0"}, 2, 0x10000003, "illegal value presented: \"host:0\"", "bind_json_args"},
      {{"a", "b", "orvex=host:80x"}, 2, 0x10000003, "illegal value presented: \"host:80x\"", "bind_json_args"},
      {{"a", "b", "orvex=host:4294975392"}, 2, 0x10000003, "illegal value presented: \"host:4294975392\"",
       "bind_json_args"},
      {{"a", "b", "Network=x"}, 2, 0x10000003, "disregarding unused input: Network", "bind_json_args"},
      // The first failure stops binding.
      {{"a", "b", "bogus", "max_lines=x"}, 2, 0x10000003, "disregarding unused input: bogus", "bind_json_args"},
      // A later value of the same name replaces the earlier one in its place.
      {{"a", "b", "max_lines=x", "max_lines=3"}, 2, 1, nullptr, ""},
      {{"a", "b", "=x", ""}, 2, 1, nullptr, ""},
      {{"a", "b"}, 7, 1, nullptr, ""},
      {{"a", "b", "c"}, -1, 0x10000003, "parameter not a string", "binding input args"},
      // A leading "harbix" is skipped before counting, as the matcher does.
      {{"harbix", "profile", "details", "X"}, 3, 1, nullptr, ""},
      {{"harbix", "profile", "details", "X", "extra"}, 3, 0x10000003, "disregarding unused input: extra",
       "bind_json_args"},
      {{"harbix"}, 0, 1, nullptr, ""},
      // Only that exact word, and only once.
      {{"Harbix", "a", "b", "c"}, 3, 0x10000003, "disregarding unused input: c", "bind_json_args"},
      {{"harbix", "harbix", "b", "c"}, 2, 0x10000003, "disregarding unused input: c", "bind_json_args"},
  };
  for (const FlatFailureCase& c : cases) {
    // Brackets around each word keep empty words and word borders visible in a failure message.
    std::string label;
    for (const char* w : c.words) label += std::string("[") + w + "]";
    SCOPED_TRACE(label + " first=" + std::to_string(c.first));
    // A fresh command per case is needed because bound values and `set` flags stay in the command
    // and would leak into the next case.
    KitchenSink cmd;
    Words holder(c.words);
    CommandResult r = bind_flat_args(cmd, words_in(holder), c.first);
    EXPECT_EQ(c.status, r.status);
    // A null `details` in the table stands for an empty string, because a successful bind leaves
    // the details empty.
    EXPECT_EQ(c.details != nullptr ? c.details : "", r.details);
    EXPECT_EQ(c.context, r.context);
  }
}

TEST(CommandBinding, NonTextWordIsRefused) {
  Words holder({"a", "b"});
  // Puts a number at index 2. Whether that matters depends on the index passed below: with 2 it is
  // the first argument and is refused, with 3 it counts as a command word.
  holder->cased_value("w")->as_array()->append(jsNumber::alloc(5));
  KitchenSink cmd;
  CommandResult r = bind_flat_args(cmd, words_in(holder), 2);
  EXPECT_EQ(0x10000003, r.status);
  EXPECT_EQ("parameter not a string", r.details);
  EXPECT_EQ("binding input args", r.context);
  // A non-text command word is no argument and binds nothing.
  KitchenSink other;
  EXPECT_EQ(1, bind_flat_args(other, words_in(holder), 3).status);
}

// Required parameters are checked after the given words have been bound. For {"x", "y", "extra=1"}
// the word binds without trouble and the missing `new_name` is reported next, while an unknown
// word such as "nope" fails before that check is reached.
TEST(CommandBinding, MissingRequiredParameterIsReportedAfterFieldsBind) {
  struct Case {
    std::vector<const char*> words;
    const char* details;
  };
  // The third case gives "confirm=false" and succeeds: a required parameter has to be given,
  // whatever its value. An empty details text marks the cases that must succeed.
  const Case cases[] = {
      {{"x", "y"}, "illegal or missing parameter: new_name"},
      {{"x", "y", "new_name=n"}, "illegal or missing parameter: confirm"},
      {{"x", "y", "new_name=n", "confirm=false"}, ""},
      // An unknown argument is reported before the missing one.
      {{"x", "y", "nope"}, "disregarding unused input: nope"},
      {{"x", "y", "extra=1"}, "illegal or missing parameter: new_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    Strict cmd;
    Words holder(c.words);
    CommandResult r = bind_flat_args(cmd, words_in(holder), 2);
    EXPECT_EQ(c.details[0] == '\0' ? 1 : 0x10000003, r.status);
    EXPECT_EQ(c.details, r.details);
  }
  Strict cmd;
  // Arguments may come in an order other than that of registration: `extra` was registered first
  // and is given last here.
  EXPECT_EQ(1, bind_words(cmd, {"x", "y", "new_name=n", "confirm=yes", "extra=e"}, 2).status);
  EXPECT_EQ("n", cmd.newName.value);
  EXPECT_TRUE(cmd.confirm.value);
  EXPECT_EQ("e", cmd.extra.value);
}

TEST(CommandBinding, ParameterOfNoFormRaisesAssertion) {
  // Must be static, because the handler below is a lambda without captures and can reach the
  // counter in no other way.
  static int raised = 0;
  // A static keeps its value when the test is repeated in one process, so it is reset on each run.
  raised = 0;
  // The handler counts the one expected text and then returns, so binding carries on after the
  // assertion. That is why the test can still look at the result: the invalid-argument status with
  // empty details.
  setAssertFailure([](const char*, int, const char* text) {
    if (std::strcmp(text, "invalid param") == 0) ++raised;
  });
  OddCommand cmd;
  CommandResult r = bind_words(cmd, {"a", "b", "odd=1"}, 2);
  // Taken out before the expectations, so that assertions raised by later tests do not reach this
  // counter.
  setAssertFailure(nullptr);
  EXPECT_EQ(1, raised);
  EXPECT_EQ(0x10000003, r.status);
  EXPECT_EQ("", r.details);
  EXPECT_FALSE(cmd.odd.set);
}

// ---------------------------------------------------------------------------
// Every parameter kind through flat words: the stored values.

TEST(CommandBinding, FlatValuesOfEveryKind) {
  // The text passed here surfaces as the unbound value of `profile`, which shows that the default
  // comes from the command and not from the parameter kind.
  KitchenSink cmd("dflt");
  // Unbound values first.
  EXPECT_EQ("", cmd.name.value);
  EXPECT_EQ(50, cmd.maxLines.value);
  EXPECT_TRUE(cmd.allowRename.value);
  EXPECT_EQ(HARBIX_SINGLE_WORD_ABSENT, cmd.activate.value);
  EXPECT_EQ("", cmd.sys.value);
  EXPECT_EQ("", cmd.orvex.host);
  EXPECT_EQ(8096, cmd.orvex.port);
  // The unbound default is lower-case, while a bound level is stored as an upper-case name: "warn"
  // becomes "WARNING" further down. Code that compares levels has to expect both forms.
  EXPECT_EQ("info", cmd.logLevel.value);
  EXPECT_EQ("auto", cmd.network.value);
  EXPECT_EQ("dflt", cmd.profile.value);
  EXPECT_EQ("", cmd.invitation.value);
  // An unbound parameter still has a usable value, so `set` is what tells a default from a value
  // the client gave.
  for (InputParamBase* p : cmd.params) EXPECT_FALSE(p->set) << p->name;

  CommandResult r = bind_words(cmd,
                               {"kitchen", "sink", "name=a=b", "max_lines=-7", "allow_rename=OFF", "activate",
                                "sys=", "orvex=mgmt.example:443", "log_level=warn", "network=en0",
                                "profile=p1", "invitation=CODE"},
                               2);
  // ASSERT stops the test here, since the value checks below would only add noise after a failed
  // bind.
  ASSERT_EQ(1, r.status) << r.details;
  EXPECT_EQ("", r.details);
  // The word is split at the first equals sign, so "name=a=b" keeps "a=b" as its value.
  EXPECT_EQ("a=b", cmd.name.value);
  EXPECT_EQ(-7, cmd.maxLines.value);
  EXPECT_FALSE(cmd.allowRename.value);
  EXPECT_TRUE(cmd.activate.is_present());
  // "sys=" was given with nothing after the sign. The parameter replaces the empty text with its
  // default, yet still counts as given.
  EXPECT_EQ("launchd", cmd.sys.value);
  EXPECT_EQ("mgmt.example", cmd.orvex.host);
  EXPECT_EQ(443, cmd.orvex.port);
  EXPECT_EQ("WARNING", cmd.logLevel.value);
  EXPECT_EQ("en0", cmd.network.value);
  EXPECT_EQ("p1", cmd.profile.value);
  EXPECT_EQ("CODE", cmd.invitation.value);
  for (InputParamBase* p : cmd.params) {
    // These three come from the base command and were not among the words, so their `set` flag is
    // rightly false.
    if (p->name == "auth" || p->name == "requestID" || p->name == "output") continue;
    EXPECT_TRUE(p->set) << p->name;
  }
}

struct KindCase {
  const char* arg;
  bool accepted;
  // For a refused argument this is the default, because a failed bind must leave the earlier value
  // in place.
  const char* expect;  // the stored value in the text form the case checks
};

// The getter is a template parameter because each lambda has its own type. It should yield a
// std::string: with two character pointers EXPECT_EQ would compare addresses instead of text.
template <typename Getter>
void run_kind_cases(const char* label, const std::vector<KindCase>& cases, Getter get) {
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::string(label) + ": " + c.arg);
    KitchenSink cmd;
    // "k" and "s" merely fill the two command positions, which makes the tested argument word
    // number 2, the index passed to the binder.
    Words holder({"k", "s", c.arg});
    CommandResult r = bind_flat_args(cmd, words_in(holder), 2);
    EXPECT_EQ(c.accepted, r.is_success()) << r.details;
    EXPECT_EQ(c.expect, get(cmd));
  }
}

// Both ends of the 32-bit range are accepted and 2147483648, one past the top, is refused. The
// whole text has to be a number, so "12abc" and "1.5" fail instead of giving 12 or 1, and the
// default of 50 stays.
TEST(ParameterKinds, IntParam) {
  run_kind_cases("int",
                 {{"max_lines=0", true, "0"},
                  {"max_lines=2147483647", true, "2147483647"},
                  {"max_lines=-2147483648", true, "-2147483648"},
                  {"max_lines=2147483648", false, "50"},
                  {"max_lines=12abc", false, "50"},
                  {"max_lines=", false, "50"},
                  {"max_lines=1.5", false, "50"}},
                 [](const KitchenSink& k) { return std::to_string(k.maxLines.value); });
}

// The getter writes true as "0" and false as "1". Refused words therefore show "0", the untouched
// default of true. Digits are no booleans here, so "1" and "0" are both refused, while the
// accepted words match in any letter case.
TEST(ParameterKinds, BoolParam) {
  run_kind_cases("bool",
                 {{"allow_rename=On", true, "0"},
                  {"allow_rename=YES", true, "0"},
                  {"allow_rename=true", true, "0"},
                  {"allow_rename=false", true, "1"},
                  {"allow_rename=No", true, "1"},
                  {"allow_rename=off", true, "1"},
                  {"allow_rename=1", false, "0"},
                  {"allow_rename=0", false, "0"},
                  {"allow_rename=", false, "0"},
                  {"allow_rename=truex", false, "0"}},
                 // Start from false so that an accepted true shows.
                 [](const KitchenSink& k) { return std::string(k.allowRename.value ? "0" : "1"); });
  KitchenSink cmd;
  // The default is already true, so an accepted "On" can be seen as a change only when the value
  // starts from false.
  cmd.allowRename.value = false;
  EXPECT_TRUE(cmd.allowRename.bind_from_string("On"));
  EXPECT_TRUE(cmd.allowRename.value);
  EXPECT_FALSE(cmd.allowRename.bind_from_string(nullptr));
  // An integer is refused even when it is 1, which is also why the JSON value 1 fails for this
  // parameter.
  EXPECT_FALSE(cmd.allowRename.bind_from_int(1));
}

// The bare word means present, as does "true" in any letter case. "false", an empty value and the
// absent marker are accepted too but mean absent. Other texts, "yes" and "1" among them, are
// refused.
TEST(ParameterKinds, SingleWordParam) {
  run_kind_cases("single",
                 {{"activate", true, HARBIX_SINGLE_WORD_PRESENT},
                  {"activate=true", true, HARBIX_SINGLE_WORD_PRESENT},
                  {"activate=TRUE", true, HARBIX_SINGLE_WORD_PRESENT},
                  {"activate=false", true, HARBIX_SINGLE_WORD_ABSENT},
                  {"activate=", true, HARBIX_SINGLE_WORD_ABSENT},
                  {"activate=<single-word-command-absent>", true, HARBIX_SINGLE_WORD_ABSENT},
                  {"activate=yes", false, HARBIX_SINGLE_WORD_ABSENT},
                  {"activate=1", false, HARBIX_SINGLE_WORD_ABSENT}},
                 [](const KitchenSink& k) { return k.activate.value; });
  KitchenSink cmd;
  ASSERT_TRUE(bind_words(cmd, {"k", "s", "activate=false"}, 2).is_success());
  // Here `set` and `is_present` differ on purpose: the argument was given, and what it said was
  // no. Code that wants the meaning must ask `is_present`.
  EXPECT_TRUE(cmd.activate.set);
  EXPECT_FALSE(cmd.activate.is_present());
  // The text already in the string has to survive. A single word has no value form, so nothing is
  // appended to it.
  std::string form = "x";
  cmd.activate.render_input(form);
  EXPECT_EQ("x", form);
}

// The getter joins host and port, so a refusal reads " 8096": empty host, default port. Ports are
// read as decimal and judged by value, not by digit count: "000000080" gives 80, while "000065536"
// is refused as 65536. A host may be empty, as in ":443".
TEST(ParameterKinds, OrvexParam) {
  run_kind_cases("orvex",
                 {{"orvex=host", true, "host 8096"},
                  {"orvex=host:1", true, "host 1"},
                  {"orvex=host:65535", true, "host 65535"},
                  {"orvex=10.0.0.1:08096", true, "10.0.0.1 8096"},
                  {"orvex=:443", true, " 443"},
                  {"orvex=host:65536", false, " 8096"},
                  {"orvex=host:99999", false, " 8096"},
                  {"orvex=host:", false, " 8096"},
                  {"orvex=host:-1", false, " 8096"},
                  {"orvex=host: 80", false, " 8096"},
                  {"orvex=host:80:90", false, " 8096"},
                  {"orvex=host:000000080", true, "host 80"},
                  {"orvex=host:000065536", false, " 8096"}},
                 [](const KitchenSink& k) { return k.orvex.host + " " + std::to_string(k.orvex.port); });

  KitchenSink cmd;
  // Starts from a bound state that differs from the defaults, so the next checks can tell "left
  // alone" from "reset".
  ASSERT_TRUE(cmd.orvex.bind_from_string("a:1"));
  // A refused port changes nothing.
  EXPECT_FALSE(cmd.orvex.bind_from_string("b:70000"));
  EXPECT_EQ("a", cmd.orvex.host);
  EXPECT_EQ(1, cmd.orvex.port);
  // An empty text resets and refuses, leaving set alone.
  EXPECT_FALSE(cmd.orvex.bind_from_string(""));
  // An empty text differs from a bad port: both are refused, but this one also puts host and port
  // back to their defaults. `set` stays true from the earlier bind, so after this call it no
  // longer vouches for the stored address.
  EXPECT_EQ("", cmd.orvex.host);
  EXPECT_EQ(8096, cmd.orvex.port);
  EXPECT_TRUE(cmd.orvex.set);
  KitchenSink fresh;
  // Null is refused like an empty text. On a fresh command `set` was false and must stay so.
  EXPECT_FALSE(fresh.orvex.bind_from_string(nullptr));
  EXPECT_FALSE(fresh.orvex.set);
}

TEST(ParameterKinds, TextKinds) {
  // None of these level words is refused. Short forms are mapped to full names, and an unknown or
  // empty one falls back to "INFO" with the bind still counted as a success.
  run_kind_cases("log_level",
                 {{"log_level=warn", true, "WARNING"},
                  {"log_level=Trace", true, "TRACE"},
                  {"log_level=err", true, "ERROR"},
                  {"log_level=bogus", true, "INFO"},
                  {"log_level=", true, "INFO"}},
                 [](const KitchenSink& k) { return k.logLevel.value; });
  run_kind_cases("sys", {{"sys=x", true, "x"}, {"sys=", true, "launchd"}},
                 [](const KitchenSink& k) { return k.sys.value; });
  // An empty value is kept as empty here. The default "auto" applies only while the argument is
  // not given at all, unlike `sys`, which turns an empty text into "launchd".
  run_kind_cases("network", {{"network=en1", true, "en1"}, {"network=", true, ""}},
                 [](const KitchenSink& k) { return k.network.value; });
  run_kind_cases("profile", {{"profile=home", true, "home"}, {"profile=", true, ""}},
                 [](const KitchenSink& k) { return k.profile.value; });
  run_kind_cases("invitation", {{"invitation=Q1", true, "Q1"}},
                 [](const KitchenSink& k) { return k.invitation.value; });
  run_kind_cases("string", {{"name=", true, ""}, {"name==", true, "="}},
                 [](const KitchenSink& k) { return k.name.value; });

  KitchenSink cmd;
  // Called on a parameter that was never bound, this fills in the default and marks it as set.
  // After a bind, as with "other" below, it leaves the value alone.
  cmd.sys.update();
  EXPECT_EQ("launchd", cmd.sys.value);
  EXPECT_TRUE(cmd.sys.set);
  KitchenSink given;
  ASSERT_TRUE(given.sys.bind_from_string("other"));
  given.sys.update();
  EXPECT_EQ("other", given.sys.value);
  // A null default has to become an empty string, since a std::string must not be built from a
  // null pointer.
  KitchenSink nullDefault(nullptr);
  EXPECT_EQ("", nullDefault.profile.value);
}

// The tables hold pointers to members of `cmd`, so the command has to outlive them.
TEST(ParameterKinds, UsageFormsAndDescriptions) {
  KitchenSink cmd;
  struct Case {
    const InputParamBase* param;
    const char* input;
    const char* description;
    bool single;
  };
  const Case cases[] = {
      {&cmd.name, "string", "string", false},
      {&cmd.auth, "auth string", "auth string", false},
      {&cmd.maxLines, "integer", "integer", false},
      {&cmd.allowRename, "boolean", "boolean", false},
      {&cmd.activate, "", "single word", true},
      {&cmd.sys, "sys-impl", "sys impl name", false},
      {&cmd.orvex, "addr:port", "orvex address, in host:port form", false},
      {&cmd.logLevel, "info | warn | error | debug | trace", "log level", false},
      {&cmd.network, "interface | auto", "network interface", false},
      {&cmd.profile, "string", "profile name", false},
      {&cmd.invitation, "invitation", "invitation code", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param->name);
    // The leading "<" must still be there afterwards, which proves that `render_input` appends to
    // the string. The result usage further down assigns instead, and callers must not mix up the
    // two.
    std::string out = "<";
    c.param->render_input(out);  // appends
    EXPECT_EQ(std::string("<") + c.input, out);
    EXPECT_STREQ(c.description, c.param->help_description());
    EXPECT_EQ(c.single, c.param->is_singleword());
    // For these parameters the two forms exclude each other, and binding depends on one of them
    // being true. A parameter with neither form raises the assertion tested above.
    EXPECT_EQ(!c.single, c.param->is_keyvaluepair());
    // Descriptions have to stay plain ASCII. The cast matters where char is signed: a byte such as
    // 0xE2 would be negative there and would pass the comparison unnoticed.
    for (const char* p = c.description; *p != '\0'; ++p) EXPECT_LT(static_cast<unsigned char>(*p), 0x80);
  }
  struct ResultCase {
    const ResultParamBase* result;
    const char* usage;
  };
  const ResultCase results[] = {{&cmd.status, "status"},
                                {&cmd.caption, "string"},
                                {&cmd.running, "bool"},
                                {&cmd.loggers, "loggers"},
                                {&cmd.log, "_log"}};
  for (const ResultCase& c : results) {
    // Old content that must disappear, because `render_result_usage` replaces the string.
    std::string out = "stale";
    c.result->render_result_usage(out);  // assigns
    EXPECT_EQ(c.usage, out);
  }
}

// ---------------------------------------------------------------------------
// JSON binding

TEST(CommandBinding, JsonValuesOfEveryNodeKind) {
  struct Case {
    const char* object;
    int status;
    const char* details;
  };
  // Fractions are cut off, but 1e12 does not fit an int and is refused. The value in a refusal is
  // written back in JSON form. The present marker on a key=value parameter gives the same
  // "parameter value required" as a bare word does. "command_name" is let through although no
  // parameter has that name.
  const Case cases[] = {
      {"{\"max_lines\": 12.9}", 1, ""},
      {"{\"max_lines\": -3.7}", 1, ""},
      {"{\"max_lines\": \"8\"}", 1, ""},
      {"{\"max_lines\": 1e12}", 0x10000003, "illegal value presented: 1000000000000.000000"},
      {"{\"max_lines\": true}", 0x10000003, "illegal value presented: true"},
      {"{\"allow_rename\": false}", 1, ""},
      {"{\"allow_rename\": 1}", 0x10000003, "illegal value presented: 1"},
      {"{\"name\": 5}", 0x10000003, "illegal value presented: 5"},
      {"{\"name\": null}", 0x10000003, "illegal value presented: null"},
      {"{\"name\": [1, \"a\"]}", 0x10000003, "illegal value presented: [ 1, \"a\" ]"},
      {"{\"name\": {\"k\": 1}}", 0x10000003, "illegal value presented: { \"k\":1 }"},
      {"{\"name\": \"<single-word-command-present>\"}", 0x10000003, "parameter value required"},
      {"{\"activate\": true}", 0x10000003, "illegal single-word input: true"},
      {"{\"activate\": \"true\"}", 1, ""},
      {"{\"command_name\": [\"x\"], \"name\": \"n\"}", 1, ""},
      {"{\"unknown\": 1}", 0x10000003, "disregarding unused input: unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    KitchenSink cmd;
    CommandResult r = bind_json_text(cmd, c.object);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.details, r.details);
    // The context is filled in on failure alone, so a successful bind must leave it empty.
    EXPECT_EQ(c.status == 1 ? "" : "bind_json_args", r.context);
  }
  KitchenSink cmd;
  // The table above checks statuses only; this checks what gets stored. Cutting toward zero makes
  // -3.7 into -3, where rounding down would give -4.
  ASSERT_TRUE(bind_json_text(cmd, "{\"max_lines\": -3.7, \"allow_rename\": false}").is_success());
  EXPECT_EQ(-3, cmd.maxLines.value);
  EXPECT_FALSE(cmd.allowRename.value);
}

// Calls the node binder directly, which allows a null pointer that could not come out of a parsed
// object.
TEST(CommandBinding, NodeBindingRefusesWhatNoKindTakes) {
  KitchenSink cmd;
  EXPECT_FALSE(bind_param_from_node(cmd.maxLines, nullptr));
  EXPECT_FALSE(bind_param_from_node(cmd.maxLines, jsNull::alloc()));
  ScopedJson holder(jsObject::alloc());
  // The field is merely called "nan": its value is an ordinary number, one more than the largest
  // int. It has to be refused before any conversion, since converting an out-of-range double to
  // int is undefined in C++.
  holder->set_field("nan", jsNumber::alloc(2147483648.0));
  // Lies below the smallest int as a fraction, yet cutting it gives -2147483648, which fits. The
  // range check therefore has to allow for the cut part.
  holder->set_field("min", jsNumber::alloc(-2147483648.9));
  EXPECT_FALSE(bind_param_from_node(cmd.maxLines, holder->cased_value("nan")));
  EXPECT_EQ(50, cmd.maxLines.value);
  EXPECT_TRUE(bind_param_from_node(cmd.maxLines, holder->cased_value("min")));
  // Written as a subtraction because 2147483648 does not fit an int, so the plain literal with a
  // minus sign would have a wider type.
  EXPECT_EQ(-2147483647 - 1, cmd.maxLines.value);
}

// ---------------------------------------------------------------------------
// Standard flags

TEST(StandardFlags, LastOfEachPairWins) {
  // The flags form two pairs, quiet with verbose and json with text. Within a pair the later word
  // clears the earlier one, while the pairs do not affect each other: {"--quiet", "b", "--json"}
  // sets both `quiet` and `json`.
  struct Case {
    std::vector<const char*> words;
    int first;
    bool quiet, verbose, json, text;
  };
  const Case cases[] = {
      {{"a", "b", "--verbose"}, 2, false, true, false, false},
      {{"a", "b", "--verbose", "--quiet"}, 2, true, false, false, false},
      {{"a", "b", "--quiet", "--verbose"}, 2, false, true, false, false},
      {{"a", "b", "--json", "--text"}, 2, false, false, false, true},
      {{"a", "b", "--text", "--json"}, 2, false, false, true, false},
      // A flag among the command words still counts.
      {{"help", "--verbose"}, 2, false, true, false, false},
      {{"--quiet", "b", "--json"}, 2, true, false, true, false},
      {{"a", "b", "--Verbose"}, 2, false, false, false, false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const char* w : c.words) label += std::string("[") + w + "]";
    SCOPED_TRACE(label);
    KitchenSink cmd;
    Words holder(c.words);
    CommandResult r = bind_flat_args(cmd, words_in(holder), c.first);
    // The one case that must be refused: flags are case-sensitive, so "--Verbose" is handled like
    // an unknown argument and sets nothing.
    if (std::strcmp(c.words.back(), "--Verbose") == 0) {
      EXPECT_EQ("disregarding unused input: --Verbose", r.details);
    } else {
      EXPECT_EQ(1, r.status) << r.details;
    }
    EXPECT_EQ(c.quiet, cmd.quiet);
    EXPECT_EQ(c.verbose, cmd.verbose);
    EXPECT_EQ(c.json, cmd.json);
    EXPECT_EQ(c.text, cmd.text);
  }
  KitchenSink cmd;
  // The return value tells whether the word was a standard flag. Null and unknown words give
  // false, which leaves them for the ordinary parameter binding.
  EXPECT_FALSE(bind_standard_flags(cmd, nullptr));
  EXPECT_FALSE(bind_standard_flags(cmd, "--all"));
  EXPECT_TRUE(bind_standard_flags(cmd, "--json"));
}

TEST(StandardFlags, OutputArgumentBindsTheHiddenParameter) {
  KitchenSink cmd;
  // Being hidden does not keep a parameter from being bound: both names are taken from the words
  // like those of the command itself.
  ASSERT_TRUE(bind_words(cmd, {"a", "b", "output=json", "requestID=R"}, 2).is_success());
  EXPECT_EQ("json", cmd.output.value);
  EXPECT_EQ("R", cmd.requestID.value);
}

// The base class registers its three parameters before the members of the derived command, so they
// take positions 0 to 2. Adding one to the base class shifts the rest and has to be reflected in
// `expected`.
TEST(CommandLayout, StandardEntriesComeFirstAndHidden) {
  KitchenSink cmd;
  const char* const expected[] = {"auth", "requestID", "output", "name", "max_lines", "allow_rename",
                                  "activate", "sys", "orvex", "log_level", "network", "profile", "invitation"};
  // Has to be an ASSERT: with more parameters than names, the loop would read past the end of
  // `expected`.
  ASSERT_EQ(int(sizeof(expected) / sizeof(expected[0])), cmd.params.size());
  for (int i = 0; i < cmd.params.size(); ++i) {
    EXPECT_EQ(expected[i], cmd.params.at(i)->name);
    EXPECT_EQ(i < 3, cmd.params.at(i)->hidden) << expected[i];
    EXPECT_FALSE(cmd.params.at(i)->required) << expected[i];
  }
  // An index outside the range gives null on either side instead of failing, so callers have to
  // check what `at` returns.
  EXPECT_EQ(nullptr, cmd.params.at(-1));
  EXPECT_EQ(nullptr, cmd.params.at(cmd.params.size()));
  EXPECT_EQ(&cmd.orvex, cmd.params.find("orvex"));
  EXPECT_EQ(nullptr, cmd.params.find("Orvex"));
  // The status from the base class plus the four results of the command, with the status in front
  // so that it is rendered first.
  ASSERT_EQ(5, cmd.results.size());
  EXPECT_EQ(&cmd.status, cmd.results.at(0));
  EXPECT_TRUE(cmd.status.hidden);
  EXPECT_EQ("status", cmd.status.name);
  EXPECT_STREQ("kitchen sink", cmd.method());
  EXPECT_EQ(0x12000001, cmd.status.result.status);
}

// ---------------------------------------------------------------------------
// The status result

TEST(StatusRendering, FlagsAndOutcome) {
  struct Case {
    const char* label;
    bool quiet, verbose;
    int status;
    const char* details;
    // Null means that the full text is not compared: the case then looks only for the formatted
    // code and ignores `text`.
    const char* json;
    Lines text;
  };
  // Without flags, a status from 1 up to just below 0x1000000 renders nothing, and an error gives
  // text and code. Verbose adds the method and shows the status on success too. Quiet cuts an
  // error down to its code. The negative status -5 counts as an error and prints as its unsigned
  // bits, 0xfffffffb.
  const Case cases[] = {
      {"success", false, false, 1, "", "{ }", {}},
      {"success with details", false, false, 2, "x", "{ }", {}},
      {"profile state", false, false, 0x1001, "", "{ }", {}},
      {"error", false, false, 0x24000002, "",
       "{ \"status_text\":\"unimplemented\", \"status_code\":\"0x24000002\" }",
       {"status_text: unimplemented", "status_code: 0x24000002"}},
      {"error with details", false, false, 0x10000003, "disregarding unused input: extra",
       "{ \"status_text\":\"invalid argument (disregarding unused input: extra)\", "
       "\"status_code\":\"0x10000003\" }",
       {"status_text: invalid argument (disregarding unused input: extra)", "status_code: 0x10000003"}},
      // Codes that are not below 0x1000000 never pass for success.
      {"negative code", false, false, -5, "",
       "{ \"status_text\":\"integer is not a status code\", \"status_code\":\"0xfffffffb\" }",
       {"status_text: integer is not a status code", "status_code: 0xfffffffb"}},
      {"first error code", false, false, 0x1000000, "", nullptr, {}},
      {"verbose success", false, true, 1, "",
       "{ \"method\":\"kitchen sink\", \"status_text\":\"success\", \"status_code\":\"0x00000001\" }",
       {"method: kitchen sink", "status_text: success", "status_code: 0x00000001"}},
      {"verbose error", false, true, 0x12000002, "",
       "{ \"method\":\"kitchen sink\", \"status_text\":\"authentication error (harbix requires sudo for this "
       "command)\", \"status_code\":\"0x12000002\" }",
       {"method: kitchen sink", "status_text: authentication error (harbix requires sudo for this command)",
        "status_code: 0x12000002"}},
      {"quiet success", true, false, 1, "", "{ }", {}},
      {"quiet error", true, false, 0x12000001, "x", "{ \"status_code\":\"0x12000001\" }",
       {"status_code: 0x12000001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KitchenSink cmd;
    cmd.quiet = c.quiet;
    cmd.verbose = c.verbose;
    // The context is filled with a marker text so that the last check of the loop can prove it
    // never reaches the client.
    cmd.status.result.set(c.status, c.details, "some context");
    // Only the status fields: drop the command's own results.
    cmd.caption.present = false;
    cmd.results.at(2)->hidden = true;
    ScopedJson payload(jsObject::alloc());
    JsonObjectValueBinder binder(payload.get());
    // Calls the status field itself and not `render_response`, so the payload holds nothing but
    // the status fields.
    cmd.status.emit_value(binder);
    std::string json;
    jsTools::render(json, payload.get());
    if (c.json != nullptr) {
      EXPECT_EQ(c.json, json);
      StringVector lines;
      StringVectorValueBinder textBinder(&lines);
      // The same status goes through the second binder, which makes sure that JSON and text agree
      // on which fields appear.
      cmd.status.emit_value(textBinder);
      Lines got;
      for (int i = 0; i < lines.size(); ++i) got.push_back(lines[i]);
      EXPECT_EQ(c.text, got);
    } else {
      // The code is padded to eight hex digits, so 0x1000000 appears as "0x01000000".
      EXPECT_NE(std::string::npos, json.find("\"status_code\":\"0x01000000\"")) << json;
    }
    EXPECT_EQ(std::string::npos, json.find("some context"));
  }
}

TEST(StatusRendering, VerboseThenQuietRendersNothingOfTheStatus) {
  KitchenSink cmd;
  // The later "--quiet" clears `verbose`, so the method line and the status of a success both
  // disappear, while the results of the command are still rendered.
  ASSERT_TRUE(bind_words(cmd, {"k", "s", "--verbose", "--quiet"}, 2).is_success());
  cmd.impl_exec(cmd.status.result);
  cmd.loggers.lines.append("a");
  // The empty `_log` leaves no trace, since a name with a leading underscore gets no heading line
  // in text form.
  EXPECT_EQ((Lines{"profile_name: ", "running: false", "loggers:", "a"}), render_text(cmd));
}

TEST(StatusRendering, UntouchedStatusIsAnApplicationError) {
  KitchenSink cmd;
  // `impl_exec` is left out on purpose. A value has been filled in, but the status still holds its
  // initial error, so the value must not show up in the reply.
  cmd.caption.value = "partial";
  EXPECT_FALSE(cmd.status.result.is_success());
  EXPECT_EQ("{ \"status_text\":\"application error\", \"status_code\":\"0x12000001\" }", render_json(cmd));
  // A new result starts as an error, so a command that forgets to report an outcome is seen as
  // failed and not as successful.
  CommandResult fresh;
  EXPECT_EQ(0x12000001, fresh.status);
  EXPECT_TRUE(fresh.is_error());
}

// ---------------------------------------------------------------------------
// Results through both binders

TEST(ResultRendering, SuccessWritesEveryResultInOrder) {
  KitchenSink cmd;
  cmd.caption.hidden = true;  // hidden affects help texts only
  cmd.running.value = true;
  cmd.loggers.lines.append("a");
  cmd.loggers.lines.append("b");
  cmd.log.lines.append("a");
  cmd.log.lines.append("b");
  // Has to come before rendering, because `render_response` decides by this status whether the
  // results are shown.
  cmd.impl_exec(cmd.status.result);
  EXPECT_EQ(
      "{ \"profile_name\":\"\", \"running\":true, \"loggers\":[ \"a\", \"b\" ], \"_log\":[ \"a\", \"b\" ] }",
      render_json(cmd));
  // The second "a" and "b" belong to `_log`. JSON keeps that field under its name, while the text
  // form leaves out the heading and prints just the lines.
  EXPECT_EQ((Lines{"profile_name: ", "running: true", "loggers:", "a", "b", "a", "b"}), render_text(cmd));

  cmd.verbose = true;
  cmd.caption.value = "Home";
  // An emptied list still counts as a result: it becomes "[ ]" in JSON and a lone "loggers:"
  // heading in text. Rendering again also shows that the first pass did not use up the other
  // values.
  cmd.loggers.lines.clear();
  EXPECT_EQ((Lines{"method: kitchen sink", "status_text: success", "status_code: 0x00000001",
                   "profile_name: Home", "running: true", "loggers:", "a", "b"}),
            render_text(cmd));
  EXPECT_EQ("{ \"method\":\"kitchen sink\", \"status_text\":\"success\", \"status_code\":\"0x00000001\", "
            "\"profile_name\":\"Home\", \"running\":true, \"loggers\":[ ], \"_log\":[ \"a\", \"b\" ] }",
            render_json(cmd));
}

TEST(ResultRendering, ClearedStringResultIsLeftOut) {
  KitchenSink cmd;
  cmd.impl_exec(cmd.status.result);
  cmd.caption.value = "x";
  // Clearing `present` drops the field altogether, even though it has a value. This differs from
  // an empty value, which is rendered as "profile_name: ".
  cmd.caption.present = false;
  EXPECT_EQ("{ \"running\":false, \"loggers\":[ ], \"_log\":[ ] }", render_json(cmd));
  EXPECT_EQ((Lines{"running: false", "loggers:"}), render_text(cmd));
}

TEST(ResultRendering, ErrorHidesPartialResults) {
  KitchenSink cmd;
  // The third argument is the context. It is missing from both expected outputs, as are the
  // caption and the logger line set below.
  cmd.outcome.set(0x12001001, "", "cmdGetProfileDetails");
  cmd.caption.value = "partial";
  cmd.loggers.lines.append("a");
  cmd.impl_exec(cmd.status.result);
  EXPECT_EQ("{ \"status_text\":\"generic application error\", \"status_code\":\"0x12001001\" }",
            render_json(cmd));
  EXPECT_EQ((Lines{"status_text: generic application error", "status_code: 0x12001001"}), render_text(cmd));
}

TEST(ValueBinders, JsonObjectFields) {
  ScopedJson payload(jsObject::alloc());
  JsonObjectValueBinder binder(payload.get());
  // A null text is accepted and written as an empty string, so the field exists in the reply and
  // the client need not handle a missing one.
  EXPECT_TRUE(binder.bind_from_string("s", nullptr));
  EXPECT_TRUE(binder.bind_from_int("i", -12));
  EXPECT_TRUE(binder.bind_from_bool("b", false));
  StringVector empty;
  EXPECT_TRUE(binder.bind_from_vector("v", empty));
  // Writing a name a second time replaces the value but keeps its place, so "i" still comes before
  // "b" although its type has changed.
  EXPECT_TRUE(binder.bind_from_string("i", "replaced"));
  std::string json;
  jsTools::render(json, payload.get());
  EXPECT_EQ("{ \"s\":\"\", \"i\":\"replaced\", \"b\":false, \"v\":[ ] }", json);
  EXPECT_TRUE(payload->cased_value("s")->as_string()->is_shared());

  // Without a target object the binder reports false instead of dereferencing null.
  JsonObjectValueBinder nowhere(nullptr);
  EXPECT_FALSE(nowhere.bind_from_string("s", "x"));
  EXPECT_FALSE(nowhere.bind_from_vector("v", empty));
}

TEST(ValueBinders, TextLines) {
  StringVector lines;
  // The binder adds to the lines it is given and must not clear them, so this entry has to come
  // first in the final list.
  lines.append("kept");
  StringVectorValueBinder binder(&lines);
  StringVector list;
  list.append("  indented stays");
  list.append("");
  StringVector none;
  EXPECT_TRUE(binder.bind_from_int("n", -42));
  EXPECT_TRUE(binder.bind_from_bool("flag", true));
  EXPECT_TRUE(binder.bind_from_string("s", nullptr));
  EXPECT_TRUE(binder.bind_from_vector("list", list));
  // A name that starts with an underscore, an empty name and a null name each suppress the heading
  // but not the entries. The list has two entries, so each of these two calls adds exactly two
  // lines.
  EXPECT_TRUE(binder.bind_from_vector("_bare", list));
  EXPECT_TRUE(binder.bind_from_vector("", list));
  EXPECT_TRUE(binder.bind_from_vector(nullptr, none));
  EXPECT_TRUE(binder.bind_from_vector("empty", none));
  Lines got;
  for (int i = 0; i < lines.size(); ++i) got.push_back(lines[i]);
  // Entries are taken over unchanged, with leading blanks and empty lines kept. The null name with
  // an empty list adds nothing, while "empty" with an empty list still adds its heading.
  EXPECT_EQ((Lines{"kept", "n: -42", "flag: true", "s: ", "list:", "  indented stays", "", "  indented stays",
                   "", "  indented stays", "", "empty:"}),
            got);
  StringVectorValueBinder nowhere(nullptr);
  EXPECT_FALSE(nowhere.bind_from_int("n", 1));
}

// ---------------------------------------------------------------------------
// Word tests

TEST(WordTests, ExactCaseSensitiveWithWildcards) {
  // The lists differ in length because the number of words is part of the test: a list may be
  // longer than the pattern, but never shorter.
  StringVector three;
  three.append("profile");
  three.append("details");
  three.append("X");
  StringVector two;
  two.append("profile");
  two.append("details");
  StringVector none;
  struct Case {
    const StringVector* words;
    int n;
    const char* a;
    const char* b;
    const char* c;
    bool match;
  };
  // A null or empty pattern matches any word, but a word has to be there: the two-word list fails
  // a three-word pattern whose last entry is null, and the empty list fails even against two empty
  // patterns.
  const Case cases[] = {
      {&three, 3, "profile", "details", nullptr, true},
      {&three, 3, "profile", "details", "", true},
      {&three, 3, "profile", "details", "X", true},
      {&three, 3, "profile", "details", "x", false},
      {&two, 3, "profile", "details", nullptr, false},
      {&three, 3, "Profile", "details", nullptr, false},
      {&two, 2, "profile", "details", nullptr, true},
      {&two, 2, "profile", "detail", nullptr, false},
      {&three, 2, "profile", nullptr, nullptr, true},
      {&two, 1, "profile", nullptr, nullptr, true},
      {&two, 1, "details", nullptr, nullptr, false},
      {&none, 1, nullptr, nullptr, nullptr, false},
      {&none, 2, "", "", nullptr, false},
  };
  for (const Case& c : cases) {
    // Null patterns are printed as "-", because adding a null character pointer to a std::string
    // is undefined.
    SCOPED_TRACE(std::to_string(c.n) + " " + (c.a ? c.a : "-") + " " + (c.b ? c.b : "-") + " " +
                 (c.c ? c.c : "-"));
    // `n` picks the function under test. Patterns beyond that number are not passed on.
    bool got = c.n == 3 ? check_args_3(*c.words, c.a, c.b, c.c)
                        : c.n == 2 ? check_args_2(*c.words, c.a, c.b) : check_args_1(*c.words, c.a);
    EXPECT_EQ(c.match, got);
  }
}

// ---------------------------------------------------------------------------
// Caller identity and the root check

const char kToken[] = "authToken:00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

TEST(CallerIdentity, SetAuthUIDReplacesAllButATokenTheClientSent) {
  struct Case {
    const char* given;  // nullptr: no "auth" argument
    long long uid;
    const char* expect;
    bool set;
  };
  // User 0 is written as "root" and other users as their number. 4294967294 needs the wide type,
  // since it does not fit a 32-bit int. A negative user wipes the value. A client text survives
  // only in the full token form, so "authToken" without a colon is replaced as well.
  const Case cases[] = {
      {nullptr, 0, "authUID:root", true},
      {nullptr, 501, "authUID:501", true},
      {nullptr, 4294967294LL, "authUID:4294967294", true},
      {nullptr, -1, "", true},
      {"authUID:root", 501, "authUID:501", true},
      {"authUID:root", -1, "", true},
      {"authtoken:abc", 501, "authUID:501", true},
      {"authToken", 501, "authUID:501", true},
      {kToken, 501, kToken, true},
      {kToken, 0, kToken, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.given ? c.given : "(none)") + " uid " + std::to_string(c.uid));
    KitchenSink cmd;
    if (c.given != nullptr) {
      // The joined string is a temporary that lives until the call has finished, which is long
      // enough because the word array made inside `bind_words` is gone by then too.
      ASSERT_TRUE(bind_words(cmd, {"k", "s", (std::string("auth=") + c.given).c_str()}, 2).is_success());
    }
    cmd.auth.setAuthUID(c.uid);
    EXPECT_EQ(c.expect, cmd.auth.value);
    EXPECT_EQ(c.set, cmd.auth.set);
  }
}

class AuthModeTest : public ::testing::Test {
 protected:
  // The mode is one setting shared by the whole process. It is put back after each test so that a
  // permissive mode does not affect the tests that follow.
  void TearDown() override { HipControl::setAuthMode(AUTHMODE_NOBODY); }
};

TEST_F(AuthModeTest, ModesWithoutTokens) {
  // Mode 2 looks at the identity of the process itself and not at the text, so the expected
  // outcome depends on who runs the tests.
  const bool processIsRoot = getuid() == 0 && geteuid() == 0;
  struct Case {
    int mode;
    const char* auth;
    bool accepted;
  };
  // Values outside the known modes, such as 7 and -1, have to refuse even root. Mode 1 accepts
  // anything, null included. Modes 3 and 4 demand exactly "authUID:root", so "authUID:rootx" and a
  // change of letter case both fail.
  const Case cases[] = {
      {0, "authUID:root", false},
      {7, "authUID:root", false},
      {-1, "authUID:root", false},
      {1, "", true},
      {1, nullptr, true},
      {1, "authUID:501", true},
      {2, "authUID:501", processIsRoot},
      {2, "", processIsRoot},
      {3, "authUID:root", true},
      {3, "authUID:501", false},
      {3, "authUID:rootx", false},
      {3, "authUID:Root", false},
      {3, "", false},
      {3, nullptr, false},
      {3, "root", false},
      {3, "authToken:", false},
      {3, "authToken:zz", false},
      {3, "AUTHUID:root", false},
      {4, "authUID:root", true},
      {4, "authUID:501", false},
      {4, kToken, false},
      {4, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + (c.auth ? c.auth : "(null)"));
    // The cast lets the table pass numbers that name no mode. The next check shows that they are
    // stored as given, so the refusal comes from `authHasRoot`.
    HipControl::setAuthMode(static_cast<AuthMode>(c.mode));
    EXPECT_EQ(c.mode, static_cast<int>(HipControl::getAuthMode()));
    EXPECT_EQ(c.accepted, HipControl::authHasRoot(c.auth));
  }
}

TEST_F(AuthModeTest, NonRootPeerIsRefusedAfterBinding) {
  HipControl::setAuthMode(AUTHMODE_ROOT_OR_TOKEN);
  KitchenSink cmd;
  // A client claiming root is replaced by what the socket reports.
  ASSERT_TRUE(bind_words(cmd, {"k", "s", "auth=authUID:root"}, 2).is_success());
  // Has to run after binding, because binding would otherwise write the client's claim over the
  // socket's answer. Each later call replaces the previous identity: -1 leaves an empty text,
  // which is refused, and 0 gives root.
  cmd.auth.setAuthUID(501);
  EXPECT_FALSE(HipControl::authHasRoot(cmd.auth.c_str()));
  cmd.auth.setAuthUID(-1);
  EXPECT_FALSE(HipControl::authHasRoot(cmd.auth.c_str()));
  cmd.auth.setAuthUID(0);
  EXPECT_TRUE(HipControl::authHasRoot(cmd.auth.c_str()));
}

// A private grant store in a temporary run-time folder.
class TokenTest : public AuthModeTest {
 public:
  static constexpr long long kGrantUser = 501;

 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but gtest still calls TearDown, which
    // therefore has to cope with an empty `m_grants`.
    if (geteuid() != 0) GTEST_SKIP() << "the grant store belongs to root";
    m_grants.reset(new testsupport::PrivateGrantStore("kvx-cmdcore"));
    // The descriptor comes from `m_grants` and is not closed here. It must not be used after
    // TearDown has dropped that object.
    m_store = m_grants->fd();
    ASSERT_GE(m_store, 0);
    HipControl::setAuthMode(AUTHMODE_ROOT_OR_TOKEN);
  }
  void TearDown() override {
    m_grants.reset();
    // The override hides the base version, so it has to be called by hand to put the mode back.
    AuthModeTest::TearDown();
  }

  // "authToken:" and the digits of a fresh grant that this process asked
  // for on behalf of the user kGrantUser.
  std::string plant(const char* right, long long lifetime, bool lower) {
    // A negative lifetime gives a grant that has already run out, which is how the expired token
    // is made.
    std::string token = testsupport::plantGrant(m_store, testsupport::grantFor(right, kGrantUser, lifetime));
    // Lowers the digits alone. The prefix is added afterwards and keeps its spelling, because it
    // is compared case-sensitively.
    if (lower) string_tolower(token);
    return HARBIX_AUTH_TOKEN_PREFIX + token;
  }

  std::unique_ptr<testsupport::PrivateGrantStore> m_grants;
  int m_store = -1;
};

TEST_F(TokenTest, GrantedTokenIsAcceptedOthersRefused) {
  // All four grants go into the same store and differ in one property each, so a refusal can be
  // traced to the right name or the lifetime and not to a missing entry.
  const std::string good = plant(KVX_AUTH_RIGHT_NAME, kAuthGrantLifetimeSec, false);
  const std::string goodLower = plant(KVX_AUTH_RIGHT_NAME, kAuthGrantLifetimeSec, true);
  const std::string otherRight = plant("com.example.other", kAuthGrantLifetimeSec, false);
  const std::string expired = plant(KVX_AUTH_RIGHT_NAME, -10, false);
  struct Case {
    std::string auth;
    bool accepted;
  };
  // "authToken:" has ten characters, so `substr(10)` leaves the bare digits to which the
  // misspelled prefix is added. One extra digit or a leading blank is enough to refuse a token
  // that is valid otherwise.
  const Case cases[] = {
      {good, true},
      {goodLower, true},
      {otherRight, false},
      {expired, false},
      {kToken, false},                      // no grant for it
      {good + "0", false},                  // 65 digits
      {"authtoken:" + good.substr(10), false},  // prefix is case-sensitive
      {" " + good, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    // Passes the text together with the user the grant was made for, so that the peer check cannot
    // be the reason for a refusal in this table.
    EXPECT_EQ(c.accepted, HipControl::authHasRoot(CallerAuth(c.auth.c_str(), kGrantUser)));
  }
  // Mode 4 never takes a token.
  HipControl::setAuthMode(AUTHMODE_ROOT_ONLY);
  EXPECT_FALSE(HipControl::authHasRoot(CallerAuth(good.c_str(), kGrantUser)));

  // The token survives the peer identity when sent as the argument.
  HipControl::setAuthMode(AUTHMODE_ROOT_OR_TOKEN);
  KitchenSink cmd;
  ASSERT_TRUE(bind_words(cmd, {"k", "s", ("auth=" + good).c_str()}, 2).is_success());
  // 501 is the same user as `kGrantUser`. Another number would keep the token text as well, but
  // the root check below would then fail.
  cmd.auth.setAuthUID(501);
  EXPECT_EQ(good, cmd.auth.value);
  EXPECT_TRUE(HipControl::authHasRoot(cmd.auth.caller()));
}

// A token counts only for the peer it was issued to: the peer's user ID
// travels with the command from setAuthUID to the root check.
TEST_F(TokenTest, TokenCountsOnlyForItsOwnPeer) {
  const std::string good = plant(KVX_AUTH_RIGHT_NAME, kAuthGrantLifetimeSec, false);
  struct Case {
    long long peer;
    // The grant belongs to 501, so 502 and 65534 are refused, as is the unknown peer -1. Peer 0 is
    // accepted although the grant is not its own.
    bool accepted;
  } cases[] = {{kGrantUser, true}, {kGrantUser + 1, false}, {65534, false}, {0, true}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    KitchenSink cmd;
    ASSERT_TRUE(bind_words(cmd, {"k", "s", ("auth=" + good).c_str()}, 2).is_success());
    cmd.auth.setAuthUID(c.peer);
    // The text is the same for every peer, so the differing outcomes can only come from the user
    // ID stored beside it.
    EXPECT_EQ(good, cmd.auth.value);
    EXPECT_EQ(c.peer < 0 ? -1 : c.peer, cmd.auth.peerUID);
    // `caller()` hands over text and peer together. Passing the text alone, as done after the
    // loop, loses the peer, and the token is refused.
    EXPECT_EQ(c.accepted, HipControl::authHasRoot(cmd.auth.caller()));
  }
  // Without a known peer a token grants nothing.
  EXPECT_FALSE(HipControl::authHasRoot(good.c_str()));
}

// ---------------------------------------------------------------------------
// Tokens never reach the log in clear.

// Every entry of the source "harbix".
testsupport::CaptureEmitter<testsupport::NamedLogEntry>& capture() { return testsupport::sourceCapture("harbix"); }

TEST_F(AuthModeTest, TokenIsRedactedInEveryLogLine) {
  // Skips the ten characters of "authToken:", so the search below finds the digits even where a
  // line shows them without their prefix.
  const char* const digits = kToken + 10;
  BasicLog::Source* source = BasicLog::make_logsource_instance("harbix");
  ASSERT_NE(nullptr, source);
  // Lowers the threshold to trace so that the most detailed lines are captured and checked too.
  source->setOwnLevel(KVX_LOGLEVEL_TRACE);
  // Discards what earlier tests logged, so that the lines read at the end belong to this one.
  capture().take();

  KitchenSink cmd;
  ASSERT_TRUE(bind_words(cmd, {"k", "s", (std::string("auth=") + kToken).c_str(), "--verbose"}, 2).is_success());
  // A bare token word is refused; the refusal's log line must not carry it.
  KitchenSink bare;
  CommandResult r = bind_words(bare, {"k", "s", kToken}, 2);
  // The details returned to the caller do hold the full word. The redaction checked below concerns
  // the log lines.
  EXPECT_EQ(std::string("disregarding unused input: ") + kToken, r.details);
  KitchenSink secretValue;
  // Sends the digits without any prefix under a name that is no parameter, so redaction cannot
  // rely on the "authToken:" text or on a known field.
  EXPECT_FALSE(bind_json_text(secretValue,
                              (std::string("{\"auth\": \"x\", \"password\": \"") + digits + "\"}").c_str())
                   .is_success());
  HipControl::setAuthMode(AUTHMODE_ROOT_OR_TOKEN);
  EXPECT_FALSE(HipControl::authHasRoot(kToken));
  EXPECT_FALSE(HipControl::authHasRoot((std::string("bogus ") + digits).c_str()));
  // The log source is shared by the process, so its level goes back to the default before any
  // ASSERT below can leave the test early.
  source->setOwnLevel(KVX_LOGLEVEL_DEFAULT);

  std::vector<std::string> lines = capture().takeLines();
  // With no lines at all the loop would pass without checking anything.
  ASSERT_FALSE(lines.empty());
  bool sawRedacted = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(std::string::npos, line.find(digits)) << line;
    if (line.find("<redacted>") != std::string::npos) sawRedacted = true;
  }
  // Shows that a token did reach the log code and was replaced there. Without this, the test would
  // also pass if no line had mentioned one.
  EXPECT_TRUE(sawRedacted);
}

// ---------------------------------------------------------------------------
// Matching and binding agree on a leading "harbix".

TEST(MatchAndBind, LeadingProgramWordIsSkippedByBoth) {
  struct Case {
    std::vector<const char*> words;
    // Words taken by the command name, without the leading "harbix". {"harbix", "service",
    // "status", "extra"} gives 2, and the binder skips "harbix" by itself, so "extra" is the first
    // argument. If just one side skipped that word, "status" would be bound as an argument.
    int consumed;
    const char* method;  // nullptr: no match
    int status;
    const char* details;
  };
  const Case cases[] = {
      {{"harbix", "service", "status"}, 2, "service status", 1, ""},
      {{"service", "status"}, 2, "service status", 1, ""},
      {{"harbix", "service", "status", "extra"}, 2, "service status", 0x10000003,
       "disregarding unused input: extra"},
      {{"service", "status", "extra"}, 2, "service status", 0x10000003, "disregarding unused input: extra"},
      {{"harbix", "service", "status", "--verbose"}, 2, "service status", 1, ""},
      {{"harbix"}, 0, "usage", 1, ""},
      {{"Harbix", "service", "status"}, -1, nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const char* w : c.words) label += std::string("[") + w + "]";
    SCOPED_TRACE(label);
    Words holder(c.words);
    StringVector words;
    jsTools::render_vector(words, words_in(holder));
    // A value that no case expects, which shows that `make_instance` writes the count even when
    // nothing matches, where it has to be -1.
    int consumed = 99;
    ScopedPtr<HarbixCommandInstance> cmd(HarbixCommandInstance::make_instance(words, consumed, nullptr));
    EXPECT_EQ(c.consumed, consumed);
    if (c.method == nullptr) {
      EXPECT_EQ(nullptr, cmd.get());
      // Without a match there is no command to bind to, so `status` and `details` of that case are
      // not looked at.
      continue;
    }
    ASSERT_NE(nullptr, cmd.get());
    EXPECT_STREQ(c.method, cmd->method());
    // Takes the matcher's own count and not the one from the table, so the two steps are tested
    // together as they depend on each other.
    CommandResult r = bind_flat_args(*cmd.get(), words_in(holder), consumed);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.details, r.details);
  }
}

}  // namespace
