#pragma once
// A new site's rows: the `sites` row and the `domains` row of its first name, written together
// in the caller's transaction, with the checks every creator of a site makes first.
#include "common/result.hpp"
#include "daemon/ids.hpp"
#include "daemon/validate/validate.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pg {
class Conn;
class Transaction;
class Error;
}  // namespace pg

namespace halvenord::sites {

// "domain {} already attached", on the field that named it.
validate::FieldError already_attached(std::string_view field, std::string_view domain);

// The first name of a new site under the host-name rule (lower-cased), refused with the rule's
// message or already_attached when another site carries it. `field` names it in the refusal.
struct DomainCheck {
  // The database failed: its error text.
  std::optional<std::string> db_error;
  // The name was refused.
  std::optional<validate::FieldError> refused;
  // The name to store.
  std::string domain;
};
// On a connection (pg::Conn) or in the caller's transaction (pg::Transaction); `q` must outlive
// the awaited call.
template <class Q>
boost::asio::awaitable<DomainCheck> check_new_domain(Q& q, std::string field, std::string domain);

struct NewSite {
  SiteId id;
  AccountId account_id;
  std::string slug;
  std::string app_type;
  std::optional<std::string> php_version;
  std::string document_root;
  std::string domain;  // as check_new_domain gave it
};

// Inserts the site (status 'provisioning') and its primary domain. A name taken between the
// check and the insert is the unique violation of `domains`, which the caller answers as
// already_attached (pg::Error::is_unique_violation()).
boost::asio::awaitable<hv::Result<void, pg::Error>> insert(pg::Transaction& tx, NewSite site);

}  // namespace halvenord::sites
