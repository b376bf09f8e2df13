// The stand-in's listeners and connections: one request line in, one reply line out, with
// the scripted faults applied; each request carried out on a worker thread of its own.
#include "dev_helper/dev_helper.hpp"

#include "common/log.hpp"
#include "dev_helper/state.hpp"
#include "dev_helper/web.hpp"
#include "helper_client/unix_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace dev_helper {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

constexpr std::string_view log_target = "halvenord::dev_helper";

namespace {

struct Action {
  std::optional<std::string> reply;  // without the line feed
  std::optional<ReplyPieces> pieces;  // or a reply written in pieces
  bool newline = true;
  bool close = false;
  bool endless = false;
  bool lost = false;  // the request is carried out, its reply never sent
  std::chrono::milliseconds delay{0};
  std::optional<std::uint64_t> held;  // the releases counted when the request came: the reply
                                      // waits for the next one
  std::optional<DecodedRequest> deferred;  // answered after the delay
  std::uint64_t reply_id = 0;
};

Action prepare(DevHelper::State& st, std::string_view line, std::uint64_t conn) {
  Action a;
  auto d = decode_request(line);
  if (!d) {
    hv::log::warn(log_target, "refused request", {{"error", d.error().message.c_str()}});
    a.reply = encode_error(d.error().id.value_or(0), d.error().code, d.error().message);
    return a;
  }
  const hc::Verb verb = d->request.verb();
  hv::log::debug(log_target, "request", {{"verb", std::string(hc::verb_wire_name(verb)).c_str()}, {"id", d->id}});
  if (st.options.keep_received) {
    std::lock_guard lock(st.mu);
    st.received.push_back(Received{conn, d->id, verb, d->request});
  }
  a.reply_id = d->id;
  if (auto f = st.take_fault(verb)) {
    switch (f->kind) {
      case Fault::Kind::Close: a.close = true; return a;
      case Fault::Kind::Raw:
        a.reply = f->raw;
        a.newline = f->newline;
        a.close = f->close_after;
        return a;
      case Fault::Kind::Error: a.reply = encode_error(d->id, f->code, f->message, f->data); return a;
      case Fault::Kind::WrongKind: a.reply = encode_result(d->id, default_response(f->wrong_kind)); return a;
      case Fault::Kind::WrongId: a.reply_id = f->id; break;
      case Fault::Kind::Endless:
        a.reply = R"({"jsonrpc":"2.0","id":)" + std::to_string(d->id) + R"(,"result":{"result_kind":"log_tail","lines":[")";
        a.newline = false;
        a.endless = true;
        return a;
      case Fault::Kind::Delay: a.delay = f->delay; break;
      case Fault::Kind::Lost:
        a.lost = true;
        a.close = true;
        break;
      case Fault::Kind::Reply: a.reply = encode_result(d->id, *f->reply); return a;
      case Fault::Kind::Held: {
        std::lock_guard lock(st.mu);
        a.held = st.held_releases;
        break;
      }
    }
  }
  a.deferred = std::move(*d);
  return a;
}

void take_answer(Action& a, DevHelper::Answer ans) {
  if (auto* log = std::get_if<LogText>(&ans.streamed))
    a.pieces.emplace(a.reply_id, std::move(*log));
  else if (auto* file = std::get_if<Fd>(&ans.streamed))
    a.pieces.emplace(a.reply_id, std::move(*file));
  else if (auto* log_file = std::get_if<LogFile>(&ans.streamed))
    a.pieces.emplace(a.reply_id, std::move(*log_file));
  else if (ans.response && ReplyPieces::wanted(*ans.response))
    a.pieces.emplace(a.reply_id, std::move(*ans.response));
  else
    a.reply = ans.response ? encode_result(a.reply_id, *ans.response) : encode_error(a.reply_id, ans.code, ans.message);
}

