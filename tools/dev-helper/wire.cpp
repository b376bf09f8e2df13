/*
 * Turns responses and errors into JSON-RPC 2.0 text, and builds an empty response for a given
 * kind. Most responses go through a tree of JSON values made by to_value, which walks the
 * described types recursively. Directory listings, file contents and log lines bypass that tree
 * and are written directly as text. For the last two, ReplyPieces hands out the reply through
 * repeated calls of next, drawing on a response in memory, a log text or an open file. Its stage
 * moves from head to body to done, and its position and comma state carry over between calls, so
 * the pieces must be joined in order.
 */
#include "dev_helper/wire.hpp"

#include "common/text.hpp"
#include "helper_client/detail/describe.hpp"
#include "helper_client/wire_string.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/mp11/algorithm.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <limits>

namespace dev_helper {

namespace json = boost::json;
namespace hd = helper_client::detail;

namespace {

// Picks the JSON form by type at compile time, recursing through secrets, optionals, vectors and
// records; an unsupported type stops the build. A secret is written as its plain value, so the
// resulting text is as sensitive as the secret itself.
template <class T>
json::value to_value(const T& v) {
  using hd::is_optional, hd::is_secret, hd::is_vector;
  // This test must come before the unsigned one: bool is an unsigned integral type too and would
  // otherwise be written as 0 or 1.
  if constexpr (std::is_same_v<T, bool>) {
    return json::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return json::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return json::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::value(v);
  } else if constexpr (std::is_same_v<T, hc::Path>) {
    return json::value(v.native());
  } else if constexpr (std::is_same_v<T, hc::Bytes>) {
    json::array a;
    a.reserve(v.size());
    for (auto b : v) a.emplace_back(static_cast<std::uint64_t>(b));
    return a;
  } else if constexpr (is_secret<T>::value) {
    return to_value(v.value);
  } else if constexpr (is_optional<T>::value) {
    return v ? to_value(*v) : json::value(nullptr);
  } else if constexpr (is_vector<T>::value) {
    json::array a;
    for (const auto& e : v) a.push_back(to_value(e));
    return a;
  } else if constexpr (hd::is_described_enum_v<T>) {
    // The enumerator's value is the index into the name table, so values must run from 0 without
    // gaps, in the table's order.
    return json::value(hd::enum_wire_names<T>()[static_cast<std::size_t>(v)]);
  } else if constexpr (hd::is_record_v<T>) {
    json::object o;
    hd::for_each_member(v, [&](std::string_view name, const auto& m) { o.emplace(name, to_value(m)); });
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no writer for this type");
  }
}

// A directory listing written straight into the line: as a tree of JSON values, a large
// directory would be held several times over and take most of the call.
std::string encode_dir_listing(std::uint64_t id, const hc::resp::FsDirListed& listed) {
  const auto& entries = listed.listing.entries;
  // Only a reservation: 128 for the envelope and 96 for an entry's fixed text and numbers. Names
  // that grow when escaped may exceed it, and the string then reallocates.
  std::size_t size = 128;
  for (const auto& e : entries) size += e.name.size() + 96;
  std::string out;
  out.reserve(size);
  out += R"({"jsonrpc":"2.0","id":)";
  hv::text::append_integer(out, id);
  out += R"(,"result":{"result_kind":"fs_dir_listed","listing":{"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i != 0) out += ',';
    out += R"({"name":)";
    helper_client::append_wire_string(out, e.name);
    out += R"(,"kind":")";
    out += hc::wire_name(e.kind);
    out += R"(","size":)";
    hv::text::append_integer(out, e.size);
    out += R"(,"mode":)";
    hv::text::append_integer(out, e.mode);
    out += R"(,"mtime_unix":)";
    hv::text::append_integer(out, e.mtime_unix);
    out += '}';
  }
  // Closes the entries array, then listing, result and the outer object.
  out += "]}}}";
  return out;
}

}  // namespace

json::object response_object(const hc::Response& response) {
  json::object o;
  o.emplace("result_kind", response.wire_name());
  std::visit([&](const auto& kind) {
    hd::for_each_member(kind, [&](std::string_view name, const auto& m) { o.emplace(name, to_value(m)); });
  }, response.variant());
  return o;
}

namespace {

// Each byte's decimal text and a comma, as one 4-byte word, and the text's length.
struct ByteText {
  // The size counts the comma: 7 is stored as "7," with size 2, and 205 as "205," with size 4.
  std::array<char, 4> text{};
  std::uint8_t size = 0;
};
constexpr std::array<ByteText, 256> byte_texts = [] {
  std::array<ByteText, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    auto& e = t[b];
    if (b >= 100) e.text[e.size++] = static_cast<char>('0' + b / 100);
    // The tens digit is written even when it is zero, so 105 keeps its middle 0.
    if (b >= 10) e.text[e.size++] = static_cast<char>('0' + b / 10 % 10);
    e.text[e.size++] = static_cast<char>('0' + b % 10);
    e.text[e.size++] = ',';
  }
  return t;
}();

