// vornix's readers and writers of the profile files. They act on the
// working profile (ProfileStore.h) unless a folder is named, and follow the
// command set's file formats through its own readers and writers
// (ConfigControl.h), so both programs read and write the same lines: files
// are opened without following links and replaced atomically, and a value
// with a control byte is never written.
//
// Writers answer a status: 1 written (or nothing to change), 0x10000003 a
// refused value or no working profile, anything else a failed read, write
// or rename of the file.
#pragma once

#include <cstdio>
#include <string>

#include "URI.h"

namespace HipConfig {

// The pairs of the working profile's "hipvars.txt": both lists emptied,
// then one pair per line (lines of up to 8000 bytes, each ending at its
// first NUL byte, trimmed; empty lines and "#" lines skipped; split at the
// first "=", a line without one being a key with an empty value). A lookup
// takes the first pair of a key.
void load_hipvars(URI::QueryString& query);

// The readers of the working profile's files.
bool read_deviceID(std::string& value);
bool read_orvex(std::string& host, std::string& port);
bool read_master_interface(std::string& value);
void read_ostrel(std::string& ip, std::string& mask, std::string& code);
// The rest of the first trimmed "log_level=" line of ostrel.conf (maybe
// empty); false when it has none.
bool read_logLevel(std::string& level);

// Host and port of the first "map_uri" line of the named folder's
// mapconfig.static that parseURL takes, bytes as they stand.
bool get_profile_orvex(std::string& host, std::string& port, const char* folder);
// The rest of the first "activation_code=" line of the folder's
// ostrel.conf, white space trimmed from the line and from the code, bytes as
// they stand (as the code's writers trim it): true when not empty.
bool get_profile_activation(std::string& code, const char* folder);

// Every "map_uri" line of mapconfig.static becomes "map_uri=" (an empty
// host: no server) or "map_uri=https://<host>:<port>" (an empty port is
// 8096), host and port trimmed first; other lines are kept; the line is
// appended when there was none. A host with a control byte, a ":" or a "/"
// (it would read back as another host) or a port that is not a number from
// 1 to 65535 is refused.
int write_orvex(const char* host, const char* port);
// "master_interface=" of hip.conf; an empty value is refused.
int write_master_interface(const char* value);
// "activation_code=" of ostrel.conf; "###" removes it; empty changes nothing.
int write_activation(const char* code);
// "log_level=" and "hydrane.log_level=" of ostrel.conf, as given.
int write_log_level(const char* level);

// The trimming of the profile-file readers: every byte that is not
// printable, non-blank ASCII removed at both ends. out receives text
// trimmed (a null text is empty); the result is out's text.
const char* trim_string(std::string& out, const char* text);
// The same, in place.
std::string& trim_string(std::string& text);

// The settings that "write" and "activate" read from standard input.
struct InputSettings {
  std::string host;         // "orvex.address"
  std::string port;         // "orvex.port"
  std::string code;         // "activation_code"
  std::string master;       // "network.master"
  std::string profileName;  // "invite.profile_name"
  std::string caption;      // "invite.caption" (read, not used)
};

// Reads "key=value" lines (in pieces of at most 4095 bytes) until the end of
// in: a line counts for a key as extractKeyedValue says; for each key the
// first non-empty value wins.
void read_input_settings(InputSettings& out, FILE* in);

}  // namespace HipConfig

// The command set's erase_config_key on the working profile: every line of
// its file path (a plain file name) that does not begin with prefix is kept.
// A writer's status; 0x10000003 for a path that is not a plain file name or
// without a working profile.
int erase_config_key(const char* path, const char* prefix);

// When line is longer than key, begins with it and has "=" right after it:
// value becomes the rest with white space trimmed at both ends (bytes above
// 0x7F are part of it) and the result is true. Otherwise false, value
// unchanged.
bool extractKeyedValue(std::string& value, const char* line, const char* key);
