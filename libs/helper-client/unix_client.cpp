/*
 * Carries requests to a helper process over a Unix stream socket, one request line and one reply
 * line at a time, and turns the outcome into a typed result. The public call methods all lead to
 * one exchange routine, which borrows a pooled connection, runs the request on it under a
 * deadline, and translates socket-level errors into the kinds its callers see. That translation
 * turns on whether the helper may already have received the request. After a good reply, the
 * connection is released to the pool only if it still reports itself reusable.
 */
#include "helper_client/unix_client.hpp"

#include "common/text.hpp"
#include "helper_client/detail/describe.hpp"
#include "helper_client/detail/reply_line.hpp"

#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace helper_client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Whole seconds are printed as seconds and anything else as milliseconds: 3000 gives "3 s", 1500
// gives "1500 ms".
std::string duration_text(std::uint64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Fills only the kind and the text. Callers whose message needs numbers set a, b, code or sent
// afterwards.
HelperClientError make(HelperClientError::Kind k, std::string text = {}) {
  HelperClientError e;
  e.kind = k;
  e.text = std::move(text);
  return e;
}

// What a failed exchange on a connection means for its request.
CallError::Kind call_kind(const HelperClientError& e) {
  using H = HelperClientError::Kind;
  using K = CallError::Kind;
  switch (e.kind) {
    case H::Connect:
    case H::Peer: return K::unreached;
    case H::Encode: return K::unsendable;
    // Once some bytes have gone out the helper may have seen the request, so its fate is unknown;
    // with none sent it cannot have arrived.
    case H::Write: return e.sent ? K::reply_lost : K::unreached;
    case H::Server: return K::refused;
    case H::Timeout: return K::reply_timeout;
    case H::TooLong: return K::reply_too_long;
    case H::Refused: return K::reply_declined;
    // These four arise after the request was written in full, so the helper may have acted on it
    // and only the answer is missing.
    case H::Read:
    case H::Decode:
    case H::Eof:
    case H::IdMismatch: return K::reply_lost;
  }
  return K::reply_lost;
}

}  // namespace

// The meaning of a and b depends on the kind: peer uid and own uid for Peer, reply id and request
// id for IdMismatch, milliseconds in a for Timeout, and a byte limit in a for TooLong.
std::string HelperClientError::to_string() const {
  switch (kind) {
    case Kind::Connect: return "connect: " + text;
    case Kind::Write: return "write: " + text;
    case Kind::Read: return "read: " + text;
    case Kind::Encode: return "encode: " + text;
    case Kind::Decode: return "decode: " + text;
    case Kind::Eof: return "eof before response";
    case Kind::Server: return "server returned error: code=" + std::to_string(code) + ", message=" + text;
    case Kind::Peer:
      return "connect: peer uid " + std::to_string(a) + " is neither root nor this process's uid " +
             std::to_string(b);
    case Kind::IdMismatch:
      return "reply id " + std::to_string(a) + " does not match request id " + std::to_string(b);
    case Kind::Timeout: return "timed out after " + duration_text(a);
    case Kind::Refused: return std::string(sink_refused);
    // A zero means no particular limit was recorded, so the general maximum is reported instead.
    case Kind::TooLong: return reply_too_long_text(a == 0 ? max_reply_line : static_cast<std::size_t>(a));
  }
  return {};
}

