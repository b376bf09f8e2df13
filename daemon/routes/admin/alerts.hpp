#pragma once
// Alerts, under /api/admin/v1: the routing table of events to notification channels
// (alerts_config) and the inbox of fired alerts (alerts_fired).
//   GET    /alerts/config             200 {items:[{alert_type, channel_ids, enabled, id, severity,
//                                     threshold_json}, ...]} by alert_type, disabled rows too
//   POST   /alerts/config             201 {id}
//   PATCH  /alerts/config/{id}        200 {id}; absent or null members keep the stored value;
//                                     404 when no row has the id
//   DELETE /alerts/config/{id}        204; 404 when no row has the id
//   GET    /alerts/fired              200 {items:[{acknowledged_at, acknowledged_by, alert_type,
//                                     fingerprint, fired_at, id, payload, severity}, ...]}: the
//                                     200 newest by fired_at
//   POST   /alerts/fired/{id}/ack     200 {"acknowledged":true,"id":...}; a later acknowledgement
//                                     replaces the time and the user; 404 for an unknown id
// Scopes: alerts.read for the lists, alerts.write for the rest. No audit rows, no webhooks.
// Every producer of an event reads alerts_config when its event happens (the fan-out statement
// of daemon/jobs/webhook_dispatch.hpp): only alert_type, channel_ids and enabled route;
// severity and threshold_json are kept for the administrator. Channel ids are not checked.
#include "common/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "daemon/ids.hpp"
#include "http/router.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord::routes::admin::alerts {

struct CreateAlertConfigBody {
  std::string alert_type;
  std::string severity;
  std::optional<boost::json::value> threshold_json;  // absent or null: {}
  std::vector<Uuid> channel_ids;
  std::optional<bool> enabled;  // absent or null: true
};
BOOST_DESCRIBE_STRUCT(CreateAlertConfigBody, (), (alert_type, severity, threshold_json, channel_ids, enabled))

// Every member optional: absent or null keeps the stored value.
struct PatchAlertConfigBody {
  std::optional<std::string> alert_type;
  std::optional<std::string> severity;
  std::optional<boost::json::value> threshold_json;
  std::optional<std::vector<Uuid>> channel_ids;
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(PatchAlertConfigBody, (), (alert_type, severity, threshold_json, channel_ids, enabled))

// "info", "warning" or "critical", byte for byte; otherwise InputValidation on "severity".
hv::Result<void, ApiError> validate_severity(std::string_view severity);

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::alerts

template <>
struct hv::json::Traits<halvenord::routes::admin::alerts::CreateAlertConfigBody> {
  static constexpr std::string_view name = "CreateAlertConfigBody";
};
template <>
struct hv::json::Traits<halvenord::routes::admin::alerts::PatchAlertConfigBody> {
  static constexpr std::string_view name = "PatchAlertConfigBody";
};
