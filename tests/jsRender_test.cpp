/*
 * Pins down the exact text that jsTools produces for JSON nodes: spacing, escapes, number forms,
 * replacement of invalid bytes and what stands in for an invalid node. The tests build nodes,
 * render them by appending to a string and compare the result, so a changed blank fails as surely
 * as a changed value. Nodes put into a container are released through its root, which therefore
 * has to come after the last use of any child. Tables of cases cover the containers, numbers and
 * strings; separate tests cover buffer size, nesting depth, render_vector and the process locale.
 */
#include "jsRender.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>

#include "BasicLog.h"
#include "jsCore.h"
#include "jsParse.h"
#include "support/TestFiles.h"

namespace {

std::string render_text(const jsNode* node) {
  std::string out;
  jsTools::render(out, node);
  return out;
}

// Takes a std::string, not a C string, so that text with a NUL inside keeps its full length on the
// way into the node. The result includes the surrounding quotes.
std::string render_string_of(const std::string& text) {
  jsString* node = jsString::alloc(text);
  std::string out = render_text(node);
  jsNode::release(node);
  return out;
}

// ---------------------------------------------------------------- containers

struct FormCase {
  const char* title;
  // A builder instead of a ready node: each tree is made inside the loop, under its own trace, and
  // released there before the next one is built.
  std::function<jsNode*()> build;
  const char* expected;
};

TEST(JsRender, ContainerForms) {
  const FormCase cases[] = {
      {"empty object", [] { return new jsObject(); }, "{ }"},
      {"empty array", [] { return new jsArray(); }, "[ ]"},
      {"object fields in stored order, no blank after the colon",
       [] {
         jsObject* o = new jsObject();
         o->set_field("a", jsNumber::alloc(1));
         o->add_string("b", "x");
         return o;
       },
       R"({ "a":1, "b":"x" })"},
      {"array of numbers",
       [] {
         jsArray* a = new jsArray();
         a->append(jsNumber::alloc(1));
         a->append(jsNumber::alloc(2));
         return a;
       },
       "[ 1, 2 ]"},
      {"nested containers and scalars",
       [] {
         jsObject* o = new jsObject();
         jsArray* list = new jsArray();
         list->append(jsNull::alloc());
         list->append(jsBool::alloc(true));
         list->append(jsBool::alloc(false));
         list->append(new jsArray());
         list->append(new jsObject());
         o->set_field("list", list);
         o->set_field("inner", new jsObject());
         // The lookup yields the stored object itself, not a copy: the array added here after the
         // insertion must show up as "deep" in the expected text.
         o->cased_value("inner")->as_object()->set_field("deep", new jsArray());
         return o;
       },
       R"({ "list":[ null, true, false, [ ], { } ], "inner":{ "deep":[ ] } })"},
      {"field names escaped like strings",
       [] {
         jsObject* o = new jsObject();
         o->set_field("q\"uote", jsNumber::alloc(1));
         o->set_field("back\\slash\nline", jsNumber::alloc(2));
         // A hex escape swallows every hex digit after it. "\xBC" ends here only because "r" is
         // not one; a following letter from a to f would need a split literal.
         o->set_field("B\xC3\xBCro", jsNumber::alloc(3));
         o->set_field("bad\xFF", jsNumber::alloc(4));
         return o;
       },
       "{ \"q\\\"uote\":1, \"back\\\\slash\\nline\":2, \"B\xC3\xBCro\":3, \"bad?\":4 }"},
      {"scalars alone", [] { return jsBool::alloc(true); }, "true"},
      {"null alone", [] { return jsNull::alloc(); }, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    jsNode* node = c.build();
    EXPECT_EQ(render_text(node), c.expected);
    jsNode::release(node);
  }
}

TEST(JsRender, AppendsToTheOutputAndRendersNothingForNull) {
  std::string out = "prefix:";
  jsTools::render(out, nullptr);
  EXPECT_EQ(out, "prefix:");
  // Rendering continues after the existing text, so "prefix:" has to survive each call.
  jsTools::render(out, jsNumber::the_two());
  EXPECT_EQ(out, "prefix:2");
  jsTools::render_null(out, *jsNull::alloc());
  jsTools::render_bool(out, *jsBool::alloc(false));
  EXPECT_EQ(out, "prefix:2nullfalse");
}

// A child that is missing or no longer a valid node must still leave valid
// JSON behind: it renders as null instead of an empty place.
TEST(JsRender, InvalidChildRendersAsNull) {
  // Placement in a local buffer keeps the address usable after the explicit destructor call, and
  // the memory stays the test's own: no release may try to free it.
  alignas(jsArray) unsigned char storage[sizeof(jsArray)];
  jsArray* dead = new (storage) jsArray();
  dead->~jsArray();  // type number is now 0
  jsArray* arr = new jsArray();
  arr->append(jsNumber::the_one());
  arr->append(reinterpret_cast<jsNode*>(storage));
  jsObject* obj = new jsObject();
  obj->set_field("gone", reinterpret_cast<jsNode*>(storage));
  EXPECT_EQ(render_text(arr), "[ 1, null ]");
  EXPECT_EQ(render_text(obj), R"({ "gone":null })");
  // At the top level there is no place to fill, so an invalid node adds nothing, just as a null
  // pointer does; "null" is written only where a container needs a value.
  EXPECT_EQ(render_text(reinterpret_cast<jsNode*>(storage)), "");
  // Release skips nodes whose type number is not valid.
  jsNode::release(arr);
  jsNode::release(obj);
}

// ---------------------------------------------------------------- numbers

struct NumberCase {
  double value;
  const char* expected;
};

TEST(JsRender, NumberForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {2, "2"},
      {2.000001, "2"},
      {1.999995, "2"},
      {2.5, "2.500000"},
      {-1, "-1"},
      {-0.0, "0"},
      {-0.000001, "0"},
      {0.1, "0.100000"},
      {-7.25, "-7.250000"},
      {1e-7, "0"},
      {2147483647, "2147483647"},
      {-2147483648.0, "-2147483648"},
      {2147483648.0, "2147483648.000000"},
      {3000000000.0, "3000000000.000000"},
      {-3000000000.0, "-3000000000.000000"},
      {1e22, "10000000000000000000000.000000"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    jsNumber* node = jsNumber::alloc(c.value);
    std::string out;
    jsTools::render_number(out, *node);
    EXPECT_EQ(out, c.expected);
    jsNumber::release(node);
  }
}

TEST(JsRender, LargestNumbersFitTheirBuffer) {
  const double max = std::numeric_limits<double>::max();
  for (double x : {max, -max}) {
    jsNumber* node = jsNumber::alloc(x);
    std::string out = render_text(node);
    // The largest double has 309 digits before the point; the point and six decimals add 7. That
    // makes 316 characters, or 317 with the minus sign.
    EXPECT_EQ(out.size(), (x < 0 ? 1u : 0u) + 309u + 7u);
    EXPECT_EQ(out.substr(out.size() - 7), ".000000");
    jsNumber::release(node);
  }
}

TEST(JsRender, NonFiniteNumbersInsideContainersRenderAsNull) {
  jsObject* obj = new jsObject();
  obj->set_field("nan", jsNumber::alloc(std::nan("")));
  jsArray* list = new jsArray();
  list->append(jsNumber::alloc(std::numeric_limits<double>::infinity()));
  obj->set_field("list", list);
  EXPECT_EQ(render_text(obj), R"({ "nan":null, "list":[ null ] })");
  jsNode::release(obj);
}

// ---------------------------------------------------------------- strings

struct StringCase {
  const char* title;
  std::string text;
  std::string expected;  // without the surrounding quotes
};

TEST(JsRender, StringEscapes) {
  const StringCase cases[] = {
      {"plain ascii and slash", "a/b c~", "a/b c~"},
      {"named escapes", "\b\t\n\r", "\\b\\t\\n\\r"},
      {"quote and backslash", "\"\\", "\\\"\\\\"},
      {"tab quote backslash and a lone lead byte", "\t\"\\\xC3", "\\t\\\"\\\\?"},
      {"other control bytes", "\x01\x0B\x0C\x1F", "\\u0001\\u000B\\u000C\\u001F"},
      {"delete", "\x7F", "\\u007F"},
      {"NUL inside the text", std::string("a\0b", 3), "a\\u0000b"},
      {"two-byte UTF-8", "B\xC3\xBCro", "B\xC3\xBCro"},
      {"three-byte UTF-8", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", "a?z"},
      {"overlong two-byte form", "\xC0\xAF", "??"},
      {"overlong three-byte form", "\xE0\x80\xAF", "???"},
      {"encoded surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"truncated sequence at the end", "x\xE2\x82", "x??"},
      {"truncated sequence before ascii", "\xE2\x82x", "??x"},
      {"bytes never in UTF-8", "\xFE\xFF\xF5", "???"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(render_string_of(c.text), "\"" + c.expected + "\"");
  }
}

TEST(JsRender, RenderStringMatchesRender) {
  jsString* node = jsString::alloc("x\"y");
  std::string a, b;
  jsTools::render_string(a, *node);
  jsTools::render(b, node);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, "\"x\\\"y\"");
  jsNode::release(node);
}

// ---------------------------------------------------------------- render_vector

TEST(JsRender, RenderVector) {
  jsArray* arr = new jsArray();
  arr->appendString("a");
  arr->append(jsNumber::alloc(5));
  arr->append(jsBool::alloc(true));
  arr->appendString("say \"hi\"\n");
  // The length 8 counts the NUL, so the node holds all of "cut", NUL, "here"; the vector entry is
  // expected to end before the NUL.
  arr->append(jsString::alloc(std::string("cut\0here", 8)));
  arr->appendObject()->add_string("k", "v");
  arr->append(jsNull::alloc());
  // Rendered far longer than it is written; the short one after it shows
  // that nothing of it stays behind.
  jsArray* numbers = new jsArray();
  // Each 1e300 takes 301 digits plus 7 for the fraction, 308 characters. With 200 of them, 199
  // separators of two characters and 4 for the brackets, the entry is 62002 long.
  for (int i = 0; i < 200; ++i) numbers->append(jsNumber::alloc(1e300));
  arr->append(numbers);
  arr->append(jsNumber::alloc(7));

  StringVector out;
  // This entry must be gone afterwards: render_vector replaces the contents, where render appends.
  out.append("stale");
  jsTools::render_vector(out, *arr);
  ASSERT_EQ(out.size(), 9);
  // String elements arrive raw, without quotes or escapes; other elements arrive as their JSON
  // text.
  EXPECT_EQ(out[0], "a");
  EXPECT_EQ(out[1], "5");
  EXPECT_EQ(out[2], "true");
  EXPECT_EQ(out[3], "say \"hi\"\n");
  EXPECT_EQ(out[4], "cut");
  EXPECT_EQ(out[5], R"({ "k":"v" })");
  EXPECT_EQ(out[6], "null");
  std::string long_text;
  jsTools::render(long_text, numbers);
  EXPECT_GT(long_text.size(), 60000u);
  EXPECT_EQ(out[7], long_text);
  EXPECT_EQ(out[8], "7");
  jsNode::release(arr);
}

// ---------------------------------------------------------------- depth

TEST(JsRender, DeepMixedNestingRenders) {
  // Deep enough that a renderer or release using one call per level would risk exhausting the
  // stack. Keep it even: the last child, at odd index 99999, is then the empty array that the
  // expected text has at its centre.
  const int depth = 100000;
  jsArray* root = new jsArray();
  jsNode* inner = root;
  for (int i = 0; i < depth; ++i) {
    jsNode* child = (i % 2 == 0) ? static_cast<jsNode*>(new jsObject()) : new jsArray();
    if (inner->is_array()) {
      inner->as_array()->append(child);
    } else {
      inner->as_object()->set_field("k", child);
    }
    inner = child;
  }
  std::string expected = "[ ";
  // Built from the same parity rule as the tree. With a depth of 2 the result would be [ { "k":[ ]
  // } ].
  for (int i = 0; i < depth - 1; ++i) expected += (i % 2 == 0) ? "{ \"k\":" : "[ ";
  expected += "[ ]";
  for (int i = depth - 2; i >= 0; --i) expected += (i % 2 == 0) ? " }" : " ]";
  expected += " ]";
  EXPECT_EQ(render_text(root), expected);
  jsNode::release(root);
}

}  // namespace

// A program may set a locale with a decimal comma (the desktop toolkit sets
// the user's): JSON numbers are still written and read with a point, and so
// are the texts made from numbers. The locale is compiled for the test.
TEST(JsRender, NumbersIgnoreTheProgramsLocale) {
  testsupport::TempDir dir("kvx-locale");
  ASSERT_TRUE(dir.valid());
  const std::string compile = "localedef -i de_DE -f UTF-8 '" + dir.path("de_DE.UTF-8") + "' >/dev/null 2>&1";
  // A system without localedef or the German locale sources skips the test instead of failing it.
  if (std::system(compile.c_str()) != 0) GTEST_SKIP() << "localedef cannot make de_DE.UTF-8 here";
  // Has to be set before setlocale, which looks here for the freshly compiled locale.
  setenv("LOCPATH", dir.dir().c_str(), 1);
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string saved = setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(nullptr, setlocale(LC_NUMERIC, "de_DE.UTF-8"));
  char probe[32];
  // Proves that the comma is in force; without it the checks below could pass under an ordinary
  // locale and show nothing.
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ("1,5", probe) << "the locale writes a decimal comma";

  std::string out;
  jsNumber* n = jsNumber::alloc(1.25);
  jsTools::render_number(out, *n);
  jsNumber::release(n);
  EXPECT_EQ("1.250000", out);
  out.clear();
  // The 5 is the length of the text. A parser that followed the locale would stop at the point and
  // read 2, which would render as "[ 2 ]".
  jsNode* parsed = jsTools::parse("[2.5]", 5);
  ASSERT_NE(nullptr, parsed);
  out.clear();
  jsTools::render(out, parsed);
  jsNode::release(parsed);
  EXPECT_EQ("[ 2.500000 ]", out);
  EXPECT_STREQ("0.500000", KXSTR(0.5).c_str());

  // The locale belongs to the whole process, so it is put back for the tests that run afterwards.
  setlocale(LC_NUMERIC, saved.c_str());
  unsetenv("LOCPATH");
}