// Whether the peer of a connection with nothing to read but its end has left (its end is
// there, or the socket failed).
bool peer_left(int fd) {
  char c = 0;
  const auto n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Carries the request out on a worker thread of its own; the connection waits without holding
// a thread. The call's waits for its turns end at its deadline (the one its caller keeps), or
// as soon as its caller leaves: the connection watches for its peer's end meanwhile.
template <class Stream>
asio::awaitable<void> finish(std::shared_ptr<DevHelper::State> st, std::shared_ptr<Stream> s, Action& a) {
  if (!a.deferred) co_return;
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto answer = std::make_shared<std::optional<DevHelper::Answer>>();
  auto request = std::make_shared<hc::Request>(std::move(a.deferred->request));
  auto gone = std::make_shared<std::atomic<bool>>(false);
  Turns::Bound bound{std::chrono::steady_clock::now() + hc::call_deadline(*request), gone};
  DevHelper::State* state = st.get();
  state->workers.post([state, request, answer, timer, ex, bound] {
    DevHelper::Answer got;
    {
      Turns::Bounded bounded(bound);
      got = answer_request(*state, *request, true);
    }
    asio::post(ex, [answer, timer, got = std::make_shared<DevHelper::Answer>(std::move(got))]() mutable {
      answer->emplace(std::move(*got));
      timer->cancel();
    });
  });
  // Readable while a call runs: the peer's end (or bytes it sent ahead, which stay to be read).
  auto& sock = s->lowest_layer();
  std::weak_ptr<Stream> weak = s;
  sock.async_wait(asio::socket_base::wait_read, [weak, gone, state, st](const boost::system::error_code& ec) {
    auto p = weak.lock();
    if (ec || !p || !peer_left(p->lowest_layer().native_handle())) return;
    gone->store(true);
    state->turns.wake();
  });
  co_await timer->async_wait(as_tuple(use_awaitable));
  boost::system::error_code ignored;
  sock.cancel(ignored);  // the watch ends (nothing else waits on the socket now)
  if (*answer) take_answer(a, std::move(**answer));
  else a.close = true;  // the helper stopped meanwhile
  if (gone->load()) a.close = true;
}

// Waits until DevHelper::release_held() has run more often than `releases_seen` times.
asio::awaitable<void> keep_until_released(DevHelper::State& st, std::uint64_t releases_seen) {
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::uint64_t id = 0;
  {
    std::lock_guard lock(st.mu);
    if (st.held_releases != releases_seen) co_return;
    id = ++st.held_next;
    st.held_wakers[id] = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
  }
  co_await timer->async_wait(as_tuple(use_awaitable));
  std::lock_guard lock(st.mu);
  st.held_wakers.erase(id);
}

template <class Stream>
void close_stream(Stream& s) {
  boost::system::error_code ignored;
  s.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
  s.lowest_layer().close(ignored);
}

template <class Stream>
std::uint64_t track(const std::shared_ptr<DevHelper::State>& st, const std::shared_ptr<Stream>& s,
                    asio::any_io_executor strand) {
  std::lock_guard lock(st->mu);
  const std::uint64_t id = ++st->connections;
  std::weak_ptr<Stream> weak = s;
  st->closers[id] = [weak, strand] {
    asio::post(strand, [weak] {
      if (auto p = weak.lock()) close_stream(*p);
    });
  };
  return id;
}

// A line or a reply larger than this is a large call: its buffers are given back to the system
// once it is answered.
constexpr std::size_t large_call = std::size_t{1} << 20;

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<DevHelper::State> st, std::shared_ptr<Stream> s, std::uint64_t conn) {
  std::string buf;
  for (;;) {
    auto [ec, n] =
        co_await asio::async_read_until(*s, asio::dynamic_buffer(buf, max_request_line), '\n', as_tuple(use_awaitable));
    if (ec == asio::error::not_found) {
      // No line feed within the bound: the request is refused and the connection ends.
      const std::string refused = encode_error(0, invalid_request,
                                               "request line longer than " + std::to_string(max_request_line >> 20) + " MiB") +
                                  "\n";
      co_await asio::async_write(*s, asio::buffer(refused), as_tuple(use_awaitable));
      break;
    }
    if (ec) break;
    bool large = n > large_call;
    Action a;
    {
      std::string_view line(buf.data(), n - 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      a = prepare(*st, line, conn);
    }
    buf.erase(0, n);
    // The room of a large line goes back at once: the request holds its bytes now.
    if (buf.capacity() > large_call) std::string(buf).swap(buf);    if (a.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, a.delay);
      co_await t.async_wait(as_tuple(use_awaitable));
    }
    co_await finish(st, s, a);
    if (a.held) co_await keep_until_released(*st, *a.held);
    if (a.pieces && !a.lost) {
      // Each piece goes out as soon as it is encoded, the next one encoded on a thread of its
      // own while it is written (joined before the loop goes on, or when the connection's task
      // ends); the line feed ends the last one.
      constexpr std::size_t piece_size = std::size_t{2} << 20;
      // The piece being written, the one encoded after it, and the buffer the next one is
      // encoded into, taking turns.
      std::string piece, following, spare;
      bool has_piece = a.pieces->next(piece, piece_size);
      bool has_following = has_piece && a.pieces->next(following, piece_size);
      bool failed = a.pieces->failed();  // the line can't be finished: the connection ends without it
      while (has_piece && !failed) {
        if (!has_following) piece += '\n';
        bool has_next = false;
        std::jthread encoder;
        if (has_following) encoder = std::jthread([&] { has_next = a.pieces->next(spare, piece_size); });
        auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(piece), as_tuple(use_awaitable));
        if (encoder.joinable()) encoder.join();
        failed = wec || a.pieces->failed();
        piece.swap(following);
        following.swap(spare);
        has_piece = has_following;
        has_following = has_next;
      }
      if (failed) break;
    }
    if (a.reply && !a.lost) {
      std::string out = std::move(*a.reply);
      if (a.newline) out += '\n';
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(out), as_tuple(use_awaitable));
      if (wec) break;
    }
    if (a.endless) {
      const std::string more(64 * 1024, 'x');
      for (;;) {
        auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(more), as_tuple(use_awaitable));
        if (wec) break;
      }
      break;
    }
    if (a.pieces) large = true;
    const bool close = a.close;
    a = Action{};
    if (large) ::malloc_trim(0);
    if (close) break;
  }
  close_stream(*s);
  std::lock_guard lock(st->mu);
  st->closers.erase(conn);
}

