// The lines of the local result files. A line is a list of fields, written as CSV (the texts
// joined by commas, as they are but for CR and LF, each written as a blank so that one result
// stays one record: no quoting, no escaping) or as a JSON object (texts escaped, the maps
// embedded as compact JSON). Each result gets a summary line and, but for applications, a details
// line; ResultLineSink writes them.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "connectors/result_view.h"

namespace solbrane {

// A map as compact JSON with keys in ascending byte order; "null" when absent.
std::string mapJson(const std::optional<NumberMap>& map);
std::string mapJson(const std::optional<TextMap>& map);

// One field of a line: its JSON key and its text; a raw text is JSON already (a map).
struct LineField {
  std::string_view key;
  std::string_view text;
  bool raw = false;
};
// The texts joined by commas, each CR and LF inside a text written as one blank.
std::string csvLine(std::span<const LineField> fields);
std::string jsonLine(std::span<const LineField> fields);

// The fields of a result's two lines for its shape. Views into the result and into this object.
class ResultLineFields {
 public:
  ResultLineFields(Shape shape, const data2solbraneStruct& result);
  ResultLineFields(const ResultLineFields&) = delete;
  ResultLineFields& operator=(const ResultLineFields&) = delete;

  std::span<const LineField> summary() const { return {summary_.data(), summaryCount_}; }
  std::span<const LineField> details() const { return {details_.data(), detailsCount_}; }

 private:
  std::string timestamp_, value_, responseTime_;
  std::array<std::string, 5> maps_;  // transactions, fcp, plt, di, nl
  std::array<LineField, 12> summary_{}, details_{};
  std::size_t summaryCount_ = 0, detailsCount_ = 0;
};

}  // namespace solbrane
