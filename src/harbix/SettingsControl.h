// Settings commands: "settings read", "settings write" and "settings
// delete" on the daemon's settings file brenlod.conf ("list settings" and
// "show settings" read them all).
#pragma once

#include "CommandCore.h"
#include "HelpControl.h"

// "settings delete <key>" ("--all" empties the file).
class Hipcmd_DeleteSettings : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_DeleteSettings(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  StringParam key;  // "key" = positional, hidden

  // An empty key: 0x10000003. "--all": doClearAllSettings. Otherwise the key
  // is removed: 1, or 0x12000001 when the file cannot be read or written
  // (a missing file included).
  static void doDeleteSettings(CommandResult& result, const char* key);
  // The file becomes one empty line, under the file's lock: the write's
  // status (1; 0x14000005 and the other codes of FileUtils::writeFile),
  // 0x12000001 when the lock cannot be held.
  static void doClearAllSettings(CommandResult& result);
};

// "settings read <key>" ("--all", or no key, reads every setting).
class Hipcmd_ReadSettings : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;
  // The key that reads every setting.
  static constexpr const char* ALL_KEYS = "--all";

  explicit Hipcmd_ReadSettings(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  StringParam key;                 // "key" = positional, hidden
  StringVectorResultField fields;  // "_fields"

  // lines = "key=value" for every setting in key order (key empty or
  // "--all"), or for the one key (none when absent). Always status 1; an
  // unreadable file gives no lines.
  static void doReadSettings(CommandResult& result, StringVector& lines, const char* key);
};

// "settings write <key>=<value>".
class Hipcmd_WriteSettings : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_WriteSettings(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  StringParam key;    // "key" = positional, hidden
  StringParam value;  // "value", empty, hidden

  // Stores a setting. key "k=v" stores v under k; with a value given,
  // "k" and "k=x" store value under k, and "key=k" stores it under k. An
  // empty text removes the key. Status 1; 0x10000003 for an empty key or
  // name, a control character in name or text, or a setting that would not
  // read back as written (a "#" in the name, blanks around it, or a "#"
  // that would start a comment in the text); 0x12000001 when the file
  // cannot be written (or, for a removal, read). The read and the rewrite
  // are one hold of the file's lock.
  static void doWriteSettings(CommandResult& result, const char* key, const char* value);
};
