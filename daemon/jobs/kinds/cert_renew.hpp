#pragma once
// The `cert_renew` job: obtains a certificate for a site over ACME (HTTP-01, answers published
// through the helper of the site's host), installs it with its key on that host, rewrites the
// site's vhost from everything stored about it with the new certificate, reloads nginx and
// records the certificate's paths and expiry in the site's `certificates` row.
//
// Orders go through the account of the ACME client's own directory (registered on first need
// with the configured contact); a site whose provider is "zerossl" is served only once a
// ZeroSSL account is stored. Compensations run on the site's host. A failed renewal keeps a
// certificate that replaced a working one (the files are valid and the vhost names them);
// only a site's first certificate is removed again, after its vhost was put back without TLS.

#include "acme/lib.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "daemon/jobs/kinds/helper_calls.hpp"
#include "daemon/jobs/kinds/serialisation.hpp"
#include "daemon/jobs/kinds/site_steps.hpp"

#include <boost/describe/class.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace helper_client {
class HelperClient;
}

namespace halvenord::jobs::kinds::cert_renew {

// The job's input, stored as JSON in jobs.payload (fields in wire order).
struct Payload {
  SiteId site_id;
  CertId cert_id;
  friend bool operator==(const Payload&, const Payload&) = default;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (site_id, cert_id))

// A date-time with its UTC offset, written as nine integers: year, day of the year, hour,
// minute, second, nanosecond, offset hours, minutes and seconds. Always UTC when written.
struct OffsetDateTime {
  hv::TimePoint value;
  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};
void describe_value(std::string& out, const OffsetDateTime& v);

// The journal, in the order of the variants. Steps a compensation undoes through a helper
// carry the account whose host the run used.
struct AcmeAccountReady {
  friend bool operator==(const AcmeAccountReady&, const AcmeAccountReady&) = default;
};
BOOST_DESCRIBE_STRUCT(AcmeAccountReady, (), ())
struct AcmeChallengeWritten {
  std::vector<std::string> token_names;  // always empty: the order keeps its tokens
  friend bool operator==(const AcmeChallengeWritten&, const AcmeChallengeWritten&) = default;
};
BOOST_DESCRIBE_STRUCT(AcmeChallengeWritten, (), (token_names))
struct AcmeOrderFinalised {
  friend bool operator==(const AcmeOrderFinalised&, const AcmeOrderFinalised&) = default;
};
BOOST_DESCRIBE_STRUCT(AcmeOrderFinalised, (), ())
struct AcmeChallengeCleaned {
  std::vector<std::string> token_names;
  friend bool operator==(const AcmeChallengeCleaned&, const AcmeChallengeCleaned&) = default;
};
BOOST_DESCRIBE_STRUCT(AcmeChallengeCleaned, (), (token_names))
struct CertWritten {
  using carries_account = void;
  SiteId site_id;
  std::string cert_path;
  std::string key_path;
  std::optional<AccountId> account_id;
  friend bool operator==(const CertWritten&, const CertWritten&) = default;
};
BOOST_DESCRIBE_STRUCT(CertWritten, (), (site_id, cert_path, key_path, account_id))
struct NginxVhostRewritten : site_steps::SiteFile {};
BOOST_DESCRIBE_STRUCT(NginxVhostRewritten, (site_steps::SiteFile), ())
struct NginxReloaded {
  using carries_account = void;
  std::optional<AccountId> account_id;
  std::optional<SiteId> site_id;
  friend bool operator==(const NginxReloaded&, const NginxReloaded&) = default;
};
BOOST_DESCRIBE_STRUCT(NginxReloaded, (), (account_id, site_id))
struct CertRowUpdated {
  CertId cert_id;
  OffsetDateTime prev_expires_at;
  std::string prev_cert_path;
  std::string prev_key_path;
  friend bool operator==(const CertRowUpdated&, const CertRowUpdated&) = default;
};
BOOST_DESCRIBE_STRUCT(CertRowUpdated, (), (cert_id, prev_expires_at, prev_cert_path, prev_key_path))

using Step = std::variant<AcmeAccountReady, AcmeChallengeWritten, AcmeOrderFinalised, AcmeChallengeCleaned,
                          CertWritten, NginxVhostRewritten, NginxReloaded, CertRowUpdated>;

// Publishes HTTP-01 answers through the helper of the site's host.
class HelperChallengePublisher final : public acme::ChallengePublisher {
 public:
  explicit HelperChallengePublisher(std::shared_ptr<helper_client::HelperClient> helper) : helper_(std::move(helper)) {}
  boost::asio::awaitable<acme::AcmeResult<void>> write_challenge(std::string token_name,
                                                                 std::string key_authz) override;
  boost::asio::awaitable<acme::AcmeResult<void>> delete_challenge(std::string token_name) override;

 private:
  std::shared_ptr<helper_client::HelperClient> helper_;
};

// The per-site paths: "/var/lib/halvenore/certs/{site}/cert.pem" and ".../key.pem".
std::string cert_path(const SiteId& site);
std::string key_path(const SiteId& site);

// The names of one order: the certificate's domain and the site's, sorted byte-wise, once each.
std::vector<std::string> order_names(std::string cert_domain, std::vector<std::string> site_domains);

struct Kind : SiteKeyed, DescribedSteps {
  static constexpr JobKind kind = JobKind::cert_renew;
  using Payload = cert_renew::Payload;
  using Step = cert_renew::Step;

  static boost::asio::awaitable<JobResult> run(AppState state, Payload payload, std::vector<Step>& steps,
                                               Journal<Step>& journal);
  static boost::asio::awaitable<JobResult> rollback(AppState state, Step step);
};

}  // namespace halvenord::jobs::kinds::cert_renew

template <>
struct hv::json::Codec<halvenord::jobs::kinds::cert_renew::OffsetDateTime> {
  static bool decode(hv::json::Deserializer& d, halvenord::jobs::kinds::cert_renew::OffsetDateTime& out);
  static void encode(hv::json::Writer& w, const halvenord::jobs::kinds::cert_renew::OffsetDateTime& v);
};

template <>
struct hv::json::Traits<halvenord::jobs::kinds::cert_renew::Step> : halvenord::jobs::StepTraits {};

extern template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::cert_renew::Kind>;
