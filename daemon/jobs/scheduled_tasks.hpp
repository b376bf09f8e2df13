#pragma once
// The bodies of the scheduler's periodic tasks by task name, as start-up hands them to
// scheduler::start: every task of scheduler::task_table() has one.
#include "daemon/scheduler.hpp"

namespace halvenord::jobs {

scheduler::Bodies scheduled_task_bodies();

}  // namespace halvenord::jobs
