#include "auth/passwords.h"

#include <crypt.h>

#include <array>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "logging/logger.h"

namespace solbrane {
namespace {

constexpr const char* kPrefix = "$2a$";
constexpr std::size_t kHashLength = 60;
constexpr std::string_view kHashAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// crypt_data is some 32 KiB: too much for the stack of a serving thread.
struct CryptScratch {
  CryptScratch() : data(std::make_unique<crypt_data>()) {}
  ~CryptScratch() { OPENSSL_cleanse(data.get(), sizeof *data); }
  CryptScratch(const CryptScratch&) = delete;
  CryptScratch& operator=(const CryptScratch&) = delete;

  char* run(const std::string& phrase, const char* setting) {
    return crypt_rn(phrase.c_str(), setting, data.get(), static_cast<int>(sizeof *data));
  }

  std::unique_ptr<crypt_data> data;
};

// The password as a C string, wiped when done with.
struct Phrase {
  explicit Phrase(std::string_view pwd) : text(pwd) {}
  ~Phrase() { OPENSSL_cleanse(text.data(), text.size()); }
  Phrase(const Phrase&) = delete;
  Phrase& operator=(const Phrase&) = delete;

  std::string text;
};

// Why a password cannot be given to bcrypt, or nothing when it can.
std::string_view passwordFault(std::string_view pwd) {
  if (pwd.size() > kMaxPasswordBytes) return "password length exceeds 72 bytes";
  // crypt takes C strings: the bytes after a NUL would be ignored.
  if (pwd.find('\0') != std::string_view::npos) return "password contains a NUL byte";
  return {};
}

// "$2a$", "$2b$" or "$2y$", two cost digits, "$", 22 salt and 31 hash characters. Anything
// else would make crypt pick another, possibly weak, method.
bool isBcryptHash(std::string_view hash) {
  if (hash.size() != kHashLength || hash.substr(0, 2) != "$2") return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[3] != '$' || hash[6] != '$') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  return hash.find_first_not_of(kHashAlphabet, 7) == std::string_view::npos;
}

}  // namespace

Result<std::string> hashPassword(std::string_view pwd) {
  if (const std::string_view fault = passwordFault(pwd); !fault.empty()) {
    return Error{std::string(fault)};
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random input given: libxcrypt draws the salt from the system's generator.
  if (crypt_gensalt_rn(kPrefix, kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Error{"could not make a salt"};
  }
  const Phrase phrase(pwd);
  CryptScratch scratch;
  const char* hashed = scratch.run(phrase.text, setting);
  if (hashed == nullptr || std::string_view(hashed).size() != kHashLength) {
    return Error{"hashing failed"};
  }
  return std::string(hashed);
}

std::string hashAndSalt(std::string_view pwd) {
  Result<std::string> hash = hashPassword(pwd);
  if (!hash.ok()) {
    logger().info("bcrypt: {}", hash.error().text);
    return {};
  }
  return std::move(hash).value();
}

const std::string& unknownAccountHash() {
  static const std::string hash = [] {
    std::array<unsigned char, 24> secret{};
    // Should the random source fail, a fixed text still costs the same time to compare.
    (void)RAND_bytes(secret.data(), static_cast<int>(secret.size()));
    std::string password;
    for (const unsigned char byte : secret) password += kHashAlphabet[byte % 64];
    Result<std::string> made = hashPassword(password);
    return made.ok() ? std::move(made).value() : std::string();
  }();
  return hash;
}

bool comparePasswords(std::string_view hash, std::string_view pwd) {
  if (hash.empty()) {
    logger().info("bcrypt: the hash is empty");
    return false;
  }
  if (!isBcryptHash(hash)) {
    logger().info("bcrypt: the hash is malformed");
    return false;
  }
  // bcrypt would compare only the first 72 bytes, so a longer password could pass.
  if (const std::string_view fault = passwordFault(pwd); !fault.empty()) {
    logger().info("{}", fault);
    return false;
  }
  const std::string setting(hash);
  const Phrase phrase(pwd);
  CryptScratch scratch;
  const char* hashed = scratch.run(phrase.text, setting.c_str());
  if (hashed == nullptr) {
    logger().info("bcrypt: the hash is malformed");
    return false;
  }
  if (std::string_view(hashed).size() != hash.size() ||
      CRYPTO_memcmp(hashed, hash.data(), hash.size()) != 0) {
    logger().info("bcrypt: the password does not match the hash");
    return false;
  }
  return true;
}

}  // namespace solbrane
