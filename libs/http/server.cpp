// The HTTP/1.1 server on Beast: listener, connection tasks, graceful stop.
#include "http/server.hpp"

#include "common/io_threads.hpp"
#include "common/log.hpp"
#include "http/detail/connection.hpp"
#include "http/status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace http {

namespace detail {

using tcp = asio::ip::tcp;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "http::server";
// What a connection reads at once while it waits for a request.
constexpr std::size_t idle_read_size = 8192;

void handler_fault(std::exception_ptr e, const char* where) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::fprintf(stderr, "fault: exception escaped %s: %s\n", where, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// One listening socket and its accept loop, on one of the server's contexts.
struct Listener {
  explicit Listener(asio::any_io_executor e)
      : ex(e), alone(hv::runs_alone(e)), strand(asio::make_strand(e)), acceptor(strand), wake(strand) {}

  asio::any_io_executor ex;
  bool alone;  // one thread runs the context: its handlers need no strand
  asio::strand<asio::any_io_executor> strand;  // the acceptor and its timer
  tcp::acceptor acceptor;
  asio::steady_timer wake;
};

struct ServerState {
  ServerState(const std::vector<asio::any_io_executor>& executors, Handler a, ServerOptions o)
      : app(std::move(a)), opts(o) {
    for (const auto& e : executors) listeners.push_back(std::make_unique<Listener>(e));
  }

  // At least one; the first one's strand also runs the drain.
  std::vector<std::unique_ptr<Listener>> listeners;
  Handler app;
  ServerOptions opts;
  tcp::endpoint local;

  std::atomic<bool> stopping{false};
  std::atomic<bool> waiting_for_slot{false};  // a listener waits at the connection cap
  std::atomic<std::size_t> next_context{0};  // the context of the next connection, in turns
  std::mutex mu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::unordered_map<asio::ip::address, std::size_t> per_address;  // open connections by peer

  // Warnings of the listener, each at most once every ten seconds.
  hv::log::Throttle accept_failed{std::chrono::seconds(10)};
  hv::log::Throttle at_cap{std::chrono::seconds(10)};
  hv::log::Throttle address_at_cap{std::chrono::seconds(10)};

  std::vector<std::shared_ptr<Conn>> live() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mu);
    for (auto& [raw, weak] : conns)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }

  // Wakes every listener waiting on its timer (at the cap, or the drain). The wake-ups do not
  // keep the state alive: one still queued when the contexts are torn down must not destroy
  // the listeners (and their timers) of contexts already gone.
  void wake_all(const std::shared_ptr<ServerState>& self) {
    for (auto& l : listeners) {
      asio::post(l->strand, [weak = std::weak_ptr<ServerState>(self), l = l.get()] {
        if (auto alive = weak.lock()) l->wake.cancel();
      });
    }
  }
};

namespace {

// The key of the per-address cap: IPv4-mapped IPv6 peers count as their IPv4 address.
asio::ip::address address_key(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

void begin_stop(const std::shared_ptr<ServerState>& st) {
  if (st->stopping.exchange(true)) return;
  // The last listener to close its socket gives the address's claim back.
  auto still_open = std::make_shared<std::atomic<std::size_t>>(st->listeners.size());
  for (auto& listener : st->listeners) {
    asio::post(listener->strand, [st, still_open, l = listener.get()] {
      boost::system::error_code ec;
      l->acceptor.close(ec);
      l->wake.cancel();
      if (still_open->fetch_sub(1) == 1 && st->opts.claim) st->opts.claim->release();
    });
  }
  for (auto& c : st->live()) {
    auto strand = c->strand;
    asio::post(strand, [c = std::move(c)] {
      if (c->idle) c->close();
    });
  }
}

// ---- request and response conversion ----

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The bytes a token may hold: visible ASCII but the separators.
constexpr std::array<bool, 256> token_bytes = [] {
  std::array<bool, 256> t{};
  for (int ch = 0x21; ch < 0x7f; ++ch) t[ch] = true;
  for (char ch : std::string_view("\"(),/:;<=>?@[\\]{}")) t[static_cast<unsigned char>(ch)] = false;
  return t;
}();

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char ch : s)
    if (!token_bytes[ch]) return false;
  return true;
}

