// What the outputs have done since the relay started: results delivered, failed, dropped and
// abandoned, requests sent and how many carried a batch, for operators watching a busy relay.
#pragma once

#include "http/router.h"
#include "outbound/delivery_engine.h"

namespace solbrane {

// GET /api/outputs (administrators): a JSON object with one member per output.
Handler outputCountersHandler(const DeliveryEngine& deliveries);

}  // namespace solbrane
