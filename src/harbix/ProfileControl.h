// Profile commands: "profile create", "profile activate", "profile delete",
// "profile details", "profile rename" and "list profiles", with the
// profile-details record and the two result kinds that render profiles.
#pragma once

#include <string>

#include "CommandCore.h"
#include "HelpControl.h"
#include "ProfileUtils.h"

struct ProfileDetails;

// ---- profile references ----
//
// A profile reference names a profile in a command:
//   "", ".current", "--active"  the active profile (".current")
//   "dir=<folder>"              a profile folder by name
//   ".factory"                  the factory template
//   anything else               a caption, compared exactly
// It resolves only to a plain folder directly inside the profile store (one
// path component, not starting with ".", a real folder and not a link) or to
// the factory template; any other target is 0x10000003. Resolving never
// writes a file: captions come from the store as the profile list would
// give them, without rewriting "profile_name".
//
// Status of a resolution (the ProfileInfo is valid only on success):
//   1           resolved; not the active profile
//   0x1001      resolved; the active profile, service not running
//   0x1002      resolved; the active profile, service running
//   0x10000003  empty "dir=", or a target that is not a plain profile folder
//   0x12000001  the profile list could not be read
//   0x12001001  no such profile
int resolve_profile(ProfileInfo& info, const KXSTR& reference);
// The three cases of resolve_profile, each emptying info first.
int resolve_active_profile(ProfileInfo& info);
int resolve_named_profile(ProfileInfo& info, const KXSTR& caption);
int resolve_profile_directory(ProfileInfo& info, const char* folder);

namespace HipControl {
// The factory template's folder name; a profile reference of its own.
constexpr const char* PROFILE_FACTORY_DIRNAME = ".factory";

// The profile list as "list profiles" would give it (captions made unique,
// sorted by caption), computed without writing any file. False, with both
// lists empty, when the store cannot be listed.
bool read_profile_list(StringVector& captions, StringVector& folders);

// True, with accepted = the name ("profile" for an empty one), when the
// name can become a new caption: it holds no control character and
// resolves to no profile (resolve_profile gives 0x12001001). Otherwise
// false with accepted empty.
bool verify_new_profile_name(std::string& accepted, const KXSTR& name);

// Makes a profile (root only). The caption is chosen first (new_name, or
// "profile" when empty; when taken, "#2".. appended if allow_rename, else
// 0x12000001), then the folder "profile-<n>" (n from 123123; a number whose
// folder exists is skipped). The factory template's files are copied in,
// "profile_name", mapconfig.static, and when not empty the network and the
// invitation are written; "ca-certs" is made, with the template's files
// when it has that folder.
// With activate the service is stopped when it runs, ".current" is written
// and the service started.
// On success `created` is valid with the folder name, path and caption, and
// the status is 1. With activate the status is that of the service start:
// once ".current" names the new profile it stays, even when the start fails.
// On failure before that, `created` is empty, the folder made is removed
// again, a service stopped here is started again, and the status is:
//   0x12000002 root check refused; 0x10000003 a value with a control
//   character (or a refused orvex port); 0x12000001 profile list
//   unreadable, caption taken, no free folder number, or ".current" not
//   written; else the failing copy's or write's status (with its details
//   and context).
// Every text goes through config_value_is_clean first. mapconfig.static is
// written by HipControl::writeOrvexAddress (so an empty host gives
// "map_uri=" and any port goes; with a host the port must be 1..65535).
// Used by "profile create", "profile delete" and invitation URLs. NULL texts
// count as empty.
void cmdCreateProfile(ProfileInfo& created, CommandResult& result, const CallerAuth& auth,
                      const char* sys, const char* new_name, bool allow_rename,
                      const char* orvex_host, int orvex_port, const char* network,
                      const char* invitation, bool activate);

// Hipcmd_ShowProfile::cmdGetProfileDetails.
void wrapShowProfile(CommandResult& result, ProfileDetails& details, const char* profile);
// Hipcmd_RenameProfile::doRenameProfile.
void wrapRenameProfile(std::string& caption, CommandResult& result, const CallerAuth& auth,
                       const char* profile, const char* new_name);
}  // namespace HipControl

// Copies every regular file of from_folder into to_folder under the same
// names; links are not followed (so not copied) and sub-folders are not
// copied. Status 1, or the listing's status, or the
// first failing copy's status, details and context (copying stops there).
void local_copy_files(CommandResult& result, const char* to_folder, const char* from_folder);
// Copies the one file `name` of from_folder to to_folder (replacing it);
// the copy's status, details and context.
void local_copy_single_file(CommandResult& result, const char* to_folder, const char* from_folder,
                            const char* name);

// Everything "profile details" reports about one profile. Every text starts
// empty; a value that is not found leaves its field as it was.
struct ProfileDetails {
  ProfileInfo profile;
  std::string network;            // master_interface of hip.conf
  StringVector networks;          // usable interfaces (filled, never rendered)
  std::string deviceID;           // first line of device_id
  std::string overlay_device_ip;  // device_ip of ostrel.conf
  std::string overlay_mask;       // device_mask of ostrel.conf
  std::string invitation;         // activation_code of ostrel.conf
  std::string orvex_host;         // host of the map_uri line of mapconfig.static
  std::string orvex_port;         // its port ("8096" when the line has none)
  std::string log_level;          // log_level of ostrel.conf
};

