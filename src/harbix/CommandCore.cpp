// Command framework: parameters, results, binders, argument binding and the
// root check of the protected commands.
#include "CommandCore.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

#include "BasicLog.h"
#include "ConfigControl.h"
#include "ErrorUtils.h"
#include "Secrets.h"
#include "authverify.h"
#include "jsRender.h"

// Turns a client's words or JSON fields into typed parameter values, renders a command's results
// through a binder, and decides whether a caller may run protected commands. Flat words are first
// gathered into a JSON object by bind_flat_args, so both forms of input end in bind_json_args,
// which looks up each field by name and hands the value to the parameter. Parameters and results
// enter their command's sets from their own constructors, and the sets hold plain pointers to
// them. AuthParam::setAuthUID has to run after binding and before authHasRoot, because binding
// stores whatever identity the client claimed. The authorization mode is the one piece of
// process-wide state.
KVX_LOG_SOURCE(BasicLog::LOGGERNAME_HARBIX)

namespace {

const char* const kBindContext = "bind_json_args";
const char* const kFlatContext = "binding input args";
// bind_flat_args stores the command words under this name and bind_json_args skips it, so the
// words travel with the arguments without being taken for a parameter.
const char* const kCommandNameField = "command_name";

// The leading word a client may put before the command words.
const char* const kProgramWord = "harbix";

// NULL as the empty text.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// A bare word without "=" reaches the binding as the "present" marker string. Telling markers from
// real text lets bind_json_args refuse "profile" where "profile=name" is needed; otherwise a text
// parameter would take the marker as its value. Null and non-string nodes are not markers.
bool is_marker(const jsNode* node) {
  const jsString* s = node != nullptr ? node->as_string() : nullptr;
  if (s == nullptr) return false;
  return s->value() == HARBIX_SINGLE_WORD_PRESENT || s->value() == HARBIX_SINGLE_WORD_ABSENT;
}

void render_node(std::string& out, const jsNode* node) {
  out.clear();
  jsTools::render(out, node);
}

// The texts of a word array, for a (redacted) log field.
StringVector words_of(const jsArray& words) {
  StringVector out;
  jsTools::render_vector(out, words);
  return out;
}

// The details of a binding failure as they may be logged: a secret-named
// field's value never appears (the log redacts the rest, a bare token too,
// but cannot tell the field's name from its value).
std::string loggable_failure(const char* prefix, const char* field, const jsNode* value) {
  std::string out(prefix);
  // A null value selects the unknown-field case, where the name itself is what was refused, so the
  // name is logged and the value is left out.
  if (value == nullptr) {
    out += field;
  } else if (secret_is_name(field)) {
    out += SECRET_REDACTED;
  } else {
    std::string rendered;
    render_node(rendered, value);
    out += rendered;
  }
  return out;
}

// The two texts go to different places: details returns to the caller with the value as sent,
// while only loggable reaches the log. A new failure case must pass its logged text through
// loggable_failure whenever it holds a client's value.
CommandResult bind_failure(const HarbixCommandInstance& cmd, const std::string& details,
                           const std::string& loggable) {
  KVX_LOG_INFO("command arguments refused").add("method", cmd.method()).add("details", loggable);
  return CommandResult(HARBIX_STATUS_INVALID_ARGUMENT, details, kBindContext);
}

// A null or empty name matches any word. The index is not checked here, so callers test the number
// of words first, as the check_args functions do on the left of their && chains.
bool word_matches(const StringVector& words, int index, const char* name) {
  if (name == nullptr || name[0] == '\0') return true;
  return cased_equals(words[index], name);
}

// Until setAuthMode is called, authHasRoot falls to its default case and refuses everyone.
std::atomic<int> g_authMode{AUTHMODE_NOBODY};

}  // namespace

// ---- CommandResult ----

void CommandResult::set(int code, const std::string& d, const std::string& ctx) {
  status = code;
  details = d;
  context = ctx;
}

bool CommandResult::is_success() const { return status_is_success(status); }
bool CommandResult::is_error() const { return status_is_error(status); }

// ---- parameter bases ----

