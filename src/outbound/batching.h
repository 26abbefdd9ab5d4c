// Deliveries that wait for a busy peer leave the queue together, in one request, when their
// peer's format lets their bodies be joined. A peer that keeps up never has a queue, so each of
// its deliveries still goes out alone.
#pragma once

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
// and a completion that hands the one outcome to each member's completion, in order.
Delivery mergeDeliveries(std::vector<Delivery> members);

}  // namespace solbrane
