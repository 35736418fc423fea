// What each command word of vornix does.
#include "ToolCommands.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "CommandCore.h"
#include "ConfigControl.h"
#include "FileUtils.h"
#include "HelperLog.h"
#include "HipConfig.h"
#include "NetworkList.h"
#include "ProfileStore.h"
#include "ProfileUtils.h"
#include "Secrets.h"
#include "SimpleControlClient.h"
#include "StringUtils.h"
#include "ToolProcesses.h"
#include "URI.h"
#include "jsCore.h"
#include "jsParse.h"

namespace {

using FileUtils::ScopedFd;

// "status": hipvars.txt older than this is stale; a daemon younger than
// this is not judged.
constexpr long long kStaleSecs = 5;
constexpr long long kSettleSecs = 5;

// The settings named in log lines about a refused value.
constexpr const char* kServerKeys = "orvex.address/orvex.port";
constexpr const char* kMasterKey = "network.master";
constexpr const char* kCodeKey = "activation_code";

// The log levels "setlog" writes, exactly as given.
const char* const kLogLevels[] = {"info", "debug", "trace", "warn", "error"};

// The state files "profilereset" removes, in this order.
const char* const kProfileStateFiles[] = {"m2_cache", "sadb.state", "hip.state", "peers", "map.state", "hipvars.txt"};
// The device files "nodevice" removes.
const char* const kDeviceFiles[] = {"device.key", "device.pem", "device.req", "device_id"};

// The key brings its own "=", so a notice can be printed as a bare line with an empty value.
void print_line(const std::string& key, const std::string& value) {
  fputs((key + value + "\n").c_str(), stdout);
}

// The leading decimal number of a text, LLONG_MAX when it is larger; 0
// without one. A number past 64 bits is never read as a smaller one.
long long leading_number(const std::string& text) {
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    // The limit is tested before multiplying, so nothing overflows. After 922337203685477580 a
    // digit 7 still fits and gives LLONG_MAX exactly, while an 8 lowers the limit to
    // 922337203685477579 and the value is capped; further digits leave it at the cap.
    value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
  }
  return value;
}

// Never null: a missing word reads as an empty one, so callers can compare or dereference the
// result directly. A non-empty answer also proves that argv[index] may be used.
const char* arg(int argc, const char** argv, int index) {
  return index < argc && argv[index] != nullptr ? argv[index] : "";
}

// The words that write into the working profile have one, or fail.
bool have_working_profile(const char* word) {
  if (!working_profile().empty()) return true;
  emit_log("no profile folder to work on:", logarg("word", word), logarg("profiles", ProfileInfo::PROFILES_ROOTDIR()));
  return false;
}

// A value that a writer refused: nothing of it was written.
int refused_value(const char* setting, const char* file) {
  emit_log("refused a value, the profile file is left as it was:", logarg("setting", setting), logarg("file", file));
  return kExitFailed;
}

// A writer's failure: a refused value, or a file that could not be written.
int failed_write(const char* setting, const char* file, int status) {
  if (status == HARBIX_STATUS_INVALID_ARGUMENT) return refused_value(setting, file);
  emit_log("could not write a profile file:", logarg("file", file), logarg("status", status));
  return kExitFailed;
}

int run_harbix_service(const char* action) {
  std::string harbix;
  harbix_program_path(harbix);
  StringVector args;
  // The list starts with the program's own name, as an argument vector does.
  for (const char* a : {"harbix", "service", action}) args.append(a);
  int status = run_trusted_program(harbix, args);
  if (status == 0) return kExitDone;
  if (status > 0) emit_log("harbix failed:", logarg("command", std::string("service ") + action), logarg("status", status));
  return kExitFailed;
}

// An empty port is the default one.
std::string port_or_default(const std::string& port) {
  return port.empty() ? std::to_string(HARBIX_DEFAULT_ORVEX_PORT) : port;
}

}  // namespace

void emit_wd() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) {
    emit_log("about to read config, could not get wd", "error= " + std::to_string(errno));
  }
}

