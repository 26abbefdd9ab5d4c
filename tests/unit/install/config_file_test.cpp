/*
 * Feeds JSON text to decodeConfig and compares the resulting fields or the error text. Keys are
 * matched without regard to case, unknown keys are skipped whatever their value, and a known key
 * takes a string or null. Reading stops after the first complete JSON value, so what follows it
 * does not matter. Empty input and values of the wrong type have messages of their own, while
 * broken syntax is reported behind a fixed prefix.
 */
#include "install/config_file.h"

#include <gtest/gtest.h>

#include "json_texts.h"

namespace solbrane {
namespace {

TEST(DecodeConfig, ReadsStringValuesWithoutRegardToKeyCase) {
  // The number under "unknown" does no harm because types are checked only for keys that belong to
  // the configuration.
  const Result<Config> decoded = decodeConfig(R"({
    "https": "true", "PORTAPI": "9000", "runuser": "svc", "Name": "relay-1", "IP": "10.0.0.5",
    "Description": "d", "LOCATION": "l", "WebServer": "10.0.0.9:8080", "unknown": 12,
    "adminpassword": "first"
  })");
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  const Config& c = decoded.value();
  EXPECT_EQ(c.HTTPS, "true");
  EXPECT_EQ(c.PortAPI, "9000");
  EXPECT_EQ(c.RunUser, "svc");
  EXPECT_EQ(c.name, "relay-1");
  EXPECT_EQ(c.ip, "10.0.0.5");
  EXPECT_EQ(c.description, "d");
  EXPECT_EQ(c.location, "l");
  EXPECT_EQ(c.webserver, "10.0.0.9:8080");
  EXPECT_EQ(c.adminPassword, "first");
}

TEST(DecodeConfig, AcceptedShapes) {
  // A null https marks a text that must be refused. An empty string means the field stays empty,
  // which is also what a JSON null leaves behind.
  const struct {
    const char* text;
    const char* https;
    const char* port;
  } cases[] = {
      {"{}", "", ""},
      {"null", "", ""},
      {R"({"HTTPS": null})", "", ""},
      {R"({"HTTPS": "True"})", "True", ""},
      {R"({"https": "false", "HTTPS": "true"})", "true", ""},  // the later key wins
      {R"({"PortAPI": "1"} {"PortAPI": "2"})", "", "1"},       // only the first value is read
      {R"({"PortAPI": "1"} trailing words)", "", "1"},
      {"\xef\xbb\xbf{}", nullptr, nullptr},  // a byte-order mark is not JSON
  };
  for (const auto& c : cases) {
    const Result<Config> decoded = decodeConfig(c.text);
    if (c.https == nullptr) {
      EXPECT_FALSE(decoded.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().text;
    EXPECT_EQ(decoded.value().HTTPS, c.https) << c.text;
    EXPECT_EQ(decoded.value().PortAPI, c.port) << c.text;
  }
}

TEST(DecodeConfig, AwkwardTextsAndDeepNestingAreAccepted) {
  for (const JsonText& text : awkwardTexts()) {
    // The literal is already JSON, quotes included, so it is spliced in as it stands. Checking
    // PortAPI too shows that an awkward value does not disturb its neighbour.
    const Result<Config> decoded =
        decodeConfig(R"({"PortAPI":"9000","location":)" + text.literal + "}");
    ASSERT_TRUE(decoded.ok()) << text.literal << ": " << decoded.error().text;
    EXPECT_EQ(decoded.value().location, text.decoded) << text.literal;
    EXPECT_EQ(decoded.value().PortAPI, "9000");
  }
  // A thousand levels under an unknown key must be skipped properly, or the "ip" after them would
  // not be read. The 100,000 open brackets below must come back as an error, not exhaust the
  // stack.
  const Result<Config> deep = decodeConfig(R"({"notes":)" + nestedJson(1'000) + R"(,"ip":"a"})");
  ASSERT_TRUE(deep.ok()) << deep.error().text;
  EXPECT_EQ(deep.value().ip, "a");
  EXPECT_FALSE(decodeConfig(std::string(100'000, '[')).ok());
}

TEST(DecodeConfig, RefusesWhatIsNotAConfiguration) {
  // Type errors name the key in the field's own spelling, not the input's: "portapi" is reported
  // as "PortAPI". Input of nothing but white space counts as empty.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"HTTPS": true})", R"(cannot decode a boolean into key "HTTPS": a string is required)"},
      {R"({"portapi": 9000})",
       R"(cannot decode a number into key "PortAPI": a string is required)"},
      {R"({"name": ["a"]})", R"(cannot decode an array into key "name": a string is required)"},
      {R"(["HTTPS"])", "cannot decode an array into the configuration: an object is required"},
      {R"("text")", "cannot decode a string into the configuration: an object is required"},
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    const Result<Config> decoded = decodeConfig(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().text, c.error) << c.text;
  }
  // Only the prefix is compared here, so the parser's own wording after it may change freely.
  for (const char* broken : {"{", R"({"HTTPS": "true")", "{'HTTPS': 'true'}", "nope"}) {
    const Result<Config> decoded = decodeConfig(broken);
    ASSERT_FALSE(decoded.ok()) << broken;
    EXPECT_TRUE(decoded.error().text.starts_with("invalid JSON: ")) << decoded.error().text;
  }
}

}  // namespace
}  // namespace solbrane
