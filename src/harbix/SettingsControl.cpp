// Settings commands on brenlod.conf.
#include "SettingsControl.h"

#include "BasicLog.h"
#include "ConfigControl.h"
#include "ConfigUtils.h"
#include "FileUtils.h"
#include "HipControl.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_HARBIX)

namespace {

// The separator of brenlod.conf.
constexpr char kSeparator = '=';

// Any local user may write settings, and root's daemon reads the file: a
// key or a value longer than this, or a write that would make the file
// larger than the second bound, is refused.
constexpr size_t kMaxSettingBytes = 4096;
constexpr long long kMaxSettingsFileBytes = 64 * 1024;

// True when text holds a control character (below 32, or 127).
bool has_control_char(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  }
  return false;
}

// True when the line name=text reads back with that very name and no part
// of text taken for a comment ("a=x#y" would read back as "a=x").
bool reads_back(const std::string& name, const std::string& text) {
  std::string line, key, value, comment;
  ConfigUtils::renderConfigLine(line, name, text, kSeparator);
  return ConfigUtils::parseConfigKeyValue(line, key, value, comment, kSeparator) && key == name &&
         comment.empty();
}

// Deliberately more than these commands wrote before (no line at all): a
// change by a user other than root is recorded, since any user may change
// what the daemon starts at its next start-up, so the log tells who changed
// which key, and to what (a secret key's value as "<redacted>"). Root's
// changes still leave no line. The record is the user's, held to its
// budget, folded past it but never dropped; the key and the value are the
// user's text, redacted and cut as such.
void record_settings_change(const std::string& key, const std::string* value) {
  const long long uid = BasicLog::OnBehalfOf::current();
  if (uid == 0 || uid == BasicLog::NO_USER) return;
  BasicLog::LogMessageBuilder entry(LOG(), KVX_LOGLEVEL_NOTICE,
                                    value != nullptr ? "setting written by a user" : "setting deleted by a user",
                                    __FILE__, __func__);
  entry.record();
  entry.addInt("uid", uid).add("key", key);
  if (value == nullptr) return;
  if (secret_is_name(key)) {
    entry.addRedacted("value");
  } else {
    entry.add("value", *value);
  }
}

// A settings command's status, and its record when it changed the file.
void set_changed(CommandResult& result, bool changed, const std::string& key, const std::string* value = nullptr) {
  result.set(changed ? HARBIX_STATUS_SUCCESS : HARBIX_STATUS_APPLICATION_ERROR);
  if (changed) record_settings_change(key, value);
}

}  // namespace

// ---- settings delete ----

const CommandHelpText Hipcmd_DeleteSettings::HELP = {
    " <key>", "Removes any setting with that key from the brenlod.conf file.",
    "removes a key=value pair, leaving defaults in place if they exist"};

Hipcmd_DeleteSettings::Hipcmd_DeleteSettings(const char* positional)
    : HarbixCommandInstance("settings delete"), key(params, "key", positional) {
  key.hidden = true;
}

void Hipcmd_DeleteSettings::impl_exec(CommandResult& result) { doDeleteSettings(result, key.c_str()); }

void Hipcmd_DeleteSettings::doDeleteSettings(CommandResult& result, const char* name) {
  const std::string k = name != nullptr ? name : "";
  if (k.empty()) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  if (k == Hipcmd_ReadSettings::ALL_KEYS) {
    doClearAllSettings(result);
    return;
  }
  std::string path;
  ctld_config_filename(path);
  set_changed(result, ConfigUtils::removeConfigValue(path, k, kSeparator), k);
}

void Hipcmd_DeleteSettings::doClearAllSettings(CommandResult& result) {
  std::string path;
  ctld_config_filename(path);
  // Held like every other writer of the file, so the emptying cannot fall
  // between another program's read and rewrite.
  ScopedFileLock lock(path);
  if (!lock.held()) {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }
  StatusResult written = FileUtils::writeFile(path, "", true);
  result.set(written.code, written.detail, written.context);
  if (written.is_success()) record_settings_change(Hipcmd_ReadSettings::ALL_KEYS, nullptr);
}

void Hipcmd_DeleteSettings::command_help(StringVector& lines) {
  command_help_page<Hipcmd_DeleteSettings>(lines, HELP, "");
}

void Hipcmd_DeleteSettings::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_DeleteSettings>(lines, "settings delete <key>", "");
}

