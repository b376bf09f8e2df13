#pragma once
// What the job kinds that work on a host share: finding the helper of an account's host for a
// run and for a compensation, sending a request and judging its reply, and the diagnostic form
// of a journal step.
//
// Runs and compensations reach the same host. A step that a compensation undoes through a
// helper carries the account whose host the run used (`account_id`); a compensation asks the
// host router for that account's host when it runs. Journals written before steps carried it
// name the account through the site (while the site's row exists), else the local helper.
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "daemon/app_state.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/job_error.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "helper_client/client.hpp"
#include "helper_client/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace helper_client {
class CallError;
class HelperClient;
}
namespace pg {
class Pool;
}

namespace halvenord::jobs::kinds {

using HelperResult = hv::Result<std::shared_ptr<helper_client::HelperClient>, JobError>;

// The helper of the host that holds the account: Internal "host router: {}" with the router's
// text.
boost::asio::awaitable<HelperResult> helper_for_account(AppState state, Uuid account_id);

// helper_for_account, or nullptr when the account has no row (any more).
boost::asio::awaitable<HelperResult> helper_if_account(AppState state, Uuid account_id);

// The helper of a host (none: the panel's own host): Internal "host router: {}" with the
// router's text.
boost::asio::awaitable<HelperResult> helper_for_host(AppState state, std::optional<Uuid> host_id);

// A sweep over many rows (every active account, every site) on the hosts that carry them.
// Each host is asked through one helper; a host that the router cannot give, or whose helper
// cannot be reached during the run, is asked no more: one WARN "host unreachable; skipping its
// {what}" (fields host_id, skipped, error) names how many of its rows were skipped. Whatever
// the sweep skips (a host, a row) goes into the `skipped` list of the job's result, with why.
class Sweep {
 public:
  Sweep(AppState state, std::string_view target, std::string_view what)
      : state_(std::move(state)), target_(target), what_(what) {}
  // The helper of `host` (none: the panel's own), or nullptr when the router cannot give it:
  // the host is skipped with its `rows` rows.
  boost::asio::awaitable<std::shared_ptr<helper_client::HelperClient>> helper(std::optional<Uuid> host,
                                                                              std::size_t rows);
  // After a call on `host` failed with `error`: true when the helper could not be asked (no
  // connection, no place within the wait); the host is then skipped with its `remaining` rows
  // (this one included) and must not be asked again. False for any other failure (the caller
  // skips that row alone).
  bool unreachable(std::optional<Uuid> host, const helper_client::CallError& error, std::size_t remaining);
  // One row skipped: {"<member>": id, "reason": reason}.
  void skip(std::string_view member, const Uuid& id, std::string reason);
  // A host skipped with its `rows` rows (WARN as above).
  void skip_host(std::optional<Uuid> host, std::size_t rows, std::string reason);
  // The list for the job's result: hosts as {"count", "host_id" (null: the panel's own),
  // "reason", "what"}, rows as above, in the order skipped.
  boost::json::value skipped() const { return boost::json::value(skipped_); }
  bool any_skipped() const { return !skipped_.empty(); }

 private:
  AppState state_;
  std::string_view target_;
  std::string_view what_;
  boost::json::array skipped_;
};

// The journal of a sweep: rows' steps recorded in chunks (of at most chunk_steps steps, or
// every chunk_interval), never the whole list per row; the whole list stored once, at the end,
// with the skipped list.
//
//   SweepJournal<Step> progress(steps, journal);
//   const auto earlier = HV_CO_TRY(co_await progress.resume());  // skip what they did
//   for (each row) { ...; steps.push_back(...); HV_CO_TRY(co_await progress.row_done()); }
//   HV_CO_TRY(co_await progress.finish(sweep.skipped()));
template <class Step>
class SweepJournal {
 public:
  static constexpr std::size_t chunk_steps = 500;
  static constexpr std::chrono::seconds chunk_interval{10};

  SweepJournal(std::vector<Step>& steps, Journal<Step>& journal) : steps_(&steps), journal_(&journal) {}

  // Puts the steps that the earlier attempts of the job recorded at the head of the list (their
  // rows are done) and returns them.
  boost::asio::awaitable<hv::Result<std::vector<Step>, JobError>> resume() {
    auto earlier = co_await journal_->recorded();
    if (!earlier) co_return std::unexpected(std::move(earlier).error());
    steps_->insert(steps_->begin(), earlier->begin(), earlier->end());
    recorded_ = steps_->size();
    co_return std::move(*earlier);
  }
  // The steps appended since the last call finish a row; recorded when enough are waiting.
  boost::asio::awaitable<JobResult> row_done() {
    const bool due = steps_->size() - recorded_ >= chunk_steps ||
                     (steps_->size() > recorded_ && std::chrono::steady_clock::now() - last_ >= chunk_interval);
    if (!due) co_return JobResult{};
    co_return co_await flush();
  }
  // Records the steps not recorded yet.
  boost::asio::awaitable<JobResult> flush() {
    if (steps_->size() == recorded_) co_return JobResult{};
    auto stored = co_await journal_->progress(*steps_, recorded_, seq_);
    if (!stored) co_return stored;
    ++seq_;
    recorded_ = steps_->size();
    last_ = std::chrono::steady_clock::now();
    co_return JobResult{};
  }
  // The end: the whole list (and `skipped`, when not null) stored once.
  boost::asio::awaitable<JobResult> finish(boost::json::value skipped) {
    co_return co_await journal_->finish(*steps_, std::move(skipped));
  }

