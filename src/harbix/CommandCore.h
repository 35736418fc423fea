// Command framework of the command set: the outcome record CommandResult, the
// parameter and result bases with every parameter and result kind, the two
// value binders, the command base HarbixCommandInstance, argument binding
// and the root check of the protected commands.
//
// A command lives for one request: HarbixCommandInstance::make_instance picks
// it from the leading words, bind_flat_args binds the remaining words, the
// caller sets "auth" (AuthParam::setAuthUID) and "requestID", calls
// impl_exec(cmd.status.result), then render_response into a
// JsonObjectValueBinder and, for text output, a StringVectorValueBinder.
//
// Defined elsewhere, with the command table and the help pages:
//   HarbixCommandInstance::make_instance      (HipControl.cpp)
//   HarbixCommandInstance::impl_command_help  (HelpControl.cpp)
//   HarbixCommandInstance::impl_command_usage (HelpControl.cpp)
//   InputParamBase::render_param_usage        (HelpControl.cpp)
// Everything else declared here is defined in CommandCore.cpp.
//
// Nothing here locks: a command instance belongs to one thread, and the
// authorization mode is set once at start-up before any command runs.
#pragma once

#include <string>
#include <vector>

#include "StringUtils.h"
#include "jsCore.h"

class AgentConnectionImpl;  // the daemon's peer connection (brenlod's ControlDaemon.h)
class HarbixCommandInstance;

// ---- status codes used by the framework and the commands ----

constexpr int HARBIX_STATUS_SUCCESS = 1;                    // "success"
constexpr int HARBIX_STATUS_INVALID_COMMAND = 0x10000002;   // "invalid command"
constexpr int HARBIX_STATUS_INVALID_ARGUMENT = 0x10000003;  // "invalid argument"
constexpr int HARBIX_STATUS_APPLICATION_ERROR = 0x12000001; // "application error"
constexpr int HARBIX_STATUS_AUTH_ERROR = 0x12000002;        // "authentication error ..."

// The two values of a single-word parameter (and the value a bare word binds).
#define HARBIX_SINGLE_WORD_PRESENT "<single-word-command-present>"
#define HARBIX_SINGLE_WORD_ABSENT "<single-word-command-absent>"

// The two forms of an "auth" value.
#define HARBIX_AUTH_UID_PREFIX "authUID:"      // followed by "root" or a decimal user ID
#define HARBIX_AUTH_TOKEN_PREFIX "authToken:"  // followed by 64 hexadecimal digits
#define HARBIX_AUTH_ROOT "authUID:root"

// The outcome of a command or of one of its steps. A status below 0x1000000
// is a success (status_is_success); every other code, negative ones
// included, is an error. A fresh record holds 0x12000001 ("application
// error"), so a step that never writes its outcome cannot pass for success.
struct CommandResult {
  int status = HARBIX_STATUS_APPLICATION_ERROR;
  std::string details;  // qualifies the status (e.g. the offending argument); rendered
  std::string context;  // where the failure arose; carried, never rendered

  CommandResult() = default;
  CommandResult(int code) : status(code) {}
  CommandResult(int code, const std::string& d, const std::string& ctx)
      : status(code), details(d), context(ctx) {}

  // Replaces all three fields.
  void set(int code, const std::string& d = std::string(), const std::string& ctx = std::string());
  bool is_success() const;
  bool is_error() const;
};

// ---- parameters ----

// The receiving side of one parameter. Each operation answers true when it
// accepted (and stored) the value; the base versions refuse and change nothing.
class NamedValueBinder {
 public:
  virtual ~NamedValueBinder();
  virtual bool bind_from_string(const char* value);
  virtual bool bind_from_int(int value);
  virtual bool bind_from_bool(bool value);
  virtual bool bind_from_vector(const char* name, const StringVector& values);
};

class InputParamBase;

// The ordered parameter list of one command. It points at the command's
// parameter members and owns none of them.
class InputParamSet {
 public:
  InputParamSet() = default;
  InputParamSet(const InputParamSet&) = delete;
  InputParamSet& operator=(const InputParamSet&) = delete;

  // Appends a parameter; NULL is ignored.
  void add(InputParamBase* param);
  int size() const { return static_cast<int>(m_items.size()); }
  // The parameter at index, or NULL outside the list.
  InputParamBase* at(int index) const;
  // The first parameter whose name equals name exactly, or NULL.
  InputParamBase* find(const char* name) const;