// ---- settings read ----

const CommandHelpText Hipcmd_ReadSettings::HELP = {
    " <key>",
    "Checks the brenlod.conf file for the given key and displays the result.  The key '--all' "
    "displays all the settings instead of just one.",
    "reports the value for a particular key, or for all keys at once"};

Hipcmd_ReadSettings::Hipcmd_ReadSettings(const char* positional)
    : HarbixCommandInstance("settings read"),
      key(params, "key", positional),
      fields(results, "_fields") {
  key.hidden = true;
}

void Hipcmd_ReadSettings::impl_exec(CommandResult& result) {
  doReadSettings(result, fields.lines, key.c_str());
}

void Hipcmd_ReadSettings::doReadSettings(CommandResult& result, StringVector& lines, const char* name) {
  lines.clear();
  result.set(HARBIX_STATUS_SUCCESS);
  std::string path;
  ctld_config_filename(path);
  ConfigUtils::ConfigMap settings;
  // An unreadable file reads as no settings.
  if (!ConfigUtils::getConfig(path, settings, kSeparator)) return;
  const std::string k = name != nullptr ? name : "";
  std::string line;
  if (k.empty() || k == ALL_KEYS) {
    for (const auto& kv : settings) {
      ConfigUtils::renderConfigLine(line, kv.first, kv.second, kSeparator);
      lines.append(line);
    }
    return;
  }
  auto found = settings.find(k);
  if (found != settings.end()) {
    ConfigUtils::renderConfigLine(line, found->first, found->second, kSeparator);
    lines.append(line);
  }
}

void Hipcmd_ReadSettings::command_help(StringVector& lines) {
  command_help_page<Hipcmd_ReadSettings>(lines, HELP, "");
}

void Hipcmd_ReadSettings::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_ReadSettings>(lines, "settings read <key>", "");
}

// ---- settings write ----

const CommandHelpText Hipcmd_WriteSettings::HELP = {
    " <key>=<value>",
    "Writes the key=value setting into brenlod.conf, replacing any previous setting for that key "
    "which may exist.",
    "sets the value for a key"};

Hipcmd_WriteSettings::Hipcmd_WriteSettings(const char* positional)
    : HarbixCommandInstance("settings write"),
      key(params, "key", positional),
      value(params, "value", "") {
  key.hidden = true;
  value.hidden = true;
}

void Hipcmd_WriteSettings::impl_exec(CommandResult& result) {
  doWriteSettings(result, key.c_str(), value.c_str());
}

void Hipcmd_WriteSettings::doWriteSettings(CommandResult& result, const char* keyText, const char* valueText) {
  const std::string k = keyText != nullptr ? keyText : "";
  const std::string v = valueText != nullptr ? valueText : "";
  if (k.empty()) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  std::string name, text;
  bool hasSeparator = split_string_pair(name, text, k, kSeparator);
  if (!v.empty()) {
    // "key=<name> value=<text>" names the key through the word key.
    if (hasSeparator && name == "key") name = text;
    text = v;
  }
  // A key or value with a control character could not be read back as
  // written (a line feed would even start a line of its own).
  if (name.empty() || name.size() > kMaxSettingBytes || text.size() > kMaxSettingBytes ||
      has_control_char(name) || has_control_char(text)) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  std::string path;
  ctld_config_filename(path);
  if (text.empty()) {
    set_changed(result, ConfigUtils::removeConfigValue(path, name, kSeparator), name);
    return;
  }
  // A setting the file could not give back as written is refused rather
  // than stored cut short.
  if (!reads_back(name, text)) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  // Read and rewrite under one hold of the lock, so that a key another
  // program writes meanwhile is not lost.
  ScopedFileLock lock(path);
  ConfigUtils::ConfigMap settings;
  ConfigUtils::getConfig(lock, path, settings, kSeparator);  // a failed read starts empty
  settings[name] = text;
  if (ConfigUtils::configTextSize(lock, path, settings, kSeparator) > kMaxSettingsFileBytes) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  set_changed(result, ConfigUtils::writeConfig(lock, path, settings, kSeparator), name, &text);
}

void Hipcmd_WriteSettings::command_help(StringVector& lines) {
  command_help_page<Hipcmd_WriteSettings>(lines, HELP, "");
}

void Hipcmd_WriteSettings::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_WriteSettings>(lines, "settings write <key>=<value>", "");
}
