/*
 * Runs a table of byte strings through the conversion to UTF-8. The rows cover byte order marks,
 * charsets declared in a meta tag, text recognised as UTF-8 and the fallback to Windows-1252,
 * along with the limit of 1024 bytes within which the charset is decided.
 */
#include "core/charset_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace solbrane {
namespace {

// The name becomes part of the test's name, so it must be unique and hold only letters and digits.
struct Case {
  std::string name;
  std::string in;
  std::string out;
};

// ASCII padding that puts the bytes after it at a chosen offset.
std::string pad(std::size_t bytes) { return std::string(bytes, 'a'); }

// Being a separate string, it also keeps a following letter such as "a" from being read as part of
// the hex escape.
const std::string kE = "\xC3\xA9";  // é in UTF-8

std::vector<Case> cases() {
  // The UTF-16 rows give their length because they contain zero bytes. A sequence cut by the limit
  // still counts as UTF-8, but one broken before it does not: after pad(1020) the é takes bytes
  // 1020 and 1021, and 0xE2 at 1022 is followed by 0x41, so every byte is converted as
  // Windows-1252. With only ASCII in the first 1024 bytes, a later é is converted byte by byte as
  // well.
  return {
      {"AsciiUnchanged", R"([{"name":"Home","value":1}])", R"([{"name":"Home","value":1}])"},
      {"EmptyUnchanged", "", ""},
      {"ValidUtf8Unchanged", "[caf" + kE + ", \xE2\x82\xAC 5]", "[caf" + kE + ", \xE2\x82\xAC 5]"},
      {"LoneLatin1ByteBecomesUtf8", "[caf\xE9]", "[caf" + kE + "]"},
      {"Windows1252EuroSign", "\x80 5", "\xE2\x82\xAC 5"},
      {"Windows1252UndefinedByteBecomesC1Control", "a\x81z", "a\xC2\x81z"},
      {"Utf8ByteOrderMarkDropped", "\xEF\xBB\xBF[caf" + kE + "]", "[caf" + kE + "]"},
      {"Utf16LeByteOrderMark", std::string("\xFF\xFE[\x00\xE9\x00]\x00", 8), "[" + kE + "]"},
      {"Utf16BeByteOrderMark", std::string("\xFE\xFF\x00[\x00\xE9\x00]", 8), "[" + kE + "]"},
      {"Utf16OddLastByteReplaced", std::string("\xFF\xFEz\x00q", 5), "z\xEF\xBF\xBD"},
      // Windows-1252 would give the currency sign for 0xA4; the declaration gives the euro.
      {"MetaCharsetIso885915", "<meta charset=\"iso-8859-15\"><p>10\xA4</p>",
       "<meta charset=\"iso-8859-15\"><p>10\xE2\x82\xAC</p>"},
      {"MetaContentCharset",
       "<META http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-15\">\xA4",
       "<META http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-15\">"
       "\xE2\x82\xAC"},
      {"MetaInsideJsonText",
       R"([{"page":"<meta charset=\"iso-8859-15\">)"
       "\xA4\"}]",
       R"([{"page":"<meta charset=\"iso-8859-15\">)"
       "\xE2\x82\xAC\"}]"},
      {"MetaUnknownCharsetFallsThrough", "<meta charset=\"no-such-set\">caf\xE9",
       "<meta charset=\"no-such-set\">caf" + kE},
      {"MetaUnknownCharsetThenValidUtf8", "<meta charset=\"no-such-set\">caf" + kE,
       "<meta charset=\"no-such-set\">caf" + kE},
      {"MetaStatefulCharset", "<meta charset=iso-2022-jp>\x1B$B0!\x1B(B.",
       "<meta charset=iso-2022-jp>\xE4\xBA\x9C."},
      {"MetaCharsetUndefinedByteReplaced", "<meta charset=us-ascii>caf\xE9",
       "<meta charset=us-ascii>caf\xEF\xBF\xBD"},
      {"MetaUtf8LeavesTextAlone", "<meta charset=utf-8>caf\xE9", "<meta charset=utf-8>caf\xE9"},
      {"MetaBeyondTheLimitIgnored", pad(1024) + "<meta charset=\"iso-8859-15\">\xA4",
       pad(1024) + "<meta charset=\"iso-8859-15\">\xC2\xA4"},
      // The euro sign takes bytes 1023 to 1025: the limit cuts it.
      {"Utf8CutAtTheLimitIgnored", pad(1021) + kE + "\xE2\x82\xAC",
       pad(1021) + kE + "\xE2\x82\xAC"},
      {"Utf8CutAtTheLimitWithLaterLatin1Unchanged", pad(1021) + kE + "\xE2\x82\xAC caf\xE9",
       pad(1021) + kE + "\xE2\x82\xAC caf\xE9"},
      {"BrokenSequenceBeforeTheLimitIsNotUtf8", pad(1020) + kE + "\xE2\x41\x82",
       pad(1020) + "\xC3\x83\xC2\xA9\xC3\xA2\x41\xE2\x80\x9A"},
      {"CutSequenceAtTheEndOfAShortTextIsNotUtf8", "caf" + kE + "\xE2\x82",
       "caf\xC3\x83\xC2\xA9\xC3\xA2\xE2\x80\x9A"},
      {"AsciiHeadThenUtf8ConvertedByteByByte", pad(1024) + kE, pad(1024) + "\xC3\x83\xC2\xA9"},
      {"OverlongFormIsNotUtf8", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
  };
}

class CharsetText : public ::testing::TestWithParam<Case> {};

TEST_P(CharsetText, ConvertsToUtf8) {
  EXPECT_EQ(utf8FromSniffedText(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, CharsetText, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

// The text is far longer than the part examined for its charset, and each é grows from one byte to
// two: 200,000 bytes become 300,000.
TEST(CharsetTextLarge, ALargeLatin1TextIsConvertedWhole) {
  std::string in;
  std::string out;
  for (int i = 0; i < 100'000; ++i) {
    in += "x\xE9";
    out += "x" + kE;
  }
  EXPECT_EQ(utf8FromSniffedText(in), out);
}

}  // namespace
}  // namespace solbrane
