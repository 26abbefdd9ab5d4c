#include "auth/jwt.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../fake_clock.h"
#include "../temp_dir.h"
#include "auth/base64url.h"
#include "auth/issuers.h"
#include "auth/token_cache.h"
#include "auth/token_service.h"
#include "auth/user_directory.h"
#include "core/file_io.h"

namespace solbrane {
namespace {

constexpr int64_t kNow = 1'700'000'000;

// One key pair for the whole suite: RSA generation is slow.
class Tokens : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    files_ = keyPairFiles(root_->path());
    std::filesystem::create_directories(files_.privateKey.parent_path());
    ASSERT_TRUE(createKeyPairIfMissing(files_).ok());
    privateKey_ = loadPrivateKey(files_.privateKey).value();
    publicKey_ = loadPublicKey(files_.publicKey).value();
  }
  static void TearDownTestSuite() {
    privateKey_.reset();
    publicKey_.reset();
    delete root_;
  }

  static std::string sign(const Claims& claims) { return signToken(claims, privateKey_).value(); }

  TokenCounters refusals_;
  static TempDir* root_;
  static KeyPairFiles files_;
  static PKey privateKey_;
  static PKey publicKey_;
};
TempDir* Tokens::root_ = nullptr;
KeyPairFiles Tokens::files_;
PKey Tokens::privateKey_;
PKey Tokens::publicKey_;

