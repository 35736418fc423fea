// Fuzzes the JSON parser and renderer with any text, as it arrives in a
// control frame's payload or an actor file.
//
// Property: a parsed text renders to a text that parses to the same tree,
// modulo what the renderer documents it normalises (numbers to six decimals
// or an integer, bytes that are not UTF-8 as "?"): the rendered text parses,
// equals the rendering of the first tree with every name, string and number
// put through its own render-and-parse, and renders to itself again. Also:
// a sequence of top-level objects yields only objects, each of which renders
// and parses back; a deep copy renders like the original; render_vector
// gives one text per element. A bound on values that the text cannot pass
// changes nothing, one at the tree's own count of values gives the same tree
// or refuses the text, and one value less refuses it (tooMany). The root
// strings read from a rendered object are its own string fields.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "jsCore.h"
#include "jsParse.h"
#include "jsRender.h"

namespace {

// A scalar node as the renderer and parser leave it.
jsNode* normalized_scalar(const jsNode& node) {
  std::string text;
  jsTools::render(text, &node);
  jsNode* back = jsTools::parse(text.c_str(), static_cast<int>(text.size()));
  FUZZ_CHECK(back != nullptr);
  FUZZ_CHECK(back->type() == node.type());
  return back;
}

// A name as the renderer and parser leave it.
std::string normalized_name(const std::string& name) {
  jsString* s = jsString::alloc(name);
  std::string text;
  jsTools::render_string(text, *s);
  jsNode::release(s);
  jsNode* back = jsTools::parse(text.c_str(), static_cast<int>(text.size()));
  FUZZ_CHECK(back != nullptr && back->is_string());
  std::string result = back->as_string()->value();
  jsNode::release(back);
  return result;
}

// The tree the renderer and parser should give back: every scalar and name
// normalised, fields set in order (a name that normalises like an earlier
// one replaces that field's value in place, as a parse does).
jsNode* normalized(const jsNode& node) {
  if (node.is_array()) {
    jsArray* out = jsArray::alloc();
    const jsArray& in = *node.as_array();
    for (int i = 0; i < in.size(); ++i) out->append(normalized(*in.at(i)));
    return out;
  }
  if (node.is_object()) {
    jsObject* out = jsObject::alloc();
    const jsObject& in = *node.as_object();
    for (int i = 0; i < in.size(); ++i) {
      out->set_field(normalized_name(in.name_string_at(i)), normalized(*in.value_at(i)));
    }
    return out;
  }
  return normalized_scalar(node);
}

std::string rendered(const jsNode* node) {
  std::string text;
  jsTools::render(text, node);
  return text;
}

void check_round_trip(const jsNode& first) {
  const std::string r1 = rendered(&first);
  jsNode* second = jsTools::parse(r1.c_str(), static_cast<int>(r1.size()));
  FUZZ_CHECK(second != nullptr);
  FUZZ_CHECK(second->type() == first.type());
  const std::string r2 = rendered(second);

  jsNode* expected = normalized(first);
  FUZZ_CHECK(rendered(expected) == r2);
  jsNode::release(expected);

  // Rendering is a fixed point from the second round on.
  jsNode* third = jsTools::parse(r2.c_str(), static_cast<int>(r2.size()));
  FUZZ_CHECK(third != nullptr);
  FUZZ_CHECK(rendered(third) == r2);
  jsNode::release(third);

  jsNode* copy = jsTools::clone(first);
  FUZZ_CHECK(copy != nullptr && rendered(copy) == r1);
  jsNode::release(copy);

  if (first.is_array()) {
    StringVector texts;
    jsTools::render_vector(texts, *first.as_array());
    FUZZ_CHECK(texts.size() == first.as_array()->size());
  }
  jsNode::release(second);
}

// Every node of the tree, the root included.
int count_values(const jsNode& node) {
  int n = 1;
  if (const jsArray* array = node.as_array()) {
    for (int i = 0; i < array->size(); ++i) n += count_values(*array->at(i));
  } else if (const jsObject* object = node.as_object()) {
    for (int i = 0; i < object->size(); ++i) n += count_values(*object->value_at(i));
  }
  return n;
}

// Every value takes a byte of text at least, so a bound of the text's length
// is never passed. Values built and dropped again (a container opened after
// an empty name, a value refused where none was expected) count as well, so
// a bound at the tree's own count may refuse the text, but never change it.
void check_bound(const char* text, int length, const jsNode* first) {
  bool tooMany = true;
  jsNode* generous = jsTools::parse(text, length, length > 0 ? length : 1, tooMany);
  FUZZ_CHECK(!tooMany);
  FUZZ_CHECK((generous == nullptr) == (first == nullptr));
  if (first == nullptr) return;
  FUZZ_CHECK(rendered(generous) == rendered(first));
  jsNode::release(generous);
  const int count = count_values(*first);
  jsNode* within = jsTools::parse(text, length, count, tooMany);
  FUZZ_CHECK(within != nullptr ? !tooMany && rendered(within) == rendered(first) : tooMany);
  jsNode::release(within);
  if (count > 1) {
    FUZZ_CHECK(jsTools::parse(text, length, count - 1, tooMany) == nullptr);
    FUZZ_CHECK(tooMany);
  }
}

// The root strings of an object's rendered text: the string fields of what
// that text parses to (the renderer normalises some names and strings).
void check_root_strings(const jsNode& first) {
  if (!first.is_object()) return;
  const std::string text = rendered(&first);
  jsNode* tree = jsTools::parse(text.c_str(), static_cast<int>(text.size()));
  FUZZ_CHECK(tree != nullptr && tree->is_object());
  const jsObject* object = tree->as_object();
  std::vector<std::string> names;
  jsObject* expected = jsObject::alloc();
  for (int i = 0; i < object->size(); ++i) {
    names.push_back(object->name_string_at(i));
    const jsNode* value = object->value_at(i);
    if (value->is_string()) expected->set_field(names.back(), jsTools::clone(*value));
  }
  std::vector<const char*> list;
  for (const std::string& name : names) list.push_back(name.c_str());
  list.push_back(nullptr);
  jsObject* got = jsTools::parseRootStrings(text.c_str(), static_cast<int>(text.size()), list.data());
  FUZZ_CHECK(got != nullptr);
  FUZZ_CHECK(rendered(got) == rendered(expected));
  jsNode::release(got);
  jsNode::release(expected);
  jsNode::release(tree);
}

void check_sequence(const char* text, int length) {
  jsArray* objects = jsTools::parseSequence(text, length);
  if (length == 0) {
    FUZZ_CHECK(objects == nullptr);
    return;
  }
  FUZZ_CHECK(objects != nullptr);
  std::string joined;
  for (int i = 0; i < objects->size(); ++i) {
    const jsNode* entry = objects->at(i);
    FUZZ_CHECK(entry != nullptr && entry->is_object());
    joined += rendered(entry);
    joined += "\n";
  }
  // The objects written one after another read back as as many objects.
  if (objects->size() > 0) {
    jsArray* again = jsTools::parseSequence(joined.c_str(), static_cast<int>(joined.size()));
    FUZZ_CHECK(again != nullptr && again->size() == objects->size());
    jsNode::release(again);
  }
  jsNode::release(objects);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const int length = static_cast<int>(size);
  jsNode* first = jsTools::parse(text, length);
  check_bound(text, length, first);
  if (first != nullptr) {
    check_round_trip(*first);
    check_root_strings(*first);
    jsNode::release(first);
  }
  check_sequence(text, length);
  return 0;
}
