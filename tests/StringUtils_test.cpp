/*
 * Checks the string helpers mostly through tables of inputs and expected results, with the weight
 * on edges: empty and null text, inner NUL bytes, bytes above 0x7F, sizes of zero or less, and
 * numbers just past their range. Each loop names its case with SCOPED_TRACE, so a failure tells
 * which row it came from. Outputs usually start with stale content, which shows that a helper
 * replaces, appends to or leaves alone what was there. Another group passes the output's own text
 * as the input, because a KXSTR only refers to outside text and a helper that wrote too early
 * would destroy what it still has to read. The disposal test at the end passes its vector to the
 * callback through a global.
 */
#include "StringUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Takes the length explicitly because a std::string built from a plain literal stops at the first
// NUL: "ab\0cd" would give 2 bytes, while bytes("ab\0cd", 5) keeps all 5.
std::string bytes(const char* p, size_t n) { return std::string(p, n); }

// Copies the items out through size() and operator[], so the result does not change with the list
// and can be compared as a whole.
Strings to_strings(const StringVector& v) {
  Strings out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
  return out;
}

// Goes through append, which stops at the first NUL, so items with an inner NUL cannot be set up
// with this helper.
StringVector make_vector(const Strings& items) {
  StringVector v;
  for (const std::string& s : items) v.append(s);
  return v;
}

// ------------------------------------------------------------------ KXSTR

TEST(KxstrTest, ConstructorsSetDataAndLength) {
  struct Case {
    const char* name;
    KXSTR view;
    std::string text;
  };
  const Case cases[] = {
      {"negative int", KXSTR(-5), "-5"},
      {"int min", KXSTR(INT_MIN), "-2147483648"},
      {"char", KXSTR('x'), "x"},
      {"false", KXSTR(false), "false"},
      {"true", KXSTR(true), "true"},
      {"double", KXSTR(1.5), "1.500000"},
      {"c text", KXSTR("abc"), "abc"},
      {"null c text", KXSTR(static_cast<const char*>(nullptr)), ""},
      {"nullptr", KXSTR(nullptr), ""},
  };
  // Numbers and bools are rendered as text: 1.5 gets six decimals, and false becomes the word
  // rather than 0. Both null inputs must give an empty text with a valid pointer, hence the check
  // on data() before it is read as a C string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.view.data(), nullptr);
    EXPECT_EQ(c.view.length(), static_cast<int>(c.text.size()));
    EXPECT_STREQ(c.view.data(), c.text.c_str());
  }
}

TEST(KxstrTest, StdStringViewTakesSizeIncludingInnerNul) {
  // The length of 5 comes from the string's size; measuring up to the NUL would give 2.
  std::string s = bytes("ab\0cd", 5);
  KXSTR v(s);
  EXPECT_EQ(v.length(), 5);
  // Equal pointers show that nothing was copied, so the string has to outlive the view and must
  // not be changed while the view is in use.
  EXPECT_EQ(v.data(), s.data());
  EXPECT_EQ(v.str(), s);
}

TEST(KxstrTest, HugeDoubleIsCutToScratchBuffer) {
  // Written out with six decimals, 1e300 needs 301 digits, a point and 6 more digits, 308
  // characters in all. The view keeps 99 of them, and its length must be that of the cut text, not
  // of the full one.
  KXSTR v(1e300);
  EXPECT_EQ(v.length(), 99);
  EXPECT_EQ(strlen(v.data()), 99u);
}

// Calling finish points the view at a new text and measures it again, so it works more than once
// on the same object, and after a null.
TEST(KxstrTest, FinishWithNullGivesEmptyTextNotNull) {
  KXSTR v("abc");
  v.finish(nullptr);
  ASSERT_NE(v.data(), nullptr);
  EXPECT_STREQ(v.data(), "");
  EXPECT_EQ(v.length(), 0);
  v.finish("hello");
  EXPECT_STREQ(v.data(), "hello");
  EXPECT_EQ(v.length(), 5);
}

TEST(KxstrTest, EmptyIsOneSharedEmptyView) {
  const KXSTR& a = KXSTR::empty();
  const KXSTR& b = KXSTR::empty();
  // Compares addresses, not contents: both calls must return the same object.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.length(), 0);
  EXPECT_STREQ(a.data(), "");
}

// A copy of a scratch-buffer view must not point into the source's buffer.
TEST(KxstrTest, CopyOfScratchViewOutlivesSource) {
  // The rendered digits live inside the KXSTR itself. Holding the source on the heap lets reset()
  // really end its life before the copies are read, so a copied pointer into the old buffer would
  // show up, at the latest under a memory checker.
  auto source = std::make_unique<KXSTR>(12345);
  KXSTR copy(*source);
  KXSTR assigned("x");
  // Assignment is a separate path from copy construction and has to redirect the pointer to its
  // own buffer as well.
  assigned = *source;
  source.reset();
  EXPECT_STREQ(copy.data(), "12345");
  EXPECT_STREQ(assigned.data(), "12345");
  EXPECT_EQ(copy.length(), 5);

  std::string text = "outside";
  KXSTR external(text);
  KXSTR external_copy(external);
  // A view of outside text is copied as it is: the copy still points at the same text, and only
  // scratch text gets a new place.
  EXPECT_EQ(external_copy.data(), text.data());
}

// ----------------------------------------------------------- StringVector

TEST(StringVectorTest, IndexOutsideListGivesEmptyString) {
  StringVector v = make_vector({"a", "b"});
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v[0], "a");
  EXPECT_EQ(v[1], "b");
  // An index of 2 is one past the end of two items. The extreme values catch a bounds check that
  // does arithmetic on the index and overflows.
  for (int index : {-1, 2, 100, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(v[index], "");
  }
  StringVector empty;
  EXPECT_EQ(empty[0], "");
}

