#include "shell/runtime.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "auth/rsa_keys.h"
#include "install/directory_tree.h"
#include "logging/logger.h"
#include "store/result_writes.h"

namespace solbrane {
namespace {

// The folder tree and the key pair. A tree that cannot be made leaves nothing to work with; the
// system's error is all the operator can be told, and nothing is printed by design.
bool prepareInstallation(const std::filesystem::path& installDir) {
  if (!createDir(installDir).ok()) exitProcess(1);
  genRSA256KeyPair(installDir);
  return true;
}

// A key that failed to load is logged; the token service then refuses every login and token.
PKey loadedKey(const Result<PKey>& key) {
  if (!key.ok()) logger().error("token issuers - {}", key.error().text);
  return key.valueOr(nullptr);
}

// SOLBRANE_TOKEN_CACHE=off verifies every token with RSA: a measuring aid.
bool tokenCacheWanted() {
  const char* cache = std::getenv("SOLBRANE_TOKEN_CACHE");  // NOLINT(concurrency-mt-unsafe)
  return cache == nullptr || std::string_view(cache) != "off";
}

}  // namespace

Runtime::Runtime(ProcessValues values)
    : values_(std::move(values)),
      clock_(systemClock()),
      stores_(values_.installDir / "dbs", clock_),
      resultWriter_(makeResultWriter(stores_, counters_.store, losses_)),
      resultLines_(clock_, counters_, losses_, housekeeping_),
      settings_(stores_, counters_.settings, clock_),
      installationReady_(prepareInstallation(values_.installDir)),
      deliveries_(clients_),
      tokens_(loadedKey(loadPrivateKey(keyPairFiles(values_.installDir).privateKey)),
              loadedKey(loadPublicKey(keyPairFiles(values_.installDir).publicKey)), users_, clock_,
              counters_.tokens, tokenCacheWanted()),
      loginThrottle_(clock_),
      scheduler_(clock_) {}

void Runtime::stop(std::chrono::milliseconds grace) {
  deliveries_.stop(grace);
  // What was answered before the stop reaches the files and the store, or is counted as lost.
  resultLines_.drain();
  resultWriter_.flush();
  housekeeping_.drain();
  // Losses still being counted are told now rather than never.
  losses_.flushDue(LossLines::Clock::now() + std::chrono::seconds(1));
}

}  // namespace solbrane