// Accepts a file path or an abstract name, which is marked by a leading null byte, and fills in
// the socket address by hand. Lengths are checked before the copy, so the memcpy stays inside
// sun_path.
hv::Result<asio::local::stream_protocol::endpoint, std::string> unix_endpoint(const std::string& path) {
  const bool abstract = !path.empty() && path[0] == '\0';
  // The search starts at index 1 for an abstract name so that its own marker byte is not taken for
  // an interior null.
  if (path.find('\0', abstract ? 1 : 0) != std::string::npos) {
    return std::unexpected("paths must not contain interior null bytes");
  }
  constexpr std::size_t sun_len = sizeof(sockaddr_un::sun_path);
  // With the 108-byte sun_path of Linux, an abstract name may have 107 bytes after its marker and
  // fill the array exactly. A file path is also held to 107, which leaves a terminating null.
  if (abstract && path.size() - 1 >= sun_len) {
    return std::unexpected("abstract socket name must be shorter than SUN_LEN");
  }
  if (!abstract && path.size() >= sun_len) return std::unexpected("path must be shorter than SUN_LEN");
  asio::local::stream_protocol::endpoint ep;
  auto* sa = reinterpret_cast<sockaddr_un*>(ep.data());
  std::memset(sa, 0, sizeof(sockaddr_un));
  sa->sun_family = AF_UNIX;
  std::memcpy(sa->sun_path, path.data(), path.size());
  // The length ends at the last byte of the name. In an abstract name every byte within the length
  // counts, so including the zero padding would address a different socket.
  ep.resize(offsetof(sockaddr_un, sun_path) + path.size());
  return ep;
}

asio::awaitable<hv::Result<std::unique_ptr<HelperConnection>, HelperClientError>>
HelperConnection::connect(std::string path) {
  // With this off, a cancelled operation comes back as an error code instead of an exception and
  // takes the same return path as other failures.
  co_await asio::this_coro::throw_if_cancelled(false);
  using K = HelperClientError::Kind;
  auto ep = unix_endpoint(path);
  if (!ep) co_return std::unexpected(make(K::Connect, ep.error()));
  Socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(make(K::Connect, ec.message()));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    co_return std::unexpected(make(K::Connect, std::string("peer credentials: ") + std::strerror(errno)));
  }
  const uid_t own = ::geteuid();
  // The uid comes from the kernel and is compared before any request is written. A process running
  // as 1000 accepts a peer of uid 0 or 1000 and turns away 1001.
  if (cred.uid != 0 && cred.uid != own) {
    auto e = make(K::Peer);
    e.a = cred.uid;
    e.b = own;
    co_return std::unexpected(std::move(e));
  }
  co_return std::make_unique<HelperConnection>(std::move(socket));
}

// The error_code overloads keep the destructor from throwing; there is nobody left to report a
// failure to.
HelperConnection::~HelperConnection() {
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  socket_.close(ignored);
}