 private:
  std::vector<Step>* steps_;
  Journal<Step>* journal_;
  std::size_t recorded_ = 0;
  std::int64_t seq_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The helper a compensation sends its requests to (see above). Failures: Internal
// "host router: {}", Db "look up the account of site {}: {}".
boost::asio::awaitable<HelperResult> rollback_helper(AppState state, std::optional<AccountId> account,
                                                     std::optional<SiteId> site);

// Whether a step may be sent again after its reply was lost (the helper may have carried it
// out): safe for what ends the same however often it is done (a fetch, a reset to a commit).
enum class Repeat : std::uint8_t { unsafe, safe };

// The error of a step whose helper call failed with `call_error`: Helper `text` (the call's
// error with the step's context). Transient (the job is deferred and the step tried again)
// when the helper could not be asked (no connection, no place within the wait), when it refused
// the step because another site's file fails the host's configuration (the reply names that
// site), or when the reply went missing (lost, late) and the step is `Repeat::safe`. Otherwise
// the job fails; when the helper may have acted (a reply missing, too long or not read), its
// text says so.
JobError call_failure(const helper_client::CallError& call_error, std::string text, Repeat repeat = Repeat::unsafe);

// A run's request. Success when the reply is of the `expected` kind; call_failure with the
// client's text when the call fails; Helper `unexpected` ("unexpected response to ReloadNginx:
// {}") filled with the reply's debug form for another kind.
boost::asio::awaitable<hv::Result<helper_client::Response, JobError>> call(
    std::shared_ptr<helper_client::HelperClient> helper, helper_client::Request request,
    helper_client::ResponseKind expected, std::string unexpected, Repeat repeat = Repeat::unsafe);
// The same judgement of a reply the caller got itself (when it must also see the reply, or the
// failure's kind).
hv::Result<helper_client::Response, JobError> judge(helper_client::CallResult reply,
                                                    helper_client::ResponseKind expected, std::string_view unexpected,
                                                    Repeat repeat = Repeat::unsafe);

// A compensation's request. Helper with the client's text when the call fails; a reply of
// another kind is logged at warn level under `target` with `message` and the reply's debug form
// (field `response`), and counts as done.
boost::asio::awaitable<hv::Result<void, JobError>> undo_call(std::shared_ptr<helper_client::HelperClient> helper,
                                                             helper_client::Request request,
                                                             helper_client::ResponseKind expected,
                                                             std::string_view target, std::string message);

// undo_call on the helper rollback_helper finds for the step's account and site.
boost::asio::awaitable<hv::Result<void, JobError>> undo_on_host(AppState state, std::optional<AccountId> account,
                                                                std::optional<SiteId> site,
                                                                helper_client::Request request,
                                                                helper_client::ResponseKind expected,
                                                                std::string_view target, std::string message);

// One warning of a compensation that never fails its job: its message, and after the field
// that says what went wrong, what the step was on ({"host", "10.0.0.5"}), when set.
struct UndoWarning {
  std::string_view message;
  std::optional<hv::log::Field> also;
};
// The warnings of such a compensation, under `target`:
struct UndoWarnings {
  std::string_view target;
  UndoWarning unresolved;  // no helper for the step's host ("error", the JobError's text)
  UndoWarning failed;      // the call failed ("error", the client's text)
  UndoWarning unexpected;  // a reply of another kind ("response", its debug form)
};

// rollback_helper, its failure logged (`unresolved`): nullptr then.
boost::asio::awaitable<std::shared_ptr<helper_client::HelperClient>> rollback_helper_or_warn(
    AppState state, std::optional<AccountId> account, std::optional<SiteId> site, const UndoWarnings& warnings);

// A compensation's request whose failure is logged (`failed`, `unexpected`), never returned.
// Whether the reply was of the `expected` kind.
boost::asio::awaitable<bool> undo_call_or_warn(std::shared_ptr<helper_client::HelperClient> helper,
                                               helper_client::Request request, helper_client::ResponseKind expected,
                                               const UndoWarnings& warnings);

// undo_call_or_warn on the helper rollback_helper_or_warn finds for the step's account and
// site; false when there is none.
boost::asio::awaitable<bool> undo_on_host_or_warn(AppState state, std::optional<AccountId> account,
                                                  std::optional<SiteId> site, helper_client::Request request,
                                                  helper_client::ResponseKind expected, const UndoWarnings& warnings);

// A row a sweep visits: an account, or a site, with its account's home, Unix user and host.
struct HomeRow {
  Uuid id{};
  std::optional<std::string> home_dir;
  std::optional<std::int32_t> os_uid;
  std::optional<Uuid> host_id;  // none: the panel's own host
};
// All rows of `sql` (its columns: id, home_dir, os_uid, host_id); Db `failed` ("list sites: {}")
// filled with the database's text.
boost::asio::awaitable<hv::Result<std::vector<HomeRow>, JobError>> list_homes(pg::Pool pool, std::string_view sql,
                                                                             std::string_view failed);

// Rows grouped by the host that carries them (none: the panel's own host), hosts in the order
// of their first row, rows in their order: a sweep asks each host's helper for its own rows.
template <class Row, class HostOf>
std::vector<std::pair<std::optional<Uuid>, std::vector<Row>>> group_by_host(std::vector<Row> rows, HostOf host_of) {
  std::vector<std::pair<std::optional<Uuid>, std::vector<Row>>> groups;
  for (auto& row : rows) {
    const std::optional<Uuid> host = host_of(row);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == host; });
    if (it == groups.end()) it = groups.emplace(groups.end(), host, std::vector<Row>{});
    it->second.push_back(std::move(row));
  }
  return groups;
}

