/*
 * Builds, edits, copies and frees trees of tagged JSON nodes. Factory functions hand out either a
 * fresh heap node or a permanent shared one, and containers take over the nodes put into them, so
 * freeing the root frees the tree. Every path that frees nodes has to tell shared from owned ones,
 * which is done by address. Objects keep names and values in parallel lists, plus an optional hash
 * index whose keys are views into the name strings; each change to the names must keep all three
 * in step. The extern "C" functions at the end add null handling and forward to the classes.
 */
#include "jsCore.h"

#include <cstring>
#include <new>

#include "BasicLog.h"
#include "StringUtils.h"

namespace {

// An object with this many fields gets a name index on its next mutating
// lookup; below it a linear scan is cheaper than hashing.
constexpr size_t kIndexThreshold = 16;

// Moves a container's children onto the release stack, last first so that
// they are released in order, and leaves the container without them.
void take_children(std::vector<jsNode*>& children, std::vector<jsNode*>& pending) {
  // The release stack is last in, first out: for children a, b, c this pushes c, b, a, so a is
  // popped and its whole subtree freed before b.
  for (size_t i = children.size(); i-- > 0;) {
    if (children[i] != nullptr) pending.push_back(children[i]);
  }
  // The emptied list matters because the container is deleted next: its destructor calls clear(),
  // which would otherwise release the same children a second time.
  children.clear();
}

}  // namespace

// ---------------------------------------------------------------- jsNode

jsNode::~jsNode() {
  // A live node carries 1 to 6. The destructor is not virtual, so it runs correctly only when the
  // node is deleted through its concrete type, as release() does.
  if (!valid()) {
    // A fixed location, so the report reads the same whatever edits move
    // this line.
    invokeAssertFailure("jsCore", 41, "jsNode object signature");
  }
  // Volatile so the store survives optimisation: a node destroyed twice is
  // reported the second time.
  *const_cast<volatile int32_t*>(&m_type) = 0;
}

const jsNull* jsNode::as_null() const { return is_null() ? static_cast<const jsNull*>(this) : nullptr; }
const jsBool* jsNode::as_bool() const { return is_bool() ? static_cast<const jsBool*>(this) : nullptr; }
const jsNumber* jsNode::as_number() const {
  return is_number() ? static_cast<const jsNumber*>(this) : nullptr;
}
const jsString* jsNode::as_string() const {
  return is_string() ? static_cast<const jsString*>(this) : nullptr;
}
const jsArray* jsNode::as_array() const { return is_array() ? static_cast<const jsArray*>(this) : nullptr; }
jsArray* jsNode::as_array() { return is_array() ? static_cast<jsArray*>(this) : nullptr; }
const jsObject* jsNode::as_object() const {
  return is_object() ? static_cast<const jsObject*>(this) : nullptr;
}
jsObject* jsNode::as_object() { return is_object() ? static_cast<jsObject*>(this) : nullptr; }

void jsNode::release(jsNode* node) {
  if (node == nullptr) return;
  // Children are moved onto a heap stack before their container is freed, so
  // depth costs heap, never machine stack.
  std::vector<jsNode*> pending;
  // A node goes on the stack once and is freed when popped. This relies on each unshared node
  // having exactly one owner; a node held in two places would be freed twice.
  pending.push_back(node);
  while (!pending.empty()) {
    jsNode* n = pending.back();
    pending.pop_back();
    // The destructors are not virtual and the one in jsNode is protected, so each case casts to
    // the concrete type before deleting. The type number is what makes the cast valid.
    switch (n->m_type) {
      case JSTYPE_NUMBER: {
        jsNumber* num = static_cast<jsNumber*>(n);
        // Shared numbers may sit in many trees at once, so a tree being freed just drops its
        // reference to them. Strings follow the same rule below.
        if (!num->is_shared()) delete num;
        break;
      }
      case JSTYPE_STRING: {
        jsString* str = static_cast<jsString*>(n);
        if (!str->is_shared()) delete str;
        break;
      }
      case JSTYPE_ARRAY: {
        jsArray* arr = static_cast<jsArray*>(n);
        take_children(arr->m_items, pending);
        delete arr;
        break;
      }
      case JSTYPE_OBJECT: {
        jsObject* obj = static_cast<jsObject*>(n);
        // The index keys point into the name strings, so the index goes before the names and no
        // key outlives its text.
        obj->m_index.reset();
        for (std::string*& name : obj->m_names) {
          delete name;
          name = nullptr;
        }
        obj->m_names.clear();
        // With names, values and index gone, the clear() run by the destructor finds nothing to
        // do, and nested containers are not freed by recursion.
        take_children(obj->m_values, pending);
        delete obj;
        break;
      }
      default:
        // null, bool and unknown type numbers: nothing to free.
        break;
    }
  }
}

