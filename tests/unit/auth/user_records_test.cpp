/*
 * Follows account records from their JSON text to the store, and the initial passwords from the
 * configuration or a private file to the hashes in those records. The first tests compare the
 * written text exactly and decode it again. The DefaultAccounts tests run ensureDefaultAccounts
 * against a temporary store and check three places that must agree: the stored record, the
 * standing in the UserDirectory and the log. The last group calls resolveInitialPasswords several
 * times on one folder, where each call builds on the file the previous one left.
 */
#include "auth/user_records.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "../capture_log.h"
#include "../temp_dir.h"
#include "auth/passwords.h"
#include "core/file_io.h"
#include "core/json_fields.h"
#include "store/key_ops.h"
#include "store/layout.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

// A fixed clock in seconds, passed in by hand, so that expected times such as kNow + 61 are exact.
constexpr int64_t kNow = 1'700'000'000;
// Has the form of a bcrypt hash, but is only copied into records here and never compared with a
// password.
constexpr const char* kHash = "$2a$04$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

// The whole text is compared, so the key order and the single blank after "enabled": are part of
// the contract. userRecord writes its own "enabled" without that blank.
TEST(UserRecords, DefaultRecordKeepsItsKeyOrderAndBlank) {
  EXPECT_EQ(
      defaultAccountRecord("admin", "admin", kHash, "admin@solbrane.local", "Kestrova admin user"),
      std::string(R"({"name":"admin","group":"admin","password":")") + kHash +
          R"(","enabled": "true","email":"admin@solbrane.local",)"
          R"("fullName":"Kestrova admin user"})");
  // Escaped like any other value, so the record stays JSON.
  const std::string odd = defaultAccountRecord("a\"b", "g\\", kHash, "e\n", "f");
  // The name is covered by the decoding itself: an unescaped quote in a"b would end the string
  // early and make the parse fail.
  const Result<StoredUser> decoded = decodeUserRecord(odd);
  ASSERT_TRUE(decoded.ok()) << odd;
  EXPECT_EQ(decoded.value().group, "g\\");
  EXPECT_EQ(decoded.value().email, "e\n");
  EXPECT_EQ(decoded.value().enabled, "true");
}

TEST(UserRecords, UserRecordIsCompactEscapedAndReadsBack) {
  // These values are positional and follow the key order of the expected text; moving a field in
  // the struct would put values under the wrong keys.
  UserRecordFields fields{"ops", "admin", "2024-05-01 14:07", "a\\b", "viewer",
                          "h",   "e@x",   "Jo \"JJ\" \x01",   "true"};
  const std::string record = userRecord(fields);
  EXPECT_EQ(record, R"({"user":"ops","UpdaterGroup":"admin","lastUpdate":"2024-05-01 14:07",)"
                    R"("name":"a\\b","group":"viewer","password":"h","email":"e@x",)"
                    R"("fullName":"Jo 'JJ' \u0001","enabled":"true"})");
  const Result<StoredUser> decoded = decodeUserRecord(record);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  // Double quotes in fullName become single ones before the record is written, so the original
  // does not come back. The email cases below keep their double quotes.
  EXPECT_EQ(decoded.value().fullName, "Jo 'JJ' \x01");
  EXPECT_EQ(decoded.value().password, "h");
  EXPECT_EQ(decoded.value().group, "viewer");

  // Every value goes through the same escaping; the email field stands for all of them.
  const struct {
    const char* value;
    // Invalid UTF-8 is replaced byte by byte with U+FFFD: FF and a lone C3 give two of them, and
    // the encoded surrogate ED A0 80 gives three.
    const char* json;
    // With nullptr the value read back is not compared, though the record must still decode.
    const char* readBack;
  } cases[] = {
      {"q\"uote", R"("q\"uote")", "q\"uote"},
      {"back\\slash", R"("back\\slash")", "back\\slash"},
      {"tab\tnl\ncr\r\x1f", R"("tab\tnl\ncr\r\u001f")", "tab\tnl\ncr\r\x1f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")", nullptr},
  };
  for (const auto& c : cases) {
    fields.email = c.value;
    const std::string text = userRecord(fields);
    // The comma after the value ties the match to the value's end, so extra text behind the
    // expected JSON would be noticed. It works because email is not the last key.
    EXPECT_NE(text.find(std::string("\"email\":") + c.json + ","), std::string::npos) << text;
    const Result<StoredUser> back = decodeUserRecord(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().text;
    if (c.readBack != nullptr) {
      EXPECT_EQ(back.value().email, c.readBack);
    }
  }
}

