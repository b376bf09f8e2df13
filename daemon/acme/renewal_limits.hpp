#pragma once
// How often a tenant may have the panel's ACME account order a certificate. Every order of every
// tenant goes through the panel's one account, whose orders the certificate authority limits
// (Let's Encrypt: a few hundred in three hours); so a renewal asked for by a user
// (POST /certs/{id}/renew) is refused (429, retry-after) while its certificate was renewed or
// issued less than `again_after` ago, or while the account has asked for `orders_per_day`
// orders in the last day. The scheduler's own renewals of expiring certificates are not held
// to these limits.
#include <chrono>
#include <cstdint>

namespace halvenord::acme_orders {

struct RenewalLimits {
  std::chrono::seconds again_after{3600};
  std::uint64_t orders_per_day = 20;
};

}  // namespace halvenord::acme_orders
