#pragma once

#include <string_view>

namespace solbrane {

// "10.0.0.1:8052": a dotted IPv4 address (numbers 0 to 255 without leading zeros), a colon and
// one or more decimal digits, with no range limit on the port. Spaces around the text are
// ignored for the check only.
bool validEP(std::string_view epAddress);

// "10.0.0.1": a dotted IPv4 address and nothing else, spaces around it ignored.
bool validIP4(std::string_view epAddress);

}  // namespace solbrane
