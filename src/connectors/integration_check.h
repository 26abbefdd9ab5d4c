// The integration check of POST /testIntegration: before enabling a connector, an operator posts
// the values about to be saved, and the relay makes one probe request to that tool with exactly
// those values (not the applied settings) and answers with a short text saying whether the tool
// was reached. Nothing is stored; only the shared client's retry policy changes, and a reached
// Elasticsearch gets its index created.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/router.h"
#include "outbound/client.h"
#include "outbound/delivery_engine.h"
#include "outbound/retry_policy.h"
#include "settings/applied.h"

namespace solbrane {

// What the check uses; each must outlive the route.
struct IntegrationCheckServices {
  SettingsSource settings;     // the applied Elasticsearch credentials of the index creation
  DeliveryEngine& deliveries;  // waits for the probes; carries the index creation
  // Sets the retry policy that every later request of the shared client keeps.
  std::function<void(RetryPolicy)> setRetryPolicy;
};

struct IntegrationCheckAnswer {
  HttpStatus status = HttpStatus::ok;
  std::string text;  // plain text; empty when no probe was made
};

// Probes the tool the body names and waits for the outcome (the shared client's time-out and
// retries). Blocks: call it on a worker, never on an I/O thread.
IntegrationCheckAnswer testIntegration(std::string_view body,
                                       const IntegrationCheckServices& services);

// The handler of POST /testIntegration, for the worker pool.
Handler testIntegrationHandler(IntegrationCheckServices services);

}  // namespace solbrane
