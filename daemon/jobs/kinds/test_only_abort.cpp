/*
 * Wraps the real handler of one job kind so that running such a job kills the process, while
 * decoding, rollback and the rest still go to the real handler. The lookup returned here hands out
 * the wrapper for that kind and the usual handlers for the others.
 */
#include "daemon/jobs/kinds/test_only_abort.hpp"

#include "common/log.hpp"

#include <cstdlib>

namespace halvenord::jobs::kinds::test_only_abort {
namespace {

class AbortingHandler final : public JobKindHandler {
 public:
  explicit AbortingHandler(const JobKindHandler& inner) : inner_(inner) {}

  JobKind kind() const noexcept override { return inner_.kind(); }
  hv::Result<std::unique_ptr<ErasedPayload>, std::string> decode_payload(
      const boost::json::value& payload) const override {
    return inner_.decode_payload(payload);
  }
  hv::Result<std::unique_ptr<StepList>, std::string> decode_steps(
      const std::vector<boost::json::value>& steps) const override {
    return inner_.decode_steps(steps);
  }
  std::unique_ptr<StepList> new_steps() const override { return inner_.new_steps(); }
  boost::asio::awaitable<hv::Result<std::optional<SerialisationKey>, JobError>> serialisation_key(
      AppState state, const ErasedPayload& payload) const override {
    return inner_.serialisation_key(std::move(state), payload);
  }
  // Not a coroutine, as it has no co_await or co_return: the process ends at the call itself,
  // before the result is awaited.
  boost::asio::awaitable<JobResult> run(AppState, const ErasedPayload&, StepList&, const StepJournal&) const override {
    hv::log::error("halvenord::jobs::runner", "test-only job kind: aborting the process",
                   {{"job_kind", as_str(inner_.kind()).data()}});
    std::abort();
  }
  boost::asio::awaitable<JobResult> rollback(AppState state, const StepList& steps, std::size_t index) const override {
    return inner_.rollback(std::move(state), steps, index);
  }
  std::string describe(const StepList& steps, std::size_t index) const override {
    return inner_.describe(steps, index);
  }

 private:
  // Not owned: the wrapped handler must outlive this object.
  const JobKindHandler& inner_;
};

}  // namespace

HandlerLookup lookup(JobKind kind) {
  const JobKindHandler* inner = handler_for(kind);
  // A kind without a handler leaves nothing to wrap, so the plain lookup is returned.
  if (!inner) return &handler_for;
  auto aborting = std::make_shared<const AbortingHandler>(*inner);
  // The captured shared_ptr owns the wrapper, so the raw pointer returned is valid only while a
  // copy of this lookup exists.
  return [kind, aborting](JobKind k) -> const JobKindHandler* {
    return k == kind ? aborting.get() : handler_for(k);
  };
}

}  // namespace halvenord::jobs::kinds::test_only_abort
