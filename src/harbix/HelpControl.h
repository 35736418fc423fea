// Help, usage and reference pages of the command set, and the three commands
// that return them: "usage" (also the answer to no words at all), "help" and
// "reference". Also defines the framework's page renderers
// HarbixCommandInstance::impl_command_help, ::impl_command_usage and
// InputParamBase::render_param_usage.
//
// Every page is a list of text lines in a "_helptext" result, so text output
// shows them bare, without a heading.
#pragma once

#include "CommandCore.h"

// The help texts of one command: the tail appended to the method name on its
// help page's usage line (may be empty), the description ending its NAME
// line, and the short text on its category page (NULL for a command that is
// on no category page). Static texts. Plain ASCII only: a reply renders any
// other byte as "?".
struct CommandHelpText {
  const char* tail;
  const char* description;
  const char* category_line;
};

// Builds the help page of a command class C into lines (emptied first) from
// a throw-away instance made with args.
template <class C, class... Args>
void command_help_page(StringVector& lines, const CommandHelpText& help, Args... args) {
  C cmd(args...);
  HarbixCommandInstance::impl_command_help(lines, cmd.params, cmd.method(), help.tail,
                                           help.description);
}

// Appends the three reference lines of a command class C, with usage as the
// start of its first line, from a throw-away instance made with args.
template <class C, class... Args>
void command_usage_block(StringVector& lines, const char* usage, Args... args) {
  C cmd(args...);
  HarbixCommandInstance::impl_command_usage(lines, cmd.params, cmd.results, usage);
}

// "usage": the short usage page.
class Hipcmd_Usage : public HarbixCommandInstance {
 public:
  Hipcmd_Usage();
  // Appends the usage page to "_helptext"; status 1.
  void impl_exec(CommandResult& result) override;

  StringVectorResultField helptext;  // "_helptext"
};

// "help" with up to three more words: the general page, a category page or
// one command's help page. Its status is quiet, so a successful reply holds
// only the page.
class Hipcmd_SimpleHelp : public HarbixCommandInstance {
 public:
  // words: all words of the request from "help" on; count: how many to look
  // at (at most words.size()). Fills "_helptext" at once.
  Hipcmd_SimpleHelp(const StringVector& words, int count);
  // Status 1; the page was made by the constructor.
  void impl_exec(CommandResult& result) override;

  StringVectorResultField helptext;  // "_helptext"

  // The pages, each emptying lines first.
  static void general_page(StringVector& lines);
  // category: "profile", "service", "settings", "list", "support",
  // "internal" or "log"; any other text gives the general page.
  static void category_page(StringVector& lines, const char* category);
  // The page the words select (words[0] is "help").
  static void select_page(StringVector& lines, const StringVector& words, int count);
};

// "reference": the usage blocks of the 22 commands of the reference page.
class Hipcmd_ReferenceHelp : public HarbixCommandInstance {
 public:
  Hipcmd_ReferenceHelp();
  // Appends "this is the help full reference page" and the blocks to
  // "_helptext"; status 1.
  void impl_exec(CommandResult& result) override;

  StringVectorResultField helptext;  // "_helptext"
};
