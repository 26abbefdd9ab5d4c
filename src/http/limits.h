// What the listener takes from a client and for how long it waits: the sizes it refuses, the
// memory it lends to request headers and bodies, and the time-outs after which it closes a
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace solbrane {

// A request header (start line and fields) above this is refused with 431.
inline constexpr uint32_t kHeaderLimit = 1U << 20;
// What a connection may hold for a header it is reading, or has read, without asking the
// header budget: an ordinary header fits, so ordinary requests never meet the budget.
inline constexpr uint64_t kHeaderBytesAlwaysHeld = uint64_t{32} << 10;
// The header memory held beyond that, over all connections. A header that would pass it is
// refused with 503 and Retry-After, and its connection closed.
inline constexpr uint64_t kHeaderBudgetBytes = uint64_t{64} << 20;
// While a body is read, a chunk's size line (with its extensions) or the trailer fields after the
// last chunk above this are refused with 400: the read buffer holds each whole.
inline constexpr uint64_t kChunkLineLimit = kHeaderBytesAlwaysHeld;
// A request body above this (declared or arriving) is refused with 413.
inline constexpr uint64_t kBodyLimit = uint64_t{64} << 20;
// The body limit of the routes anyone may call without a token (the logins, whose bodies hold a
// user name and a password, /ping, /refresh_token, /docs/ and /api/metrics): an anonymous client
// cannot take the body budget from the probes.
inline constexpr uint64_t kAnonymousBodyLimit = uint64_t{64} << 10;
// The request bodies being read and handled at once, over all connections. A large body that
// would pass it is refused with 503 and Retry-After before any of it is read.
inline constexpr uint64_t kBodyBudgetBytes = uint64_t{256} << 20;
// A body up to this size is small: it is always admitted (it still counts in the budget) and its
// handler may run on the I/O thread; a larger one is handled on the workers.
inline constexpr uint64_t kLargeBodyBytes = uint64_t{256} << 10;

struct Timeouts {
  // The whole header of a request, from the connection (TLS handshake included) for the first
  // request, from its first byte for the later ones.
  std::chrono::milliseconds header = std::chrono::seconds(60);
  // A body read that brings no byte.
  std::chrono::milliseconds bodyProgress = std::chrono::seconds(60);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  // An answer (or the 100 Continue) the client does not take.
  std::chrono::milliseconds write = std::chrono::seconds(60);
};

// The time-outs with every one multiplied by `scale`, a positive decimal number (the test aid
// SOLBRANE_HTTP_TIMEOUT_SCALE); the defaults when `scale` is empty or not such a number.
Timeouts scaledTimeouts(std::string_view scale);

// The time-outs in force, read once from the environment.
const Timeouts& listenerTimeouts();

}  // namespace solbrane
