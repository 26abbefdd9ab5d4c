#include "outbound/batching.h"

#include <memory>
#include <utility>

namespace solbrane {
namespace {

bool sameCredentials(const std::optional<BasicCredentials>& a,
                     const std::optional<BasicCredentials>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || (a->user == b->user && a->password == b->password);
}

// Null clients are all the engine's own; two clients of their own are interchangeable when
// they trust and retry alike (each holds only its connections and cookies).
bool sameClientSettings(const std::shared_ptr<OutboundClient>& a,
                        const std::shared_ptr<OutboundClient>& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->trust() == b->trust() && a->retryPolicy() == b->retryPolicy();
}

}  // namespace

bool canShareRequest(const Delivery& first, const Delivery& next) {
  if (first.join == BatchJoin::kAlone || next.join != first.join) return false;
  const OutboundRequest& a = first.request;
  const OutboundRequest& b = next.request;
  return next.output == first.output && b.url == a.url && b.method == a.method &&
         b.headers == a.headers && sameCredentials(a.basicAuth, b.basicAuth) &&
         sameClientSettings(first.client, next.client) &&
         next.acceptedStatuses.data() == first.acceptedStatuses.data() &&
         next.acceptedStatuses.size() == first.acceptedStatuses.size();
}

void appendToBatch(std::string& body, std::string_view next, BatchJoin join) {
  if (join == BatchJoin::kLines && !body.empty() && body.back() != '\n') body += '\n';
  body += next;
}

std::vector<Delivery> takeBatch(std::deque<Delivery>& queue, const BatchLimits& limits) {
  std::vector<Delivery> batch;
  batch.push_back(std::move(queue.front()));
  queue.pop_front();
  if (batch.front().join == BatchJoin::kAlone || queue.empty()) return batch;

  std::size_t bodyBytes = batch.front().request.body.size();
  std::vector<Delivery> passed;  // examined and left for later, in order
  auto it = queue.begin();
  for (std::size_t examined = 0;
       it != queue.end() && examined < limits.maxExamined && batch.size() < limits.maxResults;
       ++it, ++examined) {
    // One byte more for a line feed the join may add.
    const std::size_t bytes = it->request.body.size() + 1;
    // The first is looked up each time: the vector may move it when it grows.
    if (canShareRequest(batch.front(), *it) && bodyBytes + bytes <= limits.maxBodyBytes) {
      bodyBytes += bytes;
      batch.push_back(std::move(*it));
    } else {
      passed.push_back(std::move(*it));
    }
  }
  // The examined stretch ends with the passed deliveries in their order; the rest of it goes.
  auto keptFrom = it - static_cast<std::ptrdiff_t>(passed.size());
  std::move(passed.begin(), passed.end(), keptFrom);
  queue.erase(queue.begin(), keptFrom);
  return batch;
}

Delivery mergeDeliveries(std::vector<Delivery> members) {
  if (members.size() == 1) return std::move(members.front());
  Delivery merged = std::move(members.front());
  std::size_t total = merged.request.body.size();
  for (std::size_t i = 1; i < members.size(); ++i) total += members[i].request.body.size() + 1;
  merged.request.body.reserve(total);
  auto dones = std::make_shared<std::vector<DeliveryDone>>();
  dones->reserve(members.size());
  dones->push_back(std::move(merged.done));
  merged.carried.reserve(members.size());
  merged.carried.push_back({merged.resultName, 0, merged.request.body.size()});
  for (std::size_t i = 1; i < members.size(); ++i) {
    appendToBatch(merged.request.body, members[i].request.body, merged.join);
    const std::size_t length = members[i].request.body.size();
    merged.carried.push_back(
        {std::move(members[i].resultName), merged.request.body.size() - length, length});
    dones->push_back(std::move(members[i].done));
  }
  merged.done = [dones](const OutboundOutcome& outcome) {
    for (const DeliveryDone& done : *dones) runCompletion(done, outcome);
  };
  return merged;
}

std::vector<CarriedBody> carriedBodies(const Delivery& delivery) {
  const std::string_view body = delivery.request.body;
  if (delivery.carried.empty()) return {{delivery.resultName, body}};
  std::vector<CarriedBody> bodies;
  bodies.reserve(delivery.carried.size());
  for (const CarriedResult& result : delivery.carried) {
    bodies.push_back({result.resultName, body.substr(result.offset, result.length)});
  }
  return bodies;
}

}  // namespace solbrane