NamedValueBinder::~NamedValueBinder() = default;
// The base refuses every kind of source, so a parameter accepts just the kinds it overrides. A
// false from here becomes an "illegal value presented" or "illegal single-word input" failure in
// bind_json_args.
bool NamedValueBinder::bind_from_string(const char*) { return false; }
bool NamedValueBinder::bind_from_int(int) { return false; }
bool NamedValueBinder::bind_from_bool(bool) { return false; }
bool NamedValueBinder::bind_from_vector(const char*, const StringVector&) { return false; }

// The address is kept as given, so a parameter must not move or die while its set is in use.
void InputParamSet::add(InputParamBase* param) {
  if (param != nullptr) m_items.push_back(param);
}

InputParamBase* InputParamSet::at(int index) const {
  if (index < 0 || index >= size()) return nullptr;
  return m_items[static_cast<size_t>(index)];
}

// The comparison is exact, case included, and with two parameters of one name the one registered
// first is found.
InputParamBase* InputParamSet::find(const char* name) const {
  if (name == nullptr) return nullptr;
  for (InputParamBase* p : m_items) {
    if (p->name == name) return p;
  }
  return nullptr;
}

// Registration happens while the derived part is not yet constructed, so add may store the pointer
// but must not call into it. The set has to be constructed before its parameters, which makes the
// order of members in a command class matter.
InputParamBase::InputParamBase(InputParamSet& params, const char* paramName, bool isRequired,
                               bool isHidden)
    : required(isRequired), hidden(isHidden), name(text_or_empty(paramName)) {
  params.add(this);
}

bool InputParamBase::is_singleword() const { return false; }
bool InputParamBase::is_keyvaluepair() const { return true; }
// A default value does not satisfy a required parameter; only a successful bind, which raises set,
// does.
bool InputParamBase::is_valid() const { return set || !required; }

// ---- StringParam, AuthParam ----

StringParam::StringParam(InputParamSet& params, const char* paramName, const char* defaultValue,
                         bool isRequired)
    : InputParamBase(params, paramName, isRequired), value(text_or_empty(defaultValue)) {}

void StringParam::render_input(std::string& out) const { out += "string"; }
const char* StringParam::help_description() const { return "string"; }

// Empty text counts as given: "name=" arrives here as "" and satisfies even a required parameter.
bool StringParam::bind_from_string(const char* text) {
  value = text_or_empty(text);
  set = true;
  return true;
}

AuthParam::AuthParam(InputParamSet& params) : InputParamBase(params, "auth") {}

void AuthParam::render_input(std::string& out) const { out += "auth string"; }
const char* AuthParam::help_description() const { return "auth string"; }

// What is stored here is only the client's claim. setAuthUID later keeps it if it has the token
// prefix and replaces it otherwise.
bool AuthParam::bind_from_string(const char* text) {
  value = text_or_empty(text);
  set = true;
  return true;
}

// Must run after the arguments are bound, or a client's own "auth" field would overwrite the
// identity set here. Peer 0 gives the root text, peer 1000 gives the uid prefix followed by
// "1000", and a negative uid, meaning no known peer, gives an empty text.
void AuthParam::setAuthUID(long long uid) {
  // A token the client sent itself is verified later; anything else the
  // client claimed is replaced by what the socket says. The token is checked
  // against the peer it came from.
  peerUID = uid < 0 ? -1 : uid;
  // peerUID has to be stored before this return, since a token is worth nothing without the peer
  // it is checked against.
  if (string_starts_with(value, HARBIX_AUTH_TOKEN_PREFIX)) return;
  if (uid == 0) {
    value = HARBIX_AUTH_ROOT;
  } else if (uid > 0) {
    std::string digits;
    render_decimal64(digits, uid);
    value = HARBIX_AUTH_UID_PREFIX + digits;
  } else {
    // With no known peer the claim must still go: a client that sent the root text itself would
    // otherwise keep it. authHasRoot refuses the empty text in the root-or-token mode.
    value.clear();
  }
  set = true;
}

// ---- other parameter kinds ----

