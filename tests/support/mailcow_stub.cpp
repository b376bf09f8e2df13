#include "support/mailcow_stub.hpp"

#include "common/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace hv::test {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// handle strips this from the target, so scripted faults, recorded requests and the comparisons in
// dispatch use paths such as get/filters/all.
constexpr std::string_view prefix = "/api/v1/";

// Status replies in the two shapes the service uses.
std::string status_object(std::string_view type, std::string_view what) {
  // The text goes into msg as a list of one, and type is "success" or "danger".
  json::object o;
  o["type"] = type;
  o["log"] = json::array{"halvenord-stub"};
  o["msg"] = json::array{what};
  return json::serialize(o);
}
std::string status_list(std::string_view type, std::string_view what) {
  return "[" + status_object(type, what) + "]";
}

// The paths whose status reply is a list; every other change answers one object.
bool list_reply(const std::string& path) {
  // Successes, refusals and scripted refusals all ask here, so a path keeps one reply shape
  // whatever the outcome. A new change that answers with a list has to be added.
  return path == "add/alias" || path == "add/filter" || path == "add/domain-policy" || path == "edit/spam-score";
}

// A missing member and one that is not a string both read as "", so callers cannot tell them from
// an empty text.
std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// Anything but an integer reads as 0. Flags are compared with 1 by the callers, so "active": 1
// counts as set, while "active": true or "active": "1" does not.
std::int64_t number_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : (v && v->is_uint64() ? static_cast<std::int64_t>(v->as_uint64()) : 0);
}

// The strings of a JSON list (the items of a delete or edit).
std::vector<std::string> strings_of(const json::value& v) {
  // Items of another type are skipped, and a value that is not a list gives an empty result.
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}
// Ids have to be JSON integers: [4, "5"] gives just 4.
std::vector<std::int64_t> ids_of(const json::value& v) {
  std::vector<std::int64_t> out;
  if (!v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    if (item.is_int64()) out.push_back(item.as_int64());
    if (item.is_uint64()) out.push_back(static_cast<std::int64_t>(item.as_uint64()));
  }
  return out;
}

std::string after_at(const std::string& address) {
  const auto at = address.find('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// Domain names compare without regard to ASCII case, as in DNS.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An empty collection, as the service writes it.
constexpr std::string_view empty_object = "{}";

}  // namespace

MailcowService::MailcowService(std::string api_key) : api_key_(std::move(api_key)) {}

// Faults are kept in the order they were scripted, and the earliest one that matches is used
// first.
void MailcowService::script(std::string path_prefix, MailFault fault) {
  std::lock_guard lock(mutex_);
  faults_.emplace_back(std::move(path_prefix), fault);
}

// Expects mutex_ to be held by the caller, as handle does. The first entry whose prefix starts the
// path wins. An entry with times 2 answers two requests and is then erased, while one scripted
// with times 0 is not counted down and stays.
std::optional<MailFault> MailcowService::take_fault(const std::string& path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!path.starts_with(it->first)) continue;
    // Copied before the count is lowered, because the erase below destroys the entry.
    MailFault fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// This and the readers below return copies made under the lock, so a test can go through them
// while the server keeps changing the originals.
std::vector<MailRequest> MailcowService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}
std::set<std::string> MailcowService::domains() const {
  std::lock_guard lock(mutex_);
  return domains_;
}
std::vector<StubMailbox> MailcowService::mailboxes() const {
  std::lock_guard lock(mutex_);
  std::vector<StubMailbox> out;
  for (const auto& [address, m] : mailboxes_) out.push_back(m);
  return out;
}
std::vector<StubAlias> MailcowService::aliases() const {
  std::lock_guard lock(mutex_);
  return aliases_;
}
std::vector<StubFilter> MailcowService::filters() const {
  std::lock_guard lock(mutex_);
  return filters_;
}
std::vector<StubPolicy> MailcowService::policies() const {
  std::lock_guard lock(mutex_);
  return policies_;
}
// Empty until a score has been set for the address, unlike the get/spam-score/ route, which
// answers with a default then.
std::optional<std::string> MailcowService::spam_score(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = spam_scores_.find(address);
  if (it == spam_scores_.end()) return std::nullopt;
  return it->second;
}
void MailcowService::add_log(std::string kind, json::value entry) {
  std::lock_guard lock(mutex_);
  logs_[std::move(kind)].push_back(std::move(entry));
}

