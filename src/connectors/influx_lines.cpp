#include "connectors/influx_lines.h"

#include <cstdint>

#include "core/json_text.h"
#include "core/number_text.h"

namespace solbrane {
namespace {

std::string backslashBefore(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// One line, assembled from the pieces of its template. A text that would break the line (a line
// break ends a point early) or a bare number that is not one makes the whole line unwritable.
class Line {
 public:
  Line& fixed(std::string_view text) {
    out_ += text;
    return *this;
  }
  Line& measurement(std::string_view text) {
    check(text);
    out_ += influxMeasurement(text);
    return *this;
  }
  Line& tag(std::string_view text) {
    check(text);
    out_ += influxTagValue(text);
    return *this;
  }
  Line& quoted(std::string_view text) {
    check(text);
    out_ += '"';
    out_ += influxStringField(text);
    out_ += '"';
    return *this;
  }
  Line& number(std::string_view text) {
    if (!isJsonNumber(text)) writable_ = false;
    out_ += text;
    return *this;
  }
  Line& real(double value, int decimals) {
    out_ += fixedReal(value, decimals);
    return *this;
  }
  Line& time(std::int64_t stamp) {
    out_ += ' ';
    out_ += std::to_string(stamp);
    return *this;
  }

  void addTo(std::vector<std::string>& lines) {
    if (writable_) lines.push_back(std::move(out_));
  }

 private:
  void check(std::string_view text) {
    if (text.find_first_of("\r\n") != std::string_view::npos) writable_ = false;
  }

  std::string out_;
  bool writable_ = true;
};

// "<monType>ResponseTime,name=..,type=<monType>,status=..,location=.. responseTime=%f,status=".."
// <time>": the first line of every kind but scenarios and applications.
void addSummary(std::vector<std::string>& lines, const ResultValues& r) {
  Line()
      .measurement(r.monType)
      .fixed("ResponseTime,name=")
      .tag(r.scenarioName)
      .fixed(",type=")
      .tag(r.monType)
      .fixed(",status=")
      .tag(r.scenarioStatus)
      .fixed(",location=")
      .tag(r.scenarioLocation)
      .fixed(" responseTime=")
      .real(r.value, 6)
      .fixed(",status=")
      .quoted(r.scenarioStatus)
      .time(r.timestampEpoch)
      .addTo(lines);
}

// "<monType>DetailedResponseTime,name=..,status=..,location=.. ": the start of every detail line.
Line detailLine(const ResultValues& r) {
  Line line;
  line.measurement(r.monType)
      .fixed("DetailedResponseTime,name=")
      .tag(r.scenarioName)
      .fixed(",status=")
      .tag(r.scenarioStatus)
      .fixed(",location=")
      .tag(r.scenarioLocation)
      .fixed(" ");
  return line;
}

// "<measurement>,name=..,status=..,location=..,transactionName=.. ": the start of the scenario's
// transaction and page-timing lines.
Line transactionLine(std::string_view measurement, const ResultValues& r,
                     std::string_view transaction) {
  Line line;
  line.fixed(measurement)
      .fixed(",name=")
      .tag(r.scenarioName)
      .fixed(",status=")
      .tag(r.scenarioStatus)
      .fixed(",location=")
      .tag(r.scenarioLocation)
      .fixed(",transactionName=")
      .tag(transaction)
      .fixed(" responseTime=");
  return line;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string influxMeasurement(std::string_view text) { return backslashBefore(text, ", "); }

std::string influxTagValue(std::string_view text) { return backslashBefore(text, ",= "); }

std::string influxStringField(std::string_view text) { return backslashBefore(text, "\"\\"); }

std::vector<std::string> influxScenarioLines(const ResultValues& result,
                                             const ScenarioValues& scenario) {
  std::vector<std::string> lines;
  lines.reserve(1 + scenario.transactions.size() + scenario.metricFCP.size() +
                scenario.metricPLT.size() + scenario.metricDI.size() + scenario.metricNL.size());
  Line()
      .fixed("ScenarioResponseTime,name=")
      .tag(result.scenarioName)
      .fixed(",type=scenario,status=")
      .tag(result.scenarioStatus)
      .fixed(",location=")
      .tag(result.scenarioLocation)
      .fixed(" responseTime=")
      .real(result.value, 6)
      .fixed(",status=")
      .quoted(result.scenarioStatus)
      .time(result.timestampEpoch)
      .addTo(lines);
  for (const auto& [name, value] : scenario.transactions) {
    transactionLine("ScenarioTransResponseTime", result, name)
        .real(value, 6)
        .time(result.timestampEpoch)
        .addTo(lines);
  }
  const std::pair<std::string_view, const std::vector<std::pair<std::string, std::string>>*>
      timings[] = {{"ScenarioFCPResponseTime", &scenario.metricFCP},
                   {"ScenarioPLTResponseTime", &scenario.metricPLT},
                   {"ScenarioDIResponseTime", &scenario.metricDI},
                   {"ScenarioNLResponseTime", &scenario.metricNL}};
  for (const auto& [measurement, entries] : timings) {
    for (const auto& [name, text] : *entries) {
      transactionLine(measurement, result, name)
          .number(text)
          .time(result.timestampEpoch)
          .addTo(lines);
    }
  }
  return lines;
}

std::vector<std::string> influxObjLines(const ResultValues& result, const HttpPhases& phases) {
  std::vector<std::string> lines;
  addSummary(lines, result);
  detailLine(result)
      .fixed("DNSLookup=")
      .number(phases.DNSLookup)
      .fixed(",TCPConnTime=")
      .number(phases.TCPConnTime)
      .fixed(",TLSHandshake=")
      .number(phases.TLSHandshake)
      .fixed(",ServerTime=")
      .number(phases.ServerTime)
      .fixed(",ResponseTime=")
      .number(phases.ResponseTime)
      .time(result.timestampEpoch)
      .addTo(lines);
  return lines;
}

std::vector<std::string> influxTcpLines(const ResultValues& result) {
  std::vector<std::string> lines;
  addSummary(lines, result);
  detailLine(result)
      .fixed("ResponseTime=")
      .real(result.value, 2)
      .time(result.timestampEpoch)
      .addTo(lines);
  return lines;
}

std::vector<std::string> influxPingLines(const ResultValues& result, const PingStatistics& ping) {
  std::vector<std::string> lines;
  addSummary(lines, result);
  detailLine(result)
      .fixed("BestTime=")
      .number(ping.BestTime)
      .fixed(",WorstTime=")
      .number(ping.WorstTime)
      .fixed(",AvgJitter=")
      .number(ping.AvgJitter)
      .fixed(",StdDevJitter=")
      .number(ping.StdDevJitter)
      .fixed(",CountFailures=")
      .number(ping.CountFailures)
      .fixed(",DropRate=")
      .number(ping.DropRate)
      .fixed(",ResponseTime=")
      .real(result.value, 2)
      .time(result.timestampEpoch)
      .addTo(lines);
  return lines;
}

std::vector<std::string> influxAppLines(const ResultValues& result) {
  std::vector<std::string> lines;
  Line()
      .measurement(result.monType)
      .fixed("ResponseTime,name=")
      .tag(result.scenarioName)
      .fixed(",type=")
      .tag(result.monType)
      .fixed(",status=")
      .tag(result.scenarioStatus)
      .fixed(" status=")
      .quoted(result.scenarioStatus)
      .time(result.timestampEpoch)
      .addTo(lines);
  return lines;
}

std::string influxBody(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string body;
  body.reserve(size);
  for (const std::string& line : lines) {
    body += line;
    body += '\n';
  }
  return body;
}

std::string influxQueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4U];
      out += kHex[byte & 0x0FU];
    }
  }
  return out;
}

std::string influxIdentifier(std::string_view name) {
  bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') plain = false;
  }
  if (plain) return std::string(name);
  return "\"" + backslashBefore(name, "\\\"") + "\"";
}

std::string influxCreateDatabaseBody(std::string_view name) {
  return "q=" + influxQueryEscape("CREATE DATABASE " + influxIdentifier(name));
}

}  // namespace solbrane
