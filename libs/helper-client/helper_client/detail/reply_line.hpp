#pragma once
// Reading one reply line, bounded by the call's limit (max_reply_bytes). A reply that grows
// past max_reply_line first takes one of the process's large-reply slots (LargeReplies), which
// the caller keeps until it has decoded the line. With a MemberStream, the line passes through
// it as it arrives: its sink's member is decoded on the way, and `text` holds the rest.
#include "helper_client/client.hpp"
#include "helper_client/detail/member_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace helper_client::detail {

struct ReplyLine {
  enum class End {
    line,      // `text` is the line without its line feed; `more`: bytes came after it
    closed,    // the stream ended or failed (`ec`) before a line feed; `text` holds what came
    too_long,  // the limit was reached without a line feed
    stopped,   // the MemberStream refused the line (its error(), or its sink stopped)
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
boost::asio::awaitable<ReplyLine> read_reply_line(Stream& stream, std::size_t limit, std::size_t chunk,
                                                  MemberStream* member = nullptr) {
  namespace asio = boost::asio;
  ReplyLine out;
  std::string& buf = member ? member->kept() : out.text;
  // The pieces grow while the line fills them: a short reply costs a small buffer, a large one
  // few reads.
  std::size_t room = std::min(chunk, std::size_t{64} << 10);
  auto piece = std::make_unique_for_overwrite<char[]>(room);
  std::size_t read = 0;  // bytes of the line so far
  std::size_t last = 0;  // bytes brought by the last read
  for (;;) {
    if (last == room && room < chunk) {
      room = std::min(chunk, room * 2);
      piece = std::make_unique_for_overwrite<char[]>(room);
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(piece.get(), room), asio::as_tuple(asio::use_awaitable));
    last = n;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      out.end = ReplyLine::End::closed;
      out.ec = asio::error::operation_aborted;
      co_return out;
    }
    if (n > 0) {
      if (!out.slot.held() && read + n > max_reply_line && limit > max_reply_line) {
        out.slot = co_await LargeReplies::acquire();
        if (!out.slot.held()) {
          out.end = ReplyLine::End::closed;
          out.ec = asio::error::operation_aborted;
          co_return out;
        }
      }
      const std::string_view got(piece.get(), n);
      const auto lf = got.find('\n');
      const std::string_view line = lf == std::string_view::npos ? got : got.substr(0, lf);
      if (member) {
        if (!member->feed(line) || (lf != std::string_view::npos && !member->finish())) {
          out.end = ReplyLine::End::stopped;
          co_return out;
        }
      } else {
        buf.append(line);
      }
      read += line.size();
      if (lf != std::string_view::npos) {
        out.more = lf + 1 < n;
        if (member) out.text = std::move(buf);
        out.end = ReplyLine::End::line;
        co_return out;
      }
    }
    if (read >= limit) {
      buf = std::string();
      out.end = ReplyLine::End::too_long;
      co_return out;
    }
    if (ec || n == 0) {
      if (member) {
        if (!member->finish()) {
          out.end = ReplyLine::End::stopped;
          co_return out;
        }
        out.text = std::move(buf);
      }
      out.end = ReplyLine::End::closed;
      out.ec = ec ? ec : asio::error::eof;
      co_return out;
    }
  }
}

}  // namespace helper_client::detail
