// Commands that work on a profile's configuration files and on the
// installation: "profile modify", "support reset", "list interfaces",
// "list versions", "internal messages", and the invitation URLs handed over
// as "internal execURI".
//
// Profile files live in "<profiles root><folder>/". Readers and writers take
// the folder name; a writer accepts only a plain profile folder name (one
// path component, not starting with "."), a reader also ".factory". Files
// and the folder itself are opened without following symbolic links. Every
// rewrite is atomic (a new file renamed over the old one) with every error
// checked: a failure leaves the old file as it was and gives a failure
// status. No value written into a profile file may hold a control byte.
#pragma once

#include <ifaddrs.h>

#include <string>

#include "CommandCore.h"
#include "ParseURI.h"
#include "HelpControl.h"
#include "ProfileControl.h"
#include "ProfileUtils.h"

// The host of invitation URLs that carry an authority (33 characters,
// compared exactly).
#define HARBIX_INVITATION_HOST "invite.korvanenetworks.example.io"

// The management server's port when none is given.
constexpr int HARBIX_DEFAULT_ORVEX_PORT = 8096;

// Profile files written and read here.
#define HARBIX_HIP_CONF "hip.conf"
#define HARBIX_OSTREL_CONF "ostrel.conf"
#define HARBIX_MAPCONFIG "mapconfig.static"
#define HARBIX_DEVICE_ID "device_id"

// ---- value checks ----

// True when text holds no control byte (0x00-0x1F, 0x7F); bytes 0x80 and up
// are allowed. Every value written into a profile or settings file passes it.
bool config_value_is_clean(const KXSTR& text);
// True for a port from 1 to 65535.
bool orvex_port_is_valid(int port);
// True for an orvex host that reads back as itself from "map_uri": clean
// (config_value_is_clean) and without ":" or "/", where the reader ends the
// host.
bool orvex_host_is_valid(const KXSTR& host);

// ---- readers ----
// Each reads its file anew; a missing file, a link, or a file over 1 MiB
// reads as not found. Lines are trimmed of every byte that is not printable
// ASCII at both ends; a line over 7999 bytes is seen in pieces.

// "master_interface=" of hip.conf (first trimmed non-comment line beginning
// with it): true with the rest. False, value empty, when there is none.
bool read_master_interface(std::string& value, const std::string& folder);
// The first non-empty trimmed line of device_id: true. False, value empty,
// otherwise (also for an empty folder name or ".current").
bool read_deviceID(std::string& value, const std::string& folder);
// "device_ip=", "device_mask=" and "activation_code=" of ostrel.conf, the
// last line of each winning; outputs emptied first, left empty when absent.
void read_ostrel(std::string& device_ip, std::string& device_mask, std::string& activation_code,
                 const std::string& folder);
// Host and port of the first parsing "map_uri=" line of mapconfig.static:
// true. False with both empty when there is none (also for an empty folder
// name or ".current").
bool read_orvex(std::string& host, std::string& port, const std::string& folder);
// One mapconfig.static line: "map_uri=" [http:// | https://] host[:port][/...].
// Without ":" the port is "8096"; with it the text after (maybe empty). The
// host may be empty. False for a line not beginning with "map_uri=".
bool parseURL(std::string& host, std::string& port, const char* line);
// Names of the interfaces that can carry the overlay: one entry per IPv4
// address, not loopback, not named "tap...", not in 169.254.0.0/16, in the
// system's order. False (WARN "could not getifaddrs") when the system lists
// nothing.
bool read_networks(StringVector& names);
// The rule read_networks lists by: an IPv4 address of an interface that is
// not loopback, whose name does not begin with "tap", outside
// 169.254.0.0/16. False for an entry without an address.
bool overlay_interface_address(const struct ifaddrs* entry);

namespace HipControl {
// "log_level" of ostrel.conf (key=value rules of ConfigUtils): true when not
// empty; false with an empty level otherwise.
bool readLogLevel(std::string& level, const ProfileInfo& profile);
}  // namespace HipControl