// Calls on one connection must not overlap: each reads the next line from the socket, so a second
// caller could take the first one's reply. The various failure returns do not all clear reusable_,
// so the caller must not reuse a connection after an error.
asio::awaitable<hv::Result<Response, HelperClientError>> HelperConnection::call(Request request,
                                                                               std::shared_ptr<ReplySink> sink) {
  co_await asio::this_coro::throw_if_cancelled(false);
  using K = HelperClientError::Kind;
  const std::uint64_t id = next_id_++;
  // Both the limit and the id are settled before the request is moved into the encoder.
  const std::size_t limit = max_reply_bytes(request);
  auto encoded = encode_request(RpcRequest{id, std::move(request)});
  if (!encoded) co_return std::unexpected(make(K::Encode, encoded.error()));
  encoded->push_back('\n');
  auto [wec, written] = co_await asio::async_write(socket_, asio::buffer(*encoded),
                                                   asio::as_tuple(asio::use_awaitable));
  const auto write_failed = [written](std::string text) {
    auto e = make(K::Write, std::move(text));
    // One byte out is enough to count as sent, which makes call_kind report a lost reply and not
    // an unreached helper.
    e.sent = written > 0;
    return std::unexpected(std::move(e));
  };
  if (wec) co_return write_failed(wec.message());
  if (written == 0) co_return write_failed("failed to write whole buffer");

  // The reply line, at most the verb's reply limit. Nothing may follow it: every exchange is
  // one request and one reply.
  std::optional<detail::MemberStream> member;
  if (sink) member.emplace(*sink);
  auto read = co_await detail::read_reply_line(socket_, limit, std::size_t{2} << 20, member ? &*member : nullptr);
  // Reading ended early at the member stream's request, so part of the reply may still be in the
  // socket and the connection cannot serve another call. This branch relies on a member stream
  // having been passed in, as only then is there one to ask for the cause.
  if (read.end == detail::ReplyLine::End::stopped) {
    reusable_ = false;
    if (member->refused()) co_return std::unexpected(make(K::Refused));
    co_return std::unexpected(make(K::Decode, member->error()));
  }
  if (read.end == detail::ReplyLine::End::too_long) {
    auto e = make(K::TooLong);
    e.a = limit;
    co_return std::unexpected(std::move(e));
  }
  std::string line;
  // A helper that closes right after its last line still gets that line decoded. Closing with
  // nothing sent is reported as Eof instead.
  if (read.end == detail::ReplyLine::End::closed && read.ec == asio::error::eof) {
    if (read.text.empty()) co_return std::unexpected(make(K::Eof));
    line = std::move(read.text);  // the last line, without its line feed
    reusable_ = false;
  } else if (read.end == detail::ReplyLine::End::closed) {
    co_return std::unexpected(make(K::Read, read.ec.message()));
  } else {
    // Bytes past the line feed would be taken for the start of the next reply, so this reply is
    // used but the connection is retired.
    if (read.more) reusable_ = false;
    line = std::move(read.text);
  }
  if (!hv::text::is_valid_utf8(line)) co_return std::unexpected(make(K::Read, "stream did not contain valid UTF-8"));
  auto reply = decode_response(line);
  if (!reply) co_return std::unexpected(make(K::Decode, reply.error()));
  // A different id means the line answers some other request, so its content is discarded. Request
  // 7 answered with id 6 is an error.
  if (reply->id != id) {
    auto e = make(K::IdMismatch);
    e.a = reply->id;
    e.b = id;
    co_return std::unexpected(std::move(e));
  }
  if (auto* err = std::get_if<RpcError>(&reply->outcome)) {
    auto e = make(K::Server, err->message);
    e.code = err->code;
    co_return std::unexpected(std::move(e));
  }
  co_return std::move(std::get<Response>(reply->outcome));
}

