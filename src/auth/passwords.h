// Password hashing for the accounts kept in the user bucket: bcrypt, version "$2a$", cost 10
// (about 50 ms a hash: a stolen hash is costly to guess, a log-in still quick). Hashes made
// with another cost, such as the cost 4 of older records, verify as they are.
// Failures are logged at info level, the way a failed log-in is, and never name the password.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace solbrane {

// bcrypt reads no more than this many bytes of a password.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// The 60-character hash of `pwd` with a fresh random salt, or why it cannot be made
// ("password length exceeds 72 bytes" past kMaxPasswordBytes; a NUL byte is refused too).
Result<std::string> hashPassword(std::string_view pwd);

// hashPassword, or the empty text when the hash cannot be made; the reason is logged.
std::string hashAndSalt(std::string_view pwd);

// The cost new hashes are made with.
inline constexpr unsigned long kBcryptCost = 10;

// A hash of a random password nobody knows, made once, at the cost of new hashes: a log-in for
// an account that does not exist compares against it, so that it takes as long as one that
// does and the time of the answer does not tell which names exist.
const std::string& unknownAccountHash();

// Whether `pwd` is the password `hash` was made from. Only well-formed bcrypt hashes match; the
// empty hash never does, and neither does a password that hashAndSalt would refuse.
bool comparePasswords(std::string_view hash, std::string_view pwd);

}  // namespace solbrane
