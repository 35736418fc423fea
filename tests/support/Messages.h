// Control messages for tests: JSON objects from text and back, a string
// field for assertions, and the framing of the control socket.
#pragma once

#include <stdio.h>

#include <string>

#include "jsCore.h"
#include "jsParse.h"
#include "jsRender.h"

namespace testsupport {

// A parsed object (owned by the caller); an empty object for bad text.
inline jsObject* parseObject(const std::string& text) {
  jsNode* n = jsTools::parse(text.c_str(), static_cast<int>(text.size()));
  if (n != nullptr && n->is_object()) return n->as_object();
  jsNode::release(n);
  return jsObject::alloc();
}

// The one-line JSON text of an object; empty for none.
inline std::string renderObject(const jsObject* o) {
  std::string out;
  if (o != nullptr) jsTools::render_object(out, *o);
  return out;
}

// The string field name of object, or "<missing>".
inline std::string stringField(const jsObject* object, const char* name) {
  const jsNode* n = object != nullptr ? object->cased_value(name) : nullptr;
  return n != nullptr && n->is_string() ? n->as_string()->value() : std::string("<missing>");
}

// payload in one frame as the control socket carries it: "0x" and eight
// hexadecimal digits of length, a newline, the payload.
inline std::string frame(const std::string& payload) {
  char header[16];
  snprintf(header, sizeof header, "0x%08x\n", static_cast<unsigned>(payload.size()));
  return header + payload;
}

}  // namespace testsupport
