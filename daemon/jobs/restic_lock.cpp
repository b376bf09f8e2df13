/*
 * Derives the name under which runs take turns on a repository, recognises a lock failure from
 * restic's error text, and gets past locks left behind. run_unlocking deals with a stale lock
 * within one call; a caller still meeting a lock asks pause_before for the next wait, counting its
 * own tries, and sleeps with pause. Nothing here keeps state between calls.
 */
#include "daemon/jobs/restic_lock.hpp"

#include "daemon/jobs/tasks.hpp"
#include "helper_client/client.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace halvenord::jobs::restic_lock {

std::string repository_lock_name(std::string_view repository_url) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(repository_url.data()), repository_url.size(), digest.data());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "restic_repository:";
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  return out;
}

bool repository_locked(std::string_view stderr_text) {
  return stderr_text.find("unable to create lock") != std::string_view::npos ||
         stderr_text.find("repository is already locked") != std::string_view::npos;
}

std::string lock_owner(std::string_view stderr_text) {
  // The rest of the line after `marker`, or "".
  const auto after = [&](std::string_view marker) -> std::string_view {
    const auto at = stderr_text.find(marker);
    if (at == std::string_view::npos) return {};
    // Without a newline, find gives npos and substr takes everything to the end, so a last line
    // cut short still counts.
    std::string_view rest = stderr_text.substr(at + marker.size());
    return rest.substr(0, rest.find('\n'));
  };
  std::string_view who = after("locked exclusively by ");
  if (who.empty()) who = after("locked by ");
  if (who.empty()) return "unknown";
  std::string out(who);
  if (const auto created = after("lock was created at "); !created.empty()) out += ", created at " + std::string(created);
  return out;
}

boost::asio::awaitable<helper_client::CallResult> run_unlocking(
    std::shared_ptr<helper_client::HelperClient> helper, helper_client::ResticArgs args) {
  namespace hc = helper_client;
  // Passes a copy, because args is needed again for the unlock's repository and the second run.
  auto reply = co_await helper->call(hc::req::ResticRun{args});
  const auto* ran = reply ? reply->get_if<hc::resp::ResticRan>() : nullptr;
  // A client error, another kind of reply, success and failures unrelated to locking all go back
  // unchanged, with no unlock.
  if (ran == nullptr || ran->exit_code == 0 || !repository_locked(ran->stderr)) co_return reply;
  hc::ResticArgs unlock;
  unlock.repo = args.repo;
  unlock.action = hc::ResticAction::Unlock;
  // Whatever the unlock answers, the command tells whether the lock is still there.
  (void)co_await helper->call(hc::req::ResticRun{std::move(unlock)});
  co_return co_await helper->call(hc::req::ResticRun{std::move(args)});
}

Backoff backoff(const AppState& state) {
  Backoff b;
  if (state.restic_lock_retry) b.first = *state.restic_lock_retry;
  return b;
}

Backoff held_backoff(const AppState& state) {
  Backoff b = backoff(state);
  b.bound = std::min(b.bound, b.first * 40);
  return b;
}

// Recomputes the whole series on each call. With held_backoff's defaults (first 15 s, bound 600 s)
// the pauses are 15, 30, 60, 120 and 240 s, 465 s in all; attempt 6 would add 480 s and pass the
// bound, so it gets nothing.
std::optional<std::chrono::milliseconds> pause_before(const Backoff& b, int attempt) {
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds next = b.first;
  for (int i = 1; i < attempt; ++i) {
    waited += next;
    next = std::min(next * 2, b.longest);
  }
  if (waited + next > b.bound) return std::nullopt;
  return next;
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) { co_await sleep_for(d); }

}  // namespace halvenord::jobs::restic_lock
