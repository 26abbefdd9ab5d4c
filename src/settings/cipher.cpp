/*
 * Encrypts and decrypts text with AES-256-GCM through OpenSSL's EVP calls, and converts between
 * bytes and hexadecimal. `encrypt` fills one buffer in place with all the parts and `decrypt` cuts
 * the same layout apart, so the two must change together. Both first pass the key through
 * `keyBytes`, which turns its hexadecimal form into raw bytes. Nothing is kept between calls.
 */
#include "settings/cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace solbrane {
namespace {

// AES-256 takes a 32-byte key, and 12 bytes is the nonce length GCM assumes in OpenSSL, which is
// why no call sets it. Changing the nonce or tag size makes texts already stored unreadable.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

Result<std::string> keyBytes(std::string_view keyString) {
  Result<std::string> key = fromHex(keyString);
  if (!key.ok() || key.value().size() != kKeyBytes) {
    return Error{"the settings key is not 32 bytes of hexadecimal"};
  }
  return key;
}

const auto* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// The pointer holds only until the string is resized or moved.
auto* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::string toHex(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A negative `char` would be shifted to a negative index, hence the unsigned byte. 0xAF gives
    // index 10 and then 15, so "af".
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Result<std::string> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return Error{"odd length hexadecimal text"};
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // The even length checked above keeps `text[i + 1]` in range. "4f" gives 4 * 16 + 15 = 79.
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return Error{"invalid byte in hexadecimal text"};
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

Result<std::string> newSettingsKey() {
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(bytesOf(key), static_cast<int>(key.size())) != 1) {
    return Error{"the random source failed"};
  }
  return toHex(key);
}

Result<std::string> encrypt(std::string_view stringToEncrypt, std::string_view keyString) {
  Result<std::string> key = keyBytes(keyString);
  if (!key.ok()) return key.error();
  // Sized in full at the start, so that the later calls can write at fixed offsets: 10 bytes of
  // text need 12 + 10 + 16 = 38, which become 76 characters.
  std::string sealed(kNonceBytes + stringToEncrypt.size() + kTagBytes, '\0');
  // Fills just the front of the buffer, where the cipher then reads its nonce. A nonce used twice
  // under one key would break GCM's secrecy and its authentication.
  if (RAND_bytes(bytesOf(sealed), kNonceBytes) != 1) return Error{"the random source failed"};
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int written = 0;
  int finalWritten = 0;
  // The `||` chain stops at the first failing step and keeps their order; the tag can be fetched
  // only after the final call.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key.value()),
                         bytesOf(sealed)) != 1 ||
      EVP_EncryptUpdate(context.get(), bytesOf(sealed) + kNonceBytes, &written,
                        bytesOf(stringToEncrypt), static_cast<int>(stringToEncrypt.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), bytesOf(sealed) + kNonceBytes + written, &finalWritten) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          bytesOf(sealed) + kNonceBytes + stringToEncrypt.size()) != 1) {
    return Error{"encryption failed"};
  }
  return toHex(sealed);
}

Result<std::string> decrypt(std::string_view encryptedString, std::string_view keyString) {
  Result<std::string> key = keyBytes(keyString);
  if (!key.ok()) return key.error();
  Result<std::string> sealed = fromHex(encryptedString);
  if (!sealed.ok()) return sealed.error();
  // Keeps the subtraction for `body` from wrapping around. Exactly 28 bytes pass and leave an
  // empty body.
  if (sealed.value().size() < kNonceBytes + kTagBytes) {
    return Error{"the stored settings are too short"};
  }
  const std::string_view all = sealed.value();
  const std::string_view nonce = all.substr(0, kNonceBytes);
  const std::string_view body = all.substr(kNonceBytes, all.size() - kNonceBytes - kTagBytes);
  // A copy, because the control call takes a pointer to non-const data.
  std::string tag(all.substr(all.size() - kTagBytes));
  std::string plain(body.size(), '\0');
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int written = 0;
  int finalWritten = 0;
  // The tag must be set before the final call, which compares it. Until that call returns 1 the
  // bytes in `plain` are unauthenticated, and on failure they are dropped.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key.value()),
                         bytesOf(nonce)) != 1 ||
      EVP_DecryptUpdate(context.get(), bytesOf(plain), &written, bytesOf(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, bytesOf(tag)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), bytesOf(plain) + written, &finalWritten) != 1) {
    return Error{"message authentication failed"};
  }
  return plain;
}

}  // namespace solbrane
