// Throw-away self-signed certificates for TLS tests, made with the openssl command line tool.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace solbrane::testing {

struct TestCertificate {
  std::filesystem::path certificate;
  std::filesystem::path privateKey;
};

// A CA-capable certificate for `subjectAltName` (e.g. "IP:127.0.0.1") in `folder/<name>.pem`, its
// key in `folder/<name>.key`. Empty paths when the tool failed.
inline TestCertificate makeTestCertificate(const std::filesystem::path& folder,
                                           const std::string& name,
                                           const std::string& subjectAltName) {
  TestCertificate made{folder / (name + ".pem"), folder / (name + ".key")};
  const std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN={} -addext "
      "subjectAltName={} -keyout '{}' -out '{}' >/dev/null 2>&1",
      name, subjectAltName, made.privateKey.string(), made.certificate.string());
  if (std::system(command.c_str()) != 0) return {};  // NOLINT(concurrency-mt-unsafe,cert-env33-c)
  return made;
}

}  // namespace solbrane::testing
