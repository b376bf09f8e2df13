#pragma once
// The daemon's view of the authoritative DNS server: DnsProvider, and PdnsClient, its client of
// the PowerDNS HTTP API.
//
// Every operation sends one request per attempt to "{base}/api/v1/servers/localhost/zones...",
// with the header X-API-Key, and makes at most three attempts: a transport failure or a 5xx
// answer is retried after 1, 2 and then 4 seconds (the wait follows the third failure too); any
// other non-2xx answer fails at once. A 2xx answer succeeds; only held_rrsets reads its body.
//
//   auto client = HV_TRY(pdns::PdnsClient::create("http://127.0.0.1:8081/", key));
//   pdns::RRset www{"www.zone.test.", {{"192.0.2.1", false}}, 3600, pdns::RecordType::A};
//   auto done = co_await client->replace_rrset("zone.test.", std::move(www));
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {
class Client;
}

namespace pdns {

// The kind of a zone to create.
enum class ZoneKind { Native, Master };

// The record types the client sends, written as their names ("A", "CAA", ...).
enum class RecordType { A, AAAA, CNAME, MX, NS, SOA, SRV, TXT, CAA, PTR };

std::string_view to_string(RecordType type);
// The type named exactly (upper case) by `name`.
std::optional<RecordType> parse_record_type(std::string_view name);

// One record of an RRset: its data in PowerDNS presentation form, sent unchanged.
struct RRsetRecord {
  std::string content;
  bool disabled = false;
  friend bool operator==(const RRsetRecord&, const RRsetRecord&) = default;
};

// The whole content of one RRset.
struct RRset {
  std::string name;  // owner name, fully qualified by the caller
  std::vector<RRsetRecord> records;
  std::uint32_t ttl = 3600;
  RecordType rtype = RecordType::A;
  friend bool operator==(const RRset&, const RRset&) = default;
};

// An RRset to delete: its owner name (fully qualified) and type.
struct RRsetName {
  std::string name;
  RecordType rtype = RecordType::A;
  friend bool operator==(const RRsetName&, const RRsetName&) = default;
};

// An RRset a zone holds on the server: its owner name, fully qualified and in lower case, and its
// type as the server names it ("A", "NS", "SOA", "DNSKEY", ...).
struct HeldRRset {
  std::string name;
  std::string rtype;
  friend auto operator<=>(const HeldRRset&, const HeldRRset&) = default;
};

struct PdnsError {
  enum class Kind {
    Transport,  // "transport: {text}"
    Api,        // "api error {status}: {body}"
    Decode,     // "decode: {text}"
  };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // Api
  std::string text;          // Transport, Decode: the text; Api: the answer's body

  static PdnsError transport(std::string text) { return {Kind::Transport, 0, std::move(text)}; }
  static PdnsError api(std::uint16_t status, std::string body) { return {Kind::Api, status, std::move(body)}; }
  std::string to_string() const;
  friend bool operator==(const PdnsError&, const PdnsError&) = default;
};

using PdnsResult = hv::Result<void, PdnsError>;
using HeldResult = hv::Result<std::vector<HeldRRset>, PdnsError>;

// How a read is tried: the attempt loop of every operation, or one attempt and no wait, for a
// caller that goes on without the answer (its failure comes back at once).
enum class Attempts { retried, one };

// Changes zones on the DNS server. Implementations are immutable and shared between tasks.
class DnsProvider {
 public:
  virtual ~DnsProvider() = default;
  virtual boost::asio::awaitable<PdnsResult> create_zone(std::string name, ZoneKind kind) = 0;
  virtual boost::asio::awaitable<PdnsResult> delete_zone(std::string zone) = 0;
  // Makes `rrset` the whole content of its (name, type) in `zone`; an empty record list
  // leaves the RRset without records.
  virtual boost::asio::awaitable<PdnsResult> replace_rrset(std::string zone, RRset rrset) = 0;
  virtual boost::asio::awaitable<PdnsResult> delete_rrset(std::string zone, std::string name, RecordType rtype) = 0;
  // One change of `zone`: the RRsets of `deletions` go, then each of `replacements` becomes the
  // whole content of its (name, type). The server applies all of it or, when it refuses any
  // part, none.
  virtual boost::asio::awaitable<PdnsResult> apply_rrsets(std::string zone, std::vector<RRsetName> deletions,
                                                          std::vector<RRset> replacements) = 0;
  // The RRsets of `zone` on the server (its SOA and NS included), in the server's order: all of
  // them, or `only` that one (none when the zone has no such RRset).
  virtual boost::asio::awaitable<HeldResult> held_rrsets(std::string zone, std::optional<HeldRRset> only,
                                                         Attempts attempts) = 0;
};

// Waits between attempts; tests give one that records the waits instead.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
// A real wait on the calling coroutine's executor.
boost::asio::awaitable<void> steady_sleep(std::chrono::milliseconds duration);

class PdnsClient final : public DnsProvider {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(15)};
    Sleeper sleep = steady_sleep;
  };

  // Every trailing "/" of `base_url` is dropped; nothing else is checked and nothing is sent.
  // Fails with Transport "build client: {}" when the HTTP client cannot be built.
  static hv::Result<std::shared_ptr<PdnsClient>, PdnsError> create(std::string base_url, std::string api_key,
                                                                   Options options);
  static hv::Result<std::shared_ptr<PdnsClient>, PdnsError> create(std::string base_url, std::string api_key) {
    return create(std::move(base_url), std::move(api_key), Options{});
  }

  const std::string& base_url() const { return base_url_; }
  bool has_key() const { return !api_key_.empty(); }

  boost::asio::awaitable<PdnsResult> create_zone(std::string name, ZoneKind kind) override;
  boost::asio::awaitable<PdnsResult> delete_zone(std::string zone) override;
  boost::asio::awaitable<PdnsResult> replace_rrset(std::string zone, RRset rrset) override;
  boost::asio::awaitable<PdnsResult> delete_rrset(std::string zone, std::string name, RecordType rtype) override;
  // One PATCH naming every RRset: PowerDNS applies a PATCH in one transaction.
  boost::asio::awaitable<PdnsResult> apply_rrsets(std::string zone, std::vector<RRsetName> deletions,
                                                  std::vector<RRset> replacements) override;
  // GET of the zone, with "?rrset_name={name}&rrset_type={type}" for `only`; an answer that is not
  // a zone with its "rrsets" fails with Decode.
  boost::asio::awaitable<HeldResult> held_rrsets(std::string zone, std::optional<HeldRRset> only,
                                                 Attempts attempts) override;

 private:
  struct Call;
  PdnsClient(std::string base_url, std::string api_key, std::shared_ptr<const http::Client> client, Sleeper sleep);
  std::string zones_url() const;
  std::string zone_url(std::string_view zone) const;
  // The attempt loop; gives the body of the answer that succeeded.
  boost::asio::awaitable<hv::Result<std::string, PdnsError>> send_with_retry(Call call) const;
  // The attempt loop of an operation whose answer is not read.
  boost::asio::awaitable<PdnsResult> send(Call call) const;

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<const http::Client> client_;
  Sleeper sleep_;
};

}  // namespace pdns
