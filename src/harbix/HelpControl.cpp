// Help, usage and reference pages and their commands.
#include "HelpControl.h"

#include "ConfigControl.h"
#include "HipControl.h"
#include "LogControl.h"
#include "ProfileControl.h"
#include "ServiceControl.h"
#include "SettingsControl.h"

namespace {

// Width of the name column on a help page's parameter lines.
constexpr size_t kParamNameWidth = 20;

// Lines of a category or general page start with this indent.
const char* const kIndent = "    ";

// Appending a null pointer to a std::string is undefined behaviour, and some help texts are NULL
// by design, such as the category_line of a command that is on no category page. Text that may be
// NULL goes through here first.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// One line of a category or general page: "    '<words>' <text>".
void append_command_line(StringVector& lines, const char* words, const char* text) {
  // For the words "log read" and the text "shows contents of a log file" the line becomes "
  // 'log read' shows contents of a log file". With a NULL text it ends in the space after the
  // closing quote.
  std::string line(kIndent);
  line += "'";
  line += words;
  line += "' ";
  line += text_or_empty(text);
  lines.append(line);
}

// One entry of a category listing.
struct CategoryEntry {
  // Display text only; the help page for the same words is chosen separately in select_page, so a
  // renamed command has to change in both places.
  const char* words;
  // Points at the command class's static HELP, so the category listing and the command's own help
  // page draw on the same record. Not owned.
  const CommandHelpText* help;
};

struct Category {
  // Compared exactly, case included, by category_page, and printed in that page's header.
  const char* name;
  std::vector<CategoryEntry> entries;  // in listing order
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. A category added here is known to category_page, but select_page has its own chain
// of branches and would still answer "help <new category>" with the general page until a branch is
// added there.
const std::vector<Category>& categories() {
  static const std::vector<Category> kCategories = {
      {"profile",
       {{"profile activate", &Hipcmd_ActivateProfile::HELP},
        {"profile create", &Hipcmd_CreateProfile::HELP},
        {"profile delete", &Hipcmd_DeleteProfile::HELP},
        {"profile rename", &Hipcmd_RenameProfile::HELP},
        {"profile modify", &Hipcmd_ModifyProfile::HELP},
        {"profile details", &Hipcmd_ShowProfile::HELP}}},
      {"service",
       {{"service start", &Hipcmd_ServiceStart::HELP},
        {"service stop", &Hipcmd_ServiceStop::HELP},
        {"service icon show", &Hipcmd_AgentStart::HELP},
        {"service icon hide", &Hipcmd_AgentStop::HELP},
        {"service restart", &Hipcmd_ServiceBounce::HELP},
        {"service status", &Hipcmd_ShowStatus::HELP}}},
      {"settings",
       {{"settings read", &Hipcmd_ReadSettings::HELP},
        {"settings write", &Hipcmd_WriteSettings::HELP},
        {"settings delete", &Hipcmd_DeleteSettings::HELP}}},
      {"list",
       {{"list profiles", &Hipcmd_GetProfiles::HELP},
        {"list interfaces", &Hipcmd_GetInterfaces::HELP},
        {"list versions", &Hipcmd_GetVersions::HELP},
        {"list log", &Hipcmd_GetHipLog::HELP}}},
      {"support",
       {{"support logwrite", &Hipcmd_SupportLogWrite::HELP},
        {"support reset", &Hipcmd_ProfileReset::HELP},
        {"support bundle", &Hipcmd_SupportBundle::HELP}}},
      {"internal",
       {{"internal messages", &Hipcmd_InternalMessages::HELP},
        {"internal execURI", &Hipcmd_ExecURI::HELP},
        {"internal shutdown", &Hipcmd_Shutdown::HELP}}},
      {"log",
       {{"log read", &Hipcmd_LogRead::HELP},
        {"log write", &Hipcmd_LogWrite::HELP},
        {"log levels", &Hipcmd_LogLevels::HELP},
        {"log set", &Hipcmd_LogSet::HELP}}},
  };
  return kCategories;
}

// A command word of a category and the help page it selects.
struct PageChoice {
  const char* word;
  // The static command_help function of a command class; it receives the list to fill.
  void (*page)(StringVector&);
};

// The page chosen by one command word, or NULL.
void (*find_page(const std::vector<PageChoice>& choices, const std::string& word))(StringVector&) {
  // Exact, case-sensitive comparison, and the first match wins. No choice has an empty word, so a
  // missing command word ("help profile") gives NULL, which the caller takes as the sign to show
  // the category page instead.
  for (const PageChoice& choice : choices) {
    if (word == choice.word) return choice.page;
  }
  return nullptr;
}

}  // namespace

// ---- renderers of the framework ----

void InputParamBase::render_param_usage(std::string& out) const {
  // Emptied first, so callers can reuse one string for parameter after parameter. A parameter "x"
  // whose render_input gives "text" comes out as "x=<text>" when required and "[x=<text>]" when
  // optional; with an empty input description only "x" or "[x]" is left.
  out.clear();
  if (!required) out += "[";
  out += name;
  std::string input;
  render_input(input);
  if (!input.empty()) {
    out += "=<";
    out += input;
    out += ">";
  }
  if (!required) out += "]";
}

// Builds the usage line and the PARAMETERS lines in a single pass over params. The command itself
// is not run: the page needs only the declared parameters, which is why command_help_page can pass
// those of a throw-away instance.
void HarbixCommandInstance::impl_command_help(StringVector& lines, const InputParamSet& params,
                                              const char* method, const char* tail,
                                              const char* description) {
  lines.clear();
  lines.append("");
  lines.append("NAME");
  std::string nameLine(text_or_empty(method));
  nameLine += " - ";
  nameLine += text_or_empty(description);
  lines.append(nameLine);
  lines.append("");
  lines.append("USAGE");

  std::string usage(text_or_empty(method));
  usage += text_or_empty(tail);
  // Kept aside because the usage line, complete only after the loop, has to stand above these
  // lines on the page.
  StringVector paramLines;
  std::string one;
  for (const InputParamBase* param : params) {
    // Hidden parameters are the positional ones, typed without "name=". The user learns about them
    // from tail instead: "support logwrite" hides its "text" parameter and has the tail " <text>".
    if (param->hidden) continue;
    param->render_param_usage(one);
    usage += " ";
    usage += one;
    std::string paramLine(param->name);
    // Pads the name to the column width, so a 7-letter name such as "confirm" gets 13 spaces. The
    // check matters because resize would cut a longer name; a name of 20 or more characters is
    // kept whole and its description follows without a gap.
    if (paramLine.size() < kParamNameWidth) paramLine.resize(kParamNameWidth, ' ');
    paramLine += text_or_empty(param->help_description());
    paramLines.append(paramLine);
  }
  lines.append(usage);
  // A command whose parameters are all hidden, or that has none, gets no empty PARAMETERS heading.
  if (!paramLines.is_empty()) {
    lines.append("");
    lines.append("PARAMETERS");
    for (int i = 0; i < paramLines.size(); ++i) lines.append(paramLines[i]);
  }
}

// Unlike impl_command_help this does not empty lines, because the reference page is put together
// by calling it for one command after another on the same list. Each call adds a line with the
// parameters, a line with the result fields and an empty separator line.
void HarbixCommandInstance::impl_command_usage(StringVector& lines, const InputParamSet& params,
                                               const ResultParamSet& results, const char* usage) {
  std::string first("  ");
  first += text_or_empty(usage);
  std::string one;
  for (const InputParamBase* param : params) {
    if (param->hidden) continue;
    param->render_param_usage(one);
    first += " ";
    first += one;
  }
  lines.append(first);

  std::string second("        ");
  bool any = false;
  // Lists the result fields the command declares, not values: the instance has not been executed
  // when this runs.
  for (const ResultParamBase* result : results) {
    if (result->hidden) continue;
    // one still holds the text of the previous parameter or result here, so this relies on
    // render_result_usage replacing its argument rather than appending to it.
    result->render_result_usage(one);
    second += " ";
    second += result->name;
    second += "=<";
    second += one;
    second += ">";
    any = true;
  }
  // any is set only by a visible result, so a command whose results are all hidden gets this text
  // too.
  if (!any) second += " <no additional result data>";
  lines.append(second);
  lines.append("");
}

// ---- usage ----

Hipcmd_Usage::Hipcmd_Usage() : HarbixCommandInstance("usage"), helptext(results, "_helptext") {}

// The lines are appended to the result field, so running the same instance twice would return the
// page twice.
void Hipcmd_Usage::impl_exec(CommandResult& result) {
  static const char* const kPage[] = {
      "harbix usage:",
      "    <command name> <command-specific params> [--quiet | --verbose]",
      "    help",
      "    help <category>",
      "    help <command name>",
      "    reference",
      "    json <request object>",
  };
  for (const char* line : kPage) helptext.lines.append(line);
  result.set(HARBIX_STATUS_SUCCESS);
}

// ---- help ----

Hipcmd_SimpleHelp::Hipcmd_SimpleHelp(const StringVector& words, int count)
    : HarbixCommandInstance("help"), helptext(results, "_helptext") {
  quiet = true;
  // The page is chosen here because the words are not stored in the object; impl_exec has nothing
  // left to do but set the status.
  select_page(helptext.lines, words, count);
}

// Unknown help words are no error: select_page answers them with a category page or the general
// page, so the status is success for them as well.
void Hipcmd_SimpleHelp::impl_exec(CommandResult& result) { result.set(HARBIX_STATUS_SUCCESS); }

// The category lines are written out by hand, independent of categories(). "internal" is not
// mentioned here, although "help internal" does have a page.
void Hipcmd_SimpleHelp::general_page(StringVector& lines) {
  lines.clear();
  lines.append("harbix help for command: help");
  lines.append("Look up commands by category:");
  append_command_line(lines, "help profile", "for managing your HIP profiles");
  append_command_line(lines, "help service", "for starting and stopping HIP processes");
  append_command_line(lines, "help settings", "for reading and writing internal configuration");
  append_command_line(lines, "help list", "to display details of various things");
  append_command_line(lines, "help log", "to display or manage log files");
  append_command_line(lines, "help support", "for advanced operations commands");
  lines.append("");
  lines.append(
      "Try 'reference' for the complete list of all commands, or start with these common ones:");
  // From here to "service stop" the texts come from each command's HELP and follow changes made
  // there. The "list profiles" and "log read" lines below have texts of their own, which must be
  // edited here.
  append_command_line(lines, "profile activate", Hipcmd_ActivateProfile::HELP.category_line);
  append_command_line(lines, "profile create", Hipcmd_CreateProfile::HELP.category_line);
  append_command_line(lines, "profile delete", Hipcmd_DeleteProfile::HELP.category_line);
  append_command_line(lines, "profile rename", Hipcmd_RenameProfile::HELP.category_line);
  append_command_line(lines, "service start", Hipcmd_ServiceStart::HELP.category_line);
  append_command_line(lines, "service stop", Hipcmd_ServiceStop::HELP.category_line);
  append_command_line(lines, "list profiles", "provides a list of the configured profiles");
  append_command_line(lines, "log read", "shows contents of a log file");
}

void Hipcmd_SimpleHelp::category_page(StringVector& lines, const char* category) {
  // A std::string makes the comparison below look at the characters and not at the pointers. A
  // NULL category turns into the empty text, which matches no entry and so ends at the general
  // page.
  const std::string wanted(text_or_empty(category));
  for (const Category& c : categories()) {
    if (wanted != c.name) continue;
    lines.clear();
    std::string header("harbix help for '");
    header += c.name;
    header += "' commands:";
    lines.append(header);
    for (const CategoryEntry& entry : c.entries) {
      append_command_line(lines, entry.words, entry.help->category_line);
    }
    return;
  }
  general_page(lines);
}

// The second word picks the branch and the third, for some service commands also the fourth, picks
// the command. A branch that finds no command returns the category page at once. The aliases
// "profiles", "services" and "setting" skip the command lookup, so "help profile create" shows the
// page of that command but "help profiles create" shows the profile category.
void Hipcmd_SimpleHelp::select_page(StringVector& lines, const StringVector& words, int count) {
  // After both clamps count lies between 0 and words.size(), so the index check in word is enough
  // to keep every access inside the list.
  if (count > words.size()) count = words.size();
  if (count < 0) count = 0;
  // Words past count read as empty, like words past the end of the list.
  auto word = [&](int index) -> std::string { return index < count ? words[index] : std::string(); };
  // Index 0 is the word "help" itself, so the category is at index 1.
  const std::string category = word(1);
  const std::string command = word(2);
  const std::string fourth = word(3);
  void (*page)(StringVector&) = nullptr;

  if (category == "profile" || category == "profiles") {
    if (category == "profile") {
      page = find_page({{"create", &Hipcmd_CreateProfile::command_help},
                        {"activate", &Hipcmd_ActivateProfile::command_help},
                        {"delete", &Hipcmd_DeleteProfile::command_help},
                        {"details", &Hipcmd_ShowProfile::command_help},
                        {"modify", &Hipcmd_ModifyProfile::command_help},
                        {"rename", &Hipcmd_RenameProfile::command_help}},
                       command);
    }
    if (page == nullptr) return category_page(lines, "profile");
  } else if (category == "service" || category == "services") {
    if (category == "service") {
      // These two commands need the fourth word as well. "help service icon" alone matches neither
      // pair, finds nothing in the list below and ends at the service category page.
      if ((command == "icon" && fourth == "show") || (command == "agent" && fourth == "start")) {
        page = &Hipcmd_AgentStart::command_help;
      } else if ((command == "icon" && fourth == "hide") ||
                 (command == "agent" && fourth == "stop")) {
        page = &Hipcmd_AgentStop::command_help;
      } else {
        page = find_page({{"start", &Hipcmd_ServiceStart::command_help},
                          {"stop", &Hipcmd_ServiceStop::command_help},
                          {"restart", &Hipcmd_ServiceBounce::command_help},
                          {"bounce", &Hipcmd_ServiceBounce::command_help},
                          {"status", &Hipcmd_ShowStatus::command_help}},
                         command);
      }
    }
    if (page == nullptr) return category_page(lines, "service");
  } else if (category == "settings" || category == "setting") {
    if (category == "settings") {
      page = find_page({{"delete", &Hipcmd_DeleteSettings::command_help},
                        {"read", &Hipcmd_ReadSettings::command_help},
                        {"write", &Hipcmd_WriteSettings::command_help}},
                       command);
    }
    if (page == nullptr) return category_page(lines, "settings");
  } else if (category == "list" || category == "show") {
    // "list" and "show" are equal here: both look up the command word, and both fall back to the
    // page of "list", the name under which categories() holds the entries.
    page = find_page({{"interfaces", &Hipcmd_GetInterfaces::command_help},
                      {"profiles", &Hipcmd_GetProfiles::command_help},
                      {"log", &Hipcmd_GetHipLog::command_help},
                      {"versions", &Hipcmd_GetVersions::command_help}},
                     command);
    if (page == nullptr) return category_page(lines, "list");
  } else if (category == "support") {
    page = find_page({{"logwrite", &Hipcmd_SupportLogWrite::command_help},
                      {"reset", &Hipcmd_ProfileReset::command_help},
                      {"bundle", &Hipcmd_SupportBundle::command_help}},
                     command);
    if (page == nullptr) return category_page(lines, "support");
  } else if (category == "internal") {
    page = find_page({{"messages", &Hipcmd_InternalMessages::command_help},
                      {"execURI", &Hipcmd_ExecURI::command_help},
                      {"shutdown", &Hipcmd_Shutdown::command_help}},
                     command);
    if (page == nullptr) return category_page(lines, "internal");
  } else if (category == "json") {
    // json is a single command, not a category: it has no entry in categories(), and further words
    // are ignored.
    page = &Hipcmd_JsonCommand::command_help;
  } else if (category == "log") {
    page = find_page({{"read", &Hipcmd_LogRead::command_help},
                      {"write", &Hipcmd_LogWrite::command_help},
                      {"levels", &Hipcmd_LogLevels::command_help},
                      {"set", &Hipcmd_LogSet::command_help}},
                     command);
    if (page == nullptr) return category_page(lines, "log");
  } else {
    return general_page(lines);
  }
  // page cannot be NULL here, since each branch above either set it or has already returned.
  page(lines);
}

// ---- reference ----

Hipcmd_ReferenceHelp::Hipcmd_ReferenceHelp()
    : HarbixCommandInstance("reference"), helptext(results, "_helptext") {}

void Hipcmd_ReferenceHelp::impl_exec(CommandResult& result) {
  // The order here is the order on the page. A command is on the reference page only if it has an
  // entry in this table; the json, "log" and "internal" commands, for instance, have none.
  static void (*const kBlocks[])(StringVector&) = {
      &Hipcmd_ShowProfile::command_usage,    &Hipcmd_ModifyProfile::command_usage,
      &Hipcmd_ActivateProfile::command_usage, &Hipcmd_CreateProfile::command_usage,
      &Hipcmd_DeleteProfile::command_usage,  &Hipcmd_RenameProfile::command_usage,
      &Hipcmd_ServiceStart::command_usage,   &Hipcmd_ServiceStop::command_usage,
      &Hipcmd_ServiceBounce::command_usage,  &Hipcmd_ShowStatus::command_usage,
      &Hipcmd_AgentStart::command_usage,     &Hipcmd_AgentStop::command_usage,
      &Hipcmd_ReadSettings::command_usage,   &Hipcmd_WriteSettings::command_usage,
      &Hipcmd_DeleteSettings::command_usage, &Hipcmd_GetInterfaces::command_usage,
      &Hipcmd_GetProfiles::command_usage,    &Hipcmd_GetVersions::command_usage,
      &Hipcmd_GetHipLog::command_usage,      &Hipcmd_SupportLogWrite::command_usage,
      &Hipcmd_ProfileReset::command_usage,   &Hipcmd_SupportBundle::command_usage,
  };
  helptext.lines.append("this is the help full reference page");
  // Each block must append and leave the existing lines alone, or the heading line and the blocks
  // before it would be lost.
  for (auto block : kBlocks) block(helptext.lines);
  result.set(HARBIX_STATUS_SUCCESS);
}
