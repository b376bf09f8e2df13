#pragma once
// The one way to write an audited change. The handler runs the change's statements (and
// enqueues its job) on `tx`, then hands the transaction here: the audit row goes in as its
// last statement and the transaction commits, so the row exists exactly when the change does,
// on the change's one connection, and the audit log's lock is held only for the commit.
// Internal "audit: {}" when the row cannot be written, Db with the server's text when the
// commit fails; either way nothing of the change remains. `tx` must outlive the awaited call
// (await it at once).
//
//   auto conn = co_await state.db->acquire();
//   auto tx = co_await conn->transaction();
//   ... the change's statements, jobs::queue::enqueue(*tx, ...) ...
//   if (auto done = co_await commit_audited(*tx, state, row); !done) co_return problem(std::move(done).error());
//
// routes::audit (daemon/routes/actions.hpp), which appends in a transaction of its own, stays
// for rows that announce no change of the request's own (a sign-in, a change that committed
// on its own before).
#include "daemon/routes/actions.hpp"

#include <vector>

namespace pg {
class Transaction;
}

namespace halvenord::routes {

boost::asio::awaitable<hv::Result<void, ApiError>> commit_audited(pg::Transaction& tx, AppState state,
                                                                  audit::Entry entry);
// A change that several rows announce: the rows in their order, then the commit (none: the
// commit alone).
boost::asio::awaitable<hv::Result<void, ApiError>> commit_audited(pg::Transaction& tx, AppState state,
                                                                  std::vector<audit::Entry> entries);

}  // namespace halvenord::routes
