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

// Builds a new client, makes it the shared one and returns it. A failure to create the own
// certificate is logged at fatal level and ends the process.
std::shared_ptr<OutboundClient> initRestClient(const RestClientPlace& place);

// The same for this process's installation directory, mode and local address.
std::shared_ptr<OutboundClient> initRestClient();

// A client trusting exactly `pool`.
std::shared_ptr<OutboundClient> trustingClient(TrustPool pool);

}  // namespace solbrane
