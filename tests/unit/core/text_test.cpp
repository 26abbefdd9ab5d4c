/*
 * Covers text helpers that quote, compare, trim and percent-escape. Many rows hold raw UTF-8
 * bytes, because whole characters, cut sequences and invalid bytes are treated differently. The
 * expected texts are exact, so a change in an escape's spelling fails here too.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace solbrane {
namespace {

TEST(QuoteText, EscapesWhatCannotBeShownAndKeepsPrintableText) {
  const struct {
    // A view, so that the row with a zero byte can state its length of 5; made from the pointer
    // alone it would end after "nul".
    std::string_view in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain words", R"("plain words")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // é € kept
      {"\xff\xfe", R"("\xff\xfe")"},                                 // invalid UTF-8
      {"\xc3", R"("\xc3")"},                                         // truncated sequence
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"a\xe2\x80\xa8"
       "b",
       R"("a\u2028b")"},                      // line separator
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.in;
}

TEST(EqualFoldKey, IgnoresCaseIncludingTheLettersThatFoldOntoAscii) {
  EXPECT_TRUE(equalFoldKey("https", "HTTPS"));
  EXPECT_TRUE(equalFoldKey("portapi", "PortAPI"));
  // Six bytes match five here, so a comparison of byte lengths cannot be used to rule out a match
  // early.
  EXPECT_TRUE(equalFoldKey("http\xc5\xbf", "HTTPS"));  // long s
  EXPECT_TRUE(
      equalFoldKey("\xe2\x84\xaa"
                   "ey",
                   "key"));  // Kelvin sign
  EXPECT_FALSE(equalFoldKey("http", "HTTPS"));
  EXPECT_FALSE(equalFoldKey("https ", "HTTPS"));
  EXPECT_FALSE(equalFoldKey("", "HTTPS"));
}

TEST(TrimSpaces, RemovesOnlyTheSpaceCharacter) {
  EXPECT_EQ(trimSpaces("  a b  "), "a b");
  EXPECT_EQ(trimSpaces("\ta\n"), "\ta\n");
  EXPECT_EQ(trimSpaces("   "), "");
}

TEST(TrimWhiteSpace, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimWhiteSpace(" \t\r\n{\"error\": 1}\n\n"), "{\"error\": 1}");
  // Spaces of two and three bytes are removed whole at the ends, while the one between a and b
  // stays.
  EXPECT_EQ(trimWhiteSpace("\u00a0\u3000a b\u2029"), "a b");
  EXPECT_EQ(trimWhiteSpace("\v\f"), "");
  EXPECT_EQ(trimWhiteSpace("\xe2\x80"), "\xe2\x80");  // a cut sequence is not white space
}

TEST(PercentEscaping, QueryAndPathSegmentKeepWhatTheirPlaceAllows) {
  struct Case {
    std::string_view text, query, segment;
  };
  // A space becomes + in a query but %20 in a segment. A literal plus must therefore be %2B in a
  // query, while a segment keeps it as it is.
  const Case cases[] = {
      {"edge probe", "edge+probe", "edge%20probe"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"10.0.0.1:8443", "10.0.0.1%3A8443", "10.0.0.1:8443"},
      {"x=1&y+z@h$", "x%3D1%26y%2Bz%40h%24", "x=1&y+z@h$"},
      {"..%;,", "..%25%3B%2C", "..%25%3B%2C"},
      {"\xc3\xa9~-_", "%C3%A9~-_", "%C3%A9~-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queryEscape(c.text), c.query) << c.text;
    EXPECT_EQ(pathSegmentEscape(c.text), c.segment) << c.text;
  }
}

}  // namespace
}  // namespace solbrane