IntParam::IntParam(InputParamSet& params, const char* paramName, int defaultValue, bool isRequired)
    : InputParamBase(params, paramName, isRequired), value(defaultValue) {}

void IntParam::render_input(std::string& out) const { out += "integer"; }
const char* IntParam::help_description() const { return "integer"; }

// Parsing into a local keeps the default, or an earlier value, intact when the text is refused.
bool IntParam::bind_from_string(const char* text) {
  int parsed = 0;
  if (!parse_decimal32(parsed, text)) return false;
  value = parsed;
  set = true;
  return true;
}

bool IntParam::bind_from_int(int v) {
  value = v;
  set = true;
  return true;
}

BoolParam::BoolParam(InputParamSet& params, const char* paramName, bool defaultValue, bool isRequired)
    : InputParamBase(params, paramName, isRequired), value(defaultValue) {}

void BoolParam::render_input(std::string& out) const { out += "boolean"; }
const char* BoolParam::help_description() const { return "boolean"; }

// Only the six words below are accepted, in any letter case. Null, empty text and forms such as
// "1" are refused and leave value and set as they were.
bool BoolParam::bind_from_string(const char* text) {
  if (text == nullptr) return false;
  bool parsed;
  if (equals_nocase(text, "true") || equals_nocase(text, "yes") || equals_nocase(text, "on")) {
    parsed = true;
  } else if (equals_nocase(text, "false") || equals_nocase(text, "no") || equals_nocase(text, "off")) {
    parsed = false;
  } else {
    return false;
  }
  value = parsed;
  set = true;
  return true;
}

bool BoolParam::bind_from_bool(bool v) {
  value = v;
  set = true;
  return true;
}

SingleWordParam::SingleWordParam(InputParamSet& params, const char* paramName)
    : InputParamBase(params, paramName), value(HARBIX_SINGLE_WORD_ABSENT) {}

// Adds nothing, because the word itself is the whole input and has no value to describe.
void SingleWordParam::render_input(std::string&) const {}
const char* SingleWordParam::help_description() const { return "single word"; }
bool SingleWordParam::is_singleword() const { return true; }
bool SingleWordParam::is_keyvaluepair() const { return false; }

// Takes the markers made by bind_flat_args as well as explicit forms, so "word", "word=true" and
// "word=false" all bind, while "word=x" is refused. An empty text means absent, yet still raises
// set.
bool SingleWordParam::bind_from_string(const char* text) {
  const char* t = text_or_empty(text);
  if (t[0] == '\0' || std::strcmp(t, HARBIX_SINGLE_WORD_ABSENT) == 0 || equals_nocase(t, "false")) {
    value = HARBIX_SINGLE_WORD_ABSENT;
  } else if (std::strcmp(t, HARBIX_SINGLE_WORD_PRESENT) == 0 || equals_nocase(t, "true")) {
    value = HARBIX_SINGLE_WORD_PRESENT;
  } else {
    return false;
  }
  set = true;
  return true;
}

bool SingleWordParam::is_present() const { return value == HARBIX_SINGLE_WORD_PRESENT; }

SysImplParam::SysImplParam(InputParamSet& params) : InputParamBase(params, "sys") {}

void SysImplParam::render_input(std::string& out) const { out += "sys-impl"; }
const char* SysImplParam::help_description() const { return "sys impl name"; }

bool SysImplParam::bind_from_string(const char* text) {
  const char* t = text_or_empty(text);
  value = t[0] != '\0' ? t : "launchd";
  set = true;
  return true;
}

// Fills in the default when no value was bound; a value already there is kept, so repeated calls
// change nothing. Afterwards set no longer tells a given value from the default.
void SysImplParam::update() {
  if (!value.empty()) return;
  value = "launchd";
  set = true;
}

OrvexParam::OrvexParam(InputParamSet& params, bool isRequired)
    : InputParamBase(params, "orvex", isRequired) {}

void OrvexParam::render_input(std::string& out) const { out += "addr:port"; }
const char* OrvexParam::help_description() const { return "orvex address, in host:port form"; }