TEST(StringVectorTest, AppendCopiesUpToFirstNul) {
  StringVector v;
  std::string s = bytes("ab\0cd", 5);
  // The view passed in is 5 bytes long, yet only "ab" is kept. The change to s afterwards shows
  // that the list holds its own copy.
  v.append(s);
  s = "changed";
  EXPECT_EQ(v[0], "ab");
}

TEST(StringVectorTest, AppendMovedTakesEveryByte) {
  StringVector v;
  v.append("ab");
  std::string taken = bytes("ef\0gh", 5);
  // Unlike append, this keeps the bytes after a NUL.
  v.append_moved(std::move(taken));
  // The standard leaves the value of a moved-from string open, so the emptied source is a promise
  // of append_moved itself.
  EXPECT_TRUE(taken.empty());
  ASSERT_EQ(v.size(), 2);
  EXPECT_EQ(v[1], bytes("ef\0gh", 5));
}

TEST(StringVectorTest, CasedFind) {
  // "abc" stands at 1 and at 4, and the lower index must win. Only whole items match, so "a" and
  // "abcd" find nothing although they share a beginning with items.
  StringVector v = make_vector({"", "abc", "ABC", "ab", "abc"});
  struct Case {
    std::string text;
    int index;
  };
  const Case cases[] = {
      {"", -1},  // an empty text never matches, even the empty item
      {"abc", 1}, {"ABC", 2}, {"ab", 3}, {"a", -1}, {"abcd", -1}, {"Abc", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(v.cased_find(c.text), c.index);
  }
}

TEST(StringVectorTest, FindNocaseFoldsAsciiOnly) {
  StringVector v = make_vector({"", "Alpha", "\xC9t\xC9"});
  struct Case {
    std::string text;
    int index;
  };
  const Case cases[] = {
      {"", -1}, {"alpha", 1}, {"ALPHA", 1}, {"alph", -1},
      {"\xC9t\xC9", 2}, {"\xE9T\xE9", -1},  // Latin-1 letters are not folded
  };
  // In the last row the T folds to t, but 0xE9 and 0xC9 stay different bytes, so the item at index
  // 2 does not match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(v.find_nocase(c.text), c.index);
  }
}

// The loop has to leave the list as it was. Index 3 equals the size, so store refuses it instead
// of growing the list.
TEST(StringVectorTest, StoreAndRemoveIgnoreIndexOutsideList) {
  StringVector v = make_vector({"a", "b", "c"});
  for (int index : {-1, 3, INT_MAX}) {
    v.store(index, "x");
    v.remove(index);
  }
  EXPECT_EQ(to_strings(v), (Strings{"a", "b", "c"}));
  v.store(1, "B");
  EXPECT_EQ(to_strings(v), (Strings{"a", "B", "c"}));
  v.remove(0);
  EXPECT_EQ(to_strings(v), (Strings{"B", "c"}));
  // After the removal at 0, "c" has moved down from 2 to 1, so this drops "c".
  v.remove(1);
  EXPECT_EQ(to_strings(v), (Strings{"B"}));
}

TEST(StringVectorTest, StoreFromViewOfSameItem) {
  StringVector v = make_vector({"keep", "self"});
  // The argument refers to the very item being replaced, so the new text must be copied before the
  // old one is released.
  v.store(1, v[1]);
  EXPECT_EQ(v[1], "self");
  v.store(0, v[1]);
  EXPECT_EQ(to_strings(v), (Strings{"self", "self"}));
}

// 'B' is 66, 'a' is 97 and the first byte of the last item is 0xC3, 195. Compared as signed chars
// that byte would be -61 and would sort ahead of the ASCII items.
TEST(StringVectorTest, SortIsByUnsignedBytes) {
  StringVector v = make_vector({"b", "\xC3\xA9", "a", "B", "", "ab"});
  v.sort_strings();
  EXPECT_EQ(to_strings(v), (Strings{"", "B", "a", "ab", "b", "\xC3\xA9"}));
}

// The keys "a" come from positions 1 and 3 and bring along "2" and "4" in that order; the keys "b"
// come from 0 and 4 with "1" and "5". "extra" has no key and stays at the end.
TEST(StringVectorTest, PairedSortIsStableAndKeepsPairs) {
  StringVector keys = make_vector({"b", "a", "c", "a", "b"});
  StringVector other = make_vector({"1", "2", "3", "4", "5", "extra"});
  StringVector::sort_strings(keys, other);
  EXPECT_EQ(to_strings(keys), (Strings{"a", "a", "b", "b", "c"}));
  EXPECT_EQ(to_strings(other), (Strings{"2", "4", "1", "5", "3", "extra"}));
}

// The second key has no partner, so the call refuses the whole sort rather than break the pairs.
TEST(StringVectorTest, PairedSortWithShortOtherChangesNothing) {
  StringVector keys = make_vector({"b", "a"});
  StringVector other = make_vector({"1"});
  StringVector::sort_strings(keys, other);
  EXPECT_EQ(to_strings(keys), (Strings{"b", "a"}));
  EXPECT_EQ(to_strings(other), (Strings{"1"}));
}

// Each source is changed or cleared after it was copied, so shared storage would show. The
// moved-from lists are not read again, and the last move assigns over a list that already has
// items.
TEST(StringVectorTest, CopiesAreDeepAndMovesTransfer) {
  StringVector a = make_vector({"x", "y"});
  StringVector b(a);
  a.store(0, "changed");
  EXPECT_EQ(b[0], "x");
  StringVector c;
  c = b;
  b.clear();
  EXPECT_EQ(to_strings(c), (Strings{"x", "y"}));
  StringVector d(std::move(c));
  EXPECT_EQ(to_strings(d), (Strings{"x", "y"}));
  a = std::move(d);
  EXPECT_EQ(to_strings(a), (Strings{"x", "y"}));
}

// ------------------------------------------------------------ comparisons