// Appends the texts of `count` bytes as elements of an array, a comma before each but the
// array's first: whole words of four (a byte's text and a comma), each word's spare bytes
// overwritten by the next one.
void append_bytes(std::string& out, const unsigned char* bytes, std::size_t count, bool first) {
  if (count == 0) return;
  const std::size_t base = out.size();
  // The room is the worst case: one leading comma plus four characters a byte. Every copy writes
  // four characters even for a short text, so the buffer must not be sized by the texts' real
  // lengths.
  out.resize_and_overwrite(base + 1 + count * 4, [&](char* data, std::size_t) {
    char* w = data + base;
    if (!first) *w++ = ',';
    for (std::size_t k = 0; k < count; ++k) {
      const auto& t = byte_texts[bytes[k]];
      std::memcpy(w, t.text.data(), 4);
      w += t.size;
    }
    return static_cast<std::size_t>(w - 1 - data);  // without the last element's comma
  });
}

}  // namespace

// The kinds whose one large array can be written in pieces. next relies on this choice: a response
// that is not FsFileRead is dereferenced as AccessLogLines without a check.
bool ReplyPieces::wanted(const hc::Response& response) {
  return response.get_if<hc::resp::FsFileRead>() != nullptr || response.get_if<hc::resp::AccessLogLines>() != nullptr;
}

