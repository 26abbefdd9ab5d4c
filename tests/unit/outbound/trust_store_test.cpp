#include "outbound/trust_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "capture_log.h"
#include "core/file_io.h"
#include "core/text.h"
#include "outbound/test_certificates.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

class TrustFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "certificates";
    fs::create_directory(folder_);
    const auto made = testing::makeTestCertificate(dir_.path(), "peer", "IP:127.0.0.1");
    ASSERT_FALSE(made.certificate.empty());
    certificatePem_ = readWholeFile(made.certificate).value();
    systemCount_ = systemRoots().count;
  }

  TempDir dir_;
  fs::path folder_;
  std::string certificatePem_;
  std::size_t systemCount_ = 0;
};

TEST_F(TrustFolder, AddsEveryCertificateBlockAndSkipsTheRest) {
  TrustPool pool;
  const std::string mixed = "garbage before\n" + certificatePem_ +
                            "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                            certificatePem_;
  EXPECT_EQ(appendCertificates(pool, mixed), 2U);
  EXPECT_EQ(pool.count, 2U);
  EXPECT_EQ(appendCertificates(pool, "no certificate here"), 0U);
  EXPECT_EQ(pool.count, 2U);
}

TEST_F(TrustFolder, StartUpAndReloadGoOnPastAFileWithoutCertificates) {
  writeText(folder_ / "solbrane.pem", certificatePem_);
  writeText(folder_ / "readme.txt", "put the web server's certificate here\n");
  fs::create_directory(folder_ / "old");

  const CaptureLog log;
  const FolderLoad load = loadCertificatesFolder(
      folder_,
      {.name = "initRestClient", .progressLevel = LogLevel::Debug, .stopAtFirstBadFile = false});
  EXPECT_EQ(load.failure, FolderFailure::kNone);
  EXPECT_EQ(load.pool.count, systemCount_ + 1);
  // Name order: old, readme.txt, solbrane.pem.
  const std::string base = folder_.string() + "/";
  EXPECT_TRUE(log.logged("debug", "initRestClient - 0 adding certificate " + base + "old"));
  EXPECT_TRUE(
      log.logged("error", "initRestClient - Failed to append \"" + base + "old\" to RootCAs: "));
  EXPECT_TRUE(log.logged("debug", "initRestClient - 1 adding certificate " + base + "readme.txt"));
  EXPECT_TRUE(log.logged("error", "initRestClient - No certs appended, using system certs only"));
  EXPECT_TRUE(
      log.logged("debug", "initRestClient - 2 adding certificate " + base + "solbrane.pem"));
}

TEST_F(TrustFolder, TheAdministratorRouteStopsAtTheFirstBadFile) {
  writeText(folder_ / "a.pem", certificatePem_);
  writeText(folder_ / "b.txt", "not a certificate");
  writeText(folder_ / "c.pem", certificatePem_);
  const CaptureLog log;
  const FolderLoad load = loadCertificatesFolder(folder_, {.name = "apiReloadCertificatesFolder",
                                                           .progressLevel = LogLevel::Info,
                                                           .stopAtFirstBadFile = true});
  EXPECT_EQ(load.failure, FolderFailure::kBadFile);
  EXPECT_TRUE(log.logged("info", "apiReloadCertificatesFolder - 1 adding certificate"));
  EXPECT_FALSE(log.contains("2 adding certificate"));
}

TEST_F(TrustFolder, AFolderThatCannotBeOpenedIsReported) {
  const CaptureLog log;
  const FolderLoad load = loadCertificatesFolder(
      dir_.path() / "absent",
      {.name = "reloadCertificates", .progressLevel = LogLevel::Info, .stopAtFirstBadFile = false});
  EXPECT_EQ(load.failure, FolderFailure::kOpen);
  EXPECT_TRUE(log.logged("error", "reloadCertificates - issue opening certificates folder " +
                                      (dir_.path() / "absent").string() + " with error open "));
}

TEST(TrustFolderLines, NameTheLoaderAndTheFolder) {
  EXPECT_EQ(folderMissingLine("reloadCertificates", "/opt/s/config/ssl/certificates"),
            "reloadCertificates - The certificates folder /opt/s/config/ssl/certificates is "
            "missing. It should exist and contain at least the solbrane certificate file "
            "solbrane.pem");
  EXPECT_EQ(checkFolderLine("initRestClient", "/f"),
            "initRestClient - check certificates folder /f and adding any certificates it may "
            "contain");
}

}  // namespace
}  // namespace solbrane
