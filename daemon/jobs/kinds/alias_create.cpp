#include "daemon/jobs/kinds/alias_create.hpp"

#include "daemon/jobs/kinds/mail_common.hpp"
#include "mailcow/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <algorithm>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::alias_create::Kind>;

namespace halvenord::jobs::kinds::alias_create {

namespace {


constexpr std::string_view upsert_sql = "INSERT INTO mail_aliases (id, account_id, domain_id, address, goto, kind, mailcow_id, active) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (domain_id, address) DO UPDATE SET goto = EXCLUDED.goto, kind = EXCLUDED.kind, mailcow_id = EXCLUDED.mailcow_id, active = EXCLUDED.active";

// What the service holds for the address: nothing, the alias as asked (an earlier attempt
// made it), or an alias with another target or state (the address set before, as a catch-all
// set again), which the service will not take a second of.
struct Held {
  std::optional<std::int64_t> same;
  std::optional<std::int64_t> other;
};

Held held(const std::vector<mailcow::AliasRow>& listed, const Payload& p) {
  const std::string_view sent = p.goto_ == mailcow::CATCHALL_DISCARD_ADDRESS ? std::string_view() : p.goto_;
  const auto it = std::ranges::find(listed, p.address, &mailcow::AliasRow::address);
  if (it == listed.end()) return {};
  if (it->goto_ != sent || it->active.value_or(1) != (p.active ? 1 : 0)) return {std::nullopt, it->id};
  return {it->id, std::nullopt};
}

asio::awaitable<hv::Result<std::uint64_t, pg::Error>> upsert(pg::Pool pool, Payload p, std::int64_t mailcow_id) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return std::unexpected(conn.error());
  co_return co_await conn->execute(upsert_sql, mail_common::new_row_id(), p.account_id.value, p.domain_id, p.address,
                                   p.goto_, p.kind, mailcow_id, p.active);
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  auto client = co_await mail_common::client_for_account(state, payload.account_id.value);
  if (!client) co_return std::unexpected(std::move(client).error());
  // An alias an earlier attempt created is found, not created again.
  auto listed = co_await (*client)->list_aliases(payload.domain);
  if (!listed) co_return std::unexpected(mail_common::mail_error("mailcow list_aliases: {}", listed.error()));
  std::int64_t mailcow_id = 0;
  const auto found = held(*listed, payload);
  if (found.same) {
    mailcow_id = *found.same;
  } else {
    // The address with its former target goes first: the service holds one alias an address.
    if (found.other) {
      auto deleted = co_await (*client)->delete_alias(*found.other);
      if (!deleted && !deleted.error().not_found())
        co_return std::unexpected(mail_common::mail_error("mailcow delete_alias: {}", deleted.error()));
    }
    auto added = co_await (*client)->add_alias(payload.address, payload.goto_, payload.active, payload.domain);
    if (!added) co_return std::unexpected(mail_common::mail_error("mailcow add_alias: {}", added.error()));
    mailcow_id = *added;
  }
  steps.push_back(AliasCreatedInMailcow{mailcow_id});
  HV_CO_TRY(co_await journal(steps));
  auto written = co_await upsert(*state.db, payload, mailcow_id);
  if (!written) co_return db("upsert mail_aliases: {}", written.error());
  steps.push_back(AliasRowUpserted{});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

}  // namespace halvenord::jobs::kinds::alias_create