// Gives the request target in origin form ("/path?query"), or nullopt when it is neither an
// origin-form target, an absolute URI, nor "*" for OPTIONS. Origin-form targets are taken as
// sent (the parser has already refused spaces and control characters): clients send
// characters such as "|" or "{" unescaped, and the router and the query decoder read them.
std::optional<std::string> origin_form(std::string_view target, Method method) {
  if (!target.empty() && target.front() == '/') {
    if (target.find('#') != std::string_view::npos) return std::nullopt;
    return std::string(target);
  }
  if (target == "*" && method == Method::options) return std::string(target);
  auto abs = boost::urls::parse_absolute_uri(boost::urls::string_view(target.data(), target.size()));
  if (!abs) return std::nullopt;
  std::string out(abs->encoded_path());
  if (out.empty()) out = "/";
  if (abs->has_query()) {
    out += '?';
    out += abs->encoded_query();
  }
  return out;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", recomputed once a second per thread.
std::string_view http_date() {
  thread_local std::time_t cached_at = 0;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return {text.data(), len};
}

// Writes the status line, the fields and the body in one gathered write.
asio::awaitable<bool> write_response(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> c, Response res,
                                     unsigned version, bool head, bool keep_alive) {
  struct BodyDone {
    Response& res;
    ~BodyDone() { res.body_done(); }
  } body_done{res};
  const int status = res.status();
  const bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
  // The head's size, known before it is written (160 bytes cover the status line and the
  // fields added below): one allocation.
  std::size_t head_size = 160;
  for (const auto& [name, value] : res.headers()) head_size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(head_size);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = reason_phrase(status);
  out += reason == "<unknown status code>" ? std::string_view("Unknown") : reason;
  out += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : res.headers()) {
    if (!valid_token(name)) continue;
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;
    if (iequals(name, "connection")) {
      if (lists_token(value, "close")) keep_alive = false;
      continue;
    }
    if (iequals(name, "date")) has_date = true;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!has_date) {
    out += "date: ";
    out += http_date();
    out += "\r\n";
  }
  if (!no_body) {
    out += "content-length: ";
    out += std::to_string(res.body().size());
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "connection: close\r\n";
  if (version < 11 && keep_alive) out += "connection: keep-alive\r\n";
  out += "\r\n";

  std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::const_buffer()};
  if (!head && !no_body) buffers[1] = asio::buffer(res.body());
  // Most answers fit the socket's send buffer: write at once (the socket is non-blocking)
  // and wait only for what did not fit.
  boost::system::error_code wec;
  std::size_t sent = asio::write(c->stream.socket(), buffers, wec);
  if (!wec) co_return true;
  if (wec != asio::error::would_block && wec != asio::error::try_again) {
    hv::log::debug(log_target, "response write failed", {{"error", boost::json::string(wec.message())}});
    co_return false;
  }
  for (auto& b : buffers) {
    auto skip = std::min(sent, b.size());
    b += skip;
    sent -= skip;
  }
  c->stream.expires_after(st->opts.write_timeout);
  auto [ec, n] = co_await asio::async_write(c->stream, buffers, tok);
  if (ec) hv::log::debug(log_target, "response write failed", {{"error", boost::json::string(ec.message())}});
  co_return !ec;
}

// A request body in a string that grows only as its bytes arrive. (Beast's string body
// reserves the announced length before the first byte, which a client could make us hold for
// nothing.) The server reserves room ahead of each write, charged to the body budget.
struct ArrivingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length && *length > body_.max_size()) ec = bhttp::error::buffer_overflow;
      else ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const auto extra = asio::buffer_size(buffers);
      const auto size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      body_.resize(size + extra);
      asio::buffer_copy(asio::buffer(body_.data() + size, extra), buffers);
      ec = {};
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<ArrivingBody>;

// Feeds the parser from the connection's buffer, reading more while it needs more, until the
// head is complete.
asio::awaitable<boost::system::error_code> read_head(std::shared_ptr<Conn> c, Parser& parser) {
  parser.eager(false);
  for (;;) {
    while (c->buf.size() > 0) {
      boost::system::error_code ec;
      auto n = parser.put(c->buf.data(), ec);
      c->buf.consume(n);
      if (ec == bhttp::error::need_more) break;
      if (ec) co_return ec;
      if (parser.is_header_done()) co_return boost::system::error_code();
      if (n == 0) break;
    }
    auto [ec, n] = co_await c->stream.async_read_some(c->buf.prepare(65536), tok);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      co_return bhttp::error::partial_message;
    }
    if (ec) co_return ec;
    c->buf.commit(n);
  }
}