  std::vector<InputParamBase*>::const_iterator begin() const { return m_items.begin(); }
  std::vector<InputParamBase*>::const_iterator end() const { return m_items.end(); }

 private:
  std::vector<InputParamBase*> m_items;
};

// One named input parameter. Its constructor appends it to the given set,
// so a parameter must not be copied or moved.
class InputParamBase : public NamedValueBinder {
 public:
  InputParamBase(InputParamSet& params, const char* name, bool required = false, bool hidden = false);
  InputParamBase(const InputParamBase&) = delete;
  InputParamBase& operator=(const InputParamBase&) = delete;

  // Appends the value's form as usage texts show it ("string", "integer", ...).
  virtual void render_input(std::string& out) const = 0;
  // A flag given as a bare word (false by default).
  virtual bool is_singleword() const;
  // Given as name=value (true by default).
  virtual bool is_keyvaluepair() const;
  // set, or not required.
  virtual bool is_valid() const;
  // A short text for help pages; never NULL.
  virtual const char* help_description() const = 0;

  // Empties out, then "[name=<input>]" ("name=<input>" when required; no
  // "=<...>" when render_input is empty). Defined in HelpControl.cpp.
  void render_param_usage(std::string& out) const;

  bool required;
  bool hidden;  // left out of help and usage texts, still bindable by name
  std::string name;
  bool set = false;  // a value has been bound
};

// A text value; a NULL default gives the empty text.
class StringParam : public InputParamBase {
 public:
  StringParam(InputParamSet& params, const char* name, const char* defaultValue = nullptr,
              bool required = false);
  void render_input(std::string& out) const override;  // "string"
  const char* help_description() const override;       // "string"
  // Stores the text (NULL as empty) and accepts.
  bool bind_from_string(const char* value) override;

  const char* c_str() const { return value.c_str(); }
  std::string value;
};

// Who asks for a protected command: an "auth" value and the user ID of the
// peer of the connection it came on. A token is good only for the user it
// was issued to, so the root check needs both. Not owning: text points into
// the command's "auth" value (NULL counts as empty).
struct CallerAuth {
  // A value without a known peer (peerUID -1): a token then grants nothing.
  CallerAuth(const char* authText = nullptr, long long peer = -1) : text(authText), peerUID(peer) {}
  const char* text;
  long long peerUID;  // -1 when unknown
};

// The hidden parameter "auth": "authUID:root", "authUID:<uid>",
// "authToken:<64 hex digits>" or empty. A secret: never log its value.
class AuthParam : public InputParamBase {
 public:
  explicit AuthParam(InputParamSet& params);
  void render_input(std::string& out) const override;  // "auth string"
  const char* help_description() const override;       // "auth string"
  // Stores the text (NULL as empty) and accepts.
  bool bind_from_string(const char* value) override;
  // Sets the value from the peer's user ID: a value beginning with
  // "authToken:" (sent by the client) is kept as it is; otherwise uid 0
  // gives "authUID:root", a positive uid "authUID:<uid>", a negative uid
  // (credentials unreadable) the empty text, and set becomes true. In every
  // case uid is kept as the peer's user ID, which a token is checked against.
  void setAuthUID(long long uid);
  // The value and the peer's user ID, for HipControl::authHasRoot.
  CallerAuth caller() const { return CallerAuth(value.c_str(), peerUID); }

  const char* c_str() const { return value.c_str(); }
  std::string value;
  long long peerUID = -1;  // set by setAuthUID; -1 while unknown
};

// A signed 32-bit integer.
class IntParam : public InputParamBase {
 public:
  IntParam(InputParamSet& params, const char* name, int defaultValue, bool required = false);
  void render_input(std::string& out) const override;  // "integer"
  const char* help_description() const override;       // "integer"
  // Accepts only a whole decimal text that fits 32 bits.
  bool bind_from_string(const char* value) override;
  bool bind_from_int(int value) override;

  int value;
};

// A bool: "true"/"yes"/"on" and "false"/"no"/"off" in any letter case, or a
// JSON bool.
class BoolParam : public InputParamBase {
 public:
  BoolParam(InputParamSet& params, const char* name, bool defaultValue, bool required = false);
  void render_input(std::string& out) const override;  // "boolean"
  const char* help_description() const override;       // "boolean"
  bool bind_from_string(const char* value) override;
  bool bind_from_bool(bool value) override;

  bool value;
};

