#include "core/duration_text.h"

#include <cstdint>

namespace solbrane {
namespace {

// Appends `whole` followed by the fraction `frac` of `digits` decimals, trailing zeros dropped.
void appendDecimal(std::string& out, uint64_t whole, uint64_t frac, int digits) {
  out += std::to_string(whole);
  if (frac == 0) return;
  std::string decimals(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    decimals[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  out += '.';
  out += decimals;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  const int64_t signedNs = d.count();
  if (signedNs == 0) return "0s";
  // Work on the magnitude as unsigned so that the most negative value has a magnitude too.
  const uint64_t ns =
      signedNs < 0 ? ~static_cast<uint64_t>(signedNs) + 1 : static_cast<uint64_t>(signedNs);
  std::string out;
  if (signedNs < 0) out += '-';

  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (ns < kMicro) {
    out += std::to_string(ns);
    out += "ns";
  } else if (ns < kMilli) {
    appendDecimal(out, ns / kMicro, ns % kMicro, 3);
    out += "µs";
  } else if (ns < kSecond) {
    appendDecimal(out, ns / kMilli, ns % kMilli, 6);
    out += "ms";
  } else {
    const uint64_t seconds = ns / kSecond;
    const uint64_t hours = seconds / 3600;
    const uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    appendDecimal(out, seconds % 60, ns % kSecond, 9);
    out += 's';
  }
  return out;
}

}  // namespace solbrane
