/*
 * Feeds URI texts through doParse and checks the resulting fields, then sends parsed records back
 * through the render methods and compares the text. Most tests are tables of cases whose rows each
 * get their own ParseURI, so no row depends on another. The tests for failed parses and for reuse
 * instead call doParse several times on one object, because what survives between calls is their
 * subject. Output strings often start out as "stale" to prove that a call replaces the old
 * content.
 */
#include "ParseURI.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Copies into a standard vector so that gtest can compare whole lists and print both sides on a
// mismatch.
std::vector<std::string> items(const StringVector& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
  return out;
}

typedef std::vector<std::string> Strings;

}  // namespace

TEST(ParseURITest, Parts) {
  struct Case {
    std::string text;
    std::string scheme, host;
    // 0 stands for no usable port.
    int port;
    Strings segments;
    // True only where a single slash directly follows the scheme's colon; a path after an
    // authority counts as not absolute, even though a slash precedes it.
    bool absolute;
    // Parallel lists: names[i] belongs to values[i]. Splitting comes before decoding and uses the
    // first '=' of a piece, so "a=1=2&&b=%3D" gives a with "1=2", an empty pair for the gap
    // between the ampersands, and b with "=". A literal '+' stays a plus, and a decoded %00 ends
    // the string.
    Strings names, values;
    std::string fragment;
  } cases[] = {
      {"x://h:8080/a/b%20c?k=v&k=w#f%21", "x", "h", 8080, {"a", "b c"}, false, {"k", "k"}, {"v", "w"}, "f!"},
      {"x:", "x", "", 0, {}, false, {}, {}, ""},
      {"x:/", "x", "", 0, {""}, true, {}, {}, ""},
      {"x:a//b", "x", "", 0, {"a", "", "b"}, false, {}, {}, ""},
      {"x:y?", "x", "", 0, {"y"}, false, {""}, {""}, ""},
      {"x:y?a", "x", "", 0, {"y"}, false, {"a"}, {""}, ""},
      {"x:y?a=1=2&&b=%3D", "x", "", 0, {"y"}, false, {"a", "", "b"}, {"1=2", "", "="}, ""},
      {"x:y#f?g", "x", "", 0, {"y"}, false, {}, {}, "f?g"},
      {"x:y?q=1#frag#more", "x", "", 0, {"y"}, false, {"q"}, {"1"}, "frag#more"},
      {"x://host", "x", "host", 0, {}, false, {}, {}, ""},
      {"x://host/", "x", "host", 0, {""}, false, {}, {}, ""},
      {"x://:9/p", "x", "", 9, {"p"}, false, {}, {}, ""},
      {"Web+Tool://Invite.Example:443/v1/activate?code=a%2Bb+c", "Web+Tool", "Invite.Example", 443,
       {"v1", "activate"}, false, {"code"}, {"a+b+c"}, ""},
      {"app:/v1/activate?name=My%20Net&caption=%C3%A9", "app", "", 0, {"v1", "activate"}, true,
       {"name", "caption"}, {"My Net", "\xC3\xA9"}, ""},
      {"x:y?n%00x=v%00w", "x", "", 0, {"y"}, false, {"n"}, {"v"}, ""},
      {"x:%2", "x", "", 0, {""}, false, {}, {}, ""},
      {"a:b:c", "a", "", 0, {"b:c"}, false, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParseURI uri;
    // The length -1 means up to the terminating NUL. A failed ASSERT leaves the whole test, so
    // later rows do not run.
    ASSERT_TRUE(uri.doParse(c.text.c_str(), -1));
    EXPECT_EQ(uri.scheme, c.scheme);
    EXPECT_EQ(uri.authority.host, c.host);
    EXPECT_EQ(uri.authority.port, c.port);
    EXPECT_EQ(items(uri.path.segments), c.segments);
    EXPECT_EQ(uri.path.absolute, c.absolute);
    EXPECT_EQ(items(uri.query.names), c.names);
    EXPECT_EQ(items(uri.query.values), c.values);
    EXPECT_EQ(uri.fragment, c.fragment);
  }
}

// An unusable port does not fail the parse: it becomes 0 and the host is kept. 65535 is the
// highest accepted value. 70000 guards against 16-bit truncation, which would give 4464, and "80x"
// against accepting just the leading digits.
TEST(ParseURITest, Ports) {
  struct Case {
    std::string port;
    int expected;
  } cases[] = {
      {"8080", 8080}, {"65535", 65535}, {"65536", 0}, {"70000", 0}, {"0", 0},
      {"-1", 0},      {"-8080", 0},     {"abc", 0},   {"", 0},      {"80x", 0},
      {"99999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    ParseURI uri;
    std::string text = "x://h:" + c.port + "/p";
    ASSERT_TRUE(uri.doParse(text.c_str(), -1));
    EXPECT_EQ(uri.authority.host, "h");
    EXPECT_EQ(uri.authority.port, c.expected);
  }
}

// The texts must already use the renderer's own spelling, such as %2E for a dot in a query value.
// The %2F in "a%2Fb" has to stay escaped, or one segment would turn into two.
TEST(ParseURITest, RendersBackIdentically) {
  const char* cases[] = {
      "x://h:8080/a/b%20c?k=v&k=w#f%21",
      "x:",
      "x:/",
      "x:a%2Fb/c",
      "x:/a/b",
      "x://host/",
      "x://host/a?q=1",
      "app:/v1/activate?host=orvex%2Eexample&port=443&code=AB12&caption=Home%20Net",
      "x:y?=",
      "x:y#only%20fragment",
      "x:?a=&b=2",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ParseURI uri;
    ASSERT_TRUE(uri.doParse(text, -1));
    std::string out = "stale";
    uri.renderURI(out);
    EXPECT_EQ(out, text);
  }
}

// Texts whose parts the rendering must keep, though it may spell them
// differently: an authority without a path, an empty authority, a port
// without a host, an absolute path after an authority, a lone empty segment.
TEST(ParseURITest, RenderingReadsBackAsTheSameParts) {
  const struct {
    const char* text;
    const char* rendering;
  } cases[] = {
      {"x://h", "x://h"},         {"x://h//b", "x://h//b"},   {"x:///", "x:///"},
      {"x://///a", "x://///a"},   {"x://:80/a", "x://:80/a"}, {"x:///a/b", "x:a/b"},
      {":%", "unknown:///"},      {"x://h?q", "x://h?q="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParseURI first;
    ASSERT_TRUE(first.doParse(c.text, -1));
    std::string out;
    first.renderURI(out);
    EXPECT_EQ(out, c.rendering);
    ParseURI second;
    ASSERT_TRUE(second.doParse(out.c_str(), -1));
    // The scheme is left out of the comparison because ":%" has none and is rendered with
    // "unknown".
    EXPECT_EQ(second.authority.host, first.authority.host);
    EXPECT_EQ(second.authority.port, first.authority.port);
    EXPECT_EQ(second.path.absolute, first.path.absolute);
    EXPECT_EQ(items(second.path.segments), items(first.path.segments));
    EXPECT_EQ(items(second.query.names), items(first.query.names));
  }
}

TEST(ParseURITest, RenderPieces) {
  ParseURI uri;
  std::string out;
  uri.renderURI(out);
  EXPECT_EQ(out, "unknown:");
  ASSERT_TRUE(uri.doParse(":/a b", -1));
  uri.renderURI(out);
  EXPECT_EQ(out, "unknown:/a%20b");

  ParseURI::Authority a;
  a.renderAuthority(out);
  EXPECT_EQ(out, "");
  a.port = 80;
  a.renderAuthority(out);
  EXPECT_EQ(out, "");
  a.host = "h";
  a.renderAuthority(out);
  EXPECT_EQ(out, "h:80");

  ParseURI::QueryString q;
  q.renderQuery(out);
  EXPECT_EQ(out, "");
  q.names.append("a");
  q.values.append("1");
  q.names.append("b c");
  q.renderQuery(out);
  EXPECT_EQ(out, "");  // lists of different lengths
  // The lists match again, so both pairs appear; the '&' inside the value becomes %26 and cannot
  // be read as a separator.
  q.values.append("x&y");
  q.renderQuery(out);
  EXPECT_EQ(out, "?a=1&b%20c=x%26y");
}

TEST(ParseURITest, FailuresLeaveTheRecordUnchanged) {
  ParseURI uri;
  ASSERT_TRUE(uri.doParse("x://h:1/p?k=v#f", -1));
  EXPECT_FALSE(uri.doParse("no colon here", -1));
  EXPECT_FALSE(uri.doParse(nullptr, -1));
  EXPECT_FALSE(uri.doParse("x:y", 1));  // only "x" counts
  // The values of the one successful parse must survive all three failures.
  EXPECT_EQ(uri.scheme, "x");
  EXPECT_EQ(uri.authority.host, "h");
  EXPECT_EQ(uri.authority.port, 1);
  EXPECT_EQ(items(uri.path.segments), Strings{"p"});
  EXPECT_EQ(items(uri.query.values), Strings{"v"});
  EXPECT_EQ(uri.fragment, "f");
}

// Each second text lacks parts that the first one set, so a leftover port, path, query or fragment
// would differ from the fresh parser's result.
TEST(ParseURITest, ReusedParserStartsClean) {
  struct Case {
    const char* first;
    const char* second;
  } cases[] = {
      {"x:/abs/path?k=v#frag", "y://host"},
      {"x://h:99/a?k=v#f", "y:"},
      {"x:/a", "y://h"},
      {"x://h:80/a", "y://g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    ParseURI reused;
    ParseURI fresh;
    ASSERT_TRUE(reused.doParse(c.first, -1));
    ASSERT_TRUE(reused.doParse(c.second, -1));
    ASSERT_TRUE(fresh.doParse(c.second, -1));
    EXPECT_EQ(reused.scheme, fresh.scheme);
    EXPECT_EQ(reused.authority.host, fresh.authority.host);
    EXPECT_EQ(reused.authority.port, fresh.authority.port);
    EXPECT_EQ(items(reused.path.segments), items(fresh.path.segments));
    EXPECT_EQ(reused.path.absolute, fresh.path.absolute);
    EXPECT_EQ(items(reused.query.names), items(fresh.query.names));
    EXPECT_EQ(items(reused.query.values), items(fresh.query.values));
    EXPECT_EQ(reused.fragment, fresh.fragment);
  }
}

TEST(ParseURITest, LengthLimitsTheText) {
  ParseURI uri;
  // Three characters cover "x:a"; the query lies beyond the limit.
  ASSERT_TRUE(uri.doParse("x:abc?k=v", 3));
  EXPECT_EQ(items(uri.path.segments), Strings{"a"});
  EXPECT_EQ(uri.query.names.size(), 0);
  // A length past the NUL stops at the NUL.
  const char text[] = "x:ab\0zz";
  ASSERT_TRUE(uri.doParse(text, 7));
  EXPECT_EQ(items(uri.path.segments), Strings{"ab"});
}

// Names match by exact case and the first duplicate wins, so "k" gives "v" and not "second". A
// miss empties the output, so only the return value tells "missing" from "e", which is present
// with an empty value.
TEST(ParseURITest, FindCasedValue) {
  ParseURI uri;
  ASSERT_TRUE(uri.doParse("x:y?k=v&K=upper&k=second&e=", -1));
  struct Case {
    const char* name;
    bool found;
    std::string value;
  } cases[] = {
      {"k", true, "v"}, {"K", true, "upper"}, {"e", true, ""}, {"missing", false, ""}, {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_EQ(uri.query.findCasedValue(out, c.name), c.found);
    EXPECT_EQ(out, c.value);
    out = "stale";
    EXPECT_EQ(uri.query.findCasedValue(out, std::string(c.name)), c.found);
    EXPECT_EQ(out, c.value);
  }
  std::string out = "stale";
  EXPECT_FALSE(uri.query.findCasedValue(out, static_cast<const char*>(nullptr)));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(uri.doParse("x:y?K=only", -1));
  EXPECT_FALSE(uri.query.findCasedValue(out, "k"));
}

// Works byte by byte: letters become lower case and unaccepted bytes each become '?', so the
// length stays the same. doParse itself keeps the case, as "Web+Tool" in the Parts test shows.
TEST(ParseURITest, NormalizeScheme) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Web+Tool", "web+tool"}, {"a_b", "a?b"}, {"", ""}, {"HTTPS", "https"},
      {"x-y.z,0", "x-y.z,0"},   {"a b/\xC3", "a?b??"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    ParseURI::normalize_scheme(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}