namespace {
// A TCP port: decimal digits only, with a value 1..65535.
bool parse_port(int& out, const std::string& text) {
  // Without this test an empty text would skip the loop; it is refused here so that an empty port
  // is not taken as a number. Leading zeros do pass: "0080" gives 80.
  if (text.empty()) return false;
  int v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    // Here v is at most 65535 from the last round, so the largest result is 655359, well within an
    // int. "65536" goes from 6553 to 65536 and is refused on the next line.
    v = v * 10 + (ch - '0');
    if (v > 65535) return false;  // stops before any overflow
  }
  // Catches "0" and "000", which pass the digit test.
  if (v < 1) return false;
  out = v;
  return true;
}
}  // namespace

// Host and port are worked out in locals and stored together once both have passed, so a refused
// text leaves the earlier address whole. Empty text is the exception: it puts back the defaults
// and still reports failure.
bool OrvexParam::bind_from_string(const char* text) {
  const char* t = text_or_empty(text);
  if (t[0] == '\0') {
    host.clear();
    port = DEFAULT_PORT;
    return false;
  }
  std::string h;
  std::string p;
  // Stays in force when the text splits into no pair, so an address without a port gets
  // DEFAULT_PORT.
  int parsedPort = DEFAULT_PORT;
  if (split_string_pair(h, p, t, ':')) {
    // An out-of-range or malformed port would silently become another
    // server's address; refuse it instead.
    if (!parse_port(parsedPort, p)) return false;
  }
  // A host holding "/" would be read back as another server.
  if (!h.empty() && !orvex_host_is_valid(h)) return false;
  host = h;
  port = parsedPort;
  set = true;
  return true;
}

OptionalLogLevelParam::OptionalLogLevelParam(InputParamSet& params)
    : InputParamBase(params, "log_level"), value("info") {}

void OptionalLogLevelParam::render_input(std::string& out) const {
  out += "info | warn | error | debug | trace";
}
const char* OptionalLogLevelParam::help_description() const { return "log level"; }

// No text is refused: it is parsed to a level and turned back into that level's full name, so
// value holds the canonical spelling and not the client's.
bool OptionalLogLevelParam::bind_from_string(const char* text) {
  value = loglevel_fullname(parse_loglevel(text));
  set = true;
  return true;
}

OptionalNetworkParam::OptionalNetworkParam(InputParamSet& params)
    : InputParamBase(params, "network"), value("auto") {}

void OptionalNetworkParam::render_input(std::string& out) const { out += "interface | auto"; }
const char* OptionalNetworkParam::help_description() const { return "network interface"; }

bool OptionalNetworkParam::bind_from_string(const char* text) {
  value = text_or_empty(text);
  set = true;
  return true;
}

OptionalProfileParam::OptionalProfileParam(InputParamSet& params, const char* defaultValue)
    : InputParamBase(params, "profile"), value(text_or_empty(defaultValue)) {}

void OptionalProfileParam::render_input(std::string& out) const { out += "string"; }
const char* OptionalProfileParam::help_description() const { return "profile name"; }

bool OptionalProfileParam::bind_from_string(const char* text) {
  value = text_or_empty(text);
  set = true;
  return true;
}

OptionalActivationParam::OptionalActivationParam(InputParamSet& params)
    : InputParamBase(params, "invitation") {}

void OptionalActivationParam::render_input(std::string& out) const { out += "invitation"; }
const char* OptionalActivationParam::help_description() const { return "invitation code"; }

bool OptionalActivationParam::bind_from_string(const char* text) {
  value = text_or_empty(text);
  set = true;
  return true;
}

// ---- value binders ----

ValueBinder::~ValueBinder() = default;

bool JsonObjectValueBinder::bind_from_string(const char* name, const char* value) {
  if (m_target == nullptr) return false;
  m_target->set_field(name, jsString::alloc(value));
  return true;
}

// A double holds each 32-bit integer exactly, so nothing is lost in the conversion.
bool JsonObjectValueBinder::bind_from_int(const char* name, int value) {
  if (m_target == nullptr) return false;
  m_target->set_field(name, jsNumber::alloc(static_cast<double>(value)));
  return true;
}

