// Help, usage and reference pages: the pages a request's words select,
// compared byte for byte with golden files, and the page renderers.
#include "HelpControl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigControl.h"
#include "HipControl.h"
#include "LogControl.h"
#include "ProfileControl.h"
#include "ServiceControl.h"
#include "SettingsControl.h"
#include "jsCore.h"
#include "jsRender.h"
#include "support/CommandSteps.h"

namespace {

// Returns the whole file as one string. Binary mode keeps each byte as stored, so line ends take
// part in the comparison. A file that cannot be opened is reported here but does not stop the
// test: the function then returns an empty string.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(KVX_TEST_DATA_DIR) + "/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  std::ostringstream text;
  // Copies everything in one step. An empty or unopened file only marks this stream as failed, and
  // str() can still be read.
  text << in.rdbuf();
  return text.str();
}

using Outcome = testsupport::CommandOutcome;
Outcome run(const std::vector<std::string>& words) { return testsupport::runCommand(words); }
std::string joined(const StringVector& lines) { return testsupport::linesText(lines); }
std::string words_text(const std::vector<std::string>& words) { return testsupport::wordsText(words); }

// ---- pages against golden files ----

struct PageCase {
  std::vector<std::string> words;
  // File name below the golden folder of the test data, as golden() expects it.
  const char* file;
};

// GoogleTest finds this function through the namespace of PageCase, so the two must stay together.
// Without it, a failing case would be shown as the raw bytes of the struct.
void PrintTo(const PageCase& c, std::ostream* os) { *os << "[" << words_text(c.words) << "] -> " << c.file; }

class GoldenPages : public ::testing::TestWithParam<PageCase> {};

// Runs one row of the table below. The checks on the command and on its binding are fatal because
// the later lines dereference the command and compare a page that exists only after both
// succeeded.
TEST_P(GoldenPages, TextReplyEqualsGoldenFile) {
  const PageCase& c = GetParam();
  Outcome o = run(c.words);
  ASSERT_TRUE(o.cmd) << words_text(c.words);
  ASSERT_TRUE(o.bound.is_success()) << o.bound.details;
  EXPECT_EQ(1, o.cmd->status.result.status);
  // A successful page reply is the page alone: no status lines.
  EXPECT_EQ(golden(c.file), joined(o.text)) << words_text(c.words);
}

