// The HTTP/1.1 server on Beast: listener, connection tasks, graceful stop.
#include "http/server.hpp"

#include "common/log.hpp"
#include "http/detail/connection.hpp"
#include "http/status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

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

struct ServerState {
  ServerState(asio::any_io_executor e, Handler a, ServerOptions o)
      : ex(e), strand(asio::make_strand(e)), acceptor(strand), wake(strand), app(std::move(a)), opts(o) {}

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;  // the acceptor and the drain timer
  tcp::acceptor acceptor;
  asio::steady_timer wake;
  Handler app;
  ServerOptions opts;
  tcp::endpoint local;

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  std::vector<std::shared_ptr<Conn>> live() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mu);
    for (auto& [raw, weak] : conns)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }
};

namespace {

void begin_stop(const std::shared_ptr<ServerState>& st) {
  if (st->stopping.exchange(true)) return;
  asio::post(st->strand, [st] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    st->wake.cancel();
  });
  for (auto& c : st->live()) {
    auto strand = c->strand;
    asio::post(strand, [c = std::move(c)] {
      if (c->idle) c->close();
    });
  }
}

// ---- request and response conversion ----

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char ch : s) {
    if (ch <= 0x20 || ch >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(ch)) != std::string_view::npos) return false;
  }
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
  const int status = res.status();
  const bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
  std::string out;
  out.reserve(256);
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

// Feeds the parser from the buffer, reading more from the connection while it needs more,
// until the head (or, with `whole`, the message) is complete.
asio::awaitable<boost::system::error_code> read_request(std::shared_ptr<Conn> c, beast::flat_buffer& buf,
                                                        bhttp::request_parser<bhttp::string_body>& parser,
                                                        bool whole) {
  parser.eager(whole);
  for (;;) {
    while (buf.size() > 0) {
      boost::system::error_code ec;
      auto n = parser.put(buf.data(), ec);
      buf.consume(n);
      if (ec == bhttp::error::need_more) break;
      if (ec) co_return ec;
      if (whole ? parser.is_done() : parser.is_header_done()) co_return boost::system::error_code();
      if (n == 0) break;
    }
    auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(65536), tok);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      boost::system::error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec ? eof_ec : bhttp::error::partial_message;
    }
    if (ec) co_return ec;
    buf.commit(n);
  }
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
  beast::flat_buffer buf;
  bool linger = false;
  for (;;) {
    if (buf.size() == 0) {
      if (st->stopping) break;
      c->idle = true;
      c->stream.expires_after(opts.idle_timeout);
      auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(8192), tok);
      c->idle = false;
      if (ec) break;
      buf.commit(n);
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(opts.header_limit);
    parser.body_limit(boost::none);
    c->stream.expires_after(opts.read_timeout);
    {
      auto ec = co_await read_request(c, buf, parser, false);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await write_response(st, c, Response::text(431, "request header fields too large"), 11, false, false);
          linger = true;
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await write_response(st, c, Response::text(400, "bad request"), 11, false, false);
          linger = true;
        }
        break;
      }
    }

    // The body: refused unread when its announced length is over the limit, or when the
    // chunked body grows past it.
    bool too_large = false;
    if (auto cl = parser.content_length(); cl && *cl > opts.body_limit) {
      too_large = true;
    } else if (!parser.is_done()) {
      parser.body_limit(opts.body_limit);
      const auto& head = parser.get();
      auto expect = head[bhttp::field::expect];
      if (iequals(sv(expect), "100-continue") && head.version() >= 11) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        c->stream.expires_after(opts.write_timeout);
        auto [wec, wn] = co_await asio::async_write(c->stream, asio::buffer(cont.data(), cont.size()), tok);
        if (wec) break;
        c->stream.expires_after(opts.read_timeout);
      }
      auto ec = co_await read_request(c, buf, parser, true);
      if (ec == bhttp::error::body_limit) {
        too_large = true;
      } else if (ec) {
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await write_response(st, c, Response::text(400, "bad request"), 11, false, false);
          linger = true;
        }
        break;
      }
    }

    BeastRequest breq = parser.release();
    const Method method = parse_method(sv(breq.method_string()));
    auto target = origin_form(sv(breq.target()), method);
    if (!target) {
      co_await write_response(st, c, Response::text(400, "invalid request target"), breq.version(), false, false);
      linger = too_large;
      break;
    }
    Request req;
    req.set_method(method, sv(breq.method_string()));
    req.set_target(std::move(*target));
    req.set_version(breq.version());
    for (const auto& f : breq) req.headers().add(sv(f.name_string()), sv(f.value()));
    req.body() = std::move(breq.body());
    breq.body().clear();
    if (too_large) {
      req.body().clear();
      req.mark_body_too_large();
    }
    req.set_body_limit(opts.body_limit);
    if (peer) req.set_peer(*peer);
    const bool head = method == Method::head;
    const bool client_keep_alive = req.keep_alive();
    const unsigned version = breq.version();

    Response res;
    try {
      res = co_await st->app(std::move(req));
    } catch (...) {
      handler_fault(std::current_exception(), "an HTTP handler");
    }

    if (res.upgrade() && res.status() == 101) {
      if (!too_large && boost::beast::websocket::is_upgrade(breq)) {
        c->upgraded = true;
        co_await serve_websocket(c, std::move(breq), std::move(res));
        co_return;
      }
      hv::log::error(log_target, "a 101 answer to a request that is no WebSocket upgrade");
      res = Response(500);
    }

    const bool keep = client_keep_alive && !too_large && !st->stopping;
    bool written = co_await write_response(st, c, std::move(res), version, head, keep);
    if (!written) co_return;  // the client is gone; the socket closes with the connection
    if (!keep || st->stopping) {
      linger = too_large;
      break;
    }
  }
  co_await finish(c, linger);
}