bool JsonObjectValueBinder::bind_from_bool(const char* name, bool value) {
  if (m_target == nullptr) return false;
  m_target->set_field(name, jsBool::alloc(value));
  return true;
}

// An empty vector still sets the field, to an empty array, so a reader can tell "no entries" from
// "no such result".
bool JsonObjectValueBinder::bind_from_vector(const char* name, const StringVector& values) {
  if (m_target == nullptr) return false;
  jsArray* array = jsArray::alloc();
  for (int i = 0; i < values.size(); ++i) array->appendString(values[i]);
  m_target->set_field(name, array);
  return true;
}

bool StringVectorValueBinder::bind_from_string(const char* name, const char* value) {
  if (m_lines == nullptr) return false;
  std::string line(text_or_empty(name));
  line += ": ";
  line += text_or_empty(value);
  m_lines->append(line);
  return true;
}

// Numbers and booleans go through bind_from_string, which gives them the same "name: value" form
// and the same check for missing output lines.
bool StringVectorValueBinder::bind_from_int(const char* name, int value) {
  std::string digits;
  render_decimal32(digits, value);
  return bind_from_string(name, digits.c_str());
}

bool StringVectorValueBinder::bind_from_bool(const char* name, bool value) {
  return bind_from_string(name, value ? "true" : "false");
}

// A name that is empty or starts with "_" prints no header, only its lines; the JSON binder uses
// the name regardless. A result "profiles" prints "profiles:" and then its lines, and the header
// appears even when there are none.
bool StringVectorValueBinder::bind_from_vector(const char* name, const StringVector& values) {
  if (m_lines == nullptr) return false;
  if (name != nullptr && name[0] != '\0' && name[0] != '_') {
    std::string header(name);
    header += ":";
    m_lines->append(header);
  }
  for (int i = 0; i < values.size(); ++i) m_lines->append(values[i]);
  return true;
}

// ---- results ----

void ResultParamSet::add(ResultParamBase* result) {
  if (result != nullptr) m_items.push_back(result);
}

ResultParamBase* ResultParamSet::at(int index) const {
  if (index < 0 || index >= size()) return nullptr;
  return m_items[static_cast<size_t>(index)];
}

// Results are rendered in the order they register here, so the order of result members in a
// command decides the order of its output. The status field belongs to HarbixCommandInstance and
// so comes before those of a derived command.
ResultParamBase::ResultParamBase(ResultParamSet& results, const KXSTR& resultName)
    : name(resultName.str()) {
  results.add(this);
}

ResultParamBase::~ResultParamBase() = default;

StringResult::StringResult(ResultParamSet& results, const char* resultName)
    : ResultParamBase(results, resultName) {}

// Silent until present is raised, so code that fills value must set present too. BoolResult and
// StringVectorResultField have no such test and emit on each call.
void StringResult::emit_value(ValueBinder& binder) const {
  if (present) binder.bind_from_string(name.c_str(), value.c_str());
}

// Replaces out, whereas the parameters' render_input appends to it; a caller gathering several
// usages has to keep its own text.
void StringResult::render_result_usage(std::string& out) const { out = "string"; }

BoolResult::BoolResult(ResultParamSet& results, const char* resultName, bool initial)
    : ResultParamBase(results, resultName), value(initial) {}

void BoolResult::emit_value(ValueBinder& binder) const { binder.bind_from_bool(name.c_str(), value); }

void BoolResult::render_result_usage(std::string& out) const { out = "bool"; }

StringVectorResultField::StringVectorResultField(ResultParamSet& results, const KXSTR& resultName)
    : ResultParamBase(results, resultName) {}

void StringVectorResultField::emit_value(ValueBinder& binder) const {
  binder.bind_from_vector(name.c_str(), lines);
}

void StringVectorResultField::render_result_usage(std::string& out) const { out = name; }

// The result starts as an application error, so a command that ends without setting it does not
// pass for a success. The owner is held by reference because quiet and verbose are bound only
// after construction and are read when the status is emitted.
StatusCodeResultField::StatusCodeResultField(HarbixCommandInstance& owner, ResultParamSet& results,
                                             const char* methodName)
    : ResultParamBase(results, "status"),
      result(HARBIX_STATUS_APPLICATION_ERROR),
      method(text_or_empty(methodName)),
      m_owner(owner) {}

