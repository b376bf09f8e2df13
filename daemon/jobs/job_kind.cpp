/*
 * Converts job kinds to and from their names, for plain text and for JSON, using the name table as
 * the single source.
 */
#include "daemon/jobs/job_kind.hpp"

#include "common/json.hpp"

#include <fmt/format.h>

namespace halvenord::jobs {

hv::Result<JobKind, std::string> job_kind_from_str(std::string_view text) {
  for (std::size_t i = 0; i < job_kind_count; ++i) {
    // The position in the table is the kind's number: "cert_renew" is found at index 9 and becomes
    // the kind numbered 9.
    if (job_kind_names[i] == text) return static_cast<JobKind>(i);
  }
  return std::unexpected(fmt::format("unknown job kind: {}", text));
}

std::array<JobKind, job_kind_count> all_job_kinds() noexcept {
  std::array<JobKind, job_kind_count> kinds{};
  for (std::size_t i = 0; i < job_kind_count; ++i) kinds[i] = static_cast<JobKind>(i);
  return kinds;
}

}  // namespace halvenord::jobs

bool hv::json::Codec<halvenord::jobs::JobKind>::decode(hv::json::Deserializer& d, halvenord::jobs::JobKind& out) {
  return hv::json::decode_str(d, "a job kind", [&](hv::json::Ctx& c, std::string_view s) {
    auto kind = halvenord::jobs::job_kind_from_str(s);
    if (kind) {
      // Written only on a match; an unknown name leaves `out` untouched.
      out = *kind;
      return true;
    }
    return c.unknown_variant(s, halvenord::jobs::job_kind_names);
  });
}

void hv::json::Codec<halvenord::jobs::JobKind>::encode(hv::json::Writer& w, const halvenord::jobs::JobKind& v) {
  w.string(halvenord::jobs::as_str(v));
}
