#pragma once
// Reading the throwaway PowerDNS server back in tests: what a zone holds, through its HTTP API.
// Header-only; the test needs hv_http (and Boost.JSON).
#include "http/client.hpp"
#include "support/services.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hv::test {

// One RRset as the server holds it.
struct ServedRRset {
  std::uint32_t ttl = 0;
  std::vector<std::string> contents;  // in the server's order
  friend bool operator==(const ServedRRset&, const ServedRRset&) = default;
};
// (owner name, type) -> RRset.
using ServedZone = std::map<std::pair<std::string, std::string>, ServedRRset>;

// A zone name of its own for one test: "z<32 hex digits>.test" (no trailing dot).
inline std::string unique_zone() {
  static thread_local boost::uuids::random_generator gen;
  std::string hex;
  for (char c : boost::uuids::to_string(gen())) {
    if (c != '-') hex.push_back(c);
  }
  return "z" + hex + ".test";
}

// The RRsets of `zone` ("name." form), or nullopt with `error` set when it cannot be read
// (status 404 for an unknown zone).
struct ZoneRead {
  std::optional<ServedZone> zone;
  int status = 0;
  std::string error;
};

inline boost::asio::awaitable<ZoneRead> read_zone(std::string zone) {
  ZoneRead out;
  const auto pdns = powerdns();
  auto client = http::Client::make();
  if (!client) {
    out.error = client.error().to_string();
    co_return out;
  }
  http::ClientRequest request;
  request.url = pdns.api_url + "/api/v1/servers/localhost/zones/" + zone;
  request.headers.set("X-API-Key", pdns.api_key);
  auto response = co_await client->send(std::move(request));
  if (!response) {
    out.error = response.error().to_string();
    co_return out;
  }
  out.status = response->status;
  if (response->status != 200) {
    out.error = response->body;
    co_return out;
  }
  boost::system::error_code ec;
  auto doc = boost::json::parse(response->body, ec);
  if (ec || !doc.is_object() || !doc.as_object().contains("rrsets")) {
    out.error = "unreadable zone: " + response->body;
    co_return out;
  }
  ServedZone served;
  for (const auto& r : doc.at("rrsets").as_array()) {
    ServedRRset set;
    set.ttl = static_cast<std::uint32_t>(r.at("ttl").to_number<std::int64_t>());
    for (const auto& rec : r.at("records").as_array()) set.contents.emplace_back(rec.at("content").as_string());
    served[{std::string(r.at("name").as_string()), std::string(r.at("type").as_string())}] = std::move(set);
  }
  out.zone = std::move(served);
  co_return out;
}

}  // namespace hv::test
