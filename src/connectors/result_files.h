// The local result files: 34 line writers, created unbound at process start and bound to their
// files under `data` by start-up, each through its own rotating writer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "logging/rotating_writer.h"

namespace solbrane {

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

// Thread-safe: binding publishes each writer whole; a line is written whole under its writer's
// lock.
class ResultLineWriters {
 public:
  void bind(const std::filesystem::path& dataDir, const RotationPolicy& policy);

  // Appends `line` and a line feed (none when the line already ends with one) in one write.
  // An unbound writer writes nothing and says so.
  Status writeLine(ResultWriter writer, std::string_view line);

  // Appends lines that each end with a line feed, with as few writes as rotation allows.
  Status writeLines(ResultWriter writer, std::string_view lines);

 private:
  std::array<std::atomic<std::shared_ptr<RotatingWriter>>, kResultWriterCount> writers_;
};

ResultLineWriters& resultLineWriters();

}  // namespace solbrane