TEST_F(Tokens, KeyFilesArePrivatePemBlocksMadeOnlyOnce) {
  for (const auto& file : {files_.privateKey, files_.publicKey}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
  }
  const std::string privateText = readWholeFile(files_.privateKey).value();
  EXPECT_TRUE(privateText.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(readWholeFile(files_.publicKey).value().starts_with("-----BEGIN PUBLIC KEY-----\n"));

  ASSERT_TRUE(createKeyPairIfMissing(files_).ok());
  EXPECT_EQ(readWholeFile(files_.privateKey).value(), privateText);

  // With one of the two files gone, nothing is made.
  const TempDir other;
  const KeyPairFiles half = keyPairFiles(other.path());
  std::filesystem::create_directories(half.publicKey.parent_path());
  { std::ofstream(half.publicKey) << "kept"; }
  ASSERT_TRUE(createKeyPairIfMissing(half).ok());
  EXPECT_FALSE(std::filesystem::exists(half.privateKey));
  EXPECT_FALSE(loadPrivateKey(half.privateKey).ok());
}

TEST_F(Tokens, SignedClaimsVerifyWithSortedKeys) {
  const std::string token = sign({{"id", "admin"}, {"exp", kNow + 60}, {"group", "admin"}});
  const std::string payload =
      *base64UrlDecode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  EXPECT_EQ(payload, R"({"exp":1700000060,"group":"admin","id":"admin"})");
  EXPECT_EQ(*base64UrlDecode(token.substr(0, token.find('.'))), R"({"alg":"RS256","typ":"JWT"})");

  const VerifiedToken verified = verifyToken(token, publicKey_, kNow);
  EXPECT_EQ(verified.fault, TokenFault::kNone) << verified.message;
  EXPECT_EQ(verified.claims.at("id").as_string(), "admin");
}

TEST_F(Tokens, FaultsAndTheirMessages) {
  const std::string good = sign({{"exp", kNow + 60}});
  std::string tampered = good;
  tampered[tampered.find('.') + 3] ^= 1;
  const std::string header = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  const struct {
    std::string token;
    int64_t now;
    TokenFault fault;
    const char* message;
  } cases[] = {
      {"a.b", kNow, TokenFault::kMalformed, "token contains an invalid number of segments"},
      {"a.b.c.d", kNow, TokenFault::kMalformed, "token contains an invalid number of segments"},
      {"!!.b.c", kNow, TokenFault::kMalformed, "token segment is not base64url"},
      {header + good.substr(good.find('.')), kNow, TokenFault::kAlgorithm,
       "invalid signing algorithm"},
      {tampered, kNow, TokenFault::kSignature, "signature is invalid"},
      {good, kNow + 61, TokenFault::kExpired, "Token is expired"},
      {good, kNow + 60, TokenFault::kNone, ""},  // valid through its last second
      {sign({{"iat", kNow + 10}}), kNow, TokenFault::kNotValidYet, "Token used before issued"},
      {sign({{"nbf", kNow + 10}}), kNow, TokenFault::kNotValidYet, "Token is not valid yet"},
      {sign({{"exp", "soon"}}), kNow, TokenFault::kNone, ""},  // only numbers are checked here
  };
  for (const auto& c : cases) {
    const VerifiedToken verified = verifyToken(c.token, publicKey_, c.now);
    EXPECT_EQ(verified.fault, c.fault) << c.token;
    EXPECT_EQ(verified.message, c.message) << c.token;
  }
}

TEST(Base64Url, RoundTripsAndRefusesOtherSpellings) {
  for (const std::string bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
  }
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  for (const char* bad : {"Zm9v=", "Zm+v", "Z", "Zh", "Zm9=", "a b"}) {
    EXPECT_EQ(base64UrlDecode(bad), std::nullopt) << bad;
  }
}

TEST(TokenCache, NeverServesATokenPastItsExpiry) {
  TokenCache cache(32);
  auto checked =
      std::make_shared<const CheckedToken>(CheckedToken{Claims{{"id", "a"}}, kNow, nullptr});
  cache.insert("t", checked, kNow + 10, kNow);
  EXPECT_EQ(cache.find("t", kNow + 10), checked);
  EXPECT_EQ(cache.find("t", kNow + 11), nullptr);
  EXPECT_EQ(cache.find("t", kNow), nullptr);  // dropped once expired
  for (int i = 0; i < 1000; ++i) cache.insert(std::to_string(i), checked, kNow + 10, kNow);
  EXPECT_EQ(cache.find("999", kNow), checked);  // bounded, and still serving
}

// The check as a request meets it: a bearer token, then the answer's status and message.
std::pair<HttpStatus, std::string> checkBearer(TokenService& service, const std::string& token) {
  HttpRequest request{boost::beast::http::verb::get, "/uptime", 11};
  request.set(boost::beast::http::field::authorization, "Bearer " + token);
  const RequestContext context(std::move(request));
  auto outcome = service.check(context);
  if (auto* failure = std::get_if<AuthFailure>(&outcome)) {
    return {failure->status, failure->message};
  }
  return {HttpStatus::ok, ""};
}

TEST_F(Tokens, TokensOfDeletedOrDisabledAccountsAreRefusedAtOnceAndOfRecreatedOnesStayRefused) {
  FakeClock clock{SystemTime(std::chrono::seconds(kNow))};
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "verified every time");
    UserDirectory users;
    users.noteStored("ann", R"({"name":"ann","enabled":"true"})");
    users.noteStored("bob", R"({"name":"bob","enabled":"False"})");  // only "false" disables
    TokenService service(privateKey_, publicKey_, users, clock, refusals_, cached);
    const int64_t now = service.nowSeconds();
    const auto token = [&](const char* id) {
      return sign({{"id", id}, {"exp", now + 60}, {"orig_iat", now}});
    };
    const std::string ann = token("ann");
    const std::string bob = token("bob");
    const std::string ghost = token("ghost");
    const std::pair<HttpStatus, std::string> passes{HttpStatus::ok, ""};
    const std::pair<HttpStatus, std::string> refused{HttpStatus::unauthorized,
                                                     std::string(kRevokedAccountMessage)};
    const std::pair<HttpStatus, std::string> superseded{HttpStatus::unauthorized,
                                                        std::string(kSupersededTokenMessage)};
    EXPECT_EQ(checkBearer(service, ann), passes);  // now cached when caching is on
    EXPECT_EQ(checkBearer(service, bob), passes);
    EXPECT_EQ(checkBearer(service, ghost), refused);  // never an account

    users.noteDeleted("ann", now);
    users.noteStored("bob", R"({"name":"bob","enabled":"false"})");
    EXPECT_EQ(checkBearer(service, ann), refused);
    EXPECT_EQ(checkBearer(service, bob), refused);

    // A polling client does not flood the log: one line per account every few seconds.
    CaptureLog log(LogLevel::Info);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(checkBearer(service, bob), refused);
    clock.advance(std::chrono::seconds(kRefusalLineInterval));
    EXPECT_EQ(checkBearer(service, bob), refused);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("[bob] token refused: " + std::string(kRevokedAccountMessage) +
                                  " (100 more refused since the last line)"),
              std::string::npos)
        << log.lines()[0];

    // An account created again under a deleted name, in the same second: the old token stays
    // refused, one issued now passes (dated the second after the deletion).
    users.noteStored("ann", R"({"name":"ann","enabled":"true"})");
    EXPECT_EQ(checkBearer(service, ann), superseded);
    const std::string fresh = service.issue(kAuthMiddleware, {{"id", "ann"}}).value().token;
    EXPECT_EQ(checkBearer(service, fresh), passes);
    // A record that reached the store another way (never deleted here) lets its tokens pass.
    users.noteStored("ghost", R"({"name":"ghost"})");
    EXPECT_EQ(checkBearer(service, ghost), passes);
  }
}

