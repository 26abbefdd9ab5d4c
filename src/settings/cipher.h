// AES-256-GCM for the stored settings record: the stored text is the lower-case hexadecimal of
// nonce (12 bytes) ‖ ciphertext ‖ tag (16 bytes), so n bytes of plain text give 2n + 56
// characters. A fresh nonce from the system's random source for every encryption.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace solbrane {

// 32 random bytes as 64 lower-case hexadecimal characters.
Result<std::string> newSettingsKey();

// Fails when the key is not 64 hexadecimal characters or the random source fails.
Result<std::string> encrypt(std::string_view stringToEncrypt, std::string_view keyString);

// Fails on a bad key, a text that is not hexadecimal or too short for a nonce and a tag, and on
// authentication failure; never returns text that did not authenticate.
Result<std::string> decrypt(std::string_view encryptedString, std::string_view keyString);

std::string toHex(std::string_view bytes);
Result<std::string> fromHex(std::string_view text);

}  // namespace solbrane