// Whether a parser error is the client's malformed request (answered 400) rather than the
// connection ending.
bool malformed(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Why a request head is refused for its framing (answered 400 and the connection closed), or
// nothing. A body is framed by content-length or by exactly one Transfer-Encoding field
// naming "chunked" alone, in HTTP/1.1: anything else (another coding, a list, a repeated
// field) would leave a front and this server disagreeing on where the request ends. An
// HTTP/1.1 request names exactly one Host; no request names two, or one that is no host and
// optional port.
std::optional<std::string_view> framing_fault(const Parser::value_type& head) {
  std::size_t codings = 0, hosts = 0;
  for (const auto& f : head) {
    if (f.name() == bhttp::field::transfer_encoding) {
      ++codings;
      if (!iequals(trim_ows(sv(f.value())), "chunked")) return "unsupported transfer-encoding";
    } else if (f.name() == bhttp::field::host) {
      ++hosts;
      auto authority = boost::urls::parse_authority(boost::urls::string_view(f.value().data(), f.value().size()));
      if (!authority || authority->has_userinfo()) return "invalid host";
    }
  }
  if (codings > 1 || (codings == 1 && head.version() < 11)) return "unsupported transfer-encoding";
  if (hosts > 1) return "more than one host";
  if (hosts == 0 && head.version() >= 11) return "missing host";
  return std::nullopt;
}

// One request of a connection, and the reader of its body.
class Exchange final : public BodySource {
 public:
  Exchange(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> c) : st_(std::move(st)), c_(std::move(c)) {}

  Parser parser;
  bool expects_continue = false;  // an HTTP/1.1 "Expect: 100-continue" not answered yet
  bool started = false;           // reading the body began
  bool broken = false;            // a body read stopped halfway: the connection is unusable
  bool answered = false;          // the handler has answered; the body can no longer be read

  asio::awaitable<hv::Result<void, BodyError>> read(std::uint64_t limit, std::optional<asio::ip::address> client,
                                                    std::string& out,
                                                    std::optional<BodyBudget::Lease>& lease) override {
    if (answered) co_return std::unexpected(BodyError::failed("the request has been answered"));
    limit = std::min(limit, st_->opts.body_limit);
    if (parser.is_done()) {  // no body
      out = std::move(parser.get().body());
      co_return hv::Result<void, BodyError>();
    }
    // Refusals before the first byte leave the body on the connection, to be dropped or to
    // close it after the answer.
    const auto announced = parser.content_length();
    if (announced && *announced > limit) co_return std::unexpected(BodyError::too_large(limit));
    // Nothing is held yet: the body's bytes are charged as they arrive.
    lease = BodyBudget::reserve(st_->opts.body_budget, std::move(client), 0);
    started = true;
    broken = true;  // until the whole body is in

    auto done = co_await receive(limit, *lease);
    auto& body = parser.get().body();
    if (!done) {
      std::string().swap(body);  // its memory goes back now, not when the connection ends
      lease.reset();
      co_return done;
    }
    out = std::move(body);
    if (out.capacity() > out.size()) out.shrink_to_fit();
    lease->shrink_to(out.capacity());
    broken = false;
    co_return hv::Result<void, BodyError>();
  }

  // Reads what is left of a small body the handler did not read, and drops it, so that the
  // connection can carry the next request. False when it cannot (the connection must close).
  asio::awaitable<bool> discard() {
    const auto announced = parser.content_length();
    if (started || expects_continue || !announced || *announced > 64 * 1024) co_return false;
    parser.body_limit(64 * 1024);
    co_return (co_await pump(64 * 1024, nullptr)).has_value();
  }

 private:
  asio::awaitable<hv::Result<void, BodyError>> receive(std::uint64_t limit, BodyBudget::Lease& lease) {
    if (expects_continue) {
      expects_continue = false;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      c_->stream.expires_after(st_->opts.write_timeout);
      auto [ec, n] = co_await asio::async_write(c_->stream, asio::buffer(cont.data(), cont.size()), tok);
      if (ec) co_return std::unexpected(BodyError::failed(ec.message()));
    }
    parser.body_limit(limit);
    co_return co_await pump(limit, &lease);
  }

  // Makes room in the body for `need` bytes in all (no more than `most`, the most it can
  // hold), charged to `lease` before it is allocated. The room doubles, so that a body is
  // copied a few times at most; it never exceeds `most`.
  static bool make_room(std::string& body, std::uint64_t need, std::uint64_t most, BodyBudget::Lease& lease) {
    need = std::min(need, most);
    if (need <= body.capacity()) return true;
    const std::uint64_t room = std::max<std::uint64_t>(need, std::min<std::uint64_t>(most, 2 * body.capacity()));
    if (!lease.grow_to(room)) return false;
    std::string grown;  // reserve() on `body` itself could double past `most`
    grown.reserve(room);
    grown.append(body);
    body.swap(grown);
    return true;
  }

  // Feeds the parser from the connection until the body is complete, within the read
  // time-out and with no longer than the idle time-out between two arrivals. With a lease,
  // the room the body takes is charged to it as the bytes arrive.
  asio::awaitable<hv::Result<void, BodyError>> pump(std::uint64_t limit, BodyBudget::Lease* lease) {
    parser.eager(true);
    auto& body = parser.get().body();
    const auto announced = parser.content_length();
    const std::uint64_t most = announced ? std::min(*announced, limit) : limit;
    const auto deadline = std::chrono::steady_clock::now() + st_->opts.read_timeout;
    for (;;) {
      while (c_->buf.size() > 0) {
        if (lease && !make_room(body, body.size() + c_->buf.size(), most, *lease))
          co_return std::unexpected(BodyError::busy(BodyBudget::retry_after));
        boost::system::error_code ec;
        const auto n = parser.put(c_->buf.data(), ec);
        c_->buf.consume(n);
        if (ec == bhttp::error::need_more) break;
        if (ec == bhttp::error::body_limit) co_return std::unexpected(BodyError::too_large(limit));
        if (ec) co_return std::unexpected(BodyError::failed("malformed body: " + ec.message()));
        if (parser.is_done()) co_return hv::Result<void, BodyError>();
        if (n == 0) break;
      }
      const auto now = std::chrono::steady_clock::now();
      c_->stream.expires_at(std::min(deadline, now + st_->opts.body_idle_timeout));
      auto [ec, n] = co_await c_->stream.async_read_some(c_->buf.prepare(65536), tok);
      if (ec == asio::error::eof) co_return std::unexpected(BodyError::failed("the client ended the body early"));
      if (ec == beast::error::timeout) co_return std::unexpected(BodyError::failed("timed out reading the body"));
      if (ec) co_return std::unexpected(BodyError::failed(ec.message()));
      c_->buf.commit(n);
    }
  }

  std::shared_ptr<ServerState> st_;
  std::shared_ptr<Conn> c_;
};

// Closes a connection that has waited idle_timeout for a request. One timer serves the
// connection's whole life instead of one armed and cancelled around every request: when it
// finds the connection busy, or idle for less than the time-out, it moves on to the earliest
// time the connection could be due.
void watch_idle(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::duration timeout,
                std::chrono::steady_clock::time_point at) {
  c->idle_timer.expires_at(at);
  c->idle_timer.async_wait([weak = std::weak_ptr<Conn>(c), timeout](boost::system::error_code ec) {
    auto c = weak.lock();
    if (ec || !c || c->upgraded) return;
    const auto now = std::chrono::steady_clock::now();
    if (c->idle && now >= c->idle_since + timeout) {
      c->close();
      return;
    }
    watch_idle(c, timeout, c->idle ? c->idle_since + timeout : now + timeout);
  });
}

// Waits for the next request's first bytes, read straight from the socket: the time-out is
// watch_idle's, so no timer is armed and cancelled around the wait. The read first lets the
// thread's other ready work run: the client has only just been sent its answer, so a read at
// once would nearly always find nothing and cost a failed receive and a round through epoll,
// where a read after the others' turn usually finds the next request already there.
asio::awaitable<boost::system::error_code> read_idle(const std::shared_ptr<Conn>& c) {
  c->idle = true;
  c->idle_since = std::chrono::steady_clock::now();
  co_await asio::post(c->stream.get_executor(), asio::use_awaitable);
  auto [ec, n] = co_await c->stream.socket().async_read_some(c->buf.prepare(idle_read_size), tok);
  c->idle = false;
  if (!ec) c->buf.commit(n);
  co_return ec;
}

// Ends a connection. When the client may still be sending (a body we did not read), the
// sending side closes first and what arrives is read and dropped for a moment, so that the
// client reads our answer instead of a reset.
asio::awaitable<void> finish(std::shared_ptr<Conn> c, bool linger) {
  boost::system::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (linger && !ec) {
    c->stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> scratch;
    std::size_t total = 0;
    while (total < 64 * 1024 * 1024) {
      auto [rec, n] = co_await c->stream.async_read_some(asio::buffer(scratch), tok);
      if (rec) break;
      total += n;
    }
  }
  c->stream.close();
  c->idle_timer.cancel();
}

asio::awaitable<void> session(std::shared_ptr<ServerState> st, std::shared_ptr<Conn> c) {
  const auto& opts = st->opts;
  std::optional<Peer> peer;
  {
    boost::system::error_code ec;
    auto ep = c->stream.socket().remote_endpoint(ec);
    if (!ec) peer = Peer{ep.address(), ep.port()};
  }
  {
    boost::system::error_code ec;
    c->stream.socket().non_blocking(true, ec);
  }
  c->idle_since = std::chrono::steady_clock::now();
  watch_idle(c, opts.idle_timeout, c->idle_since + opts.idle_timeout);
  bool linger = false;
  for (;;) {
    if (c->buf.size() == 0) {
      if (st->stopping) break;
      // An idle connection keeps no more than its next read needs; a buffer that grew for a
      // large head goes back, the usual one is kept for the next request.
      if (c->buf.capacity() > idle_read_size) c->buf.shrink_to_fit();
      if (auto ec = co_await read_idle(c); ec) break;
    }

    auto ex = std::make_shared<Exchange>(st, c);
    Parser& parser = ex->parser;
    parser.header_limit(opts.header_limit);
    parser.body_limit(boost::none);
    c->stream.expires_after(opts.read_timeout);
    if (auto ec = co_await read_head(c, parser); ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_response(st, c, Response::text(431, "request header fields too large"), 11, false, false);
        linger = true;
      } else if (malformed(ec)) {
        co_await write_response(st, c, Response::text(400, "bad request"), 11, false, false);
        linger = true;
      }
      break;
    }

    const auto& head = parser.get();
    if (framing_fault(head)) {
      co_await write_response(st, c, Response::text(400, "bad request"), 11, false, false);
      linger = true;
      break;
    }
    const Method method = parse_method(sv(head.method_string()));
    auto target = origin_form(sv(head.target()), method);
    if (!target) {
      co_await write_response(st, c, Response::text(400, "invalid request target"), head.version(), false, false);
      linger = !parser.is_done();
      break;
    }
    Request req;
    req.set_method(method, sv(head.method_string()));
    req.set_target(std::move(*target));
    req.set_version(head.version());
    for (const auto& f : head) req.headers().add(sv(f.name_string()), sv(f.value()));
    ex->expects_continue = head.version() >= 11 && iequals(sv(head[bhttp::field::expect]), "100-continue");
    std::optional<std::uint64_t> announced;
    if (parser.is_done()) announced = 0;
    else if (auto cl = parser.content_length()) announced = *cl;
    req.attach_body(ex, announced);
    req.set_body_limit(opts.body_limit);
    if (peer) req.set_peer(*peer);
    const bool head_only = method == Method::head;
    const bool client_keep_alive = req.keep_alive();
    const unsigned version = head.version();

    Response res;
    try {
      res = co_await st->app(std::move(req));
    } catch (...) {
      handler_fault(std::current_exception(), "an HTTP handler");
    }
    ex->answered = true;

    if (res.upgrade() && res.status() == 101) {
      if (parser.is_done() && !ex->broken && boost::beast::websocket::is_upgrade(parser.get())) {
        c->upgraded = true;
        c->idle_timer.cancel();
        auto upgrade = parser.release();
        co_await serve_websocket(c, BeastRequest(std::move(upgrade.base())), std::move(res));
        co_return;
      }
      hv::log::error(log_target, "a 101 answer to a request that is no WebSocket upgrade");
      res = Response(500);
    }

    // A body left on the connection: small ones are dropped after the answer, larger ones
    // (and one whose read stopped halfway) close the connection.
    const bool body_left = !parser.is_done();
    const bool droppable = body_left && !ex->broken && !ex->started && !ex->expects_continue &&
                           parser.content_length() && *parser.content_length() <= 64 * 1024;
    const bool keep = client_keep_alive && !ex->broken && (!body_left || droppable) && !st->stopping;
    bool written = co_await write_response(st, c, std::move(res), version, head_only, keep);
    if (!written) co_return;  // the client is gone; the socket closes with the connection
    if (!keep || st->stopping) {
      linger = !parser.is_done();
      break;
    }
    if (body_left && !co_await ex->discard()) break;
  }
  co_await finish(c, linger);
}

