/*
 * Carries one request and its answer over a stream that is already connected, and declares the
 * helpers and state the plain and TLS paths have in common. The exchange writes the request, reads
 * the head alone, and only then chooses by status whether the body goes to the caller's sink or
 * into a string. One buffer serves all the reads, and failures come back as ClientError values,
 * marked when they struck during the body. The exchange neither sets a deadline nor closes the
 * stream: the caller does both.
 */
#pragma once
// Internal to libs/http: the parts of the HTTP client shared by its plain and TLS TUs.
#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Held through a shared_ptr by each running send_tls, which keeps references into it while
// suspended.
struct ClientState {
  ClientOptions options;
  // Dereferenced by send_tls without a check, so it must be set before an https request is sent.
  std::shared_ptr<asio::ssl::context> tls;
};

struct Target {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  // Selects the certificate check in send_tls: by address and without SNI when true, by DNS name
  // otherwise.
  bool host_is_ip = false;
  std::string port;
  std::string host_header;
  std::string target;  // origin form
};

hv::Result<Target, ClientError> parse_url(std::string_view url);

std::string describe(std::chrono::milliseconds d);

// Resolves and connects within `connect_deadline`.
asio::awaitable<hv::Result<beast::tcp_stream, ClientError>> connect(Target target, Clock::time_point connect_deadline,
                                                                    std::chrono::milliseconds connect_timeout);

hv::Result<std::shared_ptr<asio::ssl::context>, ClientError> make_tls_context(const ClientOptions& options);

// connect_deadline bounds only resolving and connecting; deadline bounds everything after that.
asio::awaitable<hv::Result<ClientResponse, ClientError>> send_tls(std::shared_ptr<const ClientState> state,
                                                                  Target target, ClientRequest request,
                                                                  Clock::time_point deadline,
                                                                  Clock::time_point connect_deadline);

// Takes the request by mutable reference. body_sink and stream_status must survive the call, as
// exchange uses them afterwards.
bhttp::request<bhttp::string_body> to_beast(const Target& t, ClientRequest& req);

ClientError read_error(const boost::system::error_code& ec, const ClientOptions& opts);

// Writes the request and reads the answer on a connected stream (plain or TLS).
template <class Stream>
asio::awaitable<hv::Result<ClientResponse, ClientError>> exchange(Stream& stream, const Target& t, ClientRequest req,
                                                                   const ClientOptions& opts) {
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  const bool head = req.method == Method::head;
  auto out = to_beast(t, req);
  {
    auto [ec, n] = co_await bhttp::async_write(stream, out, tok);
    if (ec) {
      if (ec == beast::error::timeout)
        co_return std::unexpected(ClientError{ClientError::Kind::timeout,
                                              "request timed out after " + describe(opts.total_timeout)});
      co_return std::unexpected(ClientError{ClientError::Kind::io, "send request: " + ec.message()});
    }
  }
  // Reading the head may also pull in the first bytes of the body. They stay here, so the later
  // reads must use this same buffer.
  beast::flat_buffer buf;
  // The head is parsed without a body type because the choice depends on the status. Beast lets
  // such a parser be converted to another body type as long as no body has been parsed.
  bhttp::response_parser<bhttp::empty_body> head_parser;
  head_parser.header_limit(64 * 1024);
  // The body's bound is applied below, once it is known whether the body is streamed.
  head_parser.body_limit(boost::none);
  // An answer to HEAD may announce a content-length yet carries no body; without this the parser
  // would wait for bytes that never come.
  if (head) head_parser.skip(true);
  {
    auto [ec, n] = co_await bhttp::async_read_header(stream, buf, head_parser, tok);
    if (ec) co_return std::unexpected(read_error(ec, opts));
  }
  const int status = static_cast<int>(head_parser.get().result_int());
  // A body that ends with the connection: over TLS the end may come as a truncation.
  const auto body_error = [&](auto& parser, const boost::system::error_code& ec) -> std::optional<ClientError> {
    if (!ec) return std::nullopt;
    boost::system::error_code eof_ec;
    // With neither a length nor chunking, the body ends when the connection does, so the error is
    // turned into a normal end. A timeout is excluded, or a body cut short by it would pass as
    // complete. If 60 of 100 announced bytes arrived, need_eof() is false and the error is
    // reported.
    if (parser.need_eof() && ec != beast::error::timeout) {
      parser.put_eof(eof_ec);
      if (!eof_ec && parser.is_done()) return std::nullopt;
    }
    auto e = read_error(ec, opts);
    e.in_body = true;
    return e;
  };
  // An answer that stream_status turns down is collected below instead: with a predicate accepting
  // only 200, the text of a 404 ends up in ClientResponse::body.
  if (req.body_sink && !head && (!req.stream_status || req.stream_status(status))) {
    bhttp::response_parser<bhttp::buffer_body> parser{std::move(head_parser)};
    parser.body_limit(boost::none);
    std::array<char, 16 * 1024> chunk{};
    while (!parser.is_done()) {
      // Set anew each round, because the parser advances the pointer and lowers the size as it
      // fills the chunk.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, tok);
      // need_buffer only means that the chunk is full, so it is cleared and the loop goes on.
      if (ec == bhttp::error::need_buffer) ec = {};
      // size now holds the room left over: 6384 of 16384 means that 10000 bytes arrived.
      const std::size_t got = chunk.size() - parser.get().body().size;
      // Bytes are delivered before the error is looked at, so those that came in with a failure
      // still reach the sink. The view points into chunk, which the next round overwrites.
      if (got > 0) {
        auto taken = req.body_sink(std::string_view(chunk.data(), got));
        if (!taken) co_return std::unexpected(ClientError{ClientError::Kind::protocol, taken.error(), true});
      }
      if (auto e = body_error(parser, ec)) co_return std::unexpected(std::move(*e));
    }
    ClientResponse res;
    res.status = status;
    res.reason = std::string(parser.get().reason());
    for (const auto& f : parser.get())
      res.headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                      std::string_view(f.value().data(), f.value().size()));
    co_return res;
  }
  bhttp::response_parser<bhttp::string_body> parser{std::move(head_parser)};
  parser.body_limit(opts.max_body);
  // A length announced in the head is checked here: the parser checked it against no bound.
  if (const auto length = parser.content_length(); length && *length > opts.max_body) {
    // Gives an announced length the same error as a body that outgrows the bound while being read.
    // With the default of 64 MiB, an announced 70 MiB is refused before any further read.
    auto e = read_error(bhttp::error::body_limit, opts);
    e.in_body = true;
    co_return std::unexpected(std::move(e));
  }
  // Already done after the head for HEAD, or for a content-length of 0.
  if (!parser.is_done()) {
    auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, tok);
    if (auto e = body_error(parser, ec)) co_return std::unexpected(std::move(*e));
  }
  // Moves the message out of the parser, which is not used again; the body is then moved on
  // without copying.
  auto msg = parser.release();
  ClientResponse res;
  res.status = static_cast<int>(msg.result_int());
  res.reason = std::string(msg.reason());
  for (const auto& f : msg) res.headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                                            std::string_view(f.value().data(), f.value().size()));
  res.body = std::move(msg.body());
  co_return res;
}

}  // namespace http::detail
