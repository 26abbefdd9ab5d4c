#include "connectors/result_files.h"

#include <iterator>
#include <string>

namespace solbrane {
namespace {

constexpr std::array<std::string_view, kResultWriterCount> kFileNames = {
    "solbrane_data.csv",
    "solbrane_data.json",
    "solbrane_dataDetails.csv",
    "solbrane_dataDetails.json",
    "solbrane_dataUrl.csv",
    "solbrane_dataUrl.json",
    "solbrane_dataUrlDetails.csv",
    "solbrane_dataUrlDetails.json",
    "solbrane_dataApi.csv",
    "solbrane_dataApi.json",
    "solbrane_dataApiDetails.csv",
    "solbrane_dataApiDetails.json",
    "solbrane_dataPing.csv",
    "solbrane_dataPing.json",
    "solbrane_dataPingDetails.csv",
    "solbrane_dataPingDetails.json",
    "solbrane_dataTcp.csv",
    "solbrane_dataTcp.json",
    "solbrane_dataTcpDetails.csv",
    "solbrane_dataTcpDetails.json",
    "solbrane_dataNslookup.csv",
    "solbrane_dataNslookup.json",
    "solbrane_dataNslookupDetails.csv",
    "solbrane_dataNslookupDetails.json",
    "solbrane_dataDb.csv",
    "solbrane_dataDb.json",
    "solbrane_dataDbDetails.csv",
    "solbrane_dataDbDetails.json",
    "solbrane_dataSys.csv",
    "solbrane_dataSys.json",
    "solbrane_dataSysDetails.csv",
    "solbrane_dataSysDetails.json",
    "solbrane_dataApp.csv",
    "solbrane_dataApp.json",
};

using enum ResultWriter;

// Each family's writers, named one by one rather than counted from the enumeration's order.
struct FamilyWriters {
  ResultWriter csv, json;
  std::optional<ResultWriter> csvDetails, jsonDetails;
};
constexpr FamilyWriters kFamilies[] = {
    {logCSV, logJSON, logCSVDetails, logJSONDetails},
    {logCSVUrl, logJSONUrl, logCSVUrlDetails, logJSONUrlDetails},
    {logCSVApi, logJSONApi, logCSVApiDetails, logJSONApiDetails},
    {logCSVPing, logJSONPing, logCSVPingDetails, logJSONPingDetails},
    {logCSVTcp, logJSONTcp, logCSVTcpDetails, logJSONTcpDetails},
    {logCSVNslookup, logJSONNslookup, logCSVNslookupDetails, logJSONNslookupDetails},
    {logCSVDb, logJSONDb, logCSVDbDetails, logJSONDbDetails},
    {logCSVSys, logJSONSys, logCSVSysDetails, logJSONSysDetails},
    {logCSVApp, logJSONApp, std::nullopt, std::nullopt},
};
static_assert(std::size(kFamilies) == static_cast<size_t>(ResultFamily::kApp) + 1);

}  // namespace

std::optional<ResultWriter> familyWriter(ResultFamily family, LinePart part, LineFormat format) {
  const FamilyWriters& writers = kFamilies[static_cast<size_t>(family)];
  const bool json = format == LineFormat::kJson;
  if (part == LinePart::kSummary) return json ? writers.json : writers.csv;
  return json ? writers.jsonDetails : writers.csvDetails;
}

std::optional<ResultFamily> familyOfKindName(std::string_view kind) {
  if (kind == "tcp") return ResultFamily::kTcp;
  if (kind == "nslookup") return ResultFamily::kNslookup;
  if (kind == "db") return ResultFamily::kDb;
  if (kind == "sys") return ResultFamily::kSys;
  return std::nullopt;
}

std::string_view resultFileName(ResultWriter writer) {
  return kFileNames[static_cast<size_t>(writer)];
}

void ResultLineWriters::bind(const std::filesystem::path& dataDir, const RotationPolicy& policy) {
  for (size_t i = 0; i < kResultWriterCount; ++i) {
    writers_[i].store(std::make_shared<RotatingWriter>(dataDir / kFileNames[i], policy));
  }
}

namespace {

Error notBound(ResultWriter writer) {
  return Error{std::string(resultFileName(writer)) + ": the result files are not bound"};
}

}  // namespace

Status ResultLineWriters::writeLines(ResultWriter writer, std::string_view lines) {
  const auto bound = writers_[static_cast<size_t>(writer)].load();
  if (bound == nullptr) return notBound(writer);
  return bound->writeLines(lines);
}

Status ResultLineWriters::writeLine(ResultWriter writer, std::string_view line) {
  const auto bound = writers_[static_cast<size_t>(writer)].load();
  if (bound == nullptr) return notBound(writer);
  if (!line.empty() && line.back() == '\n') return bound->write(line);
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  return bound->write(whole);
}

ResultLineWriters& resultLineWriters() {
  // Never destroyed: ingestion tasks may write while the process ends.
  static auto* writers = new ResultLineWriters();
  return *writers;
}

}  // namespace solbrane
