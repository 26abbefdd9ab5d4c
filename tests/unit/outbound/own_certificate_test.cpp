#include "outbound/own_certificate.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "core/file_io.h"

namespace solbrane {
namespace {

namespace fs = std::filesystem;
namespace oc = own_certificate;

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Certificate = std::unique_ptr<X509, FreeWith<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;

constexpr const char* kIPv4 = "192.0.2.10";
constexpr const char* kIPv6 = "2001:db8::7";

Certificate parseCertificate(const std::string& pem) {
  const std::unique_ptr<BIO, FreeWith<BIO_free_all>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key parsePrivateKey(const std::string& pem) {
  const std::unique_ptr<BIO, FreeWith<BIO_free_all>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string utf8(const ASN1_STRING* text) {
  unsigned char* data = nullptr;
  const int size = ASN1_STRING_to_UTF8(&data, text);
  if (size < 0) return "<not text>";
  std::string result(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  OPENSSL_free(data);
  return result;
}

// "<short name>=<value>" for each entry, in order.
std::vector<std::string> nameEntries(const X509_NAME* name) {
  std::vector<std::string> entries;
  const int count = X509_NAME_entry_count(name);
  entries.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const char* field = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    entries.push_back(std::string(field) + "=" + utf8(X509_NAME_ENTRY_get_data(entry)));
  }
  return entries;
}

// "DNS:<name>" and "IP:<address>", in order.
std::vector<std::string> altNames(const X509* certificate) {
  std::vector<std::string> result;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return result;
  const int count = sk_GENERAL_NAME_num(names);
  result.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      result.push_back("DNS:" + utf8(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      const int length = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text,
                  sizeof text);
      result.push_back(std::string("IP:") + text);
    } else {
      result.emplace_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return result;
}

bool extensionIsCritical(const X509* certificate, int nid) {
  const int at = X509_get_ext_by_NID(certificate, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(certificate, at)) == 1;
}

// Verifies `certificate` with itself as the only trust anchor, strictly, for `purpose` and the
// host or IP the peer was reached at; the failure text, empty when it verifies.
std::string verifyAsOwnAnchor(X509* certificate, int purpose, const std::string& host,
                              const std::string& ip) {
  const std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>> store(X509_STORE_new());
  const std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX_free>> context(
      X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_add_cert(store.get(), certificate) != 1 ||
      X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1) {
    return "set-up failed";
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM_set_purpose(param, purpose);
  if (!host.empty()) X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
  if (X509_verify_cert(context.get()) == 1) return "";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

// A 4096-bit key takes seconds: the suite writes one certificate through createOwnCertificate
// and makes at most one more per other address, each shared by every test.
class OwnCertificate : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    made_ = new std::map<std::string, OwnCertificatePem>();
    files_ = ownCertificateFiles(root_->path());
    fs::create_directories(files_.certificate.parent_path());
    fs::create_directories(files_.privateKey.parent_path());
    madeFrom_ = std::time(nullptr);
    const Status created = createOwnCertificate(files_, kIPv4);
    madeUntil_ = std::time(nullptr);
    ASSERT_TRUE(created.ok()) << created.error().text;
    (*made_)[kIPv4] = {readWholeFile(files_.certificate).value(),
                       readWholeFile(files_.privateKey).value()};
  }
  static void TearDownTestSuite() {
    delete made_;
    delete root_;
  }

  static const OwnCertificatePem& pemFor(const std::string& address) {
    auto found = made_->find(address);
    if (found == made_->end()) {
      Result<OwnCertificatePem> made = makeOwnCertificate(address);
      EXPECT_TRUE(made.ok()) << made.error().text;
      found = made_->emplace(address, made.ok() ? made.value() : OwnCertificatePem{}).first;
    }
    return found->second;
  }
  static Certificate certificateFor(const std::string& address) {
    return parseCertificate(pemFor(address).certificate);
  }

  static TempDir* root_;
  static OwnCertificateFiles files_;
  static std::map<std::string, OwnCertificatePem>* made_;
  static std::time_t madeFrom_;
  static std::time_t madeUntil_;
};
TempDir* OwnCertificate::root_ = nullptr;
OwnCertificateFiles OwnCertificate::files_;
std::map<std::string, OwnCertificatePem>* OwnCertificate::made_ = nullptr;
std::time_t OwnCertificate::madeFrom_ = 0;
std::time_t OwnCertificate::madeUntil_ = 0;

TEST_F(OwnCertificate, FilesArePrivateAndHoldOneBlockEach) {
  EXPECT_EQ(files_.certificate, root_->path() / "config/ssl/certificates/solbrane.pem");
  EXPECT_EQ(files_.privateKey, root_->path() / "config/ssl/private/solbrane.key");
  const std::pair<fs::path, std::string> expected[] = {
      {files_.certificate, "CERTIFICATE"},
      {files_.privateKey, "RSA PRIVATE KEY"},
  };
  for (const auto& [file, type] : expected) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    const std::string text = readWholeFile(file).value();
    EXPECT_TRUE(text.starts_with("-----BEGIN " + type + "-----\n")) << text;
    EXPECT_TRUE(text.ends_with("-----END " + type + "-----\n")) << text;
    EXPECT_EQ(text.find("-----BEGIN", 1), std::string::npos) << text;
  }
}

TEST_F(OwnCertificate, KeyIsRsa4096AndBelongsToTheCertificate) {
  const Key key = parsePrivateKey(readWholeFile(files_.privateKey).value());
  const Certificate certificate = parseCertificate(readWholeFile(files_.certificate).value());
  ASSERT_TRUE(key && certificate);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), oc::kKeyBits);
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
}

TEST_F(OwnCertificate, SubjectIsTheMakerAndTheIssuerTheSame) {
  const Certificate certificate = certificateFor(kIPv4);
  ASSERT_TRUE(certificate);
  const std::vector<std::string> expected = {
      "C=CH",    "O=kestrova.example",         "O=Kestrova",      "L=Lausanne",
      "ST=Vaud", "street=Avenue de la Gare 1", "postalCode=1003", "CN=solbrane"};
  EXPECT_EQ(nameEntries(X509_get_subject_name(certificate.get())), expected);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                          X509_get_issuer_name(certificate.get())),
            0);
}

