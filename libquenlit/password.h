// The stored form of the RPC password (a salted one-way digest) and the check of a
// password that a client offers against it.
#pragma once

#include <string>

// Iterations of PBKDF2-HMAC-SHA256 for new digests: a few milliseconds per login check.
constexpr int QL_PASSWORD_ITERATIONS = 10000;

// Returns the stored form of `password`: "$pbkdf2-sha256$<iterations>$<salt>$<digest>", with
// QL_PASSWORD_ITERATIONS iterations, a fresh random 16-byte salt and the 32-byte digest, both
// written as lower-case hex. Returns "" when `password` is null or empty (no password) or when
// libcrypto fails (logged, without the password). Any thread.
std::string ql_passwordDigest(const char* password) noexcept;

// Whether `value` is exactly in the stored form made by ql_passwordDigest (null: false).
// Any thread.
bool ql_passwordIsDigest(const char* value) noexcept;

// The form to keep for a configured password: `value` itself when it is a stored digest
// already, "" when it is null or empty, else its digest (ql_passwordDigest). Any thread.
std::string ql_passwordToStored(const char* value) noexcept;

// True when `offered` is the password whose stored form is `stored`. A `stored` value that is
// not a stored digest, or a null argument, never matches. The digests are compared in constant
// time. Any thread.
bool ql_passwordVerify(const char* stored, const char* offered) noexcept;
