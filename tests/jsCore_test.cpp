/*
 * Checks the node tree of jsCore.h through its classes, the two holders and the flat js_
 * functions. Most tests build a small tree by hand, change it and compare node addresses or
 * rendered text, so a change in the renderer's spacing shows up here too. A container owns the
 * nodes put into it; whatever a test detaches, pops or keeps outside a container it has to release
 * itself. Leaks and use after release are largely left to AddressSanitizer and LeakSanitizer, so a
 * run without them proves less. The signature test shares the global g_assert with its handler,
 * which is installed just around the destruction it watches.
 */
#include "jsCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "BasicLog.h"
#include "jsRender.h"

namespace {

std::string render_text(const jsNode* node) {
  std::string out;
  jsTools::render(out, node);
  return out;
}

// Field names of an object in their stored order.
std::vector<std::string> names_of(const jsObject& obj) {
  std::vector<std::string> names;
  for (int i = 0; i < obj.size(); ++i) names.push_back(obj.name_at(i));
  return names;
}

// ---------------------------------------------------------------- shared nodes

struct SharedNumberCase {
  // Compared exactly, so a value merely close to a constant, such as 2.0000000001, is expected to
  // get a node of its own.
  double value;
  jsNumber* (*shared)();  // NULL: a new node every time
};

TEST(JsSharedNodes, NumbersAreSharedOnlyForTheFourConstants) {
  // -0.0 and 0.0 compare equal, which is why both rows name the zero node. -2.0 shows that the
  // sign counts for the other constants.
  const SharedNumberCase cases[] = {
      {-1.0, &jsNumber::the_negative}, {0.0, &jsNumber::the_zero}, {-0.0, &jsNumber::the_zero},
      {1.0, &jsNumber::the_one},       {2.0, &jsNumber::the_two},  {3.0, nullptr},
      {0.5, nullptr},                  {-2.0, nullptr},            {2.0000000001, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Both nodes are held at the same time. Were the first released before the second is
    // allocated, the allocator could reuse the address and two separate nodes would look shared.
    jsNumber* a = jsNumber::alloc(c.value);
    jsNumber* b = jsNumber::alloc(c.value);
    if (c.shared != nullptr) {
      EXPECT_EQ(a, c.shared());
      EXPECT_EQ(a, b);
      EXPECT_TRUE(a->is_shared());
    } else {
      EXPECT_NE(a, b);
      EXPECT_FALSE(a->is_shared());
      EXPECT_EQ(a->value(), c.value);
    }
    jsNumber::release(a);
    jsNumber::release(b);
    if (c.shared != nullptr) {
      // Still intact after being released twice.
      EXPECT_TRUE(c.shared()->is_number());
      // For the -0.0 row this compares 0.0 with -0.0, which are equal in floating point, so the
      // row does not depend on the sign the node holds.
      EXPECT_EQ(c.shared()->value(), c.value);
    }
  }
}

TEST(JsSharedNodes, NullBoolAndEmptyStringAreUnique) {
  // The nodes in these comparisons are not released, because they are shared and allocating them
  // again makes nothing new. The string "x" further down is a node of its own and does need its
  // release.
  EXPECT_EQ(jsNull::alloc(), jsNull::alloc());
  EXPECT_EQ(jsBool::alloc(true), jsBool::alloc(true));
  EXPECT_EQ(jsBool::alloc(false), jsBool::alloc(false));
  EXPECT_NE(jsBool::alloc(true), jsBool::alloc(false));
  EXPECT_TRUE(jsBool::alloc(true)->value());
  EXPECT_FALSE(jsBool::alloc(false)->value());
  // The cast names the const char* overload; the std::string overload is covered two lines below.
  EXPECT_EQ(jsString::alloc(static_cast<const char*>(nullptr)), jsString::the_empty());
  EXPECT_EQ(jsString::alloc(""), jsString::the_empty());
  EXPECT_EQ(jsString::alloc(std::string()), jsString::the_empty());
  jsString* s = jsString::alloc("x");
  EXPECT_NE(s, jsString::the_empty());
  jsString::release(s);
}

TEST(JsSharedNodes, ReleasingATreeOfSharedNodesFreesOnlyTheContainers) {
  // Shared nodes sit at two levels, as array elements and as field values, so the release has to
  // spare them in both kinds of container.
  jsArray* arr = new jsArray();
  arr->append(jsNull::alloc());
  arr->append(jsBool::alloc(true));
  arr->append(jsString::the_empty());
  arr->append(jsNumber::the_two());
  // The array already owns the object that appendObject returns. Releasing arr is therefore
  // enough, and releasing obj as well would free it twice.
  jsObject* obj = arr->appendObject();
  obj->set_field("n", jsNull::alloc());
  obj->set_field("s", jsString::the_empty());
  jsNode::release(arr);
  // Using them again would trip AddressSanitizer had they been freed.
  EXPECT_TRUE(jsNull::alloc()->is_null());
  EXPECT_TRUE(jsBool::alloc(true)->value());
  EXPECT_EQ(jsString::the_empty()->value(), "");
  EXPECT_EQ(jsNumber::the_two()->value(), 2.0);
}

TEST(JsSharedNodes, ReleaseIgnoresNullPointers) {
  jsNode::release(nullptr);
  jsNumber::release(nullptr);
  jsString::release(nullptr);
  jsArray::release(nullptr);
  jsObject::release(nullptr);
  // An empty holder has to cope with nothing to release twice: in clear and again in its
  // destructor at the end of the test.
  ScopedJson empty;
  empty.clear();
  EXPECT_EQ(empty.get(), nullptr);
}

// ---------------------------------------------------------------- objects

// One step on an object that starts with the fields a=1, b=2, c=3.
struct FieldCase {
  const char* title;
  // May be empty or NULL. Both are refused as field names and leave the object as it was.
  const char* name;
  bool remove;  // set_field(name, NULL) instead of a new value
  // Compared as a sequence, so the position of a field matters as much as its presence.
  std::vector<std::string> expected_names;
  const char* expected_text;
};

// A removal fills the gap with the last field instead of moving the rest down: taking a out of a,
// b, c leaves c, b. Code that keeps field positions or loops over an object while removing has to
// allow for that. Replacing a value leaves its position alone.
TEST(JsObject, SetFieldKeepsNamesUniqueAndMovesTheLastFieldOnRemoval) {
  // The two rows with an ignored name still pass a new string. set_field takes it over even when
  // it stores nothing, so it has to release the string itself.
  const FieldCase cases[] = {
      {"replace keeps position", "b", false, {"a", "b", "c"}, R"({ "a":1, "b":"new", "c":3 })"},
      {"append new name", "d", false, {"a", "b", "c", "d"},
       R"({ "a":1, "b":2, "c":3, "d":"new" })"},
      {"remove first moves last", "a", true, {"c", "b"}, R"({ "c":3, "b":2 })"},
      {"remove middle moves last", "b", true, {"a", "c"}, R"({ "a":1, "c":3 })"},
      {"remove last", "c", true, {"a", "b"}, R"({ "a":1, "b":2 })"},
      {"remove absent", "z", true, {"a", "b", "c"}, R"({ "a":1, "b":2, "c":3 })"},
      {"empty name ignored", "", false, {"a", "b", "c"}, R"({ "a":1, "b":2, "c":3 })"},
      {"NULL name ignored", nullptr, false, {"a", "b", "c"}, R"({ "a":1, "b":2, "c":3 })"},
      {"case differs: new field", "B", false, {"a", "b", "c", "B"},
       R"({ "a":1, "b":2, "c":3, "B":"new" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScopedJson obj(new jsObject());
    obj->set_field("a", jsNumber::alloc(1));
    obj->set_field("b", jsNumber::alloc(2));
    obj->set_field("c", jsNumber::alloc(3));
    // An unreleased value would show up as a leak under AddressSanitizer.
    obj->set_field(c.name, c.remove ? nullptr : jsString::alloc("new"));
    // names_of reads the order through size and name_at; the rendered text then adds the values,
    // so a name paired with the wrong value fails too.
    EXPECT_EQ(names_of(*obj.get()), c.expected_names);
    EXPECT_EQ(render_text(obj.get()), c.expected_text);
  }
}

TEST(JsObject, SettingTheStoredValueAgainChangesNothing) {
  ScopedJson obj(new jsObject());
  // add_string returns the stored node. It still belongs to obj, so the test uses the pointer but
  // does not release it.
  jsString* value = obj->add_string("k", "v");
  obj->set_field("k", value);  // must not release the value it keeps
  ASSERT_EQ(obj->size(), 1);
  EXPECT_EQ(obj->value_at(0), value);
  // "v" is not a shared string, so if set_field had released the old value before noticing that it
  // is also the new one, this would read freed memory.
  EXPECT_EQ(value->value(), "v");
}

TEST(JsObject, AddStringAndLookups) {
  ScopedJson obj(new jsObject());
  EXPECT_EQ(obj->add_string("k", ""), jsString::the_empty());
  EXPECT_EQ(obj->add_string("n", static_cast<const char*>(nullptr)), jsString::the_empty());
  EXPECT_EQ(obj->add_string("", "x"), nullptr);
  // The std::string overload has to refuse a missing name in the same way as the const char* one
  // above.
  EXPECT_EQ(obj->add_string(nullptr, std::string("x")), nullptr);
  obj->add_string("name", std::string("value"));
  // The fields k, n and name. The two refused calls added nothing, which also fixes the index 2
  // expected for name below.
  EXPECT_EQ(obj->size(), 3);

  EXPECT_EQ(obj->cased_find("name"), 2);
  EXPECT_EQ(obj->cased_find("Name"), -1);
  EXPECT_EQ(obj->find_nocase("Name"), 2);
  EXPECT_EQ(obj->find_nocase("NAME"), 2);
  EXPECT_EQ(obj->cased_find(""), -1);
  EXPECT_EQ(obj->cased_find(nullptr), -1);
  EXPECT_EQ(obj->find_nocase(""), -1);
  EXPECT_EQ(obj->find_nocase(nullptr), -1);
  EXPECT_EQ(obj->cased_value("name")->as_string()->value(), "value");
  EXPECT_EQ(obj->cased_value("absent"), nullptr);
  // With three fields the valid indexes are 0 to 2. Beyond either end the name and value come back
  // as NULL, while name_string_at gives an empty string because it has no NULL to return.
  EXPECT_EQ(obj->name_at(3), nullptr);
  EXPECT_EQ(obj->value_at(-1), nullptr);
  EXPECT_EQ(obj->name_string_at(7), "");
}

TEST(JsObject, DetachFieldReturnsTheValueAndRemovesLikeSetField) {
  ScopedJson obj(new jsObject());
  obj->add_string("a", "1");
  obj->add_string("b", "2");
  obj->add_string("c", "3");
  // The value now belongs to the test, which releases it at the end; the object no longer knows
  // the name, so a second detach of it yields NULL.
  jsNode* detached = obj->detach_field("a");
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->as_string()->value(), "1");
  // c, the last field, has taken the place of a, just as after a removal through set_field.
  EXPECT_EQ(names_of(*obj.get()), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(obj->detach_field("a"), nullptr);
  EXPECT_EQ(obj->detach_field(""), nullptr);
  jsNode::release(detached);
}

// A large object checked against a plain model after random inserts, value
// replacements and removals: the name index must follow every move that a
// removal makes.
TEST(JsObject, LargeObjectLookupsStayConsistentThroughRemovals) {
  ScopedJson obj(new jsObject());
  // Has to mirror the object's order rules exactly, since positions are compared at the end, not
  // just names and values.
  std::vector<std::pair<std::string, int>> model;  // in the object's field order
  // The fixed seed gives the same steps on each run, because the standard defines this engine's
  // output. A failure can thus be repeated.
  std::mt19937 rng(12345);
  // A plain linear search with no index of its own, so it cannot share a mistake with the lookup
  // under test. It returns -1 for an absent name, as cased_find does.
  auto model_find = [&](const std::string& name) {
    for (size_t i = 0; i < model.size(); ++i) {
      if (model[i].first == name) return static_cast<int>(i);
    }
    return -1;
  };
  // Two of the four actions store and two remove, so about half of the 400 names are present at
  // the end. That is some 200 fields, well above the 100 demanded below, and each name is hit
  // about 15 times on the way.
  for (int step = 0; step < 6000; ++step) {
    std::string name = "f" + std::to_string(rng() % 400);
    int action = static_cast<int>(rng() % 4);
    // Looked up before the object or the model changes: the branches need the old position, and -1
    // tells them that the name was absent.
    int at = model_find(name);
    if (action == 0) {
      obj->set_field(name.c_str(), nullptr);
      if (at >= 0) {
        // The same move as in the object: the last entry fills the hole and the end is cut off. If
        // the entry is itself the last, it is assigned to itself and then dropped.
        model[static_cast<size_t>(at)] = model.back();
        model.pop_back();
      }
    } else if (action == 1) {
      jsNode* value = obj->detach_field(name.c_str());
      EXPECT_EQ(value != nullptr, at >= 0);
      // value is NULL when the name was absent, which release ignores.
      jsNode::release(value);
      if (at >= 0) {
        model[static_cast<size_t>(at)] = model.back();
        model.pop_back();
      }
    } else {
      // Adding 10 keeps the value clear of -1, 0, 1 and 2, so each store brings a node of its own
      // and not a shared one.
      obj->set_field(name.c_str(), jsNumber::alloc(step + 10));
      // A known name keeps its position and gets the new value; a new name goes to the end.
      if (at >= 0) {
        model[static_cast<size_t>(at)].second = step + 10;
      } else {
        model.emplace_back(name, step + 10);
      }
    }
  }
  // Asserted first, because the loop below reads the object at every position of the model.
  ASSERT_EQ(obj->size(), static_cast<int>(model.size()));
  ASSERT_GT(model.size(), 100u);  // large enough to be indexed
  for (size_t i = 0; i < model.size(); ++i) {
    SCOPED_TRACE(model[i].first);
    EXPECT_STREQ(obj->name_at(static_cast<int>(i)), model[i].first.c_str());
    EXPECT_EQ(obj->cased_find(model[i].first.c_str()), static_cast<int>(i));
    EXPECT_EQ(obj->value_at(static_cast<int>(i))->as_number()->value(), model[i].second);
  }
  // Goes through the whole range of names, including the absent ones. An index entry left behind
  // by a removal would give a position here where the model says -1.
  for (int k = 0; k < 400; ++k) {
    std::string name = "f" + std::to_string(k);
    EXPECT_EQ(obj->cased_find(name.c_str()), model_find(name)) << name;
  }
}

// ---------------------------------------------------------------- arrays

jsArray* numbers(std::initializer_list<double> values) {
  jsArray* arr = new jsArray();
  for (double v : values) arr->append(jsNumber::alloc(v));
  return arr;
}

struct StoreCase {
  // The array under test has three elements, so 0 to 2 replace, 3 appends, and 4 and -1 are
  // refused.
  int index;
  const char* expected;
};

TEST(JsArray, StoreReplacesAppendsOrReleases) {
  const StoreCase cases[] = {
      {0, "[ 9, 2, 3 ]"}, {2, "[ 1, 2, 9 ]"},       {3, "[ 1, 2, 3, 9 ]"},
      {4, "[ 1, 2, 3 ]"}, {-1, "[ 1, 2, 3 ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // Built anew for each row, so that one store cannot influence the next.
    jsArray* arr = numbers({1, 2, 3});
    arr->store(c.index, jsNumber::alloc(9));  // a rejected node is released (no leak)
    EXPECT_EQ(render_text(arr), c.expected);
    jsNode::release(arr);
  }
}

TEST(JsArray, StoreNullStandsForTheSharedNullAndStoringInPlaceKeepsTheNode) {
  jsArray* arr = numbers({1, 5});
  arr->store(0, nullptr);
  arr->append(nullptr);
  // Comparing addresses shows that the shared null node itself is stored. Readers of an array can
  // thus tell a stored null from the NULL that at returns beyond the end.
  EXPECT_EQ(arr->at(0), jsNull::alloc());
  EXPECT_EQ(arr->at(2), jsNull::alloc());
  jsNode* five = arr->at(1);
  // 5 is not a shared constant, so a store that released the old element first would free the node
  // it is about to keep.
  arr->store(1, five);
  EXPECT_EQ(five->as_number()->value(), 5.0);
  EXPECT_EQ(render_text(arr), "[ null, 5, null ]");
  jsNode::release(arr);
}

TEST(JsArray, DetachAndPopHandOwnershipBack) {
  jsArray* arr = numbers({1, 2, 3});
  // Unlike a removal from an object, this closes the gap by moving the rest down, so 1, 2, 3
  // becomes 2, 3 with the order kept.
  jsNode* first = arr->detach(0);
  // The detached node is the shared one, so it needs no release, unlike the 3 popped below.
  EXPECT_EQ(first, jsNumber::the_one());
  EXPECT_EQ(render_text(arr), "[ 2, 3 ]");
  // Two elements are left, so 2 is the first index past the end.
  EXPECT_EQ(arr->detach(2), nullptr);
  EXPECT_EQ(arr->detach(-1), nullptr);
  jsNode* last = arr->pop();
  EXPECT_EQ(last->as_number()->value(), 3.0);
  jsNode::release(last);
  EXPECT_EQ(render_text(arr), "[ 2 ]");
  jsNode::release(arr->pop());
  // The array is empty by now; pop and at answer NULL instead of handing out a null node.
  EXPECT_EQ(arr->pop(), nullptr);
  EXPECT_EQ(arr->at(0), nullptr);
  jsNode::release(arr);
}

TEST(JsArray, AppendHelpers) {
  jsArray* arr = new jsArray();
  jsObject* obj = arr->appendObject();
  obj->add_string("k", "v");
  EXPECT_EQ(arr->appendString(static_cast<const char*>(nullptr)), jsString::the_empty());
  EXPECT_EQ(arr->appendString(std::string("")), jsString::the_empty());
  arr->appendString("x");
  EXPECT_EQ(render_text(arr), R"([ { "k":"v" }, "", "", "x" ])");
  // Releases the elements, among them the object behind obj, which must not be used from here on.
  // The array itself remains and is released separately.
  arr->clear();
  EXPECT_TRUE(arr->empty());
  jsNode::release(arr);
}

// ---------------------------------------------------------------- clone

TEST(JsClone, CopiesDeeplyKeepingOrderAndSharedNodes) {
  jsObject* src = new jsObject();
  src->set_field("b", jsNumber::alloc(2));
  // 7.5 has no shared node, so the clone must make a new one, whereas the 2 in b is the same
  // shared node in both trees.
  src->set_field("a", jsNumber::alloc(7.5));
  jsArray* list = new jsArray();
  list->append(jsNull::alloc());
  list->append(jsBool::alloc(false));
  list->appendString("text");
  list->appendObject()->add_string("in", "");
  // From here on list belongs to src. The pointer stays usable for the comparisons below until src
  // is released.
  src->set_field("list", list);

  jsNode* copy = jsTools::clone(*src);
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(copy->is_object());
  EXPECT_NE(copy, src);
  EXPECT_EQ(render_text(copy), render_text(src));
  const jsObject* c = copy->as_object();
  EXPECT_EQ(names_of(*c), (std::vector<std::string>{"b", "a", "list"}));
  EXPECT_EQ(c->value_at(0), jsNumber::the_two());
  EXPECT_NE(c->value_at(1), src->value_at(1));
  EXPECT_NE(c->value_at(2), src->value_at(2));
  EXPECT_EQ(c->value_at(2)->as_array()->at(0), jsNull::alloc());
  // Index 2 holds "text", a string that is not shared, so both trees need their own node for it.
  EXPECT_NE(c->value_at(2)->as_array()->at(2), list->at(2));

  jsNode::release(src);  // the copy must not share anything freed here
  // Rendering reads the whole copy after its source is gone, so a node wrongly shared between them
  // would be read after it was freed.
  EXPECT_EQ(render_text(copy),
            R"({ "b":2, "a":7.500000, "list":[ null, false, "text", { "in":"" } ] })");
  jsNode::release(copy);
}

TEST(JsClone, ScalarsCloneToSharedOrNewNodes) {
  EXPECT_EQ(jsTools::clone(*jsNull::alloc()), jsNull::alloc());
  EXPECT_EQ(jsTools::clone(*jsBool::alloc(true)), jsBool::alloc(true));
  EXPECT_EQ(jsTools::clone(*jsNumber::the_negative()), jsNumber::the_negative());
  EXPECT_EQ(jsTools::clone(*jsString::the_empty()), jsString::the_empty());
  // The length is given because a constructor from a C string would stop at the NUL and leave "a".
  // The clone has to keep the three bytes.
  jsString* s = jsString::alloc(std::string("a\0b", 3));
  jsNode* c = jsTools::clone(*s);
  EXPECT_NE(c, s);
  EXPECT_EQ(c->as_string()->value(), std::string("a\0b", 3));
  jsNode::release(c);
  jsNode::release(s);
}

// ---------------------------------------------------------------- deep trees

// Trees far deeper than any recursion could survive: release, clone and
// render must walk them without using the machine stack per level.
TEST(JsDeepTrees, ReleaseCloneAndRenderDoNotRecursePerLevel) {
  const int depth = 200000;
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    jsNode* root = objects ? static_cast<jsNode*>(new jsObject()) : new jsArray();
    // Points at the innermost container. Each child belongs to the tree as soon as it is attached,
    // so releasing root later covers the whole chain.
    jsNode* inner = root;
    for (int i = 0; i < depth; ++i) {
      jsNode* child = objects ? static_cast<jsNode*>(new jsObject()) : new jsArray();
      if (objects) {
        inner->as_object()->set_field("k", child);
      } else {
        inner->as_array()->append(child);
      }
      inner = child;
    }
    jsNode* copy = jsTools::clone(*root);
    ASSERT_NE(copy, nullptr);
    std::string a = render_text(root);
    std::string b = render_text(copy);
    EXPECT_EQ(a, b);
    // An outer array adds "[ " and " ]", 4 characters, and an outer object adds the 6 of { "k":
    // and the 2 of its end, 8 in all. The innermost empty container takes 3. One array in another
    // gives 1 * 4 + 3 = 7 characters.
    EXPECT_EQ(a.size(), objects ? static_cast<size_t>(depth) * 8 + 3 : static_cast<size_t>(depth) * 4 + 3);
    jsNode::release(root);
    jsNode::release(copy);
  }
}

// ---------------------------------------------------------------- holders

struct Counted {
  explicit Counted(int& deleted) : m_deleted(deleted) {}
  virtual ~Counted() { ++m_deleted; }
  // Refers to the test's own counter, which can still be read after the object is gone and
  // therefore has to outlive it.
  int& m_deleted;
};

TEST(JsHolders, ScopedPtrTakeClearDetach) {
  int deleted = 0;
  {
    ScopedPtr<Counted> holder(new Counted(deleted));
    Counted* second = new Counted(deleted);
    holder.take(second);
    EXPECT_EQ(deleted, 1);
    holder.take(second);  // the held pointer again: nothing released
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(holder.get(), second);
    // Until the next take the test owns this object; the holder has let go of it without deleting
    // it, so the count stays at 1.
    Counted* out = holder.detach();
    EXPECT_EQ(holder.get(), nullptr);
    EXPECT_EQ(deleted, 1);
    holder.take(out);
    holder.clear();
    EXPECT_EQ(deleted, 2);
    // Still held when the block ends, so the holder's destructor has to raise the count from 2 to
    // 3.
    holder.take(new Counted(deleted));
  }
  EXPECT_EQ(deleted, 3);  // the destructor released the last one
}

TEST(JsHolders, ScopedJsonReleasesTheWholeTree) {
  ScopedJson holder(new jsObject());
  jsObject* first = holder.get();
  first->set_field("list", new jsArray());
  first->cased_value("list")->as_array()->appendObject()->add_string("x", "y");
  holder.take(first);  // same object: kept
  EXPECT_EQ(holder.get(), first);
  // Reads through the old pointer, which would touch freed memory if taking the same object had
  // released it.
  EXPECT_EQ(first->size(), 1);
  holder.take(new jsObject());  // the first tree is released (LeakSanitizer checks)
  EXPECT_NE(holder.get(), nullptr);
  // Detaching leaves the holder empty, so its destructor does nothing and the release below is the
  // only one.
  jsObject* kept = holder.detach();
  EXPECT_EQ(holder.get(), nullptr);
  jsNode::release(kept);
}

// ---------------------------------------------------------------- signature check

struct AssertRecord {
  int calls = 0;
  std::string file;
  int line = 0;
  std::string text;
};
// Global because the handler is a plain function that cannot carry a test's state. Assign a fresh
// record before each use, or counts from earlier cases add up.
AssertRecord g_assert;

void record_assert(const char* file, int line, const char* text) {
  ++g_assert.calls;
  // Assigning a NULL C string to a std::string is undefined, so a missing file or text is recorded
  // as empty.
  g_assert.file = file != nullptr ? file : "";
  g_assert.line = line;
  g_assert.text = text != nullptr ? text : "";
}

// A node whose type number is not 1 to 6 (0 is what a destroyed node
// carries) is reported when it is destroyed; a sound node is not. Each node
// here is destroyed exactly once.
class SignatureProbe : public jsNode {
 public:
  // Passes the number on unchecked, so a test can build nodes with numbers that no real node type
  // has.
  explicit SignatureProbe(int32_t type) : jsNode(type) {}
  ~SignatureProbe() = default;
};

TEST(JsSignature, DestroyingANodeWithABadSignatureIsReported) {
  struct Case {
    int32_t type;
    // 0 and 7 lie just outside the valid range at either end, and -1 tests a negative number.
    int reports;
  } cases[] = {{0, 1}, {-1, 1}, {7, 1}, {JSTYPE_NULL, 0}, {JSTYPE_ARRAY, 0}, {JSTYPE_OBJECT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    g_assert = AssertRecord();
    setAssertFailure(&record_assert);
    { SignatureProbe probe(c.type); }
    // The probe's block has already ended, so its destructor ran with the handler in place. Taking
    // the handler out before the checks keeps later tests from writing into g_assert.
    setAssertFailure(nullptr);
    EXPECT_EQ(g_assert.calls, c.reports);
    if (c.reports > 0) {
      EXPECT_EQ(g_assert.file, "jsCore");
      // Label, number and text are compared literally, so a change to the report in the destructor
      // has to be made here as well.
      EXPECT_EQ(g_assert.line, 41);
      EXPECT_EQ(g_assert.text, "jsNode object signature");
    }
  }
  // A real node released once is not reported either.
  g_assert = AssertRecord();
  setAssertFailure(&record_assert);
  jsNode::release(new jsArray());
  setAssertFailure(nullptr);
  EXPECT_EQ(g_assert.calls, 0);
}

// ---------------------------------------------------------------- flat C interface

TEST(JsFlatInterface, TestsAndCastsMatchTheTypeOnly) {
  // The order has to match that of the tests array below: test n accepts node n and refuses the
  // other five, so the answers are true on the diagonal and false elsewhere.
  jsNode* nodes[] = {js_base_null(js_alloc_null()),       js_base_bool(js_alloc_bool(true)),
                     js_base_number(js_alloc_number(4.5)), js_base_string(js_alloc_string("s")),
                     js_base_array(js_alloc_array()),     js_base_object(js_alloc_object())};
  bool (*tests[])(const jsNode*) = {js_is_null,   js_is_bool,  js_is_number,
                                    js_is_string, js_is_array, js_is_object};
  for (int n = 0; n < 6; ++n) {
    for (int t = 0; t < 6; ++t) {
      EXPECT_EQ(tests[t](nodes[n]), n == t) << "node " << n << " test " << t;
      EXPECT_FALSE(tests[t](nullptr));
    }
    // A cast to the wrong type gives NULL, not a pointer to a node of another kind.
    EXPECT_EQ(js_cast_null(nodes[n]) != nullptr, n == 0);
    EXPECT_EQ(js_cast_bool(nodes[n]) != nullptr, n == 1);
    EXPECT_EQ(js_cast_number(nodes[n]) != nullptr, n == 2);
    EXPECT_EQ(js_cast_string(nodes[n]) != nullptr, n == 3);
    EXPECT_EQ(js_cast_array(nodes[n]) != nullptr, n == 4);
    EXPECT_EQ(js_cast_object(nodes[n]) != nullptr, n == 5);
  }
  EXPECT_TRUE(js_bool_value(js_cast_bool(nodes[1])));
  EXPECT_EQ(js_number_value(js_cast_number(nodes[2])), 4.5);
  EXPECT_STREQ(js_string_value(js_cast_string(nodes[3])), "s");
  EXPECT_EQ(js_string_length(js_cast_string(nodes[3])), 1);
  EXPECT_EQ(js_alloc_string(""), jsString::the_empty());
  EXPECT_EQ(js_alloc_number(-1), jsNumber::the_negative());
  for (jsNode* n : nodes) js_release_node(n);
}

TEST(JsFlatInterface, NullArgumentsAreHarmless) {
  EXPECT_FALSE(js_bool_value(nullptr));
  EXPECT_EQ(js_number_value(nullptr), 0.0);
  EXPECT_STREQ(js_string_value(nullptr), "");
  EXPECT_EQ(js_string_length(nullptr), 0);
  EXPECT_EQ(js_array_size(nullptr), 0);
  EXPECT_TRUE(js_array_isEmpty(nullptr));
  EXPECT_EQ(js_array_fetch(nullptr, 0), nullptr);
  EXPECT_EQ(js_array_pop(nullptr), nullptr);
  EXPECT_EQ(js_array_append_object(nullptr), nullptr);
  // The flat functions take over the node even when there is no container to put it in, so the
  // caller must not release it afterwards. 12.5 is not shared, so a leak would be noticed.
  js_array_append(nullptr, js_alloc_number(12.5));      // released, not leaked
  js_array_store(nullptr, 0, js_alloc_string("lost"));  // released, not leaked
  js_object_setfield(nullptr, "k", js_alloc_object());  // released, not leaked
  EXPECT_EQ(js_object_size(nullptr), 0);
  EXPECT_EQ(js_object_fieldname(nullptr, 0), nullptr);
  EXPECT_EQ(js_object_cased_find(nullptr, "k"), -1);
  EXPECT_EQ(js_object_add_object(nullptr, "k"), nullptr);
  js_release_object(nullptr);
  js_release_array(nullptr);
  js_release_string(nullptr);
  js_release_number(nullptr);
}

TEST(JsFlatInterface, ArrayFunctions) {
  jsArray* arr = js_alloc_array();
  EXPECT_TRUE(js_array_isEmpty(arr));
  EXPECT_EQ(js_array_append_null(arr), jsNull::alloc());
  EXPECT_EQ(js_array_append_bool(arr, true), jsBool::alloc(true));
  js_array_append_number(arr, 42);
  js_array_append_string(arr, "s");
  js_array_append_array(arr);
  js_array_append_object(arr);
  // NULL is stored as the shared null node, which makes it the seventh element.
  js_array_append(arr, nullptr);
  EXPECT_EQ(js_array_size(arr), 7);
  EXPECT_TRUE(js_array_bounds(arr, 6));
  EXPECT_FALSE(js_array_bounds(arr, 7));
  EXPECT_FALSE(js_array_bounds(arr, -1));
  EXPECT_EQ(render_text(arr), R"([ null, true, 42, "s", [ ], { }, null ])");
  // Removing the 42 moves the later elements down, leaving six. The store then puts a 7 in place
  // of the leading null.
  js_array_remove(arr, 2);
  js_array_store(arr, 0, js_alloc_number(7));
  EXPECT_EQ(render_text(arr), R"([ 7, true, "s", [ ], { }, null ])");
  // pop hands the last element to the caller, hence the release. Here it is the shared null, which
  // survives that.
  js_release_node(js_array_pop(arr));
  EXPECT_EQ(js_array_size(arr), 5);
  js_array_clear(arr);
  EXPECT_TRUE(js_array_isEmpty(arr));
  js_release_array(arr);
}

TEST(JsFlatInterface, ObjectFunctions) {
  jsObject* obj = js_alloc_object();
  EXPECT_EQ(js_object_add_null(obj, "n"), jsNull::alloc());
  EXPECT_EQ(js_object_add_bool(obj, "b", false), jsBool::alloc(false));
  EXPECT_EQ(js_object_add_number(obj, "x", 1), jsNumber::the_one());
  ASSERT_NE(js_object_add_string(obj, "s", "text"), nullptr);
  ASSERT_NE(js_object_add_array(obj, "a"), nullptr);
  ASSERT_NE(js_object_add_object(obj, "o"), nullptr);
  EXPECT_EQ(js_object_add_string(obj, "", "text"), nullptr);
  EXPECT_EQ(js_object_add_array(obj, nullptr), nullptr);
  EXPECT_EQ(js_object_add_number(obj, "", 99.5), nullptr);
  // The three calls with an empty or NULL name returned NULL and added nothing, so six fields
  // remain.
  EXPECT_EQ(js_object_size(obj), 6);
  EXPECT_STREQ(js_object_fieldname(obj, 3), "s");
  EXPECT_STREQ(js_string_value(js_cast_string(js_object_fieldvalue(obj, 3))), "text");
  EXPECT_EQ(js_object_fieldname(obj, 6), nullptr);
  EXPECT_EQ(js_object_fieldvalue(obj, -1), nullptr);
  EXPECT_EQ(js_object_cased_find(obj, "S"), -1);
  EXPECT_EQ(js_object_find_nocase(obj, "S"), 3);
  js_object_setfield(obj, "n", nullptr);  // removal: "o" moves to the front
  EXPECT_EQ(render_text(obj), R"({ "o":{ }, "b":false, "x":1, "s":"text", "a":[ ] })");
  // The removal left five fields, so 4 is the last valid index and 5 the first invalid one.
  EXPECT_TRUE(js_object_bounds(obj, 4));
  EXPECT_FALSE(js_object_bounds(obj, 5));
  js_object_clear(obj);
  EXPECT_TRUE(js_object_isEmpty(obj));
  js_release_object(obj);
}

}  // namespace