int cmdGetDaemonStatus(int, const char**) {
  CommandResult handed;
  StringVector notices;
  Hipcmd_InternalMessages::doClientNotices(handed, notices);
  for (int i = 0; i < notices.size(); ++i) print_line(notices[i], "");
  // Flushed so that the notices are out before the status is worked out.
  fflush(stdout);

  URI::QueryString vars;
  HipConfig::load_hipvars(vars);
  std::string text;
  vars.findCasedValue(text, "uptime.now");
  const long long now = leading_number(text);
  vars.findCasedValue(text, "uptime.started");
  const long long started = leading_number(text);
  // uptime.now is a wall-clock time written by kvx-hipd.
  if (static_cast<long long>(time(nullptr)) - now > kStaleSecs) return kExitStatusStale;
  // Started at 996 with uptime.now at 1000, the daemon is 4 seconds old and still young; at 5
  // seconds it is judged, provided it has reported an hipd_state.
  if (now - started < kSettleSecs || !vars.findCasedValue(text, "hipd_state")) return kExitStatusYoung;
  // A count is the whole text: "2 peers" is no number.
  long long peerCount = 0;
  vars.findCasedValue(text, "peers.count");
  const bool peers = parse_decimal64(peerCount, text) && peerCount > 0;
  vars.findCasedValue(text, "orvex.up");
  // Only the exact text "true" counts as up. Together with the peer count this picks one of four
  // exit statuses.
  if (text == "true") return peers ? kExitStatusUpPeers : kExitStatusUpNoPeers;
  return peers ? kExitStatusDownPeers : kExitStatusDownNoPeers;
}

int cmdReadConfig(int argc, const char** argv) {
  if (*arg(argc, argv, 2) != '\0') select_profile_directory(argv[2]);
  // After the selection, because the process may only now have moved into the profile's folder.
  emit_wd();
  std::string value, other, third;
  if (HipConfig::read_master_interface(value)) print_line("network.master=", value);
  NetworkList networks;
  print_line("networks.count=", std::to_string(networks.entries.size()));
  for (size_t i = 0; i < networks.entries.size(); ++i) {
    // Numbered from 0: a count of 2 is followed by "network.0.name=" and "network.1.name=".
    print_line("network." + std::to_string(i) + ".name=", networks.entries[i]->name);
  }
  if (HipConfig::read_deviceID(value)) print_line("deviceID=", value);
  // read_ostrel reports no success, so each of its three values is printed only when it is not
  // empty.
  HipConfig::read_ostrel(value, other, third);
  if (!value.empty()) print_line("ostrel.device_ip=", value);
  if (!other.empty()) print_line("ostrel.device_mask=", other);
  if (!third.empty()) print_line("activation_code=", third);
  if (HipConfig::read_orvex(value, other)) {
    print_line("orvex.address=", value);
    print_line("orvex.port=", other);
  }
  return kExitDone;
}

int cmdReadLogLevel(int argc, const char** argv) {
  if (*arg(argc, argv, 2) != '\0') select_profile_directory(argv[2]);
  emit_wd();
  std::string level;
  // A missing log level line is a failure, while a line with an empty level is a success that
  // prints nothing.
  if (!HipConfig::read_logLevel(level)) return kExitFailed;
  if (!level.empty()) print_line("ostrel.log_level=", level);
  return kExitDone;
}

int cmdClientApp(int, const char**) {
  return start_console_application(StringVector()) ? kExitDone : kExitFailed;
}

int cmdRespawn(int, const char**) { return impl_respawn() == 0 ? kExitDone : kExitFailed; }

int cmdStartDaemon(int, const char**) { return run_harbix_service("start"); }

int cmdStopDaemon(int, const char**) { return run_harbix_service("stop"); }

// An invitation URL with the bounce action ends up here too, through cmdExecURI.
int cmdBounceDaemon(int, const char**) {
  return signal_processes(tool_process_names().hipd, SIGHUP) ? kExitDone : kExitFailed;
}