TEST(CompareTest, EqualityAndOrder) {
  // The nocase columns are set apart from the cased ones because the order may turn round, not
  // just the equality: '[' is 91, above 'A' at 65 but below its folded form 'a' at 97.
  struct Case {
    std::string a, b;
    bool cased_eq;
    int cased_sign;
    bool nocase_eq;
    int nocase_sign;
  };
  const Case cases[] = {
      {"abc", "abc", true, 0, true, 0},
      {"abc", "ABC", false, 1, true, 0},
      {"abc", "abd", false, -1, false, -1},
      {"ab", "abc", false, -1, false, -1},
      {"", "", true, 0, true, 0},
      {"\xE9", "\xC9", false, 1, false, 1},  // no folding outside ASCII
      {"\x80", "a", false, 1, false, 1},     // bytes compare unsigned
      {"[", "A", false, 1, false, -1},       // folding goes to lower case, as strcasecmp
  };
  // Reduces a result to -1, 0 or 1, since only the sign of the compare functions is checked and
  // not their size.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(cased_equals(c.a, c.b), c.cased_eq);
    EXPECT_EQ(sign(cased_compare(c.a, c.b)), c.cased_sign);
    EXPECT_EQ(equals_nocase(c.a, c.b), c.nocase_eq);
    EXPECT_EQ(sign(compare_nocase(c.a, c.b)), c.nocase_sign);
  }
}

TEST(CompareTest, CasedEqualsUsesLength) {
  std::string inner_nul = bytes("ab\0x", 4);
  // strcmp would stop at the NUL and call the two equal; here the lengths 4 and 2 decide.
  EXPECT_FALSE(cased_equals(inner_nul, "ab"));
  EXPECT_TRUE(cased_equals(inner_nul, inner_nul));
}

