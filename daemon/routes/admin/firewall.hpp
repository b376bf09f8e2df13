#pragma once
// The panel host's firewall and the brute-force log, under /api/admin/v1:
//   GET    /firewall/blocks                every block, newest first: 200 {items} (unpaged)
//   POST   /firewall/blocks                block a source address or network: 201 {id}; 409 when
//                                          that network is blocked already
//   DELETE /firewall/blocks/{id}           lift it: 204
//   POST   /firewall/ports                 open a port for "any" source or one network: 202
//   DELETE /firewall/ports/{port}/{proto}  close it: 202; never SSH, HTTP(S) or the panel's ports
//   GET    /lockouts                       brute-force events of the last day, newest 200: 200 {events}
//   DELETE /lockouts/{key}                 record the unlock of an e-mail with its audit row, then
//                                          forget its failed logins, so it may sign in again: 204
// Scopes: admin.read for the lists, admin.write for the rest. The firewall is always the local
// helper's (the daemon's own host). Block and port changes write their audit row before the
// helper is asked. A block's row is stored before the helper call and removed again only when
// the helper refused it (an error reply) or was never asked; after a time-out or a dropped
// connection the helper may hold the block, so the row stays and the answer is the error: every
// block the helper may hold can be listed and lifted, and lifting it again makes the firewall
// agree. A lift removes its row only once the helper confirmed it. A block's expiry is
// recorded and shown, never acted on.
//
// Block targets are whole networks, one row each: host bits below the prefix are cleared and a
// single address (/32, /128) is written bare, so two spellings of one network are one target.
// A target that would shut the panel out is refused on "target": wider than /8 (IPv4) or /16
// (IPv6), or overlapping loopback, a trusted proxy's network, a listener's address or the
// requesting client's own address.
#include "daemon/app_state.hpp"
#include "daemon/config.hpp"
#include "daemon/error.hpp"
#include "helper_client/protocol.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace halvenord::routes::admin::firewall {

// "tcp" or "udp" in any ASCII letter case, nothing trimmed; otherwise InputValidation on
// "proto" "must be 'tcp' or 'udp'".
hv::Result<helper_client::FirewallProto, ApiError> parse_proto(std::string_view text);

// What keeps the panel reachable: the addresses of the two listeners (configuration
// `admin_listen` and `user_listen`; for a listener on the unspecified address every address of
// the host's interfaces) and the trusted proxies' networks. A block that covers any of them is
// refused. Start-up builds it once into AppState::panel_reach; the ports never closed are the
// state's protected_ports.
struct PanelReach {
  std::vector<config::IpNetwork> trusted = config::default_trusted_proxies();
  std::vector<config::IpNetwork> listeners;  // single addresses
};
std::shared_ptr<const PanelReach> panel_reach(const config::SocketAddr& admin, const config::SocketAddr& user,
                                              std::vector<config::IpNetwork> trusted_proxies);

http::Router routes(AppState state);

}  // namespace halvenord::routes::admin::firewall
