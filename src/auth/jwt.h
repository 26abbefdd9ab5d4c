// RS256 tokens: a header naming RS256/JWT, a claims object, and an RSASSA-PKCS1-v1_5 SHA-256
// signature, each base64url without padding, joined by dots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "auth/rsa_keys.h"
#include "core/result.h"

namespace solbrane {

using Claims = boost::json::object;

// The claims written with their keys in ascending order.
Result<std::string> signToken(const Claims& claims, const PKey& privateKey);

enum class TokenFault {
  kNone,
  kMalformed,    // not three segments, bad base64url, claims not a JSON object
  kAlgorithm,    // the header names another algorithm
  kSignature,    // the signature does not verify
  kExpired,      // "exp" has passed
  kNotValidYet,  // "iat" or "nbf" lies ahead
};

struct VerifiedToken {
  TokenFault fault = TokenFault::kNone;
  std::string message;  // the reason, when fault is not kNone
  Claims claims;        // decoded whenever the signature verified
};

// Parses and verifies `token` at Unix time `now` (seconds). The time claims "exp", "iat" and
// "nbf" are checked only when they are numbers; the signature always comes first, so the claims
// of a token that fails it are never trusted.
VerifiedToken verifyToken(std::string_view token, const PKey& publicKey, int64_t now);

// A number claim as a double (every JSON number reads as one); nothing when
// absent or not a number.
std::optional<double> numberClaim(const Claims& claims, std::string_view name);

}  // namespace solbrane