// ---- writers ----
// Status codes: 1 written; 0x10000003 folder name not plain or value refused
// (control byte, bad port, empty where required); 0x14000002 the folder
// cannot be opened; 0x14000005/0x14000006 the old file cannot be opened/read
// (or is over 1 MiB);
// 0x14000005/0x14000007/0x14000010 the new file cannot be made/written/renamed.

// Rewrites one profile file line by line: read lines with next(), hand what
// to keep or replace to write(), then accept(). Nothing reaches the file
// before accept(), which replaces it in one step. A missing file reads as
// empty. A last line without a line feed gets one when copied.
class FileWriterByLine {
 public:
  FileWriterByLine(const std::string& folder, const char* file);
  ~FileWriterByLine();
  FileWriterByLine(const FileWriterByLine&) = delete;
  FileWriterByLine& operator=(const FileWriterByLine&) = delete;

  // The next input line without its line feed; false at the end (or when
  // the input could not be read, see accept()).
  bool next(std::string& line);
  // Queues one output line; a line feed is added.
  void write(const KXSTR& line);
  // Replaces the file with the queued lines: the status above (1 written).
  int accept();

 private:
  std::string m_folder;
  std::string m_file;
  std::string m_input;
  size_t m_pos = 0;
  std::string m_output;
  int m_status;
};

// Copies every line of the profile file that does not begin with prefix.
int erase_config_key(const char* folder, const char* file, const char* prefix);
// mapconfig.static becomes "map_uri=https://<host>:<port>"; the host must
// not be empty, the port 1..65535.
int write_orvex_address(const char* host, int port, const char* folder);

namespace HipControl {
// "master_interface=<value>" in hip.conf (every such line replaced, else
// appended). An empty value: 0x10000003.
void writeMasterInterface(CommandResult& result, const ProfileInfo& profile, const KXSTR& value);
// The trimmed code as "activation_code=" of ostrel.conf; "###" removes every
// such line; an empty code changes nothing (1); a code with a control byte
// is refused.
int writeInvitationCode(const char* folder, const char* code);
// "log_level=" and "hydrane.log_level=" of ostrel.conf, both the trimmed
// level; an empty level changes nothing (1).
int writeLogLevel(const char* folder, const char* level);
// mapconfig.static: "map_uri=" for an empty host, else
// "map_uri=https://<host>:<port>"; a port outside 1..65535 refused
// (0x10000003). The status goes to result.
void writeOrvexAddress(CommandResult& result, const ProfileInfo& profile, const KXSTR& host, int port);

// "support reset": resolves the reference, caption = its caption; 0x12001002
// when it is the active profile and the service runs; otherwise removes the
// state files (1).
void cmdResetProfile(CommandResult& result, const char* profile, std::string& caption);

// "profile modify" on a resolved profile (root only). Only the given
// settings change: the server when orvex_given (an empty host keeps the
// current one, which must exist), the level when log_level is not NULL, the
// interface when network is not NULL, the code when invitation is not NULL,
// the caption when new_name is not empty; the state files are removed.
// Every value is checked before anything changes; the factory template is
// refused. The active profile's service is stopped (when it may run) and
// started again; with activate another profile becomes the active one and
// the service is started. caption receives the profile's (new) caption.
// Status: 1 or the start's status; 0x12000002 root check; 0x10000003 a
// refused profile or value ("invalid profile name", ...); 0x12000001
// "invalid log_level value", no host to keep, ".current" not written; a
// failed stop's status (nothing changed); a failed write's status (the
// service is started again, another profile not activated).
void cmdModifyProfile(std::string& caption, CommandResult& result, const CallerAuth& auth, const char* sys,
                      const ProfileInfo& profile, const char* new_name, bool orvex_given,
                      const char* orvex_host, int orvex_port, const char* network,
                      const char* invitation, const char* log_level, bool activate);
}  // namespace HipControl

// The daemon's settings file: the installation folder + "Resources/brenlod.conf".
void ctld_config_filename(std::string& path);

