// Pieces of the connectors' JSON templates.
#pragma once

#include <string>
#include <string_view>

#include "core/json_text.h"
#include "result/result_record.h"

namespace solbrane {

// `,"key":"text"`, the text escaped for the inside of a JSON string.
inline void appendTextMember(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":\"";
  appendJsonEscaped(out, text);
  out += '"';
}

// The five phases of a URL or API result as text members, in the templates' order.
inline void appendPhaseMembers(std::string& out, const data2solbraneStruct& r) {
  appendTextMember(out, "DNSLookup", r.DNSLookup);
  appendTextMember(out, "TCPConnTime", r.TCPConnTime);
  appendTextMember(out, "TLSHandshake", r.TLSHandshake);
  appendTextMember(out, "ServerTime", r.ServerTime);
  appendTextMember(out, "ResponseTime", r.ResponseTime);
}

// The six ping statistics as text members, in the templates' order.
inline void appendPingMembers(std::string& out, const data2solbraneStruct& r) {
  appendTextMember(out, "BestTime", r.BestTime);
  appendTextMember(out, "WorstTime", r.WorstTime);
  appendTextMember(out, "AvgJitter", r.AvgJitter);
  appendTextMember(out, "StdDevJitter", r.StdDevJitter);
  appendTextMember(out, "CountFailures", r.CountFailures);
  appendTextMember(out, "DropRate", r.DropRate);
}

}  // namespace solbrane
