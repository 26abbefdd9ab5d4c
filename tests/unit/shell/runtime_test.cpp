#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "auth/rsa_keys.h"
#include "capture_log.h"
#include "http/router.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

ProcessValues installedAt(const std::filesystem::path& dir) {
  ProcessValues values;
  values.installDir = dir;
  return values;
}

std::uint64_t refusedTokens(Runtime& runtime) {
  std::uint64_t total = 0;
  for (const Counter& counter : runtime.counters().tokens.refused) total += read(counter);
  return total;
}

// Two installations in one process share nothing: what one runtime counts, opens or rebuilds
// never shows in the other, so tests (and tools) can build as many as they need.
TEST(Runtime, TwoInstallationsInOneProcessShareNothing) {
  const CaptureLog log;
  TempDir first;
  TempDir second;
  Runtime a(installedAt(first.path()));
  Runtime b(installedAt(second.path()));

  for (const TempDir* dir : {&first, &second}) {
    const KeyPairFiles keys = keyPairFiles(dir->path());
    EXPECT_TRUE(std::filesystem::exists(keys.privateKey)) << dir->path();
    EXPECT_TRUE(std::filesystem::exists(keys.publicKey)) << dir->path();
  }
  EXPECT_EQ(a.stores().folder(), first.path() / "dbs");
  EXPECT_EQ(b.stores().folder(), second.path() / "dbs");

  const RequestContext anonymous(HttpRequest{boost::beast::http::verb::get, "/uptime", 11});
  (void)a.tokens().check(anonymous);
  EXPECT_EQ(refusedTokens(a), 1U);
  EXPECT_EQ(refusedTokens(b), 0U);

  EXPECT_NE(a.clients().current(), b.clients().current());
  a.clients().setRetryPolicy({.retries = 2, .wait = std::chrono::seconds(1)});
  EXPECT_EQ(b.clients().current()->retryPolicy(), RetryPolicy{});

  a.stop(std::chrono::milliseconds(0));
  b.stop(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace solbrane
