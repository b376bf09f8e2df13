#include "dev_helper/turns.hpp"

#include <algorithm>

namespace dev_helper {

namespace {

thread_local const Turns::Bound* current_bound = nullptr;

std::optional<Turns::Key> identity(int fd, Turns::Key::Kind kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Turns::Key{kind, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), {}};
}

}  // namespace

std::optional<Turns::Key> Turns::directory(int fd) { return identity(fd, Key::Kind::Directory); }
std::optional<Turns::Key> Turns::home(int fd) { return identity(fd, Key::Kind::Home); }

Turns::Held& Turns::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    release();
    turns_ = std::exchange(o.turns_, nullptr);
    held_ = std::move(o.held_);
    given_up_ = o.given_up_;
  }
  return *this;
}

Turns::Bounded::Bounded(Bound b) : bound_(std::move(b)), outer_(current_bound) { current_bound = &bound_; }
Turns::Bounded::~Bounded() { current_bound = outer_; }

void Turns::wake() {
  // Under the mutex, so that no wait is between its look at its bound and its sleep.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

Turns::Held::~Held() { release(); }

void Turns::Held::release() {
  if (turns_ != nullptr) turns_->give_back(held_);
  turns_ = nullptr;
  held_.clear();
}

Turns::Held Turns::take(std::vector<Want> wants) {
  std::sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) {
    return a.key == b.key ? a.mode == Mode::Whole && b.mode != Mode::Whole : a.key < b.key;
  });
  wants.erase(std::unique(wants.begin(), wants.end(), [](const Want& a, const Want& b) { return a.key == b.key; }),
              wants.end());
  // All at once or none: a call never holds one turn while it waits for another, so no two
  // calls wait for each other. A call that waits for a whole turn goes before the calls that
  // would share it after it came.
  std::unique_lock lock(mu_);
  for (const auto& w : wants) {
    if (w.mode == Mode::Whole) ++states_[w.key].whole_waiting;
  }
  const auto free = [&] {
    return std::all_of(wants.begin(), wants.end(), [&](const Want& w) {
      const State& s = states_[w.key];
      if (s.whole) return false;
      return w.mode == Mode::Whole ? s.shared == 0 : s.whole_waiting == 0;
    });
  };
  if (!free()) {
    const Bound* bound = current_bound;
    const auto left = [&] { return bound != nullptr && bound->gone && bound->gone->load(); };
    ++waiting_;
    bool got = true;
    if (bound == nullptr) cv_.wait(lock, free);
    else got = cv_.wait_until(lock, bound->deadline, [&] { return left() || free(); }) && !left();
    --waiting_;
    if (!got) {
      // The caller no longer waits: the call leaves the line, and those it stood before may go.
      for (const auto& w : wants) {
        auto it = states_.find(w.key);
        if (it == states_.end()) continue;
        if (w.mode == Mode::Whole) --it->second.whole_waiting;
        if (!it->second.whole && it->second.shared == 0 && it->second.whole_waiting == 0) states_.erase(it);
      }
      lock.unlock();
      cv_.notify_all();
      Held none;
      none.given_up_ = true;
      return none;
    }
  }
  for (const auto& w : wants) {
    State& s = states_[w.key];
    if (w.mode == Mode::Whole) {
      --s.whole_waiting;
      s.whole = true;
    } else {
      ++s.shared;
    }
  }
  Held held;
  held.turns_ = this;
  held.held_ = std::move(wants);
  return held;
}

void Turns::give_back(const std::vector<Want>& held) {
  {
    std::lock_guard lock(mu_);
    for (const auto& w : held) {
      auto it = states_.find(w.key);
      if (it == states_.end()) continue;
      if (w.mode == Mode::Whole) it->second.whole = false;
      else --it->second.shared;
      if (!it->second.whole && it->second.shared == 0 && it->second.whole_waiting == 0) states_.erase(it);
    }
  }
  cv_.notify_all();
}

std::size_t Turns::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void Turns::note_repository(const Key& key) {
  std::lock_guard lock(mu_);
  repositories_[key] = true;
}

bool Turns::is_repository(const Key& key) const {
  std::lock_guard lock(mu_);
  return repositories_.contains(key);
}

}  // namespace dev_helper
