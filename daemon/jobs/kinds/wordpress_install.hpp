#pragma once
// The `wordpress_install` job: installs WordPress into a site with a database and user of its own.

#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/not_implemented.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"

#include <boost/describe/class.hpp>
#include <string>

namespace halvenord::jobs::kinds::wordpress_install {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
// `admin_password` is the first administrator's password in plain text, as the install
// request carried it. Keeping it in jobs.payload after the job has ended is a known fault;
// how the install kind avoids that (sealing it, or clearing it once used) is decided with
// that kind, and may change this record.
struct Payload {
  SiteId site_id;
  std::string admin_email;
  std::string admin_username;
  std::string admin_password;  // see the note above
  std::string site_title;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (),
                      (site_id, admin_email, admin_username, admin_password, site_title))

// The kind as the runner sees it (daemon/jobs/kind_handler.hpp); its run is not built yet.
struct Kind : NotImplementedKind<JobKind::wordpress_install, Payload> {
  // The site exclusively, its account shared.
  static boost::asio::awaitable<KeyResult> serialisation_key(AppState state, Payload payload) {
    return site_key(std::move(state), payload.site_id);
  }
};

}  // namespace halvenord::jobs::kinds::wordpress_install