TEST_F(OwnCertificate, IsSignedByItsOwnKeyWithSha256) {
  const Certificate certificate = certificateFor(kIPv4);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())), 1);
  EXPECT_NE(X509_get_extension_flags(certificate.get()) & EXFLAG_SS, 0u);
}

TEST_F(OwnCertificate, ValidityStartsNowAndLasts87658Hours) {
  const Certificate certificate = certificateFor(kIPv4);
  ASSERT_TRUE(certificate);
  const ASN1_TIME* notBefore = X509_get0_notBefore(certificate.get());
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
  EXPECT_GE(ASN1_TIME_cmp_time_t(notBefore, madeFrom_), 0);
  EXPECT_LE(ASN1_TIME_cmp_time_t(notBefore, madeUntil_), 0);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, notBefore, notAfter), 1);
  EXPECT_EQ(static_cast<long>(days) * 86400 + seconds, oc::kValidityHours * 3600);
}

TEST_F(OwnCertificate, SerialIsNonNegativeWithin128BitsAndFreshEachTime) {
  const Certificate first = certificateFor(kIPv4);
  const Certificate second = certificateFor(kIPv6);
  ASSERT_TRUE(first && second);
  const std::unique_ptr<BIGNUM, FreeWith<BN_free>> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(first.get()), nullptr));
  ASSERT_TRUE(serial);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 128);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(first.get()), X509_get0_serialNumber(second.get())),
      0);
}

TEST_F(OwnCertificate, ExtensionsMakeItAnAnchorForClientsAndServers) {
  const Certificate certificate = certificateFor(kIPv4);
  ASSERT_TRUE(certificate);
  X509* cert = certificate.get();

  EXPECT_EQ(X509_get_key_usage(cert),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN |
                                  KU_CRL_SIGN));
  EXPECT_TRUE(extensionIsCritical(cert, NID_key_usage));

  auto* usages =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(usages, nullptr);
  std::vector<int> purposes;
  purposes.reserve(static_cast<size_t>(sk_ASN1_OBJECT_num(usages)));
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    purposes.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i)));
  }
  sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
  EXPECT_EQ(purposes, (std::vector<int>{NID_client_auth, NID_server_auth}));

  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_NE(constraints->ca, 0);
  EXPECT_EQ(constraints->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(constraints);
  EXPECT_TRUE(extensionIsCritical(cert, NID_basic_constraints));

  EXPECT_EQ(verifyAsOwnAnchor(cert, X509_PURPOSE_SSL_CLIENT, "", ""), "");
}

