/*
 * Checks the table of response names and how an exception becomes result text: a non-empty message
 * wins, otherwise the help context indexes the table, and a code outside the table gives an empty
 * string. Platform exceptions count as code 0, and class names lose their namespace.
 */
#include "foundation/response_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

TEST(ResponseText, HasOneDistinctNameForEachCode) {
  std::set<std::string> names;
  // Each entry must be present, non-empty and unique; the set ending at the same size as the count
  // proves no name repeats.
  for (std::size_t i = 0; i < kResponseTextCount; ++i) {
    ASSERT_NE(ResponseText[i], nullptr);
    EXPECT_FALSE(std::string(ResponseText[i]).empty()) << i;
    names.insert(ResponseText[i]);
  }
  EXPECT_EQ(names.size(), kResponseTextCount);
  // These positions tie codes to names, so moving an entry changes what each code reports.
  EXPECT_STREQ(ResponseText[0], "ok");
  EXPECT_STREQ(ResponseText[19], "db_error");
  EXPECT_STREQ(ResponseText[53], "money_value_is_negative");
  EXPECT_STREQ(ResponseText[69], "kkm_is_busy_too_long");
  EXPECT_STREQ(ResponseText[77], "same_taxpayer_and_customer");
}

struct ResultTextCase {
  int help_context;
  std::string message;
  std::string expected;
};

class GetExceptionResultTextTest : public ::testing::TestWithParam<ResultTextCase> {};

TEST_P(GetExceptionResultTextTest, MessageWinsThenTableThenEmpty) {
  const ResultTextCase& c = GetParam();
  EXPECT_EQ(GetExceptionResultText(EBrevantoException(c.help_context, c.message)), c.expected);
}

// 78, -1, 256 and 1000 fall outside the table and give empty text unless a message is supplied.
INSTANTIATE_TEST_SUITE_P(Cases, GetExceptionResultTextTest,
                         ::testing::Values(ResultTextCase{19, "disk I/O error", "disk I/O error"},
                                           ResultTextCase{53, "", "money_value_is_negative"},
                                           ResultTextCase{0, "", "ok"},
                                           ResultTextCase{77, "", "same_taxpayer_and_customer"},
                                           ResultTextCase{78, "", ""}, ResultTextCase{-1, "", ""},
                                           ResultTextCase{256, "", ""}, ResultTextCase{1000, "", ""},
                                           ResultTextCase{1000, "text", "text"}));

TEST(GetExceptionResultText, PlatformExceptionsCarryCodeZero) {
  EXPECT_EQ(GetExceptionResultText(std::runtime_error("boom")), "boom");
  // An empty message on a platform exception falls back to code 0, which names ok.
  EXPECT_EQ(GetExceptionResultText(std::runtime_error("")), "ok");
  EXPECT_EQ(GetExceptionHelpContext(std::runtime_error("x")), 0);
  EXPECT_EQ(GetExceptionHelpContext(EBrevantoException(69)), 69);
}

TEST(GetExceptionClassName, DropsNamespaces) {
  EXPECT_EQ(GetExceptionClassName(EBrevantoException(1)), "EBrevantoException");
  EXPECT_EQ(GetExceptionClassName(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(GetExceptionClassName(std::out_of_range("x")), "out_of_range");
}
