/*
 * Sends result lines to rotating files and accounts for the lines that do not get there.
 * familyWriter finds the writer of a family's file; writeLine and writeLines both end in writeTo,
 * which loads the bound writer and passes its outcome, or one made up for an unbound writer, to
 * account. That step alone updates the counters, reports losses and forms the returned status.
 * Until bind has run, lines are lost and reported rather than queued.
 */
#include "connectors/result_files.h"

#include <iterator>
#include <string>

#include "status/counters.h"
#include "status/loss_lines.h"

namespace solbrane {
namespace {

// Indexed by the value of ResultWriter, so the order must follow the enumeration. A missing entry
// would still compile and leave an empty name at the end.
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

constexpr std::string_view kNotBound = "the result files are not bound";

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
// Checks the number of rows, 8 + 1 = 9, not their order: the rows must follow ResultFamily, and
// kApp must stay its last value.
static_assert(std::size(kFamilies) == static_cast<size_t>(ResultFamily::kApp) + 1);

}  // namespace

// URL details in JSON, for example, take row 1 and give logJSONUrlDetails, whose file is
// solbrane_dataUrlDetails.json.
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

std::string_view LineNames::at(size_t index) const {
  if (index >= ends_.size()) return {};
  // Each name starts where the one before it ends. After adding ab, an empty name and cde, the
  // ends are 2, 2 and 5, so index 1 is empty and index 2 starts at 2 with length 3. The view
  // points into text_, so it is good only until the next add or clear.
  const size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(begin, ends_[index] - begin);
}

ResultLineWriters::ResultLineWriters(LossLines& losses, ResultFileCounters& counters,
                                     const Clock& clock, BackgroundQueue& housekeeping)
    : losses_(losses), counters_(counters), clock_(clock), housekeeping_(housekeeping) {}

void ResultLineWriters::bind(const std::filesystem::path& dataDir, const RotationPolicy& policy,
                             FileSystem& files) {
  for (size_t i = 0; i < kResultWriterCount; ++i) {
    writers_[i].store(std::make_shared<RotatingWriter>(dataDir / kFileNames[i], policy, clock_,
                                                       housekeeping_, files));
  }
}

// Counts what reached the file, and counts and tells every loss; the first loss is the answer.
template <typename NameOf>
Status ResultLineWriters::account(ResultWriter writer, const RotatingWriter::LinesOutcome& outcome,
                                  const NameOf& nameOf) {
  if (outcome.written > 0) count(counters_.linesWritten, outcome.written);
  if (outcome.losses.empty()) return success();
  const std::string_view file = resultFileName(writer);
  const std::string subject = "result files - " + std::string(file);
  for (const RotatingWriter::LineLoss& loss : outcome.losses) {
    // A failed write that carried 5 lines adds 1 here and 5 to linesDropped.
    if (loss.failedWrite) count(counters_.writesFailed);
    count(counters_.linesDropped, loss.lines);
    // Overwritten at each turn, so it ends with the last loss, whereas the status returned below
    // names the first.
    counters_.lastError.set(std::string(file) + ": " + loss.reason.text, clock_.now());
    const std::string_view name = nameOf(loss.firstLine);
    losses_.lost({.subject = subject,
                  .name = name.empty() ? file : name,
                  .reason = loss.reason.text,
                  .count = loss.lines});
  }
  return Error{std::string(file) + ": " + outcome.losses.front().reason.text};
}

template <typename NameOf>
Status ResultLineWriters::writeTo(ResultWriter writer, std::string_view lines,
                                  const NameOf& nameOf) {
  // Loaded once: the local shared pointer keeps the writer alive through the call even if bind
  // replaces it meanwhile.
  const auto bound = writers_[static_cast<size_t>(writer)].load();
  if (bound != nullptr) return account(writer, bound->writeLines(lines), nameOf);
  RotatingWriter::LinesOutcome unbound;
  // Empty input makes no loss, so it succeeds even when unbound. Otherwise one loss stands for all
  // the lines and takes the same path as a real one.
  if (!lines.empty()) {
    unbound.losses.push_back({.lines = lineCount(lines), .reason = Error{std::string(kNotBound)}});
  }
  return account(writer, unbound, nameOf);
}

Status ResultLineWriters::writeLines(ResultWriter writer, std::string_view lines,
                                     const LineNames& names) {
  return writeTo(writer, lines, [&names](size_t index) { return names.at(index); });
}

Status ResultLineWriters::writeLine(ResultWriter writer, std::string_view line,
                                    std::string_view name) {
  const auto nameOf = [name](size_t /*index*/) { return name; };
  // A line that already ends in a line feed goes on without a copy. Otherwise the feed is joined
  // to the text first, so that both travel in one write; an empty line becomes a lone line feed.
  if (!line.empty() && line.back() == '\n') return writeTo(writer, line, nameOf);
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  return writeTo(writer, whole, nameOf);
}

}  // namespace solbrane
