#pragma once
// Rate-limit policies, named request-rate settings, under /api/admin/v1:
//   GET    /rate-limits/policies        every policy, oldest first: 200 {items}
//   POST   /rate-limits/policies        201 {id}; 409 "policy '{}' already exists"
//   PATCH  /rate-limits/policies/{id}   any subset of the settings, in one statement: 204
//   DELETE /rate-limits/policies/{id}   204
// Scopes: admin.read for the list, admin.write for the rest; 404 for an unknown id. Only a
// creation writes an audit row, before the row is stored. The policies are records only:
// nothing in the daemon applies them (the HTTP rate limiter keeps its own settings).
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenord::routes::admin::rate_limits {

struct CreatePolicyBody {
  std::string name;
  std::int32_t zone_size_mb = 0;
  std::int32_t requests_per_sec = 0;
  std::int32_t burst = 0;
  std::string scope;
  bool enabled = true;
};

// The field rules; each gives InputValidation with the field and the rule's message.
// A name is 1-64 bytes (checked first) of ASCII letters, digits, '_' and '-'.
std::optional<ApiError> validate_name(std::string_view name);
std::optional<ApiError> validate_burst(std::int32_t burst);  // 1 to 10000
std::optional<ApiError> validate_scope(std::string_view scope);  // global, per_account, per_site
// Every rule over a whole new policy, in the order name, zone_size_mb, requests_per_sec, burst,
// scope; the first that fails.
std::optional<ApiError> validate_create(const CreatePolicyBody& body);

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::rate_limits
