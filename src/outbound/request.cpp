#include "outbound/request.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace solbrane {
namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

constexpr unsigned kBelowControls = 0x20;   // bytes below it are control characters
constexpr unsigned kBelowPrintable = 0x21;  // the same with the blank

constexpr bool isRefused(unsigned char byte, unsigned below) {
  return byte < below || byte == 0x7F;
}

// Whether one of the eight bytes of `word` is below `below` (at most 0x80) or is 0x7F: the
// zero-byte test of the bit-twiddling folklore, exact about whether such a byte exists.
constexpr bool wordHoldsRefused(std::uint64_t word, unsigned below) {
  const std::uint64_t lower = (word - kEveryByte * below) & ~word & kHighBits;
  const std::uint64_t del = word ^ (kEveryByte * 0x7F);
  const std::uint64_t deletes = (del - kEveryByte) & ~del & kHighBits;
  return (lower | deletes) != 0;
}

// Eight bytes at a time: every request passes here before it is set up, and its header lines
// hold long tokens.
bool holdsRefused(std::string_view text, unsigned below) {
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= text.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (wordHoldsRefused(word, below)) return true;
  }
  for (; i < text.size(); ++i) {
    if (isRefused(static_cast<unsigned char>(text[i]), below)) return true;
  }
  return false;
}

// As the transport errors read: "<method> <url>: <reason>"; a method or URL that is itself the
// fault is quoted, so that its bytes show.
Error refusal(std::string_view method, std::string_view url, std::string_view reason) {
  return Error{fmt::format("{} {}: not sent, {}", method, url, reason)};
}

// Why a header line holding a control character is refused. Its name is what comes before the
// first colon; the value may be a secret: only a name free of control characters is shown.
std::string headerFault(std::string_view line) {
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || holdsRefused(name, kBelowControls)) {
    return "a header name holds a control character";
  }
  return fmt::format("the header {} holds a control character", quoteText(name));
}

}  // namespace

Status checkSendable(const OutboundRequest& request) {
  if (holdsRefused(request.method, kBelowPrintable)) {
    return refusal(quoteText(request.method), quoteText(request.url),
                   "the method holds a control character or a blank");
  }
  if (holdsRefused(request.url, kBelowPrintable)) {
    return refusal(request.method, quoteText(request.url),
                   "the URL holds a control character or a blank");
  }
  for (const std::string& header : request.headers) {
    if (holdsRefused(header, kBelowControls)) {
      return refusal(request.method, request.url, headerFault(header));
    }
  }
  return success();
}

}  // namespace solbrane
