#include "result/result_record.h"

#include <array>
#include <cstddef>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "core/json_fields.h"
#include "core/text.h"

namespace solbrane {
namespace json = boost::json;
namespace {

using Record = data2solbraneStruct;

// One known key and where its value goes: exactly one of the pointers is set.
struct FieldSpec {
  std::string Record::*text = nullptr;
  std::int64_t Record::*integer = nullptr;
  double Record::*number = nullptr;
  std::optional<NumberMap> Record::*numberMap = nullptr;
  std::optional<TextMap> Record::*textMap = nullptr;
};

constexpr FieldSpec text(std::string Record::*member) { return {.text = member}; }
constexpr FieldSpec textMap(std::optional<TextMap> Record::*member) { return {.textMap = member}; }

// In the record's order; the key names are exact, blanks and leading digits included.
constexpr std::array<std::string_view, 30> kKeys = {"name",
                                                    "last",
                                                    "timestampEpoch",
                                                    "status",
                                                    "location",
                                                    "transactions",
                                                    "fcp",
                                                    "plt",
                                                    "di",
                                                    "nl",
                                                    "value",
                                                    "ttl",
                                                    "msg",
                                                    "1.BestTime",
                                                    "2.WorstTime",
                                                    "3.AvgJitter",
                                                    "4.StdDevJitter",
                                                    "5.CountFailures",
                                                    "6.DropRate",
                                                    "1.DNSLookup",
                                                    "2.TCPConnTime",
                                                    "3.TLSHandshake",
                                                    "4.ServerTime",
                                                    "5.ResponseTime",
                                                    "1.Timer Wait",
                                                    "2.Lock Time",
                                                    "3.CPU Time",
                                                    "1.Elapsed Time",
                                                    "1.Wait Time",
                                                    "2.CPU Time"};

const std::array<FieldSpec, 30> kFields = {
    text(&Record::Name),
    text(&Record::Last),
    FieldSpec{.integer = &Record::TimestampEpoch},
    text(&Record::Status),
    text(&Record::Location),
    FieldSpec{.numberMap = &Record::Transactions},
    textMap(&Record::FCP),
    textMap(&Record::PLT),
    textMap(&Record::DI),
    textMap(&Record::NL),
    FieldSpec{.number = &Record::Value},
    text(&Record::TTL),
    text(&Record::Msg),
    text(&Record::BestTime),
    text(&Record::WorstTime),
    text(&Record::AvgJitter),
    text(&Record::StdDevJitter),
    text(&Record::CountFailures),
    text(&Record::DropRate),
    text(&Record::DNSLookup),
    text(&Record::TCPConnTime),
    text(&Record::TLSHandshake),
    text(&Record::ServerTime),
    text(&Record::ResponseTime),
    text(&Record::TimerWait),
    text(&Record::LockTime),
    text(&Record::CPUTime),
    text(&Record::ElapsedTime),
    text(&Record::WaitTime),
    text(&Record::CPUTime2),
};

// An object whose every member decodes with `decodeOne`; null leaves the map absent. A null
// member keeps its key with the zero value.
template <typename Map, typename DecodeOne>
Status decodeMap(const json::value& value, std::string_view key, std::optional<Map>& out,
                 DecodeOne decodeOne) {
  if (value.is_null()) return success();
  if (!value.is_object()) {
    return Error{fmt::format("cannot decode {} into key \"{}\": an object is required",
                             jsonKindName(value), key)};
  }
  Map map;
  map.reserve(value.get_object().size());
  for (const auto& [name, member] : value.get_object()) {
    typename Map::value_type::second_type decoded{};
    if (!decodeOne(member, key, decoded).ok()) {
      // Named in full only for the message: the usual member decodes without formatting.
      return decodeOne(member, fmt::format("{}.{}", key, std::string_view(name)), decoded);
    }
    std::string decodedName;
    appendValidUtf8(decodedName, name);
    map.emplace_back(std::move(decodedName), std::move(decoded));
  }
  out = std::move(map);
  return success();
}

Status decodeField(const FieldSpec& spec, std::string_view key, const json::value& value,
                   Record& record) {
  if (spec.text != nullptr) return decodeStringField(value, key, record.*spec.text);
  if (spec.integer != nullptr) return decodeInt64Field(value, key, record.*spec.integer);
  if (spec.number != nullptr) return decodeDoubleField(value, key, record.*spec.number);
  if (spec.numberMap != nullptr) {
    return decodeMap(value, key, record.*spec.numberMap, decodeDoubleField);
  }
  return decodeMap(value, key, record.*spec.textMap, decodeStringField);
}

Status decodeRoot(const json::value& root, Record& record) {
  if (root.is_null()) return success();
  if (!root.is_object()) {
    return Error{
        fmt::format("cannot decode {} into a result: an object is required", jsonKindName(root))};
  }
  for (const auto& [key, value] : root.get_object()) {
    const int index = matchField(kKeys, key);
    if (index < 0) continue;
    const auto at = static_cast<std::size_t>(index);
    if (Status decoded = decodeField(kFields[at], kKeys[at], value, record); !decoded.ok()) {
      return decoded;
    }
  }
  return success();
}

}  // namespace

Result<data2solbraneStruct> decodeResultRecord(std::string_view body) {
  Record record;
  const Status decoded =
      readJson(body, [&record](const json::value& root) { return decodeRoot(root, record); });
  if (!decoded.ok()) return decoded.error();
  return record;
}

}  // namespace solbrane
