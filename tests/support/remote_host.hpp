#pragma once
// A second host for tests that must reach an enrolled host, not the panel's own: a development
// helper that listens for TLS on 127.0.0.1 (a free port) and is registered in the `hosts` table
// of the test's database as a reachable host. Accounts whose `host_id` names it are served by it
// through the host router, exactly as a remote host in production.
//
// The certificates are made with the openssl command when the fixture is built (nothing is
// committed): a CA, the helper's server certificate for the host's name and 127.0.0.1, and the
// panel's client certificate. The helper accepts only clients whose certificate that CA signed;
// the router trusts only that CA, and only the helper certificate whose fingerprint the row
// records, as after an enrolment.
//
//   asio::io_context ioc;
//   hv::test::RemoteHost remote(ioc.get_executor(), conninfo);       // throws when it cannot start
//   auto router = helper_client::HostRouter::create(pool, local_helper, remote.ca_pem(),
//                                                   remote.client_cert_pem(), remote.client_key_pem());
//   hv::test::exec_sql(conninfo, "UPDATE hosting_accounts SET host_id = '" + remote.host_id_text() +
//                                    "' WHERE id = '...'");
//   ... run the code under test with the router ...
//   remote.helper().received();                 // what reached this host (and script() faults)
//   remote.helper().sandbox();                  // what it wrote
//
// The helper runs on the executor given (the test's io_context), so the context must be run
// while requests are under way. Options pass through to the helper (e.g. the nginx -t check).
// The destructor stops the helper; the hosts row stays with the test's database.
#include "dev_helper/dev_helper.hpp"
#include "helper_client/remote_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/uuid/uuid.hpp>

#include <memory>
#include <string>

namespace hv::test {

class RemoteHost {
 public:
  RemoteHost(boost::asio::any_io_executor executor, const std::string& conninfo,
             dev_helper::DevHelperOptions options = {});
  ~RemoteHost();
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  // The hosts row: id, the name its certificate carries, "127.0.0.1:PORT".
  const boost::uuids::uuid& host_id() const { return host_id_; }
  std::string host_id_text() const;
  const std::string& hostname() const { return hostname_; }
  const std::string& address() const { return address_; }
  // The SHA-256 fingerprint of the helper's certificate, recorded in the row's cert_fingerprint.
  const std::string& fingerprint() const { return fingerprint_; }

  // Another listener of the same helper, presenting a second certificate that the same CA signed
  // for the same name and address (an earlier or stolen certificate of this host's name):
  // "127.0.0.1:PORT" and that certificate's fingerprint. The row is left as it is.
  struct Listener {
    std::string address;
    std::string fingerprint;
  };
  Listener serve_second_certificate();

  // What the host router needs: the CA that signed the helper's certificate, and the panel's
  // client certificate and key.
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& client_cert_pem() const { return client_cert_pem_; }
  const std::string& client_key_pem() const { return client_key_pem_; }

  dev_helper::DevHelper& helper() const { return *helper_; }

  // The options of a router's clients to this host: a check-out may wait 20 s, not 5, as TLS
  // connects to a helper served on the test's own io_context take seconds under a loaded
  // sanitizer build. A test of the time-out itself sets its own.
  static helper_client::RemoteClientOptions client_options() {
    helper_client::RemoteClientOptions o;
    o.checkout_timeout = std::chrono::seconds(20);
    return o;
  }

 private:
  boost::uuids::uuid host_id_{};
  std::string hostname_;
  std::string address_;
  std::string fingerprint_;
  std::string pki_dir_;
  unsigned certificates_ = 0;
  std::string ca_pem_;
  std::string client_cert_pem_;
  std::string client_key_pem_;
  std::shared_ptr<dev_helper::DevHelper> helper_;
};

}  // namespace hv::test
