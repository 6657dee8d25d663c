/*
 * Fixes the visible results of the foundation helpers with set inputs and outputs. MD5Hex gives
 * upper-case hex and hashes each non-ASCII character as one '?' per UTF-16 unit. CompareByOperator
 * applies a tolerance that grows with the operands. The IndexOf helpers report the last match at
 * or after a start index.
 */
#include "foundation/helpers.h"

#include <gtest/gtest.h>

// Digests are 32 upper-case hex digits, checked against the standard MD5 values for the empty
// string and "abc".
TEST(MD5Hex, KnownDigests) {
  EXPECT_EQ(MD5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(MD5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(MD5Hex, NonAsciiCharactersHashAsQuestionMarks) {
  // "Я" (two bytes in UTF-8) is one character: one '?'.
  EXPECT_EQ(MD5Hex("a\xD0\xAF" "b"), MD5Hex("a?b"));
  // A three-byte character ("€") also gives one '?'.
  EXPECT_EQ(MD5Hex("\xE2\x82\xAC"), MD5Hex("?"));
  // A character beyond U+FFFF is two characters in UTF-16 text.
  EXPECT_EQ(MD5Hex("\xF0\x9F\x98\x80"), MD5Hex("??"));
  // A stray byte that is no UTF-8 counts as one character.
  EXPECT_EQ(MD5Hex("x\xFFy"), MD5Hex("x?y"));
  // The two-byte character must count as one unit, so its hash differs from that of two question
  // marks.
  EXPECT_NE(MD5Hex("\xD0\xAF"), MD5Hex("??"));
}

struct CompareCase {
  std::vector<char> ops;
  double a;
  double b;
  bool expected;
};

class CompareByOperatorTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareByOperatorTest, ToleranceAndOperators) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(CompareByOperator(c.ops, c.a, c.b), c.expected);
}

// With '=' the margin scales with the operands: at 100 a gap of 5e-11 is equal and 2e-10 is not,
// at 0.01 a gap of 1e-7 already differs, and at 0 the cut lies between 1e-12 and 2e-12. Several
// operators pass when any one holds and an empty list never does. '<' fails for 0.1 + 0.2 against
// 0.3 because the two count as equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareByOperatorTest,
    ::testing::Values(CompareCase{{'='}, 0.1 + 0.2, 0.3, true}, CompareCase{{'='}, 100, 100 + 5e-11, true},
                      CompareCase{{'='}, 100, 100 + 2e-10, false}, CompareCase{{'='}, 0.01, 0.01 + 1e-7, false},
                      CompareCase{{'<', '='}, 5, 5, true}, CompareCase{{'<', '='}, 4, 5, true},
                      CompareCase{{'<', '='}, 6, 5, false}, CompareCase{{'>'}, 5, 5, false},
                      CompareCase{{'>'}, 5 + 1e-9, 5, true}, CompareCase{{'<'}, 0.1 + 0.2, 0.3, false},
                      CompareCase{{}, 1, 2, false}, CompareCase{{'>', '<'}, 1, 2, true},
                      CompareCase{{'='}, -3, -3 - 1e-13, true}, CompareCase{{'<'}, -3, 3, true},
                      CompareCase{{'='}, 0, 1e-12, true}, CompareCase{{'='}, 0, 2e-12, false}));

TEST(CompareByOperator, BracedListOverload) {
  EXPECT_TRUE(CompareByOperator({'<', '='}, 1.0, 1.0));
  EXPECT_FALSE(CompareByOperator({'>'}, 1.0, 1.0));
}

// The search runs from the start index to the end and returns the highest matching index; a start
// below 0 or at the size gives -1. A true third argument makes the match case-sensitive.
TEST(IndexOfString, LastMatchFromStartIndex) {
  const std::vector<std::string> a = {"x", "y", "x"};
  EXPECT_EQ(IndexOfString("x", a, true, 0), 2);
  EXPECT_EQ(IndexOfString("x", a, true, 2), 2);
  EXPECT_EQ(IndexOfString("y", a, true, 2), -1);
  EXPECT_EQ(IndexOfString("x", a, true, 3), -1);
  EXPECT_EQ(IndexOfString("x", a, true, -1), -1);
  EXPECT_EQ(IndexOfString("z", a, true, 0), -1);
  EXPECT_EQ(IndexOfString("x", {}, true, 0), -1);
  EXPECT_EQ(IndexOfString("ab", {"AB"}, false, 0), 0);
  EXPECT_EQ(IndexOfString("ab", {"AB"}, true, 0), -1);
  // Only the ASCII letters fold.
  EXPECT_EQ(IndexOfString("\xD1\x8F", {"\xD0\xAF"}, false, 0), -1);
  // StringInArray matches case-sensitively unless its third argument is false.
  EXPECT_TRUE(StringInArray("y", a));
  EXPECT_FALSE(StringInArray("Y", a));
  EXPECT_TRUE(StringInArray("Y", a, false));
}

// Same rule for integers: the last match at or after the start, or -1.
TEST(IndexOfInt64, LastMatch) {
  const std::vector<int64_t> a = {7, 9, 7, -1};
  EXPECT_EQ(IndexOfInt64(7, a, 0), 2);
  EXPECT_EQ(IndexOfInt64(9, a, 2), -1);
  EXPECT_EQ(IndexOfInt64(-1, a, 3), 3);
  EXPECT_EQ(IndexOfInt64(-1, a, 4), -1);
  EXPECT_TRUE(Int64InArray(9, a));
  EXPECT_FALSE(Int64InArray(8, a));
  EXPECT_FALSE(Int64InArray(8, {}));
}

// One platform is reported, yet PlatformNames still maps other values such as pvAndroid64 to their
// names.
TEST(Platforms, LinuxOnly) {
  ASSERT_EQ(GetPlatforms().size(), 1u);
  EXPECT_EQ(GetPlatforms()[0], pvLINUX);
  EXPECT_EQ(GetPlatformNames(), std::vector<std::string>{"LINUX"});
  EXPECT_STREQ(PlatformNames[pvAndroid64], "ANDROID64");
}
