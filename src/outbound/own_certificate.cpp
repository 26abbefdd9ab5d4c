/*
 * Makes an RSA key and a self-signed certificate in memory with OpenSSL, then writes them as two
 * PEM files. makeOwnCertificate() runs the steps in order: alternative names, key, serial number,
 * signed certificate, PEM texts. writeOwnCertificate() puts the texts on disk, and
 * createOwnCertificate() joins the two, so no file is opened until both texts exist. Each failing
 * step returns an Error whose prefix names the step, with the OpenSSL or errno text behind it.
 */
#include "outbound/own_certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/openssl_error.h"
#include "core/system_error.h"
#include "install/directory_tree.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so that every early return below
// releases its objects. unique_ptr does not call it for a null pointer.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using CertificatePtr = Owned<X509, X509_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using IntegerPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using BioPtr = Owned<BIO, BIO_free_all>;

// The subject alternative names: DNS texts, and IP addresses as their raw 4 or 16 bytes.
struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

std::optional<std::string> ipBytes(const std::string& text) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes), 4);
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes), 16);
  }
  return std::nullopt;
}

// The maker's host name and the common name are in every certificate; only the rest depends on the
// address. Host names other than "localhost" are refused, since nothing is resolved here.
Result<AltNames> altNamesFor(const std::string& localAddress) {
  AltNames names{{own_certificate::kMakerHostName, own_certificate::kCommonName}, {}};
  if (localAddress == "localhost") {
    // No address was found: whoever connects does so over a loopback address.
    names.dns.emplace_back("localhost");
    // Both literals parse, so the dereferences never meet an empty optional.
    names.ips = {*ipBytes("127.0.0.1"), *ipBytes("::1")};
    return names;
  }
  std::optional<std::string> ip = ipBytes(localAddress);
  if (!ip) return Error{fmt::format("\"{}\" is neither an IP address nor localhost", localAddress)};
  names.ips.push_back(std::move(*ip));
  return names;
}

// Uniform in 0 .. 2^128-1.
Result<IntegerPtr> randomSerial() {
  const BignumPtr range(BN_new());
  const BignumPtr serial(BN_new());
  // A new BIGNUM is zero, so setting bit 128 makes it 2^128, the exclusive upper bound that
  // BN_rand_range expects.
  if (!range || !serial || BN_set_bit(range.get(), 128) != 1 ||
      BN_rand_range(serial.get(), range.get()) != 1) {
    return Error{openSslError()};
  }
  // With a null second argument a new ASN1_INTEGER is allocated, which the caller then owns.
  IntegerPtr value(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  if (!value) return Error{openSslError()};
  return value;
}

// Fills the subject and copies it to the issuer; the two must be equal for a self-signed
// certificate. On false the reason is in OpenSSL's error queue.
bool setName(X509* certificate) {
  namespace oc = own_certificate;
  const std::pair<const char*, const char*> entries[] = {{"C", oc::kCountry},
                                                         {"O", oc::kMakerDomain},
                                                         {"O", oc::kMakerName},
                                                         {"L", oc::kLocality},
                                                         {"ST", oc::kProvince},
                                                         {"street", oc::kStreetAddress},
                                                         {"postalCode", oc::kPostalCode},
                                                         {"CN", oc::kCommonName}};
  // This pointer belongs to the certificate: entries added through it change the subject in place,
  // and it must not be freed.
  X509_NAME* name = X509_get_subject_name(certificate);
  for (const auto& [field, value] : entries) {
    // Each entry its own RDN, so that the two organisations keep their order.
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0) != 1) {
      return false;
    }
  }
  return X509_set_issuer_name(certificate, name) == 1;
}

bool setValidity(X509* certificate) {
  const std::time_t now = std::chrono::system_clock::to_time_t(systemClock().now());
  // 87658 hours are 3652 days and 10 hours, about ten years. The cast comes before the
  // multiplication by 3600, so that the product is computed in time_t.
  const std::time_t until = now + static_cast<std::time_t>(own_certificate::kValidityHours) * 3600;
  return ASN1_TIME_set(X509_getm_notBefore(certificate), now) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(certificate), until) != nullptr;
}