// A flag given as a bare word; value is HARBIX_SINGLE_WORD_PRESENT or
// HARBIX_SINGLE_WORD_ABSENT (the start value).
class SingleWordParam : public InputParamBase {
 public:
  SingleWordParam(InputParamSet& params, const char* name);
  void render_input(std::string& out) const override;  // appends nothing
  const char* help_description() const override;       // "single word"
  bool is_singleword() const override;                  // true
  bool is_keyvaluepair() const override;                // false
  // "", the absent marker or "false" (any case): absent; the present marker
  // or "true" (any case): present; anything else refuses.
  bool bind_from_string(const char* value) override;
  // The value equals the present marker exactly.
  bool is_present() const;

  std::string value;
};

// The parameter "sys"; empty until bound or updated.
class SysImplParam : public InputParamBase {
 public:
  explicit SysImplParam(InputParamSet& params);
  void render_input(std::string& out) const override;  // "sys-impl"
  const char* help_description() const override;       // "sys impl name"
  // Stores the text, or "launchd" for an empty text, and accepts.
  bool bind_from_string(const char* value) override;
  // An empty value becomes "launchd" and set becomes true.
  void update();

  std::string value;
};

// The parameter "orvex", the management server as host[:port].
class OrvexParam : public InputParamBase {
 public:
  static constexpr int DEFAULT_PORT = 8096;

  OrvexParam(InputParamSet& params, bool required);
  void render_input(std::string& out) const override;  // "addr:port"
  const char* help_description() const override;       // "orvex address, in host:port form"
  // "host": port 8096. "host:port": the port must be decimal digits only
  // with a value 1..65535, otherwise refused with nothing changed; so is a
  // host that would not read back as itself (orvex_host_is_valid). An empty
  // text empties host, sets port 8096 and refuses (set unchanged).
  bool bind_from_string(const char* value) override;

  std::string host;
  int port = DEFAULT_PORT;
};

// The parameter "log_level": "info" until bound; binding stores the full
// upper-case name of the parsed level ("INFO" for text naming no level).
class OptionalLogLevelParam : public InputParamBase {
 public:
  explicit OptionalLogLevelParam(InputParamSet& params);
  void render_input(std::string& out) const override;  // "info | warn | error | debug | trace"
  const char* help_description() const override;       // "log level"
  bool bind_from_string(const char* value) override;

  std::string value;
};

// The parameter "network", "auto" until bound.
class OptionalNetworkParam : public InputParamBase {
 public:
  explicit OptionalNetworkParam(InputParamSet& params);
  void render_input(std::string& out) const override;  // "interface | auto"
  const char* help_description() const override;       // "network interface"
  bool bind_from_string(const char* value) override;

  std::string value;
};

// The parameter "profile", starting as the default (NULL gives empty).
class OptionalProfileParam : public InputParamBase {
 public:
  OptionalProfileParam(InputParamSet& params, const char* defaultValue);
  void render_input(std::string& out) const override;  // "string"
  const char* help_description() const override;       // "profile name"
  bool bind_from_string(const char* value) override;

  std::string value;
};

// The parameter "invitation", the invitation code; empty until bound.
class OptionalActivationParam : public InputParamBase {
 public:
  explicit OptionalActivationParam(InputParamSet& params);
  void render_input(std::string& out) const override;  // "invitation"
  const char* help_description() const override;       // "invitation code"
  bool bind_from_string(const char* value) override;

  std::string value;
};

// ---- results ----

// Receives a command's results, one named field at a time. Each operation
// answers true when the field was written.
class ValueBinder {
 public:
  virtual ~ValueBinder();
  virtual bool bind_from_string(const char* name, const char* value) = 0;
  virtual bool bind_from_int(const char* name, int value) = 0;
  virtual bool bind_from_bool(const char* name, bool value) = 0;
  virtual bool bind_from_vector(const char* name, const StringVector& values) = 0;
};

// Writes each result as a field of a JSON object (jsObject::set_field, a
// field of the same name is replaced): strings (shared empty string for NULL
// or ""), numbers, bools, arrays of strings. The object is not owned and
// must outlive the binder; a NULL object makes every operation answer false.
class JsonObjectValueBinder : public ValueBinder {
 public:
  explicit JsonObjectValueBinder(jsObject* target) : m_target(target) {}
  bool bind_from_string(const char* name, const char* value) override;
  bool bind_from_int(const char* name, int value) override;
  bool bind_from_bool(const char* name, bool value) override;
  bool bind_from_vector(const char* name, const StringVector& values) override;