int cmdHardReset(int, const char**) {
  emit_log("invoking cmdHardReset");
  const ToolProcessNames& names = tool_process_names();
  // The daemon and the app are both ended before the respawn, so that the check below is about
  // what the respawn brought back.
  emulate_killall(names.hipd);
  emulate_killall(names.app);
  impl_respawn();
  // A daemon found running means the reset worked. Otherwise the service is started through harbix
  // as a last resort; the outcome of that start is not read, and the answer stays kExitFailed.
  if (!no_process_named(names.hipd)) return kExitDone;
  std::string harbix;
  harbix_program_path(harbix);
  local_exec_process(harbix.c_str(), "harbix", "service", "start");
  return kExitFailed;
}

int cmdProfileReset(int argc, const char** argv) {
  const char* folder = arg(argc, argv, 2);
  // This word takes a folder name such as "profile-100000", not a caption, so it is checked to be
  // a plain one before it is opened.
  if (!ProfileUtils::is_profile_dirname(folder)) return kExitFailed;
  ScopedFd dir(ProfileUtils::open_store_folder(folder));
  if (dir.get() >= 0) {
    // Results are ignored: a state file that is not there is already in the wanted condition.
    for (const char* name : kProfileStateFiles) unlinkat(dir.get(), name, 0);
  }
  return kExitDone;
}

// The exit status is doNewProfile's own 0, 1 or 2. A missing source caption arrives as an empty
// text and gives 1.
int cmdNewProfile(int argc, const char** argv) { return doNewProfile(arg(argc, argv, 3), nullptr, nullptr); }