// Builds an extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag, and appends it.
bool addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores a copy, so ours is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

// Appends a DNS name (IA5String) or an IP address (raw octets) to `list`.
bool pushAltName(GENERAL_NAMES* list, int type, const std::string& bytes) {
  ASN1_STRING* value =
      ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (value == nullptr || name == nullptr ||
      ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Neither object owns the other yet, so both are freed here; the free functions accept null.
    ASN1_STRING_free(value);
    GENERAL_NAME_free(name);
    return false;
  }
  // From here on `name` owns `value`: freeing the name frees both, and a separate free of the
  // value would be a double free. A successful push hands the name on to the list in turn.
  GENERAL_NAME_set0_value(name, type, value);
  if (sk_GENERAL_NAME_push(list, name) == 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

// Builds the list from typed entries instead of a configuration string, because the addresses are
// already raw bytes.
bool addAltNames(X509* certificate, const AltNames& names) {
  const Owned<GENERAL_NAMES, GENERAL_NAMES_free> list(GENERAL_NAMES_new());
  if (!list) return false;
  for (const auto& dns : names.dns) {
    if (!pushAltName(list.get(), GEN_DNS, dns)) return false;
  }
  for (const auto& ip : names.ips) {
    if (!pushAltName(list.get(), GEN_IPADD, ip)) return false;
  }
  // The add1 call encodes the list into the certificate and leaves the list ours, to be freed on
  // return. The 0 marks the extension as not critical.
  return X509_add1_ext_i2d(certificate, NID_subject_alt_name, list.get(), 0, X509V3_ADD_APPEND) ==
         1;
}

// `key` and `serial` stay the caller's. The order matters: the public key must be set before the
// subject key identifier, which is a hash of it, and signing comes last because the signature
// covers all the other fields.
Result<CertificatePtr> buildCertificate(EVP_PKEY* key, ASN1_INTEGER* serial,
                                        const AltNames& names) {
  CertificatePtr certificate(X509_new());
  if (!certificate) return Error{openSslError()};
  X509* cert = certificate.get();
  if (X509_set_version(cert, X509_VERSION_3) != 1 || X509_set_serialNumber(cert, serial) != 1 ||
      !setName(cert) || !setValidity(cert) || X509_set_pubkey(cert, key) != 1) {
    return Error{openSslError()};
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Subject and issuer are the same certificate, as it signs itself.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  // A trust anchor of its own: clients that trust it verify it as a CA certificate.
  if (!addExtension(cert, &context, NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign") ||
      !addExtension(cert, &context, NID_ext_key_usage, "clientAuth,serverAuth") ||
      !addExtension(cert, &context, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert, &context, NID_subject_key_identifier, "hash") ||
      !addAltNames(cert, names)) {
    return Error{openSslError()};
  }
  // Returns the signature's size, so 0 is the failure, not a value other than 1.
  if (X509_sign(cert, key, EVP_sha256()) == 0) return Error{openSslError()};
  return certificate;
}

// The text written into a memory BIO by `encode`; none when it fails.
template <typename Encode>
std::optional<std::string> pemText(Encode encode) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !encode(bio.get())) return std::nullopt;
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which goes away with `bio`; the text is therefore
  // copied out before returning.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

// Created or truncated, write-only, exactly 0600 whatever the umask or the bits of a file
// already there. The failure is the errno text.
Result<int> openPrivateFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error{fmt::format("open {}: {}", path.string(), errnoText())};
  // The mode given to open() counts only for a new file and is reduced by the umask, so the bits
  // are set again on the open descriptor, before any content is written.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return Error{fmt::format("chmod {}: {}", path.string(), errnoText(error))};
  }
  return fd;
}

// Writes all of `text` and closes `fd` in every case.
Status writeAndClose(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    // Interrupted by a signal before anything was written: the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as EIO instead of looping forever.
      const int error = written < 0 ? errno : EIO;
      ::close(fd);
      return Error{errnoText(error)};
    }
    // write() may take only part of the text; the loop goes on with the remainder.
    text.remove_prefix(static_cast<size_t>(written));
  }
  // A delayed write error shows up here.
  if (::close(fd) != 0) return Error{errnoText()};
  return success();
}

