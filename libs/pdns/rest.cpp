/*
 * Turns zone and RRset operations into JSON requests to the DNS server's HTTP API and runs them
 * through one attempt loop. Each operation describes its request once as a Call: the zone goes
 * escaped into the URL, or into the body when a zone is created, and RRset changes become entries
 * of a PATCH body. send_with_retry builds a new HTTP request from the Call for each attempt and
 * sorts the outcome into success, final error or retry. The changing operations go through send,
 * which drops the answer's body, while held_rrsets calls the loop directly because it parses that
 * body. The client's members are set at construction and only read afterwards, so operations
 * running at the same time share no changing state here.
 */
#include "pdns/rest.hpp"

#include "common/json.hpp"
#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace pdns {

// Boost.Describe needs these in the enums' own namespace, and they list the enumerators by hand:
// one added to the enum has to be added here too.
BOOST_DESCRIBE_ENUM(ZoneKind, Native, Master)
BOOST_DESCRIBE_ENUM(RecordType, A, AAAA, CNAME, MX, NS, SOA, SRV, TXT, CAA, PTR)

namespace {

// Both directions of the name conversion search this table, so a new RecordType needs an entry
// here. The size is written out: raising it without adding an entry leaves a pair of A and an
// empty name, which parse_record_type would then match for empty input.
constexpr std::array<std::pair<RecordType, std::string_view>, 10> type_names{{
    {RecordType::A, "A"},
    {RecordType::AAAA, "AAAA"},
    {RecordType::CNAME, "CNAME"},
    {RecordType::MX, "MX"},
    {RecordType::NS, "NS"},
    {RecordType::SOA, "SOA"},
    {RecordType::SRV, "SRV"},
    {RecordType::TXT, "TXT"},
    {RecordType::CAA, "CAA"},
    {RecordType::PTR, "PTR"},
}};

// Request bodies, written with their members in declaration order.
struct ZoneBody {
  std::string name;
  ZoneKind kind = ZoneKind::Native;
  // create_zone leaves both lists empty.
  std::vector<std::string> masters;
  std::vector<std::string> nameservers;
};
BOOST_DESCRIBE_STRUCT(ZoneBody, (), (name, kind, masters, nameservers))

struct RecordBody {
  std::string content;
  bool disabled = false;
};
BOOST_DESCRIBE_STRUCT(RecordBody, (), (content, disabled))

struct RRsetChange {
  std::string name;
  RecordType type = RecordType::A;
  std::uint32_t ttl = 0;
  std::string changetype;
  // Absent and empty mean different things: a DELETE has no list, while a REPLACE with an empty
  // list leaves the RRset without records.
  std::optional<std::vector<RecordBody>> records;  // left out when absent
};
BOOST_DESCRIBE_STRUCT(RRsetChange, (), (name, type, ttl, changetype, records))

struct PatchBody {
  std::vector<RRsetChange> rrsets;
};
BOOST_DESCRIBE_STRUCT(PatchBody, (), (rrsets))

// What held_rrsets reads of a zone: its RRsets' names and types (the rest is skipped).
struct ZoneRRset {
  std::string name;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(ZoneRRset, (), (name, type))
struct ZoneDoc {
  std::vector<ZoneRRset> rrsets;
};
BOOST_DESCRIBE_STRUCT(ZoneDoc, (), (rrsets))

}  // namespace
}  // namespace pdns

// A specialization must stand in a namespace enclosing hv::json, which is why pdns is closed
// around it. It also has to come before the first serialization of an RRsetChange below, which
// would otherwise use the general template.
template <>
struct hv::json::Traits<pdns::RRsetChange> {
  static constexpr bool skip_if_none(std::string_view member) { return member == "records"; }
};

