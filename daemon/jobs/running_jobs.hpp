#pragma once
// The jobs that the worker loops of one pool are running, for the drain at shutdown: which
// attempts run, whether the loops have ended, and which attempts are inside a step that is not
// safe to repeat (a tenant's post-deploy hook, a restic snapshot), which the drain lets end
// before it hands a job back.
#include "common/shutdown.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/queue.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvenord::jobs {

class RunningJobs {
 public:
  using Clock = std::chrono::steady_clock;

  // A step under way that is not safe to repeat.
  struct Step {
    Uuid job{};
    std::string name;
    Clock::time_point until;                     // its call's deadline
    std::shared_ptr<hv::ShutdownSignal> ended;  // raised when it has ended
  };

  RunningJobs() : idle_(hv::ShutdownSignal::create()) {}
  void loop_started();
  void loop_ended();  // the last loop to end raises idle()
  void started(JobAttempt attempt);
  void ended(const Uuid& id);  // also ends the job's step, if one is under way
  std::vector<JobAttempt> running() const;
  // Raised once every worker loop that started has ended.
  const std::shared_ptr<hv::ShutdownSignal>& idle() const { return idle_; }

  // The job `id` begins a step not safe to repeat, whose call ends by `until`: false (and
  // nothing noted) once the jobs are being handed back, when the step must not begin.
  bool step_begun(const Uuid& id, std::string name, Clock::time_point until);
  // The job's step has ended (its end is journalled, or its call never reached the host).
  void step_ended(const Uuid& id);
  // From now on no step not safe to repeat begins; the steps under way.
  std::vector<Step> close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::size_t loops_ = 0;
  std::vector<JobAttempt> running_;
  std::vector<Step> steps_;
  bool closed_ = false;
  std::shared_ptr<hv::ShutdownSignal> idle_;
};

}  // namespace halvenord::jobs