// ---------------------------------------------------------------- shared nodes

// The shared nodes are made on first use (function-local statics, safe
// against concurrent first use) and never destroyed, so a tree released by
// another static destructor at exit still finds them intact.
jsNull* jsNull::alloc() {
  static jsNull* const node = new jsNull();
  return node;
}

jsBool* jsBool::alloc(bool value) {
  static jsBool* const t = new jsBool(true);
  static jsBool* const f = new jsBool(false);
  return value ? t : f;
}

jsNumber* jsNumber::the_negative() {
  static jsNumber* const node = new jsNumber(-1.0);
  return node;
}
jsNumber* jsNumber::the_zero() {
  static jsNumber* const node = new jsNumber(0.0);
  return node;
}
jsNumber* jsNumber::the_one() {
  static jsNumber* const node = new jsNumber(1.0);
  return node;
}
jsNumber* jsNumber::the_two() {
  static jsNumber* const node = new jsNumber(2.0);
  return node;
}

bool jsNumber::is_shared() const {
  // Compares addresses, not values. That is sufficient because alloc() returns one of these four
  // nodes whenever the value equals theirs.
  return this == the_negative() || this == the_zero() || this == the_one() || this == the_two();
}

jsNumber* jsNumber::alloc(double x) {
  // Comparisons are exact: 2.0 gives the shared node, 2.5 a new one. NaN equals nothing, so it
  // falls through to a new node.
  if (x == -1.0) return the_negative();
  if (x == 0.0) return the_zero();
  if (x == 1.0) return the_one();
  if (x == 2.0) return the_two();
  return new jsNumber(x);
}

void jsNumber::release(jsNumber* node) {
  if (node != nullptr && !node->is_shared()) delete node;
}

jsString* jsString::the_empty() {
  static jsString* const node = new jsString(std::string());
  return node;
}

// Identity test on the one shared node; the alloc overloads return that node for every empty text,
// so other strings made by them have at least one byte.
bool jsString::is_shared() const { return this == the_empty(); }

jsString* jsString::alloc(const char* text) {
  // Null is tested before the first character is read. This overload stops at the first NUL, while
  // the two below keep embedded ones: the bytes a, NUL, b with length 3 stay three bytes long.
  if (text == nullptr || *text == '\0') return the_empty();
  return new jsString(std::string(text));
}

jsString* jsString::alloc(const std::string& text) {
  if (text.empty()) return the_empty();
  return new jsString(text);
}

jsString* jsString::alloc(const char* text, size_t length) {
  if (text == nullptr || length == 0) return the_empty();
  return new jsString(std::string(text, length));
}

void jsString::release(jsString* node) {
  if (node != nullptr && !node->is_shared()) delete node;
}

// ---------------------------------------------------------------- jsArray

jsArray::~jsArray() { clear(); }

void jsArray::clear() {
  std::vector<jsNode*> items;
  // The list is moved to a local first, so the array is already empty while its children are being
  // released. Each release() call then frees one child's whole subtree with its own heap stack.
  items.swap(m_items);
  for (jsNode*& slot : items) {
    jsNode* child = slot;
    slot = nullptr;
    jsNode::release(child);
  }
}

