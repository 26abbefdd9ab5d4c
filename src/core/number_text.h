// Real numbers as the connectors write them.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace solbrane {

// `text` read whole as a number of type T (decimal, no sign for unsigned types, no spaces);
// nothing when it is empty, holds anything else or is out of T's range.
template <typename T>
std::optional<T> wholeNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fewest digits that read back as the same double; exponent form ("1.5e+06", "2e-05", at
// least two exponent digits) when the decimal exponent is below -4 or at least 6, plain
// otherwise ("1234.5", "1200"). Infinities and NaN as "+Inf", "-Inf", "NaN".
std::string shortestReal(double value);

// A number as JSON writes it: the fewest round-trip digits, exponent form ("1e-7", "1e+21")
// only below 1e-6 or from 1e21 on. Infinities and NaN, which JSON cannot hold, as null.
std::string jsonNumberText(double value);

// Fixed-point with `decimals` digits after the point ("1234.500000" for 6).
std::string fixedReal(double value, int decimals);

}  // namespace solbrane
