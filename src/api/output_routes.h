// What the outputs have done since the relay started: results delivered, failed, dropped and
// abandoned, requests sent and how many carried a batch, for operators watching a busy relay.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/router.h"
#include "outbound/delivery_engine.h"

namespace solbrane {

// Every output in the order results reach them, with zeros until it sends; other senders (such
// as a connector's set-up) follow under their name.
std::vector<std::pair<std::string, OutputTally>> listedOutputTallies(
    const DeliveryEngine& deliveries);

// GET /api/outputs (administrators): a JSON object with one member per output.
Handler outputCountersHandler(const DeliveryEngine& deliveries);

}  // namespace solbrane