TEST_F(Tokens, APasswordSetAnewRefusesTheTokensIssuedBeforeItEvenInTheSameSecond) {
  FakeClock clock{SystemTime(std::chrono::seconds(kNow))};
  UserDirectory users;
  users.noteStored("ann", R"({"name":"ann"})");
  TokenService service(privateKey_, publicKey_, users, clock, refusals_, true);
  const TokenService::Issued before =
      service.issue(kAuthComponentMiddleware, {{"id", "ann"}}).value();
  ASSERT_EQ(checkBearer(service, before.token).first, HttpStatus::ok);
  EXPECT_EQ(before.expires, kNow + kAuthComponentMiddleware.lifetime.count());

  // The user routes store the record with "validSince" the next second.
  users.noteStored("ann", R"({"name":"ann","validSince":")" + std::to_string(kNow + 1) + R"("})");
  EXPECT_EQ(checkBearer(service, before.token),
            std::pair(HttpStatus::unauthorized, std::string(kSupersededTokenMessage)));
  const TokenService::Issued after =
      service.issue(kAuthComponentMiddleware, {{"id", "ann"}}).value();
  EXPECT_EQ(checkBearer(service, after.token).first, HttpStatus::ok);
  EXPECT_EQ(after.expires, kNow + 1 + kAuthComponentMiddleware.lifetime.count());

  // Another change within the same second refuses the token dated ahead as well.
  const int64_t again = users.refusingAllSoFar("ann", kNow);
  EXPECT_EQ(again, kNow + 2);
  users.noteStored("ann", R"({"name":"ann","validSince":")" + std::to_string(again) + R"("})");
  EXPECT_EQ(checkBearer(service, after.token).first, HttpStatus::unauthorized);
  const std::string latest = service.issue(kAuthMiddleware, {{"id", "ann"}}).value().token;
  users.noteDeleted("ann", kNow);  // and so does a deletion
  users.noteStored("ann", R"({"name":"ann"})");
  EXPECT_EQ(checkBearer(service, latest).first, HttpStatus::unauthorized);

  // A stored record never moves the time back (a reload of an older copy, say).
  users.noteStored("ann", R"({"name":"ann"})");
  EXPECT_EQ(checkBearer(service, before.token).first, HttpStatus::unauthorized);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(
      checkBearer(service, service.issue(kAuthMiddleware, {{"id", "ann"}}).value().token).first,
      HttpStatus::ok);
}

