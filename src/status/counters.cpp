/*
 * Gives the refusal reasons and settings sources the fixed words that the metrics labels and the
 * status JSON share, so changing a word here changes both.
 */
#include "status/counters.h"

namespace solbrane {

std::string_view tokenRefusalName(TokenRefusal reason) {
  switch (reason) {
    case TokenRefusal::kMissing:
      return "missing";
    case TokenRefusal::kInvalid:
      return "invalid";
    case TokenRefusal::kExpired:
      return "expired";
    case TokenRefusal::kRevoked:
      return "revoked";
    case TokenRefusal::kSuperseded:
      return "superseded";
  }
  // Reached only by a value outside the enumerators, since the switch handles each of them.
  return "invalid";
}

std::string_view settingsChangeName(SettingsChange source) {
  switch (source) {
    case SettingsChange::kStart:
      return "start";
    case SettingsChange::kPush:
      return "push";
    case SettingsChange::kUpdate:
      return "update";
  }
  return "start";
}

}  // namespace solbrane
