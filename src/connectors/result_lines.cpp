/*
 * Turns one result into the field lists of its summary and details lines, and renders such a list
 * as CSV or JSON. The ResultLineFields constructor picks fields by shape, formatting numbers and
 * maps into strings it owns; the field lists hold only views, which csvLine and jsonLine read
 * later. Both the result and the ResultLineFields object must therefore stay alive until rendering
 * is done.
 */
#include "connectors/result_lines.h"

#include <algorithm>
#include <vector>

#include "core/json_text.h"
#include "core/number_text.h"

namespace solbrane {
namespace {

template <typename Map, typename AppendValue>
std::string mapText(const std::optional<Map>& map, AppendValue appendValue) {
  // An absent map and an empty one stay distinct: the first gives null, the second {}.
  if (!map.has_value()) return "null";
  // Sorting pointers leaves the caller's map untouched and copies no keys or values.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map->size());
  for (const auto& entry : *map) entries.push_back(&entry);
  // Byte order; a key posted twice keeps its last value, as a JSON object would.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The stable sort put equal keys side by side in posted order, so an entry is skipped while
    // the next has its key. Texts posted as b:x, a:y, b:z give {"a":"y","b":"z"}.
    if (i + 1 < entries.size() && entries[i + 1]->first == entries[i]->first) continue;
    // Tests the text rather than i, since the first entries may have been skipped as duplicates.
    if (out.size() > 1) out += ',';
    appendJsonString(out, entries[i]->first);
    out += ':';
    appendValue(out, entries[i]->second);
  }
  out += '}';
  return out;
}

}  // namespace

std::string mapJson(const std::optional<NumberMap>& map) {
  return mapText(map, [](std::string& out, double value) { out += jsonNumberText(value); });
}

std::string mapJson(const std::optional<TextMap>& map) {
  return mapText(map,
                 [](std::string& out, const std::string& value) { appendJsonString(out, value); });
}

std::string csvLine(std::span<const LineField> fields) {
  std::size_t size = fields.size();
  for (const LineField& field : fields) size += field.text.size();
  std::string line;
  line.reserve(size);
  for (const LineField& field : fields) {
    // Comparing addresses rather than testing for an empty line keeps the column of an empty first
    // text: "" and "x" give ",x".
    if (&field != fields.data()) line += ',';
    // A line break inside a field would start a record of the sender's making: each CR and LF
    // is written as one blank, every other byte as it is.
    const std::size_t start = line.size();
    line += field.text;
    // Replaces byte for byte, so the length reserved above still holds; a CR LF pair becomes two
    // blanks.
    std::replace_if(
        line.begin() + static_cast<std::ptrdiff_t>(start), line.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  return line;
}

std::string jsonLine(std::span<const LineField> fields) {
  // Six per member is four quotes, a colon and a comma. Escaping can lengthen a text beyond this,
  // and the string then grows by itself.
  std::size_t size = 2;  // the braces; each member adds its key, text, quotes, colon and comma
  for (const LineField& field : fields) size += field.key.size() + field.text.size() + 6;
  std::string line;
  line.reserve(size);
  line += '{';
  for (const LineField& field : fields) {
    if (line.size() > 1) line += ',';
    line += '"';
    // Keys go out unescaped, so they must be plain literals.
    line += field.key;
    line += "\":";
    if (field.raw) {
      line += field.text;
    } else {
      line += '"';
      appendJsonEscaped(line, field.text);
      line += '"';
    }
  }
  line += '}';
  return line;
}

ResultLineFields::ResultLineFields(Shape shape, const data2solbraneStruct& r)
    : timestamp_(std::to_string(r.TimestampEpoch)) {
  // Nothing checks the bounds here. Ping details fill all 12 slots (five head fields, six
  // statistics, the response time), so one more field there needs larger arrays.
  const auto addSummary = [this](LineField field) { summary_[summaryCount_++] = field; };
  const auto addDetails = [this](LineField field) { details_[detailsCount_++] = field; };
  // Every line starts with these; applications leave out the location.
  const auto addHead = [&](const auto& addTo, bool withLocation) {
    addTo({"name", r.Name});
    addTo({"last", r.Last});
    addTo({"timestampEpoch", timestamp_});
    addTo({"status", r.Status});
    if (withLocation) addTo({"location", r.Location});
  };
  if (shape == Shape::kApp) {
    addHead(addSummary, false);
    addSummary({"mg", r.Msg});
    // Leaves detailsCount_ at 0, so details() is an empty span for applications.
    return;
  }
  // Owned strings must have their final text before a field is added, because the field views them
  // at that moment.
  value_ = fixedReal(r.Value, 6);
  addHead(addSummary, true);
  addSummary({"value", value_});
  addSummary({"mg", r.Msg});
  addHead(addDetails, true);
  switch (shape) {
    case Shape::kScenario:
      // The order here fixes the indices used below; all five are filled before any view of them
      // is taken.
      maps_ = {mapJson(r.Transactions), mapJson(r.FCP), mapJson(r.PLT), mapJson(r.DI),
               mapJson(r.NL)};
      addSummary({"transactions", maps_[0], true});
      addDetails({"value", value_});
      addDetails({"mg", r.Msg});
      addDetails({"fcp", maps_[1], true});
      addDetails({"plt", maps_[2], true});
      addDetails({"di", maps_[3], true});
      addDetails({"nl", maps_[4], true});
      return;
    case Shape::kHttp:
      addDetails({"1.DNSLookup", r.DNSLookup});
      addDetails({"2.TCPConnTime", r.TCPConnTime});
      addDetails({"3.TLSHandshake", r.TLSHandshake});
      addDetails({"4.ServerTime", r.ServerTime});
      addDetails({"5.ResponseTime", r.ResponseTime});
      return;
    case Shape::kPing:
      addDetails({"BestTime", r.BestTime});
      addDetails({"WorstTime", r.WorstTime});
      addDetails({"AvgJitter", r.AvgJitter});
      addDetails({"StdDevJitter", r.StdDevJitter});
      addDetails({"CountFailures", r.CountFailures});
      addDetails({"DropRate", r.DropRate});
      [[fallthrough]];
    case Shape::kPlain:
      // The same value as in the summary, with two decimals instead of six: 1.5 reads 1.50 here
      // and 1.500000 there.
      responseTime_ = fixedReal(r.Value, 2);
      addDetails({"ResponseTime", responseTime_});
      return;
    case Shape::kApp:
      return;
  }
}

}  // namespace solbrane
