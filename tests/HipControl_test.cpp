// The command table: which command the words select and how many words it
// takes, each command's parameters and results, the status texts of
// translator 1, and the commands that only produce texts.
#include "HipControl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BasicLog.h"
#include "ConfigControl.h"
#include "ErrorUtils.h"
#include "LogControl.h"
#include "Locking.h"
#include "ProfileControl.h"
#include "ServiceControl.h"
#include "SettingsControl.h"
#include "jsCore.h"
#include "jsRender.h"
#include "support/CommandSteps.h"
#include "support/LogCapture.h"

namespace {

// Used in the `<<` messages of the table tests, so a failure names the row that broke. Without it
// a failing row in a loop could not be told from its neighbours.
std::string words_text(const std::vector<std::string>& words) { return testsupport::wordsText(words); }
// Gives one string in which every line ends with "\n", so a whole text reply compares against a
// single literal.
std::string joined(const StringVector& lines) { return testsupport::linesText(lines); }

// One request taken through the command module's steps.
using Outcome = testsupport::CommandOutcome;
// Tests that look only at command selection and binding pass execute = false. Tests that read the
// command's result, its replies or its log entries keep the default.
Outcome run(const std::vector<std::string>& words, bool execute = true) {
  return testsupport::runCommand(words, execute);
}

// ---- word matching ----

struct MatchCase {
  std::vector<std::string> words;
  const char* method;  // NULL: no command
  // Counted without a leading "harbix": {"harbix", "list", "versions"} consumes 2, not 3. A line
  // that matches no command gives -1, while an empty line selects "usage" with 0.
  int consumed;
};

TEST(Matching, WordsSelectCommandAndConsumedCount) {
  // The count tells the caller where the unbound arguments begin. {"profile", "details", "x",
  // "a=b"} consumes 3 and leaves "a=b"; {"service", "status", "extra"} consumes 2 and leaves
  // "extra". Command words match by exact case, so "Profile" selects nothing. Aliases such as
  // "show log" report the method name of the command they stand for.
  const std::vector<MatchCase> cases = {
      // three-word forms: the third word is the positional value
      {{"profile", "create", "x"}, "profile create", 3},
      {{"profile", "activate", "x"}, "profile activate", 3},
      {{"profile", "delete", "x"}, "profile delete", 3},
      {{"profile", "details", "x", "a=b"}, "profile details", 3},
      {{"profile", "modify", "x"}, "profile modify", 3},
      {{"profile", "rename", "x"}, "profile rename", 3},
      {{"service", "icon", "show"}, "service icon show", 3},
      {{"service", "agent", "start"}, "service icon show", 3},
      {{"service", "icon", "hide"}, "service icon hide", 3},
      {{"service", "agent", "stop"}, "service icon hide", 3},
      {{"settings", "delete", "k"}, "settings delete", 3},
      {{"settings", "read", "k"}, "settings read", 3},
      {{"settings", "write", "k=v"}, "settings write", 3},
      {{"list", "log", "x"}, "list log", 3},
      {{"show", "log", "x"}, "list log", 3},
      {{"internal", "execURI", "u"}, "internal execURI", 3},
      {{"support", "reset", "x"}, "support reset", 3},
      {{"support", "logwrite", "t"}, "support logwrite", 3},
      {{"log", "levels", "--ctld"}, "log levels", 3},
      {{"log", "set", "--ctld"}, "log set", 3},
      {{"log", "read", "--hipd"}, "log read", 3},
      {{"log", "write", "--ctld"}, "log write", 3},
      // two-word forms
      {{"json", "{}"}, "json <object>", 2},
      {{"service", "start"}, "service start", 2},
      {{"service", "stop"}, "service stop", 2},
      {{"service", "restart", "full"}, "service restart", 2},
      {{"service", "bounce"}, "service restart", 2},
      {{"service", "status"}, "service status", 2},
      {{"service", "status", "extra"}, "service status", 2},
      {{"list", "interfaces"}, "list interfaces", 2},
      {{"show", "interfaces"}, "list interfaces", 2},
      {{"list", "profiles"}, "list profiles", 2},
      {{"show", "profiles"}, "list profiles", 2},
      {{"list", "versions"}, "list versions", 2},
      {{"show", "versions"}, "list versions", 2},
      {{"list", "settings"}, "settings read", 2},
      {{"show", "settings"}, "settings read", 2},
      {{"settings", "read"}, "settings read", 2},
      {{"internal", "shutdown"}, "internal shutdown", 2},
      {{"support", "bundle"}, "support bundle", 2},
      {{"internal", "messages"}, "internal messages", 2},
      // one-word forms take the whole rest of the line
      {{"usage"}, "usage", 1},
      {{"usage", "a", "b", "c"}, "usage", 4},
      {{"help"}, "help", 1},
      {{"help", "--verbose"}, "help", 2},
      {{"reference", "x"}, "reference", 2},
      {{}, "usage", 0},
      // a leading "harbix" is dropped before matching, once
      {{"harbix", "list", "versions"}, "list versions", 2},
      {{"harbix", "profile", "details", "x"}, "profile details", 3},
      {{"harbix", "help", "profile"}, "help", 2},
      {{"harbix"}, "usage", 0},
      {{"harbix", "harbix", "list", "versions"}, nullptr, -1},
      {{"Harbix", "profile", "details", "x"}, nullptr, -1},
      // no match
      {{"profile", "details"}, nullptr, -1},
      {{"service", "icon"}, nullptr, -1},
      {{"service", "icon", "start"}, nullptr, -1},
      {{"json"}, nullptr, -1},
      {{"bogus"}, nullptr, -1},
      {{"Profile", "details", "x"}, nullptr, -1},
      {{"list"}, nullptr, -1},
      {{"--verbose"}, nullptr, -1},
  };
  for (const MatchCase& c : cases) {
    StringVector words;
    for (const std::string& w : c.words) words.append(w);
    // Neither a count nor the -1 of a failed match, so a row can pass only if make_instance really
    // writes its result here.
    int consumed = -2;
    // The returned instance belongs to the caller, so it goes straight into a unique_ptr. Passing
    // a null agent is enough here because matching is all that is checked.
    std::unique_ptr<HarbixCommandInstance> cmd(
        HarbixCommandInstance::make_instance(words, consumed, nullptr));
    EXPECT_EQ(c.consumed, consumed) << words_text(c.words);
    if (c.method == nullptr) {
      EXPECT_FALSE(cmd) << words_text(c.words);
    } else if (cmd) {
      // method() is compared as C text; EXPECT_EQ on two char pointers would compare addresses.
      EXPECT_STREQ(c.method, cmd->method()) << words_text(c.words);
    } else {
      // Recorded as a failure without dereferencing the null command, so the remaining rows are
      // still checked.
      ADD_FAILURE() << "no command for " << words_text(c.words);
    }
  }
}

TEST(Matching, PositionalValueReachesItsParameter) {
  // Each row names the parameter in which the third word, or the default standing in for it, must
  // end up after make_instance alone, with no binding step run.
  struct Case {
    std::vector<std::string> words;
    const char* param;
    const char* value;
  };
  // The positional word is taken whole: "dir=profile-1" and "a=b" are not split at the equals
  // sign, and "--all" is a plain value here. The two-word forms have no positional word, so
  // "settings read" and "list settings" get "--all" for key. In "log read --ctld" the third word
  // goes to app, and profile holds the fixed text "profile".
  const std::vector<Case> cases = {
      {{"profile", "create", "office"}, "new_name", "office"},
      {{"profile", "details", "dir=profile-1"}, "profile", "dir=profile-1"},
      {{"harbix", "profile", "rename", "home"}, "profile", "home"},
      {{"settings", "delete", "--all"}, "key", "--all"},
      {{"settings", "read", "k"}, "key", "k"},
      {{"settings", "read"}, "key", "--all"},
      {{"list", "settings"}, "key", "--all"},
      {{"settings", "write", "a=b"}, "key", "a=b"},
      {{"list", "log", "p"}, "profile", "p"},
      {{"internal", "execURI", "kvx:/v1/activate?host=h"}, "URI", "kvx:/v1/activate?host=h"},
      {{"support", "logwrite", "hello"}, "text", "hello"},
      {{"log", "levels", "--hipd"}, "app", "--hipd"},
      {{"log", "read", "--ctld"}, "profile", "profile"},
      {{"json", "{\"a\":1}"}, "object", "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    StringVector words;
    for (const std::string& w : c.words) words.append(w);
    int consumed = 0;
    std::unique_ptr<HarbixCommandInstance> cmd(
        HarbixCommandInstance::make_instance(words, consumed, nullptr));
    // Has to stop the test, because the command is dereferenced on the next line.
    ASSERT_TRUE(cmd) << words_text(c.words);
    const InputParamBase* param = cmd->params.find(c.param);
    ASSERT_NE(nullptr, param) << words_text(c.words);
    // Every positional parameter is a text kind; read it back through a
    // text binder so the test does not depend on the member's type.
    std::string value;
    if (auto s = dynamic_cast<const StringParam*>(param)) value = s->value;
    if (auto p = dynamic_cast<const OptionalProfileParam*>(param)) value = p->value;
    // If the parameter is neither of the two kinds, value is still empty and the row fails, since
    // every expected value is non-empty.
    EXPECT_EQ(c.value, value) << words_text(c.words);
  }
}

TEST(Matching, LogCommandsKeepTheAgentConnection) {
  // A made-up address that is only stored and compared. It must never be dereferenced, so this
  // test breaks as soon as make_instance or one of the log command constructors starts to use the
  // connection.
  auto* agent = reinterpret_cast<AgentConnectionImpl*>(0x1000);
  const std::vector<std::string> forms = {"levels", "set", "read", "write"};
  for (const std::string& form : forms) {
    StringVector words;
    words.append("log");
    words.append(form);
    words.append("--ctld");
    int consumed = 0;
    std::unique_ptr<HarbixCommandInstance> cmd(
        HarbixCommandInstance::make_instance(words, consumed, agent));
    ASSERT_TRUE(cmd) << form;
    // Starts as null so that a command of some other class, for which no cast below succeeds,
    // cannot equal the non-null agent.
    AgentConnectionImpl* held = nullptr;
    // Each of the four log commands is looked at through its own class, hence one cast per class;
    // a cast that does not fit gives null and leaves held alone.
    if (auto c = dynamic_cast<Hipcmd_LogLevels*>(cmd.get())) held = c->agent;
    if (auto c = dynamic_cast<Hipcmd_LogSet*>(cmd.get())) held = c->agent;
    if (auto c = dynamic_cast<Hipcmd_LogRead*>(cmd.get())) held = c->agent;
    if (auto c = dynamic_cast<Hipcmd_LogWrite*>(cmd.get())) held = c->agent;
    EXPECT_EQ(agent, held) << form;
  }
}

// The prefix is skipped for binding too: the arguments after the command
// words bind exactly as without it.
TEST(Matching, HarbixPrefixIsIgnoredForBinding) {
  // status and details are the outcome of binding: 1 is success, and 0x10000003 comes with a
  // details text naming the argument or parameter at fault.
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* details;
  };
  const std::vector<Case> cases = {
      {{"harbix", "profile", "details", "x", "--verbose"}, 1, ""},
      {{"harbix", "list", "log", "x", "max_lines=7"}, 1, ""},
      {{"harbix", "service", "status", "extra"}, 0x10000003, "disregarding unused input: extra"},
      {{"harbix", "internal", "shutdown"}, 0x10000003, "illegal or missing parameter: confirm"},
      {{"harbix"}, 1, ""},
      {{"harbix", "help", "profile"}, 1, ""},
  };
  for (const Case& c : cases) {
    Outcome with = run(c.words, false);
    // Relies on each row starting with "harbix"; an empty row would step past the end. The row
    // {"harbix"} becomes an empty line, which selects "usage" as well.
    std::vector<std::string> plain(c.words.begin() + 1, c.words.end());
    Outcome without = run(plain, false);
    // Both commands are dereferenced below to compare verbose, so neither may be null.
    ASSERT_TRUE(with.cmd && without.cmd) << words_text(c.words);
    EXPECT_EQ(c.status, with.bound.status) << words_text(c.words);
    EXPECT_EQ(c.details, with.bound.details) << words_text(c.words);
    EXPECT_EQ(without.bound.status, with.bound.status) << words_text(c.words);
    EXPECT_EQ(without.cmd->verbose, with.cmd->verbose) << words_text(c.words);
  }
  // The status alone would not show that the value arrived in the right parameter. 7 differs from
  // the default of 50, so it can only come from the argument.
  Outcome log = run({"harbix", "list", "log", "x", "max_lines=7"}, false);
  ASSERT_TRUE(log.cmd);
  // Casting to a reference throws std::bad_cast when the command has another class, which makes
  // the test fail and not read a wrong object.
  EXPECT_EQ(7, dynamic_cast<Hipcmd_GetHipLog&>(*log.cmd).max_lines.value);
}

// ---- parameters and results of every command ----

// Signature of a command: its own parameters after the three standard ones,
// each name followed by "!" when required and "~" when hidden, then "|" and
// its results after "status".
std::string signature(const HarbixCommandInstance& cmd) {
  std::string out;
  // Skips auth, requestID and output, which ParametersAndResultsInTableOrder checks by position.
  // For "profile delete" index 3 is profile, hidden and not required, which gives "profile~"; the
  // separator and an empty result list make it "profile~ |".
  for (int i = 3; i < cmd.params.size(); ++i) {
    const InputParamBase* p = cmd.params.at(i);
    if (!out.empty()) out += " ";
    out += p->name;
    if (p->required) out += "!";
    if (p->hidden) out += "~";
  }
  // Added even when there are no parameters, so such a signature begins with a blank: "service
  // icon show" gives " |".
  out += " |";
  // Index 0 is the status result that the test below checks on its own.
  for (int i = 1; i < cmd.results.size(); ++i) {
    out += " ";
    out += cmd.results.at(i)->name;
  }
  return out;
}

TEST(CommandTable, ParametersAndResultsInTableOrder) {
  struct Case {
    std::vector<std::string> words;
    const char* signature;
  };
  // The strings are compared whole, so a change in the order, the required flag or the hidden flag
  // of a parameter fails its row. A new parameter or result has to be added here at the position
  // it has in the command. Two forms that select the same command, such as "settings read k" and
  // "list settings", must show the same signature.
  const std::vector<Case> cases = {
      {{"profile", "create", "x"},
       "new_name~ allow_rename orvex! network invitation sys activate | details profile_name"},
      {{"profile", "activate", "x"}, "profile~ sys | profile_name"},
      {{"profile", "delete", "x"}, "profile~ |"},
      {{"profile", "details", "x"}, "profile~ | details"},
      {{"profile", "modify", "x"},
       "profile~ new_name orvex network invitation log_level sys activate | details"},
      {{"profile", "rename", "x"}, "profile~ new_name! | profile_name"},
      {{"service", "icon", "show"}, " |"},
      {{"service", "icon", "hide"}, " |"},
      {{"settings", "delete", "k"}, "key~ |"},
      {{"settings", "read", "k"}, "key~ | _fields"},
      {{"settings", "write", "k"}, "key~ value~ |"},
      {{"list", "log", "x"}, "profile~ max_lines log_level | _log profile_name"},
      {{"internal", "execURI", "u"}, "URI~ |"},
      {{"support", "reset", "x"}, "profile~ | support reset"},
      {{"support", "logwrite", "t"}, "text~ |"},
      {{"log", "levels", "--ctld"}, "app names | loggers"},
      {{"log", "set", "--ctld"}, "app names log_level! |"},
      {{"log", "read", "--ctld"}, "app profile~ max_lines log_level | _log"},
      {{"log", "write", "--ctld"}, "app text! |"},
      {{"json", "{}"}, "object~ | subcommand"},
      {{"service", "start"}, "sys |"},
      {{"service", "stop"}, "sys |"},
      {{"service", "restart"}, "sys full |"},
      {{"service", "status"}, " | running orvex tunnel"},
      {{"list", "interfaces"}, " | _interfaces"},
      {{"list", "profiles"}, " | _profiles current_dir current_name root_dir"},
      {{"list", "versions"}, " | hipapp_version harbix_version"},
      {{"list", "settings"}, "key~ | _fields"},
      {{"internal", "shutdown"}, "confirm! |"},
      {{"support", "bundle"}, " | output"},
      {{"internal", "messages"}, " | _notices"},
      {{"usage"}, " | _helptext"},
      {{"help"}, " | _helptext"},
      {{"reference"}, " | _helptext"},
  };
  for (const Case& c : cases) {
    StringVector words;
    for (const std::string& w : c.words) words.append(w);
    int consumed = 0;
    std::unique_ptr<HarbixCommandInstance> cmd(
        HarbixCommandInstance::make_instance(words, consumed, nullptr));
    ASSERT_TRUE(cmd) << words_text(c.words);
    EXPECT_EQ(c.signature, signature(*cmd)) << words_text(c.words);
    // The standard ones come first, all hidden.
    ASSERT_GE(cmd->params.size(), 3);
    // The fixed order matters beyond this check: signature() drops the first three parameters by
    // index, so a different order would hide a command's own parameter there.
    EXPECT_EQ("auth", cmd->params.at(0)->name);
    EXPECT_EQ("requestID", cmd->params.at(1)->name);
    EXPECT_EQ("output", cmd->params.at(2)->name);
    EXPECT_EQ("status", cmd->results.at(0)->name);
  }
}

// The commands are constructed directly and nothing is bound, so the values read are the ones the
// constructors leave for a parameter the caller does not give.
TEST(CommandTable, DefaultValues) {
  Hipcmd_CreateProfile create("");
  EXPECT_TRUE(create.allow_rename.value);
  EXPECT_EQ("auto", create.network.value);
  EXPECT_EQ(8096, create.orvex.port);
  EXPECT_EQ(HARBIX_SINGLE_WORD_ABSENT, create.activate.value);

  Hipcmd_ModifyProfile modify("p");
  EXPECT_EQ("info", modify.log_level.value);
  EXPECT_EQ("", modify.new_name.value);

  Hipcmd_GetHipLog hiplog("p");
  EXPECT_EQ(50, hiplog.max_lines.value);
  EXPECT_EQ("info", hiplog.log_level.value);

  Hipcmd_LogRead logread("--ctld", nullptr);
  EXPECT_EQ(50, logread.max_lines.value);

  Hipcmd_Shutdown shutdown;
  // False as the starting value means that a shutdown is not confirmed unless an argument says so.
  EXPECT_FALSE(shutdown.confirm.value);

  // Must be set before the command is constructed, because the output text is built from it.
  setenv("KVX_INSTALL_DIR", "/tmp/kvx-install-test", 1);
  Hipcmd_SupportBundle bundle;
  // Removed before the check, so the expected path shows that the variable was read during
  // construction and kept in the result.
  unsetenv("KVX_INSTALL_DIR");
  EXPECT_EQ("support bundle file written to /tmp/kvx-install-test/Logs", bundle.output.value);
}

// ---- status texts ----

TEST(StatusTexts, TranslatorOneTexts) {
  struct Case {
    int code;
    const char* text;  // NULL: not this translator's
  };
  // The whole code decides, not its low digits: 0x1001, 0x12001001 and 0x16001001 have three
  // different texts, and 0x10001001 has none. The rows just past the known codes, such as 0x1003
  // and 0x12001003, pin where each group ends.
  const Case cases[] = {
      {0x1001, "profile is active"},
      {0x1002, "profile is currently running"},
      {0x12001001, "profile not found"},
      {0x12001002, "command cannot be executed while the profile is running"},
      {0x16001001, "child process returned nonzero exit code"},
      {0x16001002, "child process terminated by a signal"},
      {0x1000, nullptr},
      {0x1003, nullptr},
      {0x12001003, nullptr},
      {0x10001001, nullptr},
      {0x12000001, nullptr},
      {1, nullptr},
      {0, nullptr},
      {-1, nullptr},
  };
  for (const Case& c : cases) {
    const char* text = harbixStatusTranslator(c.code);
    if (c.text == nullptr) {
      // Null is how the translator says that it has no text, and the fallback to a category title
      // in the next test builds on it.
      EXPECT_EQ(nullptr, text) << std::hex << c.code;
    } else {
      ASSERT_NE(nullptr, text) << std::hex << c.code;
      EXPECT_STREQ(c.text, text) << std::hex << c.code;
    }
  }
}

TEST(StatusTexts, RegisteredAsTranslatorOne) {
  // Done first so that the lookups below do not depend on something else having registered the
  // translator.
  register_status_translator(1, harbixStatusTranslator);
  EXPECT_STREQ("profile not found", status_string(0x12001001));
  EXPECT_STREQ("profile is currently running", status_string(0x1002));
  // Codes of translator 1 it does not know fall back to the category title.
  EXPECT_STREQ("generic client error", status_string(0x10001001));
  EXPECT_STREQ("generic success", status_string(0x1003));
  // The library's own texts are untouched.
  EXPECT_STREQ("unimplemented", status_string(0x24000002));

  // A command's reply shows the text.
  Hipcmd_DeleteProfile cmd("x");
  // The status is set by hand and only the rendering runs, so no profile has to exist and none is
  // deleted.
  cmd.status.result.set(0x12001002);
  StringVector lines;
  StringVectorValueBinder binder(&lines);
  cmd.render_response(binder);
  EXPECT_EQ(
      "status_text: command cannot be executed while the profile is running\n"
      "status_code: 0x12001002\n",
      joined(lines));
}

// ---- commands that only produce texts ----

using Captured = testsupport::NamedLogEntry;

// Every entry of the source "harbix".
testsupport::CaptureEmitter<Captured>& capture() { return testsupport::sourceCapture("harbix"); }

TEST(SupportLogWrite, LogsTheTextWithSecretsRedacted) {
  // take() hands over the collected entries and empties the collector. The result is dropped on
  // purpose: entries left by earlier tests would otherwise be counted for the first row.
  capture().take();
  struct Case {
    std::vector<std::string> args;  // after "support logwrite"
    const char* logged;
  };
  // Long enough to be taken for a token in the rows below, and uniform, so that the search at the
  // end of the loop finds it wherever it might survive.
  const std::string token(64, 'A');
  // A later "text=" argument replaces the positional word, which lets rows with "x" or "--verbose"
  // in that place supply any text. The name ends at the first equals sign, so
  // "text=password=hunter2 ok" yields "password=hunter2 ok", logged as "password=<redacted> ok".
  // The prefix before a token matches in either case. After "auth=" the whole value goes, prefix
  // included, while the quote and bracket behind it stay. Text with nothing to redact keeps its
  // tab and double blanks.
  const std::vector<Case> cases = {
      {{"hello"}, "hello"},
      // Looked at as the written line shows it (a tab or a line end as a
      // blank), so what it kept apart is redacted as the line will read.
      {{"two  words\there"}, "two  words\there"},
      {{"-----BEGIN\tPRIVATE KEY-----"}, "<private key removed>"},
      {{"x", "text=password=\nhunter2 ok"}, "password= <redacted> ok"},
      {{"--verbose", "text=menu opened"}, "menu opened"},
      {{"authToken:" + token}, "authToken:<redacted>"},
      {{"x", "text=sent auth=authToken:" + token + " to brenlod"}, "sent auth=<redacted> to brenlod"},
      {{"x", "text=arguments [\"auth=AUTHTOKEN:" + token + "\"]"}, "arguments [\"auth=<redacted>\"]"},
      {{"x", "text=password=hunter2 ok"}, "password=<redacted> ok"},
      {{""}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"support", "logwrite"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // Runs the command for real, since the log entry is its effect.
    Outcome o = run(words);
    ASSERT_TRUE(o.cmd);
    ASSERT_TRUE(o.bound.is_success()) << o.bound.details;
    EXPECT_EQ(1, o.cmd->status.result.status);
    std::vector<Captured> logged = capture().take();
    // Exactly one entry per call, and an assertion because logged[0] is read next. It also relies
    // on take() having emptied the collector in the previous round.
    ASSERT_EQ(1u, logged.size()) << words_text(words);
    EXPECT_EQ("INFO", logged[0].level);
    EXPECT_EQ("log text from external source", logged[0].text);
    ASSERT_EQ(1u, logged[0].fields.size());
    EXPECT_EQ("text", logged[0].fields[0].first);
    EXPECT_EQ(c.logged, logged[0].fields[0].second) << words_text(words);
    // Checked for every row as a second guard, independent of the expected text: the token must
    // not appear anywhere in the field.
    EXPECT_EQ(std::string::npos, logged[0].fields[0].second.find(token));
  }
}

TEST(SupportLogWrite, ReplyFormsAndExtraWords) {
  capture().take();
  Outcome o = run({"support", "logwrite", "hello"});
  ASSERT_TRUE(o.cmd);
  // A success status is not rendered, and this command has no results of its own, so the text
  // reply has no lines and the JSON reply is an empty object.
  EXPECT_EQ(0, o.text.size());
  EXPECT_EQ("{ }", o.json);

  // Only the positional word is the text; another bare word is an argument
  // that no parameter takes.
  capture().take();
  // "hello" is consumed as the third word, and "world" is left over for binding, which refuses it
  // with 0x10000003.
  Outcome extra = run({"support", "logwrite", "hello", "world"});
  ASSERT_TRUE(extra.cmd);
  EXPECT_EQ(0x10000003, extra.bound.status);
  EXPECT_EQ("disregarding unused input: world", extra.bound.details);
  // Compares texts and not the number of entries, because other messages from the same source
  // would be no error here. What must not appear is the command's own entry, as a failed binding
  // must keep it from running.
  for (const Captured& c : capture().take()) EXPECT_NE("log text from external source", c.text);
}

TEST(JsonCommand, SucceedsWithEmptySubcommand) {
  Outcome o = run({"json", "{\"command\":\"x\"}"});
  ASSERT_TRUE(o.cmd);
  // The object names a command, yet the reply carries no subcommand results: success here says
  // nothing about "x" having been run.
  EXPECT_EQ(1, o.cmd->status.result.status);
  // An empty list under a plain name renders as its heading alone.
  EXPECT_EQ("subcommand:\n", joined(o.text));
  EXPECT_EQ("{ \"subcommand\":[ ] }", o.json);
}

TEST(Shutdown, ConfirmDecidesTheErrorAndNothingSucceeds) {
  struct Case {
    std::vector<std::string> args;
    // Separates a refusal while binding from an answer by the command itself. With confirm=false
    // binding succeeds (1) and the command then answers 0x10000002; without a value for confirm
    // binding fails with 0x10000003 and there is no text reply.
    int bindStatus;
    const char* text;  // the text reply
  };
  // "yes" counts as true just like "true". A bare "confirm" does not set the parameter and ends
  // like a missing one. "--quiet" drops the status_text line but keeps the status_code line, so a
  // caller can still read the failure.
  const std::vector<Case> cases = {
      {{"confirm=true"}, 1, "status_text: unimplemented\nstatus_code: 0x24000002\n"},
      {{"confirm=yes"}, 1, "status_text: unimplemented\nstatus_code: 0x24000002\n"},
      {{"confirm=false"}, 1, "status_text: invalid command\nstatus_code: 0x10000002\n"},
      {{"confirm=true", "--quiet"}, 1, "status_code: 0x24000002\n"},
      {{}, 0x10000003, ""},
      {{"confirm"}, 0x10000003, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"internal", "shutdown"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Outcome o = run(words);
    ASSERT_TRUE(o.cmd);
    EXPECT_EQ(c.bindStatus, o.bound.status) << words_text(words);
    EXPECT_EQ(c.text, joined(o.text)) << words_text(words);
  }
  Outcome missing = run({"internal", "shutdown"});
  EXPECT_EQ("illegal or missing parameter: confirm", missing.bound.details);
}

// Commands whose work is not part of this build must never report success.
TEST(NotYetBuilt, CommandsAnswerUnimplemented) {
  const std::vector<std::vector<std::string>> commands = {
  };
  for (const auto& words : commands) {
    Outcome o = run(words);
    ASSERT_TRUE(o.cmd) << words_text(words);
    ASSERT_TRUE(o.bound.is_success()) << words_text(words) << ": " << o.bound.details;
    EXPECT_EQ(0x24000002, o.cmd->status.result.status) << words_text(words);
    EXPECT_EQ("status_text: unimplemented\nstatus_code: 0x24000002\n", joined(o.text))
        << words_text(words);
  }
}

// ---- result kinds of the profile commands ----

TEST(ProfileResults, DetailsFieldsAndOptionalOnes) {
  ProfileDetails d;
  d.profile.dirname = "profile-123123";
  d.profile.caption = "office";
  d.network = "auto";
  d.deviceID = "dev";
  d.overlay_device_ip = "10.0.0.2";
  d.overlay_mask = "255.0.0.0";
  d.orvex_host = "orvex.example";
  d.orvex_port = "9000";
  d.log_level = "info";
  // The network list has no line in the expected text below; filling it shows that it stays out of
  // this rendering.
  d.networks.append("eth0");

  StringVector lines;
  StringVectorValueBinder binder(&lines);
  // A static call on a hand-filled struct, so the rendering is tested without a profile on disk.
  Hipcmd_ShowProfile::render_profile(binder, d);
  EXPECT_EQ(
      "profile_dir: profile-123123\nprofile_name: office\nnetwork: auto\ndeviceID: dev\n"
      "overlay_device_ip: 10.0.0.2\noverlay_mask: 255.0.0.0\norvex: orvex.example:9000\n"
      "log_level: info\n",
      joined(lines));

  d.invitation = "code";
  // With no port the host stands alone, without a trailing colon.
  d.orvex_port.clear();
  // The binder goes on appending to the same vector. Without this, lines[6] would still be "orvex:
  // orvex.example:9000" from the first rendering.
  lines.clear();
  Hipcmd_ShowProfile::render_profile(binder, d);
  // An invitation gets a line only when it is set. It goes between overlay_mask, index 5, and
  // orvex, which moves from index 6 to 7.
  EXPECT_EQ("invitation: code", lines[6]);
  EXPECT_EQ("orvex: orvex.example", lines[7]);

  // The host decides whether the orvex line appears: a port without a host must not produce one.
  // No other field here contains "orvex", so searching the whole text is enough.
  d.orvex_host.clear();
  d.orvex_port = "8096";
  lines.clear();
  Hipcmd_ShowProfile::render_profile(binder, d);
  EXPECT_EQ(std::string::npos, joined(lines).find("orvex"));
}

TEST(ProfileResults, ProfileListPlainAndVerbose) {
  // captions and folders are parallel lists: the entries at one index describe the same profile,
  // so they have to be appended in pairs.
  Hipcmd_GetProfiles cmd;
  cmd.profiles.captions.append("office");
  cmd.profiles.folders.append("profile-123123");
  cmd.profiles.captions.append("home");
  cmd.profiles.folders.append("profile-123124");

  // reply owns the JSON object while the binder works on the bare pointer, so reply has to outlive
  // the binder.
  ScopedJson reply(jsObject::alloc());
  JsonObjectValueBinder json(reply.get());
  cmd.profiles.emit_value(json);
  std::string rendered;
  jsTools::render_object(rendered, *reply.get());
  // Without verbose the list carries the captions alone; the folder names do not appear.
  EXPECT_EQ("{ \"_profiles\":[ \"office\", \"home\" ] }", rendered);

  // Switches the same data to one line per profile: the folder, a tab, then the caption in single
  // quotes.
  cmd.profiles.verbose = true;
  StringVector lines;
  StringVectorValueBinder text(&lines);
  cmd.profiles.emit_value(text);
  EXPECT_EQ("profile-123123\t'office'\nprofile-123124\t'home'\n", joined(lines));
}

TEST(ProfileResults, DetailsLeftOutWhenNotPresent) {
  Hipcmd_ShowProfile cmd("x");
  // Filled in on purpose, so that the empty reply can be put down to the present flag and not to
  // missing data.
  cmd.details.details.profile.caption = "c";
  cmd.details.present = false;
  StringVector lines;
  StringVectorValueBinder binder(&lines);
  cmd.details.emit_value(binder);
  EXPECT_EQ(0, lines.size());
}

}  // namespace
