#pragma once
// The helper side of the wire: reading request lines, writing reply lines.
#include "common/result.hpp"
#include "helper_client/protocol.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// A reply line written in pieces, for the replies that carry a whole file or log: the line is
// never held whole, and the first piece goes out while the rest is still being encoded.
class ReplyPieces {
 public:
  // Whether `response` is such a reply.
  static bool wanted(const hc::Response& response);
  ReplyPieces(std::uint64_t id, hc::Response response);
  // The next piece of the line (no line feed) into `out`, about `size` bytes or less; false
  // once the line is complete.
  bool next(std::string& out, std::size_t size);

 private:
  hc::Response response_;
  std::string head_;
  std::size_t at_ = 0;  // the byte or line to encode next
  enum class Stage { head, body, tail, done } stage_ = Stage::head;
};
std::string encode_error(std::uint64_t id, std::int32_t code, std::string_view message,
                         const std::optional<boost::json::value>& data = std::nullopt);

// The reply value of a response: {"result_kind": ..., fields...}.
boost::json::object response_object(const hc::Response& response);

// A response of the given kind with plausible default fields (for wrong-kind faults).
hc::Response default_response(hc::ResponseKind kind);

}  // namespace dev_helper
