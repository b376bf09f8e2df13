#pragma once
// Password hashing and verification, Argon2id and bcrypt, off the I/O threads.
//
// One Argon2id run costs ~19 MiB and tens of milliseconds of CPU. These calls run
// auth::password::hash_new / verify (policy, PHC strings: libs/auth/auth/password.hpp) on a
// small pool of threads of their own and resume the awaiting coroutine on its executor, so
// a login or a password change never stalls the threads that serve requests. The results
// are exactly those of the library calls.
#include "auth/error.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvenord::auth {

// The policy, then a new Argon2id PHC string. PasswordPolicy or Internal as the library says.
boost::asio::awaitable<hv::Result<std::string, ::auth::AuthError>> hash_password(std::string password);

// Whether `password` matches the stored PHC string; Internal "password hash parse: {}"
// when the stored value is not a PHC string.
boost::asio::awaitable<hv::Result<bool, ::auth::AuthError>> verify_password(std::string password, std::string stored);

// A new "$2b$" bcrypt hash of `secret` at cost 12 with a fresh salt (auth::bcrypt::hash), on the
// same threads. Internal as the library says.
boost::asio::awaitable<hv::Result<std::string, ::auth::AuthError>> hash_bcrypt(std::string secret);

// Whether `secret` matches a stored bcrypt hash (auth::bcrypt::verify: false for a hash it
// cannot read), on the same threads.
boost::asio::awaitable<bool> verify_bcrypt(std::string secret, std::string stored);

}  // namespace halvenord::auth