// A missing or null group decodes to an empty string, and an unknown key is ignored as long as it
// holds a string. A value of another type fails the whole record, even under an unknown key, and
// so does text after the closing brace.
TEST(UserRecords, DecodesOnlyObjectsOfStrings) {
  const struct {
    const char* json;
    const char* group;  // nullptr: a decoding error
  } cases[] = {
      {R"({"group":"viewer","extra":"x"})", "viewer"},
      {"{}", ""},
      {R"({"group":null})", ""},
      {R"({"Group":"viewer"})", ""},  // keys match exactly
      {R"({"group":1})", nullptr},
      {R"({"group":"a","enabled":true})", nullptr},
      {R"({"unknown":{}})", nullptr},
      {"[]", nullptr},
      {"null", nullptr},
      {R"({"group":"a"} x)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const Result<StoredUser> decoded = decodeUserRecord(c.json);
    ASSERT_EQ(decoded.ok(), c.group != nullptr) << c.json;
    if (decoded.ok()) {
      EXPECT_EQ(decoded.value().group, c.group) << c.json;
    }
  }
  EXPECT_EQ(decodeUserRecord(R"({"group":1})").error().text,
            R"(cannot decode a number into key "group": a string is required)");
}

// Gives each test its own store with an empty user bucket and a configuration that names both
// initial passwords. Tests that need generated passwords, or failing ones, pass Config{} instead.
class DefaultAccounts : public testing::Test {
 protected:
  void SetUp() override {
    // dbs_ was constructed before this folder existed, so the folder has to be made before the
    // first bucket is created.
    fs::create_directories(root_.path() / "dbs");
    ASSERT_TRUE(createBucket(dbs_, kSolbraneStore, buckets::kUser).ok());
    config_.adminPassword = "admin-initial";
    config_.adminORLPassword = "orl-initial";
    // A plain file where a folder is needed: any attempt to keep a password there fails.
    std::ofstream(root_.path() / "plain") << "x";
  }

  // An absent key reads as empty text, which the failure test uses to show that adminORL was not
  // created. Any other read error would make value() fail.
  std::string stored(std::string_view name) {
    return getThisKey(dbs_, kSolbraneStore, buckets::kUser, name).value();
  }
  fs::path install() const { return root_.path() / "install"; }
  fs::path unusableInstall() const { return root_.path() / "plain" / "install"; }

  // Must stay declared before dbs_, whose initialiser uses its path; members are also destroyed in
  // reverse, so the folder outlives the registry.
  TempDir root_;
  StoreRegistry dbs_{root_.path() / "dbs"};
  UserDirectory users_;
  Config config_;
};

TEST_F(DefaultAccounts, CreatesMissingAccountsOnlyAndNeverTouchesExistingOnes) {
  CaptureLog log(LogLevel::Debug);
  InitialPasswordSource passwords(config_, install());
  ASSERT_TRUE(ensureDefaultAccounts(dbs_, AccountsCaller::kStartup, passwords, users_, kNow).ok());

  const struct {
    const DefaultAccount& account;
    const char* password;
  } accounts[] = {{kAdminAccount, "admin-initial"}, {kAdminOrlAccount, "orl-initial"}};
  for (const auto& a : accounts) {
    const std::string record = stored(a.account.name);
    const Result<StoredUser> user = decodeUserRecord(record);
    ASSERT_TRUE(user.ok()) << record;
    // A salted hash cannot be known beforehand, so the expected record is built around the stored
    // one, and comparePasswords then checks that hash separately.
    EXPECT_EQ(record, defaultAccountRecord(a.account.name, a.account.group, user.value().password,
                                           a.account.email, a.account.fullName));
    EXPECT_TRUE(comparePasswords(user.value().password, a.password)) << a.account.name;
    EXPECT_FALSE(comparePasswords(user.value().password, "wrong"));
    EXPECT_TRUE(users_.standingOf(a.account.name)->allowed()) << a.account.name;
  }

  // Changed records stay as they are, and with both present no password is needed: a source
  // that could not provide one is never asked.
  const std::string changedAdmin = R"({"name":"admin","group":"viewer"})";
  const std::string changedOrl = R"({"name":"adminORL","group":"admin"})";
  // createKey replaces the record already stored under the name, so the default accounts made
  // above are now changed ones.
  ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kUser, "admin", changedAdmin).ok());
  ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kUser, "adminORL", changedOrl).ok());
  InitialPasswordSource unusable(Config{}, unusableInstall());
  EXPECT_TRUE(
      ensureDefaultAccounts(dbs_, AccountsCaller::kApiReinitKV, unusable, users_, kNow).ok());
  EXPECT_EQ(stored("admin"), changedAdmin);
  EXPECT_EQ(stored("adminORL"), changedOrl);

  // Only the deleted account comes back, from a password kept in the installation.
  ASSERT_TRUE(deleteKey(dbs_, kSolbraneStore, buckets::kUser, "adminORL").ok());
  // deleteKey works on the store alone, so the directory has to be told of the deletion
  // separately.
  users_.noteDeleted("adminORL", kNow);
  InitialPasswordSource generated(Config{}, install());
  ASSERT_TRUE(
      ensureDefaultAccounts(dbs_, AccountsCaller::kHandleReInitDB, generated, users_, kNow + 60)
          .ok());
  EXPECT_EQ(stored("admin"), changedAdmin);
  const Result<StoredUser> recreated = decodeUserRecord(stored("adminORL"));
  ASSERT_TRUE(recreated.ok());
  // The changed record had group admin; viewer shows that the account was rebuilt from its
  // defaults and not restored.
  EXPECT_EQ(recreated.value().group, "viewer");
  // Its tokens pass again, but only those issued after it came back: also after a restart,
  // which the record remembers.
  EXPECT_EQ(validSinceOf(recreated.value()), kNow + 61);
  EXPECT_TRUE(users_.standingOf("adminORL")->allowed());
  // The account came back at kNow + 60 and is valid since kNow + 61, so a token issued in that
  // very second is still refused.
  EXPECT_FALSE(users_.standingOf("adminORL")->accepts(kNow + 60));
  // Asking the source again must yield the password it supplied during the call, otherwise the
  // stored hash would not match it.
  EXPECT_TRUE(comparePasswords(recreated.value().password, generated.adminORL().value()));
  const Result<boost::json::value> kept =
      parseJson(readWholeFile(initialPasswordsFile(install())).value());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().as_object().size(), 1u);  // admin's password was never needed

  // The capture has run at Debug since the start of the test, so this covers the lines of all
  // three calls: none may carry a bcrypt hash.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("$2a$"), std::string::npos) << line;
}

