#pragma once
// Reading one reply line, bounded by the call's limit (max_reply_bytes). A reply that grows
// past max_reply_line first takes one of the process's large-reply slots (LargeReplies), which
// the caller keeps until it has decoded the line.
#include "helper_client/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace helper_client::detail {

struct ReplyLine {
  enum class End {
    line,      // `text` is the line without its line feed; `more`: bytes came after it
    closed,    // the stream ended or failed (`ec`) before a line feed; `text` holds what came
    too_long,  // the limit was reached without a line feed
  };
  End end = End::closed;
  std::string text;
  bool more = false;
  boost::system::error_code ec;
  LargeReplies::Slot slot;
};

// Reads until the first line feed, in pieces of up to `chunk` bytes, at most `limit` bytes. A
// cancellation (the call's deadline) is looked at after every piece, since a peer that never
// stops sending leaves no read pending to cancel; it ends the read as closed with
// operation_aborted.
template <class Stream>
boost::asio::awaitable<ReplyLine> read_reply_line(Stream& stream, std::size_t limit, std::size_t chunk) {
  namespace asio = boost::asio;
  ReplyLine out;
  std::string& buf = out.text;
  std::vector<char> piece(chunk);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      out.end = ReplyLine::End::closed;
      out.ec = asio::error::operation_aborted;
      co_return out;
    }
    const std::size_t searched = buf.size();
    if (n > 0) {
      if (!out.slot.held() && buf.size() + n > max_reply_line && limit > max_reply_line) {
        out.slot = co_await LargeReplies::acquire();
        if (!out.slot.held()) {
          out.end = ReplyLine::End::closed;
          out.ec = asio::error::operation_aborted;
          co_return out;
        }
      }
      buf.append(piece.data(), n);
    }
    if (const auto lf = buf.find('\n', searched); lf != std::string::npos) {
      out.more = lf + 1 < buf.size();
      buf.resize(lf);
      out.end = ReplyLine::End::line;
      co_return out;
    }
    if (buf.size() >= limit) {
      buf = std::string();
      out.end = ReplyLine::End::too_long;
      co_return out;
    }
    if (ec || n == 0) {
      out.end = ReplyLine::End::closed;
      out.ec = ec ? ec : asio::error::eof;
      co_return out;
    }
  }
}

}  // namespace helper_client::detail