// Quiet emits just the code, and only on failure. The normal mode emits text and code, also only
// on failure. Verbose emits method, text and code whatever the outcome. If both flags were set,
// quiet would win.
void StatusCodeResultField::emit_value(ValueBinder& binder) const {
  const bool failed = status_is_error(result.status);
  if (!m_owner.quiet) {
    if (m_owner.verbose) {
      binder.bind_from_string("method", method);
    } else if (!failed) {
      return;
    }
    std::string statusText(status_string(result.status));
    if (!result.details.empty()) {
      statusText += " (";
      statusText += result.details;
      statusText += ")";
    }
    binder.bind_from_string("status_text", statusText.c_str());
  } else if (!failed) {
    return;
  }
  std::string digits;
  // The cast shows a negative status by its bit pattern: -1 becomes 4294967295, which is eight hex
  // digits of F, not a minus sign and a 1.
  render_hex32(digits, static_cast<uint32_t>(result.status), true);
  std::string code("0x");
  code += digits;
  binder.bind_from_string("status_code", code.c_str());
}

void StatusCodeResultField::render_result_usage(std::string& out) const { out = "status"; }

// ---- commands ----

HarbixCommandInstance::HarbixCommandInstance(const char* methodName)
    : auth(params),
      requestID(params, "requestID"),
      output(params, "output"),
      status(*this, results, methodName) {
  // Hidden does not keep a parameter from being bound: bind_json_args finds these by name like the
  // rest.
  auth.hidden = true;
  requestID.hidden = true;
  output.hidden = true;
  status.hidden = true;
}

HarbixCommandInstance::~HarbixCommandInstance() = default;

// Stops at the first failure, and parameters bound before it keep their new values. A command
// whose binding failed must therefore not be run on the strength of what it holds.
CommandResult HarbixCommandInstance::bind_json_args(const jsObject& args) {
  for (int i = 0; i < args.size(); ++i) {
    const char* field = args.name_at(i);
    const jsNode* value = args.value_at(i);
    if (std::strcmp(field, kCommandNameField) == 0) continue;

    // An unknown field refuses the whole command, although the message speaks of disregarding it.
    // A misspelt option thus cannot be silently dropped.
    InputParamBase* param = params.find(field);
    if (param == nullptr) {
      return bind_failure(*this, std::string("disregarding unused input: ") + field,
                          loggable_failure("disregarding unused input: ", field, nullptr));
    }
    std::string rendered;
    if (param->is_singleword()) {
      if (!bind_param_from_node(*param, value)) {
        render_node(rendered, value);
        return bind_failure(*this, "illegal single-word input: " + rendered,
                            loggable_failure("illegal single-word input: ", field, value));
      }
    } else if (param->is_keyvaluepair()) {
      // The marker test comes before binding because a marker is an ordinary string, which a text
      // parameter would accept.
      if (is_marker(value)) {
        return bind_failure(*this, "parameter value required", "parameter value required");
      }
      if (!bind_param_from_node(*param, value)) {
        render_node(rendered, value);
        return bind_failure(*this, "illegal value presented: " + rendered,
                            loggable_failure("illegal value presented: ", field, value));
      }
    } else {
      KVX_ASSERT(false, "invalid param");
      return CommandResult(HARBIX_STATUS_INVALID_ARGUMENT, std::string(), std::string());
    }
  }
  // Required parameters can be checked only after all fields are bound, since the fields may come
  // in any order. The first one missing, in order of registration, is reported.
  for (InputParamBase* param : params) {
    if (!param->is_valid()) {
      std::string details = "illegal or missing parameter: " + param->name;
      return bind_failure(*this, details, details);
    }
  }
  return CommandResult(HARBIX_STATUS_SUCCESS);
}

void HarbixCommandInstance::render_response(ValueBinder& binder) const {
  if (status_is_error(status.result.status)) {
    // A failed command's partial results are never shown beside the error.
    status.emit_value(binder);
    return;
  }
  // The status is among these results and prints nothing after a success unless verbose is set.
  for (const ResultParamBase* result : results) result->emit_value(binder);
}