// Each caller meets the same three situations, and the outcomes show how far the work got. An
// unreadable store ends in kReadAdminOrl and not in a creation failure, an empty one stops at
// admin, and only with admin present does the creation of adminORL become the failure.
TEST_F(DefaultAccounts, ReportsEachFailureInTheCallersWords) {
  enum Setup { kStoreUnavailable, kEmptyStore, kAdminOnly };
  const struct {
    AccountsCaller caller;
    Setup setup;
    EnsureOutcome::Failure failure;
    // A text ending in "err: " leaves the cause open, since it follows in the log. A text with its
    // closing quote fixes the message's end, so nothing may be appended to it.
    const char* line;
  } cases[] = {
      {AccountsCaller::kStartup, kStoreUnavailable, EnsureOutcome::kReadAdminOrl,
       "msg=\"initstart - Could not get default admin user with err: "},
      {AccountsCaller::kHandleReInitDB, kStoreUnavailable, EnsureOutcome::kReadAdminOrl,
       "msg=\"handleReInitDB - could not get default admin user with err: "},
      {AccountsCaller::kApiReinitKV, kStoreUnavailable, EnsureOutcome::kReadAdminOrl,
       "msg=\"apiReinitKV - could not get default admin user with err: "},
      {AccountsCaller::kStartup, kEmptyStore, EnsureOutcome::kCreateAdmin,
       "msg=\"Could not create default admin user\""},
      {AccountsCaller::kHandleReInitDB, kEmptyStore, EnsureOutcome::kCreateAdmin,
       "msg=\"handleReInitDB - Could not create default admin user\""},
      {AccountsCaller::kApiReinitKV, kEmptyStore, EnsureOutcome::kCreateAdmin,
       "msg=\"apiReinitKV - Could not create default admin user\""},
      {AccountsCaller::kStartup, kAdminOnly, EnsureOutcome::kCreateAdminOrl,
       "msg=\"initstart - Could not create default adminORL user\""},
      {AccountsCaller::kHandleReInitDB, kAdminOnly, EnsureOutcome::kCreateAdminOrl,
       "msg=\"handleReInitDB - Could not create default adminORL user\""},
      {AccountsCaller::kApiReinitKV, kAdminOnly, EnsureOutcome::kCreateAdminOrl,
       "msg=\"apiReinitKV - Could not create default adminORL user\""},
  };
  // Building a registry on a missing folder succeeds; the failure shows only when the store is
  // used.
  StoreRegistry missing(root_.path() / "no such folder");
  for (const auto& c : cases) {
    // Every case starts without either account. Deleting an absent key succeeds, which the first
    // case already depends on.
    ASSERT_TRUE(deleteKey(dbs_, kSolbraneStore, buckets::kUser, "admin").ok());
    ASSERT_TRUE(deleteKey(dbs_, kSolbraneStore, buckets::kUser, "adminORL").ok());
    if (c.setup == kAdminOnly) {
      // An empty object is enough, because the presence of the key decides whether the account
      // exists, not its content.
      ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kUser, "admin", "{}").ok());
    }
    InitialPasswordSource unusable(Config{}, unusableInstall());
    CaptureLog log(LogLevel::Debug);
    const EnsureOutcome outcome = ensureDefaultAccounts(
        c.setup == kStoreUnavailable ? missing : dbs_, c.caller, unusable, users_, kNow);
    EXPECT_EQ(outcome.failure, c.failure) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_EQ(stored("adminORL"), "") << c.line;
    if (c.setup == kAdminOnly) {
      EXPECT_EQ(stored("admin"), "{}");
    }
  }
}

