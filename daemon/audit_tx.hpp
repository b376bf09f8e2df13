#pragma once
// The audit row of a change, appended inside that change's transaction (daemon/audit.hpp has
// the row and the writer with a transaction of its own).
#include "daemon/audit.hpp"

namespace pg {
class Transaction;
}

namespace halvenord::audit {

// Appends one row inside the caller's transaction, which the caller then commits at once: a
// change's row goes in as the last statement of that change's transaction, so the row exists
// exactly when the change committed, and the table lock is held only for the commit. Errors
// are DaemonError::Db with "lock audit_log: {}", "read chain head: {}" or "insert audit_log: {}".
// `tx` must outlive the awaited call (await it at once).
boost::asio::awaitable<hv::Result<void, DaemonError>> append(pg::Transaction& tx, std::shared_ptr<hv::Clock> clock,
                                                             Entry entry);

}  // namespace halvenord::audit