void start_connection(const std::shared_ptr<ServerState>& st, tcp::socket socket, asio::ip::address key) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Conn>(std::move(socket));
  Conn* raw = c.get();
  {
    std::lock_guard lock(st->mu);
    st->conns.emplace(raw, c);
    ++st->per_address[key];
  }
  auto strand = c->strand;
  asio::co_spawn(strand, session(st, std::move(c)), [st, raw, key](std::exception_ptr e) {
    if (e) handler_fault(e, "an HTTP connection");
    std::lock_guard lock(st->mu);
    st->conns.erase(raw);
    if (auto it = st->per_address.find(key); it != st->per_address.end() && --it->second == 0) st->per_address.erase(it);
    if ((st->stopping && st->conns.empty()) || st->waiting_for_slot.exchange(false)) st->wake_all(st);
  });
}

bool transient_accept_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::connection_aborted || ec == e::connection_reset || ec == e::no_descriptors ||
         ec == e::no_buffer_space || ec == e::no_memory || ec == e::interrupted || ec == e::would_block ||
         ec == e::try_again || ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

// Where the next connection runs. The contexts take turns, whichever listener accepted it, so
// each serves an equal share however the kernel spreads the clients over the listeners. Its
// handlers run one at a time: straight on a context that one thread runs alone, else on a
// strand of its own.
asio::any_io_executor next_connection_executor(ServerState& st) {
  const auto turn = st.next_context.fetch_add(1, std::memory_order_relaxed) % st.listeners.size();
  const Listener& l = *st.listeners[turn];
  return l.alone ? l.ex : asio::any_io_executor(asio::make_strand(l.ex));
}

