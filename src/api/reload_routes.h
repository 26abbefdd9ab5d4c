// The two routes that rebuild the outbound client after certificates were put in the trust folder.
#pragma once

#include <filesystem>

#include "http/router.h"
#include "outbound/client.h"

namespace solbrane {

// GET /reloadCertificates, any valid token: always rebuilds; 200 "success", or 200 with the
// folder-missing text (the new client then uses the platform's default verification).
Handler reloadCertificatesHandler(const std::filesystem::path& installDir, ClientSlot& clients);

// GET /api/reloadCertificatesFolder, administrators only: rebuilds only when every file of the
// folder gives a certificate; otherwise 500 and the client in `clients` stays as it was.
Handler apiReloadCertificatesFolderHandler(const std::filesystem::path& installDir,
                                           ClientSlot& clients);

}  // namespace solbrane
