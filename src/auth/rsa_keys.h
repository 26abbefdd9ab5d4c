// The token-signing key pair: RSA 2048 in config/sec, created once and never replaced.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.h"

struct evp_pkey_st;

namespace solbrane {

using PKey = std::shared_ptr<evp_pkey_st>;

struct KeyPairFiles {
  std::filesystem::path privateKey;  // PKCS #1 "RSA PRIVATE KEY", 0600
  std::filesystem::path publicKey;   // SubjectPublicKeyInfo "PUBLIC KEY", 0600
};

// config/sec/kestrova_solbrane.key and .key.pub under the installation directory.
KeyPairFiles keyPairFiles(const std::filesystem::path& installDir);

// Creates the pair when both files are missing; otherwise does nothing. A failure logs its line
// at error level and ends the process with exit status 1.
void genRSA256KeyPair(const std::filesystem::path& installDir);

// The same, with the failure as a value: the line that would be logged.
Status createKeyPairIfMissing(const KeyPairFiles& files);

Result<PKey> loadPrivateKey(const std::filesystem::path& file);
Result<PKey> loadPublicKey(const std::filesystem::path& file);

}  // namespace solbrane
