/*
 * Computes the hash that links each audit row to the one before it, and checks a stored table
 * against that chain. verify_chain opens a transaction, reads rows through a cursor in id order,
 * decodes each one and recomputes its hash with row_hash, carrying the result forward as the value
 * the next row must hold. A broken link is a normal Outcome with verified set to false;
 * VerifyError is kept for database and decoding failures.
 */
#include "recover/verify.hpp"

#include "common/json.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

namespace recover::verify {

// This is the serializer that to_param uses for JSON parameters, so the hashed text and the text
// sent to the database agree. Changing its output would make hashes already stored fail to match.
std::string canonical_json(const boost::json::value& details) { return hv::json::to_string(details); }

std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

Hash row_hash(const Hash& prev_hash, hv::TimePoint created_at, std::string_view action,
              std::optional<std::string_view> target_kind, std::optional<std::string_view> target_id,
              const boost::json::value& details) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // There is no error result here: a failure in OpenSSL ends the process, so no caller can store
  // or compare an incomplete digest.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  auto feed = [&](const void* p, std::size_t n) {
    if (n > 0 && EVP_DigestUpdate(ctx.get(), p, n) != 1) std::abort();
  };
  // Marks where one variable-length field ends. Without it, action "ab" with kind "c" would feed
  // the same bytes as "a" with "bc". The previous hash and the time have fixed sizes and need no
  // mark.
  static constexpr std::uint8_t unit_separator = 0x1F;
  feed(prev_hash.data(), prev_hash.size());
  const auto micros = static_cast<std::uint64_t>(created_at.time_since_epoch().count());
  std::uint8_t be[8];
  // Writes the highest byte first whatever the machine's byte order: 0x0102 ends in the bytes 01
  // 02. The cast to unsigned gives times before 1970 a defined bit pattern.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(micros >> (56 - 8 * i));
  feed(be, sizeof be);
  feed(action.data(), action.size());
  feed(&unit_separator, 1);
  // An absent target adds no bytes, but its separator still goes in, so a lone target_id cannot be
  // taken for a target_kind.
  if (target_kind) feed(target_kind->data(), target_kind->size());
  feed(&unit_separator, 1);
  if (target_id) feed(target_id->data(), target_id->size());
  feed(&unit_separator, 1);
  const std::string canonical = canonical_json(details);
  feed(canonical.data(), canonical.size());
  Hash out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

namespace {

// The whole table in chain order, read through a cursor a batch at a time.
constexpr std::string_view walk_sql = "SELECT id, created_at, actor_user_id, action, target_kind, target_id, correlation_id, details, prev_hash, row_hash FROM audit_log ORDER BY id ASC";

// The cursor name must match the one declared in verify_chain. An empty batch marks the end of the
// table.
constexpr std::string_view fetch_sql = "FETCH 500 FROM audit_walk";

VerifyError db_error(const pg::Error& e) { return VerifyError{pg::to_string(e)}; }

// The hashes are byte strings of whatever length the table holds, so their size must be checked
// before they are compared with a Hash.
struct ChainRow {
  std::int64_t id;
  hv::TimePoint created_at;
  std::string action;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_id;
  boost::json::value details;
  pg::Bytes prev_hash;
  pg::Bytes row_hash;
};

hv::Result<ChainRow, pg::Error> decode_row(const pg::Row& row) {
  // The values are matched to ChainRow's members by position. prev_hash and row_hash have the same
  // type, so swapping them would still compile.
  return ChainRow{
      HV_TRY(row.get<std::int64_t>("id")),
      HV_TRY(row.get<hv::TimePoint>("created_at")),
      HV_TRY(row.get<std::string>("action")),
      HV_TRY(row.get<std::optional<std::string>>("target_kind")),
      HV_TRY(row.get<std::optional<std::string>>("target_id")),
      HV_TRY(row.get<boost::json::value>("details")),
      HV_TRY(row.get<pg::Bytes>("prev_hash")),
      HV_TRY(row.get<pg::Bytes>("row_hash")),
  };
}

}  // namespace

boost::asio::awaitable<hv::Result<Outcome, VerifyError>> verify_chain(pg::Pool pool) {
  auto conn_r = co_await pool.acquire();
  if (!conn_r) co_return std::unexpected(db_error(conn_r.error()));
  pg::Conn conn = std::move(*conn_r);
  auto tx_r = co_await conn.transaction();
  if (!tx_r) co_return std::unexpected(db_error(tx_r.error()));
  pg::Transaction tx = std::move(*tx_r);
  // One snapshot for the whole walk, read a batch at a time.
  if (auto r = co_await tx.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r)
    co_return std::unexpected(db_error(r.error()));
  // A cursor lives inside its transaction, so every fetch must go through the same tx.
  const std::string declare = fmt::format("DECLARE audit_walk NO SCROLL CURSOR FOR {}", walk_sql);
  if (auto r = co_await tx.execute(declare); !r) co_return std::unexpected(db_error(r.error()));

  Outcome out;
  // Starts as all zero bytes, which the first row must hold as its prev_hash. It lives outside the
  // batch loop, so row 501 is checked against the hash of row 500.
  Hash expected{};
  for (;;) {
    auto rows = co_await tx.query(fetch_sql);
    if (!rows) co_return std::unexpected(db_error(rows.error()));
    if (rows->size() == 0) break;
    for (const auto& row : *rows) {
      auto decoded = decode_row(row);
      if (!decoded) co_return std::unexpected(db_error(decoded.error()));
      const ChainRow& r = *decoded;
      // Finds missing or reordered rows: if row 2 of three is gone, row 3 holds the hash of row 2
      // while expected is still that of row 1. The size test comes first because std::equal would
      // otherwise read past expected.
      if (r.prev_hash.size() != expected.size() ||
          !std::equal(r.prev_hash.begin(), r.prev_hash.end(), expected.begin())) {
        out.verified = false;
        out.broken_at_id = r.id;
        out.broken_reason = fmt::format("prev_hash mismatch at row {}: stored {} != computed {}", r.id,
                                        hex(r.prev_hash.data(), r.prev_hash.size()), hex(expected));
        co_await tx.rollback();
        co_return out;
      }
      // These views point into decoded, which lives until the end of this pass of the loop.
      std::optional<std::string_view> kind_view, id_view;
      if (r.target_kind) kind_view = *r.target_kind;
      if (r.target_id) id_view = *r.target_id;
      const Hash computed = row_hash(expected, r.created_at, r.action, kind_view, id_view, r.details);
      // Finds a row whose own content no longer matches its hash, though its link to the row
      // before is intact.
      if (r.row_hash.size() != computed.size() ||
          !std::equal(r.row_hash.begin(), r.row_hash.end(), computed.begin())) {
        out.verified = false;
        out.broken_at_id = r.id;
        out.broken_reason = fmt::format("row_hash mismatch at row {}: stored {} != computed {}", r.id,
                                        hex(r.row_hash.data(), r.row_hash.size()), hex(computed));
        co_await tx.rollback();
        co_return out;
      }
      // Moves on only after both checks, so on a break the head and the count describe the last
      // good row. For an empty table, verified stays true with no head.
      expected = computed;
      out.head_id = r.id;
      out.head_hash = hex(computed);
      ++out.rows_verified;
    }
  }
  // The transaction only read, so rolling back loses nothing and closes the cursor. Its result is
  // ignored because the outcome is already settled.
  co_await tx.rollback();
  co_return out;
}

}  // namespace recover::verify
