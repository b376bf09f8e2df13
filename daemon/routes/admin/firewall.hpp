#pragma once
// The panel host's firewall and the brute-force log, under /api/admin/v1:
//   GET    /firewall/blocks                every block, newest first: 200 {items} (unpaged)
//   POST   /firewall/blocks                block a source address or network: 201 {id}
//   DELETE /firewall/blocks/{id}           lift it: 204
//   POST   /firewall/ports                 open a port for "any" source or one network: 202
//   DELETE /firewall/ports/{port}/{proto}  close it: 202; never SSH, HTTP(S) or the panel's ports
//   GET    /lockouts                       brute-force events of the last day, newest 200: 200 {events}
//   DELETE /lockouts/{key}                 record the unlock of an e-mail and forget its failed
//                                          logins, so it may sign in again: 204
// Scopes: admin.read for the lists, admin.write for the rest. The firewall is always the local
// helper's (the daemon's own host). Block and port changes write their audit row before the
// helper is asked; a block's row is stored before the helper call and removed again when the
// call fails, so every block the helper holds can be listed and lifted. A block's expiry is
// recorded and shown, never acted on.
#include "daemon/app_state.hpp"
#include "daemon/error.hpp"
#include "helper_client/protocol.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <string_view>

namespace halvenord::routes::admin::firewall {

// "tcp" or "udp" in any ASCII letter case, nothing trimmed; otherwise InputValidation on
// "proto" "must be 'tcp' or 'udp'".
hv::Result<helper_client::FirewallProto, ApiError> parse_proto(std::string_view text);

// The ports of the two listeners (configuration `admin_listen` and `user_listen`), protected
// beside the fixed ones; start-up sets them once, before the listeners serve.
void protect_listener_ports(std::uint16_t admin, std::uint16_t user);

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::firewall