TEST_F(Tokens, EachRefusalIsCountedUnderItsReason) {
  FakeClock clock{SystemTime(std::chrono::seconds(kNow))};
  UserDirectory users;
  users.noteStored("ann", R"({"name":"ann"})");
  users.noteStored("bob", R"({"name":"bob","enabled":"false"})");
  TokenService service(privateKey_, publicKey_, users, clock, refusals_, true);
  const std::string good = sign({{"id", "ann"}, {"exp", kNow + 60}, {"orig_iat", kNow}});
  const std::string before = sign({{"id", "ann"}, {"exp", kNow + 60}, {"orig_iat", kNow - 10}});
  users.noteStored("ann", R"({"name":"ann","validSince":")" + std::to_string(kNow) + R"("})");
  const struct {
    std::optional<std::string> authorization;
    std::optional<TokenRefusal> counted;
  } cases[] = {
      {std::nullopt, TokenRefusal::kMissing},
      {"Basic YWRtaW46eA==", TokenRefusal::kMissing},
      {"Bearer not.a.token", TokenRefusal::kInvalid},
      {"Bearer " + sign({{"id", "ann"}}), TokenRefusal::kInvalid},  // no "exp"
      {"Bearer " + sign({{"id", "ann"}, {"exp", kNow - 1}}), TokenRefusal::kExpired},
      {"Bearer " + sign({{"id", "bob"}, {"exp", kNow + 60}}), TokenRefusal::kRevoked},
      {"Bearer " + before, TokenRefusal::kSuperseded},
      {"Bearer " + good, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    std::array<std::uint64_t, kTokenRefusalCount> was{};
    for (std::size_t i = 0; i < kTokenRefusalCount; ++i) {
      was[i] = read(refusals_.refused[i]);
    }
    HttpRequest request{boost::beast::http::verb::get, "/uptime", 11};
    if (c.authorization) request.set(boost::beast::http::field::authorization, *c.authorization);
    const RequestContext context(std::move(request));
    (void)service.check(context);
    for (std::size_t i = 0; i < kTokenRefusalCount; ++i) {
      const bool counted = c.counted && static_cast<std::size_t>(*c.counted) == i;
      EXPECT_EQ(read(refusals_.refused[i]), was[i] + (counted ? 1 : 0))
          << tokenRefusalName(static_cast<TokenRefusal>(i));
    }
  }
}

TEST_F(Tokens, RightsFollowTheAccountsGroupNowNotTheGroupInTheToken) {
  FakeClock clock{SystemTime(std::chrono::seconds(kNow))};
  UserDirectory users;
  users.noteStored("ops", R"({"name":"ops","group":"admin"})");
  TokenService service(privateKey_, publicKey_, users, clock, refusals_, true);
  const std::string token =
      service.issue(kAuthComponent15YearsMiddleware, {{"id", "ops"}, {"group", "admin"}})
          .value()
          .token;
  const Middleware check = service.middleware();
  const auto rightsOf = [&](const std::string& bearer) {
    HttpRequest request{boost::beast::http::verb::get, "/api/users", 11};
    request.set(boost::beast::http::field::authorization, "Bearer " + bearer);
    RequestContext context(std::move(request));
    EXPECT_EQ(check(context), std::nullopt);
    return std::pair(hasAdminRights(context), groupText(context));
  };
  EXPECT_EQ(rightsOf(token), std::pair(true, std::string("admin")));
  users.noteStored("ops", R"({"name":"ops","group":"viewer"})");  // demoted: same token, no rights
  EXPECT_EQ(rightsOf(token), std::pair(false, std::string("viewer")));
  // A token that claims a group its account never had gains nothing by it.
  users.noteStored("eve", R"({"name":"eve","group":"viewer"})");
  const std::string forged =
      service.issue(kAuthMiddleware, {{"id", "eve"}, {"group", "admin"}}).value().token;
  EXPECT_EQ(rightsOf(forged), std::pair(false, std::string("viewer")));
  users.noteStored("ops", R"({"name":"ops","group":"admin"})");
  EXPECT_EQ(rightsOf(token), std::pair(true, std::string("admin")));
}

}  // namespace
}  // namespace solbrane