// The one entry point for requests; it holds the lock from the recording to the finished answer,
// so requests are handled one at a time.
MailAnswer MailcowService::handle(std::string_view method, std::string_view target,
                                  std::optional<std::string_view> api_key, std::string body) {
  std::lock_guard lock(mutex_);
  std::string path(target.starts_with(prefix) ? target.substr(prefix.size()) : target);
  // Recorded before any check, so a test also sees requests with a bad key or an unknown route.
  // The query is still attached here: get/filters/all?x=1 is recorded whole, then cut to
  // get/filters/all for the matching below.
  received_.push_back({std::string(method), path, api_key ? std::optional<std::string>(*api_key) : std::nullopt, body});
  // Comes before the faults, so a request with a wrong or missing key does not use one up.
  if (!api_key || *api_key != api_key_) return {401, R"({"type":"error","msg":"authentication failed"})"};
  if (!target.starts_with(prefix)) return {404, R"({"type":"error","msg":"route not found"})"};
  if (const auto query = path.find('?'); query != std::string::npos) path.resize(query);
  // A scripted fault answers in place of dispatch, so the stored state stays as it was.
  if (auto fault = take_fault(path)) {
    switch (fault->kind) {
      case MailFault::Kind::status:
        return {fault->status, fault->body};
      case MailFault::Kind::refuse:
        return {200, list_reply(path) ? status_list("danger", "access_denied") : status_object("danger", "access_denied")};
      case MailFault::Kind::empty_list:
        return {200, "[]"};
      case MailFault::Kind::bad_json:
        return {200, "<html>not json</html>"};
      case MailFault::Kind::redirect:
        // The fault's body travels as the Location header and the reply body is empty. A status of
        // 500 becomes 302; another one, such as 307, is sent as given.
        return {fault->status == 500 ? 302 : fault->status, "", fault->body};
      case MailFault::Kind::stall:
        // The status 0 is not sent: mail_handler looks at the stall flag first.
        return {0, "", std::nullopt, true};
    }
  }
  return dispatch(method, path, body);
}

