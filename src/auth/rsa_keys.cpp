/*
 * Creates the RSA key pair on disk when neither file is there yet, and reads either half back as a
 * shared OpenSSL key. Creation generates the key in memory, writes the private file, closes it,
 * then writes the public one from the same key. Errors travel up as text in a Result or Status;
 * genRSA256KeyPair alone turns one into a log line and the end of the process. Loading works apart
 * from creation and accepts RSA keys only.
 */
#include "auth/rsa_keys.h"

#include <fcntl.h>
#include <openssl/core_dispatch.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/openssl_error.h"
#include "core/system_error.h"
#include "logging/logger.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// A new file (truncated if present), write-only, bits 0600.
Result<FilePtr> createPrivateFile(const fs::path& path) {
  // The mode given to open counts only for a file it creates, and the umask can narrow it. The
  // fchmod that follows gives a file that already existed the same 0600 before any key material is
  // written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error{fmt::format("open {}: {}", path.string(), errnoText())};
  (void)::fchmod(fd, 0600);
  FILE* file = ::fdopen(fd, "w");
  // From a successful fdopen on, the stream owns the descriptor and fclose closes both. Without a
  // stream the descriptor has to be closed here or it leaks.
  if (file == nullptr) {
    ::close(fd);
    return Error{fmt::format("open {}: {}", path.string(), errnoText())};
  }
  return FilePtr(file, &std::fclose);
}

Result<PKey> loadKey(const fs::path& path, bool isPrivate) {
  FILE* raw = std::fopen(path.c_str(), "r");
  if (raw == nullptr) return Error{fmt::format("open {}: {}", path.string(), errnoText())};
  const FilePtr file(raw, &std::fclose);
  EVP_PKEY* key = isPrivate ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr)
                            : PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    return Error{fmt::format("read key {}: {}", path.string(), openSslError())};
  }
  // The PEM readers accept other key types too: an EC key parses without error and is turned away
  // here. No PKey owns the key yet, so it is freed by hand.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return Error{fmt::format("read key {}: not an RSA key", path.string())};
  }
  return PKey(key, &EVP_PKEY_free);
}

}  // namespace

KeyPairFiles keyPairFiles(const fs::path& installDir) {
  const fs::path folder = installDir / "config" / "sec";
  return {folder / "kestrova_solbrane.key", folder / "kestrova_solbrane.key.pub"};
}

Status createKeyPairIfMissing(const KeyPairFiles& files) {
  std::error_code ec;
  const bool privateExists = fs::exists(files.privateKey, ec);
  if (ec) return success();  // existence unknown: leave whatever is there alone
  const bool publicExists = fs::exists(files.publicKey, ec);
  // One existing file is enough to leave both alone, so a half-present pair is never overwritten.
  if (ec || privateExists || publicExists) return success();

  // Generated before either file is opened, so a failed generation leaves nothing on disk.
  EVP_PKEY* generated = EVP_RSA_gen(2048);
  if (generated == nullptr) return Error{"genRSA256KeyPair - Cannot generate RSA key\n"};
  const PKey key(generated, &EVP_PKEY_free);

  Result<FilePtr> privateFile = createPrivateFile(files.privateKey);
  if (!privateFile.ok()) {
    return Error{fmt::format("genRSA256KeyPair - error when create kestrova_solbrane.key: {} \n",
                             privateFile.error().text)};
  }
  // PKCS #1: the "RSA PRIVATE KEY" block.
  OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR,
                                                            "PEM", "type-specific", nullptr);
  // The flush is part of the test because stdio buffers the text: a full disk may show only when
  // the buffer is written out.
  const bool encoded = encoder != nullptr &&
                       OSSL_ENCODER_to_fp(encoder, privateFile.value().get()) == 1 &&
                       std::fflush(privateFile.value().get()) == 0;
  OSSL_ENCODER_CTX_free(encoder);
  if (!encoded) {
    return Error{
        fmt::format("genRSA256KeyPair - error when encode private pem: {} \n", openSslError())};
  }
  privateFile.value().reset();

  Result<FilePtr> publicFile = createPrivateFile(files.publicKey);
  if (!publicFile.ok()) {
    return Error{
        fmt::format("genRSA256KeyPair - error when create kestrova_solbrane.key.pub: {} \n",
                    publicFile.error().text)};
  }
  if (PEM_write_PUBKEY(publicFile.value().get(), key.get()) != 1 ||
      std::fflush(publicFile.value().get()) != 0) {
    return Error{
        fmt::format("genRSA256KeyPair - error when encode public pem: {} \n", openSslError())};
  }
  return success();
}

void genRSA256KeyPair(const fs::path& installDir) {
  if (Status created = createKeyPairIfMissing(keyPairFiles(installDir)); !created.ok()) {
    // The text goes in as an argument, not as the format, so braces in a path are printed as they
    // are.
    logger().error("{}", created.error().text);
    exitProcess(1);
  }
}

Result<PKey> loadPrivateKey(const fs::path& file) { return loadKey(file, true); }
Result<PKey> loadPublicKey(const fs::path& file) { return loadKey(file, false); }

}  // namespace solbrane
