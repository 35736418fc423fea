// The in-memory JSON document model: the tagged node family rooted at jsNode,
// the shared constant nodes, the owning holders ScopedRelease / ScopedPtr /
// ScopedJson, deep copies (jsTools::clone) and the flat C interface (js_*).
//
// Ownership: a node reachable from an array or an object belongs to it. The
// holder of a root that nothing owns frees it with jsNode::release(). Every
// operation that takes a node pointer takes ownership of it, whatever its
// outcome, unless its comment says otherwise; an operation that detaches a node
// hands ownership back to the caller.
//
// Shared constant nodes (null, true, false, the numbers -1, 0, 1, 2 and the
// empty string) are made on first use, safely against concurrent first use,
// and are never freed: release() leaves them alone, and they stay valid until
// the process ends. They are immutable, so any thread may use them.
//
// A node tree belongs to one thread at a time; nothing here locks. Releasing,
// cloning and rendering walk trees with an explicit stack, so a deep tree cannot
// exhaust the machine stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class jsNull;
class jsBool;
class jsNumber;
class jsString;
class jsArray;
class jsObject;

// Type numbers, the first field of every node. A destroyed node has 0.
enum jsType : int32_t {
  JSTYPE_NULL = 1,
  JSTYPE_BOOL = 2,
  JSTYPE_NUMBER = 3,
  JSTYPE_STRING = 4,
  JSTYPE_ARRAY = 5,
  JSTYPE_OBJECT = 6,
};

// A tagged JSON node without virtual operations. Typed views are taken only
// after the type number has been tested: the as_*() helpers return NULL for a
// node of another type.
class jsNode {
 public:
  int32_t type() const { return m_type; }
  // True for the type numbers 1 to 6.
  bool valid() const { return m_type >= JSTYPE_NULL && m_type <= JSTYPE_OBJECT; }

  bool is_null() const { return m_type == JSTYPE_NULL; }
  bool is_bool() const { return m_type == JSTYPE_BOOL; }
  bool is_number() const { return m_type == JSTYPE_NUMBER; }
  bool is_string() const { return m_type == JSTYPE_STRING; }
  bool is_array() const { return m_type == JSTYPE_ARRAY; }
  bool is_object() const { return m_type == JSTYPE_OBJECT; }

  const jsNull* as_null() const;
  const jsBool* as_bool() const;
  const jsNumber* as_number() const;
  const jsString* as_string() const;
  const jsArray* as_array() const;
  jsArray* as_array();
  const jsObject* as_object() const;
  jsObject* as_object();

  // Frees a node tree. NULL, null, bool, the shared numbers, the shared empty
  // string and any node whose type number lies outside 1 to 6 are not freed.
  static void release(jsNode* node);

  jsNode(const jsNode&) = delete;
  jsNode& operator=(const jsNode&) = delete;

 protected:
  explicit jsNode(int32_t type) : m_type(type) {}
  // Checks the signature (type 1 to 6) and reports "jsNode object signature"
  // through the assertion hook otherwise, then sets the type number to 0 so a
  // second destruction is reported too.
  ~jsNode();

 private:
  int32_t m_type;
};

// The null node; there is only one.
class jsNull : public jsNode {
 public:
  // The shared null.
  static jsNull* alloc();
  // Does nothing: the null is shared.
  static void release(jsNull*) {}

 private:
  jsNull() : jsNode(JSTYPE_NULL) {}
  ~jsNull() = default;
};

// The two bool nodes; there are only these two.
class jsBool : public jsNode {
 public:
  // The shared true or false.
  static jsBool* alloc(bool value);
  // Does nothing: both bools are shared.
  static void release(jsBool*) {}

  bool value() const { return m_value != 0; }

 private:
  explicit jsBool(bool value) : jsNode(JSTYPE_BOOL), m_value(value ? 1 : 0) {}
  ~jsBool() = default;

  uint8_t m_value;
};