// The result "details": one profile's details, written while present is true.
class ProfileDetailsResultField : public ResultParamBase {
 public:
  explicit ProfileDetailsResultField(ResultParamSet& results);
  // Hipcmd_ShowProfile::render_profile when present.
  void emit_value(ValueBinder& binder) const override;
  void render_result_usage(std::string& out) const override;  // "profile-details"

  ProfileDetails details;
  bool present = true;
};

// "profile create <new profile name>" (root only).
class Hipcmd_CreateProfile : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_CreateProfile(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  StringParam new_name;              // "new_name" = positional, hidden
  BoolParam allow_rename;            // "allow_rename", true
  OrvexParam orvex;                  // "orvex", required
  OptionalNetworkParam network;      // "network", "auto"
  OptionalActivationParam invitation;  // "invitation"
  SysImplParam sys;                  // "sys"
  SingleWordParam activate;          // "activate"
  ProfileDetailsResultField details; // "details"
  StringResult profile_name;         // "profile_name"
};

// "profile activate <profile name>".
class Hipcmd_ActivateProfile : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_ActivateProfile(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  // Makes the referenced profile the active one (no root check). caption
  // becomes its caption. The active profile: started when the service does
  // not run. Another profile: ".current" is written first; when that fails
  // the status is 0x12000001 and the running service is left alone;
  // otherwise the service is stopped (when it runs) and started. Status 1
  // then, whatever the stop and start reported. Refused: an empty reference
  // and ".factory" (0x10000003); a reference that does not resolve gives
  // its status.
  static void doActivateProfile(std::string& caption, CommandResult& result, const char* sys,
                                const char* profile);

  OptionalProfileParam profile;  // "profile" = positional, hidden
  SysImplParam sys;              // "sys"
  StringResult profile_name;     // "profile_name"
};

// "profile delete <profile name>" (root only).
class Hipcmd_DeleteProfile : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_DeleteProfile(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  // Removes a profile folder recursively, never following links (root
  // only). Refused: ".factory", ".current", "--active", "" and any reference
  // resolving to the factory (0x10000003), the active profile while the
  // service runs (0x12001002). 0x12000001 when the folder cannot be
  // removed. Afterwards, when ".current" names no profile with a hip.conf,
  // the first listed profile becomes active, or, with none left, a profile
  // "profile" is made (not activated). Status 1.
  static void doDeleteProfile(CommandResult& result, const CallerAuth& auth, const char* profile);

  OptionalProfileParam profile;  // "profile" = positional, hidden
};

// "profile details <profile name>".
class Hipcmd_ShowProfile : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_ShowProfile(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  // Binds the text fields of one profile's details, in this order:
  // "profile_dir" (folder name), "profile_name", "network", "deviceID",
  // "overlay_device_ip", "overlay_mask", "invitation" (only when not empty),
  // "orvex" (host, and ":" port when the port is not empty; only when the
  // host is not empty), "log_level".
  static void render_profile(ValueBinder& binder, const ProfileDetails& details);

  // Resolves the reference and fills details from the profile's files
  // (fields not found are left as they were). Status 1, or the resolution's
  // failure status with details untouched.
  static void cmdGetProfileDetails(CommandResult& result, ProfileDetails& details,
                                   const char* profile);

  OptionalProfileParam profile;       // "profile" = positional, hidden
  ProfileDetailsResultField details;  // "details"
};

// "profile rename <profile name> new_name=<string>" (root only).
class Hipcmd_RenameProfile : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_RenameProfile(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  // Writes new_name as the profile's caption (root only); caption becomes
  // the caption in effect. Status 1 (also, writing nothing, when new_name is
  // the current caption); 0x12000002 root check; the resolution's failure
  // status; 0x10000003 for the factory, an empty name ("profile name not
  // provided"), or a name that verify_new_profile_name refuses ("invalid
  // profile name"); the write's status when "profile_name" cannot be
  // replaced (the old file stays).
  static void doRenameProfile(std::string& caption, CommandResult& result, const CallerAuth& auth,
                              const char* profile, const char* new_name);

  OptionalProfileParam profile;  // "profile" = positional, hidden
  StringParam new_name;          // "new_name", required
  StringResult profile_name;     // "profile_name"
};

// "list profiles" (also "show profiles").
class Hipcmd_GetProfiles : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  // The result "_profiles": parallel lists of captions and folder names.
  // Written as one line per folder entry: the caption, or with verbose the
  // folder name, a tab and the caption in single quotes.
  class ProfileListResultField : public ResultParamBase {
   public:
    explicit ProfileListResultField(ResultParamSet& results);
    void emit_value(ValueBinder& binder) const override;
    void render_result_usage(std::string& out) const override;  // "profile-list"

    StringVector captions;
    StringVector folders;
    bool verbose = false;
  };

  Hipcmd_GetProfiles();
  void impl_exec(CommandResult& result) override;

  // The profile list (ProfileInfo::load_profiles, which may rewrite
  // repeated or missing captions) as parallel captions and folder names,
  // and the active profile's folder name and caption (empty when none) and
  // the store root. Status 1, or 0x12000001 when the store cannot be read.
  static void doListProfiles(CommandResult& result, StringVector& captions, StringVector& folders,
                             std::string& current_dir, std::string& current_name,
                             std::string& root_dir);
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  ProfileListResultField profiles;  // "_profiles"
  StringResult current_dir;         // "current_dir"
  StringResult current_name;        // "current_name"
  StringResult root_dir;            // "root_dir"
};