using UnixAcceptor = asio::local::stream_protocol::acceptor;
using TcpAcceptor = asio::ip::tcp::acceptor;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

asio::awaitable<void> accept_unix(std::shared_ptr<DevHelper::State> st, std::shared_ptr<UnixAcceptor> acc,
                                  asio::any_io_executor ex) {
  for (;;) {
    auto strand = asio::make_strand(ex);
    auto [ec, sock] = co_await acc->async_accept(strand, as_tuple(use_awaitable));
    if (ec) {
      if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Room for a few pieces of a large reply in the socket, so that encoding the next one
    // overlaps the daemon's reading of the last (the system's ceiling applies).
    sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    // Only root and our own user may talk to us (an abstract name has no file permissions).
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid())) {
      hv::log::warn(log_target, "refused a connection from another user", {{"uid", cred.uid}});
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    auto s = std::make_shared<asio::local::stream_protocol::socket>(std::move(sock));
    const auto conn = track(st, s, strand);
    asio::co_spawn(strand, serve(st, s, conn), asio::detached);
  }
}

struct TlsSlot;

// The TLS connections open, in all and by peer address, and those among them that have not
// finished their handshake yet, in the order they came (under State::mu).
struct TlsPeers {
  struct Pending {
    asio::ip::address peer;
    bool spoke = false;  // bytes came (a handshake began); silent ones go first
    std::weak_ptr<TlsStream> stream;
    asio::any_io_executor strand;
    std::shared_ptr<TlsSlot> slot;
  };
  std::size_t open = 0;
  std::map<asio::ip::address, std::size_t> by_peer;
  std::map<std::uint64_t, Pending> pending;  // by connection, oldest first
  std::map<asio::ip::address, std::size_t> pending_by_peer;
};

// A TLS connection counted against the listener's bounds until it ends (or is put out to make
// room, which gives its place back at once).
struct TlsSlot {
  std::shared_ptr<DevHelper::State> st;
  std::shared_ptr<TlsPeers> peers;
  asio::ip::address peer;
  std::uint64_t conn = 0;
  bool counted = true;  // under State::mu
  // Under State::mu: the connection no longer counts as waiting for its handshake.
  void settled() {
    auto it = peers->pending.find(conn);
    if (it == peers->pending.end()) return;
    peers->pending.erase(it);
    if (--peers->pending_by_peer[peer] == 0) peers->pending_by_peer.erase(peer);
  }
  // Under State::mu: its place goes back.
  void uncount() {
    settled();
    if (!std::exchange(counted, false)) return;
    --peers->open;
    if (--peers->by_peer[peer] == 0) peers->by_peer.erase(peer);
  }
  ~TlsSlot() {
    std::lock_guard lock(st->mu);
    uncount();
  }
};