// ---- word tests, flags, binding ----

bool check_args_3(const StringVector& words, const char* a, const char* b, const char* c) {
  // Matches a prefix: further words are allowed, and a null name accepts any word in its place.
  // With the names "profile", null and null, the words "profile load work now" match but "profile
  // load" is too short.
  return words.size() >= 3 && word_matches(words, 0, a) && word_matches(words, 1, b) &&
         word_matches(words, 2, c);
}

bool check_args_2(const StringVector& words, const char* a, const char* b) {
  return words.size() >= 2 && word_matches(words, 0, a) && word_matches(words, 1, b);
}

bool check_args_1(const StringVector& words, const char* a) {
  return words.size() >= 1 && word_matches(words, 0, a);
}

// The flags form two pairs, quiet with verbose and json with text, and setting one clears its
// partner, so the last one given wins. A false return tells bind_flat_args to treat the word as an
// argument; the match is exact, so "--json=1" is no flag.
bool bind_standard_flags(HarbixCommandInstance& cmd, const char* word) {
  if (word == nullptr) return false;
  if (std::strcmp(word, "--quiet") == 0) {
    cmd.quiet = true;
    cmd.verbose = false;
  } else if (std::strcmp(word, "--verbose") == 0) {
    cmd.verbose = true;
    cmd.quiet = false;
  } else if (std::strcmp(word, "--json") == 0) {
    cmd.json = true;
    cmd.text = false;
  } else if (std::strcmp(word, "--text") == 0) {
    cmd.text = true;
    cmd.json = false;
  } else {
    return false;
  }
  return true;
}

bool bind_param_from_node(InputParamBase& param, const jsNode* node) {
  if (node == nullptr) return false;
  if (const jsBool* b = node->as_bool()) return param.bind_from_bool(b->value());
  if (const jsNumber* n = node->as_number()) {
    // Truncation of a value outside the int range is undefined; refuse it.
    const double t = std::trunc(n->value());
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // After truncation 3.9 binds as 3 and 2147483647.5 as 2147483647, while 2147483648 is refused.
    if (!(t >= static_cast<double>(INT_MIN) && t <= static_cast<double>(INT_MAX))) return false;
    return param.bind_from_int(static_cast<int>(t));
  }
  if (const jsString* s = node->as_string()) return param.bind_from_string(s->c_str());
  // JSON null, arrays and objects end here and are refused.
  return false;
}

// first is the number of command words, not counting a leading "harbix". For "harbix profile load
// name=work --json" with first 2, base is 1, the command words are "profile" and "load", the loop
// starts at index 3 and adds the field name with the value "work", and "--json" sets a flag on the
// command.
CommandResult bind_flat_args(HarbixCommandInstance& cmd, const jsArray& words, int first) {
  KVX_LOG_DEBUG("binding command arguments")
      .add("method", cmd.method())
      .addInt("first", first)
      .addArgs("words", words_of(words));

  // make_instance matched the words after a leading "harbix"; count from
  // there too, or that word would shift every argument by one.
  int base = 0;
  if (words.size() > 0) {
    const jsString* lead = words.at(0)->as_string();
    if (lead != nullptr && lead->value() == kProgramWord) base = 1;
  }

  ScopedJson args(jsObject::alloc());
  // A negative first would start the loop below the first word. One beyond the end is harmless,
  // since the loop then does not run.
  if (first < 0) return CommandResult(HARBIX_STATUS_INVALID_ARGUMENT, "parameter not a string", kFlatContext);
  for (int i = base + first; i < words.size(); ++i) {
    const jsString* s = words.at(i)->as_string();
    if (s == nullptr) {
      return CommandResult(HARBIX_STATUS_INVALID_ARGUMENT, "parameter not a string", kFlatContext);
    }
    const std::string& word = s->value();
    // Flags are taken out before the "=" test, or they would become fields that match no parameter
    // and the command would be refused.
    if (bind_standard_flags(cmd, s->c_str())) continue;
    // Only the first "=" separates, so "a=b=c" gives the field "a" with the value "b=c", and
    // values may hold "=" themselves.
    const size_t eq = word.find('=');
    if (eq == std::string::npos) {
      args->set_field(word, jsString::alloc(HARBIX_SINGLE_WORD_PRESENT));
    } else {
      // set_field ignores an empty name, so "=x" and "" add nothing.
      args->set_field(word.substr(0, eq), jsString::alloc(word.substr(eq + 1)));
    }
  }

  jsArray* names = jsArray::alloc();
  const int available = words.size() - base;
  // Guards against a first larger than the words there are: "harbix status" with first 2 leaves
  // one available, so one is copied.
  const int count = first < available ? first : available;
  for (int i = 0; i < count; ++i) {
    const jsNode* node = words.at(base + i);
    const jsString* s = node->as_string();
    if (s != nullptr) {
      // A flag among the command words still takes effect.
      bind_standard_flags(cmd, s->c_str());
      names->append(jsString::alloc(s->value()));
    } else {
      // A word that is no string is refused among the arguments but kept among the command words.
      // It is cloned because the original remains part of the caller's array.
      jsNode* copy = jsTools::clone(*node);
      names->append(copy);
    }
  }
  args->set_field(kCommandNameField, names);

  return cmd.bind_json_args(*args.get());
}