// Runs with mutex_ already held by handle, so it works on the members directly; the public readers
// would try to take the lock again. GET requests are answered in the first block, and the rest of
// the method deals with POST.
MailAnswer MailcowService::dispatch(std::string_view method, const std::string& path, const std::string& body) {
  const auto ok = [&](std::string_view what) -> MailAnswer {
    return {200, list_reply(path) ? status_list("success", what) : status_object("success", what)};
  };
  // Domain names are matched in any letter case, as the service does.
  const auto has_domain = [&](std::string_view name) {
    return std::ranges::any_of(domains_, [&](const std::string& d) { return lower(d) == lower(std::string(name)); });
  };
  const auto refused = [&](std::string_view what) -> MailAnswer {
    return {200, list_reply(path) ? status_list("danger", what) : status_object("danger", what)};
  };
  // Every empty collection is "{}", as the service writes it.
  const auto list = [](const std::vector<json::value>& rows) -> MailAnswer {
    if (rows.empty()) return {200, std::string(empty_object)};
    json::array a;
    for (const auto& r : rows) a.push_back(r);
    return {200, json::serialize(a)};
  };

  if (method == "GET") {
    if (path == "get/filters/all") {
      std::vector<json::value> rows;
      rows.reserve(filters_.size());
      for (const auto& f : filters_)
        rows.push_back(json::object{{"id", f.id},
                                    {"username", f.username},
                                    {"active", f.active},
                                    {"filter_type", f.filter_type},
                                    {"script_desc", f.script_desc},
                                    {"script_data", f.script_data}});
      return list(rows);
    }
    // Every mailbox, as the service lists them: the address as "username", never the password.
    if (path == "get/mailbox/all") {
      std::vector<json::value> rows;
      rows.reserve(mailboxes_.size());
      for (const auto& [address, m] : mailboxes_)
        rows.push_back(json::object{{"username", address},
                                    {"local_part", m.local_part},
                                    {"domain", m.domain},
                                    {"name", m.name},
                                    {"quota", m.quota},
                                    {"active", 1}});
      return list(rows);
    }
    if (path.starts_with("get/alias/all/")) {
      const std::string domain = path.substr(std::string_view("get/alias/all/").size());
      std::vector<json::value> rows;
      for (const auto& a : aliases_) {
        // The asked domain is compared in lower case on both sides but returned below in the
        // letter case of the request.
        if (lower(after_at(a.address)) != lower(domain)) continue;
        rows.push_back(json::object{{"id", a.id},
                                    {"address", a.address},
                                    {"goto", a.goto_null ? std::string() : a.goto_},
                                    {"domain", domain},
                                    {"active", a.active ? 1 : 0}});
      }
      return list(rows);
    }
    // The list name is part of the path: get/policy_wl_domain/a.test selects the "wl" entries of
    // a.test, each with value "10", and the "bl" form gives "-10".
    for (const std::string_view which : {"wl", "bl"}) {
      const std::string start = fmt::format("get/policy_{}_domain/", which);
      if (!path.starts_with(start)) continue;
      const std::string domain = path.substr(start.size());
      std::vector<json::value> rows;
      for (const auto& p : policies_) {
        if (lower(p.domain) != lower(domain) || p.list != which) continue;
        rows.push_back(json::object{{"prefid", p.prefid}, {"object", p.object}, {"value", which == "wl" ? "10" : "-10"}});
      }
      return list(rows);
    }
    if (path.starts_with("get/dkim/")) {
      const std::string domain = path.substr(std::string_view("get/dkim/").size());
      // An unknown domain is answered with status 200 and an empty object, not with an error.
      // Known domains all get the same fixed key.
      if (!has_domain(domain)) return {200, std::string(empty_object)};
      return {200, json::serialize(json::object{{"pubkey", "MIIBIjANBgkq-stub"},
                                                {"dkim_selector", "dkim"},
                                                {"dkim_txt", "v=DKIM1;k=rsa;t=s;s=email;p=MIIBIjANBgkq-stub"}})};
    }
    if (path.starts_with("get/spam-score/")) {
      const std::string address = path.substr(std::string_view("get/spam-score/").size());
      auto it = spam_scores_.find(address);
      return {200, json::serialize(json::object{{"score", it == spam_scores_.end() ? "5,15" : it->second}})};
    }
    if (path.starts_with("get/logs/")) {
      std::string rest = path.substr(std::string_view("get/logs/").size());
      const auto slash = rest.find('/');
      const std::string kind = rest.substr(0, slash);
      std::size_t count = 0;
      // get/logs/x/2 asks for two entries of kind x. Without a count, or with one that is not a
      // number, the count is 0 and the answer is the empty collection.
      if (slash != std::string::npos) count = std::strtoul(rest.c_str() + slash + 1, nullptr, 10);
      // A copy, so cutting it to the count leaves the stored log whole. The entries kept are the
      // ones added first.
      auto rows = logs_[kind];
      if (rows.size() > count) rows.resize(count);
      return list(rows);
    }
    // Ends every GET, so none reaches the changes below.
    return {404, R"({"type":"error","msg":"route not found"})"};
  }
  if (method != "POST") return {405, R"({"type":"error","msg":"method not allowed"})"};

  auto parsed = hv::json::parse(body);
  if (!parsed) return refused("malformed request");
  const json::value& v = *parsed;
  // Stands in when the body is not an object, as with the lists that deletes send, so that o can
  // be read without a check. It has to outlive o, which may refer to it.
  const json::object empty;
  const json::object& o = v.is_object() ? v.as_object() : empty;

  if (path == "add/domain") {
    const auto domain = text_of(o, "domain");
    if (domain.empty()) return refused("domain_invalid");
    if (has_domain(domain)) return refused("domain_exists");
    domains_.insert(domain);
    return ok("domain_added");
  }
  if (path == "edit/domain") {
    const auto* items = o.if_contains("items");
    // The domains are looked up, but the requested attributes are not stored; a test finds them in
    // received().
    for (const auto& d : items ? strings_of(*items) : std::vector<std::string>{}) {
      if (!has_domain(d)) return refused("domain_not_found");
    }
    return ok("domain_modified");
  }
  if (path == "add/mailbox") {
    StubMailbox m{text_of(o, "local_part"), text_of(o, "domain"), text_of(o, "name"),
                  static_cast<std::uint32_t>(number_of(o, "quota")), text_of(o, "password")};
    // The order of the checks decides which refusal is seen: an unknown domain is reported before
    // differing passwords, and those before an address that is taken.
    if (!has_domain(m.domain)) return refused("domain_not_found");
    if (m.password != text_of(o, "password2")) return refused("password_mismatch");
    if (mailboxes_.contains(m.local_part + "@" + m.domain)) return refused("object_exists");
    mailboxes_[m.local_part + "@" + m.domain] = m;
    return ok("mailbox_added");
  }
  if (path == "delete/mailbox") {
    const auto addresses = strings_of(v);
    // All addresses are checked before one is erased, so a list with a single unknown address
    // removes nothing.
    for (const auto& address : addresses) {
      if (!mailboxes_.contains(address)) return refused("mailbox_not_found");
    }
    for (const auto& address : addresses) mailboxes_.erase(address);
    return ok("mailbox_removed");
  }
  if (path == "add/alias") {
    // The id stays 0 until the alias is accepted, so a refused request does not use up a number.
    StubAlias a{0, text_of(o, "address"), text_of(o, "goto"), number_of(o, "goto_null") == 1,
                number_of(o, "active") == 1};
    if (!has_domain(after_at(a.address))) return refused("domain_not_found");
    if (std::ranges::find(aliases_, a.address, &StubAlias::address) != aliases_.end())
      return refused("alias_exists");
    // Aliases, filters and policies draw from this one counter, so their ids do not repeat across
    // the three kinds.
    a.id = next_id_++;
    aliases_.push_back(a);
    return ok("alias_added");
  }
  if (path == "delete/alias") {
    const auto ids = ids_of(v);
    // Same two passes as for mailboxes: one unknown id refuses the whole request before a change
    // is made.
    for (auto id : ids) {
      if (std::ranges::find(aliases_, id, &StubAlias::id) == aliases_.end()) return refused("alias_not_found");
    }
    for (auto id : ids) std::erase_if(aliases_, [id](const StubAlias& a) { return a.id == id; });
    return ok("alias_removed");
  }
  if (path == "add/filter") {
    // Stored as sent, with no lookup of the user name.
    filters_.push_back({next_id_++, text_of(o, "username"), number_of(o, "active"), text_of(o, "filter_type"),
                        text_of(o, "script_desc"), text_of(o, "script_data")});
    return ok("mailbox_modified");
  }
  if (path == "delete/filter") {
    const auto ids = ids_of(v);
    for (auto id : ids) {
      if (std::ranges::find(filters_, id, &StubFilter::id) == filters_.end()) return refused("filter_not_found");
    }
    for (auto id : ids)
      std::erase_if(filters_, [id](const StubFilter& f) { return f.id == id; });
    return ok("mailbox_modified");
  }
  if (path == "add/domain-policy") {
    const auto list_name = text_of(o, "object_list");
    // The policy routes above read back just these two lists, so another name is refused.
    if (list_name != "wl" && list_name != "bl") return refused("access_denied");
    policies_.push_back({next_id_++, text_of(o, "domain"), text_of(o, "object_from"), list_name});
    return ok("domain_modified");
  }
  if (path == "delete/domain-policy") {
    // Unlike aliases and filters, an unknown id is passed over and the reply is still a success.
    for (auto id : ids_of(v))
      std::erase_if(policies_, [id](const StubPolicy& p) { return p.prefid == id; });
    return ok("item_deleted");
  }
  if (path == "edit/spam-score") {
    const auto* attr = o.if_contains("attr");
    // The score is kept as text, the form in which get/spam-score/ returns it. Without a string
    // under attr.spam_score, an empty text is stored for each address.
    const auto score = attr && attr->is_object() ? text_of(attr->as_object(), "spam_score") : std::string();
    const auto* items = o.if_contains("items");
    for (const auto& address : items ? strings_of(*items) : std::vector<std::string>{})
      spam_scores_[address] = score;
    return ok("mailbox_modified");
  }
  return {404, R"({"type":"error","msg":"route not found"})"};
}

