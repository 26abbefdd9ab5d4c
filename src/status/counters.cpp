#include "status/counters.h"

namespace solbrane {

void LastFailure::set(std::string_view text, SystemTime when) {
  const std::lock_guard lock(mutex_);
  seen_ = Seen{.text = std::string(text), .when = when};
}

std::optional<LastFailure::Seen> LastFailure::get() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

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

void SettingsApplied::set(SystemTime when, SettingsChange source) {
  const std::lock_guard lock(mutex_);
  seen_ = Seen{.when = when, .source = source};
}

std::optional<SettingsApplied::Seen> SettingsApplied::get() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

StatusCounters& statusCounters() {
  static auto* counters = new StatusCounters();  // never destroyed: counted until the very end
  return *counters;
}

}  // namespace solbrane