// The rows fix how words fall back. An unknown topic gives the general page, and a known category
// with an unknown command gives the category page. Case counts: "Profile" is unknown, and "log
// Read" only reaches the log category. A leading "harbix" changes nothing, and usage and reference
// ignore further words. Plural and alias words share a file, such as "bounce" with "restart". Icon
// and agent are not fully interchangeable: "service icon start" falls back to the category, while
// "service agent stop" reaches the page of "icon hide".
INSTANTIATE_TEST_SUITE_P(
    Pages, GoldenPages,
    ::testing::Values(
        PageCase{{}, "usage.txt"}, PageCase{{"usage"}, "usage.txt"},
        PageCase{{"usage", "a", "b", "c"}, "usage.txt"},
        PageCase{{"harbix", "usage"}, "usage.txt"},
        PageCase{{"help"}, "help_general.txt"},
        PageCase{{"help", "bogus"}, "help_general.txt"},
        PageCase{{"help", "Profile", "create"}, "help_general.txt"},
        PageCase{{"harbix", "help"}, "help_general.txt"},
        PageCase{{"help", "profile"}, "help_category_profile.txt"},
        PageCase{{"help", "profiles", "create"}, "help_category_profile.txt"},
        PageCase{{"help", "profile", "bogus"}, "help_category_profile.txt"},
        PageCase{{"help", "service"}, "help_category_service.txt"},
        PageCase{{"help", "services", "start"}, "help_category_service.txt"},
        PageCase{{"help", "service", "icon"}, "help_category_service.txt"},
        PageCase{{"help", "service", "icon", "start"}, "help_category_service.txt"},
        PageCase{{"help", "settings"}, "help_category_settings.txt"},
        PageCase{{"help", "setting", "read"}, "help_category_settings.txt"},
        PageCase{{"help", "list"}, "help_category_list.txt"},
        PageCase{{"help", "show"}, "help_category_list.txt"},
        PageCase{{"help", "support"}, "help_category_support.txt"},
        PageCase{{"help", "internal"}, "help_category_internal.txt"},
        PageCase{{"help", "log"}, "help_category_log.txt"},
        PageCase{{"help", "log", "Read"}, "help_category_log.txt"},
        PageCase{{"help", "profile", "create"}, "help_profile_create.txt"},
        PageCase{{"harbix", "help", "profile", "create"}, "help_profile_create.txt"},
        PageCase{{"help", "profile", "modify"}, "help_profile_modify.txt"},
        PageCase{{"help", "profile", "delete"}, "help_profile_delete.txt"},
        PageCase{{"help", "profile", "rename"}, "help_profile_rename.txt"},
        PageCase{{"help", "json"}, "help_json.txt"},
        PageCase{{"help", "internal", "shutdown"}, "help_internal_shutdown.txt"},
        PageCase{{"help", "service", "icon", "hide"}, "help_service_icon_hide.txt"},
        PageCase{{"help", "service", "agent", "stop"}, "help_service_icon_hide.txt"},
        PageCase{{"help", "service", "restart"}, "help_service_restart.txt"},
        PageCase{{"help", "service", "bounce"}, "help_service_restart.txt"},
        PageCase{{"help", "list", "log"}, "help_list_log.txt"},
        PageCase{{"help", "show", "log"}, "help_list_log.txt"},
        PageCase{{"help", "log", "set"}, "help_log_set.txt"},
        PageCase{{"help", "settings", "read"}, "help_settings_read.txt"},
        PageCase{{"reference"}, "reference.txt"},
        PageCase{{"reference", "extra", "words"}, "reference.txt"}));

// The list is not empty at the call, so the comparison also covers what program_usage does with
// lines that were there before.
TEST(ProgramUsage, EqualsGoldenFile) {
  StringVector lines;
  lines.append("left over");
  HipControl::program_usage(lines);
  EXPECT_EQ(golden("program_usage.txt"), joined(lines));
}

// ---- which help page each command's words select ----

struct RouteCase {
  std::vector<std::string> help;     // the words after "help"
  std::vector<std::string> command;  // words that select the same command
};

