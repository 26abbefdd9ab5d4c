/*
 * Decodes the JSON body of a posted monitoring result through one constant table that pairs each
 * key with a member or a decoding function. `decodeResultRecord` has `readJson` parse the body and
 * hands the root value to the table, which fills a local record. Scalar fields are listed as
 * member pointers; the map fields go through `numberMap` or `textMap`, which both rest on
 * `decodeMap`. Errors travel back as a `Status`, and the caller receives a record only when the
 * whole body decoded.
 */
#include "result/result_record.h"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "core/json_fields.h"
#include "core/text.h"

namespace solbrane {
namespace json = boost::json;
namespace {

using Record = data2solbraneStruct;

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
  // Filled aside and moved into `out` at the end, so a failing member leaves `out` untouched. An
  // empty object ends as a present but empty map, unlike null.
  Map map;
  map.reserve(value.get_object().size());
  for (const auto& [name, member] : value.get_object()) {
    // On failure the member is decoded a second time and `.error()` is taken unchecked, so
    // `decodeOne` must fail again on the same value. Member "x" of "fcp" is then reported as
    // "fcp.x".
    auto decoded = decodeOne(member, key);
    if (!decoded.ok()) {
      // Named in full only for the message: the usual member decodes without formatting.
      return decodeOne(member, fmt::format("{}.{}", key, std::string_view(name))).error();
    }
    std::string decodedName;
    appendValidUtf8(decodedName, name);
    // In a number map `{"a": null}` becomes the entry "a" with 0, in a text map "a" with an empty
    // text.
    map.emplace_back(std::move(decodedName),
                     std::move(decoded.value()).value_or(typename Map::value_type::second_type{}));
  }
  out = std::move(map);
  return success();
}

// The member is a template argument, so that each map field gets a plain function of its own whose
// address the table can hold.
template <std::optional<NumberMap> Record::*Member>
Status numberMap(const json::value& value, std::string_view key, Record& record) {
  return decodeMap(value, key, record.*Member, decodeDoubleField);
}

template <std::optional<TextMap> Record::*Member>
Status textMap(const json::value& value, std::string_view key, Record& record) {
  return decodeMap(value, key, record.*Member, decodeStringField);
}

// In the record's order; the key names are exact, blanks and leading digits included.
constexpr JsonFieldTable<Record, 30> kFields({{
    {"name", &Record::Name},
    {"last", &Record::Last},
    {"timestampEpoch", &Record::TimestampEpoch},
    {"status", &Record::Status},
    {"location", &Record::Location},
    {"transactions", &numberMap<&Record::Transactions>},
    {"fcp", &textMap<&Record::FCP>},
    {"plt", &textMap<&Record::PLT>},
    {"di", &textMap<&Record::DI>},
    {"nl", &textMap<&Record::NL>},
    {"value", &Record::Value},
    {"ttl", &Record::TTL},
    {"msg", &Record::Msg},
    {"1.BestTime", &Record::BestTime},
    {"2.WorstTime", &Record::WorstTime},
    {"3.AvgJitter", &Record::AvgJitter},
    {"4.StdDevJitter", &Record::StdDevJitter},
    {"5.CountFailures", &Record::CountFailures},
    {"6.DropRate", &Record::DropRate},
    {"1.DNSLookup", &Record::DNSLookup},
    {"2.TCPConnTime", &Record::TCPConnTime},
    {"3.TLSHandshake", &Record::TLSHandshake},
    {"4.ServerTime", &Record::ServerTime},
    {"5.ResponseTime", &Record::ResponseTime},
    {"1.Timer Wait", &Record::TimerWait},
    {"2.Lock Time", &Record::LockTime},
    {"3.CPU Time", &Record::CPUTime},
    {"1.Elapsed Time", &Record::ElapsedTime},
    {"1.Wait Time", &Record::WaitTime},
    {"2.CPU Time", &Record::CPUTime2},
}});

}  // namespace

// Fields decoded before a failure are dropped with the local record.
Result<data2solbraneStruct> decodeResultRecord(std::string_view body) {
  Record record;
  const Status decoded = readJson(body, [&record](const json::value& root) {
    return kFields.decodeRoot(root, record, FieldFault::kFailsRecord, "a result");
  });
  if (!decoded.ok()) return decoded.error();
  return record;
}

}  // namespace solbrane
