// Building the shared client for the installation: in HTTPS mode with the own certificate made
// when missing and the trust folder loaded.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "outbound/client.h"

namespace solbrane {

struct RestClientPlace {
  std::filesystem::path installDir;
  std::string httpMode;  // "http://" or "https://"
  std::string localIP;
};

// Builds a new client, puts it in `clients` and returns it. A failure to create the own
// certificate is logged at fatal level and ends the process.
std::shared_ptr<OutboundClient> initRestClient(const RestClientPlace& place, ClientSlot& clients);

// A client trusting exactly `pool`.
std::shared_ptr<OutboundClient> trustingClient(TrustPool pool);

}  // namespace solbrane