int cmdDeleteProfile(int argc, const char** argv) {
  const char* caption = arg(argc, argv, 3);
  std::string folder;
  // The template is excluded first, because dir_for_profile_name would find it and the template
  // itself would then be removed.
  if (strcmp(caption, kFactoryFolder) == 0 || dir_for_profile_name(folder, caption) != kProfileFound) {
    return kExitFailed;
  }
  if (!destroy_directory(folder)) {
    emit_log("could not remove the whole profile folder:", logarg("profile", folder),
             logarg("store", ProfileInfo::PROFILES_ROOTDIR()));
    return kExitFailed;
  }
  // Read after the removal. As long as ".current" names a folder holding a regular hip.conf, the
  // choice stands, which is the usual case when another profile was deleted.
  ProfileUtils::DotCurrentProfile current;
  if (!current.dirname.empty()) {
    ScopedFd dir(ProfileUtils::open_store_folder(current.dirname));
    struct stat st;
    if (dir.get() >= 0 && fstatat(dir.get(), HARBIX_HIP_CONF, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      return kExitDone;
    }
  }
  std::vector<std::string> folders, captions;
  loadProfileList(folders, captions);
  // Otherwise the first profile left in listing order becomes the current one.
  if (!folders.empty()) return ProfileUtils::write_dot_current(folders[0]) ? kExitDone : kExitFailed;
  // The last profile is gone, so one is made from the template and the store is not left without
  // any.
  return doNewProfile(kFactoryFolder, "profile", nullptr) == 0 ? kExitDone : kExitFailed;
}

int cmdRenameProfile(int argc, const char** argv) {
  const std::string current = arg(argc, argv, 3);
  std::string caption = arg(argc, argv, 4);
  // Must come before unique_profile_name, which counts the renamed profile's own caption as taken:
  // renaming "Home" to "Home" would otherwise give "Home#2". It also succeeds without looking
  // whether such a profile exists.
  if (current == caption) return kExitDone;
  // A line break would make the caption read back as another one.
  if (!config_value_is_clean(caption)) return refused_value("caption", ProfileInfo::PROFILE_NAME_FILE);
  std::string folder;
  if (current == kFactoryFolder || dir_for_profile_name(folder, current.c_str()) != kProfileFound) return kExitFailed;
  // Every profile's caption counts, the renamed one's too.
  unique_profile_name(caption);
  // Only the caption file changes. The folder keeps its name, so a ".current" that names it stays
  // valid.
  int written = write_profile_file(folder, ProfileInfo::PROFILE_NAME_FILE, caption + "\n");
  return written == 1 ? kExitDone : failed_write("caption", ProfileInfo::PROFILE_NAME_FILE, written);
}

int cmdSelectProfile(int argc, const char** argv) {
  std::string folder;
  const char* caption = arg(argc, argv, 3);
  // The template is no profile: ".current" names plain folders only.
  if (strcmp(caption, kFactoryFolder) == 0 || dir_for_profile_name(folder, caption) != kProfileFound) {
    return kExitFailed;
  }
  // Only ".current" is written; the working profile of this process stays as it was.
  return ProfileUtils::write_dot_current(folder) ? kExitDone : kExitFailed;
}

int cmdWriteConfig(int argc, const char** argv) {
  if (*arg(argc, argv, 3) != '\0') select_profile_directory(argv[3]);
  if (!have_working_profile("write")) return kExitFailed;
  HipConfig::InputSettings in;
  HipConfig::read_input_settings(in, stdin);
  // Checked before anything changes.
  if (!config_value_is_clean(in.master)) return refused_value(kMasterKey, HARBIX_HIP_CONF);
  if (!config_value_is_clean(in.code)) return refused_value(kCodeKey, HARBIX_OSTREL_CONF);
  // Either of the two is enough. A port without a host goes on with an empty host, which
  // write_orvex takes as no server.
  const bool server = !in.host.empty() || !in.port.empty();
  int status = HipConfig::write_orvex(server ? in.host.c_str() : nullptr, server ? in.port.c_str() : nullptr);
  if (status != 1) return failed_write(kServerKeys, HARBIX_MAPCONFIG, status);
  // Reached only when the server line was written, so a refused address leaves the profile's state
  // files alone.
  rm_temp_files();
  // An empty interface means the setting was not given. It has to be skipped, because the writer
  // refuses an empty value and the whole command would fail.
  if (!in.master.empty() && (status = HipConfig::write_master_interface(in.master.c_str())) != 1) {
    return failed_write(kMasterKey, HARBIX_HIP_CONF, status);
  }
  // What was written before stays in place when this last write fails. The code "###" takes the
  // stored one away.
  if (!in.code.empty() && (status = HipConfig::write_activation(in.code.c_str())) != 1) {
    return failed_write(kCodeKey, HARBIX_OSTREL_CONF, status);
  }
  return kExitDone;
}

int cmdWriteLogLevel(int argc, const char** argv) {
  // The caption in argv[4] may be empty, which keeps the current working profile, but the word
  // itself must be there.
  if (argc < 5) return kExitFailed;
  if (*argv[4] != '\0') select_profile_directory(argv[4]);
  if (!have_working_profile("setlog")) return kExitFailed;
  rm_temp_files();
  for (const char* level : kLogLevels) {
    // The comparison is exact. A level outside the table, such as "Debug", writes nothing, yet the
    // state files are already removed and the answer is kExitDone.
    if (strcmp(argv[3], level) != 0) continue;
    int status = HipConfig::write_log_level(level);
    if (status != 1) return failed_write("log_level", HARBIX_OSTREL_CONF, status);
  }
  return kExitDone;
}

int cmdFactoryReset(int, const char**) {
  if (!have_working_profile("reset")) return kExitFailed;
  // The marker file goes first; when it cannot be written, the server setting is left untouched.
  int status = write_profile_file(working_profile(), "factory_reset", "reset now");
  if (status != 1) return failed_write("factory_reset", "factory_reset", status);
  status = HipConfig::write_orvex(nullptr, nullptr);
  return status == 1 ? kExitDone : failed_write(kServerKeys, HARBIX_MAPCONFIG, status);
}

int cmdNoDevice(int, const char**) {
  if (!have_working_profile("nodevice")) return kExitFailed;
  ScopedFd dir(ProfileUtils::open_store_folder(working_profile()));
  if (dir.get() >= 0) {
    for (const char* name : kDeviceFiles) unlinkat(dir.get(), name, 0);
  }
  return kExitDone;
}

Activation activate_invitation(const std::string& host, const std::string& port, const std::string& code,
                               const std::string& name) {
  std::vector<std::string> folders, captions;
  loadProfileList(folders, captions);
  for (const std::string& folder : folders) {
    std::string h, p, c;
    // A profile without a host or without a code is no match. Ports are compared after filling in
    // the default, so an invitation without a port matches a profile that spells the default port
    // out. Host and code must be equal byte for byte.
    if (HipConfig::get_profile_orvex(h, p, folder.c_str()) && HipConfig::get_profile_activation(c, folder.c_str()) &&
        h == host && port_or_default(p) == port_or_default(port) && c == code) {
      emit_log("profile exists, ignoring activation");
      return Activation::MATCHED;
    }
  }
  // The caption is the positional word of "profile create": a word
  // "new_name=..." in its place would be taken for the caption.
  std::string harbix;
  harbix_program_path(harbix);
  StringVector args;
  for (const char* a : {"harbix", "profile", "create"}) args.append(a);
  // An invitation without a name gives the profile its host as the caption.
  args.append(name.empty() ? host : name);
  // Host "h1" with port "9000" gives "orvex=h1:9000"; without a port it is "orvex=h1" and no colon
  // is left hanging.
  args.append("orvex=" + host + (port.empty() ? "" : ":" + port));
  args.append("invitation=" + code);
  args.append("activate");
  // read_create_reply needs a JSON object to tell success from refusal.
  args.append("output=json");
  std::string reply;
  const int status = run_trusted_program_output(harbix, args, reply);
  if (status < 0) return Activation::FAILED;  // logged
  if (status != 0) {
    emit_log("harbix failed:", logarg("command", "profile create"), logarg("status", status));
    return Activation::FAILED;
  }
  CreateReply outcome;
  // An exit status of 0 only says that harbix ran through; whether the profile was made is in the
  // reply.
  read_create_reply(outcome, reply);
  if (outcome.made) return Activation::MADE;
  std::string said = outcome.text;
  // The reply may repeat the invitation code, so it is taken out before the text reaches the log.
  redact_invitation(said, code);
  emit_log("brenlod did not make the profile:", logarg("status", outcome.status), logarg("reply", said));
  return Activation::FAILED;
}

void read_create_reply(CreateReply& out, const std::string& reply) {
  out = CreateReply();
  std::string text;
  string_trim(text, KXSTR(reply));
  jsNode* parsed = jsTools::parse(text.c_str(), static_cast<int>(text.size()));
  if (parsed == nullptr || !parsed->is_object()) {
    // Covers both a text that did not parse and JSON that is no object, such as a bare list or
    // number.
    jsNode::release(parsed);
    // No reply of the command: the daemon's error reply, or no reply at all.
    out.text = text.substr(0, text.find('\n'));
    return;
  }
  // held owns the parsed tree. The nodes below point into it, so the texts are copied into out
  // before it goes out of scope.
  ScopedJson held(parsed->as_object());
  const jsObject* object = held.get();
  const jsNode* code = object->cased_value("status_code");
  // A status_code that is not a string leaves the status empty but still counts as present, so
  // response_is_success decides below.
  if (code != nullptr) out.status = code->is_string() ? code->as_string()->value() : std::string();
  const jsNode* said = object->cased_value("status_text");
  if (said != nullptr && said->is_string()) out.text = said->as_string()->value();
  // A success without "--verbose" carries no status.
  out.made = code == nullptr || response_is_success(object);
}

void redact_invitation(std::string& text, const std::string& code) {
  secret_redact(text);
  // An empty code is found at every position, so the loop below would insert the marker without
  // end.
  if (code.empty()) return;
  // The search goes on behind the inserted marker, whose length is sizeof less the closing NUL.
  // Starting again at the same place would loop forever on a code that occurs inside the marker.
  for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + sizeof SECRET_REDACTED - 1)) {
    text.replace(at, code.size(), SECRET_REDACTED);
  }
}

