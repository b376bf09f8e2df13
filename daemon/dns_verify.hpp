#pragma once
// The TXT lookups that prove domain ownership: which texts does the TXT record set of a name
// hold? Two verifiers, chosen at start-up by `dns_verify_backend`: ResolverDnsVerifier asks fixed
// name servers, StubDnsVerifier answers every name with one configured text.
#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvenord {

struct DnsVerifyError {
  enum class Kind {
    NotFound,  // the name or its TXT record set does not exist
    Timeout,   // no answer in time
    Other,     // anything else; `text` holds the resolver's error
  };
  Kind kind = Kind::Other;
  std::string text;

  static DnsVerifyError not_found() { return {Kind::NotFound, {}}; }
  static DnsVerifyError timeout() { return {Kind::Timeout, {}}; }
  static DnsVerifyError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // "not found", "timeout" or the text.
  std::string to_string() const;
  friend bool operator==(const DnsVerifyError&, const DnsVerifyError&) = default;
};

// Classifies a resolver error text: one holding "no record found" or "NXDOMAIN" (in that case)
// is NotFound, one holding "timeout" in any letter case is Timeout, anything else Other.
DnsVerifyError classify_resolver_error(std::string_view text);

using TxtResult = hv::Result<std::vector<std::string>, DnsVerifyError>;

class DnsVerifier {
 public:
  virtual ~DnsVerifier() = default;
  // The texts of the TXT record set of `name` (possibly none), one entry per character-string.
  virtual boost::asio::awaitable<TxtResult> lookup_txt(std::string name) = 0;
};

// Answers every lookup with one fixed token (development and tests); no I/O.
class StubDnsVerifier final : public DnsVerifier {
 public:
  explicit StubDnsVerifier(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<TxtResult> lookup_txt(std::string name) override;

 private:
  std::string token_;
};

struct ResolverConfig {
  // "address:port", IPv6 addresses in brackets. Each is asked over UDP, and over TCP when an
  // answer does not fit a datagram. The system's own name servers are never used.
  std::vector<std::string> servers;
  // How long one query waits for one server.
  std::chrono::milliseconds query_timeout{std::chrono::seconds(5)};
  // Answers kept (each for its TTL; negative answers for the zone's negative TTL).
  std::size_t cache_size = 32;
};

// Lookups through the name servers of its configuration (c-ares on the daemon's executor).
// An answer from one server that the name or its TXT set does not exist is final. At most 32
// texts are returned; character-strings that are not valid UTF-8 are skipped.
class ResolverDnsVerifier final : public DnsVerifier {
 public:
  // Fails when the resolver cannot be set up (a server that does not parse, say).
  static hv::Result<std::shared_ptr<ResolverDnsVerifier>, std::string> create(boost::asio::any_io_executor ex,
                                                                             ResolverConfig config);
  ~ResolverDnsVerifier() override;
  boost::asio::awaitable<TxtResult> lookup_txt(std::string name) override;

  struct Engine;

 private:
  explicit ResolverDnsVerifier(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
};

}  // namespace halvenord
