/*
 * Checks how an int status code maps to success or failure and to a text. The top byte gives the
 * category and bits 12 to 23 the number of the translator that may know the code. A lookup asks
 * the translators registered under that number and, when none answers, ends in a title chosen by
 * category. The registry is shared by the whole process, so a single test adds to it and also
 * checks the state before.
 */
#include "ErrorUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

// The cast shows a negative code by its bits, so -1 reads 0xFFFFFFFF. Two characters, eight digits
// and the zero need 11 of the 16 bytes.
std::string hex(int code) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
  return buf;
}

TEST(StatusSuccessTest, OnlyCategoryZeroIsSuccess) {
  struct Case {
    int code;
    bool success;
  };
  // 0xFFFFFF is the last code with a zero top byte and 0x1000000 the first beyond it, which pins
  // the border from both sides. Code 0 counts as success here although its text is "invalid status
  // code".
  const Case cases[] = {
      {0, true},
      {1, true},
      {2, true},
      {0x1001, true},
      {0x1002, true},
      {0xFFFFFF, true},
      {0x1000000, false},
      {0x10000003, false},
      {0x7FFFFFFF, false},
      {-1, false},
      {-0x1000, false},
      {INT_MIN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.code));
    EXPECT_EQ(status_is_success(c.code), c.success);
    EXPECT_EQ(status_is_error(c.code), !c.success);
    StatusResult r(c.code);
    EXPECT_EQ(r.is_success(), c.success);
    EXPECT_EQ(r.is_error(), !c.success);
  }
}

TEST(StatusResultTest, FreshRecordIsPlainSuccess) {
  StatusResult r;
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.detail.empty());
  EXPECT_TRUE(r.context.empty());
  StatusResult failed(0x14000005);
  EXPECT_TRUE(failed.detail.empty());
  EXPECT_TRUE(failed.context.empty());
  StatusResult full(0x14000011, "/tmp/a", "copyFile");
  EXPECT_EQ(full.detail, "/tmp/a");
  EXPECT_EQ(full.context, "copyFile");
}

struct TextCase {
  int code;
  const char* text;
};

// Every row of the library's own table.
const TextCase kLibraryTexts[] = {
    {0x00000001, "success"},
    {0x00000002, "success with warnings"},
    {0x10000001, "client error"},
    {0x10000002, "invalid command"},
    {0x10000003, "invalid argument"},
    {0x12000001, "application error"},
    {0x12000002, "authentication error (harbix requires sudo for this command)"},
    {0x14000001, "error on host system"},
    {0x16000001, "error on external system"},
    {0x20000001, "multiple results"},
    {0x24000001, "internal error"},
    {0x24000002, "unimplemented"},
    {0x14000002, "stdlib error: opendir"},
    {0x14000003, "stdlib error: readlink"},
    {0x14000004, "stdlib error: file stat"},
    {0x14000005, "stdlib error: file open"},
    {0x14000006, "stdlib error: file read"},
    {0x14000007, "stdlib error: file write"},
    {0x14000008, "stdlib error: chmod"},
    {0x14000009, "stdlib error: getifaddrs"},
    {0x1400000A, "stdlib error: fork"},
    {0x1400000B, "stdlib error: waitpid"},
    {0x1400000C, "stdlib error: unlink"},
    {0x1400000D, "stdlib error: unlink(directory)"},
    {0x1400000E, "stdlib error: rmdir"},
    {0x1400000F, "stdlib error: mkdir"},
    {0x14000010, "stdlib error: rename"},
    {0x14000011, "stdlib error: copyfile"},
    {0x14000012, "stdlib error: getcwd"},
    {0x14000013, "stdlib error: system"},
    {0x00000000, "invalid status code"},
};

TEST(BasicStatusStringTest, LibraryTable) {
  for (const TextCase& c : kLibraryTexts) {
    SCOPED_TRACE(hex(c.code));
    ASSERT_NE(basic_status_string(c.code), nullptr);
    EXPECT_STREQ(basic_status_string(c.code), c.text);
    EXPECT_STREQ(status_string(c.code), c.text);
  }
}

TEST(BasicStatusStringTest, UnknownOrOtherTranslatorGivesNull) {
  // Bits 12 to 23 decide whose code it is: 0x10000004 belongs to translator 0 but has no row,
  // while 0x10001003 belongs to translator 1, so this table must not answer for it.
  for (int code : {3, 0x10000004, 0x14000014, 0x24000003, 0x00001001, 0x10001003, 0x12FFF001,
                   -1, INT_MIN, 0x01000001}) {
    SCOPED_TRACE(hex(code));
    EXPECT_EQ(basic_status_string(code), nullptr);
  }
}

