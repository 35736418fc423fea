// Fuzzes the command binder: the words of a "flatCLI" request, as harbix
// sends them (its command line after the program name), go through the
// command set's own matching and binding (make_instance, bind_flat_args),
// the caller's identity is set from a peer user ID, and commands that only
// read are executed against a temporary installation folder; commands with
// effects on the machine are bound only.
//
// The input: one flag byte (the peer: root or a user; whether the rest is
// read as one JSON array, as a client other than harbix may send it), then
// the words separated by NUL bytes.
//
// Properties: a reply or a refusal, never a crash: words either match no
// command (consumed -1) or a command that consumed at most the words given;
// binding succeeds or fails with "invalid argument" and a reason; the reply
// is a JSON object that renders and parses back, carries "status_code" (and
// "status_text" unless "--quiet") exactly on error, and its text form has a
// line for every field that is not a list. A client cannot pass for
// another user: after the identity is set, "auth" is the peer's own or a
// token the client sent, and only root's passes the root check.
#include <sys/stat.h>

#include <string>

#include "BasicLog.h"
#include "CommandCore.h"
#include "FileUtils.h"
#include "FuzzSupport.h"
#include "HipControl.h"
#include "jsParse.h"
#include "jsRender.h"

namespace {

// Commands that only read (files of the temporary installation folder, the
// daemon's own log sources, the interface list) and may run for any input.
const char* const kReadOnly[] = {
    "profile details", "settings read", "list interfaces", "list profiles", "list versions", "list log",
    "help",            "usage",         "reference",       "json <object>", "internal shutdown",
    "support logwrite", "log levels",   "log read",
};

bool read_only(const char* method) {
  for (const char* m : kReadOnly) {
    if (cased_equals(method, m)) return true;
  }
  return false;
}

void make_installation() {
  const std::string& folder = fuzzsupport::install_folder();
  const std::string profiles = folder + "Profiles/";
  FUZZ_CHECK(fuzzsupport::write_file(folder + "Resources/brenlod.conf",
                                     "# settings\nhipd.autostart=true\nhipd.keepalive=no\nagent.autostart=1\n"));
  for (const char* name : {".factory", "profile-1", "profile-2"}) mkdir((profiles + name).c_str(), 0755);
  const std::string hip = "map_uri=orvex.example.net:8096\nmaster_interface=auto\n";
  for (const char* name : {".factory/", "profile-1/", "profile-2/"}) {
    const std::string dir = profiles + name;
    FUZZ_CHECK(fuzzsupport::write_file(dir + "hip.conf", hip));
    FUZZ_CHECK(fuzzsupport::write_file(dir + "ostrel.conf", "ip=10.1.2.3\nmask=255.255.0.0\ncode=AB12CD\n"));
    FUZZ_CHECK(fuzzsupport::write_file(dir + "mapconfig.static", ""));
    FUZZ_CHECK(fuzzsupport::write_file(dir + "device_id", "dev-0001\n"));
    FUZZ_CHECK(fuzzsupport::write_file(dir + "hip.log", "[INFO 2024-01-01 00:00:00] started\n[ERROR x] lost\n"));
  }
  FUZZ_CHECK(fuzzsupport::write_file(profiles + "profile-1/profile_name", "Home\n"));
  FUZZ_CHECK(fuzzsupport::write_file(profiles + "profile-2/profile_name", "Office Net\n"));
  FUZZ_CHECK(fuzzsupport::write_file(profiles + ".current", "profile-1\n"));
  // No grant store: a token is looked up and refused, never found.
  setenv("KVX_RUN_DIR", (folder + "tmp/run/").c_str(), 1);
}

std::string rendered(const jsNode* node) {
  std::string text;
  jsTools::render(text, node);
  return text;
}

// The words as a JSON array: NUL-separated strings, or one JSON array.
jsArray* read_words(fuzzsupport::InputReader& in, bool asJson) {
  if (asJson) {
    const std::string text = in.rest();
    jsNode* node = jsTools::parse(text.c_str(), static_cast<int>(text.size()));
    if (node != nullptr && node->is_array()) return node->as_array();
    jsNode::release(node);
    return nullptr;
  }
  jsArray* words = jsArray::alloc();
  while (!in.empty()) words->appendString(in.text('\0'));
  return words;
}

void check_reply(const HarbixCommandInstance& command) {
  ScopedJson reply(jsObject::alloc());
  JsonObjectValueBinder fields(reply.get());
  command.render_response(fields);
  const std::string text = rendered(reply.get());
  jsNode* back = jsTools::parse(text.c_str(), static_cast<int>(text.size()));
  FUZZ_CHECK(back != nullptr && back->is_object());
  jsNode::release(back);

  const CommandResult& result = command.status.result;
  const jsNode* code = reply->cased_value("status_code");
  const jsNode* statusText = reply->cased_value("status_text");
  if (result.is_error()) {
    FUZZ_CHECK(code != nullptr && code->is_string());
    std::string expected;
    render_hex32(expected, static_cast<unsigned>(result.status), true);
    FUZZ_CHECK(code->as_string()->value() == "0x" + expected);
    FUZZ_CHECK((statusText != nullptr) == !command.quiet);
  } else {
    FUZZ_CHECK((code != nullptr) == command.verbose);
  }

  // The text form has a line for every field that is not a list.
  int scalars = 0;
  for (int i = 0; i < reply->size(); ++i) scalars += reply->value_at(i)->is_array() ? 0 : 1;
  StringVector lines;
  StringVectorValueBinder binder(&lines);
  command.render_response(binder);
  FUZZ_CHECK(lines.size() >= scalars);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_installation();
  fuzzsupport::quiet_logging();
  HipControl::setAuthMode(AUTHMODE_ROOT_OR_TOKEN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  fuzzsupport::InputReader in(data, size);
  const uint8_t flags = in.byte();
  const long long peerUID = (flags & 1) ? 0 : 1000 + (flags >> 4);
  jsArray* args = read_words(in, (flags & 2) != 0);
  if (args == nullptr) return 0;

  StringVector words;
  jsTools::render_vector(words, *args);
  const int given = words.size();
  const bool leadingProgram = given > 0 && words[0] == "harbix";
  int consumed = -2;
  ScopedPtr<HarbixCommandInstance> command(HarbixCommandInstance::make_instance(words, consumed, nullptr));
  if (command.get() == nullptr) {
    FUZZ_CHECK(consumed == -1);
    jsNode::release(args);
    fuzzsupport::drain_logging();
    return 0;
  }
  FUZZ_CHECK(consumed >= 0 && consumed <= given - (leadingProgram ? 1 : 0));

  CommandResult bound = bind_flat_args(*command.get(), *args, consumed);
  if (bound.is_error()) {
    FUZZ_CHECK(bound.status == HARBIX_STATUS_INVALID_ARGUMENT);
    FUZZ_CHECK(!bound.details.empty());
    jsNode::release(args);
    fuzzsupport::drain_logging();
    return 0;
  }
  FUZZ_CHECK(bound.status == HARBIX_STATUS_SUCCESS);

  command->auth.setAuthUID(peerUID);
  const std::string& auth = command->auth.value;
  const std::string own = peerUID == 0 ? std::string("authUID:root") : "authUID:" + std::to_string(peerUID);
  FUZZ_CHECK(auth == own || auth.compare(0, 10, "authToken:") == 0);
  FUZZ_CHECK(peerUID == 0 || !HipControl::authHasRoot(auth.c_str()));
  command->requestID.value = "CLI-1";
  command->requestID.set = true;

  if (read_only(command->method())) command->impl_exec(command->status.result);
  check_reply(*command.get());

  jsNode::release(args);
  fuzzsupport::drain_logging();
  return 0;
}
