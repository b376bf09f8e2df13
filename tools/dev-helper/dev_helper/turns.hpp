#pragma once
// The turns of the resources a helper changes: a call that changes a resource waits for its
// turn and holds it to its end, so that the calls on one resource run one after the other,
// whoever sends them, while calls on other resources go on beside them. There is no turn that
// every call takes.
//
// A resource is named by what it is, never by a path's text: a directory (a document root, which
// is a Git repository and its work tree, or a home) by its device and inode number, taken from
// a descriptor the helper opened; a database, an application by the names the host gives them;
// the host's web and PHP configuration as one. A home's turn is shared by the calls that act
// inside it and taken whole by those that replace or remove it.
//
// A turn is held until the call's work is done, even when its caller gave the call up: a job's
// next attempt, or another daemon that took the job over, never runs a second command in a
// repository where the first still runs. A call that still waits for its turn, though, waits no
// longer than its caller does: the wait ends at the call's deadline, or as soon as the caller's
// connection is gone (see Turns::Bound), and the call then does nothing.
#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dev_helper {

class Turns {
 public:
  struct Key {
    enum class Kind { Directory, Home, Database, Application, WebConfig };
    Kind kind = Kind::Directory;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::string name;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  // The turn of the directory open on `fd` (a repository and its work tree); nullopt when it
  // cannot be read.
  static std::optional<Key> directory(int fd);
  // The turn of the home open on `fd`.
  static std::optional<Key> home(int fd);
  static Key database(std::string name) { return Key{Key::Kind::Database, 0, 0, std::move(name)}; }
  static Key application(std::string site_id) { return Key{Key::Kind::Application, 0, 0, std::move(site_id)}; }
  static Key web_config() { return Key{Key::Kind::WebConfig, 0, 0, {}}; }

  enum class Mode { Whole, Shared };
  struct Want {
    Key key;
    Mode mode = Mode::Whole;
  };

  // Turns held: given back when it goes. given_up(): the wait for them ended first (the call's
  // deadline passed, or its caller left), and nothing is held.
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept
        : turns_(std::exchange(o.turns_, nullptr)), held_(std::move(o.held_)), given_up_(o.given_up_) {}
    Held& operator=(Held&&) noexcept;
    ~Held();
    void release();
    bool given_up() const { return given_up_; }

   private:
    friend class Turns;
    Turns* turns_ = nullptr;
    std::vector<Want> held_;
    bool given_up_ = false;
  };

  // How long the calls of this thread wait for a turn: until `deadline`, and not once `gone`
  // is set (by whoever then calls Turns::wake). A thread without one waits as long as it takes.
  struct Bound {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::shared_ptr<const std::atomic<bool>> gone;
  };
  // Sets the thread's bound for as long as it lives.
  class Bounded {
   public:
    explicit Bounded(Bound b);
    ~Bounded();
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;

   private:
    Bound bound_;
    const Bound* outer_;
  };
  // Lets the waits look at their bounds again (a caller left).
  void wake();

  // Waits for every turn of `wants` (in one order, whatever order they are asked in, so two
  // calls never wait for each other) and holds them, or gives up at the thread's bound (Held
  // given_up). Repeated keys are taken once, whole when any asks so.
  Held take(std::vector<Want> wants);
  Held take(Key key, Mode mode = Mode::Whole) { return take(std::vector<Want>{{std::move(key), mode}}); }

  // How many calls wait for a turn now (tests).
  std::size_t waiting() const;

  // The directories known to be repositories (a Git command ran in them): a call that changes
  // an entry inside one takes its turn.
  void note_repository(const Key& key);
  bool is_repository(const Key& key) const;

 private:
  struct State {
    int shared = 0;
    bool whole = false;
    int whole_waiting = 0;
  };
  void give_back(const std::vector<Want>& held);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, State> states_;
  std::map<Key, bool> repositories_;
  std::size_t waiting_ = 0;
};

}  // namespace dev_helper