void jsArray::append(jsNode* node) {
  // Replacing null here keeps the rule that an array holds no null pointers. The node must not
  // already belong to another container unless it is a shared one.
  if (node == nullptr) node = jsNull::alloc();
  m_items.push_back(node);
}

void jsArray::store(int index, jsNode* node) {
  if (node == nullptr) node = jsNull::alloc();
  // With three elements, index 0 to 2 replaces, 3 appends, and 4 or -1 falls to the last branch.
  if (bounds(index)) {
    jsNode*& slot = m_items[static_cast<size_t>(index)];
    // Without this test the release below would free the very node that stays in the slot.
    if (slot == node) return;
    jsNode* old = slot;
    // The new node goes in before the old one is freed, so the slot never refers to a freed node.
    slot = node;
    jsNode::release(old);
  } else if (index == size()) {
    m_items.push_back(node);
  } else {
    // The array took ownership with the call, so a node it cannot place is freed here; the caller
    // must not use an unshared node afterwards.
    jsNode::release(node);
  }
}

jsNode* jsArray::detach(int index) {
  if (!bounds(index)) return nullptr;
  jsNode* node = m_items[static_cast<size_t>(index)];
  // Later elements shift down, so the cost grows with the elements behind index: detaching 1 from
  // a, b, c returns b and leaves a, c. The caller now has to release the returned node.
  m_items.erase(m_items.begin() + index);
  return node;
}

jsNode* jsArray::pop() {
  if (m_items.empty()) return nullptr;
  jsNode* node = m_items.back();
  m_items.pop_back();
  return node;
}

jsObject* jsArray::appendObject() {
  jsObject* obj = new jsObject();
  // Pushed directly, without the null replacement of append(), as new does not return null. The
  // returned pointer is only borrowed and ends with the element.
  m_items.push_back(obj);
  return obj;
}

jsString* jsArray::appendString(const char* text) {
  // May be the shared empty string, so two appended empty texts can return the same pointer.
  jsString* str = jsString::alloc(text);
  m_items.push_back(str);
  return str;
}

jsString* jsArray::appendString(const std::string& text) {
  jsString* str = jsString::alloc(text);
  m_items.push_back(str);
  return str;
}

// ---------------------------------------------------------------- jsObject

jsObject::~jsObject() { clear(); }

void jsObject::clear() {
  // Dropped before the names are deleted, because its keys are views into their text. A cleared
  // object starts again with linear scans.
  m_index.reset();
  std::vector<std::string*> names;
  std::vector<jsNode*> values;
  names.swap(m_names);
  values.swap(m_values);
  for (std::string*& name : names) {
    delete name;
    name = nullptr;
  }
  for (jsNode*& slot : values) {
    jsNode* child = slot;
    slot = nullptr;
    jsNode::release(child);
  }
}

const std::string& jsObject::name_string_at(int index) const {
  // Never destroyed, so the reference returned for an index out of range stays usable for the life
  // of the process. A reference to a real name ends when that field is removed.
  static const std::string* const empty = new std::string();
  return bounds(index) ? *m_names[static_cast<size_t>(index)] : *empty;
}

