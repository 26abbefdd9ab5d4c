/*
 * Pins down the text written for numbers and JSON strings, and which texts are read back as
 * numbers. The number writers are compared with exact strings, since they differ in when they use
 * an exponent and how they write it. The string tests cover two escaping rules, a light one and a
 * stricter one that also escapes markup, line separators and invalid UTF-8.
 */
#include "core/number_text.h"

#include <gtest/gtest.h>

#include "core/json_text.h"

namespace solbrane {
namespace {

TEST(NumberText, ShortestRealSwitchesToExponentFormOutsideItsRange) {
  // The rows bracket both switches: 123456 stays plain while 1234567 takes an exponent, and 0.0001
  // stays plain while 2e-05 does not. Exponents have at least two digits.
  const std::pair<double, const char*> cases[] = {
      {1.5e6, "1.5e+06"},
      {1234.5, "1234.5"},
      {1200, "1200"},
      {2e-05, "2e-05"},
      {123456, "123456"},
      {0.0001, "0.0001"},
      {0, "0"},
      {-0.5, "-0.5"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3e-7, "-3e-07"},
      {1e100, "1e+100"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortestReal(value), text) << value;
}

TEST(NumberText, JsonNumbersUseExponentsOnlyFarFromOne) {
  // The plain range is wider here, from 1e-6 up to 1e20, and the exponent is not padded: 1e-7,
  // where shortestReal would write 1e-07.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},       {2, "2"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {1.5e6, "1500000"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {-2.5e-8, "-2.5e-8"},
      {0.1, "0.1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(jsonNumberText(value), text) << value;
}

TEST(NumberText, FixedRealKeepsTheAskedDecimals) {
  EXPECT_EQ(fixedReal(1234.5, 6), "1234.500000");
  EXPECT_EQ(fixedReal(1234.5, 2), "1234.50");
  EXPECT_EQ(fixedReal(0.125, 2), "0.12");  // round half to even on the binary value
  EXPECT_EQ(fixedReal(-2, 2), "-2.00");
  EXPECT_EQ(fixedReal(2.675, 2), "2.67");  // held as slightly less than 2.675
  EXPECT_EQ(fixedReal(12.5, 2), "12.50");
}

// Leading zeros are fine, but a blank, a plus sign or a trailing letter refuses the whole text. A
// value the type cannot hold gives nullopt instead of wrapping: -1 for unsigned, 256 for eight
// bits.
TEST(NumberText, WholeNumbersTakeTheWholeTextOrNothing) {
  EXPECT_EQ(wholeNumber<std::uint64_t>("00000000000000000042"), 42U);
  EXPECT_EQ(wholeNumber<int>("-7"), -7);
  EXPECT_EQ(wholeNumber<double>("1.5"), 1.5);
  for (const char* bad : {"", " 1", "1 ", "1x", "+1", "0x10"}) {
    EXPECT_EQ(wholeNumber<int>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(wholeNumber<unsigned>("-1"), std::nullopt);
  EXPECT_EQ(wholeNumber<std::uint8_t>("256"), std::nullopt);  // out of range
}

TEST(JsonText, EscapedTextTouchesOnlyQuotesBackslashesAndControls) {
  std::string out;
  appendJsonEscaped(out, "a \"q\" \\ <b>&\n\t\x01 é");
  EXPECT_EQ(out, "a \\\"q\\\" \\\\ <b>&\\n\\t\\u0001 é");
}

TEST(JsonText, JsonStringsEscapeMarkupSeparatorsAndBadBytesBetweenPlainRuns) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text only", R"("plain text only")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"caf\xc3\xa9 \xe2\x80\xa8 end", "\"caf\xc3\xa9 \\u2028 end\""},
      {"bad\xff tail\x01", R"("bad\ufffd tail\u0001")"},
      {"\"q\"\\", R"("\"q\"\\")"},
      {"", R"("")"},
  };
  for (const auto& [text, json] : cases) {
    // Starts with text in place to show that the string is appended, not assigned.
    std::string out = "prefix:";
    appendJsonString(out, text);
    EXPECT_EQ(out, "prefix:" + std::string(json)) << text;
  }
}

// Plain text is taken in blocks: a byte to escape (or to let through) must be found wherever it
// falls, before, across and after a block's bounds.
TEST(JsonText, EachByteOfALongRunIsEscapedWhereverItFalls) {
  struct Case {
    std::string_view text, api, plain;  // as the API's strings and the templates escape it
  };
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {" ", " ", " "},
      {"\x7f", "\x7f", "\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028", "\xe2\x80\xa8"},
      {"\xff", "\\ufffd", "\xff"},
  };
  const std::string plain(40, 'p');
  for (const Case& c : cases) {
    // The upper bound is included: 40 plain bytes give 41 positions, the last one after the final
    // byte.
    for (size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + std::string(c.text) + plain.substr(at);
      std::string api;
      appendApiEscaped(api, text);
      EXPECT_EQ(api, plain.substr(0, at) + std::string(c.api) + plain.substr(at)) << at;
      std::string escaped;
      appendJsonEscaped(escaped, text);
      EXPECT_EQ(escaped, plain.substr(0, at) + std::string(c.plain) + plain.substr(at)) << at;
    }
  }
}

TEST(JsonText, JsonNumberSyntax) {
  // The grammar is JSON's: a digit is needed on both sides of the point and after the exponent
  // mark, and 01 is refused although 0.001 is good.
  for (const char* good : {"0", "-0", "1523", "12.5", "-1.5e+06", "2E-5", "0.001", "1e9"}) {
    EXPECT_TRUE(isJsonNumber(good)) << good;
  }
  for (const char* bad :
       {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", " 1", "1 ", "NaN", "0x10", "1,5", "--1"}) {
    EXPECT_FALSE(isJsonNumber(bad)) << bad;
  }
}

}  // namespace
}  // namespace solbrane
