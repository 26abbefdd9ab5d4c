#include "outbound/rest_client.h"

#include <system_error>

#include "install/directory_tree.h"
#include "logging/logger.h"
#include "outbound/own_certificate.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLoader = "initRestClient";

void ensureOwnCertificate(const RestClientPlace& place) {
  const OwnCertificateFiles files = ownCertificateFiles(place.installDir);
  std::error_code ec;
  // The error_code overload does not throw. An existing certificate is kept, so peers that already
  // trust it need no new one.
  if (fs::exists(files.certificate, ec)) {
    logger().debug(
        "initRestClient - A certificate file 'solbrane.pem' was found. We are all set if the "
        "private matching key 'solbrane.key' is found as well.");
    return;
  }
  logger().debug(
      "initRestClient - no certificate file 'solbrane.pem' found: creating a self-signed one with "
      "its matching private key.");
  logger().debug("initRestClient - certificate's SAN IPAddresse: {}", place.localIP);
  if (Status created = createOwnCertificate(files, place.localIP); !created.ok()) {
    logger().fatal("{}", created.error().text);
  }
}

}  // namespace

// The pool is shared as const: transfers hand its PEM text to curl without copying it.
std::shared_ptr<OutboundClient> trustingClient(TrustPool pool) {
  return std::make_shared<OutboundClient>(std::make_shared<const TrustPool>(std::move(pool)));
}

std::shared_ptr<OutboundClient> initRestClient(const RestClientPlace& place, ClientSlot& clients) {
  auto client = std::make_shared<OutboundClient>();
  // Published before the slow key generation, so that the slot already holds a client meanwhile.
  clients.replace(client);
  if (place.httpMode != "https://") return client;

  logger().debug("Initializing SSL client");
  logger().debug("initRestClient - checking whether there is a certificate file 'solbrane.pem'");
  // Must precede the folder load: the new certificate is written into that same folder and so gets
  // into the pool.
  ensureOwnCertificate(place);

  const fs::path folder = place.installDir / dirs::kCertificates;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    logger().error("{}", folderMissingLine(kLoader, folder));
    return client;  // the platform's default verification
  }
  logger().debug("{}", checkFolderLine(kLoader, folder));
  FolderLoad load = loadCertificatesFolder(
      folder, {.name = kLoader, .progressLevel = LogLevel::Debug, .stopAtFirstBadFile = false});
  // A folder that cannot be opened or listed leaves the default verification in place.
  if (load.failure != FolderFailure::kNone) return client;
  client = trustingClient(std::move(load.pool));
  clients.replace(client);
  return client;
}

}  // namespace solbrane