int jsObject::cased_find(const char* name) const {
  if (name == nullptr || *name == '\0') return -1;
  // Once present, the index covers every field, since inserting and removing both update it. A
  // miss is therefore final and needs no scan.
  if (m_index) {
    auto it = m_index->find(std::string_view(name));
    return it == m_index->end() ? -1 : it->second;
  }
  for (size_t i = 0; i < m_names.size(); ++i) {
    // Gives the same answer as the index: names are unique and made from C strings, so they hold
    // no NUL at which strcmp could stop early.
    if (std::strcmp(m_names[i]->c_str(), name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// As cased_find, building the index first once the object is large enough.
// Only mutating members build it, so const lookups never write.
int jsObject::find_slot(const char* name) {
  // At 16 names the next mutating call builds the index, typically while adding the seventeenth
  // field. It is then kept even if the object shrinks, until clear() or destruction.
  if (!m_index && m_names.size() >= kIndexThreshold) {
    // Filled as a local and moved in only when complete, because cased_find trusts whatever index
    // it finds.
    auto index = std::make_unique<NameIndex>();
    // Room for twice the present names, 32 when built at 16, so growth does not rehash at once.
    index->reserve(m_names.size() * 2);
    for (size_t i = 0; i < m_names.size(); ++i) {
      // The key views the separately allocated string, not the slot in m_names, so it stays valid
      // when that vector reallocates.
      index->emplace(std::string_view(*m_names[i]), static_cast<int>(i));
    }
    m_index = std::move(index);
  }
  return cased_find(name);
}

int jsObject::find_nocase(const char* name) const {
  if (name == nullptr || *name == '\0') return -1;
  // Scans even when an index exists, because the index hashes exact spelling. "Id" and "id" can
  // both be fields; the lower position wins, and a removal that moves the last field can change
  // which one that is.
  for (size_t i = 0; i < m_names.size(); ++i) {
    if (equals_nocase(KXSTR(m_names[i]->c_str()), KXSTR(name))) return static_cast<int>(i);
  }
  return -1;
}

// A miss gives -1, which value_at treats as out of bounds and answers with null.
jsNode* jsObject::cased_value(const char* name) const { return value_at(cased_find(name)); }

// Takes field index out; the last field moves into its place. The value is
// released, or handed back through detached.
void jsObject::remove_slot(int index, bool release_value, jsNode** detached) {
  // The index must be a valid one, as from find_slot; it is not checked here, and on an empty
  // object the subtraction below would wrap around.
  size_t i = static_cast<size_t>(index);
  size_t last = m_values.size() - 1;
  std::string* name = m_names[i];
  jsNode* value = m_values[i];
  // Must come while the name string is alive, since both the stored key and the lookup read its
  // text.
  if (m_index) m_index->erase(std::string_view(*name));
  // Filling the gap with the last field avoids shifting the lists and renumbering the index:
  // removing 1 from a, b, c, d leaves a, d, c, and only d needs a new position.
  if (i != last) {
    m_names[i] = m_names[last];
    m_values[i] = m_values[last];
    // The moved name is already a key, so this overwrites its position and adds no entry.
    if (m_index) (*m_index)[std::string_view(*m_names[i])] = static_cast<int>(i);
  }
  m_names.pop_back();
  m_values.pop_back();
  delete name;
  if (release_value) {
    jsNode::release(value);
  } else if (detached != nullptr) {
    *detached = value;
  }
}

void jsObject::set_field(const char* name, jsNode* value) {
  if (name == nullptr || *name == '\0') {
    // The value was handed over with the call, so it is freed even though nothing is stored.
    jsNode::release(value);
    return;
  }
  int index = find_slot(name);
  if (value != nullptr) {
    if (index < 0) {
      auto owned = std::make_unique<std::string>(name);
      // The size before the push is the new field's position: 16 existing names give 16. The key
      // stays valid because the next line hands the same heap string to m_names.
      if (m_index) m_index->emplace(std::string_view(*owned), static_cast<int>(m_names.size()));
      m_names.push_back(owned.release());
      m_values.push_back(value);
    } else {
      jsNode*& slot = m_values[static_cast<size_t>(index)];
      // Setting the stored node again must stop here, or the release below would free it while the
      // slot still points to it.
      if (slot == value) return;
      jsNode* old = slot;
      slot = value;
      jsNode::release(old);
    }
  } else if (index >= 0) {
    remove_slot(index, true, nullptr);
  }
}

jsNode* jsObject::detach_field(const char* name) {
  int index = find_slot(name);
  // Also covers a null or empty name, for which find_slot returns -1.
  if (index < 0) return nullptr;
  jsNode* value = nullptr;
  // Passing false keeps the value alive and hands it out through the pointer; the caller then owns
  // it.
  remove_slot(index, false, &value);
  return value;
}

jsString* jsObject::add_string(const char* name, const char* text) {
  // The text is copied before anything is replaced, so it may come from the very field being
  // overwritten.
  jsString* str = jsString::alloc(text);
  // Tested here as well as in set_field, which would free the node and leave this method returning
  // a dangling pointer.
  if (name == nullptr || *name == '\0') {
    jsString::release(str);
    return nullptr;
  }
  set_field(name, str);
  return str;
}

jsString* jsObject::add_string(const char* name, const std::string& text) {
  jsString* str = jsString::alloc(text);
  if (name == nullptr || *name == '\0') {
    jsString::release(str);
    return nullptr;
  }
  set_field(name, str);
  return str;
}

// ---------------------------------------------------------------- clone

namespace {

// The copy of a scalar node; NULL for a container or an unknown type.
jsNode* clone_scalar(const jsNode& node) {
  switch (node.type()) {
    case JSTYPE_NULL:
      return jsNull::alloc();
    case JSTYPE_BOOL:
      return jsBool::alloc(node.as_bool()->value());
    case JSTYPE_NUMBER:
      return jsNumber::alloc(node.as_number()->value());
    case JSTYPE_STRING:
      // Passes the std::string, not a C string, so embedded NUL bytes survive the copy.
      return jsString::alloc(node.as_string()->value());
    default:
      return nullptr;
  }
}

}  // namespace

jsNode* jsTools::clone(const jsNode& node) {
  // Scalars need no walk. An unknown type also ends here and yields null.
  if (!node.is_array() && !node.is_object()) return clone_scalar(node);

  // One frame per container being copied: the source, its copy and the next
  // child to visit. Heap-allocated, so depth never reaches the machine stack.
  struct Frame {
    const jsNode* source;
    jsNode* copy;
    int next;
  };
  // The cast gives both branches of the conditional a common pointer type.
  jsNode* root = node.is_array() ? static_cast<jsNode*>(new jsArray()) : new jsObject();
  std::vector<Frame> stack;
  stack.push_back(Frame{&node, root, 0});
  // For [1,[2],3] the root frame appends 1, then an empty array, and pushes a frame for it. That
  // frame appends 2 and is popped, and the root frame resumes at index 2 to append 3.
  while (!stack.empty()) {
    Frame& top = stack.back();
    const jsNode* child = nullptr;
    const char* name = nullptr;
    if (top.source->is_array()) {
      const jsArray* src = top.source->as_array();
      if (top.next >= src->size()) {
        // Only the bookkeeping is dropped; the finished copy is already linked into its parent, or
        // is the root.
        stack.pop_back();
        continue;
      }
      child = src->at(top.next);
    } else {
      const jsObject* src = top.source->as_object();
      if (top.next >= src->size()) {
        stack.pop_back();
        continue;
      }
      child = src->value_at(top.next);
      name = src->name_at(top.next);
    }
    // Advanced before a child frame can be pushed, because the push may move the frames and top
    // could no longer be written.
    ++top.next;

    jsNode* copy = nullptr;
    bool container = false;
    if (child != nullptr) {
      if (child->is_array()) {
        copy = new jsArray();
        container = true;
      } else if (child->is_object()) {
        copy = new jsObject();
        container = true;
      } else {
        copy = clone_scalar(*child);
      }
    }
    // A nested container is linked while still empty and filled through its own frame later, so
    // every copy belongs to the root's tree from the start.
    jsNode* parent = top.copy;
    if (parent->is_array()) {
      parent->as_array()->append(copy);  // a missing copy becomes the shared null
    } else {
      // The name is copied and the field appended, which keeps the source order. A null copy
      // stores no field, whereas an array gets a null node to keep later positions unchanged.
      parent->as_object()->set_field(name, copy);
    }
    // top may dangle after push_back; it is not used again this round.
    if (container) stack.push_back(Frame{child, copy, 0});
  }
  return root;
}

// ---------------------------------------------------------------- flat C interface

extern "C" {

// These conversions follow the C++ inheritance, and a null pointer stays null.
jsNode* js_base_null(jsNull* node) { return node; }
jsNode* js_base_bool(jsBool* node) { return node; }
jsNode* js_base_number(jsNumber* node) { return node; }
jsNode* js_base_string(jsString* node) { return node; }
jsNode* js_base_array(jsArray* node) { return node; }
jsNode* js_base_object(jsObject* node) { return node; }

// Null is tested first because the type test reads the node.
bool js_is_null(const jsNode* node) { return node != nullptr && node->is_null(); }
bool js_is_bool(const jsNode* node) { return node != nullptr && node->is_bool(); }
bool js_is_number(const jsNode* node) { return node != nullptr && node->is_number(); }
bool js_is_string(const jsNode* node) { return node != nullptr && node->is_string(); }
bool js_is_array(const jsNode* node) { return node != nullptr && node->is_array(); }
bool js_is_object(const jsNode* node) { return node != nullptr && node->is_object(); }

// The type is checked before the downcast, so a node of another type gives null, never a wrongly
// typed pointer.
jsNull* js_cast_null(jsNode* node) { return js_is_null(node) ? static_cast<jsNull*>(node) : nullptr; }
jsBool* js_cast_bool(jsNode* node) { return js_is_bool(node) ? static_cast<jsBool*>(node) : nullptr; }
jsNumber* js_cast_number(jsNode* node) {
  return js_is_number(node) ? static_cast<jsNumber*>(node) : nullptr;
}
jsString* js_cast_string(jsNode* node) {
  return js_is_string(node) ? static_cast<jsString*>(node) : nullptr;
}
jsArray* js_cast_array(jsNode* node) { return js_is_array(node) ? static_cast<jsArray*>(node) : nullptr; }
jsObject* js_cast_object(jsNode* node) {
  return js_is_object(node) ? static_cast<jsObject*>(node) : nullptr;
}

jsNull* js_alloc_null(void) { return jsNull::alloc(); }
jsBool* js_alloc_bool(bool value) { return jsBool::alloc(value); }
jsNumber* js_alloc_number(double value) { return jsNumber::alloc(value); }
jsString* js_alloc_string(const char* text) { return jsString::alloc(text); }
// New containers belong to the caller until they are put into another container or released.
jsArray* js_alloc_array(void) { return new jsArray(); }
jsObject* js_alloc_object(void) { return new jsObject(); }

void js_release_node(jsNode* node) { jsNode::release(node); }
void js_release_null(jsNull* node) { jsNull::release(node); }
void js_release_bool(jsBool* node) { jsBool::release(node); }
void js_release_number(jsNumber* node) { jsNumber::release(node); }
void js_release_string(jsString* node) { jsString::release(node); }
void js_release_array(jsArray* node) { jsNode::release(node); }
void js_release_object(jsObject* node) { jsNode::release(node); }

bool js_bool_value(const jsBool* node) { return node != nullptr && node->value(); }
double js_number_value(const jsNumber* node) { return node != nullptr ? node->value() : 0.0; }
// The text belongs to the node and lasts only as long as it does. With embedded NULs,
// js_string_length can be larger than strlen of this pointer.
const char* js_string_value(const jsString* node) { return node != nullptr ? node->c_str() : ""; }
int js_string_length(const jsString* node) { return node != nullptr ? node->length() : 0; }

void js_array_clear(jsArray* array) {
  if (array != nullptr) array->clear();
}
int js_array_size(const jsArray* array) { return array != nullptr ? array->size() : 0; }
bool js_array_isEmpty(const jsArray* array) { return array == nullptr || array->empty(); }
bool js_array_bounds(const jsArray* array, int index) { return array != nullptr && array->bounds(index); }
jsNode* js_array_fetch(const jsArray* array, int index) {
  return array != nullptr ? array->at(index) : nullptr;
}
void js_array_store(jsArray* array, int index, jsNode* node) {
  if (array == nullptr) {
    // Freed even without an array, so that callers can treat the node as given away in every case.
    jsNode::release(node);
    return;
  }
  array->store(index, node);
}
void js_array_append(jsArray* array, jsNode* node) {
  if (array == nullptr) {
    jsNode::release(node);
    return;
  }
  array->append(node);
}
void js_array_remove(jsArray* array, int index) {
  // Out of range, detach returns null and release ignores it, so no bounds test is needed.
  if (array != nullptr) jsNode::release(array->detach(index));
}
jsNode* js_array_pop(jsArray* array) { return array != nullptr ? array->pop() : nullptr; }

jsNull* js_array_append_null(jsArray* array) {
  // Tested before a node is made, so there is nothing to free on this path. The returned node
  // stays owned by the array.
  if (array == nullptr) return nullptr;
  jsNull* node = jsNull::alloc();
  array->append(node);
  return node;
}
jsBool* js_array_append_bool(jsArray* array, bool value) {
  if (array == nullptr) return nullptr;
  jsBool* node = jsBool::alloc(value);
  array->append(node);
  return node;
}
jsNumber* js_array_append_number(jsArray* array, double value) {
  if (array == nullptr) return nullptr;
  jsNumber* node = jsNumber::alloc(value);
  array->append(node);
  return node;
}
jsString* js_array_append_string(jsArray* array, const char* text) {
  return array != nullptr ? array->appendString(text) : nullptr;
}
jsArray* js_array_append_array(jsArray* array) {
  if (array == nullptr) return nullptr;
  jsArray* node = new jsArray();
  array->append(node);
  return node;
}
jsObject* js_array_append_object(jsArray* array) {
  return array != nullptr ? array->appendObject() : nullptr;
}

void js_object_clear(jsObject* object) {
  if (object != nullptr) object->clear();
}
int js_object_size(const jsObject* object) { return object != nullptr ? object->size() : 0; }
bool js_object_isEmpty(const jsObject* object) { return object == nullptr || object->empty(); }
bool js_object_bounds(const jsObject* object, int index) {
  return object != nullptr && object->bounds(index);
}
const char* js_object_fieldname(const jsObject* object, int index) {
  return object != nullptr ? object->name_at(index) : nullptr;
}
jsNode* js_object_fieldvalue(const jsObject* object, int index) {
  return object != nullptr ? object->value_at(index) : nullptr;
}
void js_object_setfield(jsObject* object, const char* name, jsNode* value) {
  if (object == nullptr) {
    jsNode::release(value);
    return;
  }
  object->set_field(name, value);
}
int js_object_cased_find(const jsObject* object, const char* name) {
  return object != nullptr ? object->cased_find(name) : -1;
}
int js_object_find_nocase(const jsObject* object, const char* name) {
  return object != nullptr ? object->find_nocase(name) : -1;
}

}  // extern "C"

namespace {

// Sets name to node with set_field; the node, or NULL when it was not stored
// because the object or the name is missing.
template <typename T>
T* add_field(jsObject* object, const char* name, T* node) {
  // Checked before set_field, which would release the node for a bad name and leave the returned
  // pointer dangling.
  if (object == nullptr || name == nullptr || *name == '\0') {
    jsNode::release(node);
    return nullptr;
  }
  object->set_field(name, node);
  return node;
}

}  // namespace

extern "C" {

jsNull* js_object_add_null(jsObject* object, const char* name) {
  // The node is made before add_field checks its arguments, so a rejected call relies on add_field
  // to release it.
  return add_field(object, name, jsNull::alloc());
}
jsBool* js_object_add_bool(jsObject* object, const char* name, bool value) {
  return add_field(object, name, jsBool::alloc(value));
}
jsNumber* js_object_add_number(jsObject* object, const char* name, double value) {
  return add_field(object, name, jsNumber::alloc(value));
}
jsString* js_object_add_string(jsObject* object, const char* name, const char* text) {
  return add_field(object, name, jsString::alloc(text));
}
jsArray* js_object_add_array(jsObject* object, const char* name) {
  // Checked ahead of add_field's own test so that no container is allocated just to be freed
  // again.
  if (object == nullptr || name == nullptr || *name == '\0') return nullptr;
  return add_field(object, name, new jsArray());
}
jsObject* js_object_add_object(jsObject* object, const char* name) {
  if (object == nullptr || name == nullptr || *name == '\0') return nullptr;
  return add_field(object, name, new jsObject());
}

}  // extern "C"
