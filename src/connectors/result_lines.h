// The lines of the local result files: CSV lines take every text as it is (no quoting, no
// escaping), JSON lines escape texts and embed the maps as compact JSON. Each operation writes
// its line to a result writer; a line that cannot be written is reported at error level, at most
// once a minute per file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connectors/result_files.h"
#include "result/result_record.h"

namespace solbrane {

// Lines written from now on by the calling thread are held per file until it calls
// flushGatheredLines(), which writes each file's lines with as few writes as rotation allows: for
// a thread that writes the lines of many results in a row.
void gatherLinesOnThisThread();
void flushGatheredLines();

// The values every line starts with, already formatted by the ingestion endpoint: the time
// stamp as decimal text and, for summary lines, the value with six decimals.
struct LineValues {
  std::string_view name, last, timestamp, status, location, value, msg;
};

// A map as compact JSON with keys in ascending byte order; "null" when absent.
std::string mapJson(const std::optional<NumberMap>& map);
std::string mapJson(const std::optional<TextMap>& map);

// The writer of a kind name ("db", "sys", "tcp", "nslookup", exactly), summary or details, CSV
// or JSON; none for any other name.
std::optional<ResultWriter> writerForKind(std::string_view kind, bool json, bool details);

// Scenario summary and details.
void send2csv(ResultWriter writer, const LineValues& v,
              const std::optional<NumberMap>& transactions);
void send2json(ResultWriter writer, const LineValues& v,
               const std::optional<NumberMap>& transactions);
void send2csvMonFileDetails(ResultWriter writer, const LineValues& v,
                            const std::optional<TextMap>& fcp, const std::optional<TextMap>& plt,
                            const std::optional<TextMap>& di, const std::optional<TextMap>& nl);
void send2jsonMonFileDetails(ResultWriter writer, const LineValues& v,
                             const std::optional<TextMap>& fcp, const std::optional<TextMap>& plt,
                             const std::optional<TextMap>& di, const std::optional<TextMap>& nl);

// Summaries of the other kinds; the _v2 forms choose their writer by kind name.
void send2csvFile(ResultWriter writer, const LineValues& v);
void send2jsonFile(ResultWriter writer, const LineValues& v);
void send2csvFile_v2(std::string_view kind, const LineValues& v);
void send2jsonFile_v2(std::string_view kind, const LineValues& v);

// URL and API details: the five phase texts.
struct PhaseTexts {
  std::string_view dnsLookup, tcpConnTime, tlsHandshake, serverTime, responseTime;
};
void send2csvFileDetails(ResultWriter writer, const LineValues& v, const PhaseTexts& phases);
void send2jsonFileDetails(ResultWriter writer, const LineValues& v, const PhaseTexts& phases);

// TCP, DNS look-up, database and system details: the response time with two decimals.
void send2csvFileDetails2_v2(std::string_view kind, const LineValues& v, double responseTime);
void send2jsonFileDetails2_v2(std::string_view kind, const LineValues& v, double responseTime);

// Ping details: the six statistic texts and the response time with two decimals.
struct PingTexts {
  std::string_view bestTime, worstTime, avgJitter, stdDevJitter, countFailures, dropRate;
};
void send2csvFileDetailsPing(ResultWriter writer, const LineValues& v, const PingTexts& ping,
                             double responseTime);
void send2jsonFileDetailsPing(ResultWriter writer, const LineValues& v, const PingTexts& ping,
                              double responseTime);

// Application summaries: name, last, time stamp, status, message.
void send2csvFileApp(ResultWriter writer, const LineValues& v);
void send2jsonFileApp(ResultWriter writer, const LineValues& v);

}  // namespace solbrane