// ---- root check ----

void HipControl::setAuthMode(AuthMode mode) { g_authMode.store(static_cast<int>(mode)); }

// The mode is atomic, so a thread checking a caller needs no lock against one that sets it.
AuthMode HipControl::getAuthMode() { return static_cast<AuthMode>(g_authMode.load()); }

bool HipControl::authHasRoot(const CallerAuth& auth) {
  const char* a = text_or_empty(auth.text);
  const int mode = g_authMode.load();
  switch (mode) {
    case AUTHMODE_EVERYONE:
      return true;
    case AUTHMODE_PROCESS_ROOT:
      // Looks at this process and not at the caller: when the daemon itself runs as root, every
      // caller passes in this mode.
      return getuid() == 0 && geteuid() == 0;
    // The identity is told apart by its prefix: none, a uid text, a token, or something unknown.
    // Each refusal leaves a record, and text that came from the client is redacted in it.
    case AUTHMODE_ROOT_OR_TOKEN: {
      if (a[0] == '\0') {
        KVX_RECORD_INFO("protected command refused, no caller identity");
        return false;
      }
      // Relies on setAuthUID having replaced any uid text the client sent. The root text is
      // compared only inside this branch, so it must itself begin with the uid prefix.
      if (string_starts_with(a, HARBIX_AUTH_UID_PREFIX)) {
        if (std::strcmp(a, HARBIX_AUTH_ROOT) == 0) return true;
        // The daemon's own text: "authUID:" and the peer's user ID
        // (AuthParam::setAuthUID).
        KVX_RECORD_INFO("protected command refused, caller is not root").addOwn("caller", a);
        return false;
      }
      if (string_starts_with(a, HARBIX_AUTH_TOKEN_PREFIX)) {
        // The token is passed on without its prefix and together with the peer's uid. Only
        // AUTH_GRANTED lets the caller through; any other verdict is a refusal.
        const int verdict = validate_auth(a + std::strlen(HARBIX_AUTH_TOKEN_PREFIX), KVX_AUTH_RIGHT_NAME, auth.peerUID);
        if (verdict == AUTH_GRANTED) return true;
        KVX_RECORD_INFO("protected command refused, authorization token not accepted")
            .addRedacted("auth")
            .addInt("result", verdict);
        return false;
      }
      KVX_RECORD_INFO("protected command refused, unrecognized caller identity").addRedacted("auth");
      return false;
    }
    // Tokens do not count in this mode; only the exact root text passes, and a refusal is not
    // logged.
    case AUTHMODE_ROOT_ONLY:
      return std::strcmp(a, HARBIX_AUTH_ROOT) == 0;
    // AUTHMODE_NOBODY and any value without a case above end in a refusal.
    default:
      return false;
  }
}
