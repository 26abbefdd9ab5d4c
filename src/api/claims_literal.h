#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace solbrane {

// A claim number as log lines show it: shortest form, exponent form ("1.7e+09")
// when the exponent is below -4 or at least 6.
std::string floatText(double value);

// The claims written as a literal of their map type, keys sorted:
// Claims{"exp":1.7e+09, "group":"admin", "id":"admin"}.
std::string claimsLiteral(const boost::json::object& claims);

}  // namespace solbrane
