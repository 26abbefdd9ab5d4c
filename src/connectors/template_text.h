// Pieces of the connectors' JSON templates.
#pragma once

#include <string>
#include <string_view>

#include "connectors/result_values.h"
#include "core/json_text.h"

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
inline void appendPhaseMembers(std::string& out, const HttpPhases& phases) {
  appendTextMember(out, "DNSLookup", phases.DNSLookup);
  appendTextMember(out, "TCPConnTime", phases.TCPConnTime);
  appendTextMember(out, "TLSHandshake", phases.TLSHandshake);
  appendTextMember(out, "ServerTime", phases.ServerTime);
  appendTextMember(out, "ResponseTime", phases.ResponseTime);
}

// The six ping statistics as text members, in the templates' order.
inline void appendPingMembers(std::string& out, const PingStatistics& statistics) {
  appendTextMember(out, "BestTime", statistics.BestTime);
  appendTextMember(out, "WorstTime", statistics.WorstTime);
  appendTextMember(out, "AvgJitter", statistics.AvgJitter);
  appendTextMember(out, "StdDevJitter", statistics.StdDevJitter);
  appendTextMember(out, "CountFailures", statistics.CountFailures);
  appendTextMember(out, "DropRate", statistics.DropRate);
}

}  // namespace solbrane
