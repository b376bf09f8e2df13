/*
 * Builds errors out of the fields a server reports and gives the text for errors and their kinds.
 */
#include "pg/error.hpp"

namespace pg {

Error Error::server(ServerFields fields) {
  // The text is copied, not moved, because fields is still needed whole below. Trailing newlines
  // and spaces then go: "oops \n" becomes "oops".
  Error e(Kind::server, fields.message.empty() ? std::string("server error") : fields.message);
  while (!e.message_.empty() && (e.message_.back() == '\n' || e.message_.back() == ' ')) e.message_.pop_back();
  e.fields_ = std::move(fields);
  return e;
}

std::string to_string(const Error& e) { return e.message(); }

std::string_view to_string(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::connect: return "connect";
    case Error::Kind::connection: return "connection";
    case Error::Kind::timeout: return "timeout";
    case Error::Kind::cancelled: return "cancelled";
    case Error::Kind::server: return "server";
    case Error::Kind::pool_timeout: return "pool_timeout";
    case Error::Kind::decode: return "decode";
    case Error::Kind::no_rows: return "no_rows";
    case Error::Kind::rolled_back: return "rolled_back";
    case Error::Kind::usage: return "usage";
  }
  return "unknown";
}

}  // namespace pg