void start_connection(const std::shared_ptr<ServerState>& st, tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Conn>(std::move(socket));
  {
    std::lock_guard lock(st->mu);
    st->conns.emplace(c.get(), c);
  }
  Conn* raw = c.get();
  auto strand = c->strand;
  asio::co_spawn(strand, session(st, std::move(c)), [st, raw](std::exception_ptr e) {
    if (e) handler_fault(e, "an HTTP connection");
    std::lock_guard lock(st->mu);
    st->conns.erase(raw);
    if (st->stopping && st->conns.empty()) asio::post(st->strand, [st] { st->wake.cancel(); });
  });
}

bool transient_accept_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::connection_aborted || ec == e::connection_reset || ec == e::no_descriptors ||
         ec == e::no_buffer_space || ec == e::no_memory || ec == e::interrupted || ec == e::would_block ||
         ec == e::try_again || ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

asio::awaitable<hv::Result<void, IoError>> serve(std::shared_ptr<ServerState> st) {
  hv::Result<void, IoError> result;
  while (!st->stopping) {
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::make_strand(st->ex), tok);
    if (ec) {
      if (st->stopping || ec == asio::error::operation_aborted) break;
      if (transient_accept_error(ec)) {
        hv::log::warn(log_target, "accept failed", {{"error", boost::json::string(IoError{ec}.to_string())}});
        st->wake.expires_after(std::chrono::milliseconds(50));
        co_await st->wake.async_wait(tok);
        continue;
      }
      result = std::unexpected(IoError{ec});
      break;
    }
    start_connection(st, std::move(socket));
  }
  begin_stop(st);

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
    st->wake.expires_at(deadline);
    co_await st->wake.async_wait(tok);
  }
  co_return result;
}

}  // namespace
}  // namespace detail

hv::Result<Server, IoError> Server::bind(asio::any_io_executor ex, asio::ip::tcp::endpoint endpoint, Handler app,
                                         ServerOptions options) {
  auto st = std::make_shared<detail::ServerState>(ex, std::move(app), options);
  boost::system::error_code ec;
  st->acceptor.open(endpoint.protocol(), ec);
  if (!ec) st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(endpoint, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) st->local = st->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(IoError{ec});
  return Server(std::move(st));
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
  return asio::co_spawn(state_->strand, detail::serve(state_), asio::use_awaitable);
}

void Server::stop() {
  if (state_) detail::begin_stop(state_);
}

}  // namespace http
