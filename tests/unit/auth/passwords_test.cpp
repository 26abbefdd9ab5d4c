#include "auth/passwords.h"

#include <string>

#include <gtest/gtest.h>

#include "../capture_log.h"

namespace solbrane {
namespace {

TEST(Passwords, HashesWithBcryptCostTenAndAFreshSalt) {
  const std::string hash = hashAndSalt("s3cret pass");
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u) << hash;
  EXPECT_NE(hashAndSalt("s3cret pass"), hash);
}

TEST(Passwords, HashesOfTheFormerCostStillVerify) {
  // Made with cost 4, as records stored by earlier versions are.
  const std::string legacy = "$2a$04$abcdefghijklmnopqrstuuDKKFZTqf14NhSMlKD2EB0l1xiWoeaiq";
  EXPECT_TRUE(comparePasswords(legacy, "legacy pass"));
  EXPECT_FALSE(comparePasswords(legacy, "legacy pasS"));
}

TEST(Passwords, TheUnknownAccountHashCostsAsMuchAndMatchesNothingUsual) {
  const std::string& hash = unknownAccountHash();
  EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u) << hash;
  EXPECT_EQ(&unknownAccountHash(), &hash);  // made once
  for (const char* guess : {"", "admin", "password", "x"}) {
    EXPECT_FALSE(comparePasswords(hash, guess)) << guess;
  }
}

TEST(Passwords, ComparesAgainstAHash) {
  const std::string hash = hashAndSalt("s3cret pass");
  const std::string max(72, 'x');
  const std::string maxHash = hashAndSalt(max);
  ASSERT_FALSE(maxHash.empty());
  std::string wrongSalt = hash;
  wrongSalt[10] = wrongSalt[10] == 'A' ? 'B' : 'A';
  const struct {
    std::string hash;
    std::string pwd;
    bool match;
    const char* line;  // logged at info level when there is no match
  } cases[] = {
      {hash, "s3cret pass", true, nullptr},
      {hash, "s3cret pasS", false, "does not match"},
      {hash, "", false, "does not match"},
      {wrongSalt, "s3cret pass", false, "does not match"},
      {"", "s3cret pass", false, "the hash is empty"},
      {"", "", false, "the hash is empty"},
      {hash.substr(0, 29), "s3cret pass", false, "malformed"},  // a salt alone
      {"$6$" + hash.substr(3), "s3cret pass", false, "malformed"},
      {"ab", "s3cret pass", false, "malformed"},  // would select DES
      {hash.substr(0, 59) + "!", "s3cret pass", false, "malformed"},
      {maxHash, max, true, nullptr},
      // bcrypt ignores what follows byte 72: such a password must not pass as its prefix.
      {maxHash, max + "y", false, "password length exceeds 72 bytes"},
      {hashAndSalt("ab"), std::string("ab\0cd", 5), false, "NUL byte"},
  };
  for (const auto& c : cases) {
    CaptureLog log(LogLevel::Info);
    EXPECT_EQ(comparePasswords(c.hash, c.pwd), c.match) << c.hash << " / " << c.pwd;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << c.hash << " / " << c.pwd;
    }
    if (!c.pwd.empty()) {
      EXPECT_FALSE(log.contains(c.pwd)) << "the password was logged";
    }
  }
}

TEST(Passwords, RefusesToHashWhatBcryptWouldTruncate) {
  const struct {
    std::string pwd;
    const char* line;
  } cases[] = {
      {std::string(73, 'x'), "level=info msg=\"bcrypt: password length exceeds 72 bytes\""},
      {std::string("ab\0cd", 5), "NUL byte"},
  };
  for (const auto& c : cases) {
    CaptureLog log(LogLevel::Info);
    EXPECT_EQ(hashAndSalt(c.pwd), "");
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace solbrane