namespace pdns {

namespace {

constexpr int max_attempts = 3;
// The wait before the second attempt, doubled after each failure. The waits alone add 1 + 2 + 4 =
// 7 seconds to an operation that fails three times.
constexpr std::chrono::milliseconds first_wait{1000};

// Header values may hold tabs, blanks and visible bytes, never other control characters.
bool valid_header_value(std::string_view v) {
  // Read as unsigned so that bytes from 0x80 up pass; as negative chars they would fall below 0x20
  // and be refused. CR and LF are refused, so a value cannot end its header line and start
  // another.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The zone as one path segment (or a value of the query): unreserved characters stay, every other
// byte is escaped, so a zone name can never change which resource the request names.
std::string path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // For example "64/26.2.0.192.in-addr.arpa." becomes "64%2F26.2.0.192.in-addr.arpa.", one segment
  // instead of two. The explicit ranges do not depend on the locale, and the unsigned byte gives
  // exactly two hex digits.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Builds one entry of a PATCH. Passing nullopt for `records` keeps the member out of the JSON; an
// empty vector is kept as an empty list.
RRsetChange rrset_change(std::string name, RecordType type, std::uint32_t ttl, std::string_view changetype,
                         std::optional<std::vector<RRsetRecord>> records) {
  RRsetChange change{std::move(name), type, ttl, std::string(changetype), std::nullopt};
  if (records) {
    std::vector<RecordBody> out;
    out.reserve(records->size());
    for (auto& r : *records) out.push_back({std::move(r.content), r.disabled});
    change.records = std::move(out);
  }
  return change;
}

std::string patch_body(std::string name, RecordType type, std::uint32_t ttl, std::string_view changetype,
                       std::optional<std::vector<RRsetRecord>> records) {
  PatchBody body;
  body.rrsets.push_back(rrset_change(std::move(name), type, ttl, changetype, std::move(records)));
  return hv::json::to_string(body);
}

}  // namespace

std::string_view to_string(RecordType type) {
  for (const auto& [t, name] : type_names) {
    if (t == type) return name;
  }
  // Reached only for a value that has no entry in the table.
  return "?";
}

std::optional<RecordType> parse_record_type(std::string_view name) {
  for (const auto& [t, n] : type_names) {
    if (n == name) return t;
  }
  return std::nullopt;
}

std::string PdnsError::to_string() const {
  switch (kind) {
    case Kind::Transport:
      return "transport: " + text;
    case Kind::Api:
      return fmt::format("api error {}: {}", status, text);
    case Kind::Decode:
      return "decode: " + text;
  }
  return text;
}

boost::asio::awaitable<void> steady_sleep(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(duration);
  // as_tuple delivers the timer's error code as a value instead of an exception. The code is
  // dropped, so an aborted wait ends like one that ran out.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// One operation's request, built afresh for every attempt.
struct PdnsClient::Call {
  http::Method method = http::Method::get;
  std::string url;
  std::optional<std::string> body;  // JSON
  // The changing operations leave this at its default; held_rrsets passes on its caller's choice.
  Attempts attempts = Attempts::retried;
};

hv::Result<std::shared_ptr<PdnsClient>, PdnsError> PdnsClient::create(std::string base_url, std::string api_key,
                                                                      Options options) {
  http::ClientOptions http_options;
  http_options.connect_timeout = options.connect_timeout;
  http_options.total_timeout = options.total_timeout;
  auto client = http::Client::make(std::move(http_options));
  if (!client) return std::unexpected(PdnsError::transport("build client: " + client.error().to_string()));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // A caller may hand over an empty function; calling it in the attempt loop would throw, so the
  // real wait takes its place.
  Sleeper sleep = options.sleep ? std::move(options.sleep) : Sleeper(steady_sleep);
  // The constructor is private, so std::make_shared could not reach it. The key is not checked
  // here: an unusable one shows up as a Transport error of each operation.
  return std::shared_ptr<PdnsClient>(new PdnsClient(std::move(base_url), std::move(api_key),
                                                    std::make_shared<const http::Client>(std::move(*client)),
                                                    std::move(sleep)));
}

PdnsClient::PdnsClient(std::string base_url, std::string api_key, std::shared_ptr<const http::Client> client,
                       Sleeper sleep)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), client_(std::move(client)), sleep_(std::move(sleep)) {}

std::string PdnsClient::zones_url() const { return base_url_ + "/api/v1/servers/localhost/zones"; }

std::string PdnsClient::zone_url(std::string_view zone) const {
  return fmt::format("{}/api/v1/servers/localhost/zones/{}", base_url_, path_segment(zone));
}

boost::asio::awaitable<PdnsResult> PdnsClient::create_zone(std::string name, ZoneKind kind) {
  ZoneBody body{std::move(name), kind, {}, {}};
  co_return co_await send(Call{http::Method::post, zones_url(), hv::json::to_string(body)});
}

boost::asio::awaitable<PdnsResult> PdnsClient::delete_zone(std::string zone) {
  co_return co_await send(Call{http::Method::delete_, zone_url(zone), std::nullopt});
}

boost::asio::awaitable<PdnsResult> PdnsClient::replace_rrset(std::string zone, RRset rrset) {
  // "records" is always sent, an empty list included: without it PowerDNS refuses a REPLACE.
  std::string body = patch_body(std::move(rrset.name), rrset.rtype, rrset.ttl, "REPLACE", std::move(rrset.records));
  co_return co_await send(Call{http::Method::patch, zone_url(zone), std::move(body)});
}

boost::asio::awaitable<PdnsResult> PdnsClient::delete_rrset(std::string zone, std::string name, RecordType rtype) {
  // `ttl` is a plain member and therefore always written; 3600 merely fills it, since a deletion
  // sets no TTL.
  std::string body = patch_body(std::move(name), rtype, 3600, "DELETE", std::nullopt);
  co_return co_await send(Call{http::Method::patch, zone_url(zone), std::move(body)});
}

boost::asio::awaitable<PdnsResult> PdnsClient::apply_rrsets(std::string zone, std::vector<RRsetName> deletions,
                                                            std::vector<RRset> replacements) {
  PatchBody body;
  body.rrsets.reserve(deletions.size() + replacements.size());
  // Deletions are placed first in the array. Two deletions and one replacement give a single
  // request with the changes DELETE, DELETE, REPLACE; with both lists empty, a PATCH without
  // changes is still sent.
  for (auto& d : deletions) body.rrsets.push_back(rrset_change(std::move(d.name), d.rtype, 3600, "DELETE", std::nullopt));
  for (auto& r : replacements)
    body.rrsets.push_back(rrset_change(std::move(r.name), r.rtype, r.ttl, "REPLACE", std::move(r.records)));
  co_return co_await send(Call{http::Method::patch, zone_url(zone), hv::json::to_string(body)});
}

boost::asio::awaitable<HeldResult> PdnsClient::held_rrsets(std::string zone, std::optional<HeldRRset> only,
                                                           Attempts attempts) {
  std::string url = zone_url(zone);
  // Both values are escaped, so a "&" or "=" in a name cannot start another query parameter.
  if (only) url += fmt::format("?rrset_name={}&rrset_type={}", path_segment(only->name), path_segment(only->rtype));
  auto body = co_await send_with_retry(Call{http::Method::get, std::move(url), std::nullopt, attempts});
  if (!body) co_return std::unexpected(std::move(body).error());
  auto doc = hv::json::from_str<ZoneDoc>(*body);
  // `zone` is still intact for this message because zone_url only views it.
  if (!doc) co_return std::unexpected(PdnsError{PdnsError::Kind::Decode, 0, "zone " + zone + ": " + doc.error().message});
  std::vector<HeldRRset> out;
  out.reserve(doc->rrsets.size());
  for (auto& r : doc->rrsets) {
    // Lower case is what HeldRRset promises and what the comparison below relies on. The unsigned
    // parameter matters: std::tolower is undefined for negative values other than EOF.
    std::ranges::transform(r.name, r.name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    HeldRRset held{std::move(r.name), std::move(r.type)};
    if (!only || held == *only) out.push_back(std::move(held));
  }
  co_return out;
}

boost::asio::awaitable<PdnsResult> PdnsClient::send(Call call) const {
  auto done = co_await send_with_retry(std::move(call));
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return PdnsResult{};
}

boost::asio::awaitable<hv::Result<std::string, PdnsError>> PdnsClient::send_with_retry(Call call) const {
  // The latest failure, which is the one reported: after a 503, a transport failure and a 500, the
  // caller gets the 500. A failure does not prove that nothing changed, since the server may have
  // applied a request whose answer was lost.
  std::optional<PdnsError> last;
  auto wait = first_wait;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    // An unusable key counts as a failed attempt: nothing is sent, and the waits below still
    // apply.
    if (!valid_header_value(api_key_)) {
      last = PdnsError::transport("build request: invalid value for header X-API-Key");
    } else {
      // send consumes the request, so the URL and body are copied from `call`, which stays whole
      // for the next attempt.
      http::ClientRequest request;
      request.method = call.method;
      request.url = call.url;
      request.headers.set("X-API-Key", api_key_);
      if (call.body) {
        request.headers.set("content-type", "application/json");
        request.body = *call.body;
      }
      auto response = co_await client_->send(std::move(request));
      if (!response) {
        last = PdnsError::transport(response.error().to_string());
      } else {
        const int status = response->status;
        if (status >= 200 && status <= 299) co_return std::move(response->body);
        auto error = PdnsError::api(static_cast<std::uint16_t>(status), std::move(response->body));
        // Anything outside 500 to 599 is final: a 404 returns here at once, whereas a 503 is kept
        // in `last` and tried again.
        if (status < 500 || status > 599) co_return std::unexpected(std::move(error));
        last = std::move(error);
      }
    }
    // Must come before the wait, so that a single attempt returns its failure without delay.
    if (call.attempts == Attempts::one) break;
    co_await sleep_(wait);
    wait *= 2;
  }
  // Each pass that does not return sets `last`, so the fallback text would appear only if the loop
  // made no pass at all.
  co_return std::unexpected(last ? std::move(*last) : PdnsError::transport("retries exhausted"));
}

}  // namespace pdns
