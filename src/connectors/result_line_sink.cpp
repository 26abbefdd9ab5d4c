#include "connectors/result_line_sink.h"

#include <chrono>
#include <utility>

#include "connectors/result_lines.h"
#include "status/counters.h"

namespace solbrane {
namespace {

// Under load the thread wakes at most once per gathering time, so one write per file serves the
// results of that time; a result waits that much longer at most.
constexpr std::chrono::milliseconds kGather{2};
// Waiting results at most (about 40 MiB); beyond, posting waits for the disk.
constexpr size_t kMaxQueued = 20'000;

}  // namespace

void GatheredLines::hold(ResultWriter writer, std::string_view line, std::string_view name) {
  const auto i = static_cast<size_t>(writer);
  std::string& pending = pending_[i];
  pending += line;
  if (line.empty() || line.back() != '\n') pending += '\n';
  names_[i].add(name);
}

void GatheredLines::add(ResultFamily family, Shape shape, const data2solbraneStruct& result,
                        bool csv, bool json) {
  const ResultLineFields fields(shape, result);
  for (const LineFormat format : {LineFormat::kCsv, LineFormat::kJson}) {
    if (!(format == LineFormat::kCsv ? csv : json)) continue;
    const auto render = format == LineFormat::kCsv ? csvLine : jsonLine;
    if (const auto summary = familyWriter(family, LinePart::kSummary, format)) {
      hold(*summary, render(fields.summary()), result.Name);
    }
    if (const auto details = familyWriter(family, LinePart::kDetails, format)) {
      hold(*details, render(fields.details()), result.Name);
    }
  }
}

void GatheredLines::writeTo(ResultLineWriters& writers) {
  for (size_t i = 0; i < kResultWriterCount; ++i) {
    std::string& pending = pending_[i];
    if (pending.empty()) continue;
    // A lost line is counted and told by the writers: nothing more to do with the answer here.
    (void)writers.writeLines(static_cast<ResultWriter>(i), pending, names_[i]);
    pending.clear();  // keeps its memory for the next run
    names_[i].clear();
  }
}

ResultLineSink::ResultLineSink(const Clock& clock, StatusCounters& counters, LossLines& losses,
                               BackgroundQueue& housekeeping)
    : writers_(losses, counters.resultFiles, clock, housekeeping),
      // The jobs only gather; the lines of each run of them are written once it ends.
      queue_(BackgroundQueue::Pace{.gather = kGather, .maxQueued = kMaxQueued, .afterRun = [this] {
                                     gathered_.writeTo(writers_);
                                   }}) {}

void ResultLineSink::bind(const std::filesystem::path& dataDir, const RotationPolicy& policy,
                          FileSystem& files) {
  writers_.bind(dataDir, policy, files);
}

void ResultLineSink::post(ResultFamily family, Shape shape, data2solbraneStruct result, bool csv,
                          bool json) {
  queue_.post([this, family, shape, result = std::move(result), csv, json] {
    gathered_.add(family, shape, result, csv, json);
  });
}

bool ResultLineSink::hasRoom() { return queue_.hasRoom(); }

void ResultLineSink::drain() { queue_.drain(); }

}  // namespace solbrane