// A connection put out to make room: closed on its own strand.
struct PutOut {
  std::weak_ptr<TlsStream> stream;
  asio::any_io_executor strand;
  std::shared_ptr<TlsSlot> slot;
};

// Under State::mu: puts out the oldest connection still before its handshake, of `peer` (any
// peer when none), a silent one before one that began; false when there is none. Its place
// is free at once.
bool put_out_oldest(TlsPeers& peers, const std::optional<asio::ip::address>& peer, std::vector<PutOut>& out) {
  auto pick = peers.pending.end();
  for (auto it = peers.pending.begin(); it != peers.pending.end(); ++it) {
    if (peer && it->second.peer != *peer) continue;
    if (!it->second.spoke) {
      pick = it;
      break;
    }
    if (pick == peers.pending.end()) pick = it;
  }
  if (pick == peers.pending.end()) return false;
  PutOut p{pick->second.stream, pick->second.strand, pick->second.slot};
  p.slot->uncount();  // erases `pick`
  out.push_back(std::move(p));
  return true;
}

asio::awaitable<void> serve_tls(std::shared_ptr<DevHelper::State> st, std::shared_ptr<TlsStream> s,
                                std::uint64_t conn, std::shared_ptr<TlsSlot> slot) {
  // A peer gets a few seconds for its handshake: one that says nothing is closed then.
  asio::steady_timer deadline(co_await asio::this_coro::executor, st->options.connections.handshake);
  std::weak_ptr<TlsStream> weak = s;
  deadline.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto p = weak.lock()) close_stream(*p);
  });
  // The first bytes of a handshake: until they come, the connection is among the first put out
  // to make room.
  auto [wec] = co_await s->lowest_layer().async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
  boost::system::error_code ec = wec;
  if (!ec) {
    {
      std::lock_guard lock(st->mu);
      if (auto it = slot->peers->pending.find(conn); it != slot->peers->pending.end()) it->second.spoke = true;
    }
    auto [hec] = co_await s->async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    ec = hec;
  }
  deadline.cancel();
  if (!ec) {
    std::lock_guard lock(st->mu);
    if (!slot->counted) ec = asio::error::operation_aborted;  // put out meanwhile
    else slot->settled();
  }
  if (ec) {
    hv::log::debug(log_target, "TLS handshake failed", {{"error", ec.message().c_str()}});
    close_stream(*s);
    std::lock_guard lock(st->mu);
    st->closers.erase(conn);
    slot->uncount();
    co_return;
  }
  co_await serve(st, s, conn);
}

asio::awaitable<void> accept_tls(std::shared_ptr<DevHelper::State> st, std::shared_ptr<TcpAcceptor> acc,
                                 std::shared_ptr<asio::ssl::context> ctx, asio::any_io_executor ex) {
  auto peers = std::make_shared<TlsPeers>();
  const auto& bounds = st->options.connections;
  const auto own = co_await asio::this_coro::executor;
  for (;;) {
    auto strand = asio::make_strand(ex);
    auto [ec, sock] = co_await acc->async_accept(strand, as_tuple(use_awaitable));
    if (ec) {
      if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors (or another passing failure): the listener waits a moment instead of
      // trying again at once, and the connections that end meanwhile give theirs back.
      hv::log::warn(log_target, "accept failed; pausing", {{"error", ec.message().c_str()}});
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    const auto peer = sock.remote_endpoint(ignored).address();
    // Within the bounds a connection is taken in, putting out the oldest connections that have
    // not finished their handshake where it must (of the same peer first): so silent
    // connections, however many, only ever put out each other, and a peer that completes its
    // handshake at once (the panel) always gets in.
    std::vector<PutOut> closing;
    auto s = std::make_shared<TlsStream>(std::move(sock), *ctx);
    const auto conn = track(st, s, strand);
    auto slot = std::shared_ptr<TlsSlot>(new TlsSlot{st, peers, peer, conn});
    bool admitted = true;
    {
      std::lock_guard lock(st->mu);
      const auto of_peer = [&](const auto& m) {
        auto it = m.find(peer);
        return it == m.end() ? std::size_t{0} : it->second;
      };
      if (of_peer(peers->by_peer) >= bounds.per_peer && !put_out_oldest(*peers, peer, closing)) admitted = false;
      if (admitted && peers->open >= bounds.at_once && !put_out_oldest(*peers, std::nullopt, closing)) admitted = false;
      if (admitted && of_peer(peers->pending_by_peer) >= bounds.pending_per_peer) put_out_oldest(*peers, peer, closing);
      if (admitted && peers->pending.size() >= bounds.pending_at_once) put_out_oldest(*peers, std::nullopt, closing);
      if (admitted) {
        ++peers->open;
        ++peers->by_peer[peer];
        ++peers->pending_by_peer[peer];
        peers->pending.emplace(conn, TlsPeers::Pending{peer, false, s, strand, slot});
      } else {
        slot->counted = false;
        st->closers.erase(conn);
      }
    }
    // Those put out are closed before the next connection is taken, each on its own strand
    // (the slot goes there too: its end takes the lock).
    for (auto& p : closing) {
      auto closed = std::make_shared<asio::steady_timer>(own, asio::steady_timer::time_point::max());
      const auto victim_strand = p.strand;
      asio::post(victim_strand, [p = std::move(p), closed, own]() mutable {
        if (auto stream = p.stream.lock()) close_stream(*stream);
        p.slot.reset();
        asio::post(own, [closed] { closed->cancel(); });
      });
      co_await closed->async_wait(as_tuple(use_awaitable));
    }
    if (!admitted) {
      // Past a bound with nothing to put out, the connection is closed at once: it holds no
      // descriptor, and the listener's backlog keeps moving for the peers within theirs.
      close_stream(*s);
      continue;
    }
    s->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);  // replies go out as written
    // The context outlives the stream: the accept loop holds it, and so does this task.
    asio::co_spawn(strand, [st, s, conn, ctx, slot]() { return serve_tls(st, s, conn, slot); }, asio::detached);
  }
}

}  // namespace