// A number node (64-bit floating point). Immutable.
class jsNumber : public jsNode {
 public:
  // The shared node when x equals -1, 0, 1 or 2 (so -0 gives the shared 0),
  // else a new node.
  static jsNumber* alloc(double x);
  static jsNumber* the_negative();  // -1
  static jsNumber* the_zero();      // 0
  static jsNumber* the_one();       // 1
  static jsNumber* the_two();       // 2
  // Frees a number unless it is one of the four shared ones; NULL is ignored.
  static void release(jsNumber* node);
  // True for the four shared numbers.
  bool is_shared() const;

  double value() const { return m_value; }

 private:
  friend class jsNode;
  explicit jsNumber(double x) : jsNode(JSTYPE_NUMBER), m_value(x) {}
  ~jsNumber() = default;

  double m_value;
};

// A string node. The text may hold NUL bytes (its length counts). Immutable.
class jsString : public jsNode {
 public:
  // The shared empty string.
  static jsString* the_empty();
  // A new node holding the text; the shared empty string for NULL or "".
  static jsString* alloc(const char* text);
  static jsString* alloc(const std::string& text);
  static jsString* alloc(const char* text, size_t length);
  // Frees a string unless it is the shared empty one; NULL is ignored.
  static void release(jsString* node);
  bool is_shared() const;

  const std::string& value() const { return m_value; }
  const char* c_str() const { return m_value.c_str(); }
  int length() const { return static_cast<int>(m_value.size()); }

 private:
  friend class jsNode;
  explicit jsString(std::string text) : jsNode(JSTYPE_STRING), m_value(std::move(text)) {}
  ~jsString() = default;

  std::string m_value;
};

// An array: a list of child nodes that it owns. Never holds NULL: a missing
// node stands for the shared null.
class jsArray : public jsNode {
 public:
  jsArray() : jsNode(JSTYPE_ARRAY) {}
  // Releases every element.
  ~jsArray();

  // A new empty array.
  static jsArray* alloc() { return new jsArray(); }
  // As jsNode::release; NULL is ignored.
  static void release(jsArray* node) { jsNode::release(node); }

  int size() const { return static_cast<int>(m_items.size()); }
  bool empty() const { return m_items.empty(); }
  // True for an index from 0 to size-1.
  bool bounds(int index) const { return index >= 0 && index < size(); }
  // The element at index, or NULL outside the array. Stays owned by the array.
  jsNode* at(int index) const { return bounds(index) ? m_items[static_cast<size_t>(index)] : nullptr; }

  // Appends a node (NULL appends the shared null).
  void append(jsNode* node);
  // index 0..size-1 replaces that element and releases the old one (storing
  // the node already there changes nothing); index == size appends; any other
  // index releases node and leaves the array unchanged. NULL is the shared null.
  void store(int index, jsNode* node);
  // Takes the element out (later elements move down) and returns it; NULL
  // outside the array.
  jsNode* detach(int index);
  // Takes the last element out and returns it; NULL for an empty array.
  jsNode* pop();
  // Releases every element and empties the array.
  void clear();

  // Appends a new empty object / a new string node (the shared empty string
  // for NULL or "") and returns it; the array owns it.
  jsObject* appendObject();
  jsString* appendString(const char* text);
  jsString* appendString(const std::string& text);

 private:
  friend class jsNode;
  std::vector<jsNode*> m_items;
};

// An object: two parallel lists of equal length, the field names (heap strings)
// and the field values (nodes), both owned. Names are unique, never NULL or
// empty, and hold no NUL byte. Field order is insertion order, except that
// removing a field moves the last field into its place.
//
// Large objects keep a hash index of their names, built on the first insert or
// lookup through a mutating member once the object holds enough fields, so
// that building or parsing an object is not quadratic in its size.
class jsObject : public jsNode {
 public:
  jsObject() : jsNode(JSTYPE_OBJECT) {}
  // Frees every name and releases every value.
  ~jsObject();

  // A new empty object.
  static jsObject* alloc() { return new jsObject(); }
  // As jsNode::release; NULL is ignored.
  static void release(jsObject* node) { jsNode::release(node); }

