// The relay's own self-signed certificate for HTTPS mode: served by the listener, trusted by the
// outbound client because it lies in the trust folder, sent to the web server at registration.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace solbrane {

struct OwnCertificateFiles {
  std::filesystem::path certificate;  // config/ssl/certificates/solbrane.pem, "CERTIFICATE", 0600
  std::filesystem::path privateKey;   // config/ssl/private/solbrane.key, "RSA PRIVATE KEY", 0600
};

OwnCertificateFiles ownCertificateFiles(const std::filesystem::path& installDir);

// Creates a new RSA 4096 key and a self-signed certificate for `localAddress` and writes both
// files (created or truncated, bits 0600). A failure is the line to log at fatal level, one of:
//   "Failed to generate private key:<e>", "Failed to generate serial number:<e>",
//   "Failed to create certificate:<e>", "Failed to open solbrane.pem (pem encoding) for
//   writing:<e>", "failed to open solbrane.key for writing:<e>"
// and, for a PEM block that cannot be written into an opened file,
//   "Failed to write solbrane.pem:<e>" / "Failed to write solbrane.key:<e>".
// `localAddress` is an IPv4 or IPv6 text; "localhost" (no address found) is given the loopback
// addresses 127.0.0.1 and ::1 and the DNS name "localhost" instead.
Status createOwnCertificate(const OwnCertificateFiles& files, const std::string& localAddress);

// The two halves of createOwnCertificate, apart so that the writing can be exercised without the
// slow key generation.
struct OwnCertificatePem {
  std::string certificate;  // one "CERTIFICATE" block
  std::string privateKey;   // one "RSA PRIVATE KEY" block
};

// Makes the key and the certificate; fails with the lines above up to "Failed to create
// certificate:<e>", or with a write line when a block cannot be encoded. An address text that is
// neither an IP address nor "localhost" is refused before any key is made.
Result<OwnCertificatePem> makeOwnCertificate(const std::string& localAddress);

// Writes both blocks (certificate first), each file created or truncated with bits 0600; fails
// with the open and write lines above.
Status writeOwnCertificate(const OwnCertificateFiles& files, const OwnCertificatePem& pem);

// The fixed parts of the certificate, for tests and for the registration.
namespace own_certificate {
inline constexpr const char* kCommonName = "solbrane";
inline constexpr const char* kMakerDomain = "kestrova.example";
inline constexpr const char* kMakerHostName = "relay.kestrova.example";
inline constexpr const char* kMakerName = "Kestrova";
// The maker's postal address in the subject.
inline constexpr const char* kCountry = "CH";
inline constexpr const char* kProvince = "Vaud";
inline constexpr const char* kLocality = "Lausanne";
inline constexpr const char* kStreetAddress = "Avenue de la Gare 1";
inline constexpr const char* kPostalCode = "1003";
inline constexpr long kValidityHours = 87658;
inline constexpr int kKeyBits = 4096;
}  // namespace own_certificate

}  // namespace solbrane
