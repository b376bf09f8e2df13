#pragma once
// A stand-in for a host's mail service (mailcow): its HTTP API under /api/v1/, with the paths
// the daemon's mail client uses, served from memory.
//
// It checks the X-API-Key header (401 otherwise), keeps what it is told (a domain, mailbox,
// alias, filter, policy entry or spam score added is listed afterwards, a deleted one is gone:
// filters by the address they were added for, policy entries by domain and list), refuses
// repeats as the service does (adding a domain, mailbox or alias that exists: "domain_exists",
// "object_exists", "alias_exists"; deleting a mailbox, alias or filter that does not:
// "mailbox_not_found", "alias_not_found", "filter_not_found"), answers every empty collection
// with "{}", records every
// request with its body, and can be scripted per path to answer otherwise: a status, a refusal
// (a 200 whose "type" is not "success"), an empty list, a body that is not JSON, a redirect or
// a stall (no answer until the stand-in stops). An alias belongs to its domain whatever the
// letter case of either (domain names compare without ASCII case); addresses are kept as sent.
//
//   asio::io_context ioc;
//   hv::test::MailcowStub mail(ioc.get_executor(), "the-key");   // 127.0.0.1, a free port
//   auto client = mailcow::MailcowClient::create(mail.url(), "the-key");
//   mail.script("add/mailbox", {hv::test::MailFault::Kind::refuse});
//   ... run the code under test on ioc ...
//   mail.received();   // method, path below /api/v1/, key and body of every request
//   mail.mailboxes();  // "local@domain" of every mailbox it holds
//
// MailcowService is the same service without a transport; the development program
// (tools/mailcow-stub) serves it too.
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hv::test {

// One request as the service received it.
struct MailRequest {
  std::string method;
  std::string path;  // below /api/v1/, as sent ("add/mailbox", "get/alias/all/example.org")
  std::optional<std::string> api_key;
  std::string body;
};

// How a scripted path answers instead of doing its work.
struct MailFault {
  enum class Kind : std::uint8_t {
    status,      // `status` with `body`
    refuse,      // 200 with a status reply whose type is "danger" (in the path's shape)
    empty_list,  // 200 with "[]"
    bad_json,    // 200 with a body that is not JSON
    redirect,    // `status` (302 unless told) with location `body`
    stall,       // no answer until the stand-in stops
  };
  MailFault(Kind k, int s = 500, std::string b = {}, int n = 1) : kind(k), status(s), body(std::move(b)), times(n) {}
  Kind kind = Kind::status;
  int status = 500;
  std::string body;
  // How many requests it applies to; 0: every one from now on.
  int times = 1;
};

// The answer to one request, or none (a stall).
struct MailAnswer {
  MailAnswer() = default;
  MailAnswer(int s, std::string b, std::optional<std::string> where = std::nullopt, bool stalled = false)
      : status(s), body(std::move(b)), location(std::move(where)), stall(stalled) {}
  int status = 200;
  std::string body;
  std::optional<std::string> location;
  bool stall = false;
};

struct StubMailbox {
  std::string local_part;
  std::string domain;
  std::string name;
  std::uint32_t quota = 0;
  std::string password;
};

struct StubAlias {
  std::int64_t id = 0;
  std::string address;
  std::string goto_;
  bool goto_null = false;
  bool active = true;
};

struct StubFilter {
  std::int64_t id = 0;
  std::string username;
  std::int64_t active = 0;
  std::string filter_type;
  std::string script_desc;
  std::string script_data;
};

struct StubPolicy {
  std::int64_t prefid = 0;
  std::string domain;
  std::string object;  // the sender pattern
  std::string list;    // "wl" or "bl"
};

class MailcowService {
 public:
  explicit MailcowService(std::string api_key);

  // Answers one request; `target` is the request target ("/api/v1/get/filters/all").
  MailAnswer handle(std::string_view method, std::string_view target, std::optional<std::string_view> api_key,
                    std::string body);

  // Faults for requests whose path (below /api/v1/) starts with `path_prefix`.
  void script(std::string path_prefix, MailFault fault);

  std::vector<MailRequest> received() const;
  std::set<std::string> domains() const;
  std::vector<StubMailbox> mailboxes() const;
  std::vector<StubAlias> aliases() const;
  std::vector<StubFilter> filters() const;
  std::vector<StubPolicy> policies() const;
  // The "low,high" text last set for `address`, if any.
  std::optional<std::string> spam_score(const std::string& address) const;
  // Log lines served by get/logs/{kind}/{count}.
  void add_log(std::string kind, boost::json::value entry);

 private:
  MailAnswer dispatch(std::string_view method, const std::string& path, const std::string& body);
  std::optional<MailFault> take_fault(const std::string& path);

  mutable std::mutex mutex_;
  std::string api_key_;
  std::vector<MailRequest> received_;
  std::vector<std::pair<std::string, MailFault>> faults_;
  std::set<std::string> domains_;
  std::map<std::string, StubMailbox> mailboxes_;  // by address
  std::vector<StubAlias> aliases_;
  std::vector<StubFilter> filters_;
  std::vector<StubPolicy> policies_;
  std::map<std::string, std::string> spam_scores_;
  std::map<std::string, std::vector<boost::json::value>> logs_;
  std::int64_t next_id_ = 1;
};

// An http::Handler serving `service`: stalls wait until `stop` is cancelled or fires.
http::Handler mail_handler(std::shared_ptr<MailcowService> service);

// The service on a plain HTTP server of its own on 127.0.0.1 (a free port), run on `executor`.
class MailcowStub {
 public:
  MailcowStub(boost::asio::any_io_executor executor, std::string api_key);
  ~MailcowStub();
  MailcowStub(const MailcowStub&) = delete;
  MailcowStub& operator=(const MailcowStub&) = delete;

  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string url() const;
  std::uint16_t port() const;
  MailcowService& service() { return *service_; }
  void script(std::string path_prefix, MailFault fault) { service_->script(std::move(path_prefix), fault); }
  std::vector<MailRequest> received() const { return service_->received(); }
  std::set<std::string> domains() const { return service_->domains(); }
  std::vector<StubMailbox> mailboxes() const { return service_->mailboxes(); }
  std::vector<StubAlias> aliases() const { return service_->aliases(); }
  std::vector<StubFilter> filters() const { return service_->filters(); }
  std::vector<StubPolicy> policies() const { return service_->policies(); }
  std::optional<std::string> spam_score(const std::string& address) const { return service_->spam_score(address); }
  // Stops serving (stalled requests are cut off).
  void stop();

 private:
  std::shared_ptr<MailcowService> service_;
  std::optional<http::Server> server_;
};

}  // namespace hv::test