// The returned handler shares ownership of the service, which therefore lives as long as the
// handler does. handle is a plain call that returns before the next co_await, so its lock is not
// held while the coroutine is suspended.
http::Handler mail_handler(std::shared_ptr<MailcowService> service) {
  return [service](http::Request req) -> asio::awaitable<http::Response> {
    auto body = co_await req.read_body();
    // A body that could not be read is passed on as an empty one, so the request is still
    // recorded.
    auto answer = service->handle(req.method_name(), req.target(), req.header("x-api-key"),
                                  body ? std::string(*body) : std::string());
    if (answer.stall) {
      // Held until the server cuts the request off.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::minutes(5));
      // as_tuple hands back a cancelled wait as an error code instead of throwing, so the
      // coroutine goes on to its 503 either way.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return http::Response(503);
    }
    auto res = http::Response::json(answer.status, std::move(answer.body));
    if (answer.location) res.headers().set("location", *answer.location);
    co_return res;
  };
}

// The handler gets the same service_ object the stub keeps, so what clients change shows up in the
// stub's own view. Port 0 lets the kernel pick a free port, which port() reports. A failed bind
// throws, so a constructed stub has a server.
MailcowStub::MailcowStub(asio::any_io_executor executor, std::string api_key)
    : service_(std::make_shared<MailcowService>(std::move(api_key))) {
  http::ServerOptions options;
  options.drain_timeout = std::chrono::milliseconds(50);
  auto bound = http::Server::bind(executor, {asio::ip::make_address("127.0.0.1"), 0}, mail_handler(service_), options);
  if (!bound) throw std::runtime_error("mail stand-in: " + bound.error().to_string());
  server_.emplace(std::move(*bound));
  // The server starts serving once the caller runs the executor. The empty completion handler
  // drops the outcome of run(), including an exception.
  asio::co_spawn(executor, server_->run(), [](std::exception_ptr, auto) {});
}

MailcowStub::~MailcowStub() { stop(); }

// Also called by the destructor, so it may run twice; server_ stays set after the first call.
void MailcowStub::stop() {
  if (server_) server_->stop();
}

std::uint16_t MailcowStub::port() const { return server_->port(); }

// Plain HTTP without a trailing slash, so a path that begins with one can be appended directly.
std::string MailcowStub::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

}  // namespace hv::test
