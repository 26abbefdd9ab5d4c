// Deliveries that wait for a busy peer leave the queue together, in one request, when their
// peer's format lets their bodies be joined. A delivery for a peer that keeps up leaves at once
// and alone; in a stream, deliveries gather for a short window and leave together, so that the
// stream costs one request per window instead of one per result.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/delivery.h"

namespace solbrane {

struct BatchLimits {
  std::size_t maxResults = 1'000;        // deliveries in one request
  std::size_t maxBodyBytes = 5U << 20U;  // its body; a single larger delivery still goes alone
  // Queued deliveries looked at for one batch, so that a long queue of others costs a bounded
  // amount of work each time a slot frees.
  std::size_t maxExamined = 4'000;
  // Gathering: once `gatherFrom` requests of a peer are under way, a stream rather than a lone
  // result, joinable deliveries for it wait for others for up to `gatherWindow`, counted from
  // the first of them. They leave when the window ends (the loop's poll adds at most a
  // millisecond) or as soon as they fill a batch, on a free slot. A window of zero: only a peer
  // whose slots are all busy makes a queue.
  std::size_t gatherFrom = 2;
  std::chrono::microseconds gatherWindow{2'000};
};

// Whether `next` may travel in the request of `first`: both joinable the same way, for the same
// output, with the same method, URL, headers, credentials and client settings.
bool canShareRequest(const Delivery& first, const Delivery& next);

// Appends one member's body to a batch's body by the join rule.
void appendToBatch(std::string& body, std::string_view next, BatchJoin join);

// Takes the queue's first delivery and, when it may share, the later ones that may share its
// request, within the limits; the deliveries left keep their order. The queue must not be empty.
std::vector<Delivery> takeBatch(std::deque<Delivery>& queue, const BatchLimits& limits);

// One delivery that carries every member: the first member's request with the bodies joined,
// a completion that hands the one outcome to each member's completion, in order, and where
// each member's body lies (`Delivery::carried`).
Delivery mergeDeliveries(std::vector<Delivery> members);

// Each result a delivery carries, with its own body as it was handed in (without a line feed
// the join added): what a request that got no answer splits back into.
struct CarriedBody {
  std::string_view resultName;
  std::string_view body;
};
std::vector<CarriedBody> carriedBodies(const Delivery& delivery);

}  // namespace solbrane
