#pragma once
// The helper side of the wire: reading request lines, writing reply lines.
#include "common/result.hpp"
#include "dev_helper/sandbox.hpp"
#include "helper_client/protocol.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dev_helper {

namespace hc = helper_client;

// JSON-RPC error codes the stand-in answers with.
inline constexpr std::int32_t parse_error = -32700;
inline constexpr std::int32_t invalid_request = -32600;
inline constexpr std::int32_t method_not_found = -32601;
inline constexpr std::int32_t invalid_params = -32602;
inline constexpr std::int32_t operation_failed = -32000;

struct WireError {
  std::int32_t code = invalid_request;
  std::string message;
  std::optional<std::uint64_t> id;  // when the line carried a usable id
};

struct DecodedRequest {
  std::uint64_t id = 0;
  hc::Request request;
};

// Reads one request line strictly: exactly the members "jsonrpc" "2.0", "id", "verb" and the
// verb's parameters, in that order, every one present (optional ones as null), nothing else.
hv::Result<DecodedRequest, WireError> decode_request(std::string_view line);

// A reply line (without its line feed).
std::string encode_result(std::uint64_t id, const hc::Response& response);

// An access log read for an access_log_lines reply, kept as the file's text: its lines are the
// text from `begin` on, cut at its line feeds (the text after the last one is a line when it is
// not empty), then one empty line when `empty_last` (a whole read of a file that ends with a
// line feed keeps that line feed).
struct LogText {
  std::string text;
  std::size_t begin = 0;
  bool empty_last = false;
  bool truncated = false;

  // The lines one by one.
  std::vector<std::string> lines() const;
};

// An access log read whole for an access_log_lines reply, sent as it is read: the file open at
// the first byte to read, `length` bytes of it; `truncated`: the read starts inside the file, at
// its first whole line (the bytes up to the first line feed are passed over).
struct LogFile {
  Fd fd;
  std::uint64_t length = 0;
  bool truncated = false;
};

// A reply line written in pieces, for the replies that carry a whole file or log: the line is
// never held whole, and the first piece goes out while the rest is still being encoded.
class ReplyPieces {
 public:
  // Whether `response` is such a reply.
  static bool wanted(const hc::Response& response);
  ReplyPieces(std::uint64_t id, hc::Response response);
  // An access_log_lines reply of the lines of `log`, encoded from its text.
  ReplyPieces(std::uint64_t id, LogText log);
  // An fs_file_read reply of the file open on `file`, encoded as it is read.
  ReplyPieces(std::uint64_t id, Fd file);
  // An access_log_lines reply of the lines of `log` (the file's last line feed kept as an empty
  // last line, as a whole read of LogText does), encoded as they are read.
  ReplyPieces(std::uint64_t id, LogFile log);
  // The file could not be read on: the line stopped short and must not be ended.
  bool failed() const { return failed_; }
  // The next piece of the line (no line feed) into `out`, about `size` bytes or less; false
  // once the line is complete.
  bool next(std::string& out, std::size_t size);

 private:
  bool log_lines(std::string& out, std::size_t size);
  bool file_bytes(std::string& out, std::size_t size);
  bool file_lines(std::string& out, std::size_t size);
  // One element of the "lines" array, and the end of the array and of the line.
  void line(std::string& out, std::string_view text);
  bool end_lines(std::string& out);
  // Up to `want` bytes of file_ into chunk_: how many (0 at its end), or nothing when it could
  // not be read (failed()).
  std::optional<std::size_t> read_chunk(std::size_t want);

  hc::Response response_;
  std::optional<LogText> log_;
  Fd file_;
  std::vector<unsigned char> chunk_;  // the file's bytes read last
  std::uint64_t file_size_ = 0;       // the file's bytes encoded so far
  bool failed_ = false;
  // Reading a log file: its bytes not read yet, whether the bytes up to its first line feed
  // are still to be passed over, the line begun in the last piece, and whether the bytes
  // taken so far end with a line feed.
  bool lines_from_file_ = false;
  std::uint64_t left_ = 0;
  bool skip_first_ = false;
  std::string partial_;
  bool ends_with_lf_ = false;
  bool any_line_ = false;  // an element of "lines" was written
  std::string head_;
  std::size_t at_ = 0;  // the byte or line to encode next
  enum class Stage { head, body, done } stage_ = Stage::head;
};
std::string encode_error(std::uint64_t id, std::int32_t code, std::string_view message,
                         const std::optional<boost::json::value>& data = std::nullopt);

// The reply value of a response: {"result_kind": ..., fields...}.
boost::json::object response_object(const hc::Response& response);

// A response of the given kind with plausible default fields (for wrong-kind faults).
hc::Response default_response(hc::ResponseKind kind);

}  // namespace dev_helper
