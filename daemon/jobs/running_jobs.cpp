/*
 * Keeps the attempts and unrepeatable steps reported by worker loops under one mutex, and turns
 * their ends into signals that a drain can wait on. close() sets the flag and copies the steps in
 * one critical section, so a step is either in that copy or refused by step_begun(). Signals are
 * raised after the mutex is released.
 */
#include "daemon/jobs/running_jobs.hpp"

#include <algorithm>

namespace halvenord::jobs {

void RunningJobs::loop_started() {
  std::lock_guard lock(mutex_);
  ++loops_;
}

void RunningJobs::loop_ended() {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    // A call at zero neither wraps the unsigned count nor raises idle; from 2, the first call
    // leaves 1 and the second gives true.
    last = loops_ > 0 && --loops_ == 0;
  }
  if (last) idle_->raise();
}

void RunningJobs::started(JobAttempt attempt) {
  std::lock_guard lock(mutex_);
  running_.push_back(attempt);
}

void RunningJobs::ended(const Uuid& id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [&](const JobAttempt& a) { return a.id == id; });
  }
  step_ended(id);
}

std::vector<JobAttempt> RunningJobs::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool RunningJobs::step_begun(const Uuid& id, std::string name, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  steps_.push_back(Step{id, std::move(name), until, hv::ShutdownSignal::create()});
  return true;
}

void RunningJobs::step_ended(const Uuid& id) {
  std::vector<Step> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = steps_.begin(); it != steps_.end();) {
      if (it->job == id) {
        done.push_back(std::move(*it));
        it = steps_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : done) s.ended->raise();
}

std::vector<RunningJobs::Step> RunningJobs::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Each copy shares its step's `ended` signal, so whoever holds it still sees a later
  // step_ended().
  return steps_;
}

bool RunningJobs::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace halvenord::jobs