// Two separate lookups have to agree: the page chosen by the help words and the command made from
// the command words. The link between them is method(), which must open both the NAME entry and
// the usage line of the page. A new command needs a row here as well as in the ASCII test below.
TEST(HelpRoutes, EveryCommandPageNamesTheCommandItsWordsSelect) {
  // The pairs differ where an alias or an operand is involved: "help show profiles" must describe
  // the command of "list profiles". The operands x, k, u and {} only complete the command line;
  // the loop reads nothing but the name of the resulting command.
  const std::vector<RouteCase> cases = {
      {{"profile", "create"}, {"profile", "create", "x"}},
      {{"profile", "activate"}, {"profile", "activate", "x"}},
      {{"profile", "delete"}, {"profile", "delete", "x"}},
      {{"profile", "details"}, {"profile", "details", "x"}},
      {{"profile", "modify"}, {"profile", "modify", "x"}},
      {{"profile", "rename"}, {"profile", "rename", "x"}},
      {{"service", "icon", "show"}, {"service", "icon", "show"}},
      {{"service", "agent", "start"}, {"service", "agent", "start"}},
      {{"service", "icon", "hide"}, {"service", "icon", "hide"}},
      {{"service", "start"}, {"service", "start"}},
      {{"service", "stop"}, {"service", "stop"}},
      {{"service", "restart"}, {"service", "restart"}},
      {{"service", "status"}, {"service", "status"}},
      {{"settings", "delete"}, {"settings", "delete", "k"}},
      {{"settings", "read"}, {"settings", "read", "k"}},
      {{"settings", "write"}, {"settings", "write", "k"}},
      {{"list", "interfaces"}, {"list", "interfaces"}},
      {{"show", "profiles"}, {"list", "profiles"}},
      {{"list", "log"}, {"list", "log", "x"}},
      {{"list", "versions"}, {"list", "versions"}},
      {{"support", "logwrite"}, {"support", "logwrite", "x"}},
      {{"support", "reset"}, {"support", "reset", "x"}},
      {{"support", "bundle"}, {"support", "bundle"}},
      {{"internal", "messages"}, {"internal", "messages"}},
      {{"internal", "execURI"}, {"internal", "execURI", "u"}},
      {{"internal", "shutdown"}, {"internal", "shutdown"}},
      {{"log", "read"}, {"log", "read", "--ctld"}},
      {{"log", "write"}, {"log", "write", "--ctld"}},
      {{"log", "levels"}, {"log", "levels", "--ctld"}},
      {{"log", "set"}, {"log", "set", "--ctld"}},
      {{"json"}, {"json", "{}"}},
  };
  for (const RouteCase& c : cases) {
    std::vector<std::string> words = {"help"};
    words.insert(words.end(), c.help.begin(), c.help.end());
    Outcome page = run(words);
    ASSERT_TRUE(page.cmd) << words_text(words);

    StringVector commandWords;
    for (const std::string& w : c.command) commandWords.append(w);
    // Required by make_instance, but its value is not used in this test.
    int consumed = 0;
    // The test owns the instance, which is released at the end of each round.
    std::unique_ptr<HarbixCommandInstance> cmd(
        HarbixCommandInstance::make_instance(commandWords, consumed, nullptr));
    ASSERT_TRUE(cmd) << words_text(c.command);

    ASSERT_GE(page.text.size(), 6) << words_text(words);
    EXPECT_EQ("", page.text[0]);
    EXPECT_EQ("NAME", page.text[1]);
    // A result of 0 from find means "starts with". The " - " after the name makes the match exact,
    // so a page whose command name merely begins with the same words fails.
    EXPECT_EQ(0u, page.text[2].find(std::string(cmd->method()) + " - ")) << words_text(words);
    EXPECT_EQ("USAGE", page.text[4]);
    EXPECT_EQ(0u, page.text[5].find(cmd->method())) << words_text(words);
  }
}

// ---- plain ASCII ----

// Every page the commands can show, each line checked for bytes a reply
// would turn into "?".
TEST(HelpTexts, EveryPageIsPlainAscii) {
  // These pages are selected by one word or by a category. The pages of single commands are added
  // from the next list, except json, whose page needs only the one word.
  std::vector<std::vector<std::string>> requests = {
      {"help"}, {"usage"}, {"reference"},
      {"help", "profile"}, {"help", "service"}, {"help", "settings"}, {"help", "list"},
      {"help", "support"}, {"help", "internal"}, {"help", "log"}, {"help", "json"}};
  const std::vector<std::vector<std::string>> commands = {
      {"profile", "create"}, {"profile", "activate"}, {"profile", "delete"},
      {"profile", "details"}, {"profile", "modify"}, {"profile", "rename"},
      {"service", "icon", "show"}, {"service", "icon", "hide"}, {"service", "start"},
      {"service", "stop"}, {"service", "restart"}, {"service", "status"},
      {"settings", "delete"}, {"settings", "read"}, {"settings", "write"},
      {"list", "interfaces"}, {"list", "profiles"}, {"list", "log"}, {"list", "versions"},
      {"support", "logwrite"}, {"support", "reset"}, {"support", "bundle"},
      {"internal", "messages"}, {"internal", "execURI"}, {"internal", "shutdown"},
      {"log", "read"}, {"log", "write"}, {"log", "levels"}, {"log", "set"}};
  for (const auto& c : commands) {
    std::vector<std::string> words = {"help"};
    words.insert(words.end(), c.begin(), c.end());
    requests.push_back(words);
  }
  for (const auto& words : requests) {
    Outcome o = run(words);
    ASSERT_TRUE(o.cmd) << words_text(words);
    // An empty page would pass the loop below without a single check.
    ASSERT_GT(o.text.size(), 0) << words_text(words);
    for (int i = 0; i < o.text.size(); ++i) {
      for (unsigned char ch : o.text[i]) {
        // Accepts 0x20 to 0x7E. A tab or newline inside a line fails just as a byte of a UTF-8
        // sequence does.
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << words_text(words) << ": " << o.text[i];
      }
    }
    // Looks for the replacement character in the rendered reply. As a result, no help text may
    // contain a question mark of its own.
    EXPECT_EQ(std::string::npos, o.json.find('?')) << words_text(words);
  }
}

