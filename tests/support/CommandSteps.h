// One command request taken through the command module's steps in this
// process: match the words, bind them, run the command and render its reply
// as text lines and as a JSON object, for tests of the command set that need
// no daemon.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CommandCore.h"
#include "HipControl.h"
#include "jsCore.h"
#include "jsRender.h"

namespace testsupport {

struct CommandOutcome {
  std::unique_ptr<HarbixCommandInstance> cmd;  // null: the words matched no command
  int consumed = -2;
  CommandResult bound;  // the binding's result
  StringVector text;    // the reply as text lines (after a successful binding and run)
  std::string json;     // the reply as one line of JSON
};

// Matches and binds words; unless execute is false, a command that bound
// runs and its reply is rendered both ways.
inline CommandOutcome runCommand(const std::vector<std::string>& words, bool execute = true) {
  CommandOutcome o;
  StringVector list;
  jsArray* array = jsArray::alloc();
  for (const std::string& w : words) {
    list.append(w);
    array->appendString(w);
  }
  o.cmd.reset(HarbixCommandInstance::make_instance(list, o.consumed, nullptr));
  if (o.cmd) {
    o.bound = bind_flat_args(*o.cmd, *array, o.consumed);
    if (execute && o.bound.is_success()) {
      o.cmd->impl_exec(o.cmd->status.result);
      StringVectorValueBinder textBinder(&o.text);
      o.cmd->render_response(textBinder);
      ScopedJson reply(jsObject::alloc());
      JsonObjectValueBinder jsonBinder(reply.get());
      o.cmd->render_response(jsonBinder);
      jsTools::render_object(o.json, *reply.get());
    }
  }
  jsArray::release(array);
  return o;
}

// The lines as a file holds them: each followed by a newline.
inline std::string linesText(const StringVector& lines) {
  std::string out;
  for (int i = 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// The words joined by single blanks.
inline std::string wordsText(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace testsupport