// Waits on the listener's timer for `d`, or until something cancels it.
asio::awaitable<void> pause(Listener& l, std::chrono::milliseconds d) {
  l.wake.expires_after(d);
  co_await l.wake.async_wait(tok);
}

// Accepts on one listener until the server stops (or its socket fails, which stops the
// server). Runs on the listener's strand.
asio::awaitable<hv::Result<void, IoError>> accept_loop(std::shared_ptr<ServerState> st, std::size_t index) {
  Listener& l = *st->listeners[index];
  hv::Result<void, IoError> result;
  const auto& opts = st->opts;
  std::uint64_t unlogged = 0;
  while (!st->stopping) {
    // At the cap, accepting waits for a connection to end (or a second, whichever comes
    // first); the kernel's backlog holds the clients meanwhile.
    bool full = false;
    {
      std::lock_guard lock(st->mu);
      full = st->conns.size() >= opts.max_connections;
      if (full) st->waiting_for_slot = true;
    }
    if (full) {
      if (st->at_cap.allow(std::chrono::steady_clock::now(), unlogged))
        hv::log::warn(log_target, "connection limit reached",
                      {{"limit", opts.max_connections}, {"unlogged", unlogged}});
      co_await pause(l, std::chrono::seconds(1));
      st->waiting_for_slot = false;
      continue;
    }

    auto [ec, socket] = co_await l.acceptor.async_accept(next_connection_executor(*st), tok);
    if (ec) {
      if (st->stopping || ec == asio::error::operation_aborted) break;
      if (transient_accept_error(ec)) {
        if (st->accept_failed.allow(std::chrono::steady_clock::now(), unlogged))
          hv::log::warn(log_target, "accept failed",
                        {{"error", boost::json::string(IoError{ec}.to_string())}, {"unlogged", unlogged}});
        co_await pause(l, std::chrono::milliseconds(100));
        continue;
      }
      result = std::unexpected(IoError{ec});
      break;
    }

    boost::system::error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    if (pec) continue;  // already gone
    const auto key = address_key(peer.address());
    const bool exempt = opts.exempt_from_address_cap && opts.exempt_from_address_cap(key);
    bool refused = false;
    if (!exempt) {
      std::lock_guard lock(st->mu);
      auto it = st->per_address.find(key);
      refused = it != st->per_address.end() && it->second >= opts.max_connections_per_address;
    }
    if (refused) {
      // Reset rather than closed: nothing is left behind in TIME_WAIT.
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      if (st->address_at_cap.allow(std::chrono::steady_clock::now(), unlogged))
        hv::log::warn(log_target, "connection limit of one address reached",
                      {{"address", boost::json::string(key.to_string())},
                       {"limit", opts.max_connections_per_address},
                       {"unlogged", unlogged}});
      continue;
    }
    start_connection(st, std::move(socket), key);
  }
  begin_stop(st);
  co_return result;
}