class InitialPasswordFile : public testing::Test {
 protected:
  fs::path file() const { return initialPasswordsFile(root_.path()); }

  TempDir root_;
};

TEST_F(InitialPasswordFile, ConfiguredPasswordsWinAndWriteNothing) {
  Config config;
  config.adminPassword = "from-config";
  config.adminORLPassword = "orl-from-config";
  const Result<InitialPasswords> resolved = resolveInitialPasswords(config, root_.path());
  ASSERT_TRUE(resolved.ok()) << resolved.error().text;
  EXPECT_EQ(resolved.value().admin, "from-config");
  EXPECT_EQ(resolved.value().adminORL, "orl-from-config");
  // Looks for the folder instead of the file, so that even an empty folder left behind would fail
  // the test.
  EXPECT_FALSE(fs::exists(root_.path() / "config"));
}

// Three resolves share one file: the first generates adminORL, the second reads that back and
// generates admin, and the third finds both and stays silent.
TEST_F(InitialPasswordFile, MissingPasswordsAreGeneratedOnceAndKeptPrivately) {
  Config config;
  config.adminPassword = "from-config";
  std::string orl;
  {
    // The block ends this capture before the next one starts, because the destructor resets the
    // logger's level and output.
    CaptureLog log(LogLevel::Info);
    testing::internal::CaptureStdout();
    const Result<InitialPasswords> first = resolveInitialPasswords(config, root_.path());
    // Capturing stops before the first assertion, since gtest reports failures on stdout as well
    // and they would be swallowed.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first.value().admin, "from-config");
    orl = first.value().adminORL;
    EXPECT_GE(orl.size(), 20u);
    const std::string sentence = "the initial password of adminORL is kept in " + file().string();
    EXPECT_TRUE(log.contains("level=info msg=\"" + sentence + "\"")) << file();
    EXPECT_EQ(printed, sentence + "\n");
    EXPECT_FALSE(log.contains(orl));
  }
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask removes the file type but keeps setuid, setgid and sticky, so the mode must be
  // exactly read and write for the owner.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const Result<boost::json::value> kept = parseJson(readWholeFile(file()).value());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().as_object().size(), 1u);  // the configured one is not copied

  // The next resolve reads it back and adds the other, keeping the first.
  CaptureLog log(LogLevel::Info);
  const Result<InitialPasswords> second = resolveInitialPasswords(Config{}, root_.path());
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_TRUE(log.contains("the initial password of admin is kept in "));
  // Only a password generated in this call is announced; one read back from the file is not.
  EXPECT_FALSE(log.contains("adminORL"));
  EXPECT_EQ(second.value().adminORL, orl);
  EXPECT_NE(second.value().admin, orl);
  EXPECT_GE(second.value().admin.size(), 20u);
  // Takes the logger's output over from log, so only lines of the third resolve can land here.
  CaptureLog quiet(LogLevel::Info);
  const Result<InitialPasswords> third = resolveInitialPasswords(Config{}, root_.path());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.value().admin, second.value().admin);
  EXPECT_EQ(third.value().adminORL, orl);
  EXPECT_TRUE(quiet.lines().empty());

  // A file that is not what it should be is an error and is left for the administrator.
  ASSERT_TRUE(writeFileAtomically(file(), R"({"admin":1})", 0600).ok());
  EXPECT_FALSE(resolveInitialPasswords(Config{}, root_.path()).ok());
  EXPECT_EQ(readWholeFile(file()).value(), R"({"admin":1})");
}

}  // namespace
}  // namespace solbrane