  int size() const { return static_cast<int>(m_values.size()); }
  bool empty() const { return m_values.empty(); }
  // True for an index from 0 to size-1.
  bool bounds(int index) const { return index >= 0 && index < size(); }
  // The name text at index, or NULL outside the object.
  const char* name_at(int index) const {
    return bounds(index) ? m_names[static_cast<size_t>(index)]->c_str() : nullptr;
  }
  // The name at index, or an empty string outside the object.
  const std::string& name_string_at(int index) const;
  // The value at index, or NULL outside the object. Stays owned by the object.
  jsNode* value_at(int index) const {
    return bounds(index) ? m_values[static_cast<size_t>(index)] : nullptr;
  }

  // NULL or empty name: value is released, nothing else happens.
  // value not NULL: appends the field, or replaces the value of the field of
  //   that name in its place (the old value is released; setting the value
  //   already stored changes nothing).
  // value NULL: removes the field of that name, if any; the last field moves
  //   into its place.
  void set_field(const char* name, jsNode* value);
  void set_field(const std::string& name, jsNode* value) { set_field(name.c_str(), value); }
  // Index of the field whose name equals name exactly (strcmp), or -1; -1 for
  // a NULL or empty name.
  int cased_find(const char* name) const;
  // The same with ASCII case folding (the first such field), or -1.
  int find_nocase(const char* name) const;
  // The value of the field named exactly name, or NULL. Stays owned by the object.
  jsNode* cased_value(const char* name) const;
  // Removes the field as set_field(name, NULL) does and returns its value to
  // the caller; NULL when there is no such field.
  jsNode* detach_field(const char* name);
  // Sets a string node of text (shared empty string for NULL or "") and
  // returns it; NULL, with the node released, when name is NULL or empty.
  jsString* add_string(const char* name, const char* text);
  jsString* add_string(const char* name, const std::string& text);
  // Frees every name, releases every value and empties the object.
  void clear();

 private:
  friend class jsNode;
  using NameIndex = std::unordered_map<std::string_view, int>;

  int find_slot(const char* name);
  void remove_slot(int index, bool release_value, jsNode** detached);

  std::vector<std::string*> m_names;
  std::vector<jsNode*> m_values;
  std::unique_ptr<NameIndex> m_index;
};

namespace jsTools {
// A deep copy: shared nodes stay shared, other numbers and strings are new,
// arrays and objects are rebuilt in order (an array element whose copy is
// missing becomes the shared null). NULL for a type number outside 1 to 6.
jsNode* clone(const jsNode& node);
}  // namespace jsTools

// Holds one pointer to T (initially NULL) and frees it through release().
// Not copyable. Each holder's destructor releases what it holds.
template <typename T>
class ScopedRelease {
 public:
  // Frees one T.
  virtual void release(T* p) = 0;
  virtual ~ScopedRelease() = default;

  ScopedRelease() = default;
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;

  // Releases the held pointer (if any) and holds p; taking the held pointer
  // again changes nothing.
  void take(T* p) {
    if (p == m_ptr) return;
    T* old = m_ptr;
    m_ptr = p;
    if (old != nullptr) release(old);
  }
  // Releases the held pointer (if any); the holder becomes empty.
  void clear() {
    T* old = m_ptr;
    m_ptr = nullptr;
    if (old != nullptr) release(old);
  }
  // The held pointer, still owned by the holder.
  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  // Returns the held pointer and empties the holder without releasing it.
  T* detach() {
    T* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }

 protected:
  T* m_ptr = nullptr;
};

// Owns one heap object and deletes it (through its virtual destructor, if any).
template <typename T>
class ScopedPtr : public ScopedRelease<T> {
 public:
  ScopedPtr() = default;
  explicit ScopedPtr(T* p) { this->m_ptr = p; }
  ~ScopedPtr() override { this->clear(); }
  void release(T* p) override { delete p; }
};

// Owns one JSON object tree and releases it.
class ScopedJson : public ScopedRelease<jsObject> {
 public:
  ScopedJson() = default;
  explicit ScopedJson(jsObject* p) { m_ptr = p; }
  ~ScopedJson() override { clear(); }
  void release(jsObject* p) override { jsNode::release(p); }
};

