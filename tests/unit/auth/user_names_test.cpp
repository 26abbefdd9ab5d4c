/*
 * Pins down which user names compliesWithNameRule turns away: a refused character is tried alone,
 * in the middle and at the end of a name, while names without one must pass.
 */
#include "auth/user_names.h"

#include <gtest/gtest.h>

#include <string>

namespace solbrane {
namespace {

TEST(UserNameRule, RefusesEachOfTheTwentyOneCharactersWherever) {
  const std::string refused[] = {"'", "!", "?", "\"", "@", "{", "}", "[",      "]", "(",      ")",
                                 "=", "+", "~", "&",  "`", "^", "%", "\u00A8", "$", "\u00B0", "."};
  for (const std::string& c : refused) {
    EXPECT_FALSE(compliesWithNameRule(c)) << c;
    EXPECT_FALSE(compliesWithNameRule("john" + c + "doe")) << c;
    EXPECT_FALSE(compliesWithNameRule("doe" + c)) << c;
  }
}

TEST(UserNameRule, AllowsEverythingElseJudgedByWholeCharacters) {
  // In UTF-8 ¨ is C2 A8 and U+0128 is C4 A8, so a search byte by byte would refuse the letter.
  for (const char* name : {"john_doe", "john doe", "john-doe", "a/b\\c", "é", "Zoë", "日本",
                           // U+0128 and U+0130 end in the bytes of ¨ and °, yet are letters.
                           "\u0128", "\u0130", "\u2028", "#*,:;<>|", ""}) {
    EXPECT_TRUE(compliesWithNameRule(name)) << name;
  }
}

}  // namespace
}  // namespace solbrane
