/*
 * Connects to one Redis server, logs in, selects a database, then sends commands and decodes their
 * replies. The public entry points move onto a strand and leave the work to the matching coroutine
 * there. Each network operation is raced against a timer, and one deadline spans the whole call,
 * not each step. Received bytes go through the hiredis reader until it yields a complete reply,
 * which is copied into a Reply. The broken_ flag carries the outcome of one exchange to the next:
 * a broken connection refuses further commands.
 */
#include "redis/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <array>

namespace redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors arrive as values instead of exceptions. The "||" operator waits on after a branch that
// throws, so a refused connection would otherwise surface only when the timer fired, as a
// time-out.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Copies the hiredis tree into a Reply that owns its data, so the caller can free the original
// straight away. Arrays recurse, one call per element. Text is copied by length, so embedded zero
// bytes survive. A type without a case of its own becomes Nil.
Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
      break;
  }
  return out;
}

}  // namespace

const char* Reply::type_name() const {
  switch (type) {
    case Type::Nil: return "nil";
    case Type::Status: return "status";
    case Type::Error: return "error";
    case Type::Integer: return "integer";
    case Type::String: return "bulk string";
    case Type::Array: return "array";
  }
  return "unknown";
}

Connection::Connection(asio::strand<asio::any_io_executor> strand, tcp::socket socket)
    : strand_(std::move(strand)), socket_(std::move(socket)), reader_(redisReaderCreate()) {}

// The error_code overloads keep the destructor from throwing when the socket is already
// disconnected.
Connection::~Connection() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (reader_) redisReaderFree(reader_);
}

// Every exchange runs on the connection's strand: the "||" of an operation and its
// deadline timer is only safe when both complete on one strand (on a multi-threaded
// io_context their completions would otherwise race).
asio::awaitable<hv::Result<std::unique_ptr<Connection>, std::string>> Connection::open(asio::any_io_executor ex,
                                                                                      RedisUrl url,
                                                                                      Duration timeout) {
  auto strand = asio::make_strand(ex);
  // The body runs on the new strand, while the caller resumes on its own executor.
  co_return co_await asio::co_spawn(strand, open_on_strand(strand, std::move(url), timeout), asio::use_awaitable);
}

asio::awaitable<hv::Result<std::unique_ptr<Connection>, std::string>> Connection::open_on_strand(
    asio::strand<asio::any_io_executor> ex, RedisUrl url, Duration timeout) {
  using R = hv::Result<std::unique_ptr<Connection>, std::string>;
  // A fixed point in time, so slow name resolution leaves less for connecting, AUTH and SELECT.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string where = url.endpoint();

  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  auto resolved = co_await (resolver.async_resolve(url.host, std::to_string(url.port), use_tuple) ||
                            timer.async_wait(use_tuple));
  // Index 1 means that the timer finished first; index 0 holds the result of the operation, which
  // may still be an error.
  if (resolved.index() == 1) co_return R(std::unexpect, fmt::format("connect to {}: timed out", where));
  auto [rec, endpoints] = std::get<0>(std::move(resolved));
  if (rec) co_return R(std::unexpect, fmt::format("resolve {}: {}", url.host, rec.message()));

  tcp::socket socket(ex);
  // The same timer can be awaited again: the earlier race cancelled the wait but left the expiry
  // time unchanged.
  auto connected = co_await (asio::async_connect(socket, endpoints, use_tuple) || timer.async_wait(use_tuple));
  if (connected.index() == 1) co_return R(std::unexpect, fmt::format("connect to {}: timed out", where));
  if (auto [cec, ep] = std::get<0>(connected); cec) {
    co_return R(std::unexpect, fmt::format("connect to {}: {}", where, cec.message()));
  }
  boost::system::error_code ignored;
  // Commands are small writes that wait for an answer, so Nagle's delay would only add latency.
  // Failure is ignored because the connection works without the option.
  socket.set_option(tcp::no_delay(true), ignored);
  std::unique_ptr<Connection> conn(new Connection(ex, std::move(socket)));
  // The constructor cannot report a failed reader allocation, so it is checked here, before the
  // first command uses the reader.
  if (conn->reader_ == nullptr) co_return R(std::unexpect, std::string("out of memory creating the reply reader"));

  // What is left of the deadline, at least zero. With a timeout of 2 s and 0.5 s spent connecting,
  // AUTH gets 1.5 s; if that takes 0.1 s, SELECT gets 1.4 s.
  auto remaining = [&] { return std::max<Duration>(deadline - std::chrono::steady_clock::now(), Duration::zero()); };
  if (url.password) {
    std::vector<std::string> auth{"AUTH"};
    if (url.username) auth.push_back(*url.username);
    auth.push_back(*url.password);
    // Called directly rather than through command(), since this coroutine is already on the
    // connection's strand.
    auto r = co_await conn->command_on_strand(std::move(auth), remaining());
    if (!r) co_return R(std::unexpect, fmt::format("AUTH: {}", r.error()));
    // The exchange can succeed and still carry the server's refusal, so both levels are checked.
    if (r->is_error()) co_return R(std::unexpect, fmt::format("AUTH: {}", r->text));
  }
  // A new connection starts in database 0, which makes SELECT unnecessary for it.
  if (url.db != 0) {
    std::vector<std::string> select{"SELECT", std::to_string(url.db)};
    auto r = co_await conn->command_on_strand(std::move(select), remaining());
    if (!r) co_return R(std::unexpect, fmt::format("SELECT {}: {}", url.db, r.error()));
    if (r->is_error()) co_return R(std::unexpect, fmt::format("SELECT {}: {}", url.db, r->text));
  }
  co_return R(std::in_place, std::move(conn));
}

