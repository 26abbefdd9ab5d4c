/*
 * Signs claims as compact RS256 tokens and checks such tokens against a public key and a given
 * time. Signing encodes header and claims, then signs that encoded text. Verifying runs the other
 * way and stops at the first failure: segments, encoding, algorithm, signature, claims, and last
 * the time limits. OpenSSL contexts are held by owning pointers, so every early return frees them.
 */
#include "auth/jwt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "auth/base64url.h"
#include "core/json_fields.h"

namespace solbrane {
namespace json = boost::json;
namespace {

constexpr std::string_view kHeader = R"({"alg":"RS256","typ":"JWT"})";

using DigestContext = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// The braces and commas are written by hand to fix the member order, so equal claims with the same
// value order give the same signed text. Keys go through the serializer as well, which quotes and
// escapes them.
std::string sortedJson(const Claims& claims) {
  const auto members = membersByKey(claims);
  std::string out = "{";
  for (const auto* member : members) {
    // A length of 1 means only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    out += json::serialize(json::string(member->key()));
    out += ':';
    out += json::serialize(member->value());
  }
  out += '}';
  return out;
}

// Leaves the claims empty, so a caller has nothing to read from a token refused before its
// signature was verified.
VerifiedToken fault(TokenFault kind, std::string message) {
  VerifiedToken out;
  out.fault = kind;
  out.message = std::move(message);
  return out;
}

}  // namespace

std::optional<double> numberClaim(const Claims& claims, std::string_view name) {
  const auto found = claims.find(name);
  if (found == claims.end() || !found->value().is_number()) return std::nullopt;
  return found->value().to_number<double>();
}

// The signature covers the two encoded segments and the dot between them, so `token` must not
// change until signing is done.
Result<std::string> signToken(const Claims& claims, const PKey& privateKey) {
  std::string token = base64UrlEncode(kHeader);
  token += '.';
  token += base64UrlEncode(sortedJson(claims));

  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t length = 0;
  // The last call passes no output buffer and only asks for the largest signature size, which
  // sizes the string below.
  if (!context || privateKey == nullptr ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, privateKey.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1) {
    return Error{"cannot sign the token"};
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1) {
    return Error{"cannot sign the token"};
  }
  // The second call sets `length` to the bytes really written, which may be fewer than the size
  // first reported.
  signature.resize(length);
  token += '.';
  token += base64UrlEncode(signature);
  return token;
}

VerifiedToken verifyToken(std::string_view token, const PKey& publicKey, int64_t now) {
  const size_t firstDot = token.find('.');
  const size_t secondDot =
      firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  // Exactly two dots are required. In "a.b.c" they stand at 1 and 3, and the signed part is "a.b".
  if (secondDot == std::string_view::npos ||
      token.find('.', secondDot + 1) != std::string_view::npos) {
    return fault(TokenFault::kMalformed, "token contains an invalid number of segments");
  }
  // The signature is checked over the text as received, not over re-encoded JSON, whose spacing or
  // member order could differ.
  const std::string_view signedPart = token.substr(0, secondDot);
  const auto header = base64UrlDecode(token.substr(0, firstDot));
  const auto payload = base64UrlDecode(token.substr(firstDot + 1, secondDot - firstDot - 1));
  const auto signature = base64UrlDecode(token.substr(secondDot + 1));
  if (!header || !payload || !signature) {
    return fault(TokenFault::kMalformed, "token segment is not base64url");
  }
  boost::system::error_code ec;
  const json::value headerJson = json::parse(*header, ec);
  if (ec || !headerJson.is_object())
    return fault(TokenFault::kMalformed, "token header is not JSON");
  const json::value* alg = headerJson.as_object().if_contains("alg");
  // The header is not yet verified here, so it can only cause a refusal. It never selects the
  // method: the digest below is fixed to SHA-256 whatever it says.
  if (alg == nullptr || !alg->is_string() || alg->get_string() != "RS256") {
    return fault(TokenFault::kAlgorithm, "invalid signing algorithm");
  }

  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || publicKey == nullptr ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, publicKey.get()) != 1 ||
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(signedPart.data()),
                       signedPart.size()) != 1) {
    return fault(TokenFault::kSignature, "signature is invalid");
  }

  json::value claims = json::parse(*payload, ec);
  if (ec || !claims.is_object())
    return fault(TokenFault::kMalformed, "token claims are not a JSON object");
  VerifiedToken out;
  out.claims = std::move(claims.as_object());
  const auto seconds = [](double v) { return static_cast<int64_t>(v); };
  // Limits are inclusive and fractions are cut off: with "exp" 1000.9 a token still passes at 1000
  // and is expired at 1001. Only the first fault found is reported, and the claims stay filled in,
  // so callers must look at `fault` before they rely on them.
  if (const auto exp = numberClaim(out.claims, "exp"); exp && now > seconds(*exp)) {
    out.fault = TokenFault::kExpired;
    out.message = "Token is expired";
  } else if (const auto iat = numberClaim(out.claims, "iat"); iat && now < seconds(*iat)) {
    out.fault = TokenFault::kNotValidYet;
    out.message = "Token used before issued";
  } else if (const auto nbf = numberClaim(out.claims, "nbf"); nbf && now < seconds(*nbf)) {
    out.fault = TokenFault::kNotValidYet;
    out.message = "Token is not valid yet";
  }
  return out;
}

}  // namespace solbrane
