/*
 * Rebuilds the outbound client from the certificates folder and swaps it into the shared
 * ClientSlot. The two routes load the folder alike but differ on failure: the first puts a default
 * client in the slot, while the administrators' one returns before the swap and leaves the current
 * client in use. The folder path is worked out once, when the handler is made, and the slot is
 * held by reference, so it must outlive the router.
 */
#include "api/reload_routes.h"

#include "api/admin_refusal.h"

#include <system_error>

#include <fmt/format.h>

#include "http/answers.h"
#include "install/directory_tree.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/rest_client.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

bool folderExists(const fs::path& folder) {
  // The error_code overload does not throw on a filesystem error; the folder then counts as
  // missing.
  std::error_code ec;
  return fs::exists(folder, ec);
}

FolderLoader routeLoader(std::string_view name, bool stopAtFirstBadFile) {
  return {.name = name, .progressLevel = LogLevel::Info, .stopAtFirstBadFile = stopAtFirstBadFile};
}

}  // namespace

Handler reloadCertificatesHandler(const fs::path& installDir, ClientSlot& clients) {
  return [folder = installDir / dirs::kCertificates, &clients](RequestContext&) {
    constexpr std::string_view kName = "reloadCertificates";
    const TimeTrack timing("==> reloadCertificates");
    std::shared_ptr<OutboundClient> client;
    std::string text = "success";
    if (!folderExists(folder)) {
      logger().error("{}", folderMissingLine(kName, folder));
      text = fmt::format("The certificates folder {} is missing", folder.string());
      client = std::make_shared<OutboundClient>();
    } else {
      logger().info("{}", checkFolderLine(kName, folder));
      FolderLoad load = loadCertificatesFolder(folder, routeLoader(kName, false));
      // The answer text does not depend on this load: it stays "success" whichever of the two
      // clients is made.
      client = load.failure == FolderFailure::kNone ? trustingClient(std::move(load.pool))
                                                    : std::make_shared<OutboundClient>();
    }
    clients.replace(std::move(client));
    return textAnswer(HttpStatus::ok, std::move(text));
  };
}

Handler apiReloadCertificatesFolderHandler(const fs::path& installDir, ClientSlot& clients) {
  return [folder = installDir / dirs::kCertificates, &clients](RequestContext& context) {
    constexpr std::string_view kName = "apiReloadCertificatesFolder";
    const TimeTrack timing("==> apiReloadCertificatesFolder");
    if (auto refused = refusedUnlessAdmin(context, kName)) return std::move(*refused);
    if (!folderExists(folder)) {
      logger().error("{}", folderMissingLine(kName, folder));
      return codeMessageText(HttpStatus::internal_server_error, 500,
                             "Issue reading certificates folder");
    }
    logger().info("{}", checkFolderLine(kName, folder));
    // One bad file is enough to refuse this reload, hence true; the other route passes false.
    FolderLoad load = loadCertificatesFolder(folder, routeLoader(kName, true));
    // Only kNone leaves the switch without returning, so the pool moved below comes from a load
    // that reported no failure.
    switch (load.failure) {
      case FolderFailure::kOpen:
        return codeMessageText(HttpStatus::internal_server_error, 500,
                               "Issue opening certificates folder");
      case FolderFailure::kList:
      case FolderFailure::kBadFile:
        return codeMessageText(HttpStatus::internal_server_error, 500,
                               "Issue reading certificates folder");
      case FolderFailure::kNone:
        break;
    }
    clients.replace(trustingClient(std::move(load.pool)));
    return codeMessageText(HttpStatus::ok, 200, "Success reloading certificates folder");
  };
}

}  // namespace solbrane
