/*
 * Turns one result into InfluxDB line-protocol text and builds the request bodies that carry it or
 * create a database. influxLines picks the builder for a shape; each builder assembles its points
 * piece by piece through Line, which escapes tag and field texts for the place they take and
 * remembers whether the point may be written. Finished points gather in a vector, and influxBody
 * joins them for a 1.x write. Nothing is kept between calls.
 */
#include "connectors/influx_lines.h"

#include <cstdint>

#include "core/json_text.h"
#include "core/number_text.h"
#include "core/text.h"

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
  // Goes in unescaped and unchecked, so it is for the template's own literals; result texts belong
  // in tag, measurement or quoted.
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
  // The text is appended even when it fails the test: the flag alone decides, and addTo then drops
  // the whole point. An empty text is no JSON number, so a missing figure costs its line.
  Line& number(std::string_view text) {
    if (!isJsonNumber(text)) writable_ = false;
    out_ += text;
    return *this;
  }
  Line& real(double value, int decimals) {
    out_ += fixedReal(value, decimals);
    return *this;
  }
  // The leading space ends the field set, so this has to be the last piece before addTo.
  Line& time(std::int64_t stamp) {
    out_ += ' ';
    out_ += std::to_string(stamp);
    return *this;
  }

  // Moves the text out, which leaves the object spent: call it once, at the end. An unwritable
  // point is skipped without a word to the caller.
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
void addSummary(std::vector<std::string>& lines, const ResultView& view) {
  const data2solbraneStruct& r = view.result;
  Line()
      .measurement(view.monType)
      .fixed("ResponseTime,name=")
      .tag(r.Name)
      .fixed(",type=")
      .tag(view.monType)
      .fixed(",status=")
      .tag(r.Status)
      .fixed(",location=")
      .tag(r.Location)
      .fixed(" responseTime=")
      .real(r.Value, 6)
      .fixed(",status=")
      .quoted(r.Status)
      .time(view.nanoseconds())
      .addTo(lines);
}

// "<monType>DetailedResponseTime,name=..,status=..,location=.. ": the start of every detail line.
Line detailLine(const ResultView& view) {
  const data2solbraneStruct& r = view.result;
  Line line;
  line.measurement(view.monType)
      .fixed("DetailedResponseTime,name=")
      .tag(r.Name)
      .fixed(",status=")
      .tag(r.Status)
      .fixed(",location=")
      .tag(r.Location)
      .fixed(" ");
  // The text ends in the space that opens the field set, so the caller's first field follows
  // without a comma.
  return line;
}

// "<measurement>,name=..,status=..,location=..,transactionName=.. ": the start of the scenario's
// transaction and page-timing lines.
Line transactionLine(std::string_view measurement, const data2solbraneStruct& r,
                     std::string_view transaction) {
  Line line;
  line.fixed(measurement)
      .fixed(",name=")
      .tag(r.Name)
      .fixed(",status=")
      .tag(r.Status)
      .fixed(",location=")
      .tag(r.Location)
      .fixed(",transactionName=")
      .tag(transaction)
      .fixed(" responseTime=");
  return line;
}

}  // namespace

std::string influxMeasurement(std::string_view text) { return backslashBefore(text, ", "); }

std::string influxTagValue(std::string_view text) { return backslashBefore(text, ",= "); }

// Commas and spaces need no escape between the quotes; say "hi" becomes say \"hi\".
std::string influxStringField(std::string_view text) { return backslashBefore(text, "\"\\"); }

std::vector<std::string> influxScenarioLines(const ResultView& view) {
  const data2solbraneStruct& r = view.result;
  const std::int64_t time = view.nanoseconds();
  const NumberMap& transactions = entriesOf(r.Transactions);
  // Pairs each measurement with its entries, so that one loop writes all four kinds; a new timing
  // needs only a row here.
  const std::pair<std::string_view, const TextMap*> timings[] = {
      {"ScenarioFCPResponseTime", &entriesOf(r.FCP)},
      {"ScenarioPLTResponseTime", &entriesOf(r.PLT)},
      {"ScenarioDIResponseTime", &entriesOf(r.DI)},
      {"ScenarioNLResponseTime", &entriesOf(r.NL)}};
  std::vector<std::string> lines;
  // One summary, then one slot per entry: 2 transactions and 3 entries in each of the four timing
  // maps reserve 1 + 2 + 12 = 15. Unwritable lines leave slots unused.
  std::size_t count = 1 + transactions.size();
  for (const auto& timing : timings) count += timing.second->size();
  lines.reserve(count);
  Line()
      .fixed("ScenarioResponseTime,name=")
      .tag(r.Name)
      .fixed(",type=scenario,status=")
      .tag(r.Status)
      .fixed(",location=")
      .tag(r.Location)
      .fixed(" responseTime=")
      .real(r.Value, 6)
      .fixed(",status=")
      .quoted(r.Status)
      .time(time)
      .addTo(lines);
  for (const auto& [name, value] : transactions) {
    transactionLine("ScenarioTransResponseTime", r, name).real(value, 6).time(time).addTo(lines);
  }
  for (const auto& [measurement, entries] : timings) {
    for (const auto& [name, text] : *entries) {
      transactionLine(measurement, r, name).number(text).time(time).addTo(lines);
    }
  }
  return lines;
}

