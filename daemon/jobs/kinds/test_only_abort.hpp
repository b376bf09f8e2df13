#pragma once
// Tests only: a job kind whose run kills the daemon's process, so that tests can run real
// daemons against a job that loses its worker on every attempt. The daemon uses it only when
// its configuration names a kind under `test_only_aborting_job_kind`; otherwise nothing refers
// to it.
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kind_handler.hpp"

namespace halvenord::jobs::kinds::test_only_abort {

// handler_for, except that `kind` gets a handler that decodes its payload and steps, takes its
// serialisation key and rolls back as the kind's own does, and whose run aborts the process.
HandlerLookup lookup(JobKind kind);

}  // namespace halvenord::jobs::kinds::test_only_abort
