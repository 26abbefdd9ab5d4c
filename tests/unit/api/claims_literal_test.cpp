/*
 * Pins the text forms of single numbers and of a whole claims object against literal strings.
 */
#include "api/claims_literal.h"

#include <gtest/gtest.h>

namespace solbrane {
namespace {

TEST(FloatText, ShortestWithExponentFromTheSixthDigitOn) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0, "0"},           {900, "900"},
               {123456, "123456"}, {1234567, "1.234567e+06"},
               {1.7e9, "1.7e+09"}, {1797305015, "1.797305015e+09"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"},
               {-2.5, "-2.5"}};
  for (const auto& c : cases) EXPECT_EQ(floatText(c.value), c.text) << c.value;
}

TEST(ClaimsLiteral, SortedQuotedAndTyped) {
  // The members go in as id, exp, ok, n and are expected as exp, id, n, ok, so output in insertion
  // order would fail here.
  const boost::json::object claims = {
      {"id", "ad\"min"}, {"exp", 1700000000}, {"ok", true}, {"n", nullptr}};
  EXPECT_EQ(claimsLiteral(claims),
            R"(Claims{"exp":1.7e+09, "id":"ad\"min", "n":interface {}(nil), "ok":true})");
}

}  // namespace
}  // namespace solbrane