hv::Result<void, std::string> DevHelper::listen_unix(const std::string& path) {
  auto ep = helper_client::unix_endpoint(path);
  if (!ep) return std::unexpected(ep.error());
  const bool abstract = !path.empty() && path[0] == '\0';
  if (!abstract) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  }
  // A path socket is bound under a name of its own, made the owner's alone and only then moved
  // to its path: nobody finds it at the path while it is open to more than its owner.
  const std::string bound = abstract ? path : path + "~";
  auto bound_ep = abstract ? ep : helper_client::unix_endpoint(bound);
  if (!bound_ep) return std::unexpected(bound_ep.error());
  if (!abstract) ::unlink(bound.c_str());
  auto strand = asio::make_strand(ex_);
  auto acc = std::make_shared<UnixAcceptor>(strand);
  boost::system::error_code ec;
  acc->open(ep->protocol(), ec);
  if (!ec) acc->bind(*bound_ep, ec);
  if (!ec && !abstract && ::chmod(bound.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec && !abstract && ::rename(bound.c_str(), path.c_str()) != 0) ec.assign(errno, boost::system::system_category());
  if (ec) {
    if (!abstract) ::unlink(bound.c_str());
    return std::unexpected("listen on " + (abstract ? "@" + path.substr(1) : path) + ": " + ec.message());
  }
  {
    std::lock_guard lock(state_->mu);
    state_->listener_closers.push_back([acc, strand] {
      asio::post(strand, [acc] {
        boost::system::error_code ignored;
        acc->close(ignored);
      });
    });
  }
  asio::co_spawn(strand, accept_unix(state_, acc, ex_), asio::detached);
  return {};
}

hv::Result<asio::ip::tcp::endpoint, std::string> DevHelper::listen_tls(asio::ip::tcp::endpoint at,
                                                                       const TlsServerConfig& tls) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(tls.cert_chain_pem), ec);
  if (ec) return std::unexpected("certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("key: " + ec.message());
  ctx->add_certificate_authority(asio::buffer(tls.client_ca_pem), ec);
  if (ec) return std::unexpected("client CA: " + ec.message());
  ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  auto strand = asio::make_strand(ex_);
  auto acc = std::make_shared<TcpAcceptor>(strand);
  acc->open(at.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(at, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen: " + ec.message());
  auto bound = acc->local_endpoint(ec);
  {
    std::lock_guard lock(state_->mu);
    state_->listener_closers.push_back([acc, strand] {
      asio::post(strand, [acc] {
        boost::system::error_code ignored;
        acc->close(ignored);
      });
    });
  }
  asio::co_spawn(strand, accept_tls(state_, acc, ctx, ex_), asio::detached);
  return bound;
}

}  // namespace dev_helper