TEST_F(OwnCertificate, AltNamesFollowTheLocalAddress) {
  const std::string maker = std::string("DNS:") + oc::kMakerHostName;
  const struct {
    std::string address;
    std::vector<std::string> names;
    std::vector<std::string> reachedAt;  // the IP texts a client connects to
  } cases[] = {
      {kIPv4, {maker, "DNS:solbrane", "IP:192.0.2.10"}, {"192.0.2.10"}},
      {kIPv6, {maker, "DNS:solbrane", "IP:2001:db8::7"}, {"2001:db8::7"}},
      {"localhost",
       {maker, "DNS:solbrane", "DNS:localhost", "IP:127.0.0.1", "IP:::1"},
       {"127.0.0.1", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Certificate certificate = certificateFor(c.address);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(altNames(certificate.get()), c.names);
    for (const auto& ip : c.reachedAt) {
      EXPECT_EQ(verifyAsOwnAnchor(certificate.get(), X509_PURPOSE_SSL_SERVER, "", ip), "") << ip;
    }
    EXPECT_EQ(verifyAsOwnAnchor(certificate.get(), X509_PURPOSE_SSL_SERVER, oc::kMakerHostName, ""),
              "");
    EXPECT_NE(verifyAsOwnAnchor(certificate.get(), X509_PURPOSE_SSL_SERVER, "", "192.0.2.99"), "");
  }
}

TEST(OwnCertificateAddress, TextThatIsNotAnAddressIsRefused) {
  const TempDir root;
  const OwnCertificateFiles files = ownCertificateFiles(root.path());
  fs::create_directories(files.certificate.parent_path());
  fs::create_directories(files.privateKey.parent_path());
  for (const char* address : {"", "relay.kestrova.example", "192.0.2.300", "192.0.2.1/24",
                              " 192.0.2.1", "fe80::1%eth0"}) {
    const Status created = createOwnCertificate(files, address);
    ASSERT_FALSE(created.ok()) << address;
    EXPECT_TRUE(created.error().text.starts_with("Failed to create certificate:"))
        << created.error().text;
    EXPECT_FALSE(fs::exists(files.certificate)) << address;
  }
}

// Writing needs no key of its own: any texts stand in for the blocks.
const OwnCertificatePem kBlocks = {"-----BEGIN CERTIFICATE-----\ncert\n-----END CERTIFICATE-----\n",
                                   "-----BEGIN RSA PRIVATE KEY-----\nkey\n"
                                   "-----END RSA PRIVATE KEY-----\n"};

TEST(OwnCertificateWrite, MissingFolderFailsToOpen) {
  const struct {
    bool certificateFolder;
    bool keyFolder;
    std::string expected;
  } cases[] = {
      {false, true, "Failed to open solbrane.pem (pem encoding) for writing:"},
      {true, false, "failed to open solbrane.key for writing:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const TempDir root;
    const OwnCertificateFiles files = ownCertificateFiles(root.path());
    if (c.certificateFolder) fs::create_directories(files.certificate.parent_path());
    if (c.keyFolder) fs::create_directories(files.privateKey.parent_path());
    const Status written = writeOwnCertificate(files, kBlocks);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().text.starts_with(c.expected)) << written.error().text;
    EXPECT_GT(written.error().text.size(), c.expected.size()) << "no reason given";
  }
}

TEST(OwnCertificateWrite, ReplacesFilesThatExistAndMakesThemPrivate) {
  const TempDir root;
  const OwnCertificateFiles files = ownCertificateFiles(root.path());
  for (const auto& file : {files.certificate, files.privateKey}) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(writeFileAtomically(file, std::string(4096, 'x'), 0644).ok());
  }
  ASSERT_TRUE(writeOwnCertificate(files, kBlocks).ok());
  EXPECT_EQ(readWholeFile(files.certificate).value(), kBlocks.certificate);
  EXPECT_EQ(readWholeFile(files.privateKey).value(), kBlocks.privateKey);
  for (const auto& file : {files.certificate, files.privateKey}) {
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
}

// A file size limit makes the write itself fail; it is set in a child process only.
TEST(OwnCertificateWriteDeathTest, FailedWriteIsReportedForItsFile) {
  const struct {
    rlim_t sizeLimit;
    const char* expected;
  } cases[] = {
      {0, "Failed to write solbrane\\.pem:"},
      {kBlocks.certificate.size() + 1, "Failed to write solbrane\\.key:"},
  };
  for (const auto& c : cases) {
    const TempDir root;
    const OwnCertificateFiles files = ownCertificateFiles(root.path());
    fs::create_directories(files.certificate.parent_path());
    fs::create_directories(files.privateKey.parent_path());
    EXPECT_EXIT(
        {
          ::signal(SIGXFSZ, SIG_IGN);
          rlimit unlimited{};
          ::getrlimit(RLIMIT_FSIZE, &unlimited);
          rlimit limited = unlimited;
          limited.rlim_cur = c.sizeLimit;
          ::setrlimit(RLIMIT_FSIZE, &limited);
          const Status written = writeOwnCertificate(files, kBlocks);
          // The captured standard error is a file too.
          ::setrlimit(RLIMIT_FSIZE, &unlimited);
          std::fputs(written.ok() ? "written" : written.error().text.c_str(), stderr);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), c.expected);
  }
}

}  // namespace
}  // namespace solbrane
