/*
 * Turns two text settings into a switch and a byte bound; a size that is out of range is an error
 * even when the switch is off.
 */
#include "spool/spool_config.h"

#include <optional>

#include <fmt/format.h>

#include "core/number_text.h"

namespace solbrane {
namespace {

constexpr std::uint64_t kMaxMegabytes = 1ULL << 20U;  // a TiB: past it, a typing error
constexpr unsigned kMegabyteShift = 20;

}  // namespace

Result<SpoolConfig> spoolConfigOf(const Config& config) {
  SpoolConfig spool;
  spool.on = config.outputSpool == "true";
  const std::string& text = config.outputSpoolMaxMB;
  if (text.empty()) return spool;
  const std::optional<std::uint64_t> megabytes = wholeNumber<std::uint64_t>(text);
  if (!megabytes.has_value() || *megabytes == 0 || *megabytes > kMaxMegabytes) {
    return Error{fmt::format("outputSpoolMaxMB \"{}\" is not a whole number of MiB from 1 to {}",
                             text, kMaxMegabytes)};
  }
  // The range check above keeps this shift from overflowing: 1 becomes 1048576 bytes, and the
  // largest value, 2^20, becomes 2^40.
  spool.maxBytesPerOutput = *megabytes << kMegabyteShift;
  return spool;
}

}  // namespace solbrane
