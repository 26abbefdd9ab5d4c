// The local result files: 34 line writers, created unbound and bound to their files under `data`
// by start-up, each through its own rotating writer. No line is lost silently.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/background_queue.h"
#include "core/clock.h"
#include "core/result.h"
#include "logging/file_system.h"
#include "logging/rotating_writer.h"

namespace solbrane {

class LossLines;
struct ResultFileCounters;

enum class ResultWriter : uint8_t {
  logCSV,
  logJSON,
  logCSVDetails,
  logJSONDetails,
  logCSVUrl,
  logJSONUrl,
  logCSVUrlDetails,
  logJSONUrlDetails,
  logCSVApi,
  logJSONApi,
  logCSVApiDetails,
  logJSONApiDetails,
  logCSVPing,
  logJSONPing,
  logCSVPingDetails,
  logJSONPingDetails,
  logCSVTcp,
  logJSONTcp,
  logCSVTcpDetails,
  logJSONTcpDetails,
  logCSVNslookup,
  logJSONNslookup,
  logCSVNslookupDetails,
  logJSONNslookupDetails,
  logCSVDb,
  logJSONDb,
  logCSVDbDetails,
  logJSONDbDetails,
  logCSVSys,
  logJSONSys,
  logCSVSysDetails,
  logJSONSysDetails,
  logCSVApp,
  logJSONApp,
};
inline constexpr size_t kResultWriterCount = static_cast<size_t>(ResultWriter::logJSONApp) + 1;

// The families of result files: each has a summary file and a details file, in CSV and in JSON;
// applications have no details.
enum class ResultFamily : uint8_t {
  kScenario,
  kUrl,
  kApi,
  kPing,
  kTcp,
  kNslookup,
  kDb,
  kSys,
  kApp
};
enum class LinePart : uint8_t { kSummary, kDetails };
enum class LineFormat : uint8_t { kCsv, kJson };

// The writer of one of a family's files; none for application details.
std::optional<ResultWriter> familyWriter(ResultFamily family, LinePart part, LineFormat format);

// The family of a kind name ("db", "sys", "tcp", "nslookup", exactly); none for any other name.
std::optional<ResultFamily> familyOfKindName(std::string_view kind);

// "solbrane_dataUrl.csv" for logCSVUrl, and so on.
std::string_view resultFileName(ResultWriter writer);

// The names of the results of a run of lines, one per line, for the error line of a loss.
// Cleared, it keeps its memory for the next run.
class LineNames {
 public:
  void add(std::string_view name) {
    text_ += name;
    ends_.push_back(text_.size());
  }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  // The name of line `index`; empty when not known.
  std::string_view at(size_t index) const;

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

// Every line lost (not bound, refused as too long, or failed by the file system) is counted in
// `counters` (linesDropped; writesFailed once per failed file-system write, however many lines
// it carried; lastError) and told to `losses`, which logs it at error level, bounded, as
// "result files - <file name>" with the name of the first result lost. Written lines are counted
// in linesWritten.
//
// The files rotate on `clock`; their compression and retention run on `housekeeping`. Each must
// outlive the writers.
//
// Thread-safe: binding publishes each writer whole; a line is written whole under its writer's
// lock.
class ResultLineWriters {
 public:
  ResultLineWriters(LossLines& losses, ResultFileCounters& counters, const Clock& clock,
                    BackgroundQueue& housekeeping);

  void bind(const std::filesystem::path& dataDir, const RotationPolicy& policy,
            FileSystem& files = realFileSystem());

  // Appends `line`, the line of the result named `name`, and a line feed (none when the line
  // already ends with one) in one write. An unbound writer writes nothing and says so.
  Status writeLine(ResultWriter writer, std::string_view line, std::string_view name = {});

  // Appends lines that each end with a line feed, with as few writes as rotation allows; line i
  // is of the result named names.at(i). Returns the first loss.
  Status writeLines(ResultWriter writer, std::string_view lines, const LineNames& names = {});

 private:
  template <typename NameOf>
  Status writeTo(ResultWriter writer, std::string_view lines, const NameOf& nameOf);
  template <typename NameOf>
  Status account(ResultWriter writer, const RotatingWriter::LinesOutcome& outcome,
                 const NameOf& nameOf);

  LossLines& losses_;
  ResultFileCounters& counters_;
  const Clock& clock_;
  BackgroundQueue& housekeeping_;
  std::array<std::atomic<std::shared_ptr<RotatingWriter>>, kResultWriterCount> writers_;
};

}  // namespace solbrane
