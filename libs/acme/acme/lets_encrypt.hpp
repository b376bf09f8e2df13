#pragma once
// The ACME client of one configured directory (Let's Encrypt in production; any RFC 8555
// directory serves). It holds the directory URL and the transport settings, nothing else, and
// is shared read-only by every job.
//
//   auto client = std::make_shared<acme::LetsEncryptClient>(config.acme_directory_url);
//   auto account = co_await client->register_account("ops@example.com");
//   auto issued = co_await client->request_certificate(*account, {"example.com"}, false, publisher);
#include "acme/lib.hpp"

namespace acme {

class LetsEncryptClient final : public AcmeClient {
 public:
  explicit LetsEncryptClient(std::string directory_url, TransportOptions transport = {})
      : directory_url_(std::move(directory_url)), transport_(std::move(transport)) {}

  const std::string& directory_url() const override { return directory_url_; }
  const TransportOptions& transport() const { return transport_; }

  boost::asio::awaitable<AcmeResult<AcmeAccount>> register_account(std::string contact_email) override;
  boost::asio::awaitable<AcmeResult<IssuedCertificate>> request_certificate(
      AcmeAccount account, std::vector<std::string> domains, bool dns01,
      std::shared_ptr<ChallengePublisher> publisher) override;

 private:
  std::string directory_url_;
  TransportOptions transport_;
};

}  // namespace acme
