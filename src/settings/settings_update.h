// An administrator's replacement of the settings record: part of it applied at once, the whole
// of it stored in a normalised form that the next start reads. SettingsStore::update puts these
// pieces together.
#pragma once

#include <string>

#include "settings/applied.h"
#include "settings/record.h"

namespace solbrane {

// Who changed the record and when: the user name, the token's group and the local time to the
// minute ("2024-03-01 09:15").
struct UpdateStamp {
  std::string user, group, lastUpdate;
};

// The stored form of an update: a compact JSON object of 61 string members, "user", "group" and
// "lastUpdate" first, then the record's keys (and "lastUpdate" once more) in a fixed order.
// Every key is written, empty when the request left it out; an empty location takes the name.
std::string normalisedSettingsText(const configuration& record, const UpdateStamp& stamp);

// `current` with the values an update applies at once replaced from `record`: the component
// address and port, the two result-file switches and the InfluxDB (all but the index), Splunk,
// Elasticsearch and Zabbix values, copied as texts. Nothing derived from them is recomputed:
// modes, end points and the Splunk token text change at the next start.
AppliedSettings applyUpdateValues(const configuration& record, const AppliedSettings& current);

enum class UpdateOutcome {
  kUpdated,     // stored and applied
  kIncomplete,  // stored and applied, but a number or boolean was invalid (applied as 0 or false)
  kNotStored,   // the store write failed; the values applied at once stay applied
};

}  // namespace solbrane