// A limit of zero or less compares nothing, so any two texts are equal. A limit past the end does
// not hide a difference in length: "ab" and "abc" differ under a limit of 10.
TEST(CompareTest, LimitedComparisons) {
  struct Case {
    const char* a;
    const char* b;
    int n;
    bool cased_eq;
    bool nocase_eq;
  };
  const Case cases[] = {
      {"abcdef", "abcxyz", 3, true, true},
      {"abcdef", "abcxyz", 4, false, false},
      {"ABCdef", "abcxyz", 3, false, true},
      {"abc", "abd", 0, true, true},
      {"abc", "abd", -5, true, true},
      {"ab", "abc", 10, false, false},
      {"abc", "abc", 100, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n=" + std::to_string(c.n));
    EXPECT_EQ(limited_cased_equals(c.a, c.b, c.n), c.cased_eq);
    // The compare functions must give zero exactly where the matching equals function gives true.
    EXPECT_EQ(limited_cased_compare(c.a, c.b, c.n) == 0, c.cased_eq);
    EXPECT_EQ(limited_equals_nocase(c.a, c.b, c.n), c.nocase_eq);
    EXPECT_EQ(limited_compare_nocase(c.a, c.b, c.n) == 0, c.nocase_eq);
  }
}

// The result is the smaller of the text length and the limit, with a negative limit treated as 0.
TEST(CompareTest, LimitedStringLength) {
  EXPECT_EQ(limited_string_length("abcdef", 3), 3);
  EXPECT_EQ(limited_string_length("ab", 3), 2);
  EXPECT_EQ(limited_string_length("", 3), 0);
  EXPECT_EQ(limited_string_length("abc", 0), 0);
  EXPECT_EQ(limited_string_length("abc", -1), 0);
}

TEST(CompareTest, FindChar) {
  struct Case {
    std::string text;
    // An int, so that a byte can come in either form: as 0xA9, or as the negative value a signed
    // char gives it. Both must find the byte at index 4.
    int ch;
    int first, last;
  };
  const Case cases[] = {
      {"a=b=c", '=', 1, 3},
      {"abc", '=', -1, -1},
      {"", '=', -1, -1},
      {"=", '=', 0, 0},
      {"caf\xC3\xA9", 0xA9, 4, 4},
      {"caf\xC3\xA9", static_cast<char>(0xA9), 4, 4},  // a signed char finds the same byte
      {bytes("a\0b\0", 4), 0, 1, 3},                   // the view's length counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(string_findchar(c.text, c.ch), c.first);
    EXPECT_EQ(string_reversefind(c.text, c.ch), c.last);
  }
}

// An empty affix matches at both ends of any text, the empty one included. An affix longer than
// the text does not match, and case counts.
TEST(CompareTest, StartsAndEndsWith) {
  struct Case {
    const char* text;
    const char* affix;
    bool starts, ends;
  };
  const Case cases[] = {
      {"profile.conf", "profile", true, false},
      {"profile.conf", ".conf", false, true},
      {"abc", "abc", true, true},
      {"ab", "abc", false, false},
      {"abc", "", true, true},
      {"", "", true, true},
      {"", "a", false, false},
      {"ABC", "abc", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.affix);
    EXPECT_EQ(string_starts_with(c.text, c.affix), c.starts);
    EXPECT_EQ(string_ends_with(c.text, c.affix), c.ends);
  }
}

// ---------------------------------------------------------------- trimming

struct TrimCase {
  // The field `left` is the text with its left end trimmed, so it may still end in white space,
  // and `right` is the reverse.
  std::string in, both, left, right;
};

const TrimCase kTrimCases[] = {
    {"  Caf\xC3\xA9  ", "Caf\xC3\xA9", "Caf\xC3\xA9  ", "  Caf\xC3\xA9"},
    {"Caf\xC3\xA9", "Caf\xC3\xA9", "Caf\xC3\xA9", "Caf\xC3\xA9"},
    {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // Latin-1 no-break space is kept
    {" \t\r\n\v\fx y\t\n", "x y", "x y\t\n", " \t\r\n\v\fx y"},
    {"   ", "", "", ""},
    {"", "", "", ""},
    {"a", "a", "a", "a"},
};

TEST(TrimTest, CopyingTrimKeepsNonAsciiBytes) {
  for (const TrimCase& c : kTrimCases) {
    SCOPED_TRACE(c.in);
    // The old text must be replaced even when the trimmed result is empty.
    std::string out = "previous";
    string_trim(out, c.in);
    EXPECT_EQ(out, c.both);
  }
}

// The in-place forms return the string they were given, which the address checks confirm, so that
// calls can be chained.
TEST(TrimTest, InPlaceTrims) {
  for (const TrimCase& c : kTrimCases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    EXPECT_EQ(&string_trim(s), &s);
    EXPECT_EQ(s, c.both);
    s = c.in;
    EXPECT_EQ(&string_ltrim(s), &s);
    EXPECT_EQ(s, c.left);
    s = c.in;
    EXPECT_EQ(&string_rtrim(s), &s);
    EXPECT_EQ(s, c.right);
  }
}

TEST(TrimTest, CopyingTrimFromViewOfOutput) {
  std::string s = "  \xC3\xA9 value \xC3\xA9\t";
  // The input refers to the output's own buffer, and the kept part has to move to its front.
  // Clearing the output first would lose the text.
  string_trim(s, s);
  EXPECT_EQ(s, "\xC3\xA9 value \xC3\xA9");
}

// ------------------------------------------------------------------- case

TEST(CaseTest, ConvertsAsciiLettersOnly) {
  struct Case {
    std::string in, upper, lower;
  };
  const Case cases[] = {
      {"Hello, World 1!", "HELLO, WORLD 1!", "hello, world 1!"},
      {"caf\xC3\xA9", "CAF\xC3\xA9", "caf\xC3\xA9"},
      {"\xE9\xC9", "\xE9\xC9", "\xE9\xC9"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "previous";
    string_toupper(out, c.in);
    EXPECT_EQ(out, c.upper);
    // The output still holds the upper-case result here, so both conversions are shown to replace
    // and not append.
    string_tolower(out, c.in);
    EXPECT_EQ(out, c.lower);
    std::string s = c.in;
    EXPECT_EQ(string_toupper(s), c.upper);
    s = c.in;
    EXPECT_EQ(string_tolower(s), c.lower);
  }
  EXPECT_EQ(char_toupper('q'), 'Q');
  EXPECT_EQ(char_tolower('Q'), 'q');
  // As a signed char this byte is negative, a value the C library's toupper does not accept as it
  // stands; the helper returns it unchanged.
  EXPECT_EQ(char_toupper(static_cast<char>(0xE9)), static_cast<char>(0xE9));
}

TEST(CaseTest, ConvertFromViewOfOutput) {
  std::string s = "Mixed Case";
  string_toupper(s, s);
  EXPECT_EQ(s, "MIXED CASE");
  string_tolower(s, s);
  EXPECT_EQ(s, "mixed case");
}

// ---------------------------------------------------------------- copying

TEST(CopyTest, StringCopy) {
  struct Case {
    const char* text;
    // The size counts the terminator while the result does not: a size of 3 holds "he" and its NUL
    // and returns 2. With a size of zero or less there is no room even for the NUL, so nothing may
    // be written.
    int size;
    int result;
    std::string written;  // the buffer's text afterwards; "" when untouched
    bool untouched;
  };
  const Case cases[] = {
      {"hello", 0, 0, "", true},
      {"hello", -1, 0, "", true},
      {"hello", INT_MIN, 0, "", true},
      {"hello", 1, 0, "", false},
      {"hello", 3, 2, "he", false},
      {"hello", 5, 4, "hell", false},
      {"hello", 6, 5, "hello", false},
      {"hello", 16, 5, "hello", false},
      {"", 16, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " size=" + std::to_string(c.size));
    char buf[16];
    // The filler makes a write past the given size visible.
    memset(buf, '#', sizeof buf);
    // The buffer really holds `size` bytes; everything after them must stay.
    EXPECT_EQ(string_copy(buf, c.size, c.text), c.result);
    if (c.untouched) {
      EXPECT_EQ(buf[0], '#');
    } else {
      EXPECT_EQ(std::string(buf), c.written);
      // With a size of 16 the byte after the destination would lie outside buf. Sizes of zero or
      // less took the other branch, so the index is never negative.
      if (c.size < 16) {
        EXPECT_EQ(buf[c.size], '#');
      }
    }
  }
  EXPECT_EQ(string_copy(nullptr, 10, "abc"), 0);
}

// Two limits apply and the smaller one wins: size 3 leaves room for two characters although n
// allows five. A zero or negative n still writes the terminator, whereas a zero or negative size
// leaves the buffer alone.
TEST(CopyTest, LimitedStringCopy) {
  struct Case {
    int size, n, result;
    std::string written;
    bool untouched;
  };
  const Case cases[] = {
      {0, 3, 0, "", true},   {-4, 3, 0, "", true},   {8, 0, 0, "", false},
      {8, -2, 0, "", false}, {8, 3, 3, "hel", false}, {3, 5, 2, "he", false},
      {8, 20, 5, "hello", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size=" + std::to_string(c.size) + " n=" + std::to_string(c.n));
    char buf[16];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(limited_string_copy(buf, c.size, "hello", c.n), c.result);
    if (c.untouched) {
      EXPECT_EQ(buf[0], '#');
    } else {
      EXPECT_EQ(std::string(buf), c.written);
    }
  }
}

TEST(CopyTest, WideCharConversions) {
  std::wstring w = L"previous";
  ascii_to_widechar(w, nullptr);
  EXPECT_TRUE(w.empty());
  ascii_to_widechar(w, "a\xE9");
  // The byte 0xE9 must become the character 0xE9; widening a signed char directly would give a
  // negative number first.
  EXPECT_EQ(w, (std::wstring{L'a', static_cast<wchar_t>(0xE9)}));

  std::string s = "previous";
  widechar_to_ascii(s, nullptr);
  EXPECT_TRUE(s.empty());
  // Space and '~' are the first and last printable ASCII characters and are kept. The four values
  // after them lie outside that range and become one '?' each.
  const wchar_t mixed[] = {L'a', L' ', L'~', 0x7F, 0x1F, 0x263A, 0xE9, 0};
  widechar_to_ascii(s, mixed);
  EXPECT_EQ(s, "a ~????");
}

// -------------------------------------------------------------- splitting

TEST(SplitTest, SplitStringPair) {
  // The split is at the first separator, so "key=a=b" leaves "a=b" as the second part. Without a
  // separator the whole text goes to the first output and the second is emptied.
  struct Case {
    std::string text;
    int sep;
    bool found;
    std::string first, second;
  };
  const Case cases[] = {
      {"key=value", '=', true, "key", "value"},
      {"key=a=b", '=', true, "key", "a=b"},
      {"key", '=', false, "key", ""},
      {"=v", '=', true, "", "v"},
      {"k=", '=', true, "k", ""},
      {"", '=', false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string first = "old1", second = "old2";
    EXPECT_EQ(split_string_pair(first, second, c.text, c.sep), c.found);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

// The text is first a view of one output and then of the other, so neither output can be written
// before both parts have been taken out.
TEST(SplitTest, SplitStringPairFromViewOfOutput) {
  std::string first = "name=Caf\xC3\xA9";
  std::string second;
  EXPECT_TRUE(split_string_pair(first, second, first, '='));
  EXPECT_EQ(first, "name");
  EXPECT_EQ(second, "Caf\xC3\xA9");

  std::string a, b = "left:right";
  EXPECT_TRUE(split_string_pair(a, b, b, ':'));
  EXPECT_EQ(a, "left");
  EXPECT_EQ(b, "right");
}

// This overload gives one piece more than there are separators, so "a," has an empty last piece
// and an empty text gives one empty piece. Old content of the list is dropped.
TEST(SplitTest, SplitIntoStringVectorKeepsEmptyPieces) {
  struct Case {
    std::string text;
    Strings pieces;
  };
  const Case cases[] = {
      {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}},   {"", {""}},
      {",", {"", ""}},          {"abc", {"abc"}},    {",a,", {"", "a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StringVector pieces = make_vector({"stale"});
    split_string(pieces, c.text, ',');
    EXPECT_EQ(to_strings(pieces), c.pieces);
  }
}

TEST(SplitTest, SplitIntoStringVectorFromItsOwnItem) {
  StringVector pieces = make_vector({"x,y,z"});
  // The text is an item of the list that is about to be replaced, so it must be secured before the
  // list is cleared.
  split_string(pieces, pieces[0], ',');
  EXPECT_EQ(to_strings(pieces), (Strings{"x", "y", "z"}));
}

// If the separator is not found, both outputs are emptied, whereas split_string_pair puts the
// whole text in the first. An empty separator matches at position 0, which leaves everything in
// the second part.
TEST(SplitTest, SplitBySeparatorText) {
  struct Case {
    std::string text, sep;
    bool found;
    std::string first, second;
  };
  const Case cases[] = {
      {"a::b::c", "::", true, "a", "b::c"},
      {"abc", "::", false, "", ""},
      {"abc", "", true, "", "abc"},
      {"::", "::", true, "", ""},
      {"", "x", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.sep);
    std::string first = "old1", second = "old2";
    EXPECT_EQ(split_string(c.text, first, second, c.sep), c.found);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
  std::string text = "head, tail";
  std::string rest;
  // `text` is the input and the first output at once, and the tail still has to be read from it.
  EXPECT_TRUE(split_string(text, text, rest, ", "));
  EXPECT_EQ(text, "head");
  EXPECT_EQ(rest, "tail");
}

// Unlike the StringVector overload, this one keeps what the vector held and leaves out an empty
// last piece: "a," adds only "a", "," adds one empty piece and "" adds nothing. Empty pieces at
// the start or in the middle stay.
TEST(SplitTest, SplitIntoStdVectorAppendsAndDropsEmptyTail) {
  struct Case {
    std::string text;
    Strings added;
  };
  const Case cases[] = {
      {"a,,b", {"a", "", "b"}}, {"a,", {"a"}},      {"", {}},
      {",", {""}},              {",a", {"", "a"}},  {"abc", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Strings pieces = {"kept"};
    split_string(c.text, ',', pieces);
    Strings expected = {"kept"};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(pieces, expected);
    // The returning form starts from an empty vector, so its result is the added pieces alone.
    EXPECT_EQ(split_string(c.text, ','), c.added);
  }
}

TEST(SplitTest, SplitIntoStdVectorFromItsOwnItem) {
  Strings pieces = {"p,q,r,s,t,u,v,w"};
  pieces.shrink_to_fit();  // so appending must move the items
  // The text is a view of an item in the vector being extended. Once an append makes the vector
  // reallocate, that item is moved and an unsecured view would dangle.
  split_string(pieces[0], ',', pieces);
  EXPECT_EQ(pieces, (Strings{"p,q,r,s,t,u,v,w", "p", "q", "r", "s", "t", "u", "v", "w"}));
}

// A run of white space counts as one separator and yields no empty words, so a blank text adds
// nothing. The byte 0xA0 is not white space here and stays inside its word.
TEST(SplitTest, SplitByWhiteSpace) {
  struct Case {
    std::string text;
    Strings words;
  };
  const Case cases[] = {
      {"  a\tb\n c  ", {"a", "b", "c"}},
      {"Caf\xC3\xA9 au\xA0lait", {"Caf\xC3\xA9", "au\xA0lait"}},
      {"", {}},
      {" \t\r\n", {}},
      {"one", {"one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Strings words = {"kept"};
    split_string_by_ws(c.text, words);
    Strings expected = {"kept"};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(words, expected);
  }
}

// ---------------------------------------------------------------- joining

TEST(JoinTest, JoinViewsSkipsEmptyOnes) {
  std::string out = "previous";
  join_string(out, "a", KXSTR::empty(), "b", KXSTR::empty(), KXSTR::empty(), KXSTR::empty(),
              KXSTR::empty(), KXSTR::empty(), KXSTR::empty(), KXSTR::empty());
  EXPECT_EQ(out, "ab");
  join_string(out, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10");
  EXPECT_EQ(out, "12345678910");
  // The int, char and bool arguments become text through the KXSTR constructors, so they can be
  // mixed freely with strings.
  join_string(out, "port ", 8080, ':', true);
  EXPECT_EQ(out, "port 8080:true");
  join_string(out, KXSTR::empty(), KXSTR::empty());
  EXPECT_EQ(out, "");
}

TEST(JoinTest, JoinViewsOfOutput) {
  std::string out = "head";
  // The output is read twice, as the first and the last part, so the result has to be complete
  // before it replaces the old text.
  join_string(out, out, "/", out);
  EXPECT_EQ(out, "head/head");
}

// Empty items keep their separators here, unlike in the join of views: two empty items give ",",
// while an empty list and a single empty item both give an empty text.
TEST(JoinTest, JoinWithSeparator) {
  struct Case {
    Strings items;
    std::string joined;
  };
  const Case cases[] = {
      {{}, ""}, {{"a"}, "a"}, {{"a", "", "b"}, "a,,b"}, {{"", ""}, ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joined);
    std::string out = "previous";
    join_string(out, ',', c.items);
    EXPECT_EQ(out, c.joined);
    EXPECT_EQ(join_string(',', c.items), c.joined);
  }
  Strings items = {"x", "y"};
  // The output is an item of the list being joined; if it were cleared first, the result would be
  // "+y".
  join_string(items[0], '+', items);
  EXPECT_EQ(items[0], "x+y");
}

// ---------------------------------------------------------------- numbers

TEST(NumberTest, ParseDecimal64) {
  // Leading white space and one sign are accepted, but the number must then run to the end of the
  // view, so a trailing space or NUL fails. A failed parse sets the output to 0.
  struct Case {
    std::string text;
    bool ok;
    long long value;
  };
  const Case cases[] = {
      {"12", true, 12},
      {" 12", true, 12},
      {"\t\n+7", true, 7},
      {"-7", true, -7},
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, LLONG_MAX},
      {"-9223372036854775808", true, LLONG_MIN},
      {"9223372036854775808", false, 0},  // out of range fails, never clamps
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"12 ", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"--1", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"1.0", false, 0},
      {bytes("12\0", 3), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value no row expects, so the 0 after a failure must have been written by the
    // parser.
    long long out = 99;
    EXPECT_EQ(parse_decimal64(out, c.text), c.ok);
    EXPECT_EQ(out, c.value);
  }
}

// 2147483648 fits in 64 bits and must still fail here; cutting it down to 32 bits would give
// INT_MIN.
TEST(NumberTest, ParseDecimal32) {
  struct Case {
    std::string text;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {" 12", true, 12},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"9223372036854775808", false, 0},
      {"12 ", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int out = 99;
    EXPECT_EQ(parse_decimal32(out, c.text), c.ok);
    EXPECT_EQ(out, c.value);
  }
}

// The 0x prefix is optional but needs a digit after it. Range is judged by value and not by the
// number of digits, so leading zeros beyond 16 digits are fine. A minus sign is refused before the
// prefix and after it, though strtoull would accept "-1" and wrap it.
TEST(NumberTest, ParseHex64) {
  struct Case {
    std::string text;
    bool ok;
    unsigned long long value;
  };
  const Case cases[] = {
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"ff", true, 255},
      {"  0xA", true, 10},
      {"+a", true, 10},
      {"0", true, 0},
      {"FFFFFFFFFFFFFFFF", true, ULLONG_MAX},
      {"0x00000000000000000001", true, 1},
      {"10000000000000000", false, 0},  // 2^64: out of range fails
      {"-1", false, 0},                 // no minus sign on an unsigned number
      {" -1", false, 0},
      {"-0x1", false, 0},
      {"0x-1", false, 0},
      {"0x", false, 0},
      {"x1", false, 0},
      {"g", false, 0},
      {"1 ", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned long long out = 99;
    EXPECT_EQ(parse_hex64(out, c.text), c.ok);
    EXPECT_EQ(out, c.value);
  }
}

// "100000000" is 2^32, whose low 32 bits are 0. That is also the value set on failure, so only the
// returned flag tells the two apart.
TEST(NumberTest, ParseHex32) {
  struct Case {
    std::string text;
    bool ok;
    unsigned value;
  };
  const Case cases[] = {
      {"0x1F", true, 31},
      {"ffffffff", true, 4294967295u},
      {"0x0000002a", true, 42},
      {"100000000", false, 0},
      {"-1", false, 0},
      {"0x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned out = 99;
    EXPECT_EQ(parse_hex32(out, c.text), c.ok);
    EXPECT_EQ(out, c.value);
  }
}

TEST(NumberTest, RenderDecimal) {
  std::string out = "previous";
  // The minimum has no positive counterpart in its own type, so a renderer that simply negated it
  // would overflow.
  render_decimal32(out, INT_MIN);
  EXPECT_EQ(out, "-2147483648");
  render_decimal32(out, 0);
  EXPECT_EQ(out, "0");
  render_decimal64(out, LLONG_MIN);
  EXPECT_EQ(out, "-9223372036854775808");
  render_decimal64(out, LLONG_MAX);
  EXPECT_EQ(out, "9223372036854775807");
}

TEST(NumberTest, HexDigits) {
  struct Case {
    char ch;
    int value;
  };
  // The rejected characters sit right beside the accepted ranges: '/' and ':' around the digits,
  // 'g' and 'G' after the letters. 0xB0 is '0' with the high bit set, so it shows that this bit is
  // not masked away.
  const Case cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'\0', -1},
                        {static_cast<char>(0xB0), -1}};
  for (const Case& c : cases) {
    // Traced as a number because the NUL and 0xB0 would not print usefully as characters.
    SCOPED_TRACE(static_cast<int>(c.ch));
    EXPECT_EQ(hex_to_decimal(c.ch), c.value);
  }
  EXPECT_EQ(decimal_to_hex(0, true), '0');
  EXPECT_EQ(decimal_to_hex(9, false), '9');
  EXPECT_EQ(decimal_to_hex(10, true), 'a');
  EXPECT_EQ(decimal_to_hex(15, false), 'F');
  // Values outside 0 to 15 give '?' instead of reading past the digits.
  EXPECT_EQ(decimal_to_hex(-1, true), '?');
  EXPECT_EQ(decimal_to_hex(16, true), '?');
}

// The width is fixed by the type at two digits a byte, padded with zeros and without a prefix, so
// 8, 16, 32 and 64 bits give 2, 4, 8 and 16 digits. The flag selects lower case.
TEST(NumberTest, RenderHex) {
  std::string out = "previous";
  render_hex32(out, 255, true);
  EXPECT_EQ(out, "000000ff");
  render_hex32(out, 255, false);
  EXPECT_EQ(out, "000000FF");
  render_hex32(out, 0xFFFFFFFFu, true);
  EXPECT_EQ(out, "ffffffff");
  render_hex8(out, 0x0A, true);
  EXPECT_EQ(out, "0a");
  render_hex16(out, 0xBEEF, false);
  EXPECT_EQ(out, "BEEF");
  render_hex64(out, 0, true);
  EXPECT_EQ(out, "0000000000000000");
  render_hex64(out, 0x0123456789ABCDEFull, true);
  EXPECT_EQ(out, "0123456789abcdef");
}

TEST(NumberTest, RenderBytesAppends) {
  const char data[] = {0x00, 0x1f, static_cast<char>(0xAB), static_cast<char>(0xFF)};
  std::string out = "x:";
  // Appends to the output, unlike the other render functions. A NUL as separator means none; any
  // other one goes between bytes and not after the last, so a single byte shows none.
  render_bytes(out, data, 4, true, '\0');
  EXPECT_EQ(out, "x:001fabff");
  out = "x:";
  render_bytes(out, data, 4, false, ' ');
  EXPECT_EQ(out, "x:00 1F AB FF");
  out = "x:";
  render_bytes(out, data, 1, true, ':');
  EXPECT_EQ(out, "x:00");
  for (int count : {0, -1}) {
    out = "x:";
    render_bytes(out, data, count, true, ':');
    EXPECT_EQ(out, "x:");
  }
  // The output still holds "x:" from the last round of the loop, and null data must add nothing
  // even with a positive count.
  render_bytes(out, nullptr, 3, true, ':');
  EXPECT_EQ(out, "x:");
}

TEST(NumberTest, RenderBytesOfOutputItself) {
  std::string out = "AB";
  out.shrink_to_fit();
  // The bytes to render lie in the string that grows, so they must be read or saved before the
  // append can move its buffer. 'A' is 0x41 and 'B' is 0x42, which gives "4142" after the original
  // text.
  render_bytes(out, out.data(), static_cast<int>(out.size()), true, '\0');
  EXPECT_EQ(out, "AB4142");
}

// Accepts true, yes, 1 and on, or false, no, 0 and off, in any case. The whole view has to match:
// nothing is trimmed, and "on" followed by a NUL and more is refused.
TEST(NumberTest, ParseBool) {
  struct Case {
    std::string text;
    bool ok, value;
  };
  const Case cases[] = {
      {"true", true, true},   {"YES", true, true},    {"1", true, true},
      {"ON", true, true},     {"On", true, true},     {"false", true, false},
      {"No", true, false},    {"0", true, false},     {"OFF", true, false},
      {"enabled", false, false}, {"", false, false}, {"true ", false, false},
      {" on", false, false},  {"tru", false, false},  {"2", false, false},
      {bytes("on\0x", 4), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as the opposite of the expected value, so the parser must write the output in each
    // row, including false on failure.
    bool out = !c.value;
    EXPECT_EQ(parse_bool(out, c.text), c.ok);
    EXPECT_EQ(out, c.value);
  }
  std::string s = "previous";
  render_bool(s, true);
  EXPECT_EQ(s, "true");
  render_bool(s, false);
  EXPECT_EQ(s, "false");
}

// ------------------------------------------------------- percent-encoding

TEST(PercentTest, Encode) {
  // Only ASCII letters and digits pass unchanged; even '-', '.', '~' and '_' are escaped. Other
  // characters are encoded byte by byte with upper-case digits, so a two-byte UTF-8 letter gives
  // two escapes.
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a b-c", "a%20b%2Dc"},
      {"AZaz09", "AZaz09"},
      {".~_", "%2E%7E%5F"},
      {"Caf\xC3\xA9", "Caf%C3%A9"},
      {bytes("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out = "previous";
    percent_encode(out, c.in);
    EXPECT_EQ(out, c.out);
    std::string back;
    // Decoding must give back the exact input, the NUL byte included.
    percent_decode(back, out);
    EXPECT_EQ(back, c.in);
  }
}

// Malformed escapes do not fail. A bad digit counts as 0, so "%4G" gives 0x40, '@'. In "%%41" the
// second '%' is taken as a bad high digit and '4' as the low one, which gives byte 4, and the '1'
// stays as text. An escape cut off by the end of the text is dropped, and '+' is not turned into a
// space.
TEST(PercentTest, Decode) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a%2", "a"},          {"%41%62", "Ab"},      {"%zz", bytes("\0", 1)},
      {"a+b", "a+b"},        {"%", ""},             {"x%4", "x"},
      {"%4G", "@"},          {"%c3%A9", "\xC3\xA9"}, {"%%41", "\x04" "1"},
      {"plain", "plain"},    {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "previous";
    percent_decode(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Encoding makes the text longer than the buffer content it reads from, so writing in place would
// overrun bytes not yet read.
TEST(PercentTest, EncodeAndDecodeViewOfOutput) {
  std::string s = "a b";
  percent_encode(s, s);
  EXPECT_EQ(s, "a%20b");
  percent_decode(s, s);
  EXPECT_EQ(s, "a b");
}

// -------------------------------------------------------------------- URLs

TEST(UrlTest, ParseUrl) {
  // The scheme keeps its "://" and the host loses its brackets. The port takes only the digits
  // after the colon and whatever follows goes to the path, so "h:12ab/p" gives port "12" and path
  // "ab/p". A missing host or an unclosed bracket fails.
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host, port, path;
  };
  const Case cases[] = {
      {"http://host:80/path", true, "http://", "host", "80", "/path"},
      {"https://[::1]:8443/x?y", true, "https://", "::1", "8443", "/x?y"},
      {"kvx://host", true, "kvx://", "host", "", ""},
      {"a://h/p/q", true, "a://", "h", "", "/p/q"},
      {"a://h:/p", true, "a://", "h", "", "/p"},
      {"a://h:12ab/p", true, "a://", "h", "12", "ab/p"},
      {"a://[fe80::1]", true, "a://", "fe80::1", "", ""},
      {"ab", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"no-scheme/path", false, "", "", "", ""},
      {"a://", false, "", "", "", ""},
      {"a:///path", false, "", "", "", ""},
      {"a://:80/p", false, "", "", "", ""},
      {"a://[::1", false, "", "", "", ""},
      {"a://[]/p", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The filler must be gone after a failure too: all four outputs are then empty.
    std::string scheme = "s", host = "h", port = "p", path = "x";
    EXPECT_EQ(parse_url(scheme, host, port, path, c.url), c.ok);
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
  }
}

TEST(UrlTest, ParseUrlIntoItsOwnText) {
  std::string url = "http://example.org:8080/index";
  std::string host, port, path;
  // The URL text is overwritten by the scheme, so host, port and path must be taken from it before
  // that happens.
  EXPECT_TRUE(parse_url(url, host, port, path, url));
  EXPECT_EQ(url, "http://");
  EXPECT_EQ(host, "example.org");
  EXPECT_EQ(port, "8080");
  EXPECT_EQ(path, "/index");
}

// A host with colons gets brackets, so "::1" becomes "[::1]" and its colons cannot be taken for
// the one before the port. An empty port adds no colon. Without a scheme or a host the call fails
// and leaves the output as it was, whereas parse_url empties its outputs.
TEST(UrlTest, MakeUrl) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    bool ok;
    std::string url;
  };
  const Case cases[] = {
      {"http://", "host", "80", "/path", true, "http://host:80/path"},
      {"https://", "::1", "8443", "/x", true, "https://[::1]:8443/x"},
      {"kvx://", "host", "", "", true, "kvx://host"},
      {"", "host", "80", "/", false, "unchanged"},
      {"http://", "", "80", "/", false, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string out = "unchanged";
    EXPECT_EQ(make_url(c.scheme, c.host, c.port, c.path, out), c.ok);
    EXPECT_EQ(out, c.url);
    if (!c.ok) continue;
    std::string scheme, host, port, path;
    // Taking the result apart again must give the four inputs, with the brackets removed from the
    // host.
    ASSERT_TRUE(parse_url(scheme, host, port, path, out));
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
  }
}

// ---------------------------------------------------------- pointer lists

struct Counted {
  explicit Counted(int* counter) : counter(counter) {}
  // Makes each deletion visible to the test by adding one to the test's own counter.
  ~Counted() { ++*counter; }
  // Not owned; it must outlive the object, since the destructor writes through it.
  int* counter;
};

TEST(PointerListTest, ClearVectorDeletesEveryElement) {
  int deleted = 0;
  std::vector<Counted*> items = {new Counted(&deleted), nullptr, new Counted(&deleted)};
  clear_vector(items);
  // Three slots but two objects: the null entry is passed over without harm and only the real
  // objects count.
  EXPECT_EQ(deleted, 2);
  EXPECT_TRUE(items.empty());
}

// The dispose function receives nothing but the element, so the vector it has to look into is
// passed through this pointer. It must be set before checking_disposal runs, which dereferences it
// unchecked.
std::vector<std::string*>* g_disposing = nullptr;
int g_disposed = 0;

// Compares first and deletes last. The vector must still be intact during the call, because the
// loop walks over its slots.
void checking_disposal(std::string* p) {
  // The slot is cleared before dispose runs.
  for (std::string* slot : *g_disposing) EXPECT_NE(slot, p);
  ++g_disposed;
  delete p;
}

TEST(PointerListTest, ClearVectorWithDisposeFunction) {
  std::vector<std::string*> items = {new std::string("a"), new std::string("b")};
  g_disposing = &items;
  clear_vector(items, checking_disposal);
  // The vector is local to the test, so the global must not keep its address after the test has
  // ended.
  g_disposing = nullptr;
  EXPECT_EQ(g_disposed, 2);
  EXPECT_TRUE(items.empty());

  std::vector<std::string*> more = {new std::string("c"), nullptr};
  clear_vector(more, deleting_disposal);  // leaks would show under the sanitizer
  EXPECT_TRUE(more.empty());
}

}  // namespace
