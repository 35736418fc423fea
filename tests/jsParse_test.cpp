/*
 * Checks the parser, the sequence reader, the reader for root strings and the tokenizer with
 * tables of short texts, and then with a public corpus of JSON files. Most tests render the parsed
 * tree and compare the text, with "<NULL>" standing for a refused input, so spacing and number
 * format in the expected strings are the renderer's. The grammar is lenient: a bad token may cost
 * an element or the rest of its container, while unbalanced brackets or a failure at the top level
 * yield no tree. Further tests hold the limits on depth, number of values, memory and time.
 * Whatever tree a parse call returns belongs to the test, which releases it.
 */
#include "jsParse.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jsCore.h"
#include "jsRender.h"
#include "support/HeapPeak.h"

namespace {

std::string render_text(const jsNode* node) {
  std::string out;
  jsTools::render(out, node);
  return out;
}

// The rendered form of what text parses to, or "<NULL>".
std::string parse_to_text(const std::string& text) {
  // The length is passed along, so NUL bytes inside the text reach the parser and an empty string
  // arrives as length 0 instead of being read up to a NUL.
  jsNode* node = jsTools::parse(text.data(), static_cast<int>(text.size()));
  if (node == nullptr) return "<NULL>";
  std::string out = render_text(node);
  // The tree is released here, so callers deal with text alone and cannot leak a node when a check
  // fails.
  jsNode::release(node);
  return out;
}

std::string sequence_to_text(const std::string& text) {
  jsArray* arr = jsTools::parseSequence(text.data(), static_cast<int>(text.size()));
  // NULL and an empty array mean different things: an empty text gives "<NULL>", while a text in
  // which no object was found gives "[ ]".
  if (arr == nullptr) return "<NULL>";
  std::string out = render_text(arr);
  jsNode::release(arr);
  return out;
}

std::string repeat(const std::string& piece, int count) {
  std::string out;
  // count must not be negative, since the cast would turn it into a huge size to reserve.
  out.reserve(piece.size() * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------- parse

struct ParseCase {
  const char* title;
  std::string text;
  const char* expected;  // rendered result, or "<NULL>"
};

TEST(JsParse, Values) {
  // Whole numbers render without a decimal point and fractions with six decimals, which is why
  // -2.5 is expected back as -2.500000.
  const ParseCase cases[] = {
      {"empty object", "{ }", "{ }"},
      {"empty array", "[ ]", "[ ]"},
      {"number", "5", "5"},
      {"string", "\"abc\"", "\"abc\""},
      {"null", "null", "null"},
      {"true", "true", "true"},
      {"false", " false ", "false"},
      {"object", R"({"a":1,"b":[true,null,"x"],"c":{"d":-2.5}})",
       R"({ "a":1, "b":[ true, null, "x" ], "c":{ "d":-2.500000 } })"},
      {"whitespace everywhere", " \t\r\n{ \"a\" \n:\r 1 \t}\n ", R"({ "a":1 })"},
      {"renderer output reads back", R"({ "a":1, "b":"x", "c":[ ], "d":{ } })",
       R"({ "a":1, "b":"x", "c":[ ], "d":{ } })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(parse_to_text(c.text), c.expected);
  }
}

// After a failure the container drops what follows up to its closer and keeps what it had. In [1 2
// 3, 4] the 2 lacks a comma and fails, the 3 and the 4 are dropped although the 4 has its comma,
// and the array closes as [ 1 ].
TEST(JsParse, RelaxedSyntax) {
  // A number token runs on to a blank, a comma or a closer, so 1:2 is one token with the value 1.
  // A word stops at a digit, so {a1} is the name a followed by a number without a colon, and the
  // field is lost. A repeated name takes the new value in its old place, as set_field does.
  const ParseCase cases[] = {
      {"unquoted name", "{a:1}", R"({ "a":1 })"},
      {"unquoted names with dot and underscore", "{ max_len.v: 2, Other: x }",
       R"({ "max_len.v":2 })"},
      {"unquoted word as a value fails that field", "{a:b}", "{ }"},
      {"digit ends a word: a1 is a name and a failed number", "{a1}", "{ }"},
      {"trailing comma in an array", "[1,2,]", "[ 1, 2 ]"},
      {"trailing comma in an object", "{\"a\":1,}", R"({ "a":1 })"},
      {"duplicate name keeps the last value in the first place", "{a:1, b:2, a:3}",
       R"({ "a":3, "b":2 })"},
      {"duplicate container name", "{a:[1], a:{b:2}}", R"({ "a":{ "b":2 } })"},
      {"hex number", "0x10", "16"},
      {"hex number in an object", "{n:0x1F}", R"({ "n":31 })"},
      {"exponent", "1e3", "1000"},
      {"leading plus", "+5", "5"},
      {"leading dot", ".5", "0.500000"},
      {"minus alone", "-", "0"},
      {"number token swallows a colon", "1:2", "1"},
      {"missing comma: the second value fails, the array closes", "[1 2]", "[ 1 ]"},
      {"value after a failure is dropped until the closer", "[1 2 3, 4]", "[ 1 ]"},
      {"empty quoted name: value has no name", "{\"\":5}", "{ }"},
      {"empty quoted name: container is freed", "{\"\":[1,{a:2}]}", "{ }"},
      {"pending name discarded by the closer", "{\"a\":}", "{ }"},
      {"leading comma in an object", "{,}", "{ }"},
      {"single quotes escape", R"("it\'s")", "\"it's\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(parse_to_text(c.text), c.expected);
  }
}

TEST(JsParse, Failures) {
  // Leniency ends where no single complete value is left: nothing but blanks, a second value, an
  // unclosed or wrongly closed container, an unterminated string, or a bad token outside a
  // container. The same unknown word that just loses a field inside an object fails the whole text
  // here.
  const ParseCase cases[] = {
      {"empty text", "", "<NULL>"},
      {"blank text", "  \n\t ", "<NULL>"},
      {"second value after an object", "{} 1", "<NULL>"},
      {"second object", "{}{}", "<NULL>"},
      {"stray closer after a value", "[1]]", "<NULL>"},
      {"stray closer alone", "}", "<NULL>"},
      {"unclosed nested array", "{\"a\":[1,2", "<NULL>"},
      {"unclosed object in an array", "[{\"a\":1}, {\"b\":", "<NULL>"},
      {"unterminated string", "\"abc", "<NULL>"},
      {"opening quote as the last byte", "[\"", "<NULL>"},
      {"brace closing an array", "[1}", "<NULL>"},
      {"bracket closing an object", "[{]", "<NULL>"},
      {"unknown word at top level", "nothing", "<NULL>"},
      {"scanner error at top level", "@", "<NULL>"},
      {"high byte outside a string", "\xC3\xA9", "<NULL>"},
      {"byte order mark", "\xEF\xBB\xBF{}", "<NULL>"},
      {"colon after a complete value", "{} :", "<NULL>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(parse_to_text(c.text), c.expected);
  }
  EXPECT_EQ(jsTools::parse(nullptr, 5), nullptr);
  // The length decides, not the content: with length 0 the two braces are not read.
  EXPECT_EQ(jsTools::parse("{}", 0), nullptr);
}

// A number too large for a double would turn into infinity, which JSON cannot express, so it
// counts as a failed token. One too small, like 1e-400, becomes 0 and is accepted.
TEST(JsParse, NonFiniteNumbersAreRefused) {
  // The object row ends up empty although b is valid: the failure of a drops the rest up to the
  // closing brace. In the array row the 1 came before the failure and stays.
  const ParseCase cases[] = {
      {"NaN word", "NaN", "<NULL>"},
      {"signed nan", "-nan", "<NULL>"},
      {"signed nan with payload", "+nan(123)", "<NULL>"},
      {"infinity", "-inf", "<NULL>"},
      {"infinity long form", "+Infinity", "<NULL>"},
      {"overflowing decimal", "1e999", "<NULL>"},
      {"overflowing negative", "-1e400", "<NULL>"},
      {"overflowing hex float", "0x1p99999", "<NULL>"},
      {"inside an array: the element fails", "[1, -inf]", "[ 1 ]"},
      {"inside an object: the field fails", "{\"a\":1e999, \"b\":2}", "{ }"},
      {"underflow is zero, not refused", "1e-400", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(parse_to_text(c.text), c.expected);
  }
}

TEST(JsParse, SharedNodesForConstants) {
  // A length of -1 makes the parser read up to the terminating NUL.
  jsNode* n = jsTools::parse("null", -1);
  EXPECT_EQ(n, jsNull::alloc());
  jsNode* t = jsTools::parse("true", -1);
  EXPECT_EQ(t, jsBool::alloc(true));
  // Sharing goes by value and not by spelling, so 2.0 gives the same node as 2 would.
  jsNode* two = jsTools::parse("2.0", -1);
  EXPECT_EQ(two, jsNumber::the_two());
  jsNode* e = jsTools::parse("\"\"", -1);
  EXPECT_EQ(e, jsString::the_empty());
  // The release is due for any parsed tree, since a caller need not know whether its root is
  // shared. Shared nodes survive it.
  jsNode::release(n);
  jsNode::release(t);
  jsNode::release(two);
  jsNode::release(e);
}

TEST(JsParse, LengthLimitsTheText) {
  const char text[] = "{\"a\":1} trailing garbage";
  // The first 7 bytes are exactly {"a":1}. This copy ends after them, so it cannot show whether
  // the parser reads further.
  EXPECT_EQ(parse_to_text(std::string(text, 7)), R"({ "a":1 })");
  // Here the garbage directly follows the seventh byte in memory, so a parser that ignored the
  // length would meet it and fail.
  jsNode* node = jsTools::parse(text, 7);
  ASSERT_NE(node, nullptr);
  jsNode::release(node);
  // A negative length reads to the NUL, so the garbage is seen.
  EXPECT_EQ(jsTools::parse(text, -1), nullptr);
}

// ---------------------------------------------------------------- strings

struct StringCase {
  const char* title;
  // Includes the enclosing quotes, because the parser gets it as a complete document.
  std::string text;      // JSON text of one string
  // A std::string and not a C string, since the decoded bytes may contain a NUL.
  std::string expected;  // decoded bytes
};

TEST(JsParse, StringDecoding) {
  const StringCase cases[] = {
      {"named escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unknown escape", R"("a\xb")", "a?b"},
      {"two-byte escape", R"("B\u00fcro")", "B\xC3\xBCro"},
      {"upper-case digits", R"("\u00FC")", "\xC3\xBC"},
      {"three-byte escape", R"("\u20AC")", "\xE2\x82\xAC"},
      {"control byte escapes", R"("\u0001\u000B\u001F\u007F")", "\x01\x0B\x1F\x7F"},
      {"NUL escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate pair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\uD83Dx")", "?x"},
      {"lone low surrogate", R"("\uDE00")", "?"},
      {"high surrogate then non-surrogate escape", R"("\uD83D\u0041")", "?A"},
      {"short escape", R"("\u12")", "?"},
      {"short escape before text", R"("\u1x")", "?x"},
      {"raw UTF-8 passes", "\"B\xC3\xBCro\"", "B\xC3\xBCro"},
      {"raw control bytes pass", "\"a\tb\x01\"", "a\tb\x01"},
      {"raw invalid bytes pass", "\"\xFF\xC3\"", "\xFF\xC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    jsNode* node = jsTools::parse(c.text.data(), static_cast<int>(c.text.size()));
    // Asserted before use, so a refused text ends the test here instead of dereferencing NULL.
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->is_string());
    EXPECT_EQ(node->as_string()->value(), c.expected);
    jsNode::release(node);
  }
}

// Every string that the renderer writes reads back unchanged, apart from
// bytes that are not UTF-8 (those are written as "?").
TEST(JsParse, RenderedStringsRoundTrip) {
  // Holds the 128 ASCII bytes, 1 to 127 and then the NUL. Any step that treated the string as a C
  // string would lose the last byte and fail the comparison.
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all.push_back('\0');
  const std::string texts[] = {all, "Caption B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "line\nbreak \"quoted\" back\\slash"};
  for (const auto& text : texts) {
    jsObject* obj = new jsObject();
    obj->set_field("caption", jsString::alloc(text));
    // The name needs escaping too, for its quote and its newline, and has a two-byte character, so
    // names are put through the same round trip as values.
    obj->set_field("k\xC3\xBC\"\n", jsNumber::alloc(1));
    std::string wire = render_text(obj);
    jsNode* back = jsTools::parse(wire.data(), static_cast<int>(wire.size()));
    ASSERT_NE(back, nullptr) << wire;
    ASSERT_TRUE(back->is_object());
    EXPECT_EQ(back->as_object()->cased_value("caption")->as_string()->value(), text);
    // Index 1, because it was the second field set and parsing keeps the order of the text.
    EXPECT_EQ(back->as_object()->cased_find("k\xC3\xBC\"\n"), 1);
    jsNode::release(back);
    jsNode::release(obj);
  }
}

// ---------------------------------------------------------------- depth

struct DepthCase {
  const char* title;
  std::string text;
  bool parses;
};

// The root counts as the first level, so as many nested arrays as the limit still parse and one
// more does not.
TEST(JsParse, NestingDepthIsBounded) {
  const int limit = kJsonMaxDepth;
  // The object rows end in an inner {} that is a level of its own. limit - 1 openers of {a: plus
  // that one make exactly the limit, and limit openers plus that one are one too many.
  const DepthCase cases[] = {
      {"arrays at the limit", repeat("[", limit) + repeat("]", limit), true},
      {"objects at the limit", repeat("{a:", limit - 1) + "{}" + repeat("}", limit - 1), true},
      {"arrays one past the limit", repeat("[", limit + 1) + repeat("]", limit + 1), false},
      {"objects one past the limit", repeat("{a:", limit) + "{}" + repeat("}", limit), false},
      // Extra closers would otherwise close the levels that did open and
      // deliver a truncated tree.
      {"too deep, closed only as far as opened", repeat("[", limit + 5) + repeat("]", limit),
       false},
      {"100000 opening arrays", repeat("[", 100000), false},
      {"100000 nested arrays, closed", repeat("[", 100000) + repeat("]", 100000), false},
      {"100000 nested objects", repeat("{\"a\":", 100000) + "1" + repeat("}", 100000), false},
      {"100000 mixed openers", repeat("[{\"\":", 50000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    jsNode* node = jsTools::parse(c.text.data(), static_cast<int>(c.text.size()));
    EXPECT_EQ(node != nullptr, c.parses);
    // The node is NULL in the rows that fail, and release accepts that.
    jsNode::release(node);
    jsArray* seq = jsTools::parseSequence(c.text.data(), static_cast<int>(c.text.size()));
    ASSERT_NE(seq, nullptr);
    // A sequence call returns an array even when its text fails, and takes up objects alone. One
    // entry is therefore expected just where the text parses and starts with a brace; the arrays
    // at the limit parse but yield an empty sequence.
    EXPECT_EQ(seq->size(), (c.parses && c.text[0] == '{') ? 1 : 0);
    jsNode::release(seq);
  }
}

TEST(JsParse, DepthFailureInOneSequenceEntryKeepsEarlierEntries) {
  // The entry that is too deep ends the reading for good: {c:3} is well formed but comes after it
  // and is lost, while {a:1} was already complete.
  std::string text = "{a:1} " + repeat("{b:", kJsonMaxDepth + 1) + repeat("}", kJsonMaxDepth + 1) +
                     " {c:3}";
  EXPECT_EQ(sequence_to_text(text), R"([ { "a":1 } ])");
}

// ---------------------------------------------------------------- value bound

struct BoundCase {
  const char* title;
  std::string text;
  // Zero or a negative number switches the bound off.
  int maxValues;
  // NULL marks the one result that is too long to spell out; for it the number of elements is
  // checked instead.
  const char* expected;  // rendered result, or "<NULL>"
  // Tells the two reasons for a NULL result apart: true for too many values, false for a malformed
  // text.
  bool tooMany;
};

TEST(JsParse, ValueBoundCountsEveryValue) {
  // The array in [1,2,3] counts along with its three numbers, so 4 is enough and 3 is not. In
  // {"a":{"b":[]}} the three containers count and the two names do not. If the bound is passed
  // before the text turns malformed, the bound is what gets reported.
  const BoundCase cases[] = {
      {"at the bound", "[1,2,3]", 4, "[ 1, 2, 3 ]", false},
      {"one past the bound", "[1,2,3]", 3, "<NULL>", true},
      {"a scalar root counts", "5", 1, "5", false},
      {"shared constants count", R"([null,true,false,0,""])", 6, R"([ null, true, false, 0, "" ])", false},
      {"shared constants past the bound", R"([null,true,false,0,""])", 5, "<NULL>", true},
      {"field names do not count", R"({"a":1,"b":2})", 3, R"({ "a":1, "b":2 })", false},
      {"containers count", R"({"a":{"b":[]}})", 3, R"({ "a":{ "b":[ ] } })", false},
      {"containers past the bound", R"({"a":{"b":[]}})", 2, "<NULL>", true},
      {"nested at the bound", repeat("[", 10) + repeat("]", 10), 10,
       "[ [ [ [ [ [ [ [ [ [ ] ] ] ] ] ] ] ] ] ]", false},
      {"nested past the bound", repeat("[", 10) + repeat("]", 10), 9, "<NULL>", true},
      {"past the bound, then well formed to the end", "[[1],[2]]", 3, "<NULL>", true},
      {"past the bound before the text turns malformed", "[1,2,3,4", 2, "<NULL>", true},
      {"malformed within the bound", "[1,2", 10, "<NULL>", false},
      // The 2 fails, and what follows until the closing bracket is refused,
      // not built: only the array and the 1 count.
      {"refused tokens do not count", "[1 2 3 4 5]", 2, "[ 1 ]", false},
      {"no bound", "[" + repeat("{},", 100000) + "{}]", 0, nullptr, false},
      {"a negative bound is none", "[1,2,3]", -1, "[ 1, 2, 3 ]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Starts as the opposite of the expected answer, so a call that forgets to set it fails the
    // next check in either case.
    bool tooMany = !c.tooMany;
    jsNode* node = jsTools::parse(c.text.data(), static_cast<int>(c.text.size()), c.maxValues, tooMany);
    EXPECT_EQ(tooMany, c.tooMany);
    if (c.expected == nullptr) {
      ASSERT_NE(node, nullptr);
      // 100000 repeated objects and the last one, which has no comma after it.
      EXPECT_EQ(node->as_array()->size(), 100001);
    } else {
      EXPECT_EQ(node == nullptr ? std::string("<NULL>") : render_text(node), c.expected);
    }
    jsNode::release(node);
  }
}

// Building stops at the bound: what a text makes the parser hold at once
// stays far below what its tree would take, whatever the text's shape.
TEST(JsParse, ValueBoundKeepsTheMemoryHeldBounded) {
  // Without the allocator that does the counting there are no figures to compare, so the test is
  // skipped instead of passing on nothing.
  if (!testsupport::HeapPeak::available()) GTEST_SKIP() << "needs the AddressSanitizer allocator";
  constexpr int kBound = 1000;
  // Each name differs, so the fields add up instead of replacing one another. The last field is
  // added separately because it takes no comma.
  std::string wide = "{";
  for (int i = 0; i < 80000; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
  wide += "\"end\":0}";
  const struct {
    const char* title;
    std::string text;
  } cases[] = {
      {"250000 empty objects", "[" + repeat("{},", 250000) + "{}]"},
      {"200000 one-byte strings", "[" + repeat("\"a\",", 200000) + "\"a\"]"},
      {"an object of 80000 fields", wide},
      {"objects nested to the depth bound, repeated", "[" + repeat(repeat("[", 500) + repeat("]", 500) + ",", 400) + "0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Keeps the inputs within 1 MiB, so the large trees come from the shape of the text and not
    // from its length.
    ASSERT_LE(c.text.size(), 1u << 20);
    const int length = static_cast<int>(c.text.size());
    // The parse without a bound is the yardstick: it shows that this text really does build a
    // large tree. Without it a small figure for the bounded parse would say little.
    const long long whole = testsupport::HeapPeak::during([&] {
      jsNode* node = jsTools::parse(c.text.data(), length);
      EXPECT_NE(node, nullptr);
      // Released inside the measured part, so the tree is gone before the bounded parse is
      // measured.
      jsNode::release(node);
    });
    const long long bounded = testsupport::HeapPeak::during([&] {
      bool tooMany = false;
      // Returns NULL on reaching the bound, so there is nothing left to release; what had been
      // built until then is the parser's to free.
      EXPECT_EQ(jsTools::parse(c.text.data(), length, kBound, tooMany), nullptr);
      EXPECT_TRUE(tooMany);
    });
    // More than 4 MiB without the bound against less than 256 KiB with it, a factor of at least
    // 16.
    EXPECT_GT(whole, 4 << 20);
    EXPECT_LT(bounded, 256 << 10);
  }
}

TEST(JsParse, RootStrings) {
  // The list has no length parameter, so the NULL at its end is what stops the search and must not
  // be left out.
  const char* const names[] = {"protocol", "control", "session", "request", nullptr};
  // A field is kept if its name is listed, its value is a string and it stands directly in the
  // root, so the session inside data does not count. Unlike parse, this reader still delivers what
  // it had found when the text breaks off. A root that is not an object gives NULL, while an
  // object without a match gives an empty one.
  const ParseCase cases[] = {
      {"listed strings of the root", R"({"protocol":"p","other":"x","control":"c","data":{"session":"inner"}})",
       R"({ "protocol":"p", "control":"c" })"},
      {"other types are left out", R"({"protocol":5,"control":["c"],"session":{"s":"t"},"request":"r"})",
       R"({ "request":"r" })"},
      {"a repeated name keeps its last string", R"({"session":"a","session":"b"})", R"({ "session":"b" })"},
      {"unquoted names", R"({protocol:"p", request : "r"})", R"({ "protocol":"p", "request":"r" })"},
      {"nothing listed", R"({"a":"x","b":[1,2]})", "{ }"},
      {"strings of containers inside are left out", R"({"data":["protocol","p"],"session":"s"})",
       R"({ "session":"s" })"},
      {"a truncated text keeps what came", R"({"protocol":"p","data":[{},{})", R"({ "protocol":"p" })"},
      {"nothing after the root counts", R"({"a":"1"} {"protocol":"p"})", "{ }"},
      {"an array root", R"(["protocol","p"])", "<NULL>"},
      {"a string root", R"("protocol")", "<NULL>"},
      {"blank", "  ", "<NULL>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    jsObject* fields = jsTools::parseRootStrings(c.text.data(), static_cast<int>(c.text.size()), names);
    // fields is NULL for a root of another kind, so that is handled before rendering. The release
    // below accepts NULL too.
    EXPECT_EQ(fields == nullptr ? std::string("<NULL>") : render_text(fields), c.expected);
    jsNode::release(fields);
  }
  EXPECT_EQ(jsTools::parseRootStrings("", 0, names), nullptr);
  EXPECT_EQ(jsTools::parseRootStrings(nullptr, -1, names), nullptr);
}

// ---------------------------------------------------------------- large objects

// Building a large object must stay close to linear: a quadratic field lookup
// makes this take minutes instead of well under a second.
TEST(JsParse, LargeObjectParsesInLinearTime) {
  const int fields = 100000;
  std::string text = "{";
  for (int i = 0; i < fields; ++i) {
    text += "\"field" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  // Repeats a name from near the start as the last field. It has to replace the value at index 7
  // without adding a field, which is why the size stays at 100000.
  text += "\"field7\":\"again\"}";
  auto start = std::chrono::steady_clock::now();
  jsNode* node = jsTools::parse(text.data(), static_cast<int>(text.size()));
  // Taken before the checks, so their lookups do not count towards the time.
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_NE(node, nullptr);
  const jsObject* obj = node->as_object();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->size(), fields);
  EXPECT_EQ(obj->cased_find("field99999"), 99999);
  EXPECT_EQ(obj->cased_find("field7"), 7);
  EXPECT_EQ(obj->value_at(7)->as_string()->value(), "again");
  // A coarse limit, wide enough for slow machines and sanitizer builds, yet far below the minutes
  // that a quadratic lookup would need.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 20);
  jsNode::release(node);
}

// ---------------------------------------------------------------- parseSequence

TEST(JsParse, Sequence) {
  // Entries are objects. Another value at the start, as in 5 6 or [1] {a:1}, ends the reading with
  // an empty array, and so does a stray closer after the entries read so far. A failure inside an
  // entry is milder: {a:1 2} keeps its first field, closes normally and reading goes on with
  // {b:2}.
  const ParseCase cases[] = {
      {"two objects", "{a:1}{b:2}", R"([ { "a":1 }, { "b":2 } ])"},
      {"objects on lines", "{\"a\":1}\n{\"b\":{\"c\":[1]}}\n", R"([ { "a":1 }, { "b":{ "c":[ 1 ] } } ])"},
      {"stray closer stops the sequence", "{a:1} } {b:2}", R"([ { "a":1 } ])"},
      {"incomplete last object dropped", "{a:1} {b:", R"([ { "a":1 } ])"},
      {"no object", "5 6", "[ ]"},
      {"array first", "[1] {a:1}", "[ ]"},
      {"blank text", "   ", "[ ]"},
      {"failure inside an entry resumes at its closer", "{a:1 2} {b:2}", R"([ { "a":1 }, { "b":2 } ])"},
      {"empty text", "", "<NULL>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(sequence_to_text(c.text), c.expected);
  }
  EXPECT_EQ(jsTools::parseSequence(nullptr, -1), nullptr);
  EXPECT_EQ(jsTools::parseSequence("{}", 0), nullptr);
}

// ---------------------------------------------------------------- tokenizer

// Records events as text, to check the tokenizer apart from the tree builder.
class Recorder : public TokenReceiver {
 public:
  // Each event is followed by a blank, so the expected strings show where one token ends and the
  // next begins.
  std::string out;
  // Does not stop the walk; the events after an error are recorded as well, which the cases with
  // scanner errors rely on.
  void onError(const char* message) override { out += std::string("E(") + message + ") "; }
  void onLeftBracket() override { out += "[ "; }
  void onLeftCurly() override { out += "{ "; }
  void onRightBracket() override { out += "] "; }
  void onRightCurly() override { out += "} "; }
  void onComma() override { out += ", "; }
  void onColon() override { out += ": "; }
  void onNumber(double value) override {
    // Runs for the numbers of every case: a value that is infinite or NaN has to arrive through
    // onError and not here.
    EXPECT_TRUE(std::isfinite(value));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "N(%g) ", value);
    out += buffer;
  }
  void onString(const std::string& text) override { out += "S(" + text + ") "; }
  void onNull() override { out += "null "; }
  void onBoolean(bool value) override { out += value ? "true " : "false "; }
  void onName(const std::string& word) override { out += "W(" + word + ") "; }
};

TEST(JsTokenize, Events) {
  // In 1:2,3}4]5 6 the first number runs up to the comma, so neither the colon nor the 2 appears
  // as an event. An unterminated string gives no event at all and swallows the rest, which leaves
  // N(1) of the text 1 "abc 2.
  const ParseCase cases[] = {
      {"punctuation", "{}[],:", "{ } [ ] , : "},
      {"number ends at blank, comma and closers only", "1:2,3}4]5 6", "N(1) , N(3) } N(4) ] N(5) N(6) "},
      {"number swallows letters and quotes", "7x\"a\"", "N(7) "},
      {"words", "null true false nul truth a.b_c", "null true false W(nul) W(truth) W(a.b_c) "},
      {"digit ends a word", "a1", "W(a) N(1) "},
      {"scanner errors continue the walk", "@#1", "E(scanner error) E(scanner error) N(1) "},
      {"high bytes are scanner errors", "\xC3\xA9", "E(scanner error) E(scanner error) "},
      {"non-finite number", "[1e999]", "[ E(number out of range) ] "},
      {"string then more", "\"a\\\"b\" 1", "S(a\"b) N(1) "},
      {"unterminated string ends the walk", "1 \"abc 2", "N(1) "},
      {"escaped quote does not close", "\"abc\\\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Recorder r;
    // True even for texts with scanner errors or an open string. The result says that there was a
    // text to walk, not that the text was correct.
    EXPECT_TRUE(js_tokenize(r, c.text.data(), static_cast<int>(c.text.size())));
    EXPECT_EQ(r.out, c.expected);
  }
  Recorder r;
  EXPECT_FALSE(js_tokenize(r, nullptr, 3));
  EXPECT_FALSE(js_tokenize(r, "{}", 0));
  // With a negative length an empty text is still walked and succeeds without an event, whereas a
  // length of 0 is refused above.
  EXPECT_TRUE(js_tokenize(r, "", -1));
  EXPECT_EQ(r.out, "");
}

TEST(JsTokenize, PrintTokens) {
  // print_tokens writes to standard output, so the output has to be captured before the call and
  // fetched before it can be compared.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(jsTools::print_tokens("{a:[1,\"s\",null,true]} @", -1));
  std::string printed = testing::internal::GetCapturedStdout();
  // Numbers are printed with six decimals here even when they are whole, unlike in rendered text.
  EXPECT_EQ(printed, "{ a : [ 1.000000 , \"s\" , null , true ] } error: scanner error ");
  EXPECT_FALSE(jsTools::print_tokens(nullptr, -1));
}

// ---------------------------------------------------------------- corpus

// Structural equality; numbers are equal when they render alike, since the
// rendered form is what travels.
bool same_tree(const jsNode* a, const jsNode* b, std::string& why) {
  if (a == nullptr || b == nullptr) {
    why = "missing node";
    return a == b;
  }
  // Checked first, because the casts in the cases below assume that both nodes have the type of a.
  if (a->type() != b->type()) {
    why = "type " + std::to_string(a->type()) + " vs " + std::to_string(b->type());
    return false;
  }
  switch (a->type()) {
    case JSTYPE_NULL:
      return true;
    case JSTYPE_BOOL:
      return a->as_bool()->value() == b->as_bool()->value();
    case JSTYPE_NUMBER:
    case JSTYPE_STRING:
      // Comparing the doubles would be too strict after a round trip, since a fraction is written
      // with six decimals and loses the rest.
      if (render_text(a) != render_text(b)) {
        why = render_text(a) + " vs " + render_text(b);
        return false;
      }
      // The renderer writes bytes that are not UTF-8 as ?, so two different strings can render
      // alike. The bytes decide.
      if (a->is_string() && a->as_string()->value() != b->as_string()->value()) {
        why = "string bytes differ";
        return false;
      }
      return true;
    case JSTYPE_ARRAY: {
      const jsArray* x = a->as_array();
      const jsArray* y = b->as_array();
      if (x->size() != y->size()) {
        why = "array size";
        return false;
      }
      for (int i = 0; i < x->size(); ++i) {
        if (!same_tree(x->at(i), y->at(i), why)) return false;
      }
      return true;
    }
    case JSTYPE_OBJECT: {
      const jsObject* x = a->as_object();
      const jsObject* y = b->as_object();
      if (x->size() != y->size()) {
        why = "object size";
        return false;
      }
      for (int i = 0; i < x->size(); ++i) {
        // Fields are compared by position, so the same fields in another order count as different.
        if (x->name_string_at(i) != y->name_string_at(i)) {
          why = "field name " + x->name_string_at(i);
          return false;
        }
        if (!same_tree(x->value_at(i), y->value_at(i), why)) return false;
      }
      return true;
    }
    default:
      why = "invalid type";
      return false;
  }
}

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  const std::string dir = std::string(KVX_TEST_DATA_DIR) + "/JSONTestSuite/test_parsing";
  DIR* d = opendir(dir.c_str());
  // A missing directory gives an empty list. The test's lower bound on the number of files turns
  // that into a failure, so it cannot pass without having read anything.
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The size check keeps the subtraction from wrapping around for short names such as "." and
    // "..".
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
  }
  closedir(d);
  return names;
}

std::string read_file(const std::string& path) {
  // Binary mode keeps line ends and odd bytes as they are on disk, since they are part of what is
  // being tested.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// Every file of the public corpus parses or fails without a crash, a hang or
// a leak (AddressSanitizer and the test timeout watch those). Whatever parses
// renders to a text that parses again: valid documents ("y_") to the very same
// tree, any other accepted text to a tree that renders identically.
TEST(JsCorpus, EveryFileParsesOrFailsCleanlyAndAcceptedOnesRoundTrip) {
  const std::vector<std::string> files = corpus_files();
  ASSERT_GT(files.size(), 300u) << "corpus missing under " << KVX_TEST_DATA_DIR;
  int valid_total = 0, valid_parsed = 0;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    std::string data = read_file(std::string(KVX_TEST_DATA_DIR) + "/JSONTestSuite/test_parsing/" + name);
    jsNode* first = jsTools::parse(data.data(), static_cast<int>(data.size()));
    jsArray* seq = jsTools::parseSequence(data.data(), static_cast<int>(data.size()));
    // A text that is not empty yields an array even if no object was found in it; an empty file is
    // the one case where NULL is right.
    if (!data.empty()) {
      EXPECT_NE(seq, nullptr);
    }
    jsNode::release(seq);

    const bool valid = name[0] == 'y';
    if (valid) ++valid_total;
    // A valid document that fails is not reported here, but it is missing from valid_parsed and so
    // fails the comparison at the end.
    if (first == nullptr) continue;
    if (valid) ++valid_parsed;

    std::string wire = render_text(first);
    jsNode* second = jsTools::parse(wire.data(), static_cast<int>(wire.size()));
    // A text that the renderer wrote has to be readable whatever the source was, so this holds for
    // leniently accepted files too.
    ASSERT_NE(second, nullptr) << "rendered text does not parse: " << wire;
    std::string why;
    if (valid) {
      EXPECT_TRUE(same_tree(first, second, why)) << why << "\n" << wire;
    } else {
      // The trees themselves may differ here, for instance where invalid bytes were written as ?.
      // After that first change the text has to stay the same.
      EXPECT_EQ(render_text(second), wire);
    }
    jsNode::release(first);
    jsNode::release(second);
  }
  // The lenient grammar still reads every valid document of the corpus.
  EXPECT_EQ(valid_parsed, valid_total);
}

}  // namespace