// ---- help reply forms ----

TEST(HelpReply, JsonHoldsOnlyThePageWhenQuiet) {
  // Without the verbose word the reply has one field and no status fields. The page has six lines
  // and ends with its usage line: there is no PARAMETERS heading, although the usage names an
  // operand.
  Outcome o = run({"help", "profile", "delete"});
  ASSERT_TRUE(o.cmd);
  EXPECT_EQ(
      "{ \"_helptext\":[ \"\", \"NAME\", \"profile delete - Removes a profile.\", \"\", "
      "\"USAGE\", \"profile delete <profile name>\" ] }",
      o.json);
}

TEST(HelpReply, VerboseAsCommandWordAddsStatusFields) {
  Outcome o = run({"help", "--verbose"});
  ASSERT_TRUE(o.cmd);
  // Both words count as consumed, so "--verbose" is not left behind as an unknown argument.
  EXPECT_EQ(2, o.consumed);
  ASSERT_TRUE(o.bound.is_success()) << o.bound.details;
  // The status lines come before the page, and the code is written as eight hex digits.
  std::string expected = "method: help\nstatus_text: success\nstatus_code: 0x00000001\n";
  expected += golden("help_general.txt");
  EXPECT_EQ(expected, joined(o.text));
}

TEST(HelpReply, UsageAndReferenceReportSuccessWithoutStatusLines) {
  for (const char* word : {"usage", "reference"}) {
    Outcome o = run({word, "--verbose"});
    ASSERT_TRUE(o.cmd);
    ASSERT_GE(o.text.size(), 3);
    EXPECT_EQ(std::string("method: ") + word, o.text[0]);
    EXPECT_EQ("status_text: success", o.text[1]);
    // The same word without "--verbose" must leave both status fields out, which searching for
    // their common prefix covers.
    Outcome quiet = run({word});
    EXPECT_EQ(std::string::npos, quiet.json.find("status_")) << word;
  }
}

// ---- renderers ----

// A command of its own for the renderers: parameters with names around the
// width of the name column, and results hidden or not.
class RendererCommand : public HarbixCommandInstance {
 public:
  // The names are 19, 20 and 21 characters long, one on each side of the 20 column limit and one
  // exactly on it. Members are constructed in the order of their declaration below, not of this
  // list, and the expected texts show them in that order, so moving a declaration changes the
  // rendered pages.
  RendererCommand()
      : HarbixCommandInstance("test render"),
        nineteen(params, "abcdefghijklmnopqrs"),
        twenty(params, "abcdefghijklmnopqrst", nullptr, true),
        twentyOne(params, "abcdefghijklmnopqrstu"),
        flag(params, "flag"),
        secret(params, "secret"),
        lines(results, "_lines"),
        count(results, "count") {
    // A hidden parameter must not show up in a usage line or in the PARAMETERS list; the expected
    // texts below have no "secret".
    secret.hidden = true;
    // Required parameters are rendered without square brackets. The parameter "twenty" gets the
    // same form through the last argument of its constructor.
    flag.required = true;
  }
  void impl_exec(CommandResult& result) override { result.set(1); }

  StringParam nineteen;
  StringParam twenty;
  StringParam twentyOne;
  SingleWordParam flag;
  StringParam secret;
  StringVectorResultField lines;
  BoolResult count;
};

