#pragma once
// The daemon's periodic tasks, as start-up hands them to scheduler::start: each one's name, its
// six-field expression (seconds first, evaluated in UTC) and its body, in registration order.
#include "daemon/scheduler.hpp"

#include <vector>

namespace halvenord::jobs {

std::vector<scheduler::Task> scheduled_tasks();

}  // namespace halvenord::jobs
