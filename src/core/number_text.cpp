/*
 * Turns doubles into text. shortestReal() and jsonNumberText() answer non-finite values
 * themselves, then share shortestForm(), which takes the digits and exponent from std::to_chars
 * and lays them out again, plain or with an exponent, by the limits each caller passes.
 * fixedReal() leaves everything to fmt.
 */
#include "core/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace solbrane {

namespace {

// The shortest round-trip digits of a finite value, in exponent form when the decimal exponent
// is below `lowest` or at least `highest`, with at least `exponentDigits` exponent digits.
std::string shortestForm(double value, int lowest, int highest, int exponentDigits) {
  // The shortest round-trip digits, in exponent form: d[.ddd]e±x.
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus but no plus, so only a '+' is skipped: "e+06" gives 6, "e-05" gives
  // -5.
  const std::string_view exponentText = text.substr(e + (text[e + 1] == '+' ? 2 : 1));
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  const bool negative = text.front() == '-';
  std::string digits;
  for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }

  std::string out = negative ? "-" : "";
  if (exponent < lowest || exponent >= highest) {
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The width is a minimum: -5 becomes e-05 with 2 digits, -7 becomes e-7 with 1.
    out += fmt::format("e{}{:0{}d}", exponent < 0 ? '-' : '+', std::abs(exponent), exponentDigits);
    return out;
  }
  // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // 1200 has digits "12" and exponent 3, so two zeros pad it to four places; 1234.5 has five
  // digits, so the point goes after the fourth.
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) {
    out += digits;
    out.append(integerDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, integerDigits);
    out += '.';
    out.append(digits, integerDigits);
  }
  return out;
}

}  // namespace

std::string shortestReal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return shortestForm(value, -4, 6, 2);
}

std::string jsonNumberText(double value) {
  if (!std::isfinite(value)) return "null";
  return shortestForm(value, -6, 21, 1);
}

std::string fixedReal(double value, int decimals) {
  return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace solbrane