// Puts the caller's prefix before the reason. A failed fchmod counts as an open failure, as it
// comes from openPrivateFile().
Status writeBlock(const fs::path& path, std::string_view block, std::string_view openFailure,
                  std::string_view writeFailure) {
  const Result<int> fd = openPrivateFile(path);
  if (!fd.ok()) return Error{fmt::format("{}{}", openFailure, fd.error().text)};
  if (Status written = writeAndClose(fd.value(), block); !written.ok()) {
    return Error{fmt::format("{}{}", writeFailure, written.error().text)};
  }
  return success();
}

// Used both when a block cannot be encoded in memory and when it cannot be written to its file, so
// the prefix alone does not tell which happened.
constexpr std::string_view kWriteCertificateFailure = "Failed to write solbrane.pem:";
constexpr std::string_view kWriteKeyFailure = "Failed to write solbrane.key:";

}  // namespace

// Only composes the paths. Both folders must exist before writing, since opening a file does not
// create them.
OwnCertificateFiles ownCertificateFiles(const fs::path& installDir) {
  return {installDir / dirs::kCertificates / "solbrane.pem",
          installDir / dirs::kPrivate / "solbrane.key"};
}

Result<OwnCertificatePem> makeOwnCertificate(const std::string& localAddress) {
  // Whatever an earlier failure on this thread left queued is not ours to report.
  ERR_clear_error();
  // Checked first: a bad address needs no key.
  Result<AltNames> names = altNamesFor(localAddress);
  if (!names.ok()) return Error{"Failed to create certificate:" + names.error().text};

  const KeyPtr key(EVP_RSA_gen(own_certificate::kKeyBits));
  if (!key) return Error{"Failed to generate private key:" + openSslError()};

  const Result<IntegerPtr> serial = randomSerial();
  if (!serial.ok()) return Error{"Failed to generate serial number:" + serial.error().text};

  const Result<CertificatePtr> certificate =
      buildCertificate(key.get(), serial.value().get(), names.value());
  if (!certificate.ok()) return Error{"Failed to create certificate:" + certificate.error().text};

  std::optional<std::string> certificatePem =
      pemText([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.value().get()) == 1; });
  if (!certificatePem) return Error{std::string(kWriteCertificateFailure) + openSslError()};

  // PKCS #1: the "RSA PRIVATE KEY" block.
  std::optional<std::string> keyPem = pemText([&](BIO* bio) {
    // "type-specific" selects the RSA key's own structure; asking for "PrivateKeyInfo" would give
    // a PKCS #8 block with another PEM label.
    OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(
        key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
    const bool encoded = encoder != nullptr && OSSL_ENCODER_to_bio(encoder, bio) == 1;
    OSSL_ENCODER_CTX_free(encoder);
    return encoded;
  });
  if (!keyPem) return Error{std::string(kWriteKeyFailure) + openSslError()};

  return OwnCertificatePem{std::move(*certificatePem), std::move(*keyPem)};
}

// When the certificate cannot be written, the key file is not touched.
Status writeOwnCertificate(const OwnCertificateFiles& files, const OwnCertificatePem& pem) {
  if (Status written = writeBlock(
          files.certificate, pem.certificate,
          "Failed to open solbrane.pem (pem encoding) for writing:", kWriteCertificateFailure);
      !written.ok()) {
    return written;
  }
  return writeBlock(files.privateKey, pem.privateKey,
                    "failed to open solbrane.key for writing:", kWriteKeyFailure);
}

Status createOwnCertificate(const OwnCertificateFiles& files, const std::string& localAddress) {
  Result<OwnCertificatePem> pem = makeOwnCertificate(localAddress);
  if (!pem.ok()) return pem.error();
  return writeOwnCertificate(files, pem.value());
}

}  // namespace solbrane