// ---- flat C interface ----
// Nodes are those above; every function accepts NULL where a node is expected
// and then does nothing (or answers false / 0 / NULL / ""). A function that
// takes a node takes ownership of it, even when its container is NULL.
extern "C" {
// base: the typed node seen as a plain node.
jsNode* js_base_null(jsNull* node);
jsNode* js_base_bool(jsBool* node);
jsNode* js_base_number(jsNumber* node);
jsNode* js_base_string(jsString* node);
jsNode* js_base_array(jsArray* node);
jsNode* js_base_object(jsObject* node);

// test: true when the node is not NULL and has that type.
bool js_is_null(const jsNode* node);
bool js_is_bool(const jsNode* node);
bool js_is_number(const jsNode* node);
bool js_is_string(const jsNode* node);
bool js_is_array(const jsNode* node);
bool js_is_object(const jsNode* node);

// cast: the node when it has that type, else NULL.
jsNull* js_cast_null(jsNode* node);
jsBool* js_cast_bool(jsNode* node);
jsNumber* js_cast_number(jsNode* node);
jsString* js_cast_string(jsNode* node);
jsArray* js_cast_array(jsNode* node);
jsObject* js_cast_object(jsNode* node);

// make: shared nodes where they exist; a NULL or empty text gives the shared
// empty string.
jsNull* js_alloc_null(void);
jsBool* js_alloc_bool(bool value);
jsNumber* js_alloc_number(double value);
jsString* js_alloc_string(const char* text);
jsArray* js_alloc_array(void);
jsObject* js_alloc_object(void);

// release: as jsNode::release; NULL is ignored.
void js_release_node(jsNode* node);
void js_release_null(jsNull* node);
void js_release_bool(jsBool* node);
void js_release_number(jsNumber* node);
void js_release_string(jsString* node);
void js_release_array(jsArray* node);
void js_release_object(jsObject* node);

// values: false, 0, "" and 0 for NULL.
bool js_bool_value(const jsBool* node);
double js_number_value(const jsNumber* node);
const char* js_string_value(const jsString* node);
int js_string_length(const jsString* node);

// array
void js_array_clear(jsArray* array);
int js_array_size(const jsArray* array);
bool js_array_isEmpty(const jsArray* array);
bool js_array_bounds(const jsArray* array, int index);
// The element, or NULL outside the array.
jsNode* js_array_fetch(const jsArray* array, int index);
void js_array_store(jsArray* array, int index, jsNode* node);
// NULL appends the shared null.
void js_array_append(jsArray* array, jsNode* node);
// Detaches and releases the element at index.
void js_array_remove(jsArray* array, int index);
jsNode* js_array_pop(jsArray* array);

// array append: append a node of that kind and return it (NULL without array).
jsNull* js_array_append_null(jsArray* array);
jsBool* js_array_append_bool(jsArray* array, bool value);
jsNumber* js_array_append_number(jsArray* array, double value);
jsString* js_array_append_string(jsArray* array, const char* text);
jsArray* js_array_append_array(jsArray* array);
jsObject* js_array_append_object(jsArray* array);

// object
void js_object_clear(jsObject* object);
int js_object_size(const jsObject* object);
bool js_object_isEmpty(const jsObject* object);
bool js_object_bounds(const jsObject* object, int index);
// The name text / value at index, NULL outside the object.
const char* js_object_fieldname(const jsObject* object, int index);
jsNode* js_object_fieldvalue(const jsObject* object, int index);
void js_object_setfield(jsObject* object, const char* name, jsNode* value);
// Index of the field, or -1.
int js_object_cased_find(const jsObject* object, const char* name);
int js_object_find_nocase(const jsObject* object, const char* name);

// object add: set a field to a new node of that kind and return the node;
// NULL when the name is NULL or empty.
jsNull* js_object_add_null(jsObject* object, const char* name);
jsBool* js_object_add_bool(jsObject* object, const char* name, bool value);
jsNumber* js_object_add_number(jsObject* object, const char* name, double value);
jsString* js_object_add_string(jsObject* object, const char* name, const char* text);
jsArray* js_object_add_array(jsObject* object, const char* name);
jsObject* js_object_add_object(jsObject* object, const char* name);
}
