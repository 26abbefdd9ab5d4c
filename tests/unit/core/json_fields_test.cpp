/*
 * Checks how JSON text is parsed and decoded into typed fields, from the repair of bad characters
 * through depth and number limits to a table that maps keys to the members of a struct. Most tests
 * decode inside the callback given to readJson and carry the result out by reference, so a parse
 * error and a field error can be told apart. The last test covers the overflow rules of the
 * integer helpers.
 */
#include "core/json_fields.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/int_arithmetic.h"
#include "core/text.h"
#include "json_texts.h"

namespace solbrane {
namespace {

// A field that decodes to nothing gives an empty text. A decoding error is returned from the
// callback, so the check on read reports it as well.
std::string decodedText(const std::string& literal) {
  std::string out;
  const Status read = readJson(literal, [&out](const boost::json::value& root) -> Status {
    Result<std::optional<std::string>> decoded = decodeStringField(root, "t");
    if (!decoded.ok()) return decoded.error();
    out = decoded.value().value_or("");
    return success();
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
  // In the second string the backslash itself is escaped, so what follows is plain text and stays;
  // only the first string holds a lone surrogate.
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
    // The text already there must survive, which a function that assigned instead of appending
    // would fail.
    std::string out = ">";
    appendValidUtf8(out, c.in);
    EXPECT_EQ(out, ">" + c.out) << c.in;
  }
}

// 33 is one more than Boost.JSON allows by default, so the parser must be given a higher limit.
// kJsonMaxDepth itself still parses and one level more fails. The 100,000 closed brackets are
// well-formed, so only the depth limit can refuse them.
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
  // The callback succeeds even if the field fails, so read tells only whether the text parsed.
  // That matters for 1e400: it is valid JSON, but too large for a double.
  const auto decodeNumber = [](const std::string& text) {
    std::optional<Result<std::optional<double>>> decoded;
    const Status read = readJson(text, [&decoded](const boost::json::value& root) {
      decoded = decodeDoubleField(root, "value");
      return success();
    });
    EXPECT_TRUE(read.ok()) << text;
    return decoded.value_or(Error{"not parsed"});
  };
  for (const std::string& text :
       {std::string("1e400"), std::string("-1e400"), "1" + std::string(400, '0')}) {
    const Result<std::optional<double>> decoded = decodeNumber(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().text,
              "cannot decode a number into key \"value\": it is out of the range of a 64-bit "
              "float");
  }
  // Too small is not an error: the value becomes zero.
  const Result<std::optional<double>> tiny = decodeNumber("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny.value(), 0.0);
  // Null decodes to nothing: the field keeps what it has.
  const Result<std::optional<double>> null = decodeNumber("null");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null.value().has_value());
}

// The count starts at 5 rather than 0, so a field left alone can be told from one that was reset.
struct Sample {
  std::string id, upperId;
  std::int64_t count = 5;
  double ratio = 0;
  std::string joined;  // from an array of strings
};

// Returns its error like a built-in conversion, and the fault mode given to the table decides
// whether it fails the record.
Status joinStrings(const boost::json::value& value, std::string_view name, Sample& sample) {
  if (!value.is_array()) return Error{fmt::format("{} wants an array", name)};
  for (const auto& item : value.get_array()) sample.joined += item.as_string();
  return success();
}

constexpr JsonFieldTable<Sample, 5> kSampleFields({{
    {"id", &Sample::id},
    {"ID", &Sample::upperId},
    {"count", &Sample::count},
    {"ratio", &Sample::ratio},
    {"tags", &joinStrings},
}});

TEST(JsonFieldTable, ExactNameFirstThenWithoutCaseAndTheLaterKeyWins) {
  struct Case {
    std::string_view body;
    FieldFault fault;
    std::string_view error;   // empty: decodes
    std::string_view fields;  // id|upperId|count|ratio|joined
  };
  // In the third case "iD" matches no name exactly and falls to "id", the first match without
  // case, so "b" replaces "a", while "ID" goes to upperId: "b|c|5|0|". With kFailsRecord the first
  // bad field, count, gives the error. With kKeepsField all three bad fields are skipped and the
  // later "ID" is still read. A null root changes nothing, but an array fails in either mode.
  const Case cases[] = {
      {R"({"Id":"a"})", FieldFault::kFailsRecord, "", "a||5|0|"},
      {R"({"ID":"b"})", FieldFault::kFailsRecord, "", "|b|5|0|"},
      {R"({"id":"a","iD":"b","ID":"c"})", FieldFault::kFailsRecord, "", "b|c|5|0|"},
      {R"({"count":7,"COUNT":null,"Ratio":0.5,"TAGS":["x","y"],"other":[]})",
       FieldFault::kFailsRecord, "", "||7|0.5|xy"},
      {R"({"id":"a","count":"7","ratio":true,"tags":1})", FieldFault::kFailsRecord,
       R"(cannot decode a string into key "count": a number is required)", ""},
      {R"({"id":"a","count":"7","ratio":true,"tags":1,"ID":"b"})", FieldFault::kKeepsField, "",
       "a|b|5|0|"},
      {"null", FieldFault::kFailsRecord, "", "||5|0|"},
      {"[]", FieldFault::kKeepsField, "cannot decode an array into a sample: an object is required",
       ""},
  };
  for (const Case& c : cases) {
    Sample sample;
    const Status read = readJson(c.body, [&](const boost::json::value& root) {
      return kSampleFields.decodeRoot(root, sample, c.fault, "a sample");
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok()) << c.body;
      EXPECT_EQ(read.error().text, c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.body << ": " << read.error().text;
    EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}", sample.id, sample.upperId, sample.count, sample.ratio,
                          sample.joined),
              c.fields)
        << c.body;
  }
}

// Ignoring the rest excuses only text after a complete value; an unfinished object still fails.
TEST(JsonTrailingText, IsRefusedUnlessIgnored) {
  EXPECT_FALSE(parseJson("{} x").ok());
  EXPECT_TRUE(parseJson("{} x", {}, TrailingText::kIgnored).ok());
  EXPECT_FALSE(parseJson("{", {}, TrailingText::kIgnored).ok());
}

TEST(IntArithmetic, WrapsOrSaturatesInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(wrappingMultiply(1'700'000'000'000, 1'000'000), 1'700'000'000'000'000'000);
  // The product 9,223,372,036,855,000,000 is 224,193 above the maximum. Wrapping subtracts 2^64,
  // which gives the negative number here; the saturating form below stops at the maximum.
  EXPECT_EQ(wrappingMultiply(9'223'372'036'855, 1'000'000), -9'223'372'036'854'551'616);
  EXPECT_EQ(wrappingMultiply(kMin, -1), kMin);
  EXPECT_EQ(saturatingMultiply(9'223'372'036'855, 1'000'000), kMax);
  EXPECT_EQ(saturatingMultiply(-9'223'372'036'855, 1'000'000), kMin);
  EXPECT_EQ(saturatingMultiply(-3, -4), 12);
  EXPECT_EQ(saturatedDuration(kMax, std::chrono::hours(24)).count(), kMax);
}

}  // namespace
}  // namespace solbrane
