#include "auth/user_names.h"

namespace solbrane {
namespace {

constexpr std::string_view kRefusedAscii = "'!?\"@{}[]()=+~&`^%$.";
constexpr unsigned char kLeadOfLatin1 = 0xC2;  // UTF-8 lead byte of U+0080..U+00BF
constexpr unsigned char kDiaeresis = 0xA8;     // U+00A8 after that lead
constexpr unsigned char kDegree = 0xB0;        // U+00B0 after that lead

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool compliesWithNameRule(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      if (kRefusedAscii.find(static_cast<char>(byte)) != std::string_view::npos) return false;
      continue;
    }
    // Only a lead byte starts a character: a continuation byte equal to 0xA8 or 0xB0 belongs
    // to some other letter.
    if (byte == kLeadOfLatin1 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next == kDiaeresis || next == kDegree) return false;
    }
    while (i + 1 < name.size() && isContinuation(static_cast<unsigned char>(name[i + 1]))) ++i;
  }
  return true;
}

}  // namespace solbrane