TEST(StatusStringTest, FallbackTitles) {
  // The title hangs on the top byte, so 0x10000004 and 0x10FFFFFF share one. An unlisted byte such
  // as 0x17 and a negative number still get a text rather than null.
  const TextCase cases[] = {
      {3, "generic success"},
      {0xFFFFFF, "generic success"},
      {0x00001001, "generic success"},
      {0x10000004, "generic client error"},
      {0x10FFFFFF, "generic client error"},
      {0x12000099, "generic application error"},
      {0x14000014, "generic host error"},
      {0x16FFFFFF, "generic external-dependency error"},
      {0x20000002, "unrecognized informational status code"},
      {0x22000001, "unrecognized transient-error status code"},
      {0x24000003, "unrecognized internal-error status code"},
      {0x11000000, "generic error code"},
      {0x13000005, "generic error code"},
      {0x15FFFFFF, "generic error code"},
      {0x17000000, "unrecognized status code value"},
      {0x0F000000, "unrecognized status code value"},
      {0x01000000, "unrecognized status code value"},
      {0x18000000, "unrecognized status code value"},
      {0x21000001, "unrecognized status code value"},
      {0x7F000000, "unrecognized status code value"},
      {0x7FFFFFFF, "unrecognized status code value"},
      {-1, "integer is not a status code"},
      {-0x10000000, "integer is not a status code"},
      {INT_MIN, "integer is not a status code"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(hex(c.code));
    EXPECT_STREQ(status_string(c.code), c.text);
  }
}

// The registry lives for the whole process, so only this test registers
// translators, and it checks the texts before and after.
int g_calls_first = 0;
// Both counters rise on each call, even when the answer is null, so the end of the Registry test
// can tell who was asked.
int g_calls_second = 0;

const char* first_translator(int code) {
  ++g_calls_first;
  return code == 0x10001001 ? "command failed" : nullptr;
}

const char* second_translator(int code) {
  ++g_calls_second;
  // The first answer must not surface, because first_translator is registered earlier and knows
  // that code.
  switch (code) {
    case 0x10001001: return "shadowed";
    case 0x10001002: return "second answer";
    default: return nullptr;
  }
}

const char* extra_library_translator(int code) {
  // The text for code 1 would show up only if this later translator 0 were asked before the
  // built-in table.
  return code == 0x24000777 ? "extra internal text" : (code == 1 ? "not consulted" : nullptr);
}

TEST(StatusTranslatorTest, Registry) {
  // g refers to the live registry, so its sizes follow each registration below.
  const errorutils_globals& g = get_errorutils_globals();
  ASSERT_GE(g.numbers.size(), 1u);
  EXPECT_EQ(g.numbers[0], 0);
  EXPECT_EQ(g.translators[0], &basic_status_string);
  ASSERT_EQ(g.numbers.size(), g.translators.size());

  // Without translator 1 its codes fall back to the category title.
  EXPECT_STREQ(status_string(0x10001001), "generic client error");
  EXPECT_STREQ(status_string(0x10001005), "generic client error");

  const size_t before = g.numbers.size();
  // A null translator must be dropped without an entry, or a later lookup would call through a
  // null pointer.
  register_status_translator(1, nullptr);
  EXPECT_EQ(g.numbers.size(), before);
  EXPECT_EQ(g.translators.size(), before);

  register_status_translator(1, first_translator);
  register_status_translator(1, second_translator);
  register_status_translator(0, extra_library_translator);
  // Entries are added even when the number is already there, so three calls with two different
  // numbers add three.
  EXPECT_EQ(g.numbers.size(), before + 3);

  const TextCase cases[] = {
      {0x10001001, "command failed"},         // first registered wins
      {0x10001002, "second answer"},          // a repeated number is tried next
      {0x10001005, "generic client error"},   // unknown to both: the category title
      {0x12001003, "generic application error"},
      {0x00001004, "generic success"},
      {0x10000003, "invalid argument"},       // translator 0 still answers first
      {1, "success"},
      {0x24000777, "extra internal text"},    // a later translator 0 fills gaps
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(hex(c.code));
    EXPECT_STREQ(status_string(c.code), c.text);
  }

  // Translator 1 is asked only for codes whose bits 12-23 hold 1.
  g_calls_first = 0;
  g_calls_second = 0;
  status_string(0x10000003);
  status_string(0x10002001);
  // Here bits 12 to 23 hold 0x101. Comparing only the lowest four of them would give 1 and wrongly
  // reach translator 1.
  status_string(0x10101001);
  status_string(-1);
  EXPECT_EQ(g_calls_first, 0);
  EXPECT_EQ(g_calls_second, 0);
  // Neither translator knows this code, so the lookup goes through both and each counter ends at
  // 1.
  status_string(0x16001009);
  EXPECT_EQ(g_calls_first, 1);
  EXPECT_EQ(g_calls_second, 1);
}

}  // namespace
