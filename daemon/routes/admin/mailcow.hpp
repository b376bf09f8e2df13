#pragma once
// A host's mail-service settings, under /api/admin/v1 ({hid}: the host):
//   GET  /hosts/{hid}/mailcow   hosts.read: {host_id, mailcow_api_url, mailcow_ca_path, token_set}
//   POST /hosts/{hid}/mailcow   hosts.write: {mailcow_api_url, mailcow_ca_path?, api_token}: 204
// The URL must start with "https://"; the token (1 to 4096 bytes, printable ASCII without
// blanks: it travels as an HTTP header) goes to the host's helper (mailcow_api_token_write),
// never into the database, an answer or the audit log. The token is written first; the host's
// cached mail client is dropped once the helper was asked, whatever its answer; only then are
// the URL and CA path stored, with the audit row (host.mailcow.set) in the same transaction. So
// a failed token write leaves the stored settings as they were.
#include "daemon/app_state.hpp"
#include "http/router.hpp"

namespace halvenord::routes::admin::mailcow {

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::mailcow