std::vector<std::string> influxObjLines(const ResultView& view) {
  const data2solbraneStruct& r = view.result;
  std::vector<std::string> lines;
  addSummary(lines, view);
  // All five phases share one point, so a single bad figure drops them all, while the summary,
  // added on its own, is not affected.
  detailLine(view)
      .fixed("DNSLookup=")
      .number(r.DNSLookup)
      .fixed(",TCPConnTime=")
      .number(r.TCPConnTime)
      .fixed(",TLSHandshake=")
      .number(r.TLSHandshake)
      .fixed(",ServerTime=")
      .number(r.ServerTime)
      .fixed(",ResponseTime=")
      .number(r.ResponseTime)
      .time(view.nanoseconds())
      .addTo(lines);
  return lines;
}

std::vector<std::string> influxTcpLines(const ResultView& view) {
  std::vector<std::string> lines;
  addSummary(lines, view);
  detailLine(view)
      .fixed("ResponseTime=")
      .real(view.result.Value, 2)
      .time(view.nanoseconds())
      .addTo(lines);
  return lines;
}

std::vector<std::string> influxPingLines(const ResultView& view) {
  const data2solbraneStruct& r = view.result;
  std::vector<std::string> lines;
  addSummary(lines, view);
  detailLine(view)
      .fixed("BestTime=")
      .number(r.BestTime)
      .fixed(",WorstTime=")
      .number(r.WorstTime)
      .fixed(",AvgJitter=")
      .number(r.AvgJitter)
      .fixed(",StdDevJitter=")
      .number(r.StdDevJitter)
      .fixed(",CountFailures=")
      .number(r.CountFailures)
      .fixed(",DropRate=")
      .number(r.DropRate)
      .fixed(",ResponseTime=")
      .real(r.Value, 2)
      .time(view.nanoseconds())
      .addTo(lines);
  return lines;
}

std::vector<std::string> influxAppLines(const ResultView& view) {
  std::vector<std::string> lines;
  // The status is written twice: as a tag, and as a quoted field because a point must have at
  // least one field and this kind has no figure to give.
  Line()
      .measurement(view.monType)
      .fixed("ResponseTime,name=")
      .tag(view.result.Name)
      .fixed(",type=")
      .tag(view.monType)
      .fixed(",status=")
      .tag(view.result.Status)
      .fixed(" status=")
      .quoted(view.result.Status)
      .time(view.nanoseconds())
      .addTo(lines);
  return lines;
}

std::vector<std::string> influxLines(Shape shape, const ResultView& view) {
  using Builder = std::vector<std::string> (*)(const ResultView&);
  // The list is positional, so its order must stay in step with forShape; the chosen builder is
  // called at once.
  return forShape<Builder>(shape, {influxScenarioLines, influxObjLines, influxTcpLines,
                                   influxPingLines, influxAppLines})(view);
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

std::string influxQueryEscape(std::string_view text) { return queryEscape(text); }

std::string influxIdentifier(std::string_view name) {
  // The empty test comes first because front() needs a character; an empty name is thus quoted
  // too.
  bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') plain = false;
  }
  if (plain) return std::string(name);
  return "\"" + backslashBefore(name, "\\\"") + "\"";
}

std::string influxCreateDatabaseBody(std::string_view name) {
  // The identifier is quoted first and the whole statement escaped afterwards, with "q=" left
  // outside so that its equals sign survives. The name my-db gives q=CREATE+DATABASE+%22my-db%22.
  return "q=" + influxQueryEscape("CREATE DATABASE " + influxIdentifier(name));
}

}  // namespace solbrane
