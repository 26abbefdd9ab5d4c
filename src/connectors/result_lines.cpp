#include "connectors/result_lines.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <vector>

#include "core/json_text.h"
#include "core/number_text.h"
#include "logging/logger.h"

namespace solbrane {
namespace {

// A failed write is reported at most this often per file, so that a full disk does not flood
// the service log with one line per result.
constexpr std::chrono::seconds kReportEvery{60};

void report(ResultWriter writer, const Error& error) {
  static std::array<std::atomic<std::int64_t>, kResultWriterCount> lastReport{};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  auto& last = lastReport[static_cast<std::size_t>(writer)];
  std::int64_t previous = last.load();
  if (previous != 0 && now - previous < kReportEvery.count()) return;
  if (!last.compare_exchange_strong(previous, now)) return;
  logger().error("result files - a line for {} was lost: {}", resultFileName(writer), error.text);
}

// The lines a gathering thread holds, per file, until it flushes them.
struct GatheredLines {
  bool on = false;
  std::array<std::string, kResultWriterCount> pending;
};
thread_local GatheredLines gathered;

void write(ResultWriter writer, std::string_view line) {
  if (gathered.on) {
    std::string& pending = gathered.pending[static_cast<std::size_t>(writer)];
    pending += line;
    if (line.empty() || line.back() != '\n') pending += '\n';
    return;
  }
  if (Status written = resultLineWriters().writeLine(writer, line); !written.ok()) {
    report(writer, written.error());
  }
}

std::string csv(std::initializer_list<std::string_view> fields) {
  std::string line;
  std::size_t size = fields.size();
  for (const std::string_view field : fields) size += field.size();
  line.reserve(size);
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) line += ',';
    first = false;
    line += field;
  }
  return line;
}

// One JSON object, member by member, in the template's order.
class JsonLine {
 public:
  JsonLine& text(std::string_view key, std::string_view value) {
    open(key);
    out_ += '"';
    appendJsonEscaped(out_, value);
    out_ += '"';
    return *this;
  }
  JsonLine& raw(std::string_view key, std::string_view json) {
    open(key);
    out_ += json;
    return *this;
  }
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void open(std::string_view key) {
    out_ += out_.size() == 1 ? "\"" : ",\"";
    out_ += key;
    out_ += "\":";
  }
  std::string out_ = "{";
};

// The members every JSON line starts with, up to the location.
JsonLine startLine(const LineValues& v, bool withLocation = true) {
  JsonLine line;
  line.text("name", v.name).text("last", v.last).text("timestampEpoch", v.timestamp);
  line.text("status", v.status);
  if (withLocation) line.text("location", v.location);
  return line;
}

template <typename Map, typename AppendValue>
std::string mapText(const std::optional<Map>& map, AppendValue appendValue) {
  if (!map.has_value()) return "null";
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map->size());
  for (const auto& entry : *map) entries.push_back(&entry);
  // Byte order; a key posted twice keeps its last value, as a JSON object would.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1]->first == entries[i]->first) continue;
    if (out.size() > 1) out += ',';
    appendJsonString(out, entries[i]->first);
    out += ':';
    appendValue(out, entries[i]->second);
  }
  out += '}';
  return out;
}

}  // namespace

void gatherLinesOnThisThread() { gathered.on = true; }

void flushGatheredLines() {
  for (std::size_t i = 0; i < kResultWriterCount; ++i) {
    std::string& pending = gathered.pending[i];
    if (pending.empty()) continue;
    const auto writer = static_cast<ResultWriter>(i);
    if (Status written = resultLineWriters().writeLines(writer, pending); !written.ok()) {
      report(writer, written.error());
    }
    pending.clear();
  }
}

std::string mapJson(const std::optional<NumberMap>& map) {
  return mapText(map, [](std::string& out, double value) { out += jsonNumberText(value); });
}

std::string mapJson(const std::optional<TextMap>& map) {
  return mapText(map,
                 [](std::string& out, const std::string& value) { appendJsonString(out, value); });
}

std::optional<ResultWriter> writerForKind(std::string_view kind, bool json, bool details) {
  // Each kind's four writers follow each other: CSV, JSON, CSV details, JSON details.
  ResultWriter first;
  if (kind == "tcp") {
    first = ResultWriter::logCSVTcp;
  } else if (kind == "nslookup") {
    first = ResultWriter::logCSVNslookup;
  } else if (kind == "db") {
    first = ResultWriter::logCSVDb;
  } else if (kind == "sys") {
    first = ResultWriter::logCSVSys;
  } else {
    return std::nullopt;
  }
  return static_cast<ResultWriter>(static_cast<int>(first) + (json ? 1 : 0) + (details ? 2 : 0));
}

