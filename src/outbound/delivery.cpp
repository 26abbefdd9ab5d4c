/*
 * Runs one completion and contains its exceptions, so that in a merged delivery one member's
 * failure does not keep later members from theirs.
 */
#include "outbound/delivery.h"

#include <exception>

#include "logging/logger.h"

namespace solbrane {

void runCompletion(const DeliveryDone& done, const OutboundOutcome& outcome) {
  if (!done) return;
  try {
    done(outcome);
  } catch (const std::exception& e) {
    logger().error("outbound - a delivery's completion failed: {}", e.what());
  } catch (...) {
    logger().error("outbound - a delivery's completion failed");
  }
}

}  // namespace solbrane
