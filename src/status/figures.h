// The figures of one status view, read at one moment: the status counters, plus what the caller
// adds from the parts the status library does not know (the process's start, the store writer's
// queue, the outputs). Plain values, so that the JSON and the metrics text are written from the
// same reading and tested without a running relay.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "status/counters.h"

namespace solbrane {

struct OutputFigures {
  std::string name;  // "elasticsearch", "splunk", ...
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t abandoned = 0;
  std::uint64_t requests = 0;
  std::uint64_t batches = 0;
  std::uint64_t largestBatch = 0;
  std::uint64_t queued = 0;    // now
  std::uint64_t inFlight = 0;  // now
};

struct StatusFigures {
  struct Process {
    std::string version;
    SystemTime started{};
    std::int64_t uptimeSeconds = 0;
  } process;
  struct Store {
    std::uint64_t committed = 0;
    std::uint64_t failed = 0;
    std::optional<LastFailure::Seen> lastError;
    std::uint64_t queueDepth = 0;
  } store;
  struct ResultFiles {
    std::uint64_t linesWritten = 0;
    std::uint64_t writesFailed = 0;
    std::uint64_t linesDropped = 0;
    std::optional<LastFailure::Seen> lastError;
  } resultFiles;
  std::vector<OutputFigures> outputs;  // in the order they are shown
  struct Listener {
    std::int64_t connectionsOpen = 0;
    std::array<std::uint64_t, kStatusClassCount> requestsByClass{};  // 1xx first
    std::uint64_t bodiesRefused = 0;
    std::uint64_t headersRefused = 0;
  } listener;
  std::array<std::uint64_t, kTokenRefusalCount> tokensRefused{};  // by TokenRefusal
  std::optional<SettingsApplied::Seen> settingsApplied;
};

// The counters' part of the figures, read now (each counter on its own: the figures are not one
// atomic reading, and need not be); process, store queue depth and outputs are left as they are.
void readCounters(const StatusCounters& counters, StatusFigures& figures);

// "1xx" .. "5xx" for index 0 .. 4 of requestsByClass.
std::string_view statusClassName(std::size_t index);

}  // namespace solbrane
