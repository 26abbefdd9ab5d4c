/*
 * Checks addresses by consuming them from the front: consumeIPv4 strips the dotted part from its
 * view, and each public check then decides what may follow.
 */
#include "install/endpoint_check.h"

#include "core/text.h"

namespace solbrane {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes one dotted IPv4 address from the front of `text`.
bool consumeIPv4(std::string_view& text) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    // Reading stops after a fourth digit, so value stays within 9999 and cannot overflow, while
    // "1234" still fails the length test below.
    while (digits < text.size() && isDigit(text[digits]) && digits < 4) {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (digits > 1 && text.front() == '0') return false;  // no leading zeros
    text.remove_prefix(digits);
  }
  return true;
}

}  // namespace

bool validEP(std::string_view epAddress) {
  std::string_view text = trimSpaces(epAddress);
  if (!consumeIPv4(text)) return false;
  if (text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validIP4(std::string_view epAddress) {
  std::string_view text = trimSpaces(epAddress);
  return consumeIPv4(text) && text.empty();
}

}  // namespace solbrane
