/*
 * Builds the error of unbuilt kinds and reads and writes their raw journal entries, checking only
 * that an entry is an object with a string tag.
 */
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <fmt/format.h>

#include <string>

namespace halvenord::jobs::kinds {

JobError not_implemented(JobKind kind) {
  return JobError::internal(fmt::format("job kind {} is not implemented yet", kind));
}

}  // namespace halvenord::jobs::kinds

using halvenord::jobs::kinds::RawStep;

bool hv::json::Codec<RawStep>::decode(hv::json::Deserializer& d, RawStep& out) {
  boost::json::value v;
  if (!hv::json::decode(d, v)) return false;
  auto* obj = v.if_object();
  if (!obj) return d.ctx.invalid_type(hv::json::unexpected_of(v), "internally tagged enum Step");
  const auto* tag = obj->if_contains("kind");
  if (!tag) return d.ctx.missing_field("kind");
  if (!tag->is_string()) return d.ctx.invalid_type(hv::json::unexpected_of(*tag), "variant identifier");
  // The whole object is taken, tag included, so that encode needs nothing else to write the entry
  // back.
  out.fields = std::move(*obj);
  return true;
}

void hv::json::Codec<RawStep>::encode(hv::json::Writer& w, const RawStep& v) {
  hv::json::encode(w, v.fields);
}