// The head ends just inside the opened array; the body functions add the elements and the closing
// brackets.
ReplyPieces::ReplyPieces(std::uint64_t id, hc::Response response) : response_(std::move(response)) {
  head_ = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"result_kind":")" +
          std::string(response_.wire_name()) + (response_.get_if<hc::resp::FsFileRead>() ? R"(","bytes":[)" : R"(","lines":[)");
}

// The response made here has no lines and only carries the kind and the truncated flag; the lines
// come from log_. at_ is then an offset into the text, not an index of a line.
ReplyPieces::ReplyPieces(std::uint64_t id, LogText log)
    : ReplyPieces(id, hc::Response(hc::resp::AccessLogLines{{}, log.truncated})) {
  log_ = std::move(log);
  at_ = log_->begin;
}

// The size of 0 is never sent: file_bytes counts what it reads and writes that number.
ReplyPieces::ReplyPieces(std::uint64_t id, Fd file)
    : ReplyPieces(id, hc::Response(hc::resp::FsFileRead{{}, 0})) {
  file_ = std::move(file);
}

ReplyPieces::ReplyPieces(std::uint64_t id, LogFile log)
    : ReplyPieces(id, hc::Response(hc::resp::AccessLogLines{{}, log.truncated})) {
  file_ = std::move(log.fd);
  left_ = log.length;
  // A truncated log may start inside a line, so the text up to and including the first line feed
  // is dropped.
  skip_first_ = log.truncated;
  lines_from_file_ = true;
}

// The comma depends on any_line_ and not on out, because out is emptied between pieces while the
// array goes on.
void ReplyPieces::line(std::string& out, std::string_view text) {
  if (any_line_) out += ',';
  helper_client::append_wire_string(out, text);
  any_line_ = true;
}

bool ReplyPieces::end_lines(std::string& out) {
  out += R"(],"truncated":)";
  out += response_.get_if<hc::resp::AccessLogLines>()->truncated ? "true}}" : "false}}";
  stage_ = Stage::done;
  return true;
}

// Returns the number of bytes now valid at the front of chunk_, 0 at the end of the file, or
// nothing on failure. A read interrupted by a signal is repeated; another error ends the reply for
// good through failed_ and the done stage.
std::optional<std::size_t> ReplyPieces::read_chunk(std::size_t want) {
  chunk_.resize(want);
  ssize_t n = 0;
  do n = ::read(file_.get(), chunk_.data(), chunk_.size());
  while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  failed_ = true;
  stage_ = Stage::done;
  return std::nullopt;
}

// The bytes of file_ as elements of the "bytes" array, read a piece at a time.
bool ReplyPieces::file_bytes(std::string& out, std::size_t size) {
  // A byte takes at most four characters ("255,"), so a quarter of size fits the piece. At least
  // one byte is asked for, since a read of 0 would be taken for the end of the file.
  const auto count = read_chunk(std::max<std::size_t>(size / 4, 1));
  if (!count) return false;
  append_bytes(out, chunk_.data(), *count, file_size_ == 0);
  file_size_ += *count;
  // A short read is not the end; only an empty one closes the array, in a later call of its own.
  if (*count > 0) return true;
  out += R"(],"size":)" + std::to_string(file_size_) + "}}";
  stage_ = Stage::done;
  return true;
}

// The lines of file_ as elements of the "lines" array, read a piece at a time.
bool ReplyPieces::file_lines(std::string& out, std::size_t size) {
  // size is a target, not a limit: it is checked between chunks, and a chunk once read is split
  // completely.
  while (out.size() < size) {
    std::size_t n = 0;
    if (left_ > 0) {
      // Never reads past the length given at the start, even if the log has grown since.
      const auto got = read_chunk(static_cast<std::size_t>(std::min<std::uint64_t>(left_, size)));
      if (!got) return false;
      n = *got;
    }
    if (n == 0) {  // the end: the line left open, or the empty line after a last line feed
      if (!partial_.empty()) line(out, partial_);
      else if (ends_with_lf_) line(out, "");
      return end_lines(out);
    }
    left_ -= n;
    const std::string_view got(reinterpret_cast<const char*>(chunk_.data()), n);
    std::size_t pos = 0;
    if (skip_first_) {
      const auto lf = got.find('\n');
      if (lf == std::string_view::npos) continue;
      pos = lf + 1;
      skip_first_ = false;
    }
    // Skipped when the chunk ended with the cut line's own line feed: "cut\n" alone then gives no
    // lines, not one empty line.
    if (pos < got.size()) ends_with_lf_ = got.back() == '\n';
    while (pos < got.size()) {
      const auto lf = got.find('\n', pos);
      if (lf == std::string_view::npos) {
        // A line may span chunks: "ab\nc" followed by "d\n" gives "ab", keeps "c", then gives "cd"
        // and, at the end, an empty line.
        partial_.append(got.substr(pos));
        break;
      }
      if (partial_.empty()) {
        line(out, got.substr(pos, lf - pos));
      } else {
        partial_.append(got.substr(pos, lf - pos));
        line(out, partial_);
        partial_.clear();
      }
      pos = lf + 1;
    }
  }
  return true;
}

std::vector<std::string> LogText::lines() const {
  std::vector<std::string> out;
  for (std::size_t pos = begin; pos < text.size();) {
    auto nl = text.find('\n', pos);
    // The last line may lack a line feed; pos then becomes one past the text's size, which ends
    // the loop.
    if (nl == std::string::npos) nl = text.size();
    out.emplace_back(text, pos, nl - pos);
    pos = nl + 1;
  }
  if (empty_last) out.emplace_back();
  return out;
}

// The lines of log_ from at_ on, as the elements of the "lines" array.
bool ReplyPieces::log_lines(std::string& out, std::size_t size) {
  const std::string_view text(log_->text);
  for (; at_ < text.size() && out.size() < size;) {
    auto nl = text.find('\n', at_);
    if (nl == std::string_view::npos) nl = text.size();
    line(out, text.substr(at_, nl - at_));
    at_ = nl + 1;
  }
  if (at_ < text.size()) return true;
  if (log_->empty_last) line(out, "");
  return end_lines(out);
}

bool ReplyPieces::next(std::string& out, std::size_t size) {
  out.clear();
  if (stage_ == Stage::head) {
    out = std::move(head_);
    stage_ = Stage::body;
  }
  if (stage_ == Stage::done) return !out.empty() && !failed_;
  // The order matters: replies from a file or a log text also hold a response, but an empty one,
  // which would be written as an empty array if it were looked at first.
  if (file_.get() >= 0) return lines_from_file_ ? file_lines(out, size) : file_bytes(out, size);
  if (log_) return log_lines(out, size);
  if (const auto* file = response_.get_if<hc::resp::FsFileRead>()) {
    const auto& bytes = file->bytes.expose();
    const std::size_t count = std::min(bytes.size() - at_, std::max<std::size_t>(size / 4, 1));
    append_bytes(out, bytes.data() + at_, count, at_ == 0);
    at_ += count;
    if (at_ < bytes.size()) return true;
    out += R"(],"size":)" + std::to_string(file->size) + "}}";
    stage_ = Stage::done;
    return true;
  }
  const auto& log = *response_.get_if<hc::resp::AccessLogLines>();
  for (; at_ < log.lines.size() && out.size() < size; ++at_) line(out, log.lines[at_]);
  if (at_ < log.lines.size()) return true;
  return end_lines(out);
}

std::string encode_result(std::uint64_t id, const hc::Response& response) {
  if (const auto* listed = response.get_if<hc::resp::FsDirListed>()) return encode_dir_listing(id, *listed);
  // Joins the pieces into one string, so the text is the same as when a caller takes them one by
  // one.
  if (ReplyPieces::wanted(response)) {
    ReplyPieces pieces(id, response);
    std::string line, piece;
    while (pieces.next(piece, std::size_t{1} << 20)) line += piece;
    return line;
  }
  json::object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("id", id);
  o.emplace("result", response_object(response));
  return json::serialize(o);
}

std::string encode_error(std::uint64_t id, std::int32_t code, std::string_view message,
                         const std::optional<json::value>& data) {
  json::object e;
  e.emplace("code", code);
  e.emplace("message", message);
  // The data member is present even without data, as null.
  e.emplace("data", data ? *data : json::value(nullptr));
  json::object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("id", id);
  o.emplace("error", std::move(e));
  return json::serialize(o);
}

hc::Response default_response(hc::ResponseKind kind) {
  std::optional<hc::Response> out;
  // Turns the runtime kind into a compile-time index, so kind must be below kind_count and the
  // kinds must be numbered in the order of the variant's alternatives.
  boost::mp11::mp_with_index<hc::kind_count>(static_cast<std::size_t>(kind), [&](auto I) {
    out.emplace(std::variant_alternative_t<I, hc::Response::Variant>{});
  });
  return std::move(*out);
}

}  // namespace dev_helper
