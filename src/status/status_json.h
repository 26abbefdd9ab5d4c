// The status figures as the JSON object of GET /api/status.
#pragma once

#include <boost/json/object.hpp>

#include "status/figures.h"

namespace solbrane {

// {"process":{...},"store":{...},"resultFiles":{...},"outputs":{"<name>":{...}},
//  "listener":{...},"tokens":{...},"settings":{...}}; times in local RFC 3339 form, a last
// error or a settings change that never happened as null.
boost::json::object statusJson(const StatusFigures& figures);

}  // namespace solbrane