 private:
  jsObject* m_target;
};

// Appends each result as text lines: "name: value" for strings, numbers
// (decimal) and bools ("true"/"false"); for a list a header "name:" (none
// when the name is empty or begins with "_") and then each element on a line
// of its own. The list is not owned and must outlive the binder; a NULL list
// makes every operation answer false.
class StringVectorValueBinder : public ValueBinder {
 public:
  explicit StringVectorValueBinder(StringVector* lines) : m_lines(lines) {}
  bool bind_from_string(const char* name, const char* value) override;
  bool bind_from_int(const char* name, int value) override;
  bool bind_from_bool(const char* name, bool value) override;
  bool bind_from_vector(const char* name, const StringVector& values) override;

 private:
  StringVector* m_lines;
};

class ResultParamBase;

// The ordered result list of one command. It points at the command's result
// members and owns none of them.
class ResultParamSet {
 public:
  ResultParamSet() = default;
  ResultParamSet(const ResultParamSet&) = delete;
  ResultParamSet& operator=(const ResultParamSet&) = delete;

  // Appends a result; NULL is ignored.
  void add(ResultParamBase* result);
  int size() const { return static_cast<int>(m_items.size()); }
  // The result at index, or NULL outside the list.
  ResultParamBase* at(int index) const;

  std::vector<ResultParamBase*>::const_iterator begin() const { return m_items.begin(); }
  std::vector<ResultParamBase*>::const_iterator end() const { return m_items.end(); }

 private:
  std::vector<ResultParamBase*> m_items;
};

// One named result. Its constructor appends it to the given set, so a result
// must not be copied or moved.
class ResultParamBase {
 public:
  ResultParamBase(ResultParamSet& results, const KXSTR& name);
  virtual ~ResultParamBase();
  ResultParamBase(const ResultParamBase&) = delete;
  ResultParamBase& operator=(const ResultParamBase&) = delete;

  // Writes the result through the binder (possibly nothing).
  virtual void emit_value(ValueBinder& binder) const = 0;
  // Empties out, then the type word shown in usage texts.
  virtual void render_result_usage(std::string& out) const = 0;

  bool hidden = false;  // left out of help and usage texts only
  std::string name;
};

// A text result; written only while present is true.
class StringResult : public ResultParamBase {
 public:
  StringResult(ResultParamSet& results, const char* name);
  void emit_value(ValueBinder& binder) const override;
  void render_result_usage(std::string& out) const override;  // "string"

  std::string value;
  bool present = true;
};

// A bool result.
class BoolResult : public ResultParamBase {
 public:
  BoolResult(ResultParamSet& results, const char* name, bool initial = false);
  void emit_value(ValueBinder& binder) const override;
  void render_result_usage(std::string& out) const override;  // "bool"

  bool value;
};

// A list of lines that it owns. A name beginning with "_" renders as bare
// lines in text output.
class StringVectorResultField : public ResultParamBase {
 public:
  StringVectorResultField(ResultParamSet& results, const KXSTR& name);
  void emit_value(ValueBinder& binder) const override;
  void render_result_usage(std::string& out) const override;  // the field's name

  StringVector lines;
};

// The standard result "status": the command's outcome record (starting as
// 0x12000001 with empty texts) and its method name. Written as "status_text"
// and "status_code" on error only; "--verbose" adds "method" first and
// reports success too; "--quiet" leaves "status_code" alone, on error only.
class StatusCodeResultField : public ResultParamBase {
 public:
  StatusCodeResultField(HarbixCommandInstance& owner, ResultParamSet& results, const char* method);
  void emit_value(ValueBinder& binder) const override;
  void render_result_usage(std::string& out) const override;  // "status"

  CommandResult result;
  const char* method;  // static text, e.g. "profile create"

 private:
  const HarbixCommandInstance& m_owner;
};

// ---- commands ----

// The base of every command. The parameter list starts with "auth",
// "requestID" and "output" (all hidden), the result list with "status"
// (hidden); a derived constructor adds its own after them. Not copyable.
class HarbixCommandInstance {
 public:
  // method: static text, the command's method name ("profile create").
  explicit HarbixCommandInstance(const char* method);
  virtual ~HarbixCommandInstance();
  HarbixCommandInstance(const HarbixCommandInstance&) = delete;
  HarbixCommandInstance& operator=(const HarbixCommandInstance&) = delete;

