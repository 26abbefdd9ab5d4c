/*
 * Calls the two certificate reload handlers directly, over a temporary certificates folder and a
 * ClientSlot that starts with a known client. Whether a reload took effect is read from the slot:
 * current() either is still previous_ or is another object. The plain handler serves a viewer too
 * and swaps the client even when the folder is missing or holds a file without certificates. The
 * administrator handler refuses other groups and leaves the slot alone when it fails.
 */
#include "api/reload_routes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "auth/jwt.h"
#include "auth/token_service.h"
#include "capture_log.h"
#include "core/file_io.h"
#include "install/directory_tree.h"
#include "outbound/client.h"
#include "outbound/test_certificates.h"
#include "signed_in.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

namespace fs = std::filesystem;

// The group goes in both as the signed-in group and as the "group" claim. No router or token check
// takes part, so the answer is the handler's own.
HttpResponse callAs(const Handler& handler, const std::string& group) {
  RequestContext context{HttpRequest{}};
  signIn(context, "someone", group, {{"group", group}});
  return handler(context);
}

class ReloadRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / dirs::kCertificates;
    fs::create_directories(folder_);
    // Made in the parent directory, with only the certificate copied into the folder: a file there
    // that holds no certificate makes the administrator route fail.
    const auto made = testing::makeTestCertificate(dir_.path(), "own", "IP:127.0.0.1");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // certificate.
    ASSERT_FALSE(made.certificate.empty());
    fs::copy_file(made.certificate, folder_ / "solbrane.pem");
    previous_ = std::make_shared<OutboundClient>();
    clients_.replace(previous_);
  }

  TempDir dir_;
  fs::path folder_;
  ClientSlot clients_;
  // Keeps the first client alive after it is replaced. Were it freed, a new client could get the
  // same address and the pointer comparisons would prove nothing.
  std::shared_ptr<OutboundClient> previous_;
  const CaptureLog log_;
};

TEST_F(ReloadRoutes, AGoodFolderReplacesTheClientOnBothRoutes) {
  const HttpResponse reload = callAs(reloadCertificatesHandler(dir_.path(), clients_), "viewer");
  EXPECT_EQ(reload.result_int(), 200);
  EXPECT_EQ(reload.body(), "success");
  ASSERT_NE(clients_.current(), previous_);
  ASSERT_NE(clients_.current()->trust(), nullptr);
  EXPECT_GE(clients_.current()->trust()->count, 1U);

  // Holds the second client alive for the same reason, so that a different pointer below means a
  // second swap.
  const auto before = clients_.current();
  const HttpResponse api =
      callAs(apiReloadCertificatesFolderHandler(dir_.path(), clients_), "admin");
  EXPECT_EQ(api.result_int(), 200);
  EXPECT_EQ(api.body(), R"({"code":200,"message":"Success reloading certificates folder"})");
  EXPECT_EQ(api[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_NE(clients_.current(), before);
}

TEST_F(ReloadRoutes, AFileWithoutCertificatesFailsOnlyTheAdministratorRoute) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // handler reads the folder.
  std::ofstream(folder_ / "readme.txt") << "hello\n";

  const HttpResponse api =
      callAs(apiReloadCertificatesFolderHandler(dir_.path(), clients_), "admin");
  EXPECT_EQ(api.result_int(), 500);
  EXPECT_EQ(api.body(), R"({"code":500,"message":"Issue reading certificates folder"})");
  EXPECT_EQ(clients_.current(), previous_);

  // Runs after the failed administrator call, because this one swaps the client and would spoil
  // the check that the slot still holds previous_.
  const HttpResponse reload = callAs(reloadCertificatesHandler(dir_.path(), clients_), "admin");
  EXPECT_EQ(reload.body(), "success");
  EXPECT_NE(clients_.current(), previous_);
}

// The folder is the good one from SetUp, so the 401 can only come from the group.
TEST_F(ReloadRoutes, OnlyAdministratorsMayUseTheAdministratorRoute) {
  const HttpResponse api =
      callAs(apiReloadCertificatesFolderHandler(dir_.path(), clients_), "viewer");
  EXPECT_EQ(api.result_int(), 401);
  EXPECT_EQ(api.body(),
            R"({"code":401,"message":"You don't have the rights to perform this action"})");
  EXPECT_EQ(clients_.current(), previous_);
  EXPECT_TRUE(log_.contains(
      R"(apiReloadCertificatesFolder - [someone][viewer] You don't have the rights)"));
}

TEST_F(ReloadRoutes, AMissingFolder) {
  fs::remove_all(folder_);

  const HttpResponse api =
      callAs(apiReloadCertificatesFolderHandler(dir_.path(), clients_), "admin");
  EXPECT_EQ(api.result_int(), 500);
  EXPECT_EQ(api.body(), R"({"code":500,"message":"Issue reading certificates folder"})");
  EXPECT_EQ(clients_.current(), previous_);

  // The reload still swaps in a client, one that trusts the platform's roots only.
  const HttpResponse reload = callAs(reloadCertificatesHandler(dir_.path(), clients_), "viewer");
  EXPECT_EQ(reload.result_int(), 200);
  // The missing folder is reported in the text alone; the status stays 200.
  EXPECT_EQ(reload.body(), "The certificates folder " + folder_.string() + " is missing");
  EXPECT_NE(clients_.current(), previous_);
  EXPECT_EQ(clients_.current()->trust(), nullptr);
}

}  // namespace
}  // namespace solbrane