TEST(Renderers, ParamUsageForms) {
  RendererCommand cmd;
  struct Case {
    const InputParamBase* param;
    const char* expected;
  };
  const Case cases[] = {
      {&cmd.nineteen, "[abcdefghijklmnopqrs=<string>]"},
      {&cmd.twenty, "abcdefghijklmnopqrst=<string>"},
      {&cmd.flag, "flag"},
  };
  for (const Case& c : cases) {
    // Starts with old text to show that the renderer replaces the string instead of appending to
    // it.
    std::string out = "left over";
    c.param->render_param_usage(out);
    EXPECT_EQ(c.expected, out);
  }
  std::string out;
  OptionalNetworkParam network(cmd.params);
  network.render_param_usage(out);
  EXPECT_EQ("[network=<interface | auto>]", out);
  SingleWordParam optionalFlag(cmd.params, "activate");
  // Reuses the string of the previous check, which works only because the renderer replaces it.
  // The result is "[activate]", as the flag was not marked required.
  optionalFlag.render_param_usage(out);
  EXPECT_EQ("[activate]", out);
}

// Names are padded but never cut. "flag" gets 16 spaces and the 19 character name gets one. The
// names of 20 and 21 characters get none, so their type follows directly, as in
// "abcdefghijklmnopqrststring".
TEST(Renderers, HelpPagePadsNamesToTwentyColumns) {
  RendererCommand cmd;
  StringVector lines;
  // Must be gone afterwards: the help page renderer replaces the list, unlike the usage renderer
  // in the next test.
  lines.append("left over");
  HarbixCommandInstance::impl_command_help(lines, cmd.params, cmd.method(), " <tail>",
                                           "Describes it.");
  EXPECT_EQ(
      "\nNAME\ntest render - Describes it.\n\nUSAGE\n"
      "test render <tail> [abcdefghijklmnopqrs=<string>] abcdefghijklmnopqrst=<string> "
      "[abcdefghijklmnopqrstu=<string>] flag\n"
      "\nPARAMETERS\n"
      "abcdefghijklmnopqrs string\n"
      "abcdefghijklmnopqrststring\n"
      "abcdefghijklmnopqrstustring\n"
      "flag                single word\n",
      joined(lines));
}

// One block is three lines: the command with its parameters, the results, and an empty line. The
// line "kept" has to survive, because blocks are collected one after another in the same list.
TEST(Renderers, UsageBlockAppendsAndSkipsHiddenResults) {
  RendererCommand cmd;
  StringVector lines;
  lines.append("kept");
  HarbixCommandInstance::impl_command_usage(lines, cmd.params, cmd.results, "test render <x>");
  EXPECT_EQ(
      "kept\n"
      "  test render <x> [abcdefghijklmnopqrs=<string>] abcdefghijklmnopqrst=<string> "
      "[abcdefghijklmnopqrstu=<string>] flag\n"
      "         _lines=<_lines> count=<bool>\n\n",
      joined(lines));

  cmd.lines.hidden = true;
  cmd.count.hidden = true;
  lines.clear();
  HarbixCommandInstance::impl_command_usage(lines, cmd.params, cmd.results, "x");
  // With both results hidden, the second line of the block says so instead of being left out,
  // which keeps the block at three lines.
  EXPECT_EQ("         <no additional result data>", lines[1]);
}

// The size is one opening line plus 22 blocks of three, 67 lines in all. Adding a command to the
// reference or removing one means changing the 22 here and in the loop.
TEST(Renderers, ReferenceHasTwentyTwoBlocksOfThreeLines) {
  Hipcmd_ReferenceHelp reference;
  // Calls the command directly with its own result object, so neither the word lookup nor the
  // binding is involved.
  reference.impl_exec(reference.status.result);
  const StringVector& lines = reference.helptext.lines;
  ASSERT_EQ(1 + 22 * 3, lines.size());
  for (int block = 0; block < 22; ++block) {
    EXPECT_EQ(0u, lines[1 + block * 3].find("  ")) << block;
    EXPECT_EQ(0u, lines[2 + block * 3].find("         ")) << block;
    EXPECT_EQ("", lines[3 + block * 3]) << block;
  }
  // Commands the reference leaves out.
  const std::string page = joined(lines);
  for (const char* absent : {"execURI", "log read", "json", "internal messages", "shutdown"}) {
    // Searches the whole page, so these words may not appear in the parameters or results of
    // another command either.
    EXPECT_EQ(std::string::npos, page.find(absent)) << absent;
  }
}

}  // namespace
