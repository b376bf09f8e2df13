#include "daemon/jobs/kinds/not_implemented.hpp"

#include <fmt/format.h>

#include <string>

namespace halvenord::jobs::kinds {

JobError not_implemented(JobKind kind) {
  return JobError::internal(fmt::format("job kind {} is not implemented yet", kind));
}

}  // namespace halvenord::jobs::kinds

namespace {

hv::json::Unexpected found(const boost::json::value& v) {
  using U = hv::json::Unexpected;
  switch (v.kind()) {
    case boost::json::kind::null: return U::of(U::Kind::unit);
    case boost::json::kind::bool_: return U::boolean(v.get_bool());
    case boost::json::kind::int64: return U::signed_int(v.get_int64());
    case boost::json::kind::uint64: return U::unsigned_int(v.get_uint64());
    case boost::json::kind::double_: return U::floating(v.get_double());
    case boost::json::kind::string: return U::str(v.get_string());
    case boost::json::kind::array: return U::of(U::Kind::seq);
    case boost::json::kind::object: return U::of(U::Kind::map);
  }
  return U::of(U::Kind::other);
}

}  // namespace

using halvenord::jobs::kinds::RawStep;

bool hv::json::Codec<RawStep>::decode(hv::json::Deserializer& d, RawStep& out) {
  boost::json::value v;
  if (!hv::json::decode(d, v)) return false;
  auto* obj = v.if_object();
  if (!obj) return d.ctx.invalid_type(found(v), "internally tagged enum Step");
  const auto* tag = obj->if_contains("kind");
  if (!tag) return d.ctx.missing_field("kind");
  if (!tag->is_string()) return d.ctx.invalid_type(found(*tag), "variant identifier");
  out.fields = std::move(*obj);
  return true;
}

void hv::json::Codec<RawStep>::encode(hv::json::Writer& w, const RawStep& v) {
  hv::json::encode(w, v.fields);
}