// One invitation URL, as parse_invitation_url reads it.
struct InvitationRequest {
  enum Action { NONE = 0, ACTIVATE = 1, BOUNCE = 2 };
  Action action = NONE;
  std::string host;     // query "host": the management server
  int port = HARBIX_DEFAULT_ORVEX_PORT;  // query "port" (empty: 8096)
  std::string code;     // query "code": the invitation code
  std::string caption;  // query "caption" (read, not used)
  std::string name;     // query "name": the new profile's caption (empty: the host)
};

// Reads an invitation URL of any scheme:
//   <scheme>://<invitation host>[:port]/activate|bounce[/...]?<query>
//   <scheme>:/v1/activate[/...]?<query>
// Status 1 with out filled; 0x10000003 for an empty or unparsable text, an
// empty authority ("x:///..."), a relative path, another host, a missing or
// unknown action, and for an activation whose port is not a decimal number
// from 1 to 65535 or whose host, port, code or name holds a control byte
// (a NUL too).
int parse_invitation_url(InvitationRequest& out, const char* uri);
// The same for a URL already parsed (the NULL, empty and unparsable texts
// are the caller's).
int parse_invitation_url(InvitationRequest& out, const ParseURI& parsed);
// The first of the values an invitation URL's text gives ("host", "port",
// "code", "name") that holds a control byte once percent-decoded whole, a
// NUL ("%00") anywhere in it too; NULL when none does. A parsed query's
// values end at a NUL, so the first form of parse_invitation_url asks this
// of the text, and a caller of the second form should.
const char* invitation_value_with_control_byte(const std::string& uri);

// "profile modify <profile name>" (root only).
class Hipcmd_ModifyProfile : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_ModifyProfile(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  OptionalProfileParam profile;        // "profile" = positional, hidden
  StringParam new_name;                // "new_name", empty
  OrvexParam orvex;                    // "orvex", not required
  OptionalNetworkParam network;        // "network", "auto"
  OptionalActivationParam invitation;  // "invitation"
  OptionalLogLevelParam log_level;     // "log_level", "info"
  SysImplParam sys;                    // "sys"
  SingleWordParam activate;            // "activate"
  ProfileDetailsResultField details;   // "details"
};

// "support reset <profile name>": removes the profile's state files.
class Hipcmd_ProfileReset : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_ProfileReset(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  OptionalProfileParam profile;  // "profile" = positional, hidden
  StringResult caption;          // "support reset": the profile's caption
};

// "list interfaces" (also "show interfaces").
class Hipcmd_GetInterfaces : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_GetInterfaces();
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  StringVectorResultField interfaces;  // "_interfaces"
};

// "list versions" (also "show versions").
class Hipcmd_GetVersions : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_GetVersions();
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  // The tool version is "2.2"; the application version is the first line of
  // the factory template's "firmware_revision", else "2.2". Status 1.
  static int doClientVersion(std::string& app_version, std::string& tool_version);

  StringResult hipapp_version;  // "hipapp_version"
  StringResult harbix_version;  // "harbix_version"
};

// "internal messages": hands out the notices left in brenlod.conf, once.
class Hipcmd_InternalMessages : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_InternalMessages();
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);

  // Takes every "notice." key out of brenlod.conf (read and rewrite under
  // one hold of its lock) and fills notices with their values in byte order,
  // without empty values and repeats. 1; 0x12000001 when the file cannot be
  // read or rewritten (nothing handed out then).
  static void doClientNotices(CommandResult& result, StringVector& notices);

  StringVectorResultField notices;  // "_notices"
};

// "internal execURI <URI>": an invitation URL (root only).
class Hipcmd_ExecURI : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_ExecURI(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);

  // 0x10000003 empty or refused URI (parse_invitation_url); 0x12000002 root
  // check refused; "bounce": the restart's status; "activate": the status of
  // implActivate.
  static void cmdExecURI(CommandResult& result, const CallerAuth& auth, const char* uri);
  // Makes and activates a profile for the request unless a profile with the
  // same host, port (empty stored port = 8096) and code exists: 1 when it
  // exists or was made and activated, else the creation's status.
  static void implActivate(CommandResult& result, const CallerAuth& auth, const InvitationRequest& request);

  StringParam uri;  // "URI" = positional, hidden
};
