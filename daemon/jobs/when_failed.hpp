#pragma once
// What a job's kind changes of its own rows once the job has failed for good, done in the
// transaction that marks the job failed (see `failed` in kind_handler.hpp, queue::mark_failed).
#include "common/result.hpp"
#include "pg/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace pg {
class Transaction;
}

namespace halvenord::jobs {

using WhenFailed = std::function<boost::asio::awaitable<hv::Result<void, pg::Error>>(pg::Transaction&)>;

}  // namespace halvenord::jobs