// Runs every listener's accept loop (the first one's here, on its strand), then drains.
asio::awaitable<hv::Result<void, IoError>> serve(std::shared_ptr<ServerState> st) {
  using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code, hv::Result<void, IoError>)>;
  const std::size_t others = st->listeners.size() - 1;
  auto ended = std::make_shared<Ended>(st->listeners[0]->strand, std::max<std::size_t>(others, 1));
  for (std::size_t i = 1; i <= others; ++i) {
    asio::co_spawn(st->listeners[i]->strand, accept_loop(st, i),
                   [ended](std::exception_ptr e, hv::Result<void, IoError> r) {
                     if (e) handler_fault(e, "an HTTP listener");
                     ended->try_send(boost::system::error_code{}, std::move(r));
                   });
  }
  auto result = co_await accept_loop(st, 0);
  for (std::size_t i = 0; i < others; ++i) {
    auto [ec, r] = co_await ended->async_receive(tok);
    if (!ec && !r && result) result = std::move(r);
  }
  Listener& l = *st->listeners[0];

  // Drain: wait for the connections to end; past the deadline close what is left and give
  // the tasks a moment to notice.
  auto deadline = std::chrono::steady_clock::now() + st->opts.drain_timeout;
  bool forced = false;
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->conns.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (forced) break;
      forced = true;
      for (auto& c : st->live()) {
        auto strand = c->strand;
        asio::post(strand, [c = std::move(c)] { c->close(); });
      }
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    l.wake.expires_at(deadline);
    co_await l.wake.async_wait(tok);
  }
  co_return result;
}

}  // namespace
}  // namespace detail

