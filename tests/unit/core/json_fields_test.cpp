#include "core/json_fields.h"

#include <gtest/gtest.h>

#include "core/int_arithmetic.h"
#include "core/text.h"
#include "json_texts.h"

namespace solbrane {
namespace {

std::string decodedText(const std::string& literal) {
  std::string out;
  const Status read = readJson(literal, [&out](const boost::json::value& root) {
    return decodeStringField(root, "t", out);
  });
  EXPECT_TRUE(read.ok()) << literal << ": " << (read.ok() ? "" : read.error().text);
  return out;
}

TEST(JsonTexts, InvalidSequencesAndLoneSurrogatesDecodeAsReplacementCharacters) {
  for (const JsonText& text : awkwardTexts()) {
    EXPECT_EQ(decodedText(text.literal), text.decoded) << text.literal;
  }
  // Untouched texts are not copied for the surrogate repair.
  EXPECT_FALSE(replaceLoneSurrogateEscapes(R"({"a":"\u00e9\n\\"})").has_value());
  EXPECT_EQ(replaceLoneSurrogateEscapes(R"(["\ud800","\\udfff"])"), R"(["\ufffd","\\udfff"])");
}

TEST(JsonTexts, AppendValidUtf8ReplacesEachInvalidByte) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xff", r},
      {"a\xf0\x9f\x98", "a" + r + r + r},   // a cut 4-byte sequence
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xc0\xaf", r + r},                  // overlong
      {"\xf0\x9f\x98\x80\xc3", "\xf0\x9f\x98\x80" + r},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    appendValidUtf8(out, c.in);
    EXPECT_EQ(out, ">" + c.out) << c.in;
  }
}

TEST(JsonDepth, RealDocumentsParseAndAHostileOneFailsCleanly) {
  for (const int depth : {33, 1'000, static_cast<int>(kJsonMaxDepth)}) {
    EXPECT_TRUE(parseJson(nestedJson(depth)).ok()) << depth;  // freed from the heap too
    EXPECT_TRUE(readJson(nestedJson(depth), [](const auto&) { return success(); }).ok()) << depth;
  }
  const Result<boost::json::value> deeper = parseJson(nestedJson(kJsonMaxDepth + 1));
  ASSERT_FALSE(deeper.ok());
  EXPECT_TRUE(deeper.error().text.starts_with("invalid JSON: ")) << deeper.error().text;
  EXPECT_FALSE(parseJson(std::string(100'000, '[') + std::string(100'000, ']')).ok());
  EXPECT_FALSE(parseJson(std::string(100'000, '[')).ok());
}

TEST(JsonNumbers, APastTheRangeOfADoubleFailsTheField) {
  for (const std::string& text :
       {std::string("1e400"), std::string("-1e400"), "1" + std::string(400, '0')}) {
    double out = 7;
    const Status read = readJson(text, [&out](const boost::json::value& root) {
      return decodeDoubleField(root, "value", out);
    });
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().text,
              "cannot decode a number into key \"value\": it is out of the range of a 64-bit "
              "float");
    EXPECT_EQ(out, 7);
  }
  double tiny = 7;
  ASSERT_TRUE(readJson("1e-400", [&tiny](const boost::json::value& root) {
                return decodeDoubleField(root, "value", tiny);
              }).ok());
  EXPECT_EQ(tiny, 0);
}

TEST(JsonTrailingText, IsRefusedUnlessIgnored) {
  EXPECT_FALSE(parseJson("{} x").ok());
  EXPECT_TRUE(parseJson("{} x", {}, TrailingText::kIgnored).ok());
  EXPECT_FALSE(parseJson("{", {}, TrailingText::kIgnored).ok());
}

TEST(IntArithmetic, WrapsOrSaturatesInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(wrappingMultiply(1'700'000'000'000, 1'000'000), 1'700'000'000'000'000'000);
  EXPECT_EQ(wrappingMultiply(9'223'372'036'855, 1'000'000), -9'223'372'036'854'551'616);
  EXPECT_EQ(wrappingMultiply(kMin, -1), kMin);
  EXPECT_EQ(saturatingMultiply(9'223'372'036'855, 1'000'000), kMax);
  EXPECT_EQ(saturatingMultiply(-9'223'372'036'855, 1'000'000), kMin);
  EXPECT_EQ(saturatingMultiply(-3, -4), 12);
  EXPECT_EQ(saturatedDuration(kMax, std::chrono::hours(24)).count(), kMax);
}

}  // namespace
}  // namespace solbrane