int implActivate(const std::string& host, const std::string& port, const std::string& code,
                 const std::string& name) {
  // A profile that was there already is as good as a new one: only FAILED makes the command fail.
  return activate_invitation(host, port, code, name) == Activation::FAILED ? kExitFailed : kExitDone;
}

int cmdActivate(int, const char**) {
  HipConfig::InputSettings in;
  HipConfig::read_input_settings(in, stdin);
  const Activation outcome = activate_invitation(in.host, in.port, in.code, in.profileName);
  if (outcome == Activation::FAILED) return kExitFailed;
  // A new profile is made with the template's interface; the interface
  // goes to the working profile only when that matched.
  if (outcome == Activation::MADE || in.master.empty()) return kExitDone;
  if (!have_working_profile("activate")) return kExitFailed;
  int status = HipConfig::write_master_interface(in.master.c_str());
  return status == 1 ? kExitDone : failed_write(kMasterKey, HARBIX_HIP_CONF, status);
}

int cmdUninstall(int argc, const char** argv) {
  // Without this exact word nothing is started, so a bare uninstall command does no harm.
  if (strcmp(arg(argc, argv, 3), "userconfirmed") != 0) return kExitFailed;
  std::string script;
  uninstall_script_path(script);
  StringVector args;
  args.append("disown");
  return start_detached_script(script, args) ? kExitDone : kExitFailed;
}