asio::awaitable<hv::Result<Reply, std::string>> Connection::command(std::vector<std::string> args,
                                                                    Duration timeout) {
  co_return co_await asio::co_spawn(strand_, command_on_strand(std::move(args), timeout), asio::use_awaitable);
}

asio::awaitable<hv::Result<Reply, std::string>> Connection::command_on_strand(std::vector<std::string> args,
                                                                              Duration timeout) {
  using R = hv::Result<Reply, std::string>;
  if (broken_) co_return R(std::unexpect, std::string("connection is broken"));
  // These pointers refer into args, which lives in the coroutine frame and must stay unchanged
  // until the command is encoded. Explicit lengths allow arguments with zero bytes.
  std::vector<const char*> argv;
  std::vector<std::size_t> argl;
  argv.reserve(args.size());
  argl.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    argl.push_back(a.size());
  }
  char* formatted = nullptr;
  const int len = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), argl.data());
  // Nothing has been sent yet, so this failure leaves broken_ false and the connection usable.
  if (len < 0 || formatted == nullptr) co_return R(std::unexpect, std::string("cannot encode the command"));
  // Frees the encoded command on every exit, including destruction of a suspended coroutine;
  // async_write reads from this buffer until it completes.
  std::unique_ptr<char, void (*)(char*)> guard(formatted, redisFreeCommand);

  // Until the reply is read in full, the stream is in an unknown state: if this
  // coroutine is abandoned half-way, the connection stays marked as broken.
  broken_ = true;
  // One timer covers the write and all reads, so a server that trickles bytes cannot extend the
  // exchange.
  asio::steady_timer timer(strand_, timeout);
  auto written = co_await (asio::async_write(socket_, asio::buffer(formatted, static_cast<std::size_t>(len)),
                                             use_tuple) ||
                           timer.async_wait(use_tuple));
  if (written.index() == 1) co_return R(std::unexpect, std::string("timed out sending the command"));
  if (auto [ec, n] = std::get<0>(written); ec) co_return R(std::unexpect, fmt::format("send: {}", ec.message()));

  std::array<char, 16384> buf;
  for (;;) {
    // The reader is asked before each socket read; raw stays null while the reply is incomplete. A
    // 40000-byte reply needs at least three reads into the 16384-byte buffer.
    void* raw = nullptr;
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      co_return R(std::unexpect, fmt::format("malformed reply: {}", reader_->errstr));
    }
    if (raw != nullptr) {
      std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), freeReplyObject);
      // The one place that clears the flag: a whole reply has been taken, so the next command
      // starts at a reply boundary. An error reply from the server counts as well.
      broken_ = false;
      co_return R(std::in_place, convert(reply.get()));
    }
    auto got = co_await (socket_.async_read_some(asio::buffer(buf), use_tuple) || timer.async_wait(use_tuple));
    if (got.index() == 1) co_return R(std::unexpect, std::string("timed out waiting for the reply"));
    auto [ec, n] = std::get<0>(got);
    if (ec == asio::error::eof) co_return R(std::unexpect, std::string("the server closed the connection"));
    if (ec) co_return R(std::unexpect, fmt::format("receive: {}", ec.message()));
    if (redisReaderFeed(reader_, buf.data(), n) != REDIS_OK) {
      co_return R(std::unexpect, fmt::format("malformed reply: {}", reader_->errstr));
    }
  }
}

}  // namespace redis