void send2csv(ResultWriter writer, const LineValues& v,
              const std::optional<NumberMap>& transactions) {
  write(writer, csv({v.name, v.last, v.timestamp, v.status, v.location, v.value, v.msg,
                     mapJson(transactions)}));
}

void send2json(ResultWriter writer, const LineValues& v,
               const std::optional<NumberMap>& transactions) {
  write(writer, startLine(v)
                    .text("value", v.value)
                    .text("mg", v.msg)
                    .raw("transactions", mapJson(transactions))
                    .done());
}

void send2csvMonFileDetails(ResultWriter writer, const LineValues& v,
                            const std::optional<TextMap>& fcp, const std::optional<TextMap>& plt,
                            const std::optional<TextMap>& di, const std::optional<TextMap>& nl) {
  write(writer, csv({v.name, v.last, v.timestamp, v.status, v.location, v.value, v.msg,
                     mapJson(fcp), mapJson(plt), mapJson(di), mapJson(nl)}));
}

void send2jsonMonFileDetails(ResultWriter writer, const LineValues& v,
                             const std::optional<TextMap>& fcp, const std::optional<TextMap>& plt,
                             const std::optional<TextMap>& di, const std::optional<TextMap>& nl) {
  write(writer, startLine(v)
                    .text("value", v.value)
                    .text("mg", v.msg)
                    .raw("fcp", mapJson(fcp))
                    .raw("plt", mapJson(plt))
                    .raw("di", mapJson(di))
                    .raw("nl", mapJson(nl))
                    .done());
}

void send2csvFile(ResultWriter writer, const LineValues& v) {
  write(writer, csv({v.name, v.last, v.timestamp, v.status, v.location, v.value, v.msg}));
}

void send2jsonFile(ResultWriter writer, const LineValues& v) {
  write(writer, startLine(v).text("value", v.value).text("mg", v.msg).done());
}

void send2csvFile_v2(std::string_view kind, const LineValues& v) {
  if (const auto writer = writerForKind(kind, false, false)) send2csvFile(*writer, v);
}

void send2jsonFile_v2(std::string_view kind, const LineValues& v) {
  if (const auto writer = writerForKind(kind, true, false)) send2jsonFile(*writer, v);
}

void send2csvFileDetails(ResultWriter writer, const LineValues& v, const PhaseTexts& p) {
  write(writer, csv({v.name, v.last, v.timestamp, v.status, v.location, p.dnsLookup, p.tcpConnTime,
                     p.tlsHandshake, p.serverTime, p.responseTime}));
}

void send2jsonFileDetails(ResultWriter writer, const LineValues& v, const PhaseTexts& p) {
  write(writer, startLine(v)
                    .text("1.DNSLookup", p.dnsLookup)
                    .text("2.TCPConnTime", p.tcpConnTime)
                    .text("3.TLSHandshake", p.tlsHandshake)
                    .text("4.ServerTime", p.serverTime)
                    .text("5.ResponseTime", p.responseTime)
                    .done());
}

void send2csvFileDetails2_v2(std::string_view kind, const LineValues& v, double responseTime) {
  const auto writer = writerForKind(kind, false, true);
  if (!writer) return;
  write(*writer,
        csv({v.name, v.last, v.timestamp, v.status, v.location, fixedReal(responseTime, 2)}));
}

void send2jsonFileDetails2_v2(std::string_view kind, const LineValues& v, double responseTime) {
  const auto writer = writerForKind(kind, true, true);
  if (!writer) return;
  write(*writer, startLine(v).text("ResponseTime", fixedReal(responseTime, 2)).done());
}

void send2csvFileDetailsPing(ResultWriter writer, const LineValues& v, const PingTexts& p,
                             double responseTime) {
  write(writer, csv({v.name, v.last, v.timestamp, v.status, v.location, p.bestTime, p.worstTime,
                     p.avgJitter, p.stdDevJitter, p.countFailures, p.dropRate,
                     fixedReal(responseTime, 2)}));
}

void send2jsonFileDetailsPing(ResultWriter writer, const LineValues& v, const PingTexts& p,
                              double responseTime) {
  write(writer, startLine(v)
                    .text("BestTime", p.bestTime)
                    .text("WorstTime", p.worstTime)
                    .text("AvgJitter", p.avgJitter)
                    .text("StdDevJitter", p.stdDevJitter)
                    .text("CountFailures", p.countFailures)
                    .text("DropRate", p.dropRate)
                    .text("ResponseTime", fixedReal(responseTime, 2))
                    .done());
}

void send2csvFileApp(ResultWriter writer, const LineValues& v) {
  write(writer, csv({v.name, v.last, v.timestamp, v.status, v.msg}));
}

void send2jsonFileApp(ResultWriter writer, const LineValues& v) {
  write(writer, startLine(v, false).text("mg", v.msg).done());
}

}  // namespace solbrane