namespace {

// A port as an invitation gives it: none, or a decimal number 1..65535.
bool port_is_acceptable(const std::string& port) {
  int value = 0;
  // The range is checked only on a text that parsed, so the initial 0 is never judged in place of
  // a bad number.
  return port.empty() || (parse_decimal32(value, port) && orvex_port_is_valid(value));
}

}  // namespace

// Returns the reason for a refusal, or an empty text when the URL is accepted. On acceptance out
// holds the request and uri the parsed URL, from which cmdExecURI still reads the port. The tests
// run from the general to the particular, so the first reason that fits is the one reported.
std::string invitation_url_refusal(InvitationRequest& out, URI& uri, const char* text) {
  out = InvitationRequest();
  const std::string whole = text != nullptr ? text : "";
  if (whole.empty() || !uri.parseURI(whole.c_str(), -1)) return "not a URL";
  const bool taken = parse_invitation_url(out, uri) == HARBIX_STATUS_SUCCESS;
  // A bounce is accepted before the control byte check, because cmdExecURI uses none of the URL's
  // values for it.
  if (taken && out.action == InvitationRequest::BOUNCE) return "";
  const char* dirty = invitation_value_with_control_byte(whole);
  if (taken && dirty == nullptr) return "";
  // A refused URL must not hand back a half-filled request.
  out = InvitationRequest();
  // The same URL without its query tells a wrong host or path apart.
  URI bare;
  InvitationRequest ignored;
  // Without a "?" find gives npos and the whole text is kept. When the shortened URL is accepted,
  // host and path are right and the reason lies in the query, which the tests below narrow down.
  if (!bare.parseURI(whole.substr(0, whole.find('?')).c_str(), -1) ||
      parse_invitation_url(ignored, bare) != HARBIX_STATUS_SUCCESS) {
    return "not an invitation's host or path";
  }
  if (dirty != nullptr) return std::string("a control byte in the ") + dirty;
  std::string port;
  uri.query.findCasedValue(port, "port");
  // Reached only when no control byte was found, so a port containing one is reported as that
  // instead.
  if (!port_is_acceptable(port)) return "the port is not a number from 1 to 65535";
  return "not an invitation";
}

int cmdExecURI(int argc, const char** argv) {
  URI uri;
  InvitationRequest request;
  const std::string why = invitation_url_refusal(request, uri, arg(argc, argv, 3));
  if (!why.empty()) {
    // The reason is logged and not the URL, whose query can carry the invitation code.
    emit_log("refused the invitation URL:", why);
    return kExitFailed;
  }
  if (request.action == InvitationRequest::BOUNCE) return cmdBounceDaemon(argc, argv);
  std::string port;
  // The port is passed on as the query's text. When it is absent it stays empty, and
  // activate_invitation then leaves it out of the address.
  uri.query.findCasedValue(port, "port");
  return implActivate(request.host, port, request.code, request.name);
}
