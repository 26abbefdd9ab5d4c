// JSON that probes, front ends and hand-edited files really produce and that every reader must
// take: text cut inside a surrogate pair, bytes from a legacy code page, deep nesting.
#pragma once

#include <string>
#include <vector>

namespace solbrane {

struct JsonText {
  std::string literal;  // a JSON string, quotes included
  std::string decoded;  // what a decoded field holds
};

inline const std::vector<JsonText>& awkwardTexts() {
  static const std::vector<JsonText> texts = {
      {R"("cut \ud83d")", "cut \xef\xbf\xbd"},                      // lone high surrogate
      {R"("\uDE00 low")", "\xef\xbf\xbd low"},                      // lone low surrogate
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},  // lone, then a pair
      {R"("\uD83D\u0041")",
       "\xef\xbf\xbd"
       "A"},                                                         // high before a plain escape
      {R"("\ud83d\ude00 pair")", "\xf0\x9f\x98\x80 pair"},           // a pair stays
      {R"("\\ud83d")", "\\ud83d"},                                   // an escaped backslash
      {"\"caf\xe9\"", "caf\xef\xbf\xbd"},                            // Latin-1 byte
      {"\"\xe2\x82!\"", "\xef\xbf\xbd\xef\xbf\xbd!"},                // cut sequence, per byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xc3\xa9\xe2\x82\xac\"", "\xc3\xa9\xe2\x82\xac"},          // valid UTF-8 stays
  };
  return texts;
}

// `inner` under `depth` levels of {"n": [ ... ]}-style nesting (objects and arrays alternate).
inline std::string nestedJson(int depth, const std::string& inner = "1") {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? R"({"n":)" : "[";
    close.insert(0, i % 2 == 0 ? "}" : "]");
  }
  return open + inner + close;
}

}  // namespace solbrane
