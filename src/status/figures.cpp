/*
 * Copies the live counters into plain figures with relaxed loads, and holds the lock of a last
 * error or settings change just long enough to copy it. Counting goes on meanwhile, so related
 * figures can differ by events that land between two loads.
 */
#include "status/figures.h"

namespace solbrane {

void readCounters(const StatusCounters& counters, StatusFigures& figures) {
  figures.store.committed = read(counters.store.committed);
  figures.store.failed = read(counters.store.failed);
  figures.store.lastError = counters.store.lastError.get();

  figures.resultFiles.linesWritten = read(counters.resultFiles.linesWritten);
  figures.resultFiles.writesFailed = read(counters.resultFiles.writesFailed);
  figures.resultFiles.linesDropped = read(counters.resultFiles.linesDropped);
  figures.resultFiles.lastError = counters.resultFiles.lastError.get();

  const ListenerCounters& listener = counters.listener;
  // Loaded directly because read() takes the unsigned Counter, and this gauge is signed.
  figures.listener.connectionsOpen = listener.connectionsOpen.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kStatusClassCount; ++i) {
    figures.listener.requestsByClass[i] = read(listener.requestsByClass[i]);
  }
  figures.listener.bodiesRefused = read(listener.bodiesRefused);
  figures.listener.headersRefused = read(listener.headersRefused);

  // The index is the TokenRefusal value, the same one refusedFor() counts under.
  for (std::size_t i = 0; i < kTokenRefusalCount; ++i) {
    figures.tokensRefused[i] = read(counters.tokens.refused[i]);
  }
  figures.settingsApplied = counters.settings.get();
}

std::string_view statusClassName(std::size_t index) {
  static constexpr std::array<std::string_view, kStatusClassCount> kNames = {"1xx", "2xx", "3xx",
                                                                             "4xx", "5xx"};
  // Index 1 gives "2xx"; 5 or more gives an empty view instead of reading past the array.
  return index < kNames.size() ? kNames[index] : std::string_view();
}

}  // namespace solbrane