hv::Result<Server, IoError> Server::bind(asio::any_io_executor ex, asio::ip::tcp::endpoint endpoint, Handler app,
                                         ServerOptions options) {
  return bind(std::vector<asio::any_io_executor>{std::move(ex)}, endpoint, std::move(app), std::move(options));
}

hv::Result<Server, IoError> Server::bind(const std::vector<asio::any_io_executor>& executors,
                                         asio::ip::tcp::endpoint endpoint, Handler app, ServerOptions options) {
  if (executors.empty()) return std::unexpected(IoError{asio::error::invalid_argument});
  auto st = std::make_shared<detail::ServerState>(executors, std::move(app), options);
  const bool shared_port = st->listeners.size() > 1;
  for (auto& l : st->listeners) {
    boost::system::error_code ec;
    l->acceptor.open(endpoint.protocol(), ec);
    if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Every listener binds the same port; the kernel spreads the connections among them.
    if (!ec && shared_port) l->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec) l->acceptor.bind(endpoint, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec && l.get() == st->listeners.front().get()) {
      st->local = l->acceptor.local_endpoint(ec);
      endpoint = st->local;  // a port picked by the system: the others take the same
    }
    if (ec) return std::unexpected(IoError{ec});
  }
  return Server(std::move(st));
}

std::size_t connection_cap(std::size_t listeners) {
  rlimit lim{};
  std::uint64_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    descriptors = lim.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(lim.rlim_cur);
  const std::uint64_t kept = std::max<std::uint64_t>(256, descriptors / 4);
  const std::uint64_t left = descriptors > kept ? descriptors - kept : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(16, left / std::max<std::size_t>(1, listeners)));
}

Server::Server(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
Server::~Server() { stop(); }

asio::ip::tcp::endpoint Server::local_endpoint() const { return state_->local; }

asio::awaitable<hv::Result<void, IoError>> Server::run() {
  return asio::co_spawn(state_->listeners.front()->strand, detail::serve(state_), asio::use_awaitable);
}

void Server::stop() {
  if (state_) detail::begin_stop(state_);
}

}  // namespace http