// "os_uid {} negative — schema invariant violated" for a uid the helper cannot take.
hv::Result<std::uint32_t, JobError> account_uid(std::int32_t os_uid);

// ---- journal steps ----

// A step that carries the account whose host the run used. Its `account_id` may be missing
// from journals written before steps carried it.
template <class T>
concept CarriesAccount = requires {
  typename T::carries_account;
};

// The first step of the journal that is a `T`, or nullptr.
template <class T, class Step>
const T* find_step(const std::vector<Step>& steps) {
  for (const auto& s : steps)
    if (const auto* found = std::get_if<T>(&s)) return found;
  return nullptr;
}

// Whether the journal holds a `T` step (one for which `pred` holds): a run resumed after it
// does not do it again.
//
//   if (!has_step<UserCreated>(steps)) { ...; steps.push_back(UserCreated{...}); ... }
//   if (has_step<HostGranted>(steps, [&](const HostGranted& s) { return s.host == host; })) continue;
template <class T, class Step>
bool has_step(const std::vector<Step>& steps) {
  return find_step<T>(steps) != nullptr;
}
template <class T, class Step, std::predicate<const T&> Pred>
bool has_step(const std::vector<Step>& steps, Pred pred) {
  return std::ranges::any_of(steps, [&](const Step& s) {
    const auto* found = std::get_if<T>(&s);
    return found != nullptr && pred(*found);
  });
}

// The diagnostic form of a step, as the rollback failure texts show it: the variant's name,
// then " { member: value, ... }" in declaration order for a variant with members; ids as
// "SiteId(...)", texts in double quotes, numbers in decimal. The account a step carries is
// left out.
template <class Step>
std::string describe_step(const Step& step);

namespace detail {

inline void describe_value(std::string& out, const std::string& v) { out += hv::json::debug_quote(v); }
template <class Tag>
void describe_value(std::string& out, const ids::Id<Tag>& v) {
  out += ids::debug(v);
}
template <std::integral I>
void describe_value(std::string& out, I v) {
  out += std::to_string(v);
}
template <class T>
void describe_value(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    describe_value(out, v[i]);
  }
  out += ']';
}

template <class A>
std::string describe_alternative(const A& alt) {
  std::string out(hv::json::detail::name_of<A>());
  std::string members;
  using described = boost::describe::describe_members<A, boost::describe::mod_public | boost::describe::mod_inherited>;
  boost::mp11::mp_for_each<described>([&](auto d) {
    // Where a step was undone is no part of what it was.
    if constexpr (CarriesAccount<A>) {
      if (std::string_view(d.name) == "account_id") return;
    }
    const auto& value = alt.*d.pointer;
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (requires {
                    value.has_value();
                    typename V::value_type;
                  }) {
      if (!value) return;
      members += members.empty() ? " { " : ", ";
      members += d.name;
      members += ": ";
      describe_value(members, *value);
    } else {
      members += members.empty() ? " { " : ", ";
      members += d.name;
      members += ": ";
      describe_value(members, value);
    }
  });
  if (!members.empty()) out += members + " }";
  return out;
}

}  // namespace detail

template <class Step>
std::string describe_step(const Step& step) {
  return std::visit([](const auto& alt) { return detail::describe_alternative(alt); }, step);
}

// A kind whose rollback failure texts show its steps as describe_step does:
//   struct Kind : DescribedSteps { ... };
struct DescribedSteps {
  template <class Step>
  static std::string describe(const Step& step) {
    return describe_step(step);
  }
};

}  // namespace halvenord::jobs::kinds

// Steps written before they carried their account decode without it, in either form.
template <halvenord::jobs::kinds::CarriesAccount T>
struct hv::json::Traits<T> {
  static constexpr bool defaulted(std::string_view member) { return member == "account_id"; }
};