// Peeks one byte without blocking or consuming it. An idle connection should have nothing to read,
// so only "would block" counts as open; end of stream, unexpected bytes and other errors all give
// false.
bool HelperConnection::still_open() const {
  if (!reusable_ || !socket_.is_open()) return false;
  char c = 0;
  const auto n = ::recv(const_cast<Socket&>(socket_).native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// ---------------------------------------------------------------------------------------------

UnixHelperClient::UnixHelperClient(std::string socket_path, LocalClientOptions options)
    : socket_path_(std::move(socket_path)), options_(std::move(options)) {
  PoolSettings settings;
  settings.max_size = options_.max_connections == 0 ? 1 : options_.max_connections;
  // Keeps the limit between 1 and one less than the pool size: with 8 connections a setting of 10
  // becomes 7. With a single connection the upper bound is raised to 1, since std::clamp needs it
  // to be no lower than the lower bound.
  settings.long_max =
      std::clamp<std::size_t>(options_.long_call_connections, 1, std::max<std::size_t>(settings.max_size - 1, 1));
  // One account's calls never hold every connection: another account's call always finds one.
  settings.owner_max = owner_share(settings.max_size);
  // A connection is looked at before each call: one that the helper closed (it ended, or was
  // started again) is dropped for a new one, so a helper that comes back is used at once.
  settings.test_on_checkout = true;
  // The connector captures a copy of the path and not this, so it does not depend on the client's
  // lifetime.
  auto path = socket_path_;
  pool_ = ConnPool<HelperConnection>::create(
      settings,
      [path](Clock::time_point) -> asio::awaitable<hv::Result<std::unique_ptr<HelperConnection>, ConnectError>> {
        auto c = co_await HelperConnection::connect(path);
        if (!c) co_return std::unexpected(c.error().to_string());
        co_return std::move(*c);
      },
      [](HelperConnection& c, Clock::time_point) -> asio::awaitable<hv::Result<void, std::string>> {
        if (!c.still_open()) co_return std::unexpected(std::string("io: the helper closed the connection"));
        co_return hv::Result<void, std::string>{};
      });
}

std::shared_ptr<UnixHelperClient> UnixHelperClient::create(std::string socket_path, LocalClientOptions options) {
  return std::shared_ptr<UnixHelperClient>(new UnixHelperClient(std::move(socket_path), std::move(options)));
}

// An empty CallFor has no before_send hook, so exchange goes from checkout straight to the
// request.
asio::awaitable<CallResult> UnixHelperClient::call(Request request) {
  co_return co_await exchange(std::move(request), nullptr, CallFor{});
}

asio::awaitable<CallResult> UnixHelperClient::call_into(Request request, std::shared_ptr<ReplySink> sink) {
  co_return co_await exchange(std::move(request), std::move(sink), CallFor{});
}

asio::awaitable<CallResult> UnixHelperClient::call_for(Request request, std::shared_ptr<ReplySink> sink, CallFor who) {
  co_return co_await exchange(std::move(request), std::move(sink), std::move(who));
}

// One deadline, fixed at the start, spans the wait for a connection and the exchange: of a 10 s
// budget, 4 s spent waiting leaves 6 s for the reply. The budget and the long-running flag are
// read from the request before it is moved.
asio::awaitable<CallResult> UnixHelperClient::exchange(Request request, std::shared_ptr<ReplySink> sink, CallFor who) {
  co_await asio::this_coro::throw_if_cancelled(false);
  using K = CallError::Kind;
  const Clock::duration budget = options_.deadline ? options_.deadline(request) : call_deadline(request);
  const auto deadline = Clock::now() + budget;
  // Built up front so that either timeout names the whole budget, not the part that was left.
  HelperClientError timeout;
  timeout.kind = HelperClientError::Kind::Timeout;
  timeout.a = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count());

  ConnPool<HelperConnection>::Checkout what;
  what.long_checkout = long_running(request);
  what.owner = std::move(who.account);
  what.on_wait = std::move(who.on_wait);
  auto lease = co_await pool_->checkout(deadline, std::move(what));
  if (!lease) {
    if (!lease.error().timed_out) co_return std::unexpected(CallError::of(K::unreached, "connect: " + lease.error().connect_error));
    // The call's time ran out before it had a connection: nothing was sent.
    co_return std::unexpected(
        CallError::of(lease.error().connect_failed ? K::unreached : K::place_timeout, "rpc: " + timeout.to_string()));
  }
  // Asked only once a connection is held, immediately before writing, so the caller can still
  // withdraw after a long wait. Time spent in the hook counts against the deadline.
  if (who.before_send && !co_await who.before_send()) {
    lease->release();  // nothing was written
    co_return std::unexpected(withdrawn_call());
  }
  // The result has two layers: the outer one is empty when the deadline passed, the inner one is
  // the call's own success or error.
  auto reply = co_await detail::with_deadline(lease->conn().call(std::move(request), std::move(sink)), deadline);
  // The lease closes the connection on every failure.
  if (!reply) co_return std::unexpected(CallError::of(K::reply_timeout, "rpc: " + timeout.to_string()));
  if (!*reply) {
    const auto& e = reply->error();
    if (e.kind == HelperClientError::Kind::Refused) co_return std::unexpected(CallError::of(K::reply_declined, e.to_string()));
    if (e.kind == HelperClientError::Kind::Server) co_return std::unexpected(CallError::refusal(e.code, e.text, "rpc: " + e.to_string()));
    co_return std::unexpected(CallError::of(call_kind(e), "rpc: " + e.to_string()));
  }
  // A good reply can arrive on a spent connection, for example when the helper closed after its
  // last line, so success alone is not enough to release it.
  if (lease->conn().reusable()) lease->release();
  co_return std::move(**reply);
}

}  // namespace helper_client