  // Executes the command and writes its outcome into result (the command
  // module passes status.result).
  virtual void impl_exec(CommandResult& result) = 0;

  // A new command (owned by the caller) for the leading words, or NULL with
  // consumed -1 when they match none. A leading "harbix" is removed from
  // words first. consumed counts the command words after that removal.
  // agent goes to the log commands; it may be NULL. Defined in HipControl.cpp.
  static HarbixCommandInstance* make_instance(StringVector& words, int& consumed,
                                              AgentConnectionImpl* agent);

  // Binds named values, fields in order, stopping at the first failure.
  // Status 1 (empty texts) on success; 0x10000003 with details and context
  // "bind_json_args" on failure: "disregarding unused input: <name>",
  // "illegal single-word input: <json>", "parameter value required",
  // "illegal value presented: <json>", "illegal or missing parameter: <name>".
  // The field "command_name" is skipped.
  CommandResult bind_json_args(const jsObject& args);

  // Emits the results: every result in list order on success, only the
  // status result on error.
  void render_response(ValueBinder& binder) const;

  // Help page of one command: "", "NAME", "<method> - <description>", "",
  // "USAGE", usage line, then the PARAMETERS section. Empties lines first.
  // Defined in HelpControl.cpp.
  static void impl_command_help(StringVector& lines, const InputParamSet& params, const char* method,
                                const char* tail, const char* description);
  // Three reference lines (usage, results, empty); appends. Defined in
  // HelpControl.cpp.
  static void impl_command_usage(StringVector& lines, const InputParamSet& params,
                                 const ResultParamSet& results, const char* usage);

  const char* method() const { return status.method; }

  InputParamSet params;
  ResultParamSet results;
  AuthParam auth;          // "auth", hidden
  StringParam requestID;   // "requestID", hidden, empty
  StringParam output;      // "output", hidden, empty
  StatusCodeResultField status;  // "status", hidden
  bool quiet = false;
  bool verbose = false;
  bool json = false;  // recorded, read by nothing: "output" chooses the reply form
  bool text = false;
};

// True when there are at least three (two, one) words and words 1..3 (1..2,
// 1) equal the names exactly; a NULL or empty name matches any word.
bool check_args_3(const StringVector& words, const char* a, const char* b, const char* c);
bool check_args_2(const StringVector& words, const char* a, const char* b);
bool check_args_1(const StringVector& words, const char* a);

// "--quiet", "--verbose", "--json", "--text": sets that flag, clears its
// opposite, answers true. Any other word (or NULL) answers false.
bool bind_standard_flags(HarbixCommandInstance& cmd, const char* word);

// Binds one JSON value: bool, number (truncated toward zero to an int,
// refused outside the int range) or string; NULL and any other node refuse.
bool bind_param_from_node(InputParamBase& param, const jsNode* node);

// Binds the request's words from index first on: flags, bare words (the
// present marker), name=value. The words are those the client sent, as they
// reached make_instance: when the first word is exactly "harbix" it is
// skipped and first counts from the word after it, just as make_instance
// matched. A negative first or a word that is not a string: 0x10000003,
// "parameter not a string", context "binding input args". Otherwise the
// result of bind_json_args.
CommandResult bind_flat_args(HarbixCommandInstance& cmd, const jsArray& words, int first);

// ---- root check of the protected commands ----

// Which callers HipControl::authHasRoot accepts; one process-wide value.
enum AuthMode : int {
  AUTHMODE_NOBODY = 0,         // the value until set; so is any unknown value
  AUTHMODE_EVERYONE = 1,       // every caller
  AUTHMODE_PROCESS_ROOT = 2,   // when this process's real and effective uid are 0
  AUTHMODE_ROOT_OR_TOKEN = 3,  // "authUID:root", or a token whose grant holds the right
  AUTHMODE_ROOT_ONLY = 4,      // "authUID:root" only
};

namespace HipControl {
// Sets the process-wide mode (brenlod selects AUTHMODE_ROOT_OR_TOKEN).
void setAuthMode(AuthMode mode);
AuthMode getAuthMode();
// True when the mode admits the caller given by an "auth" value (NULL counts
// as empty). A token counts only when validate_auth grants it to the caller's
// peer user ID. Protected commands answer a refusal with 0x12000002.
bool authHasRoot(const CallerAuth& auth);
}  // namespace HipControl
