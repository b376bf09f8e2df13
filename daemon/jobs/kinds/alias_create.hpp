#pragma once
// The `alias_create` job: creates a mail alias (or catch-all) on the account's mail server and
// records it.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"

#include <boost/describe/class.hpp>
#include <string>
#include <string_view>

namespace halvenord::jobs::kinds::alias_create {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  AccountId account_id;
  Uuid domain_id;  // the mail_domains row
  std::string domain;  // the mail domain's name
  std::string address;
  std::string goto_;  // JSON "goto": the delivery targets, comma-separated
  std::string kind;  // alias, forwarder or catch_all as the writer derived it; not checked here
  bool active{};
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (account_id, domain_id, domain, address, goto_, kind, active))

}  // namespace halvenord::jobs::kinds::alias_create

template <>
struct hv::json::Traits<halvenord::jobs::kinds::alias_create::Payload> {
  static constexpr std::string_view rename(std::string_view member) {
    return member == "goto_" ? std::string_view("goto") : member;
  }
};

namespace halvenord::jobs::kinds::alias_create {

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::alias_create, Payload> {};

}  // namespace halvenord::jobs::kinds::alias_create
