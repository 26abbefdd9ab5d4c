// Whether the outputs spool, and within what bound, from the installation's configuration.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "install/config_file.h"

namespace solbrane {

struct SpoolConfig {
  bool on = false;
  std::uint64_t maxBytesPerOutput = 1024ULL << 20U;
};

// "outputSpool": "true" switches the spool on (anything else leaves it off); "outputSpoolMaxMB"
// is a whole number of MiB from 1 to 1048576, 1024 when absent or empty. Another value is an
// error that names the key and the value.
Result<SpoolConfig> spoolConfigOf(const Config& config);

}  // namespace solbrane
